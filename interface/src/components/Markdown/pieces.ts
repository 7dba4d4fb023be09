// A long paragraph cut into pieces that each parse alone exactly as they parse within the
// whole, so that a paragraph growing by a few words re-parses only its last piece.
//
// A piece ends before a single space that follows a non-space and precedes a letter: there
// the text on both sides begins and ends as it does at a line's edge, so delimiter runs
// flank the same way. A piece is kept only when, parsed alone, it is one paragraph that
// leaves nothing open which later text could close: no delimiter run that may open
// emphasis or strikethrough, no backtick string, no "[" and no "<" starting a tag or an
// autolink. Such a piece parses the same whatever follows it.
import type { Nodes, Paragraph, Root } from "mdast";

const SPACE = /\s/u;
const LETTER = /\p{L}/u;
const PUNCTUATION = /[\p{P}\p{S}]/u;
const ASCII_PUNCTUATION = /[!-/:-@[-`{-~]/;

const isSpace = (char: string | undefined) => char === undefined || SPACE.test(char);
const isPunctuation = (char: string | undefined) => char !== undefined && PUNCTUATION.test(char);

/**
 * The last place in `text` within (`from`, `to`] where a piece may end: the index of a
 * single space after a non-space and before a letter; -1 when there is none.
 */
export function lastCut(text: string, from: number, to: number): number {
  for (let at = Math.min(to, text.length - 2); at > from; at -= 1) {
    if (text.charCodeAt(at) === 32 && !isSpace(text[at - 1]) && LETTER.test(text[at + 1])) return at;
  }
  return -1;
}

/** Whether the delimiter run [start, end) of `source` may open emphasis or strikethrough. */
function mayOpen(source: string, start: number, end: number): boolean {
  const before = source[start - 1];
  const after = source[end];
  const left = !isSpace(after) && (!isPunctuation(after) || isSpace(before) || isPunctuation(before));
  if (source[start] !== "_") return left;
  const right = !isSpace(before) && (!isPunctuation(before) || isSpace(after) || isPunctuation(after));
  return left && (!right || isPunctuation(before));
}

/** Whether the literal text source[start, end) holds something a later text could close. */
function leavesOpen(source: string, start: number, end: number): boolean {
  for (let at = start; at < end; at += 1) {
    const char = source[at];
    if (char === "\\" && at + 1 < end && ASCII_PUNCTUATION.test(source[at + 1])) {
      at += 1;
      continue;
    }
    if (char === "`" || char === "[") return true;
    if (char === "<" && !isSpace(source[at + 1])) return true;
    if (char === "*" || char === "_" || char === "~") {
      let stop = at + 1;
      while (stop < source.length && source[stop] === char) stop += 1;
      if (mayOpen(source, at, stop)) return true;
      at = stop - 1;
    }
  }
  return false;
}

/**
 * The paragraph a piece parsed to, when it may stand alone: the tree is one paragraph and
 * no text in it leaves an opening for later text; else null.
 */
export function closedParagraph(source: string, tree: Root): Paragraph | null {
  if (tree.children.length !== 1 || tree.children[0].type !== "paragraph" || source.includes("|")) return null;
  const paragraph = tree.children[0];
  const open = (node: Nodes): boolean => {
    if (node.type === "text") {
      const start = node.position?.start.offset;
      const end = node.position?.end.offset;
      return start === undefined || end === undefined || leavesOpen(source, start, end);
    }
    return "children" in node && (node.children as Nodes[]).some(open);
  };
  return open(paragraph) ? null : paragraph;
}
