// Editing a crew: the default destination of each provider, names typed into ids, ids made
// unique, and the one-line summaries the settings pane shows.
import { crewLimit, normalizeTargetId, type ChildAgentCrew, type ChildAgentTarget, type Provider } from "../settings/model";

export const MAX_DESTINATIONS = 24;
export const MAX_PRESETS = 12;

export const PROVIDER_LABELS: Record<Provider, string> = { openai: "OpenAI", openrouter: "OpenRouter", lmstudio: "LM Studio", claude: "Claude", cursor: "Cursor" };
/** The picker's order: Claude first. */
export const DESTINATION_PROVIDERS: Provider[] = ["claude", "openai", "cursor", "openrouter", "lmstudio"];

const DEFAULTS: Record<Provider, { model: string; label: string; description: string }> = {
  openai: { model: "", label: "OpenAI", description: "General implementation and refactoring using the selected OpenAI billing method." },
  claude: { model: "", label: "Claude Zedi", description: "Careful review, long-context reasoning, and test writing." },
  cursor: { model: "auto", label: "Cursor", description: "Fast in-repo edits through the Cursor subscription." },
  openrouter: { model: "", label: "OpenRouter", description: "A specific third-party model routed through OpenRouter." },
  lmstudio: { model: "", label: "LM Studio", description: "A local model served from LM Studio on this computer." },
};

export const EFFORT_LABELS: Record<string, string> = { low: "Low", medium: "Medium", high: "High", xhigh: "Extra high", max: "Maximum", ultra: "Ultra" };

/** A name as it is typed: lower case, other characters as "-", no leading punctuation, single dashes, 40 at most. */
export function typedName(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^[^a-z0-9]+/, "").replace(/-+/g, "-").slice(0, 40);
}

/** The id rule's base made unique among `taken`: "<base>-2" to "-99", else a time suffix. */
export function uniqueId(name: string, taken: ReadonlySet<string>, fallback: string, now: number): string {
  const base = normalizeTargetId(name) ?? fallback;
  if (!taken.has(base)) return base;
  for (let n = 2; n <= 99; n += 1) {
    const candidate = `${base.slice(0, 36)}-${n}`;
    if (!taken.has(candidate)) return candidate;
  }
  return `${base.slice(0, 32)}-${now.toString(36)}`;
}

/** A new enabled destination of `provider` named by the user (or by the provider's default). */
export function newDestination(provider: Provider, name: string, taken: ReadonlySet<string>, now: number): ChildAgentTarget {
  const defaults = DEFAULTS[provider];
  const typed = name.trim();
  return {
    id: uniqueId(typed || provider, taken, "agent", now),
    provider,
    model: defaults.model,
    label: typed || defaults.label || PROVIDER_LABELS[provider],
    description: defaults.description,
    enabled: true,
    reasoningMode: "inherit",
    reasoningEffort: "medium",
    reasoningMaxEffort: "high",
  };
}

/** The destination with another provider: its default model, and its label when it was the old provider's. */
export function withProvider(target: ChildAgentTarget, provider: Provider): ChildAgentTarget {
  const oldLabels = [DEFAULTS[target.provider].label, PROVIDER_LABELS[target.provider]];
  return { ...target, provider, model: DEFAULTS[provider].model, label: oldLabels.includes(target.label) ? DEFAULTS[provider].label : target.label };
}

export function reasoningSummary(target: ChildAgentTarget): string {
  if (target.reasoningMode === "fixed") return EFFORT_LABELS[target.reasoningEffort] ?? target.reasoningEffort;
  if (target.reasoningMode === "agent") return `Main agent decides · up to ${EFFORT_LABELS[target.reasoningMaxEffort] ?? target.reasoningMaxEffort}`;
  return "Inherit parent";
}

export function destinationSummary(target: ChildAgentTarget): string {
  const model = target.model.trim() || "provider default";
  return `${PROVIDER_LABELS[target.provider]} · ${model} · ${reasoningSummary(target)}`;
}

/** A crew after an edit: switched on, with the limit kept within its enabled destinations. */
export function editedPolicy(crew: ChildAgentCrew, maxConcurrent: number): { crew: ChildAgentCrew; maxConcurrent: number } {
  const next = { ...crew, enabled: true };
  return { crew: next, maxConcurrent: crewLimit(maxConcurrent, next) };
}
