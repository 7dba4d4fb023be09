// @vitest-environment jsdom
// What the shell hands the Claude turn controller: the settings of the thread's project, the
// readiness facts of Claude Zedi and the skills library of the chosen folder.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { ServiceCatalogues } from "../features/providers/serviceCatalogues";
import { defaultAppSettings, type AppSettings } from "../features/settings/model";
import { getAppSettings, saveAppSettings } from "../features/settings/store";
import { readinessRefusal } from "../features/turns/startChecks";
import { readStoredValue } from "../features/persistence/store";
import { TurnContextReceipts } from "../features/turns/turnContextReceipts";
import { ConversationShell } from "./conversationShell";
import { pageCommitSuggestions } from "../features/git/instances";
import { REGENERATE_PROMPT } from "../features/git/suggestions";
import { MemoryStorage } from "../bridge/testing/memoryStorage";

const CHATS = "/home/u/.local/share/tavrin/chats";
const PROJECT = "/home/u/src/shop";
const LEARNED_INTRO = "Current learned-preference layer for this turn;";

let bridge: FakeBridge;
let registrations = 0;
const LAUNCH_TOOLS = ["propose_agent_settings", "set_project_run_command", "set_project_check_command", "get_commit_message_context", "set_commit_message", "read_project_terminal"];
const launchOf = (args: unknown) => {
  const options = (args as { options: { sessionId: string } }).options;
  registrations += 1;
  return {
    name: "tavrin_agents", registrationId: `r${registrations}`, command: "/app", args: ["--brenvolt-agent-bridge", `/data/child-agents/1/${options.sessionId}/session.json`],
    configPath: `/data/child-agents/1/${options.sessionId}/mcp.json`, toolNames: LAUNCH_TOOLS,
  };
};
let uninstall: () => void;
const CLAUDE_READY = { available: true, loggedIn: true, authVerified: true, billing: "subscription", email: "a@b.c", path: "/bin/claude" };

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge
    .answer("state_read", null).answer("state_write", null).answer("state_delete", null)
    .answer("preference_learning_list", { scopes: [] })
    .answer("claude_runtime_status", CLAUDE_READY)
    .answer("claude_turn_kill", null).answer("audit_append", null)
    .answer("child_agent_session_start", (args: unknown) => launchOf(args)).answer("child_agent_session_end", null)
    .answer("child_agent_retire_unclaimed_spawns", { retired: [], preserved: [] });
  let turns = 0;
  bridge.answer("claude_turn_start", () => ({ turnId: `turn-${++turns}` }));
  saveAppSettings(defaultAppSettings());
});
afterEach(() => uninstall());

interface Setup {
  settings?: Partial<AppSettings> & Record<string, unknown>;
  /** The project's overrides; the project is selected when given. */
  overrides?: Record<string, unknown>;
  skillsFolder?: string | null;
  catalogues?: ServiceCatalogues;
  /** The permission chosen in a composer, per composer key. */
  permissions?: Record<string, string>;
  /** Told the permission a new thread's first turn went with. */
  keepPermission?(threadId: string, permission: string): void;
  notify?: (title: string, body: string) => void;
  focused?: () => boolean;
  /** The page's storage and the core's transcripts, kept across a reload of the page. */
  storage?: MemoryStorage;
  core?: FakeTranscriptCore;
}

async function setup({ settings = {}, overrides, skillsFolder = null, receipts, catalogues, permissions = {}, keepPermission, notify = () => undefined, focused = () => true, storage = new MemoryStorage(), core = new FakeTranscriptCore() }: Setup & { receipts?: TurnContextReceipts } = {}) {
  saveAppSettings({ ...defaultAppSettings(), ...settings } as AppSettings);
  if (overrides) {
    storage.values.set("zelk.projects", [{ id: "p1", name: "shop", path: PROJECT, overrides }]);
    storage.values.set("zelk.workspaceMode", "project");
  } else {
    storage.values.set("zelk.workspaceMode", "chat");
  }
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const transcripts = new TranscriptStore(core);
  const threads = new ThreadsModel({ conversations, transcripts, storage, normalChatWorkspace: async () => CHATS, localThreadList: async () => [], confirm: () => true });
  await threads.start();
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  const shell = new ConversationShell(models, { notify, focused, skillsFolder: () => skillsFolder, receipts, catalogues, permissionChoice: (key) => permissions[key], keepPermission });
  // Language tools of a new project thread are prepared as the core answers; a failure is ignored.
  bridge.answer("language_tools_prepare_project", null);
  return { shell, threads, conversations, scheduler };
}

