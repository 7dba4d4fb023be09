import { describe, expect, it } from "vitest";
import type { ThreadActivity, ThreadMessage } from "../../features/chat/types";
import { buildTimeline, formatDuration, TimelineBuilder, type RunCache, isResearchCommand, liveLabel, mergeItems, pillText, playfulLabel, PLAYFUL_LABELS, settledLabel, type Entry, type WorkEntry } from "./entries";

let order = 0;
const user = (id: string, turnId?: string, extra: Partial<ThreadMessage> = {}): ThreadMessage => ({ id, role: "user", text: `ask ${id}`, turnId, timelineOrder: ++order, ...extra });
const reply = (id: string, turnId: string | undefined, extra: Partial<ThreadMessage> = {}): ThreadMessage => ({ id, role: "assistant", text: `answer ${id}`, turnId, timelineOrder: ++order, ...extra });
const step = (id: string, kind: ThreadActivity["kind"], turnId: string | undefined, extra: Partial<ThreadActivity> = {}): ThreadActivity => ({ id, kind, title: `${kind} ${id}`, status: "completed", turnId, timelineOrder: ++order, ...extra });

const shape = (entries: Entry[]) => entries.map((entry) => (entry.kind === "work" ? `work:${entry.state}${entry.unconfirmed ? "?" : ""}` : entry.kind === "message" ? `${entry.message.role}:${entry.id}` : `${entry.kind}:${entry.id}`));
const work = (entries: Entry[]) => entries.find((entry): entry is WorkEntry => entry.kind === "work")!;

interface Case {
  name: string;
  build: () => { messages: ThreadMessage[]; activities: ThreadActivity[]; status?: "idle" | "running"; activeTurnId?: string };
  shape: string[];
  pill?: string;
}

const cases: Case[] = [
  {
    name: "ten commands, two file edits and a final answer",
    build: () => {
      const messages = [user("u1", "t1")];
      const activities = Array.from({ length: 10 }, (_, i) => step(`c${i}`, "command", "t1", { turnStatus: "completed", turnDurationMs: 75_000 }));
      activities.push(step("f1", "file", "t1", { turnStatus: "completed" }), step("f2", "file", "t1", { turnStatus: "completed" }));
      messages.push(reply("a1", "t1", { phase: "final", turnStatus: "completed", turnDurationMs: 75_000 }));
      return { messages, activities };
    },
    shape: ["user:u1", "work:completed", "assistant:a1"],
    pill: "Work completed · Worked for 1 minute 15 seconds · 10 commands · 2 file changes",
  },
  {
    name: "an interrupted turn without tool work",
    build: () => ({ messages: [user("u1", "t1"), reply("a1", "t1", { turnStatus: "interrupted", phase: "commentary" })], activities: [] }),
    shape: ["user:u1", "work:interrupted"],
    pill: "Work Stopped",
  },
  {
    name: "an interrupted turn with only its user message",
    build: () => ({ messages: [user("u1", "t1", { turnStatus: "interrupted" })], activities: [] }),
    shape: ["user:u1", "work:interrupted"],
    pill: "Work Stopped",
  },
  {
    name: "a failed turn in which some commands succeeded",
    build: () => ({
      messages: [user("u1", "t1")],
      activities: [step("c1", "command", "t1", { turnStatus: "failed" }), step("c2", "command", "t1", { status: "failed", turnStatus: "failed" })],
    }),
    shape: ["user:u1", "work:partial"],
    pill: "Partially completed · 2 commands",
  },
  {
    name: "a failed turn where nothing succeeded",
    build: () => ({ messages: [user("u1", "t1")], activities: [step("c1", "command", "t1", { status: "failed", turnStatus: "failed" })] }),
    shape: ["user:u1", "work:failed"],
    pill: "Run failed · 1 command",
  },
  {
    name: "a question stays outside the pill while the run works",
    build: () => ({
      messages: [user("u1", "t1"), reply("q1", "t1", { text: "", questions: [{ id: "x", title: "Which branch?" }] })],
      activities: [step("c1", "command", "t1", { status: "running" })],
      status: "running",
      activeTurnId: "t1",
    }),
    shape: ["user:u1", "assistant:q1", "work:running"],
  },
  {
    name: "a warning stays visible in a completed run, but not in a failed one",
    build: () => {
      const u1 = user("u1", "t1");
      const w1 = step("w1", "warning", "t1", { turnStatus: "completed" });
      const a1 = reply("a1", "t1", { turnStatus: "completed" });
      const u2 = user("u2", "t2");
      return { messages: [u1, a1, u2], activities: [w1, step("w2", "warning", "t2", { turnStatus: "failed" })] };
    },
    shape: ["user:u1", "activity:w1", "assistant:a1", "user:u2", "work:failed"],
  },
  {
    name: "an unknown end with a succeeded step reads as unconfirmed",
    build: () => ({ messages: [user("u1", "t1")], activities: [step("c1", "command", "t1")] }),
    shape: ["user:u1", "work:partial?"],
    pill: "Completion unconfirmed · 1 command",
  },
  {
    name: "legacy history without turn ids counts as completed",
    build: () => ({ messages: [user("u1", undefined), reply("a0", undefined), reply("a1", undefined)], activities: [step("c1", "command", undefined)] }),
    shape: ["user:u1", "work:completed", "assistant:a1"],
    pill: "Work completed · 1 command",
  },
  {
    name: "a running thread before the turn's first event shows one empty live pill",
    build: () => ({ messages: [user("u1", "t1"), reply("a1", "t1", { turnStatus: "completed" }), user("u2")], activities: [], status: "running" }),
    shape: ["user:u1", "assistant:a1", "user:u2", "work:running"],
  },
];

