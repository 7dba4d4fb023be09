import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "../chat/conversationStore";
import type { TranscriptValue } from "../chat/transcripts";
import { CursorStartOwners } from "./cursorStartOwner";
import { CURSOR_FOLDER_MISMATCH, CURSOR_RESUME_UNAVAILABLE, CURSOR_STEER_ACCEPTED, cursorStart } from "./cursorStart";
import type { ReadinessFacts } from "./startChecks";
import { TurnController, UNCERTAIN_START, type TurnSettings, type TurnThread } from "./turnController";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("preference_learning_list", { scopes: [] }).answer("cursor_turn_kill", null).answer("cursor_turn_state", null);
});
afterEach(() => uninstall());

const ready: ReadinessFacts = {
  codexAvailable: true, openaiAccount: true, openrouterKey: true, lmstudioModels: 1,
  claude: { available: true, loggedIn: true, billing: "subscription" }, cursor: { available: true, loggedIn: true, authVerified: true },
};

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

const bridgeLaunch = {
  sessionId: "s1", toolNames: ["read_project_terminal"], configPath: "/data/r/mcp.json", name: "tavrin_agents",
  command: "/opt/tavrin/tavrin-agent-bridge", args: ["--brenvolt-agent-bridge", "/data/r/session.json"],
};

function harness(options: { settings?: Partial<TurnSettings>; saved?: TranscriptValue | null; session?: string; project?: boolean } = {}) {
  const store = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const thread: TurnThread = { id: "th", cwd: "/work/p", projectId: options.project ? "p" : null, projectPath: options.project ? "/work/p" : null, provider: "cursor" };
  const opened: Array<Record<string, unknown>> = [];
  const log: string[] = [];
  const sessions = new Map<string, string>(options.session ? [["th", options.session]] : []);
  let n = 0;
  const owners = new CursorStartOwners(() => `owner-${++n}`);
  const context = {
    store,
    thread: (id: string) => (id === thread.id ? thread : null),
    settings: (): TurnSettings => ({
      model: "", reasoningEffort: "high", ultra: false, permission: "ask", basePrompt: "", autoCompactTokens: null, subagentMax: 1,
      projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false, skillsFolder: null, ...options.settings,
    }),
    readiness: () => ready,
    setError: (text: string | null) => log.push(`error:${text}`),
    setStatus: (text: string) => log.push(`status:${text}`),
    uuid: () => `id${++n}`,
    ...(options.project ? {
      bridge: {
        openRoot: async (request: Record<string, unknown>) => (opened.push(request), bridgeLaunch),
        bind: () => undefined,
        end: async () => undefined,
      },
    } : {}),
  };
  const cursor = cursorStart({
    turns: context, owners,
    sessions: { get: (id) => sessions.get(id), remember: (id, s) => void sessions.set(id, s) },
    readTranscript: async () => options.saved ?? null,
    markInterrupted: (_t, turn) => log.push(`interrupt:${turn}`),
  });
  const turns = new TurnController(context, (provider) => (provider === "cursor" ? cursor : null));
  return { store, turns, log, sessions, owners, opened, task: () => store.task("th")!, started: () => bridge.callsOf("cursor_turn_start").map((call) => call.options as Record<string, unknown>) };
}

const transcript = (fields: Partial<TranscriptValue["thread"]>, cursorSessionId?: string): TranscriptValue => ({
  thread: { id: "th", name: null, preview: "", cwd: "/work/p", updatedAt: 1, modelProvider: "cursor", ...fields },
  ...(cursorSessionId ? { cursorSessionId } : {}),
  messages: [{ id: "m1", role: "user", text: "earlier" }, { id: "m2", role: "assistant", text: "answer" }],
  activities: [],
});

