// What the "Local usage" dashboard shows of the usage history: the days of a range, the totals
// of its buckets per provider and model, percentages, token counts, the heat map's intensity and
// the captured OpenRouter charges.
import type { Bucket } from "./history";
import type { Rate } from "./records";

export type UsageRange = "today" | "7d" | "30d" | "all" | "custom";

const DAY_MS = 86_400_000;
const dayNumber = (day: string) => Math.round(Date.parse(`${day}T00:00:00Z`) / DAY_MS);
const dayOfNumber = (value: number) => new Date(value * DAY_MS).toISOString().slice(0, 10);

/** The first and last day of a range ending today; a custom range's dates are swapped when reversed. */
export function rangeDays(range: UsageRange, today: string, custom?: { from: string; to: string }): { from: string | null; to: string | null } {
  const end = dayNumber(today);
  switch (range) {
    case "today": return { from: today, to: today };
    case "7d": return { from: dayOfNumber(end - 6), to: today };
    case "30d": return { from: dayOfNumber(end - 29), to: today };
    case "all": return { from: null, to: null };
    case "custom": {
      if (!custom) return { from: null, to: null };
      return custom.from <= custom.to ? { from: custom.from, to: custom.to } : { from: custom.to, to: custom.from };
    }
  }
}

export interface UsageLine {
  key: string;
  provider: string;
  model: string;
  tokens: number;
  cost: number;
  pricedTokens: number;
  unpricedTokens: number;
  turns: number;
}

export interface UsageSummary {
  tokens: number;
  cost: number;
  unpricedTokens: number;
  providers: UsageLine[];
  models: UsageLine[];
  days: Map<string, number>;
}

const costOf = (bucket: Bucket) => bucket.uncachedInputCost + bucket.cacheReadCost + bucket.cacheWriteCost + bucket.outputCost;

function add(lines: Map<string, UsageLine>, key: string, provider: string, model: string, bucket: Bucket): void {
  const line = lines.get(key) ?? { key, provider, model, tokens: 0, cost: 0, pricedTokens: 0, unpricedTokens: 0, turns: 0 };
  line.tokens += bucket.totalTokens;
  line.cost += costOf(bucket);
  line.pricedTokens += bucket.pricedTokens;
  line.unpricedTokens += bucket.unpricedTokens;
  line.turns += bucket.modelTurns;
  lines.set(key, line);
}

/** The totals of the buckets within the days (null: unbounded), largest first. */
export function summarise(buckets: readonly Bucket[], from: string | null, to: string | null): UsageSummary {
  const providers = new Map<string, UsageLine>();
  const models = new Map<string, UsageLine>();
  const days = new Map<string, number>();
  let tokens = 0;
  let cost = 0;
  let unpricedTokens = 0;
  for (const bucket of buckets) {
    if ((from !== null && bucket.day < from) || (to !== null && bucket.day > to)) continue;
    tokens += bucket.totalTokens;
    cost += costOf(bucket);
    unpricedTokens += bucket.unpricedTokens;
    days.set(bucket.day, (days.get(bucket.day) ?? 0) + bucket.totalTokens);
    add(providers, bucket.provider, bucket.provider, "", bucket);
    add(models, `${bucket.provider}\0${bucket.model}`, bucket.provider, bucket.model, bucket);
  }
  const order = (a: UsageLine, b: UsageLine) => b.cost - a.cost || b.tokens - a.tokens;
  return { tokens, cost, unpricedTokens, providers: [...providers.values()].sort(order), models: [...models.values()].sort(order), days };
}

/** A share of a total: "0.0%", "100.0%", "<0.1%", ">99.9%", else one decimal. */
export function shareText(part: number, total: number): string {
  if (!(total > 0) || part <= 0) return "0.0%";
  if (part >= total) return "100.0%";
  const percent = (part / total) * 100;
  if (percent < 0.05) return "<0.1%";
  if (percent >= 99.95) return ">99.9%";
  return `${percent.toFixed(1)}%`;
}

