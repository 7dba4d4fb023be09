import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "../chat/conversationStore";
import type { ThreadRecord } from "../chat/threadRecords";
import { capabilitySignature, CapabilitySignatures } from "../codex/capabilitySignature";
import { CodexRpcClient } from "../codex/client";
import { refreshRefusal, RESTART_BLOCKERS } from "../codex/runtimeRestart";
import { codexProviderOf, codexStart, codexThreadSettings } from "./codexStart";
import type { ReadinessFacts, ThreadProvider } from "./startChecks";
import { classifyStartFailure, TurnController, UNCERTAIN_START, type TurnContext, type TurnSettings, type TurnThread } from "./turnController";

let bridge: FakeBridge;
let uninstall: () => void;
/** The app server's answers by method; a function gets the parameters. */
let rpc: Record<string, unknown>;
let methods: Array<{ method: string; params: Record<string, unknown> }>;

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  rpc = {
    "skills/extraRoots/set": {},
    "thread/start": { thread: { id: "th-new", preview: "", cwd: "/chats", updatedAt: 5, modelProvider: "lmstudio_brenvolt" }, runtimeInstance: "inst-1", model: "qwen" },
    "thread/resume": { thread: { id: "th" }, runtimeInstance: "inst-2", model: "qwen" },
    "turn/start": { turn: { id: "turn-1" } },
    "turn/interrupt": {},
    "turn/steer": { turnId: "turn-1" },
  };
  methods = [];
  bridge
    .answer("preference_learning_list", { scopes: [] })
    .answer("runtime_instance", "inst-1")
    .answer("runtime_thread_state", { instance: "inst-1", loaded: true })
    .answer("codex_rpc", async (args: Record<string, unknown>) => {
      const method = String(args.method);
      const params = args.params as Record<string, unknown>;
      methods.push({ method, params });
      const answer = rpc[method];
      if (answer instanceof Error) throw answer.message;
      return typeof answer === "function" ? await (answer as (p: unknown) => unknown)(params) : answer;
    });
});
afterEach(() => uninstall());

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

const ready: ReadinessFacts = { codexAvailable: true, openaiAccount: true, openrouterKey: true, lmstudioModels: 1, claude: null, cursor: null };

const SETTINGS: TurnSettings = {
  model: "qwen", reasoningEffort: "medium", ultra: false, permission: "ask", basePrompt: "", autoCompactTokens: null, subagentMax: 1,
  projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false, skillsFolder: null,
};

/** Stored capability records in memory; "th" was loaded by "inst-1" with `SETTINGS` unless `loadedWith` says otherwise. */
function memorySignatures(provider: ThreadProvider, loadedWith: TurnSettings | null = SETTINGS) {
  const stored: Record<string, unknown> = {};
  const signatures = new CapabilitySignatures({ read: <T,>(_key: string, fallback: T) => (Object.keys(stored).length > 0 ? (stored as T) : fallback), write: (_key, value) => Object.assign(stored, value) });
  if (loadedWith && provider !== "claude" && provider !== "cursor") {
    signatures.record("th", "inst-1", capabilitySignature(codexThreadSettings(provider, loadedWith, ""), null, loadedWith.modelContextWindow ?? null));
  }
  return signatures;
}

function harness(provider: ThreadProvider = "lmstudio", extra: Partial<TurnContext> = {}, loadedWith: TurnSettings | null = SETTINGS) {
  const store = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const thread: TurnThread = { id: "th", cwd: "/work/p", projectId: null, projectPath: null, provider };
  const other: TurnThread = { id: "other", cwd: "/work/q", projectId: null, projectPath: null, provider: "openrouter" };
  const log: string[] = [];
  const remembered: ThreadRecord[] = [];
  const owners: string[] = [];
  let n = 0;
  let clock = 1_000_000;
  const context: TurnContext = {
    store,
    thread: (id) => (id === thread.id ? thread : id === other.id ? other : null),
    settings: () => SETTINGS,
    readiness: () => ready,
    setError: (text) => log.push(`error:${text}`),
    setStatus: (text) => log.push(`status:${text}`),
    rememberThread: (record) => remembered.push(record),
    selectThread: (id) => log.push(`select:${id}`),
    uuid: () => `id${++n}`,
    now: () => (clock += 1000),
    ...extra,
  };
  const client = new CodexRpcClient();
  const gate = { noteInstance: (instance: string, threadId?: string) => owners.push(`${threadId}@${instance}`) };
  const signatures = memorySignatures(provider, loadedWith);
  const restarts: string[] = [];
  const connection = { beginRestart: () => (restarts.push("quiet"), () => void restarts.push("loud")), noteLive: (instance: string) => void restarts.push(`live:${instance}`) };
  const turns = new TurnController(context, (name) => (name === "claude" || name === "cursor" ? null : codexStart({ turns: context, client, gate, signatures, connection }, name)));
  return { store, turns, log, remembered, owners, signatures, restarts, task: () => store.task("th")! };
}

