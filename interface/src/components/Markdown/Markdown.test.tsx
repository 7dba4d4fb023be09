// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { Markdown } from "./Markdown";
import { BlockSplitter, findPaths, isFilePath, shortPath, splitBlocks } from "./parse";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("plugin:opener|open_url", null);
});
afterEach(() => {
  cleanup();
  uninstall();
});

describe("Markdown", () => {
  it("shows raw HTML as text and builds no element from it", () => {
    const { container } = render(<Markdown text={'<img src=x onerror="alert(1)"> and <script>alert(2)</script>\n\n<div onclick="x()">block</div>'} />);
    expect(container.querySelector("img, script, div[onclick]")).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(container.textContent).toContain("<script>");
  });

  it("opens web and mail links through the shell and leaves other schemes dead", () => {
    const { container } = render(<Markdown text={"[site](https://example.org/a) [mail](mailto:a@b.c) [bad](javascript:alert(1)) [file](file:///etc/passwd) www.example.com"} />);
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => a.textContent)).toEqual(["site", "mail", "www.example.com"]);
    const click = fireEvent.click(screen.getByText("site"));
    expect(click).toBe(false); // the page itself does not navigate
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.org/a" }]);
    expect(screen.getByText("bad").closest("a")).toBeNull();
  });

  it("never loads a picture named by the text", () => {
    const { container } = render(<Markdown text={"![tracker](https://evil.example/pixel.png) ![ref][p]\n\n[p]: https://evil.example/p.png"} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("[tracker]");
  });

  it("renders code with Copy code, tables, task lists, strikethrough and path chips", () => {
    const text = "See `src/app/main.ts` and ~/notes/todo.md.\n\n```ts\nconst a = 1;\n```\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~old~~";
    const { container } = render(<Markdown text={text} />);
    expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();
    expect(container.querySelector("pre code")?.textContent).toBe("const a = 1;");
    expect(container.querySelectorAll("table th")).toHaveLength(2);
    expect(container.querySelectorAll("input[type=checkbox]")).toHaveLength(2);
    expect(container.querySelector("del")?.textContent).toBe("old");
    expect([...container.querySelectorAll(".md-path")].map((chip) => chip.getAttribute("title"))).toEqual(["src/app/main.ts", "~/notes/todo.md"]);
    expect(screen.getAllByRole("button", { name: "Copy full path" })).toHaveLength(2);
  });
});

describe("path detection", () => {
  it.each([
    ["/usr/lib/x.so", true],
    ["~/notes", true],
    ["./run.sh", true],
    ["../up", true],
    ["src/app/main.ts", true],
    ["src/app", false],
    ["main.ts", false],
    ["--output=/tmp/x", false],
    ["a|b/c.txt", false],
    ["$HOME/x.txt", false],
    ["https://x.org/a.js", false],
    ["1/2", false],
    ["and/or", false],
  ])("%s → %s", (word, expected) => expect(isFilePath(word)).toBe(expected));

  it("takes trailing punctuation and brackets off a path", () => {
    expect(findPaths("edit (src/a.ts), then ./b.sh.")).toEqual([{ text: "edit (" }, { path: "src/a.ts" }, { text: "), then " }, { path: "./b.sh" }, { text: "." }]);
  });

  it.each([
    ["plain words, no slash at all", "just words here\n", [{ text: "just words here\n" }]],
    ["slashes that are not paths", "and/or at https://x.org/a.js or 1/2", [{ text: "and/or at https://x.org/a.js or 1/2" }]],
    ["a path that is the whole text", "/etc/hosts", [{ path: "/etc/hosts" }]],
    ["paths across lines and tabs", "see\n[~/notes.md]\tand src/a.ts;", [{ text: "see\n[" }, { path: "~/notes.md" }, { text: "]\tand " }, { path: "src/a.ts" }, { text: ";" }]],
    ["a path beside a slash that is not one", "a/b ./x.sh c/", [{ text: "a/b " }, { path: "./x.sh" }, { text: " c/" }]],
    ["nothing", "", []],
  ])("cuts %s", (_, text, pieces) => expect(findPaths(text)).toEqual(pieces));

  it("finds a path at the end of a long plain text", () => {
    const prose = "abcdefghi ".repeat(20_000);
    expect(findPaths(`${prose}src/a.ts`)).toEqual([{ text: prose }, { path: "src/a.ts" }]);
  });

  it("shortens long paths to their first segments, an ellipsis and the last segment", () => {
    const long = "/home/someone/projects/tavrin/interface/src/components/ChatTimeline/entries.ts";
    const short = shortPath(long);
    expect(short.length).toBeLessThanOrEqual(48);
    expect(short.startsWith("/home/")).toBe(true);
    expect(short.endsWith("/…/entries.ts")).toBe(true);
    expect(shortPath("src/a.ts")).toBe("src/a.ts");
  });
});

