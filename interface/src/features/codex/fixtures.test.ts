// Event streams of the app server, kept as the core relayed them ("codex-event" and
// "codex-events" payloads), passed through the runtime event gate into the folder as the page
// does. The recorded files come from the real codex through the application; the hand-written
// one covers what a recording does not (reasoning, a diff, a time request).
import { describe, expect, it } from "vitest";
import { ConversationStore } from "../chat/conversationStore";
import { isWorking } from "../chat/types";
import { CodexEventFolder } from "./eventFolder";
import { RuntimeEventGate, type RelayedEvent } from "./eventGate";

const jsonLines = import.meta.glob("./fixtures/*.jsonl", { eager: true, query: "?raw", import: "default" }) as Record<string, string>;
const fixtures: Record<string, unknown> = {
  ...(import.meta.glob("./fixtures/*.json", { eager: true, import: "default" }) as Record<string, unknown>),
  ...Object.fromEntries(Object.entries(jsonLines).map(([name, text]) => [name, text.split("\n").filter((line) => line.trim() !== "").map((line) => JSON.parse(line) as unknown)])),
};

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

/** The relayed records of a fixture in order: a list (or JSON lines) of payloads, bare or as {event, payload}. */
function recordsOf(fixture: unknown): RelayedEvent[] {
  const entries = Array.isArray(fixture) ? fixture : isRecord(fixture) && Array.isArray(fixture.events) ? fixture.events : [];
  return entries.flatMap((entry: unknown) => {
    const payload = isRecord(entry) && "payload" in entry ? entry.payload : entry;
    return (Array.isArray(payload) ? payload : [payload]).filter(isRecord) as RelayedEvent[];
  });
}

/** The instance the core reports: the one the recorded calls were answered by, else the events'. */
function instanceOf(fixture: unknown): string {
  const calls = isRecord(fixture) && Array.isArray(fixture.calls) ? fixture.calls : [];
  for (const call of calls) if (isRecord(call) && isRecord(call.ok) && typeof call.ok.runtimeInstance === "string") return call.ok.runtimeInstance;
  return recordsOf(fixture).find((record) => typeof record.runtimeInstance === "string")?.runtimeInstance ?? "";
}

