// The voice-input keys as the settings pane shows them: each provider's key state, the action
// running on it, and what the last action said. Keys themselves never reach the page.
export type KeyStatus = "unknown" | "saved" | "missing" | "unavailable";
export type KeyProvider = "openai" | "openrouter";

export interface KeyCommands {
  status(): Promise<{ openai: string; openrouter: string }>;
  save(provider: KeyProvider, apiKey: string): Promise<unknown>;
  remove(provider: KeyProvider): Promise<unknown>;
  copyOpenRouter(): Promise<unknown>;
}

export interface ProviderKey {
  status: KeyStatus;
  busy: "saving" | "removing" | "copying" | null;
  error: string | null;
  notice: string | null;
  revision: number;
}

export type KeyState = Record<KeyProvider, ProviderKey>;

const fresh = (): ProviderKey => ({ status: "unknown", busy: null, error: null, notice: null, revision: 0 });
const asStatus = (value: string): KeyStatus => (value === "saved" || value === "missing" ? value : "unavailable");

export class VoiceKeys {
  #state: KeyState = { openai: fresh(), openrouter: fresh() };
  #listeners = new Set<() => void>();
  #querying = false;
  #commands: KeyCommands;

  constructor(commands: KeyCommands) {
    this.#commands = commands;
  }

  subscribe = (listener: () => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };
  getState = (): KeyState => this.#state;

  #set(provider: KeyProvider, change: Partial<ProviderKey>): void {
    this.#state = { ...this.#state, [provider]: { ...this.#state[provider], ...change } };
    [...this.#listeners].forEach((listener) => listener());
  }

  /** One query at a time; an answer updates only providers no action changed meanwhile. */
  async refresh(): Promise<void> {
    if (this.#querying) return;
    this.#querying = true;
    const revisions = { openai: this.#state.openai.revision, openrouter: this.#state.openrouter.revision };
    try {
      const answer = await this.#commands.status();
      for (const provider of ["openai", "openrouter"] as const)
        if (this.#state[provider].revision === revisions[provider]) this.#set(provider, { status: asStatus(answer[provider]) });
    } catch {
      for (const provider of ["openai", "openrouter"] as const)
        if (this.#state[provider].revision === revisions[provider]) this.#set(provider, { status: "unavailable" });
    } finally {
      this.#querying = false;
    }
  }

  async #act(provider: KeyProvider, busy: ProviderKey["busy"], run: () => Promise<unknown>, done: (answer: unknown) => Partial<ProviderKey> | string): Promise<boolean> {
    if (this.#state[provider].busy) return false;
    this.#set(provider, { busy, error: null, notice: null });
    try {
      const outcome = done(await run());
      if (typeof outcome === "string") {
        this.#set(provider, { busy: null, error: outcome });
        return false;
      }
      this.#set(provider, { busy: null, revision: this.#state[provider].revision + 1, ...outcome });
      return true;
    } catch (error) {
      this.#set(provider, { busy: null, error: typeof error === "string" && error ? error : "The key could not be updated." });
      return false;
    }
  }

  save(provider: KeyProvider, apiKey: string): Promise<boolean> {
    return this.#act(provider, "saving", () => this.#commands.save(provider, apiKey), () => ({ status: "saved", notice: "Saved to the OS credential store." }));
  }

  remove(provider: KeyProvider): Promise<boolean> {
    return this.#act(provider, "removing", () => this.#commands.remove(provider), () => ({ status: "missing", notice: "Key removed from this device." }));
  }

  copyFromAccounts(): Promise<boolean> {
    return this.#act("openrouter", "copying", () => this.#commands.copyOpenRouter(), (answer) =>
      answer === true
        ? { status: "saved", notice: "Copied from Models & accounts and saved separately for voice input." }
        : "No OpenRouter key could be read from Models & accounts. Save one there, or try again if the credential store is locked.");
  }
}

let shared: VoiceKeys | null = null;

export function voiceKeys(commands: KeyCommands): VoiceKeys {
  shared ??= new VoiceKeys(commands);
  return shared;
}
