// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "./conversationStore";
import { codexRpc, normalizeProjectOverrides, PARTIAL_NOTICE, SEARCHING_NOTICE, ThreadsModel, UNAVAILABLE_NOTICE, type CodexThreads, type ThreadsDeps } from "./threadsModel";
import type { ThreadRecord } from "./threadRecords";
import { TranscriptStore } from "./transcripts";
import { MemoryStorage } from "../../bridge/testing/memoryStorage";

const NOW_MS = 1_800_000_000_000;
const record = (id: string, extra: Partial<ThreadRecord> = {}): ThreadRecord =>
  ({ id, name: null, preview: `prompt ${id}`, cwd: "/home/u/app", updatedAt: NOW_MS / 1000 - 3600, modelProvider: "openai", ...extra });

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("normal_chat_workspace", "/home/u/.local/share/tavrin/chats");
  bridge.answer("local_transcript_list", []);
});
afterEach(() => uninstall());

function model(options: { stored?: Record<string, unknown>; codex?: Partial<CodexThreads>; confirm?: boolean; hooks?: ThreadsDeps["hooks"]; timers?: Array<() => void> } = {}) {
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(options.stored ?? {})) storage.values.set(key, value);
  const conversations = new ConversationStore({ now: () => NOW_MS });
  const asked: string[] = [];
  const threads = new ThreadsModel({
    conversations,
    transcripts: new TranscriptStore(),
    storage,
    codex: options.codex ? { available: () => true, rpc: codexRpc, dataFolder: () => "/home/u/.codex", openThread: async () => undefined, readWholeThread: async () => null, ...options.codex } : undefined,
    hooks: options.hooks,
    confirm: (message) => {
      asked.push(message);
      return options.confirm ?? true;
    },
    now: () => NOW_MS,
    randomId: () => "00000000-0000-4000-8000-000000000001",
    setTimer: (run) => options.timers?.push(run),
    clearTimer: () => undefined,
  });
  return { threads, storage, conversations, asked };
}

const projects = [{ id: "p", name: "app", path: "/home/u/app" }];

describe("start and workspaces", () => {
  it("starts in chat mode without projects, in project mode with them", async () => {
    const empty = model();
    await empty.threads.start();
    expect(empty.threads.getState().workspaceMode).toBe("chat");
    expect(empty.threads.selectedWorkspace()).toEqual({ id: "brenvolt-normal-chats", name: "Chats", path: "/home/u/.local/share/tavrin/chats", isChat: true });
    const withProjects = model({ stored: { "zelk.projects": projects } });
    expect(withProjects.threads.getState().workspaceMode).toBe("project");
    expect(withProjects.threads.selectedWorkspace()?.name).toBe("app");
  });

  it("has the chat workspace from its first state when the page asked for the folder before; a failed ask is asked again", async () => {
    vi.resetModules();
    const folder = await import("./chatFolder");
    const fresh = await import("./threadsModel");
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    bridge.failOnce("normal_chat_workspace", "The chat folder could not be made.");
    folder.prefetchChatFolder();
    await settle();
    expect(folder.knownChatFolder()).toBeNull();
    folder.prefetchChatFolder();
    await settle();
    expect(folder.knownChatFolder()).toBe("/home/u/.local/share/tavrin/chats");
    const threads = new fresh.ThreadsModel({ conversations: new ConversationStore({ now: () => NOW_MS }), transcripts: new TranscriptStore(), storage: new MemoryStorage() });
    expect(threads.selectedWorkspace()?.path).toBe("/home/u/.local/share/tavrin/chats");
    await threads.start();
    expect(bridge.callsOf("normal_chat_workspace")).toHaveLength(2);
  });

  it("adds a chosen folder once and selects it the second time", async () => {
    const { threads, storage } = model();
    bridge.answer("plugin:dialog|open", "/home/u/new-app/");
    const added = await threads.addProject();
    expect(added).toMatchObject({ name: "new-app", path: "/home/u/new-app/" });
    expect(bridge.callsOf("plugin:dialog|open")[0]).toEqual({ options: { title: "Choose a project folder", directory: true } });
    await threads.addProject("/home/u/new-app");
    expect(threads.getState().projects).toHaveLength(1);
    expect(storage.values.get("zelk.workspaceMode")).toBe("project");
  });

  it("asks before removing a project and falls back to chats", async () => {
    const { threads, asked } = model({ stored: { "zelk.projects": projects } });
    threads.removeProject("p");
    expect(asked).toEqual(["Remove “app” from Tavrin Zedi?\n\nIts folder and every file inside it will remain untouched on your computer."]);
    expect(threads.getState().projects).toEqual([]);
    expect(threads.getState().workspaceMode).toBe("chat");
  });
});

