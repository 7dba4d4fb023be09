// The official list prices: the OpenAI, Anthropic and Cursor pricing documents, checked on a
// schedule, parsed, kept under "zelk.officialModelPricing" with each source's state and a dated
// history of the rates seen ("epochs"), and handed to the price book.
import type { Rate } from "./records";
import { parseAnthropicPage, parseCursorPage, parseOpenAiPage, PricingParseError, type ListedRate, type ParsedPage } from "./pricingPages";

export type PriceSource = "openai" | "anthropic" | "cursor";
export const PRICE_SOURCES: readonly PriceSource[] = ["openai", "anthropic", "cursor"];
export const OFFICIAL_PRICES_KEY = "zelk.officialModelPricing";
const PREFIX: Record<PriceSource, string> = { openai: "openai", anthropic: "claude", cursor: "cursor" };
const SOURCE_NAME: Record<PriceSource, Rate["source"]> = { openai: "OpenAI", anthropic: "Anthropic", cursor: "Cursor" };
const PARSERS: Record<PriceSource, (text: string) => ParsedPage> = { openai: parseOpenAiPage, anthropic: parseAnthropicPage, cursor: parseCursorPage };
const CURSOR_NOTE = "Cursor list price. Cursor doesn’t report cache writes, and plan token fees aren’t included.";
const HOUR = 60 * 60 * 1000;
const FUTURE_SLACK = 5 * 60 * 1000;
const EPOCH_JOIN = 48 * HOUR;
const EPOCH_LIMIT = 32;
const RATES_PER_SOURCE = 300;
const LISTING_LIMIT = 400;
export const INVALID_LISTING = "Stored pricing listing is invalid; refresh to read the official prices.";
export const FEWER_MODELS = "Far fewer models than the last check; keeping the previous rates";

export interface SourceRecord {
  checkedAt?: number;
  verifiedAt?: number;
  lastModelCount?: number;
  error?: string;
  catalog?: Record<string, ListedRate>;
}

/** [first seen, last seen, input, output, cache read, cache write, one-hour write, current]. */
export type Epoch = [number, number, number, number, number | null, number | null, number | null, 0 | 1];

export interface OfficialPrices {
  schemaVersion: 1;
  updatedAt: string;
  models: Record<string, Rate & { status?: string }>;
  sources: Partial<Record<PriceSource, SourceRecord>>;
  epochs: Record<string, Epoch[]>;
}

export interface SourceStatus {
  source: PriceSource;
  checking: boolean;
  checkedAt: number | null;
  verifiedAt: number | null;
  error: string | null;
  checkedTimeUncertain: boolean;
  models: number;
}

export interface OfficialPriceDeps {
  readText(): string | null;
  write(value: OfficialPrices): void;
  /** The document's text, or a rejection with the sentence to record. */
  fetchDocument(source: PriceSource): Promise<string>;
  now(): number;
  /** Called with every rate after a change. */
  publish(rates: ReadonlyMap<string, Rate>): void;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const day = (ms: number) => new Date(ms).toISOString().slice(0, 10);

function emptyPrices(now: number): OfficialPrices {
  return { schemaVersion: 1, updatedAt: new Date(now).toISOString(), models: Object.create(null), sources: Object.create(null), epochs: Object.create(null) };
}

/** A stored listing as shown, or null when any entry breaks the listing's rules. */
function readListing(raw: unknown, verifiedAt: number | undefined): Record<string, ListedRate> | null {
  const entries = Object.entries(obj(raw));
  if (entries.length > LISTING_LIMIT) return null;
  const listing = Object.create(null) as Record<string, ListedRate>;
  const valid = (value: unknown): value is number => typeof value === "number" && value > 0 && value <= 10_000;
  for (const [key, value] of entries) {
    if (key === "__proto__" || key.length > 160) return null;
    const rate = obj(value);
    if (!valid(rate.input) || !valid(rate.output)) return null;
    for (const name of ["cacheRead", "cacheWrite", "cacheWrite1h"]) if (rate[name] !== undefined && !valid(rate[name])) return null;
    if ((rate.cacheRead as number) > (rate.input as number) || (rate.cacheWrite as number) < (rate.input as number)
      || (rate.cacheWrite1h as number) < ((rate.cacheWrite as number | undefined) ?? (rate.input as number))) return null;
    if (typeof rate.asOf === "string" && verifiedAt !== undefined && rate.asOf > day(verifiedAt)) return null;
    listing[key] = rate as unknown as ListedRate;
  }
  return listing;
}

function readEpochs(raw: unknown): Epoch[] | null {
  if (!Array.isArray(raw) || raw.length > EPOCH_LIMIT) return null;
  let last = -Infinity;
  for (const epoch of raw) {
    if (!Array.isArray(epoch) || epoch.length !== 8) return null;
    const [first, seen, input, output, ...rest] = epoch as unknown[];
    if (typeof first !== "number" || typeof seen !== "number" || first > seen || first < last) return null;
    if (typeof input !== "number" || typeof output !== "number") return null;
    if (!rest.slice(0, 3).every((value) => value === null || typeof value === "number") || (rest[3] !== 0 && rest[3] !== 1)) return null;
    last = seen;
  }
  return raw as Epoch[];
}

export class OfficialPriceChecks {
  #deps: OfficialPriceDeps;
  #cache: { text: string | null; prices: OfficialPrices } | null = null;
  #running: Promise<{ checked: number; failed: number }> | null = null;
  #checking = false;
  #listeners = new Set<() => void>();

