// Price evidence for a block of past usage: the rate that was in force while it was used, from
// the maker's catalogue (entries with an effective window) and from the official prices' epochs
// (rates observed on the pricing pages between two checks). Candidates that disagree give no
// answer.
import { effectiveBound, type CatalogueRate } from "./makerCatalogue";
import type { Epoch } from "./officialPrices";
import { aliasOf, canonicalClaudeModel } from "./rates";
import type { Rate } from "./records";

const DAY_MS = 86_400_000;

export type EvidenceBasis = "observed" | "catalog";
export type Evidence = { rate: Rate; basis: EvidenceBasis } | "conflict" | null;

export interface EvidenceSources {
  /** The catalogue's rates under a "<provider>:<model>" key. */
  catalogueRates(key: string): readonly CatalogueRate[];
  /** The official prices' epochs under a "<provider>:<model>" key. */
  epochs(key: string): readonly Epoch[] | undefined;
}

export interface UsageBlock {
  /** The history's provider: "openai", "claude" or "cursor"; any other has no evidence. */
  provider: string;
  model: string;
  firstAt: number;
  lastAt: number;
  serviceTier: string | null;
}

const SOURCE: Record<string, Rate["source"]> = { openai: "OpenAI", claude: "Anthropic", cursor: "Cursor" };
const day = (ms: number) => new Date(ms).toISOString().slice(0, 10);

/** The five rates with the missing ones filled as the cost does: cache rates from the input, one-hour from the cache write. */
export function filledRates(rate: Rate): [number, number, number, number, number] {
  const write = rate.cacheWriteInputPerMillion ?? rate.inputPerMillion;
  return [rate.inputPerMillion, rate.outputPerMillion, rate.cachedInputPerMillion ?? rate.inputPerMillion, write, rate.cacheWrite1hInputPerMillion ?? write];
}

// A repricing asks for every cohort of a few models: the keys and the catalogue's bounds are
// worked out once each.
const KEY_MEMORY = 1_000;
const keyCache = new Map<string, string[]>();
const boundCache = new Map<string, number | null>();

function remembered<T>(cache: Map<string, T>, key: string, make: () => T): T {
  const found = cache.get(key);
  if (found !== undefined || cache.has(key)) return found as T;
  const made = make();
  if (cache.size >= KEY_MEMORY) cache.clear();
  cache.set(key, made);
  return made;
}

// The rates handed out stay the same objects from one cohort to the next, so a repricing can
// remember what it worked out for each.
const strippedRates = new WeakMap<CatalogueRate, Rate>();
const observedRates = new WeakMap<Epoch, Rate>();
const hourFilled = new WeakMap<Rate, Rate>();

const boundOf = (value: string | undefined): number | null => (value === undefined ? null : remembered(boundCache, value, () => effectiveBound(value)));

function keysOf(provider: string, model: string): string[] {
  return remembered(keyCache, `${provider}\0${model}`, () => makeKeys(provider, model));
}

function makeKeys(provider: string, model: string): string[] {
  if (provider === "cursor") return [`cursor:${model.trim().toLowerCase().replace(/[()]/g, " ").replace(/\s+/g, " ").trim()}`];
  const id = provider === "claude" ? canonicalClaudeModel(model) : model.trim().toLowerCase();
  const keys = [`${provider}:${id}`];
  const alias = `${provider}:${aliasOf(provider as "openai" | "claude", id)}`;
  if (!keys.includes(alias)) keys.push(alias);
  return keys;
}

/** The evidence for one block of usage. */
export function priceEvidence(sources: EvidenceSources, block: UsageBlock): Evidence {
  return evidenceFinder(sources, block.provider, block.model, block.serviceTier)(block.firstAt, block.lastAt);
}

export type EvidenceFinder = (firstAt: number, lastAt: number) => Evidence;

interface Window {
  from: number;
  end: number;
  rate: Rate;
}

/**
 * The evidence for the blocks of one model (and OpenAI tier): the catalogue's windows and the
 * epochs are looked up once, and each window and epoch pair is judged once.
 */