async function replay(fixture: unknown, provider: "openai" | "openrouter" | "lmstudio" = "lmstudio") {
  const store = new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const audits: Array<[string, unknown]> = [];
  const statuses: string[] = [];
  const responses: Array<[string | number, unknown]> = [];
  const notices: string[] = [];
  const folder = new CodexEventFolder(
    store,
    {
      bindingFor: () => "/home/tester/project",
      providerFor: () => provider,
      respond: async (id, result) => void responses.push([id, result]),
      audit: (kind, payload) => audits.push([kind, payload]),
      onStatus: (_threadId, text) => statuses.push(text),
    },
    { now: () => 1_765_900_010_000, uuid: () => "generated" },
  );
  const gate = new RuntimeEventGate({
    runtimeInstance: async () => instanceOf(fixture),
    activeTurnOf: (threadId) => store.task(threadId)?.activeTurnId ?? null,
    deliver: (event) => folder.fold(event),
    notify: (message) => notices.push(message),
  });
  for (const record of recordsOf(fixture)) gate.push(record);
  for (let round = 0; round < 20 && gate.waiting() > 0; round += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  store.flushDeltas();
  return { store, audits, statuses, responses, notices, waiting: gate.waiting() };
}

const threadOf = (fixture: unknown): string => {
  if (isRecord(fixture) && typeof fixture.threadId === "string") return fixture.threadId;
  const started = recordsOf(fixture).find((record) => record.method === "turn/started");
  return (started?.params as { threadId: string }).threadId;
};
const fixture = (name: string) => {
  const found = fixtures[`./fixtures/${name}`];
  if (found === undefined) throw new Error(`the fixture ${name} is missing`);
  return found;
};
const rows = (store: ConversationStore, threadId: string) =>
  store.task(threadId)!.messages.map((m) => [m.role, m.text, m.streaming, m.turnStatus]);

describe("Codex fixtures", () => {
  it.each(Object.entries(fixtures))("%s passes the gate whole and ends with every turn closed and no message streaming", async (_name, recorded) => {
    const { store, waiting, notices } = await replay(recorded);
    expect(waiting).toBe(0);
    expect(notices).toEqual([]);
    const tasks = [...store.getState().tasks.values()];
    expect(tasks.length).toBeGreaterThan(0);
    for (const task of tasks) {
      expect(isWorking(task.status), `${task.threadId} is still ${task.status}`).toBe(false);
      expect(task.messages.filter((message) => message.streaming).map((message) => message.id)).toEqual([]);
      expect(task.approvals).toEqual([]);
    }
  });
});

describe("recorded from the real codex", () => {
  it("an answer: the prompt, the streamed reply, usage, and the start-up warnings where they belong", async () => {
    const recorded = fixture("answer.json");
    const threadId = threadOf(recorded);
    const { store, audits, statuses } = await replay(recorded);
    expect(rows(store, threadId)).toEqual([
      ["user", "Say hello.", false, "completed"],
      ["assistant", "Reply 1 from the stand-in.", false, "completed"],
    ]);
    expect(store.task(threadId)).toMatchObject({ status: "completed", usage: { totalTokens: 132, inputTokens: 120, context: { contextWindow: 31129 } } });
    // Configuration warnings without a thread go to the runtime; the metadata notice is hidden.
    expect(store.task("runtime")!.activities.map((activity) => activity.kind)).toEqual(["warning", "warning"]);
    expect(store.task(threadId)!.activities.some((activity) => /Model metadata/.test(activity.title))).toBe(false);
    expect(audits.map(([kind]) => kind)).toContain("runtime.warning.suppressed");
    expect(statuses).toEqual(expect.arrayContaining(["Runtime issue", "Working", "Ready"]));
  });

  it("an approval: it waits, is audited without its command, is resolved by the server and the command completes", async () => {
    const recorded = fixture("approval.json");
    const threadId = threadOf(recorded);
    const { store, audits, responses } = await replay(recorded);
    const requested = audits.filter(([kind]) => kind === "approval.requested").map(([, payload]) => payload);
    expect(requested).toEqual([{ method: "item/commandExecution/requestApproval", threadId, turnId: expect.any(String), itemId: "call_lmstudio_1" }]);
    expect(JSON.stringify(audits)).not.toContain("printf escalated");
    // The user's answer is the page's; the folder answers nothing by itself.
    expect(responses).toEqual([]);
    const task = store.task(threadId)!;
    expect(task.activities.find((activity) => activity.id === "call_lmstudio_1")).toMatchObject({
      kind: "command",
      title: "/bin/bash -lc 'printf escalated > approved.txt && cat approved.txt'",
      status: "completed",
      turnStatus: "completed",
    });
    expect(rows(store, threadId).at(-1)).toEqual(["assistant", "The command printed: escalated", false, "completed"]);
  });

  it("a steer mid-stream: the abandoned message is settled with its text, the answer follows in the same turn", async () => {
    const recorded = fixture("steer.json");
    const threadId = threadOf(recorded);
    const { store } = await replay(recorded);
    expect(rows(store, threadId)).toEqual([
      ["user", "Please SLOW_REPLY.", false, "completed"],
      ["assistant", "Slow reply 2: word1 word2 word3", false, "completed"],
      ["user", "Keep it short instead.", false, "completed"],
      ["assistant", "Reply 3 from the stand-in.", false, "completed"],
    ]);
    expect(new Set(store.task(threadId)!.messages.map((message) => message.turnId)).size).toBe(1);
  });

  it("an interrupt mid-stream: the partial reply stays, the turn ends interrupted", async () => {
    const recorded = fixture("interrupt.json");
    const threadId = threadOf(recorded);
    const { store, statuses } = await replay(recorded);
    expect(rows(store, threadId)).toEqual([
      ["user", "Please SLOW_REPLY.", false, "interrupted"],
      ["assistant", "Slow reply 4: word1 word2", false, "interrupted"],
    ]);
    expect(store.task(threadId)).toMatchObject({ status: "interrupted", lastCompletedTurnStatus: "interrupted" });
    expect(statuses.at(-1)).toBe("Stopped");
  });
});

describe("the hand-written steered answer", () => {
  const recorded = fixture("steered-answer.hand.json");
  const threadId = threadOf(recorded);

  it("folds reasoning, an approved command, a diff and usage", async () => {
    const { store } = await replay(recorded);
    const task = store.task(threadId)!;
    expect(task.messages.map((m) => [m.id, m.role, m.text, m.phase, m.streaming, m.turnStatus])).toEqual([
      ["item-user-1", "user", "Create notes.txt with a short summary of the parser.", undefined, false, "completed"],
      ["item-msg-1", "assistant", "I'll write the file.", "commentary", false, "completed"],
      ["item-msg-2", "assistant", "Done. The file ", undefined, false, "completed"],
      ["item-user-2", "user", "Also mention the lexer.", undefined, false, "completed"],
      ["item-msg-3", "assistant", "Created notes.txt with a summary of the parser and the lexer.", "final", false, "completed"],
    ]);
    expect(task.activities.map((a) => [a.id, a.kind, a.title, a.status])).toEqual([
      ["item-reasoning-1", "reasoning", "Model thinking", "completed"],
      ["item-cmd-1", "command", "/bin/bash -lc 'printf \"Parser notes\\n\" > notes.txt'", "completed"],
    ]);
    expect(task.activities[0].detail).toBe("Planning a file write");
    expect(task.diff.text).toContain("+++ b/notes.txt");
    expect(task.usage).toMatchObject({ totalTokens: 1830, context: { contextTokens: 980, contextWindow: 32768 } });
    expect(task).toMatchObject({ status: "completed", lastCompletedTurnStatus: "completed" });
  });

  it("answers the time request and audits the approval without its command", async () => {
    const { audits, responses, statuses } = await replay(recorded);
    expect(responses).toEqual([[1, { currentTimeAt: 1_765_900_010 }]]);
    expect(audits.find(([kind]) => kind === "approval.requested")?.[1]).toEqual({
      method: "item/commandExecution/requestApproval",
      threadId,
      turnId: "019b2c3e-6f02-7aa0-8c11-5d3e9b0f4a77",
      itemId: "item-cmd-1",
    });
    expect(audits.map(([kind]) => kind)).toEqual(["turn.started", "runtime.warning.suppressed", "approval.requested", "turn.completed"]);
    expect(statuses).toEqual(["Working", "Ready"]);
  });
});
