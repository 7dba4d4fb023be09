// The usage history: day totals per provider and model, with the rate each run of usage was
// priced at (its cohorts), so that the dashboard can show usage by day and past usage can be
// priced again with the rate in force at the time. Stored under "zelk.usageHistory" in a
// compact form; kept in memory and written with the ledger.
import { AMOUNTS, BUCKET_WIDTH, BucketRow, BucketTable, COSTS, type Bucket } from "./buckets";
import { evidenceFinder, type EvidenceFinder, type EvidenceSources } from "./evidence";
import { BASIS_FLAGS, CATALOG_BASIS, CHECKPOINTED, Cohort, COHORT_WIDTH, CohortTable, FIRST_AT, LAST_AT, OBSERVED_BASIS, PRICEABLE, RATE, REVISION, TIER_KNOWN, WAS } from "./cohorts";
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

export { AMOUNTS } from "./buckets";
export type { Amount, Amounts, Bucket } from "./buckets";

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
  buckets: Map<string, BucketRow>;
  /** Every bucket's amounts in columns, in the order the buckets came; the buckets are views of their rows. */
  amounts: BucketTable;
  recentTurns: string[];
  turnDays: Map<string, string>;
  rates: Rate[];
  /** Every cohort's columns; the buckets hold views of their rows. */
  cohorts: CohortTable;
  /** The cohorts repricing looks at, in its order; none after cohorts or buckets came or went, until the next repricing. */
  order: WalkOrder | null;
}

/**
 * The cohorts a repricing looks at (those of the providers with price evidence) in the order it
 * walks them — buckets in order, then each one's cohorts — packed in one column, so that a
 * repricing reads them in one pass instead of going through every bucket, which a full history
 * holds thousands of. Made when the history is read, and again at the repricing after cohorts or
 * buckets came or went.
 */
export interface WalkOrder {
  count: number;
  /**
   * `STEP` numbers per cohort walked: its row in the cohort table, its bucket's provider and
   * model (a place in `models`), its bucket's day (a place in `days`) and its bucket's row in the
   * bucket table, which also tells the buckets apart.
   */
  steps: Int32Array;
  days: string[];
  models: ModelKind[];
  /** Room for what a repricing notes of its corrections, made with the order and used again by each repricing. */
  made: Made;
}

/** Numbers per cohort in a walk order's steps. */
const STEP = 4;

interface ModelKind {
  provider: string;
  model: string;
  /** The flags a cohort of this provider needs to be priced again. */
  needed: number;
}

