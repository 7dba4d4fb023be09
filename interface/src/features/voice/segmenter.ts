// Where a live dictation's stretches of speech end: the page decides and asks the core to
// commit, since the service's own turn detection is off.

export const COMMIT_SILENCE_SECONDS = 0.7;
export const COMMIT_MIN_SECONDS = 1.2;
export const COMMIT_MAX_SECONDS = 25;
export const LIVE_QUEUE_LIMIT = 192_000;

export class LiveSegmenter {
  #segment = 0;
  #silence = 0;
  #speech = false;

  /** Adds one chunk; answers whether it closes the stretch (and so commits it). */
  push(seconds: number, loud: boolean): boolean {
    this.#segment += seconds;
    if (loud) {
      this.#silence = 0;
      this.#speech = true;
    } else {
      this.#silence += seconds;
    }
    const pause = this.#speech && this.#silence >= COMMIT_SILENCE_SECONDS - 1e-9 && this.#segment >= COMMIT_MIN_SECONDS - 1e-9;
    if (pause || this.#segment >= COMMIT_MAX_SECONDS - 1e-9) {
      this.#segment = 0;
      this.#silence = 0;
      this.#speech = false;
      return true;
    }
    return false;
  }
}
