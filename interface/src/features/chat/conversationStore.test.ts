import { afterEach, describe, expect, it, vi } from "vitest";
import { ConversationStore, streamOf } from "./conversationStore";
import { transcriptBytes } from "./memory";
import { isActiveStatusWord, normalizeStatusWord } from "./statusWords";
import type { ThreadActivity, ThreadMessage } from "./types";

function harness(start = 1_000_000) {
  let now = start;
  const frames: Array<() => void> = [];
  const store = new ConversationStore({
    now: () => now,
    scheduleFrame: (run) => {
      frames.push(run);
      return () => frames.splice(frames.indexOf(run), 1);
    },
  });
  const changes: number[] = [];
  store.subscribe(() => changes.push(now));
  return {
    store,
    changes,
    advance: (ms: number) => (now += ms),
    frame: () => frames.splice(0).forEach((run) => run()),
    pendingFrames: () => frames.length,
  };
}

describe("status words", () => {
  it.each([
    ["pendingInit", "starting", true],
    [" Running ", "working", true],
    ["inProgress", "working", true],
    ["SUCCEEDED", "completed", false],
    ["canceled", "cancelled", false],
    ["shutdown", "cancelled", false],
    ["notFound", "failed", false],
    ["idle", "idle", false],
    ["thinking-hard", "unknown", true],
    [undefined, "unknown", true],
  ])("%j is %s", (word, normalized, active) => {
    expect(normalizeStatusWord(word)).toBe(normalized);
    expect(isActiveStatusWord(word)).toBe(active);
  });
});

