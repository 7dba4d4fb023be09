import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationStore } from "../chat/conversationStore";
import { RuntimeInstances } from "../providers/runtimeInstances";
import { RuntimeEventGate, type RelayedEvent } from "./eventGate";
import {
  APPROVALS_EXPIRED_DETAIL,
  CUTOFF_UNCERTAIN_DETAIL,
  CUTOFF_UNCERTAIN_NOTICE,
  DISCONNECTED_DURING_TASK,
  readRuntimeChange,
  RECONNECTING_STATUS,
  RESTARTED_NOTICE,
  RuntimeConnection,
  subscribeRuntimeChanges,
  type RuntimeConnectionHooks,
} from "./runtimeConnection";

const COMMAND_APPROVAL = "item/commandExecution/requestApproval";

function harness(options: { probe?: () => Promise<unknown>; accountInstance?: string | null; accountRefreshing?: boolean; lookup?: () => Promise<string> } = {}) {
  const store = new ConversationStore({ now: () => Date.now(), scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const delivered: RelayedEvent[] = [];
  const gate = new RuntimeEventGate(
    {
      runtimeInstance: options.lookup ?? (() => Promise.resolve("rt-1")),
      activeTurnOf: (threadId) => store.task(threadId)?.activeTurnId ?? null,
      deliver: (event) => delivered.push(event),
      notify: (message) => log.push(`gate:${message}`),
    },
    new RuntimeInstances(),
  );
  const log: string[] = [];
  let unmounting = false;
  const hooks: RuntimeConnectionHooks = {
    setStatus: (text) => log.push(`status:${text}`),
    notify: (message) => log.push(`notify:${message}`),
    probe: () => {
      log.push("probe");
      return options.probe ? options.probe() : Promise.resolve({ data: [] });
    },
    finishCheckpointInterrupted: (threadId) => log.push(`checkpoint:${threadId}`),
    failNativeLinks: (threadIds) => log.push(`nativeLinks:${threadIds.join(",")}`),
    ...(options.accountInstance === undefined
      ? {}
      : { account: { instance: () => options.accountInstance ?? null, refreshing: () => options.accountRefreshing ?? false, refresh: () => void log.push("account") } }),
    unmounting: () => unmounting,
    timers: { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (handle) => clearTimeout(handle as number), now: () => Date.now() },
  };
  const connection = new RuntimeConnection(gate, store, hooks);
  return { store, gate, connection, delivered, log, unmount: () => void (unmounting = true) };
}

/** A thread of the instance, running `turnId` with a streamed answer and a waiting approval. */
function runningThread(store: ConversationStore, gate: RuntimeEventGate, threadId: string, instance: string, turnId: string) {
  store.appendUserMessage(threadId, { id: `${threadId}-user`, role: "user", text: "Fix it" });
  store.setTaskStatus(threadId, "running");
  store.setActiveTurn(threadId, turnId);
  store.startAssistantMessage(threadId, { id: `${threadId}-answer`, text: "Working on", streaming: true, turnId });
  store.enqueueApproval({ id: `${threadId}-approval`, method: COMMAND_APPROVAL, params: { threadId, turnId }, threadId, receivedAt: 1 });
  gate.noteInstance(instance, threadId);
}

const change = (instance: string, alive: boolean, extra: Record<string, unknown> = {}) => ({ alive, instance, runtimeInstance: instance, ...extra });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the event payload", () => {
  it("takes the instance from either member and drops payloads without one", () => {
    expect(readRuntimeChange({ instance: "a", alive: true })).toMatchObject({ instance: "a", alive: true });
    expect(readRuntimeChange({ runtimeInstance: "b", alive: false, threadIds: ["t", 4, "t"] })).toEqual({ instance: "b", alive: false, cutoffConfirmed: true, threadIds: ["t"] });
    expect(readRuntimeChange({ alive: true })).toBeNull();
    expect(readRuntimeChange({ instance: "a", alive: "false" })).toBeNull();
    expect(readRuntimeChange("rt-1")).toBeNull();
  });
});

