// The Codex runtime and the OpenAI account inside its app server: the runtime check, the
// account check with its account key and rate-limit scope, and the catalogue of that scope.
import { call, humanizeError, invoke, isAuthenticationFailure } from "../../bridge";
import { deriveAccountKey, openAiRateLimitScope } from "./accountKeys";
import { loadOpenAiCatalogue } from "./catalogues";
import { CheckCoordinator, type CheckMode } from "./checkCoordinator";
import { safeExternalAddress } from "../../base/externalAddress";
import { CHECK_UNAVAILABLE, CHECKING, SIGN_IN_REQUIRED, WAITING_FOR_SIGN_IN } from "./connections";
import { providerLocks, type ProviderLock } from "./providerLocks";

export interface CodexRuntimeRecord {
  available: boolean;
  source: string | null;
  path: string | null;
  version: string | null;
  compatible: boolean;
  warning: string | null;
}

const UNAVAILABLE: CodexRuntimeRecord = { available: false, source: null, path: null, version: null, compatible: false, warning: null };

export interface OpenAiState {
  runtime: CodexRuntimeRecord | null;
  status: string;
  label: string;
  account: { type: "chatgpt" | "apiKey"; email: string | null } | null;
  billing: unknown;
  accountKey: string;
  scope: string;
  catalogue: { scope: string; models: unknown[] } | null;
}

export interface OpenAiHooks {
  showError(message: string): void;
  clearError(): void;
  openRuntimeSetup(): void;
  openSignIn(): void;
  rateLimits(scope: string): void;
  closeSignIn(): void;
  openUrl(url: string): Promise<void>;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

const rpc = (method: string, params: unknown) => call("codex_rpc", { method, params });

export class OpenAiConnection {
  #state: OpenAiState = { runtime: null, status: "", label: "", account: null, billing: null, accountKey: "", scope: "", catalogue: null };
  #hooks: OpenAiHooks;
  #checks = new CheckCoordinator<OpenAiState["account"]>();
  #authGeneration = 0;
  #currentInstance: () => string | null;
  #retired: (instance: string) => boolean;
  #request: (method: string, params: unknown) => Promise<unknown>;
  #now: () => number;
  #lock: ProviderLock;
  #signingOut = false;
  #signedOutAt: number | null = null;
  #lastSuspicionCheck: number | null = null;
  /** The runtime instance the account was last read from. */
  #accountInstance: string | null = null;

  constructor(options: {
    hooks?: Partial<OpenAiHooks>;
    currentInstance?: () => string | null;
    retired?: (instance: string) => boolean;
    rpc?: (method: string, params: unknown) => Promise<unknown>;
    now?: () => number;
    lock?: ProviderLock;
  } = {}) {
    this.#hooks = { showError: () => undefined, clearError: () => undefined, openRuntimeSetup: () => undefined, openSignIn: () => undefined, rateLimits: () => undefined, closeSignIn: () => undefined,
      openUrl: (url) => invoke("plugin:opener|open_url", { url }).then(() => undefined), ...options.hooks };
    this.#currentInstance = options.currentInstance ?? (() => null);
    this.#retired = options.retired ?? (() => false);
    this.#request = options.rpc ?? rpc;
    this.#now = options.now ?? Date.now;
    this.#lock = options.lock ?? providerLocks.openai;
  }

  getState(): OpenAiState {
    return this.#state;
  }

  #set(patch: Partial<OpenAiState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  #listeners = new Set<() => void>();

  /** Called after every change of the state. */
  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  /** Marks a sign-in or sign-out: answers of checks begun before it are dropped. */
  authenticationChanged(): void {
    this.#authGeneration += 1;
    this.#checks.invalidate();
  }

  /** The runtime instance that answered the last account read, null before one did. */
  accountInstance(): string | null {
    return this.#accountInstance;
  }

  /** Whether an account read is running. */
  refreshing(): boolean {
    return this.#checks.pending;
  }

  resetAccount(): void {
    this.#set({ account: null, accountKey: "", scope: "", catalogue: null });
  }

  async checkRuntime(openSetup = false): Promise<CodexRuntimeRecord> {
    try {
      const raw = obj(await call("codex_runtime_status", {}));
      const record: CodexRuntimeRecord = {
        available: raw.available === true, source: str(raw.source) || null, path: str(raw.path) || null, version: str(raw.version) || null,
        compatible: raw.compatible === true, warning: str(raw.warning) || null,
      };
      this.#set({ runtime: record, label: record.available ? "Ready" : "Setup required" });
      if (!record.available && openSetup) this.#hooks.openRuntimeSetup();
      return record;
    } catch (error) {
      this.#set({ runtime: UNAVAILABLE, label: "Setup required" });
      this.#hooks.showError(humanizeError(error));
      if (openSetup) this.#hooks.openRuntimeSetup();
      return UNAVAILABLE;
    }
  }