describe("run collapse", () => {
  it.each(cases)("$name", ({ build, shape: expected, pill }) => {
    const { messages, activities, status = "idle", activeTurnId } = build();
    const entries = buildTimeline(messages, activities, { status, activeTurnId });
    expect(shape(entries)).toEqual(expected);
    if (pill) {
      const entry = work(entries);
      expect(pillText(entry, settledLabel(entry)).text).toBe(pill);
    }
  });

  it("groups consecutive commands of one turn and splits at a turn change", () => {
    const activities = [step("c1", "command", "t1"), step("c2", "command", "t1"), step("c3", "command", "t2"), step("r", "reasoning", "t2"), step("c4", "command", "t2")];
    const entries = buildTimeline([], activities, { status: "idle" });
    const works = entries.filter((entry): entry is WorkEntry => entry.kind === "work");
    expect(works.map((entry) => entry.entries.map((inner) => (inner.kind === "commands" ? inner.activities.length : inner.kind)))).toEqual([[2], ["activity", "activity", "activity"]]);
  });

  it("keeps the entries of unchanged runs when another run streams, and builds the same timeline as without a cache", () => {
    const messages: ThreadMessage[] = [];
    const activities: ThreadActivity[] = [];
    for (let i = 0; i < 3; i += 1) {
      messages.push(user(`u${i}`, `t${i}`));
      activities.push(step(`c${i}`, "command", `t${i}`, { turnStatus: "completed" }));
      messages.push(reply(`a${i}`, `t${i}`, { turnStatus: "completed", phase: "final" }));
    }
    const live = user("u3", "t3");
    const streaming = reply("s", "t3", { text: "par", streaming: true, phase: "final" });
    const cache: RunCache = new Map();
    const context = { status: "running" as const, activeTurnId: "t3" };
    const first = buildTimeline([...messages, live, streaming], activities, context, [], cache);
    const grown = { ...streaming, text: "partial answer" };
    const second = buildTimeline([...messages, live, grown], activities, context, [], cache);
    expect(second).toEqual(buildTimeline([...messages, live, grown], activities, context));
    expect(second.slice(0, 9).every((entry, index) => entry === first[index])).toBe(true);
    expect(second.at(-1)).not.toBe(first.at(-1));
    const done = { ...grown, streaming: false, turnStatus: "completed" as const };
    const finished = buildTimeline([...messages, live, done], activities, { status: "idle" }, [], cache);
    expect(finished).toEqual(buildTimeline([...messages, live, done], activities, { status: "idle" }));
  });

  // Each step changes the thread as the store does (new objects for changed items); the
  // builder, which keeps the runs ahead of a change, must build what a fresh build does.
  type Thread = { messages: ThreadMessage[]; activities: ThreadActivity[]; status: "idle" | "running"; activeTurnId?: string };
  const finished = (turns: number): Thread => {
    const thread: Thread = { messages: [], activities: [], status: "idle" };
    for (let i = 0; i < turns; i += 1) {
      thread.messages.push(user(`u${i}`, `t${i}`));
      thread.activities.push(step(`c${i}`, "command", `t${i}`, { turnStatus: "completed" }));
      thread.messages.push(reply(`a${i}`, `t${i}`, { turnStatus: "completed", phase: "final" }));
    }
    return thread;
  };
  const running = (thread: Thread, turn: string): Thread => ({ ...thread, messages: [...thread.messages, user(`u-${turn}`, turn)], status: "running", activeTurnId: turn });
  const streamed = (thread: Thread, id: string, turn: string, text: string): Thread => {
    const at = thread.messages.findIndex((message) => message.id === id);
    const messages = [...thread.messages];
    if (at < 0) messages.push(reply(id, turn, { text, streaming: true, phase: "final" }));
    else messages[at] = { ...messages[at], text };
    return { ...thread, messages };
  };
  const ended = (thread: Thread, turn: string): Thread => ({
    ...thread,
    messages: thread.messages.map((message) => (message.turnId === turn && message.role === "assistant" ? { ...message, streaming: false, turnStatus: "completed" } : message)),
    activities: thread.activities.map((activity) => (activity.turnId === turn ? { ...activity, turnStatus: "completed" } : activity)),
    status: "idle",
    activeTurnId: undefined,
  });
  const withStep = (thread: Thread, activity: ThreadActivity): Thread => ({ ...thread, activities: [...thread.activities, activity] });
  const sequences: Array<{ name: string; steps: Array<(thread: Thread) => Thread> }> = [
    {
      name: "an answer streams, a command joins its run, and the turn ends",
      steps: [(t) => running(t, "live"), (t) => streamed(t, "s", "live", "par"), (t) => streamed(t, "s", "live", "partial"), (t) => withStep(t, step("cl", "command", "live")), (t) => streamed(t, "s", "live", "partial answer"), (t) => ended(t, "live")],
    },
    {
      name: "a turn's later items arrive in a run after a message without a turn",
      steps: [(t) => ({ ...t, messages: [...t.messages, user("loose", undefined)] }), (t) => withStep(t, step("late", "command", "t2", { turnStatus: "failed" })), (t) => ({ ...t, messages: [...t.messages, reply("late-a", "t2", { turnStatus: "failed", phase: "final" })] })],
    },
    {
      name: "a late answer of a turn added step by step arrives after the next turn began",
      steps: [
        (t) => ({ ...t, messages: [...t.messages, user("u-one", "one"), reply("a-one", "one", { turnStatus: "completed", phase: "final" })] }),
        (t) => ({ ...t, messages: [...t.messages, user("u-two", "two")] }),
        (t) => ({ ...t, messages: [...t.messages, reply("late", "one", { phase: "final" })] }),
        (t) => ({ ...t, messages: [...t.messages, reply("a-two", "two", { turnStatus: "completed", phase: "final" })] }),
      ],
    },
    {
      name: "a message of an early turn changes",
      steps: [(t) => running(t, "live"), (t) => ({ ...t, messages: t.messages.map((message) => (message.id === "a0" ? { ...message, text: "edited" } : message)) }), (t) => streamed(t, "s", "live", "more")],
    },
    {
      name: "items change places near the end: a tie with the last step, an earlier place, a removal",
      steps: [
        (t) => running(t, "live"),
        (t) => withStep(t, step("tie-step", "command", "live")),
        (t) => ({ ...t, messages: [...t.messages, reply("tie", "live", { timelineOrder: t.activities.at(-1)!.timelineOrder, streaming: true, phase: "final" })] }),
        (t) => streamed(t, "tie", "live", "grown"),
        (t) => ({ ...t, messages: t.messages.map((message) => (message.id === "tie" ? { ...message, timelineOrder: 1.5 } : message)) }),
        (t) => streamed(t, "tie", "live", "grown more"),
        (t) => ({ ...t, activities: t.activities.slice(0, -1) }),
        (t) => ({ ...t, messages: t.messages.filter((message) => message.id !== "tie") }),
        (t) => streamed(t, "s", "live", "after"),
      ],
    },
    {
      name: "the status and the active turn change without the items",
      steps: [
        (t) => ({ ...t, status: "running" }),
        (t) => ({ ...t, activeTurnId: "t1" }),
        (t) => ({ ...t, activeTurnId: "t3" }),
        (t) => ({ ...t, status: "idle" }),
        (t) => ({ ...t, activeTurnId: "gone" }),
        (t) => ({ ...t, activeTurnId: undefined }),
        (t) => running(t, "live"),
        (t) => ({ ...t, activeTurnId: "t2" }),
        (t) => ({ ...t, activeTurnId: "live" }),
        (t) => streamed(t, "s", "live", "par"),
        (t) => ({ ...t, status: "idle" }),
        (t) => ended(t, "live"),
      ],
    },
    {
      name: "a thread without turns grows and streams",
      steps: [(t) => ({ ...t, messages: [...t.messages, reply("x1", undefined)] }), (t) => ({ ...t, messages: [...t.messages, reply("x2", undefined, { streaming: true, text: "s" })] }), (t) => ({ ...t, messages: t.messages.map((message) => (message.id === "x2" ? { ...message, streaming: false } : message)) })],
    },
  ];
  it.each(sequences.flatMap((sequence) => [false, true].map((liveAnswer) => ({ ...sequence, liveAnswer }))))("builds step by step what a fresh build does: $name (answer shown live: $liveAnswer)", ({ name, steps, liveAnswer }) => {
    let thread = name.startsWith("a thread without turns") ? { messages: [user("l1", undefined), reply("l2", undefined), user("l3", undefined), reply("l4", undefined)], activities: [], status: "idle" as const } : finished(4);
    const builder = new TimelineBuilder();
    builder.build(thread.messages, thread.activities, { status: thread.status, activeTurnId: thread.activeTurnId, liveAnswer });
    for (const change of steps) {
      thread = change(thread);
      const context = { status: thread.status, activeTurnId: thread.activeTurnId, liveAnswer };
      expect(builder.build(thread.messages, thread.activities, context)).toEqual(buildTimeline(thread.messages, thread.activities, context));
    }
  });

  it("reads none of the runs ahead of the active turn when a turn starts and ends", () => {
    const thread = running(finished(50), "live");
    // Every read of the thread's first message is counted.
    let reads = 0;
    const first = thread.messages[0];
    thread.messages[0] = new Proxy(first, { get: (target, key) => ((reads += 1), Reflect.get(target, key)) });
    const builder = new TimelineBuilder();
    const idle = builder.build(thread.messages, thread.activities, { status: "idle" });
    reads = 0;
    const started = builder.build(thread.messages, thread.activities, { status: "running", activeTurnId: "live" });
    const stopped = builder.build(thread.messages, thread.activities, { status: "idle", activeTurnId: "live" });
    expect(reads).toBe(0);
    for (const [after, before] of [[started, idle], [stopped, started]]) expect(after.slice(0, -3).every((entry, index) => entry === before[index])).toBe(true);
    expect(stopped).toEqual(buildTimeline(thread.messages, thread.activities, { status: "idle", activeTurnId: "live" }));
  });

  it("keeps the entry objects of runs ahead of a streaming answer", () => {
    let thread = running(finished(50), "live");
    const builder = new TimelineBuilder();
    const context = { status: thread.status, activeTurnId: thread.activeTurnId };
    thread = streamed(thread, "s", "live", "a");
    const before = builder.build(thread.messages, thread.activities, context);
    thread = streamed(thread, "s", "live", "ab");
    const after = builder.build(thread.messages, thread.activities, context);
    expect(after.length).toBe(before.length);
    expect(after.slice(0, -2).every((entry, index) => entry === before[index])).toBe(true);
    expect(after.at(-1)).not.toBe(before.at(-1));
  });

  it("merges out-of-order items by order, a message first on a tie, missing orders last", () => {
    const m1: ThreadMessage = { id: "m1", role: "user", text: "", timelineOrder: 5 };
    const m2: ThreadMessage = { id: "m2", role: "assistant", text: "" };
    const a1: ThreadActivity = { id: "a1", kind: "command", title: "", timelineOrder: 5 };
    const a2: ThreadActivity = { id: "a2", kind: "command", title: "", timelineOrder: 1 };
    expect(mergeItems([m1, m2], [a1, a2]).map((item) => item.id)).toEqual(["a2", "m1", "a1", "m2"]);
  });

  it("collapses a long thread of finished turns into one pill per turn", () => {
    const messages: ThreadMessage[] = [];
    const activities: ThreadActivity[] = [];
    for (let i = 0; i < 2000; i += 1) {
      messages.push(user(`u${i}`, `t${i}`));
      activities.push(step(`c${i}`, "command", `t${i}`, { turnStatus: "completed" }));
      messages.push(reply(`a${i}`, `t${i}`, { turnStatus: "completed" }));
    }
    const entries = buildTimeline(messages, activities, { status: "idle" });
    expect(entries).toHaveLength(6000);
  });
});

