// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { selectionSurface } from "./capture";

const SURFACE = "[data-feedback-message]";

function page() {
  document.body.innerHTML = `
    <article><div data-feedback-message="m1"><p id="a">First paragraph of the reply.</p><p id="b">Second one.</p></div>
    <div class="actions" data-feedback-exclude><button>Copy</button></div></article>
    <article><div data-feedback-message="m2"><p id="c">Next reply.</p></div></article>`;
  const text = (id: string) => document.getElementById(id)!.firstChild as Text;
  return { text, actions: document.querySelector(".actions")!, next: document.getElementById("c")! };
}

function range(start: [Node, number], end: [Node, number]): Range {
  const made = document.createRange();
  made.setStart(...start);
  made.setEnd(...end);
  return made;
}

describe("the surface a selection belongs to", () => {
  it("is the one holding the whole selection, read as it is", () => {
    const { text } = page();
    const inside = range([text("a"), 6], [text("b"), 6]);
    const found = selectionSurface(inside, SURFACE);
    expect(found?.surface.getAttribute("data-feedback-message")).toBe("m1");
    expect(found?.range).toBe(inside);
  });

  it("is the one it starts in when a triple click runs it to the start of what follows, cut at the surface's end", () => {
    const p = page();
    const found = selectionSurface(range([p.text("a"), 0], [p.actions, 0]), SURFACE);
    expect(found?.surface.getAttribute("data-feedback-message")).toBe("m1");
    expect(found?.range.toString()).toBe("First paragraph of the reply.Second one.");
  });

  it("is none when text past the surface is selected, or when it starts outside every surface", () => {
    const p = page();
    expect(selectionSurface(range([p.text("b"), 0], [p.text("c"), 4]), SURFACE)).toBeNull();
    expect(selectionSurface(range([p.actions.firstChild!.firstChild!, 0], [p.text("c"), 4]), SURFACE)).toBeNull();
  });
});
