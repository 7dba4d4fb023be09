import { describe, expect, it } from "vitest";
import { ClaudeEventFolder, type ClaudeFolderHooks } from "./claudeEventFolder";
import { ConversationStore } from "./conversationStore";

const T = "thread-1";
const child = (key: string) => `claude-native:${T}:${key}`;

function harness(hooks: Partial<ClaudeFolderHooks> = {}) {
  let clock = 1_000;
  const store = new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const log: string[] = [];
  const folder = new ClaudeEventFolder(store, { onNativeAgentReidentified: (_t, oldId, newId, turn) => (log.push(`reid:${oldId}>${newId}@${turn}`), true), ...hooks }, { now: () => ++clock });
  const play = (turnId: string, lines: unknown[]) => lines.forEach((message) => folder.fold({ threadId: T, turnId, message }));
  return { store, play, log, task: () => store.task(T)! };
}

const start = (id = "msg_1") => ({ type: "stream_event", event: { type: "message_start", message: { id, model: "claude-fable-5" } } });
const spawn = (id = "tu1") => ({ type: "assistant", message: { id: "msg_1", content: [{ type: "tool_use", id, name: "Agent", input: { description: "Review the parser", prompt: "Read parse.ts" } }] } });
const taskMessage = (subtype: string, fields: Record<string, unknown>) => ({ type: "system", subtype, task_id: "t1", task_type: "local_agent", run_id: 1, ...fields });

describe("sub-agent identity", () => {
  it("a task first known by its task id and then by its tool use becomes one child", () => {
    const { play, task, log } = harness();
    play("turn-1", [start(), taskMessage("task_started", { description: "Review the parser" })]);
    expect(task().agents.map((agent) => agent.id)).toEqual([child("task:turn-1:t1:1")]);
    play("turn-1", [spawn(), taskMessage("task_progress", { tool_use_id: "tu1", summary: "Reading parse.ts" })]);
    expect(log).toEqual([`reid:${child("task:turn-1:t1:1")}>${child("tu1")}@turn-1`]);
    expect(task().agents).toHaveLength(1);
    expect(task().agents[0]).toMatchObject({ id: child("tu1"), createdAt: 1_001, progress: "Reading parse.ts", task: "Read parse.ts", status: "inProgress" });
    expect(task().activities[0]).toMatchObject({ kind: "agent", detail: "Reading parse.ts", agent: { threadIds: [child("tu1")] } });
  });

  it.each([
    ["a finished status on the older record wins with its result", { status: "failed", summary: "Crashed" }, "failed", "Crashed"],
    ["without one the newer record's status stands", { status: "", summary: "" }, "inProgress", undefined],
  ])("%s", (_name, older, status, result) => {
    const { play, task } = harness();
    play("turn-1", [start(), taskMessage("task_started", {})]);
    if (older.status) play("turn-1", [taskMessage("task_notification", older)]);
    play("turn-1", [
      spawn(),
      { type: "stream_event", parent_tool_use_id: "tu1", event: { type: "message_start", message: { id: "c1", model: "claude-haiku-4-5" } } },
      taskMessage("task_progress", { tool_use_id: "tu1" }),
    ]);
    expect(task().agents).toHaveLength(1);
    expect(task().agents[0].status).toBe(status);
    expect(task().agents[0].result).toBe(result);
    expect(task().agents[0].model).toBe("claude-haiku-4-5");
  });

  it("an older run is ignored; a newer run rests the previous identity and takes a key of its own", () => {
    const { play, task } = harness();
    play("turn-1", [start(), spawn(), taskMessage("task_started", { tool_use_id: "tu1" })]);
    play("turn-1", [taskMessage("task_started", { tool_use_id: "tu1", run_id: 2 }), taskMessage("task_progress", { tool_use_id: "tu1", run_id: 1, summary: "stale" })]);
    expect(task().agents.map((agent) => [agent.id, agent.status, agent.progress])).toEqual([
      [child("tu1"), "idle", undefined],
      [child("task:turn-1:t1:2"), "inProgress", undefined],
    ]);
  });

  it.each([
    ["another task type", { task_type: "remote_agent" }],
    ["no task id", { task_id: "" }],
  ])("a task message with %s is ignored", (_name, fields) => {
    const { play, task } = harness();
    play("turn-1", [start(), taskMessage("task_started", fields)]);
    expect(task().agents).toEqual([]);
  });

  it("a task under a tool use of an earlier root turn is re-homed to this turn", () => {
    const { play, task } = harness();
    play("turn-1", [start(), spawn(), { type: "result", subtype: "success", result: "done", uuid: "r1" }]);
    play("turn-2", [start("msg_2"), taskMessage("task_started", { tool_use_id: "tu1" })]);
    expect(task().agents.map((agent) => [agent.id, agent.rootTurnId])).toEqual([[child("tu1"), "turn-1"], [child("task:turn-2:t1:1"), "turn-2"]]);
  });

  it("a record the application refuses adds neither record nor activity", () => {
    const { play, task } = harness({ onNativeAgentDiscovered: () => false });
    play("turn-1", [start(), spawn(), taskMessage("task_started", { tool_use_id: "tu1" })]);
    expect(task().agents).toEqual([]);
    expect(task().activities).toEqual([]);
  });

  it("a notification ends the child with its status and summary", () => {
    const { play, task } = harness();
    play("turn-1", [start(), spawn(), taskMessage("task_started", { tool_use_id: "tu1" }), taskMessage("task_notification", { tool_use_id: "tu1", status: "completed", summary: "All good." })]);
    expect(task().agents[0]).toMatchObject({ status: "completed", result: "All good." });
    expect(task().activities[0]).toMatchObject({ status: "completed", detail: "All good.", agent: { result: "All good." } });
  });
});
