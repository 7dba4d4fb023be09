// Progressive reveal of streaming text: each appended piece ramps in over 240 ms, and what
// is shown always ends at a grapheme boundary, so an emoji sequence or a letter with its
// combining marks is never shown cut.
import type { StreamCut, StreamedText } from "../../base/streamedText";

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

/**
 * cutAtGrapheme on the first `length` units of a streamed text, reading only the part near the
 * cut (the most that cutAtGrapheme looks at).
 */
export function cutStreamAtGrapheme(stream: StreamedText, length: number, limit: number, from = 0, growing = false): number {
  if (limit >= length && !growing) return length;
  const end = Math.min(length, limit);
  if (end <= from) return from;
  const base = Math.max(from, end - 4097);
  return base + cutAtGrapheme(stream.slice(base, Math.min(length, end + 32)), end - base, 0, growing);
}

export interface RevealOptions {
  limits?: RevealLimits;
  /** Reduced motion, forced colours, a hidden window or a selection inside: show everything. */
  instant?: () => boolean;
  /** How the renderer splits a text into blocks: a text of several blocks reveals with the block limits. */
  blocks?: (text: string) => string[];
}

const whole = (text: string | StreamCut): string => (typeof text === "string" ? text : text.stream.slice(0, text.length));

/** The reveal state of one message's text. */
export class TextReveal {
  #target = "";
  /**
   * A text past the length at which every text is shown whole, given as a stream's cut: it is
   * then read only near where it is cut (`#target` is unused), so that a growing answer is not
   * copied whole on every frame.
   */
  #stream: StreamedText | null = null;
  /** The length of the stream's text. */
  #length = 0;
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

  /** Past this length a text is shown whole, whichever limits it reveals with. */
  get #wholePast(): number {
    return Math.max(this.#limits.maxLength, BLOCK_REVEAL.maxLength);
  }

  #size(): number {
    return this.#stream !== null ? this.#length : this.#target.length;
  }

  /**
   * The limits of the text as it stands. Splitting it into blocks is worked out only when a
   * frame needs the limits, not for each piece, nor for a finished text shown whole.
   */
  #limitsNow(): RevealLimits {
    // A streamed text is past every limit's length: it is shown whole either way.
    if (this.#stream !== null) return this.#limits;
    if (this.#blocks && this.#classified !== this.#target) {
      this.#classified = this.#target;
      this.#blockMode = this.#blocks(this.#target).length > 1;
    }
    return this.#blockMode ? BLOCK_REVEAL : this.#limits;
  }

  /** Sets the whole text as it now stands; an extension ramps in, anything else replaces at once. */
  update(text: string | StreamCut, growing: boolean, now: number): void {
    if (typeof text !== "string") {
      if (text.length > this.#wholePast) {
        this.#updateStream(text, growing);
        return;
      }
      text = text.stream.slice(0, text.length);
    }
    if (this.#stream !== null) {
      // Back to a text given whole (the answer ended): the streamed text is joined once.
      this.#target = this.#stream.slice(0, this.#length);
      this.#stream = null;
    }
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

  #updateStream(cut: StreamCut, growing: boolean): void {
    this.#growing = growing;
    const { stream, length } = cut;
    const continues = this.#stream !== null
      ? this.#stream === stream && length >= this.#length
      : length >= this.#target.length && stream.slice(0, this.#target.length) === this.#target;
    this.#stream = stream;
    this.#length = length;
    this.#target = "";
    this.#classified = "";
    // The whole text is shown at once: nothing is left to ramp.
    this.#pieces = [];
    if (!continues) this.#shown = growing ? cutStreamAtGrapheme(stream, length, length, 0, true) : length;
  }

  /** Whether more frames are needed to finish the reveal. */
  get pending(): boolean {
    return this.#shown < this.#size();
  }

  /** Whether the next frame shows all the text at once rather than ramping it in. */
  get atOnce(): boolean {
    const limits = this.#limitsNow();
    const size = this.#size();
    return this.#instant() || size > limits.maxLength || size - this.#shown > limits.maxWaiting || this.#pieces.length > limits.maxPieces;
  }

  /** The shown text at a moment. */
  frame(now: number): string {
    return whole(this.next(now));
  }

  /** The shown text at a moment: of a streamed text, a cut of its stream. */
  next(now: number): string | StreamCut {
    if (this.#stream !== null) {
      this.#pieces = [];
      this.#shown = cutStreamAtGrapheme(this.#stream, this.#length, this.#length, this.#shown, this.#growing);
      return this.#stream.cut(this.#shown);
    }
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
    return whole(this.end());
  }

  /** Ends the reveal: everything is shown; of a streamed text, as a cut of its stream. */
  end(): string | StreamCut {
    this.#pieces = [];
    this.#growing = false;
    this.#shown = this.#size();
    return this.#stream !== null ? this.#stream.cut(this.#length) : this.#target;
  }
}
