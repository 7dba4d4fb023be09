// @vitest-environment jsdom
// A new conversation seen from the sidebar: its first prompt while the thread does not exist
// yet, saved drafts opened in the new-thread composer and used up by a start, and the project
// menu's way into the settings. A faked bridge stands in for the core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { attachmentStore } from "../components/Composer/attachments";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore, newThreadDraftKey } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import type { ThreadRecord } from "../features/chat/threadRecords";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { App } from "./App";
import { ConversationShell } from "./conversationShell";
import { MemoryStorage } from "../bridge/testing/memoryStorage";

const CHATS = "/home/u/.local/share/tavrin/chats";
const SAVED = newThreadDraftKey(CHATS, "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b");
const OTHER = newThreadDraftKey(CHATS, "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");

let bridge: FakeBridge;
let uninstall: () => void;
/** Holds the next start in its preparation until `release` is called. */
let held: { release: () => void } | null;

beforeAll(() => {
  const target = window as unknown as { PointerEvent?: typeof MouseEvent };
  if (!target.PointerEvent) target.PointerEvent = class extends MouseEvent {};
});
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  held = null;
  bridge
    .answer("state_read", null).answer("state_write", null).answer("state_delete", null)
    .answer("claude_runtime_status", { available: true, loggedIn: true, authVerified: true, billing: "subscription", email: "a@b.c", path: "/bin/claude" })
    .answer("claude_usage", null).answer("claude_models", [{ id: "claude-fable-5" }])
    .answer("claude_turn_kill", null).answer("audit_append", null).answer("claude_turn_terminal_receipt_ack", null)
    .answer("claude_turn_start", () => ({ turnId: "turn-1" }));
});
afterEach(() => {
  cleanup();
  uninstall();
  attachmentStore.clear(SAVED);
  attachmentStore.clear(OTHER);
  attachmentStore.clear(`new:${CHATS}`);
});

/** The learned preferences are read while a start is prepared: a held answer keeps the start pending. */
function holdNextStart() {
  let release = () => undefined as void;
  const answered = new Promise<void>((resolve) => (release = resolve));
  held = { release };
  bridge.answerOnce("preference_learning_list", () => answered.then(() => ({ scopes: [] })));
}

async function setup(stored: Record<string, unknown> = {}, local: ThreadRecord[] = [], workspacePath = CHATS) {
  bridge.answer("preference_learning_list", { scopes: [] });
  const storage = new MemoryStorage();
  storage.values.set("zelk.workspaceMode", "chat");
  for (const [key, value] of Object.entries(stored)) storage.values.set(key, value);
  const core = new FakeTranscriptCore();
  for (const record of local) await core.snapshotWrite("claude", { thread: record, messages: [], activities: [] });
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const transcripts = new TranscriptStore(core);
  const threads = new ThreadsModel({
    conversations,
    transcripts,
    storage,
    normalChatWorkspace: async () => CHATS,
    localThreadList: async () => [...core.rows.values()].map((row) => row.thread),
    confirm: () => true,
  });
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  const shell = new ConversationShell(models, { focused: () => true });
  render(<App models={models} shell={shell} />);
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(workspacePath));
  await waitFor(() => expect(shell.connections.getState().claude?.loggedIn).toBe(true));
  return { models, threads, drafts, storage, shell };
}

const sidebar = () => screen.getByRole("complementary", { name: "Sidebar" });
const threadRows = () => [...within(sidebar()).getByRole("list", { name: "Main threads" }).querySelectorAll(".thread-row .row-title")].map((title) => title.textContent);
const savedRows = () => [...(within(sidebar()).queryByRole("list", { name: "Saved drafts" })?.querySelectorAll(".row-title") ?? [])].map((title) => title.textContent);
const composerText = () => (screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value;

async function send(text?: string) {
  const box = screen.getByRole("textbox", { name: "Message" });
  if (text !== undefined) fireEvent.change(box, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(box, { key: "Enter" });
  });
}

async function chooseClaude() {
  fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "claude" } });
}

