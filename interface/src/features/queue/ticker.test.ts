import { describe, expect, it } from "vitest";
import { QueueTicker, timedDecision, type TickClock, type TimedEntry } from "./ticker";

const T = 1_800_000_000_000;

describe("timed release", () => {
  // [name, deliverAt, now, last tick]
  it.each<[string, number, TickClock, TickClock | null, string]>([
    ["not yet due", T + 1, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 70_000 }, "wait"],
    ["due now", T, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 70_000 }, "release"],
    ["1 s overdue", T - 1_000, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 70_000 }, "release"],
    ["1.1 s overdue: a busy computer ran the timer late", T - 1_100, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 70_000 }, "release"],
    ["15 s overdue", T - 15_000, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 70_000 }, "release"],
    ["15.1 s overdue", T - 15_100, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 70_000 }, "miss"],
    ["last tick 89 s ago", T, { wall: T, mono: 189_000 }, { wall: T - 89_000, mono: 100_000 }, "release"],
    ["last tick 91 s ago", T, { wall: T, mono: 191_000 }, { wall: T - 91_000, mono: 100_000 }, "miss"],
    ["due before the last tick", T - 500, { wall: T, mono: 100_000 }, { wall: T - 400, mono: 99_600 }, "miss"],
    ["the wall clock jumped ahead of the monotonic clock", T, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 75_000 }, "miss"],
    ["clocks disagree by exactly 1 s", T, { wall: T, mono: 100_000 }, { wall: T - 30_000, mono: 71_000 }, "release"],
    ["a sleep: the monotonic clock stood still", T, { wall: T, mono: 100_100 }, { wall: T - 60_000, mono: 100_000 }, "miss"],
    ["no tick before (the page just started)", T, { wall: T, mono: 100 }, null, "miss"],
  ])("%s", (_name, deliverAt, now, last, expected) => {
    expect(timedDecision(deliverAt, now, last)).toBe(expected);
  });
});

function fakeTicker(entries: TimedEntry[]) {
  const clock = { wall: T, mono: 0 };
  const timers: Array<{ run: () => void; at: number; id: number }> = [];
  let next = 0;
  const released: string[] = [];
  const missed: string[] = [];
  const ticker = new QueueTicker({
    wallNow: () => clock.wall,
    monoNow: () => clock.mono,
    setTimer: (run, ms) => {
      timers.push({ run, at: clock.mono + ms, id: ++next });
      return next;
    },
    clearTimer: (id) => {
      const index = timers.findIndex((timer) => timer.id === id);
      if (index >= 0) timers.splice(index, 1);
    },
    entries: () => entries.filter((entry) => !released.includes(entry.id) && !missed.includes(entry.id)),
    release: (entry) => released.push(entry.id),
    miss: (entry) => missed.push(entry.id),
  });
  /** Lets time pass as the computer would: both clocks, firing timers when they fall due. */
  const advance = (ms: number, wallExtra = 0) => {
    const end = clock.mono + ms;
    for (;;) {
      const due = timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers.splice(timers.indexOf(due), 1);
      clock.wall += due.at - clock.mono;
      clock.mono = due.at;
      due.run();
    }
    clock.wall += end - clock.mono + wallExtra;
    clock.mono = end;
  };
  return { ticker, clock, timers, released, missed, advance };
}

describe("the ticker", () => {
  it("wakes at the due time (plus 5 ms) and releases the item", () => {
    const t = fakeTicker([{ kind: "thread", owner: "th", id: "a", deliverAt: T + 20_000 }]);
    t.ticker.tick();
    expect(t.ticker.nextDelay).toBe(20_005);
    t.advance(20_005);
    expect(t.released).toEqual(["a"]);
    expect(t.missed).toEqual([]);
  });

  it("never sleeps more than 60 s, so a far item is still watched when it falls due", () => {
    const t = fakeTicker([{ kind: "new", owner: "/w", id: "far", deliverAt: T + 5 * 60_000 }]);
    t.ticker.tick();
    expect(t.ticker.nextDelay).toBe(60_000);
    t.advance(5 * 60_000 + 5);
    expect(t.released).toEqual(["far"]);
  });

  it("misses an item that fell due while the computer slept", () => {
    const t = fakeTicker([{ kind: "thread", owner: "th", id: "a", deliverAt: T + 30_000 }]);
    t.ticker.tick();
    // Asleep for ten minutes: the wall clock moves, the timers and the monotonic clock do not.
    t.clock.wall += 10 * 60_000;
    t.ticker.tick();
    expect(t.missed).toEqual(["a"]);
    expect(t.released).toEqual([]);
  });

  it("a tick asked for during a pass runs after it", () => {
    const entries: TimedEntry[] = [{ kind: "thread", owner: "th", id: "a", deliverAt: T + 1_000 }];
    const t = fakeTicker(entries);
    let inner = 0;
    const ticker = new QueueTicker({
      wallNow: () => t.clock.wall,
      monoNow: () => t.clock.mono,
      setTimer: () => 1,
      clearTimer: () => undefined,
      entries: () => (inner === 0 ? entries : []),
      release: () => {
        inner += 1;
        ticker.tick();
      },
      miss: () => undefined,
    });
    ticker.tick();
    t.clock.wall += 1_000;
    t.clock.mono += 1_000;
    ticker.tick();
    expect(inner).toBe(1);
  });
});
