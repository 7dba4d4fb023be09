// The page's one ticker for timed prompts. A due item is released only when the ticker can
// vouch that it was watching when the time came: the last tick was recent, the item fell due
// after it, it is at most a few seconds overdue, and the wall clock moved as the monotonic clock
// did. A sleeping computer, a changed clock or a closed application never sends a late prompt;
// a busy computer that ran the page's timer a little late still sends it.

export interface TickClock {
  /** Wall-clock time (ms since the epoch). */
  wall: number;
  /** Monotonic time (ms, e.g. `performance.now()`). */
  mono: number;
}

/** The longest gap since the last tick that still counts as watching. */
export const WATCH_GAP_MS = 90_000;
/** How far the two clocks may disagree. */
export const TOLERANCE_MS = 1_000;
/**
 * How late a release may be: a busy computer runs the page's timer late, by more than a second
 * when its cores are all taken; a page that was not watching is told by the clocks and the last tick.
 */
export const LATE_LIMIT_MS = 15_000;
/** The longest sleep between ticks. */
export const LONGEST_WAIT_MS = 60_000;
/** Wake a little after the due time so that it has surely passed. */
export const WAKE_MARGIN_MS = 5;

export type TimedDecision = "wait" | "release" | "miss";

export function timedDecision(deliverAt: number, now: TickClock, last: TickClock | null): TimedDecision {
  if (deliverAt > now.wall) return "wait";
  if (last === null) return "miss";
  const wallStep = now.wall - last.wall;
  const monoStep = now.mono - last.mono;
  const watched = wallStep < WATCH_GAP_MS && deliverAt > last.wall && now.wall - deliverAt <= LATE_LIMIT_MS && Math.abs(wallStep - monoStep) <= TOLERANCE_MS;
  return watched ? "release" : "miss";
}

/** A timed item the ticker looks after: a thread's, or a new conversation's. */
export interface TimedEntry {
  kind: "thread" | "new";
  /** The thread id, or the workspace path of a new conversation. */
  owner: string;
  id: string;
  deliverAt: number;
}

export interface TickerDeps {
  wallNow(): number;
  monoNow(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** Every unreleased, unedited, unmissed timed item. */
  entries(): TimedEntry[];
  release(entry: TimedEntry, wall: number): void;
  miss(entry: TimedEntry, wall: number): void;
}

export class QueueTicker {
  #deps: TickerDeps;
  #last: TickClock | null = null;
  #timer: unknown = null;
  #ticking = false;
  #again = false;
  #disposed = false;

  constructor(deps: TickerDeps) {
    this.#deps = deps;
  }

  /** When the next wake-up is due, as a delay from now (ms); null when none is set. */
  nextDelay: number | null = null;

  tick = (): void => {
    if (this.#disposed) return;
    // A release drains a queue, which changes it, which asks for a tick: run it after this one.
    if (this.#ticking) {
      this.#again = true;
      return;
    }
    this.#ticking = true;
    try {
      do {
        this.#again = false;
        this.#pass();
      } while (this.#again);
    } finally {
      this.#ticking = false;
    }
    this.#schedule();
  };

  #pass(): void {
    const deps = this.#deps;
    const now = { wall: deps.wallNow(), mono: deps.monoNow() };
    for (const entry of deps.entries()) {
      const decision = timedDecision(entry.deliverAt, now, this.#last);
      if (decision === "release") deps.release(entry, now.wall);
      else if (decision === "miss") deps.miss(entry, now.wall);
    }
    this.#last = now;
  }

  #schedule(): void {
    const deps = this.#deps;
    if (this.#timer !== null) deps.clearTimer(this.#timer);
    this.#timer = null;
    const wall = deps.wallNow();
    let delay = LONGEST_WAIT_MS;
    for (const entry of deps.entries()) delay = Math.min(delay, Math.max(0, entry.deliverAt - wall + WAKE_MARGIN_MS));
    this.nextDelay = delay;
    this.#timer = deps.setTimer(() => {
      this.#timer = null;
      this.tick();
    }, delay);
  }

  /** Clears the pending wake-up; the next tick sets one again. */
  stop(): void {
    if (this.#timer !== null) this.#deps.clearTimer(this.#timer);
    this.#timer = null;
  }

  dispose(): void {
    this.#disposed = true;
    if (this.#timer !== null) this.#deps.clearTimer(this.#timer);
    this.#timer = null;
  }
}

/** Ticks on the page events that may follow a missed timer: visible again, focus, page show, back online. */
export function installTickerEvents(ticker: QueueTicker, target: Pick<Window, "addEventListener" | "removeEventListener">, page: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">): () => void {
  const visible = () => {
    if (page.visibilityState === "visible") ticker.tick();
  };
  const tick = () => ticker.tick();
  page.addEventListener("visibilitychange", visible);
  for (const name of ["focus", "pageshow", "online"] as const) target.addEventListener(name, tick);
  return () => {
    page.removeEventListener("visibilitychange", visible);
    for (const name of ["focus", "pageshow", "online"] as const) target.removeEventListener(name, tick);
  };
}
