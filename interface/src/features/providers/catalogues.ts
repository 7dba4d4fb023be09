// Model catalogues read from the providers' services: the OpenAI pages of the Codex app server
// and the OpenRouter and LM Studio lists.

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");
const positive = (value: unknown): number | undefined => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : undefined);

export const OPENAI_PAGE_LIMIT = 10;

/** Reads "model/list" pages of 100 until no cursor is returned, at most 10 pages. */
export async function loadOpenAiCatalogue(rpc: (method: string, params: unknown) => Promise<unknown>): Promise<unknown[]> {
  const models: unknown[] = [];
  let cursor: string | null = null;
  for (let page = 0; page < OPENAI_PAGE_LIMIT; page += 1) {
    const answer = obj(await rpc("model/list", { limit: 100, includeHidden: false, cursor }));
    if (Array.isArray(answer.data)) models.push(...answer.data);
    const next = text(answer.nextCursor);
    if (next === "") {
      if (models.length === 0) throw "OpenAI returned an empty model catalog.";
      return models;
    }
    cursor = next;
  }
  throw "OpenAI returned too many catalog pages. Please refresh to try again.";
}

export interface OpenRouterModel {
  id: string;
  name: string;
  description?: string;
  context_length?: number;
  supported_parameters?: string[];
  pricing?: Json;
  verified?: boolean;
}

export function normalizeOpenRouterModel(value: unknown): OpenRouterModel | null {
  const entry = obj(value);
  const id = text(entry.id);
  if (id === "") return null;
  const model: OpenRouterModel = { id, name: text(entry.name) || id };
  if (typeof entry.description === "string") model.description = entry.description;
  const context = positive(entry.context_length);
  if (context !== undefined) model.context_length = context;
  if (Array.isArray(entry.supported_parameters)) model.supported_parameters = entry.supported_parameters.filter((item): item is string => typeof item === "string");
  if (typeof entry.pricing === "object" && entry.pricing !== null && !Array.isArray(entry.pricing)) model.pricing = entry.pricing as Json;
  return model;
}

const byName = (a: OpenRouterModel, b: OpenRouterModel) => (a.name || a.id).localeCompare(b.name || b.id);

/** The `data` list, entry by entry, without repeats, sorted by name. */
export function normalizeOpenRouterCatalogue(answer: unknown): OpenRouterModel[] {
  const seen = new Set<string>();
  const models: OpenRouterModel[] = [];
  for (const entry of Array.isArray(obj(answer).data) ? (obj(answer).data as unknown[]) : []) {
    const model = normalizeOpenRouterModel(entry);
    if (!model || seen.has(model.id)) continue;
    seen.add(model.id);
    models.push(model);
  }
  if (models.length === 0) throw "OpenRouter returned an empty catalog";
  return models.sort(byName);
}

/** A typed id worth looking up: owner "/" model, with an optional ":" variant, no blanks or further slashes. */
export const isOpenRouterSlug = (id: string) => /^[^\s/:]+\/[^\s/:]+(:[^\s/:]+)?$/.test(id);

/** A context length as the model lists show it ("262K context"), or null when unknown. */
export function contextText(tokens: number | undefined): string | null {
  if (tokens === undefined) return null;
  return tokens >= 1000 ? `${Math.round(tokens / 1000).toLocaleString("en-US")}K context` : `${tokens} context`;
}

/** An OpenRouter model as a model picker lists it: its name, then its id and context length. */
export const openRouterChoice = (model: OpenRouterModel): { id: string; label: string; detail: string } => ({
  id: model.id,
  label: model.name,
  detail: [model.id, contextText(model.context_length)].filter(Boolean).join(" · "),
});

/** A single model's answer: missing figures are taken from its endpoints. */
export function normalizeLookedUpModel(answer: unknown): OpenRouterModel | null {
  const raw = obj(obj(answer).data ?? answer);
  const model = normalizeOpenRouterModel(raw);
  if (!model) return null;
  const endpoints = (Array.isArray(raw.endpoints) ? raw.endpoints : []).map(obj);
  if (model.context_length === undefined) {
    const largest = Math.max(0, ...endpoints.map((endpoint) => positive(endpoint.context_length) ?? 0));
    if (largest > 0) model.context_length = largest;
  }
  if (model.supported_parameters === undefined) {
    const union = new Set<string>();
    for (const endpoint of endpoints) for (const item of Array.isArray(endpoint.supported_parameters) ? endpoint.supported_parameters : []) if (typeof item === "string") union.add(item);
    if (union.size > 0) model.supported_parameters = [...union];
  }
  return { ...model, verified: true };
}

/** Adds a looked-up model to a catalogue unless it is there already (ids compared without case). */
export function addToCatalogue(catalogue: OpenRouterModel[], model: OpenRouterModel): OpenRouterModel[] {
  if (catalogue.some((entry) => entry.id.toLowerCase() === model.id.toLowerCase())) return catalogue;
  return [...catalogue, model].sort(byName);
}

export interface LmStudioModel {
  id: string;
  name: string;
  publisher: string;
  maxContextLength?: number;
  trainedForToolUse: boolean;
  reasoningEfforts: string[];
  defaultReasoningEffort?: string;
}

const LM_EFFORTS = new Set(["low", "medium", "high", "xhigh", "max"]);

function lmReasoning(value: unknown): Pick<LmStudioModel, "reasoningEfforts" | "defaultReasoningEffort"> {
  const reasoning = obj(value);
  const options = Array.isArray(reasoning.allowed_options) ? reasoning.allowed_options.filter((item): item is string => typeof item === "string" && LM_EFFORTS.has(item)) : [];
  const fallback = typeof reasoning.default === "string" && LM_EFFORTS.has(reasoning.default) ? reasoning.default : undefined;
  return fallback ? { reasoningEfforts: options, defaultReasoningEffort: fallback } : { reasoningEfforts: options };
}

/** Joins the OpenAI-form `data` list and the native `models` list of LM Studio, sorted by id. */
export function normalizeLmStudioModels(answer: unknown): LmStudioModel[] {
  const raw = obj(answer);
  const models: LmStudioModel[] = [];
  for (const value of Array.isArray(raw.data) ? raw.data : []) {
    const entry = obj(value);
    const id = text(entry.id);
    if (id === "") continue;
    const context = positive(entry.context_length);
    models.push({
      id, name: text(entry.name) || id, publisher: text(entry.owned_by) || "LM Studio",
      ...(context !== undefined ? { maxContextLength: context } : {}),
      trainedForToolUse: entry.trained_for_tool_use === true,
      ...lmReasoning(entry.reasoning),
    });
  }
  for (const value of Array.isArray(raw.models) ? raw.models : []) {
    const entry = obj(value);
    const id = text(entry.key);
    if (entry.type !== "llm" || id === "") continue;
    const capabilities = obj(entry.capabilities);
    const context = positive(entry.max_context_length);
    models.push({
      id, name: text(entry.display_name) || id, publisher: text(entry.publisher) || "Local model",
      ...(context !== undefined ? { maxContextLength: context } : {}),
      trainedForToolUse: capabilities.trained_for_tool_use === true,
      ...lmReasoning(capabilities.reasoning),
    });
  }
  if (models.length === 0) throw "LM Studio is connected, but it did not report any models";
  return models.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}
