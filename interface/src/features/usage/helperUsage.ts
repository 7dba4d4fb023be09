// The "background-helper-usage" event of the helper-model runs, checked key by key before the
// ledger records it.
import type { HelperUsage } from "./ledger";
import { EMPTY_USAGE, type UsageRecord } from "./records";

type Json = Record<string, unknown>;
const KEYS = ["executionId", "provider", "model", "modelSource", "serviceTierSource", "purpose", "serviceTier", "requestedServiceTier", "outcome", "tokenAvailability", "usage", "reportedCost"];
const USAGE_KEYS = ["inputTokens", "cachedInputTokens", "cacheWriteInputTokens", "cacheWrite1hInputTokens", "outputTokens", "reasoningOutputTokens", "totalTokens"] as const;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const TIER = /^[a-z][a-z0-9-]{0,31}$/;
const SOURCES = ["reported", "requested", "unknown"];
const PROVIDERS = ["openai", "claude", "openrouter", "cursor", "lmstudio"];
const OUTCOMES = ["completed", "failed", "cancelled", "timed-out", "unknown"];
const AVAILABILITY = ["reported", "partial", "unavailable"] as const;

const isPlain = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const exactKeys = (value: Json, keys: readonly string[]) => {
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => Object.prototype.hasOwnProperty.call(value, key));
};
const tierOrNull = (value: unknown) => value === null || (typeof value === "string" && TIER.test(value));
const countOrNull = (value: unknown): value is number | null => value === null || (typeof value === "number" && Number.isInteger(value) && value >= 0);

/** The helper usage a payload describes, or null when it breaks any of the event's rules. */
export function helperUsageFromPayload(payload: unknown): HelperUsage | null {
  if (!isPlain(payload) || !exactKeys(payload, KEYS)) return null;
  const p = payload;
  if (typeof p.executionId !== "string" || !UUID_V4.test(p.executionId)) return null;
  if (typeof p.provider !== "string" || !PROVIDERS.includes(p.provider)) return null;
  if (typeof p.model !== "string") return null;
  const model = p.model.trim();
  // eslint-disable-next-line no-control-regex
  if (model.length < 1 || model.length > 160 || /[\u0000-\u001f\u007f]/.test(model)) return null;
  if (!SOURCES.includes(p.modelSource as string) || !SOURCES.includes(p.serviceTierSource as string)) return null;
  if (typeof p.purpose !== "string") return null;
  if (!tierOrNull(p.serviceTier) || !tierOrNull(p.requestedServiceTier)) return null;
  if ((p.serviceTier === null) !== (p.serviceTierSource === "unknown")) return null;
  if (!OUTCOMES.includes(p.outcome as string)) return null;
  const availability = AVAILABILITY.find((value) => value === p.tokenAvailability);
  if (!availability) return null;
  if (p.reportedCost !== null && (typeof p.reportedCost !== "number" || !Number.isFinite(p.reportedCost) || p.reportedCost < 0)) return null;
  let usage: UsageRecord | null = null;
  if (p.usage !== null) {
    if (!isPlain(p.usage) || !exactKeys(p.usage, USAGE_KEYS)) return null;
    const raw = p.usage;
    if (!USAGE_KEYS.every((key) => countOrNull(raw[key]))) return null;
    const get = (key: (typeof USAGE_KEYS)[number]) => raw[key] as number | null;
    const given = USAGE_KEYS.some((key) => raw[key] !== null);
    if (availability === "unavailable" && given) return null;
    if (availability !== "unavailable" && !given) return null;
    if (availability === "reported" && [get("inputTokens"), get("outputTokens"), get("cachedInputTokens"), get("cacheWriteInputTokens")].includes(null)) return null;
    const reads = get("cachedInputTokens") ?? 0;
    const writes = get("cacheWriteInputTokens") ?? 0;
    const oneHour = get("cacheWrite1hInputTokens") ?? 0;
    const reasoning = get("reasoningOutputTokens") ?? 0;
    const input = get("inputTokens") ?? reads + writes;
    const output = get("outputTokens") ?? reasoning;
    if (reads + writes > input || oneHour > writes || reasoning > output) return null;
    const readsKnown = availability === "reported" && get("cachedInputTokens") !== null;
    const writesKnown = availability === "reported" && get("cacheWriteInputTokens") !== null;
    usage = {
      ...EMPTY_USAGE, inputTokens: input, cachedInputTokens: reads, cacheWriteInputTokens: writes, outputTokens: output, reasoningOutputTokens: reasoning,
      totalTokens: get("totalTokens") ?? input + output,
      cacheReadReported: readsKnown, cacheWriteReported: writesKnown,
      cacheReadUnknownTokens: readsKnown ? 0 : input, cacheWriteUnknownTokens: writesKnown ? 0 : input, tokenAvailability: availability,
    };
    if (oneHour > 0) usage.cacheWrite1hInputTokens = oneHour;
  } else if (availability !== "unavailable") {
    return null;
  }
  return {
    executionId: p.executionId, provider: p.provider, model, purpose: p.purpose, modelSource: p.modelSource as string,
    serviceTier: p.serviceTier as string | null, serviceTierSource: p.serviceTierSource as HelperUsage["serviceTierSource"], requestedServiceTier: p.requestedServiceTier as string | null,
    tokenAvailability: availability, usage, reportedCost: p.reportedCost as number | null,
  };
}
