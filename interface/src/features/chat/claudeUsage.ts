// Token usage as Claude Zedi reports it, turned into the usage records the ledger adds up:
// one record per assistant message, and at the end of a query what its total adds beyond them.

export type TokenAvailability = "reported" | "partial" | "unavailable";

export interface UsageRecord {
  inputTokens: number;
  cachedInputTokens: number;
  cacheWriteInputTokens: number;
  cacheWrite1hInputTokens: number;
  outputTokens: number;
  reasoningOutputTokens: number;
  totalTokens: number;
  tokenAvailability: TokenAvailability;
}

export interface UsageDelta extends UsageRecord {
  model: string | null;
  /** The latest context reading, replacing the previous one rather than adding to it. */
  context?: { contextTokens: number; contextInputTokens: number; contextOutputTokens: number; contextCachedInputTokens: number };
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const count = (value: unknown): number | null => (typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null);

const ZERO: UsageRecord = {
  inputTokens: 0, cachedInputTokens: 0, cacheWriteInputTokens: 0, cacheWrite1hInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0, totalTokens: 0, tokenAvailability: "reported",
};

/** A Claude `usage` object as a record: all input (fresh, cache writes and cache reads), cache reads and writes, output. */
export function claudeUsageRecord(raw: unknown): UsageRecord {
  const usage = obj(raw);
  const fresh = count(usage.input_tokens);
  const writes = count(usage.cache_creation_input_tokens) ?? 0;
  const reads = count(usage.cache_read_input_tokens) ?? 0;
  const output = count(usage.output_tokens);
  const oneHour = Math.min(count(obj(usage.cache_creation).ephemeral_1h_input_tokens) ?? 0, writes);
  const inputTokens = (fresh ?? 0) + writes + reads;
  const outputTokens = output ?? 0;
  return {
    inputTokens,
    cachedInputTokens: reads,
    cacheWriteInputTokens: writes,
    cacheWrite1hInputTokens: oneHour,
    outputTokens,
    reasoningOutputTokens: 0,
    totalTokens: inputTokens + outputTokens,
    tokenAvailability: fresh !== null && output !== null ? "reported" : "partial",
  };
}

const FIELDS = ["inputTokens", "cachedInputTokens", "cacheWriteInputTokens", "cacheWrite1hInputTokens", "outputTokens", "reasoningOutputTokens", "totalTokens"] as const;

export function addRecords(a: UsageRecord, b: UsageRecord): UsageRecord {
  const sum = { ...a };
  for (const field of FIELDS) sum[field] = a[field] + b[field];
  sum.tokenAvailability = a.tokenAvailability === "reported" && b.tokenAvailability === "reported" ? "reported" : "partial";
  return sum;
}

/** What `total` holds beyond `counted`, field by field, never below zero. */
export function remainder(total: UsageRecord, counted: UsageRecord): UsageRecord {
  const rest = { ...total };
  for (const field of FIELDS) rest[field] = Math.max(0, total[field] - counted[field]);
  return rest;
}

const isEmpty = (record: UsageRecord) => FIELDS.every((field) => record[field] === 0);

/** Claude's `modelUsage` ({model: {inputTokens, outputTokens, cacheReadInputTokens, cacheCreationInputTokens}}) as records per model. */
function modelRecords(raw: unknown): Map<string, UsageRecord> | null {
  const entries = Object.entries(obj(raw));
  if (entries.length === 0) return null;
  const records = new Map<string, UsageRecord>();
  for (const [model, value] of entries) {
    const usage = obj(value);
    records.set(model, claudeUsageRecord({
      input_tokens: usage.inputTokens, output_tokens: usage.outputTokens, cache_read_input_tokens: usage.cacheReadInputTokens, cache_creation_input_tokens: usage.cacheCreationInputTokens,
    }));
  }
  return records;
}

/**
 * The usage records a query's result adds beyond what the turn's messages already counted:
 * per model when the result's model figures add up exactly to its totals, else the one
 * model seen, else unattributed.
 */
export function resultEntries(
  result: { usage: unknown; modelUsage: unknown },
  counted: ReadonlyMap<string, UsageRecord>,
): Array<{ key: string; model: string | null; record: UsageRecord }> {
  const total = claudeUsageRecord(result.usage);
  const countedTotal = [...counted.values()].reduce(addRecords, ZERO);
  const left = remainder(total, countedTotal);
  const perModel = modelRecords(result.modelUsage);
  if (perModel) {
    const sum = [...perModel.values()].reduce(addRecords, ZERO);
    if (FIELDS.every((field) => sum[field] === total[field])) {
      const split = [...perModel].flatMap(([model, record]) => {
        const rest = remainder(record, counted.get(model) ?? ZERO);
        return isEmpty(rest) ? [] : [{ key: model, model, record: { ...rest, tokenAvailability: total.tokenAvailability } }];
      });
      // A result names the model asked for; messages the one that answered. Where they differ,
      // the split would count the messages' tokens again: only what the totals leave is added.
      const added = split.reduce((sum, entry) => addRecords(sum, entry.record), ZERO);
      if (FIELDS.every((field) => added[field] <= left[field])) return split;
    }
  }
  const rest = { ...left, tokenAvailability: total.tokenAvailability };
  if (isEmpty(rest)) return [];
  if (counted.size === 1) {
    const [model] = counted.keys();
    return [{ key: model, model, record: rest }];
  }
  return [{ key: "unattributed", model: null, record: rest }];
}

export { ZERO as NO_USAGE };
