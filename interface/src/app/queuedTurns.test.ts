// @vitest-environment jsdom
// Messages sent while a thread works wait in its queue and start as its next turn.
import { SHARED_FOLDER_QUESTION } from "../features/turns/turnController";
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
import type { QueuedTurn } from "../features/queue/model";
import { defaultAppSettings } from "../features/settings/model";
import { saveAppSettings } from "../features/settings/store";
import { ConversationShell } from "./conversationShell";

const CHATS = "/home/u/.local/share/tavrin/chats";
const CLAUDE_READY = { available: true, loggedIn: true, authVerified: true, billing: "subscription", email: "a@b.c", path: "/bin/claude" };

let bridge: FakeBridge;
let uninstall: () => void;
let shell: ConversationShell | null = null;

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge
    .answer("state_read", null).answer("state_write", null).answer("state_delete", null)
    .answer("preference_learning_list", { scopes: [] })
    .answer("claude_runtime_status", CLAUDE_READY)
    .answer("claude_turn_kill", null).answer("audit_append", null)
    .answer("language_tools_prepare_project", null);
  let turns = 0;
  bridge.answer("claude_turn_start", () => ({ turnId: `turn-${++turns}` }));
  saveAppSettings(defaultAppSettings());
});
afterEach(() => {
  shell?.dispose();
  shell = null;
  uninstall();
});

const PROJECT = "/home/u/orchard";

/** A shell on the chat workspace with one running thread; or with the project "orchard" (selected in "project" mode) and no thread. */
async function setup({ mode = "chat", project = false, skillsFolder = null }: { mode?: "chat" | "project"; project?: boolean; skillsFolder?: string | null } = {}) {
  const storage = new MemoryStorage();
  storage.values.set("zelk.workspaceMode", mode);
  if (project) storage.values.set("zelk.projects", [{ id: "p1", name: "orchard", path: PROJECT }]);
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const transcripts = new TranscriptStore(new FakeTranscriptCore());
  const threads = new ThreadsModel({ conversations, transcripts, storage, normalChatWorkspace: async () => CHATS, localThreadList: async () => [], confirm: () => true });
  await threads.start();
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  shell = new ConversationShell(models, { notify: () => undefined, focused: () => true, skillsFolder: () => skillsFolder, confirm: (question) => (asked.push(question), true) });
  await shell.start();
  if (mode !== "chat") return { shell, conversations, threadId: "", threads, drafts, storage };
  expect(await shell.startNew("claude", "first")).toBe(true);
  const threadId = String(starts()[0].threadId);
  return { shell, conversations, threadId, threads, drafts, storage };
}
let asked: string[] = [];
beforeEach(() => {
  asked = [];
});

