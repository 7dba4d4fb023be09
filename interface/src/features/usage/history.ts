// The usage history: day totals per provider and model, with the rate each run of usage was
// priced at (its cohorts), so that the dashboard can show usage by day and past usage can be
// priced again with the rate in force at the time. Stored under "zelk.usageHistory" in a
// compact form; kept in memory and written with the ledger.
import { evidenceFinder, type EvidenceBasis, type EvidenceFinder, type EvidenceSources } from "./evidence";
import { BASIS_FLAGS, CATALOG_BASIS, CHECKPOINTED, Cohort, CohortTable, OBSERVED_BASIS, PRICEABLE, TIER_KNOWN } from "./cohorts";
import { CorrectionRows, type CorrectionCheckpoint } from "./corrections";
import { costAt, normaliseUsage, type Rate, type UsageRecord } from "./records";

export const HISTORY_KEY = "zelk.usageHistory";
const RETAINED_DAYS = 400;
const BUCKET_LIMIT = 4_000;
const COHORT_LIMIT = 4;
const TURN_MEMORY = 1_000;
const TURN_KEY_LIMIT = 900;
const TIER_LIMIT = 12;
const MINUTE_MS = 60_000;

/** The bucket amounts, in their stored order. */
export const AMOUNTS = [
  "uncachedInputTokens", "cacheReadTokens", "cacheWriteTokens", "outputTokens", "reasoningOutputTokens", "totalTokens",
  "uncachedInputCost", "cacheReadCost", "cacheWriteCost", "outputCost", "pricedTokens", "unpricedTokens", "turns",
  "unturnedTokens", "modelTurns", "cacheWrite1hTokens",
] as const;
export type Amount = (typeof AMOUNTS)[number];
export type Amounts = Record<Amount, number>;

export interface Bucket extends Amounts {
  day: string;
  provider: string;
  model: string;
  cacheReadUnknownTokens: number;
  cacheWriteUnknownTokens: number;
  auxiliaryRequests: number;
  tiers: Array<{ tier: string | null; source: string; requestedTier: string | null }>;
  cohorts: Cohort[];
  /** The cohorts' rows in the history's cohort table, in the same order, for walks that need no view. */
  rows: number[];
}

export interface HistoryEntry {
  at: number;
  threadId: string;
  turnId: string | null;
  provider: string;
  model: string | null;
  usage: UsageRecord;
  pricing: Rate | null;
  auxiliary?: boolean;
}

export interface HistoryDeps {
  readText(): string | null;
  write(value: unknown): void;
  now(): number;
  /** The local day of a time, YYYY-MM-DD. */
  dayOf?(ms: number): string;
}

const PROVIDERS = ["openai", "claude", "openrouter", "cursor", "lmstudio", "unknown"];
type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const finite = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);
const significant = (value: number) => Number(value.toPrecision(12));
const localDay = (ms: number) => {
  const date = new Date(ms);
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
};

/** A real calendar day written YYYY-MM-DD. */
export function isDay(value: unknown): value is string {
  if (typeof value !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(value)) return false;
  const time = Date.parse(`${value}T00:00:00Z`);
  return Number.isFinite(time) && new Date(time).toISOString().slice(0, 10) === value;
}

const dayNumber = (day: string) => Math.round(Date.parse(`${day}T00:00:00Z`) / 86_400_000);
const emptyAmounts = (): Amounts => Object.fromEntries(AMOUNTS.map((name) => [name, 0])) as Amounts;
const bucketKey = (day: string, provider: string, model: string) => `${day}\0${provider}\0${model}`;

function sameRate(a: Rate, b: Rate): boolean {
  const filled = (rate: Rate) => {
    const write = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
    return [rate.inputPerMillion, rate.outputPerMillion, rate.cachedInputPerMillion ?? rate.inputPerMillion, write, rate.cacheWrite1hInputPerMillion ?? write];
  };
  const [x, y] = [filled(a), filled(b)];
  return a.source === b.source && (a.serviceTier ?? null) === (b.serviceTier ?? null) && x.every((value, index) => value === y[index]);
}

/** The four component costs of a usage record at a rate, or null when it cannot be priced. */
export function componentCosts(usage: UsageRecord, rate: Rate | null): { uncached: number; read: number; write: number; output: number } | null {
  if (costAt(usage, rate) === null || !rate) return null;
  const read = Math.min(usage.inputTokens, usage.cachedInputTokens);
  const writes = Math.min(usage.inputTokens - read, usage.cacheWriteInputTokens);
  const hour = Math.min(writes, usage.cacheWrite1hInputTokens ?? 0);
  const writeRate = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
  return {
    uncached: ((usage.inputTokens - read - writes) * rate.inputPerMillion) / 1e6,
    read: (read * (rate.cachedInputPerMillion ?? rate.inputPerMillion)) / 1e6,
    write: ((writes - hour) * writeRate + hour * (rate.cacheWrite1hInputPerMillion ?? writeRate)) / 1e6,
    output: (usage.outputTokens * rate.outputPerMillion) / 1e6,
  };
}

export interface HistoryState {
  startedAt: number;
  retainedFrom: string | null;
  buckets: Map<string, Bucket>;
  recentTurns: string[];
  turnDays: Map<string, string>;
  rates: Rate[];
  /** Every cohort's columns; the buckets hold views of their rows. */
  cohorts: CohortTable;
}

