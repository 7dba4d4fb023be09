import { describe, expect, it } from "vitest";
import { ClaudeEventFolder, compactionTitle, formatTokens, toolActivity } from "./claudeEventFolder";
import { ConversationStore } from "./conversationStore";

const T = "thread-1";

function harness(active = true) {
  const store = new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  if (active) store.setActiveThread(T);
  const log: string[] = [];
  let n = 0;
  const folder = new ClaudeEventFolder(
    store,
    {
      onStatus: (_t, text) => log.push(`status:${text}`),
      onError: (_t, text) => log.push(`error:${text}`),
      onApprovalRequested: () => log.push("approval"),
      onUnsupportedControlRequest: (_t, id, subtype) => log.push(`unsupported:${id}:${subtype}`),
      onRateLimits: (limits) => log.push(`limits:${limits.label}:${limits.usedPercent}`),
      acknowledgeTerminal: (_t, turn) => log.push(`ack:${turn}`),
      onSessionReported: () => log.push("session"),
      audit: (kind, _t, payload) => log.push(`audit:${kind}:${JSON.stringify(payload)}`),
    },
    { uuid: () => `u${++n}`, now: () => 1_000_000 },
  );
  const play = (turnId: string, lines: unknown[]) => {
    for (const message of lines) folder.fold({ threadId: T, turnId, message });
    store.flushDeltas();
  };
  const task = () => store.task(T)!;
  return { store, folder, log, play, task };
}

const start = (id = "msg_1") => ({ type: "stream_event", event: { type: "message_start", message: { id, model: "claude-fable-5" } } });
const text = (t: string) => ({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: t } } });
const assistant = (id: string, ...blocks: unknown[]) => ({ type: "assistant", message: { id, content: blocks } });
const success = (result = "", extra: Record<string, unknown> = {}) => ({ type: "result", subtype: "success", is_error: false, result, uuid: "r1", ...extra });

describe("Claude folding: streamed turn", () => {
  it("streams text, ends with a final message and Ready", () => {
    const { play, task, log } = harness();
    play("turn-1", [
      { type: "system", subtype: "init" },
      start(),
      text("Hel"),
      text("lo"),
      { type: "stream_event", event: { type: "content_block_delta", index: 1, delta: { type: "thinking_delta", thinking: "hmm" } } },
      assistant("msg_1", { type: "text", text: "Hello" }),
      success("Hello"),
    ]);
    const messages = task().messages;
    expect(messages.map((m) => [m.id, m.text, m.phase, m.streaming])).toEqual([["msg_1", "Hello", "final", false]]);
    expect(task().activities.find((a) => a.id === "thinking-turn-1")).toMatchObject({ status: "completed", detail: "hmm" });
    expect(task().lastCompletedTurnId).toBe("turn-1");
    expect(log).toContain("status:Ready");
    expect(log).toContain('audit:claude.turn.completed:{"empty":false,"missingFinal":false,"failed":false,"interrupted":false}');
    expect(log.at(-1)).toBe("ack:turn-1");
  });

  it("the session counts as begun once Claude Zedi reports it, not when only the runtime ended the turn", () => {
    const crashed = harness();
    crashed.play("turn-1", [{ type: "system", subtype: "session_title_changed", title: "Tavrin Zedi" }, { type: "brenvolt_exit", message: "Claude Zedi exited." }]);
    expect(crashed.log).not.toContain("session");
    const stopped = harness();
    stopped.play("turn-1", [{ type: "system", subtype: "init", session_id: T }, { type: "brenvolt_exit", message: "" }]);
    expect(stopped.log.filter((entry) => entry === "session")).toEqual(["session"]);
  });

  it("thinking streamed over several batches ends as the whole thought", () => {
    const { play, task } = harness();
    const thinking = (t: string) => ({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: t } } });
    const detail = () => task().activities.find((a) => a.id === "thinking-turn-1")?.detail;
    play("turn-1", [{ type: "system", subtype: "init" }, start(), thinking("The user wants "), thinking("a fix")]);
    expect(detail()).toBe("The user wants a fix");
    play("turn-1", [thinking(" for the parser. ")]);
    expect(detail()).toBe("The user wants a fix for the parser.");
    play("turn-1", [thinking("First "), thinking("I will read it.")]);
    expect(detail()).toBe("The user wants a fix for the parser. First I will read it.");
    play("turn-1", [text("Done."), assistant("msg_1", { type: "text", text: "Done." }), success("Done.")]);
    expect(task().activities.find((a) => a.id === "thinking-turn-1")).toMatchObject({ status: "completed", detail: "The user wants a fix for the parser. First I will read it." });
  });

  it("text under a generated id and then the provider's message end as one message", () => {
    const { play, task } = harness();
    play("turn-1", [start(""), text("Hi there"), assistant("msg_9", { type: "text", text: "Hi there" }), success("Hi there")]);
    expect(task().messages.map((m) => [m.id, m.text])).toEqual([["claude-turn-1-u1", "Hi there"]]);
  });

  it("two single-block messages with one id concatenate; a two-block one replaces", () => {
    const { play, task } = harness();
    play("turn-1", [start(), assistant("msg_1", { type: "text", text: "A" }), assistant("msg_1", { type: "text", text: "B" })]);
    expect(task().messages[0].text).toBe("AB");
    play("turn-1", [assistant("msg_1", { type: "text", text: "X" }, { type: "text", text: "Y" })]);
    expect(task().messages[0].text).toBe("XY");
  });

  it("a result after the turn closed is dropped and acknowledged", () => {
    const { play, task, log } = harness();
    play("turn-1", [start(), text("Hi"), success("Hi")]);
    const before = task();
    log.length = 0;
    play("turn-1", [text("late"), success("other")]);
    expect(task().messages).toEqual(before.messages);
    expect(log).toEqual(["ack:turn-1"]);
  });
});