describe("streamed text", () => {
  it("applies the deltas of one frame in one state change", () => {
    const { store, changes, frame } = harness();
    store.ensureTask("t");
    store.setActiveTurn("t", "turn-1");
    store.startAssistantMessage("t", { id: "a1", text: "" });
    changes.length = 0;
    for (const part of ["Hel", "lo", ", ", "world"]) store.queueAssistantDelta("t", "a1", part);
    store.queueAssistantDelta("t", "a1", "");
    expect(changes).toHaveLength(0);
    frame();
    expect(changes).toHaveLength(1);
    expect(store.task("t")!.messages[0]).toMatchObject({ text: "Hello, world", streaming: true, turnId: "turn-1" });
    expect(store.task("t")!.assistantOutputTurnId).toBe("turn-1");
  });

  it("keeps a streaming message's text as its pieces, one a frame, until the text is set whole", () => {
    const { store, frame } = harness();
    store.ensureTask("t");
    store.setActiveTurn("t", "turn-1");
    store.startAssistantMessage("t", { id: "a1", text: "" });
    const frames = [["Hel", "lo"], [", ", "wör"], ["ld 😀", "!"]];
    let text = "";
    let stream;
    for (const parts of frames) {
      for (const part of parts) store.queueAssistantDelta("t", "a1", part);
      frame();
      text += parts.join("");
      const message = store.task("t")!.messages[0];
      expect(message.text).toBe(text);
      // Each record of the message shares the one stream, which holds the record's text.
      stream ??= streamOf(message);
      expect(streamOf(message)).toBe(stream);
      expect(stream!.slice(0, message.text.length)).toBe(text);
    }
    // A record changed otherwise has none; the next frame starts a stream from its text.
    store.startAssistantMessage("t", { id: "a1", text: "", phase: "final" });
    expect(streamOf(store.task("t")!.messages[0])).toBeUndefined();
    store.queueAssistantDelta("t", "a1", " More.");
    frame();
    const grown = store.task("t")!.messages[0];
    expect(streamOf(grown)?.slice(0)).toBe(`${text} More.`);
    store.completeMessage("t", { id: "a1", role: "assistant", text: "Final answer.", turnId: "turn-1" });
    expect(store.task("t")!.messages[0].text).toBe("Final answer.");
    expect(streamOf(store.task("t")!.messages[0])).toBeUndefined();
  });

  describe("with the page's own frames", () => {
    afterEach(() => {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    });

    /** A store on the default scheduler, with frames that come only when `frame()` is called. */
    function framedStore() {
      const frames = new Map<number, FrameRequestCallback>();
      let next = 1;
      vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => (frames.set(next, run), next++));
      vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const store = new ConversationStore();
      store.ensureTask("t");
      store.startAssistantMessage("t", { id: "a1", text: "" });
      let changes = 0;
      store.subscribe(() => (changes += 1));
      const frame = () => {
        const due = [...frames.values()];
        frames.clear();
        due.forEach((run) => run(0));
      };
      return { store, frame, changes: () => changes, text: () => store.task("t")!.messages[0].text };
    }

    it("applies the deltas at the next frame, once", () => {
      const { store, frame, changes, text } = framedStore();
      store.queueAssistantDelta("t", "a1", "Hello");
      frame();
      expect(text()).toBe("Hello");
      vi.advanceTimersByTime(1_000);
      expect(changes()).toBe(1);
    });

    it("applies the deltas without a frame when none comes in time, once", () => {
      const { store, frame, changes, text } = framedStore();
      store.queueAssistantDelta("t", "a1", "Hello");
      vi.advanceTimersByTime(10);
      expect(text()).toBe("");
      vi.advanceTimersByTime(40);
      expect(text()).toBe("Hello");
      frame();
      expect(changes()).toBe(1);
      store.queueAssistantDelta("t", "a1", ", world");
      vi.advanceTimersByTime(50);
      expect(text()).toBe("Hello, world");
    });

    it("runs one flush early between two frames: later text waits for the frame, or longer when none comes", () => {
      const { store, frame, changes, text } = framedStore();
      store.queueAssistantDelta("t", "a1", "Hello");
      vi.advanceTimersByTime(40);
      expect(text()).toBe("Hello");
      store.queueAssistantDelta("t", "a1", ", world");
      vi.advanceTimersByTime(100);
      expect(text()).toBe("Hello");
      frame();
      expect(text()).toBe("Hello, world");
      expect(changes()).toBe(2);
      // A page that draws no frame (a hidden window) still gets its text.
      store.queueAssistantDelta("t", "a1", "!");
      vi.advanceTimersByTime(40);
      store.queueAssistantDelta("t", "a1", "?");
      vi.advanceTimersByTime(100);
      expect(text()).toBe("Hello, world!");
      vi.advanceTimersByTime(1_000);
      expect(text()).toBe("Hello, world!?");
      expect(changes()).toBe(4);
    });
  });

  it("keeps the transcript estimate equal to a fresh count through deltas and other changes", () => {
    const { store, frame } = harness();
    const exact = () => {
      const task = store.task("t")!;
      expect(task.estimatedTranscriptBytes).toBe(transcriptBytes(task.messages, task.activities));
    };
    store.hydrateTask("t", [{ id: "u0", role: "user", text: "earlier question", turnId: "turn-0", timelineOrder: 1 }], [{ id: "c0", kind: "command", title: "ls", turnId: "turn-0", timelineOrder: 2 }]);
    store.setActiveTurn("t", "turn-1");
    store.startAssistantMessage("t", { id: "a1", text: "" });
    for (let round = 0; round < 4; round += 1) {
      store.queueAssistantDelta("t", "a1", "words ".repeat(round + 1));
      store.queueReasoningDelta("t", "thinking-1", "thinking ".repeat(round + 1), "content", "turn-1");
      store.queueAssistantDelta("t", "a2", "a second message ");
      frame();
      exact();
    }
    store.upsertActivity("t", { id: "c1", kind: "command", title: "npm test", turnId: "turn-1" });
    store.queueAssistantDelta("t", "a1", "after the step");
    frame();
    exact();
    store.completeMessage("t", { id: "a1", role: "assistant", text: "Final answer.", turnId: "turn-1" });
    store.queueAssistantDelta("t", "a2", " and more");
    frame();
    exact();
  });

  it("leaves a completed message unchanged by a late delta", () => {
    const { store, frame } = harness();
    store.completeMessage("t", { id: "a1", role: "assistant", text: "Done.", turnId: "turn-1" });
    const message = store.task("t")!.messages[0];
    store.queueAssistantDelta("t", "a1", " more");
    frame();
    expect(store.task("t")!.messages[0]).toBe(message);
  });

  it("streams a locally loaded message of the running turn again when its deltas resume", () => {
    const { store, frame } = harness();
    store.hydrateTask("t", [{ id: "a1", role: "assistant", text: "Part one", turnId: "turn-1", turnStatus: "inProgress", streaming: false, timelineOrder: 1 }], [], "/w", undefined, undefined, { source: "local" });
    store.setTaskStatus("t", "running");
    store.setActiveTurn("t", "turn-1");
    store.queueAssistantDelta("t", "a1", ", part two");
    frame();
    expect(store.task("t")!.messages[0]).toMatchObject({ text: "Part one, part two", streaming: true });
  });

  it("creates the message for deltas that come before it was started", () => {
    const { store, frame } = harness();
    store.setActiveTurn("t", "turn-9");
    store.queueAssistantDelta("t", "a2", "early");
    frame();
    expect(store.task("t")!.messages).toEqual([expect.objectContaining({ id: "a2", role: "assistant", text: "early", streaming: true, turnId: "turn-9" })]);
  });

  it("keeps reasoning text and ignores it once the activity finished", () => {
    const { store, frame } = harness();
    store.setActiveTurn("t", "turn-1");
    store.queueReasoningDelta("t", "r1", "Summary", "summary");
    store.queueReasoningDelta("t", "r1", "  Deep thought ", "content");
    frame();
    expect(store.task("t")!.activities[0]).toMatchObject({ kind: "reasoning", title: "Model thinking", detail: "Deep thought", status: "inProgress" });
    store.upsertActivity("t", { id: "r1", kind: "reasoning", title: "Model thinking", status: "completed" });
    store.queueReasoningDelta("t", "r1", " again", "content");
    frame();
    expect(store.task("t")!.activities[0].detail).toBe("Deep thought");
  });

  it("shows the whole thinking text after each of several frames, fragment edges kept", () => {
    const { store, frame } = harness();
    store.setActiveTurn("t", "turn-1");
    const fragments = [["Summary first. ", "summary"], ["Let me ", "content"], ["read the ", "content"], ["tests", "content"], [".", "content"], [" Then fix it.", "content"]] as const;
    const seen: string[] = [];
    for (const [text, part] of fragments) {
      store.queueReasoningDelta("t", "r1", text, part);
      frame();
      seen.push(store.task("t")!.activities[0].detail!);
    }
    expect(seen).toEqual(["Summary first.", "Let me", "Let me read the", "Let me read the tests", "Let me read the tests.", "Let me read the tests. Then fix it."]);
    expect(store.task("t")!.activities).toHaveLength(1);
  });

  it("continues thinking loaded from a local transcript across frames", () => {
    const { store, frame } = harness();
    store.hydrateTask("t", [], [{ id: "r1", kind: "reasoning", title: "Model thinking", detail: "Loaded part.", status: "inProgress", turnId: "turn-1", turnStatus: "inProgress", timelineOrder: 1 }], "/w", undefined, undefined, { source: "local" });
    store.setActiveTurn("t", "turn-1");
    store.queueReasoningDelta("t", "r1", " Next", "content");
    frame();
    store.queueReasoningDelta("t", "r1", " and last.", "content");
    frame();
    expect(store.task("t")!.activities[0].detail).toBe("Loaded part. Next and last.");
  });

  it("a removed thread stays removed when its thinking was waiting for the frame", () => {
    const { store, frame } = harness();
    store.setActiveTurn("t", "turn-1");
    store.queueReasoningDelta("t", "r1", "half a thought", "content");
    store.removeTask("t");
    frame();
    store.flushDeltas();
    expect(store.task("t")).toBeUndefined();
  });
});

