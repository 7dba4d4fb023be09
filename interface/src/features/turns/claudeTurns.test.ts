import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "../chat/conversationStore";
import { ProviderLock } from "../providers/providerLocks";
import { ClaudeTurns, claudeResumes, previewOf, steerStateText, type ClaudeThread, type ClaudeTurnContext, type ClaudeTurnSettings } from "./claudeTurns";
import type { SkillResolver, TurnContextReceipt } from "./instructionLayers";
import { claudeNativeOptionRefusal, displayedError, modelRefusal, readinessRefusal, type ReadinessFacts } from "./startChecks";
import { SHARED_FOLDER_QUESTION, SHARED_FOLDER_SCHEDULED } from "./turnController";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("preference_learning_list", { scopes: [] }).answer("claude_turn_kill", null);
});
afterEach(() => uninstall());

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

const ready: ReadinessFacts = {
  codexAvailable: true, openaiAccount: true, openrouterKey: true, lmstudioModels: 1,
  claude: { available: true, loggedIn: true, billing: "subscription" }, cursor: { available: true, loggedIn: true, authVerified: true },
};

function harness(overrides: Partial<ClaudeTurnSettings> = {}, facts: ReadinessFacts = ready, extra: Partial<ClaudeTurnContext> = {}) {
  const store = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const thread: ClaudeThread = { id: "th", cwd: "/work/p", projectId: null, projectPath: null };
  const log: string[] = [];
  let n = 0;
  let clock = 1_000;
  const lock = new ProviderLock("anthropic");
  const turns = new ClaudeTurns({
    store,
    thread: (id) => (id === thread.id ? thread : null),
    settings: () => ({
      model: "", reasoningEffort: "high", ultra: false, permission: "ask", basePrompt: "Be brief.", autoCompactTokens: null, subagentMax: 1,
      projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false, skillsFolder: null, ...overrides,
    }),
    readiness: () => facts,
    setError: (text) => log.push(`error:${text}`),
    setStatus: (text) => log.push(`status:${text}`),
    openPane: (pane) => log.push(`pane:${pane}`),
    markInterrupted: (_t, turn) => log.push(`interrupt:${turn}`),
    uuid: () => `id${++n}`,
    now: () => ++clock,
    lock,
    ...extra,
  });
  return { store, thread, turns, log, lock, task: () => store.task("th")! };
}

describe("start checks", () => {
  const claudeFacts = (claude: ReadinessFacts["claude"]) => ({ ...ready, claude });
  it.each<[string, Parameters<typeof readinessRefusal>[0], ReadinessFacts, string | null]>([
    ["codex missing", "openai", { ...ready, codexAvailable: false }, "Set up the model runtime before starting this prompt."],
    ["openai signed out", "openai", { ...ready, openaiAccount: false }, "Sign in to ChatGPT or use an OpenAI API key before starting this prompt."],
    ["openrouter key", "openrouter", { ...ready, openrouterKey: false }, "Add an OpenRouter API key before using OpenRouter."],
    ["lm studio models", "lmstudio", { ...ready, lmstudioModels: 0 }, "Start the LM Studio local server and load at least one model before using LM Studio."],
    ["claude missing", "claude", claudeFacts(null), "Install Claude Zedi, then sign in or add an Anthropic API key before using the Claude provider."],
    ["claude api key", "claude", claudeFacts({ available: true, loggedIn: false, billing: "apiKey" }), "Add an Anthropic API key in Models & accounts, or switch Claude back to your subscription."],
    ["claude subscription", "claude", claudeFacts({ available: true, loggedIn: false, billing: "subscription" }), "Sign in to Claude Zedi before using your Claude subscription."],
    ["cursor missing", "cursor", { ...ready, cursor: { available: false, loggedIn: false, authVerified: false } }, "Install Cursor Agent, then sign in before using the Cursor provider."],
    ["cursor unverified", "cursor", { ...ready, cursor: { available: true, loggedIn: true, authVerified: false } }, "Refresh Cursor's connection or sign in from Models & accounts before using your Cursor subscription."],
    ["claude ready", "claude", ready, null],
  ])("%s", (_name, provider, facts, error) => {
    expect(readinessRefusal(provider, facts)?.error ?? null).toBe(error);
  });

  it("needs a model for OpenRouter and LM Studio", () => {
    expect(modelRefusal("openrouter", " ")?.error).toBe("Choose an OpenRouter model before starting this thread.");
    expect(modelRefusal("lmstudio", "")?.error).toBe("Choose an LM Studio model before starting this thread.");
    expect(modelRefusal("claude", "")).toBeNull();
  });

  it.each([
    ["auto-compaction below the range", { autoCompactTokens: 99_999 }, ready, [], "Auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.", false],
    ["a HEIC image", {}, ready, [{ path: "/a/IMG.HEIC", name: "IMG.HEIC", kind: "image" as const }], "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it.", false],
    ["Claude signed out opens the models pane", {}, { ...ready, claude: { available: true, loggedIn: false, billing: "subscription" as const } }, [], "Sign in to Claude Zedi before using your Claude subscription.", true],
  ])("%s refuses before anything runs", async (_name, settings, facts, attachments, error, pane) => {
    const { turns, log } = harness(settings, facts);
    expect(await turns.sendMessage("th", "hello", { attachments })).toBe(false);
    expect(log).toEqual([`error:${error}`, ...(pane ? ["pane:models"] : [])]);
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
  });

  it("a deferred start opens nothing", async () => {
    const { turns, log } = harness({}, { ...ready, claude: null });
    await turns.sendMessage("th", "hello", { deferred: true });
    expect(log.some((entry) => entry.startsWith("pane:"))).toBe(false);
  });

  it("a credential change of Claude refuses the start", async () => {
    const { turns, log, lock } = harness();
    lock.takeChange();
    expect(await turns.sendMessage("th", "hello")).toBe(false);
    expect(log).toEqual(["error:Claude billing or credentials are changing. Wait for that operation to finish before sending."]);
  });

  it("error texts lose their delivery marker and prefixes", () => {
    expect(displayedError("Error: TAVRIN_NOT_DISPATCHED: Claude Zedi is not installed.")).toBe("Claude Zedi is not installed.");
    expect(displayedError("TAVRIN_NOT_DISPATCHED: ")).toBe("Something went wrong. Try again, or export diagnostics from Settings if it keeps happening.");
  });
});

