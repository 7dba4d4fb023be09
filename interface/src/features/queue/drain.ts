// Starting a thread's queued prompts one after another: the head item starts as the next
// turn once the thread is free, and leaves the list once the provider took it.
import { errorText } from "../../bridge/errors";
import { runnableTurns, type QueuedTurn } from "./model";

export const QUEUED_START_FAILED = "The queued turn could not be started.";
const ALREADY_WORKING = "Claude is already working in this thread";

export interface DrainStart {
  /** True when the provider took the turn (or may have: it is never resent). */
  started: boolean;
  /** The reason a start that did not happen gives. */
  error?: string;
}

export interface DrainDeps {
  status(threadId: string): string | undefined;
  workflowOwned?(threadId: string): boolean;
  items(threadId: string): readonly QueuedTurn[];
  change(threadId: string, turnId: string, change: (item: QueuedTurn) => QueuedTurn | null): void;
  /** Whether the thread's send context still exists. */
  canSend(threadId: string): boolean;
  /**
   * Starts the item as a deferred turn. `dispatching` runs just before the provider is asked;
   * the mark it leaves is saved at once, so a reload after it never sends the item again.
   */
  start(item: QueuedTurn, dispatching: () => Promise<void>): Promise<DrainStart>;
  /** Saves pending stored writes now. */
  flush(): void | Promise<void>;
  now(): number;
}

export class QueueDrainer {
  #deps: DrainDeps;
  #draining = new Set<string>();

  constructor(deps: DrainDeps) {
    this.#deps = deps;
  }

  isDraining(threadId: string): boolean {
    return this.#draining.has(threadId);
  }

  /** The thread's next runnable item, when its queue may start it. */
  head(threadId: string): QueuedTurn | undefined {
    return runnableTurns(this.#deps.items(threadId))[0];
  }

  async drain(threadId: string, forced = false): Promise<void> {
    const deps = this.#deps;
    if (this.#draining.has(threadId) || deps.workflowOwned?.(threadId)) return;
    const status = deps.status(threadId);
    if (status === "starting" || status === "running") return;
    if (!forced && status !== "completed" && status !== "idle" && status !== undefined) return;
    const head = this.head(threadId);
    if (!head || head.status !== "queued" || head.editing || !deps.canSend(threadId)) return;
    this.#draining.add(threadId);
    let retry = false;
    let again = false;
    try {
      deps.change(threadId, head.id, (item) => ({ ...item, status: "sending" }));
      let outcome: DrainStart;
      try {
        outcome = await deps.start(head, async () => {
          deps.change(threadId, head.id, (item) => ({ ...item, dispatchedAt: deps.now() }));
          // The browser copy already holds the mark; a failed write-through to the core does not stop the start.
          await Promise.resolve(deps.flush()).catch(() => undefined);
        });
      } catch (failure) {
        outcome = { started: false, error: errorText(failure) };
      }
      if (outcome.started) {
        deps.change(threadId, head.id, () => null);
        const after = deps.status(threadId);
        again = after === "completed" || after === "idle";
      } else {
        const error = outcome.error || QUEUED_START_FAILED;
        const current = deps.items(threadId).find((item) => item.id === head.id);
        if (error.includes(ALREADY_WORKING) && current && !current.retriedBusy) {
          retry = true;
          deps.change(threadId, head.id, (item) => {
            const { dispatchedAt: _mark, ...rest } = item;
            return { ...rest, status: "queued", retriedBusy: true };
          });
        } else {
          deps.change(threadId, head.id, (item) => {
            const { dispatchedAt: _mark, ...rest } = item;
            return { ...rest, status: "failed", error };
          });
        }
      }
    } finally {
      this.#draining.delete(threadId);
    }
    if (retry) await this.drain(threadId, true);
    else if (again) await this.drain(threadId);
  }
}