describe("the thread list", () => {
  it("shows a listed thread's new prompt, time and name at once, before the next listing", async () => {
    bridge.answer("local_transcript_list", [
      record("a", { modelProvider: "claude", preview: "What is in this project?", updatedAt: 100 }),
      record("b", { modelProvider: "claude", preview: "Tidy the scripts", updatedAt: 200 }),
    ]);
    bridge.answer("local_transcript_rename", null);
    const { threads } = model({ stored: { "zelk.projects": projects } });
    await threads.loadThreadList();
    expect(threads.visibleThreads().map((thread) => thread.id)).toEqual(["b", "a"]);
    const listings = bridge.callsOf("local_transcript_list").length;

    // A follow-up message in "a": its row takes the new prompt and moves to the top.
    threads.rememberThread({ ...threads.getState().known.get("a")!, preview: "List the files", updatedAt: 300 });
    expect(threads.visibleThreads().map((thread) => [thread.id, thread.preview])).toEqual([["a", "List the files"], ["b", "Tidy the scripts"]]);
    expect(await threads.renameThread("b", "Build scripts")).toBeNull();
    expect(threads.visibleThreads().find((thread) => thread.id === "b")?.name).toBe("Build scripts");
    expect(bridge.callsOf("local_transcript_list").length).toBe(listings);

    // A thread not in the list (another workspace's) is only remembered.
    threads.rememberThread(record("elsewhere", { modelProvider: "claude", cwd: "/home/u/other" }));
    expect(threads.getState().list.threads.map((thread) => thread.id).sort()).toEqual(["a", "b"]);
  });

  it("keeps a thread's newer prompt and time when a listing read before they were saved brings the older ones", async () => {
    const stored = record("a", { modelProvider: "claude", preview: "What is in this project?", updatedAt: 100 });
    let listed: ThreadRecord[] = [stored, record("b", { modelProvider: "claude", preview: "Tidy the scripts", updatedAt: 200 })];
    bridge.answer("local_transcript_list", () => listed);
    const { threads, storage } = model({ stored: { "zelk.projects": projects } });
    await threads.loadThreadList();
    // A follow-up in "a"; its transcript, and with it the stored record, is saved a moment later.
    threads.rememberThread({ ...stored, preview: "List the files", updatedAt: 300 });
    await threads.loadThreadList();
    expect(threads.visibleThreads().map((thread) => [thread.id, thread.preview])).toEqual([["a", "List the files"], ["b", "Tidy the scripts"]]);
    expect(threads.getState().known.get("a")).toMatchObject({ preview: "List the files", updatedAt: 300 });
    expect((storage.values.get("zelk.knownThreads") as Record<string, ThreadRecord>).a).toMatchObject({ preview: "List the files", updatedAt: 300 });
    // Once saved, the listing's record is the newest one again, and a later change from the store is taken.
    listed = [{ ...stored, preview: "List the files", updatedAt: 300 }, { ...listed[1], preview: "Tidy the build scripts", updatedAt: 400 }];
    await threads.loadThreadList();
    expect(threads.visibleThreads().map((thread) => [thread.id, thread.preview])).toEqual([["b", "Tidy the build scripts"], ["a", "List the files"]]);
  });

  it("keeps that Claude reported a thread's session when a listing read before the next save does not say so", async () => {
    const stored = record("a", { modelProvider: "claude" });
    bridge.answer("local_transcript_list", [stored]);
    const { threads, storage } = model({ stored: { "zelk.projects": projects } });
    await threads.loadThreadList();
    threads.rememberThread({ ...stored, claudeSessionStarted: true });
    await threads.loadThreadList();
    expect(threads.getState().known.get("a")?.claudeSessionStarted).toBe(true);
    expect((storage.values.get("zelk.knownThreads") as Record<string, ThreadRecord>).a.claudeSessionStarted).toBe(true);
  });

  it("without the runtime shows local and known threads, leaving archived ones out", async () => {
    bridge.answer("local_transcript_list", [
      record("c1", { modelProvider: "claude", updatedAt: 10 }),
      record("gone", { modelProvider: "claude" }),
      { id: " ", cwd: "/home/u/app", updatedAt: 1, modelProvider: "claude" },
      record("x", { modelProvider: "codex" }),
    ]);
    const { threads } = model({
      stored: {
        "zelk.projects": projects,
        "zelk.knownThreads": { k1: record("k1"), c9: record("c9", { modelProvider: "cursor" }) },
        "zelk.archivedThreads": [{ id: "gone", label: "Gone", path: "/home/u/app", archivedAt: 1, provider: "claude" }],
      },
    });
    await threads.loadThreadList();
    expect(bridge.callsOf("local_transcript_list")[0].knownThreadIds).toEqual(["c9", "gone"]);
    expect(threads.getState().list.threads.map((thread) => thread.id).sort()).toEqual(["c1", "c9", "k1"]);
    expect(threads.getState().known.has("c1")).toBe(true);
  });

  it("pages the runtime's listing and drops known Codex threads it no longer returns", async () => {
    bridge.answerOnce("codex_rpc", { data: [record("r1")], nextCursor: "2" });
    bridge.answerOnce("codex_rpc", { data: [record("r2")], nextCursor: null });
    const { threads } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { stale: record("stale") } }, codex: {} });
    await threads.loadThreadList();
    expect(bridge.callsOf("codex_rpc")).toEqual([
      { method: "thread/list", params: { cwd: "/home/u/app", limit: 100, cursor: null, modelProviders: [] } },
      { method: "thread/list", params: { cwd: "/home/u/app", limit: 100, cursor: "2", modelProviders: [] } },
    ]);
    expect(threads.getState().list).toMatchObject({ indexComplete: true, error: null, loading: false });
    expect(threads.getState().list.threads.map((thread) => thread.id).sort()).toEqual(["r1", "r2"]);
  });

  it("shows local and known threads with the error when the runtime's listing fails", async () => {
    bridge.fail("codex_rpc", "Codex App Server is not running");
    const { threads } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { k: record("k") } }, codex: {} });
    await threads.loadThreadList();
    expect(threads.getState().list).toMatchObject({ error: "Codex App Server is not running", indexComplete: false });
    expect(threads.getState().list.threads.map((thread) => thread.id)).toEqual(["k"]);
  });
});

