// When transcripts are saved: 900 ms after the last change and at most 5 s after the first,
// one save per thread at a time, automatic retries with back-off, and the flush on close.
import { errorText } from "../../bridge/errors";

const QUIET_MS = 900;
const LONGEST_WAIT_MS = 5_000;
const AUTOMATIC_FAILURE_LIMIT = 3;

export interface SchedulerTimers {
  now(): number;
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: SchedulerTimers = {
  now: () => Date.now(),
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface SchedulerOptions {
  /** Saves the thread's current transcript; false when the thread cannot be saved. */
  save(threadId: string): Promise<boolean>;
  setDirty(threadId: string, dirty: boolean): void;
  report(message: string): void;
  timers?: SchedulerTimers;
}

interface Entry {
  revision: number;
  firstChange: number;
  lastChange: number;
  timer: unknown | null;
  retrying: boolean;
  running: Promise<void> | null;
  runningRevision: number;
  failures: number;
}

export class TranscriptSaveScheduler {
  #entries = new Map<string, Entry>();
  #timers: SchedulerTimers;

  constructor(private readonly options: SchedulerOptions) {
    this.#timers = options.timers ?? realTimers;
  }

  pending(): string[] {
    return [...this.#entries.keys()];
  }

  /** A change of the thread's transcript. */
  schedule(threadId: string): void {
    const now = this.#timers.now();
    let entry = this.#entries.get(threadId);
    if (!entry) {
      entry = { revision: 0, firstChange: now, lastChange: now, timer: null, retrying: false, running: null, runningRevision: 0, failures: 0 };
      this.#entries.set(threadId, entry);
    }
    entry.revision += 1;
    entry.lastChange = now;
    this.options.setDirty(threadId, true);
    if (entry.running || entry.timer !== null) return;
    if (entry.failures >= AUTOMATIC_FAILURE_LIMIT) {
      // Saving gave up for now; a new change tries again at the longest back-off.
      this.#arm(threadId, entry, LONGEST_WAIT_MS, true);
      return;
    }
    this.#arm(threadId, entry, this.#dueIn(entry, now), false);
  }

  #dueIn(entry: Entry, now: number): number {
    return Math.max(0, Math.min(entry.lastChange + QUIET_MS, entry.firstChange + LONGEST_WAIT_MS) - now);
  }

  #arm(threadId: string, entry: Entry, ms: number, retrying: boolean): void {
    entry.retrying = retrying;
    entry.timer = this.#timers.set(() => {
      entry.timer = null;
      if (this.#entries.get(threadId) !== entry) return;
      if (!retrying) {
        // Changes since the timer was set only moved the last change time.
        const left = this.#dueIn(entry, this.#timers.now());
        if (left > 0) {
          this.#arm(threadId, entry, left, false);
          return;
        }
      }
      void this.#run(threadId, entry, true).catch(() => undefined);
    }, ms);
  }

  #run(threadId: string, entry: Entry, automatic: boolean): Promise<void> {
    const revision = entry.revision;
    entry.runningRevision = revision;
    const running = (async () => {
      try {
        const saved = await this.options.save(threadId);
        if (!saved) throw new Error(`Transcript ${threadId} is not available to save`);
      } catch (error) {
        if (automatic) {
          entry.failures += 1;
          this.options.report(`Transcript save failed: ${errorText(error, "Unknown error")}`);
          if (entry.failures < AUTOMATIC_FAILURE_LIMIT && entry.timer === null && this.#entries.get(threadId) === entry) {
            this.#arm(threadId, entry, Math.min(QUIET_MS * 2 ** entry.failures, LONGEST_WAIT_MS), true);
          }
        }
        throw error;
      } finally {
        entry.running = null;
      }
      entry.failures = 0;
      if (this.#entries.get(threadId) !== entry) return;
      if (entry.revision === revision) {
        if (entry.timer !== null) this.#timers.clear(entry.timer);
        this.#entries.delete(threadId);
        this.options.setDirty(threadId, false);
        return;
      }
      const now = this.#timers.now();
      entry.firstChange = now;
      entry.lastChange = now;
      if (entry.timer === null) this.#arm(threadId, entry, QUIET_MS, false);
    })();
    entry.running = running;
    return running;
  }

  /** Saves the thread now, after a save already running. */
  async flush(threadId: string): Promise<void> {
    if (!this.#entries.has(threadId)) this.schedule(threadId);
    for (;;) {
      const entry = this.#entries.get(threadId);
      if (!entry) return;
      if (entry.running) {
        const covers = entry.runningRevision === entry.revision;
        await entry.running.catch(() => undefined);
        if (covers && !this.#entries.has(threadId)) return;
        continue;
      }
      if (entry.timer !== null) {
        this.#timers.clear(entry.timer);
        entry.timer = null;
      }
      await this.#run(threadId, entry, false);
      return;
    }
  }

  /** Saves every pending thread, in up to three passes. */
  async flushAll(): Promise<void> {
    const errors = new Map<string, string>();
    for (let pass = 0; pass < 3 && this.#entries.size > 0; pass += 1) {
      for (const threadId of [...this.#entries.keys()]) {
        try {
          await this.flush(threadId);
          errors.delete(threadId);
        } catch (error) {
          errors.set(threadId, errorText(error, "Unknown error"));
        }
      }
    }
    if (errors.size > 0) throw new Error([...errors.values()].join("; "));
    if (this.#entries.size > 0) throw new Error("Messages are still arriving. Stop active runs and retry closing to save them all.");
  }

  cancel(threadId: string): void {
    const entry = this.#entries.get(threadId);
    if (!entry) return;
    if (entry.timer !== null) this.#timers.clear(entry.timer);
    this.#entries.delete(threadId);
  }

  dispose(): void {
    for (const threadId of [...this.#entries.keys()]) this.cancel(threadId);
  }
}
