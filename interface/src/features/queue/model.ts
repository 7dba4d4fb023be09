// Queued and timed prompts of a thread: the item records, their order, how they read back
// after a reload, and the list operations the conversation store runs through its hooks.
import { isPlainRecord } from "../../base/text";
import type { QueueOperations, QueuedTurnRecord, QueueUpdate } from "../chat/hooks";

export type QueuedStatus = "queued" | "sending" | "failed";

export interface QueuedAttachment {
  path: string;
  name: string;
  kind: "file" | "image";
}

export interface QueuedTurn {
  id: string;
  threadId: string;
  text: string;
  attachments: QueuedAttachment[];
  createdAt: number;
  status: QueuedStatus;
  error?: string;
  editing?: boolean;
  resolveSkillMentions?: boolean;
  skillInvocationText?: string;
  deliverAt?: number;
  releasedAt?: number;
  missedAt?: number;
  /** Set (and saved) just before the provider is asked to start the item. */
  dispatchedAt?: number;
  /** The one retry after "Claude is already working in this thread" was used. */
  retriedBusy?: boolean;
}

/** The latest delivery time a timed item may carry. */
export const LATEST_DELIVERY = 8.64e15;
export const POSSIBLY_DELIVERED =
  "This prompt may already have been delivered before Tavrin Zedi closed or reloaded. Check the conversation before retrying it.";
export const QUEUED_STATUS = "Message queued for the next turn";

export const validDeliverAt = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value > 0 && value <= LATEST_DELIVERY;

const isTime = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0;

function attachmentsOf(value: unknown): QueuedAttachment[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) => {
    if (!isPlainRecord(item) || typeof item.path !== "string" || (item.kind !== "file" && item.kind !== "image")) return [];
    return [{ path: item.path, name: typeof item.name === "string" ? item.name : item.path, kind: item.kind }];
  });
}

export function newQueuedTurn(
  threadId: string,
  text: string,
  options: { id: string; now: number; attachments?: readonly QueuedAttachment[]; deliverAt?: number; resolveSkillMentions?: boolean; skillInvocationText?: string },
): QueuedTurn {
  return {
    id: options.id,
    threadId,
    text,
    attachments: [...(options.attachments ?? [])],
    createdAt: options.now,
    status: "queued",
    ...(options.deliverAt !== undefined ? { deliverAt: options.deliverAt } : {}),
    ...(options.resolveSkillMentions === false ? { resolveSkillMentions: false } : {}),
    ...(options.skillInvocationText ? { skillInvocationText: options.skillInvocationText } : {}),
  };
}

/**
 * A stored item as it reads back after a reload or restart; null when it is not a usable item.
 * "sending" lives in memory only, so it reads "queued"; an item that had been released or was
 * being sent is marked missed, and an item whose start had reached the provider call may have
 * been delivered: it fails and is never sent by itself.
 */
export function restoredQueuedTurn(raw: unknown, threadId: string, now: number): QueuedTurn | null {
  if (!isPlainRecord(raw) || typeof raw.id !== "string" || typeof raw.text !== "string" || raw.text.trim() === "") return null;
  const timed = validDeliverAt(raw.deliverAt);
  const item: QueuedTurn = {
    id: raw.id,
    threadId,
    text: raw.text,
    attachments: attachmentsOf(raw.attachments),
    createdAt: isTime(raw.createdAt) ? raw.createdAt : now,
    status: raw.status === "failed" ? "failed" : "queued",
    ...(typeof raw.error === "string" && raw.status === "failed" ? { error: raw.error } : {}),
    ...(raw.resolveSkillMentions === false ? { resolveSkillMentions: false } : {}),
    ...(typeof raw.skillInvocationText === "string" && raw.skillInvocationText ? { skillInvocationText: raw.skillInvocationText } : {}),
    ...(timed ? { deliverAt: raw.deliverAt as number } : {}),
    ...(timed && isTime(raw.missedAt) ? { missedAt: raw.missedAt } : {}),
  };
  if (isTime(raw.dispatchedAt) && item.status !== "failed") {
    item.status = "failed";
    item.error = POSSIBLY_DELIVERED;
  }
  if (timed && item.missedAt === undefined && (isTime(raw.releasedAt) || raw.status === "sending" || isTime(raw.dispatchedAt))) item.missedAt = now;
  return item;
}

/** A thread's stored list as it reads back; ids already taken by another thread are dropped. */
export function restoredQueue(raw: readonly unknown[], threadId: string, now: number, seen: Set<string> = new Set()): QueuedTurn[] {
  const items: QueuedTurn[] = [];
  for (const entry of raw) {
    const item = restoredQueuedTurn(entry, threadId, now);
    if (!item || seen.has(item.id)) continue;
    seen.add(item.id);
    items.push(item);
  }
  return items;
}

export const isTimed = (item: QueuedTurn) => item.deliverAt !== undefined;
/** Timed items not yet in the queue (waiting for their time, or missed). */
export const isWaiting = (item: QueuedTurn) => isTimed(item) && item.releasedAt === undefined;

/**
 * The thread's runnable items in the order they run: arrival order, or once a released timed
 * item is present, by release (creation for untimed ones), ties in arrival order.
 */
