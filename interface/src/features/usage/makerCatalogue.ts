// The maker's published price catalogue: downloaded by the page at start-up and whenever the
// user refreshes prices, checked entry by entry, stored under "zelk.modelPricingCatalog" and
// handed to the price book. A failed download keeps the stored catalogue.
import type { Rate } from "./records";

export const CATALOGUE_KEY = "zelk.modelPricingCatalog";
/** The largest catalogue read, in characters. */
export const CATALOGUE_LIMIT = 262_144;
const TIMEOUT_MS = 8_000;
const FAILED = "Could not refresh pricing. Last known rates remain in use.";
const OPENAI_TIERS = ["fast", "flex", "batch", "ultrafast"];
const OPENAI_BASE = /^[a-z0-9][a-z0-9.-]{0,79}$/;
const DAY_MS = 24 * 60 * 60 * 1000;

/** A catalogue rate with the window it applies to, when it names one. */
export interface CatalogueRate extends Rate {
  effectiveFrom?: string;
  effectiveUntil?: string;
}

export interface Catalogue {
  schemaVersion: 1;
  updatedAt: string;
  models: Map<string, CatalogueRate>;
}

export interface CatalogueStatus {
  checking: boolean;
  error: string | null;
  checkedAt: number | null;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const rateValue = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 100_000;

/** A calendar date YYYY-MM-DD that exists. */
export function isCalendarDate(value: unknown): value is string {
  if (typeof value !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(value)) return false;
  const time = Date.parse(`${value}T00:00:00Z`);
  return Number.isFinite(time) && new Date(time).toISOString().slice(0, 10) === value;
}

/** A date, or a UTC time stamp YYYY-MM-DDTHH:MM:SS[.mmm]Z that reads back unchanged; its time in ms. */
function effectiveTime(value: unknown): number | null {
  if (isCalendarDate(value)) return Date.parse(`${value}T00:00:00Z`);
  if (typeof value !== "string" || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3})?Z$/.test(value)) return null;
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return null;
  const back = new Date(time).toISOString();
  return back === value || back.replace(".000Z", "Z") === value ? time : null;
}

/** Ms of an effective bound, for the price evidence; null when absent or not one. */
export const effectiveBound = (value: string | undefined): number | null => (value === undefined ? null : effectiveTime(value));

/** One catalogue entry under its key, or null when it is not a valid one. */
function readEntry(key: string, raw: unknown): CatalogueRate | null {
  if (!isObject(raw)) return null;
  const colon = key.indexOf(":");
  const provider = key.slice(0, colon);
  const model = key.slice(colon + 1);
  if (colon < 0 || (provider !== "openai" && provider !== "claude") || model.length < 1 || model.length > 160) return null;
  if (!rateValue(raw.inputPerMillion) || !rateValue(raw.outputPerMillion) || !isCalendarDate(raw.asOf)) return null;
  const tier = raw.serviceTier;
  if (tier !== undefined && typeof tier !== "string") return null;
  if (provider === "openai") {
    const at = model.indexOf("@");
    if (at >= 0) {
      const base = model.slice(0, at);
      const named = model.slice(at + 1);
      if (!OPENAI_BASE.test(base) || !OPENAI_TIERS.includes(named) || tier !== named) return null;
    } else if (tier !== undefined && tier !== "standard") return null;
  }
  const rate: CatalogueRate = {
    inputPerMillion: raw.inputPerMillion, outputPerMillion: raw.outputPerMillion,
    source: provider === "openai" ? "OpenAI" : "Anthropic", asOf: raw.asOf, origin: "catalog",
  };
  for (const name of ["cachedInputPerMillion", "cacheWriteInputPerMillion", "cacheWrite1hInputPerMillion"] as const) {
    if (raw[name] === undefined) continue;
    if (!rateValue(raw[name])) return null;
    rate[name] = raw[name];
  }
  if (tier !== undefined) rate.serviceTier = tier;
  if (raw.note !== undefined) {
    if (typeof raw.note !== "string" || raw.note.length > 240) return null;
    rate.note = raw.note;
  }
  const until = raw.effectiveUntil === undefined ? null : effectiveTime(raw.effectiveUntil);
  if (raw.effectiveUntil !== undefined && until === null) return null;
  if (raw.effectiveFrom !== undefined) {
    const from = effectiveTime(raw.effectiveFrom);
    if (from === null || from >= Date.parse(`${raw.asOf}T00:00:00Z`) + DAY_MS || (until !== null && from >= until)) return null;
    rate.effectiveFrom = raw.effectiveFrom as string;
  }
  if (until !== null) rate.effectiveUntil = raw.effectiveUntil as string;
  return rate;
}

