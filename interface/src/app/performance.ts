// The window's part of the performance measurements: the page's launch milestones, the
// milestones of a thread's opening, and the overlay switch.
import { useEffect, useLayoutEffect, useSyncExternalStore } from "react";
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
 * The shell's part in measuring each thread's opening: it starts when a thread is selected, the
 * shell's commit that shows the thread follows, and the runtime is ready when the open finished
 * loading. The store reports the history's arrival and the timeline its commit and paint.
 */
export function useThreadOpenMeasure(models: ChatModels, enabled: boolean, openThreadId: string | null): void {
  useEffect(() => {
    if (!enabled) return undefined;
    const { threads, conversations } = models;
    const recorder = pagePerformance();
    return threads.subscribe((state, previous) => {
      const id = state.openThreadId;
      if (id !== previous.openThreadId) {
        if (id === null) return;
        const record = state.known.get(id) ?? state.list.threads.find((candidate) => candidate.id === id);
        const provider = (record?.modelProvider ?? "unknown").toLowerCase();
        recorder.registerProvider(id, provider);
        const task = conversations.getState().tasks.get(id);
        recorder.threadOpenStart(id, provider, task !== undefined && task.messages.length > 0, () => transcriptCache(models));
        return;
      }
      if (id === null || previous.status === null || state.status !== null) return;
      // The open finished loading (or failed).
      if (state.error !== null && previous.error === null) recorder.threadOpenError(id, "openFailed");
      else recorder.runtimeReady(id);
    });
  }, [models, enabled]);
  useLayoutEffect(() => {
    if (enabled && openThreadId !== null) pagePerformance().shellCommitted(openThreadId);
  }, [enabled, openThreadId]);
}