describe("opening threads", () => {
  it("loads a Claude thread's newest page into the conversation store", async () => {
    bridge.answer("local_transcript_page_read", {
      thread: record("c1", { modelProvider: "claude" }),
      messages: [{ id: "m1", role: "user", text: "hi", turnId: "t1", turnStatus: "completed", timelineOrder: 1 }],
      activities: [],
      nextCursor: "3:0",
      headSeq: 1,
      tailSeq: 2,
      generation: 3,
      byteLen: 10,
    });
    const { threads, conversations } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { c1: record("c1", { modelProvider: "claude" }) } } });
    expect(await threads.openThread("c1")).toBeNull();
    expect(bridge.callsOf("local_transcript_page_read")[0]).toEqual({ provider: "claude", threadId: "c1", cursor: null, byteBudget: 40960 });
    expect(conversations.getState().activeThreadId).toBe("c1");
    expect(conversations.task("c1")!.history).toEqual({ nextCursor: "3:0", hasMore: true, loading: false, paginated: true });
    expect(threads.getState().status).toBeNull();
  });

  it.each<[string, (bridge: FakeBridge) => void, boolean]>([
    ["the core runs no turn of it", (b) => b.answer("claude_turn_active", false), true],
    ["the core still runs it", (b) => b.answer("claude_turn_active", true), false],
    ["the core cannot say", (b) => b.fail("claude_turn_active", "Claude Zedi is not available."), false],
  ])("a Claude turn the stored history left open ends interrupted, saved at once, when %s", async (_name, core, ends) => {
    core(bridge);
    bridge.answer("local_transcript_page_read", {
      thread: record("c1", { modelProvider: "claude" }),
      messages: [{ id: "m1", role: "user", text: "hi", turnId: "t1", timelineOrder: 1 }],
      activities: [{ id: "ls", kind: "command", title: "ls", status: "inProgress", turnId: "t1", timelineOrder: 2 }],
      nextCursor: null, headSeq: 1, tailSeq: 1, generation: 1, byteLen: 10,
    });
    const saved: string[] = [];
    const { threads, conversations } = model({
      stored: { "zelk.projects": projects, "zelk.knownThreads": { c1: record("c1", { modelProvider: "claude" }) } },
      hooks: { flushTranscript: async (id) => void saved.push(`${id}:${conversations.task(id)!.activities[0].status}`) },
    });
    expect(await threads.openThread("c1")).toBeNull();
    expect(bridge.callsOf("claude_turn_active")).toEqual([{ threadId: "c1" }]);
    const task = conversations.task("c1")!;
    expect([task.messages[0].turnStatus, task.activities[0].turnStatus, task.activities[0].status]).toEqual(ends ? ["interrupted", "interrupted", "interrupted"] : [undefined, undefined, "inProgress"]);
    expect(saved).toEqual(ends ? ["c1:interrupted"] : []);
    expect(threads.getState().error).toBeNull();
  });

  it("a Codex thread shows once its first page is read, loading only when the read is slow; an opening overtaken meanwhile is dropped", async () => {
    const reads = new Map<string, () => void>();
    const timers: Array<() => void> = [];
    const { threads, conversations } = model({
      stored: { "zelk.projects": projects, "zelk.knownThreads": { k: record("k"), l: record("l"), m: record("m") } },
      codex: { openThread: (id: string) => new Promise<void>((resolve) => reads.set(id, resolve)) },
      timers,
    });
    const seen: Array<[string | null, string | null]> = [];
    threads.subscribe((state) => seen.push([state.openThreadId, state.status]));
    // A quick read: nothing changes before the page is in, then the thread shows ready.
    const quick = threads.openThread("k");
    await Promise.resolve();
    expect(threads.getState().openThreadId).toBeNull();
    reads.get("k")!();
    expect(await quick).toBeNull();
    expect(threads.getState()).toMatchObject({ openThreadId: "k", status: null, error: null });
    expect(conversations.getState().activeThreadId).toBe("k");
    // A slow read: the thread shows loading once the wait is over, then ready.
    const slow = threads.openThread("l");
    await Promise.resolve();
    expect(threads.getState().openThreadId).toBe("k");
    timers.at(-1)!();
    await vi.waitFor(() => expect(threads.getState()).toMatchObject({ openThreadId: "l", status: "Loading thread" }));
    reads.get("l")!();
    await slow;
    expect(threads.getState()).toMatchObject({ openThreadId: "l", status: null });
    expect(seen.filter(([id]) => id === "k").map(([, status]) => status)).toEqual(["Loading thread", null]);
    // Overtaken while its page is read: the later opening wins, the earlier one never shows.
    const first = threads.openThread("m");
    const second = threads.openThread("k");
    reads.get("m")!();
    reads.get("k")!();
    await Promise.all([first, second]);
    expect(threads.getState().openThreadId).toBe("k");
    expect(seen.some(([id]) => id === "m")).toBe(false);
  });

  it.each([
    ["an archived thread", { "zelk.archivedThreads": [{ id: "a", label: "A", path: "/home/u/app", archivedAt: 1, provider: "openai" }] }, "a",
      "That thread is being removed or is archived and cannot be opened here."],
    ["a thread of another project", { "zelk.knownThreads": { o: record("o", { cwd: "/home/u/other" }) } }, "o",
      "That thread belongs to a different chat or project and cannot be opened here."],
  ])("refuses %s", async (_name, stored, id, sentence) => {
    const { threads } = model({ stored: { "zelk.projects": projects, ...stored } });
    expect(await threads.openThread(id)).toBe(sentence);
  });

  it("selecting another workspace shows its own last open thread or its new thread, never the thread left open", async () => {
    const page = (id: string) => ({ thread: record(id, { modelProvider: "claude" }), messages: [], activities: [], nextCursor: null, headSeq: 0, tailSeq: 0, generation: 1, byteLen: 0 });
    bridge.answer("local_transcript_page_read", ({ threadId }: { threadId: string }) => page(threadId));
    const chats = "/home/u/.local/share/tavrin/chats";
    const { threads, conversations } = model({
      stored: {
        "zelk.projects": [...projects, { id: "q", name: "billing-api", path: "/home/u/billing" }],
        "zelk.knownThreads": {
          a1: record("a1", { modelProvider: "claude" }),
          a2: record("a2", { modelProvider: "claude" }),
          c1: record("c1", { modelProvider: "claude", cwd: chats }),
        },
      },
    });
    await threads.start();
    const shown = () => [threads.getState().openThreadId, conversations.getState().activeThreadId, threads.selectedWorkspace()?.name];
    await threads.openThread("a2");
    expect(threads.workspaceOfThread("a2")?.name).toBe("app");

    threads.selectProject("q");
    expect(shown()).toEqual([null, null, "billing-api"]);
    threads.selectChat();
    expect(shown()).toEqual([null, null, "Chats"]);
    await threads.openThread("c1");
    expect(threads.workspaceOfThread("c1")?.name).toBe("Chats");

    threads.selectProject("p");
    await vi.waitFor(() => expect(shown()).toEqual(["a2", "a2", "app"]));
    // Selecting the workspace already shown leaves its view as it is.
    threads.selectProject("p");
    expect(shown()).toEqual(["a2", "a2", "app"]);
    threads.selectChat();
    await vi.waitFor(() => expect(shown()).toEqual(["c1", "c1", "Chats"]));

    // "New thread" leaves the thread: the workspace shows its new thread when selected again.
    threads.closeThread();
    threads.selectProject("p");
    await vi.waitFor(() => expect(shown()).toEqual(["a2", "a2", "app"]));
    threads.selectChat();
    expect(shown()).toEqual([null, null, "Chats"]);

    // A last open thread archived meanwhile is not shown again.
    threads.selectProject("p");
    await vi.waitFor(() => expect(shown()).toEqual(["a2", "a2", "app"]));
    threads.selectChat();
    expect(await threads.archiveThread("a2")).toBeNull();
    threads.selectProject("p");
    expect(shown()).toEqual([null, null, "app"]);
  });

  it("explains where an archived parent conversation is", async () => {
    const { threads } = model({
      stored: {
        "zelk.projects": [...projects, { id: "q", name: "other", path: "/home/u/other" }],
        "zelk.knownThreads": { child: record("child", { parentThreadId: "root" }) },
        "zelk.archivedThreads": [{ id: "root", label: "Plan", path: "/home/u/other", archivedAt: 1, provider: "openai" }],
      },
    });
    expect(await threads.openParent("child")).toBe("The parent conversation “Plan” is archived in the project “other”. Restore it there to open it.");
  });
});

