import { describe, expect, it } from "vitest";
import {
  effectiveNativeOptions, LOCKED_NOTE, nativeChildOptions, PREPARING_NOTE, setupLockNote, storedNativeOptions, typedTokens, unsettledNote,
} from "./subagentPanel";

describe("why a thread's sub-agent setup is locked", () => {
  it.each([
    ["a parent turn being prepared", { parentStatus: "starting", parentWorking: true, unsettledChildren: ["Review"] }, PREPARING_NOTE],
    ["an unsettled child, named", { parentStatus: "idle", parentWorking: false, unsettledChildren: ["Review", "Tests"] }, "Finish or stop active sub-agents before changing this preview. Still unsettled: “Review”."],
    ["the parent at work", { parentStatus: "running", parentWorking: true, unsettledChildren: [] }, LOCKED_NOTE],
    ["nothing at work", { parentStatus: undefined, parentWorking: false, unsettledChildren: [] }, null],
  ])("%s", (_name, facts, expected) => {
    expect(setupLockNote(facts)).toBe(expected);
  });
  it("names the child as plain text", () => {
    expect(unsettledNote("<b>x</b>")).toContain("“<b>x</b>”");
  });
});

describe("native children's options", () => {
  const app = { claude: { model: "claude-haiku-4-5" }, codex: { model: "gpt-5.6-luna", reasoningEffort: "low" } };

  it("a thread's own options replace the app's per provider; without them the app's stand", () => {
    expect(effectiveNativeOptions(undefined, app)).toBe(app);
    expect(effectiveNativeOptions({ codex: { reasoningEffort: "high" } }, app)).toEqual({ claude: { model: "claude-haiku-4-5" }, codex: { reasoningEffort: "high" } });
    expect(effectiveNativeOptions({ claude: {} }, undefined)).toEqual({ claude: {} });
  });

  it("reads what the fields show and stores only what is set", () => {
    const codex = nativeChildOptions(app, "codex");
    expect(codex).toEqual({ model: "gpt-5.6-luna", autoCompactTokens: null, reasoningEffort: "low" });
    expect(nativeChildOptions(app, "claude").reasoningEffort).toBe("");
    expect(storedNativeOptions(codex, { model: " " }, "codex")).toEqual({ reasoningEffort: "low" });
    expect(storedNativeOptions(codex, { reasoningEffort: "" }, "codex")).toEqual({ model: "gpt-5.6-luna" });
    // Claude children take no level of their own.
    expect(storedNativeOptions({ model: "claude-opus-5", autoCompactTokens: 200000, reasoningEffort: "high" }, {}, "claude")).toEqual({ model: "claude-opus-5", autoCompactTokens: 200000 });
  });

  it.each([["", null], ["250,000", 250000], [" 300 000 ", 300000], ["lots", "lots"], ["1e6", "1e6"]])("typed window %j is %j", (typed, expected) => {
    expect(typedTokens(typed)).toBe(expected);
  });
});