function storedRate(rate: Rate): unknown[] {
  const stored: unknown[] = [rate.inputPerMillion, rate.outputPerMillion, rate.cachedInputPerMillion ?? null, rate.cacheWriteInputPerMillion ?? null,
    rate.cacheWrite1hInputPerMillion ?? null, rate.source, rate.origin ?? "", rate.asOf];
  if (rate.serviceTier) stored.push(rate.serviceTier);
  return stored;
}

function readRate(raw: unknown): Rate | null {
  if (!Array.isArray(raw) || raw.length < 8) return null;
  const [input, output, read, write, hour, source, origin, asOf, tier] = raw;
  if (typeof input !== "number" || typeof output !== "number" || typeof source !== "string" || typeof asOf !== "string") return null;
  const rate: Rate = { inputPerMillion: input, outputPerMillion: output, source: source as Rate["source"], asOf, origin: (origin || "bundled") as Rate["origin"] };
  if (typeof read === "number") rate.cachedInputPerMillion = read;
  if (typeof write === "number") rate.cacheWriteInputPerMillion = write;
  if (typeof hour === "number") rate.cacheWrite1hInputPerMillion = hour;
  if (typeof tier === "string") rate.serviceTier = tier;
  return rate;
}

/** The stored form of the history. */
export function storedHistory(state: HistoryState): Json {
  const bucketEvidence: unknown[] = [];
  const cohortEvidence: unknown[] = [];
  const buckets = [...state.buckets.values()].map((bucket, index) => {
    const stored: unknown[] = [bucket.day, bucket.provider, bucket.model, ...AMOUNTS.map((name) => significant(bucket[name]))];
    if (bucket.cohorts.length > 0) {
      stored.push(bucket.cohorts.map((cohort) => {
        const row: unknown[] = [cohort.id, cohort.rate, Math.floor(cohort.firstAt / MINUTE_MS), Math.ceil(cohort.lastAt / MINUTE_MS),
          cohort.uncachedInput, cohort.cacheRead, cohort.cacheWrite, cohort.cacheWrite1h, cohort.output];
        if (cohort.revision !== undefined) row.push(cohort.was ?? -1, cohort.basis === "catalog" ? "c" : "o", cohort.revision);
        if (cohort.checkpointed) row.push("k");
        cohortEvidence.push([index, cohort.id, cohort.cacheReadReported ? 1 : 0, cohort.cacheWriteReported ? 1 : 0, cohort.serviceTier, cohort.tierSource, cohort.requestedTier, cohort.availability]);
        return row;
      }));
    }
    bucketEvidence.push([index, bucket.cacheReadUnknownTokens, bucket.cacheWriteUnknownTokens, bucket.auxiliaryRequests, bucket.tiers]);
    return stored;
  });
  return {
    schemaVersion: 1, startedAt: state.startedAt, retainedFrom: state.retainedFrom, buckets,
    recentTurns: state.recentTurns, turnDays: Object.fromEntries(state.turnDays), rates: state.rates.map(storedRate), bucketEvidence, cohortEvidence,
  };
}

