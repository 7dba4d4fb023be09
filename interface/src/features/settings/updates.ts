// Updates of the application (the signed update feed) and of the developer runtimes Claude
// Zedi and Codex, as the Updates pane drives them.
import { call, Channel, errorText, invoke } from "../../bridge";
import { reportInterfaceError } from "../../bridge/errors";

// ----- developer runtimes -----

export type RuntimeTarget = "claude" | "codex";

export interface RuntimeUpdateStatus {
  installed: boolean;
  currentVersion: string | null;
  latestVersion: string | null;
  updateAvailable: boolean;
  canUpdate: boolean;
  restartRequired: boolean;
  source: string | null;
  path: string | null;
  runningPath: string | null;
  runningVersion: string | null;
  notice: string | null;
  error: string | null;
}

export interface RuntimeUpdatesState {
  checking: boolean;
  updating: RuntimeTarget | null;
  answer: { checkedAt: number | null; claude: RuntimeUpdateStatus; codex: RuntimeUpdateStatus } | null;
  /** The answer shown is from an earlier check: the last one failed. */
  stale: boolean;
  error: string | null;
  /** Per runtime: the installed version may be out of date after a failed update. */
  installedStale: Partial<Record<RuntimeTarget, string>>;
  messages: Partial<Record<RuntimeTarget, string>>;
}

export const RUNTIME_CHECK_FAILED = "Couldn’t check runtime updates. Try again.";
export const RUNTIME_UPDATE_UNFINISHED = "The update did not finish normally. Check again to confirm the installed version.";
export const CODEX_RESTART_NOTE = "Restart Tavrin Zedi when convenient to use the updated Codex runtime.";

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const record = (value: unknown): Record<string, unknown> => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {});

export function parseRuntimeStatus(value: unknown): RuntimeUpdateStatus {
  const raw = record(value);
  return {
    installed: raw.installed === true,
    currentVersion: text(raw.currentVersion),
    latestVersion: text(raw.latestVersion),
    updateAvailable: raw.updateAvailable === true,
    canUpdate: raw.canUpdate === true,
    restartRequired: raw.restartRequired === true,
    source: text(raw.source),
    path: text(raw.path),
    runningPath: text(raw.runningPath),
    runningVersion: text(raw.runningVersion),
    notice: text(raw.notice),
    error: text(raw.error),
  };
}

function parseAnswer(value: unknown): RuntimeUpdatesState["answer"] {
  const raw = record(value);
  return { checkedAt: typeof raw.checkedAt === "number" ? raw.checkedAt : null, claude: parseRuntimeStatus(raw.claude), codex: parseRuntimeStatus(raw.codex) };
}

export interface RuntimeUpdateHooks {
  /** After Claude Zedi was updated: its account and catalogue are read again. */
  claudeUpdated(): void;
}

export class RuntimeUpdates {
  #state: RuntimeUpdatesState = { checking: false, updating: null, answer: null, stale: false, error: null, installedStale: {}, messages: {} };
  #listeners = new Set<() => void>();
  constructor(private readonly hooks: Partial<RuntimeUpdateHooks> = {}) {}

