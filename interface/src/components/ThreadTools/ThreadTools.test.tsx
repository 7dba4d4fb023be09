// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import type { ThreadsModel, ThreadsState } from "../../features/chat/threadsModel";
import { clampPaneSizes, type PaneSizes } from "../../features/chat/threadList";
import { CLOSE_DELAY_MS, DockStore, dockWidthForDrag, dockWidthForKey, shownTab, storedTab, tabForKey, type TabId } from "./dock";
import type { DockContext } from "./registry";
import { ThreadTools } from "./ThreadTools";

const ROOT = "/work/project";

/** The part of the threads model the dock reads: the pane sizes, stored as the model stores them. */
function fakeThreads(dock = 430) {
  let state = { paneSizes: { sidebar: 260, dock } } as ThreadsState;
  const listeners = new Set<() => void>();
  const stored: PaneSizes[] = [];
  const threads = {
    getState: () => state,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    setPaneSizes: (sizes: Partial<PaneSizes>) => {
      const paneSizes = clampPaneSizes({ ...state.paneSizes, ...sizes });
      stored.push(paneSizes);
      state = { ...state, paneSizes };
      for (const listener of listeners) listener();
    },
  } as unknown as ThreadsModel;
  return { threads, stored };
}

const context: DockContext = {
  projectName: "project", projectPath: ROOT, threadId: "t-1", cwd: ROOT, isolated: false, permission: "ask", agentsWorking: () => false,
};

let bridge: FakeBridge;
let uninstall: () => void;

beforeEach(() => {
  // jsdom has no pointer events: mouse events carry the coordinates.
  const target = window as unknown as { PointerEvent?: typeof MouseEvent };
  if (!target.PointerEvent) target.PointerEvent = class extends MouseEvent {};
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("git_workspace_snapshot", {
    branch: "main", headOid: "a".repeat(40), upstream: null, upstreamRemote: null, ahead: null, behind: null,
    branches: [{ name: "main", current: true, worktreePath: ROOT }], stagedFiles: 0, unstagedFiles: 0, changedFiles: 0,
    stagedPaths: [], rootPath: ROOT, isRoot: true, changes: null, changesError: null,
  });
  bridge.answer("git_project_changes", { rootPath: ROOT, rows: [], stagedFiles: 0, unstagedFiles: 0, untrackedFiles: 0, changedFiles: 0, truncated: false });
});

afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
});

function openDock(stored: unknown = "git", dock = 430) {
  const written: TabId[] = [];
  const store = new DockStore(() => stored, (tab) => written.push(tab));
  const fake = fakeThreads(dock);
  act(() => store.open());
  render(<ThreadTools threads={fake.threads} context={context} store={store} />);
  const panel = screen.getByRole("complementary", { name: "Thread tools" });
  const handle = screen.getByRole("separator", { name: "Resize Thread tools" });
  return { store, written, panel, handle, ...fake };
}

