// The model lists of the two API services, OpenRouter and LM Studio: one load of each at a
// time, the newest answer wins, and a failed load keeps the list it had.
import { call, errorText } from "../../bridge";
import { addToCatalogue, isOpenRouterSlug, normalizeLmStudioModels, normalizeLookedUpModel, normalizeOpenRouterCatalogue, type LmStudioModel, type OpenRouterModel } from "./catalogues";

export interface OpenRouterCatalogueState {
  models: OpenRouterModel[] | null;
  loading: boolean;
  error: string | null;
  /** The typed id being looked up, or the outcome of the last look-up. */
  lookup: { id: string; state: "checking" | "added" | "failed"; error?: string } | null;
}

export interface LmStudioCatalogueState {
  /** The server address the list (or the error) belongs to. */
  baseUrl: string | null;
  models: LmStudioModel[] | null;
  loading: boolean;
  error: string | null;
}

export interface ServiceCatalogueState {
  openrouter: OpenRouterCatalogueState;
  lmstudio: LmStudioCatalogueState;
}

const sameAddress = (a: string | null, b: string) => a !== null && a.trim().replace(/\/+$/, "") === b.trim().replace(/\/+$/, "");

/** Whether a typed id would be looked up: it names a model path and the catalogue lacks it (case aside). */
export function needsLookup(catalogue: readonly OpenRouterModel[] | null, typed: string): boolean {
  const id = typed.trim();
  if (!id.includes("/")) return false;
  const lower = id.toLowerCase();
  return !(catalogue ?? []).some((model) => model.id.toLowerCase() === lower);
}

/** The models whose name or id holds every white-space-separated term of the query, case aside. */
export function searchOpenRouterModels(models: readonly OpenRouterModel[], query: string): OpenRouterModel[] {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (terms.length === 0) return [...models];
  return models.filter((model) => {
    const haystack = `${model.name}\n${model.id}`.toLowerCase();
    return terms.every((term) => haystack.includes(term));
  });
}

export class ServiceCatalogues {
  #state: ServiceCatalogueState = {
    openrouter: { models: null, loading: false, error: null, lookup: null },
    lmstudio: { baseUrl: null, models: null, loading: false, error: null },
  };
  #listeners = new Set<() => void>();
  #openrouterLoad: Promise<OpenRouterModel[] | null> | null = null;
  #lookups = new Map<string, Promise<OpenRouterModel | null>>();
  #lmstudioLoad: { baseUrl: string; promise: Promise<LmStudioModel[] | null> } | null = null;
  #lmstudioRequest = 0;

  getState = (): ServiceCatalogueState => this.#state;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };

  #setOpenRouter(patch: Partial<OpenRouterCatalogueState>): void {
    this.#state = { ...this.#state, openrouter: { ...this.#state.openrouter, ...patch } };
    for (const listener of [...this.#listeners]) listener();
  }

  #setLmStudio(patch: Partial<LmStudioCatalogueState>): void {
    this.#state = { ...this.#state, lmstudio: { ...this.#state.lmstudio, ...patch } };
    for (const listener of [...this.#listeners]) listener();
  }

  /** `list_openrouter_models`; callers while a load runs share it. Answers null on failure, which stays in the state. */
  loadOpenRouter(): Promise<OpenRouterModel[] | null> {
    if (this.#openrouterLoad) return this.#openrouterLoad;
    this.#setOpenRouter({ loading: true, error: null });
    const load = (async () => {
      try {
        const loaded = normalizeOpenRouterCatalogue(await call("list_openrouter_models", {}));
        // Models looked up while the list loaded stay in it.
        const verified = (this.#state.openrouter.models ?? []).filter((model) => model.verified);
        const models = verified.reduce(addToCatalogue, loaded);
        this.#setOpenRouter({ models, loading: false, error: null });
        return models;
      } catch (error) {
        this.#setOpenRouter({ loading: false, error: errorText(error) });
        return null;
      } finally {
        this.#openrouterLoad = null;
      }
    })();
    this.#openrouterLoad = load;
    return load;
  }

  /**
   * Looks a typed id up with `openrouter_model` when it is a complete owner/model slug the
   * catalogue lacks, and adds the answer as a verified model. Anything else adds nothing.
   */
  lookUpOpenRouter(typed: string): Promise<OpenRouterModel | null> {
    const id = typed.trim();
    if (!needsLookup(this.#state.openrouter.models, id) || !isOpenRouterSlug(id)) return Promise.resolve(null);
    const key = id.toLowerCase();
    const pending = this.#lookups.get(key);
    if (pending) return pending;
    this.#setOpenRouter({ lookup: { id, state: "checking" } });
    const lookup = (async () => {
      try {
        const model = normalizeLookedUpModel(await call("openrouter_model", { slug: id }));
        if (!model) throw "OpenRouter did not describe this model.";
        this.#setOpenRouter({ models: addToCatalogue(this.#state.openrouter.models ?? [], model), ...this.#lookupOutcome(id, { id, state: "added" }) });
        return model;
      } catch (error) {
        this.#setOpenRouter(this.#lookupOutcome(id, { id, state: "failed", error: errorText(error) }));
        return null;
      } finally {
        this.#lookups.delete(key);
      }
    })();
    this.#lookups.set(key, lookup);
    return lookup;
  }

  /** A look-up's outcome replaces the shown one only when no other id was typed since. */
  #lookupOutcome(id: string, outcome: NonNullable<OpenRouterCatalogueState["lookup"]>): Partial<OpenRouterCatalogueState> {
    const shown = this.#state.openrouter.lookup;
    return shown === null || shown.id === id ? { lookup: outcome } : {};
  }

  /**
   * `list_lmstudio_models` {baseUrl}. A second ask for the same address shares the running
   * load; another address starts anew and the older answer is dropped. A failure keeps the
   * list of the same address.
   */
  loadLmStudio(baseUrl: string): Promise<LmStudioModel[] | null> {
    if (this.#lmstudioLoad && this.#lmstudioLoad.baseUrl === baseUrl) return this.#lmstudioLoad.promise;
    const request = ++this.#lmstudioRequest;
    const kept = sameAddress(this.#state.lmstudio.baseUrl, baseUrl) ? this.#state.lmstudio.models : null;
    this.#setLmStudio({ baseUrl, models: kept, loading: true, error: null });
    const load: { baseUrl: string; promise: Promise<LmStudioModel[] | null> } = { baseUrl, promise: Promise.resolve(null) };
    load.promise = (async () => {
      try {
        const models = normalizeLmStudioModels(await call("list_lmstudio_models", { baseUrl }));
        if (request !== this.#lmstudioRequest) return null;
        this.#setLmStudio({ models, loading: false, error: null });
        return models;
      } catch (error) {
        if (request === this.#lmstudioRequest) this.#setLmStudio({ loading: false, error: errorText(error) });
        return null;
      } finally {
        if (this.#lmstudioLoad === load) this.#lmstudioLoad = null;
      }
    })();
    this.#lmstudioLoad = load;
    return load.promise;
  }

  /** Whether the LM Studio state (list, load or error) is of this address. */
  lmStudioIsFor(baseUrl: string): boolean {
    return sameAddress(this.#state.lmstudio.baseUrl, baseUrl);
  }

  /** The LM Studio models listed for this address, or none when the list is of another one. */
  lmStudioModelsFor(baseUrl: string): LmStudioModel[] {
    const { lmstudio } = this.#state;
    return sameAddress(lmstudio.baseUrl, baseUrl) ? (lmstudio.models ?? []) : [];
  }
}
