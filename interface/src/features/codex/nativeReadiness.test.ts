import { describe, expect, it } from "vitest";
import { codexNativeRefusal, type CodexNativeFacts } from "./nativeReadiness";

const ready: CodexNativeFacts = {
  codexAvailable: true,
  codexVersion: "0.169.0",
  openaiAccount: true,
  catalogue: [{ id: "gpt-6", model: "gpt-6", supportedReasoningEfforts: [{ reasoningEffort: "low" }, { reasoningEffort: "medium" }] }, { id: "gpt-6-mini", model: "gpt-6-mini" }],
};

describe("native sub-agents of a Codex thread", () => {
  const rows: Array<[string, Parameters<typeof codexNativeRefusal>, string | null]> = [
    ["ready", ["openai", "gpt-6", { codex: { reasoningEffort: "low" } }, ready], null],
    ["no options", ["openai", "", undefined, ready], null],
    ["options of the wrong kind", ["openai", "", "codex", ready], "Native sub-agent options must be a provider options object."],
    ["an invalid child model", ["openai", "", { codex: { model: "inherit" } }, ready], "Choose a valid native sub-agent model identifier."],
    ["a child window", ["openai", "", { codex: { autoCompactTokens: 200_000 } }, ready], "Codex currently shares the parent compaction setting with native workers. Reset child compaction to inherited, or use Tavrin Zedi for independent worker windows."],
    ["an unknown effort", ["openai", "", { codex: { reasoningEffort: "huge" } }, ready], "Choose a supported native sub-agent reasoning effort."],
    ["an effort the parent model lacks", ["openai", "gpt-6", { codex: { reasoningEffort: "xhigh" } }, ready], "The selected native sub-agent model does not support xhigh reasoning effort. Choose a supported effort or provider default."],
    ["an effort the child model lacks", ["openai", "gpt-6-mini", { codex: { model: "gpt-6", reasoningEffort: "high" } }, ready], "The selected native sub-agent model does not support high reasoning effort. Choose a supported effort or provider default."],
    ["a model listing no efforts", ["openai", "gpt-6-mini", { codex: { reasoningEffort: "max" } }, ready], null],
    ["a model outside the catalogue", ["openai", "gpt-9", { codex: { reasoningEffort: "max" } }, ready], null],
    ["OpenRouter", ["openrouter", "x/y", undefined, ready], "Native sub-agents are available with Codex and Claude Zedi. Choose one of those providers."],
    ["LM Studio", ["lmstudio", "qwen", undefined, ready], "Native sub-agents are available with Codex and Claude Zedi. Choose one of those providers."],
    ["no runtime", ["openai", "", undefined, { ...ready, codexAvailable: false }], "Install the Codex runtime to use native sub-agents."],
    ["signed out", ["openai", "", undefined, { ...ready, openaiAccount: false }], "Sign in to ChatGPT or use an OpenAI API key to use native sub-agents."],
    ["an old runtime", ["openai", "", undefined, { ...ready, codexVersion: "0.160.9" }], "Native sub-agents require Codex 0.161.0 or newer; update or refresh the runtime."],
    ["an unknown version", ["openai", "", undefined, { ...ready, codexVersion: null }], "Native sub-agents require Codex 0.161.0 or newer; update or refresh the runtime."],
  ];
  it.each(rows)("%s", (_name, args, expected) => {
    expect(codexNativeRefusal(...args)).toBe(expected);
  });
});
