// @vitest-environment jsdom
// The shell against real chat models: a faked bridge, an in-memory transcript core and
// key/value storage stand in for the desktop core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore, newThreadDraftKey } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import type { ThreadRecord } from "../features/chat/threadRecords";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { getAppSettings, saveAppSettings } from "../features/settings/store";
import { dialogOpen } from "../ui/dialogs";
import { OVERLAY_SELECTOR } from "../ui/keyboard";
import { App } from "./App";
import { MemoryStorage } from "../bridge/testing/memoryStorage";

const CHATS = "/home/u/.local/share/tavrin/chats";
const NOW_MS = 1_800_000_000_000;

const thread = (id: string, extra: Partial<ThreadRecord> = {}): ThreadRecord =>
  ({ id, name: `Thread ${id}`, preview: `prompt ${id}`, cwd: CHATS, updatedAt: NOW_MS / 1000 - 600, modelProvider: "claude", ...extra });

interface Setup {
  stored?: Record<string, unknown>;
  local?: ThreadRecord[];
  folder?: string;
}

let bridge: FakeBridge;
let uninstall: () => void;

beforeAll(() => {
  // jsdom has no pointer events; mouse events carry the same coordinates.
  const target = window as unknown as { PointerEvent?: typeof MouseEvent };
  if (!target.PointerEvent) target.PointerEvent = class extends MouseEvent {};
});
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("state_read", null).answer("state_write", null).answer("state_delete", null);
});
afterEach(() => {
  cleanup();
  uninstall();
});

async function setup(options: Setup = {}) {
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(options.stored ?? {})) storage.values.set(key, value);
  const core = new FakeTranscriptCore();
  for (const record of options.local ?? []) await core.snapshotWrite("claude", { thread: record, messages: [], activities: [] });
  const conversations = new ConversationStore({ now: () => NOW_MS });
  const transcripts = new TranscriptStore(core);
  const asked: string[] = [];
  const threads = new ThreadsModel({
    conversations,
    transcripts,
    storage,
    normalChatWorkspace: async () => CHATS,
    localThreadList: async () => [...core.rows.values()].map((row) => row.thread),
    chooseFolder: async () => options.folder ?? null,
    confirm: (message) => {
      asked.push(message);
      return true;
    },
    now: () => NOW_MS,
    randomId: () => "00000000-0000-4000-8000-000000000001",
  });
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  render(<App models={models} />);
  await waitFor(() => expect(threads.getState().list.workspacePath).not.toBeNull());
  return { models, threads, storage, core, asked };
}

const rowOf = (title: string) => screen.getByText(title).closest("li")!;

async function chooseFromMenu(row: HTMLElement, action: string) {
  fireEvent.click(within(row).getByRole("button", { name: /^Actions for/ }));
  await act(async () => {
    fireEvent.click(within(row).getByRole("menuitem", { name: action }));
  });
}

describe("the welcome screen", () => {
  it("adds a chosen folder as a project and switches back to the chats", async () => {
    const { threads } = await setup({ folder: "/home/u/code/shop" });
    expect(screen.getByRole("heading", { name: "Tavrin Zedi" })).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Open a folder/ }));
    });
    const project = screen.getByRole("button", { name: "shop" });
    expect(project.getAttribute("aria-current")).toBe("true");
    expect(threads.getState().workspaceMode).toBe("project");
    expect(screen.getByPlaceholderText("Search shop…")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Normal chat/ }));
    });
    expect(screen.getByRole("button", { name: "Chats" }).getAttribute("aria-current")).toBe("true");
    expect(screen.getByPlaceholderText("Search chats…")).toBeTruthy();
  });
});

