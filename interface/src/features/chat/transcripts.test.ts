import { describe, expect, it } from "vitest";
import { FakeTranscriptCore } from "./testing/fakeTranscriptCore";
import type { ThreadRecord } from "./threadRecords";
import { TranscriptStore, tailOf, type TranscriptValue } from "./transcripts";
import type { ThreadActivity, ThreadMessage, TurnStatus } from "./types";

const thread: ThreadRecord = { id: "th", name: "Work", preview: "Fix it", cwd: "/p", updatedAt: 1, modelProvider: "claude" };
let order = 0;
const say = (turnId: string | undefined, turnStatus: TurnStatus = "completed", role: "user" | "assistant" = "assistant"): ThreadMessage =>
  ({ id: `m${++order}`, role, text: `text ${order}`, ...(turnId ? { turnId } : {}), turnStatus, timelineOrder: order });
const run = (turnId: string, turnStatus: TurnStatus = "completed"): ThreadActivity =>
  ({ id: `a${++order}`, kind: "command", title: "ls", status: turnStatus, turnId, turnStatus, timelineOrder: order });
const value = (...items: Array<ThreadMessage | ThreadActivity>): TranscriptValue => ({
  thread,
  messages: items.filter((item): item is ThreadMessage => "role" in item),
  activities: items.filter((item): item is ThreadActivity => !("role" in item)),
});

describe("the tail of a value", () => {
  it("is the newest item's turn, sealed only when every item of it finished", () => {
    const first = say("t1");
    const open = say("t2", "inProgress");
    const done = run("t2");
    expect(tailOf([first, open], [done])).toMatchObject({ turnId: "t2", sealed: false, messages: [open], activities: [done] });
    expect(tailOf([first], [])).toMatchObject({ turnId: "t1", sealed: true });
    expect(tailOf([say(undefined)], [])).toMatchObject({ turnId: "__pending__", sealed: false });
    expect(tailOf([], [])).toBeNull();
  });
});

/** A thread of three sealed turns stored whole, then loaded page by page (only the newest turn). */
async function pagedThread(core: FakeTranscriptCore, transcripts: TranscriptStore) {
  const turns = [[say("t1", "completed", "user"), say("t1")], [say("t2")], [say("t3")]];
  await new TranscriptStore(core).saveTranscript("claude", value(...turns.flat()));
  core.writes.length = 0;
  const page = (await transcripts.readTranscriptPage("claude", "th", null))!;
  expect(transcripts.writeState("claude", "th")).toMatchObject({ partial: true, mutableTurnId: null, persistedTurnId: "t3" });
  return page;
}

