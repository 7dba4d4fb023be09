// The Cursor event folder with the start owners the turn controller keeps, as the shell joins them.
import { describe, expect, it } from "vitest";
import { CursorStartOwners } from "../features/turns/cursorStartOwner";
import { ConversationStore } from "../features/chat/conversationStore";
import { CursorEventFolder, keepEnd, readCursorUsage, type CursorEnvelope } from "../features/chat/cursorEventFolder";

function harness() {
  // Frames never come by themselves: reading the thread flushes what is pending.
  const store = new ConversationStore({ scheduleFrame: () => () => undefined });
  const owners = new CursorStartOwners(() => "owner-id");
  const log: string[] = [];
  let n = 0;
  const folder = new CursorEventFolder(store, {
    bindingFor: () => "/work/p",
    onStatus: (_t, text) => log.push(`status:${text}`),
    onError: (_t, text) => log.push(`error:${text}`),
    onTranscriptChanged: () => undefined,
    onSessionIdentified: (_t, session) => log.push(`session:${session}`),
    onApprovalRequested: () => log.push("approval"),
    onTurnCompleted: () => log.push("completed"),
  }, owners, { uuid: () => `u${++n}`, now: () => 5 });
  // The page's own start: its owner is the thread's head.
  const owner = owners.begin("th", "start-1");
  store.ensureTask("th", "/work/p");
  store.setTaskStatus("th", "starting");
  const send = (message: unknown, turnId = "turn-1", startRequestId: string | null = "start-1") =>
    folder.fold({ threadId: "th", turnId, startRequestId, message } as CursorEnvelope);
  const update = (fields: Record<string, unknown>, turnId?: string) =>
    send({ type: "notification", method: "session/update", params: { sessionId: "s", update: fields } }, turnId);
  const text = (t: string) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
  return { store, owners, owner, folder, log, send, update, text, task: () => (store.flushDeltas(), store.task("th")!) };
}

const timeline = (h: ReturnType<typeof harness>) =>
  [...h.task().messages.map((m) => ({ order: m.timelineOrder ?? 0, row: `${m.role}:${m.text}:${m.streaming ? "streaming" : "done"}` })),
    ...h.task().activities.map((a) => ({ order: a.timelineOrder ?? 0, row: `${a.kind}:${a.title}:${a.status}` }))]
    .sort((a, b) => a.order - b.order).map((item) => item.row);

