// Whether a Codex thread can run its turn with native sub-agents: the options must be valid,
// and the Codex runtime installed, recent enough, signed in and offering the child's effort.
import { versionAtLeast } from "../../base/version";
import { catalogueEntry, effortLevelOf, entryEfforts } from "../providers/modelEfforts";
import { codexNativeOptionRefusal, nonBlank, type CodexProvider } from "./threadConfig";

export const NATIVE_CODEX_MINIMUM = "0.161.0";

export interface CodexNativeFacts {
  codexAvailable: boolean;
  codexVersion: string | null | undefined;
  openaiAccount: boolean;
  /** The OpenAI catalogue of the app server (`model/list` entries), when it was read. */
  catalogue?: readonly unknown[] | null;
}

/**
 * Why a Codex-family thread cannot use native sub-agents now, or null. `model` is the thread's
 * model (empty for the provider default); the child model, when chosen, is the one checked.
 */
export function codexNativeRefusal(provider: CodexProvider, model: string, nativeOptions: unknown, facts: CodexNativeFacts): string | null {
  const optionRefusal = codexNativeOptionRefusal(nativeOptions);
  if (optionRefusal !== null) return optionRefusal;
  if (provider !== "openai") return "Native sub-agents are available with Codex and Claude Zedi. Choose one of those providers.";
  const codex = typeof nativeOptions === "object" && nativeOptions !== null ? (nativeOptions as { codex?: { model?: unknown; reasoningEffort?: unknown } }).codex : undefined;
  const effort = nonBlank(codex?.reasoningEffort);
  const childModel = nonBlank(codex?.model)?.trim() ?? nonBlank(model)?.trim() ?? null;
  if (effort !== null && childModel !== null) {
    const offered = entryEfforts(catalogueEntry(facts.catalogue, childModel));
    const level = effortLevelOf(effort);
    if (offered !== null && (level === null || !offered.includes(level))) {
      return `The selected native sub-agent model does not support ${effort} reasoning effort. Choose a supported effort or provider default.`;
    }
  }
  if (!facts.codexAvailable) return "Install the Codex runtime to use native sub-agents.";
  if (!facts.openaiAccount) return "Sign in to ChatGPT or use an OpenAI API key to use native sub-agents.";
  if (!versionAtLeast(facts.codexVersion, NATIVE_CODEX_MINIMUM)) return "Native sub-agents require Codex 0.161.0 or newer; update or refresh the runtime.";
  return null;
}