describe("typed messages and their provider copies", () => {
  const typed: ThreadMessage = { id: "local-1", role: "user", text: "Fix the bug", attachments: [{ path: "/p/a.png", name: "a.png", kind: "image" }] };
  const echo = (id: string, text: string): ThreadMessage => ({ id, role: "user", text, turnId: "turn-1", attachments: [{ path: "/p/a.png", name: "a.png", kind: "image" }] });

  it.each([
    ["plain echo", "Fix the bug"],
    ["echo with attached context", "Fix the bug\n\nAttached context:\n@/p/src/main.ts\n@/p/README.md"],
  ])("%s ends as one message with the typed text", (_name, echoText) => {
    const { store } = harness();
    store.setActiveTurn("t", "turn-1");
    store.appendUserMessage("t", typed);
    store.completeMessage("t", echo("provider-7", echoText));
    const messages = store.task("t")!.messages;
    expect(messages).toHaveLength(1);
    expect(messages[0]).toMatchObject({ text: "Fix the bug", clientMessageId: "local-1", turnId: "turn-1", streaming: false });
  });

  it("writes the typed message into a provider copy that came first", () => {
    const { store } = harness();
    store.setActiveTurn("t", "turn-1");
    store.completeMessage("t", echo("provider-7", "Fix the bug\n\nAttached context:\n@/p/x"));
    store.appendUserMessage("t", typed);
    expect(store.task("t")!.messages).toEqual([expect.objectContaining({ id: "provider-7", text: "Fix the bug", clientMessageId: "local-1" })]);
  });

  it("keeps a different text or different attachments apart", () => {
    const { store } = harness();
    store.setActiveTurn("t", "turn-1");
    store.appendUserMessage("t", typed);
    store.completeMessage("t", { ...echo("p1", "Fix the bug"), attachments: [] });
    store.completeMessage("t", echo("p2", "Fix the bugs"));
    expect(store.task("t")!.messages).toHaveLength(3);
  });

  it("shows the user's message inside the invoked-skills envelope", () => {
    const { store } = harness();
    const envelope = '<tavrin_vazi_invoked_skills>\n{"skills":[{"name":"x"}],"userMessage":"Use the skill"}\n</tavrin_vazi_invoked_skills>\n\nAttached context:\n@/p/file.ts';
    store.completeMessage("t", { id: "p1", role: "user", text: envelope, turnId: "turn-1" });
    expect(store.task("t")!.messages[0].text).toBe("Use the skill");
  });
});