export function evidenceFinder(sources: EvidenceSources, provider: string, model: string, serviceTier: string | null): EvidenceFinder {
  const source = SOURCE[provider];
  if (!source || model.trim() === "") return () => null;
  const tier = provider === "openai" ? serviceTier ?? "standard" : null;
  const keys = keysOf(provider, provider === "openai" && tier !== "standard" ? `${model}@${tier}` : model);
  const windows = provider === "cursor" ? [] : keys.map((key) => catalogueWindows(sources.catalogueRates(key), tier)).filter((list) => list.length > 0);
  const epochs = keys.map((key) => sources.epochs(key)).filter((list): list is readonly Epoch[] => list !== undefined && list.length > 0);
  const judged = new Map<Window | null, Map<Epoch | null, Evidence>>();
  // Blocks in a row mostly fall in the same window and epoch: the last pair's evidence is kept at hand.
  let lastWindow: Window | null = null;
  let lastEpoch: Epoch | null = null;
  let last: Evidence | undefined;
  return (firstAt, lastAt) => {
    let window: Window | null = null;
    for (let list = 0; list < windows.length && window === null; list += 1) {
      const each = windows[list];
      for (let index = 0; index < each.length; index += 1) {
        if (firstAt < each[index].from || lastAt >= each[index].end) continue;
        window = each[index];
        break;
      }
    }
    let epoch: Epoch | null = null;
    for (let list = 0; list < epochs.length && epoch === null; list += 1) {
      const each = epochs[list];
      for (let index = 0; index < each.length; index += 1) {
        if (each[index][0] <= firstAt && lastAt <= each[index][1]) {
          epoch = each[index];
          break;
        }
      }
    }
    if (last !== undefined && window === lastWindow && epoch === lastEpoch) return last;
    let byEpoch = judged.get(window);
    if (!byEpoch) judged.set(window, (byEpoch = new Map()));
    let evidence = byEpoch.get(epoch);
    if (evidence === undefined) {
      evidence = judge(provider, source, tier, window?.rate ?? null, epoch);
      byEpoch.set(epoch, evidence);
    }
    lastWindow = window;
    lastEpoch = epoch;
    last = evidence;
    return evidence;
  };
}

/** The evidence of a catalogue rate and an observed epoch, either of which may be missing. */
function judge(provider: string, source: Rate["source"], tier: string | null, catalogue: Rate | null, epoch: Epoch | null): Evidence {
  const candidates: Array<{ rate: Rate; basis: EvidenceBasis }> = [];
  if (catalogue) candidates.push({ rate: catalogue, basis: "catalog" });
  if (epoch) {
    let rate = observedRates.get(epoch);
    if (!rate || rate.source !== source || (rate.serviceTier ?? null) !== tier) {
      const [first, , input, output, read, write, hour] = epoch;
      rate = { inputPerMillion: input, outputPerMillion: output, source, asOf: day(first), origin: "official" };
      if (read !== null) rate.cachedInputPerMillion = read;
      if (write !== null) rate.cacheWriteInputPerMillion = write;
      if (hour !== null) rate.cacheWrite1hInputPerMillion = hour;
      if (tier !== null) rate.serviceTier = tier;
      observedRates.set(epoch, rate);
    }
    candidates.push({ rate, basis: "observed" });
  }
  if (candidates.length === 0) return null;
  if (provider === "claude") {
    for (const candidate of candidates) {
      if (candidate.rate.cacheWrite1hInputPerMillion !== undefined) continue;
      const plain = candidate.rate;
      let filled = hourFilled.get(plain);
      if (!filled) {
        filled = { ...plain, cacheWrite1hInputPerMillion: plain.inputPerMillion * 2 };
        hourFilled.set(plain, filled);
      }
      candidate.rate = filled;
    }
  }
  const first = filledRates(candidates[0].rate);
  const agree = candidates.every((candidate) => filledRates(candidate.rate).every((value, index) => value === first[index]));
  return agree ? candidates[0] : "conflict";
}

/** The catalogue entries with an effective window (for OpenAI, of the tier), in order, with their bounds. */
function catalogueWindows(rates: readonly CatalogueRate[], tier: string | null): Window[] {
  const windows: Window[] = [];
  for (const entry of rates) {
    const from = boundOf(entry.effectiveFrom);
    if (from === null) continue;
    if (tier !== null && (entry.serviceTier ?? "standard") !== tier) continue;
    const until = boundOf(entry.effectiveUntil);
    const end = Math.min(until ?? Infinity, Date.parse(`${entry.asOf}T00:00:00Z`) + DAY_MS);
    let rate = strippedRates.get(entry);
    if (!rate) {
      const { effectiveFrom: _from, effectiveUntil: _until, ...plain } = entry;
      rate = plain;
      strippedRates.set(entry, rate);
    }
    windows.push({ from, end, rate });
  }
  return windows;
}