/** The history in a stored value; null when it is not one. */
export function readHistory(value: unknown): HistoryState | null {
  if (!isObject(value) || value.schemaVersion !== 1 || !Array.isArray(value.buckets)) return null;
  const rates = (Array.isArray(value.rates) ? value.rates : []).map(readRate);
  if (rates.some((rate) => rate === null)) return null;
  const buckets = new Map<string, Bucket>();
  const table = new CohortTable(4 * value.buckets.length);
  // Evidence names buckets by their place in the stored list.
  const positions = new Map<number, Bucket>();
  for (const [position, raw] of value.buckets.entries()) {
    if (!Array.isArray(raw) || !isDay(raw[0]) || !PROVIDERS.includes(raw[1]) || typeof raw[2] !== "string") continue;
    // Older buckets had 17 or 18 amounts: no model turns (their turns stand in) and no one-hour writes.
    const count = raw.slice(3).findIndex((item) => typeof item !== "number");
    const amountsGiven = count < 0 ? raw.length - 3 : count;
    if (amountsGiven < 14 || amountsGiven > 16) continue;
    const amounts = emptyAmounts();
    AMOUNTS.slice(0, amountsGiven).forEach((name, index) => (amounts[name] = finite(raw[3 + index])));
    if (amountsGiven < 15) amounts.modelTurns = amounts.turns;
    const cohorts: Cohort[] = [];
    const rows: number[] = [];
    const cohortRows = raw[3 + amountsGiven];
    for (const row of Array.isArray(cohortRows) ? cohortRows : []) {
      if (!Array.isArray(row) || typeof row[0] !== "string" || typeof row[1] !== "number" || row[1] < -1 || row[1] >= rates.length) continue;
      const cohort = table.add({
        id: row[0], rate: row[1], firstAt: finite(row[2]) * MINUTE_MS, lastAt: finite(row[3]) * MINUTE_MS, cacheReadReported: false, cacheWriteReported: false,
        serviceTier: null, tierSource: "unknown", requestedTier: null, availability: "reported",
      });
      cohort.uncachedInput = finite(row[4]);
      cohort.cacheRead = finite(row[5]);
      cohort.cacheWrite = finite(row[6]);
      cohort.cacheWrite1h = finite(row[7]);
      cohort.output = finite(row[8]);
      if (typeof row[9] === "number" && (row[10] === "o" || row[10] === "c") && typeof row[11] === "number") {
        cohort.was = row[9];
        cohort.basis = row[10] === "c" ? "catalog" : "observed";
        cohort.revision = row[11];
      }
      if (row.at(-1) === "k") cohort.checkpointed = true;
      cohorts.push(cohort);
      rows.push(cohort.row);
    }
    const bucket: Bucket = { day: raw[0], provider: raw[1], model: raw[2].trim().slice(0, 200), ...amounts, cacheReadUnknownTokens: 0, cacheWriteUnknownTokens: 0, auxiliaryRequests: 0, tiers: [], cohorts, rows };
    positions.set(position, bucket);
    buckets.set(bucketKey(bucket.day, bucket.provider, bucket.model), bucket);
  }
  for (const evidence of Array.isArray(value.bucketEvidence) ? value.bucketEvidence : []) {
    const bucket = Array.isArray(evidence) ? positions.get(evidence[0]) : undefined;
    if (!bucket) continue;
    bucket.cacheReadUnknownTokens = finite(evidence[1]);
    bucket.cacheWriteUnknownTokens = finite(evidence[2]);
    bucket.auxiliaryRequests = finite(evidence[3]);
    if (Array.isArray(evidence[4])) bucket.tiers = evidence[4].filter(isObject).slice(-TIER_LIMIT) as Bucket["tiers"];
  }
  for (const evidence of Array.isArray(value.cohortEvidence) ? value.cohortEvidence : []) {
    const cohort = Array.isArray(evidence) ? positions.get(evidence[0])?.cohorts.find((each) => each.id === evidence[1]) : undefined;
    if (!cohort) continue;
    cohort.cacheReadReported = evidence[2] === 1;
    cohort.cacheWriteReported = evidence[3] === 1;
    cohort.serviceTier = typeof evidence[4] === "string" ? evidence[4] : null;
    cohort.tierSource = typeof evidence[5] === "string" ? evidence[5] : "unknown";
    cohort.requestedTier = typeof evidence[6] === "string" ? evidence[6] : null;
    cohort.availability = typeof evidence[7] === "string" ? evidence[7] : "reported";
  }
  const turnDays = new Map<string, string>();
  if (isObject(value.turnDays)) for (const [key, day] of Object.entries(value.turnDays)) if (key !== "__proto__" && isDay(day)) turnDays.set(key, day);
  const recentTurns = (Array.isArray(value.recentTurns) ? value.recentTurns : []).filter((key): key is string => typeof key === "string" && key.length <= TURN_KEY_LIMIT).slice(-TURN_MEMORY);
  return {
    startedAt: finite(value.startedAt), retainedFrom: isDay(value.retainedFrom) ? value.retainedFrom : null, buckets, recentTurns, turnDays, rates: rates as Rate[],
    cohorts: table,
  };
}

export class UsageHistory {
  #deps: HistoryDeps;
  #state: HistoryState | null = null;
  #text: string | null = null;
  #dirty = false;
  #cohortCount = 0;
  /** During a repricing, the rate table's index of each rate object met. */
  #indexes: Map<Rate, number> | null = null;

  constructor(deps: HistoryDeps) {
    this.#deps = deps;
  }

  #dayOf(ms: number): string {
    return (this.#deps.dayOf ?? localDay)(ms);
  }