describe("archiving, restoring and deleting", () => {
  it("refuses to archive a working thread", async () => {
    const { threads, conversations } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { k: record("k") } } });
    conversations.setTaskStatus("k", "running");
    expect(await threads.archiveThread("k")).toBe("Finish or stop this thread before archiving it.");
    conversations.setTaskStatus("k", "completed");
    conversations.enqueueApproval({ id: 1, method: "m", params: {}, threadId: "k", receivedAt: 0 });
    expect(await threads.archiveThread("k", { automatic: true })).toBe("Respond to this thread’s pending questions or approvals before archiving it.");
  });

  it("archives a Codex thread through the runtime and lists it as archived", async () => {
    bridge.answer("codex_rpc", null);
    const { threads, storage } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { k: record("k", { name: "Refactor" }) } }, codex: {} });
    expect(await threads.archiveThread("k")).toBeNull();
    expect(bridge.callsOf("codex_rpc")).toEqual([{ method: "thread/archive", params: { threadId: "k" } }]);
    expect(storage.values.get("zelk.archivedThreads")).toEqual([{ id: "k", label: "Refactor", path: "/home/u/app", archivedAt: NOW_MS, provider: "openai" }]);
    expect(threads.getState().known.has("k")).toBe(false);
  });

  it("archives all idle threads after asking and reports the active ones skipped", async () => {
    const stored = { "zelk.projects": projects, "zelk.knownThreads": { a: record("a", { modelProvider: "claude" }), b: record("b", { modelProvider: "claude" }), c: record("c", { modelProvider: "claude" }) } };
    const { threads, conversations, asked } = model({ stored });
    await threads.loadThreadList();
    conversations.setTaskStatus("c", "running");
    expect(await threads.archiveAll("main")).toBe("Archived 2 main threads · 1 active skipped");
    expect(asked[0]).toBe("Archive all 2 idle main threads in “app”?\n\nThey move to the Archived list, where they can be restored or permanently deleted.\n\n1 active thread will remain in the inbox.");
  });

  it("restores a Claude thread from its transcript", async () => {
    bridge.answer("local_transcript_full_read", { thread: record("c", { modelProvider: "claude", name: "Kept" }), messages: [], activities: [] });
    bridge.answer("local_transcript_write_state_read", { generation: 1, headSeq: 0, tailSeq: 1 });
    const { threads } = model({ stored: { "zelk.projects": projects, "zelk.archivedThreads": [{ id: "c", label: "Kept", path: "/home/u/app", archivedAt: 1, provider: "claude" }] } });
    expect(await threads.restoreThread("c")).toBeNull();
    expect(threads.getState().archived).toEqual([]);
    expect(threads.getState().known.get("c")?.name).toBe("Kept");
  });

  it("deletes a Claude thread for good after asking, and forgets every record of it", async () => {
    bridge.answer("state_delete", null);
    const { threads, storage, asked } = model({
      stored: {
        "zelk.projects": projects,
        "zelk.knownThreads": { c: record("c", { modelProvider: "claude", name: "Notes" }) },
        "zelk.pinnedThreads": ["c"],
        "zelk.threadModels": { c: "opus" },
        "zelk.threadProjects": { c: "/home/u/app" },
      },
    });
    expect(await threads.deleteThreadForever("c")).toBeNull();
    expect(asked).toEqual(["Permanently delete “Notes”?\n\nThis removes the conversation from Tavrin Zedi and cannot be undone."]);
    expect(bridge.callsOf("state_delete")).toEqual([{ key: "zelk.claudeThread.c" }]);
    expect(storage.values.get("zelk.knownThreads")).toEqual({});
    expect(storage.values.get("zelk.pinnedThreads")).toEqual([]);
    expect(storage.values.get("zelk.threadModels")).toEqual({});
    expect(storage.values.get("zelk.threadProjects")).toEqual({});
  });

  it("the page's cleanup of an unused thread deletes it without asking", async () => {
    bridge.answer("state_delete", null);
    const { threads, storage, asked } = model({
      stored: { "zelk.projects": projects, "zelk.knownThreads": { c: record("c", { modelProvider: "claude", name: "Unused child" }) } },
    });
    expect(await threads.deleteThreadForever("c", { ask: false })).toBeNull();
    expect(asked).toEqual([]);
    expect(storage.values.get("zelk.knownThreads")).toEqual({});
  });

  it("refuses to delete a running thread or one whose worktree is still there", async () => {
    const stored = { "zelk.projects": projects, "zelk.knownThreads": { k: record("k", { name: "Build" }) } };
    const running = model({ stored });
    running.conversations.setTaskStatus("k", "running");
    expect(await running.threads.deleteThreadForever("k")).toBe("Stop “Build” before deleting it so no model process continues working after the conversation is removed.");
    const withWorktree = model({ stored, hooks: { deleteRefusal: () => "Remove “feature/x” from the Worktrees workspace tab before permanently deleting this thread." } });
    expect(await withWorktree.threads.deleteThreadForever("k")).toBe("Remove “feature/x” from the Worktrees workspace tab before permanently deleting this thread.");
    expect(bridge.callsOf("codex_rpc")).toEqual([]);
  });
});

