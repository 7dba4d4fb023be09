import { describe, expect, it } from "vitest";
import { POSSIBLY_DELIVERED } from "./model";
import { NewThreadPrompts, restoredNewThreadPrompt } from "./newThreadPrompts";

const NOW = 1_800_000_000_000;
const SNAPSHOT = { provider: "lmstudio", model: "qwen3-8b", reasoningEffort: "medium", ultra: false, permission: "ask", serviceTier: null, projectInstructionsEnabled: true, projectClaudeInstructionsEnabled: true, subagentsEnabled: false, isolated: false };
const stored = (extra: Record<string, unknown> = {}) => ({ id: "scheduled-new-1", text: "Summarise the repo", attachments: [], createdAt: NOW - 10, status: "queued", deliverAt: NOW + 60_000, workspacePath: "/w", workspaceName: "w", snapshot: SNAPSHOT, ...extra });

describe("new-thread timed prompts as they read back", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown> | null]>([
    ["a waiting prompt keeps its time and settings", {}, { status: "queued", deliverAt: NOW + 60_000, snapshot: expect.objectContaining({ provider: "lmstudio", model: "qwen3-8b", permission: "ask" }) }],
    ["one being started when the page went is missed", { status: "sending" }, { status: "queued", missedAt: NOW }],
    ["one whose start reached the provider fails and is not sent again", { status: "sending", dispatchedAt: NOW - 1 }, { status: "failed", error: POSSIBLY_DELIVERED, missedAt: NOW }],
    ["no delivery time: dropped", { deliverAt: undefined }, null],
    ["an unknown provider: dropped", { snapshot: { ...SNAPSHOT, provider: "gemini" } }, null],
    ["sub-agents without a known engine are off", { snapshot: { ...SNAPSHOT, subagentsEnabled: true, subagentEngine: "other" } }, { snapshot: expect.objectContaining({ subagentsEnabled: false }) }],
  ])("%s", (_name, extra, expected) => {
    const read = restoredNewThreadPrompt(stored(extra), "/w", NOW);
    if (expected === null) expect(read).toBeNull();
    else expect(read).toMatchObject(expected);
  });

  it("a workspace folder named \"__proto__\" keeps its prompts through a save and a reload", () => {
    // Written out by hand: an object literal's "__proto__" would set its prototype instead.
    let saved = `{"__proto__": ${JSON.stringify([stored()])}}`;
    const storage = { read: () => JSON.parse(saved) as unknown, write: (value: unknown) => void (saved = JSON.stringify(value)) };
    const prompts = new NewThreadPrompts(storage, NOW);
    expect(prompts.list("__proto__")).toHaveLength(1);
    prompts.change("scheduled-new-1", (prompt) => ({ ...prompt, text: "Changed" }));
    const again = new NewThreadPrompts(storage, NOW);
    expect(again.list("__proto__").map((prompt) => prompt.text)).toEqual(["Changed"]);
  });
});
