// The recording panel's level meter: a row of bars that scrolls left, one new bar per update,
// each the smoothed microphone level with a little wobble so speech looks alive.

export const METER_BARS = 30;
export const METER_INTERVAL_MS = 55;

export class LevelMeter {
  #now: () => number;
  #bars: number[] = new Array<number>(METER_BARS).fill(0);
  #smoothed = 0;
  #frames = 0;
  #last = -Infinity;

  constructor(now: () => number) {
    this.#now = now;
  }

  /** One level (0..1) from the microphone; answers whether the bars moved. */
  push(level: number): boolean {
    const at = this.#now();
    if (at - this.#last < METER_INTERVAL_MS) return false;
    this.#last = at;
    this.#smoothed = 0.45 * this.#smoothed + 0.55 * level;
    this.#frames += 1;
    const bar = this.#smoothed * (0.72 + 0.28 * Math.abs(Math.sin(1.93 * this.#frames)));
    this.#bars = [...this.#bars.slice(1), bar];
    return true;
  }

  /** The smoothed level. */
  level(): number {
    return this.#smoothed;
  }

  /** The bars' values, oldest first. */
  bars(): readonly number[] {
    return this.#bars;
  }

  reset(): void {
    this.#bars = new Array<number>(METER_BARS).fill(0);
    this.#smoothed = 0;
    this.#frames = 0;
    this.#last = -Infinity;
  }
}

/** A bar's drawn height as a fraction of the meter's. */
export const barHeight = (value: number): number => 0.1 + 0.9 * Math.max(0, Math.min(1, value));
