import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { providerAccounts, resetProviderAccounts, runtimeInstances } from "../providers/instances";
import { RuntimeInstances } from "../providers/runtimeInstances";
import { BUFFER_FULL, EVENT_BUFFER_LIMIT, RuntimeEventGate, subscribeRuntimeEvents, type RelayedEvent } from "./eventGate";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** A failed lookup made ahead of its use, marked handled until the gate awaits it. */
function refused(reason: unknown): Promise<string> {
  const promise = Promise.reject(reason);
  promise.catch(() => undefined);
  return promise;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function gate(options: { lookups?: Array<Promise<string>>; active?: Record<string, string>; instances?: RuntimeInstances; commandOutput?: (processId: string, delta: string) => boolean } = {}) {
  const delivered: RelayedEvent[] = [];
  const told: string[] = [];
  let lookups = 0;
  const subject = new RuntimeEventGate(
    {
      runtimeInstance: () => {
        const answer = options.lookups?.[lookups] ?? Promise.resolve("rt-1");
        lookups += 1;
        return answer;
      },
      activeTurnOf: (threadId) => options.active?.[threadId] ?? null,
      deliver: (event) => delivered.push(event),
      notify: (message) => told.push(message),
      ...(options.commandOutput ? { commandOutput: options.commandOutput } : {}),
    },
    options.instances,
  );
  return { gate: subject, delivered, told, lookups: () => lookups };
}

const event = (runtimeInstance: string | undefined, method: string, params: Record<string, unknown> = {}, id?: number): RelayedEvent => ({
  runtimeInstance,
  method,
  params,
  ...(id === undefined ? {} : { id }),
});

describe("event classes", () => {
  it("routes command output by its process id ahead of the ownership checks", () => {
    const routed: (string | null)[] = [];
    // No current instance: thread events wait for a lookup, command output does not.
    const { gate: subject, delivered } = gate({
      lookups: [new Promise<string>(() => undefined)],
      commandOutput: (processId, delta) => {
        if (processId !== "mine") return false;
        routed.push(delta);
        return true;
      },
    });
    subject.push(event("rt-1", "item/agentMessage/delta", { threadId: "t" }));
    subject.push(event("rt-1", "command/exec/outputDelta", { processId: "mine", deltaBase64: "aGk=" }));
    subject.push(event(undefined, "command/exec/outputDelta", { processId: "mine", deltaBase64: "eA==" }));
    subject.push(event("rt-1", "command/exec/outputDelta", { processId: "other", deltaBase64: "eQ==" }));
    // Output the core holds as bytes arrives as a count: routed with no text.
    subject.push(event("rt-1", "command/exec/outputDelta", { processId: "mine", heldBytes: 12 }));
    // Neither text nor a count: not command output the page can use.
    subject.push(event("rt-1", "command/exec/outputDelta", { processId: "mine", heldBytes: "12" }));
    expect(routed).toEqual(["aGk=", "eA==", null]);
    expect(delivered).toEqual([]);
    expect(subject.waiting()).toBe(3);
  });


  it("admits an event without an instance only when it is the core's OpenRouter charge", async () => {
    const { gate: subject, delivered } = gate();
    subject.push(event(undefined, "item/agentMessage/delta", { threadId: "t" }));
    subject.push({ stream: "stderr", line: "warning" });
    subject.push(event(undefined, "tavrin/openrouterCharge", { usd: 0.01 }));
    expect(delivered.map((entry) => entry.method)).toEqual(["tavrin/openrouterCharge"]);
  });

  it("admits the current instance's events and maps their threads to it", async () => {
    const instances = new RuntimeInstances();
    instances.makeCurrent("rt-1");
    const { gate: subject, delivered } = gate({ instances });
    subject.push(event("rt-1", "turn/started", { threadId: "a" }));
    subject.push(event("rt-1", "item/started", { thread_id: "b" }));
    subject.push(event("rt-1", "thread/started", { thread: { id: "c" } }));
    expect(delivered).toHaveLength(3);
    expect(["a", "b", "c"].map((threadId) => subject.instanceOfThread(threadId))).toEqual(["rt-1", "rt-1", "rt-1"]);
  });

  it("drops events of a retired instance", () => {
    const instances = new RuntimeInstances();
    instances.makeCurrent("rt-2");
    instances.retire("rt-1");
    const { gate: subject, delivered, lookups } = gate({ instances });
    subject.push(event("rt-1", "item/completed", { threadId: "a" }));
    expect(delivered).toEqual([]);
    expect(lookups()).toBe(0);
  });

  it("after a restart drops an old instance's late item but applies its late delta of the thread's active turn", async () => {
    const { gate: subject, delivered } = gate({ active: { a: "turn-1" } });
    subject.markAlive("rt-1");
    subject.push(event("rt-1", "turn/started", { threadId: "a", turn: { id: "turn-1" } }));
    subject.markAlive("rt-2");
    subject.noteInstance("rt-2", "b");
    // rt-1 is known but no longer current; thread a is still mapped to it.
    subject.push(event("rt-1", "item/agentMessage/delta", { threadId: "a", turnId: "turn-1", delta: "x" }));
    subject.push(event("rt-1", "item/agentMessage/delta", { threadId: "a", turnId: "turn-0", delta: "stale" }));
    subject.push(event("rt-1", "item/completed", { threadId: "b", turnId: "turn-9" }));
    // A request of the old instance is never taken for a notification, even with id 0.
    subject.push(event("rt-1", "item/commandExecution/requestApproval", { threadId: "a", turnId: "turn-1" }, 0));
    expect(delivered.map((entry) => (entry.params as { delta?: string }).delta ?? entry.method)).toEqual(["turn/started", "x"]);
  });

  it("ignores a live notice of a retired or another known instance", () => {
    const { gate: subject } = gate();
    subject.markAlive("rt-1");
    subject.noteInstance("rt-0");
    subject.markAlive("rt-0");
    expect(subject.currentInstance()).toBe("rt-1");
    subject.retire("rt-3");
    subject.markAlive("rt-3");
    expect(subject.currentInstance()).toBe("rt-1");
    subject.markAlive("rt-4");
    expect(subject.currentInstance()).toBe("rt-4");
    // After the current one disconnected, an instance already seen answering may take over.
    subject.noteInstance("rt-5", "t");
    subject.retire("rt-4");
    subject.markAlive("rt-5");
    expect(subject.currentInstance()).toBe("rt-5");
    expect(subject.isRetired("rt-3")).toBe(true);
  });
});

describe("ordering", () => {
  it("holds events that arrive before the instance is known and applies them in arrival order", async () => {
    const lookup = deferred<string>();
    const { gate: subject, delivered, lookups } = gate({ lookups: [lookup.promise] });
    subject.push(event("rt-1", "turn/started", { threadId: "a" }));
    subject.push(event("rt-1", "item/started", { threadId: "a" }));
    // Even an event that needs no owner waits behind the deferred ones.
    subject.push(event(undefined, "tavrin/openrouterCharge"));
    subject.push(event("rt-1", "turn/completed", { threadId: "a" }));
    expect(delivered).toEqual([]);
    expect(subject.waiting()).toBe(4);
    expect(lookups()).toBe(1);
    lookup.resolve("rt-1");
    await flush();
    expect(delivered.map((entry) => entry.method)).toEqual(["turn/started", "item/started", "tavrin/openrouterCharge", "turn/completed"]);
    expect(subject.currentInstance()).toBe("rt-1");
    expect(subject.waiting()).toBe(0);
  });

  it("places an unknown instance's event once the lookup made it known", async () => {
    const instances = new RuntimeInstances();
    instances.makeCurrent("rt-2");
    const { gate: subject, delivered, lookups } = gate({ instances, lookups: [Promise.resolve("rt-2")] });
    subject.push(event("rt-1", "item/completed", { threadId: "a" }));
    subject.push(event("rt-2", "item/completed", { threadId: "b" }));
    await flush();
    // rt-1 became known, owns nothing and is not current: its event is dropped; the next applies.
    expect(lookups()).toBe(1);
    expect(delivered.map((entry) => (entry.params as { threadId: string }).threadId)).toEqual(["b"]);
  });

  it("waits instead of asking again when the answered instance is retired, and asks again at the next event", async () => {
    const instances = new RuntimeInstances();
    instances.retire("rt-1");
    const { gate: subject, delivered, lookups } = gate({ instances, lookups: [Promise.resolve("rt-1"), Promise.resolve("rt-2")] });
    subject.push(event("rt-2", "turn/started", { threadId: "a" }));
    await flush();
    expect(lookups()).toBe(1);
    expect(subject.waiting()).toBe(1);
    subject.push(event("rt-2", "turn/completed", { threadId: "a" }));
    await flush();
    expect(lookups()).toBe(2);
    expect(delivered.map((entry) => entry.method)).toEqual(["turn/started", "turn/completed"]);
  });

  it("keeps a live notice that overtook the lookup's answer", async () => {
    const lookup = deferred<string>();
    const { gate: subject, delivered } = gate({ lookups: [lookup.promise] });
    subject.push(event("rt-2", "turn/started", { threadId: "a" }));
    subject.markAlive("rt-2");
    lookup.resolve("rt-1");
    await flush();
    expect(subject.currentInstance()).toBe("rt-2");
    expect(delivered.map((entry) => entry.method)).toEqual(["turn/started"]);
  });

  it("keeps taking events when the folder throws on one", () => {
    const instances = new RuntimeInstances();
    instances.makeCurrent("rt-1");
    const seen: string[] = [];
    const subject = new RuntimeEventGate(
      {
        runtimeInstance: async () => "rt-1",
        activeTurnOf: () => null,
        deliver: (entry) => {
          seen.push(entry.method ?? "");
          if (entry.method === "bad") throw new Error("fold failed");
        },
        notify: () => undefined,
      },
      instances,
    );
    subject.push(event("rt-1", "bad"));
    subject.push(event("rt-1", "good"));
    expect(seen).toEqual(["bad", "good"]);
  });
});

describe("failures", () => {
  it(`keeps at most ${EVENT_BUFFER_LIMIT} waiting events and tells the user once`, async () => {
    const lookup = deferred<string>();
    const { gate: subject, delivered, told } = gate({ lookups: [lookup.promise] });
    for (let index = 0; index < 600; index += 1) subject.push(event("rt-1", "item/agentMessage/delta", { threadId: "a", delta: String(index) }));
    expect(subject.waiting()).toBe(512);
    expect(told).toEqual([BUFFER_FULL]);
    expect(BUFFER_FULL).toBe(
      "Runtime ownership is unresolved and its early-event buffer filled. Some output could not be applied; reopen the conversation to recover its saved history.",
    );
    lookup.resolve("rt-1");
    await flush();
    expect(delivered).toHaveLength(512);
    expect((delivered.at(-1)?.params as { delta: string }).delta).toBe("511");
  });

  it("tells a failed ownership lookup once and retries at the next event", async () => {
    const { gate: subject, delivered, told } = gate({
      lookups: [refused("Error: connection closed"), refused("again"), Promise.resolve("rt-1")],
    });
    subject.push(event("rt-1", "turn/started", { threadId: "a" }));
    await flush();
    expect(told).toEqual(["Runtime event ownership could not be confirmed: The local runtime connection stopped unexpectedly. Restart it and try again."]);
    subject.push(event("rt-1", "item/started", { threadId: "a" }));
    await flush();
    expect(told).toHaveLength(1);
    subject.push(event("rt-1", "turn/completed", { threadId: "a" }));
    await flush();
    expect(delivered.map((entry) => entry.method)).toEqual(["turn/started", "item/started", "turn/completed"]);
  });

  it("tells a failed subscription", async () => {
    const told: string[] = [];
    const { gate: subject } = gate();
    const stop = await subscribeRuntimeEvents(subject, (message) => told.push(message), async () => {
      throw "listener refused";
    });
    expect(stop).toBeNull();
    expect(told).toEqual(["Tavrin Zedi could not subscribe to runtime events: listener refused"]);
  });
});

describe("shared instance record", () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    ({ bridge, uninstall } = installFakeBridge());
    resetProviderAccounts();
  });
  afterEach(() => {
    uninstall();
    resetProviderAccounts();
  });

  it("the OpenAI account drops an answer of an instance the gate retired", async () => {
    const shared = runtimeInstances();
    const { gate: subject } = gate({ instances: shared });
    subject.markAlive("rt-1");
    subject.retire("rt-1");
    bridge.answer("codex_rpc", { runtimeInstance: "rt-1", account: { type: "chatgpt", email: "a@b.c" } });
    const openai = providerAccounts().openai;
    expect(await openai.checkAccount("own", { quiet: true })).toBeNull();
    subject.markAlive("rt-2");
    expect(subject.currentInstance()).toBe("rt-2");
    bridge.answer("codex_rpc", { runtimeInstance: "rt-2", account: { type: "chatgpt", email: "a@b.c" } });
    expect(await openai.checkAccount("own", { quiet: true })).toMatchObject({ type: "chatgpt" });
  });
});
