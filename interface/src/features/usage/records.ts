// Token usage records as the ledger keeps them: normalised on every store and read, the delta
// between two cumulative readings, two records combined, and the cost of a record at a rate.

export type TokenAvailability = "reported" | "partial" | "unavailable";
export type TierSource = "reported" | "requested" | "unknown";

export interface UsageRecord {
  totalTokens: number;
  inputTokens: number;
  cachedInputTokens: number;
  cacheWriteInputTokens: number;
  cacheWrite1hInputTokens?: number;
  outputTokens: number;
  reasoningOutputTokens: number;
  contextTokens: number;
  contextInputTokens: number;
  contextOutputTokens: number;
  contextCachedInputTokens: number;
  contextReasoningOutputTokens: number;
  contextWindow: number | null;
  contextSnapshotReported: boolean;
  cacheReadReported: boolean;
  cacheWriteReported: boolean;
  cacheReadUnknownTokens: number;
  cacheWriteUnknownTokens: number;
  outputTokensReported: boolean;
  tokenAvailability: TokenAvailability;
  serviceTier: string | null;
  serviceTierSource: TierSource;
  requestedServiceTier: string | null;
}

export interface Rate {
  inputPerMillion: number;
  outputPerMillion: number;
  cachedInputPerMillion?: number;
  cacheWriteInputPerMillion?: number;
  cacheWrite1hInputPerMillion?: number;
  serviceTier?: string;
  source: "OpenAI" | "Anthropic" | "OpenRouter" | "Cursor";
  asOf: string;
  note?: string;
  origin: "official" | "catalog" | "bundled";
}

type Json = Record<string, unknown>;
const isCount = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const whole = (value: unknown): number => (isCount(value) ? Math.max(0, Math.round(value)) : 0);

const TIER = /^[a-z][a-z0-9-]{0,31}$/;

/** A service tier as the ledger compares them: lower case, "default" is "standard", "priority" is "fast". */
export function normaliseTier(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const tier = value.trim().toLowerCase();
  if (tier === "default") return "standard";
  if (tier === "priority") return "fast";
  return TIER.test(tier) ? tier : null;
}

export const EMPTY_USAGE: Readonly<UsageRecord> = Object.freeze({
  totalTokens: 0, inputTokens: 0, cachedInputTokens: 0, cacheWriteInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0,
  contextTokens: 0, contextInputTokens: 0, contextOutputTokens: 0, contextCachedInputTokens: 0, contextReasoningOutputTokens: 0,
  contextWindow: null, contextSnapshotReported: false,
  cacheReadReported: true, cacheWriteReported: true, cacheReadUnknownTokens: 0, cacheWriteUnknownTokens: 0,
  outputTokensReported: true, tokenAvailability: "reported", serviceTier: null, serviceTierSource: "unknown", requestedServiceTier: null,
});

/**
 * A record from whatever was stored or reported. `fresh` readings count a missing cache flag
 * as reported; stored ones as not. A nested `context` object (as the provider folders send
 * it) is read as the context reading.
 */
export function normaliseUsage(raw: unknown, fresh: boolean): UsageRecord {
  const source = typeof raw === "object" && raw !== null && !Array.isArray(raw) ? (raw as Json) : EMPTY_SOURCE;
  // Each field is read by its own name (no lookups by a computed name, no copies): this runs for every delta.
  const given = source.context;
  const context = typeof given === "object" && given !== null && !Array.isArray(given) ? (given as Json) : EMPTY_SOURCE;
  const hasContext = given !== undefined && hasKeys(context);
  const availability: TokenAvailability = source.tokenAvailability === "partial" || source.tokenAvailability === "unavailable" ? source.tokenAvailability : "reported";
  let input = whole(source.inputTokens);
  let output = whole(source.outputTokens);
  const cached = whole(source.cachedInputTokens);
  const writes = whole(source.cacheWriteInputTokens);
  const oneHourRaw = whole(source.cacheWrite1hInputTokens);
  const reasoningRaw = whole(source.reasoningOutputTokens);
  if (availability !== "reported") {
    input = Math.max(input, cached + Math.max(writes, oneHourRaw));
    output = Math.max(output, reasoningRaw);
  }
  const reads = Math.min(cached, input);
  const cacheWrites = Math.min(writes, input - reads);
  const oneHour = Math.min(oneHourRaw, cacheWrites);
  const reasoning = Math.min(reasoningRaw, output);
  const window = hasContext ? context.contextWindow : source.contextWindow;
  const record: UsageRecord = {
    totalTokens: Math.max(whole(source.totalTokens), input + output),
    inputTokens: input,
    cachedInputTokens: reads,
    cacheWriteInputTokens: cacheWrites,
    outputTokens: output,
    reasoningOutputTokens: reasoning,
    contextTokens: whole(hasContext && "contextTokens" in context ? context.contextTokens : source.contextTokens),
    contextInputTokens: whole(hasContext && "contextInputTokens" in context ? context.contextInputTokens : source.contextInputTokens),
    contextOutputTokens: whole(hasContext && "contextOutputTokens" in context ? context.contextOutputTokens : source.contextOutputTokens),
    contextCachedInputTokens: whole(hasContext && "contextCachedInputTokens" in context ? context.contextCachedInputTokens : source.contextCachedInputTokens),
    contextReasoningOutputTokens: whole(hasContext && "contextReasoningOutputTokens" in context ? context.contextReasoningOutputTokens : source.contextReasoningOutputTokens),
    contextWindow: isCount(window) && window > 0 ? Math.round(window) : null,
    contextSnapshotReported: hasContext || source.contextSnapshotReported === true,
    cacheReadReported: reportedFlag(source.cacheReadReported, source.cachedInputTokens, fresh),
    cacheWriteReported: reportedFlag(source.cacheWriteReported, source.cacheWriteInputTokens, fresh),
    cacheReadUnknownTokens: unknownTokens(source.cacheReadUnknownTokens, source.cacheReadReported, input),
    cacheWriteUnknownTokens: unknownTokens(source.cacheWriteUnknownTokens, source.cacheWriteReported, input),
    outputTokensReported: source.outputTokensReported !== false,
    tokenAvailability: availability,
    serviceTier: source.serviceTier === undefined || source.serviceTier === null ? null : source.serviceTier === "mixed" ? "mixed" : normaliseTier(source.serviceTier),
    serviceTierSource: source.serviceTierSource === "reported" || source.serviceTierSource === "requested" ? source.serviceTierSource : "unknown",
    requestedServiceTier: source.requestedServiceTier === undefined || source.requestedServiceTier === null ? null
      : source.requestedServiceTier === "mixed" ? "mixed" : normaliseTier(source.requestedServiceTier),
  };
  if (oneHour > 0) record.cacheWrite1hInputTokens = oneHour;
  return record;
}