describe("search", () => {
  const stored = {
    "zelk.projects": projects,
    "zelk.knownThreads": {
      c1: record("c1", { modelProvider: "claude", name: "Login bug" }),
      c2: record("c2", { modelProvider: "claude", name: "Refactor" }),
      k1: record("k1", { name: "Release notes" }),
    },
  };
  const ids = (threads: ThreadsModel) => threads.visibleThreads().map((thread) => thread.id).sort();

  it("matches names at once and conversation content after the delay", async () => {
    const timers: Array<() => void> = [];
    bridge.answer("local_transcript_search", { hits: [{ provider: "claude", threadId: "c2", snippet: "…login form…" }], incomplete: false });
    bridge.answer("codex_rpc", { data: [{ thread: record("k1") }, { thread: record("far", { cwd: "/elsewhere" }) }], nextCursor: null });
    const { threads } = model({ stored, codex: {}, timers });
    bridge.answerOnce("codex_rpc", { data: [record("k1", { name: "Release notes" })], nextCursor: null });
    await threads.loadThreadList();
    threads.setSearchQuery("login");
    expect(ids(threads)).toEqual(["c1"]);
    expect(threads.getState().search.notice).toBe(SEARCHING_NOTICE);
    timers.shift()!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(ids(threads)).toEqual(["c1", "c2", "k1"]);
    expect(threads.getState().search).toMatchObject({ searching: false, notice: null });
    expect(bridge.callsOf("local_transcript_search")[0]).toEqual({ query: "login", eligibleThreads: [{ provider: "claude", threadId: "c1" }, { provider: "claude", threadId: "c2" }], limit: 50 });
    expect(bridge.callsOf("codex_rpc").at(-1)).toEqual({ method: "thread/search", params: { searchTerm: "login", limit: 50 } });
  });

  it.each([
    ["a partial local search", () => bridge.answer("local_transcript_search", { hits: [], incomplete: true }), PARTIAL_NOTICE],
    ["a failed local search", () => bridge.fail("local_transcript_search", "Local conversation search failed: disk I/O error"), UNAVAILABLE_NOTICE],
  ])("says so after %s", async (_name, script, notice) => {
    const timers: Array<() => void> = [];
    script();
    const { threads } = model({ stored, timers });
    await threads.loadThreadList();
    threads.setSearchQuery("x");
    timers.shift()!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(threads.getState().search.notice).toBe(notice);
  });
});