describe("closing turns", () => {
  it("closing an older turn leaves the newer turn's status, active turn and approvals alone", () => {
    const { store } = harness();
    store.setTaskStatus("t", "running");
    store.setActiveTurn("t", "old");
    store.completeMessage("t", { id: "m-old", role: "assistant", text: "old", turnId: "old" });
    store.setActiveTurn("t", "new");
    store.startAssistantMessage("t", { id: "m-new", text: "", turnId: "new" });
    store.enqueueApproval({ id: 1, method: "item/commandExecution/requestApproval", params: { turnId: "new" }, threadId: "t", receivedAt: 0 });
    store.enqueueApproval({ id: 2, method: "item/commandExecution/requestApproval", params: { turnId: "old" }, threadId: "t", receivedAt: 0 });
    expect(store.completeTurn("t", "old", "interrupted")).toBe(true);
    const task = store.task("t")!;
    expect(task).toMatchObject({ status: "running", activeTurnId: "new", lastCompletedTurnId: "old" });
    expect(task.approvals.map((approval) => approval.id)).toEqual([1]);
    expect(task.messages.find((message) => message.id === "m-old")!.turnStatus).toBe("interrupted");
    expect(task.messages.find((message) => message.id === "m-new")!.streaming).toBe(true);
  });

  it("closes the active turn: items, status, duration and approvals except the app's own", () => {
    const { store, advance } = harness();
    store.setTaskStatus("t", "running");
    store.setActiveTurn("t", "turn-1");
    store.startAssistantMessage("t", { id: "a", text: "" });
    store.queueAssistantDelta("t", "a", "tail text");
    store.upsertActivity("t", { id: "c", kind: "command", title: "ls", status: "inProgress", turnId: "turn-1" });
    store.enqueueApproval({ id: "x", method: "brenvolt/askUser", params: {}, threadId: "t", receivedAt: 0 });
    store.enqueueApproval({ id: "y", method: "item/fileChange/requestApproval", params: { turnId: "turn-1" }, threadId: "t", receivedAt: 0 });
    advance(2500);
    expect(store.completeTurn("t", "turn-1", "completed")).toBe(true);
    const task = store.task("t")!;
    expect(task.status).toBe("completed");
    expect(task.activeTurnId).toBeUndefined();
    expect(task.messages[0]).toMatchObject({ text: "tail text", streaming: false, turnStatus: "completed", turnDurationMs: 2500 });
    expect(task.activities[0]).toMatchObject({ status: "completed", turnStatus: "completed" });
    expect(task.approvals.map((approval) => approval.id)).toEqual(["x"]);
  });

  it("refuses retired turn ids for good", () => {
    const { store } = harness();
    store.setActiveTurn("t", "turn-1");
    store.beginNativeActivation("t", "activation-1");
    expect(store.completeTurn("t", "turn-1", "completed")).toBe(false);
    expect(store.setActiveTurn("t", "turn-1")).toBe(false);
    expect(store.setActiveTurn("t", "turn-2")).toBe(true);
    expect(store.completeTurn("t", "turn-1", "completed")).toBe(false);
    expect(store.completeTurn("t", "turn-2", "completed")).toBe(true);
  });

  it("gives a new activity of an older turn a place inside that turn", () => {
    const { store } = harness();
    store.setActiveTurn("t", "one");
    store.completeMessage("t", { id: "m1", role: "assistant", text: "a", turnId: "one" });
    store.completeTurn("t", "one", "completed");
    store.setActiveTurn("t", "two");
    store.completeMessage("t", { id: "m2", role: "user", text: "b", turnId: "two" });
    store.upsertActivity("t", { id: "late", kind: "command", title: "x", status: "inProgress", turnId: "one" });
    const task = store.task("t")!;
    const late = task.activities[0];
    expect(late.timelineOrder).toBe(task.messages[0].timelineOrder);
    expect(late.status).toBe("completed");
  });
});

