import { describe, expect, it } from "vitest";
import { formatBytes, jsonBytes, utf8Bytes } from "./bytes";
import { overlayFigures, threadOpenSummary, type OverlayInputs } from "./overlay";
import { measuredTranscriptCommands, setMeasuring, storeHook } from "./instance";
import { PerformanceRecorder, type PerformanceDeps } from "./recorder";
import type { TranscriptCommands } from "../chat/transcripts";

/** A recorder on a fake clock: timers run when time moves on; events land in `events`. */
function harness() {
  let now = 0;
  let next = 0;
  const timers = new Map<number, { at: number; run: () => void }>();
  const frames: Array<(time: number) => void> = [];
  const events: Array<{ kind: string; threadId: string | null; payload: Record<string, any> }> = [];
  const deps: PerformanceDeps = {
    now: () => now,
    setTimeout: (run, ms) => (timers.set(++next, { at: now + ms, run }), next),
    clearTimeout: (handle) => void timers.delete(handle as number),
    nextTask: () => Promise.resolve(),
    audit: async (kind, threadId, payload) => void events.push({ kind, threadId, payload: payload as Record<string, any> }),
    snapshot: async () => ({ managedProcessTreeResidentBytes: 5 * 1024 * 1024 }),
    heap: () => ({ usedBytes: null, totalBytes: null, limitBytes: null }),
    frame: (run) => void frames.push(run),
  };
  const settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].run();
    }
    now = end;
    await settle();
  };
  const frame = (at: number) => {
    now = at;
    for (const run of frames.splice(0)) run(at);
  };
  return { recorder: new PerformanceRecorder(deps), events, advance, settle, frame, at: (time: number) => void (now = time) };
}

const history = { messageCount: 4, activityCount: 1, paginated: true, hasMore: false, projectedBytes: 2048 };
const render = { renderedRowCount: 5, timelineDomNodeCount: 40, totalDomNodeCount: 300 };

describe("thread opens", () => {
  it("records a completed open with its milestones, total to the later of paint and runtime ready", async () => {
    const { recorder, events, at, settle } = harness();
    recorder.threadOpenStart("t1", "claude", false, () => ({ bytes: 10, threads: 1 }));
    at(5);
    recorder.shellCommitted("t1");
    // Out of order: the timeline before the history does not count.
    recorder.timelineCommitted("t1");
    at(20);
    recorder.historyHydrated("t1", history);
    recorder.runtimeReady("t1");
    at(30);
    recorder.timelineCommitted("t1");
    at(45);
    recorder.timelinePaint("t1");
    recorder.renderMetrics("t1", render);
    await settle();
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({
      kind: "performance.threadOpen",
      threadId: "t1",
      payload: {
        schemaVersion: 2, provider: "claude", warm: false, outcome: "completed", phase: "",
        durationMs: { shellCommit: 5, historyHydrated: 20, timelineCommit: 30, timelinePaintOpportunity: 45, runtimeReady: 20, total: 45 },
        history: { projectedBytes: 2048, messages: 4, activities: 1, paginated: true, hasMore: false },
        render: { rows: 5, timelineDomNodes: 40, totalDomNodes: 300 },
        longTasks: { supported: false, count: 0 },
        javascriptHeap: { usedBytes: null },
        transcriptCache: { bytes: 10, threads: 1 },
        processMemory: { managedProcessTreeResidentBytes: 5 * 1024 * 1024 },
      },
    });
  });

  it("a new selection before the timeline commits records the first as superseded, without a process snapshot", async () => {
    const { recorder, events, settle } = harness();
    recorder.threadOpenStart("t1", "codex", true);
    recorder.threadOpenStart("t2", "codex", false);
    await settle();
    expect(events.map((event) => [event.threadId, event.payload.outcome, event.payload.phase, event.payload.processMemory])).toEqual([["t1", "superseded", "newSelection", null]]);
  });

  it.each<[string, (recorder: PerformanceRecorder) => void, string]>([
    ["the timeline never committed", (recorder) => recorder.historyHydrated("t1", history), "timelineCommitTimeout"],
    ["no render metrics", (recorder) => {
      recorder.historyHydrated("t1", history);
      recorder.timelineCommitted("t1");
    }, "renderMetricsTimeout"],
    ["the runtime never became ready", (recorder) => {
      recorder.historyHydrated("t1", history);
      recorder.timelineCommitted("t1");
      recorder.renderMetrics("t1", render);
    }, "runtimeReadyTimeout"],
  ])("is abandoned after 30 s when %s", async (_name, steps, phase) => {
    const { recorder, events, advance } = harness();
    recorder.threadOpenStart("t1", "claude", false);
    steps(recorder);
    await advance(29_999);
    expect(events).toHaveLength(0);
    await advance(1);
    expect(events.map((event) => [event.payload.outcome, event.payload.phase])).toEqual([["abandoned", phase]]);
  });

  it("an error ends it with the reason, cut to 80 characters; later milestones of it count for nothing", async () => {
    const { recorder, events, settle } = harness();
    recorder.threadOpenStart("t1", "claude", false);
    recorder.threadOpenError("t1", "x".repeat(100));
    recorder.runtimeReady("t1");
    await settle();
    expect(events).toHaveLength(1);
    expect(events[0].payload.outcome).toBe("error");
    expect(events[0].payload.phase).toHaveLength(80);
  });
});

