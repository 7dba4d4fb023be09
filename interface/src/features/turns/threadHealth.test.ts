import { describe, expect, it } from "vitest";
import { PROCESS_ENDED, RECONCILED, ThreadHealthWatchdog, type HealthDeps, type HealthProvider, type HealthTask } from "./threadHealth";

const NOW = 1_000_000;

interface Setup {
  provider: HealthProvider;
  task?: Partial<HealthTask>;
  claudeActive?: boolean;
  cutting?: boolean;
  receipt?: unknown;
  cursorActive?: boolean;
  codexTurn?: { id: string; status: string } | null;
  codexAvailable?: boolean;
}

function watch(setup: Setup) {
  const tasks = new Map<string, HealthTask>([["th", { status: "running", updatedAt: NOW - 45_000, activeTurnId: "turn-1", ...setup.task }]]);
  const completed: Array<[string | undefined, string, string]> = [];
  const delivered: unknown[] = [];
  const calls: string[] = [];
  const deps: HealthDeps = {
    now: () => NOW,
    tasks: () => tasks.entries(),
    task: (threadId) => tasks.get(threadId),
    provider: () => setup.provider,
    claudeActive: async () => (calls.push("claude_turn_active"), setup.claudeActive === true),
    claudeCuttingOff: () => setup.cutting === true,
    claudeReceipt: async () => (calls.push("receipt"), setup.receipt ?? null),
    deliverClaudeReceipt: (_threadId, receipt) => delivered.push(receipt),
    cursorActive: async () => setup.cursorActive === true,
    codexAvailable: () => setup.codexAvailable !== false,
    codexLastTurn: async () => (calls.push("turns/list"), setup.codexTurn ?? null),
    complete: (_threadId, turnId, end, note) => completed.push([turnId, end, note]),
  };
  return { watchdog: new ThreadHealthWatchdog(deps), tasks, completed, delivered, calls };
}

describe("the thread-health watchdog", () => {
  it.each<[string, Setup, Array<[string | undefined, string, string]>, unknown[]]>([
    ["a Claude turn still alive is left alone", { provider: "claude", claudeActive: true }, [], []],
    ["a Claude turn being cut off is left alone", { provider: "claude", cutting: true }, [], []],
    ["a Claude receipt is folded as if it had arrived", { provider: "claude", receipt: { type: "result" } }, [], [{ type: "result" }]],
    ["a Claude turn gone without a receipt ends as an error", { provider: "claude" }, [["turn-1", "error", PROCESS_ENDED]], []],
    ["a Cursor turn no longer active ends as an error", { provider: "cursor" }, [["turn-1", "error", PROCESS_ENDED]], []],
    ["a Cursor turn still active is left alone", { provider: "cursor", cursorActive: true }, [], []],
    ["a Codex turn completed", { provider: "codex", codexTurn: { id: "turn-1", status: "completed" } }, [["turn-1", "completed", RECONCILED]], []],
    ["a Codex turn interrupted", { provider: "codex", codexTurn: { id: "turn-1", status: "interrupted" } }, [["turn-1", "interrupted", RECONCILED]], []],
    ["a Codex turn failed", { provider: "codex", codexTurn: { id: "turn-1", status: "failed" } }, [["turn-1", "error", PROCESS_ENDED]], []],
    ["a Codex turn in progress", { provider: "codex", codexTurn: { id: "turn-1", status: "inProgress" } }, [], []],
    ["a Codex thread whose newest turn is another", { provider: "codex", codexTurn: { id: "turn-2", status: "completed" } }, [], []],
    ["no Codex runtime", { provider: "codex", codexAvailable: false, codexTurn: { id: "turn-1", status: "completed" } }, [], []],
    ["a thread heard from 44 s ago is not examined", { provider: "claude", task: { updatedAt: NOW - 44_000 } }, [], []],
    ["a thread that is not working is not examined", { provider: "claude", task: { status: "completed" } }, [], []],
    ["a starting thread is examined", { provider: "cursor", task: { status: "starting" } }, [["turn-1", "error", PROCESS_ENDED]], []],
  ])("%s", async (_name, setup, completed, delivered) => {
    const w = watch(setup);
    await w.watchdog.pass();
    expect(w.completed).toEqual(completed);
    expect(w.delivered).toEqual(delivered);
  });

  it("a task that changed while it was examined is left alone", async () => {
    const w = watch({ provider: "claude" });
    const original = w.tasks.get("th")!;
    // The final event arrives while the core is asked.
    w.calls.push = ((...names: string[]) => {
      if (names.includes("receipt")) w.tasks.set("th", { ...original, updatedAt: NOW });
      return Array.prototype.push.apply(w.calls, names);
    }) as typeof w.calls.push;
    await w.watchdog.pass();
    expect(w.completed).toEqual([]);
  });

  it("runs one pass at a time", async () => {
    const w = watch({ provider: "codex", codexTurn: { id: "turn-1", status: "inProgress" } });
    await Promise.all([w.watchdog.pass(), w.watchdog.pass(), w.watchdog.pass()]);
    expect(w.calls.filter((call) => call === "turns/list")).toHaveLength(1);
    await w.watchdog.pass();
    expect(w.calls.filter((call) => call === "turns/list")).toHaveLength(2);
  });
});
