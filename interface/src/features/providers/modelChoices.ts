// The models a settings picker offers for a provider: the live catalogue the page holds for it,
// or the built-in list when that is empty, and a saved model that is not listed kept first as
// "Previously configured model".
import { openRouterChoice, type LmStudioModel, type OpenRouterModel } from "./catalogues";

export type ChoiceProvider = "openai" | "claude" | "cursor" | "openrouter" | "lmstudio";

export interface ModelChoice {
  id: string;
  label: string;
  detail: string;
}

/** The catalogues the page holds now; null or absent when it has none for the provider. */
export interface ModelSources {
  openai?: readonly unknown[] | null;
  claude?: readonly unknown[] | null;
  cursor?: readonly unknown[] | null;
  openrouter?: readonly OpenRouterModel[] | null;
  lmstudio?: readonly LmStudioModel[] | null;
}

export const BUILT_IN_CHOICES: Record<ChoiceProvider, readonly ModelChoice[]> = {
  openai: [
    { id: "gpt-6-astra", label: "Astra", detail: "gpt-6-astra · frontier intelligence" },
    { id: "gpt-5.6-sol", label: "Sol", detail: "gpt-5.6-sol · detail & polish" },
    { id: "gpt-5.6-terra", label: "Terra", detail: "gpt-5.6-terra · everyday power" },
    { id: "gpt-5.6-luna", label: "Luna", detail: "gpt-5.6-luna · fast & focused" },
  ],
  claude: [
    { id: "claude-fable-5", label: "Fable 5", detail: "Frontier coding" },
    { id: "claude-opus-5", label: "Opus 5", detail: "Deepest reasoning" },
    { id: "claude-sonnet-5", label: "Sonnet 5", detail: "Balanced power" },
    { id: "claude-haiku-4-5", label: "Haiku 4.5", detail: "Fast and efficient" },
  ],
  cursor: [{ id: "auto", label: "Auto", detail: "Cursor recommended" }],
  openrouter: [],
  lmstudio: [],
};

export const PREVIOUSLY_CONFIGURED = "Previously configured model";

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** Claude's entries that stand for the provider default ("default", "claude-default", "Default (recommended)"). */
const isClaudeDefault = (id: string, label: string) => /^(claude[-_ ])?default$/i.test(id) || /^((claude|provider)\s+)?default\b/i.test(label);

interface Listed extends ModelChoice {
  hidden: boolean;
}

/**
 * A runtime's catalogue entries (`model` or `id`, or Claude Zedi's `value`; `displayName` or
 * `label` or `name`; `description` or `detail`). An entry Claude Zedi marks disabled is not offered.
 */
function listed(catalogue: readonly unknown[] | null | undefined): Listed[] {
  const seen = new Set<string>();
  const entries: Listed[] = [];
  for (const entry of catalogue ?? []) {
    if (typeof entry !== "object" || entry === null) continue;
    const raw = entry as Record<string, unknown>;
    const id = (text(raw.model) || text(raw.id) || text(raw.value)).trim();
    if (id === "" || seen.has(id) || raw.isDisabled === true || raw.disabled === true) continue;
    seen.add(id);
    const label = text(raw.displayName) || text(raw.label) || text(raw.name) || id;
    entries.push({ id, label, detail: text(raw.description) || text(raw.detail) || id, hidden: raw.hidden === true });
  }
  return entries;
}

/** The choices of a provider, in catalogue order. */
export function providerModelChoices(provider: ChoiceProvider, sources: ModelSources): ModelChoice[] {
  return catalogueChoices(provider, sources).choices;
}

/** The choices of a provider, and whether they are the built-in list because its catalogue offered none. */
export function catalogueChoices(provider: ChoiceProvider, sources: ModelSources): { choices: ModelChoice[]; builtIn: boolean } {
  if (provider === "openrouter") return { choices: (sources.openrouter ?? []).map(openRouterChoice), builtIn: false };
  if (provider === "lmstudio") {
    return { choices: (sources.lmstudio ?? []).map((model) => ({ id: model.id, label: model.name || model.id, detail: model.publisher ? `${model.id} · ${model.publisher}` : model.id })), builtIn: false };
  }
  let entries = listed(sources[provider]).filter((entry) => !entry.hidden);
  if (provider === "claude") entries = entries.filter((entry) => !isClaudeDefault(entry.id, entry.label));
  const choices = entries.map(({ id, label, detail }) => ({ id, label, detail }));
  // Cursor's "auto" is its default and stays offered whatever the account lists.
  if (provider === "cursor" && choices.length > 0 && !choices.some((choice) => choice.id === "auto")) choices.unshift(BUILT_IN_CHOICES.cursor[0]);
  return choices.length > 0 ? { choices, builtIn: false } : { choices: [...BUILT_IN_CHOICES[provider]], builtIn: true };
}

/** Whether a saved Claude model is one the catalogue lists as hidden (superseded). */
export function hiddenClaudeModel(catalogue: readonly unknown[] | null | undefined, model: string): boolean {
  return listed(catalogue).some((entry) => entry.hidden && entry.id === model);
}

/**
 * The choices with a saved model that is not among them put first, except a Claude model the
 * catalogue hides or one that stands for the provider default (those read as the default).
 */
export function withSavedModel(provider: ChoiceProvider, choices: readonly ModelChoice[], saved: string, sources: ModelSources = {}): ModelChoice[] {
  const model = saved.trim();
  if (model === "" || choices.some((choice) => choice.id === model)) return [...choices];
  if (provider === "claude" && (isClaudeDefault(model, model) || hiddenClaudeModel(sources.claude, model))) return [...choices];
  return [{ id: model, label: model, detail: PREVIOUSLY_CONFIGURED }, ...choices];
}

/** What an empty picker says, and what it asks for. */
export const modelPlaceholder = (provider: ChoiceProvider) =>
  provider === "openrouter" ? "Choose an OpenRouter model" : provider === "lmstudio" ? "Choose an LM Studio model" : "Choose a model";
export const noModelsText = (provider: ChoiceProvider) =>
  provider === "openrouter" ? "No OpenRouter models are available. Check the API key and refresh in Settings."
    : provider === "lmstudio" ? "No LM Studio models are available. Start the server and refresh in Settings."
      : "No models are available for this provider.";

/** A picker is searchable past 8 choices, and always for OpenRouter and LM Studio. */
export const searchableChoices = (provider: ChoiceProvider, count: number) => count > 8 || provider === "openrouter" || provider === "lmstudio";

/** The choices matching a search (label, id or detail, letter case ignored); the chosen one always stays. */
export function matchingChoices(choices: readonly ModelChoice[], query: string, chosen: string): ModelChoice[] {
  const needle = query.trim().toLocaleLowerCase();
  if (needle === "") return [...choices];
  return choices.filter((choice) => choice.id === chosen || `${choice.label}\n${choice.id}\n${choice.detail}`.toLocaleLowerCase().includes(needle));
}

/** The label a summary shows for a model: its catalogue label, else the id. */
export const modelLabel = (choices: readonly ModelChoice[], id: string) => choices.find((choice) => choice.id === id && choice.detail !== PREVIOUSLY_CONFIGURED)?.label ?? id;