describe("renaming and older history", () => {
  it("renames a local thread in its transcript and a Codex thread in the runtime", async () => {
    bridge.answer("local_transcript_rename", null).answer("codex_rpc", null);
    const { threads } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { c: record("c", { modelProvider: "cursor" }), k: record("k") } }, codex: {} });
    expect(await threads.renameThread("c", "New name")).toBeNull();
    expect(await threads.renameThread("k", "Other")).toBeNull();
    expect(bridge.callsOf("local_transcript_rename")).toEqual([{ provider: "cursor", threadId: "c", name: "New name" }]);
    expect(bridge.callsOf("codex_rpc")).toEqual([{ method: "thread/name/set", params: { threadId: "k", name: "Other" } }]);
    expect(threads.getState().known.get("c")?.name).toBe("New name");
  });

  it("puts an older page before the loaded one", async () => {
    const page = (turn: string, order: number, nextCursor: string | null) => ({
      thread: record("c", { modelProvider: "claude" }),
      messages: [{ id: `m-${turn}`, role: "assistant", text: turn, turnId: turn, turnStatus: "completed", timelineOrder: order }],
      activities: [],
      nextCursor,
      headSeq: 1,
      tailSeq: 2,
      generation: 1,
      byteLen: 1,
    });
    bridge.answer("local_transcript_page_read", (args: Record<string, unknown>) => (args.cursor === null ? page("t2", 2, "1:0") : page("t1", 1, null)));
    const { threads, conversations } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { c: record("c", { modelProvider: "claude" }) } } });
    await threads.openThread("c");
    expect(await threads.loadOlderHistory("c")).toBeNull();
    const task = conversations.task("c")!;
    expect([...task.messages].sort((a, b) => a.timelineOrder! - b.timelineOrder!).map((message) => message.text)).toEqual(["t1", "t2"]);
    expect(task.history).toEqual({ nextCursor: null, hasMore: false, loading: false, paginated: true });
  });
});

