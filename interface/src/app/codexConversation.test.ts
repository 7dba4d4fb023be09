// @vitest-environment jsdom
// What the shell gives the turn controller for OpenAI, OpenRouter and LM Studio: readiness from
// the provider models, and a conversation started from the composer's provider choice.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { MemoryStorage } from "../bridge/testing/memoryStorage";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { ProviderConnections } from "../features/providers/connections";
import { resetProviderAccounts } from "../features/providers/instances";
import { OpenAiConnection } from "../features/providers/openai";
import { ServiceCatalogues } from "../features/providers/serviceCatalogues";
import { defaultAppSettings, type AppSettings } from "../features/settings/model";
import { saveAppSettings } from "../features/settings/store";
import { ConversationShell } from "./conversationShell";

const CHATS = "/home/u/.local/share/tavrin/chats";
const LM_STUDIO = "http://127.0.0.1:4321/v1";

let bridge: FakeBridge;
let uninstall: () => void;
let methods: Array<{ method: string; params: Record<string, unknown> }>;
let account: unknown;
let turnNumber = 0;

beforeEach(() => {
  turnNumber = 0;
  ({ bridge, uninstall } = installFakeBridge());
  methods = [];
  account = { type: "chatgpt", email: "a@b.c" };
  bridge
    .answer("state_read", null).answer("state_write", null).answer("state_delete", null).answer("audit_append", null)
    .answer("preference_learning_list", { scopes: [] })
    .answer("codex_runtime_status", { available: true, path: "/bin/codex", version: "0.169.0", compatible: true })
    .answer("runtime_instance", "inst-1")
    .answer("runtime_thread_state", { instance: "inst-1", loaded: true })
    .answer("has_openrouter_key", false).answer("has_lmstudio_key", false)
    .answer("list_lmstudio_models", { data: [{ id: "standin-model", context_length: 32768 }] })
    .answer("codex_rpc", (args: Record<string, unknown>) => {
      const method = String(args.method);
      const params = args.params as Record<string, unknown>;
      methods.push({ method, params });
      switch (method) {
        case "account/read":
          return { runtimeInstance: "inst-1", account };
        case "thread/start":
          return { thread: { id: "th-lm", preview: "", cwd: CHATS, updatedAt: 1, modelProvider: "lmstudio_brenvolt" }, runtimeInstance: "inst-1", model: "standin-model" };
        case "thread/resume":
          return { thread: { id: params.threadId }, runtimeInstance: "inst-1" };
        case "turn/start":
          return { turn: { id: `turn-${++turnNumber}` } };
        default:
          return {};
      }
    });
});
afterEach(() => {
  uninstall();
  // The instance record is the page's one: an instance retired here must not stay retired for the next test.
  resetProviderAccounts();
});

async function setup(settings: Partial<AppSettings> = {}, skillsFolder: string | null = null) {
  saveAppSettings({ ...defaultAppSettings(), lmStudioBaseUrl: LM_STUDIO, ...settings } as AppSettings);
  const storage = new MemoryStorage();
  storage.values.set("zelk.workspaceMode", "chat");
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const transcripts = new TranscriptStore(new FakeTranscriptCore());
  // Wired as the page wires them: a thread's record and transcript are committed through the scheduler.
  let threads: ThreadsModel | null = null;
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads!.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  threads = new ThreadsModel({
    conversations, transcripts, storage, normalChatWorkspace: async () => CHATS, localThreadList: async () => [], confirm: () => true,
    hooks: { flushTranscript: (id) => scheduler.flush(id) },
  });
  await threads.start();
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  const connections = new ProviderConnections();
  const openai = new OpenAiConnection();
  const catalogues = new ServiceCatalogues();
  const shell = new ConversationShell(models, { notify: () => undefined, focused: () => true, skillsFolder: () => skillsFolder, connections, openai, catalogues });
  return { shell, threads, conversations, connections, openai, catalogues, scheduler };
}

const rpcCalls = () => methods.map((entry) => entry.method).filter((method) => method !== "account/read" && method !== "model/list");

