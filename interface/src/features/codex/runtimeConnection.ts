// What the page does when the Codex app-server instance changes ("codex-runtime"): a live
// instance becomes current; a connection whose process cut-off was not confirmed only warns; a
// confirmed end retires the instance, expires its approvals, ends the work it was doing and,
// when it was the current one, watches for a reconnect. A restart the page asked for holds a
// quiet period in which that watch stays silent.
import { call, errorText, humanizeError, listen } from "../../bridge";
import type { ConversationStore } from "../chat/conversationStore";
import { isWorking, type ThreadActivity, type ThreadTask } from "../chat/types";
import { subscriptionFailure, type RuntimeEventGate } from "./eventGate";

export const RECONNECT_WATCH_MS = 1_500;
/** A page-requested restart is quiet from its start for at most this long… */
export const RESTART_QUIET_LIMIT_MS = 20_000;
/** …and for this long after it ended. */
export const RESTART_QUIET_AFTER_MS = 3_000;

export const DISCONNECTED_DURING_TASK = "The Codex runtime disconnected during this task.";
export const CUTOFF_UNCERTAIN_NOTICE =
  "The Codex connection ended, but its process cutoff could not be confirmed. Its work remains owned until that uncertainty can be resolved.";
export const CUTOFF_UNCERTAIN_TITLE = "Runtime cutoff could not be confirmed";
export const CUTOFF_UNCERTAIN_DETAIL =
  "The Codex connection ended, but the app could not confirm its old process stopped. This work retains its ownership and is not reported as finished.";
export const APPROVALS_EXPIRED_TITLE = "Runtime approvals expired";
export const APPROVALS_EXPIRED_DETAIL = "The Codex process that owned these approvals disconnected. New work must request any still-needed approval again.";
export const RECONNECTING_STATUS = "Runtime disconnected — reconnecting";
export const READY_STATUS = "Ready";
export const RUNTIME_ISSUE_STATUS = "Runtime issue";
export const RESTARTED_NOTICE = "The Codex runtime restarted. Resend your last message if a task was interrupted.";

/** Approvals the Codex runtime waits on; the others belong to Claude Zedi, Cursor or the app's bridge. */
export const isCodexApprovalMethod = (method: string): boolean => !/^(claude|cursor|brenvolt)\//.test(method);

/**
 * Whether the thread has a turn the runtime was running. A thread still starting without a turn
 * belongs to the start that prepares it (a refresh of its own runtime among others): that start
 * resumes it on the new instance, or reports its own uncertain delivery.
 */
const hasRuntimeTurn = (task: ThreadTask): boolean => task.status === "running" || (isWorking(task.status) && task.activeTurnId !== undefined);

export interface RuntimeChange {
  instance: string;
  alive: boolean;
  /** Only meaningful when `alive` is false; absent counts as confirmed. */
  cutoffConfirmed: boolean;
  threadIds: string[];
}

/**
 * The "codex-runtime" payload as the page trusts it, or null without an instance or without
 * saying whether it lives (a malformed payload never retires an instance).
 */
export function readRuntimeChange(payload: unknown): RuntimeChange | null {
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return null;
  const record = payload as Record<string, unknown>;
  if (typeof record.alive !== "boolean") return null;
  const named = [record.runtimeInstance, record.instance].find((value) => typeof value === "string" && value !== "");
  if (typeof named !== "string") return null;
  const threadIds = Array.isArray(record.threadIds) ? record.threadIds.filter((id): id is string => typeof id === "string" && id !== "") : [];
  return { instance: named, alive: record.alive === true, cutoffConfirmed: record.cutoffConfirmed !== false, threadIds: [...new Set(threadIds)] };
}

export interface RuntimeTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** A monotonic clock in milliseconds. */
  now(): number;
}

const defaultTimers: RuntimeTimers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
  now: () => performance.now(),
};

