// The page's connection model for Claude Zedi and the Cursor agent: one check per provider,
// the status texts and runtime label they leave, the account keys that tie catalogues and
// quota readings to one account, the catalogues themselves and the two sign-in flows.
import { call, humanizeError, isAuthenticationFailure } from "../../bridge";
import { deriveAccountKey } from "./accountKeys";
import { CheckCoordinator, type CheckMode } from "./checkCoordinator";
import { providerLocks, type ProviderLock } from "./providerLocks";

export const CHECKING = "Checking connection…";
export const SIGN_IN_REQUIRED = "Sign-in required";
export const CHECK_UNAVAILABLE = "Connection check unavailable";
export const UNVERIFIED = "Connection unverified";
export const WAITING_FOR_SIGN_IN = "Waiting for sign-in…";
export const CLAUDE_SIGN_IN_CANCELLED = "Claude sign-in was cancelled.";

export const CURSOR_POLL_MS = 4_000;
export const CURSOR_POLL_LIMIT_MS = 10 * 60_000;

export type Billing = "apiKey" | "subscription";

export interface ClaudeRecord {
  available: boolean;
  path: string | null;
  version: string | null;
  loggedIn: boolean;
  authVerified: boolean;
  authMethod: string | null;
  email: string | null;
  subscriptionType: string | null;
  billing: Billing | null;
  warning: string | null;
}

export interface CursorRecord {
  available: boolean;
  path: string | null;
  version: string | null;
  loggedIn: boolean;
  authVerified: boolean;
  email: string | null;
  subscriptionType: string | null;
  warning: string | null;
}

export interface Catalogue {
  accountKey: string;
  models: unknown[];
}

export interface ConnectionState {
  status: { openai: string; claude: string; cursor: string };
  label: string;
  claude: ClaudeRecord | null;
  cursor: CursorRecord | null;
  accountKeys: { openai: string; claude: string; cursor: string };
  claudeCatalogue: Catalogue | null;
  cursorCatalogue: Catalogue | null;
  claudeUsage: { accountKey: string; reading: unknown } | null;
  claudeSignInRunning: boolean;
  savedKeys: { openrouter: boolean; lmstudio: boolean };
}

/** What the model needs from the rest of the page; the defaults do nothing. */
export interface ConnectionHooks {
  showError(message: string): void;
  clearError(): void;
  openSettings(section: "Models & accounts", error: string): void;
}

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

export function parseClaudeRecord(value: unknown): ClaudeRecord {
  const raw = isRecord(value) ? value : {};
  return {
    available: raw.available === true,
    path: text(raw.path),
    version: text(raw.version),
    loggedIn: raw.loggedIn === true,
    authVerified: raw.authVerified === true,
    authMethod: text(raw.authMethod),
    email: text(raw.email),
    subscriptionType: text(raw.subscriptionType),
    billing: raw.billing === "apiKey" || raw.billing === "subscription" ? raw.billing : null,
    warning: text(raw.warning),
  };
}

export function parseCursorRecord(value: unknown): CursorRecord {
  const raw = isRecord(value) ? value : {};
  return {
    available: raw.available === true,
    path: text(raw.path),
    version: text(raw.version),
    loggedIn: raw.loggedIn === true,
    authVerified: raw.authVerified === true,
    email: text(raw.email),
    subscriptionType: text(raw.subscriptionType),
    warning: text(raw.warning),
  };
}

/** A catalogue answer as a list: the list itself or its `models` member. */
function modelList(value: unknown): unknown[] {
  if (Array.isArray(value)) return value;
  if (isRecord(value) && Array.isArray(value.models)) return value.models;
  return [];
}

const CURSOR_AUTH_TEXT = /auth required|not authenticated|not logged in|not sign(ed)?[ -]?in|sign[ -]?in required/i;

export function isCursorAuthFailure(error: unknown): boolean {
  return isAuthenticationFailure(error) || CURSOR_AUTH_TEXT.test(typeof error === "string" ? error : error instanceof Error ? error.message : String(error));
}

function initialState(): ConnectionState {
  return {
    status: { openai: "", claude: "", cursor: "" },
    label: "",
    claude: null,
    cursor: null,
    accountKeys: { openai: "", claude: "", cursor: "" },
    claudeCatalogue: null,
    cursorCatalogue: null,
    claudeUsage: null,
    claudeSignInRunning: false,
    savedKeys: { openrouter: false, lmstudio: false },
  };
}

/** One catalogue per account key at a time: a routine load joins any pending load of that key, a manual one only a manual one. */
class CatalogueLoads {
  #pending = new Map<string, { manual: boolean; promise: Promise<unknown[] | null> }>();
  #generation = 0;

  invalidate(): void {
    this.#generation += 1;
    this.#pending.clear();
  }

