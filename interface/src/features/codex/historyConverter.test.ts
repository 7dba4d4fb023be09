import { describe, expect, it } from "vitest";
import { ConversationStore } from "../chat/conversationStore";
import type { CodexTurn } from "./history";
import { convertCodexTurns } from "./historyConverter";

const envelope = (skills: unknown[], userMessage: string) =>
  `<tavrin_vazi_invoked_skills>\n${JSON.stringify({ skills, userMessage })}\n</tavrin_vazi_invoked_skills>\n\nAttached context:\n@/work/app/notes.md`;

const turns = [
  {
    id: "turn-a",
    status: "completed",
    items: [
      {
        type: "userMessage",
        id: "u1",
        content: [
          { type: "text", text: envelope([{ name: "review" }], "Check the parser"), text_elements: [] },
          { type: "localImage", path: "/tmp/shots/screen.png" },
          { type: "localImage", path: "/tmp/shots/b.png", name: "Before" },
          { type: "skill", name: "review", path: "/home/u/.codex/skills/review/SKILL.md" },
          { type: "mention", name: "app", path: "app://x" },
        ],
      },
      { type: "reasoning", id: "r-empty", summary: [], content: [] },
      { type: "reasoning", id: "r1", summary: ["Looking at", "the parser"], content: [] },
      { type: "commandExecution", id: "c1", command: "ls -la", cwd: "/work/app", status: "completed", aggregatedOutput: "x".repeat(4_100), commandActions: [] },
      { type: "commandExecution", command: "pwd", cwd: "/work/app", status: "failed", aggregatedOutput: null, commandActions: [] },
      { type: "fileChange", id: "f1", status: "completed", changes: [{ path: "a.ts", kind: { type: "update" }, diff: "" }] },
      { type: "webSearch", id: "w1", query: "vitest tables" },
      { type: "contextCompaction", id: "cc1" },
      { type: "mcpToolCall", id: "m1", server: "s", tool: "t", arguments: {}, status: "completed" },
      { type: "agentMessage", id: "a1", text: "Looking now.", phase: "commentary" },
      { type: "plan", id: "p1", text: "1. read\n2. fix" },
      { type: "agentMessage", id: "a2", text: "Fixed.", phase: "final_answer" },
    ],
  },
  {
    id: "turn-b",
    status: "interrupted",
    items: [
      { type: "userMessage", id: "u2", content: [{ type: "text", text: "again", text_elements: [] }, { type: "text", text: "and the lexer", text_elements: [] }] },
      { type: "webSearch", id: "w2", query: "more" },
      { type: "contextCompaction", id: "cc2", status: "inProgress" },
      {
        type: "collabAgentToolCall",
        id: "k1",
        tool: "spawnAgent",
        senderThreadId: "parent",
        receiverThreadIds: ["child-1"],
        agentsStates: { "child-2": { status: "running", message: null } },
        prompt: "Write the tests",
        model: "gpt-5.6-sol",
        status: "completed",
      },
      { type: "subAgentActivity", id: "s1", kind: "completed", agentThreadId: "child-1", agentPath: "/root/tests" },
    ],
  },
  // A turn without a status, as older servers may answer.
  { id: "turn-c", items: [{ type: "agentMessage", text: "no id", phase: null }] },
] as unknown as CodexTurn[];

