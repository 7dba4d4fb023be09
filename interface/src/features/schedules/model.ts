// Recurring scheduled tasks: their records, intervals and daily times, the next run in the
// device's time zone, the labels of the settings pane and the schedule runs.
import { cutCodePoints, isPlainRecord } from "../../base/text";
import { providerModelChoices, type ChoiceProvider, type ModelChoice, type ModelSources } from "../providers/modelChoices";
import { normalizePermission, type PermissionMode } from "../settings/model";

export type IntervalUnit = "minutes" | "hours" | "days";
export type ScheduleProvider = "openai" | "openrouter" | "lmstudio";

export interface ScheduleRunSettings {
  provider: string;
  model: string;
  reasoningEffort: string;
  ultra: boolean;
  permission: PermissionMode;
  serviceTier: string | null;
}

export interface Schedule {
  id: string;
  name: string;
  prompt: string;
  projectId: string | null;
  enabled: boolean;
  scheduleMode: "interval" | "daily";
  intervalMinutes: number;
  intervalValue?: number;
  intervalUnit?: IntervalUnit;
  dailyTimes: string[];
  dailyTimeZone: string | null;
  threadMode: "reuse" | "new";
  run: ScheduleRunSettings | null;
  nextRunAt: number | null;
  lastRunAt: number | null;
  lastThreadId: string | null;
  unconfirmedThreadId: string | null;
  unconfirmedCompletedTurnId: string | null;
  unconfirmedBaselineUnknown: boolean;
}

export interface ScheduleRun {
  id: string;
  scheduleId: string;
  scheduleName: string;
  projectId: string | null;
  threadId: string | null;
  at: number;
  status: "started" | "failed";
  error: string | null;
}

export const SCHEDULE_PROVIDERS: readonly ScheduleProvider[] = ["openai", "openrouter", "lmstudio"];
export const UNIT_FACTOR: Record<IntervalUnit, number> = { minutes: 1, hours: 60, days: 1440 };
export const UNIT_MINIMUM: Record<IntervalUnit, number> = { minutes: 5, hours: 1, days: 1 };
export const BUSY_RETRY_MS = 60_000;
export const FAILURE_RETRY_MS = 5 * 60_000;
export const RUN_ERROR_LIMIT = 200;
export const SCHEDULE_RUN_LIMIT = 100;

export const PROJECT_REMOVED = "This schedule's project was removed from Tavrin Zedi, so the schedule was disabled.";
export const notEnabledYet = (provider: "Claude" | "Cursor") => `${provider} scheduled tasks are not enabled yet. Use an OpenAI, OpenRouter, or LM Studio schedule.`;
export const THREAD_BUSY = "Finish or stop this thread and every sub-agent before starting a scheduled turn.";
export const CHANGED_MID_RUN = "Scheduled run stopped before starting because its schedule or execution target changed.";
export const uncertainDelivery = (error: string) =>
  `Scheduled prompt delivery could not be confirmed. Automatic runs are paused; check or stop the conversation before retrying. ${cutCodePoints(error, 120)}`;
export const UNCERTAIN_NO_BASELINE =
  "Scheduled prompt delivery could not be confirmed. Automatic runs are paused because earlier history was unavailable. Inspect this conversation; after confirming its work has stopped, recreate the schedule to resume automatic runs.";
export const DAILY_NOT_A_TRIGGER = "Daily times are supported in scheduled tasks, not workflow triggers.";
export const IMPORTED_DESCRIPTION = "Imported from a simple scheduled task.";

/** Minutes of an interval field: floored, raised to the unit's minimum, times the unit. */
export function intervalMinutesOf(value: number, unit: IntervalUnit): number {
  const whole = Number.isFinite(value) ? Math.floor(value) : UNIT_MINIMUM[unit];
  return Math.max(UNIT_MINIMUM[unit], whole) * UNIT_FACTOR[unit];
}

const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;
export const isDailyTime = (entry: string) => TIME.test(entry);

