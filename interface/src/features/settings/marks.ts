// The mark a provider is shown with: the user's choice for OpenAI, Claude and Cursor, a fixed
// one for OpenRouter and LM Studio.
import type { AppSettings } from "./model";

export type MarkId = "openai" | "codex" | "claude" | "anthropic" | "cube" | "app-dark" | "openrouter" | "lmstudio";

export type MarkChoices = Pick<AppSettings, "openAiLogo" | "claudeLogo" | "cursorLogo">;

/**
 * The mark of a provider as a thread or a control names it: "claude", "cursor", "openrouter",
 * an LM Studio name, and every other name (OpenAI and the other Codex providers) the OpenAI one.
 */
export function providerMark(provider: string, choices: MarkChoices): MarkId {
  const lower = provider.toLowerCase();
  if (lower === "claude") return choices.claudeLogo;
  if (lower === "cursor") return choices.cursorLogo;
  if (lower === "openrouter") return "openrouter";
  if (lower.startsWith("lmstudio")) return "lmstudio";
  return choices.openAiLogo;
}