const EMPTY_SOURCE: Json = Object.freeze(Object.create(null) as Json);
function hasKeys(value: Json): boolean {
  for (const _key in value) return true;
  return false;
}

// The parts of a record read one field each (plain functions: a record is normalised for every delta).
const reportedFlag = (value: unknown, counted: unknown, fresh: boolean) => (value === undefined ? fresh && isCount(counted) : value === true && isCount(counted));
function unknownTokens(stored: unknown, flag: unknown, input: number): number {
  if (isCount(stored) && (stored > 0 || flag !== false)) return Math.min(whole(stored), input);
  return flag === false ? input : 0;
}

const COUNTS = ["totalTokens", "inputTokens", "cachedInputTokens", "cacheWriteInputTokens", "outputTokens", "reasoningOutputTokens"] as const;

export const hasTokens = (usage: UsageRecord): boolean => usage.totalTokens > 0 || usage.inputTokens > 0 || usage.outputTokens > 0;

/** What `next` adds to `previous`, two cumulative readings of one thread. */
export function usageDelta(next: UsageRecord, previous: UsageRecord | null, entryHasTokens: boolean): UsageRecord {
  const base: UsageRecord = { ...next, contextSnapshotReported: false, cacheReadUnknownTokens: 0, cacheWriteUnknownTokens: 0 };
  delete base.cacheWrite1hInputTokens;
  if (!previous) return normaliseUsage(next, false);
  const restarted = [...COUNTS, "cacheWrite1hInputTokens" as const].some((name) => (next[name] ?? 0) < (previous[name] ?? 0));
  if (restarted && entryHasTokens) return { ...EMPTY_USAGE, serviceTier: next.serviceTier, serviceTierSource: next.serviceTierSource, requestedServiceTier: next.requestedServiceTier };
  const previousHidden = previous.totalTokens > previous.inputTokens + previous.outputTokens;
  if (previousHidden && (next.inputTokens > previous.inputTokens || next.outputTokens > previous.outputTokens)) {
    return {
      ...base, inputTokens: 0, cachedInputTokens: 0, cacheWriteInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0,
      totalTokens: Math.max(0, next.totalTokens - previous.totalTokens),
      tokenAvailability: "partial", cacheReadReported: false, cacheWriteReported: false,
    };
  }
  const diff = (name: (typeof COUNTS)[number] | "cacheWrite1hInputTokens") => Math.max(0, (next[name] ?? 0) - (previous[name] ?? 0));
  const readsBlind = previous.inputTokens > 0 && !previous.cacheReadReported;
  const writesBlind = previous.inputTokens > 0 && !previous.cacheWriteReported;
  const delta: UsageRecord = {
    ...base,
    totalTokens: diff("totalTokens"),
    inputTokens: diff("inputTokens"),
    cachedInputTokens: readsBlind ? 0 : diff("cachedInputTokens"),
    cacheWriteInputTokens: writesBlind ? 0 : diff("cacheWriteInputTokens"),
    outputTokens: diff("outputTokens"),
    reasoningOutputTokens: diff("reasoningOutputTokens"),
    cacheReadReported: next.cacheReadReported && (previous.inputTokens === 0 || previous.cacheReadReported),
    cacheWriteReported: next.cacheWriteReported && (previous.inputTokens === 0 || previous.cacheWriteReported),
  };
  const oneHour = writesBlind ? 0 : diff("cacheWrite1hInputTokens");
  if (oneHour > 0) delta.cacheWrite1hInputTokens = oneHour;
  if (previous.tokenAvailability === "partial" && previous.totalTokens > 0) delta.tokenAvailability = delta.tokenAvailability === "unavailable" ? "unavailable" : "partial";
  return normaliseUsage({ ...delta, cacheReadUnknownTokens: delta.cacheReadReported ? 0 : delta.inputTokens, cacheWriteUnknownTokens: delta.cacheWriteReported ? 0 : delta.inputTokens }, false);
}

