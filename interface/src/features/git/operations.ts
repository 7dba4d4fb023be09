// What the page is doing to its workspaces right now: the running workspace operations
// (checkpoints, worktrees, initialisation, Git actions), and the per-folder Git lock, a
// try-lock that never waits.
import { normalizeWorkspacePath } from "../chat/threadRecords";

type Listener = () => void;

/** One page-wide registry of running workspace operations. */
export class WorkspaceOperations {
  #running = new Map<number, string>();
  #next = 1;
  #listeners = new Set<Listener>();

  /** Marks an operation as running; the answer ends it (a second call does nothing). */
  begin(kind: string): () => void {
    const id = this.#next++;
    this.#running.set(id, kind);
    this.#emit();
    return () => {
      if (this.#running.delete(id)) this.#emit();
    };
  }

  busy(): boolean {
    return this.#running.size > 0;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #emit(): void {
    for (const listener of [...this.#listeners]) listener();
  }
}

/** The page-wide per-folder Git lock. */
export class GitLocks {
  #held = new Set<string>();
  #listeners = new Set<Listener>();

  /** Takes every folder's lock, or none; answers the release, or null when one is held. */
  take(folders: readonly string[]): (() => void) | null {
    const keys = [...new Set(folders.map(normalizeWorkspacePath))];
    if (keys.some((key) => this.#held.has(key))) return null;
    for (const key of keys) this.#held.add(key);
    this.#emit();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      for (const key of keys) this.#held.delete(key);
      this.#emit();
    };
  }

  held(folder: string): boolean {
    return this.#held.has(normalizeWorkspacePath(folder));
  }

  anyHeld(): boolean {
    return this.#held.size > 0;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #emit(): void {
    for (const listener of [...this.#listeners]) listener();
  }
}

/** The page's own registry and locks. */
export const workspaceOperations = new WorkspaceOperations();
export const gitLocks = new GitLocks();