describe("Claude start", () => {
  it("sends the prepared options and opens the turn", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const { turns, task } = harness();
    expect(await turns.sendMessage("th", "hello")).toBe(true);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ threadId: "th", cwd: "/work/p", prompt: "hello", model: "claude-fable-5", effort: "high", permission: "ask", resume: false, attachments: [], subagentMax: 1 });
    const prompt = String(options.systemPrompt).split("\n\n");
    expect(prompt[0]).toBe("Be brief.");
    expect(prompt.at(-2)!.startsWith("Authored user messages")).toBe(true);
    expect(prompt.at(-1)!.startsWith("Unless the user requests")).toBe(true);
    expect(task()).toMatchObject({ activeTurnId: "turn-1", status: "running" });
    expect(task().messages.map((m) => [m.role, m.text, m.turnId])).toEqual([["user", "hello", "turn-1"]]);
  });

  it.each<[string, boolean, boolean]>([
    ["the user's turn", false, true],
    ["a workflow step", true, false],
  ])("%s: the blocks of the bridge's tools are in the system prompt: %s", async (_name, withoutToolBlocks, described) => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const launch = { sessionId: "s1", toolNames: ["set_commit_message"], configPath: "/data/r/mcp.json", name: "tavrin_agents", command: "/opt/bridge", args: [] };
    const { turns } = harness({}, ready, { bridge: { openRoot: async () => launch, bind: () => undefined, end: async () => undefined } });
    expect(await turns.sendMessage("th", "hello", withoutToolBlocks ? { automation: { interactive: true, withoutToolBlocks } } : {})).toBe(true);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(String(options.systemPrompt).includes("call get_commit_message_context")).toBe(described);
    expect(String(options.systemPrompt)).toContain("Unless the user requests");
  });

  it("an empty turn id is an uncertain start: the prompt stays, a warning shows, nothing is resent", async () => {
    bridge.answer("claude_turn_start", { turnId: " " });
    const { turns, task, log } = harness();
    expect(await turns.sendMessage("th", "hello")).toBe(true);
    expect(task().messages.map((m) => m.text)).toEqual(["hello"]);
    expect(task().activities.map((a) => a.title)).toEqual(["Provider start could not be confirmed"]);
    expect(log).toContain("error:The provider start could not be confirmed. The prompt and checkpoint were retained; inspect or stop this work before retrying it.");
    expect(bridge.callsOf("claude_turn_start")).toHaveLength(1);
  });

  it("Stop after an unconfirmed start cuts it off by its start request and ends the thread interrupted", async () => {
    bridge.answer("claude_turn_start", { turnId: " " });
    const { turns, task, log } = harness();
    expect(await turns.sendMessage("th", "hello")).toBe(true);
    expect(task().status).toBe("starting");
    await turns.stopTurn("th");
    expect(bridge.callsOf("claude_turn_kill")).toEqual([{ threadId: "th", expectedTurnId: null, expectedStartRequestId: "id2" }]);
    expect(task()).toMatchObject({ status: "interrupted", lastCompletedTurnStatus: "interrupted" });
    expect(task().messages.map((m) => m.text)).toEqual(["hello"]);
    expect(log.at(-1)).toBe("status:Stopped");
  });

  it.each<[string, boolean | undefined, Array<"user" | "assistant">, boolean]>([
    ["a new conversation begins its session", undefined, [], false],
    ["a first turn stopped at its first approval or before any text, after Claude reported the session, resumes", true, ["user"], true],
    ["a first turn whose Claude Zedi crashed after reporting the session resumes", true, ["user", "user"], true],
    ["a turn cut off before Claude reported the session begins it", false, ["user"], false],
    ["an earlier answer resumes, the session not recorded", undefined, ["user", "assistant"], true],
  ])("%s", (_name, sessionStarted, roles, resumes) => {
    const messages = roles.map((role, index) => ({ id: `m${index}`, role, text: "x" }));
    expect(claudeResumes(sessionStarted === undefined ? null : { sessionStarted }, messages)).toBe(resumes);
  });

  it("a thread whose session Claude reported resumes it although no answer came", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const { turns, thread } = harness();
    thread.sessionStarted = true;
    await turns.sendMessage("th", "again");
    expect((bridge.callsOf("claude_turn_start")[0] as { options: { resume: boolean } }).options.resume).toBe(true);
  });

  it.each<[string, unknown, string, number]>([
    ["an accepted prompt becomes the preview", { turnId: "turn-1" }, "fix the login", 1],
    ["a prompt that may have reached Claude stays the preview", { turnId: " " }, "fix the login", 1],
    ["a refused prompt leaves the preview as it was", new Error("TAVRIN_NOT_DISPATCHED: Claude Zedi stopped at start: Session ID th is already in use."), "earlier prompt", 500],
  ])("%s", async (_name, answer, preview, updatedAt) => {
    if (answer instanceof Error) bridge.fail("claude_turn_start", answer.message);
    else bridge.answer("claude_turn_start", answer);
    const record = { preview: "earlier prompt", updatedAt: 500 };
    const saved: string[] = [];
    const { turns } = harness({}, ready, {
      refreshThreadRecord: (_id, patch) => {
        const before = { ...record };
        Object.assign(record, patch);
        return before;
      },
      saveTranscript: (id) => saved.push(id),
    });
    await turns.sendMessage("th", "fix the login");
    expect(record).toEqual({ preview, updatedAt });
    // The stored copy is saved again once the prompt is gone, or once it was sent.
    expect(saved.length).toBeGreaterThanOrEqual(2);
  });

  it("a start the provider never received rolls back cleanly without its marker", async () => {
    bridge.fail("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not be launched.");
    const { turns, task, log } = harness();
    expect(await turns.sendMessage("th", "hello")).toBe(false);
    expect(task().messages).toEqual([]);
    expect(task()).toMatchObject({ status: "error", error: "Claude Zedi could not be launched." });
    expect(log.slice(-2)).toEqual(["status:Ready", "error:Claude Zedi could not be launched."]);
  });

  it("Stop between the preparation and the answer ends the new turn interrupted", async () => {
    const answer = deferred<unknown>();
    bridge.answer("claude_turn_start", () => answer.promise);
    const { turns, task, log } = harness();
    const sending = turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.callsOf("claude_turn_start")).toHaveLength(1);
    await turns.stopTurn("th");
    expect(bridge.callsOf("claude_turn_kill")).toEqual([{ threadId: "th", expectedTurnId: null, expectedStartRequestId: "id2" }]);
    answer.resolve({ turnId: "turn-1" });
    expect(await sending).toBe(true);
    expect(bridge.callsOf("claude_turn_kill").at(-1)).toEqual({ threadId: "th", expectedTurnId: "turn-1", expectedStartRequestId: "id2" });
    expect(task()).toMatchObject({ lastCompletedTurnId: "turn-1", lastCompletedTurnStatus: "interrupted" });
    expect(log).toContain("interrupt:turn-1");
    expect(log.at(-1)).toBe("status:Stopped");
  });

  it("a Stop cutoff the shell refuses once the start was accepted leaves the turn running and says why", async () => {
    const answer = deferred<unknown>();
    bridge.answer("claude_turn_start", () => answer.promise);
    const { turns, task, log } = harness();
    const sending = turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    await turns.stopTurn("th");
    bridge.fail("claude_turn_kill", "Claude process did not exit within the cutoff deadline.");
    answer.resolve({ turnId: "turn-1" });
    expect(await sending).toBe(true);
    expect(task()).toMatchObject({ activeTurnId: "turn-1", status: "running" });
    expect(task().lastCompletedTurnId).toBeUndefined();
    expect(log).not.toContain("status:Stopped");
    expect(log.at(-1)).toBe("error:Claude process did not exit within the cutoff deadline.");
    // Stop stays available: the next press names the running turn.
    bridge.answer("claude_turn_kill", null);
    await turns.stopTurn("th");
    expect(bridge.callsOf("claude_turn_kill").at(-1)).toEqual({ threadId: "th", expectedTurnId: "turn-1", expectedStartRequestId: null });
    expect(task()).toMatchObject({ lastCompletedTurnId: "turn-1", lastCompletedTurnStatus: "interrupted" });
  });

  it("Stop during the start whose cutoff the shell cannot confirm says so instead of staying at Stopping", async () => {
    const answer = deferred<unknown>();
    bridge.answer("claude_turn_start", () => answer.promise);
    bridge.fail("claude_turn_kill", "The pending provider start is cancelled but has not settled; its cutoff remains unconfirmed.");
    const { turns, log } = harness();
    const sending = turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(turns.stopTurn("th")).rejects.toBe("The pending provider start is cancelled but has not settled; its cutoff remains unconfirmed.");
    expect(log.slice(-2)).toEqual(["status:Stopping", "error:The pending provider start is cancelled but has not settled; its cutoff remains unconfirmed."]);
    answer.resolve({ turnId: "turn-1" });
    await sending;
  });

  it("a start that Stop cut off before dispatch ends interrupted, not as a failed start", async () => {
    const answer = deferred<unknown>();
    bridge.answer("claude_turn_start", () => answer.promise);
    // The shell answers the cancelled start before its Stop settles.
    bridge.answer("claude_turn_kill", async () => {
      answer.resolve(Promise.reject("TAVRIN_NOT_DISPATCHED: The provider start was stopped before model dispatch."));
      await new Promise((resolve) => setTimeout(resolve, 0));
      return null;
    });
    const { turns, task, log } = harness();
    const sending = turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    await turns.stopTurn("th");
    expect(await sending).toBe(false);
    expect(task().status).toBe("interrupted");
    expect(task().error).toBeUndefined();
    expect(task().messages).toEqual([]);
    expect(log.filter((entry) => entry.startsWith("error:") && entry !== "error:null")).toEqual([]);
    expect(log.at(-1)).toBe("status:Stopped");
  });

  it.each([
    ["the thread is archived", (h: ReturnType<typeof harness>) => void (h.thread.archiving = true)],
    ["a newer start began", (h: ReturnType<typeof harness>) => h.store.beginAgentRun("th", 9_999_999)],
    ["Stop was pressed", (h: ReturnType<typeof harness>) => void h.turns.stopTurn("th")],
    ["the folder changed", (h: ReturnType<typeof harness>) => void (h.thread.cwd = "/elsewhere")],
  ])("an awaited step overtaken because %s ends quietly", async (_name, overtake) => {
    const held = deferred<unknown>();
    bridge.answer("preference_learning_list", () => held.promise);
    const h = harness();
    const sending = h.turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    overtake(h);
    held.resolve({ scopes: [] });
    expect(await sending).toBe(false);
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
    expect(h.task().messages).toEqual([]);
    expect(h.log.filter((entry) => entry.startsWith("error:") && entry !== "error:null")).toEqual([]);
    expect(h.log.at(-1)).toBe("status:Stopped");
  });
});

