// A text that grows by appending, kept as the pieces it arrived in.
//
// The web view keeps a string grown by `text + piece` as a chain of its pieces and copies it
// into one buffer the first time any part of it is read (its last characters, `startsWith`,
// a comparison with a string of the same length): a reader of a growing answer that looks at
// it on every frame copies the whole answer on every frame. A reader that takes only what was
// added since it last looked, from these pieces, copies just that.

/** A part of a streamed text as of one length, for readers that take it piece by piece. */
export interface StreamCut {
  readonly stream: StreamedText;
  /** How much of the stream this cut holds: the first `length` UTF-16 units. */
  readonly length: number;
}

export class StreamedText {
  readonly #pieces: string[] = [];
  /** Where each piece ends in the text. */
  readonly #ends: number[] = [];
  /** The cuts last given, the most recent last: readers at a few lengths each keep theirs. */
  #cuts: StreamCut[] = [];

  constructor(...pieces: string[]) {
    for (const piece of pieces) this.append(piece);
  }

  get length(): number {
    return this.#ends.length === 0 ? 0 : this.#ends[this.#ends.length - 1];
  }

  append(piece: string): void {
    if (piece === "") return;
    this.#pieces.push(piece);
    this.#ends.push(this.length + piece.length);
  }

  /**
   * The first `length` units as one value, the same value for the same length: readers that
   * compare by identity (the answer's whole length beside the part revealed so far) see no change
   * where there is none.
   */
  cut(length = this.length): StreamCut {
    const size = Math.max(0, Math.min(length, this.length));
    const at = this.#cuts.findIndex((cut) => cut.length === size);
    const cut = at >= 0 ? this.#cuts.splice(at, 1)[0] : { stream: this, length: size };
    this.#cuts.push(cut);
    if (this.#cuts.length > 4) this.#cuts.shift();
    return cut;
  }

  /** The text from `from` up to `to` (UTF-16 units), read from the pieces that hold it alone. */
  slice(from: number, to = this.length): string {
    const end = Math.min(to, this.length);
    if (end <= from) return "";
    // The first piece that ends after `from`.
    let low = 0;
    let high = this.#ends.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.#ends[middle] > from) high = middle;
      else low = middle + 1;
    }
    const parts: string[] = [];
    for (let index = low, start = low === 0 ? 0 : this.#ends[low - 1]; start < end; start = this.#ends[index], index += 1) {
      const piece = this.#pieces[index];
      parts.push(start >= from && this.#ends[index] <= end ? piece : piece.slice(Math.max(0, from - start), end - start));
    }
    return parts.length === 1 ? parts[0] : parts.join("");
  }

  /** The whole text, joined once. */
  toString(): string {
    return this.slice(0);
  }
}