  /** The history, re-read only when its stored text changed and nothing waits to be written. */
  state(): HistoryState {
    if (this.#state && this.#dirty) return this.#state;
    const text = this.#deps.readText();
    if (this.#state && text === this.#text) return this.#state;
    let parsed: HistoryState | null = null;
    try {
      parsed = text ? readHistory(JSON.parse(text)) : null;
    } catch {
      parsed = null;
    }
    this.#state = parsed ?? { startedAt: this.#deps.now(), retainedFrom: null, buckets: new Map(), recentTurns: [], turnDays: new Map(), rates: [], cohorts: new CohortTable() };
    this.#text = text;
    return this.#state;
  }

  /** Drops the cached history; the next read takes the stored one. */
  reset(): void {
    this.#state = null;
    this.#text = null;
    this.#dirty = false;
  }

  #rateIndex(rate: Rate, rates = this.state().rates): number {
    const found = rates.findIndex((each) => sameRate(each, rate));
    if (found >= 0) return found;
    rates.push({ ...rate });
    return rates.length - 1;
  }

  /** One amount the ledger added. */
  record(entry: HistoryEntry): void {
    const usage = normaliseUsage(entry.usage, false);
    const total = Math.max(usage.totalTokens, usage.inputTokens + usage.outputTokens);
    if (total <= 0 && !entry.auxiliary) return;
    const state = this.state();
    const turnKey = entry.turnId ? `${entry.threadId}\0${entry.turnId}`.slice(0, TURN_KEY_LIMIT) : null;
    let day = turnKey ? state.turnDays.get(turnKey) : undefined;
    if (!day) {
      day = this.#dayOf(entry.at);
      if (turnKey) state.turnDays.set(turnKey, day);
    }
    const provider = PROVIDERS.includes(entry.provider) ? entry.provider : "unknown";
    const model = (entry.model ?? "").trim().slice(0, 200);
    const key = bucketKey(day, provider, model);
    let bucket = state.buckets.get(key);
    if (!bucket) {
      bucket = { day, provider, model, ...emptyAmounts(), cacheReadUnknownTokens: 0, cacheWriteUnknownTokens: 0, auxiliaryRequests: 0, tiers: [], cohorts: [], rows: [] };
      state.buckets.set(key, bucket);
    }
    const read = Math.min(usage.inputTokens, usage.cachedInputTokens);
    const writes = Math.min(usage.inputTokens - read, usage.cacheWriteInputTokens);
    const hour = Math.min(writes, usage.cacheWrite1hInputTokens ?? 0);
    bucket.uncachedInputTokens += usage.inputTokens - read - writes;
    bucket.cacheReadTokens += read;
    bucket.cacheWriteTokens += writes;
    bucket.cacheWrite1hTokens += hour;
    bucket.outputTokens += usage.outputTokens;
    bucket.reasoningOutputTokens += Math.min(usage.reasoningOutputTokens, usage.outputTokens);
    bucket.totalTokens += total;
    bucket.cacheReadUnknownTokens += usage.cacheReadUnknownTokens;
    bucket.cacheWriteUnknownTokens += usage.cacheWriteUnknownTokens;
    const costs = componentCosts(usage, entry.pricing);
    if (costs) {
      bucket.uncachedInputCost += costs.uncached;
      bucket.cacheReadCost += costs.read;
      bucket.cacheWriteCost += costs.write;
      bucket.outputCost += costs.output;
      bucket.pricedTokens += usage.inputTokens + usage.outputTokens;
      bucket.unpricedTokens += Math.max(0, usage.totalTokens - usage.inputTokens - usage.outputTokens);
    } else {
      bucket.unpricedTokens += total;
    }
    if (entry.auxiliary) bucket.auxiliaryRequests += 1;
    const observation = { tier: usage.serviceTier, source: usage.serviceTierSource, requestedTier: usage.requestedServiceTier };
    if (!bucket.tiers.some((each) => each.tier === observation.tier && each.source === observation.source && each.requestedTier === observation.requestedTier)) {
      bucket.tiers = [...bucket.tiers, observation].slice(-TIER_LIMIT);
    }
    if (turnKey) {
      if (!state.recentTurns.includes(turnKey)) {
        state.recentTurns = [...state.recentTurns, turnKey].slice(-TURN_MEMORY);
        bucket.turns += 1;
      }
      const modelKey = `${turnKey}\0${provider}\0${model}`;
      if (!state.recentTurns.includes(modelKey)) {
        state.recentTurns = [...state.recentTurns, modelKey].slice(-TURN_MEMORY);
        bucket.modelTurns += 1;
      }
    } else {
      bucket.unturnedTokens += total;
    }
    const rate = costs && entry.pricing ? this.#rateIndex(entry.pricing) : -1;
    const minute = Math.floor(entry.at / MINUTE_MS) * MINUTE_MS;
    const last = bucket.cohorts.at(-1);
    const same = last && last.rate === rate && last.revision === undefined && last.cacheReadReported === usage.cacheReadReported
      && last.cacheWriteReported === usage.cacheWriteReported && last.serviceTier === usage.serviceTier && last.tierSource === usage.serviceTierSource
      && last.requestedTier === usage.requestedServiceTier && last.availability === usage.tokenAvailability && !last.checkpointed;
    let cohort = same ? last : undefined;
    if (!cohort && bucket.cohorts.length < COHORT_LIMIT) {
      this.#cohortCount += 1;
      cohort = state.cohorts.add({
        id: `${entry.at.toString(36)}-${this.#cohortCount.toString(36)}`, rate, firstAt: minute, lastAt: minute, cacheReadReported: usage.cacheReadReported,
        cacheWriteReported: usage.cacheWriteReported, serviceTier: usage.serviceTier, tierSource: usage.serviceTierSource, requestedTier: usage.requestedServiceTier,
        availability: usage.tokenAvailability,
      });
      bucket.cohorts.push(cohort);
      bucket.rows.push(cohort.row);
    }
    if (cohort) {
      cohort.firstAt = Math.min(cohort.firstAt, minute);
      cohort.lastAt = Math.max(cohort.lastAt, minute);
      cohort.uncachedInput += usage.inputTokens - read - writes;
      cohort.cacheRead += read;
      cohort.cacheWrite += writes;
      cohort.cacheWrite1h += hour;
      cohort.output += usage.outputTokens;
    }
    this.#dirty = true;
  }

  /** Writes the history, after dropping what lies past retention. Answers the first retained day when it moved. */
  flush(): string | null {
    if (!this.#dirty || !this.#state) return null;
    const state = this.#state;
    const today = dayNumber(this.#dayOf(this.#deps.now()));
    let dropped = false;
    for (const [key, bucket] of state.buckets) {
      if (today - dayNumber(bucket.day) > RETAINED_DAYS) {
        state.buckets.delete(key);
        dropped = true;
      }
    }
    if (state.buckets.size > BUCKET_LIMIT) {
      const days = [...new Set([...state.buckets.values()].map((bucket) => bucket.day))].sort();
      while (state.buckets.size > BUCKET_LIMIT && days.length > 0) {
        const oldest = days.shift()!;
        for (const [key, bucket] of state.buckets) if (bucket.day === oldest) state.buckets.delete(key);
        dropped = true;
      }
    }
    if (dropped) {
      const remaining = [...state.buckets.values()].map((bucket) => bucket.day).sort();
      state.retainedFrom = remaining[0] ?? this.#dayOf(this.#deps.now());
    }
    this.#deps.write(storedHistory(state));
    this.#text = this.#deps.readText();
    this.#dirty = false;
    return dropped ? state.retainedFrom : null;
  }

  /** The buckets, the start and the first retained day, for the dashboard. */
  retained(): { buckets: Bucket[]; startedAt: number; retainedFrom: string | null } {
    const state = this.state();
    return { buckets: [...state.buckets.values()], startedAt: state.startedAt, retainedFrom: state.retainedFrom };
  }

  /**
   * Prices past cohorts again with the rate in force when they were used. Corrections go to the
   * ledger first (`ledger.record`), then into the buckets; a cohort whose ledger checkpoint is
   * ahead of it takes the checkpoint's rate, and one ahead of its checkpoint records its
   * correction again.
   *
   * A full history holds thousands of cohorts, so the work is done in short passes, each one loop
   * the engine compiles on its own: the walk finds each cohort's evidence and copies its counts
   * into columns; the costs are worked out from those columns with the rates filled once each;
   * then the corrections are made and the buckets moved.
   */
  reprice(ledger: RepriceLedger, sources: EvidenceSources): RepriceSummary {
    const state = this.state();
    this.#indexes = new Map();
    const walk = this.#walk(state, ledger, sources);
    const summary: RepriceSummary = { newlyPriced: 0, changed: 0, cost: 0, corrections: 0 };
    const found = walk.count;
    const costs = new Float64Array(8 * Math.max(1, found));
    const changed = new Uint8Array(Math.max(1, found));
    pairCosts(walk, costs, changed);
    const points = new CorrectionRows(Math.max(1, found));
    const made = this.#corrections(walk, costs, changed, points, summary);
    if (points.length + walk.again.length === 0) {
      this.#indexes = null;
      return summary;
    }
    for (let row = 0; row < walk.again.length; row += 1) points.copy(walk.again, row);
    ledger.record(points);
    this.#move(walk, made, costs, points);
    if (made.count > 0) this.#dirty = true;
    this.#indexes = null;
    summary.corrections = made.count;
    return summary;
  }

  /**
   * The walk over every cohort: cohorts behind or ahead of their ledger checkpoint are settled
   * (the former moved at once, the latter's correction kept in `again`); each other eligible
   * cohort with evidence is kept, its counts and both rates' rows in columns.
   */
  #walk(state: HistoryState, ledger: RepriceLedger, sources: EvidenceSources): Walk {
    const table = state.cohorts;
    const room = table.count;
    const walk: Walk = {
      table, count: 0, buckets: new Array<Bucket>(room), places: new Int32Array(Math.max(1, room)), evidence: new Array<{ rate: Rate; basis: EvidenceBasis }>(room),
      tokens: new Float64Array(5 * Math.max(1, room)), after: new Int32Array(Math.max(1, room)), before: new Int32Array(Math.max(1, room)),
      rates: new RateRows(state.rates), again: new CorrectionRows(4),
    };
    // The evidence of each model (and OpenAI tier) is worked out once for all its cohorts.
    const finders = new Map<string, Map<string | null, EvidenceFinder>>();
    // The evidence's rates come back as the same objects: the row of the last one is kept at hand.
    let lastRate: Rate | null = null;
    let lastRow = -1;
    const checked = ledger.checkpoints.size !== 0;
    for (const bucket of state.buckets.values()) {
      if (ledger.prunedBefore !== null && bucket.day < ledger.prunedBefore) continue;
      const provider = bucket.provider;
      if (provider !== "openai" && provider !== "claude" && provider !== "cursor") continue;
      // OpenAI's cohorts need one known tier besides.
      const needed = provider === "openai" ? PRICEABLE | TIER_KNOWN : PRICEABLE;
      const rows = bucket.rows;
      let finder: EvidenceFinder | null = null;
      let finderTier: string | null = null;
      for (let index = 0; index < rows.length; index += 1) {
        const place = rows[index];
        if ((table.flags[place] & needed) !== needed) continue;
        if ((!Number.isNaN(table.revisions[place]) || checked) && this.#settled(bucket, bucket.cohorts[index], ledger, walk.again, walk.rates)) continue;
        const tier = table.serviceTiers[place];
        if (!finder || finderTier !== tier) {
          finder = finderOf(finders, sources, bucket, tier);
          finderTier = tier;
        }
        const evidence = finder(table.times[place * 2], table.times[place * 2 + 1]);
        if (evidence === null || evidence === "conflict") continue;
        const row = walk.count;
        walk.count = row + 1;
        walk.buckets[row] = bucket;
        walk.places[row] = place;
        walk.evidence[row] = evidence;
        const from = place * 5;
        const to = row * 5;
        walk.tokens[to] = table.tokens[from];
        walk.tokens[to + 1] = table.tokens[from + 1];
        walk.tokens[to + 2] = table.tokens[from + 2];
        walk.tokens[to + 3] = table.tokens[from + 3];
        walk.tokens[to + 4] = table.tokens[from + 4];
        if (evidence.rate !== lastRate) {
          lastRate = evidence.rate;
          lastRow = walk.rates.rowOf(lastRate);
        }
        walk.after[row] = lastRow;
        const rate = table.rates[place];
        // A rate index that is not a whole number (a damaged store) names no rate.
        walk.before[row] = rate >= 0 && state.rates[rate] !== undefined ? rate : -1;
      }
    }
    return walk;
  }

  /**
   * A cohort with a ledger checkpoint, or repriced before: true when it is settled here (moved to
   * a checkpoint ahead of it, or its correction kept to be recorded again, or its tokens no
   * longer those of its checkpoint); false when its evidence is to be looked at.
   */
  #settled(bucket: Bucket, cohort: Cohort, ledger: RepriceLedger, again: CorrectionRows, rates: RateRows): boolean {
    const point = ledger.checkpoints.get(cohort.id);
    const revision = cohort.revision ?? 0;
    if (point) {
      if (!sameTokens(point.tokens, cohort)) return true;
      if (point.revision > revision) {
        this.#apply(bucket, cohort, point, rates.table);
        return true;
      }
      if (point.revision < revision || !ledger.applied.has(point.id)) {
        this.#checkpointOf(bucket, cohort, again, rates);
        return true;
      }
      return false;
    }
    if (cohort.revision !== undefined) {
      const row = again.length;
      if (this.#checkpointOf(bucket, cohort, again, rates) && (cohort.checkpointed || !ledger.applied.has(again.id(row)))) return true;
      again.drop(row);
    }
    return false;
  }

  /** The corrections of the cohorts whose cost changed, in the walk's order, added up in `summary`. */
  #corrections(walk: Walk, costs: Float64Array, changed: Uint8Array, points: CorrectionRows, summary: RepriceSummary): Made {
    const made: Made = { count: 0, rows: new Int32Array(Math.max(1, walk.count)) };
    const table = walk.table;
    // Evidence hands out the same rate objects again: each one's hash is worked out once.
    let hashed: Rate | null = null;
    let hash = "";
    for (let row = 0; row < walk.count; row += 1) {
      if (changed[row] === 0) continue;
      const bucket = walk.buckets[row];
      const place = walk.places[row];
      const evidence = walk.evidence[row];
      const rate = evidence.rate;
      if (rate !== hashed) {
        hashed = rate;
        hash = walk.rates.hashOf(rate);
      }
      const was = walk.before[row] >= 0 ? walk.rates.table[walk.before[row]] : null;
      const at = row * 8;
      const newCost = 0 + costs[at] + costs[at + 1] + costs[at + 2] + costs[at + 3];
      const beforeCost = was ? 0 + costs[at + 4] + costs[at + 5] + costs[at + 6] + costs[at + 7] : 0;
      const t = row * 5;
      const tokens = walk.tokens[t] + walk.tokens[t + 1] + walk.tokens[t + 2] + walk.tokens[t + 4];
      const delta = newCost - beforeCost;
      const revision = table.revisions[place];
      points.add(table.ids[place], bucket.day, bucket.provider, (Number.isNaN(revision) ? 0 : revision) + 1, rate, was, evidence.basis, hash,
        walk.tokens[t], walk.tokens[t + 1], walk.tokens[t + 2], walk.tokens[t + 3], walk.tokens[t + 4], newCost, delta, was ? 0 : tokens);
      made.rows[made.count] = row;
      made.count += 1;
      if (was) summary.changed += tokens;
      else summary.newlyPriced += tokens;
      summary.cost += delta;
    }
    return made;
  }

  /** Each corrected cohort and its bucket move to the new rate, with the costs worked out (as `#apply` does). */
  #move(walk: Walk, made: Made, costs: Float64Array, points: CorrectionRows): void {
    const table = walk.table;
    let lastRate: Rate | null = null;
    let lastIndex = -1;
    for (let index = 0; index < made.count; index += 1) {
      const row = made.rows[index];
      const bucket = walk.buckets[row];
      const place = walk.places[row];
      const at = row * 8;
      bucket.uncachedInputCost = Math.max(0, bucket.uncachedInputCost + costs[at] - costs[at + 4]);
      bucket.cacheReadCost = Math.max(0, bucket.cacheReadCost + costs[at + 1] - costs[at + 5]);
      bucket.cacheWriteCost = Math.max(0, bucket.cacheWriteCost + costs[at + 2] - costs[at + 6]);
      bucket.outputCost = Math.max(0, bucket.outputCost + costs[at + 3] - costs[at + 7]);
      if (table.rates[place] < 0) {
        const t = row * 5;
        const tokens = walk.tokens[t] + walk.tokens[t + 1] + walk.tokens[t + 2] + walk.tokens[t + 4];
        bucket.unpricedTokens = Math.max(0, bucket.unpricedTokens - tokens);
        bucket.pricedTokens += tokens;
      }
      table.was[place] = table.rates[place];
      const rate = points.rates[index];
      if (rate !== lastRate) {
        lastRate = rate;
        lastIndex = this.#indexOf(rate, walk.rates.table);
      }
      table.rates[place] = lastIndex;
      table.revisions[place] = points.revisions[index];
      table.flags[place] = (table.flags[place] & ~BASIS_FLAGS) | (points.bases[index] === "catalog" ? CATALOG_BASIS : OBSERVED_BASIS) | CHECKPOINTED;
    }
  }

  /** The rate's place in the rate table, remembered for the run when one is going. */
  #indexOf(rate: Rate, rates: Rate[]): number {
    let index = this.#indexes?.get(rate);
    if (index === undefined) {
      index = this.#rateIndex(rate, rates);
      this.#indexes?.set(rate, index);
    }
    return index;
  }