const COMPACT = new Intl.NumberFormat("en-US", { notation: "compact", maximumFractionDigits: 1 });
const FULL = new Intl.NumberFormat("en-US");

/** Token counts below 10,000 in full, larger ones compact with at most one decimal. */
export const tokenText = (tokens: number) => (tokens < 10_000 ? FULL.format(tokens) : COMPACT.format(tokens));

/** A cost as the dashboard shows it. */
export function costText(dollars: number): string {
  const shown = dollars <= 0 ? "$0.00" : dollars >= 0.01 ? `$${dollars.toFixed(2)}` : `$${dollars.toFixed(4)}`;
  return `≈ ${shown}`;
}

/** A day's heat-map intensity, 0 to 4. */
export function heatIntensity(dayTotal: number, largest: number): number {
  if (!(dayTotal > 0) || !(largest > 0)) return 0;
  return Math.max(1, Math.ceil(4 * Math.sqrt(Math.min(1, dayTotal / largest))));
}

/** The 53 weeks of days ending today, oldest first. */
export function heatDays(today: string): string[] {
  const end = dayNumber(today);
  return Array.from({ length: 53 * 7 }, (_, index) => dayOfNumber(end - 53 * 7 + 1 + index));
}

/** The line of the captured OpenRouter charges. */
export function chargesLine(requests: number): string {
  if (requests <= 0) return "No cost receipts captured yet";
  return `${requests} captured ${requests === 1 ? "request" : "requests"} · all time · not added to estimates`;
}

// ----- Grain, measure and token parts -----

export type Grain = "day" | "week";
export type Measure = "cost" | "tokens";
export type TokenPart = "all" | "uncached" | "read" | "write" | "output";
export const TOKEN_PARTS: ReadonlyArray<{ value: TokenPart; label: string }> = [
  { value: "all", label: "All token types" },
  { value: "uncached", label: "Uncached input" },
  { value: "read", label: "Cache read" },
  { value: "write", label: "Cache write" },
  { value: "output", label: "Output" },
];

/** A bucket's figure for one measure and token part. */
export function partValue(bucket: Bucket, measure: Measure, part: TokenPart): number {
  if (measure === "cost") {
    switch (part) {
      case "all": return costOf(bucket);
      case "uncached": return bucket.uncachedInputCost;
      case "read": return bucket.cacheReadCost;
      case "write": return bucket.cacheWriteCost;
      case "output": return bucket.outputCost;
    }
  }
  switch (part) {
    case "all": return bucket.totalTokens;
    case "uncached": return bucket.uncachedInputTokens;
    case "read": return bucket.cacheReadTokens;
    case "write": return bucket.cacheWriteTokens;
    case "output": return bucket.outputTokens;
  }
}

/** The first day of a day's period: itself, or the Monday of its week. */
export function periodOf(day: string, grain: Grain): string {
  if (grain === "day") return day;
  const number = dayNumber(day);
  // 1970-01-01 was a Thursday: day numbers 4 apart from a Monday.
  const weekday = (((number + 3) % 7) + 7) % 7;
  return dayOfNumber(number - weekday);
}

export interface PeriodSeries {
  periods: string[];
  /** Per line key ("<provider>\0<model>"), the value of each period. */
  lines: Map<string, number[]>;
  totals: number[];
}

