// The folders a pull-request mutation of the page works in now, read by turn starts, checkpoint
// restores and worktree changes, which wait meanwhile.
import { normalizeWorkspacePath } from "../chat/threadRecords";

/** The folders a pull-request mutation of the page works in now; turn starts, checkpoint restores and worktree changes there wait. */
export class PullRequestFolders {
  #counts = new Map<string, number>();

  mark(folders: readonly string[]): () => void {
    const keys = [...new Set(folders.map(normalizeWorkspacePath))];
    for (const key of keys) this.#counts.set(key, (this.#counts.get(key) ?? 0) + 1);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      for (const key of keys) {
        const left = (this.#counts.get(key) ?? 1) - 1;
        if (left > 0) this.#counts.set(key, left);
        else this.#counts.delete(key);
      }
    };
  }

  busy(folder: string): boolean {
    return this.#counts.has(normalizeWorkspacePath(folder));
  }
}

export const pullRequestFolders = new PullRequestFolders();
