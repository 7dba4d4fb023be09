// @vitest-environment jsdom
import { cleanup, render, waitFor } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BlockRuns, LongBlock, Markdown } from "./Markdown";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { gfm } from "micromark-extension-gfm";
import { parseMarkdown } from "./parse";
import { closedParagraph, lastCut } from "./pieces";
import { StreamedText } from "../../base/streamedText";
import { INTAKE, IntakeBudget } from "../../base/intakeBudget";

afterEach(cleanup);
afterEach(() => void vi.restoreAllMocks());

/**
 * A page on which taking in text costs nothing (its clock stands still): the intake keeps its
 * initial size or grows, whatever the test machine's speed.
 */
const freeIntake = () => vi.spyOn(performance, "now").mockReturnValue(0);

// The tests below are long stretches of synchronous rendering; letting the event loop turn
// between them keeps the test runner's messages with its worker answered in time.
afterEach(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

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

/** Markup without the plain spans that wrap text runs (pieces split one run into several) and the groups of pieces. */
function markup(element: Element): string {
  return element.innerHTML.replace(/<span class="md-piece-group">/g, "<span>").replace(/<\/?span>/g, "");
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
    const live = render(<Markdown text="" streaming />);
    for (const state of grown(text, 601)) {
      live.rerender(<Markdown text={state} streaming />);
      const whole = document.createElement("div");
      whole.innerHTML = renderToStaticMarkup(<Markdown text={state} />);
      expect(markup(live.container.firstElementChild!)).toBe(markup(whole.firstElementChild!));
    }
    // Once it ends, it is the whole text's markup exactly.
    live.rerender(<Markdown text={text} />);
    expect(live.container.innerHTML).toBe(renderToStaticMarkup(<Markdown text={text} />));
  }, 30_000);

  it("cuts pieces from a growing plain paragraph and keeps them while it grows", () => {
    const block = new LongBlock();
    const text = "lorem ipsum ".repeat(4000);
    const shown = grown(text, 200).map((state) => block.render(state) !== null);
    expect(shown.slice(0, 2).every((piecewise) => !piecewise)).toBe(true);
    expect(shown.slice(3).every(Boolean)).toBe(true);
    // A paragraph that keeps growing seals its pieces in groups, each a box of its own.
    const groups = (renderToStaticMarkup(<>{block.render(text)}</>).match(/class="md-piece-group"/g) ?? []).length;
    expect(groups).toBeGreaterThan(4);
    // Text that is not an extension starts over.
    expect(block.render("other text ".repeat(20))).toBeNull();
  });

  it.each([
    ["plain prose", words(1100)],
    ["emphasis and code across pieces", `${words(550)} *opened ${words(550, 3)} closed* and \`code ${words(40, 4)}\` ${words(300, 5)}`],
    ["a list after the paragraph", `${words(700)}\n- item one\n- item two`],
  ])("ends joined from its pieces, as the whole text draws it: %s", (_name, text) => {
    const block = new LongBlock();
    for (const state of grown(text, 377)) block.render(state);
    const finished = block.finish(text);
    // Joined, not parsed again whole.
    expect(finished).not.toBeNull();
    const whole = renderToStaticMarkup(<Markdown text={text} />);
    expect(`<div class="md"><div class="md-run">${renderToStaticMarkup(<>{finished}</>)}</div></div>`).toBe(whole);
    // A text the pieces were not cut from is not joined.
    expect(block.finish(`x${text}`)).toBeNull();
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

/** A text cut into chunks of 1 to 40 UTF-16 units (a fixed sequence), cutting anywhere: inside a fence line, a table row or a surrogate pair. */
function chunked(text: string, seed: number): string[] {
  const states: string[] = [];
  let value = seed;
  for (let end = 0; end < text.length; ) {
    value = (value * 1103515245 + 12345) % 2147483648;
    end = Math.min(text.length, end + 1 + (value % 40));
    states.push(text.slice(0, end));
  }
  return states;
}

/** A text rendered whole, as a page element. */
function drawn(text: string): Element {
  const holder = document.createElement("div");
  holder.innerHTML = renderToStaticMarkup(<Markdown text={text} />);
  // Styles as the page writes them, not as the server markup spells them.
  for (const element of holder.querySelectorAll<HTMLElement>("[style]")) element.setAttribute("style", element.style.cssText);
  return holder.firstElementChild!;
}

/** A copy without the class the streaming state adds and without plain spans, its texts joined. */
function plain(element: Element): Element {
  const copy = element.cloneNode(true) as Element;
  copy.setAttribute("class", "md");
  for (const span of [...copy.querySelectorAll("span:not([class]):not([title]), span.md-piece-group")]) span.replaceWith(...span.childNodes);
  copy.normalize();
  return copy;
}

const prose = (n: number) => `Paragraph ${n}: ${words(60, n)}`;

describe("a streamed answer", () => {
  const answers: Array<[string, string]> = [
    ["a fence opened in one chunk and closed in another, a blank line inside it", [prose(1), "```ts\nconst a = 1;\n\n\nconst b = `x`;\n```", prose(2), "~~~\n# not a heading\n\n[x]: not a definition\n~~~", prose(3)].join("\n\n")],
    ["a fence left open at the end", [prose(1), prose(2), "```python\nprint('a')\n\nprint('b')"].join("\n\n")],
    ["lists: loose, nested, ordered and task items", [prose(1), "- one\n\n- two\n  - nested\n\n    more of it\n- three", "1. first\n2. second\n\n10) tenth", "- [x] done\n- [ ] open", prose(2)].join("\n\n")],
    ["tables, their header and rows in different chunks", [prose(1), "| name | value |\n|:---|---:|\n| a | 1 |\n| **b** | `2` |", prose(2), "x | y\n--|--\n1 | 2", prose(3)].join("\n\n")],
    ["multi-byte characters: emoji, astral letters, combining marks, CJK", [`${prose(1)} 😀👩‍👩‍👧 𝒳𝒴 é à 漢字かな`, "## Überschrift 🚀", `- 🍎 apple\n- 𝔸 set\n\n${"💡 idea ".repeat(120)}`, prose(2)].join("\n\n")],
    ["a long paragraph with emphasis, code and links spanning chunks", `${words(200)} *emphasis ${words(60, 3)} closed* and \`code ${words(30, 4)}\` and [a link](https://example.org/${"a".repeat(30)}) ${words(150, 5)}`],
    ["headings, a setext underline, a quote and a rule", [prose(1), "# One", "Two\n---", "> quoted\n> more", "***", prose(2)].join("\n\n")],
    ["a short answer", "Just **a few** words, with `code` and 😀."],
  ];

  it.each(answers)("ends exactly as the whole text renders: %s", (_name, text) => {
    for (const seed of [3, 11]) {
      const live = render(<Markdown text="" streaming />);
      chunked(text, seed).forEach((state, index, states) => {
        live.rerender(<Markdown text={state} streaming />);
        // While it streams: the content of the state given whole (pieces add plain spans).
        if (index % 7 === seed % 7 || index === states.length - 1) {
          expect(plain(live.container.firstElementChild!).isEqualNode(plain(drawn(state)))).toBe(true);
        }
      });
      live.rerender(<Markdown text={text} />);
      expect(live.container.firstElementChild!.isEqualNode(drawn(text))).toBe(true);
      live.unmount();
    }
  }, 60_000);

  it.each(answers)("given as its stream's pieces, shows each state as the whole text: %s", (_name, text) => {
    // The pieces end anywhere: inside a fence line, a table row, a surrogate pair or an emoji sequence.
    const stream = new StreamedText();
    const live = render(<Markdown text={stream.cut()} streaming />);
    chunked(text, 5).forEach((state, index, states) => {
      stream.append(state.slice(stream.length));
      live.rerender(<Markdown text={stream.cut()} streaming />);
      if (index % 5 === 0 || index === states.length - 1) {
        expect(plain(live.container.firstElementChild!).isEqualNode(plain(drawn(state)))).toBe(true);
      }
    });
    live.rerender(<Markdown text={text} />);
    expect(live.container.firstElementChild!.isEqualNode(drawn(text))).toBe(true);
    live.unmount();
  }, 60_000);

  it("marks its runs for skipped layout only while it streams", () => {
    freeIntake();
    const text = manyParagraphs(100);
    const live = render(<Markdown text={text.slice(0, 4000)} streaming />);
    live.rerender(<Markdown text={text} streaming />);
    const body = live.container.firstElementChild!;
    expect(body.className).toBe("md md-streaming");
    expect(body.querySelectorAll(":scope > .md-run").length).toBeGreaterThan(2);
    expect([...body.children].every((child) => child.className === "md-run")).toBe(true);
    live.rerender(<Markdown text={text} />);
    expect(body.className).toBe("md");
  });
});

describe("a flood of text", () => {
  const shownText = (element: Element) => element.textContent ?? "";

  it("takes in a frame's worth of blocks at a time and catches up, even after the stream ends", async () => {
    freeIntake();
    const text = manyParagraphs(600);
    expect(text.length).toBeGreaterThan(3 * INTAKE.initial);
    const live = render(<Markdown text={text.slice(0, 3000)} streaming />);
    live.rerender(<Markdown text={text} streaming />);
    const body = live.container.firstElementChild!;
    const first = shownText(body).length;
    // One update took in about the budget, not the whole text.
    expect(first).toBeGreaterThan(3000 - 200);
    expect(first).toBeLessThan(3000 + INTAKE.initial + 2000);
    // The stream ends while blocks are still left out: they keep coming in, frame by frame.
    live.rerender(<Markdown text={text} />);
    expect(shownText(body).length).toBeLessThan(text.length / 2);
    const whole = shownText(drawn(text)).length;
    await waitFor(() => expect(shownText(body).length).toBe(whole), { timeout: 20_000 });
    expect(body.isEqualNode(drawn(text))).toBe(true);
  }, 60_000);

  it("given as its stream's pieces, catches up and ends as the whole text draws it", async () => {
    freeIntake();
    const text = manyParagraphs(600);
    const stream = new StreamedText(text.slice(0, 3000));
    const live = render(<Markdown text={stream.cut()} streaming />);
    for (const end of [40_000, 41_234, text.length]) {
      stream.append(text.slice(stream.length, end));
      live.rerender(<Markdown text={stream.cut()} streaming />);
    }
    const body = live.container.firstElementChild!;
    const whole = shownText(drawn(text)).length;
    expect(shownText(body).length).toBeLessThan(whole);
    live.rerender(<Markdown text={text} />);
    await waitFor(() => expect(shownText(body).length).toBe(whole), { timeout: 20_000 });
    expect(body.isEqualNode(drawn(text))).toBe(true);
  }, 60_000);

  /** The blocks an update's runs show, in order. */
  const blocksOf = (runs: ReturnType<BlockRuns["runs"]>) => runs.flatMap((run) => (run.props as { blocks: string[] }).blocks);

  it.each<[string, number, number, number]>([
    // name, the page's cost of a character taken in (ms), the fewest and most a take settles to
    ["a fast page takes in up to the most", 0.000_01, INTAKE.max, INTAKE.max],
    ["a page drawing 2,500 characters a millisecond takes in about the target's worth", 8 / 20_000, 18_000, 22_000],
    ["a slow page takes in the fewest", 0.01, INTAKE.min, INTAKE.min + 400],
  ])("sizes each take by what the last ones cost: %s", (_name, perChar, least, most) => {
    let now = 0;
    const runs = new BlockRuns(new IntakeBudget(), () => now);
    const stream = new StreamedText();
    const text = manyParagraphs(8_000);
    let shown: string[] = [];
    const sizes: number[] = [];
    const length = (blocks: string[]) => blocks.reduce((sum, block) => sum + block.length, 0);
    const step = (live: boolean, cut: ReturnType<StreamedText["cut"]>) => {
      const before = length(shown);
      shown = blocksOf(runs.runs(cut, live));
      const taken = length(shown) - before;
      sizes.push(taken);
      // The page lays out what was taken in: a fixed cost of a frame and a cost for each character.
      now += 0.5 + taken * perChar;
      runs.taken();
    };
    // The text arrives faster than any take: 200,000 characters a frame.
    for (let end = 200_000; stream.length < text.length; end += 200_000) {
      stream.append(text.slice(stream.length, end));
      step(true, stream.cut());
      // Never lost nor reordered: what is shown is the text's first blocks (each block's lines joined, the blocks joined by a line break).
      expect(text.startsWith(shown.join("\n"))).toBe(true);
    }
    // From the third take on, each is sized by the ones before.
    const settled = sizes.slice(2);
    expect(Math.min(...settled)).toBeGreaterThanOrEqual(least);
    // A take is of whole blocks: it passes the size by up to one.
    expect(Math.max(...settled)).toBeLessThanOrEqual(most + 1_000);
    // The stream ends with much still waiting: it keeps coming in, frame by frame, until all is shown.
    expect(runs.behind).toBe(true);
    let frames = 0;
    while (runs.behind && frames < 10_000) {
      step(false, stream.cut());
      frames += 1;
    }
    expect(runs.behind).toBe(false);
    expect(shown.join("\n")).toBe(text);
  }, 60_000);

  it("draws a finished text it is given whole at once", () => {
    const text = manyParagraphs(200);
    expect(text.length).toBeGreaterThan(INTAKE.initial);
    const shown = render(<Markdown text={text} />);
    expect(shown.container.firstElementChild!.isEqualNode(drawn(text))).toBe(true);
  }, 60_000);
});
