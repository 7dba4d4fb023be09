// Turning a selection into a note's place: which keys make or scroll a selection, where a
// floating button or card goes beside it, the quote a reply selection keeps, and the diff
// sections the review tab registers for capture.
import { cutCodePoints } from "../../base/text";
import { selectionAnchor } from "./block";
import { QUOTE_LIMIT, type DiffAnchor } from "./notes";

/** Keys that, with Shift held, change the selection. */
export const SELECTION_KEYS: ReadonlySet<string> = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown"]);
/** Keys that scroll the page. */
export const SCROLL_KEYS: ReadonlySet<string> = new Set(["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "]);
/** A scroll this soon after a wheel turn is the user's. */
export const WHEEL_SCROLL_MS = 250;
/** Floating elements keep this far from the window's edges and from what they belong to. */
export const EDGE = 8;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  side: "below" | "above";
}

/**
 * Where a floating element of `size` goes beside `anchor` in a window of `view` (all in page
 * units, the zoom already taken out): the preferred side when it fits, else the other side when
 * that fits, else clamped into the window; aligned to the anchor's start or end.
 */
export function placeFloating(anchor: Box, size: { width: number; height: number }, view: { width: number; height: number }, prefer: "below" | "above", align: "start" | "end"): Placement {
  const below = anchor.bottom + EDGE;
  const above = anchor.top - EDGE - size.height;
  const fitsBelow = below + size.height <= view.height - EDGE;
  const fitsAbove = above >= EDGE;
  let side: Placement["side"] = prefer;
  if (prefer === "below" ? !fitsBelow && fitsAbove : !fitsAbove && fitsBelow) side = prefer === "below" ? "above" : "below";
  const clamp = (value: number, size: number, limit: number) => Math.max(EDGE, Math.min(value, limit - EDGE - size));
  const top = clamp(side === "below" ? below : above, size.height, view.height);
  const left = clamp(align === "end" ? anchor.right - size.width : anchor.left, size.width, view.width);
  return { left, top, side };
}

/** A box in page units: screen coordinates divided by the page zoom. */
export const unzoomed = (box: Box, zoom: number): Box => ({ left: box.left / zoom, top: box.top / zoom, right: box.right / zoom, bottom: box.bottom / zoom });

/** The quote a reply selection keeps: no zero-width spaces, at most one blank line in a row, trimmed, 1,000 characters. */
export const replyQuote = (visible: string): string => cutCodePoints(visible.replace(/\u200b/g, "").replace(/\n{3,}/g, "\n\n").trim(), QUOTE_LIMIT);

/** Whether a key press belongs to a field the user types into. */
export function typingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']") !== null;
}

export interface DiffSurface {
  path: string;
  text: string;
  diff: { baseline: string; source: "runtime" | "repository" };
}

/** The review tab's line lists, each with its section and the review diff it belongs to. */
export const diffSurfaces = new WeakMap<Element, DiffSurface>();

/** The line index a point of a selection lies on (its element's `data-line`). */
function lineIndexOf(node: Node | null): number | null {
  const element = node instanceof Element ? node : node?.parentElement ?? null;
  const line = element?.closest<HTMLElement>("[data-line]");
  return line ? Number(line.dataset.line) : null;
}

/** The anchor of a selection inside a registered line list, or null when it covers no diff line. */
export function diffSelectionAnchor(surface: DiffSurface, range: { startContainer: Node; endContainer: Node; endOffset: number }): DiffAnchor | null {
  const start = lineIndexOf(range.startContainer);
  let end = lineIndexOf(range.endContainer);
  if (start === null || end === null) return null;
  // A selection ending at the very start of a line ends on the line before.
  if (range.endOffset === 0 && end > start) end -= 1;
  return selectionAnchor({ path: surface.path, text: surface.text }, surface.diff, Math.min(start, end), Math.max(start, end));
}

const elementOf = (node: Node): Element | null => (node instanceof Element ? node : node.parentElement);

/** The deepest last node of `root` and the offset of its end. */
function endOf(root: Node): { node: Node; offset: number } {
  let node = root;
  while (node.lastChild) node = node.lastChild;
  return { node, offset: node.nodeType === Node.TEXT_NODE ? (node as Text).length : node.childNodes.length };
}

/**
 * The surface (an element matching `selector`) a selection belongs to, with the range to read.
 * A selection within one surface is read as it is. One that starts in a surface and runs past
 * its end without selecting any text there (a triple click on a paragraph ends at the start of
 * whatever follows) is cut at the surface's end. Anything else belongs to no surface.
 */
export function selectionSurface(range: Range, selector: string): { surface: Element; range: Range } | null {
  const common = elementOf(range.commonAncestorContainer)?.closest(selector) ?? null;
  if (common) return { surface: common, range };
  const surface = elementOf(range.startContainer)?.closest(selector) ?? null;
  if (!surface) return null;
  const end = endOf(surface);
  const beyond = range.cloneRange();
  beyond.setStart(end.node, end.offset);
  if (beyond.toString().trim() !== "") return null;
  const cut = range.cloneRange();
  cut.setEnd(end.node, end.offset);
  return { surface, range: cut };
}