  checkAccount(mode: CheckMode = "own", options: { refreshToken?: boolean; quiet?: boolean } = {}): Promise<OpenAiState["account"]> {
    if (this.#signingOut) return Promise.resolve(null);
    return this.#checks.run(mode, (request) => this.#check(request, mode, options.refreshToken === true, options.quiet === true), options.refreshToken === true);
  }

  async #check(request: number, mode: CheckMode, refreshToken: boolean, quiet: boolean): Promise<OpenAiState["account"]> {
    const generation = this.#authGeneration;
    this.#set({ status: CHECKING });
    let answer: Json;
    try {
      answer = obj(await this.#request("account/read", { refreshToken }));
    } catch (error) {
      if (!this.#checks.isCurrent(request) || generation !== this.#authGeneration) return null;
      if (!quiet) this.#hooks.showError(humanizeError(error));
      if (isAuthenticationFailure(error)) {
        const apiKey = this.#state.account?.type === "apiKey";
        this.resetAccount();
        this.#set({ status: SIGN_IN_REQUIRED });
        if (!quiet) {
          this.#hooks.openSignIn();
          this.#set({ label: apiKey ? "API key connection required" : "Sign-in required" });
        }
      } else {
        this.#set({ status: CHECK_UNAVAILABLE });
      }
      return null;
    }
    if (!this.#checks.isCurrent(request) || generation !== this.#authGeneration) return null;
    const instance = str(answer.runtimeInstance);
    const current = this.#currentInstance();
    if (this.#retired(instance) || (current !== null && instance !== current)) {
      this.#set({ status: CHECK_UNAVAILABLE });
      return null;
    }
    this.#accountInstance = instance || null;
    const raw = answer.account === null || answer.account === undefined ? null : obj(answer.account);
    const account = raw ? { type: raw.type === "apiKey" ? ("apiKey" as const) : ("chatgpt" as const), email: str(raw.email) || null } : null;
    this.#set({ account, billing: answer.billing ?? null, status: account ? "" : SIGN_IN_REQUIRED });
    if (!account) {
      this.resetAccount();
      return null;
    }
    const key = deriveAccountKey("openai", this.#state.accountKey, request, { apiKeyBilling: account.type === "apiKey", email: account.email });
    const scope = openAiRateLimitScope(key, { chatgptAccountId: str(obj(answer.workspaceRouting).chatgptAccountId) || null, runtimeInstance: instance, authGeneration: this.#authGeneration });
    const scopeChanged = scope !== this.#state.scope;
    this.#set({ accountKey: key, scope, ...(scopeChanged ? { catalogue: null } : {}) });
    if (!quiet) {
      this.#hooks.clearError();
      this.#set({ label: "Ready" });
    }
    if (mode === "join" && (scopeChanged || !this.#state.catalogue)) {
      try {
        const models = await loadOpenAiCatalogue(this.#request);
        if (this.#state.scope === scope) this.#set({ catalogue: { scope, models } });
      } catch (error) {
        this.#hooks.showError(humanizeError(error));
      }
      if (account.type === "chatgpt") this.#hooks.rateLimits(scope);
    }
    return account;
  }

  /** ChatGPT sign-in through the app server; completion arrives as its notification. */
  async signIn(lock: ProviderLock = this.#lock): Promise<void> {
    if (!this.#state.runtime?.available) {
      this.#hooks.openRuntimeSetup();
      return;
    }
    const taken = lock.takeChange();
    if (!taken.ok) {
      this.#hooks.showError(taken.error);
      return;
    }
    try {
      this.#set({ status: WAITING_FOR_SIGN_IN });
      const answer = obj(await this.#request("account/login/start", { type: "chatgpt", useHostedLoginSuccessPage: true, appBrand: "codex" }));
      if (str(answer.authUrl) === "") throw "Codex did not return a ChatGPT sign-in URL.";
      // The address comes from outside: only a safe one reaches the browser.
      const address = safeExternalAddress(answer.authUrl);
      if (!address) throw "Codex returned a sign-in address that Tavrin Zedi will not open.";
      this.#hooks.closeSignIn();
      this.#set({ label: "Waiting for sign-in" });
      await this.#hooks.openUrl(address.url);
    } catch (error) {
      this.#hooks.showError(humanizeError(error));
      this.#hooks.openSignIn();
      void this.checkAccount("join", { quiet: true });
    } finally {
      taken.release();
    }
  }

  /** Signs out of OpenAI; for a short while afterwards the runtime's complaints do not reopen the sign-in prompt. */
  async signOut(): Promise<void> {
    const taken = this.#lock.takeChange();
    if (!taken.ok) {
      this.#hooks.showError(taken.error);
      return;
    }
    this.#signingOut = true;
    let failed = false;
    try {
      await this.#request("account/logout", {});
      this.authenticationChanged();
      this.resetAccount();
      this.#set({ status: SIGN_IN_REQUIRED });
      this.#hooks.closeSignIn();
      this.#set({ label: "Signed out of OpenAI" });
      this.#signedOutAt = this.#now();
    } catch (error) {
      failed = true;
      this.#hooks.showError(humanizeError(error));
    } finally {
      this.#signingOut = false;
      taken.release();
    }
    if (failed) await this.checkAccount("own");
  }

  /** The runtime suspects an authentication problem: a forced check, at most one per ten seconds. */
  authenticationSuspected(): Promise<OpenAiState["account"]> | null {
    const now = this.#now();
    if (this.#lastSuspicionCheck !== null && now - this.#lastSuspicionCheck < SUSPICION_INTERVAL_MS) return null;
    this.#lastSuspicionCheck = now;
    return this.checkAccount("own", { refreshToken: true, quiet: true });
  }

  /** The runtime says a sign-in is required: the account is reset, and the prompt opens unless the user just signed out or a credential change runs. */
  authenticationRequired(): void {
    this.resetAccount();
    this.#set({ status: SIGN_IN_REQUIRED });
    const justSignedOut = this.#signedOutAt !== null && this.#now() - this.#signedOutAt < SIGNED_OUT_QUIET_MS;
    if (justSignedOut || this.#lock.changing) return;
    this.#hooks.openSignIn();
  }
}

export const SUSPICION_INTERVAL_MS = 10_000;
export const SIGNED_OUT_QUIET_MS = 5_000;