describe("a Cursor start", () => {
  it("in a project opens the app's bridge registration and hands the agent its MCP server entry", async () => {
    bridge.answer("cursor_turn_start", { turnId: "turn-1", cursorSessionId: "sess-1" });
    const h = harness({ project: true });
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    expect(h.opened).toMatchObject([{ threadId: "th", provider: "cursor", projectPath: "/work/p", permission: "ask" }]);
    expect(h.started()[0].childAgentBridge).toEqual({ name: "tavrin_agents", command: bridgeLaunch.command, args: bridgeLaunch.args });
  });

  it("sends the options under its owner, opens the turn and keeps the session the agent answered", async () => {
    bridge.answer("cursor_turn_start", { turnId: "turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
    const h = harness();
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    const [options] = h.started();
    expect(options).toMatchObject({ threadId: "th", cwd: "/work/p", prompt: "hello", model: "auto", effort: "high", permission: "ask", resumeSessionId: null, attachments: [], childAgentBridge: null });
    expect(options.startRequestId).toBe(h.owners.head("th")!.startRequestId);
    expect(h.task()).toMatchObject({ activeTurnId: "turn-1", status: "running" });
    expect(h.sessions.get("th")).toBe("sess-1");
  });

  it.each<[string, { saved?: TranscriptValue | null; state?: unknown; session?: string }, string | null]>([
    ["the session known to the page", { session: "known" }, "known"],
    ["the core's record of the thread", { state: { turnId: "t0", startRequestId: null, cursorSessionId: "from-core", phase: "completed" } }, "from-core"],
    ["the saved transcript", { saved: transcript({}, "from-disk") }, "from-disk"],
    ["nothing saved and nothing answered: a new session", {}, null],
  ])("resumes %s", async (_name, given, resume) => {
    if (given.state) bridge.answer("cursor_turn_state", given.state);
    bridge.answer("cursor_turn_start", { turnId: "turn-1", cursorSessionId: "s" });
    const h = harness({ saved: given.saved ?? null, session: given.session });
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    expect(h.started()[0].resumeSessionId).toBe(resume);
  });

  it.each<[string, TranscriptValue, string]>([
    ["a transcript of another folder", transcript({ cwd: "/elsewhere" }, "s"), CURSOR_FOLDER_MISMATCH],
    ["a transcript without a session whose thread has answers", transcript({}), CURSOR_RESUME_UNAVAILABLE],
  ])("%s is refused and nothing starts", async (_name, saved, error) => {
    const h = harness({ saved });
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    expect(h.started()).toEqual([]);
    expect(h.log).toContain(`error:${error}`);
    expect(h.owners.head("th")).toBeNull();
  });

  it("an empty turn id is uncertain: the prompt stays, a warning shows, and nothing is resent", async () => {
    bridge.answer("cursor_turn_start", { turnId: " ", cursorSessionId: "s" });
    const h = harness();
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    expect(h.log).toContain(`error:${UNCERTAIN_START}`);
    expect(h.task().messages.map((m) => m.text)).toEqual(["hello"]);
    expect(h.task().activities.map((a) => a.title)).toEqual(["Provider start could not be confirmed"]);
    expect(h.started()).toHaveLength(1);
  });

  it("a start the agent never received rolls back and releases its owner", async () => {
    bridge.fail("cursor_turn_start", "TAVRIN_NOT_DISPATCHED: Sign in to Cursor Agent before sending a message.");
    const h = harness();
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    expect(h.task().messages).toEqual([]);
    expect(h.task().status).toBe("error");
    expect(h.log).toContain("error:Sign in to Cursor Agent before sending a message.");
    expect(h.owners.head("th")).toBeNull();
    expect(bridge.callsOf("cursor_turn_kill")).toEqual([]);
  });

  it("an \"already working\" refusal stops the stray start by the owner's start id", async () => {
    bridge.fail("cursor_turn_start", "Cursor is already working in this thread");
    const h = harness();
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    const startId = h.started()[0].startRequestId;
    expect(bridge.callsOf("cursor_turn_kill")).toEqual([{ threadId: "th", expectedTurnId: null, expectedStartRequestId: startId }]);
  });

  it("Stop between the preparation and the answer cuts the start off and ends the turn interrupted", async () => {
    const answer = deferred<unknown>();
    bridge.answer("cursor_turn_start", () => answer.promise);
    const h = harness();
    const sending = h.turns.sendMessage("th", "hello");
    while (h.started().length === 0) await new Promise((ok) => setTimeout(ok, 1));
    const startId = h.started()[0].startRequestId;
    await h.turns.stopTurn("th");
    expect(bridge.callsOf("cursor_turn_kill")).toEqual([{ threadId: "th", expectedTurnId: null, expectedStartRequestId: startId }]);
    answer.resolve({ turnId: "turn-1", cursorSessionId: "sess-1" });
    expect(await sending).toBe(true);
    expect(bridge.callsOf("cursor_turn_kill").at(-1)).toEqual({ threadId: "th", expectedTurnId: "turn-1", expectedStartRequestId: startId });
    expect(h.task()).toMatchObject({ status: "interrupted", lastCompletedTurnStatus: "interrupted" });
    expect(h.log).toContain("status:Stopped");
    // A stopped start's session is not taken as the thread's.
    expect(h.sessions.get("th")).toBeUndefined();
  });

  it("Stop of a running turn names the turn and its owner's start", async () => {
    bridge.answer("cursor_turn_start", { turnId: "turn-1", cursorSessionId: "s" });
    const h = harness();
    await h.turns.sendMessage("th", "hello");
    const startId = h.started()[0].startRequestId;
    await h.turns.stopTurn("th");
    expect(bridge.callsOf("cursor_turn_kill")).toEqual([{ threadId: "th", expectedTurnId: "turn-1", expectedStartRequestId: startId }]);
    expect(h.log).toContain("interrupt:turn-1");
    expect(h.task().lastCompletedTurnStatus).toBe("interrupted");
  });

  it("auto-compaction on a Cursor thread is refused with its sentence", async () => {
    const h = harness({ settings: { autoCompactTokens: 200_000 } });
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    expect(h.log).toEqual(["error:Cursor does not expose a supported auto-compaction window. Reset this conversation to provider default."]);
  });
});

describe("a steer into a running Cursor turn", () => {
  async function running() {
    bridge.answer("cursor_turn_start", { turnId: "turn-1", cursorSessionId: "s" });
    const h = harness();
    await h.turns.sendMessage("th", "hello");
    return h;
  }

  it("is sent for the running turn, marked accepted and announced", async () => {
    bridge.answer("cursor_turn_steer", null);
    const h = await running();
    const image = { path: "/work/p/shot.png", name: "shot.png", kind: "image" as const };
    expect(await h.turns.steerMessage("th", "Also say hello.", [image])).toBe("steered");
    expect(bridge.callsOf("cursor_turn_steer")).toEqual([
      { threadId: "th", prompt: "Also say hello.", attachments: [{ path: "/work/p/shot.png", kind: "image" }], expectedTurnId: "turn-1" },
    ]);
    expect(h.task().messages.at(-1)).toMatchObject({ role: "user", text: "Also say hello.", turnId: "turn-1", steerStatus: "accepted" });
    expect(h.log).toContain(`status:${CURSOR_STEER_ACCEPTED}`);
  });

  it.each<[string, string, "queue" | false, string | null]>([
    ["a turn that already finished", "Cursor already finished this turn", "queue", null],
    ["a session still starting", "Cursor session is still starting", "queue", null],
    ["a thread with no agent", "Cursor is not currently running in this thread", "queue", null],
    ["a Stop before it was written", "This Cursor turn is no longer running", "queue", null],
    ["an older turn", "TAVRIN_NOT_DISPATCHED: Cursor expected turn ID does not match the currently running turn.", "queue", null],
    ["an attachment it could not read", "Could not read /work/p/gone.png: No such file or directory", false, "error:Could not read /work/p/gone.png: No such file or directory"],
  ])("refused for %s: the message is taken back", async (_name, refusal, outcome, shown) => {
    bridge.fail("cursor_turn_steer", refusal);
    const h = await running();
    expect(await h.turns.steerMessage("th", "more")).toBe(outcome);
    expect(h.task().messages.map((m) => m.text)).toEqual(["hello"]);
    if (shown) expect(h.log).toContain(shown);
  });

  it("an uncertain delivery keeps the message as unconfirmed", async () => {
    bridge.fail("cursor_turn_steer", "TAVRIN_DELIVERY_UNCERTAIN: Cursor input may have been written: Broken pipe");
    const h = await running();
    expect(await h.turns.steerMessage("th", "more")).toBe("steered");
    expect(h.task().messages.at(-1)).toMatchObject({ text: "more", steerStatus: "unconfirmed" });
  });
});
