// Checkpoint and worktree operations on one folder run one after another; while one runs, the
// page's workspace-operation registry says so, so the Git tab and the turn checks wait for it.
import { normalizeWorkspacePath } from "../chat/threadRecords";

export interface OperationRegistry {
  /** Marks an operation as running; the answer ends it. */
  begin(kind: string): () => void;
}

export class FolderQueue {
  #tails = new Map<string, Promise<unknown>>();
  #registry: OperationRegistry;
  #running = new Map<string, number>();
  #listeners = new Set<() => void>();

  constructor(registry: OperationRegistry) {
    this.#registry = registry;
  }

  /**
   * Runs `work` once every earlier operation on each of the folders has ended (an operation on
   * a worktree and its project waits for both); answers its result.
   */
  run<T>(folders: string | readonly string[], kind: string, work: () => Promise<T>): Promise<T> {
    const keys = [...new Set((typeof folders === "string" ? [folders] : folders).map(normalizeWorkspacePath))];
    const before = keys.map((key) => this.#tails.get(key) ?? Promise.resolve());
    const result = Promise.all(before.map((tail) => tail.catch(() => undefined))).then(async () => {
      const end = this.#registry.begin(kind);
      this.#count(kind, 1);
      try {
        return await work();
      } finally {
        end();
        this.#count(kind, -1);
      }
    });
    const settled = result.catch(() => undefined);
    for (const key of keys) {
      this.#tails.set(key, settled);
      void settled.then(() => {
        if (this.#tails.get(key) === settled) this.#tails.delete(key);
      });
    }
    return result;
  }

  /** Whether an operation of this kind runs now. */
  running(kind: string): boolean {
    return (this.#running.get(kind) ?? 0) > 0;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #count(kind: string, step: number): void {
    const next = (this.#running.get(kind) ?? 0) + step;
    if (next <= 0) this.#running.delete(kind);
    else this.#running.set(kind, next);
    for (const listener of [...this.#listeners]) listener();
  }
}