describe("readiness of the Codex providers", () => {
  it("OpenAI reads the runtime and the account of the OpenAI connection", async () => {
    const { shell, openai } = await setup();
    expect(shell.readiness()).toMatchObject({ codexAvailable: false, openaiAccount: false });
    await openai.checkRuntime();
    await openai.checkAccount("own");
    expect(shell.readiness()).toMatchObject({ codexAvailable: true, openaiAccount: true });
    account = null;
    await openai.checkAccount("own");
    expect(shell.readiness().openaiAccount).toBe(false);
  });

  it("OpenAI signed out stops at its sentence, before anything is sent", async () => {
    account = null;
    const { shell, openai } = await setup();
    await openai.checkRuntime();
    expect(await shell.startNew("openai", "hello")).toBe(false);
    expect(shell.line().error).toBe("Sign in to ChatGPT or use an OpenAI API key before starting this prompt.");
    expect(rpcCalls()).toEqual([]);
  });

  it("OpenRouter reads the saved key", async () => {
    const { shell, connections, openai } = await setup();
    await openai.checkRuntime();
    await connections.readSavedKeys();
    expect(await shell.startNew("openrouter", "hello")).toBe(false);
    expect(shell.line().error).toBe("Add an OpenRouter API key before using OpenRouter.");
    bridge.answer("has_openrouter_key", true);
    await connections.readSavedKeys();
    expect(shell.readiness().openrouterKey).toBe(true);
  });

  it("LM Studio reads the list of the configured server, and a start reads it first when none is held", async () => {
    const { shell, catalogues, openai } = await setup();
    await openai.checkRuntime();
    expect(shell.readiness().lmstudioModels).toBe(0);
    expect(await shell.startNew("lmstudio", "hello")).toBe(true);
    expect(bridge.callsOf("list_lmstudio_models")).toEqual([{ baseUrl: LM_STUDIO }]);
    expect(catalogues.lmStudioModelsFor(LM_STUDIO).map((model) => model.id)).toEqual(["standin-model"]);
    expect(shell.readiness().lmstudioModels).toBe(1);
  });

  // Refused before this was mended, as if Codex were missing: the page's own start-up check had not answered yet.
  it.each(["lmstudio", "openrouter"] as const)("a %s send before the start-up runtime check answered reads the runtime first", async (provider) => {
    bridge.answer("has_openrouter_key", true);
    const { shell, connections, openai } = await setup();
    await connections.readSavedKeys();
    expect(openai.getState().runtime).toBeNull();
    await shell.startNew(provider, "hello");
    expect(shell.line().error ?? "").not.toBe("Set up the model runtime before starting this prompt.");
    expect(bridge.callsOf("codex_runtime_status").length).toBe(1);
    if (provider === "lmstudio") expect(rpcCalls()).toContain("turn/start");
  });

  // Refused before this was mended: a start-up check that found no runtime (its probe failed or
  // came too late) refused every later Codex start, a queued or timed one included, until the
  // settings were opened.
  it("a start after a check that found no runtime reads the runtime again", async () => {
    let available = false;
    bridge.answer("codex_runtime_status", () => (available ? { available: true, path: "/bin/codex", version: "0.169.0", compatible: true } : { available: false, warning: "not found" }));
    const { shell, openai } = await setup();
    await openai.checkRuntime();
    expect(shell.readiness().codexAvailable).toBe(false);
    available = true;
    expect(await shell.startNew("lmstudio", "hello")).toBe(true);
    expect(shell.line().error ?? "").not.toBe("Set up the model runtime before starting this prompt.");
    expect(bridge.callsOf("codex_runtime_status").length).toBe(2);
    expect(rpcCalls()).toContain("turn/start");
  });

  it("without the runtime a start is still refused after the check is read again", async () => {
    bridge.answer("codex_runtime_status", { available: false, warning: "not found" });
    const { shell, openai } = await setup();
    await openai.checkRuntime();
    expect(await shell.startNew("lmstudio", "hello")).toBe(false);
    expect(shell.line().error).toBe("Set up the model runtime before starting this prompt.");
    expect(rpcCalls()).toEqual([]);
  });

  it("LM Studio without a model on its server stops at its sentence", async () => {
    bridge.answer("list_lmstudio_models", { data: [] });
    const { shell, openai } = await setup();
    await openai.checkRuntime();
    expect(await shell.startNew("lmstudio", "hello")).toBe(false);
    expect(shell.line().error).toBe("Start the LM Studio local server and load at least one model before using LM Studio.");
    expect(rpcCalls()).toEqual([]);
  });
});