describe("the message is stored before Claude is asked", () => {
  // `messages` is what the thread then holds, and what its next save stores.
  it.each<[string, "stored" | "refused" | "stopped", { started: boolean; messages: string[]; error: string | null }]>([
    ["the start waits for the save", "stored", { started: true, messages: ["hello"], error: null }],
    ["a failed save refuses the start with a sentence", "refused", {
      started: false, messages: [], error: "Your message was not sent because it could not be saved: Local transcript could not be written: disk I/O error",
    }],
    ["Stop during the save ends quietly and drops the stored message again", "stopped", { started: false, messages: [], error: null }],
  ])("%s", async (_name, outcome, expected) => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const save = deferred<void>();
    const seen: string[][] = [];
    const saves: string[][] = [];
    const h = harness({}, ready, {
      persistTranscript: (id) => (seen.push(h.store.task(id)!.messages.map((m) => m.text)), save.promise),
      saveTranscript: (id) => void saves.push(h.store.task(id)!.messages.map((m) => m.text)),
    });
    const sending = h.turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The message is in the copy being stored, and Claude has not been asked yet.
    expect(seen).toEqual([["hello"]]);
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
    if (outcome === "stopped") await h.turns.stopTurn("th");
    if (outcome === "refused") save.resolve(Promise.reject("Local transcript could not be written: disk I/O error") as never);
    else save.resolve();
    expect(await sending).toBe(expected.started);
    expect(bridge.callsOf("claude_turn_start")).toHaveLength(expected.started ? 1 : 0);
    expect(h.task().messages.map((m) => m.text)).toEqual(expected.messages);
    expect(h.log.filter((entry) => entry.startsWith("error:") && entry !== "error:null")).toEqual(expected.error ? [`error:${expected.error}`] : []);
    expect(saves.at(-1)).toEqual(expected.messages);
  });

  it("a new conversation's record is made before its message is stored", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const calls: string[] = [];
    const h = harness({}, ready, {
      rememberThread: (record) => calls.push(`remember:${record.id}`),
      persistTranscript: async (id) => void calls.push(`store:${id}:${h.store.task(id)!.messages.map((m) => m.text).join()}:${bridge.callsOf("claude_turn_start").length}`),
    });
    expect(await h.turns.startNewConversation({ workspacePath: "/chat", projectId: null, projectPath: null }, "hello")).toBe(true);
    expect(calls).toEqual(["remember:id4", "store:id4:hello:0"]);
  });
});