describe("Codex history conversion", () => {
  const { messages, activities } = convertCodexTurns(turns, { includeCompaction: true, firstOrder: 10 });
  const items = [...messages, ...activities].sort((a, b) => a.timelineOrder! - b.timelineOrder!);
  const byId = (id: string) => items.find((item) => item.id === id);

  it("numbers the kept items in order across turns, from the first order given", () => {
    expect(items.map((item) => [item.id, item.timelineOrder])).toEqual([
      ["u1", 10], ["r1", 11], ["c1", 12], ["turn-a-4", 13], ["f1", 14], ["w1", 15], ["cc1", 16], ["a1", 17], ["p1", 18], ["a2", 19],
      ["u2", 20], ["w2", 21], ["cc2", 22], ["k1", 23], ["s1", 24],
      ["turn-c-0", 25],
    ]);
  });

  it("gives every item its turn and how the turn ended (completed when the server names none)", () => {
    expect(byId("u1")).toMatchObject({ turnId: "turn-a", turnStatus: "completed" });
    expect(byId("u2")).toMatchObject({ turnId: "turn-b", turnStatus: "interrupted", text: "again\nand the lexer" });
    expect(byId("turn-c-0")).toMatchObject({ turnId: "turn-c", turnStatus: "completed", role: "assistant", text: "no id" });
  });

  it("reads a user message's text, images and chosen skills, without the invoked-skills envelope", () => {
    expect(byId("u1")).toMatchObject({
      role: "user",
      text: "Check the parser",
      attachments: [
        { path: "/tmp/shots/screen.png", name: "screen.png", kind: "image" },
        { path: "/tmp/shots/b.png", name: "Before", kind: "image" },
      ],
      skillUsage: [{ name: "review", path: "/home/u/.codex/skills/review/SKILL.md", source: "codex-skill-input", status: "selected" }],
    });
  });

  it.each([
    ["a1", { role: "assistant", text: "Looking now.", phase: "commentary" }],
    ["p1", { role: "assistant", text: "1. read\n2. fix", phase: "commentary" }],
    ["a2", { role: "assistant", text: "Fixed.", phase: "final" }],
    ["r1", { kind: "reasoning", title: "Model thinking", detail: "Looking at\n\nthe parser", status: "completed" }],
    ["turn-a-4", { kind: "command", title: "pwd", detail: "/work/app", status: "failed" }],
    ["f1", { kind: "file", workType: "files", title: "1 file change", itemCount: 1, status: "completed" }],
    ["w1", { kind: "command", workType: "research", title: "Web Search", detail: "vitest tables", status: "completed" }],
    ["w2", { status: "interrupted" }],
    ["cc1", { kind: "compaction", title: "Context compacted", detail: "Codex", status: "completed" }],
    ["cc2", { kind: "compaction", title: "Context compaction did not finish", status: "failed" }],
    ["k1", { kind: "agent", title: "Spawn sub-agent", detail: "Write the tests", status: "completed", agent: { action: "spawn", provider: "openai", task: "Write the tests", requestedModel: "gpt-5.6-sol", count: 2, threadIds: ["child-1", "child-2"] } }],
    ["s1", { kind: "agent", title: "Sub-agent completed", detail: "/root/tests", status: "completed", agent: { action: "spawn", count: 1, threadIds: ["child-1"] } }],
  ])("%s converts", (id, expected) => {
    expect(byId(id)).toMatchObject(expected);
  });

  it("keeps the last 4,000 characters of a command's output", () => {
    expect(byId("c1")).toMatchObject({ title: "ls -la", detail: "x".repeat(4_000) });
  });

  it("drops reasoning without text, item kinds it does not show, and compaction unless asked", () => {
    expect(byId("r-empty")).toBeUndefined();
    expect(byId("m1")).toBeUndefined();
    const plain = convertCodexTurns(turns);
    expect(plain.activities.some((activity) => activity.kind === "compaction")).toBe(false);
    expect(plain.messages[0].timelineOrder).toBe(1);
  });

  it.each([
    ["inProgress", "inProgress", "inProgress"],
    ["inProgress", "completed", "completed"],
    ["inProgress", "failed", "failed"],
    ["inProgress", "interrupted", "failed"],
    ["failed", "completed", "failed"],
    ["completed", "inProgress", "completed"],
    [undefined, "inProgress", "completed"],
  ])("a compaction item %s in a turn %s loads as %s", (itemStatus, turnStatus, expected) => {
    const { activities: loaded } = convertCodexTurns([{ id: "t", status: turnStatus, items: [{ type: "contextCompaction", id: "c", ...(itemStatus ? { status: itemStatus } : {}) }] }], { includeCompaction: true });
    expect(loaded[0].status).toBe(expected);
  });

  it("a web search without a status is still running while its turn runs", () => {
    const { activities: loaded } = convertCodexTurns([{ id: "t", status: "inProgress", items: [{ type: "webSearch", id: "w", query: "q" }] }]);
    expect(loaded[0].status).toBe("inProgress");
  });

  it("loads into the store as the thread's history, skills and all", () => {
    const store = new ConversationStore({ now: () => 1_000 });
    store.hydrateTask("thread-1", messages, activities, "/work/app");
    const task = store.task("thread-1")!;
    expect(task.messages.map((message) => message.id)).toEqual(["u1", "a1", "p1", "a2", "u2", "turn-c-0"]);
    expect(task.messages[0].skillUsage).toHaveLength(1);
    expect(task.activities.find((activity) => activity.id === "cc2")?.status).toBe("failed");
  });
});
