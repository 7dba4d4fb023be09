// The delivery-time picker's checks and the texts that show a delivery time, in the system
// time zone (or the one given), through the engine's own time-zone data.

export const INVALID_TIME = "Choose a valid date and time.";
export const NO_SUCH_DATE = "That date does not exist.";
export const SKIPPED_TIME = "That time is skipped by a daylight-saving change. Choose another time.";
export const REPEATED_TIME = "That time happens twice because of a daylight-saving change. Choose a time outside the repeated hour.";
export const PAST_TIME = "Choose a time in the future.";
export const FUTURE_REQUIRED = "Choose a delivery time in the future.";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

export const systemTimeZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone;

const fieldFormats = new Map<string, Intl.DateTimeFormat>();
function fieldFormat(timeZone: string): Intl.DateTimeFormat {
  let format = fieldFormats.get(timeZone);
  if (!format) {
    format = new Intl.DateTimeFormat("en-US", { timeZone, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" });
    fieldFormats.set(timeZone, format);
  }
  return format;
}

/** The local wall-clock fields of an instant. */
export function localFields(at: number, timeZone: string): { year: number; month: number; day: number; hour: number; minute: number; second: number } {
  const parts: Record<string, number> = {};
  for (const part of fieldFormat(timeZone).formatToParts(new Date(at))) if (part.type !== "literal") parts[part.type] = Number(part.value);
  return { year: parts.year, month: parts.month, day: parts.day, hour: parts.hour === 24 ? 0 : parts.hour, minute: parts.minute, second: parts.second };
}

/** The local wall-clock time of an instant, written as if it were UTC (ms). */
function wallOf(at: number, timeZone: string): number {
  const f = localFields(at, timeZone);
  return Date.UTC(f.year, f.month - 1, f.day, f.hour, f.minute, f.second) + (((at % 1000) + 1000) % 1000);
}

const offsetAt = (at: number, timeZone: string) => wallOf(at, timeZone) - at;

/** The instants whose local time is the given wall time: none when skipped, two when repeated. */
export function instantsOf(wall: number, timeZone: string): number[] {
  const found = new Set<number>();
  for (const probe of [wall - 6 * HOUR, wall, wall + 6 * HOUR]) {
    const instant = wall - offsetAt(probe, timeZone);
    if (wallOf(instant, timeZone) === wall) found.add(instant);
  }
  return [...found].sort((a, b) => a - b);
}

export type PickedTime = { ok: true; at: number } | { ok: false; error: string };

/** Reads the picker's date ("YYYY-MM-DD") and time ("HH:MM") in local time. */
export function pickedTime(date: string, time: string, now: number, timeZone: string = systemTimeZone()): PickedTime {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date.trim());
  const t = /^(\d{2}):(\d{2})$/.exec(time.trim());
  if (!d || !t) return { ok: false, error: INVALID_TIME };
  const [year, month, day, hour, minute] = [d[1], d[2], d[3], t[1], t[2]].map(Number);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return { ok: false, error: INVALID_TIME };
  const wall = Date.UTC(year, month - 1, day, hour, minute);
  const check = new Date(wall);
  if (check.getUTCDate() !== day || check.getUTCMonth() !== month - 1) return { ok: false, error: NO_SUCH_DATE };
  const instants = instantsOf(wall, timeZone);
  if (instants.length === 0) return { ok: false, error: SKIPPED_TIME };
  if (instants.length > 1) return { ok: false, error: REPEATED_TIME };
  if (instants[0] <= now) return { ok: false, error: PAST_TIME };
  return { ok: true, at: instants[0] };
}

const pad = (value: number) => String(value).padStart(2, "0");

/** The picker's fields for an instant. */
export function pickerFields(at: number, timeZone: string = systemTimeZone()): { date: string; time: string } {
  const f = localFields(at, timeZone);
  return { date: `${String(f.year).padStart(4, "0")}-${pad(f.month)}-${pad(f.day)}`, time: `${pad(f.hour)}:${pad(f.minute)}` };
}

export interface QuickChoice {
  label: string;
  at: number;
}

/** "In 1 hour" and "Tomorrow 9:00" (local). */
export function quickChoices(now: number, timeZone: string = systemTimeZone()): QuickChoice[] {
  const today = localFields(now, timeZone);
  const tomorrow = new Date(Date.UTC(today.year, today.month - 1, today.day + 1, 9, 0));
  // 9:00 is never inside a daylight-saving change in practice; take the earlier instant if it were.
  const nine = instantsOf(tomorrow.getTime(), timeZone)[0] ?? tomorrow.getTime() - offsetAt(tomorrow.getTime(), timeZone);
  return [
    { label: "In 1 hour", at: now + HOUR },
    { label: "Tomorrow 9:00", at: nine },
  ];
}

/** The next whole minute at least `lead` ms away. */
export function nextWholeMinute(now: number, lead: number): number {
  return Math.ceil((now + lead) / 60_000) * 60_000;
}

/**
 * A delivery time as shown: "Today", "Tomorrow", "Yesterday" or a short weekday and date (with
 * the year when it is not this year), the local time and the zone's short name.
 */
export function deliveryTimeText(at: number, now: number, timeZone: string = systemTimeZone(), locale?: string): string {
  const day = (instant: number) => {
    const f = localFields(instant, timeZone);
    return Date.UTC(f.year, f.month - 1, f.day) / DAY;
  };
  const difference = day(at) - day(now);
  let dayText: string;
  if (difference === 0) dayText = "Today";
  else if (difference === 1) dayText = "Tomorrow";
  else if (difference === -1) dayText = "Yesterday";
  else {
    const sameYear = localFields(at, timeZone).year === localFields(now, timeZone).year;
    dayText = new Intl.DateTimeFormat(locale, { timeZone, weekday: "short", day: "numeric", month: "short", ...(sameYear ? {} : { year: "numeric" }) }).format(new Date(at));
  }
  const f = localFields(at, timeZone);
  const zone = new Intl.DateTimeFormat(locale ?? "en-US", { timeZone, timeZoneName: "short" }).formatToParts(new Date(at)).find((part) => part.type === "timeZoneName")?.value ?? timeZone;
  return `${dayText} ${pad(f.hour)}:${pad(f.minute)} ${zone}`;
}

/** The missed item's sentence. */
export function missedText(at: number, now: number, releaseAction: string, timeZone: string = systemTimeZone()): string {
  return `Missed ${deliveryTimeText(at, now, timeZone)} — not sent automatically. ${releaseAction}, reschedule, or remove it.`;
}
