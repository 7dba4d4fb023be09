// The window's part of the performance measurements: the page's launch milestones, the
// milestones of a thread's opening, and the overlay switch.
import { useEffect, useSyncExternalStore } from "react";
import type { ChatModels } from "../features/chat/instances";
import { pagePerformance } from "../features/performance/instance";
import { overlayShown, subscribeOverlay } from "../features/performance/overlay";

/** The shell's first commit and the frame after it. */
export function useLaunchMilestones(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    const recorder = pagePerformance();
    recorder.launchMilestone("shellCommit");
    requestAnimationFrame(() => recorder.launchMilestone("paintOpportunity"));
  }, [enabled]);
}

export const useOverlayShown = (): boolean => useSyncExternalStore(subscribeOverlay, overlayShown);

/** What the conversation store holds of transcripts: their estimated size and how many threads. */
function transcriptCache(models: ChatModels): { bytes: number; threads: number } {
  let bytes = 0;
  let threads = 0;
  for (const task of models.conversations.getState().tasks.values()) {
    if (task.messages.length === 0 && task.activities.length === 0) continue;
    bytes += task.estimatedTranscriptBytes;
    threads += 1;
  }
  return { bytes, threads };
}

/**
 * Measures each thread's opening: it starts when a thread is selected, its history is hydrated
 * and its runtime ready when the open finished loading, its timeline commits in the render that
 * follows, and the next frame gives the paint and the rendered counts.
 */
export function useThreadOpenMeasure(models: ChatModels, enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return undefined;
    const { threads, conversations } = models;
    const recorder = pagePerformance();
    let frame = 0;
    let commit: ReturnType<typeof setTimeout> | undefined;
    const stop = threads.subscribe((state, previous) => {
      const id = state.openThreadId;
      if (id !== previous.openThreadId) {
        cancelAnimationFrame(frame);
        clearTimeout(commit);
        if (id === null) return;
        const record = state.known.get(id) ?? state.list.threads.find((candidate) => candidate.id === id);
        const provider = (record?.modelProvider ?? "unknown").toLowerCase();
        recorder.registerProvider(id, provider);
        const task = conversations.getState().tasks.get(id);
        recorder.threadOpenStart(id, provider, task !== undefined && task.messages.length > 0, () => transcriptCache(models));
        // The shell shows the thread in the commit that follows.
        queueMicrotask(() => requestAnimationFrame(() => recorder.shellCommitted(id)));
        return;
      }
      if (id === null || previous.status === null || state.status !== null) return;
      // The open finished loading (or failed).
      if (state.error !== null && previous.error === null) {
        recorder.threadOpenError(id, "openFailed");
        return;
      }
      const task = conversations.getState().tasks.get(id);
      recorder.historyHydrated(id, {
        projectedBytes: task?.estimatedTranscriptBytes ?? 0,
        messageCount: task?.messages.length ?? 0,
        activityCount: task?.activities.length ?? 0,
        paginated: task?.history?.paginated === true,
        hasMore: task?.history?.hasMore === true,
      });
      recorder.runtimeReady(id);
      // React commits the store's change in the task that follows; the frame after is the
      // timeline's paint opportunity.
      commit = setTimeout(() => {
        recorder.timelineCommitted(id);
        frame = requestAnimationFrame(() => {
          recorder.timelinePaint(id);
          const timeline = document.querySelector(".tl-root");
          recorder.renderMetrics(id, {
            renderedRowCount: document.querySelector(".tl-rows")?.childElementCount ?? 0,
            timelineDomNodeCount: timeline ? timeline.getElementsByTagName("*").length : 0,
            totalDomNodeCount: document.getElementsByTagName("*").length,
          });
        });
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(commit);
      stop();
    };
  }, [models, enabled]);
}