describe("writing one value", () => {
  const cases: Array<{ name: string; act: (core: FakeTranscriptCore, transcripts: TranscriptStore) => Promise<unknown>; writes?: string[]; error?: string }> = [
    {
      name: "1: nothing known writes a snapshot; an open tail is then rewritten whole until sealed",
      act: async (_core, transcripts) => {
        const open = say("t1", "inProgress");
        await transcripts.saveTranscript("claude", value(open));
        await transcripts.saveTranscript("claude", value({ ...open, text: "more" }));
        await transcripts.saveTranscript("claude", value({ ...open, text: "done", turnStatus: "completed" }));
      },
      writes: ["snapshot", "snapshot", "snapshot"],
    },
    {
      name: "2: an empty thread writes metadata when paged, a snapshot otherwise",
      act: async (core, transcripts) => {
        await pagedThread(core, transcripts);
        await transcripts.saveTranscript("claude", value());
        const whole = new TranscriptStore(core);
        await whole.readFullTranscript("claude", "th");
        await whole.saveTranscript("claude", value());
      },
      writes: ["metadata", "snapshot"],
    },
    {
      name: "4: a paged thread continued by a new turn writes only that turn, then seals it",
      act: async (core, transcripts) => {
        const page = await pagedThread(core, transcripts);
        const question = say("t4", "inProgress", "user");
        await transcripts.saveTranscript("claude", value(...page.messages, question));
        await transcripts.saveTranscript("claude", value(...page.messages, { ...question, turnStatus: "completed" }, say("t4")));
        expect(core.stored("claude", "th").messages.map((message) => message.turnId)).toEqual(["t1", "t1", "t2", "t3", "t4", "t4"]);
      },
      writes: ["tail", "tail+seal"],
    },
    {
      name: "4: several new turns are written one tail write each, in order",
      act: async (core, transcripts) => {
        const page = await pagedThread(core, transcripts);
        await transcripts.saveTranscript("claude", value(...page.messages, say("t4"), run("t4"), say("t5", "inProgress")));
        expect(core.stored("claude", "th").messages.map((message) => message.turnId)).toEqual(["t1", "t1", "t2", "t3", "t4", "t5"]);
        expect(core.stored("claude", "th").activities.map((activity) => activity.turnId)).toEqual(["t4"]);
      },
      writes: ["tail+seal", "tail"],
    },
    {
      name: "4: new turns after an unsealed one need a full reload",
      act: async (core, transcripts) => {
        const page = await pagedThread(core, transcripts);
        await transcripts.saveTranscript("claude", value(...page.messages, say("t4", "inProgress"), say("t5", "inProgress")));
      },
      error: "Paged local transcript requires a full reload before saving new turns",
    },
    {
      name: "4: a paged thread changed by another window is not overwritten",
      act: async (core, transcripts) => {
        const page = await pagedThread(core, transcripts);
        core.bumpGeneration("claude", "th");
        await transcripts.saveTranscript("claude", value(...page.messages, say("t4", "inProgress")));
      },
      error: "Paged local transcript changed outside this window; reload it before saving",
    },
    {
      name: "5: a finished new turn of a whole thread writes a snapshot; the same finished turn of a paged one only metadata",
      act: async (core, transcripts) => {
        const first = say("t1");
        await transcripts.saveTranscript("claude", value(first));
        await transcripts.saveTranscript("claude", value(first, say("t2")));
        const paged = new TranscriptStore(core);
        const page = (await paged.readTranscriptPage("claude", "th", null))!;
        await paged.saveTranscript("claude", { ...value(...page.messages), thread: { ...thread, name: "Renamed" } });
        expect(core.row("claude", "th")!.thread.name).toBe("Renamed");
      },
      writes: ["snapshot", "snapshot", "metadata"],
    },
    {
      name: "6: another open turn in a whole thread is replaced by a snapshot",
      act: async (_core, transcripts) => {
        const first = say("t1");
        await transcripts.saveTranscript("claude", value(first));
        const open = say("t2", "inProgress");
        await transcripts.saveTranscript("claude", value(first, open));
        await transcripts.saveTranscript("claude", value(first, { ...open, turnStatus: "interrupted" }, say("t3", "inProgress")));
      },
      writes: ["snapshot", "tail", "snapshot"],
    },
    {
      name: "7: a running turn is written as an open tail and sealed by its final save",
      act: async (_core, transcripts) => {
        const first = say("t1");
        await transcripts.saveTranscript("claude", value(first));
        const open = say("t2", "inProgress");
        await transcripts.saveTranscript("claude", value(first, open));
        await transcripts.saveTranscript("claude", value(first, { ...open, text: "longer" }));
        await transcripts.saveTranscript("claude", value(first, { ...open, text: "final", turnStatus: "completed" }));
      },
      writes: ["snapshot", "tail", "tail", "tail+seal"],
    },
    {
      name: "7: a prompt whose start was refused leaves the store again, and the turn before it stays stored once",
      act: async (core, transcripts) => {
        const first = [say("t1", "failed", "user"), run("t1", "failed")];
        await transcripts.saveTranscript("claude", value(...first));
        for (const retry of [1, 2]) {
          const refused = { ...say(undefined, "inProgress", "user"), id: `retry-${retry}` };
          await transcripts.saveTranscript("claude", value(...first, refused));
          await transcripts.saveTranscript("claude", value(...first));
        }
        expect(core.stored("claude", "th")).toEqual({ messages: [first[0]], activities: [first[1]] });
      },
      writes: ["snapshot", "tail", "snapshot", "tail", "snapshot"],
    },
    {
      name: "7: in a paged thread the refused prompt's open tail is emptied, and a prompt that started replaces it",
      act: async (core, transcripts) => {
        const page = await pagedThread(core, transcripts);
        const refused = say(undefined, "inProgress", "user");
        await transcripts.saveTranscript("claude", value(...page.messages, refused));
        await transcripts.saveTranscript("claude", value(...page.messages));
        expect(core.stored("claude", "th").messages.map((message) => message.turnId)).toEqual(["t1", "t1", "t2", "t3"]);
        const sent = say(undefined, "inProgress", "user");
        await transcripts.saveTranscript("claude", value(...page.messages, sent));
        await transcripts.saveTranscript("claude", value(...page.messages, { ...sent, turnId: "t4" }));
        expect(core.stored("claude", "th").messages.at(-1)!.id).toBe(sent.id);
        expect(core.stored("claude", "th").messages.map((message) => message.turnId)).toEqual(["t1", "t1", "t2", "t3", "t4"]);
      },
      writes: ["tail", "tail", "metadata", "tail", "tail"],
    },
    {
      name: "7: a stale generation of a whole thread falls back to a snapshot",
      act: async (core, transcripts) => {
        const first = say("t1");
        await transcripts.saveTranscript("claude", value(first));
        core.bumpGeneration("claude", "th");
        await transcripts.saveTranscript("claude", value(first, say("t2", "inProgress")));
      },
      writes: ["snapshot", "snapshot"],
    },
  ];

  it.each(cases)("$name", async ({ act, writes, error }) => {
    const core = new FakeTranscriptCore();
    const transcripts = new TranscriptStore(core);
    const outcome = act(core, transcripts);
    if (error) await expect(outcome).rejects.toThrow(error);
    else await outcome;
    if (writes) expect(core.writes).toEqual(writes);
  });

  it("writes a Cursor transcript before its session is known with an empty session id", async () => {
    const core = new FakeTranscriptCore();
    await new TranscriptStore(core).saveTranscript("cursor", { ...value(say("t1")), thread: { ...thread, modelProvider: "cursor" }, cursorSessionId: "" });
    expect(core.row("cursor", "th")!.cursorSessionId).toBe("");
  });
});

