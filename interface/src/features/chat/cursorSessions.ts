// The Cursor agent session each Cursor thread resumes, as its transcript or the core reported
// it; saved with the thread's transcript. A removed thread's session and its start owners are
// forgotten together.

export class CursorSessions {
  #ids = new Map<string, string>();
  #forgetters = new Set<(threadId: string) => void>();

  get(threadId: string): string | undefined {
    return this.#ids.get(threadId);
  }

  remember(threadId: string, sessionId: string): void {
    if (sessionId.trim() === "") return;
    this.#ids.set(threadId, sessionId);
  }

  /** Called when the thread is removed: its session and whatever else keeps Cursor ownership of it. */
  forget(threadId: string): void {
    this.#ids.delete(threadId);
    for (const forget of this.#forgetters) forget(threadId);
  }

  onForget(forget: (threadId: string) => void): () => void {
    this.#forgetters.add(forget);
    return () => this.#forgetters.delete(forget);
  }
}
