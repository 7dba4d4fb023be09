import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { humanizeError } from "../../bridge";
import { FakeBridge, installFakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "../chat/conversationStore";
import { RuntimeInstances } from "../providers/runtimeInstances";
import type { CapabilityRecord } from "./capabilitySignature";
import { RuntimeEventGate } from "./eventGate";
import { RuntimeConnection } from "./runtimeConnection";
import {
  BUSY_REFUSALS,
  prepareCodexThread,
  refreshRefusal,
  RESTART_BLOCKERS,
  restartBlocker,
  restartRuntimeForThread,
  RUNTIME_BUSY,
  type RestartBlocker,
  type RestartWork,
} from "./runtimeRestart";

const SELF = "self";
const newStore = () => new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });

describe("the work a refresh would cut", () => {
  const cases: Array<[RestartBlocker, (store: ConversationStore) => Partial<RestartWork> | void]> = [
    ["threadRunning", (store) => void store.setTaskStatus("other", "running")],
    ["threadRunning", (store) => void store.setTaskStatus("other", "starting")],
    ["threadWorkflow", (store) => void store.setWorkflowOwner("other", { runId: "r", workflowId: "w" })],
    ["approvalWaiting", (store) => void store.enqueueApproval({ id: 3, method: "item/fileChange/requestApproval", params: {}, threadId: "other", receivedAt: 1 })],
    ["nativeSubagent", () => ({ nativeSubagentBusy: true })],
    ["nativeSubagent", (store) => void store.upsertAgent(SELF, { id: "child", prompt: "p", provider: "openai", runtime: "codex", status: "running", createdAt: 1 })],
    ["tavrinSubagent", () => ({ tavrinSubagentBusy: true })],
    ["terminalCommand", () => ({ terminalCommandRunning: true })],
    ["workflowRunning", () => ({ workflowRunning: true })],
  ];

  it.each(cases)("%s", (blocker, arrange) => {
    const store = newStore();
    store.setTaskStatus(SELF, "starting");
    const facts = arrange(store) ?? {};
    expect(restartBlocker({ threadId: SELF, state: store.getState(), ...facts })).toBe(blocker);
  });

  it("lets the refresh run when only the asking thread works, and ignores work the runtime does not run", () => {
    const store = newStore();
    store.setTaskStatus(SELF, "starting");
    store.setTaskStatus("claude-thread", "running");
    store.enqueueApproval({ id: "c1", method: "claude/can_use_tool", params: {}, threadId: "claude-thread", receivedAt: 1 });
    store.enqueueApproval({ id: "b1", method: "brenvolt/subagents/change", params: {}, threadId: SELF, receivedAt: 1 });
    store.upsertAgent(SELF, { id: "done", prompt: "p", provider: "openai", runtime: "codex", status: "completed", createdAt: 1 });
    expect(restartBlocker({ threadId: SELF, state: store.getState(), isCodexThread: (id) => id !== "claude-thread" })).toBeNull();
    expect(restartBlocker({ threadId: SELF, state: store.getState() })).toBe("threadRunning");
  });

  it("names each reason in the refusal the user reads, unchanged by the error formatter", () => {
    expect(refreshRefusal(RESTART_BLOCKERS.threadRunning)).toBe(
      "This thread needs a runtime refresh, but another thread is starting or running. Your message was not sent. Finish or stop that work before trying again.",
    );
    for (const reason of Object.values(RESTART_BLOCKERS)) expect(humanizeError(new Error(refreshRefusal(reason)))).toBe(refreshRefusal(reason));
    expect(humanizeError(new Error(RUNTIME_BUSY))).toBe(RUNTIME_BUSY);
  });
});

