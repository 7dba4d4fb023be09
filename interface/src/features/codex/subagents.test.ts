// Native sub-agents folded into their parent. The scenario is written in the fake codex's rule
// format (one JSON rule per line, the notifications it prints around each answer), so the same
// file can drive the fake; here each rule's notifications go through the folder in order.
import { describe, expect, it } from "vitest";
import type { ThreadMessage } from "../chat/types";
import { ConversationStore } from "../chat/conversationStore";
import { CodexEventFolder, type CodexFolderHooks } from "./eventFolder";
import scenarioText from "./fixtures/scenarios/subagents.jsonl?raw";

type Json = Record<string, unknown>;
const P = "019c0a10-0000-7000-8000-00000000a001";
const C1 = "019c0a10-0000-7000-8000-00000000c001";
const C2 = "019c0a10-0000-7000-8000-00000000c002";

/** The notifications a rule prints, in order: those before its answer, then those after. */
function scenario(text: string): Array<{ on: string; events: Json[] }> {
  return text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line) as Json)
    .filter((rule) => typeof rule.on === "string")
    .map((rule) => ({
      on: rule.on as string,
      events: [...((rule.before as Json[] | undefined) ?? []), ...((rule.after as Json[] | undefined) ?? [])].map((event) => ({ ...event, runtimeInstance: "instance-1" })),
    }));
}