describe("the turn-context receipt", () => {
  it.each<[string, boolean[], boolean]>([
    ["recording on throughout keeps it", [true, true], true],
    ["recording turned off while the start ran keeps none", [true, false], false],
    ["recording turned on while the start ran keeps none", [false, true], false],
  ])("%s", async (_name, answers, kept) => {
    const answer = deferred<unknown>();
    bridge.answer("claude_turn_start", () => answer.promise);
    const receipts: Array<[string, TurnContextReceipt]> = [];
    let recording = answers[0];
    const { turns } = harness({}, ready, { receiptsEnabled: () => recording, onReceipt: (id, receipt) => receipts.push([id, receipt]) });
    const sending = turns.sendMessage("th", "hello", { attachments: [{ path: "/a/shot.png", name: "shot.png", kind: "image" }] });
    await new Promise((resolve) => setTimeout(resolve, 0));
    recording = answers[1];
    answer.resolve({ turnId: "turn-1" });
    expect(await sending).toBe(true);
    if (!kept) return expect(receipts).toEqual([]);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(receipts).toHaveLength(1);
    expect(receipts[0][0]).toBe("th");
    expect(receipts[0][1]).toMatchObject({
      delivery: "accepted", provider: "claude", model: "claude-fable-5", effort: "high", permission: "ask", instructions: options.systemPrompt,
      totalInstructionChars: String(options.systemPrompt).length, truncated: false, skills: [], attachments: 1,
    });
    expect(receipts[0][1].layers.map((layer) => layer.label)).toEqual(["Your instructions", "Memory", "Project files"]);
  });

  it("a start that fails keeps no receipt", async () => {
    bridge.fail("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not be launched.");
    const receipts: string[] = [];
    const { turns } = harness({}, ready, { onReceipt: (id) => receipts.push(id) });
    expect(await turns.sendMessage("th", "hello")).toBe(false);
    expect(receipts).toEqual([]);
  });
});