describe("compacting a thread", () => {
  const stored = {
    "zelk.projects": projects,
    "zelk.knownThreads": { c: record("c", { modelProvider: "claude" }), u: record("u", { modelProvider: "Cursor" }), k: record("k"), r: record("r", { modelProvider: "openrouter" }) },
  };
  const managed = (provider: string) => `${provider} manages its own context compaction. Tavrin Zedi’s manual compact action is available for OpenAI, OpenRouter, and LM Studio threads.`;

  it("asks the app server for Codex threads and leaves Claude and Cursor threads to their provider", async () => {
    // "k" is loaded; "r" is not until it is resumed.
    let resumed = false;
    bridge.answer("codex_rpc", (args: Record<string, unknown>) => {
      const params = args.params as { threadId: string };
      if (args.method === "thread/resume") resumed = true;
      else if (params.threadId === "r" && !resumed) throw new Error("thread not found: r");
      return {};
    });
    const { threads } = model({ stored, codex: {} });
    const cases: Array<[string, { ok: boolean; text: string }]> = [
      ["c", { ok: false, text: managed("Claude") }],
      ["u", { ok: false, text: managed("Cursor") }],
      ["k", { ok: true, text: "Working" }],
      ["r", { ok: true, text: "Working" }],
    ];
    for (const [threadId, outcome] of cases) expect(await threads.compactThread(threadId)).toEqual(outcome);
    expect(bridge.callsOf("codex_rpc")).toEqual([
      { method: "thread/compact/start", params: { threadId: "k" } },
      { method: "thread/compact/start", params: { threadId: "r" } },
      { method: "thread/resume", params: { threadId: "r", excludeTurns: true } },
      { method: "thread/compact/start", params: { threadId: "r" } },
    ]);
  });

  it("reports the runtime's refusal and a runtime that is not there", async () => {
    bridge.failOnce("codex_rpc", "compaction already running for k");
    expect(await model({ stored, codex: {} }).threads.compactThread("k")).toEqual({ ok: false, text: "compaction already running for k" });
    expect((await model({ stored }).threads.compactThread("k")).ok).toBe(false);
  });
});

describe("project overrides", () => {
  const accepts = (provider: string) => provider === "claude";
  it.each([
    ["old model and permission overrides disappear", { model: "gpt", permissionMode: "full" }, null],
    ["an empty or over-long run command drops the recipe", { run: { command: "  " }, check: { command: "x".repeat(4001) } }, null],
    ["a run label is collapsed and cut", { run: { command: "npm start", label: `  Start\n  the ${"app ".repeat(40)}` } },
      { run: { command: "npm start", label: `Start the ${"app ".repeat(40)}`.trim().slice(0, 80).trim() } }],
    ["defaults of an unknown provider are dropped", { defaults: { provider: "nobody", model: "m" } }, null],
    ["a profile id names a profile only while prompt and mode agree", {
      systemPrompt: "Be brief", systemPromptMode: "append",
      systemPromptProfiles: [{ id: "p", name: "Brief", prompt: "Be brief", mode: "append" }, { id: "p", name: "Dup", prompt: "", mode: "append" }, { id: "bad", name: "B", prompt: "", mode: "other" }],
      systemPromptProfileId: "p",
      defaults: { provider: "claude", model: "opus", theme: "dark" },
    }, {
      systemPrompt: "Be brief", systemPromptMode: "append",
      systemPromptProfiles: [{ id: "p", name: "Brief", prompt: "Be brief", mode: "append" }],
      systemPromptProfileId: "p",
      defaults: { provider: "claude", model: "opus", theme: "dark" },
    }],
  ])("%s", (_name, stored, read) => {
    expect(normalizeProjectOverrides(stored, accepts)).toEqual(read);
  });
});