describe("a new conversation's first prompt in the sidebar", { timeout: 30_000 }, () => {
  const older: ThreadRecord = { id: "old", name: "Earlier chat", preview: "", cwd: CHATS, updatedAt: 1_700_000_000, modelProvider: "claude" };

  it("shows as starting above the threads until its thread is listed", async () => {
    const { threads } = await setup({}, [older]);
    await waitFor(() => expect(threadRows()).toEqual(["Earlier chat"]));
    await chooseClaude();
    holdNextStart();
    await send("Summarise the README\nand the changelog");
    expect(threadRows()).toEqual(["Summarise the README", "Earlier chat"]);
    const row = sidebar().querySelector(".starting-row") as HTMLElement;
    expect(within(row).getByText("Starting…")).toBeTruthy();
    expect(within(row).getByText("Claude")).toBeTruthy();
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
    // The main pane shows the prompt in place of the welcome screen while the thread is made.
    const pane = screen.getByRole("region", { name: "New conversation" });
    expect(pane.querySelector(".starting-text")?.textContent).toBe("Summarise the README\nand the changelog");
    expect(within(pane).getByText("Starting…")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Welcome" })).toBeNull();

    await act(async () => held!.release());
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    await waitFor(() => expect(sidebar().querySelector(".starting-row")).toBeNull());
    const threadId = threads.getState().openThreadId!;
    expect(threads.getState().list.threads.some((record) => record.id === threadId)).toBe(true);
    expect(threadRows()).toEqual(["Summarise the README\nand the changelog".slice(0, 140), "Earlier chat"]);
  });

  it("leaves the list when its start fails, and lists no thread for it", async () => {
    bridge.failOnce("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    const { threads } = await setup({}, [older]);
    await waitFor(() => expect(threadRows()).toEqual(["Earlier chat"]));
    await chooseClaude();
    holdNextStart();
    await send("Hello");
    expect(threadRows()).toEqual(["Hello", "Earlier chat"]);
    await act(async () => held!.release());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Claude Zedi could not start."));
    expect(sidebar().querySelector(".starting-row")).toBeNull();
    expect(screen.getByRole("region", { name: "Welcome" })).toBeTruthy();
    expect(threads.getState().openThreadId).toBeNull();
    expect(composerText()).toBe("Hello");
  });
});

describe("Stop while the first prompt starts", { timeout: 30_000 }, () => {
  it("shows the starting state in the composer, and Stop makes nothing: no turn, no thread, text and attachments back", async () => {
    const { threads } = await setup();
    await chooseClaude();
    act(() => attachmentStore.addPaths(`new:${CHATS}`, ["/home/u/notes/plan.txt"], () => undefined));
    holdNextStart();
    await send("Plan the migration");
    const pane = screen.getByRole("region", { name: "New conversation" });
    expect(within(pane).getByText("Starting…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    });
    expect(within(pane).getByText("Stopping…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    await act(async () => held!.release());
    await waitFor(() => expect(screen.getByRole("region", { name: "Welcome" })).toBeTruthy());
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
    expect(threads.getState().openThreadId).toBeNull();
    expect(threads.getState().list.threads).toEqual([]);
    expect(sidebar().querySelector(".starting-row")).toBeNull();
    await waitFor(() => expect(composerText()).toBe("Plan the migration"));
    expect(screen.getByRole("button", { name: "Remove attachment plan.txt" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Stopped");
  });
});

describe("a first prompt waiting for its attachments", { timeout: 30_000 }, () => {
  it("starts in the workspace it was sent from when another one is selected meanwhile", async () => {
    const { threads } = await setup({ "zelk.projects": [{ id: "a", name: "alpha", path: "/p/alpha" }] });
    await chooseClaude();
    let copied!: () => void;
    bridge.answer("persist_image_attachment", () => new Promise((resolve) => (copied = () => resolve("/home/u/.tavrin/images/shot.png"))));
    act(() => attachmentStore.addPaths(`new:${CHATS}`, ["/home/u/Desktop/shot.png"], () => undefined));
    await send("What is wrong in this screenshot?");
    // The durable copy of the image is still being made: the user goes to the project.
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "alpha" }));
    });
    expect(threads.selectedWorkspace()?.path).toBe("/p/alpha");
    await act(async () => copied());
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ cwd: CHATS, prompt: "What is wrong in this screenshot?", attachments: [{ path: "/home/u/.tavrin/images/shot.png", kind: "image" }] });
    expect(threads.getState().bindings.get(String(options.threadId))).toBe(CHATS);
    expect(threads.selectedWorkspace()?.path).toBe("/p/alpha");
  });
});

describe("saved drafts", { timeout: 30_000 }, () => {
  const stored = {
    "zelk.drafts": { [SAVED]: "Plan the migration", [`new:${CHATS}`]: "Half a thought" },
    "zelk.savedWorkspaceDraftKeys": { [CHATS]: [SAVED] },
    "zelk.threadModels": { [SAVED]: "claude-opus-5" },
    "zelk.threadReasoning": { [SAVED]: { reasoningEffort: "low" } },
  };
  const local: ThreadRecord[] = [{ id: "t1", name: "Fix the login form", preview: "", cwd: CHATS, updatedAt: 1_800_000_000, modelProvider: "claude" }];

  it("opens in the new-thread composer with its text, attachments and options, keeping the draft it replaced", async () => {
    const { threads, drafts } = await setup(stored, local);
    attachmentStore.addPaths(SAVED, ["/home/u/notes/plan.txt"], () => undefined);
    await act(async () => {
      fireEvent.click(await screen.findByText("Fix the login form"));
    });
    expect(threads.getState().openThreadId).toBe("t1");
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "Plan the migration" }));
    });
    expect(threads.getState().openThreadId).toBeNull();
    expect(composerText()).toBe("Plan the migration");
    expect(screen.getByRole("button", { name: "Remove attachment plan.txt" })).toBeTruthy();
    expect((screen.getByRole("slider", { name: "Reasoning effort" }) as HTMLInputElement).getAttribute("aria-valuetext")).toBe("Light");
    expect(within(sidebar()).getByRole("button", { name: "Plan the migration" }).getAttribute("aria-current")).toBe("true");
    // What the composer held before is one of the saved drafts now.
    expect(savedRows()).toEqual(["Plan the migration", "Half a thought"]);
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "Half a thought" }));
    });
    expect(composerText()).toBe("Half a thought");
    expect(screen.queryByRole("button", { name: "Remove attachment plan.txt" })).toBeNull();
    expect(drafts.composerKey(CHATS)).toBe(`new:${CHATS}`);
  });

  it("starts a conversation with the draft's options and is used up by it", async () => {
    const { storage, drafts } = await setup(stored, local);
    await act(async () => {
      fireEvent.click(await within(sidebar()).findByRole("button", { name: "Plan the migration" }));
    });
    await chooseClaude();
    await send();
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ prompt: "Plan the migration", model: "claude-opus-5", effort: "low" });
    await waitFor(() => expect(savedRows()).toEqual(["Half a thought"]));
    expect(drafts.get(SAVED)).toBe("");
    expect(drafts.composerKey(CHATS)).not.toBe(SAVED);
    expect(drafts.composerKey(CHATS)).not.toBe(`new:${CHATS}`);
    await drafts.flush();
    expect(storage.values.get("zelk.savedWorkspaceDraftKeys")).toEqual({ [CHATS]: [`new:${CHATS}`] });
  });

  it("stays saved while its start runs, even when another draft is opened meanwhile, and gets its text back when the start fails", async () => {
    bridge.failOnce("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    const { drafts } = await setup({ ...stored, "zelk.drafts": { ...stored["zelk.drafts"], [OTHER]: "Another idea" }, "zelk.savedWorkspaceDraftKeys": { [CHATS]: [SAVED, OTHER] } });
    await act(async () => {
      fireEvent.click(await within(sidebar()).findByRole("button", { name: "Plan the migration" }));
    });
    await chooseClaude();
    holdNextStart();
    await send();
    expect(drafts.get(SAVED)).toBe("");
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "Another idea" }));
    });
    expect(composerText()).toBe("Another idea");
    // Empty and no longer in the composer, the draft is still the one the start came from.
    expect(drafts.savedDraftKeys(CHATS)).toContain(SAVED);
    await act(async () => held!.release());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Claude Zedi could not start."));
    await waitFor(() => expect(savedRows()).toContain("Plan the migration"));
    expect(drafts.get(SAVED)).toBe("Plan the migration");
  });
});