describe("the thread list", () => {
  const local = [
    thread("a", { name: "Fix the login form", updatedAt: NOW_MS / 1000 - 60 }),
    thread("b", { name: "Write release notes", updatedAt: NOW_MS / 1000 - 7200 }),
    thread("c", { name: "Check the tests", parentThreadId: "a", threadSource: "subagent" }),
  ];

  it("lists main threads newest first, counts both kinds and switches between them", async () => {
    await setup({ local });
    const rows = () => [...screen.getByRole("list", { name: /threads$/ }).querySelectorAll(".thread-row .row-title")].map((title) => title.textContent);
    await waitFor(() => expect(rows()).toEqual(["Fix the login form", "Write release notes"]));
    const type = screen.getByRole("radiogroup", { name: "Thread type" });
    expect(within(type).getByRole("radio", { name: "Main 2" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(type).getByRole("radio", { name: "Sub-agents 1" }));
    expect(rows()).toEqual(["Check the tests"]);
  });

  it("groups sub-agent threads under their parent, which opens from there or explains where it is", async () => {
    const { threads } = await setup({ local: [...local, thread("d", { name: "Lint the styles", parentThreadId: "b" })] });
    await screen.findByText("Write release notes");
    fireEvent.click(screen.getByRole("radio", { name: "Sub-agents 2" }));
    const heads = [...document.querySelectorAll(".parent-head .parent-title")].map((head) => head.textContent);
    expect(heads.sort()).toEqual(["Fix the login form", "Write release notes"]);
    // The parent of "Lint the styles" is archived first: the answer says where to restore it.
    fireEvent.click(screen.getByRole("radio", { name: /^Main/ }));
    await chooseFromMenu(rowOf("Write release notes"), "Archive");
    fireEvent.click(screen.getByRole("radio", { name: /^Sub-agents/ }));
    const archivedParent = rowOf("Lint the styles").previousElementSibling as HTMLElement;
    await act(async () => {
      fireEvent.click(within(archivedParent).getByRole("button", { name: "Open parent" }));
    });
    expect(screen.getByRole("status").textContent).toContain("The parent conversation “Write release notes” is archived. Restore it from Archived to open it.");
    const openParent = rowOf("Check the tests").previousElementSibling as HTMLElement;
    await act(async () => {
      fireEvent.click(within(openParent).getByRole("button", { name: "Open parent" }));
    });
    expect(threads.getState().openThreadId).toBe("a");
    expect(screen.getByRole("radio", { name: /^Main/ }).getAttribute("aria-checked")).toBe("true");
  });

  it("keeps only threads whose name or preview match the search", async () => {
    await setup({ local });
    await screen.findByText("Write release notes");
    fireEvent.change(screen.getByPlaceholderText("Search chats…"), { target: { value: "LOGIN" } });
    expect(screen.queryByText("Write release notes")).toBeNull();
    expect(screen.getByText("Fix the login form")).toBeTruthy();
  });

  it("pins a thread above newer ones", async () => {
    const { storage } = await setup({ local });
    await chooseFromMenu(await screen.findByText("Write release notes").then(() => rowOf("Write release notes")), "Pin thread");
    const titles = [...document.querySelectorAll(".thread-list .row-title")].map((title) => title.textContent);
    expect(titles).toEqual(["Write release notes", "Fix the login form"]);
    expect(storage.values.get("zelk.pinnedThreads")).toEqual(["b"]);
  });

  it("archives, restores and deletes a thread forever from the row menus", async () => {
    const { core, asked } = await setup({ local });
    await screen.findByText("Write release notes");
    await chooseFromMenu(rowOf("Write release notes"), "Archive");
    expect(screen.queryByText("Write release notes")).toBeNull();
    const archived = screen.getByRole("button", { name: "Archived 1" });
    fireEvent.click(archived);
    const archivedList = screen.getByRole("list", { name: "Archived threads" });
    await chooseFromMenu(within(archivedList).getByText("Write release notes").closest("li")!, "Restore");
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Main threads" })).getByText("Write release notes")).toBeTruthy());
    expect(screen.queryByRole("button", { name: /^Archived/ })).toBeNull();

    await chooseFromMenu(rowOf("Write release notes"), "Delete forever");
    expect(asked.at(-1)).toBe("Permanently delete “Write release notes”?\n\nThis removes the conversation from Tavrin Zedi and cannot be undone.");
    expect(screen.queryByText("Write release notes")).toBeNull();
    expect(core.row("claude", "b")).toBeUndefined();
  });

  it("shows why a working thread cannot be archived, and keeps it listed", async () => {
    const { conversations } = (await setup({ local })).models;
    await screen.findByText("Write release notes");
    act(() => conversations.setTaskStatus("b", "running"));
    expect(within(rowOf("Write release notes")).getByLabelText("Working")).toBeTruthy();
    await chooseFromMenu(rowOf("Write release notes"), "Archive");
    expect(screen.getByRole("status").textContent).toContain("Finish or stop this thread before archiving it.");
    expect(screen.getByText("Write release notes")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Finish or stop this thread before archiving it.")).toBeNull();
  });

  it("lists saved new-thread drafts that still have text under Saved drafts", async () => {
    const kept = newThreadDraftKey(CHATS, "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b");
    const emptied = newThreadDraftKey(CHATS, "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");
    await setup({ local, stored: { "zelk.drafts": { [kept]: "Plan the migration\nwith the second line" }, "zelk.savedWorkspaceDraftKeys": { [CHATS]: [kept, emptied] } } });
    await screen.findByText("Saved drafts");
    expect(screen.getByText("Plan the migration")).toBeTruthy();
    expect(document.querySelectorAll(".draft-row")).toHaveLength(1);
    fireEvent.click(within(screen.getByRole("radiogroup", { name: "Thread type" })).getByRole("radio", { name: /Sub-agents/ }));
    expect(screen.queryByText("Saved drafts")).toBeNull();
  });

  it("opens a thread in the main pane and returns to the welcome screen when it is archived", async () => {
    const { threads, models } = await setup({ local });
    const row = await screen.findByRole("button", { name: /^Fix the login form/ });
    await act(async () => {
      fireEvent.click(row);
    });
    expect(threads.getState().openThreadId).toBe("a");
    const view = screen.getByRole("region", { name: "Fix the login form" });
    expect(within(view).getByRole("heading", { level: 2, name: "Fix the login form" })).toBeTruthy();
    // The thread's composer edits the thread's own draft in the shell's models.
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "Also check the signup form" } });
    expect(models.drafts.get("a")).toBe("Also check the signup form");
    fireEvent.click(within(view).getByRole("button", { name: "Thread actions" }));
    await act(async () => {
      fireEvent.click(within(view).getByRole("menuitem", { name: "Archive" }));
    });
    expect(screen.queryByRole("region", { name: "Fix the login form" })).toBeNull();
    expect(screen.getByRole("region", { name: "Welcome" })).toBeTruthy();
  });
});