/** The buckets of the range by period (oldest first) and model, for one measure and part. */
export function series(buckets: readonly Bucket[], from: string | null, to: string | null, grain: Grain, measure: Measure, part: TokenPart): PeriodSeries {
  const inRange = buckets.filter((bucket) => (from === null || bucket.day >= from) && (to === null || bucket.day <= to));
  const first = from ?? inRange.reduce<string | null>((oldest, bucket) => (oldest === null || bucket.day < oldest ? bucket.day : oldest), null);
  const last = to ?? inRange.reduce<string | null>((newest, bucket) => (newest === null || bucket.day > newest ? bucket.day : newest), null);
  const periods: string[] = [];
  if (first !== null && last !== null) {
    for (let day = dayNumber(periodOf(first, grain)); day <= dayNumber(last); day += grain === "day" ? 1 : 7) periods.push(dayOfNumber(day));
  }
  const index = new Map(periods.map((period, position) => [period, position]));
  const lines = new Map<string, number[]>();
  const totals = periods.map(() => 0);
  for (const bucket of inRange) {
    const position = index.get(periodOf(bucket.day, grain));
    if (position === undefined) continue;
    const key = `${bucket.provider}\0${bucket.model}`;
    const values = lines.get(key) ?? periods.map(() => 0);
    const value = partValue(bucket, measure, part);
    values[position] += value;
    totals[position] += value;
    lines.set(key, values);
  }
  return { periods, lines, totals };
}

// ----- Averages per prompt -----

export interface PromptAverages {
  prompts: number;
  tokens: number | null;
  cost: number | null;
  /** Tokens left out: helper requests and usage without a prompt. */
  excludedTokens: number;
}

/**
 * Tokens and cost per prompt. Buckets with usage outside prompts or helper requests are left
 * out and counted apart; the cost uses only fully priced buckets and is withheld when prompts
 * switched models while some usage is unpriced.
 */
export function promptAverages(buckets: readonly Bucket[], from: string | null, to: string | null): PromptAverages {
  let prompts = 0;
  let modelPrompts = 0;
  let tokens = 0;
  let excludedTokens = 0;
  let pricedPrompts = 0;
  let pricedCost = 0;
  let unpriced = false;
  for (const bucket of buckets) {
    if ((from !== null && bucket.day < from) || (to !== null && bucket.day > to)) continue;
    if (bucket.unturnedTokens > 0 || bucket.auxiliaryRequests > 0 || (bucket.turns === 0 && bucket.modelTurns === 0)) {
      excludedTokens += bucket.totalTokens;
      continue;
    }
    prompts += bucket.turns;
    modelPrompts += bucket.modelTurns;
    tokens += bucket.totalTokens;
    if (bucket.unpricedTokens > 0) unpriced = true;
    else {
      pricedPrompts += bucket.modelTurns;
      pricedCost += costOf(bucket);
    }
  }
  const switched = modelPrompts > prompts;
  return {
    prompts,
    tokens: prompts > 0 ? tokens / prompts : null,
    cost: pricedPrompts > 0 && !(switched && unpriced) ? pricedCost / pricedPrompts : null,
    excludedTokens,
  };
}

// ----- The ledger beside the history -----

export const SAVE_MISMATCH_NOTE =
  "Some dated detail was saved without its all-time total (the app likely closed mid-save). All-time totals use the saved ledger; dated detail is hidden until the records agree.";
export const NEXT_MESSAGE_NOTE = "Dated, per-model detail starts with your next message. Usage recorded earlier stays in the all-time and provider totals.";
export const beginsNote = (day: string) => `Dated detail begins ${day}. Earlier usage is only in All time and can’t be split by date or model.`;

export interface LedgerComparison {
  /** Dated detail is hidden: the history holds more than the ledger. */
  hideDated: boolean;
  /** Per provider, the ledger's tokens and cost beyond the history ("earlier" usage). */
  earlier: Array<{ provider: string; tokens: number; cost: number }>;
  notes: string[];
}

