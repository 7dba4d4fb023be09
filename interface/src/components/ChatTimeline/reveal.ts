// Progressive reveal of streaming text: each appended piece ramps in over 240 ms, and what
// is shown always ends at a grapheme boundary, so an emoji sequence or a letter with its
// combining marks is never shown cut.

export interface RevealLimits {
  rampMs: number;
  /** Past this many waiting characters everything is shown. */
  maxWaiting: number;
  /** Past this many queued pieces everything is shown. */
  maxPieces: number;
  /** Texts longer than this are shown whole. */
  maxLength: number;
}

export const TEXT_REVEAL: RevealLimits = { rampMs: 240, maxWaiting: 2048, maxPieces: 64, maxLength: 48_000 };
export const BLOCK_REVEAL: RevealLimits = { rampMs: 240, maxWaiting: 8192, maxPieces: 128, maxLength: 48_000 };

interface Piece {
  from: number;
  to: number;
  startsAt: number;
}

const segmenter: Intl.Segmenter | null = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

const ZWJ = 0x200d;
const isRegional = (code: number) => code >= 0x1f1e6 && code <= 0x1f1ff;

/** Whether a cluster at the end of a still growing text may continue with the next piece. */
function mayContinue(cluster: string): boolean {
  const last = cluster.charCodeAt(cluster.length - 1);
  if (last === ZWJ) return true;
  if (last >= 0xd800 && last <= 0xdbff) return true;
  const points = [...cluster];
  return points.length === 1 && isRegional(points[0].codePointAt(0)!);
}

/**
 * The longest prefix of `text` no longer than `limit` that ends at a grapheme boundary.
 * `from` must itself be a boundary; only the text after it is segmented. While the text
 * still grows, a trailing cluster that a later piece may extend is held back too.
 */
export function cutAtGrapheme(text: string, limit: number, from = 0, growing = false): number {
  if (limit >= text.length && !growing) return text.length;
  const end = Math.min(text.length, limit);
  if (end <= from) return from;
  if (!segmenter) {
    let at = end;
    const code = text.charCodeAt(at - 1);
    if (at < text.length && code >= 0xd800 && code <= 0xdbff) at -= 1;
    return at;
  }
  // Only the text near the cut is segmented: from a space or line break shortly before it
  // (which begins a cluster), else a little before it; and a little past the cut so
  // the cluster holding it is seen whole.
  let start = from;
  if (end - from > 256) {
    const blank = Math.max(text.lastIndexOf(" ", end - 64), text.lastIndexOf("\n", end - 64));
    // Without a blank nearby, a cluster is taken not to run over 192 characters.
    start = blank > from && end - blank <= 4096 ? blank : Math.max(from, end - 256);
  }
  const window = text.slice(start, Math.min(text.length, end + 32));
  from = start;
  let best = from;
  let lastCluster = "";
  for (const part of segmenter.segment(window)) {
    const stop = from + part.index + part.segment.length;
    if (stop > end) break;
    best = stop;
    lastCluster = part.segment;
  }
  if (growing && best === text.length && lastCluster && mayContinue(lastCluster)) best -= lastCluster.length;
  return best;
}

export interface RevealOptions {
  limits?: RevealLimits;
  /** Reduced motion, forced colours, a hidden window or a selection inside: show everything. */
  instant?: () => boolean;
  /** How the renderer splits a text into blocks: a text of several blocks reveals with the block limits. */
  blocks?: (text: string) => string[];
}

/** The reveal state of one message's text. */
export class TextReveal {
  #target = "";
  #pieces: Piece[] = [];
  #shown = 0;
  #growing = false;
  readonly #limits: RevealLimits;
  readonly #instant: () => boolean;
  readonly #blocks: ((text: string) => string[]) | null;
  /** Whether the text renders as several blocks, and the text that was found of. */
  #blockMode = false;
  #classified = "";

  constructor(options: RevealOptions = {}) {
    this.#limits = options.limits ?? TEXT_REVEAL;
    this.#instant = options.instant ?? (() => false);
    this.#blocks = options.blocks ?? null;
  }

  /**
   * The limits of the text as it stands. Splitting it into blocks is worked out only when a
   * frame needs the limits, not for each piece, nor for a finished text shown whole.
   */
  #limitsNow(): RevealLimits {
    if (this.#blocks && this.#classified !== this.#target) {
      this.#classified = this.#target;
      this.#blockMode = this.#blocks(this.#target).length > 1;
    }
    return this.#blockMode ? BLOCK_REVEAL : this.#limits;
  }

  /** Sets the whole text as it now stands; an extension ramps in, anything else replaces at once. */
  update(text: string, growing: boolean, now: number): void {
    this.#growing = growing;
    if (text === this.#target) return;
    if (!text.startsWith(this.#target) || this.#target === "" && !growing) {
      this.#target = text;
      this.#pieces = [];
      this.#shown = growing ? cutAtGrapheme(text, text.length, 0, true) : text.length;
      return;
    }
    // Pieces ramp from their own arrival; an earlier piece always ends first.
    this.#pieces.push({ from: this.#target.length, to: text.length, startsAt: now });
    this.#target = text;
  }

  /** Whether more frames are needed to finish the reveal. */
  get pending(): boolean {
    return this.#shown < this.#target.length;
  }

  /** Whether the next frame shows all the text at once rather than ramping it in. */
  get atOnce(): boolean {
    const limits = this.#limitsNow();
    const target = this.#target;
    return this.#instant() || target.length > limits.maxLength || target.length - this.#shown > limits.maxWaiting || this.#pieces.length > limits.maxPieces;
  }

  /** The shown text at a moment. */
  frame(now: number): string {
    const target = this.#target;
    const limits = this.#limitsNow();
    if (this.atOnce) {
      this.#pieces = [];
      this.#shown = cutAtGrapheme(target, target.length, this.#shown, this.#growing);
      return target.slice(0, this.#shown);
    }
    let position = this.#shown;
    while (this.#pieces.length > 0) {
      const piece = this.#pieces[0];
      const progress = Math.min(1, Math.max(0, (now - piece.startsAt) / limits.rampMs));
      position = Math.max(position, Math.floor(piece.from + (piece.to - piece.from) * progress));
      if (progress < 1) break;
      this.#pieces.shift();
    }
    this.#shown = cutAtGrapheme(target, position, this.#shown, this.#growing);
    return target.slice(0, this.#shown);
  }

  /** Ends the reveal: everything is shown. */
  finish(): string {
    this.#pieces = [];
    this.#growing = false;
    this.#shown = this.#target.length;
    return this.#target;
  }
}