const starts = () => (bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>).map((call) => call.options);
const settle = async () => {
  for (let round = 0; round < 20; round += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};
const finish = (threadId: string, turnId: string) => bridge.emit("claude-event", { threadId, turnId, message: { type: "result", subtype: "success", is_error: false, result: "Done." } });
const queued = (conversations: ConversationStore, threadId: string) => (conversations.task(threadId)?.queuedTurns ?? []) as unknown as QueuedTurn[];

describe("a message sent while the thread works", () => {
  it("waits in the queue and starts once the turn has completed", async () => {
    const { shell, conversations, threadId } = await setup();
    expect(conversations.task(threadId)?.status).toBe("running");
    expect(await shell.send(threadId, "next, please")).toBe(true);
    expect(shell.line().status).toBe("Message queued for the next turn");
    expect(queued(conversations, threadId).map((item) => item.text)).toEqual(["next, please"]);
    expect(starts()).toHaveLength(1);
    // A second message queues behind the first even before the turn ends.
    expect(await shell.send(threadId, "and then this")).toBe(true);
    finish(threadId, "turn-1");
    await settle();
    expect(starts().map((start) => start.prompt ?? start.message)).toHaveLength(2);
    expect(queued(conversations, threadId).map((item) => item.text)).toEqual(["and then this"]);
    finish(threadId, "turn-2");
    await settle();
    expect(starts()).toHaveLength(3);
    expect(queued(conversations, threadId)).toEqual([]);
  });

  it("a steer refused because its turn has ended is queued and starts as the next turn", async () => {
    const { shell, conversations, threadId } = await setup();
    bridge.answer("claude_turn_steer", () => {
      throw new Error("Claude is not currently running a turn in this thread.");
    });
    expect(await shell.steer(threadId, "also this")).toBe(true);
    expect(queued(conversations, threadId).map((item) => item.text)).toEqual(["also this"]);
    finish(threadId, "turn-1");
    await settle();
    expect(starts()).toHaveLength(2);
    expect(queued(conversations, threadId)).toEqual([]);
  });

  it("after Stop the head waits until the user starts it", async () => {
    const { shell, conversations, threadId } = await setup();
    await shell.send(threadId, "later");
    conversations.completeTurn(threadId, "turn-1", "interrupted");
    await settle();
    expect(conversations.task(threadId)?.status).toBe("interrupted");
    expect(starts()).toHaveLength(1);
    shell.queue.startQueuedNow(threadId);
    await settle();
    expect(starts()).toHaveLength(2);
    expect(queued(conversations, threadId)).toEqual([]);
  });

  it("a refused queued start keeps the item with its error", async () => {
    const { shell, conversations, threadId } = await setup();
    await shell.send(threadId, "will fail");
    bridge.answer("claude_turn_start", () => {
      throw new Error("TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    });
    finish(threadId, "turn-1");
    await settle();
    const [item] = queued(conversations, threadId);
    expect(item).toMatchObject({ text: "will fail", status: "failed" });
    expect(item.error).toContain("Claude Zedi could not start.");
    expect(item.dispatchedAt).toBeUndefined();
  });
});

describe("editing a queued message", () => {
  it("holds it while the edit lasts; the saved text is what starts", async () => {
    const { shell, conversations, threadId } = await setup();
    await shell.send(threadId, "draft text");
    const [item] = queued(conversations, threadId);
    shell.queue.beginEditQueued(threadId, item.id);
    finish(threadId, "turn-1");
    await settle();
    expect(starts()).toHaveLength(1);
    expect(shell.queue.finishEditQueued(threadId, item.id, "  ")).toBe(false);
    await settle();
    expect(starts()).toHaveLength(1);
    expect(shell.queue.finishEditQueued(threadId, item.id, "final text")).toBe(true);
    await settle();
    expect(starts()).toHaveLength(2);
    expect(JSON.stringify(starts()[1])).toContain("final text");
    expect(queued(conversations, threadId)).toEqual([]);
  });

  it("a scheduled new thread's prompt keeps its edited text, and a cancelled edit changes nothing", async () => {
    const { shell } = await setup();
    const workspace = CHATS;
    expect(shell.queue.scheduleNewThread(workspace, "claude", "first idea", Date.now() + 3_600_000)).toBeNull();
    const [prompt] = shell.newThreadPrompts.list(workspace);
    shell.queue.beginEditNewThread(prompt.id);
    expect(shell.newThreadPrompts.find(prompt.id)?.editing).toBe(true);
    expect(shell.queue.finishEditNewThread(prompt.id, null)).toBe(true);
    expect(shell.newThreadPrompts.find(prompt.id)).toMatchObject({ text: "first idea" });
    expect(shell.newThreadPrompts.find(prompt.id)?.editing).toBeUndefined();
    shell.queue.beginEditNewThread(prompt.id);
    expect(shell.queue.finishEditNewThread(prompt.id, "")).toBe(false);
    expect(shell.queue.finishEditNewThread(prompt.id, "better idea")).toBe(true);
    expect(shell.newThreadPrompts.find(prompt.id)).toMatchObject({ text: "better idea", status: "queued" });
  });
});

describe("a hand-off to another provider", () => {
  it("is refused while the thread works", async () => {
    const { shell, threadId } = await setup();
    expect(shell.handOff(threadId, "lmstudio")).toBe(false);
    expect(shell.line().error).toBe("Stop the running task before starting a thread with another provider.");
    expect(asked).toEqual([]);
  });

  it("puts a bounded copy into a new conversation's composer and links the thread it starts to its source", async () => {
    const { shell, threadId, threads, drafts } = await setup();
    finish(threadId, "turn-1");
    await settle();
    expect(shell.handOff(threadId, "claude")).toBe(true);
    expect(asked[0]).toMatch(/^Hand off the current thread to Claude\?\n\nTavrin Zedi will start a separate provider thread/);
    expect(threads.getState().openThreadId).toBeNull();
    const prompt = drafts.get(drafts.composerKey(CHATS));
    expect(prompt.startsWith("Continue “first” from a provider handoff.")).toBe(true);
    expect(prompt).toContain("### User\nfirst\n\n### Assistant\nDone.");
    shell.resetLine();
    expect(shell.line().status).toBe("Provider handoff ready");
    expect(await shell.startNew("claude", prompt)).toBe(true);
    const created = String(starts()[1].threadId);
    const links = JSON.parse(localStorage.getItem("zelk.threadHandoffs") ?? "{}") as Record<string, { sourceThreadId: string }>;
    expect(links[created]?.sourceThreadId).toBe(threadId);
    expect(JSON.parse(localStorage.getItem("zelk.pendingHandoff") ?? "null")).toBeNull();
  });
});

describe("a new conversation's scheduled prompt", () => {
  const later = () => Date.now() + 3_600_000;

  it("from an isolated draft needs a repository root with a commit when it is scheduled", async () => {
    const { shell } = await setup({ mode: "project", project: true });
    shell.setIsolatedDraft(PROJECT, true);
    for (const [facts, refusal] of [
      [{ isRepo: false, isRoot: false, hasCommit: false }, "Isolated threads require a Git repository root with at least one commit."],
      [{ isRepo: true, isRoot: true, hasCommit: false }, "Isolated threads require a Git repository root with at least one commit."],
      [{ isRepo: true, isRoot: false, hasCommit: true }, "Isolated threads require a Git repository root with at least one commit."],
      [{ isRepo: true, isRoot: true, hasCommit: true }, null],
    ] as const) {
      bridge.answer("workspace_git_info", facts);
      await shell.worktrees.refreshFacts(PROJECT);
      expect(shell.queue.scheduleNewThread(PROJECT, "claude", "split the pears", later()), JSON.stringify(facts)).toBe(refusal);
    }
    expect(shell.newThreadPrompts.list(PROJECT).map((prompt) => prompt.snapshot.isolated)).toEqual([true]);
    // A shared draft of the same project is not held to it.
    bridge.answer("workspace_git_info", { isRepo: false, isRoot: false, hasCommit: false });
    await shell.worktrees.refreshFacts(PROJECT);
    shell.setIsolatedDraft(PROJECT, false);
    expect(shell.queue.scheduleNewThread(PROJECT, "claude", "shared pears", later())).toBeNull();
  });

  it("\"Start now\" starts only from its own workspace's view", async () => {
    const { shell, threads } = await setup({ mode: "project", project: true });
    expect(shell.queue.scheduleNewThread(CHATS, "claude", "chat idea", later())).toBeNull();
    const [prompt] = shell.newThreadPrompts.list(CHATS);
    // The project is open, not the chat workspace the prompt was scheduled from.
    shell.queue.startNewThreadNow(prompt.id);
    await settle();
    expect(shell.newThreadPrompts.find(prompt.id)).toMatchObject({ status: "failed", error: "Open the workspace this prompt was scheduled from, then try again." });
    threads.selectChat();
    shell.queue.startNewThreadNow(prompt.id);
    await settle();
    expect(shell.newThreadPrompts.find(prompt.id)).toBeUndefined();
    expect(starts().map((start) => start.cwd)).toEqual([CHATS]);
  });

  it("with review notes, looks for skills only in the typed text and comments, when scheduled and when started directly", async () => {
    bridge.answer("local_skills_scan", []).answer("local_skills_sync", "/rt").answer("local_skills_mention_names", []);
    const { shell, threads } = await setup({ mode: "project", skillsFolder: "/skills" });
    threads.selectChat();
    const message = "Review feedback (1):\n\n> quoted @deploy\n\nFeedback: run @lint";
    expect(shell.queue.scheduleNewThread(CHATS, "claude", message, later(), [], { skillInvocationText: "run @lint" })).toBeNull();
    const prompt = shell.newThreadPrompts.list(CHATS).find((entry) => entry.text === message)!;
    expect(prompt.skillInvocationText).toBe("run @lint");
    shell.queue.startNewThreadNow(prompt.id);
    await settle();
    expect(starts().map((start) => start.prompt)).toEqual([message]);
    expect(await shell.startNew("claude", message, undefined, [], CHATS, { skillInvocationText: "again @lint" })).toBe(true);
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([{ message: "run @lint" }, { message: "again @lint" }]);
  });

  it("\"Start now\" without an open workspace is not prepared", async () => {
    // "project" mode without a project: no workspace is open; the chat workspace still exists.
    const { shell, threads } = await setup({ mode: "project" });
    expect(threads.selectedWorkspace()).toBeNull();
    expect(shell.queue.scheduleNewThread(CHATS, "claude", "chat idea", later())).toBeNull();
    const [prompt] = shell.newThreadPrompts.list(CHATS);
    shell.queue.startNewThreadNow(prompt.id);
    await settle();
    expect(shell.newThreadPrompts.find(prompt.id)).toMatchObject({ status: "failed", error: "The scheduled prompt could not be prepared. Open its workspace and try again." });
    expect(starts()).toEqual([]);
  });

  it("a failed start shows on its workspace's new-thread view only, leaving the open view's line alone", async () => {
    const { shell, threads, threadId } = await setup();
    finish(threadId, "turn-1");
    await settle();
    shell.setError("An error of the open thread");
    expect(shell.queue.scheduleNewThread(CHATS, "claude", "will not start", later())).toBeNull();
    const [prompt] = shell.newThreadPrompts.list(CHATS);
    bridge.answer("claude_turn_start", () => {
      throw new Error("TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    });
    // It came due while the thread is open.
    await shell.queues.startNewThreadPrompt(prompt.id);
    const error = shell.newThreadPrompts.find(prompt.id)?.error;
    expect(error).toContain("Claude Zedi could not start.");
    expect(shell.line().error).toBe("An error of the open thread");
    threads.closeThread();
    shell.resetLine();
    expect(shell.line().error).toBe(error);
    expect(shell.line()).toBe(shell.line());
    await threads.openThread(threadId);
    shell.resetLine();
    expect(shell.line().error).toBeNull();
    // Removing the failed prompt clears it.
    threads.closeThread();
    shell.queue.removeNewThread(prompt.id);
    shell.resetLine();
    expect(shell.line().error).toBeNull();
    expect(shell.queue.scheduleNewThread(CHATS, "claude", "will not start either", later())).toBeNull();
    const [second] = shell.newThreadPrompts.list(CHATS);
    bridge.answer("claude_turn_start", () => {
      throw new Error("TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    });
    await shell.queues.startNewThreadPrompt(second.id);
    shell.resetLine();
    expect(shell.line().error).toContain("Claude Zedi could not start.");
    // A first prompt the user sends from that view clears it.
    threads.closeThread();
    shell.resetLine();
    bridge.answer("claude_turn_start", () => ({ turnId: "turn-9" }));
    expect(await shell.startNew("claude", "by hand")).toBe(true);
    threads.closeThread();
    shell.resetLine();
    expect(shell.line().error).toBeNull();
  });
});

describe("a project folder a workflow's thread holds", () => {
  it.each([true, false])("a new conversation there asks first while a workflow owns a resting thread in it: %s", async (owned) => {
    bridge.answer("child_agent_session_start", ({ options }: { options: { sessionId: string } }) => ({
      name: "tavrin_agents", registrationId: "r1", command: "/app", args: [], configPath: `/data/child-agents/1/${options.sessionId}/mcp.json`, toolNames: [],
    })).answer("child_agent_session_end", null);
    const { shell, conversations } = await setup({ mode: "project", project: true });
    expect(await shell.startNew("claude", "first")).toBe(true);
    const threadId = String(starts()[0].threadId);
    finish(threadId, "turn-1");
    await settle();
    expect(conversations.task(threadId)?.status).toBe("completed");
    // Between its steps (a command running, say) the thread rests, but the run still works in the folder.
    if (owned) conversations.setWorkflowOwner(threadId, { runId: "run-1", workflowId: "w-1" });
    asked = [];
    expect(await shell.startNew("claude", "second")).toBe(true);
    expect(asked).toEqual(owned ? [SHARED_FOLDER_QUESTION] : []);
    expect(starts()).toHaveLength(2);
  });
});