/** The catalogue in a downloaded or stored JSON value, or null when it holds no valid entry. */
export function parseCatalogue(value: unknown): Catalogue | null {
  if (!isObject(value) || value.schemaVersion !== 1 || typeof value.updatedAt !== "string" || !Number.isFinite(Date.parse(value.updatedAt))) return null;
  if (!isObject(value.models)) return null;
  const models = new Map<string, CatalogueRate>();
  for (const [key, raw] of Object.entries(value.models)) {
    if (key === "__proto__") continue;
    const entry = readEntry(key, raw);
    if (entry) models.set(key, entry);
  }
  return models.size > 0 ? { schemaVersion: 1, updatedAt: value.updatedAt, models } : null;
}

/** The catalogue as stored. */
export const storedForm = (catalogue: Catalogue) => ({ schemaVersion: 1, updatedAt: catalogue.updatedAt, models: Object.fromEntries(catalogue.models) });

class CatalogueFailure extends Error {}

/** The body's text, read as it arrives and given up once it passes `limit` characters. */
export async function readLimited(response: Response, limit: number, tooLarge: string): Promise<string> {
  if (!response.body) {
    const text = await response.text();
    if (text.length > limit) throw new CatalogueFailure(tooLarge);
    return text;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    text += decoder.decode(value, { stream: !done });
    if (text.length > limit) {
      void reader.cancel().catch(() => undefined);
      throw new CatalogueFailure(tooLarge);
    }
    if (done) return text;
  }
}

export interface MakerCatalogueDeps {
  /** The catalogue's address, or null where this build names none. */
  address: string | null;
  fetch: typeof fetch;
  readText(): string | null;
  write(value: unknown): void;
  now(): number;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** The rates go to the price book; called with the stored ones at once and after each change. */
  publish(rates: ReadonlyMap<string, CatalogueRate>): void;
}

export class MakerCatalogue {
  #deps: MakerCatalogueDeps;
  #stored: { text: string | null; catalogue: Catalogue | null } | null = null;
  #status: CatalogueStatus = { checking: false, error: null, checkedAt: null };
  #running: Promise<void> | null = null;
  #listeners = new Set<() => void>();
  /** Why the last download failed, for the log; the status keeps the user's sentence. */
  lastFailure: string | null = null;

  constructor(deps: MakerCatalogueDeps) {
    this.#deps = deps;
  }

  /** The stored catalogue, re-read only when its stored text changed. */
  stored(): Catalogue | null {
    const text = this.#deps.readText();
    if (this.#stored && this.#stored.text === text) return this.#stored.catalogue;
    let catalogue: Catalogue | null = null;
    try {
      catalogue = text ? parseCatalogue(JSON.parse(text)) : null;
    } catch {
      catalogue = null;
    }
    this.#stored = { text, catalogue };
    return catalogue;
  }

  status = (): CatalogueStatus => this.#status;

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #setStatus(status: CatalogueStatus): void {
    this.#status = status;
    for (const listener of [...this.#listeners]) listener();
  }

  /** Downloads the catalogue; one download at a time. */
  refresh(): Promise<void> {
    this.#running ??= this.#download().finally(() => {
      this.#running = null;
    });
    return this.#running;
  }

  async #download(): Promise<void> {
    const { address } = this.#deps;
    if (!address) return;
    this.#setStatus({ ...this.#status, checking: true });
    const controller = new AbortController();
    const timer = this.#deps.setTimer(() => controller.abort(), TIMEOUT_MS);
    try {
      const url = `${address}${address.includes("?") ? "&" : "?"}brenvolt=${this.#deps.now()}`;
      const response = await this.#deps.fetch(url, { cache: "no-store", credentials: "omit", signal: controller.signal });
      if (!response.ok) throw new CatalogueFailure(`Pricing catalog request failed (${response.status})`);
      const text = await readLimited(response, CATALOGUE_LIMIT, "Pricing catalog response was too large");
      let downloaded: Catalogue | null = null;
      try {
        downloaded = parseCatalogue(JSON.parse(text));
      } catch {
        downloaded = null;
      }
      if (!downloaded) throw new CatalogueFailure("Pricing catalog response was invalid");
      const stored = this.stored();
      const older = stored !== null && Date.parse(downloaded.updatedAt) < Date.parse(stored.updatedAt);
      if (!older && (stored === null || JSON.stringify(storedForm(stored)) !== JSON.stringify(storedForm(downloaded)))) {
        this.#deps.write(storedForm(downloaded));
        this.#stored = null;
        this.#deps.publish(downloaded.models);
      }
      this.lastFailure = null;
      this.#setStatus({ checking: false, error: null, checkedAt: this.#deps.now() });
    } catch (error) {
      this.lastFailure = error instanceof CatalogueFailure ? error.message : controller.signal.aborted ? "Pricing catalog request timed out" : "Pricing catalog request failed";
      this.#setStatus({ checking: false, error: FAILED, checkedAt: this.#deps.now() });
    } finally {
      this.#deps.clearTimer(timer);
    }
  }
}