/** Whether a task's daily entries can be saved: each valid and none repeated. */
export const dailyTimesSavable = (entries: readonly string[]) => entries.length > 0 && entries.every(isDailyTime) && new Set(entries).size === entries.length;

/** The stored daily times: valid ones only, without duplicates, sorted. */
export const normalizeDailyTimes = (entries: readonly string[]) => [...new Set(entries.filter(isDailyTime))].sort();

/** The wall-clock parts of an instant in a time zone. */
function zoneParts(instant: number, timeZone: string): { year: number; month: number; day: number; hour: number; minute: number; second: number } {
  const format = new Intl.DateTimeFormat("en-US", { timeZone, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const parts = Object.fromEntries(format.formatToParts(new Date(instant)).map((part) => [part.type, part.value]));
  return { year: Number(parts.year), month: Number(parts.month), day: Number(parts.day), hour: Number(parts.hour) % 24, minute: Number(parts.minute), second: Number(parts.second) };
}

const offsetAt = (instant: number, timeZone: string) => {
  const p = zoneParts(instant, timeZone);
  return Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) - Math.floor(instant / 1000) * 1000;
};

/**
 * The instant of a local wall-clock time in a zone. A time that happens twice (the repeated
 * hour) is its first occurrence; a skipped time falls after the gap by the gap's length.
 */
export function zonedInstant(year: number, month: number, day: number, hour: number, minute: number, timeZone: string): number {
  const wall = Date.UTC(year, month - 1, day, hour, minute);
  const candidates = [wall - offsetAt(wall - 6 * 3_600_000, timeZone), wall - offsetAt(wall, timeZone), wall - offsetAt(wall + 6 * 3_600_000, timeZone)];
  const exact = candidates.filter((instant) => instant + offsetAt(instant, timeZone) === wall).sort((a, b) => a - b);
  if (exact.length > 0) return exact[0]!;
  // Skipped by a forward change: the offset before the gap puts it just after the gap.
  return wall - offsetAt(wall - 6 * 3_600_000, timeZone);
}

/** The next run of a schedule after `now`: interval from now, or the earliest daily time today or tomorrow that is later. */
export function nextRunAt(schedule: Pick<Schedule, "scheduleMode" | "intervalMinutes" | "dailyTimes">, now: number, timeZone: string): number | null {
  if (schedule.scheduleMode !== "daily") return now + Math.max(5, schedule.intervalMinutes) * 60_000;
  const times = normalizeDailyTimes(schedule.dailyTimes);
  if (times.length === 0) return null;
  const today = zoneParts(now, timeZone);
  for (let offset = 0; offset <= 2; offset += 1) {
    const date = new Date(Date.UTC(today.year, today.month - 1, today.day + offset));
    for (const time of times) {
      const [hour, minute] = time.split(":").map(Number) as [number, number];
      const at = zonedInstant(date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate(), hour, minute, timeZone);
      if (at > now) return at;
    }
  }
  return null;
}

/** "Every 3 hours", "Every 1 day"; a schedule without the editor's fields shows its minutes. */
export function intervalLabel(schedule: Pick<Schedule, "intervalMinutes" | "intervalValue" | "intervalUnit">): string {
  const unit = schedule.intervalUnit;
  const value = unit && schedule.intervalValue !== undefined ? Math.max(UNIT_MINIMUM[unit], Math.floor(schedule.intervalValue)) : Math.max(5, schedule.intervalMinutes);
  const name = unit ?? "minutes";
  return `Every ${value} ${value === 1 ? name.slice(0, -1) : name}`;
}

export function scheduleLabel(schedule: Schedule, shortTime: (time: string) => string = (time) => time): string {
  if (schedule.scheduleMode !== "daily") return intervalLabel(schedule);
  const times = normalizeDailyTimes(schedule.dailyTimes);
  return times.length === 0 ? "Choose a daily time" : `Daily at ${times.map(shortTime).join(", ")} · local time`;
}

const text = (value: unknown, fallback = "") => (typeof value === "string" ? value : fallback);
const time = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

export function readSchedules(value: unknown): Schedule[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw): Schedule[] => {
    if (!isPlainRecord(raw) || typeof raw.id !== "string") return [];
    const run = isPlainRecord(raw.run)
      ? { provider: text(raw.run.provider, "openai"), model: text(raw.run.model), reasoningEffort: text(raw.run.reasoningEffort, "medium"), ultra: raw.run.ultra === true, permission: normalizePermission(raw.run.permission), serviceTier: typeof raw.run.serviceTier === "string" ? raw.run.serviceTier : null }
      : null;
    const unit = raw.intervalUnit === "minutes" || raw.intervalUnit === "hours" || raw.intervalUnit === "days" ? raw.intervalUnit : undefined;
    return [{
      id: raw.id,
      name: text(raw.name),
      prompt: text(raw.prompt),
      projectId: typeof raw.projectId === "string" && raw.projectId !== "" ? raw.projectId : null,
      enabled: raw.enabled === true,
      scheduleMode: raw.scheduleMode === "daily" ? "daily" : "interval",
      intervalMinutes: Math.max(5, typeof raw.intervalMinutes === "number" && Number.isFinite(raw.intervalMinutes) ? Math.floor(raw.intervalMinutes) : 60),
      ...(unit ? { intervalUnit: unit } : {}),
      ...(typeof raw.intervalValue === "number" && Number.isFinite(raw.intervalValue) ? { intervalValue: raw.intervalValue } : {}),
      dailyTimes: Array.isArray(raw.dailyTimes) ? raw.dailyTimes.filter((entry): entry is string => typeof entry === "string") : [],
      dailyTimeZone: typeof raw.dailyTimeZone === "string" ? raw.dailyTimeZone : null,
      threadMode: raw.threadMode === "reuse" ? "reuse" : "new",
      run,
      nextRunAt: time(raw.nextRunAt),
      lastRunAt: time(raw.lastRunAt),
      lastThreadId: typeof raw.lastThreadId === "string" ? raw.lastThreadId : null,
      unconfirmedThreadId: typeof raw.unconfirmedThreadId === "string" ? raw.unconfirmedThreadId : null,
      unconfirmedCompletedTurnId: typeof raw.unconfirmedCompletedTurnId === "string" ? raw.unconfirmedCompletedTurnId : null,
      unconfirmedBaselineUnknown: raw.unconfirmedBaselineUnknown === true,
    }];
  });
}