describe("an LM Studio conversation from the composer", () => {
  it("starts its thread in the app server with the listed model, and the record is listed, bound and open", async () => {
    const { shell, threads, conversations, openai, scheduler } = await setup();
    await openai.checkRuntime();
    expect(await shell.startNew("lmstudio", "Plan the garden")).toBe(true);
    expect(rpcCalls()).toEqual(["skills/extraRoots/set", "thread/start", "turn/start"]);
    const start = methods.find((entry) => entry.method === "thread/start")!.params;
    expect(start).toMatchObject({ cwd: CHATS, model: "standin-model", modelProvider: "lmstudio_brenvolt", serviceName: "Tavrin Zedi Chat" });
    expect(methods.find((entry) => entry.method === "turn/start")!.params).toMatchObject({ threadId: "th-lm", expectedRuntimeInstance: "inst-1" });
    const state = threads.getState();
    expect(state.known.get("th-lm")).toMatchObject({ preview: "Plan the garden", modelProvider: "lmstudio_brenvolt" });
    expect(state.bindings.get("th-lm")).toBe(CHATS);
    expect(state.openThreadId).toBe("th-lm");
    expect(conversations.task("th-lm")).toMatchObject({ status: "running", activeTurnId: "turn-1" });
    // Its history lives in the runtime: nothing is left to save locally, and nothing failed.
    expect(shell.line().error).toBeNull();
    await expect(scheduler.flushAll()).resolves.not.toThrow();

    // The next message resumes the thread before its turn, as every LM Studio turn does.
    conversations.completeTurn("th-lm", "turn-1", "completed");
    methods = [];
    expect(await shell.send("th-lm", "And the beds?")).toBe(true);
    expect(rpcCalls()).toEqual(["skills/extraRoots/set", "thread/resume", "turn/start"]);
  });

  it("keeps its preview when a later turn completes, as the runtime lists it", async () => {
    const { shell, threads, openai } = await setup();
    await openai.checkRuntime();
    await shell.start();
    expect(await shell.startNew("lmstudio", "Plan the garden")).toBe(true);
    bridge.emit("codex-event", { method: "turn/completed", params: { threadId: "th-lm", turn: { id: "turn-1", status: "completed" } }, runtimeInstance: "inst-1" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(await shell.send("th-lm", "And the beds?")).toBe(true);
    bridge.emit("codex-event", { method: "turn/completed", params: { threadId: "th-lm", turn: { id: "turn-2", status: "completed" } }, runtimeInstance: "inst-1" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.line().status).toBe("Ready");
    expect(threads.getState().known.get("th-lm")!.preview).toBe("Plan the garden");
    shell.dispose();
  });
});

describe("answers to an agent's questions under a message", () => {
  const question = (secret: boolean) => ({
    id: "question-request-x", role: "assistant" as const, text: "", turnId: "turn-1", questionRequestId: 0, questionRequestItemId: "item-1",
    questions: [{ id: "q1", title: "Which beds?", secret, options: ["North", "South"] }],
  });

  async function running(skillsFolder: string | null = null) {
    const context = await setup({}, skillsFolder);
    await context.openai.checkRuntime();
    expect(await context.shell.startNew("lmstudio", "Plan the garden")).toBe(true);
    methods = [];
    return context;
  }

  it("go into the request that still waits for them, even one numbered 0", async () => {
    const { shell, conversations } = await running();
    bridge.answer("codex_respond", null);
    conversations.enqueueApproval({ id: 0, method: "item/tool/requestUserInput", threadId: "th-lm", receivedAt: 1,
      params: { threadId: "th-lm", turnId: "turn-1", itemId: "item-1", questions: [{ id: "q1", question: "Which beds?", options: [{ label: "North" }, { label: "South" }] }] } });
    const answers = new Map([["q1", ["South"]]]);
    expect(await shell.answerQuestions("th-lm", "Answers to your questions:", { message: question(false), answers })).toBe(true);
    expect(bridge.callsOf("codex_respond")).toEqual([expect.objectContaining({ id: 0 })]);
    expect(conversations.task("th-lm")!.approvals).toEqual([]);
    expect(rpcCalls()).toEqual([]);
  });

  it("a secret answer whose request is gone is never sent as text", async () => {
    const { shell } = await running();
    expect(await shell.answerQuestions("th-lm", "Answers to your questions:\nAnswer sent", { message: question(true), answers: new Map([["q1", ["hunter2"]]]) })).toBe(false);
    expect(shell.line().error).toBe("This private question has expired. Ask the agent to request it again.");
    expect(rpcCalls()).toEqual([]);
    expect(bridge.callsOf("codex_respond")).toEqual([]);
  });

  it("sent as text, they invoke no skill they name, where a typed steer would look for one", async () => {
    bridge.answer("local_skills_scan", []).answer("local_skills_sync", "/rt").answer("local_skills_mention_names", []);
    const { shell } = await running("/skills");
    const reply = { message: question(false), answers: new Map([["q1", ["North"]]]) };
    expect(await shell.answerQuestions("th-lm", "Answers to your questions:\nUse @deploy", reply)).toBe(true);
    expect(rpcCalls()).toEqual(["turn/steer"]);
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([]);
    expect(await shell.steer("th-lm", "and run @deploy")).toBe(true);
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([{ message: "and run @deploy" }]);
  });

  it("in a thread a workflow drives they wait in its queue, neither steered nor started", async () => {
    const { shell, conversations } = await running();
    conversations.setWorkflowOwner("th-lm", { runId: "run-1", workflowId: "w-1" });
    const reply = { message: question(false), answers: new Map([["q1", ["North"]]]) };
    expect(await shell.answerQuestions("th-lm", "Answers to your questions:\nNorth", reply)).toBe(true);
    expect(rpcCalls()).toEqual([]);
    expect(shell.queues.items("th-lm").map((item) => item.text)).toEqual(["Answers to your questions:\nNorth"]);
  });

  it("without their request they steer the running turn, or wait for the conversation to be open", async () => {
    const { shell, threads } = await running();
    const reply = { message: question(false), answers: new Map([["q1", ["North"]]]) };
    expect(await shell.answerQuestions("th-lm", "Answers to your questions:\nNorth", reply)).toBe(true);
    expect(rpcCalls()).toEqual(["turn/steer"]);
    threads.closeThread();
    methods = [];
    expect(await shell.answerQuestions("th-lm", "Answers to your questions:\nNorth", reply)).toBe(false);
    expect(shell.line().error).toBe("Open the conversation that asked these questions before answering.");
    expect(rpcCalls()).toEqual([]);
  });
});

describe("the shell's reactions to the Codex runtime", () => {
  async function working() {
    const context = await setup();
    await context.openai.checkRuntime();
    await context.shell.start();
    expect(await context.shell.startNew("lmstudio", "Plan the garden")).toBe(true);
    return context;
  }

  it("a confirmed end of the owning instance ends the running turn, expires its approval and the next instance reconnects", async () => {
    const { shell, conversations } = await working();
    conversations.enqueueApproval({ id: 7, threadId: "th-lm", method: "item/commandExecution/requestApproval", params: {} } as never);
    expect(conversations.task("th-lm")!.approvals).toHaveLength(1);
    bridge.emit("codex-runtime", { runtimeInstance: "inst-1", alive: false, cutoffConfirmed: true, threadIds: ["th-lm"] });
    const task = conversations.task("th-lm")!;
    expect(task.status).toBe("error");
    expect(task.approvals).toEqual([]);
    expect(task.activities.map((activity) => activity.title)).toContain("Runtime approvals expired");
    // The open conversation's line says why its work ended.
    expect(shell.line().error).toBe("The Codex runtime disconnected during this task.");
    bridge.emit("codex-runtime", { runtimeInstance: "inst-2", alive: true, threadIds: [] });
    expect(shell.runtime.watching()).toBe(false);
    shell.dispose();
  });

  it("a tool OpenRouter cannot take restarts the runtime and asks for the message again", async () => {
    bridge
      .answer("reserve_runtime_restart", { token: "t1", instance: "inst-1" })
      .answer("restart_runtime_reserved", null)
      .answer("release_runtime_restart", null);
    const { shell, conversations } = await working();
    bridge.answer("runtime_instance", () => (bridge.callsOf("restart_runtime_reserved").length > 0 ? "inst-2" : "inst-1"));
    bridge.emit("codex-event", { method: "turn/completed", params: { threadId: "th-lm", turn: { id: "turn-1", status: "completed" } }, runtimeInstance: "inst-1" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(conversations.task("th-lm")!.status).not.toBe("running");
    bridge.emit("codex-event", { method: "error", params: { threadId: "th-lm", message: "INVALID_ARGUMENT: tool parameters required[0] is not a property" }, runtimeInstance: "inst-1" });
    for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.callsOf("restart_runtime_reserved")).toHaveLength(1);
    expect(shell.line()).toEqual({ status: "Ready", error: "OpenRouter compatibility was refreshed. Send your message again." });
    expect(bridge.callsOf("release_runtime_restart")).toEqual([{ token: "t1" }]);
    shell.dispose();
  });
});
