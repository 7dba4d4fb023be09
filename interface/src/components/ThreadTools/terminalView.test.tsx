// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { TerminalSessions } from "../../features/terminal/sessions";
import { FLOOD_INTERVAL_MS, LIGHT_THEME, outputPump, pullScheduler, QUICK_PARSE_MS, SLOW_PARSE_MS, syncScrollAreaPerSlice, themeFor, WRITE_SLICE, WRITE_SLICE_MAX } from "./terminalView";

describe("the terminal's colours", () => {
  it.each([
    ["light", LIGHT_THEME.background, LIGHT_THEME.foreground],
    ["dark", "#15171b", "#cbd5df"],
    [null, "#15171b", "#cbd5df"],
  ])("in a %s scheme", (scheme, background, foreground) => {
    const shell = document.createElement("div");
    if (scheme) shell.setAttribute("data-color-scheme", scheme);
    const view = shell.appendChild(document.createElement("div"));
    expect(themeFor(view)).toMatchObject({ background, foreground });
  });
});

describe("output into the emulator", () => {
  function pumped(scrollback = 1_000_000) {
    const sessions = new TerminalSessions({
      call: async () => ({}), uuid: () => "p", settings: () => ({ scrollback, timeoutMinutes: 5 }), shell: () => ({ path: "/bin/bash", name: "bash" }), reportError: () => undefined,
    });
    const written: string[] = [];
    const waiting: Array<() => void> = [];
    let resets = 0;
    const pull = outputPump(sessions, "/p", { reset: () => void (resets += 1), write: (text, parsed) => void (written.push(text), waiting.push(parsed)) });
    const parseOne = () => waiting.shift()!();
    return { sessions, written, waiting, pull, parseOne, resets: () => resets };
  }

  it("hands one bounded slice at a time, the next once the last is parsed, and all of it in order", () => {
    const { sessions, written, waiting, pull, parseOne } = pumped();
    const flood = Array.from({ length: 20_000 }, (_, i) => `${i + 1}\n`).join("");
    sessions.append(flood, "/p", false);
    pull();
    pull();
    expect(written).toHaveLength(1);
    expect(written[0]).toHaveLength(WRITE_SLICE);
    sessions.append("late\n", "/p", false);
    while (waiting.length > 0) parseOne();
    expect(written.every((text) => text.length <= WRITE_SLICE)).toBe(true);
    expect(written.join("")).toBe(`${flood}late\n`);
  });

  it("parses at most one slice a frame: output arriving meanwhile waits, and only what the scrollback holds is parsed", () => {
    const sessions = new TerminalSessions({
      call: async () => ({}), uuid: () => "p", settings: () => ({ scrollback: 100_000, timeoutMinutes: 5 }), shell: () => ({ path: "/bin/bash", name: "bash" }), reportError: () => undefined,
    });
    const written: string[] = [];
    const frames: Array<() => void> = [];
    const pull = outputPump(sessions, "/p", { reset: () => undefined, write: (text, parsed) => void (written.push(text), parsed()) }, (next) => void frames.push(next));
    sessions.append("a".repeat(WRITE_SLICE * 2), "/p", false);
    pull();
    // Parsed at once, the next slice still waits for the frame.
    expect(written).toHaveLength(1);
    expect(frames).toHaveLength(1);
    // A flood arriving before that frame is mostly dropped by the scrollback, never parsed.
    sessions.append("b".repeat(1_000_000), "/p", false);
    while (frames.length > 0) frames.shift()!();
    expect(written.slice(1).join("")).toBe("b".repeat(100_000));
    expect(written.every((text) => text.length <= WRITE_SLICE)).toBe(true);
  });

  it("with a clock, grows the slice while full slices parse quickly and halves it after a slow one", () => {
    const sessions = new TerminalSessions({
      call: async () => ({}), uuid: () => "p", settings: () => ({ scrollback: 500_000, timeoutMinutes: 5 }), shell: () => ({ path: "/bin/bash", name: "bash" }), reportError: () => undefined,
    });
    let clock = 0;
    const costs: number[] = [];
    const written: string[] = [];
    const frames: Array<() => void> = [];
    const pull = outputPump(sessions, "/p", {
      reset: () => undefined,
      write: (text, parsed) => {
        written.push(text);
        clock += costs.shift() ?? QUICK_PARSE_MS;
        parsed();
      },
    }, (next) => void frames.push(next), () => clock);
    sessions.append("a".repeat(500_000), "/p", false);
    // Quick three times, then a slow parse of the largest slice.
    costs.push(QUICK_PARSE_MS, QUICK_PARSE_MS, QUICK_PARSE_MS, SLOW_PARSE_MS + 1);
    pull();
    while (frames.length > 0) frames.shift()!();
    expect(written.map((text) => text.length)).toEqual([WRITE_SLICE, WRITE_SLICE * 2, WRITE_SLICE * 4, WRITE_SLICE_MAX, 500_000 - WRITE_SLICE * 7 - WRITE_SLICE_MAX]);
    expect(written.join("")).toBe("a".repeat(500_000));
    // The short last slice changed nothing; the slow one halved the next.
    sessions.append("b".repeat(300_000), "/p", false);
    pull();
    expect(written.at(-1)).toHaveLength(WRITE_SLICE_MAX / 2);
  });

  it("never splits a surrogate pair between slices", () => {
    const { sessions, written, waiting, pull, parseOne } = pumped();
    const text = `${"a".repeat(WRITE_SLICE - 1)}😀b`;
    sessions.append(text, "/p", false);
    pull();
    while (waiting.length > 0) parseOne();
    expect(written[0].endsWith("a")).toBe(true);
    expect(written.join("")).toBe(text);
  });

  it("skips output the scrollback dropped while the emulator parsed, and starts afresh after a clear", () => {
    const { sessions, written, waiting, pull, parseOne, resets } = pumped(50_000);
    sessions.append("x".repeat(40_000), "/p", false);
    pull();
    sessions.append("y".repeat(200_000), "/p", false);
    parseOne();
    while (waiting.length > 0) parseOne();
    // What is drawn after the first slice is what the scrollback still holds, not 200,000 characters.
    expect(written.slice(1).join("")).toBe("y".repeat(50_000));
    sessions.clear("/p");
    sessions.append("fresh", "/p", false);
    pull();
    expect(resets()).toBe(1);
    expect(written.at(-1)).toBe("fresh");
  });
});

