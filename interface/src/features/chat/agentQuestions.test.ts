import { describe, expect, it } from "vitest";
import { AgentQuestionRecords } from "./agentQuestions";
import { ConversationStore } from "./conversationStore";
import type { ThreadMessage } from "./types";

function memoryStorage(initial: unknown = {}) {
  const box = { value: initial as unknown, writes: 0 };
  return { box, storage: { read: () => box.value, write: (value: unknown) => void ((box.value = JSON.parse(JSON.stringify(value))), (box.writes += 1)) } };
}

const question = (id: string, turnId: string): ThreadMessage => ({
  id,
  role: "assistant",
  text: "",
  turnId,
  questionRequestId: 0,
  questionRequestItemId: "call-1",
  questions: [
    { id: "q", title: "Which?", options: ["A", "B"] },
    { id: "s", title: "Secret?", secret: true, options: [] },
  ],
});

describe("recorded agent questions", () => {
  it("keeps a thread's questions under [thread, message] and reads them back after a reload", () => {
    const { box, storage } = memoryStorage();
    const records = new AgentQuestionRecords(storage);
    records.record("t1", question("m1", "turn-1"));
    records.record("t2", question("m2", "turn-9"));
    expect(Object.keys(box.value as object)).toEqual([JSON.stringify(["t1", "m1"]), JSON.stringify(["t2", "m2"])]);
    const reloaded = new AgentQuestionRecords(storage);
    expect(reloaded.messages("t1")).toEqual([question("m1", "turn-1")]);
    expect(reloaded.answersOf("t1", "m1")).toBeNull();
  });

  it("records a secret question's answer only as sent, and recording the message again keeps the answers", () => {
    const { box, storage } = memoryStorage();
    const records = new AgentQuestionRecords(storage);
    records.recordAnswers("t1", question("m1", "turn-1"), [{ id: "q", answers: ["A"] }, { id: "s", answers: ["hunter2"] }]);
    expect(JSON.stringify(box.value)).not.toContain("hunter2");
    records.record("t1", question("m1", "turn-1"));
    expect(new AgentQuestionRecords(storage).answersOf("t1", "m1")).toEqual([{ id: "q", answers: ["A"] }, { id: "s", answers: ["Answer sent"] }]);
  });

  it("leaves out stored entries of the wrong shape", () => {
    const good = { threadId: "t1", message: question("m1", "turn-1"), answers: null };
    const { storage } = memoryStorage({
      a: good,
      b: { threadId: "", message: question("m2", "turn-1"), answers: null },
      c: { threadId: "t1", message: { id: "m3", questions: "no" }, answers: null },
      d: "text",
      e: { threadId: "t1", message: { ...question("m4", "turn-1"), questions: [{ id: 1, title: "x" }] } },
    });
    expect(new AgentQuestionRecords(storage).messages("t1").map((message) => message.id)).toEqual(["m1"]);
  });

  it("a reload places the recorded question after the last item of its turn", () => {
    const { storage } = memoryStorage();
    const records = new AgentQuestionRecords(storage);
    records.record("t1", question("question-request-1", "turn-1"));
    const store = new ConversationStore({ hooks: { recordedQuestions: (threadId) => records.messages(threadId) } });
    store.hydrateTask(
      "t1",
      [
        { id: "u1", role: "user", text: "go", turnId: "turn-1", turnStatus: "completed", timelineOrder: 1 },
        { id: "a1", role: "assistant", text: "asked", turnId: "turn-1", turnStatus: "completed", timelineOrder: 2 },
        { id: "u2", role: "user", text: "next", turnId: "turn-2", turnStatus: "completed", timelineOrder: 3 },
      ],
      [],
    );
    expect(store.task("t1")!.messages.map((message) => message.id)).toEqual(["u1", "a1", "question-request-1", "u2"]);
  });
});