describe("the stored tab", () => {
  it.each([
    ["git", "git"],
    ["files", "files"],
    ["context", "files"],
    ["terminal-v2", "review"],
    [null, "review"],
    [42, "review"],
  ])("%j opens %s", (stored, expected) => {
    expect(storedTab(stored)).toBe(expected);
  });

  it("opens the first registered tab when the wanted one is not registered yet", () => {
    expect(shownTab("review", ["git"])).toBe("git");
    expect(shownTab("files", ["git", "files"])).toBe("files");
    expect(shownTab("review", [])).toBeNull();
  });

  it("shows the first registered tab for a stored \"context\" while Files is not registered", () => {
    openDock("context");
    expect(screen.getByRole("tab", { name: "Review" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("heading", { name: "Review center" })).toBeTruthy();
    expect(screen.getByText("Inspect the live turn diff")).toBeTruthy();
  });
});

describe("the dock's width", () => {
  it.each([
    ["ArrowLeft", 430, 446],
    ["ArrowLeft", 680, 680],
    ["ArrowLeft", 672, 680],
    ["ArrowRight", 430, 414],
    ["ArrowRight", 340, 340],
    ["Home", 500, 340],
    ["End", 500, 680],
    ["Enter", 500, null],
  ])("%s at %i px gives %s", (key, width, expected) => {
    expect(dockWidthForKey(key, width)).toBe(expected);
  });

  it("follows the pointer's travel over the page zoom, within 340 to 680", () => {
    expect(dockWidthForDrag(430, -100, 1)).toBe(530);
    expect(dockWidthForDrag(430, -100, 2)).toBe(480);
    expect(dockWidthForDrag(430, -900, 1)).toBe(680);
    expect(dockWidthForDrag(430, 900, 1)).toBe(340);
  });

  it("stores each key's width at once; at 680 ArrowLeft stays 680", () => {
    const { handle, panel, stored } = openDock("git", 672);
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    expect(stored.map((sizes) => sizes.dock)).toEqual([680, 680]);
    expect(panel.style.width).toBe("680px");
    fireEvent.keyDown(handle, { key: "Home" });
    expect(panel.style.width).toBe("340px");
  });

  it("drags past the bound to it, stores the release, and puts the start back on Escape", () => {
    const { handle, panel, stored } = openDock();
    fireEvent.pointerDown(handle, { button: 0, clientX: 800, clientY: 100 });
    fireEvent.pointerMove(document, { clientX: 100, clientY: 100 });
    expect(panel.style.width).toBe("680px");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(panel.style.width).toBe("430px");
    fireEvent.pointerUp(document);
    expect(stored).toEqual([]);

    fireEvent.pointerDown(handle, { button: 0, clientX: 800, clientY: 100 });
    fireEvent.pointerMove(document, { clientX: 760, clientY: 100 });
    fireEvent.pointerUp(document);
    expect(stored).toEqual([{ sidebar: 260, dock: 470 }]);
    expect(panel.style.width).toBe("470px");
  });
});

describe("the tab list and closing", () => {
  it.each<[string, TabId, TabId]>([
    ["ArrowDown", "git", "files"],
    ["ArrowRight", "review", "agents"],
    ["ArrowUp", "files", "git"],
    ["ArrowLeft", "review", "files"],
    ["Home", "usage", "files"],
    ["End", "files", "git"],
  ])("%s from %s selects %s", (key, from, expected) => {
    const all: TabId[] = ["files", "review", "agents", "terminal", "checkpoints", "worktrees", "usage", "tools", "git"];
    expect(tabForKey(key, from, all)).toBe(expected);
  });

  it("stays mounted 320 ms after closing, inert and hidden from assistive technology", () => {
    vi.useFakeTimers();
    const { store, panel } = openDock();
    expect(panel.hasAttribute("inert")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Close Thread tools" }));
    expect(store.getState().open).toBe(false);
    expect(panel.hasAttribute("inert")).toBe(true);
    expect(panel.getAttribute("aria-hidden")).toBe("true");
    act(() => void vi.advanceTimersByTime(CLOSE_DELAY_MS - 1));
    expect(panel.isConnected).toBe(true);
    act(() => void vi.advanceTimersByTime(1));
    expect(document.querySelector(".thread-tools")).toBeNull();
  });

  it("stores a chosen tab, and does not open while opening is blocked", () => {
    const written: TabId[] = [];
    const store = new DockStore(() => "review", (tab) => written.push(tab));
    store.setOpenBlocker(() => true);
    store.open("git");
    expect(store.getState()).toEqual({ open: false, tab: "review", route: null });
    store.setOpenBlocker(() => false);
    store.open("git");
    expect(store.getState()).toEqual({ open: true, tab: "git", route: null });
    expect(written).toEqual(["git"]);
  });

  it("opens the Git tab for a Git route and drops the route on another tab, on closing and on another project", () => {
    const store = new DockStore(() => "files", () => undefined);
    store.open(undefined, { view: "history", control: null });
    expect(store.getState()).toEqual({ open: true, tab: "git", route: { view: "history", control: null, sequence: 1 } });
    store.select("files");
    expect(store.getState().route).toBeNull();
    store.open(undefined, { view: "changes", control: "commit" });
    expect(store.getState().route?.sequence).toBe(2);
    store.close();
    expect(store.getState().route).toBeNull();
    store.open(undefined, { view: "changes", control: "commit" });
    store.dropRoute();
    expect(store.getState().route).toBeNull();
  });

  it("shows why a routed control is disabled", async () => {
    const { store } = openDock();
    const readOnly = { ...context, permission: "read-only" as const };
    cleanup();
    render(<ThreadTools threads={fakeThreads().threads} context={readOnly} store={store} />);
    act(() => store.open(undefined, { view: "changes", control: "commit" }));
    expect(await screen.findByText("Switch this thread from Read only to Ask or Full access before changing Git or contacting GitHub.", { selector: ".git-route-notice" })).toBeTruthy();
  });
});
