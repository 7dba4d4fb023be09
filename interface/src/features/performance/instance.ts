// The page's one performance recorder, over the real clock, frames, audit log and core snapshot;
// the conversation store's hook and the transcript writes reach it through the adapters here.
import { auditAppend, call } from "../../bridge";
import type { PerformanceRecorder as StoreRecorder } from "../chat/hooks";
import type { TranscriptCommands } from "../chat/transcripts";
import { jsonBytes } from "./bytes";
import { PerformanceRecorder, type Heap, type WriteKind } from "./recorder";

/** WebKitGTK exposes no `performance.memory`; the figures are then null. */
export function scriptHeap(): Heap {
  const memory = (globalThis.performance as unknown as { memory?: { usedJSHeapSize?: number; totalJSHeapSize?: number; jsHeapSizeLimit?: number } } | undefined)?.memory;
  const figure = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  return { usedBytes: figure(memory?.usedJSHeapSize), totalBytes: figure(memory?.totalJSHeapSize), limitBytes: figure(memory?.jsHeapSizeLimit) };
}

/** Whether the web view reports long tasks. */
export function longTasksObservable(): boolean {
  try {
    return typeof PerformanceObserver !== "undefined" && (PerformanceObserver.supportedEntryTypes ?? []).includes("longtask");
  } catch {
    return false;
  }
}

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

let recorder: PerformanceRecorder | null = null;

export function pagePerformance(): PerformanceRecorder {
  if (recorder) return recorder;
  recorder = new PerformanceRecorder({
    now,
    setTimeout: (run, ms) => setTimeout(run, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    nextTask: () => new Promise((resolve) => setTimeout(resolve, 0)),
    audit: (kind, threadId, payload) => auditAppend(kind, payload, threadId),
    snapshot: () => call("performance_snapshot", {}),
    heap: scriptHeap,
    frame: (run) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : setTimeout(() => run(now()), 16)),
  });
  // Long tasks are observed for the page's lifetime, where the web view reports them.
  const supported = longTasksObservable();
  recorder.setLongTasksSupported(supported);
  if (supported) {
    try {
      const page = recorder;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) page.longTask(entry.startTime, entry.duration);
      }).observe({ type: "longtask", buffered: true });
    } catch {
      recorder.setLongTasksSupported(false);
    }
  }
  return recorder;
}

// The interface benchmark compares the page measuring itself with the page measuring nothing
// (each hook then returns at once, as the store's silent recorder does). Nothing else turns
// measuring off.
let measuring = true;
export function setMeasuring(on: boolean): void {
  measuring = on;
}

/** A keystroke in the composer, for its input-to-frame samples. */
export function composerInput(provider: string, time: number): void {
  if (measuring) pagePerformance().composerInput(provider, time);
}

/** The conversation store's hook over a recorder; `providerOf` names a thread's provider. */
export function storeHook(providerOf: (threadId: string) => string | undefined, page: () => PerformanceRecorder = pagePerformance): StoreRecorder {
  return {
    deltaQueued: (threadId, characters) => {
      if (measuring) page().delta(threadId, characters, now());
    },
    deltasFlushed: (_changes, threadIds, start, end) => {
      if (measuring && threadIds && start !== undefined && end !== undefined) page().flush(threadIds, start, end);
    },
    turnCompleted: (threadId, turnId, status) => {
      if (measuring) page().completeTurn(threadId, status, turnId);
    },
    turnStarted: (threadId) => {
      if (measuring) page().beginTurn(threadId, providerOf(threadId));
    },
    historyHydrated: (threadId, history) => {
      if (measuring) page().historyHydrated(threadId, history);
    },
    awaitsTimeline: (threadId) => measuring && page().awaitsTimeline(threadId),
    timelineCommitted: (threadId) => {
      if (measuring) page().timelineCommitted(threadId);
    },
    timelinePainted: (threadId, render) => {
      if (!measuring) return;
      const recorder = page();
      recorder.timelinePaint(threadId);
      recorder.renderMetrics(threadId, render);
    },
  };
}

/** The transcript commands with each write measured. */
export function measuredTranscriptCommands(commands: TranscriptCommands, page: () => PerformanceRecorder = pagePerformance): TranscriptCommands {
  const measured = <T>(threadId: string, provider: string, kind: WriteKind, value: unknown, write: () => Promise<T>): Promise<T> => {
    if (!measuring) return write();
    const started = now();
    let finish: ((ok: boolean, time?: number) => void) | null = null;
    try {
      finish = page().beginWrite(threadId, provider, kind, 0, started);
    } catch {
      finish = null;
    }
    const done = (ok: boolean) => {
      const at = now();
      try {
        page().addWriteBytes(threadId, jsonBytes(value));
      } catch {
        // Measuring never fails the write.
      }
      finish?.(ok, at);
    };
    return write().then(
      (answer) => {
        done(true);
        return answer;
      },
      (error: unknown) => {
        done(false);
        throw error;
      },
    );
  };
  return {
    ...commands,
    snapshotWrite: (provider, value) => measured(value.thread.id, provider, "snapshot", value, () => commands.snapshotWrite(provider, value)),
    tailWrite: (provider, value, generation, seal) => measured(value.thread.id, provider, "tail", value, () => commands.tailWrite(provider, value, generation, seal)),
    metadataWrite: (provider, threadId, thread, session, generation) => measured(threadId, provider, "metadata", thread, () => commands.metadataWrite(provider, threadId, thread, session, generation)),
  };
}
