import { describe, expect, it } from "vitest";
import { TranscriptSaveScheduler, type SchedulerTimers } from "./transcriptScheduler";

class ManualClock implements SchedulerTimers {
  time = 0;
  #timers: Array<{ at: number; run: () => void; id: number }> = [];
  #ids = 0;
  now = () => this.time;
  set = (run: () => void, ms: number) => {
    const id = ++this.#ids;
    this.#timers.push({ at: this.time + ms, run, id });
    return id;
  };
  clear = (id: unknown) => {
    this.#timers = this.#timers.filter((timer) => timer.id !== id);
  };
  /** Moves the clock on, firing due timers in time order and letting their saves settle. */
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      const due = this.#timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.#timers = this.#timers.filter((timer) => timer !== due);
      this.time = Math.max(this.time, due.at);
      due.run();
    }
    this.time = end;
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

function harness(save: (threadId: string) => Promise<boolean> = async () => true) {
  const clock = new ManualClock();
  const saves: number[] = [];
  const dirty = new Map<string, boolean>();
  const reports: string[] = [];
  const scheduler = new TranscriptSaveScheduler({
    save: async (threadId) => {
      saves.push(clock.time);
      return save(threadId);
    },
    setDirty: (threadId, value) => dirty.set(threadId, value),
    report: (message) => reports.push(message),
    timers: clock,
  });
  return { clock, saves, dirty, reports, scheduler };
}

describe("transcript save scheduler", () => {
  it("saves ten quick changes once, 900 ms after the last", async () => {
    const { clock, saves, dirty, scheduler } = harness();
    for (let index = 0; index < 10; index += 1) {
      scheduler.schedule("t");
      await clock.advance(80);
    }
    await clock.advance(2000);
    expect(saves).toEqual([720 + 900]);
    expect(dirty.get("t")).toBe(false);
    expect(scheduler.pending()).toEqual([]);
  });

  it("saves a long stream at least every 5 s", async () => {
    const { clock, saves, scheduler } = harness();
    for (let elapsed = 0; elapsed < 20_000; elapsed += 100) {
      scheduler.schedule("t");
      await clock.advance(100);
    }
    await clock.advance(1000);
    expect(saves.length).toBeGreaterThanOrEqual(4);
    const gaps = [saves[0], ...saves.slice(1).map((at, index) => at - saves[index])];
    expect(Math.max(...gaps)).toBeLessThanOrEqual(5000);
  });

  it("retries with back-off, gives up after three failures and tries again on the next change", async () => {
    let fail = true;
    const { clock, saves, reports, scheduler, dirty } = harness(async () => {
      if (fail) throw new Error("disk full");
      return true;
    });
    scheduler.schedule("t");
    await clock.advance(20_000);
    expect(saves).toEqual([900, 900 + 1800, 900 + 1800 + 3600]);
    expect(reports).toEqual(Array(3).fill("Transcript save failed: disk full"));
    expect(dirty.get("t")).toBe(true);
    fail = false;
    scheduler.schedule("t");
    await clock.advance(4999);
    expect(saves).toHaveLength(3);
    await clock.advance(1);
    expect(saves).toHaveLength(4);
    expect(dirty.get("t")).toBe(false);
  });

  it("fails a thread that cannot be saved with its sentence", async () => {
    const { scheduler } = harness(async () => false);
    await expect(scheduler.flush("t9")).rejects.toThrow("Transcript t9 is not available to save");
  });

  it("flushes everything on close and joins the failures", async () => {
    const { scheduler, saves } = harness(async (threadId) => {
      if (threadId === "bad") throw new Error("disk full");
      return true;
    });
    scheduler.schedule("a");
    scheduler.schedule("bad");
    scheduler.schedule("b");
    await expect(scheduler.flushAll()).rejects.toThrow(/^disk full$/);
    expect(scheduler.pending()).toEqual(["bad"]);
    expect(saves.length).toBe(5);
  });

  it("waits for a running save and saves again when changes came meanwhile", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let calls = 0;
    const { scheduler, clock } = harness(async () => {
      calls += 1;
      if (calls === 1) await gate;
      return true;
    });
    scheduler.schedule("t");
    await clock.advance(900);
    scheduler.schedule("t");
    const flushing = scheduler.flush("t");
    release();
    await flushing;
    expect(calls).toBe(2);
    expect(scheduler.pending()).toEqual([]);
  });
});