  /** Adds the checkpoint a repriced cohort stands for, rebuilt from the cohort itself, to `into`; false when it has none. */
  #checkpointOf(bucket: Bucket, cohort: Cohort, into: CorrectionRows, rows: RateRows): boolean {
    const rates = rows.table;
    if (cohort.revision === undefined || cohort.rate < 0) return false;
    const rate = rates[cohort.rate];
    const was = cohort.was !== undefined && cohort.was >= 0 ? rates[cohort.was] : null;
    const cost = sum(cohortCosts(cohort, rate));
    into.add(cohort.id, bucket.day, bucket.provider, cohort.revision, rate, was, cohort.basis ?? "observed", rows.hashOf(rate),
      cohort.uncachedInput, cohort.cacheRead, cohort.cacheWrite, cohort.cacheWrite1h, cohort.output, cost, cost - (was ? sum(cohortCosts(cohort, was)) : 0),
      was ? 0 : cohortTokens(cohort));
    return true;
  }

  /** Moves a cohort (and its bucket's amounts) to the checkpoint's rate. */
  #apply(bucket: Bucket, cohort: Cohort, point: CorrectionCheckpoint, rates: Rate[]): void {
    const was = cohort.rate >= 0 ? rates[cohort.rate] : null;
    const rate = point.rate;
    const hour = Math.min(cohort.cacheWrite1h, cohort.cacheWrite);
    const write = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
    const wasWrite = was ? was.cacheWriteInputPerMillion ?? was.inputPerMillion : 0;
    // As `cohortCosts` at the new rate less at the old one, component by component.
    bucket.uncachedInputCost = Math.max(0, bucket.uncachedInputCost + (cohort.uncachedInput * rate.inputPerMillion) / 1e6 - (was ? (cohort.uncachedInput * was.inputPerMillion) / 1e6 : 0));
    bucket.cacheReadCost = Math.max(0, bucket.cacheReadCost + (cohort.cacheRead * (rate.cachedInputPerMillion ?? rate.inputPerMillion)) / 1e6
      - (was ? (cohort.cacheRead * (was.cachedInputPerMillion ?? was.inputPerMillion)) / 1e6 : 0));
    bucket.cacheWriteCost = Math.max(0, bucket.cacheWriteCost + ((cohort.cacheWrite - hour) * write + hour * (rate.cacheWrite1hInputPerMillion ?? write)) / 1e6
      - (was ? ((cohort.cacheWrite - hour) * wasWrite + hour * (was.cacheWrite1hInputPerMillion ?? wasWrite)) / 1e6 : 0));
    bucket.outputCost = Math.max(0, bucket.outputCost + (cohort.output * rate.outputPerMillion) / 1e6 - (was ? (cohort.output * was.outputPerMillion) / 1e6 : 0));
    if (cohort.rate < 0) {
      const tokens = cohortTokens(cohort);
      bucket.unpricedTokens = Math.max(0, bucket.unpricedTokens - tokens);
      bucket.pricedTokens += tokens;
    }
    cohort.was = cohort.rate;
    cohort.rate = this.#indexOf(point.rate, rates);
    cohort.basis = point.basis;
    cohort.revision = point.revision;
    cohort.checkpointed = true;
    this.#dirty = true;
  }
}