describe("a live instance", () => {
  it("becomes current and reads an account that another instance answered", () => {
    const { gate, connection, log } = harness({ accountInstance: "rt-0" });
    connection.handle(change("rt-1", true));
    expect(gate.currentInstance()).toBe("rt-1");
    expect(log).toEqual(["account"]);
  });

  it("leaves the account alone when it came from this instance or a read is running", () => {
    for (const options of [{ accountInstance: "rt-1" }, { accountInstance: "rt-0", accountRefreshing: true }]) {
      const { connection, log } = harness(options);
      connection.handle(change("rt-1", true));
      expect(log).toEqual([]);
    }
  });

  it("is ignored when it is retired or a known instance other than the current one", () => {
    const { gate, connection, log } = harness({ accountInstance: "x" });
    connection.handle(change("rt-2", true));
    gate.noteInstance("rt-1", "t-old");
    gate.retire("rt-0");
    log.length = 0;
    connection.handle(change("rt-1", true));
    connection.handle(change("rt-0", true));
    expect(gate.currentInstance()).toBe("rt-2");
    expect(log).toEqual([]);
  });
});

describe("a cut-off that could not be confirmed", () => {
  it("only warns: the work keeps running, owned, with its approvals", () => {
    const { store, gate, connection, delivered, log } = harness();
    connection.handle(change("rt-1", true));
    runningThread(store, gate, "listed", "rt-1", "turn-a");
    runningThread(store, gate, "mapped", "rt-1", "turn-b");
    connection.handle(change("rt-1", false, { cutoffConfirmed: false, threadIds: ["listed", "unknown-to-page"] }));
    for (const threadId of ["listed", "mapped"]) {
      const task = store.task(threadId)!;
      expect(task.status).toBe("running");
      expect(task.approvals).toHaveLength(1);
      expect(task.activities.find((activity) => activity.id === "runtime-cutoff-uncertain-rt-1")).toMatchObject({ kind: "warning", title: "Runtime cutoff could not be confirmed", detail: CUTOFF_UNCERTAIN_DETAIL });
    }
    expect(store.task("unknown-to-page")).toBeUndefined();
    expect(log).toContain(`notify:${CUTOFF_UNCERTAIN_NOTICE}`);
    expect(gate.isRetired("rt-1")).toBe(false);
    expect(connection.watching()).toBe(false);
    // Its events still reach the threads it owns.
    gate.push({ runtimeInstance: "rt-1", method: "item/agentMessage/delta", params: { threadId: "listed", turnId: "turn-a", delta: " it" } });
    expect(delivered).toHaveLength(1);
  });
});