describe("the answer a Codex run is writing", () => {
  // A Codex turn as its items arrive; `liveAnswer` is what a Codex thread asks, Claude and Cursor do not.
  const running = { status: "running" as const, activeTurnId: "t1" };
  // Each case makes its items in the order they arrive.
  const cases: Array<{ name: string; build: () => { messages: ThreadMessage[]; activities?: ThreadActivity[] }; context?: { status: "running" | "idle"; activeTurnId?: string }; live: string[]; notLive: string[] }> = [
    {
      name: "a message without phase streams in the conversation after the run's pill",
      build: () => ({ messages: [user("u1", "t1"), reply("s", "t1", { text: "Slow reply: word1", streaming: true })] }),
      live: ["user:u1", "work:running", "assistant:s"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "a final answer streams there after the run's steps",
      build: () => {
        const u1 = user("u1", "t1");
        const c1 = step("c1", "command", "t1");
        return { messages: [u1, reply("s", "t1", { text: "Done: the beds", streaming: true, phase: "final" })], activities: [c1] };
      },
      live: ["user:u1", "work:running", "assistant:s"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "commentary stays in the run's window",
      build: () => ({ messages: [user("u1", "t1"), reply("s", "t1", { text: "Looking at the files", streaming: true, phase: "commentary" })] }),
      live: ["user:u1", "work:running"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "a message that has no text yet shows nothing",
      build: () => ({ messages: [user("u1", "t1"), reply("s", "t1", { text: "", streaming: true })] }),
      live: ["user:u1", "work:running"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "a message followed by a newer step goes back into the pill",
      build: () => {
        const messages = [user("u1", "t1"), reply("s", "t1", { text: "I will run it" })];
        return { messages, activities: [step("c1", "command", "t1", { status: "inProgress" })] };
      },
      live: ["user:u1", "work:running"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "a finished message stays while its turn still runs",
      build: () => ({ messages: [user("u1", "t1"), reply("s", "t1", { text: "All done." })] }),
      live: ["user:u1", "work:running", "assistant:s"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "every final message stays as the run goes on; an earlier one without phase goes back into the pill",
      build: () => {
        const messages = [user("u1", "t1"), reply("m0", "t1", { text: "First I look" }), reply("f1", "t1", { text: "Part one", phase: "final" })];
        const c1 = step("c1", "command", "t1");
        messages.push(reply("f2", "t1", { text: "Part two", streaming: true, phase: "final" }));
        return { messages, activities: [c1] };
      },
      live: ["user:u1", "work:running", "assistant:f1", "assistant:f2"],
      notLive: ["user:u1", "work:running"],
    },
    {
      name: "an earlier turn's answer is not the live one",
      build: () => ({ messages: [user("u0", "t0"), reply("a0", "t0", { turnStatus: "completed" }), user("u1", "t1")] }),
      live: ["user:u0", "assistant:a0", "user:u1", "work:running"],
      notLive: ["user:u0", "assistant:a0", "user:u1", "work:running"],
    },
    {
      name: "once the turn ends the answer stays where it streamed",
      build: () => {
        const u1 = user("u1", "t1");
        const c1 = step("c1", "command", "t1", { turnStatus: "completed" });
        return { messages: [u1, reply("s", "t1", { text: "All done.", turnStatus: "completed" })], activities: [c1] };
      },
      context: { status: "idle" },
      live: ["user:u1", "work:completed", "assistant:s"],
      notLive: ["user:u1", "work:completed", "assistant:s"],
    },
  ];
  it.each(cases)("$name", ({ build, context = running, live, notLive }) => {
    const { messages, activities = [] } = build();
    expect(shape(buildTimeline(messages, activities, { ...context, liveAnswer: true }))).toEqual(live);
    expect(shape(buildTimeline(messages, activities, context))).toEqual(notLive);
  });

  it("keeps the streaming answer's row as it grows and as its turn ends, and lists it in the run as shown in the chat", () => {
    const builder = new TimelineBuilder();
    const u1 = user("u1", "t1");
    const c1 = step("c1", "command", "t1");
    const at = ++order;
    const grow = (text: string, extra: Partial<ThreadMessage> = {}) => ({ id: "s", role: "assistant" as const, text, turnId: "t1", timelineOrder: at, streaming: true, ...extra });
    const first = builder.build([u1, grow("word1")], [c1], { ...running, liveAnswer: true });
    const second = builder.build([u1, grow("word1 word2")], [c1], { ...running, liveAnswer: true });
    const done = builder.build([u1, grow("word1 word2 word3.", { streaming: false, turnStatus: "completed" })], [{ ...c1, turnStatus: "completed" }], { status: "idle", liveAnswer: true });
    for (const entries of [first, second, done]) expect(entries.at(-1)?.id).toBe("s");
    expect(shape(done)).toEqual(["user:u1", "work:completed", "assistant:s"]);
    expect(work(second).runItems?.map((item) => item.id)).toEqual(["u1", "c1", "s"]);
    expect(work(second).entries.flatMap((entry) => (entry.kind === "message" ? [entry.id] : []))).toEqual([]);
  });
});

describe("pill texts", () => {
  it.each([
    [0, "0 seconds"],
    [1_000, "1 second"],
    [59_999, "59 seconds"],
    [60_000, "1 minute 0 seconds"],
    [121_000, "2 minutes 1 second"],
    [3_600_000, "1 hour 0 minutes"],
    [7_260_000, "2 hours 1 minute"],
  ])("%i ms is %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it("names the pill for assistive technology with its summary and the match count", () => {
    const entry: WorkEntry = { kind: "work", id: "w", runKey: "u", state: "completed", entries: [{ kind: "activity", id: "c", activity: { id: "c", kind: "command", title: "ls" } }] };
    expect(pillText(entry, "Work completed", 2)).toEqual({ text: "Work completed · 1 command · 2 matches", name: "Work completed. View activity: 1 command · 2 matches" });
    expect(pillText({ ...entry, entries: [] }, "Work Stopped").name).toBe("Work Stopped. View activity");
  });

  it.each([
    ["approval", { approval: true, question: false }, [], "Waiting for approval"],
    ["question", { approval: false, question: true }, [], "Waiting for your answer"],
    ["grep", null, [step("x", "command", "t", { status: "running", title: "grep -rn foo" })], "Researching"],
    ["web", null, [step("x", "command", "t", { status: "running", title: "web.run search" })], "Researching"],
    ["make", null, [step("x", "command", "t", { status: "inProgress", title: "make all" })], "Executing commands"],
    ["edit", null, [step("x", "file", "t", { status: "pending" })], "Editing files"],
    ["compaction", null, [step("x", "compaction", "t", { status: "running" })], "Compacting context"],
    ["agent", null, [step("x", "agent", "t", { status: "running" })], "Coordinating agents"],
    ["streaming final", null, [reply("x", "t", { streaming: true, phase: "final" })], "Writing response"],
    ["streaming commentary", null, [reply("x", "t", { streaming: true })], "Working"],
    ["nothing yet", null, [user("x", "t")], "Thinking"],
  ] as const)("live label while %s", (_name, waiting, items, text) => {
    expect(liveLabel(items as never, "t", waiting ?? { approval: false, question: false }).text).toBe(text);
  });

  it("research commands are known by their titles and first words", () => {
    expect(["Read", "WebFetch", "rg foo", "cat a.txt", "web__run x"].every(isResearchCommand)).toBe(true);
    expect(["npm test", "category", "Reader"].some(isResearchCommand)).toBe(false);
  });

  it("playful labels come from the label's hash and the step", () => {
    const first = playfulLabel("Working", 1);
    expect(PLAYFUL_LABELS).toContain(first);
    expect(playfulLabel("Working", 1)).toBe(first);
    expect(playfulLabel("Working", 2)).not.toBe(first);
  });
});
