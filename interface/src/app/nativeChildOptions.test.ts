// The panel's native child fields store what the native checks of a turn then judge.
import { describe, expect, it } from "vitest";
import { nativeChildOptions, storedNativeOptions, typedTokens } from "../features/agents/subagentPanel";
import { codexNativeOptionRefusal } from "../features/codex/threadConfig";
import { claudeNativeOptionRefusal } from "../features/turns/startChecks";

describe("native children's options as the panel stores them", () => {
  it("what the fields store is judged by the native checks", () => {
    const stored = (change: Parameters<typeof storedNativeOptions>[1], provider: "claude" | "codex") =>
      ({ [provider]: storedNativeOptions(nativeChildOptions({}, provider), change, provider) });
    expect(claudeNativeOptionRefusal(stored({ autoCompactTokens: typedTokens("lots") }, "claude"), "claude-opus-5")).toBe("Native auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.");
    expect(claudeNativeOptionRefusal(stored({ model: "claude-opus-5", autoCompactTokens: 200000 }, "claude"), "claude-opus-5")).toContain("share that model's auto-compact window");
    expect(claudeNativeOptionRefusal(stored({ model: "claude-haiku-4-5", autoCompactTokens: 200000 }, "claude"), "claude-opus-5")).toBeNull();
    expect(codexNativeOptionRefusal(stored({ reasoningEffort: "ultra", model: "gpt-5.6-luna" }, "codex"))).toBeNull();
    expect(codexNativeOptionRefusal(stored({ model: "default" }, "codex"))).toBe("Choose a valid native sub-agent model identifier.");
  });
});