/** What the repricing reads of the ledger's corrections, and how it records new ones. */
export interface RepriceLedger {
  checkpoints: { get(cohort: string): CorrectionCheckpoint | undefined; readonly size: number };
  applied: ReadonlySet<string>;
  prunedBefore: string | null;
  record(corrections: CorrectionRows): void;
}

export interface RepriceSummary {
  /** Tokens that had no price before. */
  newlyPriced: number;
  /** Priced tokens whose rate changed. */
  changed: number;
  /** The change of the estimate, in dollars. */
  cost: number;
  corrections: number;
}


const cohortTokens = (cohort: Cohort) => cohort.uncachedInput + cohort.cacheRead + cohort.cacheWrite + cohort.output;
const sameTokens = (tokens: readonly number[], cohort: Cohort) => tokens[0] === cohort.uncachedInput && tokens[1] === cohort.cacheRead
  && tokens[2] === cohort.cacheWrite && tokens[3] === cohort.cacheWrite1h && tokens[4] === cohort.output;
const sum = (values: readonly number[]) => values.reduce((a, b) => a + b, 0);

/** The four component costs of a cohort at a rate: uncached input, cache read, cache write (one-hour part at its own rate), output. */
export function cohortCosts(cohort: Pick<Cohort, "uncachedInput" | "cacheRead" | "cacheWrite" | "cacheWrite1h" | "output">, rate: Rate): [number, number, number, number] {
  const write = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
  const hour = Math.min(cohort.cacheWrite1h, cohort.cacheWrite);
  return [
    (cohort.uncachedInput * rate.inputPerMillion) / 1e6,
    (cohort.cacheRead * (rate.cachedInputPerMillion ?? rate.inputPerMillion)) / 1e6,
    ((cohort.cacheWrite - hour) * write + hour * (rate.cacheWrite1hInputPerMillion ?? write)) / 1e6,
    (cohort.output * rate.outputPerMillion) / 1e6,
  ];
}