describe("a confirmed disconnect", () => {
  it("retires the instance, expires its approvals and ends its working turns with an error", () => {
    const { store, gate, connection, log } = harness();
    connection.handle(change("rt-1", true));
    runningThread(store, gate, "t", "rt-1", "turn-a");
    store.enqueueApproval({ id: "proposal", method: "brenvolt/subagents/change", params: {}, threadId: "t", receivedAt: 2 });
    store.appendUserMessage("idle", { id: "idle-user", role: "user", text: "Earlier" });
    gate.noteInstance("rt-1", "idle");
    runningThread(store, gate, "resumed", "rt-2", "turn-c");

    connection.handle(change("rt-1", false, { cutoffConfirmed: true, threadIds: ["t", "resumed"] }));

    const task = store.task("t")!;
    expect(gate.isRetired("rt-1")).toBe(true);
    expect(task.status).toBe("error");
    expect(task.error).toBe(DISCONNECTED_DURING_TASK);
    expect(task.activeTurnId).toBeUndefined();
    expect(task.messages.find((message) => message.id === "t-answer")).toMatchObject({ streaming: false, turnStatus: "failed" });
    expect(task.approvals.map((approval) => approval.id)).toEqual(["proposal"]);
    expect(task.activities.find((activity) => activity.id === "approvals-dropped-rt-1")).toMatchObject({ kind: "warning", title: "Runtime approvals expired", detail: APPROVALS_EXPIRED_DETAIL });
    expect(gate.instanceOfThread("t")).toBeNull();
    // An idle thread loses only its owner; a thread already resumed on the new instance is not touched.
    expect(store.task("idle")!.status).toBe("idle");
    expect(store.task("idle")!.activities).toEqual([]);
    expect(gate.instanceOfThread("idle")).toBeNull();
    expect(store.task("resumed")!.status).toBe("running");
    expect(store.task("resumed")!.approvals).toHaveLength(1);
    expect(gate.instanceOfThread("resumed")).toBe("rt-2");
    expect(log).toEqual(["checkpoint:t", "nativeLinks:t,idle"]);
  });

  it("leaves a thread that is still starting without a turn to the start preparing it", () => {
    const { store, gate, connection, log } = harness();
    connection.handle(change("rt-1", true));
    store.appendUserMessage("refreshing", { id: "sent", role: "user", text: "Next step" });
    store.setTaskStatus("refreshing", "starting");
    gate.noteInstance("rt-1", "refreshing");
    runningThread(store, gate, "accepted", "rt-1", "turn-a");
    store.setTaskStatus("accepted", "starting");
    connection.beginRestart();
    connection.handle(change("rt-1", false, { threadIds: ["refreshing", "accepted"] }));
    expect(store.task("refreshing")!.status).toBe("starting");
    expect(store.task("refreshing")!.error).toBeUndefined();
    expect(gate.instanceOfThread("refreshing")).toBeNull();
    // Its turn binds to the user message it sent once the turn is known.
    store.setActiveTurn("refreshing", "turn-new");
    expect(store.task("refreshing")!.messages[0].turnId).toBe("turn-new");
    expect(store.task("accepted")!.status).toBe("error");
    expect(log).toEqual(["checkpoint:accepted", "nativeLinks:refreshing,accepted"]);
  });

  it("watches 1,500 ms, then probes the runtime and reports it restarted", async () => {
    const { connection, log } = harness();
    connection.handle(change("rt-1", true));
    connection.handle(change("rt-1", false, { cutoffConfirmed: true, threadIds: [] }));
    await vi.advanceTimersByTimeAsync(1_499);
    expect(log).toEqual([]);
    connection.handle(change("rt-1", false, { cutoffConfirmed: true, threadIds: [] }));
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual([`status:${RECONNECTING_STATUS}`, "probe", "status:Ready", `notify:${RESTARTED_NOTICE}`]);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(log).toHaveLength(4);
  });

  it("shows a failed probe as a runtime issue with the error", async () => {
    const { connection, log } = harness({ probe: () => Promise.reject("Codex App Server connection closed") });
    connection.handle(change("rt-1", true));
    connection.handle(change("rt-1", false, { threadIds: [] }));
    await vi.advanceTimersByTimeAsync(1_500);
    expect(log).toEqual([`status:${RECONNECTING_STATUS}`, "probe", "status:Runtime issue", "notify:The local runtime connection stopped unexpectedly. Restart it and try again."]);
  });

  it("does not watch when a newer instance arrives, the page unmounts, or the instance was not current", async () => {
    const newer = harness();
    newer.connection.handle(change("rt-1", true));
    newer.connection.handle(change("rt-1", false, { threadIds: [] }));
    newer.connection.handle(change("rt-2", true));
    expect(newer.connection.watching()).toBe(false);

    const unmounted = harness();
    unmounted.connection.handle(change("rt-1", true));
    unmounted.connection.handle(change("rt-1", false, { threadIds: [] }));
    unmounted.unmount();

    const older = harness();
    older.connection.handle(change("rt-2", true));
    older.gate.noteInstance("rt-1");
    older.connection.handle(change("rt-1", false, { threadIds: [] }));
    expect(older.connection.watching()).toBe(false);

    await vi.advanceTimersByTimeAsync(5_000);
    expect([...newer.log, ...unmounted.log, ...older.log]).toEqual([]);
  });

  it("stays silent in the quiet period of a restart the page asked for", async () => {
    const cases: Array<{ name: string; run: (connection: RuntimeConnection) => Promise<void>; probes: boolean }> = [
      { name: "restart running", probes: false, run: async (connection) => void connection.beginRestart() },
      {
        name: "ended 2 s before the watch fired",
        probes: false,
        run: async (connection) => {
          const end = connection.beginRestart();
          await vi.advanceTimersByTimeAsync(100);
          end();
          await vi.advanceTimersByTimeAsync(500);
        },
      },
      {
        name: "ended 3 s before the watch fired",
        probes: true,
        run: async (connection) => {
          const end = connection.beginRestart();
          end();
          await vi.advanceTimersByTimeAsync(1_500);
        },
      },
      {
        name: "still running 20 s after it began",
        probes: true,
        run: async (connection) => {
          connection.beginRestart();
          await vi.advanceTimersByTimeAsync(18_500);
        },
      },
    ];
    for (const entry of cases) {
      const { connection, log } = harness();
      connection.handle(change("rt-1", true));
      await entry.run(connection);
      connection.handle(change("rt-1", false, { threadIds: [] }));
      await vi.advanceTimersByTimeAsync(1_500);
      expect(log.includes("probe"), entry.name).toBe(entry.probes);
    }
  });

  it("is told once the subscription fails", async () => {
    const { connection } = harness();
    const told: string[] = [];
    const stop = await subscribeRuntimeChanges(connection, (message) => told.push(message), () => Promise.reject("event plugin missing"));
    expect(stop).toBeNull();
    expect(told).toEqual(["Tavrin Zedi could not subscribe to runtime events: event plugin missing"]);
  });
});