  getState = (): RuntimeUpdatesState => this.#state;
  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };
  #set(patch: Partial<RuntimeUpdatesState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  get updateAvailable(): boolean {
    const answer = this.#state.answer;
    return !!answer && (answer.claude.updateAvailable || answer.codex.updateAvailable);
  }

  /** One check at a time; a failure keeps the earlier answer and marks it stale. */
  async check(): Promise<void> {
    if (this.#state.checking) return;
    this.#set({ checking: true });
    try {
      const answer = parseAnswer(await call("developer_runtime_updates", {}));
      this.#set({ checking: false, answer, stale: false, error: null, installedStale: {} });
    } catch (error) {
      this.#set({ checking: false, stale: this.#state.answer !== null, error: this.#state.answer ? errorText(error) : RUNTIME_CHECK_FAILED });
    }
  }

  async update(target: RuntimeTarget): Promise<void> {
    if (this.#state.updating || this.#state.checking) return;
    this.#set({ updating: target, messages: { ...this.#state.messages, [target]: undefined } });
    try {
      const result = record(await call("developer_runtime_update", { target }));
      const answer = result.status !== undefined ? parseAnswer(result.status) : this.#state.answer;
      const notes = [text(result.message)];
      if (target === "codex" && result.restartRequired === true) notes.push(CODEX_RESTART_NOTE);
      const installedStale = { ...this.#state.installedStale };
      delete installedStale[target];
      this.#set({ updating: null, answer, stale: false, installedStale, messages: { ...this.#state.messages, [target]: notes.filter(Boolean).join(" ") } });
      if (target === "claude") this.hooks.claudeUpdated?.();
    } catch (error) {
      this.#set({
        updating: null,
        installedStale: { ...this.#state.installedStale, [target]: RUNTIME_UPDATE_UNFINISHED },
        messages: { ...this.#state.messages, [target]: errorText(error) },
      });
    }
  }
}

// ----- the application -----

export type AppUpdatePhase = "idle" | "checking" | "current" | "available" | "downloading" | "installing" | "restarting" | "error";

export interface AppUpdateState {
  phase: AppUpdatePhase;
  availableVersion: string | null;
  notes: string | null;
  publishedAt: string | null;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

export const UPDATE_SERVER_UNREACHABLE = "Couldn’t reach the update server to check for updates. Check your connection and try again.";
export const UPDATE_SERVER_INVALID = "The update server didn’t return valid update information. Try again later.";
export const INSTALL_FAILED = "The update could not be completed.";
const SEND_FAILURE = /error sending request for url/i;

/** The sentence a failed user check shows. */
export function updateCheckError(error: unknown): string {
  const message = errorText(error);
  if (SEND_FAILURE.test(message)) return UPDATE_SERVER_UNREACHABLE;
  if (/valid update information|answer was cut off|HTTP status/i.test(message)) return UPDATE_SERVER_INVALID;
  return message;
}

export interface UpdaterDeps {
  check(): Promise<unknown>;
  downloadAndInstall(rid: number, onEvent: (event: { event: string; data?: Record<string, unknown> }) => void): Promise<unknown>;
  restart(): Promise<unknown>;
  wait(ms: number): Promise<void>;
  /** Where failed checks are logged; the interface error log by default. */
  log?(message: string): void;
}

const shellUpdater: UpdaterDeps = {
  check: () => invoke("plugin:updater|check", { timeout: 15_000 }),
  downloadAndInstall: (rid, onEvent) => invoke("plugin:updater|download_and_install", { rid, onEvent: new Channel(onEvent) }),
  restart: () => invoke("plugin:process|restart", {}),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export class AppUpdater {
  #state: AppUpdateState = { phase: "idle", availableVersion: null, notes: null, publishedAt: null, downloadedBytes: 0, totalBytes: null, error: null };
  #rid: number | null = null;
  #listeners = new Set<() => void>();
  constructor(private readonly deps: UpdaterDeps = shellUpdater) {}

  getState = (): AppUpdateState => this.#state;
  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };
  #set(patch: Partial<AppUpdateState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  get busy(): boolean {
    return ["checking", "downloading", "installing", "restarting"].includes(this.#state.phase);
  }

  /** A check the user asked for: it shows "checking", and a failure shows why. */
  async check(): Promise<void> {
    if (this.busy || this.#automatic) return;
    this.#set({ phase: "checking", error: null });
    let answer: unknown;
    try {
      answer = await this.#ask();
    } catch (error) {
      this.#log(`Update check failed: ${errorText(error)}`);
      this.#set({ phase: "error", error: updateCheckError(error) });
      return;
    }
    this.#take(answer);
  }

  #automatic = false;
  /**
   * A check the update loop runs: nothing shows while it runs, and a failure only goes to the
   * interface error log. It never installs anything.
   */
  async checkAutomatically(): Promise<void> {
    if (this.busy || this.#automatic) return;
    this.#automatic = true;
    let answer: unknown;
    try {
      answer = await this.#ask();
    } catch (error) {
      this.#log(`Automatic update check failed: ${errorText(error)}`);
      return;
    } finally {
      this.#automatic = false;
    }
    // A user's action that began meanwhile keeps its own state.
    if (this.busy) return;
    this.#take(answer);
  }

  #log(message: string): void {
    (this.deps.log ?? reportInterfaceError)(message);
  }

  /** Asks the feed; a failed send is tried once more after 1.5 s. */
  async #ask(): Promise<unknown> {
    try {
      return await this.deps.check();
    } catch (error) {
      if (!SEND_FAILURE.test(errorText(error))) throw error;
      await this.deps.wait(1_500);
      return await this.deps.check();
    }
  }

  #take(answer: unknown): void {
    const found = record(answer);
    if (answer === null || typeof found.rid !== "number") {
      this.#rid = null;
      this.#set({ phase: "current", availableVersion: null, error: null });
      return;
    }
    this.#rid = found.rid;
    this.#set({ phase: "available", availableVersion: text(found.version), notes: text(found.body), publishedAt: text(found.date), error: null });
  }

  async install(): Promise<void> {
    if (this.#state.phase !== "available" || this.#rid === null) return;
    this.#set({ phase: "downloading", downloadedBytes: 0, totalBytes: null, error: null });
    try {
      await this.deps.downloadAndInstall(this.#rid, (event) => {
        if (event.event === "Started") this.#set({ totalBytes: typeof event.data?.contentLength === "number" ? event.data.contentLength : null });
        else if (event.event === "Progress") this.#set({ downloadedBytes: this.#state.downloadedBytes + Number(event.data?.chunkLength ?? 0) });
        else if (event.event === "Finished") this.#set({ phase: "installing" });
      });
    } catch (error) {
      this.#set({ phase: "error", error: `${INSTALL_FAILED} ${errorText(error)}` });
      return;
    }
    this.#set({ phase: "restarting" });
    try {
      await this.deps.restart();
    } catch (error) {
      this.#set({ phase: "error", error: errorText(error) });
    }
  }

  /** The pane's status line. */
  static describe(state: AppUpdateState): string {
    switch (state.phase) {
      case "checking":
        return "Checking for updates…";
      case "available":
        return `Version ${state.availableVersion ?? "?"} is available.`;
      case "downloading": {
        const percent = state.totalBytes ? Math.min(100, Math.floor((state.downloadedBytes / state.totalBytes) * 100)) : 0;
        return `Downloading the signed update… ${percent}%`;
      }
      case "installing":
        return "Verifying and installing the update…";
      case "restarting":
        return "Update installed. Restarting Tavrin Zedi…";
      case "current":
        return "You have the newest available version.";
      case "error":
        return state.error ?? INSTALL_FAILED;
      default:
        return "";
    }
  }
}

// ----- the update loop -----

export const FIRST_CHECK_MS = 3_500;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export interface LoopClock {
  /** Milliseconds since the page started. */
  sincePageStart(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const pageClock: LoopClock = {
  sincePageStart: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

let firstCheckRan = false;

/**
 * Checks for an update 3.5 s after the page started (once per page, however often the shell
 * mounts) and then every 6 hours; a check is skipped while an update downloads, installs or
 * restarts. The answer stops the loop.
 */
export function installUpdateLoop(updater: AppUpdater, clock: LoopClock = pageClock): () => void {
  let first: unknown = null;
  if (!firstCheckRan) {
    first = clock.setTimeout(() => {
      first = null;
      firstCheckRan = true;
      void updater.checkAutomatically();
    }, Math.max(0, FIRST_CHECK_MS - clock.sincePageStart()));
  }
  const every = clock.setInterval(() => void updater.checkAutomatically(), CHECK_EVERY_MS);
  return () => {
    if (first !== null) clock.clearTimeout(first);
    clock.clearInterval(every);
  };
}

/** For tests: the next loop runs its first check again. */
export function resetUpdateLoop(): void {
  firstCheckRan = false;
}

/** The page's updater and runtime update checks; one each. */
export const appUpdater = new AppUpdater();
export const runtimeUpdates = new RuntimeUpdates();
