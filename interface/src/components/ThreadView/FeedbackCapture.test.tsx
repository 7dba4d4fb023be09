// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { diffSurfaces } from "../../features/feedback/capture";
import { FeedbackStore } from "../../features/feedback/store";
import { FeedbackCapture } from "./FeedbackCapture";

const SCOPE = JSON.stringify(["thread-1", "/work/p"]);
const SECTION = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,3 @@\n one\n+two\n+three";

function store() {
  return new FeedbackStore({ read: () => undefined, write: () => undefined, uuid: () => "n1", now: () => 1_000 });
}

/** A reply and a diff section as the timeline and the review tab draw them. */
function page(notes = store()) {
  render(
    <div>
      <article>
        <div data-feedback-message="m1"><p id="reply">The fix is in the parser.<button type="button">Copy</button></p></div>
        <input id="field" aria-label="Field" />
      </article>
      <div className="review-section">
        <div className="review-lines" data-feedback-diff="" ref={(element) => {
          if (element) diffSurfaces.set(element, { path: "a.txt", text: SECTION, diff: { baseline: "HEAD", source: "repository" } });
        }}>
          {SECTION.split("\n").map((line, index) => <div key={index} data-line={index} id={`line-${index}`}>{line}</div>)}
        </div>
      </div>
      <div id="scroller" style={{ overflow: "auto" }} />
      <FeedbackCapture scope={SCOPE} store={notes} replyText={(id) => (id === "m1" ? "The fix is in the parser." : null)} />
    </div>,
  );
  return notes;
}

function select(startNode: Node, start: number, endNode: Node, end: number) {
  const range = document.createRange();
  range.setStart(startNode, start);
  range.setEnd(endNode, end);
  const selection = window.getSelection()!;
  selection.removeAllRanges();
  selection.addRange(range);
}

const textOf = (id: string) => document.getElementById(id)!.firstChild!;
const floating = () => screen.queryByRole("button", { name: "Add feedback on the selection" });

async function settle() {
  await act(async () => {
    vi.advanceTimersByTime(1);
  });
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  window.getSelection()?.removeAllRanges();
  vi.useRealTimers();
});

describe("capturing a selection as a note's place", () => {
  it("a pointer selection in a reply offers the button; the card adds the visible text without the reply's buttons", async () => {
    const notes = page();
    select(textOf("reply"), 4, document.getElementById("reply")!, 2);
    fireEvent.pointerDown(document.getElementById("reply")!);
    fireEvent.pointerUp(document.getElementById("reply")!);
    await settle();
    fireEvent.click(floating()!);
    const field = screen.getByRole("textbox", { name: "Feedback note" });
    fireEvent.change(field, { target: { value: "  Say which parser  " } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(notes.notes(SCOPE)).toMatchObject([{ comment: "Say which parser", anchor: { kind: "assistant", messageId: "m1", quote: "fix is in the parser." } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".feedback-capture [aria-live]")!.textContent).toBe("Feedback added to the composer.");
  });

  it("a keyboard selection of diff lines hands focus to the button, marks the section, and Escape gives focus back", async () => {
    page();
    const lines = document.querySelector(".review-lines") as HTMLElement;
    lines.tabIndex = 0;
    lines.focus();
    select(textOf("line-5"), 0, textOf("line-6"), 6);
    fireEvent.keyDown(lines, { key: "ArrowDown", shiftKey: true });
    fireEvent.keyUp(lines, { key: "Shift" });
    await settle();
    expect(document.activeElement).toBe(floating());
    expect(document.querySelector(".review-section")!.hasAttribute("data-feedback-selection-active")).toBe(true);
    // Focus on the button may clear the page's selection, and the last key comes up on it: the place stays.
    window.getSelection()!.removeAllRanges();
    fireEvent(document, new Event("selectionchange"));
    fireEvent.keyUp(floating()!, { key: "Shift" });
    await settle();
    expect(document.activeElement).toBe(floating());
    fireEvent.keyDown(floating()!, { key: "Escape" });
    expect(floating()).toBeNull();
    expect(document.activeElement).toBe(lines);
    expect(document.querySelector(".review-section")!.hasAttribute("data-feedback-selection-active")).toBe(false);
  });

  it("a Shift released on the focused button ends that selection: a later Shift+Tab offers nothing", async () => {
    page();
    const lines = document.querySelector(".review-lines") as HTMLElement;
    lines.tabIndex = 0;
    lines.focus();
    select(textOf("line-5"), 0, textOf("line-6"), 6);
    fireEvent.keyDown(lines, { key: "ArrowDown", shiftKey: true });
    fireEvent.keyUp(lines, { key: "ArrowDown", shiftKey: true });
    await settle();
    expect(document.activeElement).toBe(floating());
    fireEvent.keyUp(floating()!, { key: "Shift" });
    fireEvent.keyDown(floating()!, { key: "Escape" });
    expect(document.activeElement).toBe(lines);
    // The web view keeps the selection while focus moves (jsdom drops it).
    select(textOf("line-5"), 0, textOf("line-6"), 6);
    fireEvent.keyDown(lines, { key: "Shift", shiftKey: true });
    fireEvent.keyDown(lines, { key: "Tab", shiftKey: true });
    fireEvent.keyUp(lines, { key: "Tab", shiftKey: true });
    fireEvent.keyUp(lines, { key: "Shift" });
    await settle();
    expect(floating()).toBeNull();
    expect(document.activeElement).toBe(lines);
  });

  it("selecting only the file and hunk headers offers nothing; keys typed into a field are ignored", async () => {
    page();
    select(textOf("line-0"), 0, textOf("line-3"), 5);
    fireEvent.pointerUp(document.getElementById("line-1")!);
    await settle();
    expect(floating()).toBeNull();
    select(textOf("reply"), 0, textOf("reply"), 8);
    fireEvent.keyUp(document.getElementById("field")!, { key: "ArrowRight", shiftKey: true });
    await settle();
    expect(floating()).toBeNull();
  });

  it("the button hides on a scroll right after a wheel turn, not on a scroll alone, and on a resize", async () => {
    page();
    const show = async () => {
      select(textOf("reply"), 0, textOf("reply"), 8);
      fireEvent.pointerUp(document.getElementById("reply")!);
      await settle();
      expect(floating()).not.toBeNull();
    };
    await show();
    fireEvent.scroll(document.getElementById("scroller")!);
    expect(floating()).not.toBeNull();
    fireEvent.wheel(document.getElementById("scroller")!);
    fireEvent.scroll(document.getElementById("scroller")!);
    expect(floating()).toBeNull();
    await show();
    fireEvent(window, new Event("resize"));
    expect(floating()).toBeNull();
    await show();
    fireEvent.keyDown(document.getElementById("reply")!, { key: "PageDown" });
    expect(floating()).toBeNull();
  });

  it("the open card survives scrolling; a press outside closes it only while its comment is blank", async () => {
    page();
    select(textOf("reply"), 0, textOf("reply"), 8);
    fireEvent.pointerUp(document.getElementById("reply")!);
    await settle();
    fireEvent.click(floating()!);
    fireEvent.wheel(document.getElementById("scroller")!);
    fireEvent.scroll(document.getElementById("scroller")!);
    expect(screen.getByRole("dialog", { name: "Add feedback" })).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Feedback note" }), { target: { value: "keep me" } });
    fireEvent.pointerDown(document.getElementById("scroller")!);
    expect(screen.getByRole("dialog", { name: "Add feedback" })).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Feedback note" }), { target: { value: " " } });
    fireEvent.pointerDown(document.getElementById("scroller")!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