describe("late events of an earlier instance, through the gate", () => {
  function afterRestart() {
    const h = harness();
    h.connection.handle(change("rt-1", true));
    runningThread(h.store, h.gate, "moved", "rt-1", "turn-old");
    runningThread(h.store, h.gate, "stayed", "rt-1", "turn-live");
    // The restart: the new instance is announced and "moved" is resumed on it.
    h.connection.handle(change("rt-2", true));
    h.gate.noteInstance("rt-2", "moved");
    h.store.setActiveTurn("moved", "turn-new");
    h.delivered.length = 0;
    return h;
  }

  it("drops a late completion for a thread the new instance owns", () => {
    const { gate, delivered } = afterRestart();
    gate.push({ runtimeInstance: "rt-1", method: "item/completed", params: { threadId: "moved", turnId: "turn-old", item: { id: "i", type: "agentMessage" } } });
    gate.push({ runtimeInstance: "rt-1", method: "item/completed", params: { threadId: "moved", turnId: "turn-new", item: { id: "i", type: "agentMessage" } } });
    expect(delivered).toEqual([]);
  });

  it("applies a late delta for the still-active turn of a thread the old instance owns, and nothing else of it", () => {
    const { gate, delivered } = afterRestart();
    gate.push({ runtimeInstance: "rt-1", method: "item/agentMessage/delta", params: { threadId: "stayed", turnId: "turn-live", delta: "!" } });
    gate.push({ runtimeInstance: "rt-1", method: "item/agentMessage/delta", params: { threadId: "stayed", turnId: "turn-other", delta: "?" } });
    gate.push({ runtimeInstance: "rt-1", id: 9, method: COMMAND_APPROVAL, params: { threadId: "stayed", turnId: "turn-live" } });
    expect(delivered.map((event) => (event.params as { delta?: string }).delta)).toEqual(["!"]);
  });

  it("drops everything of the old instance once its cut-off is confirmed", () => {
    const { gate, connection, store, delivered } = afterRestart();
    connection.handle(change("rt-1", false, { threadIds: ["stayed", "moved"] }));
    expect(store.task("stayed")!.status).toBe("error");
    expect(store.task("moved")!.status).toBe("running");
    gate.push({ runtimeInstance: "rt-1", method: "item/agentMessage/delta", params: { threadId: "stayed", turnId: "turn-live", delta: "!" } });
    gate.push({ runtimeInstance: "rt-2", method: "item/agentMessage/delta", params: { threadId: "moved", turnId: "turn-new", delta: "new" } });
    expect(delivered.map((event) => (event.params as { delta?: string }).delta)).toEqual(["new"]);
  });

  it("applies events that came before any instance was known in their order once one is", async () => {
    let answer!: (instance: string) => void;
    const { gate, connection, delivered } = harness({ lookup: () => new Promise<string>((resolve) => (answer = resolve)) });
    for (const delta of ["a", "b", "c"]) gate.push({ runtimeInstance: "rt-1", method: "item/agentMessage/delta", params: { threadId: "t", turnId: "x", delta } });
    connection.handle(change("rt-1", true));
    answer("rt-1");
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered.map((event) => (event.params as { delta: string }).delta)).toEqual(["a", "b", "c"]);
  });
});