const mergeTier = (a: string | null, b: string | null): string | null => (a === b || b === null ? a : a === null ? b : "mixed");

/** Two records added up; the context reading of the second wins when it reported one. */
export function combineUsage(a: UsageRecord, b: UsageRecord): UsageRecord {
  return addUsage({ ...a }, b);
}

/** `b` added into `into` in place: what `combineUsage(into, b)` answers, without a new record. */
export function addUsage(into: UsageRecord, b: UsageRecord): UsageRecord {
  const input = into.inputTokens;
  const readReported = into.cacheReadReported;
  const writeReported = into.cacheWriteReported;
  const tier = into.serviceTier;
  const tierSource = into.serviceTierSource;
  const availability = into.tokenAvailability;
  into.totalTokens += b.totalTokens;
  into.inputTokens += b.inputTokens;
  into.cachedInputTokens += b.cachedInputTokens;
  into.cacheWriteInputTokens += b.cacheWriteInputTokens;
  into.outputTokens += b.outputTokens;
  into.reasoningOutputTokens += b.reasoningOutputTokens;
  const oneHour = (into.cacheWrite1hInputTokens ?? 0) + (b.cacheWrite1hInputTokens ?? 0);
  if (oneHour > 0) into.cacheWrite1hInputTokens = oneHour;
  else if ("cacheWrite1hInputTokens" in into) delete into.cacheWrite1hInputTokens;
  if (b.contextSnapshotReported) {
    into.contextTokens = b.contextTokens;
    into.contextInputTokens = b.contextInputTokens;
    into.contextOutputTokens = b.contextOutputTokens;
    into.contextCachedInputTokens = b.contextCachedInputTokens;
    into.contextReasoningOutputTokens = b.contextReasoningOutputTokens;
    into.contextWindow = b.contextWindow ?? into.contextWindow;
    into.contextSnapshotReported = true;
  }
  into.cacheReadUnknownTokens += b.cacheReadUnknownTokens;
  into.cacheWriteUnknownTokens += b.cacheWriteUnknownTokens;
  into.cacheReadReported = into.cacheReadUnknownTokens === 0 && (input === 0 || readReported) && (b.inputTokens === 0 || b.cacheReadReported);
  into.cacheWriteReported = into.cacheWriteUnknownTokens === 0 && (input === 0 || writeReported) && (b.inputTokens === 0 || b.cacheWriteReported);
  into.tokenAvailability = availability === "unavailable" || b.tokenAvailability === "unavailable" ? "unavailable"
    : availability === "partial" || b.tokenAvailability === "partial" ? "partial" : b.tokenAvailability;
  into.serviceTier = mergeTier(tier, b.serviceTier);
  into.serviceTierSource = into.serviceTier === b.serviceTier ? b.serviceTierSource : tierSource;
  into.requestedServiceTier = mergeTier(into.requestedServiceTier, b.requestedServiceTier);
  into.outputTokensReported = into.outputTokensReported && b.outputTokensReported;
  return into;
}

/** The dollars a record costs at a rate, or null when it cannot be priced. */
export function costAt(usage: UsageRecord, rate: Rate | null): number | null {
  if (!rate) return null;
  if (rate.source === "OpenAI" && (rate.serviceTier ?? "standard") !== (usage.serviceTier ?? "standard")) return null;
  if (usage.tokenAvailability !== "reported") return null;
  if (usage.inputTokens > 0 && (usage.cacheReadUnknownTokens > 0 || usage.cacheWriteUnknownTokens > 0)) return null;
  const input = usage.inputTokens;
  const reads = Math.min(input, usage.cachedInputTokens);
  const writes = Math.min(input - reads, usage.cacheWriteInputTokens);
  const oneHour = Math.min(writes, usage.cacheWrite1hInputTokens ?? 0);
  const readRate = rate.cachedInputPerMillion ?? rate.inputPerMillion;
  const writeRate = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
  const hourRate = rate.cacheWrite1hInputPerMillion ?? writeRate;
  return ((input - reads - writes) * rate.inputPerMillion + reads * readRate + (writes - oneHour) * writeRate + oneHour * hourRate + usage.outputTokens * rate.outputPerMillion) / 1_000_000;
}

/** "$0.00" for nothing, two decimals from one cent, four below. */
export function formatCost(dollars: number): string {
  if (!Number.isFinite(dollars) || dollars <= 0) return "$0.00";
  return dollars >= 0.01 ? `$${dollars.toFixed(2)}` : `$${dollars.toFixed(4)}`;
}
