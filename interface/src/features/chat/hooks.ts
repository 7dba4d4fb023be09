// What the conversation store hands to neighbouring models that arrive later: the usage
// ledger, the performance recorder, stored turn durations and recorded agent questions.
// Each has a working default here, and its own model replaces it without changes to the store.
import type { ThreadMessage } from "./types";

export interface UsageLedger {
  /** The thread's record after the provider reported its cumulative usage. */
  setCumulative(threadId: string, previous: unknown | null, cumulative: unknown, turnId?: string): unknown;
  /** The thread's record after one usage delta; `eventId` names the report, so a repeat counts once. */
  addDelta(threadId: string, previous: unknown | null, delta: unknown, turnId?: string, eventId?: string): unknown;
}

export interface PerformanceRecorder {
  deltaQueued(threadId: string, characters: number): void;
  /** One flush of the buffered deltas: the threads it changed and when its work began and ended. */
  deltasFlushed(changes: number, threadIds?: readonly string[], start?: number, end?: number): void;
  turnCompleted(threadId: string, turnId: string | undefined, status: string): void;
  /** A thread began working on a turn. */
  turnStarted?(threadId: string): void;
  /** A thread's saved history was taken into the store (its opening is measured from here on). */
  historyHydrated?(threadId: string, history: HydratedHistory): void;
  /** Whether the opening of this thread waits for its timeline to show the history. */
  awaitsTimeline?(threadId: string): boolean;
  /** The timeline committed a render of the thread's history. */
  timelineCommitted?(threadId: string): void;
  /** The frame after that commit, with what the timeline drew. */
  timelinePainted?(threadId: string, render: TimelineRender): void;
}

export interface HydratedHistory {
  projectedBytes: number;
  messageCount: number;
  activityCount: number;
  paginated: boolean;
  hasMore: boolean;
}

export interface TimelineRender {
  renderedRowCount: number;
  timelineDomNodeCount: number;
  totalDomNodeCount: number;
}

export interface TurnDurationStore {
  read(threadId: string): ReadonlyMap<string, number>;
  write(threadId: string, turnId: string, durationMs: number): void;
  forget(threadId: string): void;
}

/**
 * The queued-prompt operations; the queue's own model supplies them. Each changes the
 * thread's list through `update`, which saves it and counts the change.
 */
export interface QueueOperations {
  enqueueTurn(update: QueueUpdate, threadId: string, turn: QueuedTurnRecord): void;
  releaseTimedTurns(update: QueueUpdate, now: number): void;
  markTimedTurnsMissed(update: QueueUpdate, now: number): void;
  releaseTimedTurnNow(update: QueueUpdate, threadId: string, turnId: string): void;
  rescheduleQueuedTurn(update: QueueUpdate, threadId: string, turnId: string, at: number): void;
  beginQueuedTurnEdit(update: QueueUpdate, threadId: string, turnId: string): void;
  finishQueuedTurnEdit(update: QueueUpdate, threadId: string, turnId: string, text: string | null): void;
  setQueuedTurnStatus(update: QueueUpdate, threadId: string, turnId: string, status: string): void;
  removeQueuedTurn(update: QueueUpdate, threadId: string, turnId: string): void;
  /** A thread's stored list as it reads back after a reload; kept as stored without it. */
  restoreQueuedTurns?(turns: readonly unknown[], threadId: string, now: number): QueuedTurnRecord[];
}

export type QueuedTurnRecord = { id: string } & Record<string, unknown>;
export type QueueUpdate = (threadId: string, change: (turns: QueuedTurnRecord[]) => QueuedTurnRecord[]) => void;

export const noQueueOperations: QueueOperations = {
  enqueueTurn: () => undefined,
  releaseTimedTurns: () => undefined,
  markTimedTurnsMissed: () => undefined,
  releaseTimedTurnNow: () => undefined,
  rescheduleQueuedTurn: () => undefined,
  beginQueuedTurnEdit: () => undefined,
  finishQueuedTurnEdit: () => undefined,
  setQueuedTurnStatus: () => undefined,
  removeQueuedTurn: () => undefined,
};

export interface StoreHooks {
  queue: QueueOperations;
  usage: UsageLedger;
  performance: PerformanceRecorder;
  turnDurations: TurnDurationStore;
  /** Non-blocking agent questions recorded for a thread, as messages to show. */
  recordedQuestions(threadId: string): ThreadMessage[];
  /** The thread's queued prompts as stored. */
  storedQueuedTurns(threadId: string): Array<{ id: string } & Record<string, unknown>>;
  /** Saves the thread's queued prompts. */
  writeQueuedTurns(threadId: string, turns: ReadonlyArray<{ id: string } & Record<string, unknown>>): void;
  /** Forgets the Cursor session ownership chain of a removed thread. */
  forgetCursorOwnership(threadId: string): void;
}

function addNumbers(previous: unknown, delta: unknown): unknown {
  if (typeof delta === "number") return (typeof previous === "number" ? previous : 0) + delta;
  if (typeof delta !== "object" || delta === null || Array.isArray(delta)) return delta;
  const base = typeof previous === "object" && previous !== null && !Array.isArray(previous) ? (previous as Record<string, unknown>) : {};
  const sum: Record<string, unknown> = { ...base };
  for (const [key, value] of Object.entries(delta)) {
    // A context reading replaces the last one; a partial reading keeps the sum partial.
    if (key === "context") sum[key] = value;
    else if (key === "tokenAvailability") sum[key] = base[key] === undefined || base[key] === value ? value : "partial";
    else sum[key] = addNumbers(base[key], value);
  }
  return sum;
}

/** Until the usage ledger exists: the cumulative figure as reported, deltas added up. */
export const plainUsageLedger: UsageLedger = {
  setCumulative: (_threadId, _previous, cumulative) => cumulative,
  addDelta: (_threadId, previous, delta) => addNumbers(previous, delta),
};

export const silentPerformance: PerformanceRecorder = {
  deltaQueued: () => undefined,
  deltasFlushed: () => undefined,
  turnCompleted: () => undefined,
};

/** Turn durations kept in memory, newest last, 200 threads and 200 turns each. */
export class MemoryTurnDurations implements TurnDurationStore {
  protected threads = new Map<string, Map<string, number>>();

  read(threadId: string): ReadonlyMap<string, number> {
    return this.threads.get(threadId) ?? new Map();
  }

  write(threadId: string, turnId: string, durationMs: number): void {
    const turns = new Map(this.threads.get(threadId) ?? []);
    turns.delete(turnId);
    turns.set(turnId, Math.max(0, Math.round(durationMs)));
    while (turns.size > 200) turns.delete(turns.keys().next().value as string);
    this.threads.delete(threadId);
    this.threads.set(threadId, turns);
    while (this.threads.size > 200) this.threads.delete(this.threads.keys().next().value as string);
    this.changed();
  }

  forget(threadId: string): void {
    if (this.threads.delete(threadId)) this.changed();
  }

  protected changed(): void {}
}

export function defaultHooks(): StoreHooks {
  return {
    queue: noQueueOperations,
    usage: plainUsageLedger,
    performance: silentPerformance,
    turnDurations: new MemoryTurnDurations(),
    recordedQuestions: () => [],
    storedQueuedTurns: () => [],
    writeQueuedTurns: () => undefined,
    forgetCursorOwnership: () => undefined,
  };
}
