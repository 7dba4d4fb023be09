// Removes terminal control sequences from program output, for texts read by agents and for
// lines the page writes itself. It runs as a small state machine so that a sequence split
// across two pieces of output is still removed whole.

type State = "text" | "escape" | "sequence" | "string" | "command";

const ESC = 27;
const BEL = 7;

/** A stripper that keeps its state between pieces of the same output. */
export class ControlStripper {
  #state: State = "text";

  feed(text: string): string {
    let kept = "";
    let start = -1; // the start of a run of kept characters
    const flush = (end: number) => {
      if (start >= 0) kept += text.slice(start, end);
      start = -1;
    };
    for (let index = 0; index < text.length; index += 1) {
      const code = text.charCodeAt(index);
      const keep = this.#step(code);
      if (keep) {
        if (start < 0) start = index;
      } else {
        flush(index);
      }
    }
    flush(text.length);
    return kept;
  }

  /** Takes one code unit; answers whether it is kept. */
  #step(code: number): boolean {
    // Transitions that hold in every state.
    if (code === ESC) return this.#go("escape");
    if (code === 24 || code === 26) return this.#go("text");
    if (code === 155) return this.#go("sequence");
    if (code === 157) return this.#go("command");
    if (code === 144 || code === 159 || code === 158 || code === 152) return this.#go("string");
    if (code === 156) return this.#go("text");
    const inString = this.#state === "string" || this.#state === "command";
    if (inString) {
      if (code === BEL && this.#state === "command") this.#state = "text";
      return false;
    }
    if (code < 32 || code === 127) return code === 9 || code === 10 || code === 13;
    switch (this.#state) {
      case "escape":
        if (code === 91) this.#state = "sequence"; // [
        else if (code === 93) this.#state = "command"; // ]
        else if (code === 80 || code === 95 || code === 94 || code === 88) this.#state = "string"; // P _ ^ X
        else if (code < 32 || code > 47) this.#state = "text"; // 32..47 are intermediates
        return false;
      case "sequence":
        if (code >= 64 && code <= 126) this.#state = "text";
        return false;
      default:
        return (code >= 32 && code <= 126) || code > 159;
    }
  }

  #go(state: State): false {
    this.#state = state;
    return false;
  }
}

/** The text without control sequences. */
export const stripControls = (text: string): string => new ControlStripper().feed(text);
