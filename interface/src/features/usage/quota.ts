// Provider quota readings: the windows of a plan's limits as the Codex app server, Claude Zedi
// and OpenRouter report them, merged into a cached reading per provider and account, refreshed
// by one poller with back-off, and the texts the top bar and the settings window show.

export interface UsageWindow {
  label: string;
  /** 0 to 100. */
  usedPercent: number;
  /** Unix seconds, or null. */
  resetsAt: number | null;
  /** The reset as the provider wrote it. */
  resetLabel?: string;
}

export interface Credits {
  /** Dollars. */
  remaining: number;
  /** "account", or the key's own spending limit. */
  source: "account" | "keyLimit";
}

export interface LimitsReading {
  windows: UsageWindow[];
  /** OpenRouter's credits, for an OpenRouter reading. */
  credits?: Credits;
}

export interface CachedReading {
  accountKey: string;
  limits: LimitsReading;
  updatedAt: number;
}

export type UsageDisplay = "remaining" | "consumed";

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const clamp = (value: number) => Math.min(100, Math.max(0, value));
const HOUR_MS = 60 * 60 * 1000;
const CACHE_MS = 60 * 60 * 1000;
const BACKOFF_LIMIT_MS = 15 * 60 * 1000;
const MIN_GAP_MS = 15_000;

class InvalidUsage extends Error {
  constructor() {
    super("Invalid usage data");
  }
}

/** A window's label from its length in minutes: "Weekly", "2w", "Daily", "3d", "5h" or "90m". */
export function windowLabel(minutes: number): string {
  if (minutes > 0 && minutes % 10080 === 0) return minutes === 10080 ? "Weekly" : `${minutes / 10080}w`;
  if (minutes > 0 && minutes % 1440 === 0) return minutes === 1440 ? "Daily" : `${minutes / 1440}d`;
  if (minutes > 0 && minutes % 60 === 0) return `${minutes / 60}h`;
  return `${minutes}m`;
}

function openAiWindow(raw: unknown, prefix: string | null): UsageWindow | null {
  if (raw === null || raw === undefined) return null;
  if (!isObject(raw) || typeof raw.usedPercent !== "number" || !Number.isFinite(raw.usedPercent)) throw new InvalidUsage();
  const minutes = typeof raw.windowDurationMins === "number" ? raw.windowDurationMins : typeof raw.windowMinutes === "number" ? raw.windowMinutes : null;
  if (minutes === null || !Number.isFinite(minutes)) throw new InvalidUsage();
  const label = windowLabel(minutes);
  const resetsAt = typeof raw.resetsAt === "number" && raw.resetsAt > 0 ? raw.resetsAt : null;
  return { label: prefix ? `${prefix} ${label}` : label, usedPercent: clamp(raw.usedPercent), resetsAt };
}

const limitName = (name: string) => {
  const text = name.slice(0, 120).replace(/_/g, " ");
  return text.charAt(0).toUpperCase() + text.slice(1);
};

/** The windows of an "account/rateLimits/read" answer or "account/rateLimits/updated" notification. */
export function parseOpenAiLimits(value: unknown): LimitsReading {
  const reading = isObject(value) ? value : {};
  const windows: UsageWindow[] = [];
  if (isObject(reading.rateLimitsByLimitId)) {
    const limits = Object.entries(reading.rateLimitsByLimitId).filter(([, limit]) => limit !== null);
    for (const [id, limit] of limits) {
      if (!isObject(limit)) throw new InvalidUsage();
      const named = typeof limit.limitName === "string" && limit.limitName !== "";
      const prefix = limits.length > 1 || named || id !== "codex" ? limitName(named ? (limit.limitName as string) : id) : null;
      for (const side of [limit.primary, limit.secondary]) {
        const window = openAiWindow(side, prefix);
        if (window) windows.push(window);
      }
    }
    return { windows };
  }
  const limits = isObject(reading.rateLimits) ? reading.rateLimits : reading;
  for (const side of [limits.primary, limits.secondary]) {
    const window = openAiWindow(side, null);
    if (window) windows.push(window);
  }
  return { windows };
}

/**
 * An "account/rateLimits/read" answer as a reading; null when it came from a Codex runtime
 * instance that is retired or not the current one.
 */