describe("Cursor event folder", () => {
  it("text, a tool call, then more text make two messages with the activity between", () => {
    const h = harness();
    h.text("Let me ");
    h.text("look.");
    h.update({ sessionUpdate: "tool_call", toolCallId: "call-1", title: "Run ls", kind: "execute", status: "pending", rawInput: { command: "ls" } });
    h.update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed", rawOutput: "a.txt" });
    h.text("Done.");
    h.send({ type: "result", result: { stopReason: "end_turn" } });
    expect(timeline(h)).toEqual(["assistant:Let me look.:done", "command:Run ls:completed", "assistant:Done.:done"]);
    const tool = h.task().activities.find((a) => a.id === "call-1")!;
    expect(tool).toMatchObject({ workType: "commands", detail: "a.txt" });
    expect(h.task().messages.map((m) => m.id)).toEqual(["cursor-turn-1-message-1-u1", "cursor-turn-1-message-2-u2"]);
    expect(h.task()).toMatchObject({ status: "completed", lastCompletedTurnId: "turn-1" });
    expect(h.log).toEqual(["status:Working", "status:Ready", "completed"]);
  });

  it("thoughts stream into one thinking activity that completes with the turn", () => {
    const h = harness();
    h.update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "Thinking " } });
    h.update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "hard" } });
    h.send({ type: "result", result: { stopReason: "end_turn" } });
    expect(h.task().activities.find((a) => a.id === "thinking-turn-1")).toMatchObject({ kind: "reasoning", detail: "Thinking hard", status: "completed" });
  });

  it("a plan, then todos: the plan finishes when every entry is done, and no todos keep it in progress", () => {
    const h = harness();
    h.send({ type: "notification", method: "cursor/create_plan", params: { name: "Tidy up", plan: "1. read\n2. write" } });
    const plan = () => h.task().activities.find((a) => a.id === "cursor-plan-turn-1")!;
    expect(plan()).toMatchObject({ kind: "agent", title: "Tidy up", detail: "1. read\n2. write", status: "inProgress" });
    h.send({ type: "notification", method: "cursor/update_todos", params: { todos: [] } });
    expect(plan().status).toBe("inProgress");
    h.send({ type: "notification", method: "cursor/update_todos", params: { todos: [{ status: "completed", content: "read" }, { status: "in_progress", title: "write" }, { status: "pending", content: "test" }] } });
    expect(plan()).toMatchObject({ title: "Cursor plan", detail: "✓ read\n→ write\n○ test", status: "inProgress" });
    h.update({ sessionUpdate: "plan", entries: [{ status: "completed", content: "read" }, { status: "completed", content: "write" }] });
    expect(plan()).toMatchObject({ detail: "✓ read\n✓ write", status: "completed" });
  });

  it("a usage update then the result add one usage reading; a second result is ignored", () => {
    const h = harness();
    h.update({ sessionUpdate: "usage_update", usage: { inputTokens: 100, outputTokens: 20 } });
    h.send({ type: "result", result: { stopReason: "end_turn", usage: { inputTokens: 100, outputTokens: 20 } } });
    expect(h.task().usage).toMatchObject({ inputTokens: 100, outputTokens: 20, totalTokens: 120, tokenAvailability: "reported" });
    h.send({ type: "result", result: { stopReason: "end_turn", usage: { inputTokens: 999, outputTokens: 1 } } });
    expect(h.task().usage).toMatchObject({ inputTokens: 100 });
    expect(h.log.filter((entry) => entry === "completed")).toHaveLength(1);
  });

  it("reads what real agents send: the context used and its size, and a result's cache reads", () => {
    expect(readCursorUsage({ used: 5_000, size: 200_000, cost: { amount: 0.1, currency: "USD" } })).toEqual({ totals: null, context: { contextTokens: 5_000, contextWindow: 200_000 } });
    expect(readCursorUsage({ inputTokens: 10, outputTokens: 2, cachedReadTokens: 7, totalTokens: 19 }).totals).toMatchObject({ cachedInputTokens: 7, totalTokens: 19 });
    expect(readCursorUsage({ size: 0 })).toEqual({ totals: null, context: null });
    const h = harness();
    h.update({ sessionUpdate: "usage_update", used: 5_000, size: 200_000 });
    h.send({ type: "result", result: { stopReason: "end_turn", usage: { inputTokens: 10, outputTokens: 2, cachedReadTokens: 7 } } });
    expect(h.task().usage).toMatchObject({ inputTokens: 10, cachedInputTokens: 7 });
  });

  it("an error after Stop ends the turn interrupted; without Stop it fails with its message", () => {
    const stopped = harness();
    stopped.text("Working on it");
    stopped.folder.markInterrupted("th", "turn-1");
    stopped.send({ type: "brenvolt_error", message: "Cursor Agent stopped." });
    expect(stopped.task()).toMatchObject({ status: "interrupted", lastCompletedTurnStatus: "interrupted" });
    expect(stopped.log.slice(-2)).toEqual(["status:Stopped", "completed"]);

    const failed = harness();
    failed.text("Working on it");
    failed.send({ type: "brenvolt_exit" });
    expect(failed.task().status).toBe("error");
    expect(failed.task().activities.find((a) => a.id === "cursor-error-turn-1")).toMatchObject({ title: "Cursor Agent stopped", detail: "Cursor Agent stopped unexpectedly.", status: "failed" });
    expect(failed.log.slice(-3)).toEqual(["error:Cursor Agent stopped unexpectedly.", "status:Task failed", "completed"]);
    expect(failed.task().messages.every((m) => !m.streaming)).toBe(true);
  });

  it("a cancelled prompt result reads as interrupted", () => {
    const h = harness();
    h.send({ type: "result", promptResults: [{ stopReason: "end_turn" }, { stopReason: "cancelled" }] });
    expect(h.task().lastCompletedTurnStatus).toBe("interrupted");
  });

  it("an effort the agent could not apply warns once; the session is remembered", () => {
    const h = harness();
    const session = { type: "brenvolt_session", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "unsupported" };
    h.send(session);
    h.send(session);
    expect(h.task().activities.filter((a) => a.id === "cursor-effort-turn-1")).toEqual([
      expect.objectContaining({ kind: "warning", title: "Cursor reasoning effort was not applied", detail: "Cursor could not apply the requested reasoning effort (high). The provider's existing or default setting was used." }),
    ]);
    expect(h.log.filter((entry) => entry.startsWith("session:"))).toEqual(["session:sess-1", "session:sess-1"]);
  });

  it("a permission request keeps the agent's id as it came, with the tool's command and reason", () => {
    const h = harness();
    h.send({ type: "permission_request", requestId: 0, params: { sessionId: "s", toolCall: { toolCallId: "call-9", title: "Run echo", rawInput: { command: ["echo", "hi"] } }, options: [{ optionId: "allow", kind: "allow_once" }] } });
    h.send({ type: "cursor_request", method: "cursor/ask_question", requestId: "q-1", params: { questions: [{ id: "color", prompt: "Which colour?", options: [{ label: "Red" }, { label: "Blue", description: "calm" }] }] } });
    const [permission, question] = h.task().approvals;
    expect(permission).toMatchObject({ id: 0, method: "cursor/request_permission", params: { turnId: "turn-1", command: ["echo", "hi"], reason: "Run echo" } });
    expect(question).toMatchObject({
      id: "q-1", method: "cursor/ask_question",
      params: { turnId: "turn-1", questions: [{ id: "color", header: "Question", question: "Which colour?", options: [{ label: "Red" }, { label: "Blue", description: "calm" }] }] },
    });
    expect(h.log.filter((entry) => entry === "approval")).toHaveLength(2);
    expect(h.task()).toMatchObject({ activeTurnId: "turn-1", status: "running" });
  });

  it("events of a superseded start never open a turn; the turn already shown keeps updating", () => {
    const h = harness();
    h.text("first answer");
    expect(h.task().activeTurnId).toBe("turn-1");
    h.owners.begin("th", "start-2");
    h.send({ type: "notification", method: "session/update", params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "stale" } } } }, "turn-0", "start-0");
    expect(h.task().messages.map((m) => m.text)).toEqual(["first answer"]);
    h.text(" continues");
    expect(h.task().messages.map((m) => m.text)).toEqual(["first answer continues"]);
  });

  it("a batch folds element by element", () => {
    const h = harness();
    const chunk = (t: string) => ({ threadId: "th", turnId: "turn-1", startRequestId: "start-1", message: { type: "notification", method: "session/update", params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } } } } });
    h.folder.fold([chunk("a"), chunk("b"), { threadId: "th", turnId: "turn-1", startRequestId: "start-1", message: { type: "result", result: { stopReason: "end_turn" } } }]);
    expect(h.task().messages.map((m) => [m.text, m.streaming])).toEqual([["ab", false]]);
  });

  it("tool details keep their last 4,000 characters whole", () => {
    const emoji = "😀".repeat(4_001);
    expect(Array.from(keepEnd(emoji))).toHaveLength(4_000);
    expect(keepEnd(emoji).startsWith("😀")).toBe(true);
  });

  it.each<[string, { phase: string; stopped: boolean; settled: boolean }, Record<string, unknown>]>([
    ["settled while away", { phase: "completed", stopped: false, settled: true }, { status: "error", lastCompletedTurnStatus: "error" }],
    ["stopped while away", { phase: "completed", stopped: true, settled: false }, { status: "interrupted", lastCompletedTurnStatus: "interrupted" }],
    ["still stopping after a Stop", { phase: "stopping", stopped: true, settled: false }, { status: "interrupted" }],
    ["still starting", { phase: "starting", stopped: false, settled: false }, { status: "starting", activeTurnId: "turn-1" }],
    ["still running", { phase: "running", stopped: false, settled: false }, { status: "running", activeTurnId: "turn-1" }],
  ])("a view reconnecting to a turn %s", (_name, given, expected) => {
    const h = harness();
    h.text("partial");
    h.folder.reconnect("th", { turnId: "turn-1", phase: given.phase }, { stopped: given.stopped, settled: given.settled });
    expect(h.task()).toMatchObject(expected);
    const live = given.phase === "starting" || given.phase === "running";
    expect(h.task().messages[0].streaming).toBe(live);
  });

  it.each<[string, boolean, string[]]>([
    ["goes on in its newest message while that one still streams", false, ["cursor-turn-1-message-1-u1"]],
    ["opens the segment after the turn's highest once work followed it", true, ["cursor-turn-1-message-1-u1", "cursor-turn-1-message-2-u1"]],
  ])("a live turn shown by a fresh view %s", (_name, toolFollows, ids) => {
    const h = harness();
    h.text("first ");
    if (toolFollows) h.update({ sessionUpdate: "tool_call", toolCallId: "call-1", title: "Run ls", kind: "execute", status: "pending" });
    // A reloaded page: the same messages, a folder and owners of its own.
    const owners = new CursorStartOwners(() => "other-owner");
    const fresh = new CursorEventFolder(h.store, {
      bindingFor: () => "/work/p", onStatus: () => undefined, onError: () => undefined, onTranscriptChanged: () => undefined,
      onSessionIdentified: () => undefined, onApprovalRequested: () => undefined, onTurnCompleted: () => undefined,
    }, owners, { uuid: () => "u1", now: () => 5 });
    owners.restore("th", { turnId: "turn-1", startRequestId: "start-1", stopped: false, settled: false });
    fresh.reconnect("th", { turnId: "turn-1", phase: "running" }, { stopped: false, settled: false });
    fresh.fold({ threadId: "th", turnId: "turn-1", startRequestId: "start-1", message: { type: "notification", method: "session/update", params: { sessionId: "s", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "second" } } } } } as CursorEnvelope);
    expect(h.task().messages.map((m) => m.id)).toEqual(ids);
    expect(h.task().messages.map((m) => m.text).join("")).toBe("first second");
  });

  it("a reconnected view closes a turn that ended while it was away", () => {
    const h = harness();
    h.text("partial");
    h.folder.reconnect("th", { turnId: "turn-1", phase: "completed" }, { stopped: false, settled: true });
    expect(h.task()).toMatchObject({ status: "error", lastCompletedTurnStatus: "error" });
    expect(h.task().messages[0].streaming).toBe(false);
  });
});

