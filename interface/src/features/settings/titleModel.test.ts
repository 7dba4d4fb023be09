import { describe, expect, it } from "vitest";
import { DEFAULT_LUNA, resolveTitleModel } from "./titleModel";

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
});