describe("turns", () => {
  it("records streaming and both writes 2 s after the last write finished; a new write cancels the wait", async () => {
    const { recorder, events, advance, at } = harness();
    recorder.registerProvider("t1", "claude");
    recorder.beginTurn("t1");
    at(10);
    recorder.delta("t1", 5, 10);
    recorder.delta("t1", 7, 12);
    recorder.flush(["t1"], 50, 70);
    recorder.delta("t1", 3, 80);
    recorder.flush(["t1"], 90, 95);
    const first = recorder.beginWrite("t1", "claude", "tail", 100, 100);
    const second = recorder.beginWrite("t1", "claude", "snapshot", 300, 110);
    recorder.completeTurn("t1", "completed", "turn-1");
    first(true, 130);
    await advance(5_000);
    expect(events).toHaveLength(0);
    at(6_000);
    second(false, 6_000);
    await advance(1_999);
    expect(events).toHaveLength(0);
    const third = recorder.beginWrite("t1", "claude", "metadata", 10, 7_999);
    await advance(10);
    third(true, 8_010);
    await advance(1_999);
    expect(events).toHaveLength(0);
    await advance(1);
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({
      kind: "performance.runtimeTurn",
      threadId: "t1",
      payload: {
        schemaVersion: 1, provider: "claude", outcome: "completed",
        streaming: { deltaCalls: 3, deltaCharacters: 15, flushes: 2, queuedFrames: 2, queueToFrameAverageMs: 25, queueToFrameMaximumMs: 40, queueToFrameOverBudget: 1, flushWorkAverageMs: 12.5, flushWorkMaximumMs: 20, flushWorkOverBudget: 1 },
        persistence: { writes: 3, failures: 1, estimatedBytes: 410, durationTotalMs: 5931, durationMaximumMs: 5890, kinds: { snapshot: 1, tail: 1, metadata: 1 } },
      },
    });
  });

  it("averages are null when nothing was counted", async () => {
    const { recorder, events, advance } = harness();
    recorder.beginTurn("t1", "codex");
    recorder.completeTurn("t1", "interrupted");
    await advance(2_000);
    expect(events[0].payload.streaming).toMatchObject({ queueToFrameAverageMs: null, flushWorkAverageMs: null });
  });

  it("measures at most 32 turns: the 33rd finishes the oldest as abandoned (or with its outcome)", async () => {
    const { recorder, events, settle } = harness();
    for (let index = 0; index < 32; index += 1) recorder.beginTurn(`t${index}`, "claude");
    recorder.completeTurn("t0", "completed");
    await settle();
    expect(events).toHaveLength(0);
    recorder.beginTurn("t32", "claude");
    recorder.beginTurn("t33", "claude");
    await settle();
    expect(events.map((event) => [event.threadId, event.payload.outcome])).toEqual([["t0", "completed"], ["t1", "abandoned"]]);
  });
});

describe("the store's hook", () => {
  it("measures turns and writes while measuring is on, and with it off does nothing and writes straight through", async () => {
    for (const on of [true, false]) {
      const { recorder, events, advance } = harness();
      setMeasuring(on);
      try {
        const hook = storeHook(() => "claude", () => recorder);
        const writes: string[] = [];
        const commands = measuredTranscriptCommands({ tailWrite: async () => void writes.push("tail") } as unknown as TranscriptCommands, () => recorder);
        hook.turnStarted?.("t1");
        hook.deltaQueued("t1", 4);
        hook.deltasFlushed(1, ["t1"], 0, 5);
        await commands.tailWrite("claude", { thread: { id: "t1" } } as never, 1, false);
        hook.turnCompleted("t1", "turn-1", "completed");
        await advance(2_000);
        expect(writes).toEqual(["tail"]);
        expect(events.map((event) => [event.kind, event.payload.streaming?.deltaCalls, event.payload.persistence?.writes])).toEqual(on ? [["performance.runtimeTurn", 1, 1]] : []);
      } finally {
        setMeasuring(true);
      }
    }
  });
});

describe("the composer", () => {
  it("records every 32 samples per provider as one event of input-to-frame delays", async () => {
    const { recorder, events, frame, settle } = harness();
    for (let index = 0; index < 31; index += 1) {
      recorder.composerInput("claude", index * 100);
      frame(index * 100 + 8);
    }
    recorder.composerInput("codex", 0);
    frame(4);
    await settle();
    expect(events).toHaveLength(0);
    recorder.composerInput("claude", 5_000);
    frame(5_012.345);
    await settle();
    expect(events).toHaveLength(1);
    expect(events[0].payload).toMatchObject({ schemaVersion: 1, provider: "claude", samples: 32 });
    expect(events[0].payload.inputToFrameMs).toHaveLength(32);
    expect(events[0].payload.inputToFrameMs.at(-1)).toBe(12.35);
  });
});