const called = () => methods.map((entry) => entry.method);
const params = (method: string) => methods.filter((entry) => entry.method === method).map((entry) => entry.params);

describe("failure classification of a start", () => {
  it.each<[string, string, { providerCalled?: boolean; turnSeen?: boolean; accepted?: boolean }, string]>([
    ["the marker", "TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed while handling turn/start", {}, "uncertain"],
    ["the marker after \"Error: \"", "Error: TAVRIN_DELIVERY_UNCERTAIN: Could not confirm Claude Zedi input write", {}, "uncertain"],
    ["the app server's timeout of the start", "Codex App Server timed out while handling turn/start", {}, "uncertain"],
    ["an empty turn id", "TAVRIN_DELIVERY_UNCERTAIN: The runtime accepted the start without returning its turn identifier.", {}, "uncertain"],
    ["a turn the task saw meanwhile", "thread not found: th", { turnSeen: true }, "uncertain"],
    ["a closed connection without the marker", "Codex App Server connection closed", {}, "failed"],
    ["a refusal that was not dispatched", "TAVRIN_NOT_DISPATCHED: The runtime is not running.", {}, "failed"],
    ["the timeout of another request", "Codex App Server timed out while handling thread/resume", {}, "failed"],
    ["the marker before the provider was called", "TAVRIN_DELIVERY_UNCERTAIN: lost", { providerCalled: false }, "failed"],
    ["any error after the provider accepted", "TAVRIN_DELIVERY_UNCERTAIN: lost", { accepted: true }, "accepted"],
  ])("%s", (_name, raw, facts, outcome) => {
    expect(classifyStartFailure(raw, { accepted: false, providerCalled: true, turnSeen: false, ...facts })).toBe(outcome);
  });

  it("the marker is classified before the formatter turns the sentence into its connection text", async () => {
    rpc["turn/start"] = new Error("TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed while handling turn/start");
    const h = harness("lmstudio");
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    expect(h.log.at(-1)).toBe(`error:${UNCERTAIN_START}`);
    expect(h.task().activities.map((activity) => activity.title)).toEqual(["Provider start could not be confirmed"]);
    // The prompt stays, and nothing sent it again.
    expect(h.task().messages.map((message) => message.text)).toEqual(["hello"]);
    expect(called().filter((method) => method === "turn/start")).toHaveLength(1);
  });

  it("an answer without a turn id is an uncertain start that is not resent", async () => {
    rpc["turn/start"] = { turn: { id: "  " } };
    const h = harness("openai");
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    expect(h.log.at(-1)).toBe(`error:${UNCERTAIN_START}`);
    expect(h.task().status).toBe("starting");
    expect(called().filter((method) => method === "turn/start")).toHaveLength(1);
  });

  it("an app server that ended after the start was written leaves the start uncertain", async () => {
    rpc["turn/start"] = new Error("Codex App Server stopped before replying");
    const h = harness("openrouter");
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    expect(h.log.at(-1)).toBe(`error:${UNCERTAIN_START}`);
  });

  it("a refused start is rolled back and shown as the formatter says", async () => {
    rpc["turn/start"] = new Error("thread not found: th");
    const h = harness("openai");
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    expect(h.task()).toMatchObject({ status: "error", messages: [] });
    expect(h.log.at(-1)).toBe("error:thread not found: th");
  });
});

