// The page's queues and thread-health watchdog wired to the conversation store, the turn
// controller, the core and the Codex client.
import { invoke } from "../bridge";
import type { ConversationStore } from "../features/chat/conversationStore";
import type { CodexRpcClient } from "../features/codex/client";
import { refusesPaging } from "../features/codex/history";
import { flushStoredKeys } from "../features/persistence/store";
import type { DrainStart } from "../features/queue/drain";
import type { QueuedTurn } from "../features/queue/model";
import type { NewThreadPrompts } from "../features/queue/newThreadPrompts";
import { installTickerEvents } from "../features/queue/ticker";
import { ThreadQueues, type ThreadQueuesDeps } from "../features/queue/threadQueues";
import { installWatchdog, RECOVERED_TITLE, ThreadHealthWatchdog, type HealthProvider } from "../features/turns/threadHealth";

export interface QueueWiring {
  store: ConversationStore;
  start(item: QueuedTurn, dispatching: () => Promise<void>): Promise<DrainStart>;
  canSend(threadId: string): boolean;
  setStatus(text: string): void;
  setError(text: string | null): void;
  newThreads?: ThreadQueuesDeps["newThreads"];
  /** A workflow run drives the thread: its queue waits. */
  workflowOwned?(threadId: string): boolean;
}

export function pageQueues(wiring: QueueWiring): ThreadQueues {
  const { store } = wiring;
  return new ThreadQueues({
    store: {
      task: (threadId) => store.task(threadId),
      threadIds: () => store.getState().tasks.keys(),
      updateQueuedTurns: (threadId, change) => store.updateQueuedTurns(threadId, change),
    },
    start: wiring.start,
    canSend: wiring.canSend,
    flush: () => flushStoredKeys(["zelk.queuedTurns", "zelk.newThreadTimedPrompts"]),
    setStatus: wiring.setStatus,
    setError: wiring.setError,
    newThreads: wiring.newThreads,
    workflowOwned: wiring.workflowOwned,
    uuid: () => crypto.randomUUID(),
    wallNow: () => Date.now(),
    monoNow: () => performance.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });
}

/** Ticks the queues on every queue change and on the page events after which a timer may have been late. */
export function runQueueTicker(queues: ThreadQueues, store: ConversationStore, newThreadPrompts?: NewThreadPrompts): () => void {
  let revision = store.getState().queueRevision;
  const unsubscribe = store.subscribe(() => {
    const next = store.getState().queueRevision;
    if (next === revision) return;
    revision = next;
    queues.ticker.tick();
  });
  const unsubscribePrompts = newThreadPrompts?.subscribe(() => queues.ticker.tick());
  const removeEvents = installTickerEvents(queues.ticker, window, document);
  queues.ticker.tick();
  return () => {
    unsubscribe();
    unsubscribePrompts?.();
    removeEvents();
    queues.ticker.stop();
  };
}

export interface WatchdogWiring {
  store: ConversationStore;
  provider(threadId: string): HealthProvider | null;
  codex: CodexRpcClient;
  codexAvailable(): boolean;
  deliverClaudeReceipt(threadId: string, turnId: string, receipt: unknown): void;
  /** The turn was closed: the same follow-up as a final event's. */
  turnClosed(threadId: string): void;
}

async function codexLastTurn(client: CodexRpcClient, threadId: string): Promise<{ id: string; status: string } | null> {
  const read = (value: unknown) => {
    const turn = value as { id?: unknown; status?: unknown } | undefined;
    return turn && typeof turn.id === "string" ? { id: turn.id, status: typeof turn.status === "string" ? turn.status : "" } : null;
  };
  try {
    const answer = (await client.call("thread/turns/list", { threadId, limit: 1, sortDirection: "desc", itemsView: "summary" })) as { data?: unknown[] };
    return read(answer?.data?.[0]);
  } catch (error) {
    if (!refusesPaging(error)) throw error;
    const answer = (await client.call("thread/read", { threadId, includeTurns: true })) as { thread?: { turns?: unknown[] } };
    return read(answer?.thread?.turns?.at(-1));
  }
}

export function pageWatchdog(wiring: WatchdogWiring): { watchdog: ThreadHealthWatchdog; install(): () => void } {
  const { store } = wiring;
  const watchdog = new ThreadHealthWatchdog({
    now: () => Date.now(),
    tasks: () => store.getState().tasks.entries(),
    task: (threadId) => store.task(threadId),
    provider: wiring.provider,
    claudeActive: (threadId) => invoke<boolean>("claude_turn_active", { threadId }),
    claudeReceipt: (threadId, turnId) => invoke<unknown>("claude_turn_terminal_receipt", { threadId, turnId }),
    deliverClaudeReceipt: (threadId, receipt) => {
      const turnId = store.task(threadId)?.activeTurnId;
      if (turnId !== undefined) wiring.deliverClaudeReceipt(threadId, turnId, receipt);
    },
    cursorActive: (threadId) => invoke<boolean>("cursor_turn_active", { threadId }),
    codexAvailable: wiring.codexAvailable,
    codexLastTurn: (threadId) => codexLastTurn(wiring.codex, threadId),
    complete: (threadId, turnId, end, note) => {
      store.completeTurn(threadId, turnId, end);
      if (end === "error") store.setTaskStatus(threadId, "error", note);
      store.upsertActivity(threadId, { id: `thread-health-${turnId ?? Date.now()}`, kind: "warning", title: RECOVERED_TITLE, detail: note, status: "completed" });
      wiring.turnClosed(threadId);
    },
  });
  return {
    watchdog,
    install: () => installWatchdog(watchdog, { setInterval: (run, ms) => setInterval(run, ms), clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>) }, window, document),
  };
}
