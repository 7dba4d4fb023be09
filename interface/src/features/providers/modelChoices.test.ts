import { describe, expect, it } from "vitest";
import { BUILT_IN_CHOICES, matchingChoices, modelLabel, PREVIOUSLY_CONFIGURED, providerModelChoices, searchableChoices, withSavedModel } from "./modelChoices";

const ids = (choices: Array<{ id: string }>) => choices.map((choice) => choice.id);

describe("a provider's model choices", () => {
  it.each([
    ["openai without a catalogue takes the built-in list", "openai", {}, ids([...BUILT_IN_CHOICES.openai])],
    ["openai's live catalogue replaces it, hidden entries out", "openai", { openai: [{ model: "gpt-7", displayName: "Seven" }, { id: "gpt-old", hidden: true }] }, ["gpt-7"]],
    ["claude drops the entries that stand for the default", "claude", { claude: [{ id: "default", label: "Default (recommended)" }, { id: "claude-x", label: "Provider default" }, { id: "claude-opus-9", label: "Opus 9" }] }, ["claude-opus-9"]],
    ["claude with only default entries falls back to the built-in list", "claude", { claude: [{ id: "claude_default" }] }, ids([...BUILT_IN_CHOICES.claude])],
    // Claude Zedi lists each model by the `value` its --model takes, with the id it resolves to.
    ["claude's own entries are offered by their value, disabled ones out", "claude", { claude: [{ value: "default", displayName: "Default (recommended)", resolvedModel: "claude-sonnet-5" }, { value: "opus", displayName: "Opus", resolvedModel: "claude-opus-5" }, { value: "haiku", displayName: "Haiku", isDisabled: true }, { value: "sonnet[1m]", displayName: "Sonnet (1M)", disabled: true }, { value: "claude-fable-5", displayName: "Fable 5" }] }, ["opus", "claude-fable-5"]],
    ["cursor keeps the first of a repeated id", "cursor", { cursor: [{ id: "auto" }, { id: "fast-1", name: "Fast" }, { id: "fast-1", name: "Again" }] }, ["auto", "fast-1"]],
    ["openrouter has no built-in list", "openrouter", {}, []],
    ["lmstudio lists the server's models", "lmstudio", { lmstudio: [{ id: "qwen", name: "Qwen", publisher: "q", trainedForToolUse: true, reasoningEfforts: [] }] }, ["qwen"]],
  ] as const)("%s", (_name, provider, sources, expected) => {
    expect(ids(providerModelChoices(provider, sources as never))).toEqual(expected);
  });

  it("labels come from the catalogue and the detail defaults to the id", () => {
    const [choice] = providerModelChoices("cursor", { cursor: [{ id: "sonic", name: "Sonic" }] }).slice(1);
    expect(choice).toEqual({ id: "sonic", label: "Sonic", detail: "sonic" });
  });
});

describe("a saved model that is not listed", () => {
  const claude = providerModelChoices("claude", { claude: [{ id: "claude-opus-9" }, { id: "claude-secret", hidden: true }] });
  it.each([
    ["is put first as previously configured", "openai", [...BUILT_IN_CHOICES.openai], "gpt-4-old", ["gpt-4-old", ...ids([...BUILT_IN_CHOICES.openai])]],
    ["is not repeated when listed", "openai", [...BUILT_IN_CHOICES.openai], "gpt-5.6-sol", ids([...BUILT_IN_CHOICES.openai])],
    ["a Claude model the catalogue hides reads as the default", "claude", claude, "claude-secret", ["claude-opus-9"]],
    ["a Claude default entry is not offered back", "claude", claude, "default", ["claude-opus-9"]],
    ["nothing saved adds nothing", "lmstudio", [], "  ", []],
  ] as const)("%s", (_name, provider, choices, saved, expected) => {
    const result = withSavedModel(provider, choices, saved, { claude: [{ id: "claude-opus-9" }, { id: "claude-secret", hidden: true }] });
    expect(ids(result)).toEqual(expected);
    if (expected.length > choices.length) expect(result[0].detail).toBe(PREVIOUSLY_CONFIGURED);
  });
});

describe("searching a picker", () => {
  const choices = [{ id: "a/one", label: "One", detail: "fast" }, { id: "b/two", label: "Two", detail: "deep" }, { id: "c/three", label: "Three", detail: "deep" }];
  it("matches label, id and detail without regard to case and keeps the chosen one", () => {
    expect(ids(matchingChoices(choices, "DEEP", ""))).toEqual(["b/two", "c/three"]);
    expect(ids(matchingChoices(choices, "deep", "a/one"))).toEqual(["a/one", "b/two", "c/three"]);
    expect(ids(matchingChoices(choices, "a/", ""))).toEqual(["a/one"]);
  });
  it.each([["openai", 8, false], ["openai", 9, true], ["openrouter", 0, true], ["lmstudio", 1, true], ["cursor", 2, false]] as const)("%s with %i choices searchable: %s", (provider, count, expected) => {
    expect(searchableChoices(provider, count)).toBe(expected);
  });
  it("a previously configured model shows its id, a listed one its label", () => {
    const listed = withSavedModel("openai", [...BUILT_IN_CHOICES.openai], "gpt-old");
    expect(modelLabel(listed, "gpt-old")).toBe("gpt-old");
    expect(modelLabel(listed, "gpt-5.6-luna")).toBe("Luna");
  });
});
