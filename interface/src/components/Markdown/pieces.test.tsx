// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { BlockRuns, LongBlock, Markdown } from "./Markdown";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { gfm } from "micromark-extension-gfm";
import { parseMarkdown } from "./parse";
import { closedParagraph, lastCut } from "./pieces";

afterEach(cleanup);

describe("closed paragraph pieces", () => {
  it.each([
    ["plain words and a period.", true],
    ["2 * 3 and a - b", true],
    ["snake_case and other_name words", true],
    ["a `code` span and **strong** and _em_ and ~~gone~~", true],
    ["escaped \\* star and \\[ bracket and \\` tick", true],
    ["a < b and [link](https://example.org) and <https://example.org>", true],
    ["emphasis *opened here", false],
    ["strong **opened", false],
    ["intraword a*b opens", false],
    ["under _opened", false],
    ["tilde ~opened", false],
    ["code `opened", false],
    ["link [opened", false],
    ["tag <span opened", false],
    ["cells a | b", false],
    ["# a heading", false],
    ["two\n\nparagraphs", false],
    ["- a list", false],
  ])("%j stands alone: %s", (source, closed) => {
    expect(closedParagraph(source, parseMarkdown(source)) !== null).toBe(closed);
  });

  it("cuts only before a single space between a word and a letter", () => {
    expect(lastCut("one two", 0, 5)).toBe(3);
    expect(lastCut("one  two", 0, 6)).toBe(-1);
    expect(lastCut("one -two", 0, 6)).toBe(-1);
    expect(lastCut("one 2two", 0, 6)).toBe(-1);
    expect(lastCut("one éte", 0, 5)).toBe(3);
    expect(lastCut(" two", 0, 2)).toBe(-1);
  });
});

/** Markup without the plain spans that wrap text runs: pieces split one run into several. */
function markup(element: Element): string {
  return element.innerHTML.replace(/<\/?span>/g, "");
}

function grown(text: string, step: number): string[] {
  const states: string[] = [];
  for (let end = step; end < text.length; end += step) states.push(text.slice(0, end));
  states.push(text);
  return states;
}

const words = (count: number, seed = 7) => {
  const list = ["alpha", "beta", "gamma", "delta", "src/app/main.ts", "snake_case", "2 * 3", "`code`", "**bold**", "_em_", "x.", "über"];
  let value = seed;
  const out: string[] = [];
  for (let i = 0; i < count; i += 1) {
    value = (value * 1103515245 + 12345) % 2147483648;
    out.push(list[value % list.length]);
  }
  return out.join(" ");
};

describe("plain prose", () => {
  it.each([
    "Plain words, with commas; a question? And 'quotes' and \"double\" ones.",
    "Trailing spaces stay out of the text   ",
    "A block that a blank line ended\n",
    "w0 w1 w2 and spaces before it  \n",
    "Two blank lines after it\n\n",
    "Numbers 2 and 3.5 in a line",
    "Ünïcode wörds and 漢字 too",
    "abcdefghi ".repeat(2000),
  ])("parses as the parser parses it: %j", (text) => {
    expect(parseMarkdown(text)).toEqual(fromMarkdown(text, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] }));
  });

  it.each(["see www.example.org now", "1. a list", "a *star* word", "two\nlines", "two\nlines\n", "\nafter a break", "  indented words", "a path/to/file.ts here", "mail a@b.c", "an &amp; entity"])(
    "leaves %j to the parser",
    (text) => expect(parseMarkdown(text)).toEqual(fromMarkdown(text, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] })),
  );
});

describe("a long growing paragraph", () => {
  it.each([
    ["plain prose", words(1100)],
    ["emphasis open across many pieces", `${words(550)} *opened ${words(550, 3)} closed* ${words(300, 5)}`],
    ["code span open across pieces", `${words(550)} \`open ${"x ".repeat(2500)}close\` ${words(200, 9)}`],
    ["a list after the paragraph", `${words(700)}\n- item one\n- item two`],
    ["a setext underline at the end", `${words(700)}\n---`],
    ["a table after the paragraph's last line", `${words(700)}\nhead | cells\n---|---\n1 | 2`],
  ])("shows every state as the whole text parsed at once: %s", (_name, text) => {
    const live = render(<Markdown text="" />);
    for (const state of grown(text, 1201)) {
      live.rerender(<Markdown text={state} />);
      const whole = document.createElement("div");
      whole.innerHTML = renderToStaticMarkup(<Markdown text={state} />);
      expect(markup(live.container.firstElementChild!)).toBe(markup(whole.firstElementChild!));
    }
  }, 30_000);

  it("cuts pieces from a growing plain paragraph and keeps them while it grows", () => {
    const block = new LongBlock();
    const text = "lorem ipsum ".repeat(4000);
    const shown = grown(text, 500).map((state) => block.render(state) !== null);
    expect(shown.slice(0, 8).every((piecewise) => !piecewise)).toBe(true);
    expect(shown.slice(12).every(Boolean)).toBe(true);
    // Text that is not an extension starts over.
    expect(block.render("other text ".repeat(200))).toBeNull();
  });
});

/** A streamed answer of many short paragraphs, with a list, a fence holding a blank line, and a table among them. */
function manyParagraphs(count: number): string {
  const out: string[] = [];
  for (let i = 0; i < count; i += 1) {
    out.push(`w${i} ${words(30, i + 1)}`);
    if (i % 37 === 5) out.push("- one\n- two");
    if (i % 53 === 9) out.push("```ts\nconst a = 1;\n\nconst b = 2;\n```");
    if (i % 61 === 11) out.push("| a | b |\n|---|---|\n| 1 | 2 |");
  }
  return out.join("\n\n");
}

describe("a growing text of many blocks", () => {
  it("shows every state as the whole text parsed at once", () => {
    const live = render(<Markdown text="" />);
    for (const state of grown(manyParagraphs(120), 1511)) {
      live.rerender(<Markdown text={state} />);
      const whole = document.createElement("div");
      whole.innerHTML = renderToStaticMarkup(<Markdown text={state} />);
      expect(live.container.innerHTML).toBe(whole.innerHTML);
    }
  }, 60_000);

  it("keeps the runs before the growing end as the elements it gave, so an update passes over them", () => {
    const runs = new BlockRuns();
    const text = manyParagraphs(600);
    let before = runs.runs(text.slice(0, 2000));
    let kept = 0;
    for (const state of grown(text, 613)) {
      const now = runs.runs(state);
      const same = now.filter((run, index) => run === before[index]).length;
      // Every run but the one holding the last two blocks (and the one after it) stays.
      expect(same).toBeGreaterThanOrEqual(before.length - 2);
      kept = Math.max(kept, same);
      before = now;
    }
    expect(kept).toBeGreaterThan(10);
    // A text that is not an extension starts over.
    const other = runs.runs(manyParagraphs(300).replace("w0", "x0"));
    expect(other.some((run, index) => run === before[index])).toBe(false);
  });
});