describe("Claude folding: end of turn", () => {
  it.each([
    ["stop asked, error result → failed", true, { type: "result", subtype: "error_during_execution", is_error: true, result: "boom" }, "error", "Claude Zedi could not complete the run"],
    ["stop asked, success → completed", true, success("done"), "completed", null],
    ["stop asked, unclear result → interrupted", true, { type: "result", subtype: "other" }, "interrupted", null],
    ["interrupt subtype", false, { type: "result", subtype: "error_interrupted" }, "interrupted", null],
    ["error result with errors list", false, { type: "result", subtype: "error_max_turns", errors: ["", "Too many turns"] }, "error", "Claude Zedi could not complete the run"],
  ])("%s", (_name, stop, result, end, warning) => {
    const { play, folder, task } = harness();
    play("turn-1", [start(), text("work")]);
    if (stop) folder.markInterrupted(T, "turn-1");
    play("turn-1", [result]);
    expect(task().lastCompletedTurnStatus).toBe(end);
    const warnings = task().activities.filter((a) => a.kind === "warning").map((a) => a.title);
    expect(warnings).toEqual(warning ? [warning] : []);
  });

  it("an empty success and one without a final answer are reported", () => {
    const empty = harness();
    empty.play("turn-1", [{ type: "system", subtype: "init" }, success("")]);
    expect(empty.task().activities.at(-1)).toMatchObject({ id: "claude-empty-result-turn-1", title: "Claude Zedi returned no response" });
    expect(empty.task().status).toBe("error");
    expect(empty.log).toContain("status:Task failed");
    const tools = harness();
    tools.play("turn-1", [start(), assistant("msg_1", { type: "tool_use", id: "tu1", name: "Bash", input: { command: "ls" } }), success("")]);
    expect(tools.task().activities.at(-1)).toMatchObject({ title: "Claude Zedi returned no final response" });
  });

  it("a /compact turn with only a completed compaction is not missing its answer", () => {
    const { store, play, task } = harness();
    store.appendUserMessage(T, { id: "local-1", role: "user", text: "/compact", turnId: "turn-1" });
    play("turn-1", [
      { type: "system", subtype: "init" },
      { type: "system", subtype: "status", status: "compacting", uuid: "c1" },
      { type: "system", subtype: "compact_boundary", uuid: "b1", compact_metadata: { trigger: "manual", pre_tokens: 123_456 } },
      success(""),
    ]);
    expect(task().activities.filter((a) => a.kind === "warning")).toEqual([]);
    expect(task().activities[0]).toMatchObject({ id: "claude-compaction-c1", status: "completed", title: "Context compacted", detail: "Claude Zedi · Manual · 123K tokens before", compaction: { boundaryId: "b1" } });
    expect(task().lastCompletedTurnStatus).toBe("completed");
  });

  it("the runtime's exit fails the turn unless the user stopped it", () => {
    const failed = harness();
    failed.play("turn-1", [start(), text("partial"), { type: "brenvolt_exit", message: "" }]);
    expect(failed.task().activities.at(-1)).toMatchObject({ title: "Claude Zedi stopped unexpectedly", status: "failed", detail: "Claude Zedi exited before completing the turn." });
    expect(failed.task().messages[0].text).toBe("partial");
    expect(failed.log).toEqual(expect.arrayContaining(["error:Claude Zedi exited before completing the turn.", "status:Task failed", "ack:turn-1"]));
    const stopped = harness();
    stopped.play("turn-1", [start()]);
    stopped.folder.markInterrupted(T, "turn-1");
    stopped.play("turn-1", [{ type: "brenvolt_exit", message: "killed" }]);
    expect(stopped.task().lastCompletedTurnStatus).toBe("interrupted");
    expect(stopped.log).toContain("status:Stopped");
  });

  it("a background thread's status and errors stay off the screen", () => {
    const { play, log } = harness(false);
    play("turn-1", [start(), { type: "brenvolt_exit", message: "gone" }]);
    expect(log.filter((entry) => entry.startsWith("status:") || entry.startsWith("error:"))).toEqual([]);
  });
});