export interface RuntimeConnectionHooks {
  /** The runtime's status as the page shows it. */
  setStatus(text: string): void;
  /** A sentence for the user (the unconfirmed cut-off, the restarted runtime, a failed reconnect). */
  notify(message: string): void;
  /** The reconnect probe; default `model/list` {limit 1} through `codex_rpc`. */
  probe?(): Promise<unknown>;
  /** Whether the thread is a Codex thread (only those are affected); default every thread. */
  isCodexThread?(threadId: string): boolean;
  /** Finalises the run checkpoint of a thread whose turn the disconnect ended, as interrupted. */
  finishCheckpointInterrupted?(threadId: string): void;
  /** A thread's running work ended with the runtime (`text` says so). */
  taskEnded?(threadId: string, text: string): void;
  /** The still-active native sub-agent links of these threads become `error`. */
  failNativeLinks?(threadIds: readonly string[]): void;
  /** The OpenAI account of the app server: the instance it was read from, whether a read runs, and a new read. */
  account?: { instance(): string | null; refreshing(): boolean; refresh(): void };
  /** The page is going away: the watch stays silent. */
  unmounting?(): boolean;
  timers?: RuntimeTimers;
}

const defaultProbe = () => call("codex_rpc", { method: "model/list", params: { limit: 1 } });

interface Restart {
  startedAt: number;
  endedAt: number | null;
}

export class RuntimeConnection {
  readonly #gate: RuntimeEventGate;
  readonly #store: ConversationStore;
  readonly #hooks: RuntimeConnectionHooks;
  readonly #timers: RuntimeTimers;
  #watch: { handle: unknown } | null = null;
  #restarts: Restart[] = [];
  #disposed = false;

  constructor(gate: RuntimeEventGate, store: ConversationStore, hooks: RuntimeConnectionHooks) {
    this.#gate = gate;
    this.#store = store;
    this.#hooks = hooks;
    this.#timers = hooks.timers ?? defaultTimers;
  }