/** How the all-time totals of the ledger meet the dated history. */
export function compareWithLedger(
  ledger: { totalTokens: number; providers: ReadonlyArray<{ provider: string; totalTokens: number; cost: number }> },
  buckets: readonly Bucket[],
  retainedFrom: string | null,
): LedgerComparison {
  const all = summarise(buckets, null, null);
  if (all.tokens > ledger.totalTokens + 0.5) return { hideDated: true, earlier: [], notes: [SAVE_MISMATCH_NOTE] };
  const earlier: LedgerComparison["earlier"] = [];
  for (const amount of ledger.providers) {
    const dated = all.providers.find((line) => line.provider === amount.provider);
    const tokens = amount.totalTokens - (dated?.tokens ?? 0);
    const cost = amount.cost - (dated?.cost ?? 0);
    if (tokens > 0.5) earlier.push({ provider: amount.provider, tokens, cost: Math.max(0, cost) });
  }
  const notes: string[] = [];
  if (retainedFrom !== null) notes.push(beginsNote(retainedFrom));
  else if (earlier.length > 0) notes.push(NEXT_MESSAGE_NOTE);
  return { hideDated: false, earlier, notes };
}

// ----- Rate descriptions -----

/** A rate per million: two decimals in whole cents, four below 0.001, otherwise three. */
export function rateText(value: number): string {
  const cents = Math.round(value * 100);
  if (Math.abs(value * 100 - cents) < 1e-9) return `$${value.toFixed(2)}`;
  if (value < 0.001) return `$${value.toFixed(4)}`;
  return `$${value.toFixed(3)}`;
}

const SOURCE_PAGES: Record<string, string> = { OpenAI: "OpenAI pricing page", Anthropic: "Anthropic pricing page", Cursor: "Cursor pricing page", OpenRouter: "OpenRouter pricing page" };

/** What a model is priced at now, or why it is not priced. */
export function rateDescription(provider: string, model: string, rate: Rate | null, verified: string | null = null): string {
  if (!rate) {
    if (provider === "cursor" && model.trim().toLowerCase() === "auto") return "Auto doesn’t report which model served each request, so it isn’t priced.";
    if (provider === "cursor") return "No rate on Cursor’s pricing page matches this model’s name, so it isn’t priced.";
    return "No published rate, so this model isn’t priced.";
  }
  const read = rate.cachedInputPerMillion !== undefined ? `${rateText(rate.cachedInputPerMillion)} cache read` : "cache reads at the input rate";
  const write = rate.cacheWriteInputPerMillion !== undefined
    ? `${rateText(rate.cacheWriteInputPerMillion)} cache write${rate.cacheWrite1hInputPerMillion !== undefined ? ` (${rateText(rate.cacheWrite1hInputPerMillion)} for 1 hour)` : ""}`
    : "cache writes at the input rate";
  const source = rate.origin === "official" ? SOURCE_PAGES[rate.source] ?? `${rate.source} pricing page` : rate.origin === "catalog" && rate.source !== "OpenRouter" ? "Tavrin catalog" : rate.origin === "catalog" ? SOURCE_PAGES.OpenRouter : "bundled rate";
  const standard = rate.serviceTier === "standard" ? "Standard " : "";
  return `Current ${standard}rate per 1M: ${rateText(rate.inputPerMillion)} input, ${read}, ${write}, ${rateText(rate.outputPerMillion)} output (${source}, verified ${verified ?? rate.asOf})`;
}

// ----- Repricing -----

/** The dashboard's line after a repricing that changed something. */
export function repricingText(summary: { newlyPriced: number; changed: number; cost: number; corrections: number }): string | null {
  if (summary.corrections === 0) return null;
  const tokens = summary.newlyPriced + summary.changed;
  const parts: string[] = [];
  if (summary.newlyPriced > 0) parts.push(`${tokenText(summary.newlyPriced)} newly priced`);
  if (summary.changed > 0) parts.push(`${tokenText(summary.changed)} at a corrected rate`);
  const cost = Math.abs(summary.cost) < 5e-7 ? "no change in cost" : `${summary.cost > 0 ? "+" : "−"}${costText(Math.abs(summary.cost)).slice(2)}`;
  parts.push(cost);
  return `Repriced ${tokenText(tokens)} tokens using historical rate evidence (${parts.join(", ")})`;
}