describe("Claude steer and stop", () => {
  async function running() {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const h = harness();
    await h.turns.sendMessage("th", "hello");
    return h;
  }

  it("a steer is queued until Claude reads it", async () => {
    bridge.answer("claude_turn_steer", "steer-9");
    const { turns, task, log } = await running();
    expect(await turns.steerMessage("th", "also this")).toBe("steered");
    expect(bridge.callsOf("claude_turn_steer")).toEqual([{ threadId: "th", prompt: "also this", attachments: [], expectedTurnId: "turn-1" }]);
    expect(task().messages.at(-1)).toMatchObject({ text: "also this", steerStatus: "queued", steerRuntimeId: "steer-9", turnId: "turn-1" });
    expect(log.at(-1)).toBe("status:Steer sent to Claude");
  });

  it.each([
    ["Claude is not currently running a turn in this thread.", "queue", null],
    ["Claude turn is finishing.", "queue", null],
    ["Could not write to Claude Zedi.", "queue", null],
    ["The steering message is too long.", false, "The steering message is too long."],
  ])("a refused steer %j", async (failure, outcome, error) => {
    bridge.fail("claude_turn_steer", failure);
    const { turns, task, log } = await running();
    expect(await turns.steerMessage("th", "also this")).toBe(outcome);
    expect(task().messages.map((m) => m.text)).toEqual(["hello"]);
    expect(log.filter((entry) => entry.startsWith("error:") && entry !== "error:null")).toEqual(error ? [`error:${error}`] : []);
  });

  it("a steer is stored before Claude is asked; a refused one is stored gone, one that cannot be stored is not sent", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const stored: string[] = [];
    let refuse = false;
    const h = harness({}, ready, {
      persistTranscript: async (id) => {
        if (refuse) throw "disk full";
        stored.push(`${h.store.task(id)!.messages.map((m) => m.text).join("|")}:${bridge.callsOf("claude_turn_steer").length}`);
      },
      saveTranscript: (id) => void stored.push(`save:${h.store.task(id)!.messages.map((m) => m.text).join("|")}`),
    });
    await h.turns.sendMessage("th", "hello");
    bridge.answer("claude_turn_steer", "steer-9");
    expect(await h.turns.steerMessage("th", "also this")).toBe("steered");
    expect(stored).toContain("hello|also this:0");

    bridge.failOnce("claude_turn_steer", "The steering message is too long.");
    expect(await h.turns.steerMessage("th", "and this")).toBe(false);
    expect(stored.at(-1)).toBe("save:hello|also this");

    refuse = true;
    const sent = bridge.callsOf("claude_turn_steer").length;
    expect(await h.turns.steerMessage("th", "one more")).toBe(false);
    expect(bridge.callsOf("claude_turn_steer").length).toBe(sent);
    expect(h.task().messages.map((m) => m.text)).toEqual(["hello", "also this"]);
    expect(h.log.at(-1)).toBe("error:Your message was not sent because it could not be saved: disk full");
  });

  describe("skills named in a steer", () => {
    const envelope = (message: string) => `<tavrin_vazi_invoked_skills>\n${JSON.stringify({ skills: ["lint"], userMessage: message })}\n</tavrin_vazi_invoked_skills>`;
    function skilled(resolve: SkillResolver) {
      bridge.answer("claude_turn_start", { turnId: "turn-1" }).answer("claude_turn_steer", "steer-9");
      const requests: Array<Parameters<SkillResolver>[0]> = [];
      const h = harness({ skillsFolder: "/skills" }, ready, {
        skills: { resolver: (request) => (requests.push(request), resolve(request)), runtimeRoot: () => "/rt", refresh: async () => undefined },
      });
      return { ...h, requests };
    }
    const resolving: SkillResolver = async (request) => ({
      message: request.message.includes("@lint") || (request.mentionSource ?? "").includes("@lint") ? envelope(request.message) : request.message,
      systemPrompt: request.systemPrompt, skillReferences: [{ start: 4, end: 9, name: "lint", path: "/skills/lint/SKILL.md" }], skillsFolder: "/skills", dependencies: null,
    });

    it("are resolved against an empty system prompt; Claude gets the envelope, the thread shows the typed text", async () => {
      const h = skilled(resolving);
      await h.turns.sendMessage("th", "hello");
      expect(await h.turns.steerMessage("th", "run @lint now")).toBe("steered");
      expect(h.requests.at(-1)).toEqual({ folder: "/skills", message: "run @lint now", systemPrompt: "" });
      expect((bridge.callsOf("claude_turn_steer")[0] as { prompt: string }).prompt).toBe(envelope("run @lint now"));
      expect(h.task().messages.at(-1)).toMatchObject({ text: "run @lint now", skillReferences: [{ name: "lint" }] });
    });

    it("look only in the invocation text when one is given, and not at all when resolution is off", async () => {
      const h = skilled(resolving);
      await h.turns.sendMessage("th", "hello");
      const quoted = "> the reply said @deploy\n\nfix this with @lint";
      await h.turns.steerMessage("th", quoted, [], { skillInvocationText: "fix this with @lint" });
      expect(h.requests.at(-1)).toEqual({ folder: "/skills", message: quoted, systemPrompt: "", mentionSource: "fix this with @lint" });
      const asked = h.requests.length;
      // A mention inside quoted material alone invokes nothing.
      await h.turns.steerMessage("th", "> the reply said @lint\n\nfix this", [], { skillInvocationText: "fix this" });
      expect(h.requests.length).toBe(asked);
      await h.turns.steerMessage("th", "answer: @lint", [], { resolveSkillMentions: false });
      expect(h.requests.length).toBe(asked);
      expect((bridge.callsOf("claude_turn_steer").at(-1) as { prompt: string }).prompt).toBe("answer: @lint");
    });

    it("a failed resolution shows its text and sends nothing", async () => {
      const h = skilled(async () => {
        throw "@lint is unavailable in the selected skills folder";
      });
      await h.turns.sendMessage("th", "hello");
      expect(await h.turns.steerMessage("th", "run @lint")).toBe(false);
      expect(bridge.callsOf("claude_turn_steer")).toEqual([]);
      expect(h.task().messages.map((m) => m.text)).toEqual(["hello"]);
      expect(h.log.at(-1)).toBe("error:@lint is unavailable in the selected skills folder");
    });

    it("a turn that ends while the skills are read has the steer queued instead", async () => {
      const gate = deferred<void>();
      const h = skilled(async (request) => (await gate.promise, resolving(request)));
      await h.turns.sendMessage("th", "hello");
      const steering = h.turns.steerMessage("th", "run @lint");
      h.store.completeTurn("th", "turn-1", "completed");
      gate.resolve();
      expect(await steering).toBe("queue");
      expect(bridge.callsOf("claude_turn_steer")).toEqual([]);
    });
  });

  it("an uncertain steer stays visible, unconfirmed", async () => {
    bridge.fail("claude_turn_steer", "TAVRIN_DELIVERY_UNCERTAIN: The steer could not be confirmed.");
    const { turns, task } = await running();
    expect(await turns.steerMessage("th", "also this")).toBe("steered");
    expect(task().messages.at(-1)).toMatchObject({ text: "also this", steerStatus: "unconfirmed" });
  });

  it("Stop of a running turn kills it and ends it interrupted", async () => {
    const { turns, task, log } = await running();
    await turns.stopTurn("th");
    expect(bridge.callsOf("claude_turn_kill")).toEqual([{ threadId: "th", expectedTurnId: "turn-1", expectedStartRequestId: null }]);
    expect(task().lastCompletedTurnStatus).toBe("interrupted");
    expect(log.at(-1)).toBe("status:Stopped");
  });
});

describe("send now", () => {
  it("asks Claude to read a queued steer and reports a failure with its reason", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" }).answer("claude_turn_steer", "steer-9");
    const h = harness();
    await h.turns.sendMessage("th", "hello");
    await h.turns.steerMessage("th", "also this");
    const id = h.task().messages.at(-1)!.id;
    bridge.answerOnce("claude_turn_deliver_steer_now", null);
    expect(await h.turns.deliverSteerNow("th", id)).toEqual({ ok: true, text: "Delivery requested; waiting for Claude to read" });
    expect(bridge.callsOf("claude_turn_deliver_steer_now")).toEqual([{ threadId: "th", expectedTurnId: "turn-1", expectedSteerId: "steer-9" }]);
    bridge.failOnce("claude_turn_deliver_steer_now", "The steer was already read.");
    expect(await h.turns.deliverSteerNow("th", id)).toEqual({ ok: false, text: "Could not request delivery: The steer was already read." });
  });

  it.each([
    ["queued", true, false, "Waiting for Claude's next step"],
    ["queued", true, true, "Queued while Claude's sub-agents work"],
    ["queued", false, false, "Steer reading unconfirmed"],
    ["read", false, false, "Read by Claude"],
    ["unconfirmed", true, false, "Claude reading unconfirmed"],
    ["sending", true, false, "Sending steer…"],
    ["sending", false, false, "Claude reading unconfirmed"],
  ])("%s (running %s, sub-agents %s) reads %s", (status, turnRunning, subagentsWorking, text) => {
    expect(steerStateText(status, { claude: true, turnRunning, subagentsWorking })).toBe(text);
  });
});

