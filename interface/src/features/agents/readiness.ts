// Whether a crew destination can run now. The settings pane flags destinations with the
// message, and a thread offers its agent only the destinations without one.
import { normalizeModelForProvider, type ChildAgentCrew, type ChildAgentTarget, type Provider } from "../settings/model";

/** What the application knows of each provider's state. */
export interface ReadinessReadings {
  openAiSignedIn: boolean;
  claudeReady: boolean;
  codexRuntimeAvailable: boolean;
  openRouterReady: boolean;
  lmStudioReady: boolean;
  cursorReady: boolean;
}

const PROVIDERS = new Set(["openai", "claude", "cursor", "openrouter", "lmstudio"]);

const NOT_READY: Record<Provider, string> = {
  openai: "Sign in to ChatGPT or use an OpenAI API key first.",
  openrouter: "Add an OpenRouter API key first.",
  lmstudio: "Start LM Studio's local server and refresh its models first.",
  claude: "Install Claude Zedi, then sign in or add an Anthropic API key first.",
  cursor: "Install and sign in to Cursor Agent first.",
};

function ready(provider: Provider, readings: ReadinessReadings): boolean {
  switch (provider) {
    case "openai":
      return readings.openAiSignedIn;
    case "openrouter":
      return readings.openRouterReady;
    case "lmstudio":
      return readings.lmStudioReady;
    case "claude":
      return readings.claudeReady;
    case "cursor":
      return readings.cursorReady;
  }
}

/** The first reason the destination cannot run now, or null when it can. */
export function destinationNotReady(target: Pick<ChildAgentTarget, "provider" | "model" | "autoCompactTokens">, readings: ReadinessReadings): string | null {
  const provider = target.provider as string;
  if (!PROVIDERS.has(provider)) return "Unknown provider.";
  if (target.autoCompactTokens !== undefined) {
    const tokens = target.autoCompactTokens;
    if (!Number.isInteger(tokens) || tokens < 100_000 || tokens > 1_000_000) return "Auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.";
    if (provider === "cursor") return "Cursor does not support a configurable auto-compaction window. Choose provider default.";
  }
  const model = (target.model ?? "").trim() || normalizeModelForProvider(target.provider, "");
  if (provider === "openrouter" && !model.includes("/")) return "OpenRouter needs a fully qualified model, for example `x-ai/grok-4.5`.";
  if (provider === "lmstudio" && model === "") return "Choose a model available from the LM Studio server.";
  if (provider === "openai" && model.includes("/")) return "That model is not addressable through the OpenAI provider.";
  if (provider === "claude" && model.startsWith("-")) return "That model identity cannot be passed to the Claude Zedi CLI.";
  if ((provider === "openai" || provider === "openrouter" || provider === "lmstudio") && !readings.codexRuntimeAvailable) return "The OpenAI runtime is not installed.";
  return ready(target.provider, readings) ? null : NOT_READY[target.provider];
}

/** The enabled destinations that can run now. */
export function readyDestinations(crew: ChildAgentCrew, readings: ReadinessReadings): ChildAgentTarget[] {
  return crew.targets.filter((target) => target.enabled && destinationNotReady(target, readings) === null);
}

/** One line on the crew: off, empty, none ready, all ready or how many are. */
export function crewSummary(crew: ChildAgentCrew, readings: ReadinessReadings): string {
  if (!crew.enabled) return "No sub-agents configured";
  const enabled = crew.targets.filter((target) => target.enabled);
  if (enabled.length === 0) return "No destinations";
  const readyCount = readyDestinations(crew, readings).length;
  if (readyCount === 0) return "No destination ready";
  if (readyCount === enabled.length) return `${enabled.length} destination${enabled.length === 1 ? "" : "s"}`;
  return `${readyCount} of ${enabled.length} ready`;
}
