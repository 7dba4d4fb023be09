// Agent text as a Markdown tree (CommonMark with GitHub's tables, task lists, strikethrough,
// footnotes and autolinks), and the plain rules the renderer applies to it: which links are
// live, what looks like a file path, and where a long text splits into blocks.
import type { Root } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { gfm } from "micromark-extension-gfm";

/**
 * One line of words and plain punctuation, starting with a letter, and the line breaks after
 * it (a block that a blank line ended): no Markdown can start in it.
 */
const PLAIN = /^(\p{L}[\p{L}\p{N} .,;?'"]*)(\n*)$/u;

/** The parser's options, made once: building them anew took longer than parsing a short block. */
const OPTIONS = { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] };

export function parseMarkdown(text: string): Root {
  // Plain prose is one paragraph of one text, which the parser would take long to say of a long line.
  const plain = PLAIN.exec(text);
  if (plain && !/www\./i.test(text)) {
    const [, line, breaks] = plain;
    const value = line.trimEnd();
    const span = (length: number) => ({ start: { line: 1, column: 1, offset: 0 }, end: { line: 1, column: length + 1, offset: length } });
    const whole = breaks === "" ? span(text.length) : { start: span(0).start, end: { line: breaks.length + 1, column: 1, offset: text.length } };
    return {
      type: "root",
      children: [{ type: "paragraph", children: [{ type: "text", value, position: span(value.length) }], position: span(line.length) }],
      position: whole,
    };
  }
  return fromMarkdown(text, OPTIONS);
}

/** Only web and mail links are opened, and then by the system, never in the page. */
export function liveLink(url: string): string | null {
  const trimmed = url.trim();
  let parsed: URL;
  try {
    parsed = new URL(trimmed);
  } catch {
    return null;
  }
  return parsed.protocol === "http:" || parsed.protocol === "https:" || parsed.protocol === "mailto:" ? parsed.href : null;
}

const SHELL_SYNTAX = /[|&;<>$`*?(){}[\]'"!=,]/;
const EXTENSION = /\.[A-Za-z0-9_-]{1,12}$/;

/** Whether a word reads as a file path: absolute, "~/", "./", "../", or relative with a folder and an extension. */
export function isFilePath(word: string): boolean {
  if (word.length < 2 || /\s/.test(word) || SHELL_SYNTAX.test(word) || word.startsWith("-")) return false;
  if (/^[a-z][a-z0-9+.-]*:/i.test(word)) return false;
  if (word.includes("//") && !word.startsWith("/")) return false;
  if (word.startsWith("/")) return word.length > 1 && /[A-Za-z0-9_]/.test(word.slice(1)) && !word.startsWith("//");
  if (word.startsWith("~/") || word.startsWith("./") || word.startsWith("../")) return word.length > 2;
  const segments = word.split("/");
  return segments.length > 1 && segments.every((segment) => segment !== "") && EXTENSION.test(word) && !/^\d/.test(segments.at(-1)!.replace(EXTENSION, ""));
}

/** A path of more than 48 characters as its first segments, an ellipsis and its last segment. */
export function shortPath(path: string, limit = 48): string {
  if (path.length <= limit) return path;
  const segments = path.split("/");
  const last = segments.pop()!;
  let head = "";
  for (const segment of segments) {
    const next = head === "" && segment === "" ? "/" : head === "/" ? `/${segment}` : head === "" ? segment : `${head}/${segment}`;
    if (next.length + last.length + 2 > limit) break;
    head = next;
  }
  return head === "" ? `…/${last}` : `${head.replace(/\/$/, "")}/…/${last}`;
}

export type TextPiece = { text: string } | { path: string };

const TRAILING = /[.,:;)\]}!?]+$/;
const BLANK = /\s/;

/** A text cut into plain runs and file paths. */
export function findPaths(text: string): TextPiece[] {
  // Every file path holds a slash: only the words around slashes are looked at.
  const pieces: TextPiece[] = [];
  let plain = 0;
  for (let slash = text.indexOf("/"); slash >= 0; ) {
    let start = slash;
    while (start > 0 && !BLANK.test(text[start - 1])) start -= 1;
    let end = slash + 1;
    while (end < text.length && !BLANK.test(text[end])) end += 1;
    const word = text.slice(start, end);
    const leading = /^[("'`[]+/.exec(word)?.[0] ?? "";
    const core = word.slice(leading.length);
    const trailing = TRAILING.exec(core)?.[0] ?? "";
    const candidate = core.slice(0, core.length - trailing.length);
    if (candidate && isFilePath(candidate)) {
      const at = start + leading.length;
      if (at > plain) pieces.push({ text: text.slice(plain, at) });
      pieces.push({ path: candidate });
      plain = at + candidate.length;
    }
    slash = text.indexOf("/", end);
  }
  if (plain < text.length) pieces.push({ text: text.slice(plain) });
  return pieces;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^ {0,3}([-+*]|\d{1,9}[.)])(\s|$)/;