describe("the launch", () => {
  it("is recorded once, with null for a milestone not seen in time", async () => {
    const { recorder, events, advance, at } = harness();
    at(120);
    recorder.launchMilestone("shellCommit");
    at(140);
    recorder.launchMilestone("paintOpportunity");
    await advance(30_000);
    recorder.launchMilestone("composerMounted");
    await advance(30_000);
    expect(events.map((event) => event.payload)).toEqual([{ schemaVersion: 1, startBoundary: "rendererNavigation", durationMs: { shellCommit: 120, paintOpportunity: 140, composerMounted: null } }]);
  });
});

describe("byte estimates", () => {
  it.each<[string, number]>([
    ["abc", 3],
    ["é", 2],
    ["€", 3],
    ["😀", 4],
    ["\ud800", 3],
    ["", 0],
  ])("%j is %i bytes", (text, bytes) => {
    expect(utf8Bytes(text)).toBe(bytes);
  });

  it("counts a value's JSON text, and formats sizes", () => {
    expect(jsonBytes({ text: "é" })).toBe(13);
    expect(jsonBytes(undefined)).toBe(0);
    expect([formatBytes(1023), formatBytes(1536), formatBytes(3 * 1024 * 1024)]).toEqual(["1023 B", "1.5 KB", "3.0 MB"]);
  });
});

describe("the overlay", () => {
  const inputs = (extra: Partial<OverlayInputs>): OverlayInputs => ({ now: 5_000, hidden: false, frames: [], longTasks: null, events: 0, elapsedMs: 500, heapUsedBytes: null, domNodes: 10, ...extra });
  const frames = (count: number, gap: number) => Array.from({ length: count }, (_, index) => 5_000 - (count - 1 - index) * gap);
  const tone = (figures: ReturnType<typeof overlayFigures>, label: string) => figures.find((figure) => figure.label === label)!;

  it.each<[string, Partial<OverlayInputs>, string, string, string]>([
    ["60 frames", { frames: frames(60, 16) }, "FPS", "60", "ok"],
    ["49 frames", { frames: frames(49, 16) }, "FPS", "49", "warning"],
    ["29 frames", { frames: frames(29, 16) }, "FPS", "29", "bad"],
    ["a hidden page", { hidden: true, frames: frames(5, 16) }, "FPS", "", "ok"],
    ["a 33 ms gap", { frames: [4_000, 4_033] }, "Worst frame", "33 ms", "ok"],
    ["a 34 ms gap", { frames: [4_000, 4_034] }, "Worst frame", "34 ms", "warning"],
    ["a 100 ms gap", { frames: [4_000, 4_100] }, "Worst frame", "100 ms", "bad"],
    ["no long-task support", {}, "Long tasks 5s", "n/a", "ok"],
    ["99 ms of long tasks", { longTasks: { count: 1, totalDurationMs: 99 } }, "Long tasks 5s", "1 · 99 ms", "ok"],
    ["100 ms of long tasks", { longTasks: { count: 2, totalDurationMs: 100 } }, "Long tasks 5s", "2 · 100 ms", "warning"],
    ["400 ms of long tasks", { longTasks: { count: 3, totalDurationMs: 400 } }, "Long tasks 5s", "3 · 400 ms", "bad"],
    ["12 events in half a second", { events: 12 }, "Events/s", "24", "ok"],
    ["no heap figure", {}, "Heap", "n/a", "ok"],
    ["a heap figure", { heapUsedBytes: 3 * 1024 * 1024 }, "Heap", "3.0 MB", "ok"],
  ])("%s", (_name, extra, label, value, expected) => {
    expect(tone(overlayFigures(inputs(extra)), label)).toEqual({ label, value, tone: expected });
  });

  it("summarises a thread open for the Runtime pane, leaving out what it lacks", () => {
    expect(threadOpenSummary({
      provider: "claude", outcome: "completed", durationMs: { timelineCommit: 41.2, runtimeReady: null, total: 88.6 },
      history: { projectedBytes: 2_500 }, transcriptCache: { bytes: 900, threads: 3 }, processMemory: { managedProcessTreeResidentBytes: 52_428_800 },
    })).toBe("claude · timeline 41 ms · ready 89 ms · 2.4 KB · 900 B transcript cache / 3 threads · 50.0 MB managed RSS");
    expect(threadOpenSummary({ provider: "codex", outcome: "superseded", durationMs: {}, history: {}, transcriptCache: null, processMemory: null })).toBe("codex · superseded");
  });
});
