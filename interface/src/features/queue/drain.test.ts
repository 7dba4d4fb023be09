import { describe, expect, it } from "vitest";
import { QUEUED_START_FAILED, QueueDrainer, type DrainStart } from "./drain";
import { restoredQueue, type QueuedTurn } from "./model";

const item = (id: string, extra: Partial<QueuedTurn> = {}): QueuedTurn => ({ id, threadId: "th", text: `text ${id}`, attachments: [], createdAt: 1, status: "queued", ...extra });

function harness(options: { status?: string; owned?: boolean; answers?: Array<DrainStart | Error>; items?: QueuedTurn[] } = {}) {
  let items = options.items ?? [item("a"), item("b")];
  let status = options.status ?? "completed";
  const answers = [...(options.answers ?? [])];
  const started: string[] = [];
  const flushed: QueuedTurn[][] = [];
  let afterStart: () => void = () => undefined;
  const drainer = new QueueDrainer({
    status: () => status,
    workflowOwned: () => options.owned === true,
    items: () => items,
    change: (_threadId, turnId, change) => {
      items = items.flatMap((entry) => {
        if (entry.id !== turnId) return [entry];
        const next = change(entry);
        return next ? [next] : [];
      });
    },
    canSend: () => true,
    start: async (turn, dispatching) => {
      started.push(turn.id);
      expect(items.find((entry) => entry.id === turn.id)?.status).toBe("sending");
      const answer = answers.shift() ?? { started: true };
      if (answer instanceof Error) throw answer;
      if (answer.started) {
        await dispatching();
        afterStart();
        status = "running";
      }
      return answer;
    },
    flush: () => void flushed.push(items.map((entry) => ({ ...entry }))),
    now: () => 42,
  });
  return {
    drainer, started, flushed,
    items: () => items,
    setStatus: (next: string) => (status = next),
    onStart: (run: () => void) => (afterStart = run),
  };
}

describe("draining a thread's queue", () => {
  it.each<[string, { status?: string; owned?: boolean; items?: QueuedTurn[] }, boolean, string[]]>([
    ["a completed thread starts its head", {}, false, ["a"]],
    ["an idle thread starts its head", { status: "idle" }, false, ["a"]],
    ["a running thread waits", { status: "running" }, true, []],
    ["a starting thread waits, even forced", { status: "starting" }, true, []],
    ["an interrupted thread waits", { status: "interrupted" }, false, []],
    ["an interrupted thread starts when forced (its released head)", { status: "interrupted" }, true, ["a"]],
    ["a thread a workflow owns waits", { owned: true }, true, []],
    ["a head being edited waits", { items: [item("a", { editing: true }), item("b")] }, false, []],
    ["a failed head waits for its retry", { items: [item("a", { status: "failed" }), item("b")] }, false, []],
    ["a timed item not yet released is not the head", { items: [item("t", { deliverAt: 99 }), item("b")] }, false, ["b"]],
  ])("%s", async (_name, options, forced, expected) => {
    const h = harness(options);
    await h.drainer.drain("th", forced);
    expect(h.started).toEqual(expected);
  });

  it("a started item leaves the list; the dispatch mark is saved before the provider call", async () => {
    const h = harness();
    await h.drainer.drain("th");
    expect(h.items().map((entry) => entry.id)).toEqual(["b"]);
    expect(h.flushed).toHaveLength(1);
    expect(h.flushed[0][0]).toMatchObject({ id: "a", status: "sending", dispatchedAt: 42 });
  });

  it("a reload after the dispatch mark reads the item failed: it is never sent again by itself", async () => {
    const h = harness();
    await h.drainer.drain("th");
    // What was saved at the provider call, read back as a reload would.
    const [read] = restoredQueue(h.flushed[0], "th", 100);
    expect(read.status).toBe("failed");
    const again = harness({ items: [read] });
    await again.drainer.drain("th");
    expect(again.started).toEqual([]);
  });

  it("a thread whose turn ended during the start drains its next item", async () => {
    const h = harness();
    // The turn ends at once: the status reads completed by the time the start answers.
    h.onStart(() => queueMicrotask(() => h.setStatus("completed")));
    await h.drainer.drain("th");
    expect(h.started).toEqual(["a", "b"]);
  });

  it("\"Claude is already working\" is retried once at once, then fails", async () => {
    const busy = { started: false, error: "Claude is already working in this thread." };
    const h = harness({ answers: [busy, busy] });
    await h.drainer.drain("th");
    expect(h.started).toEqual(["a", "a"]);
    expect(h.items()[0]).toMatchObject({ id: "a", status: "failed", error: busy.error });
    expect(h.items()[0].dispatchedAt).toBeUndefined();
  });

  it("a refusal without text and a thrown start fail the item with a sentence", async () => {
    const h = harness({ answers: [{ started: false }] });
    await h.drainer.drain("th");
    expect(h.items()[0]).toMatchObject({ status: "failed", error: QUEUED_START_FAILED });
    const thrown = harness({ answers: [new Error("The runtime went away.")] });
    await thrown.drainer.drain("th");
    expect(thrown.items()[0]).toMatchObject({ status: "failed", error: "The runtime went away." });
  });

  it("one drain per thread at a time", async () => {
    const h = harness();
    const first = h.drainer.drain("th");
    const second = h.drainer.drain("th");
    await Promise.all([first, second]);
    expect(h.started).toEqual(["a"]);
  });
});