describe("history", () => {
  const message = (id: string, order: number, extra: Partial<ThreadMessage> = {}): ThreadMessage => ({ id, role: "assistant", text: id, timelineOrder: order, turnId: "t1", turnStatus: "completed", ...extra });

  it("prepends an older page before everything shown, in its own order", () => {
    const { store } = harness();
    store.hydrateTask("t", [message("c", 10), message("d", 11)], [], "/w", { nextCursor: "k", hasMore: true, loading: false, paginated: true });
    store.prependHistory("t", [message("b", 7), message("a", 3), message("c", 1)], [], { nextCursor: null, hasMore: false });
    const ordered = [...store.task("t")!.messages].sort((x, y) => x.timelineOrder! - y.timelineOrder!).map((item) => item.id);
    expect(ordered).toEqual(["a", "b", "c", "d"]);
    expect(store.task("t")!.history).toMatchObject({ hasMore: false, nextCursor: null });
  });

  it("keeps a typed message the history does not hold and marks a loaded running compaction as ended", () => {
    const { store } = harness();
    store.hydrateTask("t", [message("m", 1)], [], "/w", undefined, undefined, { source: "local" });
    store.appendUserMessage("t", { id: "local-1", role: "user", text: "new question" });
    const compaction: ThreadActivity = { id: "k", kind: "compaction", title: "Compacting", status: "inProgress", turnId: "t1", timelineOrder: 2 };
    store.hydrateTask("t", [message("m", 1)], [compaction], "/w", undefined, undefined, { source: "local" });
    const task = store.task("t")!;
    expect(task.messages.map((item) => item.id)).toEqual(["m", "local-1"]);
    expect(task.activities[0]).toMatchObject({ status: "unconfirmed", title: "Compaction ended" });
  });

  it("keeps a live interruption the stored history has not heard of, and yields to a stored end", () => {
    const { store } = harness();
    store.setTaskStatus("t", "running");
    store.setActiveTurn("t", "t2");
    store.completeMessage("t", { id: "m2", role: "assistant", text: "partial", turnId: "t2" });
    store.completeTurn("t", "t2", "interrupted");
    store.hydrateTask("t", [message("m2", 5, { turnId: "t2", turnStatus: "inProgress", text: "stale" })], []);
    expect(store.task("t")!.messages).toEqual([expect.objectContaining({ id: "m2", text: "partial", turnStatus: "interrupted" })]);
    store.hydrateTask("t", [message("m2", 5, { turnId: "t2", turnStatus: "completed", text: "final" })], []);
    expect(store.task("t")!.messages).toEqual([expect.objectContaining({ id: "m2", text: "final", turnStatus: "completed" })]);
  });

  it("unconfirms a steering message whose turn the history shows finished", () => {
    const { store } = harness();
    store.hydrateTask("t", [message("s", 1, { role: "user", steerStatus: "sending" }), message("m", 2)], []);
    expect(store.task("t")!.messages[0].steerStatus).toBe("unconfirmed");
  });
});