  constructor(deps: OfficialPriceDeps) {
    this.#deps = deps;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #version = 0;

  /** Changes with every notice, for views that redraw after one. */
  version = (): number => this.#version;

  #notify(): void {
    this.#version += 1;
    for (const listener of [...this.#listeners]) listener();
  }

  /** The stored prices, read again only when their stored text changed. */
  prices(): OfficialPrices {
    const text = this.#deps.readText();
    if (this.#cache && this.#cache.text === text) return this.#cache.prices;
    const now = this.#deps.now();
    const prices = emptyPrices(now);
    let stored: Json = {};
    try {
      stored = obj(text ? JSON.parse(text) : null);
    } catch {
      stored = {};
    }
    for (const [key, rate] of Object.entries(obj(stored.models))) {
      const value = obj(rate);
      if (key !== "__proto__" && typeof value.inputPerMillion === "number" && typeof value.outputPerMillion === "number") prices.models[key] = value as unknown as Rate;
    }
    for (const source of PRICE_SOURCES) {
      const record = obj(obj(stored.sources)[source]);
      if (Object.keys(record).length === 0) continue;
      const read: SourceRecord = {};
      for (const name of ["checkedAt", "verifiedAt", "lastModelCount"] as const) if (typeof record[name] === "number") read[name] = record[name] as number;
      if (typeof record.error === "string") read.error = record.error.slice(0, 240);
      if (record.catalog !== undefined) {
        const listing = readListing(record.catalog, read.verifiedAt);
        if (listing) read.catalog = listing;
        else {
          read.catalog = Object.create(null) as Record<string, ListedRate>;
          read.error = INVALID_LISTING;
        }
      }
      prices.sources[source] = read;
    }
    for (const [key, raw] of Object.entries(obj(stored.epochs))) {
      const epochs = key === "__proto__" ? null : readEpochs(raw);
      if (epochs) prices.epochs[key] = epochs;
    }
    this.#cache = { text, prices };
    return prices;
  }

  /** Every stored rate, for the price book. */
  rates(): Map<string, Rate> {
    return new Map(Object.entries(this.prices().models));
  }

  status(): SourceStatus[] {
    const now = this.#deps.now();
    const { sources } = this.prices();
    return PRICE_SOURCES.map((source) => {
      const record = sources[source] ?? {};
      return {
        source,
        checking: this.#checking,
        checkedAt: record.checkedAt ?? null,
        verifiedAt: record.verifiedAt ?? null,
        error: record.error ?? null,
        checkedTimeUncertain: record.checkedAt !== undefined && record.checkedAt > now + FUTURE_SLACK,
        models: record.lastModelCount ?? Object.keys(record.catalog ?? {}).length,
      };
    });
  }

  #due(source: PriceSource, now: number): boolean {
    const record = this.prices().sources[source];
    if (!record?.checkedAt) return true;
    if (record.checkedAt > now + FUTURE_SLACK) return true;
    const age = now - record.checkedAt;
    return age > (record.error ? HOUR : 24 * HOUR);
  }

  /** Checks the sources that are due (all with `force`); one refresh runs at a time. */
  async refresh(force = false): Promise<{ checked: number; failed: number }> {
    while (this.#running) {
      const running = this.#running;
      const outcome = await running;
      if (!force) return outcome;
      if (this.#running === running) break;
    }
    const run = this.#run(force);
    this.#running = run;
    try {
      return await run;
    } finally {
      if (this.#running === run) this.#running = null;
    }
  }

  async #run(force: boolean): Promise<{ checked: number; failed: number }> {
    const now = this.#deps.now();
    const due = PRICE_SOURCES.filter((source) => force || this.#due(source, now));
    if (due.length === 0) return { checked: 0, failed: 0 };
    this.#checking = true;
    this.#notify();
    const outcomes = await Promise.all(due.map(async (source) => {
      try {
        const text = await this.#deps.fetchDocument(source);
        return { source, parsed: PARSERS[source](text) };
      } catch (error) {
        const message = error instanceof PricingParseError ? error.message : typeof error === "string" ? error : error instanceof Error ? error.message : "";
        return { source, error: (message || "Could not download the pricing page").slice(0, 200) };
      }
    }));
    const at = this.#deps.now();
    const prices = structuredClone(this.prices());
    let changed = false;
    let failed = 0;
    for (const outcome of outcomes) {
      const previous = prices.sources[outcome.source] ?? {};
      if ("error" in outcome || (previous.lastModelCount !== undefined && previous.lastModelCount >= 6 && outcome.parsed.listing.size < previous.lastModelCount / 2)) {
        failed += 1;
        prices.sources[outcome.source] = { ...previous, checkedAt: at, error: "error" in outcome ? outcome.error : FEWER_MODELS };
        continue;
      }
      changed = this.#record(prices, outcome.source, outcome.parsed, at) || changed;
    }
    prices.updatedAt = new Date(at).toISOString();
    this.#deps.write(prices);
    this.#cache = null;
    this.#checking = false;
    if (changed) this.#deps.publish(this.rates());
    this.#notify();
    return { checked: due.length, failed };
  }

  #record(prices: OfficialPrices, source: PriceSource, parsed: ParsedPage, at: number): boolean {
    const prefix = `${PREFIX[source]}:`;
    const asOf = day(at);
    const before = JSON.stringify(Object.entries(prices.models).filter(([key]) => key.startsWith(prefix)).map(([key, rate]) => [key, rate.inputPerMillion, rate.outputPerMillion, rate.cachedInputPerMillion, rate.cacheWriteInputPerMillion, rate.cacheWrite1hInputPerMillion]));
    for (const key of Object.keys(prices.models)) if (key.startsWith(prefix)) delete prices.models[key];
    const kept = [...parsed.rates].slice(0, RATES_PER_SOURCE);
    for (const [model, listed] of kept) {
      const rate: Rate & { status?: string } = { inputPerMillion: listed.input, outputPerMillion: listed.output, source: SOURCE_NAME[source], asOf, origin: "official" };
      if (listed.cacheRead !== undefined) rate.cachedInputPerMillion = listed.cacheRead;
      if (listed.cacheWrite !== undefined) rate.cacheWriteInputPerMillion = listed.cacheWrite;
      if (listed.cacheWrite1h !== undefined) rate.cacheWrite1hInputPerMillion = listed.cacheWrite1h;
      if (listed.serviceTier) rate.serviceTier = listed.serviceTier;
      else if (source === "openai") rate.serviceTier = "standard";
      if (listed.status) rate.status = listed.status;
      if (source === "cursor") rate.note = CURSOR_NOTE;
      prices.models[`${prefix}${model}`] = rate;
    }
    const after = JSON.stringify(kept.map(([key, rate]) => [`${prefix}${key}`, rate.input, rate.output, rate.cacheRead, rate.cacheWrite, rate.cacheWrite1h]));
    this.#updateEpochs(prices, prefix, new Map(kept), at);
    const catalog = Object.create(null) as Record<string, ListedRate>;
    for (const [key, rate] of [...parsed.listing].slice(0, LISTING_LIMIT)) catalog[key] = { ...rate };
    prices.sources[source] = {
      checkedAt: at, verifiedAt: at, lastModelCount: Math.min(LISTING_LIMIT, [...parsed.listing.values()].filter((rate) => !rate.serviceTier).length), catalog,
    };
    return before !== after;
  }

  #updateEpochs(prices: OfficialPrices, prefix: string, rates: Map<string, ListedRate>, at: number): void {
    for (const [key, epochs] of Object.entries(prices.epochs)) {
      if (!key.startsWith(prefix) || rates.has(key.slice(prefix.length))) continue;
      const last = epochs.at(-1);
      if (last && last[7] === 1 && at >= last[1]) last[7] = 0;
    }
    for (const [model, rate] of rates) {
      const key = `${prefix}${model}`;
      const epochs = prices.epochs[key] ?? [];
      const last = epochs.at(-1);
      const values = [rate.input, rate.output, rate.cacheRead ?? null, rate.cacheWrite ?? null, rate.cacheWrite1h ?? null] as const;
      if (last && at < last[1]) continue;
      if (last && last[7] === 1 && at - last[1] <= EPOCH_JOIN && values.every((value, i) => last[2 + i] === value)) {
        last[1] = at;
      } else {
        if (last) last[7] = 0;
        epochs.push([at, at, ...values, 1]);
        while (epochs.length > EPOCH_LIMIT) epochs.shift();
      }
      prices.epochs[key] = epochs;
    }
  }
}
