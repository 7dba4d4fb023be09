// One lock object per provider the page starts turns with. Turn starts share it (any number
// may hold it at once); a billing, key or sign-in change holds it alone. Each side refuses
// the other with the provider's display name.

export type LockedProvider = "openai" | "anthropic";

export const LOCK_DISPLAY: Record<LockedProvider, string> = { openai: "OpenAI", anthropic: "Claude" };

export type LockResult = { ok: true; release: () => void } | { ok: false; error: string };

export class ProviderLock {
  readonly key: LockedProvider;
  #uses = 0;
  #changing = false;

  constructor(key: LockedProvider) {
    this.key = key;
  }

  get display(): string {
    return LOCK_DISPLAY[this.key];
  }

  get inUse(): boolean {
    return this.#uses > 0;
  }

  get changing(): boolean {
    return this.#changing;
  }

  /** Taken by a turn start for as long as its preparation runs. */
  takeUse(): LockResult {
    if (this.#changing) return { ok: false, error: `${this.display} billing or credentials are changing. Wait for that operation to finish before sending.` };
    this.#uses += 1;
    return { ok: true, release: this.#once(() => void (this.#uses -= 1)) };
  }

  /** Taken by sign-in, sign-out and billing or key changes. */
  takeChange(): LockResult {
    if (this.#uses > 0) return { ok: false, error: `Wait for ${this.display} prompts to finish preparing before changing billing or credentials.` };
    if (this.#changing) return { ok: false, error: `${this.display} billing or credentials are already changing. Try again when that operation finishes.` };
    this.#changing = true;
    return { ok: true, release: this.#once(() => void (this.#changing = false)) };
  }

  #once(release: () => void): () => void {
    let released = false;
    return () => {
      if (released) return;
      released = true;
      release();
    };
  }
}

/** The page's two locks, built once. */
export const providerLocks: Record<LockedProvider, ProviderLock> = {
  openai: new ProviderLock("openai"),
  anthropic: new ProviderLock("anthropic"),
};