  isCurrent(generation: number): boolean {
    return generation === this.#generation;
  }

  load(accountKey: string, manual: boolean, run: (generation: number) => Promise<unknown[] | null>): Promise<unknown[] | null> {
    const pending = this.#pending.get(accountKey);
    if (pending && (!manual || pending.manual)) return pending.promise;
    const generation = this.#generation;
    const promise = run(generation).finally(() => {
      if (this.#pending.get(accountKey)?.promise === promise) this.#pending.delete(accountKey);
    });
    this.#pending.set(accountKey, { manual, promise });
    return promise;
  }
}

export class ProviderConnections {
  #state: ConnectionState = initialState();
  #listeners = new Set<() => void>();
  #hooks: ConnectionHooks;
  #lock: ProviderLock;
  #claudeChecks = new CheckCoordinator<ClaudeRecord | null>();
  #cursorChecks = new CheckCoordinator<CursorRecord | null>();
  #claudeCatalogues = new CatalogueLoads();
  #cursorCatalogues = new CatalogueLoads();
  #cursorPoll: { cancelled: boolean; timer: ReturnType<typeof setTimeout> | null; wake: (() => void) | null } | null = null;

  constructor(hooks: Partial<ConnectionHooks> = {}, anthropicLock: ProviderLock = providerLocks.anthropic) {
    this.#hooks = { showError: () => undefined, clearError: () => undefined, openSettings: () => undefined, ...hooks };
    this.#lock = anthropicLock;
  }