describe("a draft left behind while its start runs", { timeout: 30_000 }, () => {
  const stored = {
    "zelk.drafts": { [SAVED]: "Plan the migration" },
    "zelk.savedWorkspaceDraftKeys": { [CHATS]: [SAVED] },
  };

  it("is listed under saved drafts with its text when a start from the workspace's own draft is refused after another draft was opened", async () => {
    bridge.failOnce("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    const { drafts } = await setup(stored);
    await chooseClaude();
    expect(drafts.composerKey(CHATS)).toBe(`new:${CHATS}`);
    holdNextStart();
    await send("Hello");
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "Plan the migration" }));
    });
    expect(composerText()).toBe("Plan the migration");
    await act(async () => held!.release());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Claude Zedi could not start."));
    await waitFor(() => expect(savedRows()).toContain("Hello"));
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "Hello" }));
    });
    expect(composerText()).toBe("Hello");
  });

  it("is not kept among the saved drafts once that start succeeds", async () => {
    const { drafts, storage } = await setup(stored);
    await chooseClaude();
    holdNextStart();
    await send("Hello");
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "Plan the migration" }));
    });
    await act(async () => held!.release());
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    await waitFor(() => expect(drafts.savedDraftKeys(CHATS)).toEqual([SAVED]));
    expect(savedRows()).toEqual(["Plan the migration"]);
    await drafts.flush();
    expect(storage.values.get("zelk.savedWorkspaceDraftKeys")).toEqual({ [CHATS]: [SAVED] });
  });

  it("stays listed with the files attached to it while its start ran, once the start succeeds", async () => {
    const { drafts } = await setup(stored);
    await act(async () => {
      fireEvent.click(await within(sidebar()).findByRole("button", { name: "Plan the migration" }));
    });
    await chooseClaude();
    holdNextStart();
    await send();
    act(() => attachmentStore.addPaths(SAVED, ["/home/u/notes/later.txt"], () => undefined));
    await act(async () => held!.release());
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    await waitFor(() => expect(drafts.composerKey(CHATS)).not.toBe(SAVED));
    await waitFor(() => expect(savedRows()).toEqual(["later.txt"]));
    await act(async () => {
      fireEvent.click(within(sidebar()).getByRole("button", { name: "later.txt" }));
    });
    expect(screen.getByRole("button", { name: "Remove attachment later.txt" })).toBeTruthy();
    expect(composerText()).toBe("");
  });
});

