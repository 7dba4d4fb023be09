// The page's queues: what the views and the turn controller ask of them (queue, schedule,
// steer, retry, start now, remove), the draining of each thread, and the one ticker that
// releases timed items.
import type { QueuedTurnRecord } from "../chat/hooks";
import { QueueDrainer, type DrainStart } from "./drain";
import { editBegun, editFinished, isWaiting, newQueuedTurn, released, rescheduled, QUEUED_STATUS, type QueuedAttachment, type QueuedTurn } from "./model";
import { FUTURE_REQUIRED, deliveryTimeText } from "./picker";
import { QueueTicker, type TimedEntry } from "./ticker";
import { SCHEDULED_START_FAILED, type NewThreadPrompt, type NewThreadPrompts, type TimedSnapshot } from "./newThreadPrompts";

export const RESCHEDULE_FUTURE = "Choose a delivery time in the future.";
const HEIC = /\.(heic|heif)$/i;
export const HEIC_REFUSED = "HEIC and HEIF images are not supported yet. Convert the image to PNG or JPEG and attach it again.";

/** What the queues read of the conversation store. */
export interface QueueStore {
  task(threadId: string): { status: string; queuedTurns: ReadonlyArray<{ id: string }> } | undefined;
  threadIds(): Iterable<string>;
  updateQueuedTurns(threadId: string, change: (turns: QueuedTurnRecord[]) => QueuedTurnRecord[]): void;
}

export interface ThreadQueuesDeps {
  store: QueueStore;
  /** Starts the item as a deferred turn of its thread. */
  start(item: QueuedTurn, dispatching: () => Promise<void>): Promise<DrainStart>;
  canSend(threadId: string): boolean;
  workflowOwned?(threadId: string): boolean;
  flush(): void | Promise<void>;
  setStatus(text: string): void;
  setError(text: string | null): void;
  uuid(): string;
  wallNow(): number;
  monoNow(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** Timed prompts of new conversations, and how one starts. */
  newThreads?: {
    prompts: NewThreadPrompts;
    /** `manual` is the user's "Start now"; otherwise the prompt came due. */
    start(prompt: NewThreadPrompt, dispatching: () => Promise<void>, manual: boolean): Promise<DrainStart>;
  };
}

const items = (turns: ReadonlyArray<{ id: string }> | undefined) => (turns ?? []) as unknown as QueuedTurn[];

export class ThreadQueues {
  readonly drainer: QueueDrainer;
  readonly ticker: QueueTicker;
  #deps: ThreadQueuesDeps;
  /** New-thread prompts start one after another for the whole page. */
  #chain: Promise<void> = Promise.resolve();

  constructor(deps: ThreadQueuesDeps) {
    this.#deps = deps;
    this.drainer = new QueueDrainer({
      status: (threadId) => deps.store.task(threadId)?.status,
      workflowOwned: deps.workflowOwned,
      items: (threadId) => this.items(threadId),
      change: (threadId, turnId, change) => this.#change(threadId, turnId, change),
      canSend: deps.canSend,
      start: deps.start,
      flush: deps.flush,
      now: deps.wallNow,
    });
    this.ticker = new QueueTicker({
      wallNow: deps.wallNow,
      monoNow: deps.monoNow,
      setTimer: deps.setTimer,
      clearTimer: deps.clearTimer,
      entries: () => this.#entries(),
      release: (entry) => this.#release(entry),
      miss: (entry, wall) => {
        if (entry.kind === "new") deps.newThreads?.prompts.change(entry.id, (prompt) => ({ ...prompt, missedAt: wall }));
        else this.#change(entry.owner, entry.id, (item) => ({ ...item, missedAt: wall }));
      },
    });
  }