describe("the thread menu", () => {
  it("explains that Claude compacts its own context", async () => {
    await setup({ local: [thread("a", { name: "Fix the login form" })] });
    await act(async () => {
      fireEvent.click(await screen.findByRole("button", { name: /^Fix the login form/ }));
    });
    const view = screen.getByRole("region", { name: "Fix the login form" });
    fireEvent.click(within(view).getByRole("button", { name: "Thread actions" }));
    await act(async () => {
      fireEvent.click(within(view).getByRole("menuitem", { name: "Compact context" }));
    });
    expect(screen.getByRole("status").textContent).toContain(
      "Claude manages its own context compaction. Tavrin Zedi’s manual compact action is available for OpenAI, OpenRouter, and LM Studio threads.",
    );
  });
});

describe("resizing", () => {
  it("drags the sidebar within 230 to 420 pixels, stores the release and restores on Escape", async () => {
    const { storage } = await setup();
    const sidebar = screen.getByRole("complementary", { name: "Sidebar" });
    const handle = screen.getByRole("separator", { name: "Resize sidebar" });
    fireEvent.pointerDown(handle, { button: 0, clientX: 260, clientY: 100 });
    fireEvent.pointerMove(document, { clientX: 900, clientY: 100 });
    expect(sidebar.style.width).toBe("420px");
    expect(storage.values.has("zelk.paneSizes")).toBe(false);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(sidebar.style.width).toBe("260px");
    fireEvent.pointerUp(document);
    expect(storage.values.has("zelk.paneSizes")).toBe(false);

    fireEvent.pointerDown(handle, { button: 0, clientX: 260, clientY: 100 });
    fireEvent.pointerMove(document, { clientX: 100, clientY: 100 });
    fireEvent.pointerUp(document);
    expect(sidebar.style.width).toBe("230px");
    expect(storage.values.get("zelk.paneSizes")).toEqual({ sidebar: 230, dock: 430 });
  });

  it("moves the split with Home, End and the arrow keys", async () => {
    const { storage } = await setup();
    const split = screen.getByRole("separator", { name: "Resize workspaces and threads" });
    fireEvent.keyDown(split, { key: "End" });
    expect(storage.values.get("zelk.sidebarSplitRatio")).toBe(0.75);
    fireEvent.keyDown(split, { key: "ArrowUp" });
    expect(storage.values.get("zelk.sidebarSplitRatio")).toBeCloseTo(0.715);
    fireEvent.keyDown(split, { key: "Home" });
    expect(storage.values.get("zelk.sidebarSplitRatio")).toBe(0.15);
  });
});