describe("start checks of folders, worktrees and native sub-agents", () => {
  const native = { subagentsEnabled: true, subagentEngine: "native" as const };
  const claude = (version: string | null, loggedIn = true) => ({ ...ready, claude: { available: true, loggedIn, billing: "subscription" as const, version } });
  it.each<[string, Partial<ClaudeTurnSettings>, ReadinessFacts, Partial<ClaudeTurnContext>, string]>([
    ["a pull request runs on the folder", {}, ready, { pullRequestBusy: (folder) => folder === "/work/p" }, "Wait for the pull request operation to finish before starting another model turn."],
    ["a worktree operation is busy", {}, ready, { worktreeBusy: () => true }, "Wait for the isolated worktree operation to finish before starting another model turn."],
    ["native option checks come first", native, claude(null, false), { nativeOptionRefusal: () => "Choose at most 24 native workers." }, "Choose at most 24 native workers."],
    ["native needs Claude Zedi installed", native, { ...ready, claude: null }, {}, "Install Claude Zedi to use native sub-agents."],
    ["native needs a sign-in", native, claude("2.1.300", false), {}, "Sign in to Claude Zedi or add an Anthropic API key to use native sub-agents."],
    ["native needs 2.1.267", native, claude("2.1.266"), {}, "Native sub-agents require Claude Zedi 2.1.267 or newer for inherited permissions; update Claude Zedi and start the next turn with the refreshed runtime."],
    ["an unknown version is not trusted", native, claude(null), {}, "Native sub-agents require Claude Zedi 2.1.267 or newer for inherited permissions; update Claude Zedi and start the next turn with the refreshed runtime."],
    ["a child window needs 2.1.288", { ...native, nativeAutoCompactTokens: 200_000 }, claude("2.1.287"), {}, "Independent Claude model compaction requires Claude Zedi 2.1.288 or newer; update Claude Zedi."],
    ["Haiku 5.5 workers need 2.1.293", { ...native, nativeSubagentModel: "claude-haiku-5-5-20260101" }, claude("2.1.292"), {}, "Haiku 5.5 native sub-agents require Claude Zedi 2.1.293 or newer; update Claude Zedi and refresh the runtime."],
  ])("%s", async (_name, settings, facts, extra, error) => {
    const { turns, log } = harness(settings, facts, extra);
    expect(await turns.sendMessage("th", "hello")).toBe(false);
    expect(log).toEqual([`error:${error}`]);
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
  });

  const NO_PARENT = "Separate native auto-compact windows require an explicit supported parent model. Choose a model instead of Provider default, or use Tavrin Zedi sub-agents.";
  const NO_CHILD = "Separate native auto-compact windows require an explicit supported child model. Choose a child model, or use Tavrin Zedi sub-agents.";
  const SAME = "Claude native parent and children using the same model share that model's auto-compact window. Choose a different child model, use the same window, or choose Tavrin Zedi sub-agents.";
  it.each<[string, unknown, string, string | null]>([
    ["no options at all", undefined, "", null],
    ["options that are not an object", "sonnet", "", "Native sub-agent options must be a provider options object."],
    ["Claude's options that are not an object", { claude: ["sonnet"] }, "", "Native sub-agent provider options must be an object."],
    ["a child model with a space", { claude: { model: "claude sonnet" } }, "", "Choose a valid native sub-agent model identifier."],
    ["\"default\" as the child model", { claude: { model: "Default" } }, "", "Choose a valid native sub-agent model identifier."],
    ["a long-context child model", { claude: { model: "claude-sonnet-5-5[1m]" } }, "", null],
    ["a child window below the range", { claude: { model: "sonnet", autoCompactTokens: 99_999 } }, "claude-opus-5", "Native auto-compaction must be a whole number from 100,000 to 1,000,000 tokens."],
    ["a child window under the provider's default model", { claude: { model: "sonnet", autoCompactTokens: 200_000 } }, "", NO_PARENT],
    ["a child window without a child model", { claude: { autoCompactTokens: 200_000 } }, "claude-opus-5", NO_CHILD],
    ["a child window with an unsupported child model", { claude: { model: "claude-next", autoCompactTokens: 200_000 } }, "claude-opus-5", NO_CHILD],
    ["a child window on the parent's own model under an alias", { claude: { model: "sonnet", autoCompactTokens: 200_000 } }, "claude-sonnet-5-5-20260301", SAME],
    ["a child window on another model", { claude: { model: "haiku", autoCompactTokens: 200_000 } }, "claude-opus-5[1m]", null],
  ])("native options: %s", (_name, options, parentModel, error) => {
    expect(claudeNativeOptionRefusal(options, parentModel)).toBe(error);
  });

  it.each([
    ["missing", "This thread's isolated worktree is unavailable. Recreate it or explicitly continue in the shared project before sending another message."],
    ["removed", "This thread's isolated worktree is unavailable. Recreate it or explicitly continue in the shared project before sending another message."],
  ])("a worktree record %s refuses", async (state, error) => {
    const h = harness();
    h.thread.worktreeState = state;
    expect(await h.turns.sendMessage("th", "hello")).toBe(false);
    expect(h.log).toEqual([`error:${error}`]);
  });

  it("native sub-agents on a recent Claude Zedi go out with their options", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const { turns } = harness({ ...native, nativeSubagentMax: 40, nativeSubagentModel: "sonnet", nativeAutoCompactTokens: 300_000 }, claude("2.1.293"));
    expect(await turns.sendMessage("th", "hello")).toBe(true);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ nativeSubagents: true, nativeSubagentMax: 24, subagentMax: 24, nativeSubagentModel: "sonnet", nativeAutoCompactTokens: 300_000 });
    expect(String(options.systemPrompt)).toContain("Provider-native sub-agent delegation is enabled for this conversation.");
  });

  it("a child thread never delegates, whatever its settings say", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const h = harness({ ...native, subagentMax: 5 }, claude("1.0.0"));
    h.thread.child = true;
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ nativeSubagents: false, subagentMax: 1 });
    expect(String(options.systemPrompt)).not.toContain("Provider-native sub-agent delegation");
  });

  it("the pull-request check is repeated once the execution folder is known", async () => {
    let busy = false;
    const held = deferred<unknown>();
    bridge.answer("preference_learning_list", () => held.promise);
    const h = harness({}, ready, { pullRequestBusy: () => busy });
    const sending = h.turns.sendMessage("th", "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    busy = true;
    held.resolve({ scopes: [] });
    expect(await sending).toBe(false);
    expect(h.log.at(-1)).toBe("error:Wait for the pull request operation to finish before starting another model turn.");
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
  });

  it("previews keep whole characters", () => {
    const text = `${"a".repeat(139)}😀tail`;
    expect(previewOf(text)).toBe(`${"a".repeat(139)}😀`);
    expect(Array.from(previewOf("😀".repeat(200)))).toHaveLength(140);
  });
});

