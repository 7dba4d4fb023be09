// One pending start per thread, so that Stop pressed while a start is prepared is honoured
// once the provider answers.

export interface PendingStart {
  cancelRequested: boolean;
}

export class PendingTurnStarts {
  #entries = new Map<string, PendingStart>();

  /** Replaces the thread's entry; an older start sees it is no longer the current one. */
  begin(threadId: string): PendingStart {
    const entry = { cancelRequested: false };
    this.#entries.set(threadId, entry);
    return entry;
  }

  /** Marks the thread's start as cancelled; false when none is pending. */
  requestCancel(threadId: string): boolean {
    const entry = this.#entries.get(threadId);
    if (!entry) return false;
    entry.cancelRequested = true;
    return true;
  }

  /** Removes the entry when it is still this one; answers whether Stop was asked for it. */
  finish(threadId: string, entry: PendingStart): boolean {
    if (this.#entries.get(threadId) === entry) this.#entries.delete(threadId);
    return entry.cancelRequested;
  }

  has(threadId: string): boolean {
    return this.#entries.has(threadId);
  }
}
