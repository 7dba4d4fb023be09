// How much waiting text a view takes in at one frame, sized by what its last takes cost.
//
// A view that shows a text arriving faster than it can draw it (a model writing without pause)
// takes the text in a part at a time, the rest catching up on the frames after. A fixed part is
// too much on a slow machine (every frame runs long) and too little on a fast one (the view
// trails the text for no reason): the part is sized instead so that taking it costs about a
// target time, from what the takes before it cost.

export interface IntakeLimits {
  /** The page work one take aims at, in milliseconds. */
  targetMs: number;
  /** The fewest characters a take is sized to, however dear the last ones were. */
  min: number;
  /** The most characters a take is sized to, however cheap the last ones were. */
  max: number;
  /** The size before any take was measured. */
  initial: number;
}

export const INTAKE: IntakeLimits = { targetMs: 8, min: 2_048, max: 131_072, initial: 32_768 };

/** Below this a measured time is taken as this: a clock's resolution is no measure of a take. */
const LEAST_MS = 0.1;

export class IntakeBudget {
  readonly #limits: IntakeLimits;
  #size: number;

  constructor(limits: IntakeLimits = INTAKE) {
    this.#limits = limits;
    this.#size = this.#clamp(limits.initial);
  }

  /** How many characters the next take holds at most (a take of whole pieces may pass it by one piece). */
  get size(): number {
    return this.#size;
  }

  /**
   * Notes that taking `taken` characters cost `ms`. A take dearer than the target shrinks the
   * size to what would have met it at that take's cost per character; a cheaper take that used
   * at least half the size grows it towards the same measure, at most doubling it, so that one
   * lucky frame does not size the next far past what was ever tried. A small take that met the
   * target says nothing of a large one: it leaves the size as it is.
   */
  record(taken: number, ms: number): void {
    if (!(taken > 0) || !Number.isFinite(ms)) return;
    const { targetMs } = this.#limits;
    const fitting = (taken * targetMs) / Math.max(ms, LEAST_MS);
    if (ms > targetMs) this.#size = this.#clamp(Math.min(this.#size, fitting));
    else if (taken * 2 >= this.#size) this.#size = this.#clamp(Math.max(this.#size, Math.min(fitting, this.#size * 2)));
  }

  #clamp(size: number): number {
    return Math.round(Math.min(this.#limits.max, Math.max(this.#limits.min, size)));
  }
}
