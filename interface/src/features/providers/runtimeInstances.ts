// What the page knows of the Codex app-server instances: the current one, those that
// disconnected (retired), those known to be valid, and which instance last spoke for each
// thread. The runtime event gate keeps it; the OpenAI account check reads it to drop answers of
// an instance that is no longer the page's.

export class RuntimeInstances {
  #current: string | null = null;
  #retired = new Set<string>();
  #known = new Set<string>();
  #threads = new Map<string, string>();

  /** The current instance, or null while none is known. */
  current(): string | null {
    return this.#current;
  }

  isRetired(instance: string): boolean {
    return this.#retired.has(instance);
  }

  isKnown(instance: string): boolean {
    return this.#known.has(instance);
  }

  know(instance: string): void {
    this.#known.add(instance);
  }

  /** Makes the instance current (and known) unless it is retired; answers whether it did. */
  makeCurrent(instance: string): boolean {
    if (this.#retired.has(instance)) return false;
    this.#known.add(instance);
    this.#current = instance;
    return true;
  }

  retire(instance: string): void {
    this.#retired.add(instance);
  }

  ownerOf(threadId: string): string | null {
    return this.#threads.get(threadId) ?? null;
  }

  setOwner(threadId: string, instance: string): void {
    this.#threads.set(threadId, instance);
  }

  forgetThread(threadId: string): void {
    this.#threads.delete(threadId);
  }

  /** The threads the instance last spoke for. */
  threadsOf(instance: string): string[] {
    return [...this.#threads].filter(([, owner]) => owner === instance).map(([threadId]) => threadId);
  }
}