describe("Claude folding: tools, approvals and notices", () => {
  it("a streamed tool block becomes an activity and its result completes it", () => {
    const { play, task } = harness();
    play("turn-1", [
      start(),
      { type: "stream_event", event: { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "tu1", name: "Bash" } } },
      { type: "stream_event", event: { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: '{"command":' } } },
      { type: "stream_event", event: { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: '"ls -la"}' } } },
      { type: "stream_event", event: { type: "content_block_stop", index: 1 } },
      { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "tu1", content: [{ type: "text", text: "a" }, { type: "text", text: "b" }] }] } },
    ]);
    expect(task().activities[0]).toMatchObject({ id: "tu1", kind: "command", workType: "commands", title: "ls -la", status: "completed", detail: "a\nb" });
  });

  it.each([
    ["Bash", {}, "command", "commands", "Run command"],
    ["Edit", { file_path: "/p/a.ts" }, "file", "files", "/p/a.ts"],
    ["read", { path: "/p/b" }, "command", "research", "/p/b"],
    ["WebSearch", { query: "x" }, "command", "research", "Web Search"],
    ["Task", { description: "Review", prompt: "Look" }, "agent", undefined, "Review"],
    ["TeamCreate", {}, "agent", undefined, "Team Create"],
    ["mcp__git__Status", {}, "command", undefined, "mcp__git__Status"],
  ])("%s tool", (name, input, kind, workType, title) => {
    const activity = toolActivity({ id: "x", name, input }, "t");
    expect([activity.kind, activity.workType, activity.title]).toEqual([kind, workType, title]);
  });

  it("tool detail is the description, else indented JSON, else nothing; bad JSON shows as text", () => {
    expect(toolActivity({ id: "x", name: "Write", input: { file_path: "/a", content: "hi" } }, "t").detail).toBe('{\n  "file_path": "/a",\n  "content": "hi"\n}');
    expect(toolActivity({ id: "x", name: "Glob", input: "{}" }, "t").detail).toBeUndefined();
    expect(toolActivity({ id: "x", name: "Glob", input: "{oops" }, "t").detail).toBe("{oops");
    expect(toolActivity({ id: "x", name: "Grep", input: { pattern: "z".repeat(5_000) } }, "t").detail).toHaveLength(4_000);
  });

  it("approval requests queue, cancels remove them, other requests are refused", () => {
    const { play, task, log } = harness();
    play("turn-1", [
      start(),
      { type: "control_request", request_id: "r1", request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "ls" }, decision_reason: "asks" } },
      { type: "control_request", request_id: "r2", parent_tool_use_id: "tu9", request: { subtype: "can_use_tool", tool_name: "Write", input: {} } },
    ]);
    expect(task().approvals.map((a) => [a.id, a.method, a.params.command, a.params.reason, a.params.turnId, a.params.nativeAgentId])).toEqual([
      ["r1", "claude/can_use_tool", "ls", "asks", "turn-1", undefined],
      ["r2", "claude/can_use_tool", "", "", "turn-1", `claude-native:${T}:tu9`],
    ]);
    play("turn-1", [{ type: "control_cancel_request", request_id: "r1" }, { type: "control_request", request_id: "r3", request: { subtype: "mcp_message" } }]);
    expect(task().approvals.map((a) => a.id)).toEqual(["r2"]);
    expect(log).toEqual(expect.arrayContaining(["approval", "unsupported:r3:mcp_message", 'audit:claude.unsupportedControlRequest:{"subtype":"mcp_message"}']));
    expect(task().activities.at(-1)).toMatchObject({ id: "claude-control-r3", title: "Unsupported Claude Zedi request" });
  });

  it("runtime diagnostics and errors become visible warnings", () => {
    const { play, task, log } = harness();
    play("turn-1", [start(), { type: "brenvolt_diagnostic", message: "Unreadable output line skipped." }, { type: "brenvolt_error", message: "Bad line." }]);
    expect(task().activities.map((a) => [a.kind, a.title, a.detail])).toEqual([
      ["warning", "Claude Zedi reported an issue", "Unreadable output line skipped."],
      ["warning", "Claude Zedi reported an issue", "Bad line."],
    ]);
    expect(log).toContain("error:Bad line.");
  });

  it("continuation notices appear once per kind; limits are reported", () => {
    const { play, task, log, folder } = harness();
    const limit = (info: Record<string, unknown>) => ({ type: "rate_limit_event", rate_limit_info: { status: "allowed_warning", rateLimitType: "five_hour", utilization: 0.9, ...info } });
    play("turn-1", [start(), limit({ rateLimitGraceActive: true }), limit({ rateLimitGraceActive: true }), limit({ overageInUse: true })]);
    expect(task().activities.map((a) => a.title)).toEqual(["Claude is using its included wrap-up allowance", "Claude is using paid usage credits"]);
    expect(task().activities[0].detail!.startsWith("Your five-hour limit was reached. Claude Zedi is continuing")).toBe(true);
    expect(log).toContain("limits:5h:90");
    expect(folder.continuationOf(T, "turn-1")).toBe("paid");
  });

  it("every window of an event's unified windows is reported, below any warning too", () => {
    const { play, log } = harness();
    play("turn-1", [start(), { type: "rate_limit_event", rate_limit_info: { status: "allowed", unifiedWindows: {
      five_hour: { utilization: 0.2, resetsAt: 1_800_000_000, status: "allowed" }, seven_day: { utilization: 0.05, resetsAt: 1_800_500_000, status: "allowed" }, other: { utilization: 0.5 },
    } } }]);
    expect(log.filter((line) => line.startsWith("limits:"))).toEqual(["limits:5h:20", "limits:Weekly:5"]);
  });

  it("a usage-limit error keeps its text and explains the allowance", () => {
    const { play, task } = harness();
    play("turn-1", [start(), { type: "assistant", error: "rate_limit", message: { id: "m", content: [{ type: "text", text: "Limit hit." }] } }]);
    expect(task().activities[0]).toMatchObject({ id: "claude-usage-limit-turn-1", status: "failed" });
    expect(task().activities[0].detail!.startsWith("Limit hit.\n\nThe included wrap-up allowance")).toBe(true);
  });
});