describe("project rows", () => {
  const projects = [
    { id: "p1", name: "pinned-one", path: "/p/one", pinned: true },
    { id: "a", name: "alpha", path: "/p/alpha" },
    { id: "b", name: "beta", path: "/p/beta" },
  ];

  function layOut() {
    // Rows 30 px high, stacked from y = 100 in list order.
    const rows = [...document.querySelectorAll<HTMLElement>("[data-project-id]")];
    rows.forEach((row, index) => {
      row.getBoundingClientRect = () => ({ top: 100 + index * 30, bottom: 130 + index * 30, height: 30, left: 0, right: 260, width: 260, x: 0, y: 100 + index * 30, toJSON: () => ({}) });
    });
    const list = rows[0].parentElement!;
    list.getBoundingClientRect = () => ({ top: 60, bottom: 400, height: 340, left: 0, right: 260, width: 260, x: 0, y: 60, toJSON: () => ({}) });
  }

  it("drags an unpinned project above the pinned group to the top of the unpinned ones, without selecting it", async () => {
    const { threads, storage } = await setup({ stored: { "zelk.projects": projects } });
    layOut();
    const beta = screen.getByRole("button", { name: "beta" });
    fireEvent.pointerDown(beta, { button: 0, clientX: 50, clientY: 175 });
    fireEvent.pointerMove(document, { clientX: 50, clientY: 172 });
    expect(document.querySelector("[data-drop]")).toBeNull();
    fireEvent.pointerMove(document, { clientX: 50, clientY: 102 });
    expect(document.querySelector("[data-drop]")?.getAttribute("data-project-id")).toBe("a");
    fireEvent.pointerUp(document);
    fireEvent.click(beta);
    expect((storage.values.get("zelk.projects") as Array<{ id: string }>).map((project) => project.id)).toEqual(["p1", "b", "a"]);
    expect(threads.getState().selectedProjectId).toBe("p1");
  });

  it("drops nothing when the pointer leaves the list", async () => {
    const { storage } = await setup({ stored: { "zelk.projects": projects } });
    layOut();
    fireEvent.pointerDown(screen.getByRole("button", { name: "beta" }), { button: 0, clientX: 50, clientY: 175 });
    fireEvent.pointerMove(document, { clientX: 50, clientY: 140 });
    fireEvent.pointerMove(document, { clientX: 300, clientY: 140 });
    expect(document.querySelector("[data-drop]")).toBeNull();
    fireEvent.pointerUp(document);
    expect(storage.values.has("zelk.projects")).toBe(true);
    expect((storage.values.get("zelk.projects") as Array<{ id: string }>).map((project) => project.id)).toEqual(["p1", "a", "b"]);
  });

  it("counts the working threads of each project on its row", async () => {
    const { models } = await setup({ stored: { "zelk.projects": projects, "zelk.knownThreads": { t1: thread("t1", { cwd: "/p/alpha" }), t2: thread("t2", { cwd: "/p/alpha" }), t3: thread("t3", { cwd: "/p/beta" }) } } });
    expect(rowOf("alpha").querySelector(".count-badge")).toBeNull();
    act(() => {
      models.conversations.setTaskStatus("t1", "running");
      models.conversations.setTaskStatus("t2", "starting");
    });
    expect(rowOf("alpha").querySelector(".count-badge.working")?.textContent).toBe("2");
    expect(rowOf("beta").querySelector(".count-badge")).toBeNull();
  });

  it("offers the project menu and hides the pinned group on request", async () => {
    const { storage } = await setup({ stored: { "zelk.projects": projects } });
    await chooseFromMenu(rowOf("alpha"), "Pin project");
    expect((storage.values.get("zelk.projects") as Array<{ id: string; pinned?: boolean }>).filter((project) => project.pinned).map((project) => project.id)).toEqual(["p1", "a"]);
    fireEvent.click(screen.getByRole("button", { name: "Hide pinned workspaces" }));
    expect(screen.queryByText("alpha")).toBeNull();
    expect(storage.values.get("zelk.pinnedWorkspacesCollapsed")).toBe(true);
    expect(screen.getByRole("button", { name: "Show pinned workspaces" })).toBeTruthy();
  });
});