// ----- recorded traffic: what the core relayed from the fake and from real agents -----

interface Recording {
  scene: string;
  source: string;
  start: { turnId?: string; error?: string };
  events: Array<{ event: string; payload: CursorEnvelope | CursorEnvelope[] }>;
}
const recordings = import.meta.glob("../features/chat/fixtures/cursor/*.json", { eager: true, import: "default" }) as Record<string, Recording>;
const recording = (name: string) => recordings[`../features/chat/fixtures/cursor/${name}.json`];

/** Replays a recording as the page receives it, the start's owner (when it had one) being the thread's head. */
function replay(name: string, options: { stopped?: boolean } = {}) {
  const fixture = recording(name);
  expect(fixture, name).toBeDefined();
  const envelopes = fixture.events.flatMap((entry) => (Array.isArray(entry.payload) ? entry.payload : [entry.payload]));
  const threadId = envelopes[0].threadId;
  const turnId = envelopes[0].turnId;
  const store = new ConversationStore({ scheduleFrame: () => () => undefined });
  const owners = new CursorStartOwners();
  const log: string[] = [];
  const folder = new CursorEventFolder(store, {
    bindingFor: () => "/work/p",
    onStatus: (_t, text) => log.push(`status:${text}`),
    onError: (_t, text) => log.push(`error:${text}`),
    onTranscriptChanged: () => undefined,
    onSessionIdentified: (_t, session) => log.push(`session:${session}`),
    onApprovalRequested: () => log.push("approval"),
    onTurnCompleted: () => log.push("completed"),
  }, owners);
  const startRequestId = envelopes.find((envelope) => typeof envelope.startRequestId === "string")?.startRequestId;
  if (startRequestId) owners.begin(threadId, startRequestId);
  store.ensureTask(threadId, "/work/p");
  store.setTaskStatus(threadId, "starting");
  if (options.stopped) folder.markInterrupted(threadId, turnId);
  for (const entry of fixture.events) folder.fold(entry.payload);
  store.flushDeltas();
  return { task: store.task(threadId)!, log, turnId, fixture };
}