/** The rates a repricing meets, each filled once: the history's rate table, and the evidence's rates by object. */
class RateRows {
  readonly table: Rate[];
  /** The evidence's rates, in the order met, and their rows. */
  readonly met: Rate[] = [];
  #rows = new Map<Rate, number>();
  #hashes = new Map<Rate, string>();

  constructor(table: Rate[]) {
    this.table = table;
  }

  rowOf(rate: Rate): number {
    let row = this.#rows.get(rate);
    if (row === undefined) {
      row = this.met.length;
      this.met.push(rate);
      this.#rows.set(rate, row);
    }
    return row;
  }

  hashOf(rate: Rate): string {
    let hash = this.#hashes.get(rate);
    if (hash === undefined) {
      hash = shortHash(JSON.stringify(storedRate(rate)));
      this.#hashes.set(rate, hash);
    }
    return hash;
  }
}

/** What the walk kept: one row per cohort with evidence, in columns. */
interface Walk {
  table: CohortTable;
  count: number;
  buckets: Bucket[];
  /** The cohort's row in the history's cohort table. */
  places: Int32Array;
  evidence: Array<{ rate: Rate; basis: EvidenceBasis }>;
  /** Uncached input, cache read, cache write, one-hour write and output of each row. */
  tokens: Float64Array;
  /** The row of the new rate among the evidence's rates, and the old rate's place in the table (−1: unpriced). */
  after: Int32Array;
  before: Int32Array;
  rates: RateRows;
  /** Cohorts ahead of their checkpoint, whose correction is recorded again. */
  again: CorrectionRows;
}

