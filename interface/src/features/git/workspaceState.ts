// The Git workspace of the watched folder: its last snapshot, the read that refreshes it (one
// per folder at a time, every 10 seconds while the page is visible and on focus), the
// notice when its branch moved, and the state of the operation started from it.
import { inRunOrder } from "../../base/direction";
import { humanizeError } from "../../bridge/errors";
import { normalizeWorkspacePath } from "../chat/threadRecords";
import { readSnapshot, type WorkspaceSnapshot } from "./types";

export const REFRESH_INTERVAL_MS = 10_000;

/** The folder the state watches: the thread's execution folder, in its project. */
export interface WatchTarget {
  cwd: string;
  projectPath: string;
  /** The thread works in its own worktree and keeps its branch. */
  isolated: boolean;
}

export interface GitStateView {
  cwd: string | null;
  snapshot: WorkspaceSnapshot | null;
  busy: boolean;
  error: string;
  readError: string;
  notice: string;
  branchNotice: string;
  readRevision: number;
  lastFetchedAt: number | null;
}

export interface PageSignals {
  visible(): boolean;
  /** Calls the listener whenever the window gains focus; answers the unsubscribe. */
  onFocus(listener: () => void): () => void;
}

export interface GitStateDeps {
  snapshot(cwd: string): Promise<unknown>;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  page: PageSignals;
}

const EMPTY_VIEW: GitStateView = {
  cwd: null, snapshot: null, busy: false, error: "", readError: "", notice: "", branchNotice: "", readRevision: 0, lastFetchedAt: null,
};

/** The notice for a branch that moved between two reads of one folder, or "". */
export function branchMovedNotice(before: string | null, after: string | null, isolated: boolean): string {
  if (before === null || before === after) return "";
  const was = inRunOrder(before);
  const now = after === null ? "a detached commit" : inRunOrder(after);
  return isolated ? `This folder moved from ${was} to ${now}.` : `The shared project moved from ${was} to ${now}. All shared threads use this branch.`;
}

interface RunningRead {
  again: boolean;
  done: Promise<void>;
}

export class GitWorkspaceState {
  #deps: GitStateDeps;
  #target: WatchTarget | null = null;
  #view: GitStateView = EMPTY_VIEW;
  #listeners = new Set<() => void>();
  /** Reads in flight, per folder. */
  #reads = new Map<string, RunningRead>();
  /** Bumped per folder by every change made meanwhile: a read started before it is dropped. */
  #invalidations = new Map<string, number>();
  /** Folders whose Git lock an operation of this state holds. */
  #ownLocks = new Map<string, number>();
  #generation = 0;
  #timer: unknown = null;
  #stopFocus: (() => void) | null = null;

  constructor(deps: GitStateDeps) {
    this.#deps = deps;
  }

  view = (): GitStateView => this.#view;
  target = (): WatchTarget | null => this.#target;
  /** Changes whenever the watched folder changes. */
  generation = (): number => this.#generation;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #set(patch: Partial<GitStateView>): void {
    this.#view = { ...this.#view, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  /** Watches a folder, or nothing (null) while the state is not enabled. */
  watch(target: WatchTarget | null): void {
    const before = this.#target;
    const same = before !== null && target !== null && normalizeWorkspacePath(before.cwd) === normalizeWorkspacePath(target.cwd)
      && normalizeWorkspacePath(before.projectPath) === normalizeWorkspacePath(target.projectPath) && before.isolated === target.isolated;
    if (same) return;
    this.#target = target;
    this.#generation++;
    if (target === null) {
      this.#stop();
      this.#set(EMPTY_VIEW);
      return;
    }
    if (!before || normalizeWorkspacePath(before.cwd) !== normalizeWorkspacePath(target.cwd)) this.#set({ ...EMPTY_VIEW, cwd: target.cwd });
    if (this.#timer === null) {
      this.#timer = this.#deps.setInterval(() => {
        if (this.#deps.page.visible()) void this.refresh();
      }, REFRESH_INTERVAL_MS);
      this.#stopFocus = this.#deps.page.onFocus(() => void this.refresh());
    }
    void this.refresh();
  }

  dispose(): void {
    this.watch(null);
  }

  #stop(): void {
    if (this.#timer !== null) this.#deps.clearInterval(this.#timer);
    this.#timer = null;
    this.#stopFocus?.();
    this.#stopFocus = null;
  }

  /** Drops any read of the folder still running: it started before a change. */
  invalidate(cwd: string): void {
    const key = normalizeWorkspacePath(cwd);
    this.#invalidations.set(key, (this.#invalidations.get(key) ?? 0) + 1);
  }

  /** Reads the watched folder's snapshot; a read asked for while one runs is run once more after it. */
  refresh(): Promise<void> {
    const target = this.#target;
    if (!target) return Promise.resolve();
    const key = normalizeWorkspacePath(target.cwd);
    if (this.#ownLocks.has(key)) return Promise.resolve();
    const running = this.#reads.get(key);
    if (running) {
      running.again = true;
      return running.done;
    }
    const read: RunningRead = { again: false, done: Promise.resolve() };
    read.done = (async () => {
      try {
        do {
          read.again = false;
          await this.#readOnce(target, key);
        } while (read.again && !this.#ownLocks.has(key));
      } finally {
        this.#reads.delete(key);
      }
    })();
    this.#reads.set(key, read);
    return read.done;
  }

  /** Resolves once no read of the watched folder is running, reads asked for meanwhile included. */
  async settled(): Promise<void> {
    for (;;) {
      const target = this.#target;
      const running = target ? this.#reads.get(normalizeWorkspacePath(target.cwd)) : undefined;
      if (!running) return;
      await running.done;
    }
  }

  async #readOnce(target: WatchTarget, key: string): Promise<void> {
    const stamp = this.#invalidations.get(key) ?? 0;
    const generation = this.#generation;
    let answer: unknown;
    try {
      answer = await this.#deps.snapshot(target.cwd);
    } catch (error) {
      if (this.#late(key, stamp, generation)) return;
      this.#set({ readError: inRunOrder(humanizeError(error)) });
      return;
    }
    if (this.#late(key, stamp, generation)) return;
    this.accept(readSnapshot(answer));
  }

  #late(key: string, stamp: number, generation: number): boolean {
    return generation !== this.#generation || (this.#invalidations.get(key) ?? 0) !== stamp;
  }

  /** Takes a snapshot of the watched folder; `quiet` when this page moved the branch itself. */
  accept(snapshot: WorkspaceSnapshot, quiet = false): void {
    const before = this.#view.snapshot;
    const moved = quiet || !before ? "" : branchMovedNotice(before.branch, snapshot.branch, this.#target?.isolated ?? false);
    this.#set({
      snapshot,
      readError: "",
      readRevision: this.#view.readRevision + 1,
      ...(moved ? { branchNotice: moved } : {}),
    });
  }

  /** Records that an operation of this state holds the folder's Git lock. */
  holdLock(cwd: string): () => void {
    const key = normalizeWorkspacePath(cwd);
    this.#ownLocks.set(key, (this.#ownLocks.get(key) ?? 0) + 1);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const left = (this.#ownLocks.get(key) ?? 1) - 1;
      if (left > 0) this.#ownLocks.set(key, left);
      else this.#ownLocks.delete(key);
    };
  }

  setOperation(patch: Partial<Pick<GitStateView, "busy" | "error" | "notice" | "branchNotice">>): void {
    this.#set(patch);
  }
}