describe("turns a stored history left open", () => {
  const user = (id: string, order: number, extra: Partial<ThreadMessage> = {}): ThreadMessage => ({ id, role: "user", text: id, timelineOrder: order, ...extra });
  const answer = (id: string, order: number, extra: Partial<ThreadMessage> = {}): ThreadMessage => ({ id, role: "assistant", text: id, timelineOrder: order, ...extra });
  const step = (id: string, order: number, extra: Partial<ThreadActivity> = {}): ThreadActivity => ({ id, kind: "command", title: id, timelineOrder: order, ...extra });
  const done = { turnId: "t1", turnStatus: "completed" } as const;
  const ended = [user("u1", 1, done), answer("a1", 2, done)];
  /** Each item as [id, turn status, its own status or text state]. */
  const shape = (store: ConversationStore) => {
    const task = store.task("t")!;
    return [...task.messages, ...task.activities]
      .sort((a, b) => a.timelineOrder! - b.timelineOrder!)
      .map((item) => [item.id, item.turnStatus ?? "-", "role" in item ? (item.streaming ? "streaming" : item.steerStatus ?? "-") : item.status ?? "-"]);
  };

  it.each<[string, ThreadMessage[], ThreadActivity[], string[][] | null]>([
    ["a running turn ends interrupted with its open steps, thinking, steer and streamed text", [
      ...ended,
      user("u2", 3, { turnId: "t2" }),
      answer("a2", 5, { turnId: "t2", streaming: true }),
      user("s2", 7, { turnId: "t2", steerStatus: "queued" }),
    ], [
      step("ls", 4, { turnId: "t2", status: "inProgress" }),
      step("thinking-t2", 6, { turnId: "t2", kind: "reasoning", status: "inProgress" }),
      step("read", 8, { turnId: "t2", status: "completed" }),
    ], [
      ["u1", "completed", "-"], ["a1", "completed", "-"],
      ["u2", "interrupted", "-"], ["ls", "interrupted", "interrupted"], ["a2", "interrupted", "-"],
      ["thinking-t2", "interrupted", "interrupted"], ["s2", "interrupted", "unconfirmed"], ["read", "interrupted", "completed"],
    ]],
    ["a turn that stored only its prompt ends interrupted", [...ended, user("u2", 3, { turnId: "t2" })], [], [
      ["u1", "completed", "-"], ["a1", "completed", "-"], ["u2", "interrupted", "-"],
    ]],
    ["a prompt no turn took up ends interrupted", [...ended, user("u2", 3)], [], [
      ["u1", "completed", "-"], ["a1", "completed", "-"], ["u2", "interrupted", "-"],
    ]],
    ["a turn that ended stays as it is", ended, [], null],
    ["a turn told interrupted by the provider's own status stays as it is", [user("u1", 1, { turnId: "t1", turnStatus: "inProgress" }), answer("a1", 2, { turnId: "t1", turnStatus: "interrupted" })], [], null],
    ["a history without turns stays as it is", [user("u1", 1), answer("a1", 2)], [], null],
  ])("%s", (_name, messages, activities, expected) => {
    const { store } = harness();
    store.hydrateTask("t", messages, activities, "/w", undefined, undefined, { source: "local" });
    const before = store.task("t");
    expect(store.endAbandonedTurns("t")).toBe(expected !== null);
    if (expected === null) {
      expect(store.task("t")).toBe(before);
      return;
    }
    expect(shape(store)).toEqual(expected);
    // Told once: the items now say how their turn ended, so a second pass finds nothing.
    const after = store.task("t");
    expect(store.abandonedTurns("t")).toBeNull();
    expect(store.endAbandonedTurns("t")).toBe(false);
    expect(store.task("t")).toBe(after);
  });

  it("leaves the turn of a thread that runs alone", () => {
    const { store } = harness();
    store.hydrateTask("t", [user("u1", 1, { turnId: "t1" })], [step("ls", 2, { turnId: "t1", status: "inProgress" })], "/w", undefined, undefined, { source: "local" });
    store.setTaskStatus("t", "running");
    store.setActiveTurn("t", "t1");
    expect(store.abandonedTurns("t")).toBeNull();
    expect(store.endAbandonedTurns("t")).toBe(false);
    expect(store.task("t")!.activities[0].status).toBe("inProgress");
  });
});