  /** One "codex-runtime" event. */
  handle(payload: unknown): void {
    if (this.#disposed) return;
    const change = readRuntimeChange(payload);
    if (!change) return;
    if (change.alive) this.noteLive(change.instance);
    else if (!change.cutoffConfirmed) this.#cutoffUncertain(change);
    else this.#disconnected(change);
  }

  /**
   * A live instance (an alive event, or the instance read after a restart): it becomes current
   * unless it is retired or a known older one; then the watch ends and a stale account is read again.
   */
  noteLive(instance: string): void {
    if (!this.#gate.markAlive(instance)) return;
    this.#clearWatch();
    const account = this.#hooks.account;
    if (account && account.instance() !== instance && !account.refreshing()) account.refresh();
  }

  /**
   * Opens the quiet period of a restart the page asked for; the answer ends it. Call it when
   * the restart begins and the answer when it has ended, whatever the outcome.
   */
  beginRestart(): () => void {
    const restart: Restart = { startedAt: this.#timers.now(), endedAt: null };
    this.#restarts.push(restart);
    return () => {
      if (restart.endedAt === null) restart.endedAt = this.#timers.now();
    };
  }

  /** A restart asked for by the page runs (for at most 20 s from its start) or ended less than 3 s ago. */
  inQuietPeriod(): boolean {
    const now = this.#timers.now();
    this.#restarts = this.#restarts.filter((restart) =>
      restart.endedAt === null ? now - restart.startedAt < RESTART_QUIET_LIMIT_MS : now - restart.endedAt < RESTART_QUIET_AFTER_MS);
    return this.#restarts.length > 0;
  }

  /** Whether a reconnect watch waits (diagnostics and tests). */
  watching(): boolean {
    return this.#watch !== null;
  }

  /** The page unmounts: no watch fires any more. */
  dispose(): void {
    this.#disposed = true;
    this.#clearWatch();
  }

  #affected(change: RuntimeChange): string[] {
    const isCodex = this.#hooks.isCodexThread ?? (() => true);
    return [...new Set([...change.threadIds, ...this.#gate.threadsOf(change.instance)])].filter((threadId) => this.#store.task(threadId) !== undefined && isCodex(threadId));
  }

  #warn(threadId: string, id: string, title: string, detail: string): void {
    const activity: ThreadActivity = { id, kind: "warning", title, detail, status: "completed" };
    this.#store.upsertActivity(threadId, activity);
  }

  #cutoffUncertain(change: RuntimeChange): void {
    for (const threadId of this.#affected(change)) {
      this.#warn(threadId, `runtime-cutoff-uncertain-${change.instance}`, CUTOFF_UNCERTAIN_TITLE, CUTOFF_UNCERTAIN_DETAIL);
    }
    this.#hooks.notify(CUTOFF_UNCERTAIN_NOTICE);
  }

  #disconnected(change: RuntimeChange): void {
    const { instance } = change;
    // A second notice of the same end changes nothing.
    if (this.#gate.isRetired(instance)) return;
    const current = this.#gate.currentInstance();
    const wasCurrent = current === null || current === instance || this.#gate.isRetired(current);
    const affected = this.#affected(change).filter((threadId) => this.#gate.instanceOfThread(threadId) === instance);
    this.#gate.retire(instance);
    const ended: string[] = [];
    for (const threadId of affected) {
      const task = this.#store.task(threadId);
      if (!task) continue;
      const expired = task.approvals.filter((approval) => isCodexApprovalMethod(approval.method));
      for (const approval of expired) this.#store.resolveApproval(threadId, approval.id);
      if (expired.length > 0) this.#warn(threadId, `approvals-dropped-${instance}`, APPROVALS_EXPIRED_TITLE, APPROVALS_EXPIRED_DETAIL);
      if (hasRuntimeTurn(task)) {
        this.#store.setTaskStatus(threadId, "error", DISCONNECTED_DURING_TASK);
        this.#store.completeTurn(threadId, task.activeTurnId, "error");
        ended.push(threadId);
      }
      this.#gate.forgetThread(threadId);
    }
    for (const threadId of ended) {
      this.#hooks.finishCheckpointInterrupted?.(threadId);
      this.#hooks.taskEnded?.(threadId, DISCONNECTED_DURING_TASK);
    }
    if (affected.length > 0) this.#hooks.failNativeLinks?.(affected);
    if (wasCurrent) this.#startWatch(instance);
  }

  #startWatch(instance: string): void {
    this.#clearWatch();
    const handle = this.#timers.setTimeout(() => {
      if (this.#watch?.handle !== handle) return;
      this.#watch = null;
      void this.#reconnect(instance);
    }, RECONNECT_WATCH_MS);
    this.#watch = { handle };
  }

  #clearWatch(): void {
    if (this.#watch === null) return;
    this.#timers.clearTimeout(this.#watch.handle);
    this.#watch = null;
  }

  #newerInstanceArrived(retired: string): boolean {
    const current = this.#gate.currentInstance();
    return current !== null && current !== retired && !this.#gate.isRetired(current);
  }

  async #reconnect(retired: string): Promise<void> {
    if (this.#disposed || this.#hooks.unmounting?.() === true || this.#newerInstanceArrived(retired) || this.inQuietPeriod()) return;
    this.#hooks.setStatus(RECONNECTING_STATUS);
    try {
      await (this.#hooks.probe ?? defaultProbe)();
    } catch (error) {
      if (this.#disposed) return;
      this.#hooks.setStatus(RUNTIME_ISSUE_STATUS);
      this.#hooks.notify(humanizeError(error));
      return;
    }
    if (this.#disposed) return;
    this.#hooks.setStatus(READY_STATUS);
    this.#hooks.notify(RESTARTED_NOTICE);
  }
}

/**
 * Feeds the "codex-runtime" events into the connection; a failed subscription is told to the
 * user. Answers the unsubscribe function, or null when subscribing failed.
 */
export async function subscribeRuntimeChanges(
  connection: RuntimeConnection,
  notify: (message: string) => void,
  subscribe: (handler: (payload: unknown) => void) => Promise<() => void> = (handler) => listen<unknown>("codex-runtime", (event) => handler(event.payload)),
): Promise<(() => void) | null> {
  try {
    return await subscribe((payload) => connection.handle(payload));
  } catch (error) {
    notify(subscriptionFailure(errorText(error)));
    return null;
  }
}
