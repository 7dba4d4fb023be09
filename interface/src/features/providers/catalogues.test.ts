import { describe, expect, it } from "vitest";
import { addToCatalogue, isOpenRouterSlug, loadOpenAiCatalogue, normalizeLmStudioModels, normalizeLookedUpModel, normalizeOpenRouterCatalogue } from "./catalogues";

describe("OpenAI catalogue", () => {
  it("reads pages until no cursor is returned", async () => {
    const asked: unknown[] = [];
    const pages = [{ data: [{ id: "a" }], nextCursor: "c1" }, { data: [{ id: "b" }], nextCursor: null }];
    const models = await loadOpenAiCatalogue(async (_method, params) => (asked.push(params), pages.shift()));
    expect(models).toEqual([{ id: "a" }, { id: "b" }]);
    expect(asked).toEqual([{ limit: 100, includeHidden: false, cursor: null }, { limit: 100, includeHidden: false, cursor: "c1" }]);
  });

  it("stops after 10 pages", async () => {
    let calls = 0;
    await expect(loadOpenAiCatalogue(async () => ({ data: [{ id: String(++calls) }], nextCursor: "more" }))).rejects.toBe("OpenAI returned too many catalog pages. Please refresh to try again.");
    expect(calls).toBe(10);
  });

  it("an empty catalogue is an error", async () => {
    await expect(loadOpenAiCatalogue(async () => ({ data: [] }))).rejects.toBe("OpenAI returned an empty model catalog.");
  });
});

describe("OpenRouter catalogue", () => {
  it("keeps valid entries once, sorted by name", () => {
    const models = normalizeOpenRouterCatalogue({
      data: [{ id: " z/b ", name: "Beta", context_length: -1, supported_parameters: ["tools", 3] }, { id: "" }, { id: "a/a" }, { id: "z/b", name: "Dup" }, { id: "c/c", name: " Alpha ", pricing: { prompt: "0" } }],
    });
    expect(models).toEqual([
      { id: "a/a", name: "a/a" },
      { id: "c/c", name: "Alpha", pricing: { prompt: "0" } },
      { id: "z/b", name: "Beta", supported_parameters: ["tools"] },
    ]);
    expect(() => normalizeOpenRouterCatalogue({ data: [] })).toThrow("OpenRouter returned an empty catalog");
  });

  it.each([["openai/gpt-5", true], ["meta/llama:free", true], ["a/b/c", false], ["a b/c", false], ["nomodel", false], ["a/b:c:d", false]])("%s is a slug: %s", (id, ok) => {
    expect(isOpenRouterSlug(id)).toBe(ok);
  });

  it("fills a looked-up model from its endpoints and adds it in order", () => {
    const model = normalizeLookedUpModel({ data: { id: "m/x", name: "X", endpoints: [{ context_length: 8_000, supported_parameters: ["a"] }, { context_length: 32_000, supported_parameters: ["b", "a"] }] } })!;
    expect(model).toEqual({ id: "m/x", name: "X", context_length: 32_000, supported_parameters: ["a", "b"], verified: true });
    const catalogue = [{ id: "a/a", name: "A" }, { id: "z/z", name: "Z" }];
    expect(addToCatalogue(catalogue, model).map((entry) => entry.id)).toEqual(["a/a", "m/x", "z/z"]);
    expect(addToCatalogue(catalogue, { id: "A/A", name: "again" })).toBe(catalogue);
  });
});

describe("LM Studio catalogue", () => {
  it("joins both list forms, keeps only known efforts and sorts by id", () => {
    const models = normalizeLmStudioModels({
      data: [{ id: " qwen ", context_length: 32_768, trained_for_tool_use: true, reasoning: { allowed_options: ["low", "turbo", "high"], default: "turbo" } }],
      models: [
        { type: "llm", key: "gemma", display_name: "Gemma", publisher: "google", max_context_length: 8_192, capabilities: { trained_for_tool_use: false, reasoning: { allowed_options: ["max"], default: "max" } } },
        { type: "embedding", key: "embed" },
      ],
    });
    expect(models).toEqual([
      { id: "gemma", name: "Gemma", publisher: "google", maxContextLength: 8_192, trainedForToolUse: false, reasoningEfforts: ["max"], defaultReasoningEffort: "max" },
      { id: "qwen", name: "qwen", publisher: "LM Studio", maxContextLength: 32_768, trainedForToolUse: true, reasoningEfforts: ["low", "high"] },
    ]);
    expect(() => normalizeLmStudioModels({ models: [{ type: "embedding", key: "e" }] })).toThrow("LM Studio is connected, but it did not report any models");
  });
});