describe("memory eviction", () => {
  const big = "x".repeat(1 << 20);
  const fill = (store: ConversationStore, threadId: string, text = "hello") =>
    store.hydrateTask(threadId, [{ id: `${threadId}-m`, role: "assistant", text, turnId: "t", turnStatus: "completed" }], []);

  it("empties the oldest idle thread once thirteen are hydrated, sparing approvals and unsaved changes", () => {
    const { store, advance } = harness();
    for (let index = 0; index < 13; index += 1) {
      fill(store, `t${index}`);
      advance(1000);
    }
    store.enqueueApproval({ id: 1, method: "m", params: {}, threadId: "t0", receivedAt: 0 });
    store.setTranscriptDirty("t1", true);
    advance(6 * 60 * 1000);
    store.setActiveThread("t12");
    const emptied = [...store.getState().tasks.values()].filter((task) => task.messages.length === 0).map((task) => task.threadId);
    expect(emptied).toEqual(["t2"]);
    const task = store.task("t2")!;
    expect(task.estimatedTranscriptBytes).toBe(0);
    expect(task.history.paginated).toBe(false);
  });

  it("keeps evicting while more than twelve hydrated threads remain, however few can go", () => {
    const { store, advance } = harness();
    for (let index = 0; index < 14; index += 1) {
      fill(store, `t${index}`);
      advance(1000);
    }
    // Only t0 may go: every other thread waits on an approval.
    for (let index = 1; index < 14; index += 1) store.enqueueApproval({ id: index, method: "m", params: {}, threadId: `t${index}`, receivedAt: 0 });
    advance(6 * 60 * 1000);
    store.setActiveThread("t13");
    expect(store.task("t0")!.messages).toEqual([]);
    expect(store.task("t1")!.messages).toHaveLength(1);
  });

  it("does nothing for threads changed within five minutes", () => {
    const { store, advance } = harness();
    for (let index = 0; index < 14; index += 1) fill(store, `t${index}`);
    advance(60 * 1000);
    store.setActiveThread("t0");
    expect([...store.getState().tasks.values()].every((task) => task.messages.length === 1)).toBe(true);
  });

  it("evicts by size above 64 MiB down to 48 MiB when that is reachable", () => {
    const { store, advance } = harness();
    // Each thread holds about 2 MiB; 34 of them are about 68 MiB.
    for (let index = 0; index < 34; index += 1) {
      fill(store, `t${index}`, big);
      advance(10);
    }
    advance(6 * 60 * 1000);
    store.setActiveThread("t33");
    const kept = [...store.getState().tasks.values()].filter((task) => task.messages.length > 0);
    const total = kept.reduce((sum, task) => sum + task.estimatedTranscriptBytes, 0);
    expect(kept.length).toBeLessThanOrEqual(12);
    expect(total).toBeLessThanOrEqual(48 * 1024 * 1024);
    expect(kept.map((task) => task.threadId)).toContain("t33");
  });
});