export function readOpenAiAnswer(answer: unknown, current: string | null, retired: (instance: string) => boolean): LimitsReading | null {
  const value = isObject(answer) ? answer : {};
  const instance = typeof value.runtimeInstance === "string" ? value.runtimeInstance : "";
  if (retired(instance) || (current !== null && instance !== current)) return null;
  return parseOpenAiLimits(value);
}

/** An "account/rateLimits/updated" notification's windows; a named limit keeps its name as the read does. Nothing when unreadable. */
export function openAiNotification(params: unknown): LimitsReading {
  const value = isObject(params) ? params : {};
  const snapshot = isObject(value.rateLimits) ? value.rateLimits : value;
  try {
    const id = typeof snapshot.limitId === "string" && snapshot.limitId !== "" ? snapshot.limitId : null;
    return parseOpenAiLimits(id ? { rateLimitsByLimitId: { [id]: snapshot } } : { rateLimits: snapshot });
  } catch {
    return { windows: [] };
  }
}

export const CLAUDE_WINDOW_LABELS: Readonly<Record<string, string>> = {
  five_hour: "5h",
  seven_day: "Weekly",
  seven_day_opus: "Weekly Opus",
  seven_day_sonnet: "Weekly Sonnet",
  seven_day_overage_included: "Weekly extra usage",
  overage: "Extra usage",
};

const percentOf = (utilization: number) => clamp(utilization <= 1 ? utilization * 100 : utilization);

/**
 * The windows of a Claude Zedi `rate_limit_info`: every window of `unifiedWindows` (sent with
 * each event), else the one named by the top-level type (sent only past a warning threshold).
 */
export function claudeRateLimitWindows(info: unknown): UsageWindow[] {
  if (!isObject(info)) return [];
  const windows: UsageWindow[] = [];
  const read = (type: unknown, utilization: unknown, resetsAt: unknown) => {
    if (typeof type !== "string" || !(type in CLAUDE_WINDOW_LABELS) || typeof utilization !== "number" || !Number.isFinite(utilization) || utilization < 0) return;
    windows.push({ label: CLAUDE_WINDOW_LABELS[type], usedPercent: percentOf(utilization), resetsAt: typeof resetsAt === "number" && resetsAt > 0 ? resetsAt : null });
  };
  if (isObject(info.unifiedWindows)) {
    for (const [type, window] of Object.entries(info.unifiedWindows)) if (isObject(window)) read(type, window.utilization, window.resetsAt);
    if (windows.length > 0) return windows;
  }
  read(info.rateLimitType, info.utilization, info.resetsAt);
  return windows;
}

const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];
// "Dec 16 at 11am (Europe/Paris)", "Dec 16, 2026 at 11:08 pm (UTC)", and Claude Zedi's own "Dec 16, 11:08am (UTC)".
const RESET = /^(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.? (\d{1,2})(?:,? (\d{4}))?(?:,? at |, )(\d{1,2})(?::(\d{2}))? ?(am|pm) \(([^)]+)\)$/i;

