// The prices learnt while the application runs, as the ledger looks them up: the OpenRouter
// model list, the official pricing pages, the maker's catalogue and the Cursor model names.
import type { CatalogueRate } from "./makerCatalogue";
import type { Rate } from "./records";
import type { PriceSources } from "./rates";

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});

/** A per-token price as OpenRouter lists it ("0.000004"), per million tokens; null when not a price. */
function perMillion(value: unknown): number | null {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(number) || number < 0) return null;
  return Math.round(number * 1_000_000 * 1e9) / 1e9;
}

/** The rate an OpenRouter list entry's `pricing` gives, or null without input and output prices. */
export function openRouterRate(pricing: unknown, asOf: string): Rate | null {
  const prices = obj(pricing);
  const input = perMillion(prices.prompt);
  const output = perMillion(prices.completion);
  if (input === null || output === null) return null;
  const rate: Rate = { inputPerMillion: input, outputPerMillion: output, source: "OpenRouter", asOf, origin: "catalog" };
  const read = perMillion(prices.input_cache_read);
  const write = perMillion(prices.input_cache_write);
  if (read !== null) rate.cachedInputPerMillion = read;
  if (write !== null) rate.cacheWriteInputPerMillion = write;
  return rate;
}

export class PriceBook implements PriceSources {
  #official = new Map<string, Rate>();
  /** Per key, the catalogue's rates by the day they took effect, oldest first. */
  #catalogue = new Map<string, CatalogueRate[]>();
  #openRouter = new Map<string, Rate>();
  #cursor = new Map<string, Rate>();
  #listeners = new Set<() => void>();
  #checker: (() => Promise<unknown>) | null = null;
  #listRefreshers = new Set<() => Promise<boolean>>();

  /** The check that reads the official prices again; the price checks register it. */
  setChecker(checker: (() => Promise<unknown>) | null): void {
    this.#checker = checker;
  }

  /** A price list read again with every refresh (the maker's catalogue, OpenRouter's models); answers false when it failed. */
  addListRefresher(refresher: () => Promise<boolean>): () => void {
    this.#listRefreshers.add(refresher);
    return () => void this.#listRefreshers.delete(refresher);
  }

  /** Reads every price list again; false when one of them failed. */
  async refreshLists(): Promise<boolean> {
    const results = await Promise.all([...this.#listRefreshers].map((refresher) => refresher().catch(() => false)));
    return results.every(Boolean);
  }

  /** Reads every price source again now. */
  async refresh(): Promise<void> {
    await Promise.all([this.#checker?.(), this.refreshLists()]);
  }

  official(key: string): Rate | undefined {
    return this.#official.get(key);
  }

  catalogue(key: string, date: string): Rate | undefined {
    const rates = this.#catalogue.get(key);
    if (!rates) return undefined;
    let found: CatalogueRate | undefined;
    for (const rate of rates) {
      if (rate.asOf > date) continue;
      if (rate.effectiveFrom !== undefined && rate.effectiveFrom.slice(0, 10) > date) continue;
      if (rate.effectiveUntil !== undefined && rate.effectiveUntil.slice(0, 10) <= date) continue;
      found = rate;
    }
    if (!found) return undefined;
    const { effectiveFrom: _from, effectiveUntil: _until, ...rate } = found;
    return rate;
  }

  /** The catalogue's rates by key, for the price evidence of past usage. */
  catalogueRates(key: string): readonly CatalogueRate[] {
    return this.#catalogue.get(key) ?? [];
  }

  openRouter(model: string): Rate | undefined {
    return this.#openRouter.get(model);
  }

  cursor(model: string): Rate | undefined {
    return this.#cursor.get(model.trim().toLowerCase().replace(/[()]/g, " ").replace(/\s+/g, " ").trim());
  }

  /** Every official rate by key, for the pricing pane. */
  officialRates(): ReadonlyMap<string, Rate> {
    return this.#official;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #changed(): void {
    for (const listener of [...this.#listeners]) listener();
  }

  /** The official rates; Cursor's ("cursor:<name>") also price Cursor threads by model name. */
  setOfficial(rates: ReadonlyMap<string, Rate>): void {
    this.#official = new Map(rates);
    this.#cursor = new Map([...rates].filter(([key]) => key.startsWith("cursor:")).map(([key, rate]) => [key.slice("cursor:".length), rate]));
    this.#changed();
  }

  setCatalogue(rates: ReadonlyMap<string, readonly CatalogueRate[]>): void {
    this.#catalogue = new Map([...rates].map(([key, list]) => [key, [...list].sort((a, b) => a.asOf.localeCompare(b.asOf))]));
    this.#changed();
  }

  setCursor(rates: ReadonlyMap<string, Rate>): void {
    this.#cursor = new Map([...rates].map(([name, rate]) => [name.trim().toLowerCase(), rate]));
    this.#changed();
  }

  /** The OpenRouter model list as read on `asOf`; only a change of some model's rate is announced. */
  setOpenRouterModels(models: ReadonlyArray<{ id: string; pricing?: unknown }>, asOf: string): void {
    const next = new Map<string, Rate>();
    for (const model of models) {
      const rate = openRouterRate(model.pricing, asOf);
      if (rate) next.set(model.id, rate);
    }
    const same = next.size === this.#openRouter.size && [...next].every(([id, rate]) => {
      const old = this.#openRouter.get(id);
      return old !== undefined && old.inputPerMillion === rate.inputPerMillion && old.outputPerMillion === rate.outputPerMillion
        && old.cachedInputPerMillion === rate.cachedInputPerMillion && old.cacheWriteInputPerMillion === rate.cacheWriteInputPerMillion;
    });
    if (same) return;
    this.#openRouter = next;
    this.#changed();
  }
}

let book: PriceBook | null = null;
export const pagePriceSources = (): PriceBook => (book ??= new PriceBook());