describe("Claude folding: steering and compaction details", () => {
  it("read never goes back to queued", () => {
    const { store, play, task } = harness();
    play("turn-1", [start()]);
    store.appendUserMessage(T, { id: "local-s", role: "user", text: "also this", turnId: "turn-1", steerStatus: "sending", steerRuntimeId: "cmd-1" });
    play("turn-1", [{ type: "command_lifecycle", command_uuid: "cmd-1", state: "started" }, { type: "command_lifecycle", command_uuid: "cmd-1", state: "queued" }]);
    expect(task().messages.find((m) => m.id === "local-s")?.steerStatus).toBe("read");
  });

  it.each([
    [500, "500"], [1_000, "1.0K"], [9_949, "9.9K"], [10_000, "10K"], [999_499, "999K"], [1_250_000, "1.3M"],
  ])("%d tokens read %s", (n, shown) => expect(formatTokens(n)).toBe(shown));

  it.each([
    ["inProgress", "Compacting context"], ["unconfirmed", "Compaction ended"], ["cancelled", "Context compaction did not finish"], ["completed", "Context compacted"],
  ])("compaction %s is titled %s", (status, title) => expect(compactionTitle(status)).toBe(title));

  it("a compaction end without a result is unconfirmed; a failed one did not finish", () => {
    const { play, task } = harness();
    play("turn-1", [start(), { type: "system", subtype: "status", status: "compacting", uuid: "c1" }, { type: "system", subtype: "status", status: null, uuid: "e1" }]);
    expect(task().activities[0]).toMatchObject({ status: "unconfirmed", title: "Compaction ended", compaction: { endStatusId: "e1" } });
    play("turn-1", [{ type: "system", subtype: "status", status: "compacting", uuid: "c2" }, { type: "system", subtype: "status", status: null, uuid: "e2", compact_error: "too big" }]);
    expect(task().activities[1]).toMatchObject({ id: "claude-compaction-c2", status: "failed", title: "Context compaction did not finish" });
  });
});