const HTML_BLOCK = /^ {0,3}<(?:[A-Za-z][A-Za-z0-9-]*|!--|\?|![A-Z]|!\[CDATA\[|\/[A-Za-z])/m;

/** Whether a text is kept whole: short, or with reference definitions, footnotes or HTML blocks. */
function keptWhole(text: string): boolean {
  return text.length < 1500 || text.includes("]:") || text.includes("[^") || HTML_BLOCK.test(text);
}

/** The blocks of a text known to be cut, from its start. */
function cutBlocks(text: string): string[] {
  const lines = text.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    const opening = FENCE.exec(line);
    // A run of backticks followed by another backtick on its line is inline code, not a fence.
    if (fence === null && opening && !(opening[1][0] === "`" && line.includes("`", opening[0].length))) fence = opening[1][0].repeat(opening[1].length);
    else if (fence !== null && opening && opening[1].startsWith(fence) && line.trim() === opening[1]) fence = null;
    current.push(line);
    if (fence !== null || line.trim() !== "") continue;
    let ahead = i + 1;
    while (ahead < lines.length && lines[ahead].trim() === "") ahead += 1;
    const next = ahead < lines.length ? lines[ahead] : undefined;
    if (next === undefined || LIST_ITEM.test(next) || /^(\t| {2,})/.test(next)) continue;
    blocks.push(current.join("\n"));
    current = [];
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}

/**
 * A long text as independent blocks, cut at blank lines outside fenced code and not before
 * a list item or an indented line, so that a growing answer re-renders only its last block.
 * Short texts and texts with reference definitions, footnotes or HTML blocks stay whole.
 */
export function splitBlocks(text: string): string[] {
  return keptWhole(text) ? [text] : cutBlocks(text);
}

/**
 * Splits the successive states of one growing text: each state is cut again only from the
 * block before its last one, since every earlier cut was decided on lines now complete.
 * Gives what splitBlocks gives. A text given as what was added to the last one (`extend`) is
 * split without reading the earlier text: its last two blocks are all that is cut again.
 */
export class BlockSplitter {
  /** The last text, or null when it was given only as additions (its blocks then hold it). */
  #text: string | null = "";
  #length = 0;
  #blocks: string[] = [];
  /** Whether the last text was kept whole for its definitions, footnotes or HTML blocks. */
  #whole = false;
  #kept = 0;

  /**
   * How many leading blocks the last split took over unchanged from the split before it;
   * 0 when the text started over. Blocks before the last two are always taken over while
   * the text grows.
   */
  get kept(): number {
    return this.#kept;
  }

  split(text: string): string[] {
    const previous = this.#text ?? this.#blocks.join("\n");
    const grows = previous.length >= 1500 && text.length > previous.length && text.startsWith(previous);
    if (grows) return this.#grow(text.slice(previous.length), () => text);
    this.#kept = 0;
    this.#whole = keptWhole(text);
    return this.#done(text, this.#whole ? [text] : cutBlocks(text));
  }

  /** Splits the last text with `added` after it. */
  extend(added: string): string[] {
    if (added === "") {
      this.#kept = this.#blocks.length;
      return this.#blocks;
    }
    if (this.#length >= 1500) return this.#grow(added, null);
    return this.split((this.#text ?? this.#blocks.join("\n")) + added);
  }

  /** Splits the last text (of at least 1500 units) grown by `added`; `whole` gives the new text when known. */
  #grow(added: string, whole: (() => string) | null): string[] {
    const count = this.#blocks.length;
    // The blocks are the text's lines, each block's joined and the blocks joined by a line break.
    const last = this.#blocks[count - 1];
    const text = whole ?? (() => this.#blocks.join("\n") + added);
    const length = this.#length + added.length;
    // Only the added text, with the line it continues, can bring in what keeps a text whole.
    const joined = last.slice(-1) + added;
    this.#whole ||= joined.includes("]:") || joined.includes("[^") || HTML_BLOCK.test(last.slice(last.lastIndexOf("\n") + 1) + added);
    this.#kept = 0;
    if (this.#whole) return this.#done(whole ? whole() : null, [text()], length);
    const kept = count > 2 ? this.#blocks.slice(0, -2) : [];
    const tail = count > 2 ? `${this.#blocks[count - 2]}\n${last}${added}` : text();
    this.#kept = kept.length;
    return this.#done(whole ? whole() : null, kept.concat(cutBlocks(tail)), length);
  }

  #done(text: string | null, blocks: string[], length = text?.length ?? 0): string[] {
    this.#text = text;
    this.#length = length;
    this.#blocks = blocks;
    return blocks;
  }
}
