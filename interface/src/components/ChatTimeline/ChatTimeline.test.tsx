// @vitest-environment jsdom
import { Profiler } from "react";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../bridge/testing/fakeBridge";
import type { ChatModels } from "../../features/chat/instances";
import type { ThreadActivity, ThreadMessage } from "../../features/chat/types";
import { storeHook } from "../../features/performance/instance";
import { PerformanceRecorder } from "../../features/performance/recorder";
import { testModels } from "../Composer/testModels";
import { ChatTimeline } from "./ChatTimeline";

// jsdom lays nothing out: every row is 100 px high (three times that with a steer line) and the
// view 500 px, so the geometry is known.
const ROW = 100;
const rowHeight = (row: Element) => (row.textContent?.includes("Steer delivered") ? 3 * ROW : ROW);
let VIEW = 500;
const saved = {
  offsetHeight: Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight"),
  clientHeight: Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight"),
  scrollHeight: Object.getOwnPropertyDescriptor(Element.prototype, "scrollHeight"),
};
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get() { return (this as HTMLElement).classList.contains("tl-row") ? rowHeight(this as HTMLElement) : 0; } });
  Object.defineProperty(Element.prototype, "clientHeight", { configurable: true, get() { return (this as Element).classList.contains("tl-scroll") ? VIEW : 0; } });
  Object.defineProperty(Element.prototype, "scrollHeight", {
    configurable: true,
    get() {
      const rows = (this as Element).querySelector(".tl-rows") as HTMLElement | null;
      if (!rows) return 0;
      const own = getComputedStyle(this as Element);
      const edges = (parseFloat(own.paddingTop) || 0) + (parseFloat(own.paddingBottom) || 0);
      return edges + parseFloat(rows.style.paddingTop || "0") + parseFloat(rows.style.paddingBottom || "0") + [...rows.children].reduce((sum, row) => sum + rowHeight(row), 0);
    },
  });
});
afterAll(() => {
  for (const [name, descriptor] of Object.entries(saved)) if (descriptor) Object.defineProperty(name === "offsetHeight" ? HTMLElement.prototype : Element.prototype, name, descriptor);
});

let models: ChatModels;
let uninstall: () => void;
beforeEach(() => {
  ({ uninstall } = installFakeBridge());
  models = testModels();
});
afterEach(() => {
  cleanup();
  uninstall();
  VIEW = 500;
});

/** A finished thread of `turns` exchanges: each a question and its answer. */
function exchanges(turns: number): { messages: ThreadMessage[]; activities: ThreadActivity[] } {
  const messages: ThreadMessage[] = [];
  for (let i = 0; i < turns; i += 1) {
    messages.push({ id: `u${i}`, role: "user", text: `question ${i}`, turnId: `t${i}`, timelineOrder: 2 * i + 1 });
    messages.push({ id: `a${i}`, role: "assistant", text: `answer ${i}`, turnId: `t${i}`, turnStatus: "completed", phase: "final", timelineOrder: 2 * i + 2 });
  }
  return { messages, activities: [] };
}

/** A finished answer of its own turn, as one arrives from the provider. */
const answer = (id: string, text: string, turnId = `t-${id}`): ThreadMessage => ({ id, role: "assistant", text, turnId, turnStatus: "completed", phase: "final" });

function load(threadId: string, value: { messages: ThreadMessage[]; activities: ThreadActivity[] }, hasMore = false) {
  models.conversations.hydrateTask(threadId, value.messages, value.activities, "/p", { nextCursor: hasMore ? "c1" : null, hasMore, loading: false, paginated: true });
}

const scroller = (container: HTMLElement) => container.querySelector(".tl-scroll") as HTMLDivElement;
const renderedIds = (container: HTMLElement) => [...container.querySelectorAll<HTMLElement>(".tl-row")].map((row) => row.dataset.entry);