describe("usage and removal", () => {
  it("counts a usage event once and forgets everything of a removed thread", () => {
    const { store, advance } = harness();
    store.addUsage("t", { inputTokens: 10 }, "e1");
    store.addUsage("t", { inputTokens: 10 }, "e1");
    store.addUsage("t", { inputTokens: 5 }, "e2");
    expect(store.task("t")!.usage).toEqual({ inputTokens: 15 });
    store.setActiveTurn("t", "turn-1");
    store.setTaskStatus("t", "running");
    advance(100);
    store.completeTurn("t", "turn-1", "completed");
    store.setWorkflowOwner("t", { runId: "r", workflowId: "w" });
    store.setActiveThread("t");
    store.removeTask("t");
    const state = store.getState();
    expect([state.tasks.has("t"), state.statuses.has("t"), state.workflowOwners.has("t"), state.activeThreadId]).toEqual([false, false, false, null]);
    store.hydrateTask("t", [{ id: "m", role: "assistant", text: "x", turnId: "turn-1", turnStatus: "completed" }], []);
    expect(store.task("t")!.messages[0].turnDurationMs).toBeUndefined();
    store.addUsage("t", { inputTokens: 1 }, "e1");
    expect(store.task("t")!.usage).toEqual({ inputTokens: 1 });
  });
});

describe("queued prompts", () => {
  it("saves a thread's list and counts the change through the queue's operations", () => {
    const written: Array<[string, unknown]> = [];
    const store = new ConversationStore({
      hooks: {
        writeQueuedTurns: (threadId, turns) => void written.push([threadId, turns]),
        queue: {
          enqueueTurn: (update, threadId, turn) => update(threadId, (turns) => [...turns, turn]),
          releaseTimedTurns: () => undefined,
          markTimedTurnsMissed: () => undefined,
          releaseTimedTurnNow: () => undefined,
          rescheduleQueuedTurn: () => undefined,
          beginQueuedTurnEdit: () => undefined,
          finishQueuedTurnEdit: () => undefined,
          setQueuedTurnStatus: () => undefined,
          removeQueuedTurn: (update, threadId, turnId) => update(threadId, (turns) => turns.filter((turn) => turn.id !== turnId)),
        },
      },
    });
    store.ensureTask("t");
    store.enqueueTurn("t", { id: "q1", text: "later" });
    expect(store.getState().queueRevision).toBe(1);
    store.removeQueuedTurn("t", "q1");
    expect(store.getState().queueRevision).toBe(2);
    expect(written).toEqual([["t", [{ id: "q1", text: "later" }]], ["t", []]]);
  });
});

describe("run status", () => {
  it("measures the working time and ends running compactions when work stops", () => {
    const { store, advance } = harness();
    store.appendUserMessage("t", { id: "local-1", role: "user", text: "go" });
    store.setTaskStatus("t", "starting");
    expect(store.task("t")!.pendingTurnStartOrder).toBe(store.task("t")!.messages[0].timelineOrder);
    store.upsertActivity("t", { id: "k", kind: "compaction", title: "Compacting", status: "inProgress" });
    advance(700);
    store.setTaskStatus("t", "error", "Claude Zedi exited");
    const task = store.task("t")!;
    expect(task).toMatchObject({ status: "error", error: "Claude Zedi exited", pendingTurnDurationMs: 700 });
    expect(task.activities[0].status).toBe("interrupted");
    expect(store.getState().statuses.get("t")).toBe("error");
  });

  it("binds items of a starting turn when the provider opens it", () => {
    const { store } = harness();
    store.appendUserMessage("t", { id: "local-1", role: "user", text: "go" });
    store.setTaskStatus("t", "starting");
    store.setActiveTurn("t", "turn-5");
    expect(store.task("t")!.messages[0].turnId).toBe("turn-5");
    expect(store.task("t")!.pendingTurnStartOrder).toBeUndefined();
  });
});