describe("a new conversation with Claude", () => {
  const draft = { workspacePath: "/work/p", projectId: "p1", projectPath: "/work/p" };
  function fresh(extra: Partial<ClaudeTurnContext> = {}) {
    const calls: string[] = [];
    const seen: { prompts: string[][]; record?: unknown } = { prompts: [] };
    const h = harness({}, ready, {
      rememberThread: (record) => void (seen.record = record, calls.push(`remember:${record.id}`)),
      selectThread: (id) => calls.push(`select:${id}`),
      setComposerStarting: (_path, starting) => calls.push(`starting:${starting}`),
      onPendingFirstPrompts: (prompts) => seen.prompts.push(prompts.map((prompt) => `${prompt.status}:${prompt.text}`)),
      titlePending: (id) => calls.push(`title-pending:${id}`),
      titleRequested: (id) => calls.push(`title:${id}`),
      cancelTitle: (id) => calls.push(`cancel-title:${id}`),
      learnFromPrompt: (id, text) => calls.push(`learn:${id}:${text}`),
      attributeUsage: (id, attribution) => calls.push(`usage:${id}:${attribution.model}:${attribution.projectPath}:${bridge.callsOf("claude_turn_start").length}`),
      ...extra,
    });
    return { ...h, calls, seen };
  }

  it("makes the thread, selects it and starts its first turn, showing the prompt until then", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" }).fail("language_tools_prepare_project", "no language servers");
    const h = fresh();
    const long = `${"é".repeat(150)}`;
    expect(await h.turns.startNewConversation(draft, long)).toBe(true);
    expect(h.seen.prompts[0]).toEqual([`starting:${long}`]);
    expect(h.seen.prompts.at(-1)).toEqual([]);
    expect(h.turns.pendingFirstPrompts).toEqual([]);
    expect(h.seen.record).toEqual({ id: "id4", name: null, preview: "é".repeat(140), cwd: "/work/p", updatedAt: 1, modelProvider: "claude" });
    expect(bridge.callsOf("language_tools_prepare_project")).toEqual([{ cwd: "/work/p", permission: "ask" }]);
    expect(h.log).toContain("status:Checking language tools…");
    expect(h.calls).toEqual([
      "starting:true", "remember:id4", "title-pending:id4", "select:id4", "usage:id4:claude-fable-5:/work/p:0", "title:id4", `learn:id4:${long}`, "starting:false",
    ]);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ threadId: "id4", startRequestId: "id3", cwd: "/work/p", prompt: long, resume: false });
    expect(h.store.task("id4")).toMatchObject({ activeTurnId: "turn-1", status: "running" });
    expect(h.store.task("id4")!.messages.map((m) => [m.role, m.text, m.turnId])).toEqual([["user", long, "turn-1"]]);
  });

  it("offers the enabled custom agent profiles with the turn", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const h = harness({ customAgents: [{ id: "a1", name: "reviewer", description: "Review diffs.", instructions: "Review diffs.", enabled: true }] });
    expect(await h.turns.sendMessage("th", "hello")).toBe(true);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options.customAgents).toEqual([{ name: "reviewer", description: "Review diffs.", instructions: "Review diffs.", enabled: true }]);
  });

  it("two sub-agents start at once in their parent's workspace, apart from its new-conversation composer", async () => {
    const held = deferred<unknown>();
    bridge.answer("preference_learning_list", () => held.promise).answer("claude_turn_start", ({ options }: { options: { threadId: string } }) => ({ turnId: `turn-${options.threadId}` }));
    const h = fresh();
    const child = { ...draft, child: true, managedChild: { promptSuffix: "You are a sub-agent." } };
    const first = h.turns.startNewConversation(child, "review A", { deferred: true });
    const second = h.turns.startNewConversation(child, "review B", { deferred: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    held.resolve({ scopes: [] });
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(bridge.callsOf("claude_turn_start")).toHaveLength(2);
    expect(h.seen.prompts).toEqual([]);
    expect(h.calls.filter((call) => call.startsWith("starting:") || call.startsWith("select:") || call.startsWith("title"))).toEqual([]);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: { systemPrompt: string } }>;
    expect(options.systemPrompt.startsWith("Be brief.\n\nYou are a sub-agent.")).toBe(true);
  });

  it("the chat workspace prepares no language tools", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const h = fresh();
    expect(await h.turns.startNewConversation({ workspacePath: "/chat", projectId: null, projectPath: null }, "hello")).toBe(true);
    expect(bridge.callsOf("language_tools_prepare_project")).toEqual([]);
  });

  it("Stop before the thread exists ends the start with nothing made", async () => {
    const held = deferred<unknown>();
    bridge.answer("preference_learning_list", () => held.promise);
    const h = fresh();
    const sending = h.turns.startNewConversation(draft, "hello");
    await new Promise((resolve) => setTimeout(resolve, 0));
    await h.turns.stopFirstPrompt("/work/p");
    expect(h.seen.prompts.at(-1)).toEqual(["stopping:hello"]);
    held.resolve({ scopes: [] });
    expect(await sending).toBe(false);
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
    expect(h.calls.filter((call) => call.startsWith("remember"))).toEqual([]);
    expect(h.log.at(-1)).toBe("status:Stopped");
    expect(h.turns.pendingFirstPrompts).toEqual([]);
  });

  it("a failed start deselects the new thread and rolls its message back", async () => {
    bridge.fail("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not be launched.");
    const previews: string[] = [];
    const h = fresh({ refreshThreadRecord: (_id, patch) => void previews.push(patch.preview) });
    expect(await h.turns.startNewConversation(draft, "hello")).toBe(false);
    // The refused prompt is not the new thread's title or preview.
    expect(previews).toEqual([""]);
    expect(h.calls).toContain("select:null");
    expect(h.calls).toContain("cancel-title:id4");
    expect(h.store.task("id4")).toMatchObject({ status: "error", messages: [] });
    expect(h.log.at(-1)).toBe("error:Claude Zedi could not be launched.");
  });

  it("a deferred start does not select the thread; a user who moved on keeps their view", async () => {
    bridge.answer("claude_turn_start", { turnId: "turn-1" });
    const deferredStart = fresh();
    await deferredStart.turns.startNewConversation(draft, "hello", { deferred: true });
    expect(deferredStart.calls.some((call) => call.startsWith("select:"))).toBe(false);
    const movedOn = fresh({ viewing: () => false });
    await movedOn.turns.startNewConversation(draft, "hello");
    expect(movedOn.calls.some((call) => call.startsWith("select:"))).toBe(false);
  });

  it("a first-prompt attempt is sent once, and only with its own text", async () => {
    const answer = deferred<unknown>();
    bridge.answer("claude_turn_start", () => answer.promise);
    const h = fresh();
    const attempt = h.turns.beginFirstPrompt("/work/p", "hello");
    expect(await h.turns.startNewConversation(draft, "changed", { firstPromptAttemptId: attempt.id })).toBe(false);
    const sending = h.turns.startNewConversation(draft, "hello", { firstPromptAttemptId: attempt.id });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(await h.turns.startNewConversation(draft, "hello", { firstPromptAttemptId: attempt.id })).toBe(false);
    answer.resolve({ turnId: "turn-1" });
    expect(await sending).toBe(true);
    expect(bridge.callsOf("claude_turn_start")).toHaveLength(1);
  });

  describe("a shared project folder another thread works in", () => {
    it("asks first; Cancel starts nothing, Continue starts", async () => {
      bridge.answer("claude_turn_start", { turnId: "turn-1" });
      const questions: string[] = [];
      let answer = false;
      const h = fresh({ sharedFolderBusy: (folder, id) => folder === "/work/p" && id === null, confirm: (question) => (questions.push(question), answer) });
      const before = bridge.callsOf("claude_turn_start").length;
      expect(await h.turns.startNewConversation(draft, "edit it")).toBe(false);
      expect(questions).toEqual([SHARED_FOLDER_QUESTION]);
      expect(bridge.callsOf("claude_turn_start").length).toBe(before);
      expect(h.calls).not.toContain("remember:id3");
      expect(h.log.filter((line) => line.startsWith("error:") && line !== "error:null")).toEqual([]);
      answer = true;
      expect(await h.turns.startNewConversation(draft, "edit it")).toBe(true);
      expect(bridge.callsOf("claude_turn_start").length).toBe(before + 1);
    });

    it("refuses a deferred start without asking, and never asks for an isolated draft", async () => {
      bridge.answer("claude_turn_start", { turnId: "turn-1" });
      const questions: string[] = [];
      const isolation = { facts: () => ({ isRepo: true, isRoot: true, hasCommit: true }), create: async () => "/work/p-wt", remove: async () => undefined };
      const h = fresh({ sharedFolderBusy: () => true, confirm: (question) => (questions.push(question), true), isolation });
      expect(await h.turns.startNewConversation(draft, "later", { deferred: true })).toBe(false);
      expect(h.log).toContain(`error:${SHARED_FOLDER_SCHEDULED}`);
      expect(await h.turns.startNewConversation({ ...draft, isolated: true }, "apart")).toBe(true);
      expect(questions).toEqual([]);
    });
  });

  describe("isolated drafts", () => {
    const isolatedDraft = { ...draft, isolated: true };
    it("need a repository root with a commit", async () => {
      const h = fresh({ isolation: { facts: () => ({ isRepo: true, isRoot: true, hasCommit: false }), create: async () => "/wt", remove: async () => undefined } });
      expect(await h.turns.startNewConversation(isolatedDraft, "hello")).toBe(false);
      expect(h.log).toEqual(["error:Isolated threads require a Git repository root with at least one commit."]);
    });

    it("run in their own worktree, which a failed start removes", async () => {
      const worktrees: string[] = [];
      const isolation = {
        facts: () => ({ isRepo: true, isRoot: true, hasCommit: true }),
        create: async (project: string, label: string) => (worktrees.push(`create:${project}:${label}`), "/work/p-wt"),
        remove: async (path: string) => void worktrees.push(`remove:${path}`),
      };
      bridge.failOnce("claude_turn_start", "Claude Zedi is not installed.");
      const h = fresh({ isolation });
      expect(await h.turns.startNewConversation(isolatedDraft, "fix it")).toBe(false);
      expect(worktrees).toEqual(["create:/work/p:fix it", "remove:/work/p-wt"]);
      bridge.answer("claude_turn_start", { turnId: "turn-1" });
      expect(await h.turns.startNewConversation(isolatedDraft, "fix it")).toBe(true);
      expect((bridge.callsOf("claude_turn_start").at(-1) as { options: { cwd: string } }).options.cwd).toBe("/work/p-wt");
      expect(worktrees.at(-1)).toBe("create:/work/p:fix it");
    });
  });
});