/** The zone's offset from UTC at `ms`, in ms; null for a zone the system does not know. */
function offsetAt(ms: number, zone: string): number | null {
  let parts: Intl.DateTimeFormatPart[];
  try {
    parts = new Intl.DateTimeFormat("en-US", { timeZone: zone, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" }).formatToParts(ms);
  } catch {
    return null;
  }
  const part = (type: string) => Number(parts.find((each) => each.type === type)?.value);
  const wall = Date.UTC(part("year"), part("month") - 1, part("day"), part("hour") % 24, part("minute"), part("second"));
  return wall - Math.floor(ms / 1000) * 1000;
}

/** The moment a wall time has in the zone; null when it is ambiguous there or does not exist. */
function zonedTime(year: number, month: number, day: number, hour: number, minute: number, zone: string): number | null {
  const wall = Date.UTC(year, month, day, hour, minute);
  const offsets = new Set<number>();
  for (const probe of [wall - 36 * HOUR_MS, wall, wall + 36 * HOUR_MS]) {
    const offset = offsetAt(probe, zone);
    if (offset === null) return null;
    offsets.add(offset);
  }
  const matches = [...offsets].map((offset) => wall - offset).filter((candidate) => offsetAt(candidate, zone) === wall - candidate);
  const distinct = [...new Set(matches)];
  return distinct.length === 1 ? distinct[0] : null;
}

/** The reset time (Unix seconds) a Claude reset label names, or null when it names none. */
export function claudeResetTime(label: string, now: number): number | null {
  const found = RESET.exec(label.trim());
  if (!found) return null;
  const month = MONTHS.indexOf(found[1].slice(0, 3).toLowerCase());
  const day = Number(found[2]);
  let hour = Number(found[4]);
  const minute = found[5] === undefined ? 0 : Number(found[5]);
  if (hour < 1 || hour > 12 || minute > 59) return null;
  hour = (hour % 12) + (found[6].toLowerCase() === "pm" ? 12 : 0);
  const thisYear = new Date(now).getUTCFullYear();
  const years = found[3] !== undefined ? [Number(found[3])] : [thisYear - 1, thisYear, thisYear + 1];
  let best: number | null = null;
  for (const year of years) {
    const last = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
    if (day < 1 || day > last) continue;
    const time = zonedTime(year, month, day, hour, minute, found[7]);
    if (time !== null && (best === null || Math.abs(time - now) < Math.abs(best - now))) best = time;
  }
  return best === null ? null : Math.floor(best / 1000);
}

/** The windows of a `claude_usage` answer; windows without a label or a percentage are dropped. */
export function parseClaudeUsage(answer: unknown, now: number): LimitsReading {
  const windows: UsageWindow[] = [];
  for (const raw of isObject(answer) && Array.isArray(answer.windows) ? answer.windows : []) {
    if (!isObject(raw) || typeof raw.label !== "string" || raw.label.trim() === "" || typeof raw.usedPercent !== "number" || !Number.isFinite(raw.usedPercent)) continue;
    const resetLabel = typeof raw.resetLabel === "string" && raw.resetLabel.trim() !== "" ? raw.resetLabel.trim() : undefined;
    windows.push({ label: raw.label.trim(), usedPercent: clamp(raw.usedPercent), resetsAt: resetLabel ? claudeResetTime(resetLabel, now) : null, ...(resetLabel ? { resetLabel } : {}) });
  }
  return { windows };
}

/** A new reading merged into the cached one: same labels replaced, others kept (and then the old time with them). */
export function mergeReading(cached: CachedReading | null, accountKey: string, next: LimitsReading, now: number): CachedReading {
  if (!cached || cached.accountKey !== accountKey) return { accountKey, limits: next, updatedAt: now };
  // Windows keep their places: a same label is replaced where it stands, a new one comes last.
  const labels = new Set(next.windows.map((window) => window.label));
  const kept = cached.limits.windows.filter((window) => !labels.has(window.label));
  const windows = cached.limits.windows.map((window) => next.windows.find((each) => each.label === window.label) ?? window);
  for (const window of next.windows) if (!cached.limits.windows.some((each) => each.label === window.label)) windows.push(window);
  const credits = next.credits ?? cached.limits.credits;
  return { accountKey, limits: { windows, ...(credits ? { credits } : {}) }, updatedAt: kept.length > 0 ? cached.updatedAt : now };
}

/** A cached reading as long as it may be shown: the same account, under an hour old. */
export const usableReading = (cached: CachedReading | null, accountKey: string, now: number): CachedReading | null =>
  cached && cached.accountKey === accountKey && now - cached.updatedAt <= CACHE_MS ? cached : null;

export type FailureClass = "timeout" | "auth" | "format" | "unavailable";

const FAILURE_TEXTS: Record<FailureClass, string> = {
  timeout: "Usage refresh timed out",
  auth: "Usage auth unverified",
  format: "Provider usage format changed",
  unavailable: "Usage refresh unavailable",
};

/** The class of a failed reading, from its Claude usage code or its message. */
export function failureClass(message: string, code: string | null = null): FailureClass {
  const text = message.toLowerCase();
  if (code === "CLAUDE_USAGE_TIMEOUT" || /time(d)?[ -]?out/.test(text)) return "timeout";
  if (code === "CLAUDE_USAGE_AUTH_REQUIRED" || ["authentication", "not logged", "sign in", "unauthorized", "401"].some((word) => text.includes(word))) return "auth";
  if ((code !== null && ["CLAUDE_USAGE_UNSUPPORTED", "CLAUDE_USAGE_EMPTY", "CLAUDE_USAGE_PARSE_FAILED"].includes(code))
    || ["invalid usage data", "unsupported usage response", "no active usage windows"].some((words) => text.includes(words))) return "format";
  return "unavailable";
}

/** The status text of a failed refresh; a reading under an hour old is kept and said so. */
export const failureText = (kind: FailureClass, retained: boolean) => `${FAILURE_TEXTS[kind]}${retained ? " · last reading retained" : ""}`;

/** "<p>% left" or "<p>% used". */
export function percentText(window: UsageWindow, display: UsageDisplay): string {
  const used = Math.round(clamp(window.usedPercent));
  return display === "remaining" ? `${100 - used}% left` : `${used}% used`;
}

const TIME = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit" });
const DAY_TIME = new Intl.DateTimeFormat("en-US", { weekday: "short", hour: "numeric", minute: "2-digit" });
const sameDay = (a: number, b: number) => new Date(a).toDateString() === new Date(b).toDateString();

/** The reset line of a window. */
export function resetText(window: UsageWindow, now: number): string {
  if (window.label === "5h" && window.resetsAt !== null) {
    const left = window.resetsAt * 1000 - now;
    if (left <= 0) return "Awaiting usage update";
    const minutes = Math.ceil(left / 60_000);
    const hours = Math.floor(minutes / 60);
    return `Resets in ${hours > 0 ? `${hours}h ${minutes % 60}m` : `${minutes}m`}`;
  }
  if (window.resetsAt !== null) {
    const at = window.resetsAt * 1000;
    return `Resets ${sameDay(at, now) ? TIME.format(at) : DAY_TIME.format(at)}`;
  }
  if (window.resetLabel) {
    const label = window.resetLabel.replace(/\s*\([^)]*\)\s*$/, "").replace(/ at /g, " · ").replace(/(am|pm)\b/gi, (half) => half.toUpperCase());
    return `Resets ${label}`;
  }
  return "Reset time unavailable";
}

/** How old a reading is. */
export function freshness(updatedAt: number, now: number): string {
  const age = Math.max(0, now - updatedAt);
  if (age < 60_000) return "Updated just now";
  if (age < HOUR_MS) return `Updated ${Math.floor(age / 60_000)}m ago`;
  return `Last updated ${Math.floor(age / HOUR_MS)}h ago`;
}

/** Window labels as shown: their own, or "Current window" / "Window <n>"; repeats numbered. */
export function shownLabels(windows: readonly UsageWindow[]): string[] {
  const seen = new Map<string, number>();
  return windows.map((window, index) => {
    const base = window.label.trim() || (windows.length === 1 ? "Current window" : `Window ${index + 1}`);
    const count = (seen.get(base) ?? 0) + 1;
    seen.set(base, count);
    return count === 1 ? base : `${base} (${count})`;
  });
}

/** The window the top bar shows: the selected label's, else the first. */
export function selectedWindow(windows: readonly UsageWindow[], selected: string | undefined): UsageWindow | null {
  return windows.find((window) => window.label === selected) ?? windows[0] ?? null;
}

/** Windows joined for a summary: "<label> <percentage>" each, with " · " between. */
export const windowsSummary = (windows: readonly UsageWindow[], display: UsageDisplay) =>
  shownLabels(windows).map((label, index) => `${label} ${percentText(windows[index], display)}`).join(" · ");

/** A credit amount: "$0" for nothing, two decimals from one cent, four below. */
export function creditAmount(dollars: number): string {
  if (!(dollars > 0)) return "$0";
  return dollars >= 0.01 ? `$${dollars.toFixed(2)}` : `$${dollars.toFixed(4)}`;
}

/** The credits of an `openrouter_credits` answer. */
export function parseOpenRouterCredits(answer: unknown): LimitsReading {
  if (!isObject(answer) || typeof answer.remaining !== "number" || !Number.isFinite(answer.remaining)) throw new Error("Credits are temporarily unavailable");
  return { windows: [], credits: { remaining: Math.max(0, answer.remaining), source: answer.source === "account" ? "account" : "keyLimit" } };
}

/** What the top bar's chip knows of the active provider's account. */
export type ChipAccount =
  | { provider: "claude"; billing: "subscription" | "apiKey" | null; installed: boolean; signedIn: boolean; plan: string | null }
  | { provider: "openrouter"; keySaved: boolean }
  | { provider: "openai"; account: "chatgpt" | "apiKey" | null; runtime: boolean }
  | { provider: "other" };

export interface Chip {
  text: string;
  /** The summary the chip's title gives. */
  title: string;
  /** The chip leads to the account settings. */
  needsConnection: boolean;
}

const planName = (plan: string | null) => {
  const name = (plan ?? "").trim();
  return name === "" ? "Claude subscription" : `${name.charAt(0).toUpperCase()}${name.slice(1)}`;
};

/** The top bar's chip for the active provider: its text, its title and whether it leads to the account settings. */
export function quotaChip(account: ChipAccount, state: PollerState | null, display: UsageDisplay, selected: string | undefined): Chip | null {
  if (account.provider === "openrouter") {
    if (!account.keySaved) return { text: "Add API key", title: "Add an OpenRouter API key to track credits", needsConnection: true };
    const credits = state?.reading?.limits.credits;
    if (credits) {
      const amount = creditAmount(credits.remaining);
      return credits.source === "account"
        ? { text: `${amount} credits left`, title: `${amount} credits left`, needsConnection: false }
        : { text: `${amount} key limit left`, title: `${amount} spending limit left on this key`, needsConnection: false };
    }
    if (state && state.failures > 0) return { text: "Credits unavailable", title: "Credits are temporarily unavailable · try refreshing usage", needsConnection: false };
    return { text: "Checking credits…", title: "Checking credits…", needsConnection: false };
  }
  if (account.provider === "openai") {
    if (!account.runtime) return { text: "Connect provider", title: "Sign in to view live limits", needsConnection: true };
    if (account.account === "apiKey") return { text: "API key billing", title: "Billed per token to your OpenAI API account · the OpenAI dashboard shows spend", needsConnection: false };
    if (account.account === null) return { text: "Sign in for usage", title: "Sign in to view live limits", needsConnection: true };
    const windows = state?.reading?.limits.windows ?? [];
    const window = selectedWindow(windows, selected);
    if (window) {
      const label = shownLabels(windows)[windows.indexOf(window)];
      return { text: `${label} ${percentText(window, display)}`, title: `OpenAI subscription · ${windowsSummary(windows, display)}`, needsConnection: false };
    }
    if (state && state.failures > 0) return { text: "Usage unavailable", title: "Live usage is temporarily unavailable", needsConnection: false };
    if (state && !state.refreshing && state.status === "Updated") return { text: "No active limit", title: "No active limit window", needsConnection: false };
    return { text: "Checking usage…", title: "Checking usage…", needsConnection: false };
  }
  if (account.provider !== "claude") return null;
  if (account.billing === null) return { text: "Choose billing", title: "Billing choice unavailable · choose it again in Models & accounts", needsConnection: true };
  if (account.billing === "apiKey") return { text: "API key billing", title: "Billed per token to your Claude Console account · the Console shows spend and any credits", needsConnection: false };
  if (!account.installed) return { text: "Connect Claude", title: "Install Claude Zedi to view this account", needsConnection: true };
  if (!account.signedIn) return { text: "Sign in for usage", title: "Sign in to Claude Zedi to view this account", needsConnection: true };
  const windows = state?.reading?.limits.windows ?? [];
  const window = selectedWindow(windows, selected);
  const plan = `${planName(account.plan)} plan`;
  if (window) {
    const label = shownLabels(windows)[windows.indexOf(window)];
    return { text: `${label} ${percentText(window, display)}`, title: `${plan} · ${windowsSummary(windows, display)}`, needsConnection: false };
  }
  if (state && state.failures > 0) return { text: "Usage unavailable", title: `${plan} connected · live limits are managed by Claude Zedi`, needsConnection: false };
  if (state && !state.refreshing && state.status === "Updated") return { text: "No active limit", title: `${plan} connected · live limits are managed by Claude Zedi`, needsConnection: false };
  return { text: "Checking usage…", title: `${plan} connected · live limits are managed by Claude Zedi`, needsConnection: false };
}

export interface PollerDeps {
  /** Reads the provider once; throws {message, code?} on failure, answers null when the answer does not count (a changed scope). */
  read(): Promise<LimitsReading | null>;
  intervalMs: number;
  now(): number;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** Each result: "success" or the failure class, with a Claude usage code when there was one. */
  onResult?(outcome: "success" | FailureClass, code: string | null): void;
}

export interface PollerState {
  refreshing: boolean;
  /** The latest successful reading, merged. */
  reading: CachedReading | null;
  /** "Refreshing usage…", "Updated", the failure text, or null. */
  status: string | null;
  failures: number;
}

/**
 * One poller for the provider of the active thread, keyed by provider and account: every
 * interval, on focus and visibility, never within 15 seconds of the last success unless forced,
 * and after failures waiting min(interval × 2^(failures − 1), 15 minutes).
 */
export class QuotaPoller {
  #deps: PollerDeps;
  #key: string;
  #state: PollerState;
  #timer: unknown = null;
  #running: Promise<void> | null = null;
  #again = false;
  #lastSuccess = -Infinity;
  #lastAttempt = -Infinity;
  #listeners = new Set<() => void>();
  #stopped = false;

  constructor(key: string, deps: PollerDeps, cached: CachedReading | null = null) {
    this.#deps = deps;
    this.#key = key;
    this.#state = { refreshing: false, reading: usableReading(cached, key, deps.now()), status: null, failures: 0 };
  }

  get key(): string {
    return this.#key;
  }

  state = (): PollerState => this.#state;

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #set(patch: Partial<PollerState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  /** When the next unforced refresh may run. */
  nextDue(): number {
    const { failures } = this.#state;
    if (failures > 0) return this.#lastAttempt + Math.min(this.#deps.intervalMs * 2 ** (failures - 1), BACKOFF_LIMIT_MS);
    return Math.max(this.#lastSuccess + MIN_GAP_MS, this.#lastAttempt + this.#deps.intervalMs);
  }

  #schedule(): void {
    if (this.#stopped) return;
    if (this.#timer !== null) this.#deps.clearTimer(this.#timer);
    let due = this.nextDue();
    // Five seconds after the earliest reset within six hours, a forced refresh.
    const resets = (this.#state.reading?.limits.windows ?? []).map((window) => window.resetsAt).filter((at): at is number => at !== null).map((at) => at * 1000 + 5_000);
    const soon = resets.filter((at) => at > this.#deps.now() && at - this.#deps.now() <= 6 * HOUR_MS);
    const reset = soon.length > 0 ? Math.min(...soon) : null;
    if (reset !== null && reset < due) due = reset;
    this.#timer = this.#deps.setTimer(() => {
      this.#timer = null;
      void this.refresh(reset !== null && due === reset);
    }, Math.max(0, due - this.#deps.now()));
  }

  /** Starts polling: a forced refresh now. */
  start(): Promise<void> {
    this.#stopped = false;
    return this.refresh(true);
  }

  stop(): void {
    this.#stopped = true;
    if (this.#timer !== null) this.#deps.clearTimer(this.#timer);
    this.#timer = null;
  }

  /** The window gained focus or the page became visible. */
  nudge(): Promise<void> {
    return this.refresh(false);
  }

  refresh(force: boolean): Promise<void> {
    if (this.#running) {
      if (force) this.#again = true;
      return this.#running;
    }
    if (!force && this.#deps.now() < (this.#state.failures > 0 ? this.nextDue() : this.#lastSuccess + MIN_GAP_MS)) return Promise.resolve();
    this.#running = this.#run().finally(() => {
      this.#running = null;
      if (this.#again) {
        this.#again = false;
        void this.refresh(true);
      } else {
        this.#schedule();
      }
    });
    return this.#running;
  }

  async #run(): Promise<void> {
    this.#set({ refreshing: true, status: "Refreshing usage…" });
    this.#lastAttempt = this.#deps.now();
    try {
      const next = await this.#deps.read();
      if (next === null) {
        this.#set({ refreshing: false, status: null });
        return;
      }
      this.#lastSuccess = this.#deps.now();
      this.#set({ refreshing: false, status: "Updated", failures: 0, reading: mergeReading(this.#state.reading, this.#key, next, this.#deps.now()) });
      this.#deps.onResult?.("success", null);
    } catch (error) {
      const message = isObject(error) && typeof error.message === "string" ? error.message : String(error);
      const code = isObject(error) && typeof error.code === "string" ? error.code : null;
      const kind = failureClass(message, code);
      const retained = usableReading(this.#state.reading, this.#key, this.#deps.now()) !== null;
      this.#set({ refreshing: false, status: failureText(kind, retained), failures: this.#state.failures + 1 });
      this.#deps.onResult?.(kind, code);
    }
  }

  /** Windows reported along the way (a Claude rate-limit event, an OpenAI notification) merge into the reading. */
  take(next: LimitsReading): void {
    if (next.windows.length === 0) return;
    this.#set({ reading: mergeReading(this.#state.reading, this.#key, next, this.#deps.now()) });
  }
}

// ----- Summaries per provider, for the settings window -----

export interface SummaryInput {
  claude: { available: boolean; loggedIn: boolean; authVerified: boolean; billing: "subscription" | "apiKey" | null; plan: string | null } | null;
  openai: { runtime: boolean; account: "chatgpt" | "apiKey" | null };
  cursor: { available: boolean; loggedIn: boolean; authVerified: boolean; plan: string | null } | null;
  openrouter: { keySaved: boolean; reading: CachedReading | null; failed: boolean };
  lmstudio: { ready: boolean };
  claudeReading: CachedReading | null;
  openAiReading: CachedReading | null;
  openAiFailed: boolean;
}

export interface ProviderSummary {
  provider: "claude" | "openai" | "cursor" | "openrouter" | "lmstudio";
  label: string;
  text: string;
}

/** The billing and limits line of each provider, as the settings window shows them. */
export function providerSummaries(input: SummaryInput, display: UsageDisplay): ProviderSummary[] {
  const summaries: ProviderSummary[] = [];
  const { claude } = input;
  if (!claude || !claude.available) summaries.push({ provider: "claude", label: "Claude subscription", text: claude ? "Install Claude Zedi to view this account" : "Checking Claude Zedi…" });
  else if (claude.billing === null) summaries.push({ provider: "claude", label: "Claude billing", text: "Billing choice unavailable · choose it again in Models & accounts" });
  else if (claude.billing === "apiKey") {
    const text = !claude.loggedIn ? "Add an Anthropic API key in Models & accounts"
      : claude.authVerified ? "Billed per token to your Claude Console account · the Console shows spend and any credits" : "API key connection unavailable · refresh in Models & accounts";
    summaries.push({ provider: "claude", label: "Anthropic API key", text });
  } else if (!claude.loggedIn) summaries.push({ provider: "claude", label: "Claude subscription", text: "Sign in to Claude Zedi to view this account" });
  else {
    const plan = `${planName(claude.plan)} plan`;
    const windows = input.claudeReading?.limits.windows ?? [];
    summaries.push({ provider: "claude", label: "Claude subscription", text: windows.length > 0 ? `${plan} · ${windowsSummary(windows, display)}` : `${plan} connected · live limits are managed by Claude Zedi` });
  }
  const { openai } = input;
  if (openai.account === "apiKey") summaries.push({ provider: "openai", label: "OpenAI API key", text: "Billed per token to your OpenAI API account · the OpenAI dashboard shows spend" });
  else if (openai.account === null) summaries.push({ provider: "openai", label: "OpenAI subscription", text: openai.runtime ? "Sign in to view live limits" : "Add or connect your API key in Models & accounts" });
  else {
    const windows = input.openAiReading?.limits.windows ?? [];
    const text = windows.length > 0 ? windowsSummary(windows, display) : input.openAiFailed ? "Live usage is temporarily unavailable" : "No active limit window";
    summaries.push({ provider: "openai", label: "OpenAI subscription", text });
  }
  const { cursor } = input;
  if (cursor) {
    const text = !cursor.available ? "Install Cursor Agent to view this account"
      : !cursor.loggedIn ? "Sign in to Cursor Agent to view this account"
      : cursor.authVerified ? `${cursor.plan?.trim() ? planName(cursor.plan) : "Cursor subscription"} connected · live usage and limits are managed by Cursor` : "Cursor connection unverified · refresh in Models & accounts";
    summaries.push({ provider: "cursor", label: "Cursor subscription", text });
  }
  const { openrouter } = input;
  const credits = openrouter.reading?.limits.credits;
  const routerText = !openrouter.keySaved ? "Add an OpenRouter API key to track credits"
    : credits ? (credits.source === "account" ? `${creditAmount(credits.remaining)} credits left` : `${creditAmount(credits.remaining)} spending limit left on this key`)
    : openrouter.failed ? "Credits are temporarily unavailable · try refreshing usage"
    : openrouter.reading ? "This API key exposes no balance or spending limit" : "Checking credits…";
  summaries.push({ provider: "openrouter", label: "OpenRouter", text: routerText });
  summaries.push({ provider: "lmstudio", label: "LM Studio local inference", text: input.lmstudio.ready ? "Connected locally · inference runs here with no provider billing" : "Start LM Studio and load a model" });
  return summaries;
}