  items(threadId: string): QueuedTurn[] {
    return items(this.#deps.store.task(threadId)?.queuedTurns);
  }

  #change(threadId: string, turnId: string, change: (item: QueuedTurn) => QueuedTurn | null): void {
    this.#deps.store.updateQueuedTurns(threadId, (turns) => {
      const list = items(turns);
      const index = list.findIndex((item) => item.id === turnId);
      if (index < 0) return turns;
      const next = change(list[index]);
      const copy = list.slice();
      if (next === null) copy.splice(index, 1);
      else copy[index] = next;
      return copy as unknown as QueuedTurnRecord[];
    });
  }

  #entries(): TimedEntry[] {
    const entries: TimedEntry[] = [];
    for (const threadId of this.#deps.store.threadIds()) {
      for (const item of this.items(threadId)) {
        if (isWaiting(item) && item.missedAt === undefined && !item.editing && item.status === "queued") entries.push({ kind: "thread", owner: threadId, id: item.id, deliverAt: item.deliverAt! });
      }
    }
    for (const prompt of this.#deps.newThreads?.prompts.all() ?? []) {
      if (prompt.missedAt === undefined && !prompt.editing && prompt.status === "queued") entries.push({ kind: "new", owner: prompt.workspacePath, id: prompt.id, deliverAt: prompt.deliverAt });
    }
    return entries;
  }

  #release(entry: TimedEntry): void {
    if (entry.kind === "new") {
      void this.startNewThreadPrompt(entry.id);
      return;
    }
    const threadId = entry.owner;
    this.#change(threadId, entry.id, (item) => released(item, item.deliverAt!));
    const status = this.#deps.store.task(threadId)?.status;
    const head = this.drainer.head(threadId);
    void this.drainer.drain(threadId, (status === "interrupted" || status === "error") && head?.id === entry.id);
  }

  /** Appends a message to the thread's queue; it runs at once when the thread is free. */
  enqueue(threadId: string, text: string, attachments: readonly QueuedAttachment[] = [], options: { resolveSkillMentions?: boolean; skillInvocationText?: string } = {}): QueuedTurn {
    const item = newQueuedTurn(threadId, text, { id: `queued-${this.#deps.uuid()}`, now: this.#deps.wallNow(), attachments, ...options });
    this.#deps.store.updateQueuedTurns(threadId, (turns) => [...turns, item as unknown as QueuedTurnRecord]);
    this.#deps.setStatus(QUEUED_STATUS);
    void this.drainer.drain(threadId);
    this.ticker.tick();
    return item;
  }

  /** Queues a message for a delivery time; the refusal's sentence, or null. */
  schedule(threadId: string, text: string, at: number, attachments: readonly QueuedAttachment[] = [], options: { skillInvocationText?: string } = {}): string | null {
    const now = this.#deps.wallNow();
    if (!(at > now)) return FUTURE_REQUIRED;
    if (attachments.some((attachment) => attachment.kind === "image" && HEIC.test(attachment.path))) return HEIC_REFUSED;
    const item = newQueuedTurn(threadId, text, { id: `queued-${this.#deps.uuid()}`, now, attachments, deliverAt: at, ...options });
    this.#deps.store.updateQueuedTurns(threadId, (turns) => [...turns, item as unknown as QueuedTurnRecord]);
    this.#deps.setStatus(`Scheduled for ${deliveryTimeText(at, now)}`);
    this.ticker.tick();
    return null;
  }

  reschedule(threadId: string, turnId: string, at: number): string | null {
    const now = this.#deps.wallNow();
    if (!(at > now)) return RESCHEDULE_FUTURE;
    this.#change(threadId, turnId, (item) => rescheduled(item, at));
    this.#deps.setStatus(`Rescheduled for ${deliveryTimeText(at, now)}`);
    this.ticker.tick();
    return null;
  }

  /** "Queue now": a timed item joins the queue at once. */
  queueNow(threadId: string, turnId: string): void {
    const now = this.#deps.wallNow();
    this.#change(threadId, turnId, (item) => released(item, Math.max(now, item.createdAt)));
    void this.drainer.drain(threadId);
  }

  retry(threadId: string, turnId: string): void {
    this.#change(threadId, turnId, (item) => {
      const { error: _error, dispatchedAt: _mark, retriedBusy: _busy, ...rest } = item;
      return { ...rest, status: "queued" };
    });
    void this.drainer.drain(threadId);
  }

  /** Starts the head now although the thread's last turn was stopped or failed. */
  startNow(threadId: string): void {
    void this.drainer.drain(threadId, true);
  }

  remove(threadId: string, turnId: string): void {
    this.#change(threadId, turnId, (item) => (item.status === "sending" ? item : null));
  }

  /** The item waits while the user edits it; a timed one is not released meanwhile. */
  beginEdit(threadId: string, turnId: string): void {
    this.#change(threadId, turnId, editBegun);
  }

  /** Ends the edit (null cancels it); a blank text is refused. Answers whether the edit ended. */
  finishEdit(threadId: string, turnId: string, text: string | null): boolean {
    if (text !== null && text.trim() === "") return false;
    this.#change(threadId, turnId, (item) => editFinished(item, text));
    void this.drainer.drain(threadId);
    this.ticker.tick();
    return true;
  }

  setSending(threadId: string, turnId: string): void {
    this.#change(threadId, turnId, (item) => ({ ...item, status: "sending" }));
  }

  /** The item went into the running turn. */
  sent(threadId: string, turnId: string): void {
    this.#change(threadId, turnId, () => null);
  }

  /** A steer refused (its turn is gone) keeps the text for the next turn. */
  keepForNextTurn(threadId: string, turnId: string, status: string): void {
    this.#change(threadId, turnId, (item) => ({ ...item, status: "queued" }));
    this.#deps.setStatus(status);
    void this.drainer.drain(threadId);
  }

  /** Whether the thread has items waiting to run after the active turn (failed ones wait for the user). */
  hasRunnable(threadId: string): boolean {
    return this.items(threadId).some((item) => !isWaiting(item) && item.status !== "failed");
  }

  // ----- new conversations -----

  /** Adds a timed prompt that starts its own conversation of the workspace when due. */
  scheduleNewThread(workspace: { path: string; name: string }, text: string, at: number, snapshot: TimedSnapshot, attachments: readonly QueuedAttachment[] = [], options: { skillInvocationText?: string } = {}): string | null {
    const prompts = this.#deps.newThreads?.prompts;
    if (!prompts) return SCHEDULED_START_FAILED;
    const now = this.#deps.wallNow();
    if (!(at > now)) return FUTURE_REQUIRED;
    if (attachments.some((attachment) => attachment.kind === "image" && HEIC.test(attachment.path))) return HEIC_REFUSED;
    prompts.add({
      id: `scheduled-new-${this.#deps.uuid()}`, threadId: `new:${workspace.path}`, text, attachments: [...attachments], createdAt: now, status: "queued",
      deliverAt: at, workspacePath: workspace.path, workspaceName: workspace.name || workspace.path, snapshot,
      ...(options.skillInvocationText ? { skillInvocationText: options.skillInvocationText } : {}),
    });
    this.#deps.setStatus(`Scheduled for ${deliveryTimeText(at, now)}`);
    this.ticker.tick();
    return null;
  }

  rescheduleNewThread(id: string, at: number): string | null {
    const now = this.#deps.wallNow();
    if (!(at > now)) return RESCHEDULE_FUTURE;
    this.#deps.newThreads?.prompts.change(id, (prompt) => {
      const { missedAt: _missed, error: _error, dispatchedAt: _mark, ...rest } = prompt;
      return { ...rest, status: "queued", deliverAt: at };
    });
    this.#deps.setStatus(`Rescheduled for ${deliveryTimeText(at, now)}`);
    this.ticker.tick();
    return null;
  }

  beginEditNewThread(id: string): void {
    this.#deps.newThreads?.prompts.change(id, editBegun);
  }

  /** Ends the edit of a new-thread prompt (null cancels it); a blank text is refused. */
  finishEditNewThread(id: string, text: string | null): boolean {
    if (text !== null && text.trim() === "") return false;
    this.#deps.newThreads?.prompts.change(id, (prompt) => editFinished(prompt, text));
    this.ticker.tick();
    return true;
  }

  removeNewThread(id: string): void {
    this.#deps.newThreads?.prompts.change(id, (prompt) => (prompt.status === "sending" ? prompt : null));
  }

  /** Starts the prompt (when due, or "Start now" when `manual`), after any other new-thread start of the page. */
  startNewThreadPrompt(id: string, manual = false): Promise<void> {
    const run = async () => {
      const newThreads = this.#deps.newThreads;
      const prompt = newThreads?.prompts.find(id);
      if (!newThreads || !prompt || prompt.status === "sending") return;
      newThreads.prompts.change(id, (current) => ({ ...current, status: "sending" }));
      let outcome: DrainStart;
      try {
        outcome = await newThreads.start(prompt, async () => {
          newThreads.prompts.change(id, (current) => ({ ...current, dispatchedAt: this.#deps.wallNow() }));
          await Promise.resolve(this.#deps.flush()).catch(() => undefined);
        }, manual);
      } catch (failure) {
        outcome = { started: false, error: failure instanceof Error ? failure.message : String(failure) };
      }
      newThreads.prompts.change(id, (current) => {
        if (outcome.started) return null;
        const { dispatchedAt: _mark, ...rest } = current;
        return { ...rest, status: "failed", error: outcome.error || SCHEDULED_START_FAILED };
      });
    };
    const next = this.#chain.then(run, run);
    this.#chain = next.catch(() => undefined);
    return next;
  }

  dispose(): void {
    this.ticker.dispose();
  }
}
