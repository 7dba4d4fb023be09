// Event streams of the app server, kept as the core relayed them ("codex-event" and
// "codex-events" payloads), folded into a store as the page folds them.
import { describe, expect, it } from "vitest";
import { ConversationStore } from "../chat/conversationStore";
import { isWorking } from "../chat/types";
import { CodexEventFolder, type CodexRelayedEvent } from "./eventFolder";

const jsonLines = import.meta.glob("./fixtures/*.jsonl", { eager: true, query: "?raw", import: "default" }) as Record<string, string>;
const fixtures: Record<string, unknown> = {
  ...(import.meta.glob("./fixtures/*.json", { eager: true, import: "default" }) as Record<string, unknown>),
  ...Object.fromEntries(Object.entries(jsonLines).map(([name, text]) => [name, text.split("\n").filter((line) => line.trim() !== "").map((line) => JSON.parse(line) as unknown)])),
};

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

/** The relayed records of a fixture in order: a list (or JSON lines) of payloads, bare or as {event, payload}. */
function recordsOf(fixture: unknown): CodexRelayedEvent[] {
  const entries = Array.isArray(fixture) ? fixture : isRecord(fixture) && Array.isArray(fixture.events) ? fixture.events : [];
  return entries.flatMap((entry: unknown) => {
    const payload = isRecord(entry) && "payload" in entry ? entry.payload : entry;
    return (Array.isArray(payload) ? payload : [payload]).filter(isRecord) as CodexRelayedEvent[];
  });
}

function replay(fixture: unknown, provider: "openai" | "openrouter" | "lmstudio" = "lmstudio") {
  const store = new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const audits: Array<[string, unknown]> = [];
  const statuses: string[] = [];
  const responses: Array<[string | number, unknown]> = [];
  const folder = new CodexEventFolder(
    store,
    {
      bindingFor: () => "/home/user/projects/parser",
      providerFor: () => provider,
      respond: async (id, result) => void responses.push([id, result]),
      audit: (kind, payload) => audits.push([kind, payload]),
      onStatus: (_threadId, text) => statuses.push(text),
    },
    { now: () => 1_765_900_010_000, uuid: () => "generated" },
  );
  for (const record of recordsOf(fixture)) folder.fold(record);
  store.flushDeltas();
  return { store, audits, statuses, responses };
}

describe("Codex fixtures", () => {
  it("there is at least one fixture", () => {
    expect(Object.keys(fixtures).length).toBeGreaterThan(0);
  });

  it.each(Object.entries(fixtures))("%s ends with every turn closed and no message streaming", (_name, fixture) => {
    const { store } = replay(fixture);
    const tasks = [...store.getState().tasks.values()];
    expect(tasks.length).toBeGreaterThan(0);
    for (const task of tasks) {
      expect(isWorking(task.status), `${task.threadId} is still ${task.status}`).toBe(false);
      expect(task.messages.filter((message) => message.streaming).map((message) => message.id)).toEqual([]);
    }
  });
});

describe("the hand-written steered answer", () => {
  const fixture = fixtures["./fixtures/steered-answer.hand.json"] as Json;
  const threadId = fixture.threadId as string;

  it("folds into the thread's messages, activities, diff and usage", () => {
    const { store } = replay(fixture);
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
    expect(task.approvals).toEqual([]);
    expect(task.diff.text).toContain("+++ b/notes.txt");
    expect(task.usage).toMatchObject({ totalTokens: 1830, context: { contextTokens: 980, contextWindow: 32768 } });
    expect(task).toMatchObject({ status: "completed", lastCompletedTurnStatus: "completed" });
  });

  it("answers the time request, audits the approval without its command and hides the metadata notice", () => {
    const { audits, responses, statuses } = replay(fixture);
    expect(responses).toEqual([[1, { currentTimeAt: 1_765_900_010 }]]);
    const approval = audits.find(([kind]) => kind === "approval.requested")?.[1];
    expect(approval).toEqual({ method: "item/commandExecution/requestApproval", threadId, turnId: "019b2c3e-6f02-7aa0-8c11-5d3e9b0f4a77", itemId: "item-cmd-1" });
    expect(audits.map(([kind]) => kind)).toEqual(["turn.started", "runtime.warning.suppressed", "approval.requested", "turn.completed"]);
    expect(statuses).toEqual(["Working", "Ready"]);
  });
});