describe("the keyboard in the sidebar", () => {
  const local = [
    thread("a", { name: "Fix the login form", updatedAt: NOW_MS / 1000 - 60 }),
    thread("b", { name: "Write release notes", updatedAt: NOW_MS / 1000 - 120 }),
    thread("c", { name: "Check the tests", updatedAt: NOW_MS / 1000 - 180 }),
  ];
  const tabStops = (list: HTMLElement) => [...list.querySelectorAll<HTMLElement>("button")].filter((button) => button.tabIndex === 0).map((button) => button.textContent);
  const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
  const focused = () => (document.activeElement as HTMLElement).getAttribute("aria-label") ?? document.activeElement?.querySelector(".row-title")?.textContent;

  it("takes one Tab stop for the threads, moves with the arrows and reaches each row's menu", async () => {
    await setup({ local });
    await screen.findByText("Check the tests");
    const list = screen.getByRole("list", { name: "Main threads" });
    expect(tabStops(list)).toEqual([expect.stringContaining("Fix the login form")]);
    within(list).getByText("Fix the login form").closest("button")!.focus();
    press("ArrowDown");
    expect(focused()).toBe("Write release notes");
    expect(tabStops(list)).toEqual([expect.stringContaining("Write release notes")]);
    press("End");
    expect(focused()).toBe("Check the tests");
    press("ArrowDown");
    expect(focused()).toBe("Check the tests");
    press("Home");
    expect(focused()).toBe("Fix the login form");
    press("ArrowRight");
    expect(focused()).toBe("Actions for Fix the login form");
    fireEvent.click(document.activeElement!);
    expect(document.activeElement?.textContent).toBe("Pin thread");
    press("ArrowUp");
    expect(document.activeElement?.textContent).toBe("Delete forever");
    press("ArrowDown");
    expect(document.activeElement?.textContent).toBe("Pin thread");
    press("ArrowDown");
    expect(document.activeElement?.textContent).toBe("Export");
    press("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(focused()).toBe("Actions for Fix the login form");
    press("ArrowLeft");
    expect(focused()).toBe("Fix the login form");
  });

  it("takes one Tab stop for the workspaces, the selected one, and one for the thread type", async () => {
    await setup({ stored: { "zelk.projects": [{ id: "p1", name: "alpha", path: "/p/alpha" }, { id: "p2", name: "beta", path: "/p/beta" }], "zelk.workspaceMode": "project" } });
    const workspaces = screen.getByRole("region", { name: "Workspaces" });
    expect(tabStops(workspaces).filter((text) => text !== "Add project")).toEqual(["alpha"]);
    screen.getByRole("button", { name: "alpha" }).focus();
    press("ArrowUp");
    expect(focused()).toBe("Chats");
    const type = screen.getByRole("radiogroup", { name: "Thread type" });
    expect(tabStops(type)).toEqual([expect.stringContaining("Main")]);
    within(type).getByRole("radio", { name: /^Main/ }).focus();
    press("ArrowRight");
    expect(within(type).getByRole("radio", { name: /^Sub-agents/ }).getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(within(type).getByRole("radio", { name: /^Sub-agents/ }));
  });

  it("shows each thread's provider with the mark chosen in the settings", async () => {
    await setup({ local: [thread("a", { name: "Fix the login form" }), thread("o", { name: "Tidy the docs", modelProvider: "cursor" })] });
    await screen.findByText("Tidy the docs");
    const mark = (title: string) => rowOf(title).querySelector(".provider-mark")?.getAttribute("data-mark");
    expect([mark("Fix the login form"), mark("Tidy the docs")]).toEqual(["claude", "cube"]);
    const saved = getAppSettings();
    try {
      act(() => saveAppSettings({ ...saved, claudeLogo: "anthropic", cursorLogo: "app-dark" }));
      expect([mark("Fix the login form"), mark("Tidy the docs")]).toEqual(["anthropic", "app-dark"]);
    } finally {
      act(() => saveAppSettings(saved));
    }
  });
});

describe("the command palette", () => {
  const local = [thread("a", { name: "Fix the login form", updatedAt: NOW_MS / 1000 - 60 }), thread("b", { name: "Write release notes", updatedAt: NOW_MS / 1000 - 7200 })];
  const ctrl = (key: string, code: string) => fireEvent.keyDown(document.activeElement ?? document.body, { key, code, ctrlKey: true, bubbles: true });

  it("opens with Ctrl+K, even on a Cyrillic layout, opens the thread chosen by name and closes", async () => {
    const { threads } = await setup({ local });
    await waitFor(() => expect(threads.getState().list.threads).toHaveLength(2));
    act(() => void ctrl("л", "KeyK"));
    const field = await screen.findByRole("combobox", { name: "Search commands, projects, and threads…" });
    const options = () => within(screen.getByRole("dialog", { name: "Command palette" })).getAllByRole("option").map((option) => option.querySelector(".palette-label")?.textContent);
    expect(options()).toEqual(["New thread", "Open settings", "Fix the login form", "Write release notes"]);
    fireEvent.change(field, { target: { value: "release" } });
    expect(options()).toEqual(["Write release notes"]);
    await act(async () => void fireEvent.keyDown(field, { key: "Enter" }));
    expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull();
    await waitFor(() => expect(threads.getState().openThreadId).toBe("b"));
  });

  it("Ctrl+K again closes it, and Escape closes it without touching the rest", async () => {
    await setup({ local });
    act(() => void ctrl("k", "KeyK"));
    await screen.findByRole("dialog", { name: "Command palette" });
    act(() => void ctrl("k", "KeyK"));
    expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull();
    act(() => void ctrl("k", "KeyK"));
    const field = await screen.findByRole("combobox", { name: "Search commands, projects, and threads…" });
    fireEvent.change(field, { target: { value: "zzz" } });
    expect(screen.getByText("No matching command")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull();
  });

  it("reopens on the same thread entries while the threads stay as they were, and on new ones once a thread changed", async () => {
    const { threads } = await setup({ local });
    await waitFor(() => expect(threads.getState().list.threads).toHaveLength(2));
    const labels = () => within(screen.getByRole("dialog", { name: "Command palette" })).getAllByRole("option").map((option) => option.querySelector(".palette-label")?.textContent);
    const reopen = async () => {
      act(() => void ctrl("k", "KeyK"));
      await screen.findByRole("dialog", { name: "Command palette" });
      const shown = labels();
      act(() => void ctrl("k", "KeyK"));
      return shown;
    };
    expect(await reopen()).toEqual(["New thread", "Open settings", "Fix the login form", "Write release notes"]);
    expect(await reopen()).toEqual(["New thread", "Open settings", "Fix the login form", "Write release notes"]);
    await act(async () => void (await threads.renameThread("b", "Publish the release notes")));
    expect(await reopen()).toEqual(["New thread", "Open settings", "Fix the login form", "Publish the release notes"]);
  });

  it("opens again with no query, the first result selected and the field focused; closed, it holds neither the focus nor a dialog place", async () => {
    const { threads } = await setup({ local });
    await waitFor(() => expect(threads.getState().list.threads).toHaveLength(2));
    const dialog = () => screen.queryByRole("dialog", { name: "Command palette" });
    const selected = () => within(dialog()!).getAllByRole("option").filter((option) => option.getAttribute("aria-selected") === "true").map((option) => option.querySelector(".palette-label")?.textContent);
    act(() => void ctrl("k", "KeyK"));
    const field = await screen.findByRole<HTMLInputElement>("combobox", { name: "Search commands, projects, and threads…" });
    fireEvent.change(field, { target: { value: "notes" } });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(selected()).toEqual(["Write release notes"]);
    expect(dialogOpen()).toBe(true);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(dialog()).toBeNull();
    expect(document.activeElement).not.toBe(field);
    expect(dialogOpen()).toBe(false);
    // Nothing in the page reads as open over the window, so Escape is the window's again.
    expect(document.querySelector(OVERLAY_SELECTOR)).toBeNull();
    act(() => void ctrl("k", "KeyK"));
    await waitFor(() => expect(dialog()).not.toBeNull());
    const again = screen.getByRole<HTMLInputElement>("combobox", { name: "Search commands, projects, and threads…" });
    expect(again.value).toBe("");
    expect(document.activeElement).toBe(again);
    expect(selected()).toEqual(["New thread"]);
    expect(within(dialog()!).getAllByRole("option")).toHaveLength(4);
    expect(dialogOpen()).toBe(true);
    act(() => void ctrl("k", "KeyK"));
    expect(dialogOpen()).toBe(false);
  });
});