describe("the emulator's scroll area", () => {
  /** An emulator as far as the sync reaches: its viewport's sync, called by line feeds without a position. */
  function emulator() {
    const synced: (number | undefined)[] = [];
    const viewport = {
      owner: "viewport",
      _sync(this: { owner: string }, ydisp?: number) {
        synced.push(this.owner === "viewport" ? ydisp : Number.NaN);
      },
    };
    const frames: (() => void)[] = [];
    const terminal = { _core: { _viewport: viewport } };
    const flush = syncScrollAreaPerSlice(terminal, (run) => void frames.push(run));
    return { synced, frames, flush, lineFeed: () => viewport._sync(), queued: (ydisp?: number) => viewport._sync(ydisp) };
  }

  it("is brought in line once per parsed slice, not per line feed", () => {
    const { synced, frames, flush, lineFeed } = emulator();
    for (let line = 0; line < 4000; line += 1) lineFeed();
    expect(synced).toEqual([]);
    flush();
    expect(synced).toEqual([undefined]);
    // The frame asked for meanwhile finds nothing left to do; a second flush neither.
    frames.shift()!();
    flush();
    expect(synced).toHaveLength(1);
  });

  it("catches up at the next frame after a scroll no slice followed, and passes xterm's own queued syncs on", () => {
    const { synced, frames, lineFeed, queued } = emulator();
    queued(7);
    queued(undefined);
    expect(synced).toEqual([7, undefined]);
    lineFeed();
    lineFeed();
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(synced).toEqual([7, undefined, undefined]);
    lineFeed();
    expect(frames).toHaveLength(1);
  });

  it("leaves an emulator without those internals alone", () => {
    const plain = { _core: {} };
    const flush = syncScrollAreaPerSlice(plain, () => undefined);
    expect(() => flush()).not.toThrow();
    expect(plain).toEqual({ _core: {} });
  });
});

describe("when the view pulls output", () => {
  function scheduled(running = true) {
    let now = 0;
    const frames: (() => void)[] = [];
    const timers: { at: number; run: () => void }[] = [];
    const pulls: number[] = [];
    const state = { running };
    const scheduler = pullScheduler(() => void pulls.push(now), () => state.running, {
      frame: (run) => void frames.push(run),
      later: (run, ms) => void timers.push({ at: now + ms, run }),
      now: () => now,
    });
    const frame = () => frames.shift()!();
    const advance = (ms: number) => {
      now += ms;
      for (const timer of timers.filter((entry) => entry.at <= now)) {
        timers.splice(timers.indexOf(timer), 1);
        timer.run();
      }
    };
    return { scheduler, frames, timers, pulls, state, frame, advance };
  }

  it("pulls at the next frame, once however often output came", () => {
    const { scheduler, frames, pulls, frame } = scheduled();
    scheduler.schedule();
    scheduler.schedule();
    expect(frames).toHaveLength(1);
    frame();
    expect(pulls).toEqual([0]);
    // A slice that was not full: the next output goes at the next frame again.
    scheduler.schedule(false);
    expect(frames).toHaveLength(1);
  });

  it("spaces the slices of a running flood, and catches up at once when the command has ended", () => {
    const { scheduler, frames, timers, pulls, state, frame, advance } = scheduled();
    scheduler.schedule();
    frame();
    advance(20);
    scheduler.schedule(true);
    expect(frames).toHaveLength(0);
    expect(timers.map((timer) => timer.at)).toEqual([FLOOD_INTERVAL_MS]);
    scheduler.schedule();
    advance(FLOOD_INTERVAL_MS - 20);
    frame();
    expect(pulls).toEqual([0, FLOOD_INTERVAL_MS]);
    // A slow slice already took the interval: no wait.
    advance(FLOOD_INTERVAL_MS + 5);
    scheduler.schedule(true);
    expect(frames).toHaveLength(1);
    frame();
    advance(10);
    state.running = false;
    scheduler.schedule(true);
    expect(timers).toHaveLength(0);
    expect(frames).toHaveLength(1);
  });

  it("pulls nothing once cancelled", () => {
    const { scheduler, pulls, frame, advance, timers } = scheduled();
    scheduler.schedule();
    frame();
    scheduler.schedule(true);
    scheduler.cancel();
    advance(FLOOD_INTERVAL_MS);
    expect(timers).toHaveLength(0);
    expect(pulls).toEqual([0]);
    scheduler.schedule();
    expect(pulls).toEqual([0]);
  });
});