describe("export", () => {
  it("reads the whole local history of a paged thread and writes it through the save dialog", async () => {
    const stored = { thread: record("c", { modelProvider: "claude", name: "Plan: v2?" }), messages: [{ id: "m1", role: "user", text: "First", turnId: "t1", turnStatus: "completed", timelineOrder: 1 }], activities: [] };
    bridge.answer("local_transcript_page_read", { ...stored, messages: [{ id: "m2", role: "assistant", text: "Second", turnId: "t2", turnStatus: "completed", timelineOrder: 2 }], nextCursor: "1:0", headSeq: 1, tailSeq: 2, generation: 1, byteLen: 1 });
    bridge.answer("local_transcript_full_read", { ...stored, messages: [...stored.messages, { id: "m2", role: "assistant", text: "Second", turnId: "t2", turnStatus: "completed", timelineOrder: 2 }] });
    bridge.answer("local_transcript_write_state_read", { generation: 1, headSeq: 1, tailSeq: 2 });
    bridge.answer("plugin:dialog|save", "/home/u/Plan- v2-.md");
    bridge.answer("export_text_file", null);
    const { threads } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { c: record("c", { modelProvider: "claude", name: "Plan: v2?" }) } } });
    await threads.openThread("c");
    expect(await threads.exportThread("c")).toEqual({ ok: true, message: "Transcript exported" });
    expect(bridge.callsOf("plugin:dialog|save")[0]).toEqual({ options: { title: "Export conversation", defaultPath: "Plan- v2-.md", filters: [{ name: "Markdown", extensions: ["md"] }] } });
    const [{ path, contents }] = bridge.callsOf("export_text_file") as Array<{ path: string; contents: string }>;
    expect(path).toBe("/home/u/Plan- v2-.md");
    expect(contents).toMatch(/^# Plan: v2\?\n\n_Exported from Tavrin Zedi on .+_\n\n## You\n\nFirst\n\n## Assistant\n\nSecond\n$/);
  });

  it.each([
    ["a refused destination", () => bridge.fail("export_text_file", "Diagnostics cannot be exported into a hidden folder."),
      "Conversations cannot be exported into a hidden folder."],
    ["a failed write", () => bridge.fail("export_text_file", "Could not export the text file: No space left on device"),
      "Could not export the text file: No space left on device"],
  ])("shows %s in the conversation's words", async (_name, script, sentence) => {
    script();
    bridge.answer("plugin:dialog|save", "/home/u/.hidden/x.md");
    const { threads, conversations } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { k: record("k") } } });
    conversations.completeMessage("k", { id: "m", role: "user", text: "hi" });
    expect(await threads.exportThread("k")).toEqual({ ok: false, message: sentence });
  });

  it("answers a failed read of the older history as an export failure, writing nothing", async () => {
    const stored = { thread: record("c", { modelProvider: "claude" }), messages: [{ id: "m2", role: "assistant", text: "Second", turnId: "t2", turnStatus: "completed", timelineOrder: 2 }], activities: [] };
    bridge.answer("local_transcript_page_read", { ...stored, nextCursor: "1:0", headSeq: 1, tailSeq: 2, generation: 1, byteLen: 1 });
    bridge.answer("plugin:dialog|save", "/home/u/c.md");
    bridge.answer("export_text_file", null);
    const { threads } = model({ stored: { "zelk.projects": projects, "zelk.knownThreads": { c: record("c", { modelProvider: "claude" }) } } });
    await threads.openThread("c");
    bridge.fail("local_transcript_full_read", "Local transcript could not be read: database is locked");
    expect(await threads.exportThread("c")).toEqual({ ok: false, message: "Local transcript could not be read: database is locked" });
    expect(bridge.callsOf("export_text_file")).toEqual([]);
  });

  it("says a thread that is gone cannot be exported", async () => {
    const { threads } = model();
    expect(await threads.exportThread("nope")).toEqual({ ok: false, message: "This conversation is no longer available to export" });
  });
});