describe("the reserved restart", () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  const log: string[] = [];
  const connection = {
    beginRestart: () => {
      log.push("quiet:begin");
      return () => void log.push("quiet:end");
    },
    noteLive: (instance: string) => void log.push(`live:${instance}`),
  };

  beforeEach(() => {
    ({ bridge, uninstall } = installFakeBridge());
    log.length = 0;
    bridge.answer("reserve_runtime_restart", { token: "tok-1", instance: "rt-1", observedNativeThreadIds: ["n1", 4] });
    bridge.answer("restart_runtime_reserved", () => void log.push("restart"));
    bridge.answer("release_runtime_restart", null);
    bridge.answer("runtime_instance", "rt-2");
  });
  afterEach(() => uninstall());

  const commands = () => bridge.calls.map((call) => call.cmd);

  it("restarts under the reservation, releases it and answers the new instance", async () => {
    const seen: unknown[] = [];
    const instance = await restartRuntimeForThread({ blocker: (reservation) => (seen.push(reservation), null), connection });
    expect(instance).toBe("rt-2");
    expect(seen).toEqual([{ token: "tok-1", instance: "rt-1", observedNativeThreadIds: ["n1"] }]);
    expect(commands()).toEqual(["reserve_runtime_restart", "restart_runtime_reserved", "release_runtime_restart", "runtime_instance"]);
    expect(bridge.callsOf("restart_runtime_reserved")).toEqual([{ token: "tok-1" }]);
    expect(bridge.callsOf("release_runtime_restart")).toEqual([{ token: "tok-1" }]);
    expect(log).toEqual(["quiet:begin", "restart", "quiet:end", "live:rt-2"]);
  });

  it("refuses while other work would be cut, restarting nothing and releasing the reservation", async () => {
    await expect(restartRuntimeForThread({ blocker: () => "terminalCommand", connection })).rejects.toThrow(
      "This thread needs a runtime refresh, but a terminal command is running. Your message was not sent. Finish or stop that work before trying again.",
    );
    expect(commands()).toEqual(["reserve_runtime_restart", "release_runtime_restart"]);
    expect(log).toEqual([]);
  });

  it.each(BUSY_REFUSALS.slice(0, 2))("reads the reservation's refusal %j as a busy runtime", async (sentence) => {
    bridge.failOnce("reserve_runtime_restart", sentence);
    await expect(restartRuntimeForThread({ blocker: () => null, connection })).rejects.toThrow(RUNTIME_BUSY);
    expect(commands()).toEqual(["reserve_runtime_restart"]);
  });

  it("reads the restart's refusal as a busy runtime and still releases", async () => {
    bridge.failOnce("restart_runtime_reserved", BUSY_REFUSALS[2]);
    await expect(restartRuntimeForThread({ blocker: () => null, connection })).rejects.toThrow(RUNTIME_BUSY);
    expect(commands()).toEqual(["reserve_runtime_restart", "restart_runtime_reserved", "release_runtime_restart"]);
    expect(log).toEqual(["quiet:begin", "quiet:end"]);
  });

  it("passes any other failure on, releasing the reservation", async () => {
    bridge.failOnce("restart_runtime_reserved", "The Codex runtime refresh reservation expired. Refresh the model catalog again.");
    await expect(restartRuntimeForThread({ blocker: () => null })).rejects.toThrow("The Codex runtime refresh reservation expired.");
    expect(commands()).toContain("release_runtime_restart");
    expect(commands()).not.toContain("runtime_instance");
  });

  it("keeps the outcome when the release itself fails", async () => {
    bridge.fail("release_runtime_restart", "state database busy");
    await expect(restartRuntimeForThread({ blocker: () => null })).resolves.toBe("rt-2");
  });
});

describe("readying an existing thread", () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
  afterEach(() => uninstall());

  const records = (record: CapabilityRecord | null) => ({ get: () => record });

  it("restarts a loaded thread whose signature changed and expects the turn on the new instance", async () => {
    bridge.answer("runtime_thread_state", { instance: "rt-1", loaded: true });
    let restarts = 0;
    const plan = await prepareCodexThread({
      threadId: "t",
      provider: "openai",
      signature: "new",
      records: records({ instance: "rt-1", signature: "old" }),
      restart: async () => (restarts += 1, "rt-2"),
    });
    expect(plan).toEqual({ resume: true, restarted: true, instance: "rt-2" });
    expect(restarts).toBe(1);
    expect(bridge.callsOf("runtime_thread_state")).toEqual([{ threadId: "t" }]);
  });

  it("sends the turn at once to a loaded thread with the same signature, and resumes one the runtime has not loaded", async () => {
    const restart = () => Promise.reject(new Error("no restart expected"));
    bridge.answerOnce("runtime_thread_state", { instance: "rt-1", loaded: true });
    expect(await prepareCodexThread({ threadId: "t", provider: "openai", signature: "s", records: records({ instance: "rt-1", signature: "s" }), restart })).toEqual({
      resume: false,
      restarted: false,
      instance: "rt-1",
    });
    bridge.answerOnce("runtime_thread_state", { instance: "rt-1", loaded: false });
    expect(await prepareCodexThread({ threadId: "t", provider: "openai", signature: "s", records: records(null), restart })).toEqual({ resume: true, restarted: false, instance: "rt-1" });
  });

  it("fails when the runtime does not name its instance", async () => {
    bridge.answer("runtime_thread_state", { loaded: true });
    await expect(prepareCodexThread({ threadId: "t", provider: "openai", signature: "s", records: records(null), restart: async () => "x" })).rejects.toThrow(
      "The runtime did not report its instance.",
    );
  });
});

