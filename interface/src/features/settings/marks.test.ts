import { describe, expect, it } from "vitest";
import { providerMark, type MarkChoices } from "./marks";

const standard: MarkChoices = { openAiLogo: "openai", claudeLogo: "claude", cursorLogo: "cube" };
const other: MarkChoices = { openAiLogo: "codex", claudeLogo: "anthropic", cursorLogo: "app-dark" };

describe("provider marks", () => {
  it.each([
    ["openai", "openai", "codex"],
    ["OpenAI", "openai", "codex"],
    ["azure-openai", "openai", "codex"],
    ["claude", "claude", "anthropic"],
    ["Claude", "claude", "anthropic"],
    ["cursor", "cube", "app-dark"],
    ["openrouter", "openrouter", "openrouter"],
    ["lmstudio_brenvolt", "lmstudio", "lmstudio"],
    ["lmstudio", "lmstudio", "lmstudio"],
  ])("%s shows %s, or %s with the other choices", (provider, first, second) => {
    expect(providerMark(provider, standard)).toBe(first);
    expect(providerMark(provider, other)).toBe(second);
  });
});