describe("timeline window", () => {
  it("opens on the newest entries with only rows near the viewport in the page", () => {
    load("t", exchanges(1000));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const ids = renderedIds(container);
    expect(ids.at(-1)).toBe("a999");
    expect(ids.length).toBeLessThan(40);
    expect(screen.getByRole("button", { name: "Show 40 earlier messages" })).toBeTruthy();
    const view = scroller(container);
    expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
  });

  it("follows to the very end of a scroller with padding of its own, so the last row is not cut", () => {
    const sheet = document.createElement("style");
    sheet.textContent = ".tl-scroll { padding: 8px 0 24px; }";
    document.head.appendChild(sheet);
    try {
      load("t", exchanges(50));
      const { container } = render(<ChatTimeline threadId="t" models={models} />);
      const view = scroller(container);
      expect(getComputedStyle(view).paddingBottom).toBe("24px");
      expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
    } finally {
      sheet.remove();
    }
  });

  /** The first row under the top edge and how far its top lies from it. */
  function reading(container: HTMLElement): { id: string; delta: number } {
    const view = scroller(container);
    const rows = container.querySelector(".tl-rows") as HTMLElement;
    const top = parseFloat(rows.style.paddingTop || "0");
    const children = [...rows.children] as HTMLElement[];
    const index = children.findIndex((_row, i) => top + (i + 1) * ROW > view.scrollTop);
    return { id: children[index].dataset.entry!, delta: top + index * ROW - view.scrollTop };
  }

  it("keeps the entry being read in place when earlier messages are shown", () => {
    load("t", exchanges(100));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    act(() => {
      view.scrollTop = 430;
      fireEvent.scroll(view);
    });
    const before = reading(container);
    expect(before.id).toMatch(/^[ua]8[0-4]$/);
    fireEvent.click(screen.getByRole("button", { name: "Show 40 earlier messages" }));
    expect(screen.getByRole("button", { name: "Show 40 earlier messages" })).toBeTruthy();
    // Forty entries came in above; the entry being read sits at the same place in the view.
    expect(reading(container)).toEqual(before);
    expect(view.scrollTop).toBeGreaterThan(40 * 80);
    expect(screen.getByRole("button", { name: "Scroll to latest" })).toBeTruthy();
  });

  it("keeps a scroll the reader made before the view rendered for the scroll ahead of it", () => {
    // Every entry shown once the button is pressed, so nothing more comes in at the top.
    load("t", exchanges(40));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    fireEvent.click(screen.getByRole("button", { name: "Show 40 earlier messages" }));
    const view = scroller(container);
    const scrollTo = (top: number) =>
      act(() => {
        view.scrollTop = top;
        fireEvent.scroll(view);
      });
    // Every row of the 80 shown has been in the page once, so every height is known.
    for (let top = view.scrollTop; top > 0; top -= 400) scrollTo(top);
    scrollTo(0);
    scrollTo(6000);
    act(() => {
      // Far enough up that the view renders other rows; the next scroll comes before that
      // render, and its own event only with the frame after it.
      view.scrollTop = 4000;
      fireEvent.scroll(view);
      view.scrollTop = 3400;
    });
    expect(view.scrollTop).toBe(3400);
    act(() => fireEvent.scroll(view));
    expect(view.scrollTop).toBe(3400);
    // Entry 34 of the 80 shown is u17.
    expect(reading(container)).toEqual({ id: "u17", delta: 0 });
  });

  it("renders rows further ahead of a fast scroll, in its direction, than of a slow one or a jump", () => {
    load("t", exchanges(100));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    for (let i = 0; i < 4; i += 1) fireEvent.click(screen.getByRole("button", { name: /^Show \d+ earlier messages$/ }));
    const view = scroller(container);
    const scrollTo = (top: number) =>
      act(() => {
        view.scrollTop = top;
        fireEvent.scroll(view);
      });
    /** How far the rows in the page reach past the view's top and bottom edges. */
    const reach = () => {
      const rows = container.querySelector(".tl-rows") as HTMLElement;
      const top = parseFloat(rows.style.paddingTop || "0");
      return { above: view.scrollTop - top, below: top + rows.children.length * ROW - view.scrollTop - VIEW };
    };
    const start = view.scrollTop;
    expect(start).toBeGreaterThan(15000);
    // Slowly up: the rows reach about the usual 800 px both ways whenever the view renders.
    // Each step goes from where the view is: rows above it measured taller than guessed move
    // the scroll position with the entry being read.
    for (let step = 0; step < 30; step += 1) {
      scrollTo(view.scrollTop - 100);
      expect(reach().above).toBeGreaterThanOrEqual(300);
      expect(reach().above).toBeLessThanOrEqual(1000);
    }
    // Fast up, 600 px a frame: the view renders four such steps ahead and the usual reach
    // behind, and one step later they still reach three steps ahead.
    scrollTo(view.scrollTop - 600);
    expect(reach().above).toBeGreaterThanOrEqual(2400);
    expect(reach().below).toBeLessThanOrEqual(1000);
    scrollTo(view.scrollTop - 600);
    expect(reach().above).toBeGreaterThanOrEqual(1800);
    // And fast down the same.
    scrollTo(view.scrollTop + 600);
    expect(reach().below).toBeGreaterThanOrEqual(2400);
    expect(reach().above).toBeLessThanOrEqual(1000);
    // A jump outruns any rows put ahead: the rows around the view, as at rest.
    scrollTo(view.scrollTop - 5000);
    expect(reach().above).toBeGreaterThanOrEqual(300);
    expect(reach().above).toBeLessThanOrEqual(1200);
    expect(reach().below).toBeLessThanOrEqual(1200);
  });

  it("keeps following the end while new entries arrive, and stops when the user scrolls up", () => {
    load("t", exchanges(30));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    act(() => models.conversations.appendUserMessage("t", { id: "u-new", role: "user", text: "one more" }));
    expect(renderedIds(container).at(-1)).toBe("u-new");
    expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
    act(() => {
      fireEvent.wheel(view, { deltaY: -120 });
      view.scrollTop = 300;
      fireEvent.scroll(view);
    });
    const before = reading(container);
    const top = view.scrollTop;
    act(() => models.conversations.completeMessage("t", answer("a-newer", "and another")));
    expect(reading(container)).toEqual(before);
    expect(view.scrollTop).toBe(top);
    fireEvent.click(screen.getByRole("button", { name: "Scroll to latest" }));
    expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
    expect(renderedIds(container).at(-1)).toBe("a-newer");
  });

  it("goes back to the latest entry when the user sends a message while reading an older page", async () => {
    const all = exchanges(30);
    load("t", { messages: all.messages.slice(40), activities: [] }, true);
    vi.spyOn(models.threads, "loadOlderHistory").mockImplementation(async (id) => {
      models.conversations.prependHistory(id, all.messages.slice(0, 40), [], { nextCursor: null, hasMore: false, loading: false });
      return null;
    });
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    // Scrolled up to the top, the older page comes in above the entry being read.
    await act(async () => {
      view.scrollTop = 0;
      fireEvent.scroll(view);
    });
    expect(renderedIds(container)).toContain("a19");
    expect(screen.getByRole("button", { name: "Scroll to latest" })).toBeTruthy();
    // An answer arriving meanwhile leaves the reader where they are; their own message does not.
    const top = view.scrollTop;
    act(() => models.conversations.completeMessage("t", answer("a-late", "a late answer")));
    expect(view.scrollTop).toBe(top);
    act(() => models.conversations.appendUserMessage("t", { id: "local-sent", role: "user", text: "one more note", turnId: "t-sent" }));
    expect(renderedIds(container).at(-1)).toBe("local-sent");
    expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
    expect(screen.queryByRole("button", { name: "Scroll to latest" })).toBeNull();
    // And it keeps following what comes after.
    act(() => models.conversations.completeMessage("t", answer("a-reply", "the reply", "t-sent")));
    expect(renderedIds(container).at(-1)).toBe("a-reply");
    expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
  });

  it("measures a row again when its content changes, and stays at the end while following", () => {
    load("t", exchanges(30));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    act(() => models.conversations.appendUserMessage("t", { id: "u-new", role: "user", text: "one more" }));
    act(() => models.conversations.appendUserMessage("t", { id: "u-last", role: "user", text: "and the last" }));
    const before = view.scrollHeight;
    act(() => models.conversations.setMessageSteerStatus("t", "u-new", "accepted"));
    expect(screen.getByText("Steer delivered to runtime input")).toBeTruthy();
    expect(view.scrollHeight).toBe(before + 2 * ROW);
    expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
  });

  it("stays at the newest entry when the window is resized", () => {
    // jsdom has no ResizeObserver: a stand-in that the test calls when the view changes size.
    const observers: Array<() => void> = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(callback: () => void) {
          observers.push(callback);
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    try {
      load("t", exchanges(30));
      const { container } = render(<ChatTimeline threadId="t" models={models} />);
      const view = scroller(container);
      expect(view.scrollTop).toBe(view.scrollHeight - VIEW);
      for (const height of [300, 700]) {
        VIEW = height;
        act(() => observers.forEach((notify) => notify()));
        expect(view.scrollTop).toBe(view.scrollHeight - height);
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("asks for the next older page when every loaded entry is shown", async () => {
    load("t", exchanges(10), true);
    const older = vi.spyOn(models.threads, "loadOlderHistory").mockResolvedValue(null);
    render(<ChatTimeline threadId="t" models={models} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Load earlier messages" })));
    expect(older).toHaveBeenCalledWith("t");
  });

  it("shows the earlier loaded entries by itself once the reader scrolls up near the top, the entry being read staying in place", () => {
    load("t", exchanges(100));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    const scrollTo = (top: number) =>
      act(() => {
        view.scrollTop = top;
        fireEvent.scroll(view);
      });
    // The newest 40 of 200 entries (from u80), 4000 px in a view of 500: more than a view from
    // the top shows nothing more.
    scrollTo(1000);
    expect(renderedIds(container)).not.toContain("a79");
    // Within a view of the top: forty entries come in above, and the row read stays put.
    view.scrollTop = 400;
    const before = reading(container);
    act(() => fireEvent.scroll(view));
    expect(renderedIds(container)).toContain("a79");
    expect(view.scrollTop).toBeGreaterThan(400 + 40 * 80);
    expect(reading(container)).toEqual(before);
    // Scrolling down brings nothing; up again near the top, the next forty.
    const top = view.scrollTop;
    scrollTo(top + 100);
    expect(renderedIds(container)).not.toContain("a59");
    scrollTo(300);
    expect(renderedIds(container)).toContain("a59");
  });

  it("loads the next older page by itself at the top of the loaded entries, keeping the entry being read in place", async () => {
    const all = exchanges(30);
    // The newest ten exchanges are loaded; the twenty before them are the older page.
    load("t", { messages: all.messages.slice(40), activities: [] }, true);
    let release = () => {};
    const older = vi.spyOn(models.threads, "loadOlderHistory").mockImplementation(async (id) => {
      models.conversations.setHistory(id, { loading: true });
      await new Promise<void>((resolve) => (release = resolve));
      models.conversations.prependHistory(id, all.messages.slice(0, 40), [], { nextCursor: null, hasMore: false, loading: false });
      return null;
    });
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    const scrollTo = (top: number) =>
      act(() => {
        view.scrollTop = top;
        fireEvent.scroll(view);
      });
    scrollTo(1000);
    expect(older).not.toHaveBeenCalled();
    scrollTo(300);
    expect(older).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Loading earlier messages…" })).toBeTruthy();
    // The reader goes on scrolling while the page is read: asked for once.
    scrollTo(120);
    expect(older).toHaveBeenCalledTimes(1);
    const before = reading(container);
    expect(before.id).toMatch(/^[ua]2\d$/);
    await act(async () => release());
    // Forty entries came in above the one being read, which did not move.
    expect(renderedIds(container)).toContain("a19");
    expect(view.scrollTop).toBeGreaterThan(120 + 40 * 80);
    expect(reading(container)).toEqual(before);
    expect(screen.queryByRole("button", { name: /earlier messages/ })).toBeNull();
  });

  it("asks for an older page with the wheel or a key at the very top, and after a failure only by the button", async () => {
    // Two exchanges fill less than the view, so there is nothing to scroll.
    load("t", exchanges(2), true);
    const older = vi.spyOn(models.threads, "loadOlderHistory").mockResolvedValue("Could not load older messages.");
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    const view = scroller(container);
    expect(older).not.toHaveBeenCalled();
    await act(async () => fireEvent.wheel(view, { deltaY: -120 }));
    expect(older).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("alert").textContent).toBe("Could not load older messages.");
    await act(async () => fireEvent.keyDown(view, { key: "PageUp" }));
    await act(async () => fireEvent.wheel(view, { deltaY: -120 }));
    expect(older).toHaveBeenCalledTimes(1);
    older.mockResolvedValue(null);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Load earlier messages" })));
    expect(older).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("brings a search match far back into a window around it, saying how far it is from the latest", () => {
    load("t", exchanges(200));
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    act(() => models.threads.setSearchQuery("answer 7"));
    // "answer 7" matches a7 and a70..a79: the first match is far back.
    expect(screen.getByText("1 of 11")).toBeTruthy();
    expect(renderedIds(container)).toContain("a7");
    expect(screen.getByText(/entries between this result and the latest conversation/)).toBeTruthy();
    const active = container.querySelector(".tl-match-active") as HTMLElement;
    expect(active.dataset.entry).toBe("a7");
  });
});

describe("activity pill and dialog", () => {
  function workedTurn() {
    const messages: ThreadMessage[] = [{ id: "u", role: "user", text: "fix it", turnId: "t1", timelineOrder: 1 }];
    const activities: ThreadActivity[] = [];
    for (let i = 0; i < 10; i += 1) activities.push({ id: `c${i}`, kind: "command", title: `npm test ${i}`, detail: `output ${i}`, status: "completed", turnId: "t1", turnStatus: "completed", timelineOrder: 2 + i });
    activities.push({ id: "f1", kind: "file", title: "Edited a.ts", status: "completed", turnId: "t1", turnStatus: "completed", timelineOrder: 20 });
    activities.push({ id: "f2", kind: "file", title: "Edited b.ts", status: "failed", turnId: "t1", turnStatus: "completed", timelineOrder: 21 });
    messages.push({ id: "a", role: "assistant", text: "Done: see `src/a.ts`.", turnId: "t1", turnStatus: "completed", phase: "final", turnDurationMs: 42_000, timelineOrder: 30 });
    return { messages, activities };
  }

  it("collapses the run into one pill that opens the activity dialog, closed by Escape", () => {
    load("t", workedTurn());
    render(<ChatTimeline threadId="t" models={models} />);
    const pill = screen.getByRole("button", { name: "Work completed. View activity: Worked for 42 seconds · 10 commands · 2 file changes" });
    expect(pill.textContent).toBe("✓Work completed · Worked for 42 seconds · 10 commands · 2 file changes");
    expect(screen.getByText("fix it")).toBeTruthy();
    expect(screen.queryByText("npm test 3")).toBeNull();
    fireEvent.click(pill);
    const dialog = screen.getByRole("dialog", { name: "Activity" });
    expect(within(dialog).getByText(/12 steps/)).toBeTruthy();
    expect(within(dialog).getAllByText("In chat")).toHaveLength(2);
    expect(within(dialog).getByText("Failed")).toBeTruthy();
    const toggle = within(dialog).getByRole("button", { name: "Show output: npm test 3" });
    fireEvent.click(toggle);
    expect(within(dialog).getByText("output 3")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Hide output: npm test 3" })).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.getByRole("dialog", { name: "Activity" })).toBeTruthy();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes the dialog when an approval arrives", () => {
    load("t", workedTurn());
    render(<ChatTimeline threadId="t" models={models} />);
    fireEvent.click(screen.getByRole("button", { name: /^Work completed/ }));
    act(() => models.conversations.enqueueApproval({ id: 1, method: "item/commandExecution/requestApproval", params: {}, threadId: "t", receivedAt: 0 }));
    expect(screen.queryByRole("dialog", { name: "Activity" })).toBeNull();
  });

  it("shows a running run's live label and lets the user answer a question in the chat", async () => {
    const messages: ThreadMessage[] = [
      { id: "u", role: "user", text: "go", turnId: "t1", timelineOrder: 1 },
      { id: "q", role: "assistant", text: "", turnId: "t1", questions: [{ id: "x", title: "Which branch?" }], timelineOrder: 3 },
    ];
    const activities: ThreadActivity[] = [{ id: "c", kind: "command", title: "grep -rn todo", status: "running", turnId: "t1", timelineOrder: 2 }];
    load("t", { messages, activities });
    act(() => {
      models.conversations.setTaskStatus("t", "running");
      models.conversations.setActiveTurn("t", "t1");
    });
    render(<ChatTimeline threadId="t" models={models} />);
    const pill = screen.getByRole("button", { name: /^Waiting for your answer\. View activity/ });
    expect(screen.getByText("Which branch?")).toBeTruthy();
    fireEvent.click(pill);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Answer in chat" }));
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement?.getAttribute("data-question-form")).toBe("q");
  });

  it("ramps in once a final answer that arrives complete while the user follows the live run", async () => {
    load("t", exchanges(3));
    act(() => {
      models.conversations.setTaskStatus("t", "running");
      models.conversations.setActiveTurn("t", "live");
      models.conversations.appendUserMessage("t", { id: "u-live", role: "user", text: "and now?", turnId: "live" });
    });
    const { unmount } = render(<ChatTimeline threadId="t" models={models} />);
    const answer = "The whole answer arrived at once, and it ramps in for the reader.";
    act(() => models.conversations.completeMessage("t", { id: "done", role: "assistant", text: answer, turnId: "live", phase: "final" }));
    act(() => {
      models.conversations.completeTurn("t", "live", "completed");
      models.conversations.setTaskStatus("t", "idle");
    });
    const row = () => document.querySelector('[data-entry-id="done"]')?.textContent ?? "";
    expect(document.querySelector('[data-entry-id="done"]')).toBeTruthy();
    expect(row()).not.toContain(answer);
    await waitFor(() => expect(row()).toContain(answer));
    // Shown again (another mount), it is there at once.
    unmount();
    render(<ChatTimeline threadId="t" models={models} />);
    expect(row()).toContain(answer);
  });

  it("shows at once an answer that arrives complete while the user reads back", () => {
    load("t", exchanges(30));
    act(() => {
      models.conversations.setTaskStatus("t", "running");
      models.conversations.setActiveTurn("t", "live");
    });
    const { container } = render(<ChatTimeline threadId="t" models={models} />);
    fireEvent.click(screen.getByRole("button", { name: /^Show \d+ earlier messages$/ }));
    act(() => {
      scroller(container).scrollTop = 0;
      fireEvent.scroll(scroller(container));
    });
    act(() => {
      models.conversations.completeMessage("t", { id: "done", role: "assistant", text: "All at once.", turnId: "live", phase: "final" });
      models.conversations.completeTurn("t", "live", "completed");
      models.conversations.setTaskStatus("t", "idle");
    });
    fireEvent.click(screen.getByRole("button", { name: "Scroll to latest" }));
    expect(document.querySelector('[data-entry-id="done"]')?.textContent).toContain("All at once.");
  });
});

describe("opening a thread", () => {
  /** Two frames and the task after them, when the view takes in the rows past the first frame. */
  const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));

  it("first draws only the rows that fill the view at its end, in one commit, and the rows above once that frame is drawn", async () => {
    const saved = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
    // A header of its own height ("Load earlier messages"), placed in the same commit as the rows.
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      configurable: true,
      get() {
        return (this as HTMLElement).classList.contains("tl-head") ? 40 : saved.get!.call(this);
      },
    });
    try {
      load("t", exchanges(100), true);
      // A view of the height first seen lays out for it: the second opening is the one measured.
      render(<ChatTimeline threadId="t" models={models} />);
      cleanup();
      let commits = 0;
      const { container } = render(
        <Profiler id="timeline" onRender={() => void (commits += 1)}>
          <ChatTimeline threadId="t" models={models} />
        </Profiler>,
      );
      const view = scroller(container);
      const rows = () => renderedIds(container);
      expect(commits).toBe(1);
      expect(rows().at(-1)).toBe("a99");
      // Rows of 100 px guessed shorter: the 500 px view and the reach kept for the guesses, no more.
      expect(rows().length).toBeLessThanOrEqual(10);
      expect(rows().length).toBeGreaterThanOrEqual(5);
      expect(view.scrollTop).toBe(view.scrollHeight + 40 - VIEW);
      await nextFrame();
      expect(rows().length).toBeGreaterThanOrEqual(12);
      expect(rows().at(-1)).toBe("a99");
      expect(view.scrollTop).toBe(view.scrollHeight + 40 - VIEW);
    } finally {
      Object.defineProperty(HTMLElement.prototype, "offsetHeight", saved);
    }
  });
});

describe("a measured opening", () => {
  it("ends with the first commit that shows the loaded history and the frame after it, with what the timeline drew", async () => {
    let clock = 0;
    const events: Array<{ kind: string; payload: Record<string, any> }> = [];
    const recorder = new PerformanceRecorder({
      now: () => clock,
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      nextTask: () => Promise.resolve(),
      audit: async (kind, _threadId, payload) => void events.push({ kind, payload: payload as Record<string, any> }),
      snapshot: async () => null,
      heap: () => ({ usedBytes: null, totalBytes: null, limitBytes: null }),
      frame: (run) => void requestAnimationFrame(run),
    });
    models = testModels({ performance: storeHook(() => "claude", () => recorder) });
    recorder.threadOpenStart("th", "claude", false);
    clock = 10;
    // Its first commits show no history yet: they are not the timeline's commit.
    const { container } = render(<ChatTimeline threadId="th" models={models} />);
    clock = 20;
    act(() => load("th", exchanges(2)));
    clock = 30;
    recorder.runtimeReady("th");
    await waitFor(() => expect(events).toHaveLength(1));
    const rows = container.querySelector(".tl-rows")!.childElementCount;
    expect(rows).toBeGreaterThan(0);
    expect(events[0]).toMatchObject({
      kind: "performance.threadOpen",
      payload: {
        outcome: "completed",
        durationMs: { historyHydrated: 20, timelineCommit: 20, timelinePaintOpportunity: 30, runtimeReady: 30, total: 30 },
        history: { messages: 4, activities: 0, paginated: true, hasMore: false },
        render: { rows, timelineDomNodes: container.querySelector(".tl-root")!.getElementsByTagName("*").length },
      },
    });
    expect(events[0].payload.history.projectedBytes).toBeGreaterThan(0);
  });
});