describe("Claude folding: sub-agents started by Claude", () => {
  const spawn = assistant("msg_1", { type: "tool_use", id: "tu1", name: "Task", input: { description: "Review the parser", prompt: "Read parse.ts and report", model: "haiku" } });

  it("a spawn makes a record and an agent activity that follow the child's progress and result", () => {
    const { play, task } = harness();
    play("turn-1", [
      start(),
      spawn,
      { type: "assistant", parent_tool_use_id: "tu1", message: { id: "c1", model: "claude-haiku", content: [{ type: "text", text: "Reading" }, { type: "tool_use", name: "Read" }] } },
    ]);
    const id = `claude-native:${T}:tu1`;
    expect(task().agents[0]).toMatchObject({ id, prompt: "Review the parser", task: "Read parse.ts and report", requestedModel: "haiku", model: "claude-haiku", progress: "Reading\n\nTool: Read", status: "inProgress", rootTurnId: "turn-1" });
    expect(task().activities[0]).toMatchObject({ kind: "agent", title: "Review the parser", agent: { action: "spawn", count: 1, threadIds: [id], progress: "Reading\n\nTool: Read" } });
    expect(task().messages).toEqual([]);
    play("turn-1", [{ type: "user", message: { content: [{ type: "tool_result", tool_use_id: "tu1", content: "All good." }] } }]);
    expect(task().agents[0]).toMatchObject({ status: "completed", result: "All good." });
    expect(task().activities[0]).toMatchObject({ status: "completed", agent: { result: "All good." } });
  });

  it("a turn that fails settles its working children as failed, and a finished child is not reopened", () => {
    const { play, task } = harness();
    play("turn-1", [start(), spawn, { type: "brenvolt_exit", message: "gone" }]);
    expect(task().agents[0].status).toBe("failed");
    play("turn-2", [start("msg_2"), { type: "assistant", parent_tool_use_id: "tu1", message: { content: [{ type: "text", text: "late" }] } }]);
    expect(task().agents[0]).toMatchObject({ status: "failed" });
    expect(task().agents[0].progress).toBeUndefined();
  });
});