/** The walk's rows whose cost changed, in order: one correction each. */
interface Made {
  count: number;
  rows: Int32Array;
}

/** Input, cache read, cache write, one-hour write and output per million, the missing ones filled as the cost does. */
function filledColumns(rates: readonly Rate[]): Float64Array {
  const filled = new Float64Array(5 * Math.max(1, rates.length));
  for (let index = 0; index < rates.length; index += 1) {
    const rate = rates[index];
    const write = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
    filled[index * 5] = rate.inputPerMillion;
    filled[index * 5 + 1] = rate.cachedInputPerMillion ?? rate.inputPerMillion;
    filled[index * 5 + 2] = write;
    filled[index * 5 + 3] = rate.cacheWrite1hInputPerMillion ?? write;
    filled[index * 5 + 4] = rate.outputPerMillion;
  }
  return filled;
}

/**
 * The four component costs of each row at its new rate, then at its old one (as `cohortCosts`
 * works them out), and whether any of them changed. The rates are filled once each.
 */
function pairCosts(walk: Walk, costs: Float64Array, changed: Uint8Array): void {
  const after = filledColumns(walk.rates.met);
  const before = filledColumns(walk.rates.table);
  const tokens = walk.tokens;
  for (let row = 0; row < walk.count; row += 1) {
    const t = row * 5;
    const uncached = tokens[t];
    const read = tokens[t + 1];
    const write = tokens[t + 2];
    const hour = Math.min(tokens[t + 3], write);
    const output = tokens[t + 4];
    const a = walk.after[row] * 5;
    const at = row * 8;
    const after0 = (uncached * after[a]) / 1e6;
    const after1 = (read * after[a + 1]) / 1e6;
    const after2 = ((write - hour) * after[a + 2] + hour * after[a + 3]) / 1e6;
    const after3 = (output * after[a + 4]) / 1e6;
    costs[at] = after0;
    costs[at + 1] = after1;
    costs[at + 2] = after2;
    costs[at + 3] = after3;
    const was = walk.before[row];
    if (was < 0) {
      changed[row] = 1;
      continue;
    }
    const b = was * 5;
    const before0 = (uncached * before[b]) / 1e6;
    const before1 = (read * before[b + 1]) / 1e6;
    const before2 = ((write - hour) * before[b + 2] + hour * before[b + 3]) / 1e6;
    const before3 = (output * before[b + 4]) / 1e6;
    costs[at + 4] = before0;
    costs[at + 5] = before1;
    costs[at + 6] = before2;
    costs[at + 7] = before3;
    const same = Math.abs(before0 - after0) <= 1e-12 && Math.abs(before1 - after1) <= 1e-12 && Math.abs(before2 - after2) <= 1e-12 && Math.abs(before3 - after3) <= 1e-12;
    changed[row] = same ? 0 : 1;
  }
}

/** The evidence finder of a bucket's model and a tier, made once per repricing. */
function finderOf(finders: Map<string, Map<string | null, EvidenceFinder>>, sources: EvidenceSources, bucket: Bucket, tier: string | null): EvidenceFinder {
  const key = `${bucket.provider}\0${bucket.model}`;
  let byTier = finders.get(key);
  if (!byTier) finders.set(key, (byTier = new Map()));
  let finder = byTier.get(tier);
  if (!finder) byTier.set(tier, (finder = evidenceFinder(sources, bucket.provider, bucket.model, tier)));
  return finder;
}

/** A short hash of a text: 32-bit FNV-1a in base 36. */
function shortHash(text: string): string {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(36);
}