/** Lets the page take in the end of a thread's turn. */
async function turnEnded(): Promise<void> {
  for (let round = 0; round < 10; round += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

const startOptions = () => (bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>).map((call) => call.options);
const systemPromptOf = (index = 0) => String(startOptions()[index].systemPrompt);

/** The base prompt of the start: what comes before the learned-preference layer. */
function basePromptOf(index = 0): string {
  const prompt = systemPromptOf(index);
  const at = prompt.indexOf(LEARNED_INTRO);
  expect(at).toBeGreaterThanOrEqual(0);
  return prompt.slice(0, at).replace(/\n\n$/, "");
}

describe("the base prompt of a Claude start", () => {
  const prompts = { systemPrompt: "Answer in English.", claudeSystemPrompt: "Prefer small diffs.", codexSystemPrompt: "Codex only." };

  it.each<[string, Setup, string]>([
    ["the chat workspace: app prompt, then Claude's own", { settings: prompts }, "Answer in English.\n\nPrefer small diffs."],
    ["blank parts are left out", { settings: { ...prompts, systemPrompt: "  " } }, "Prefer small diffs."],
    ["nothing set: no base prompt at all", {}, ""],
    ["a project prompt replaces the app's", { settings: prompts, overrides: { systemPrompt: "Shop rules." } }, "Shop rules."],
    ["\"replace\" said outright", { settings: prompts, overrides: { systemPrompt: "Shop rules.", systemPromptMode: "replace" } }, "Shop rules."],
    ["\"append\" follows the app's after a blank line", { settings: prompts, overrides: { systemPrompt: "Shop rules.", systemPromptMode: "append" } }, "Answer in English.\n\nPrefer small diffs.\n\nShop rules."],
    ["\"append\" with no app prompt is the project's alone", { overrides: { systemPrompt: "Shop rules.", systemPromptMode: "append" } }, "Shop rules."],
    ["a blank project prompt leaves the app's", { settings: prompts, overrides: { systemPrompt: " \n", systemPromptMode: "replace" } }, "Answer in English.\n\nPrefer small diffs."],
    ["a project without a prompt keeps the app's", { settings: prompts, overrides: { run: { command: "make", updatedAt: 1 } } }, "Answer in English.\n\nPrefer small diffs."],
  ])("%s", async (_name, options, expected) => {
    const { shell } = await setup(options);
    expect(await shell.startNew("claude", "hello")).toBe(true);
    expect(basePromptOf()).toBe(expected);
    if (expected === "") expect(systemPromptOf().startsWith(LEARNED_INTRO)).toBe(true);
  });

  it("a thread of the project takes the project's prompt on every later turn", async () => {
    const { shell, threads } = await setup({ settings: prompts, overrides: { systemPrompt: "Shop rules.", systemPromptMode: "append" } });
    // Listening, so the first turn's end reaches the thread.
    await shell.start();
    expect(await shell.startNew("claude", "first")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    expect(threads.getState().bindings.get(threadId)).toBe(PROJECT);
    // The thread keeps its project even with the chat workspace selected.
    threads.selectChat();
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    // The next message starts once the first turn has ended (sent earlier, it would wait in the queue).
    await turnEnded();
    expect(await shell.send(threadId, "second")).toBe(true);
    expect(basePromptOf(1)).toBe("Answer in English.\n\nPrefer small diffs.\n\nShop rules.");
    shell.dispose();
  });
});

describe("a new conversation whose workspace is left while Claude Zedi is checked", () => {
  it("starts with the choices and the prompt of the workspace it was sent from", async () => {
    let ready!: () => void;
    bridge.answer("claude_runtime_status", () => new Promise((resolve) => (ready = () => resolve(CLAUDE_READY))));
    const { shell, threads } = await setup({
      settings: { systemPrompt: "Answer in English." },
      overrides: { systemPrompt: "Shop rules." },
      permissions: { [`new:${PROJECT}`]: "read-only", [`new:${CHATS}`]: "full" },
    });
    const starting = shell.startNew("claude", "hello", `new:${PROJECT}`);
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The user looks at the chats while the first check of Claude Zedi is still out.
    threads.selectChat();
    ready();
    expect(await starting).toBe(true);
    expect(startOptions()).toHaveLength(1);
    expect(startOptions()[0]).toMatchObject({ cwd: PROJECT, permission: "read-only" });
    expect(basePromptOf()).toBe("Shop rules.");
  });
});

describe("a thread started from a new conversation", () => {
  it("keeps the permission its first message went with for its next turns", async () => {
    const permissions: Record<string, string> = { [`new:${PROJECT}`]: "full" };
    const kept: Array<[string, string]> = [];
    const keepPermission = (threadId: string, permission: string) => {
      kept.push([threadId, permission]);
      permissions[threadId] = permission;
    };
    const { shell } = await setup({ permissions, keepPermission });
    await shell.start();
    expect(await shell.startNew("claude", "first", `new:${PROJECT}`)).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    expect(startOptions()[0]).toMatchObject({ permission: "full" });
    expect(kept).toEqual([[threadId, "full"]]);
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    expect(await shell.send(threadId, "second")).toBe(true);
    expect(startOptions()[1]).toMatchObject({ permission: "full" });
    shell.dispose();
  });
});

describe("native sub-agents and the Claude Zedi version", () => {
  const native = { subagentsEnabled: true, subagentEngine: "native", nativeSubagentMax: 4 };

  it("a runtime new enough starts with native sub-agents", async () => {
    bridge.answer("claude_runtime_status", { ...CLAUDE_READY, version: "2.1.300" });
    const { shell } = await setup({ settings: native });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    expect(startOptions()[0]).toMatchObject({ nativeSubagents: true, nativeSubagentMax: 4, subagentMax: 4 });
    expect(systemPromptOf()).toContain("Provider-native sub-agent delegation is enabled for this conversation.");
    shell.dispose();
  });

  it.each([
    ["an unknown version counts as too old", undefined],
    ["an older version is refused", "2.1.266"],
  ])("%s", async (_name, version) => {
    bridge.answer("claude_runtime_status", { ...CLAUDE_READY, ...(version ? { version } : {}) });
    const { shell } = await setup({ settings: native });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(false);
    expect(shell.line().error).toBe(
      "Native sub-agents require Claude Zedi 2.1.267 or newer for inherited permissions; update Claude Zedi and start the next turn with the refreshed runtime.",
    );
    expect(startOptions()).toEqual([]);
    shell.dispose();
  });

  it("the Claude child options are checked before the version", async () => {
    bridge.answer("claude_runtime_status", { ...CLAUDE_READY, version: "2.1.300" });
    const { shell } = await setup({ settings: { ...native, provider: "claude", model: "claude-opus-5", nativeSubagentOptions: { claude: { model: "inherit" } } } });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(false);
    expect(shell.line().error).toBe("Choose a valid native sub-agent model identifier.");
    expect(startOptions()).toEqual([]);
    shell.dispose();
  });

  it("valid child options go out with the start", async () => {
    bridge.answer("claude_runtime_status", { ...CLAUDE_READY, version: "2.1.300" });
    const { shell } = await setup({ settings: { ...native, provider: "claude", model: "claude-opus-5", nativeSubagentOptions: { claude: { model: "haiku", autoCompactTokens: 200_000 } } } });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    expect(startOptions()[0]).toMatchObject({ model: "claude-opus-5", nativeSubagentModel: "haiku", nativeAutoCompactTokens: 200_000 });
    shell.dispose();
  });

  it("the version also gates the Claude child options", async () => {
    bridge.answer("claude_runtime_status", { ...CLAUDE_READY, version: "2.1.290" });
    const { shell } = await setup({ settings: { ...native, nativeSubagentOptions: { claude: { model: "claude-haiku-5-5" } } } });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(false);
    expect(shell.line().error).toBe("Haiku 5.5 native sub-agents require Claude Zedi 2.1.293 or newer; update Claude Zedi and refresh the runtime.");
    shell.dispose();
  });
});

// The core's message envelope: its references name the invoked skills, the page finds them in the typed text.
const ENVELOPE = [
  "<tavrin_vazi_invoked_skills>",
  "Tavrin Zedi resolved this JSON envelope.",
  JSON.stringify({ skills: [], userMessage: "use @review please", skillReferences: [{ name: "review", sourcePath: "/skills/review/SKILL.md" }], skillsFolder: "/skills" }),
  "</tavrin_vazi_invoked_skills>",
].join("\n");

describe("skills of the chosen folder", () => {
  const answerLibrary = () =>
    bridge
      .answer("local_skills_mention_names", (args: Record<string, unknown>) => (String(args.message).includes("@review") ? ["review"] : []))
      .answer("local_skills_scan", [{ path: "/skills/review/SKILL.md", defaultName: "review" }])
      .answer("local_skills_sync", "/runtime/skills")
      .answer("local_skills_resolve_prompts", {
        prompt: ENVELOPE,
        systemPrompt: "Be brief.",
        skillDependencies: { version: 1, roots: [], nodes: [], edges: [], issues: [] },
      });

  it("without a folder nothing is resolved, even with a mention", async () => {
    const { shell } = await setup({ settings: { systemPrompt: "Be brief." } });
    expect(await shell.startNew("claude", "use @review please")).toBe(true);
    expect(startOptions()[0].prompt).toBe("use @review please");
    expect(startOptions()[0]).not.toHaveProperty("skillsPluginPath");
    expect(bridge.calls.filter((call) => call.cmd.startsWith("local_skills_"))).toEqual([]);
  });

  it("a mention is resolved in the folder and the runtime root goes with the start", async () => {
    answerLibrary();
    const { shell, conversations } = await setup({ settings: { systemPrompt: "Be brief." }, skillsFolder: "/skills" });
    expect(await shell.startNew("claude", "use @review please")).toBe(true);
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([
      { folder: "/skills", message: "use @review please", systemPrompt: "Be brief.", skills: [{ sourcePath: "/skills/review/SKILL.md", name: "review", enabled: true }], mentionSource: null },
    ]);
    const options = startOptions()[0];
    expect(options).toMatchObject({ prompt: ENVELOPE, skillsPluginPath: "/runtime/skills" });
    const message = conversations.task(String(options.threadId))!.messages[0];
    expect(message).toMatchObject({ text: "use @review please", skillReferences: [{ start: 4, end: 11, name: "review", path: "/skills/review/SKILL.md" }] });
  });

  it("a message carrying review notes looks for mentions only in its own words and the comments", async () => {
    answerLibrary();
    const { shell } = await setup({ settings: { systemPrompt: "Be brief." }, skillsFolder: "/skills" });
    await shell.start();
    expect(await shell.startNew("claude", "first")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    const quoting = "Please address this review feedback (1):\n\nSelected reply:\n```text\nrun @review\n```\n\nFeedback: shorter";
    expect(await shell.send(threadId, quoting, [], { skillInvocationText: "shorter" })).toBe(true);
    expect(startOptions()[1].prompt).toBe(quoting);
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([]);
    shell.dispose();
  });

  it("an AI review request goes as it is, its quoted diff never naming a skill", async () => {
    answerLibrary();
    const { shell } = await setup({ skillsFolder: "/skills" });
    await shell.start();
    expect(await shell.startNew("claude", "first")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    const prompt = `Review this project's working changes.\n\n${JSON.stringify({ diffExcerpt: "+see @review", truncated: false })}`;
    expect(await shell.requestReview(threadId, prompt)).toBe(true);
    expect(startOptions()[1]).toMatchObject({ prompt, attachments: [] });
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([]);
    shell.dispose();
  });

  it("\"hello\" is never resolved; the library is still mirrored once for the runtime root", async () => {
    answerLibrary();
    const { shell } = await setup({ skillsFolder: "/skills" });
    expect(await shell.startNew("claude", "hello")).toBe(true);
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([]);
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([]);
    expect(startOptions()[0]).toMatchObject({ prompt: "hello", skillsPluginPath: "/runtime/skills" });
  });

  it("a report with issues blocks the start instead of sending the bare text", async () => {
    answerLibrary();
    bridge.answer("local_skills_resolve_prompts", {
      prompt: "use @review please",
      systemPrompt: "Be brief.",
      skillDependencies: { issues: [{ vazi: "missing-file", message: "Could not open the skill source or document /skills/notes.md: No such file or directory", chain: ["@review", "notes.md"] }] },
    });
    const { shell } = await setup({ skillsFolder: "/skills" });
    expect(await shell.startNew("claude", "use @review please")).toBe(false);
    expect(shell.line().error).toContain("Turn blocked by skill dependencies: Could not open the skill source or document /skills/notes.md");
    expect(startOptions()).toEqual([]);
  });

  it("a refusal for a skill mentioned in the Claude layer leads there, and goes once that layer is edited", async () => {
    answerLibrary();
    const layers = { systemPrompt: "Answer in English.", claudeSystemPrompt: "Prefer small diffs.\nAlways apply @review first.", codexSystemPrompt: "Use @review too." };
    const report = (channel: string) => ({
      version: 1, roots: [{ nodeId: "blocked:1", channel, name: "review" }], nodes: [], edges: [],
      issues: [{ vazi: "unknown-skill", message: "Unknown skill `review`.", rootName: "review", chain: ["@review"], reference: "@review" }],
    });
    bridge.answer("local_skills_resolve_prompts", { prompt: "hello", systemPrompt: "", skillDependencies: report("system") });
    const { shell } = await setup({ settings: layers, skillsFolder: "/skills" });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(false);
    expect(shell.line().error).toContain("Turn blocked by skill dependencies: Unknown skill `review`.");
    const at = layers.claudeSystemPrompt.indexOf("@review");
    expect(shell.line().mention).toEqual({ layer: "claude", name: "review", start: at, end: at + 7, text: layers.claudeSystemPrompt });
    // Another layer's edit leaves it; an edit of the Claude layer clears it.
    saveAppSettings({ ...getAppSettings(), codexSystemPrompt: "" });
    expect(shell.line().error).not.toBeNull();
    saveAppSettings({ ...getAppSettings(), claudeSystemPrompt: "Prefer small diffs." });
    expect(shell.line()).toEqual({ status: "Ready", error: null });
    // The same issue reached from the user's own message leads nowhere.
    bridge.answer("local_skills_resolve_prompts", { prompt: "use @review", systemPrompt: "", skillDependencies: report("user") });
    expect(await shell.startNew("claude", "use @review")).toBe(false);
    expect(shell.line().error).toContain("Unknown skill `review`.");
    expect(shell.line().mention ?? null).toBeNull();
    shell.dispose();
  });

  it("a folder the core cannot load stops the start with the sentence to act on", async () => {
    bridge.fail("local_skills_scan", "The skills folder does not exist.");
    const { shell } = await setup({ skillsFolder: "/gone" });
    expect(await shell.startNew("claude", "hello")).toBe(false);
    expect(shell.line().error).toBe("Tavrin Zedi could not load the selected skills folder. Refresh the Skills library and try again.");
    expect(startOptions()).toEqual([]);
  });
});

describe("usage of a Claude turn", () => {
  it("the turn's assistant messages and result are counted into the thread's record once each", async () => {
    const { shell, conversations } = await setup();
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    const emit = (message: unknown) => bridge.emit("claude-event", { threadId, turnId: "turn-1", message });
    const assistant = { type: "assistant", message: { id: "m1", model: "claude-fable-5", content: [{ type: "text", text: "Hi." }], usage: { input_tokens: 100, output_tokens: 20 } } };
    emit(assistant);
    emit(assistant);
    emit({ type: "result", subtype: "success", is_error: false, result: "Hi.", uuid: "r1", usage: { input_tokens: 100, output_tokens: 20 } });
    await Promise.resolve();
    expect(conversations.task(threadId)!.usage).toMatchObject({ inputTokens: 100, outputTokens: 20 });
    shell.dispose();
  });
});

describe("a steer into a running Claude turn", () => {
  it.each([
    ["read before the steer command answered", ["queued", "completed"], "read"],
    ["refused before the steer command answered", ["refused"], "unconfirmed"],
    ["not reported yet", [], "queued"],
  ])("takes the state Claude reported %s", async (_name, states, expected) => {
    const { shell, conversations } = await setup();
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    // Claude's report of the steer can come in before the command's own answer.
    bridge.answer("claude_turn_steer", () => {
      for (const state of states) bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "command_lifecycle", command_uuid: "steer-9", state } });
      return "steer-9";
    });
    expect(await shell.steer(threadId, "also this")).toBe(true);
    expect(conversations.task(threadId)!.messages.at(-1)).toMatchObject({ text: "also this", steerRuntimeId: "steer-9", steerStatus: expected });
    shell.dispose();
  });
});

describe("the receipt of a confirmed start", () => {
  it("is kept for the thread while recording is on, and not once it is off", async () => {
    const values = new Map<string, unknown>();
    const receipts = new TurnContextReceipts({ read: <T>(key: string, fallback: T) => (values.has(key) ? (values.get(key) as T) : fallback), write: (key, value) => void values.set(key, value) });
    const { shell, conversations } = await setup({ settings: { systemPrompt: "Be brief." }, receipts });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    const first = receipts.last(threadId);
    expect(first).toMatchObject({ provider: "claude", model: "claude-fable-5", instructions: systemPromptOf() });
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await Promise.resolve();
    expect(conversations.task(threadId)?.status).not.toBe("running");
    values.set("zelk.turnContextReceiptsEnabled", false);
    expect(await shell.send(threadId, "again")).toBe(true);
    expect(startOptions()).toHaveLength(2);
    expect(receipts.last(threadId)).toBe(first);
    shell.dispose();
  });
});

describe("the LM Studio models the start checks count", () => {
  it("are those the page's catalogue lists for the configured server address", async () => {
    const catalogues = new ServiceCatalogues();
    const { shell } = await setup({ settings: { lmStudioBaseUrl: "http://127.0.0.1:1234/v1" }, catalogues });
    expect(shell.readiness().lmstudioModels).toBe(0);
    bridge.answerOnce("list_lmstudio_models", { data: [{ id: "qwen3-8b" }, { id: "gemma-3" }] });
    await catalogues.loadLmStudio("http://127.0.0.1:1234/v1");
    expect(shell.readiness().lmstudioModels).toBe(2);
    expect(readinessRefusal("lmstudio", { ...shell.readiness(), codexAvailable: true })).toBeNull();
    // A list of another server does not count for the one the settings name.
    bridge.answerOnce("list_lmstudio_models", { data: [{ id: "phi-4" }] });
    await catalogues.loadLmStudio("http://10.0.0.2:1234/v1");
    expect(shell.readiness().lmstudioModels).toBe(0);
  });
});

describe("a refused start opens the settings pane that mends it", () => {
  it.each<[string, string, Record<string, unknown>, string, string]>([
    ["the model runtime is missing", "openai", {}, "Set up the model runtime before starting this prompt.", "system"],
    ["Claude Zedi is not installed", "claude", { claude_runtime_status: { available: false } }, "Install Claude Zedi, then sign in or add an Anthropic API key before using the Claude provider.", "models"],
    ["Claude Zedi is signed out", "claude", { claude_runtime_status: { ...CLAUDE_READY, loggedIn: false } }, "Sign in to Claude Zedi before using your Claude subscription.", "models"],
    ["Cursor Agent is not installed", "cursor", { cursor_runtime_status: { available: false } }, "Install Cursor Agent, then sign in before using the Cursor provider.", "models"],
  ])("%s", async (_name, provider, answers, error, pane) => {
    for (const [command, answer] of Object.entries(answers)) bridge.answer(command, answer);
    const { shell } = await setup();
    if (provider === "cursor") await shell.connections.checkCursor();
    const opened: string[] = [];
    const stop = shell.onOpenPane((id) => opened.push(id));
    expect(await shell.startNew(provider, "hello")).toBe(false);
    expect(shell.line().error).toBe(error);
    expect(opened).toEqual([pane]);
    stop();
  });

  it("so does a refused turn in an existing Claude thread", async () => {
    const { shell } = await setup();
    await shell.start();
    expect(await shell.startNew("claude", "first")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    bridge.answer("claude_runtime_status", { ...CLAUDE_READY, loggedIn: false });
    await shell.connections.checkClaude();
    const opened: string[] = [];
    shell.onOpenPane((id) => opened.push(id));
    expect(await shell.send(threadId, "second")).toBe(false);
    expect(shell.line().error).toBe("Sign in to Claude Zedi before using your Claude subscription.");
    expect(opened).toEqual(["models"]);
    shell.dispose();
  });
});

describe("the reasoning effort of a Claude start", () => {
  it("is a level the model offers: a stored one it lacks goes as the nearest it has", async () => {
    bridge.answer("claude_models", { models: [{ value: "claude-sonnet-5", supportedEffortLevels: ["low", "medium", "high"] }] });
    const { shell } = await setup({ settings: { provider: "claude", model: "claude-sonnet-5", reasoningEffort: "max", ultra: true } });
    await shell.connections.checkClaude();
    await shell.connections.loadClaudeCatalogue();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    expect(startOptions()[0]).toMatchObject({ model: "claude-sonnet-5", effort: "high" });
  });
});

describe("a Cursor conversation from the composer", () => {
  const CURSOR_READY = { available: true, loggedIn: true, authVerified: true, path: "/bin/agent", email: "a@b.c" };

  it("starts in the core, folds the agent's events, answers a numeric request id as it came and ends Ready", async () => {
    bridge.answer("cursor_runtime_status", CURSOR_READY).answer("cursor_permission_respond", null)
      .answer("cursor_turn_start", { turnId: "c-turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
    const { shell, threads, conversations } = await setup();
    expect(await shell.startNew("cursor", "hello cursor")).toBe(true);
    const [{ options }] = bridge.callsOf("cursor_turn_start") as Array<{ options: Record<string, unknown> }>;
    const threadId = String(options.threadId);
    expect(options).toMatchObject({ prompt: "hello cursor", model: "auto", resumeSessionId: null, cwd: CHATS });
    expect(threads.getState().known.get(threadId)?.modelProvider).toBe("cursor");
    expect(shell.cursorSessions.get(threadId)).toBe("sess-1");
    const envelope = (message: unknown) => ({ threadId, turnId: "c-turn-1", startRequestId: String(options.startRequestId), message });
    shell.cursorFolder.fold([
      envelope({ type: "notification", method: "session/update", params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "On it." } } } }),
      envelope({ type: "permission_request", requestId: 0, params: { toolCall: { title: "Run ls", rawInput: { command: "ls" } }, options: [{ optionId: "yes", kind: "allow_once" }] } }),
    ]);
    const [approval] = conversations.task(threadId)!.approvals;
    expect(approval.id).toBe(0);
    expect(await shell.answer(approval, { outcome: { outcome: "selected", optionId: "yes" } })).toBeNull();
    expect(bridge.callsOf("cursor_permission_respond")).toEqual([{ threadId, requestId: 0, result: { outcome: { outcome: "selected", optionId: "yes" } } }]);
    shell.cursorFolder.fold(envelope({ type: "result", result: { stopReason: "end_turn" } }));
    expect(conversations.task(threadId)).toMatchObject({ status: "completed", lastCompletedTurnId: "c-turn-1" });
    expect(shell.line().status).toBe("Ready");
  });

  // The core may end the turn while it stops the agent (before the kill is answered) or just after.
  it.each([["while the agent is stopped", true], ["after the kill is answered", false]])(
    "Stop of a Cursor turn in the background ends it interrupted and tells of its end once: the end comes %s",
    async (_when, during) => {
      bridge.answer("cursor_runtime_status", CURSOR_READY)
        .answer("cursor_turn_start", { turnId: "c-turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
      const notices: string[] = [];
      const { shell, conversations } = await setup({ settings: { notificationsEnabled: true }, notify: (title) => notices.push(title), focused: () => false });
      await shell.start();
      expect(await shell.startNew("cursor", "hello cursor")).toBe(true);
      const [{ options }] = bridge.callsOf("cursor_turn_start") as Array<{ options: Record<string, unknown> }>;
      const threadId = String(options.threadId);
      const envelope = (message: unknown) => ({ threadId, turnId: "c-turn-1", startRequestId: String(options.startRequestId), message });
      bridge.emit("cursor-event", envelope({ type: "notification", method: "session/update", params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "On it." } } } }));
      const end = () => bridge.emit("cursor-events", [envelope({ type: "brenvolt_error", message: "Cursor Agent stopped." }), envelope({ type: "result", result: { stopReason: "cancelled" } })]);
      bridge.answer("cursor_turn_kill", () => {
        if (during) end();
        return null;
      });
      shell.stop(threadId);
      await new Promise((resolve) => setTimeout(resolve, 20));
      if (!during) end();
      await new Promise((resolve) => setTimeout(resolve, 20));
      expect(conversations.task(threadId)).toMatchObject({ status: "interrupted", lastCompletedTurnId: "c-turn-1", lastCompletedTurnStatus: "interrupted" });
      expect(notices).toEqual(["Tavrin Zedi task complete"]);
    },
  );
  it("a running Cursor turn takes a steer; one whose turn is gone waits in the queue for the next turn", async () => {
    bridge.answer("cursor_runtime_status", CURSOR_READY)
      .answer("cursor_turn_start", { turnId: "c-turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
    const { shell, conversations } = await setup();
    expect(await shell.startNew("cursor", "hello cursor")).toBe(true);
    const [{ options }] = bridge.callsOf("cursor_turn_start") as Array<{ options: Record<string, unknown> }>;
    const threadId = String(options.threadId);
    expect(shell.canSteer(threadId)).toBe(true);
    bridge.answerOnce("cursor_turn_steer", null);
    expect(await shell.steer(threadId, "also this")).toBe(true);
    expect(bridge.callsOf("cursor_turn_steer")).toEqual([{ threadId, prompt: "also this", attachments: [], expectedTurnId: "c-turn-1" }]);
    expect(conversations.task(threadId)!.messages.at(-1)).toMatchObject({ text: "also this", steerStatus: "accepted" });
    expect(shell.line().status).toBe("Steer accepted by the active turn");

    bridge.fail("cursor_turn_steer", "Cursor already finished this turn");
    expect(await shell.steer(threadId, "one more")).toBe(true);
    expect(shell.queues.items(threadId).map((item) => item.text)).toEqual(["one more"]);
    expect(conversations.task(threadId)!.messages.map((message) => message.text)).not.toContain("one more");
  });

  it("a thread a workflow drives takes no steer and queues what the user sends until the run ends", async () => {
    bridge.answer("cursor_runtime_status", CURSOR_READY)
      .answer("cursor_turn_start", { turnId: "c-turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
    const { shell, conversations } = await setup();
    expect(await shell.startNew("cursor", "hello cursor")).toBe(true);
    const [{ options }] = bridge.callsOf("cursor_turn_start") as Array<{ options: Record<string, unknown> }>;
    const threadId = String(options.threadId);
    conversations.setWorkflowOwner(threadId, { runId: "run-1", workflowId: "w-1" });
    expect(shell.canSteer(threadId)).toBe(false);
    expect(await shell.steer(threadId, "also this")).toBe(true);
    expect(bridge.callsOf("cursor_turn_steer")).toEqual([]);
    expect(shell.queues.items(threadId).map((item) => item.text)).toEqual(["also this"]);
  });

  describe("a page reloaded while a Cursor turn ran", () => {
    const chunk = (text: string) => ({ type: "notification", method: "session/update", params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } });

    /** A first page starts a turn whose first words are saved, then makes way for a reloaded page. */
    async function reloaded() {
      bridge.answer("cursor_runtime_status", CURSOR_READY)
        .answer("cursor_turn_start", { turnId: "c-turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
      const storage = new MemoryStorage();
      const core = new FakeTranscriptCore();
      const first = await setup({ storage, core });
      await first.shell.start();
      expect(await first.shell.startNew("cursor", "hello cursor")).toBe(true);
      const [{ options }] = bridge.callsOf("cursor_turn_start") as Array<{ options: Record<string, unknown> }>;
      const threadId = String(options.threadId);
      const startRequestId = String(options.startRequestId);
      const envelope = (message: unknown) => ({ threadId, turnId: "c-turn-1", startRequestId, message });
      bridge.emit("cursor-event", envelope(chunk("First part.")));
      await turnEnded();
      await first.scheduler.flush(threadId);
      first.shell.dispose();
      const page = await setup({ storage, core });
      return { ...page, threadId, startRequestId, envelope };
    }
    const shownTexts = (page: Awaited<ReturnType<typeof setup>>, threadId: string) =>
      (page.conversations.flushDeltas(), page.conversations.task(threadId)!.messages.map((message) => message.text));

    it("takes the turn's events into the saved conversation before the thread is opened, and ends the turn Ready", async () => {
      const page = await reloaded();
      const { threadId, startRequestId, envelope } = page;
      bridge.answer("cursor_turn_state", { phase: "running", turnId: "c-turn-1", startRequestId, cursorSessionId: "sess-1" });
      const asked = bridge.callsOf("cursor_turn_state").length;
      await page.shell.start();
      bridge.emit("cursor-event", envelope(chunk(" Second")));
      bridge.emit("cursor-events", [envelope(chunk(" part.")), envelope(chunk(" Third."))]);
      await turnEnded();
      expect(bridge.callsOf("cursor_turn_state")).toHaveLength(asked + 1);
      expect(shownTexts(page, threadId)).toEqual(["hello cursor", "First part.", " Second part. Third."]);
      expect(page.conversations.task(threadId)).toMatchObject({ status: "running", activeTurnId: "c-turn-1" });
      bridge.emit("cursor-event", envelope({ type: "result", result: { stopReason: "end_turn" } }));
      await turnEnded();
      expect(page.conversations.task(threadId)).toMatchObject({ status: "completed", lastCompletedTurnId: "c-turn-1" });
      // Opening it reads the saved conversation again: nothing is shown twice.
      expect(await page.threads.openThread(threadId)).toBeNull();
      await turnEnded();
      expect(shownTexts(page, threadId)).toEqual(["hello cursor", "First part.", " Second part. Third."]);
    });

    it("asks once per turn when the core knows no owner for its events, and takes none of them", async () => {
      const page = await reloaded();
      const { threadId, envelope } = page;
      bridge.answer("cursor_turn_state", { phase: "idle", turnId: "", startRequestId: null, cursorSessionId: "" });
      const asked = bridge.callsOf("cursor_turn_state").length;
      await page.shell.start();
      for (const text of [" Second", " part."]) {
        bridge.emit("cursor-event", envelope(chunk(text)));
        await turnEnded();
      }
      expect(bridge.callsOf("cursor_turn_state")).toHaveLength(asked + 1);
      expect(shownTexts(page, threadId)).toEqual(["hello cursor", "First part."]);
    });

    it("closes a turn that ended during the reload with its sentence when the thread is opened", async () => {
      const page = await reloaded();
      const { threadId, startRequestId } = page;
      bridge.answer("cursor_turn_state", { phase: "completed", turnId: "c-turn-1", startRequestId, cursorSessionId: "sess-1" });
      await page.shell.start();
      expect(await page.threads.openThread(threadId)).toBeNull();
      await turnEnded();
      const sentence = "Cursor finished while this view was disconnected. Its final result could not be confirmed; the saved conversation is retained.";
      expect(page.conversations.task(threadId)).toMatchObject({ status: "error", error: sentence, lastCompletedTurnId: "c-turn-1", lastCompletedTurnStatus: "error" });
      expect(page.shell.line().error).toBe(sentence);
      expect(shownTexts(page, threadId)).toEqual(["hello cursor", "First part."]);
    });
  });

  it("a steer answered after its turn ended leaves the line the end gave it", async () => {
    bridge.answer("cursor_runtime_status", CURSOR_READY)
      .answer("cursor_turn_start", { turnId: "c-turn-1", cursorSessionId: "sess-1", requestedEffort: "high", effortStatus: "applied" });
    const { shell, conversations } = await setup();
    expect(await shell.startNew("cursor", "hello cursor")).toBe(true);
    const [{ options }] = bridge.callsOf("cursor_turn_start") as Array<{ options: Record<string, unknown> }>;
    const threadId = String(options.threadId);
    // The agent answers every prompt, the steered one last, before the steer's own answer comes.
    bridge.answerOnce("cursor_turn_steer", () => {
      shell.cursorFolder.fold({ threadId, turnId: "c-turn-1", startRequestId: String(options.startRequestId), message: { type: "result", promptResults: [{ stopReason: "end_turn" }, { stopReason: "end_turn" }] } });
      return null;
    });
    expect(await shell.steer(threadId, "also this")).toBe(true);
    expect(conversations.task(threadId)).toMatchObject({ status: "completed", lastCompletedTurnId: "c-turn-1" });
    expect(conversations.task(threadId)!.messages.find((message) => message.text === "also this")).toMatchObject({ steerStatus: "accepted" });
    expect(shell.line().status).toBe("Ready");
  });

  it("a Cursor agent not signed in is checked again, then refused with its sentence", async () => {
    bridge.answer("cursor_runtime_status", { ...CURSOR_READY, loggedIn: false, authVerified: false });
    const { shell } = await setup();
    expect(await shell.startNew("cursor", "hello")).toBe(false);
    expect(bridge.callsOf("cursor_runtime_status").length).toBeGreaterThan(0);
    expect(shell.line().error).toBe("Refresh Cursor's connection or sign in from Models & accounts before using your Cursor subscription.");
    expect(bridge.callsOf("cursor_turn_start")).toEqual([]);
  });
});

describe("the app's bridge in a Claude turn", () => {
  const sessionOf = () => String((bridge.callsOf("child_agent_session_start")[0] as { options: { sessionId: string } }).options.sessionId);
  const request = (sessionId: string, tool: string, args: Record<string, unknown>, requestId = "q1") =>
    bridge.emit("child-agent-request", { requestId, sessionId, registrationId: "r1", tool, arguments: args, terminalScope: PROJECT });
  const answered = async (requestId: string) => {
    for (let round = 0; round < 20; round += 1) {
      const found = bridge.callsOf("child_agent_respond").find((call) => call.requestId === requestId);
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    throw new Error(`request ${requestId} was not answered`);
  };
  const crew = [{ id: "reviewer", provider: "claude", model: "claude-opus-5", label: "Reviewer", reasoningMode: "fixed", reasoningEffort: "high", autoCompactTokens: 200000 }];

  it("a project turn opens a crew-less registration and hands Claude its configuration and the proposals block", async () => {
    const { shell } = await setup({ overrides: {} });
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const [{ options }] = bridge.callsOf("child_agent_session_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ targets: [], maxConcurrent: 1, projectPath: PROJECT, provider: "claude", childThread: false, nativeDelegation: false, collaborationV2: false });
    expect(startOptions()[0].childAgentBridgeConfig).toBe(`/data/child-agents/1/${options.sessionId}/mcp.json`);
    expect(systemPromptOf()).toContain("This saved project exposes Tavrin Zedi's user-approved sub-agent settings control.");
    expect(systemPromptOf()).toContain("call get_commit_message_context");
  });

  it("a chat turn gets no bridge", async () => {
    const { shell } = await setup();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    expect(bridge.callsOf("child_agent_session_start")).toEqual([]);
    expect(startOptions()[0].childAgentBridgeConfig).toBeUndefined();
    expect(systemPromptOf()).not.toContain("propose_agent_settings");
  });

  it("the next turn of the thread reuses its registration; deleting the thread ends it", async () => {
    const { shell, threads } = await setup({ overrides: {} });
    await shell.start();
    expect(await shell.startNew("claude", "first")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    expect(await shell.send(threadId, "second")).toBe(true);
    expect(bridge.callsOf("child_agent_session_start")).toHaveLength(1);
    expect(startOptions()[1].childAgentBridgeConfig).toBe(startOptions()[0].childAgentBridgeConfig);
    bridge.emit("claude-event", { threadId, turnId: "turn-2", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    bridge.answer("local_transcript_delete", null).answer("claude_turn_active", false);
    expect(await threads.deleteThreadForever(threadId)).toBeNull();
    await turnEnded();
    expect(bridge.callsOf("child_agent_session_end")).toEqual([{ sessionId: sessionOf() }]);
  });

  it("a start Claude refuses ends the registration it opened", async () => {
    bridge.fail("claude_turn_start", "Claude Zedi could not start.");
    const { shell } = await setup({ overrides: {} });
    expect(await shell.startNew("claude", "hello")).toBe(false);
    expect(bridge.callsOf("child_agent_session_end")).toEqual([{ sessionId: sessionOf() }]);
  });

  it("an agent's proposal waits as an approval; Apply to project saves the crew and limit for the project", async () => {
    bridge.answer("child_agent_request_active", true).answer("child_agent_respond", null);
    const { shell, threads, conversations } = await setup({ overrides: { systemPrompt: "Shop rules." } });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    request(sessionOf(), "propose_agent_settings", { reason: "Add a reviewer.", enabled: true, maxConcurrent: 2, targets: crew });
    expect(await answered("q1")).toMatchObject({ error: null, result: { status: "awaiting_user" } });
    const [approval] = conversations.task(threadId)!.approvals;
    expect(approval).toMatchObject({ method: "brenvolt/subagents/change", params: { title: "Update this project's sub-agents?", reason: "Add a reviewer." } });
    expect(String(approval.params.command).split("\n")).toEqual([
      "Sub-agents: on", "Max running at once: 2", "Reviewer: claude / claude-opus-5 / high / compaction at 200,000 tokens",
      "Applies to this project. The current turn keeps the crew it started with.",
    ]);
    // A second proposal while the first waits is refused.
    request(sessionOf(), "propose_agent_settings", { reason: "Again.", enabled: false }, "q2");
    expect(await answered("q2")).toMatchObject({ result: null, error: "A sub-agent settings proposal for this thread is already waiting for the user's decision." });

    expect(await shell.answer(approval, { decision: "accept" })).toBeNull();
    expect(conversations.task(threadId)!.approvals).toEqual([]);
    const project = threads.getState().projects[0];
    expect(project.overrides).toMatchObject({ systemPrompt: "Shop rules.", subagents: { enabled: true, maxConcurrent: 2, childAgents: { enabled: true, targets: [{ id: "reviewer", model: "claude-opus-5" }] } } });
    expect(shell.line().status).toBe("Sub-agent settings updated. The current turn keeps the crew it started with. Your next message runs with the approved settings.");
  });

  it("a crew turn keeps its policy; an approved change waits for the next turn and is then taken up once", async () => {
    bridge.answer("child_agent_request_active", true).answer("child_agent_respond", null);
    const { shell, conversations, threads } = await setup({ overrides: {} });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    const endTurn = async (turnId: string) => {
      bridge.emit("claude-event", { threadId, turnId, message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
      await turnEnded();
    };
    const propose = async (requestId: string, proposal: Record<string, unknown>) => {
      request(sessionOf(), "propose_agent_settings", { reason: "Crew.", ...proposal }, requestId);
      await answered(requestId);
      const approval = conversations.task(threadId)!.approvals.at(-1)!;
      expect(await shell.answer(approval, { decision: "accept" })).toBeNull();
    };
    const policies = () => readStoredValue<Record<string, Record<string, unknown>> | undefined>("zelk.childAgentPolicies", undefined);
    const sessionStarts = () => (bridge.callsOf("child_agent_session_start") as Array<{ options: { sessionId: string; targets: Array<{ id: string }>; maxConcurrent: number } }>).map((call) => call.options);
    // No crew yet: nothing to keep.
    await propose("q1", { enabled: true, maxConcurrent: 1, targets: crew });
    expect(policies() ?? {}).toEqual({});
    await endTurn("turn-1");

    expect(await shell.send(threadId, "second")).toBe(true);
    const second = sessionStarts().at(-1)!;
    expect(second.targets.map((target) => target.id)).toEqual(["reviewer"]);
    expect(policies()![second.sessionId]).toMatchObject({ rootThreadId: threadId, maxConcurrent: 1, permission: "ask", targets: [{ id: "reviewer" }] });
    expect(policies()![second.sessionId].pendingRecapture).toBeUndefined();
    // Approved during the turn: the turn keeps its crew, the change waits on the policy.
    const two = [...crew, { ...crew[0], id: "tester", label: "Tester", autoCompactTokens: 300000 }];
    await propose("q2", { maxConcurrent: 2, targets: two });
    expect(shell.bridge.crewOfThread(threadId)!.targets.map((target) => target.id)).toEqual(["reviewer"]);
    expect(policies()![second.sessionId].pendingRecapture).toMatchObject({ maxConcurrent: 2, targets: [{ id: "reviewer" }, { id: "tester" }] });
    await endTurn("turn-2");

    expect(await shell.send(threadId, "third")).toBe(true);
    const third = sessionStarts().at(-1)!;
    expect(third.targets.map((target) => target.id)).toEqual(["reviewer", "tester"]);
    expect(third.maxConcurrent).toBe(2);
    const kept = Object.values(policies()!);
    expect(kept).toHaveLength(1);
    expect(kept[0]).toMatchObject({ rootThreadId: threadId, maxConcurrent: 2 });
    expect(kept[0].pendingRecapture).toBeUndefined();
    await endTurn("turn-3");
    // A deleted thread's policy goes with it.
    bridge.answer("local_transcript_delete", null).answer("claude_turn_active", false);
    expect(await threads.deleteThreadForever(threadId)).toBeNull();
    expect(policies()).toEqual({});
  });

  it("declining leaves the project as it was", async () => {
    bridge.answer("child_agent_request_active", true).answer("child_agent_respond", null);
    const { shell, threads, conversations } = await setup({ overrides: {} });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    request(sessionOf(), "propose_agent_settings", { reason: "Turn them off.", enabled: false });
    await answered("q1");
    expect(await shell.answer(conversations.task(threadId)!.approvals[0], { decision: "decline" })).toBeNull();
    expect(threads.getState().projects[0].overrides?.subagents).toBeUndefined();
    expect(shell.line().status).toBe("Sub-agent change declined");
  });

  it("an agent's commit message is drafted for its checkout and offered once its turn completed; Regenerate asks for a new one", async () => {
    const token = "c".repeat(64);
    const gitContext = { rootPath: PROJECT, headOid: "a".repeat(40), branch: "main", token, stagedToken: "s", changesToken: "d", hasStaged: false };
    bridge.answer("child_agent_request_active", true).answer("child_agent_respond", null).answer("git_commit_message_context", gitContext);
    const { shell } = await setup({ overrides: {} });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    const threadId = String(startOptions()[0].threadId);
    request(sessionOf(), "get_commit_message_context", {});
    expect(await answered("q1")).toMatchObject({ error: null, result: { token } });
    request(sessionOf(), "set_commit_message", { message: "Add the harbour map", token }, "q2");
    expect(await answered("q2")).toMatchObject({ error: null, result: { queued: true } });
    const suggestions = pageCommitSuggestions();
    expect(suggestions.offered(PROJECT, { headOid: gitContext.headOid, branch: "main" })).toBeNull();
    bridge.emit("claude-event", { threadId, turnId: "turn-1", message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
    await turnEnded();
    expect(suggestions.offered(PROJECT, { headOid: gitContext.headOid, branch: "main" })?.message).toBe("Add the harbour map");

    expect(await shell.regenerateSuggestion(threadId)).toBe(true);
    expect(startOptions()[1].prompt).toBe(REGENERATE_PROMPT);
    suggestions.committed(PROJECT);
  });

  it("a request of a session the page does not keep, or no longer active in the core, is refused", async () => {
    bridge.answer("child_agent_respond", null).answerOnce("child_agent_request_active", true).answer("child_agent_request_active", false);
    const { shell } = await setup({ overrides: {} });
    await shell.start();
    expect(await shell.startNew("claude", "hello")).toBe(true);
    request("someone-else", "propose_agent_settings", { reason: "x", enabled: true });
    expect(await answered("q1")).toMatchObject({ result: null, error: "This request belongs to a retired project bridge registration." });
    request(sessionOf(), "propose_agent_settings", { reason: "x", enabled: true }, "q2");
    expect(await answered("q2")).toMatchObject({ result: null, error: "This request belongs to a retired project bridge registration." });
    expect(bridge.callsOf("audit_append").filter((call) => call.kind === "childAgent.rejected")).toHaveLength(2);
  });
});

describe("the status and error line", () => {
  it("tells its listeners only of a line that changed: each opened view resets it, mostly to what it shows", async () => {
    const { shell } = await setup();
    let told = 0;
    const stop = shell.subscribeLine(() => void (told += 1));
    const before = shell.line();
    shell.resetLine();
    shell.setStatus(null);
    shell.setError(null);
    expect(told).toBe(0);
    expect(shell.line()).toBe(before);
    shell.setStatus("Ready");
    shell.setStatus("Ready");
    expect(told).toBe(1);
    shell.setError("Could not open the thread.");
    shell.resetLine();
    expect(told).toBe(3);
    expect(shell.line()).toEqual({ status: null, error: null });
    stop();
  });
});