describe("Codex starts", () => {
  it("a new LM Studio conversation starts its thread on the current instance and the turn there", async () => {
    const h = harness("lmstudio");
    const draft = { workspacePath: "/chats", projectId: null, projectPath: null, provider: "lmstudio" as const };
    expect(await h.turns.startNewConversation(draft, "hello")).toBe(true);
    expect(called()).toEqual(["skills/extraRoots/set", "thread/start", "turn/start"]);
    expect(params("skills/extraRoots/set")[0]).toEqual({ extraRoots: [] });
    expect(bridge.callsOf("runtime_instance")).toHaveLength(1);
    const [start] = params("turn/start");
    expect(start).toMatchObject({ threadId: "th-new", expectedRuntimeInstance: "inst-1" });
    expect(start.input).toEqual([{ type: "text", text: "hello", text_elements: [] }]);
    // The answered thread is the record: remembered with the prompt as preview, selected, owned by its instance.
    expect(h.remembered).toHaveLength(1);
    expect(h.remembered[0]).toMatchObject({ id: "th-new", preview: "hello", modelProvider: "lmstudio_brenvolt" });
    expect(h.remembered[0].updatedAt).toBeGreaterThanOrEqual(1_000);
    expect(h.log).toContain("select:th-new");
    expect(h.owners).toEqual(["th-new@inst-1"]);
    expect(h.store.task("th-new")).toMatchObject({ status: "running", activeTurnId: "turn-1" });
    expect(h.store.task("th-new")!.messages.map((message) => [message.role, message.text, message.turnId])).toEqual([["user", "hello", "turn-1"]]);
    // The runtime keeps the typed message's id, which its history pages answer as the item's `clientId`.
    const typed = h.store.task("th-new")!.messages[0];
    expect(typed.id.startsWith("local-")).toBe(true);
    expect(start.clientUserMessageId).toBe(typed.id);
  });

  it("an LM Studio thread is resumed even while loaded, and the turn goes to the instance that resumed it", async () => {
    const h = harness("lmstudio");
    expect(await h.turns.sendMessage("th", "again")).toBe(true);
    expect(called()).toEqual(["skills/extraRoots/set", "thread/resume", "turn/start"]);
    expect(params("thread/resume")[0]).toMatchObject({ threadId: "th", modelProvider: "lmstudio_brenvolt", model: "qwen" });
    expect(params("turn/start")[0]).toMatchObject({ threadId: "th", expectedRuntimeInstance: "inst-2" });
    expect(h.owners).toEqual(["th@inst-2"]);
  });

  it("a deferred start saves its delivery mark while the checkpoint is taken, and asks for the turn only once it is saved", async () => {
    const checkpoint = deferred<void>();
    const mark = deferred<void>();
    const record = deferred<void>();
    const events: string[] = [];
    const h = harness("lmstudio", {
      beginCheckpoint: async () => {
        events.push("checkpoint");
        await checkpoint.promise;
      },
      persistTranscript: async () => {
        events.push("record");
        await record.promise;
      },
    });
    const sent = h.turns.sendMessage("th", "queued", { deferred: true, dispatching: async () => {
      events.push("mark");
      await mark.promise;
    } });
    await vi.waitFor(() => expect(events).toEqual(["mark", "checkpoint"]));
    checkpoint.resolve();
    // The record of a thread whose history is the runtime's does not hold the start; the mark does.
    await vi.waitFor(() => expect(events).toEqual(["mark", "checkpoint", "record"]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(called()).not.toContain("turn/start");
    mark.resolve();
    expect(await sent).toBe(true);
    expect(called().at(-1)).toBe("turn/start");
    record.resolve();
  });

  it("a loaded OpenAI thread is reused as it is", async () => {
    const h = harness("openai");
    expect(await h.turns.sendMessage("th", "again")).toBe(true);
    expect(called()).toEqual(["skills/extraRoots/set", "turn/start"]);
    expect(params("turn/start")[0]).toMatchObject({ threadId: "th", expectedRuntimeInstance: "inst-1" });
  });

  it("an OpenAI thread the runtime has not loaded is resumed first", async () => {
    bridge.answerOnce("runtime_thread_state", { instance: "inst-1", loaded: false });
    const h = harness("openai");
    expect(await h.turns.sendMessage("th", "again")).toBe(true);
    expect(called()).toEqual(["skills/extraRoots/set", "thread/resume", "turn/start"]);
  });

  it.each<[string, string | null, string[]]>([
    ["an isolated worktree also opens its shared Git folder", "/repo/.git", ["/work/p", "/repo/.git"]],
    ["the shared project folder opens only itself", null, ["/work/p"]],
  ])("%s to the thread and its turn", async (_name, gitFolder, roots) => {
    const isolation = { facts: () => ({ isRepo: true, isRoot: true, hasCommit: true }), create: async () => "", remove: async () => undefined, gitFolder: (cwd: string) => (cwd === "/work/p" ? gitFolder : null) };
    const h = harness("lmstudio", { isolation });
    expect(await h.turns.sendMessage("th", "again")).toBe(true);
    expect(params("thread/resume")[0].runtimeWorkspaceRoots).toEqual(roots);
    expect(params("turn/start")[0]).toMatchObject({ runtimeWorkspaceRoots: roots, sandboxPolicy: { type: "workspaceWrite", writableRoots: roots } });
  });

  it("a workflow's conversation opens without a turn, under its service name and named at once", async () => {
    const h = harness("lmstudio");
    const draft = { workspacePath: "/work/p", projectId: "p", projectPath: "/work/p", provider: "lmstudio" as const };
    const opened = await h.turns.openConversation(draft, { automation: { interactive: false, serviceName: "Tavrin Zedi Workflow: Nightly", threadName: "Workflow: Nightly" } });
    expect(opened).toEqual({ threadId: "th-new" });
    expect(called()).toEqual(["skills/extraRoots/set", "thread/start", "thread/name/set"]);
    expect(params("thread/start")[0]).toMatchObject({ serviceName: "Tavrin Zedi Workflow: Nightly", approvalPolicy: "never", cwd: "/work/p" });
    expect(params("thread/name/set")[0]).toEqual({ threadId: "th-new", name: "Workflow: Nightly" });
    expect(h.remembered[0]).toMatchObject({ id: "th-new", name: "Workflow: Nightly" });
    expect(h.store.task("th-new")).toMatchObject({ status: "idle", messages: [] });
    expect(h.log.filter((line) => line.startsWith("select:"))).toEqual([]);
  });

  it.each<[string, boolean | undefined, string]>([
    ["the user's own turn", undefined, "on-request"],
    ["a workflow run started by hand", true, "on-request"],
    ["an automatic run", false, "never"],
  ])("%s asks for approvals: %s", async (_name, interactive, policy) => {
    const h = harness("lmstudio");
    const options = interactive === undefined ? {} : { automation: { interactive } };
    expect(await h.turns.sendMessage("th", "go", options)).toBe(true);
    expect(params("thread/resume")[0]).toMatchObject({ approvalPolicy: policy });
    expect(params("turn/start")[0]).toMatchObject({ approvalPolicy: policy });
  });

  it("an OpenRouter start without a model is refused before anything runs", async () => {
    const h = harness("openrouter", { settings: () => ({ model: " ", reasoningEffort: "medium", ultra: false, permission: "ask", basePrompt: "", autoCompactTokens: null, subagentMax: 1, projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false, skillsFolder: null }) });
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    expect(h.log).toEqual(["error:Choose an OpenRouter model before starting this thread."]);
    expect(called()).toEqual([]);
  });
});

describe("the app's bridge in a Codex turn", () => {
  const launch = {
    sessionId: "s1", toolNames: ["propose_agent_settings", "read_project_terminal"], configPath: "/data/child-agents/1/r/mcp.json",
    name: "tavrin_agents", command: "/opt/tavrin/tavrin-agent-bridge", args: ["--brenvolt-agent-bridge", "/data/child-agents/1/r/session.json"],
  };

  it("a new conversation in a project opens a registration and the app server starts its bridge for the thread", async () => {
    const opened: Array<Record<string, unknown>> = [];
    const bound: string[] = [];
    const h = harness("lmstudio", {
      bridge: {
        openRoot: async (request) => (opened.push(request), launch),
        bind: (sessionId, threadId) => void bound.push(`${sessionId}:${threadId}`),
        end: async () => undefined,
      },
    }, null);
    const draft = { workspacePath: "/work/p", projectId: "p", projectPath: "/work/p", provider: "lmstudio" as const };
    expect(await h.turns.startNewConversation(draft, "hello")).toBe(true);
    expect(opened).toEqual([{ threadId: null, provider: "lmstudio", projectPath: "/work/p", permission: "ask", nativeDelegation: false, settingsProposalsEnabled: true }]);
    expect(bound).toEqual(["s1:th-new"]);
    const [start] = params("thread/start");
    expect((start.config as Record<string, unknown>).mcp_servers).toEqual({
      tavrin_agents: { command: launch.command, args: launch.args, startup_timeout_sec: 30, tool_timeout_sec: 310 },
    });
    // The thread is loaded with this bridge: a change of bridge needs a resume.
    expect(h.signatures.get("th-new")?.signature).toContain(":/data/child-agents/1/r/mcp.json:");
  });

  it("a chat outside a project gets no bridge", async () => {
    const h = harness("lmstudio", { bridge: { openRoot: async () => null, bind: () => undefined, end: async () => undefined } }, null);
    const draft = { workspacePath: "/chats", projectId: null, projectPath: null, provider: "lmstudio" as const };
    expect(await h.turns.startNewConversation(draft, "hello")).toBe(true);
    const [start] = params("thread/start");
    expect((start.config as Record<string, unknown> | undefined)?.mcp_servers).toBeUndefined();
  });
});

describe("a thread loaded under other capabilities", () => {
  const roomy: TurnSettings = { ...SETTINGS, model: "standin/roomy", modelContextWindow: 262_144 };
  beforeEach(() => {
    bridge
      .answer("reserve_runtime_restart", { token: "tok", instance: "inst-1", observedNativeThreadIds: [] })
      .answer("restart_runtime_reserved", () => (methods.push({ method: "(restart)", params: {} }), null))
      .answer("release_runtime_restart", null);
  });

  it.each<[string, ThreadProvider, boolean, TurnSettings | null, string[]]>([
    ["OpenAI, loaded, same signature: reused", "openai", true, SETTINGS, ["skills/extraRoots/set", "turn/start"]],
    // The skill roots go to the app server that takes the thread: the restarted one.
    ["OpenAI, loaded, no record: restarted and resumed", "openai", true, null, ["(restart)", "skills/extraRoots/set", "thread/resume", "turn/start"]],
    ["OpenAI, not loaded, other signature: resumed without a restart", "openai", false, roomy, ["skills/extraRoots/set", "thread/resume", "turn/start"]],
    ["OpenRouter, loaded, same signature: resumed without a restart", "openrouter", true, SETTINGS, ["skills/extraRoots/set", "thread/resume", "turn/start"]],
    ["OpenRouter, loaded, other context window: restarted and resumed", "openrouter", true, roomy, ["(restart)", "skills/extraRoots/set", "thread/resume", "turn/start"]],
    ["LM Studio, not loaded: resumed", "lmstudio", false, SETTINGS, ["skills/extraRoots/set", "thread/resume", "turn/start"]],
  ])("%s", async (_name, provider, loaded, loadedWith, methodsSent) => {
    bridge.answer("runtime_thread_state", { instance: "inst-1", loaded });
    bridge.answer("runtime_instance", "inst-3");
    const h = harness(provider, {}, loadedWith);
    expect(await h.turns.sendMessage("th", "again")).toBe(true);
    expect(called()).toEqual(methodsSent);
    const restarted = loaded && (loadedWith === null || loadedWith !== SETTINGS);
    expect(bridge.callsOf("restart_runtime_reserved")).toHaveLength(restarted ? 1 : 0);
    expect(h.restarts).toEqual(restarted ? ["quiet", "loud", "live:inst-3"] : []);
    // What the resume answered is what the thread is now loaded with.
    if (methodsSent.includes("thread/resume")) expect(h.signatures.get("th")?.instance).toBe("inst-2");
  });

  it("a new thread keeps the signature it was started with, on the instance that started it", async () => {
    const h = harness("openrouter", {}, null);
    const draft = { workspacePath: "/chats", projectId: null, projectPath: null, provider: "openrouter" as const };
    expect(await h.turns.startNewConversation(draft, "hello")).toBe(true);
    expect(h.signatures.get("th-new")).toEqual({ instance: "inst-1", signature: capabilitySignature(codexThreadSettings("openrouter", SETTINGS, ""), null, null) });
  });

  it("with another Codex thread running the refresh is refused, released, and the message is neither kept nor sent", async () => {
    const h = harness("openrouter", {}, roomy);
    h.store.ensureTask("other", "/work/q");
    h.store.setTaskStatus("other", "running");
    expect(await h.turns.sendMessage("th", "bigger")).toBe(false);
    const sentence = refreshRefusal(RESTART_BLOCKERS.threadRunning);
    expect(h.log.at(-1)).toBe(`error:${sentence}`);
    expect(called()).toEqual([]);
    expect(bridge.callsOf("restart_runtime_reserved")).toHaveLength(0);
    expect(bridge.callsOf("release_runtime_restart")).toEqual([{ token: "tok" }]);
    expect(h.task().messages).toEqual([]);
    expect(h.task().status).toBe("error");
  });

  it("a busy reservation gives the busy sentence and nothing is sent", async () => {
    bridge.answer("reserve_runtime_restart", () => {
      throw "A Codex runtime refresh is already in progress.";
    });
    const h = harness("openrouter", {}, roomy);
    expect(await h.turns.sendMessage("th", "bigger")).toBe(false);
    expect(h.log.at(-1)).toContain("The runtime is busy with another turn");
    expect(called()).not.toContain("turn/start");
  });
});

describe("Codex Stop and steer", () => {
  it("Stop before the turn id is known shows Stopping and interrupts the turn once the start returns", async () => {
    const answer = deferred<unknown>();
    rpc["turn/start"] = () => answer.promise;
    const h = harness("openai");
    const sending = h.turns.sendMessage("th", "hello");
    await waitUntil(() => called().includes("turn/start"));
    await h.turns.stopTurn("th");
    expect(h.log.at(-1)).toBe("status:Stopping");
    expect(called()).not.toContain("turn/interrupt");
    answer.resolve({ turn: { id: "turn-9" } });
    expect(await sending).toBe(true);
    expect(params("turn/interrupt")).toEqual([{ threadId: "th", turnId: "turn-9" }]);
    expect(h.task().status).toBe("interrupted");
    expect(h.log.at(-1)).toBe("status:Stopped");
  });

  it("Stop of a running turn interrupts it; a turn that had already ended is no error", async () => {
    const h = harness("openai");
    await h.turns.sendMessage("th", "hello");
    await h.turns.stopTurn("th");
    expect(params("turn/interrupt")).toEqual([{ threadId: "th", turnId: "turn-1" }]);
    expect(h.task().status).toBe("interrupted");

    rpc["turn/start"] = { turn: { id: "turn-2" } };
    await h.turns.sendMessage("th", "more");
    rpc["turn/interrupt"] = new Error("no active turn to interrupt");
    h.log.length = 0;
    await h.turns.stopTurn("th");
    expect(h.log.filter((entry) => entry.startsWith("error:"))).toEqual([]);
    // The turn's own completion settles it.
    expect(h.task()).toMatchObject({ status: "running", activeTurnId: "turn-2" });
  });

  it("a steer goes into the running turn; one refused as without a turn takes the turn-gone path", async () => {
    const h = harness("lmstudio");
    await h.turns.sendMessage("th", "hello");
    expect(await h.turns.steerMessage("th", "also this")).toBe("steered");
    expect(params("turn/steer")[0]).toEqual({ threadId: "th", expectedTurnId: "turn-1", input: [{ type: "text", text: "also this", text_elements: [] }] });
    expect(h.task().messages.at(-1)).toMatchObject({ text: "also this", steerStatus: "accepted" });
    expect(h.log.at(-1)).toBe("status:Steer accepted by the active turn");

    rpc["turn/steer"] = new Error("no active turn to steer");
    expect(await h.turns.steerMessage("th", "late")).toBe("queue");
    expect(h.task().messages.map((message) => message.text)).toEqual(["hello", "also this"]);
  });
});

describe("the provider of a thread record", () => {
  it.each([["openai", "openai"], ["OpenRouter", "openrouter"], ["lmstudio_brenvolt", "lmstudio"], ["claude", null], ["", "openai"]])("%s", (name, provider) => {
    expect(codexProviderOf(name)).toBe(provider);
  });
});

async function waitUntil(condition: () => boolean): Promise<void> {
  for (let index = 0; index < 100 && !condition(); index += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  expect(condition()).toBe(true);
}

describe("a Codex turn's native children", () => {
  it("the thread's native options travel with the turn into the runtime's configuration", async () => {
    const { configOverrides } = await import("../codex/threadConfig");
    const native: TurnSettings = {
      ...SETTINGS, model: "gpt-5.6-sol", subagentsEnabled: true, subagentEngine: "native", nativeSubagentMax: 3,
      nativeSubagentOptions: { codex: { model: "gpt-5.6-luna", reasoningEffort: "high" } },
    };
    const config = configOverrides(codexThreadSettings("openai", native, ""), {});
    expect(config.agents).toMatchObject({ default_subagent_model: "gpt-5.6-luna", default_subagent_reasoning_effort: "high" });
    // A changed option is a changed capability: a loaded thread is restarted with it.
    const changed = { ...native, nativeSubagentOptions: { codex: { model: "gpt-5.6-luna", reasoningEffort: "low" } } };
    expect(capabilitySignature(codexThreadSettings("openai", changed, ""), null, null)).not.toBe(capabilitySignature(codexThreadSettings("openai", native, ""), null, null));
  });
});
