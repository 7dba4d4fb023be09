import { describe, expect, it } from "vitest";
import type { QueuedTurnRecord } from "../chat/hooks";
import { POSSIBLY_DELIVERED, queueOperations, restoredQueue, runnableTurns, timedState, waitingTurns, type QueuedTurn } from "./model";

const NOW = 1_800_000_000_000;
const item = (id: string, extra: Partial<QueuedTurn> = {}): QueuedTurn => ({ id, threadId: "th", text: `text ${id}`, attachments: [], createdAt: NOW, status: "queued", ...extra });

describe("reading queued prompts back", () => {
  it.each<[string, Record<string, unknown>, Partial<QueuedTurn>]>([
    ["an untimed item being sent reads queued and drains again", { status: "sending" }, { status: "queued" }],
    ["an item whose start reached the provider fails and is never sent by itself", { status: "sending", dispatchedAt: NOW - 5 }, { status: "failed", error: POSSIBLY_DELIVERED }],
    ["a failed item keeps its error", { status: "failed", error: "No key." }, { status: "failed", error: "No key." }],
    ["a released timed item is missed", { deliverAt: NOW - 60_000, releasedAt: NOW - 60_000 }, { missedAt: NOW, releasedAt: undefined }],
    ["a timed item being sent is missed", { deliverAt: NOW - 60_000, releasedAt: NOW - 60_000, status: "sending" }, { status: "queued", missedAt: NOW }],
    ["a timed item not yet due stays scheduled", { deliverAt: NOW + 60_000 }, { missedAt: undefined, deliverAt: NOW + 60_000 }],
    ["an item being edited is no longer", { editing: true }, { editing: undefined }],
    ["a delivery time past the largest date is dropped", { deliverAt: 9e15 }, { deliverAt: undefined }],
  ])("%s", (_name, stored, expected) => {
    const [read] = restoredQueue([{ ...item("a"), ...stored }], "th", NOW);
    for (const [key, value] of Object.entries(expected)) expect(read[key as keyof QueuedTurn]).toEqual(value);
  });

  it("drops blank and id-less entries and ids another thread already holds", () => {
    const seen = new Set(["taken"]);
    const read = restoredQueue([item("a", { text: "  " }), { text: "x" }, item("taken"), item("b"), item("b")], "th", NOW, seen);
    expect(read.map((turn) => turn.id)).toEqual(["b"]);
  });
});

describe("the runnable order", () => {
  it("is arrival order while nothing timed was released", () => {
    const items = [item("a", { createdAt: 3 }), item("b", { createdAt: 1 }), item("t", { deliverAt: NOW + 1 })];
    expect(runnableTurns(items).map((turn) => turn.id)).toEqual(["a", "b"]);
  });

  it("goes by release (creation for untimed items) once a timed item was released, ties in arrival order", () => {
    const items = [
      item("late", { createdAt: 50 }),
      item("timed", { createdAt: 1, deliverAt: 40, releasedAt: 40 }),
      item("early", { createdAt: 10 }),
      item("tie", { createdAt: 40 }),
      item("waiting", { createdAt: 2, deliverAt: NOW + 1 }),
    ];
    expect(runnableTurns(items).map((turn) => turn.id)).toEqual(["early", "timed", "tie", "late"]);
  });

  it("lists unreleased timed items apart by time, then creation, with their state", () => {
    const items = [item("b", { deliverAt: 200, createdAt: 2 }), item("a", { deliverAt: 200, createdAt: 1 }), item("c", { deliverAt: 100, missedAt: 150 }), item("q")];
    expect(waitingTurns(items).map((turn) => turn.id)).toEqual(["c", "a", "b"]);
    expect(waitingTurns(items).map((turn) => timedState(turn, 150))).toEqual(["missed", "scheduled", "scheduled"]);
    expect(timedState(item("d", { deliverAt: 150 }), 150)).toBe("due");
  });
});

describe("the store's queue operations", () => {
  function lists() {
    const queues = new Map<string, QueuedTurnRecord[]>();
    const update = (threadId: string, change: (turns: QueuedTurnRecord[]) => QueuedTurnRecord[]) => {
      const next = change(queues.get(threadId) ?? []);
      queues.set(threadId, next);
    };
    return { queues, update, ops: queueOperations(() => queues.keys()) };
  }
  const get = (queues: Map<string, QueuedTurnRecord[]>, threadId: string) => (queues.get(threadId) ?? []) as unknown as QueuedTurn[];

  it("edits refuse a blank text, and a changed text drops the skill invocation", () => {
    const { queues, update, ops } = lists();
    ops.enqueueTurn(update, "th", item("a", { skillInvocationText: "$review" }) as unknown as QueuedTurnRecord);
    ops.beginQueuedTurnEdit(update, "th", "a");
    ops.finishQueuedTurnEdit(update, "th", "a", "   ");
    expect(get(queues, "th")[0]).toMatchObject({ editing: true, text: "text a", skillInvocationText: "$review" });
    ops.finishQueuedTurnEdit(update, "th", "a", "new text");
    expect(get(queues, "th")[0]).toMatchObject({ text: "new text" });
    expect(get(queues, "th")[0].editing).toBeUndefined();
    expect(get(queues, "th")[0].skillInvocationText).toBeUndefined();
  });

  it("rescheduling returns a missed item to the queue without its release, miss or error", () => {
    const { queues, update, ops } = lists();
    ops.enqueueTurn(update, "th", item("a", { deliverAt: 10, missedAt: 20, status: "failed", error: "x", dispatchedAt: 15 }) as unknown as QueuedTurnRecord);
    ops.rescheduleQueuedTurn(update, "th", "a", NOW + 60_000);
    const [read] = get(queues, "th");
    expect(read).toMatchObject({ status: "queued", deliverAt: NOW + 60_000 });
    for (const key of ["missedAt", "releasedAt", "error", "dispatchedAt"] as const) expect(read[key]).toBeUndefined();
  });

  it("an item being sent is not removed", () => {
    const { queues, update, ops } = lists();
    ops.enqueueTurn(update, "th", item("a", { status: "sending" }) as unknown as QueuedTurnRecord);
    ops.removeQueuedTurn(update, "th", "a");
    expect(get(queues, "th")).toHaveLength(1);
    ops.setQueuedTurnStatus(update, "th", "a", "failed");
    ops.removeQueuedTurn(update, "th", "a");
    expect(get(queues, "th")).toHaveLength(0);
  });

  it("page-wide release and miss touch only due, unedited, unmissed timed items", () => {
    const { queues, update, ops } = lists();
    ops.enqueueTurn(update, "a", item("due", { deliverAt: 100 }) as unknown as QueuedTurnRecord);
    ops.enqueueTurn(update, "a", item("editing", { deliverAt: 100, editing: true }) as unknown as QueuedTurnRecord);
    ops.enqueueTurn(update, "b", item("later", { deliverAt: 300 }) as unknown as QueuedTurnRecord);
    ops.releaseTimedTurns(update, 200);
    expect(get(queues, "a").map((turn) => turn.releasedAt)).toEqual([100, undefined]);
    expect(get(queues, "b")[0].releasedAt).toBeUndefined();
    ops.markTimedTurnsMissed(update, 400);
    expect(get(queues, "b")[0].missedAt).toBe(400);
  });
});
