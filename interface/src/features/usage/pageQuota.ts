// The page's quota readings: one poller at a time, for the provider and account of the active
// thread, and the last reading of each provider kept in memory (used for the same account and
// for an hour). Claude Zedi's rate-limit events merge into the Claude reading as they come.
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { mergeReading, QuotaPoller, type CachedReading, type FailureClass, type LimitsReading, type UsageWindow } from "./quota";

export const HEADER_WINDOWS_KEY = "zelk.headerUsageWindows";
export type QuotaProvider = "claude" | "openrouter" | "openai";
const INTERVAL_MS: Record<QuotaProvider, number> = { claude: 3 * 60_000, openrouter: 60_000, openai: 60_000 };

export interface QuotaSource {
  provider: QuotaProvider;
  accountKey: string;
  read(): Promise<LimitsReading | null>;
  /** Each result, for the audit log. */
  onResult?(outcome: "success" | FailureClass, code: string | null): void;
}

export class QuotaBoard {
  #active: { provider: QuotaProvider; poller: QuotaPoller; stop: () => void } | null = null;
  #cache = new Map<QuotaProvider, CachedReading>();
  #claudeAccount: string | null = null;
  #openAiAccount: string | null = null;
  #listeners = new Set<() => void>();
  #version = 0;
  #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  version = (): number => this.#version;

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #changed(): void {
    this.#version += 1;
    for (const listener of [...this.#listeners]) listener();
  }

  /** The poller of this provider and account, started when it is new; any other stops. */
  activate(source: QuotaSource): QuotaPoller {
    const key = `${source.provider}:${source.accountKey}`;
    if (this.#active?.poller.key === key) return this.#active.poller;
    this.deactivate();
    if (source.provider === "claude") this.#claudeAccount = source.accountKey;
    if (source.provider === "openai") this.#openAiAccount = source.accountKey;
    const poller = new QuotaPoller(key, {
      read: source.read,
      intervalMs: INTERVAL_MS[source.provider],
      now: this.#now,
      setTimer: (callback, ms) => setTimeout(callback, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      onResult: source.onResult,
    }, this.#cachedFor(source.provider, key));
    const stop = poller.subscribe(() => {
      const reading = poller.state().reading;
      if (reading) this.#cache.set(source.provider, reading);
      this.#changed();
    });
    this.#active = { provider: source.provider, poller, stop };
    void poller.start();
    this.#changed();
    return poller;
  }

  #cachedFor(provider: QuotaProvider, key: string): CachedReading | null {
    const cached = this.#cache.get(provider);
    return cached && cached.accountKey === key ? cached : null;
  }

  deactivate(): void {
    if (!this.#active) return;
    this.#active.stop();
    this.#active.poller.stop();
    this.#active = null;
    this.#changed();
  }

  /** The window gained focus or the page became visible. */
  nudge(): void {
    void this.#active?.poller.nudge();
  }

  /** Windows of the signed-in Claude account reported by a turn. */
  takeClaude(windows: UsageWindow[]): void {
    if (windows.length === 0 || this.#claudeAccount === null) return;
    const key = `claude:${this.#claudeAccount}`;
    if (this.#active?.poller.key === key) {
      this.#active.poller.take({ windows });
      return;
    }
    this.#cache.set("claude", mergeReading(this.#cachedFor("claude", key), key, { windows }, this.#now()));
    this.#changed();
  }

  /** Windows of the signed-in ChatGPT account from the app server's notification; one without windows changes nothing. */
  takeOpenAi(reading: LimitsReading): void {
    if (reading.windows.length === 0 || this.#openAiAccount === null) return;
    const key = `openai:${this.#openAiAccount}`;
    if (this.#active?.poller.key === key) {
      this.#active.poller.take(reading);
      return;
    }
    this.#cache.set("openai", mergeReading(this.#cachedFor("openai", key), key, reading, this.#now()));
    this.#changed();
  }

  /** The cached reading of a provider, for the settings window's summaries (same account, under an hour old). */
  reading(provider: QuotaProvider, accountKey: string): CachedReading | null {
    const key = `${provider}:${accountKey}`;
    if (this.#active?.poller.key === key) return this.#active.poller.state().reading;
    const cached = this.#cachedFor(provider, key);
    return cached && this.#now() - cached.updatedAt < 60 * 60 * 1000 ? cached : null;
  }

  active(): QuotaPoller | null {
    return this.#active?.poller ?? null;
  }
}

let board: QuotaBoard | null = null;
export const pageQuota = (): QuotaBoard => (board ??= new QuotaBoard());

/** The window label chosen for each provider's chip. */
export const selectedHeaderWindow = (provider: "openai" | "claude"): string | undefined => {
  const stored = readStoredValue<unknown>(HEADER_WINDOWS_KEY, null);
  const label = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>)[provider] : undefined;
  return typeof label === "string" && label.trim().length >= 1 && label.trim().length <= 120 ? label.trim() : undefined;
};

export function selectHeaderWindow(provider: "openai" | "claude", label: string): void {
  const stored = readStoredValue<unknown>(HEADER_WINDOWS_KEY, null);
  const current = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const next: Record<string, string> = Object.create(null) as Record<string, string>;
  for (const name of ["openai", "claude"] as const) if (typeof current[name] === "string") next[name] = current[name] as string;
  next[provider] = label.trim().slice(0, 120);
  writeStoredValue(HEADER_WINDOWS_KEY, { ...next });
}
