import { describe, expect, it } from "vitest";
import { DEFAULT_LUNA, resolveTitleModel, titleModelHint, type TitleModelHintInput } from "./titleModel";

describe("the title model", () => {
  it("resolves the chosen model, the newest Luna, or none", () => {
    const cases: Array<[string, string, string[] | null, string | null]> = [
      ["openai", "", ["gpt-5.6-luna", "gpt-6-luna", "gpt-6-astra"], "gpt-6-luna"],
      ["openai", "", ["gpt-5.10-luna", "gpt-5.9-luna", "gpt-5.9.1-luna"], "gpt-5.10-luna"],
      ["openai", "", [], DEFAULT_LUNA],
      ["openai", "", null, DEFAULT_LUNA],
      ["openai", "", ["gpt-6-astra", "gpt-luna", "gpt-6-luna-mini"], null],
      ["openai", "  gpt-6-astra ", ["gpt-6-luna"], "gpt-6-astra"],
      ["claude", "", ["gpt-6-luna"], null],
      ["openrouter", "vendor/model", null, "vendor/model"],
    ];
    for (const [provider, chosen, catalogue, model] of cases) expect(resolveTitleModel(provider, chosen, catalogue), `${provider} ${chosen} ${catalogue}`).toBe(model);
  });

  it("says when the provider is not connected and offers Models & accounts", () => {
    const base: TitleModelHintInput = { providerName: "Claude", isOpenAi: false, chosen: "", connected: true, hasChoices: true, luna: null };
    const cases: Array<[Partial<TitleModelHintInput>, string, boolean]> = [
      [{ connected: false }, "Claude is not connected yet, so new threads keep their usual names until it is.", true],
      // Not connected wins over a chosen model: the choice cannot name threads yet.
      [{ connected: false, chosen: "claude-opus-5" }, "Claude is not connected yet, so new threads keep their usual names until it is.", true],
      [{}, "Choose a model, or new threads keep their usual names.", false],
      [{ hasChoices: false, providerName: "OpenRouter" }, "Choose a model, or new threads keep their usual names.", true],
      [{ isOpenAi: true, providerName: "OpenAI" }, "Your account catalog reports no Luna model. Choose one above, or new threads keep their usual names.", false],
      [{ isOpenAi: true, providerName: "OpenAI", luna: "gpt-6-luna" }, "Luna (automatic): newest Luna in your account · gpt-6-luna", false],
    ];
    for (const [patch, hint, openModels] of cases) expect(titleModelHint({ ...base, ...patch }), JSON.stringify(patch)).toEqual({ hint, openModels });
  });
});
