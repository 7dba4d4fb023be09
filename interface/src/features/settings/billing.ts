// The billing and key panels of OpenAI and Anthropic: the stored billing choice and the saved
// key's state from the core, and one action at a time per panel. Keys pass straight to the
// core and are never kept, shown or reported here.
import { call, errorText } from "../../bridge";
import { providerLocks, type LockedProvider, type ProviderLock } from "../providers/providerLocks";

export type KeyState = "saved" | "missing" | "unavailable" | "noStore";
export type BillingChoice = "subscription" | "apiKey";
export type BillingProvider = "openai" | "anthropic";

export interface AuthStatus {
  openai: KeyState;
  anthropic: KeyState;
  openaiBilling: BillingChoice | null;
  claudeBilling: BillingChoice | null;
}

const UNAVAILABLE: AuthStatus = { openai: "unavailable", anthropic: "unavailable", openaiBilling: null, claudeBilling: null };
const keyState = (value: unknown): KeyState => (value === "saved" || value === "missing" || value === "noStore" ? value : "unavailable");
const choice = (value: unknown): BillingChoice | null => (value === "subscription" || value === "apiKey" ? value : null);

export function parseAuthStatus(value: unknown): AuthStatus {
  if (typeof value !== "object" || value === null) return UNAVAILABLE;
  const raw = value as Record<string, unknown>;
  return { openai: keyState(raw.openai), anthropic: keyState(raw.anthropic), openaiBilling: choice(raw.openaiBilling), claudeBilling: choice(raw.claudeBilling) };
}

export const STORE_SILENT = "The OS credential store didn't respond. Try again in a moment.";
/** No Secret Service runs for this session: retrying cannot help, starting one does. */
export const STORE_ABSENT = "No OS credential store is running, so keys cannot be saved. Install and start a Secret Service (GNOME Keyring, or KeePassXC with its Secret Service integration turned on), then reopen this window.";

/** The key state as the panel words it. */
export function keyStateText(provider: BillingProvider, status: AuthStatus | null): string {
  if (!status) return "Checking…";
  const state = status[provider];
  if (state === "unavailable") return STORE_SILENT;
  if (state === "noStore") return STORE_ABSENT;
  if (state === "missing") return "No key saved";
  const billing = provider === "openai" ? status.openaiBilling : status.claudeBilling;
  if (provider === "openai") return billing === "apiKey" ? "In use · Codex bills this key per token" : "Saved on this device · ChatGPT is in use";
  return billing === "apiKey" ? "In use · Claude turns bill this key" : "Saved on this device · not in use";
}

export const billingQuestion = (provider: BillingProvider) => (provider === "openai" ? "Use OpenAI API billing?" : "Use Anthropic API billing?");
export const removeKeyQuestion = (provider: BillingProvider) => (provider === "openai" ? "Remove the OpenAI API key?" : "Remove the Anthropic API key?");
export const KEY_SAVED_CONNECTED = "Key saved and connected. OpenAI uses API billing only.";
export const SAVED_KEY_CONNECTED = "Codex now bills this API key.";

export interface AuthStatusState {
  status: AuthStatus | null;
  /** The action running in each panel. */
  busy: Partial<Record<BillingProvider, string>>;
  notice: Partial<Record<BillingProvider, string>>;
  error: Partial<Record<BillingProvider, string>>;
}

export class ProviderAuthPanels {
  #state: AuthStatusState = { status: null, busy: {}, notice: {}, error: {} };
  #listeners = new Set<() => void>();
  #reads = 0;
  constructor(
    private readonly hooks: { accountsChanged?: () => void } = {},
    private readonly locks: Record<LockedProvider, ProviderLock> = providerLocks,
  ) {}

  getState = (): AuthStatusState => this.#state;
  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };
  #set(patch: Partial<AuthStatusState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  /** A failed read shows both keys and choices as unavailable; only the newest read counts. */
  async refresh(): Promise<void> {
    const read = ++this.#reads;
    let status: AuthStatus;
    try {
      status = parseAuthStatus(await call("provider_auth_status", {}));
    } catch {
      status = UNAVAILABLE;
    }
    if (read === this.#reads) this.#set({ status });
  }

  isBusy = (provider: BillingProvider): boolean => this.#state.busy[provider] !== undefined;

  async #run(provider: BillingProvider, action: string, work: () => Promise<string | null>): Promise<boolean> {
    if (this.isBusy(provider)) return false;
    // A billing or key change never runs while a turn of that provider is being prepared, nor the other way round.
    const lock = this.locks[provider === "openai" ? "openai" : "anthropic"].takeChange();
    if (!lock.ok) {
      this.#set({ notice: { ...this.#state.notice, [provider]: undefined }, error: { ...this.#state.error, [provider]: lock.error } });
      return false;
    }
    this.#set({ busy: { ...this.#state.busy, [provider]: action }, notice: { ...this.#state.notice, [provider]: undefined }, error: { ...this.#state.error, [provider]: undefined } });
    let ok = true;
    try {
      const notice = await work();
      this.#set({ notice: { ...this.#state.notice, [provider]: notice ?? undefined } });
    } catch (error) {
      ok = false;
      this.#set({ error: { ...this.#state.error, [provider]: errorText(error) } });
    } finally {
      lock.release();
    }
    const busy = { ...this.#state.busy };
    delete busy[provider];
    this.#set({ busy });
    await this.refresh();
    this.hooks.accountsChanged?.();
    return ok;
  }

  setBilling(provider: BillingProvider, billing: BillingChoice): Promise<boolean> {
    return this.#run(provider, "billing", async () => {
      await call(provider === "openai" ? "openai_billing_set" : "claude_billing_set", { billing });
      return null;
    });
  }

  /** Saves the key; for OpenAI with `connect`, Codex also starts billing it. */
  saveKey(provider: BillingProvider, apiKey: string, connect = false): Promise<boolean> {
    return this.#run(provider, "save", async () => {
      await call("provider_api_key_save", { provider, apiKey });
      if (provider === "openai" && connect) {
        await call("openai_api_key_use", {});
        return KEY_SAVED_CONNECTED;
      }
      return "Key saved.";
    });
  }

  connectSavedKey(): Promise<boolean> {
    return this.#run("openai", "connect", async () => {
      await call("openai_api_key_use", {});
      return SAVED_KEY_CONNECTED;
    });
  }

  removeKey(provider: BillingProvider): Promise<boolean> {
    return this.#run(provider, "remove", async () => {
      await call("provider_api_key_remove", { provider });
      return "Key removed.";
    });
  }

  /** Whether removing asks first: the key is the one in use. */
  keyInUse(provider: BillingProvider): boolean {
    const status = this.#state.status;
    if (!status || status[provider] !== "saved") return false;
    return (provider === "openai" ? status.openaiBilling : status.claudeBilling) === "apiKey";
  }
}