describe("block splitting", () => {
  const para = (n: number) => `Paragraph ${n} ${"words ".repeat(100)}`;
  it("splits a long text at blank lines, not inside fences or before list items", () => {
    const text = [para(1), "", "```", "code", "", "more code", "```", "", para(2), "", "- item", "", "- item two", "", para(3)].join("\n");
    const blocks = splitBlocks(text);
    expect(blocks.join("\n")).toBe(text);
    expect(blocks.some((block) => block.includes("code\n\nmore code"))).toBe(true);
    expect(blocks.some((block) => block.includes("- item\n\n- item two"))).toBe(true);
    expect(blocks.length).toBeGreaterThanOrEqual(3);
  });

  it("takes a line of inline code that starts with backticks for a paragraph, not a fence", () => {
    const text = [para(1), "", "```ls``` lists the folder", "", para(2), "", "```", "# build", "make", "", "# test", "make check", "```", "", para(3)].join("\n");
    expect(splitBlocks(text).some((block) => block.includes("make\n\n# test"))).toBe(true);
    const { container } = render(<Markdown text={text} />);
    expect([...container.querySelectorAll("pre code")].map((code) => code.textContent)).toEqual(["# build\nmake\n\n# test\nmake check"]);
    expect(container.querySelector("h3")).toBeNull();
    expect(container.querySelector("p code")?.textContent).toBe("ls");
  });

  it.each([
    ["short text", "a\n\nb"],
    ["reference definitions", `${para(1)}\n\n${para(2)}\n\n[x]: https://a.b`],
    ["footnotes", `${para(1)}[^1]\n\n${para(2)}`],
    ["an HTML block", `${para(1)}\n\n<div>\n\n${para(2)}`],
  ])("keeps %s whole", (_name, text) => expect(splitBlocks(text)).toEqual([text]));

  const growing: Array<[string, string]> = [
    ["fences, list items and indented lines", [para(1), "", para(2), "", para(3), "", "```", "code", "", "more", "```", "", "x", "", "1. item", "", "    indented", "", para(4)].join("\n")],
    ["a definition arriving late", [para(1), "", para(2), "", para(3), "", "[x]: https://a.b"].join("\n")],
    ["a footnote arriving late", [para(1), "", para(2), "", para(3), "[^1]"].join("\n")],
    ["an HTML block arriving late", [para(1), "", para(2), "", para(3), "", "  <div>", "", para(4)].join("\n")],
    ["inline code at a line's start before a fence", [para(1), "", "```ls``` lists", "", para(2), "", "```", "a", "", "b", "```", "", para(3)].join("\n")],
  ];

  it.each(growing)("splits each state of a growing text as it splits that text alone: %s", (_name, text) => {
    const splitter = new BlockSplitter();
    for (let end = 1; end <= text.length; end += 1) {
      const state = text.slice(0, end);
      expect(splitter.split(state)).toEqual(splitBlocks(state));
    }
    expect(splitter.split(text)).toEqual(splitBlocks(text));
    expect(splitter.split(para(9))).toEqual([para(9)]);
  });

  it.each(growing)("splits each state given as what was added to the last as it splits that text alone: %s", (_name, text) => {
    // Additions of 1 to 37 units; on the second pass every fifth state is given whole.
    for (const seed of [1, 7]) {
      const splitter = new BlockSplitter();
      let end = 0;
      for (let step = 0; end < text.length; step += 1) {
        const next = Math.min(text.length, end + 1 + ((step * 31 + seed * 17) % 37));
        const state = text.slice(0, next);
        expect(seed === 7 && step % 5 === 4 ? splitter.split(state) : splitter.extend(text.slice(end, next))).toEqual(splitBlocks(state));
        end = next;
      }
      expect(splitter.extend("")).toEqual(splitBlocks(text));
      expect(splitter.split(para(9))).toEqual([para(9)]);
    }
  });
});