export function runnableTurns(items: readonly QueuedTurn[]): QueuedTurn[] {
  const runnable = items.filter((item) => !isWaiting(item));
  if (!runnable.some((item) => item.releasedAt !== undefined)) return runnable;
  return runnable
    .map((item, index) => ({ item, index }))
    .sort((a, b) => (a.item.releasedAt ?? a.item.createdAt) - (b.item.releasedAt ?? b.item.createdAt) || a.index - b.index)
    .map(({ item }) => item);
}

/** Timed items not yet released, by delivery time then creation. */
export function waitingTurns(items: readonly QueuedTurn[]): QueuedTurn[] {
  return items.filter(isWaiting).sort((a, b) => a.deliverAt! - b.deliverAt! || a.createdAt - b.createdAt);
}

export type TimedState = "scheduled" | "due" | "missed";
export function timedState(item: QueuedTurn, now: number): TimedState {
  if (item.missedAt !== undefined) return "missed";
  return item.deliverAt! <= now ? "due" : "scheduled";
}

/** Whether items of the queue wait to run after the active turn (untimed or released). */
export const hasRunnable = (items: readonly QueuedTurn[]) => items.some((item) => !isWaiting(item));

// ----- list changes -----

const asItems = (turns: QueuedTurnRecord[]) => turns as unknown as QueuedTurn[];
const asRecords = (items: QueuedTurn[]) => items as unknown as QueuedTurnRecord[];

function changeItem(update: QueueUpdate, threadId: string, turnId: string, change: (item: QueuedTurn) => QueuedTurn | null): void {
  update(threadId, (turns) => {
    const items = asItems(turns);
    const index = items.findIndex((item) => item.id === turnId);
    if (index < 0) return turns;
    const next = change(items[index]);
    if (next === items[index]) return turns;
    const copy = items.slice();
    if (next === null) copy.splice(index, 1);
    else copy[index] = next;
    return asRecords(copy);
  });
}

const withoutKeys = (item: QueuedTurn, ...keys: Array<keyof QueuedTurn>): QueuedTurn => {
  const copy = { ...item };
  for (const key of keys) delete copy[key];
  return copy;
};

/** Releases the item at `now` (a timed item joins the queue; its release time keeps the order). */
export function released(item: QueuedTurn, at: number): QueuedTurn {
  return { ...withoutKeys(item, "missedAt"), releasedAt: at };
}

/** The item is paused while the user edits it (not while it is being sent). */
export function editBegun<T extends { status: QueuedStatus; editing?: boolean }>(item: T): T {
  return item.status === "sending" ? item : { ...item, editing: true };
}

/**
 * The edit ends: `text` null cancels it; a blank text is refused (the item stays in edit); a
 * changed text no longer carries the skill invocation it was written with.
 */
export function editFinished<T extends { text: string; editing?: boolean; skillInvocationText?: string }>(item: T, text: string | null): T {
  if (text !== null && text.trim() === "") return item;
  const { editing: _editing, ...done } = item;
  if (text === null || text === item.text) return done as T;
  const { skillInvocationText: _skill, ...plain } = done;
  return { ...plain, text } as T;
}

export function rescheduled(item: QueuedTurn, at: number): QueuedTurn {
  return { ...withoutKeys(item, "releasedAt", "missedAt", "error", "dispatchedAt", "retriedBusy"), status: "queued", deliverAt: at };
}

/**
 * The store's queue operations. `threads` names the threads whose lists the page-wide releases
 * look at.
 */
export function queueOperations(threads: () => Iterable<string>): QueueOperations & { restoreQueuedTurns(turns: readonly unknown[], threadId: string, now: number): QueuedTurnRecord[] } {
  const eachDue = (update: QueueUpdate, now: number, change: (item: QueuedTurn) => QueuedTurn) => {
    for (const threadId of threads()) {
      update(threadId, (turns) => {
        let changed = false;
        const next = asItems(turns).map((item) => {
          if (!isWaiting(item) || item.missedAt !== undefined || item.editing || item.deliverAt! > now) return item;
          changed = true;
          return change(item);
        });
        return changed ? asRecords(next) : turns;
      });
    }
  };
  return {
    restoreQueuedTurns: (turns, threadId, now) => asRecords(restoredQueue(turns, threadId, now)),
    enqueueTurn: (update, threadId, turn) => update(threadId, (turns) => [...turns, turn]),
    releaseTimedTurns: (update, now) => eachDue(update, now, (item) => released(item, item.deliverAt!)),
    markTimedTurnsMissed: (update, now) => eachDue(update, now, (item) => ({ ...item, missedAt: now })),
    releaseTimedTurnNow: (update, threadId, turnId) =>
      changeItem(update, threadId, turnId, (item) => (isWaiting(item) ? released(item, Math.max(Date.now(), item.createdAt)) : item)),
    rescheduleQueuedTurn: (update, threadId, turnId, at) => changeItem(update, threadId, turnId, (item) => rescheduled(item, at)),
    beginQueuedTurnEdit: (update, threadId, turnId) => changeItem(update, threadId, turnId, editBegun),
    finishQueuedTurnEdit: (update, threadId, turnId, text) => changeItem(update, threadId, turnId, (item) => editFinished(item, text)),
    setQueuedTurnStatus: (update, threadId, turnId, status) =>
      changeItem(update, threadId, turnId, (item) => (status === "queued" || status === "sending" || status === "failed" ? { ...item, status } : item)),
    removeQueuedTurn: (update, threadId, turnId) => changeItem(update, threadId, turnId, (item) => (item.status === "sending" ? item : null)),
  };
}