describe("the project menu", { timeout: 30_000 }, () => {
  it("opens the settings window on the Projects pane with that project made the active one", async () => {
    const { threads } = await setup({
      "zelk.workspaceMode": "project",
      "zelk.projects": [
        { id: "a", name: "alpha", path: "/p/alpha" },
        { id: "b", name: "beta", path: "/p/beta" },
      ],
    }, [], "/p/alpha");
    expect(threads.getState().selectedProjectId).toBe("a");
    const row = screen.getByRole("button", { name: "beta" }).closest("li")!;
    fireEvent.click(within(row).getByRole("button", { name: "Actions for beta" }));
    const items = within(row).getAllByRole("menuitem").map((item) => item.textContent);
    expect(items).toEqual(["Pin project", "Project settings", "Open folder", "Remove from Tavrin Zedi"]);
    await act(async () => {
      fireEvent.click(within(row).getByRole("menuitem", { name: "Project settings" }));
    });
    const dialog = await screen.findByRole("dialog", { name: "Settings" }, { timeout: 10_000 });
    expect(within(dialog).getByRole("heading", { level: 2, name: "Projects" })).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Projects" }).getAttribute("aria-current")).toBe("page");
    expect(threads.getState().selectedProjectId).toBe("b");
    expect(screen.getByRole("button", { name: "beta" }).getAttribute("aria-current")).toBe("true");
  });
});