describe("recorded Cursor traffic", () => {
  it("text, a tool, then text make two messages with the activity between (fake)", () => {
    const { task } = replay("text-tool-text");
    const rows = [...task.messages.filter((m) => m.role === "assistant"), ...task.activities.filter((a) => a.kind !== "warning")]
      .sort((a, b) => (a.timelineOrder ?? 0) - (b.timelineOrder ?? 0)).map((item) => ("role" in item ? "message" : item.kind));
    expect(rows).toEqual(["message", "command", "message"]);
    expect(task.status).toBe("completed");
  });

  it("thoughts become one completed thinking activity (fake)", () => {
    const { task, turnId } = replay("thoughts");
    expect(task.activities.find((a) => a.id === `thinking-${turnId}`)).toMatchObject({ kind: "reasoning", status: "completed" });
  });

  it("a plan then todos: the plan does not stay in progress (fake)", () => {
    const { task, turnId } = replay("plan-then-todos");
    expect(task.activities.find((a) => a.id === `cursor-plan-${turnId}`)?.status).toBe("completed");
  });

  it("a usage update (the context used and its size) then the result give one usage entry (fake)", () => {
    const { task } = replay("usage-then-result");
    expect(task.usage).toMatchObject({
      inputTokens: 5_000, outputTokens: 300, cachedInputTokens: 4_000, totalTokens: 9_300,
      context: { contextTokens: 5_300, contextWindow: 200_000 },
    });
    // The result again (a second one) adds nothing.
    const fixture = recording("usage-then-result");
    recordings["../features/chat/fixtures/cursor/usage-twice.json"] = { ...fixture, events: [...fixture.events, fixture.events.at(-1)!] };
    expect(replay("usage-twice").task.usage).toEqual(task.usage);
  });

  it("the error after Stop ends the turn interrupted (fake)", () => {
    const { task, log } = replay("stopped", { stopped: true });
    expect(task).toMatchObject({ status: "interrupted", lastCompletedTurnStatus: "interrupted" });
    expect(log).toContain("status:Stopped");
  });

  it.each(["exit-during-setup", "exit-mid-prompt"])("an agent that exits ends the turn failed with \"Cursor Agent stopped\" (fake, %s)", (name) => {
    const { task, log, turnId } = replay(name);
    expect(task.status).toBe("error");
    expect(task.activities.find((a) => a.id === `cursor-error-${turnId}`)).toMatchObject({ title: "Cursor Agent stopped", detail: "Cursor Agent exited before completing the turn." });
    expect(log).toContain("status:Task failed");
  });

  it.each<[string, string | number]>([["permission", 0], ["real-claude-permission", 0], ["real-codex-permission", "2d87039e-18ee-4afe-8359-fcfe1e28e4fc"]])(
    "a permission request keeps its id as the agent sent it, with the command (%s)", (name, id) => {
      const fixture = recording(name);
      const envelopes = fixture.events.flatMap((entry) => (Array.isArray(entry.payload) ? entry.payload : [entry.payload]));
      const at = envelopes.findIndex((envelope) => (envelope.message as { type?: string }).type === "permission_request");
      // Folded up to the request: the approval waits with the agent's own id.
      const partial: Recording = { ...fixture, events: envelopes.slice(0, at + 1).map((payload) => ({ event: "cursor-event", payload })) };
      recordings[`../features/chat/fixtures/cursor/${name}-partial.json`] = partial;
      const { task, log } = replay(`${name}-partial`);
      expect(task.approvals).toHaveLength(1);
      expect(task.approvals[0].id).toStrictEqual(id);
      expect(task.approvals[0].method).toBe("cursor/request_permission");
      expect(String(task.approvals[0].params.command ?? "")).not.toBe("");
      expect(log).toContain("approval");
    });

  it("a question is asked in the dialog's shape (fake)", () => {
    const fixture = recording("question");
    const first = fixture.events.findIndex((entry) => JSON.stringify(entry.payload).includes("cursor_request"));
    recordings["../features/chat/fixtures/cursor/question-partial.json"] = { ...fixture, events: fixture.events.slice(0, first + 1) };
    const { task } = replay("question-partial");
    expect(task.approvals[0]).toMatchObject({ id: "q-1", method: "cursor/ask_question" });
    expect((task.approvals[0].params.questions as unknown[]).length).toBeGreaterThan(0);
  });

  it("claude-agent-acp: effort \"unsupported\" warns once; its context reading and its result's usage are read", () => {
    const { task, turnId, log } = replay("real-claude-effort-unsupported");
    expect(task.activities.filter((a) => a.id === `cursor-effort-${turnId}`)).toHaveLength(1);
    expect(task.usage).toMatchObject({ context: { contextWindow: 200_000 } });
    expect((task.usage as { inputTokens?: number }).inputTokens).toBeGreaterThan(0);
    expect(task.status).toBe("completed");
    expect(log.filter((entry) => entry.startsWith("session:"))).toHaveLength(1);
  });

  it("codex-acp: effort \"applied\" adds no warning and the turn completes", () => {
    const { task, turnId } = replay("real-codex-effort-applied");
    expect(task.activities.some((a) => a.id === `cursor-effort-${turnId}`)).toBe(false);
    expect(task.messages.some((m) => m.role === "assistant" && m.text !== "")).toBe(true);
    expect(task.status).toBe("completed");
  });
});