/** The walk order of the buckets' cohorts. */
function walkOrder(buckets: Map<string, BucketRow>, table: CohortTable): WalkOrder {
  const room = Math.max(1, table.count);
  const steps = new Int32Array(room * STEP);
  const order: WalkOrder = { count: 0, steps, days: [], models: [], made: { places: new Int32Array(room), runs: new Int32Array(2 * room + 2), count: 0 } };
  let at = 0;
  const kinds = new Map<string, Map<string, number>>();
  const days = new Map<string, number>();
  for (const bucket of buckets.values()) {
    const provider = bucket.provider;
    if (provider !== "openai" && provider !== "claude" && provider !== "cursor") continue;
    let byProvider = kinds.get(bucket.model);
    if (!byProvider) kinds.set(bucket.model, (byProvider = new Map()));
    let kind = byProvider.get(provider);
    if (kind === undefined) {
      kind = order.models.length;
      // OpenAI's cohorts need one known tier besides.
      order.models.push({ provider, model: bucket.model, needed: provider === "openai" ? PRICEABLE | TIER_KNOWN : PRICEABLE });
      byProvider.set(provider, kind);
    }
    let day = days.get(bucket.day);
    if (day === undefined) {
      day = order.days.length;
      order.days.push(bucket.day);
      days.set(bucket.day, day);
    }
    const rows = bucket.rows;
    for (let index = 0; index < rows.length; index += 1) {
      steps[at] = rows[index];
      steps[at + 1] = kind;
      steps[at + 2] = day;
      steps[at + 3] = bucket.row;
      at += STEP;
    }
  }
  order.count = at / STEP;
  return order;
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
  const amounts = state.amounts.amounts;
  const buckets = [...state.buckets.values()].map((bucket, index) => {
    const stored: unknown[] = [bucket.day, bucket.provider, bucket.model];
    const at = bucket.row * BUCKET_WIDTH;
    for (let amount = 0; amount < AMOUNTS.length; amount += 1) stored.push(significant(amounts[at + amount]));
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
  const buckets = new Map<string, BucketRow>();
  const table = new CohortTable(4 * value.buckets.length);
  const bucketTable = new BucketTable(value.buckets.length);
  // Evidence names buckets by their place in the stored list.
  const positions = new Map<number, BucketRow>();
  for (const [position, raw] of value.buckets.entries()) {
    if (!Array.isArray(raw) || !isDay(raw[0]) || !PROVIDERS.includes(raw[1]) || typeof raw[2] !== "string") continue;
    // Older buckets had 17 or 18 amounts: no model turns (their turns stand in) and no one-hour writes.
    const count = raw.slice(3).findIndex((item) => typeof item !== "number");
    const amountsGiven = count < 0 ? raw.length - 3 : count;
    if (amountsGiven < 14 || amountsGiven > 16) continue;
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
    const bucket = bucketTable.add(raw[0], raw[1], raw[2].trim().slice(0, 200), cohorts, rows);
    const amounts = bucketTable.amounts;
    const at = bucket.row * BUCKET_WIDTH;
    for (let amount = 0; amount < amountsGiven; amount += 1) amounts[at + amount] = finite(raw[3 + amount]);
    if (amountsGiven < 15) bucket.modelTurns = bucket.turns;
    positions.set(position, bucket);
    buckets.set(bucketKey(bucket.day, bucket.provider, bucket.model), bucket);
  }
  for (const evidence of Array.isArray(value.bucketEvidence) ? value.bucketEvidence : []) {
    const bucket = Array.isArray(evidence) ? positions.get(evidence[0]) : undefined;
    if (!bucket) continue;
    bucket.cacheReadUnknownTokens = finite(evidence[1]);
    bucket.cacheWriteUnknownTokens = finite(evidence[2]);
    bucket.auxiliaryRequests = finite(evidence[3]);
    if (Array.isArray(evidence[4])) bucket.tiers = evidence[4].filter(isObject).slice(-TIER_LIMIT) as BucketRow["tiers"];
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
    startedAt: finite(value.startedAt), retainedFrom: isDay(value.retainedFrom) ? value.retainedFrom : null, buckets, amounts: bucketTable, recentTurns, turnDays,
    rates: rates as Rate[], cohorts: table, order: walkOrder(buckets, table),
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
    this.#state = parsed ?? {
      startedAt: this.#deps.now(), retainedFrom: null, buckets: new Map(), amounts: new BucketTable(), recentTurns: [], turnDays: new Map(), rates: [], cohorts: new CohortTable(),
      order: null,
    };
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
      bucket = state.amounts.add(day, provider, model, [], []);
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
      // A bucket comes with its first cohort: the walk order is made again either way.
      state.order = null;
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
      state.order = null;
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
   * A full history holds thousands of cohorts and a repricing runs once per burst of price
   * changes, mostly before the engine has optimised it, so the work is two short loops over the
   * cohort table's columns that allocate little beyond the corrections themselves: the first
   * finds each cohort's evidence, prices the cohort at both rates and writes its correction; the
   * second, once the ledger holds them, moves the corrected cohorts and their buckets.
   */
  reprice(ledger: RepriceLedger, sources: EvidenceSources): RepriceSummary {
    const state = this.state();
    this.#indexes = new Map();
    const summary: RepriceSummary = { newlyPriced: 0, changed: 0, cost: 0, corrections: 0 };
    const rates = new RateRows(state.rates);
    const order = state.order ?? (state.order = walkOrder(state.buckets, state.cohorts));
    const points = new CorrectionRows(Math.max(1, order.count));
    const again = new CorrectionRows(4);
    const made = order.made;
    made.count = 0;
    this.#correct(state, order, ledger, sources, rates, points, again, made, summary);
    const count = points.length;
    if (count + again.length === 0) {
      this.#indexes = null;
      return summary;
    }
    for (let row = 0; row < again.length; row += 1) points.copy(again, row);
    ledger.record(points);
    this.#move(state.cohorts, state.amounts, made, points, count, rates.table);
    if (count > 0) this.#dirty = true;
    this.#indexes = null;
    summary.corrections = count;
    return summary;
  }

  /**
   * The walk over every cohort: cohorts behind or ahead of their ledger checkpoint are settled
   * (the former moved at once, the latter's correction kept in `again`); each other eligible
   * cohort with evidence whose cost changes gets its correction in `points` (in the walk's
   * order, added up in `summary`), and its bucket and row in `made`.
   */
  #correct(state: HistoryState, order: WalkOrder, ledger: RepriceLedger, sources: EvidenceSources, rates: RateRows, points: CorrectionRows, again: CorrectionRows,
    made: Made, summary: RepriceSummary): void {
    const table = state.cohorts;
    // The evidence of each model (and OpenAI tier) is worked out once for all its cohorts.
    const finders = order.models.map(() => new Map<string | null, EvidenceFinder>());
    // The evidence hands out the same rate objects again, and cohorts in a row mostly had the
    // same rate: each rate is filled (and hashed) when it differs from the last one.
    const after = new FilledRate();
    const before = new FilledRate();
    let hash = "";
    let lastBucket = -1;
    let finder: EvidenceFinder = noEvidence;
    let finderKind = -1;
    let finderTier: string | null = null;
    const checked = ledger.checkpoints.size !== 0;
    const prunedBefore = ledger.prunedBefore;
    // The days before the first one the ledger keeps, as places in the walk's days.
    const pruned = new Uint8Array(Math.max(1, order.days.length));
    if (prunedBefore !== null) for (let day = 0; day < order.days.length; day += 1) pruned[day] = order.days[day] < prunedBefore ? 1 : 0;
    let group = -1;
    let groupDay = -1;
    let groupProvider = "";
    let groupRate: Rate = NO_RATE;
    let groupWas: Rate | null = NO_RATE;
    let groupBasis = "";
    // The summary's sums, added up here.
    let changed = summary.changed;
    let newlyPriced = summary.newlyPriced;
    let cost = summary.cost;
    // The columns, held here for the loop (settling a cohort adds no row).
    const { steps, models, days } = order;
    const { flags, numbers: cohorts, serviceTiers, ids } = table;
    const views = state.amounts.views;
    const rateTable = state.rates;
    const end = order.count * STEP;
    for (let at = 0; at < end; at += STEP) {
      const place = steps[at];
      const kind = steps[at + 1];
      const model = models[kind];
      if ((flags[place] & model.needed) !== model.needed) continue;
      const day = steps[at + 2];
      if (pruned[day] !== 0) continue;
      const bucket = steps[at + 3];
      const c = place * COHORT_WIDTH;
      if ((!Number.isNaN(cohorts[c + REVISION]) || checked) && this.#settled(views[bucket], new Cohort(table, place), ledger, again, rates)) continue;
      const tier = serviceTiers[place];
      if (kind !== finderKind || tier !== finderTier) {
        // Asked whether it is there first: the answers' kinds stay the same from one repricing to the next.
        const byTier = finders[kind];
        if (!byTier.has(tier)) byTier.set(tier, evidenceFinder(sources, model.provider, model.model, tier));
        finder = byTier.get(tier)!;
        finderKind = kind;
        finderTier = tier;
      }
      const evidence = finder(cohorts[c + FIRST_AT], cohorts[c + LAST_AT]);
      if (evidence === null || evidence === "conflict") continue;
      const rate = evidence.rate;
      if (after.rate !== rate) {
        after.take(rate);
        hash = rates.hashOf(rate);
      }
      const uncached = cohorts[c];
      const read = cohorts[c + 1];
      const write = cohorts[c + 2];
      const hour = cohorts[c + 3];
      const output = cohorts[c + 4];
      // The four component costs at the new rate, then at the old one (as `cohortCosts` works them out).
      const after0 = (uncached * after.input) / 1e6;
      const after1 = (read * after.read) / 1e6;
      const after2 = after.writes(write, hour);
      const after3 = (output * after.output) / 1e6;
      // A rate index that is not a whole number (a damaged store) names no rate.
      const index0 = cohorts[c + RATE];
      const was = index0 >= 0 ? rateTable[index0] : undefined;
      let beforeCost = 0;
      if (was !== undefined) {
        if (before.rate !== was) before.take(was);
        const before0 = (uncached * before.input) / 1e6;
        const before1 = (read * before.read) / 1e6;
        const before2 = before.writes(write, hour);
        const before3 = (output * before.output) / 1e6;
        if (Math.abs(before0 - after0) <= 1e-12 && Math.abs(before1 - after1) <= 1e-12 && Math.abs(before2 - after2) <= 1e-12 && Math.abs(before3 - after3) <= 1e-12) continue;
        beforeCost = 0 + before0 + before1 + before2 + before3;
      }
      const newCost = 0 + after0 + after1 + after2 + after3;
      const counted = uncached + read + write + output;
      const delta = newCost - beforeCost;
      const revision = cohorts[c + REVISION];
      // Corrections in a row mostly share their day, provider, rates and basis: their group is
      // looked up only when one of them differs from the last correction's.
      const wasRate = was ?? null;
      if (day !== groupDay || model.provider !== groupProvider || rate !== groupRate || wasRate !== groupWas || evidence.basis !== groupBasis) {
        group = points.group(days[day], model.provider, rate, wasRate, evidence.basis, hash);
        groupDay = day;
        groupProvider = model.provider;
        groupRate = rate;
        groupWas = wasRate;
        groupBasis = evidence.basis;
      }
      const row = points.push(ids[place], (Number.isNaN(revision) ? 0 : revision) + 1, group);
      const numbers = points.numbers;
      const n = row * 8;
      numbers[n] = uncached;
      numbers[n + 1] = read;
      numbers[n + 2] = write;
      numbers[n + 3] = hour;
      numbers[n + 4] = output;
      numbers[n + 5] = newCost;
      numbers[n + 6] = delta;
      numbers[n + 7] = was !== undefined ? 0 : counted;
      if (bucket !== lastBucket) {
        lastBucket = bucket;
        const run = made.count * 2;
        made.runs[run] = bucket;
        made.runs[run + 1] = row;
        made.count += 1;
      }
      made.places[row] = place;
      if (was !== undefined) changed += counted;
      else newlyPriced += counted;
      cost += delta;
    }
    summary.changed = changed;
    summary.newlyPriced = newlyPriced;
    summary.cost = cost;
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

  /**
   * The first `count` corrections' cohorts and their buckets move to the new rates, with the costs
   * worked out again as `#correct` did (as `#apply` does); a bucket's amounts are read once for
   * its run of corrections and written back after it.
   */
  #move(table: CohortTable, buckets: BucketTable, made: Made, points: CorrectionRows, count: number, rates: Rate[]): void {
    const after = new FilledRate();
    const before = new FilledRate();
    const numbers = points.numbers;
    const amounts = buckets.amounts;
    const { numbers: cohorts, flags } = table;
    const runs = made.runs;
    let index0 = -1;
    runs[made.count * 2 + 1] = count;
    for (let run = 0; run < made.count * 2; run += 2) {
      // The bucket's four costs, then its priced and unpriced tokens.
      const costs = runs[run] * BUCKET_WIDTH + COSTS;
      let uncachedCost = amounts[costs];
      let readCost = amounts[costs + 1];
      let writeCost = amounts[costs + 2];
      let outputCost = amounts[costs + 3];
      let priced = amounts[costs + 4];
      let unpriced = amounts[costs + 5];
      const end = runs[run + 3];
      for (let row = runs[run + 1]; row < end; row += 1) {
        const place = made.places[row];
        const rate = points.rate(row);
        if (after.rate !== rate) {
          after.take(rate);
          index0 = this.#indexOf(rate, rates);
        }
        const at = row * 8;
        const uncached = numbers[at];
        const read = numbers[at + 1];
        const write = numbers[at + 2];
        const output = numbers[at + 4];
        const hour = numbers[at + 3];
        const was = points.was(row);
        let before0 = 0;
        let before1 = 0;
        let before2 = 0;
        let before3 = 0;
        if (was) {
          if (before.rate !== was) before.take(was);
          before0 = (uncached * before.input) / 1e6;
          before1 = (read * before.read) / 1e6;
          before2 = before.writes(write, hour);
          before3 = (output * before.output) / 1e6;
        }
        uncachedCost = Math.max(0, uncachedCost + (uncached * after.input) / 1e6 - before0);
        readCost = Math.max(0, readCost + (read * after.read) / 1e6 - before1);
        writeCost = Math.max(0, writeCost + after.writes(write, hour) - before2);
        outputCost = Math.max(0, outputCost + (output * after.output) / 1e6 - before3);
        const c = place * COHORT_WIDTH;
        if (cohorts[c + RATE] < 0) {
          const tokens = uncached + read + write + output;
          unpriced = Math.max(0, unpriced - tokens);
          priced += tokens;
        }
        cohorts[c + WAS] = cohorts[c + RATE];
        cohorts[c + RATE] = index0;
        cohorts[c + REVISION] = points.revisions[row];
        flags[place] = (flags[place] & ~BASIS_FLAGS) | (points.basis(row) === "catalog" ? CATALOG_BASIS : OBSERVED_BASIS) | CHECKPOINTED;
      }
      amounts[costs] = uncachedCost;
      amounts[costs + 1] = readCost;
      amounts[costs + 2] = writeCost;
      amounts[costs + 3] = outputCost;
      amounts[costs + 4] = priced;
      amounts[costs + 5] = unpriced;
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

/** The history's rate table, and the short hash of each rate a repricing meets, worked out once. */
class RateRows {
  readonly table: Rate[];
  #hashes = new Map<Rate, string>();

  constructor(table: Rate[]) {
    this.table = table;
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

/**
 * The corrections' cohorts: their rows in the cohort table; and the `count` runs of corrections
 * of one bucket, two numbers each: the bucket's row in the bucket table and the run's first
 * correction (the next run's first one, or the count of corrections, is its end).
 */
interface Made {
  places: Int32Array;
  runs: Int32Array;
  count: number;
}

/** What a filled rate holds before it takes one: an object like the rates (so the engine's checks on it hold from the start), equal to none. */
const NO_RATE: Rate = { inputPerMillion: 0, outputPerMillion: 0, source: "OpenAI", asOf: "", origin: "bundled" };

/** A rate's five figures per million with the missing ones filled as the cost does, kept for the last rate taken. */
class FilledRate {
  rate: Rate = NO_RATE;
  input = 0;
  read = 0;
  write = 0;
  hour = 0;
  output = 0;

  take(rate: Rate): void {
    const write = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
    this.rate = rate;
    this.input = rate.inputPerMillion;
    this.read = rate.cachedInputPerMillion ?? rate.inputPerMillion;
    this.write = write;
    this.hour = rate.cacheWrite1hInputPerMillion ?? write;
    this.output = rate.outputPerMillion;
  }

  /** The cost of cache writes at this rate, the one-hour part (no more than all of them) at its own. */
  writes(write: number, hourWrites: number): number {
    const hour = Math.min(hourWrites, write);
    return ((write - hour) * this.write + hour * this.hour) / 1e6;
  }
}


/** The finder before the walk met a model. */
const noEvidence: EvidenceFinder = () => null;

/** A short hash of a text: 32-bit FNV-1a in base 36. */
function shortHash(text: string): string {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(36);
}