describe("a refresh and the disconnect it causes", () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    ({ bridge, uninstall } = installFakeBridge());
  });
  afterEach(() => {
    uninstall();
    vi.useRealTimers();
  });

  it("keeps the asking thread starting, shows no reconnect, and makes the new instance current", async () => {
    const store = newStore();
    const gate = new RuntimeEventGate({ runtimeInstance: async () => "rt-2", activeTurnOf: () => null, deliver: () => undefined, notify: () => undefined }, new RuntimeInstances());
    const status: string[] = [];
    const connection = new RuntimeConnection(gate, store, {
      setStatus: (text) => void status.push(text),
      notify: (text) => void status.push(text),
      timers: { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (handle) => clearTimeout(handle as number), now: () => Date.now() },
    });
    connection.handle({ alive: true, instance: "rt-1" });
    store.appendUserMessage(SELF, { id: "sent", role: "user", text: "Use the new model" });
    store.setTaskStatus(SELF, "starting");
    gate.noteInstance("rt-1", SELF);
    bridge.answer("reserve_runtime_restart", { token: "tok", instance: "rt-1", observedNativeThreadIds: [] });
    bridge.answer("release_runtime_restart", null);
    bridge.answer("runtime_instance", "rt-2");
    // The core cuts the old server off while it restarts.
    bridge.answer("restart_runtime_reserved", () => void connection.handle({ alive: false, cutoffConfirmed: true, instance: "rt-1", threadIds: [SELF] }));

    const instance = await restartRuntimeForThread({ blocker: () => restartBlocker({ threadId: SELF, state: store.getState() }), connection });
    await vi.advanceTimersByTimeAsync(5_000);

    expect(instance).toBe("rt-2");
    expect(gate.currentInstance()).toBe("rt-2");
    expect(gate.isRetired("rt-1")).toBe(true);
    expect(store.task(SELF)!.status).toBe("starting");
    expect(status).toEqual([]);
    expect(bridge.callsOf("codex_rpc")).toEqual([]);
  });

  it("shows no reconnect when the restart failed after the cut-off, within its quiet period", async () => {
    const store = newStore();
    const gate = new RuntimeEventGate({ runtimeInstance: async () => "rt-1", activeTurnOf: () => null, deliver: () => undefined, notify: () => undefined }, new RuntimeInstances());
    const status: string[] = [];
    const connection = new RuntimeConnection(gate, store, {
      setStatus: (text) => void status.push(text),
      notify: (text) => void status.push(text),
      probe: async () => void status.push("probe"),
      timers: { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (handle) => clearTimeout(handle as number), now: () => Date.now() },
    });
    connection.handle({ alive: true, instance: "rt-1" });
    bridge.answer("reserve_runtime_restart", { token: "tok", instance: "rt-1", observedNativeThreadIds: [] });
    bridge.answer("release_runtime_restart", null);
    bridge.answer("restart_runtime_reserved", () => {
      connection.handle({ alive: false, cutoffConfirmed: true, instance: "rt-1", threadIds: [] });
      throw "Codex could not start: spawn failed";
    });
    await expect(restartRuntimeForThread({ blocker: () => null, connection })).rejects.toThrow("spawn failed");
    await vi.advanceTimersByTimeAsync(1_500);
    expect(status).toEqual([]);
  });
});