  getState(): ConnectionState {
    return this.#state;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #set(patch: Partial<ConnectionState> | ((state: ConnectionState) => Partial<ConnectionState>)): void {
    const update = typeof patch === "function" ? patch(this.#state) : patch;
    this.#state = { ...this.#state, ...update };
    for (const listener of [...this.#listeners]) listener();
  }

  #setStatus(provider: "claude" | "cursor", value: string): void {
    this.#set((state) => ({ status: { ...state.status, [provider]: value } }));
  }

  // ----- Claude -----

  /** Forgets the Claude account: key, catalogue and quota reading. */
  resetClaudeAccount(): void {
    this.#claudeCatalogues.invalidate();
    this.#set((state) => ({ accountKeys: { ...state.accountKeys, claude: "" }, claudeCatalogue: null, claudeUsage: null }));
  }

  checkClaude(mode: CheckMode = "own"): Promise<ClaudeRecord | null> {
    return this.#claudeChecks.run(mode, (request) => this.#checkClaude(request, mode));
  }

  async #checkClaude(request: number, mode: CheckMode): Promise<ClaudeRecord | null> {
    this.#setStatus("claude", CHECKING);
    let record: ClaudeRecord;
    try {
      record = parseClaudeRecord(await call("claude_runtime_status", {}));
    } catch (error) {
      if (!this.#claudeChecks.isCurrent(request)) return null;
      if (this.#state.accountKeys.claude.startsWith("claude:api-key:")) this.resetClaudeAccount();
      const previous = this.#state.claude;
      if (previous?.billing === "subscription") this.#set({ claude: { ...previous, loggedIn: false, authVerified: false } });
      this.#setStatus("claude", CHECK_UNAVAILABLE);
      if (mode !== "join") this.#hooks.showError(humanizeError(error));
      return null;
    }
    if (!this.#claudeChecks.isCurrent(request)) return null;
    const previous = this.#state.claude;
    const previousKey = this.#state.accountKeys.claude;
    if (!record.authVerified) {
      // A subscription account that could not be verified this time stays, marked unverified.
      const keep = previous?.billing === "subscription" && record.billing === "subscription";
      this.#set({ claude: keep ? { ...previous, authVerified: false } : { ...record, loggedIn: false } });
      if (record.billing === "apiKey" || previousKey.startsWith("claude:api-key:")) this.resetClaudeAccount();
      this.#setStatus("claude", CHECK_UNAVAILABLE);
      return null;
    }
    this.#set({ claude: record });
    this.#setStatus("claude", record.loggedIn ? "" : SIGN_IN_REQUIRED);
    if (!record.loggedIn) {
      this.resetClaudeAccount();
      return record;
    }
    const key = deriveAccountKey("claude", previousKey, request, { apiKeyBilling: record.billing === "apiKey", email: record.email });
    if (key !== previousKey) {
      this.resetClaudeAccount();
      this.#set((state) => ({ accountKeys: { ...state.accountKeys, claude: key } }));
    }
    if (record.billing !== "apiKey" && mode !== "join") void this.#readClaudeUsage(key, record.path);
    if (this.#state.claudeCatalogue?.accountKey !== key) void this.loadClaudeCatalogue(false).catch(() => undefined);
    return record;
  }

  async #readClaudeUsage(accountKey: string, runtimePath: string | null): Promise<void> {
    try {
      const reading = await call("claude_usage", { accountKey, runtimePath });
      if (this.#state.accountKeys.claude === accountKey) this.#set({ claudeUsage: { accountKey, reading } });
    } catch {
      // The quota display reads again on its own schedule.
    }
  }

  /** Loads the catalogue of the current Claude account; a manual load shows its failure. */
  loadClaudeCatalogue(manual = true): Promise<unknown[] | null> {
    const key = this.#state.accountKeys.claude;
    if (key === "") return Promise.resolve(null);
    return this.#claudeCatalogues.load(key, manual, async (generation) => {
      try {
        const models = modelList(await call("claude_models", {}));
        if (!this.#claudeCatalogues.isCurrent(generation) || this.#state.accountKeys.claude !== key) return null;
        if (models.length === 0) throw "Claude Zedi returned no models.";
        this.#set({ claudeCatalogue: { accountKey: key, models } });
        return models;
      } catch (error) {
        if (manual) this.#hooks.showError(humanizeError(error));
        throw error;
      }
    });
  }

  async signInClaude(): Promise<void> {
    if (!this.#state.claude?.available) {
      this.#hooks.openSettings("Models & accounts", "Install Claude Zedi first, then return here to sign in.");
      return;
    }
    const lock = this.#lock.takeChange();
    if (!lock.ok) {
      this.#hooks.showError(lock.error);
      return;
    }
    try {
      this.#setStatus("claude", WAITING_FOR_SIGN_IN);
      this.#set({ label: "Finish Claude sign-in in your browser", claudeSignInRunning: true });
      try {
        await call("claude_login", {});
      } finally {
        this.#set({ claudeSignInRunning: false });
      }
      const record = await this.checkClaude("own");
      if (record?.loggedIn) {
        this.#set({ label: "Ready" });
        void this.loadClaudeCatalogue(false).catch(() => undefined);
      } else {
        this.#set({ label: "Check Claude connection" });
      }
    } catch (error) {
      this.#set({ label: "Setup required" });
      if (humanizeError(error) !== CLAUDE_SIGN_IN_CANCELLED) this.#hooks.showError(humanizeError(error));
      void this.checkClaude("join");
    } finally {
      lock.release();
    }
  }

  /** Stops a running Claude sign-in; its own failure is of no interest, the sign-in reports the cancel. */
  async cancelClaudeSignIn(): Promise<void> {
    try {
      await call("claude_login_cancel", {});
    } catch {
      // Nothing to cancel any more.
    }
  }

  // ----- Cursor -----

  checkCursor(mode: CheckMode = "own"): Promise<CursorRecord | null> {
    return this.#cursorChecks.run(mode, (request) => this.#checkCursor(request, mode));
  }

  #clearCursorCatalogue(): void {
    this.#cursorCatalogues.invalidate();
    this.#set({ cursorCatalogue: null });
  }

  async #checkCursor(request: number, mode: CheckMode): Promise<CursorRecord | null> {
    this.#cursorCatalogues.invalidate();
    this.#setStatus("cursor", CHECKING);
    let record: CursorRecord;
    try {
      const answer = await call("cursor_runtime_status", {});
      if (answer === null || answer === undefined) throw "Cursor did not return its connection status.";
      record = parseCursorRecord(answer);
    } catch (error) {
      if (!this.#cursorChecks.isCurrent(request)) return null;
      this.#setStatus("cursor", CHECK_UNAVAILABLE);
      if (this.#state.cursor) this.#set({ cursor: { ...this.#state.cursor, authVerified: false } });
      this.#clearCursorCatalogue();
      if (mode !== "join") this.#hooks.showError(humanizeError(error));
      return null;
    }
    if (!this.#cursorChecks.isCurrent(request)) return null;
    if (!record.available) {
      const previous = this.#state.cursor ?? record;
      this.#set({ cursor: { ...previous, available: false, authVerified: false, path: record.path, version: record.version, warning: record.warning } });
      this.#clearCursorCatalogue();
      this.#setStatus("cursor", CHECK_UNAVAILABLE);
      return this.#state.cursor;
    }
    this.#set({ cursor: record });
    this.#setStatus("cursor", !record.authVerified ? UNVERIFIED : record.loggedIn ? "" : SIGN_IN_REQUIRED);
    if (record.loggedIn) {
      const key = deriveAccountKey("cursor", this.#state.accountKeys.cursor, request, { apiKeyBilling: false, email: record.email });
      this.#set((state) => ({ accountKeys: { ...state.accountKeys, cursor: key } }));
      void this.loadCursorCatalogue(false).catch(() => undefined);
    } else {
      this.#set((state) => ({ accountKeys: { ...state.accountKeys, cursor: "" } }));
      this.#clearCursorCatalogue();
    }
    return record;
  }

  loadCursorCatalogue(manual = true): Promise<unknown[] | null> {
    const key = this.#state.accountKeys.cursor;
    if (key === "") return Promise.resolve(null);
    return this.#cursorCatalogues.load(key, manual, async (generation) => {
      try {
        const models = modelList(await call("cursor_models", {}));
        if (!this.#cursorCatalogues.isCurrent(generation)) return null;
        if (models.length === 0) throw "Cursor returned no models.";
        const record = this.#state.cursor;
        if (record?.loggedIn) {
          this.#set({ cursor: { ...record, authVerified: true } });
          this.#setStatus("cursor", "");
        }
        this.#set({ cursorCatalogue: { accountKey: key, models } });
        return models;
      } catch (error) {
        if (this.#cursorCatalogues.isCurrent(generation) && isCursorAuthFailure(error)) {
          if (this.#state.cursor) this.#set({ cursor: { ...this.#state.cursor, authVerified: false } });
          this.#setStatus("cursor", UNVERIFIED);
        }
        if (manual) this.#hooks.showError(humanizeError(error));
        throw error;
      }
    });
  }

  #cancelCursorPoll(): void {
    const poll = this.#cursorPoll;
    if (!poll) return;
    poll.cancelled = true;
    if (poll.timer !== null) clearTimeout(poll.timer);
    poll.wake?.();
    this.#cursorPoll = null;
  }

  async signInCursor(): Promise<void> {
    if (!this.#state.cursor?.available) {
      this.#hooks.openSettings("Models & accounts", "Install the official Cursor Agent CLI first, then return here to sign in.");
      return;
    }
    this.#cancelCursorPoll();
    const poll: { cancelled: boolean; timer: ReturnType<typeof setTimeout> | null; wake: (() => void) | null } = { cancelled: false, timer: null, wake: null };
    this.#cursorPoll = poll;
    this.#set({ cursor: { ...this.#state.cursor, authVerified: false } });
    this.#clearCursorCatalogue();
    this.#setStatus("cursor", WAITING_FOR_SIGN_IN);
    this.#set({ label: "Opening Cursor sign-in" });
    try {
      await call("cursor_login", {});
      if (poll.cancelled) return;
      this.#set({ label: "Finish sign-in in Terminal" });
      const signedIn = await this.#pollCursorSignIn(poll);
      if (poll.cancelled) return;
      if (signedIn) {
        const record = await this.checkCursor("own");
        if (record?.loggedIn && record.available) this.#set({ label: "Ready" });
      } else {
        void this.checkCursor("join");
      }
    } catch (error) {
      if (poll.cancelled) return;
      this.#set({ label: "Setup required" });
      this.#hooks.showError(humanizeError(error));
      void this.checkCursor("join");
    } finally {
      if (this.#cursorPoll === poll) this.#cursorPoll = null;
    }
  }

  /** Asks every 4 s, for at most 10 minutes, whether the Terminal sign-in has finished. */
  async #pollCursorSignIn(poll: { cancelled: boolean; timer: ReturnType<typeof setTimeout> | null; wake: (() => void) | null }): Promise<boolean> {
    const deadline = Date.now() + CURSOR_POLL_LIMIT_MS;
    while (!poll.cancelled && Date.now() < deadline) {
      await new Promise<void>((resolve) => {
        poll.wake = resolve;
        poll.timer = setTimeout(resolve, Math.min(CURSOR_POLL_MS, Math.max(0, deadline - Date.now())));
      });
      poll.timer = null;
      poll.wake = null;
      if (poll.cancelled || Date.now() > deadline) break;
      try {
        const record = parseCursorRecord(await call("cursor_runtime_status", {}));
        if (!record.available || !record.loggedIn) continue;
        if (record.authVerified) return true;
        await call("cursor_models", {});
        return true;
      } catch {
        // Not signed in yet, or the agent could not answer this time: ask again.
      }
    }
    return false;
  }

  // ----- Saved keys and checking all -----

  async readSavedKeys(): Promise<void> {
    const read = (name: "has_openrouter_key" | "has_lmstudio_key") => call(name, {}).then((value) => value === true, () => false);
    const [openrouter, lmstudio] = await Promise.all([read("has_openrouter_key"), read("has_lmstudio_key")]);
    this.#set({ savedKeys: { openrouter, lmstudio } });
  }

  /** Claude and Cursor together in "join" mode; one failing does not stop the other. */
  async checkAll(): Promise<void> {
    await Promise.allSettled([this.checkClaude("join"), this.checkCursor("join")]);
  }
}
