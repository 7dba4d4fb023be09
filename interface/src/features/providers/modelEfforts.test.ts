import { describe, expect, it } from "vitest";
import { EFFORT_LEVELS, modelEfforts, nearestEffort, type EffortLevel } from "./modelEfforts";

const catalogues = {
  claude: [
    { value: "default", displayName: "Default", supportedEffortLevels: ["low", "medium", "high"] },
    { value: "claude-opus-5", displayName: "Opus 5", supportedEffortLevels: ["low", "medium", "high", "max", "ultra-fast"] },
    { value: "claude-haiku-4-5", displayName: "Haiku 4.5" },
    { value: "claude-sonnet-5", supportedEffortLevels: [] },
  ],
  openai: [
    { id: "gpt-5.6-luna", model: "gpt-5.6-luna", supportedReasoningEfforts: [{ reasoningEffort: "minimal" }, { reasoningEffort: "low" }, { reasoningEffort: "medium" }] },
    { id: "astra", model: "gpt-6-astra", supportedReasoningEfforts: [{ reasoningEffort: "high" }, { reasoningEffort: "xhigh" }] },
  ],
  lmstudio: [{ id: "qwen3-8b", reasoningEfforts: ["high", "low"] }, { id: "llama-3", reasoningEfforts: [] }],
};

describe("the levels a model offers", () => {
  it.each<[string, string, string, readonly EffortLevel[]]>([
    ["a Claude entry's levels", "claude", "default", ["low", "medium", "high"]],
    ["a Claude entry's levels, names it does not know left out", "claude", "Claude-Opus-5", ["low", "medium", "high", "max"]],
    ["a Claude entry without levels: all", "claude", "claude-haiku-4-5", EFFORT_LEVELS],
    ["a Claude entry with an empty list: all", "claude", "claude-sonnet-5", EFFORT_LEVELS],
    ["a model missing from the catalogue: all", "claude", "claude-fable-5", EFFORT_LEVELS],
    ["a Codex entry by its model name", "openai", "gpt-6-astra", ["high", "xhigh"]],
    ["a Codex entry, \"minimal\" left out", "openai", "gpt-5.6-luna", ["low", "medium"]],
    ["an LM Studio model's options, in level order", "lmstudio", "qwen3-8b", ["low", "high"]],
    ["an LM Studio model without options: all", "lmstudio", "llama-3", EFFORT_LEVELS],
    ["a provider without a catalogue of levels: all", "openrouter", "default", EFFORT_LEVELS],
  ])("%s", (_name, provider, model, expected) => {
    expect(modelEfforts(provider, model, catalogues)).toEqual(expected);
  });

  it("offers all five before any catalogue is loaded", () => {
    expect(modelEfforts("claude", "default", {})).toEqual(EFFORT_LEVELS);
  });
});

describe("a stored level the model lacks", () => {
  it.each<[unknown, readonly EffortLevel[], EffortLevel]>([
    ["max", ["low", "medium", "high"], "high"],
    ["xhigh", ["low", "medium", "high"], "high"],
    ["ultra", ["low", "medium", "high"], "high"],
    ["ultra", EFFORT_LEVELS, "max"],
    ["low", ["high", "xhigh"], "high"],
    // Between two as close, the lower one.
    ["high", ["medium", "xhigh"], "medium"],
    ["medium", ["low", "medium", "high"], "medium"],
    ["unknown", ["high", "max"], "high"],
    [undefined, EFFORT_LEVELS, "medium"],
  ])("%s among %j falls to %s", (stored, offered, expected) => {
    expect(nearestEffort(stored, offered)).toBe(expected);
  });
});
