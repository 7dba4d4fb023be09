// What the "Local usage" dashboard shows of the usage history: the days of a range, the totals
// of its buckets per provider and model, percentages, token counts, the heat map's intensity and
// the captured OpenRouter charges.
import type { Bucket } from "./history";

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