export function readScheduleRuns(value: unknown): ScheduleRun[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw): ScheduleRun[] =>
    isPlainRecord(raw) && typeof raw.id === "string" && typeof raw.scheduleId === "string"
      ? [{
          id: raw.id, scheduleId: raw.scheduleId, scheduleName: text(raw.scheduleName), projectId: typeof raw.projectId === "string" ? raw.projectId : null,
          threadId: typeof raw.threadId === "string" ? raw.threadId : null, at: time(raw.at) ?? 0, status: raw.status === "started" ? "started" : "failed",
          error: typeof raw.error === "string" ? raw.error : null,
        }]
      : [],
  );
}

/** A task's model choices: the provider's catalogue, with a saved model it does not list first. */
export function taskModelChoices(provider: ChoiceProvider, sources: ModelSources, saved: string): ModelChoice[] {
  const catalogue = (sources[provider]?.length ?? 0) > 0 ? providerModelChoices(provider, sources) : [];
  const model = saved.trim();
  return model === "" || catalogue.some((choice) => choice.id === model) ? catalogue : [{ id: model, label: model, detail: "Current selection" }, ...catalogue];
}

/** The model a task takes when its provider changes: the same one for the same provider, else the catalogue's first, else Sol for OpenAI. */
export function modelForProvider(provider: string, current: { provider: string; model: string }, sources: ModelSources): string {
  if (provider === current.provider) return current.model;
  const first = (sources[provider as ChoiceProvider]?.length ?? 0) > 0 ? providerModelChoices(provider as ChoiceProvider, sources)[0]?.id : undefined;
  return first ?? (provider === "openai" ? "gpt-5.6-sol" : "");
}