function harness(hooks: Partial<CodexFolderHooks> = {}) {
  let now = 1_000;
  const store = new ConversationStore({ now: () => now, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  store.setActiveThread(P);
  const log: string[] = [];
  const recorded: Array<[string, ThreadMessage]> = [];
  const folder = new CodexEventFolder(
    store,
    {
      bindingFor: (threadId) => (threadId === P ? "/work/app" : undefined),
      providerFor: () => "openai",
      respond: async () => undefined,
      onTurnCompleted: (threadId, turn) => log.push(`turnCompleted:${threadId}:${turn.id}:${turn.status}`),
      ...hooks,
    },
    { now: () => now, uuid: () => "uuid", questions: { record: (threadId, message) => void recorded.push([threadId, message]) } },
  );
  const play = (events: readonly unknown[]) => {
    for (const event of events) {
      now += 10;
      folder.fold(event as never);
    }
    store.flushDeltas();
  };
  return { store, folder, log, recorded, play, record: (id: string) => store.task(P)!.agents.find((agent) => agent.id === id) };
}

const rules = scenario(scenarioText);

describe("Codex sub-agents: the scenario", () => {
  it("spawn: the notice's record takes the spawn as its activation; the child's own thread gives model and result; the wait collects it", () => {
    const { play, record, store } = harness();
    play(rules[0].events);
    expect(record(C1)).toMatchObject({
      provider: "openai",
      runtime: "codex",
      status: "completed",
      prompt: "Map the flaky tests",
      task: "Map the flaky tests",
      requestedModel: "gpt-5.4-mini",
      model: "gpt-5.4-mini",
      modelSource: "configured",
      path: "/root/test_mapper",
      progress: "Found 12 tests; two are flaky.",
      result: "Found 12 tests; two are flaky.",
      activationId: "call-spawn",
      activationAliasId: "notice-c1",
      lifecycleTurnId: "turn-p1",
      rootTurnId: "turn-p1",
      compactionInheritedFromParent: true,
    });
    expect(store.task(C1)).toMatchObject({ status: "completed", workspacePath: "/work/app", lastCompletedTurnId: "turn-c1" });
    const agents = store.task(P)!.activities.filter((activity) => activity.kind === "agent");
    expect(agents.map((activity) => [activity.id, activity.title, activity.agent?.action, activity.agent?.threadIds, activity.agent?.activationIds])).toEqual([
      ["notice-c1", "Sub-agent started", "spawn", [C1], undefined],
      ["call-spawn", "Spawn sub-agent", "spawn", [C1], { [C1]: "call-spawn" }],
      ["call-wait-1", "Wait for sub-agents", "wait", [C1], { [C1]: "call-spawn" }],
    ]);
  });

  it("sendInput: a new activation resets the record and holds the child starting until its first turn", () => {
    const { play, record, store, log } = harness();
    play(rules[0].events);
    play(rules[1].events);
    expect(record(C1)).toMatchObject({ status: "starting", prompt: "Fix the two flaky tests", task: "Fix the two flaky tests", activationId: "call-send", activatedAt: expect.any(Number) });
    // The old turn's progress is gone, and the late words of that turn do not come back.
    expect(record(C1)?.progress).toBeUndefined();
    expect(record(C1)?.result).toBeUndefined();
    // The replayed turn stayed finished; idle and a close without a turn id left the activation waiting.
    expect(store.task(C1)).toMatchObject({ status: "starting", pendingNativeActivationId: "call-send" });
    expect(store.task(C1)?.activeTurnId).toBeUndefined();
    expect(log).not.toContain(`turnCompleted:${C1}::completed`);
  });

  it("a stale report changes nothing but the status; a wait that sees the child done closes its waiting activation; a closed notice-only child is interrupted", () => {
    const { play, record, store, log } = harness();
    for (const rule of rules) play(rule.events);
    expect(rules.map((rule) => rule.on)).toEqual(["turn/start", "turn/start", "turn/steer"]);
    expect(log).toContain(`turnCompleted:${C1}::completed`);
    expect(store.task(C1)).toMatchObject({ status: "completed" });
    expect(store.task(C1)?.pendingNativeActivationId).toBeUndefined();
    expect(record(C1)).toMatchObject({ status: "completed", progress: "Both tests fixed.", result: "Both tests fixed.", activationId: "call-send", rootTurnId: "turn-p2" });
    expect(record(C1)).toMatchObject({ model: "gpt-5.4-mini", modelSource: "configured" });
    expect(record(C2)).toMatchObject({ status: "interrupted", prompt: "Delegated task", path: "/root/reviewer", model: "gpt-5.4", activationId: "notice-c2", lifecycleTurnId: "turn-p2", rootTurnId: "turn-p2" });
    const close = store.task(P)!.activities.find((activity) => activity.id === "call-close");
    expect(close).toMatchObject({ title: "Close sub-agent", agent: { action: "close", threadIds: [C2] } });
  });
});

describe("Codex sub-agents: single reports", () => {
  const note = (method: string, params: Json) => ({ method, params, runtimeInstance: "instance-1" });
  const turnStarted = (threadId: string, turnId: string) => note("turn/started", { threadId, turn: { id: turnId, items: [], status: "inProgress" } });
  const call = (phase: "started" | "completed", turnId: string, item: Json) => note(`item/${phase}`, { threadId: P, turnId, item: { type: "collabAgentToolCall", senderThreadId: P, agentsStates: {}, receiverThreadIds: [], ...item } });

  it.each([
    ["spawnAgent", "Spawn sub-agents", "spawn", [C1, C2]],
    ["spawnAgent", "Spawn sub-agent", "spawn", [C1]],
    ["sendMessage", "Message sub-agent", "sendInput", [C1]],
    ["followupTask", "Continue sub-agent task", "resume", [C1]],
    ["interruptAgent", "Stop sub-agent", "close", [C1]],
    ["listAgents", "List sub-agents", "status", [C1]],
    ["somethingNew", "Sub-agent activity", "status", [C1]],
  ])("%s is titled %j with the action %s", (tool, title, action, children) => {
    const { play, store } = harness();
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k", tool, receiverThreadIds: children, status: "completed" })]);
    expect(store.task(P)!.activities[0]).toMatchObject({ kind: "agent", title, agent: { action, provider: "openai", count: children.length, threadIds: children } });
  });

  it.each([
    ["a working child thread decides", "running", { status: "completed", message: "done" }, "inProgress"],
    ["a report without a state, on a spawn", "idle", undefined, "starting"],
    ["an unknown state word", "idle", { status: "mystery" }, "mystery"],
    ["a finished child thread decides over a busy report", "completed", { status: "running" }, "completed"],
  ])("status: %s", (_name, childStatus, state, expected) => {
    const { play, store, record } = harness();
    play([turnStarted(P, "t1")]);
    store.ensureTask(C1);
    store.setTaskStatus(C1, childStatus as never);
    play([call("completed", "t1", { id: "k", tool: "spawnAgent", receiverThreadIds: [C1], agentsStates: state ? { [C1]: state } : {}, status: "completed" })]);
    expect(record(C1)?.status).toBe(expected);
  });

  it("a stopped record stays stopped, and a finished one is not reopened by a busy report", () => {
    const { play, store, record } = harness();
    play([turnStarted(P, "t1")]);
    store.upsertAgent(P, { id: C1, prompt: "a", provider: "openai", runtime: "codex", status: "cancelled", createdAt: 1 });
    store.upsertAgent(P, { id: C2, prompt: "b", provider: "openai", runtime: "codex", status: "completed", createdAt: 1 });
    play([call("completed", "t1", { id: "k", tool: "listAgents", agentsStates: { [C1]: { status: "completed" }, [C2]: { status: "running" } }, status: "completed" })]);
    expect([record(C1)?.status, record(C2)?.status]).toEqual(["cancelled", "completed"]);
  });

  it("a child the shell refuses is left out of the report; a call whose children are all refused shows nothing", () => {
    const seen: string[] = [];
    const { play, store, record } = harness({ onNativeAgentDiscovered: (parentId, childId) => (seen.push(`${parentId}>${childId}`), childId !== C2) });
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k1", tool: "spawnAgent", receiverThreadIds: [C1, C2], status: "completed" })]);
    expect(seen).toEqual([`${P}>${C1}`, `${P}>${C2}`]);
    expect(record(C2)).toBeUndefined();
    expect(store.task(C2)).toBeUndefined();
    expect(store.task(P)!.activities[0].agent).toMatchObject({ count: 1, threadIds: [C1] });
    play([call("completed", "t1", { id: "k2", tool: "sendInput", receiverThreadIds: [C2], prompt: "x", status: "completed" })]);
    expect(store.task(P)!.activities.map((activity) => activity.id)).toEqual(["k1"]);
  });

  it("a sendInput to a child that already works on its own starts no activation", () => {
    const { play, store, record } = harness();
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k1", tool: "spawnAgent", receiverThreadIds: [C1], status: "completed" }), turnStarted(C1, "c-1")]);
    play([call("started", "t1", { id: "k2", tool: "sendInput", receiverThreadIds: [C1], prompt: "also this", status: "inProgress" })]);
    expect(store.task(C1)).toMatchObject({ status: "running", activeTurnId: "c-1" });
    expect(store.task(C1)?.pendingNativeActivationId).toBeUndefined();
    expect(record(C1)).toMatchObject({ status: "inProgress", prompt: "also this", activationId: "k2" });
  });

  it("a sendInput outside the active turn, or to a child reported finished, starts no activation", () => {
    const { play, store } = harness();
    play([turnStarted(P, "t2")]);
    play([call("started", "t1", { id: "k1", tool: "sendInput", receiverThreadIds: [C1], prompt: "old", status: "inProgress" })]);
    play([call("started", "t2", { id: "k2", tool: "sendInput", receiverThreadIds: [C2], agentsStates: { [C2]: { status: "shutdown" } }, prompt: "late", status: "inProgress" })]);
    expect(store.task(C1)?.pendingNativeActivationId).toBeUndefined();
    expect(store.task(C2)?.pendingNativeActivationId).toBeUndefined();
  });

  it("a child's new turn on a settled record starts it over as a turn activation", () => {
    const { play, record } = harness();
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k1", tool: "spawnAgent", receiverThreadIds: [C1], prompt: "first", model: "m1", agentsStates: { [C1]: { status: "completed", message: "done", model: "m-exec" } }, status: "completed" })]);
    expect(record(C1)).toMatchObject({ status: "completed", result: "done", requestedModel: "m1", model: "m-exec", modelSource: "execution" });
    play([turnStarted(C1, "c-9")]);
    expect(record(C1)).toMatchObject({ status: "inProgress", prompt: "Task not reported", activationId: "turn:c-9" });
    expect(record(C1)?.result).toBeUndefined();
    expect(record(C1)?.requestedModel).toBeUndefined();
    expect(record(C1)?.model).toBeUndefined();
  });

  it("a child's progress follows its current turn only", () => {
    const { play, record } = harness();
    const command = (turnId: string, phase: "started" | "completed") =>
      note(`item/${phase}`, { threadId: C1, turnId, item: { type: "commandExecution", id: `cmd-${turnId}-${phase}`, command: "make check", cwd: "/w", aggregatedOutput: phase === "completed" ? "ok" : "", status: phase === "completed" ? "completed" : "inProgress" } });
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k1", tool: "spawnAgent", receiverThreadIds: [C1], status: "completed" }), turnStarted(C1, "c-1")]);
    play([command("c-1", "started")]);
    expect(record(C1)?.progress).toBe("make check");
    play([command("c-1", "completed")]);
    expect(record(C1)?.progress).toBe("make check\nok");
    play([command("c-0", "started")]);
    expect(record(C1)?.progress).toBe("make check\nok");
    play([note("thread/settings/updated", { threadId: C1, threadSettings: { model: "gpt-5.5" } })]);
    expect(record(C1)).toMatchObject({ model: "gpt-5.5", modelSource: "configured" });
    play([
      note("item/completed", { threadId: C1, turnId: "c-1", item: { type: "agentMessage", id: "m1", text: "All green.", phase: "final_answer" } }),
      note("turn/completed", { threadId: C1, turn: { id: "c-1", items: [], status: "completed" } }),
      note("item/completed", { threadId: C1, turnId: "c-1", item: { type: "agentMessage", id: "m2", text: "An afterthought.", phase: "final_answer" } }),
    ]);
    expect(record(C1)).toMatchObject({ status: "completed", progress: "All green.", result: "All green." });
  });

  it("a report of an earlier turn, or one sorted before the child's activation, changes only the status", () => {
    const { play, record, store } = harness();
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k1", tool: "spawnAgent", receiverThreadIds: [C1], prompt: "first", status: "completed" })]);
    play([call("started", "t1", { id: "k-early", tool: "wait", receiverThreadIds: [C1], status: "inProgress" })]);
    play([call("started", "t1", { id: "k2", tool: "sendInput", receiverThreadIds: [C1], prompt: "second", status: "inProgress" })]);
    // The wait began before the activation: its report is older than the work now asked for.
    play([call("completed", "t1", { id: "k-early", tool: "wait", agentsStates: { [C1]: { status: "errored", message: "old failure", model: "m-old" } }, status: "completed" })]);
    expect(record(C1)).toMatchObject({ prompt: "second", activationId: "k2", status: "starting" });
    expect(record(C1)?.progress).toBeUndefined();
    expect(record(C1)?.model).toBeUndefined();
    store.setTaskStatus(C1, "idle");
    play([turnStarted(P, "t2"), call("completed", "t1", { id: "k-old", tool: "listAgents", agentsStates: { [C1]: { status: "errored", message: "stale", model: "m-old" } }, status: "completed" })]);
    expect(record(C1)).toMatchObject({ prompt: "second", status: "errored", rootTurnId: "t1" });
    expect(record(C1)?.progress).toBeUndefined();
    expect(record(C1)?.model).toBeUndefined();
  });

  it("a child's finished turn replayed later is ignored", () => {
    const { play, store } = harness();
    play([turnStarted(P, "t1"), call("completed", "t1", { id: "k1", tool: "spawnAgent", receiverThreadIds: [C1], status: "completed" }), turnStarted(C1, "c-1")]);
    play([note("turn/completed", { threadId: C1, turn: { id: "c-1", items: [], status: "completed" } }), turnStarted(C1, "c-1")]);
    expect(store.task(C1)).toMatchObject({ status: "completed" });
    expect(store.task(C1)?.activeTurnId).toBeUndefined();
  });
});