describe("reading", () => {
  it("reads the whole transcript when the newest page ends in an open turn", async () => {
    const core = new FakeTranscriptCore();
    const transcripts = new TranscriptStore(core);
    const first = say("t1");
    await transcripts.saveTranscript("claude", value(first));
    await transcripts.saveTranscript("claude", value(first, say("t2", "inProgress")));
    const page = (await new TranscriptStore(core).readTranscriptPage("claude", "th", null))!;
    expect(page.nextCursor).toBeNull();
    expect(page.messages).toHaveLength(2);
  });

  it("recovers from a stale cursor by reading from the newest page until something new appears", async () => {
    const core = new FakeTranscriptCore();
    const transcripts = new TranscriptStore(core);
    const turns = [say("t1"), say("t2"), say("t3"), say("t4")];
    await transcripts.saveTranscript("claude", value(...turns));
    const newest = (await transcripts.readTranscriptPage("claude", "th", null))!;
    const held = new Set(newest.messages.map((message) => message.id));
    await new TranscriptStore(core).saveTranscript("claude", value(...turns, say("t5")));
    const page = await transcripts.readOlderPage("claude", "th", newest.nextCursor!, (id) => held.has(id));
    expect(page.messages.map((message) => message.turnId)).toEqual(["t5"]);
    held.add(page.messages[0].id);
    const older = await transcripts.readOlderPage("claude", "th", "1:0", (id) => held.has(id));
    expect(older.messages.map((message) => message.turnId)).toEqual(["t3"]);
  });

  it("fails a vanished transcript while recovering", async () => {
    const core = new FakeTranscriptCore();
    const transcripts = new TranscriptStore(core);
    await expect(transcripts.readOlderPage("claude", "th", "9:0", () => true)).rejects.toThrow("Local transcript page is missing");
  });
});

describe("deleting", () => {
  it("lets a queued save finish first and refuses saves while deleting", async () => {
    const core = new FakeTranscriptCore();
    const transcripts = new TranscriptStore(core);
    const saving = transcripts.saveTranscript("claude", value(say("t1")));
    const deleting = transcripts.deleteTranscript("claude", "th");
    await expect(transcripts.saveTranscript("claude", value(say("t2")))).rejects.toThrow("Local transcript is being deleted");
    await saving;
    await deleting;
    expect(core.writes).toEqual(["snapshot"]);
    expect(core.deleted).toEqual(["zelk.claudeThread.th"]);
    expect(core.row("claude", "th")).toBeUndefined();
    expect(transcripts.writeState("claude", "th")).toBeUndefined();
  });
});

describe("local search", () => {
  it.each([
    [{ hits: [] }, "Local conversation search returned an invalid response."],
    [{ hits: [{ provider: "codex", threadId: "x", snippet: "" }], incomplete: false }, "Local conversation search returned an invalid hit."],
    [{ hits: [{ provider: "claude", threadId: "  ", snippet: "" }], incomplete: false }, "Local conversation search returned an invalid hit."],
  ])("refuses %j", async (answer, sentence) => {
    const core = new FakeTranscriptCore();
    core.searchAnswer = answer;
    await expect(new TranscriptStore(core).searchLocal("bug", [{ provider: "claude", threadId: "th" }], undefined, () => true)).rejects.toThrow(sentence);
  });

  it("sends nothing outside the shell or without eligible threads", async () => {
    const core = new FakeTranscriptCore();
    core.searchAnswer = null;
    const transcripts = new TranscriptStore(core);
    await expect(transcripts.searchLocal("bug", [{ provider: "claude", threadId: "th" }], undefined, () => false)).resolves.toEqual({ hits: [], incomplete: false });
    await expect(transcripts.searchLocal("bug", [], undefined, () => true)).resolves.toEqual({ hits: [], incomplete: false });
  });
});
