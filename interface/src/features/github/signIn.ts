// The GitHub account as the settings show it, and the watch after a sign-in started in a
// terminal: the status is read at once, then every 2 seconds; each failed read doubles the
// wait (at most 15 seconds); the watch ends when the account shows up or after 90 seconds.
import { humanizeError } from "../../bridge/errors";

export interface GitHubStatus {
  available: boolean;
  authenticated: boolean;
  path: string | null;
  version: string | null;
  login: string | null;
  name: string | null;
  email: string | null;
  error: string | null;
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

export function readGitHubStatus(value: unknown): GitHubStatus {
  const answer = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    available: answer.available === true,
    authenticated: answer.authenticated === true,
    path: text(answer.path),
    version: text(answer.version),
    login: text(answer.login),
    name: text(answer.name),
    email: text(answer.email),
    error: text(answer.error),
  };
}

export const SIGN_IN_NOTE = "Finish GitHub sign-in in Terminal; Tavrin Zedi will connect automatically";
export const NOT_DETECTED = "GitHub sign-in was not detected. Finish `gh auth login`, then use Refresh in GitHub settings.";
export const connectedNotice = (login: string | null) => (login ? `GitHub connected as @${login}` : "GitHub connected");

export const WATCH_LIMIT_MS = 90_000;
/** The wait before the next read after `errors` failed reads. */
export const watchDelay = (errors: number): number => Math.min(15_000, 2_000 * 2 ** Math.min(errors, 3));

export interface AccountView {
  status: GitHubStatus | null;
  loading: boolean;
  /** A sign-in was started and is being watched. */
  watching: boolean;
  /** A sign-in was started (the command to copy stays shown). */
  attempted: boolean;
  notice: string;
  error: string;
}

export interface AccountDeps {
  status(): Promise<unknown>;
  login(): Promise<unknown>;
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export class GitHubAccount {
  #deps: AccountDeps;
  #view: AccountView = { status: null, loading: false, watching: false, attempted: false, notice: "", error: "" };
  #listeners = new Set<() => void>();
  #sequence = 0;
  #watch: { started: number; errors: number; lastError: string; timer: unknown } | null = null;

  constructor(deps: AccountDeps) {
    this.#deps = deps;
  }

  view = (): AccountView => this.#view;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #set(patch: Partial<AccountView>): void {
    this.#view = { ...this.#view, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  /** Reads the status; a read overtaken by a newer one is dropped. Answers it, or the failure's sentence. */
  async refresh(): Promise<GitHubStatus | string> {
    const sequence = ++this.#sequence;
    this.#set({ loading: true });
    try {
      const status = readGitHubStatus(await this.#deps.status());
      if (sequence === this.#sequence) this.#set({ status, loading: false, error: "" });
      return status;
    } catch (error) {
      const sentence = humanizeError(error);
      if (sequence === this.#sequence) this.#set({ loading: false, error: sentence });
      return sentence;
    }
  }

  /** Starts the sign-in in a terminal and watches for the account. */
  async signIn(): Promise<void> {
    this.stopWatch();
    this.#set({ attempted: true, error: "", notice: "" });
    try {
      await this.#deps.login();
    } catch (error) {
      this.#set({ error: humanizeError(error) });
      return;
    }
    this.#watch = { started: this.#deps.now(), errors: 0, lastError: "", timer: null };
    this.#set({ watching: true, notice: SIGN_IN_NOTE });
    await this.#tick();
  }

  stopWatch(): void {
    if (this.#watch?.timer !== null && this.#watch?.timer !== undefined) this.#deps.clearTimeout(this.#watch.timer);
    this.#watch = null;
    if (this.#view.watching) this.#set({ watching: false });
  }

  async #tick(): Promise<void> {
    const watch = this.#watch;
    if (!watch) return;
    const answer = await this.refresh();
    if (this.#watch !== watch) return;
    if (typeof answer !== "string" && answer.authenticated) {
      this.#watch = null;
      this.#set({ watching: false, notice: connectedNotice(answer.login) });
      return;
    }
    const detail = typeof answer === "string" ? answer : answer.error;
    const failure = detail ? `Could not verify GitHub sign-in: ${detail}` : "";
    if (failure) {
      watch.errors += 1;
      watch.lastError = failure;
    } else {
      watch.errors = 0;
    }
    if (this.#deps.now() - watch.started >= WATCH_LIMIT_MS) {
      this.#watch = null;
      this.#set({ watching: false, notice: "", error: watch.lastError || NOT_DETECTED });
      return;
    }
    const wait = failure ? watchDelay(watch.errors) : watchDelay(0);
    watch.timer = this.#deps.setTimeout(() => void this.#tick(), wait);
  }
}
