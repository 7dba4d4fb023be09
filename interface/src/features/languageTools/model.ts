// The language tools shared by every project, as the settings window shows them: the core's
// snapshot, one change at a time, coalesced reloads on "language-tools-changed", and the
// labels and messages of each state. Commands and timers are injected.

export type ToolState = "installed" | "available" | "missing" | "installing" | "error" | "unavailable";

export interface LanguageToolStatus {
  id: string;
  name: string;
  languages: string[];
  state: ToolState;
  detail: string;
  enabled: boolean;
  health: string;
}

export interface LanguageToolsSnapshot {
  autoInstall?: boolean;
  generation: number;
  tools: LanguageToolStatus[];
}

export interface LanguageToolsCommands {
  snapshot(): Promise<LanguageToolsSnapshot>;
  refresh(): Promise<LanguageToolsSnapshot>;
  setAutoInstall(enabled: boolean): Promise<LanguageToolsSnapshot>;
  install(id: string): Promise<LanguageToolsSnapshot>;
  setEnabled(id: string, enabled: boolean): Promise<LanguageToolsSnapshot>;
  /** Subscribes to "language-tools-changed"; resolves to the unsubscribe. */
  listen(handler: (generation: number) => void): Promise<() => void>;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type Busy = { kind: "install"; id: string } | { kind: "settings" } | { kind: "refresh" };

export interface Message {
  tone: "success" | "error";
  text: string;
  /** Came from a change the user made (kept across newer snapshots when it is an error). */
  fromChange: boolean;
  /** The tool whose installation failed, cleared once it shows installed and verified. */
  installFailure?: string;
}

export interface LanguageToolsState {
  snapshot: LanguageToolsSnapshot | null;
  loading: boolean;
  busy: Busy | null;
  message: Message | null;
  liveUpdates: boolean;
}

export const RELOAD_DELAY_MS = 50;
export const LIVE_UPDATES_UNAVAILABLE = "Live updates are unavailable. Use Refresh to check installations.";

const BASE_LABELS: Record<ToolState, string> = {
  installed: "Verified",
  available: "Not yet verified",
  missing: "Not installed",
  installing: "Installing…",
  error: "Setup failed",
  unavailable: "Prerequisite needed",
};

const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : String(error));

/** The label a tool shows while `busy` runs. */
export function stateLabel(tool: LanguageToolStatus, busy: Busy | null): string {
  if (!tool.enabled) return "Disabled";
  if (tool.state === "installing" || (busy?.kind === "install" && busy.id === tool.id)) return "Installing…";
  if (busy?.kind === "refresh" && (tool.state === "installed" || tool.state === "available")) return "Checking…";
  if (tool.state === "available" && tool.health === "stale") return "Verification expired";
  if (tool.state === "error" && tool.health === "error") return "Verification failed";
  return BASE_LABELS[tool.state] ?? tool.state;
}

/** The install button: "Installed" for a found tool, else Install or Retry install. */
export function installAction(tool: LanguageToolStatus): { label: string; disabled: boolean } {
  if (tool.state === "installed" || tool.state === "available") return { label: "Installed", disabled: true };
  return { label: tool.state === "error" ? "Retry install" : "Install", disabled: tool.state === "unavailable" || tool.state === "installing" };
}

/** The lines below the list. */
export function noteLines(state: LanguageToolsState): string[] {
  const lines: string[] = [];
  if (state.loading && !state.snapshot) lines.push("Loading language tools…");
  if (state.busy?.kind === "install") lines.push("Installing the selected tool…");
  if (state.busy?.kind === "settings") lines.push("Saving language tool settings…");
  if (state.busy?.kind === "refresh") lines.push("Checking installed servers…");
  if (state.snapshot?.tools.some((tool) => tool.state === "available")) lines.push("Available installations are shown immediately. Refresh verifies that servers can start.");
  if (state.snapshot && state.snapshot.tools.length === 0) lines.push("No language tools are available on this computer.");
  if (!state.liveUpdates) lines.push(LIVE_UPDATES_UNAVAILABLE);
  return lines;
}

export interface LanguageToolsStore {
  getState(): LanguageToolsState;
  subscribe(listener: () => void): () => void;
  /** Loads the snapshot and follows the event; answers the stop. */
  start(): () => void;
  refresh(): Promise<void>;
  install(tool: LanguageToolStatus): Promise<void>;
  setEnabled(tool: LanguageToolStatus, enabled: boolean): Promise<void>;
  setAutoInstall(enabled: boolean): Promise<void>;
}

export function createLanguageToolsStore(commands: LanguageToolsCommands, timers: Timers): LanguageToolsStore {
  let state: LanguageToolsState = { snapshot: null, loading: false, busy: null, message: null, liveUpdates: true };
  const listeners = new Set<() => void>();
  let newestSeen = 0;
  let reloadPending = false;
  let reloadTimer: unknown = null;
  let stopped = false;

  const set = (patch: Partial<LanguageToolsState>) => {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };

  /** Takes a snapshot unless an older one than the newest seen. */
  function apply(snapshot: LanguageToolsSnapshot) {
    if (snapshot.generation < newestSeen) return;
    const newer = snapshot.generation > (state.snapshot?.generation ?? 0);
    newestSeen = Math.max(newestSeen, snapshot.generation);
    let message = state.message;
    if (newer && message && !(message.tone === "error" && message.fromChange)) message = null;
    if (message?.installFailure) {
      const tool = snapshot.tools.find((entry) => entry.id === message?.installFailure);
      if (tool?.state === "installed" && tool.health === "verified") message = null;
    }
    set({ snapshot, message });
  }

  async function load() {
    set({ loading: true });
    try {
      apply(await commands.snapshot());
    } catch (error) {
      set({ message: { tone: "error", text: errorText(error), fromChange: false } });
    } finally {
      set({ loading: false });
    }
  }

  function scheduleReload() {
    reloadPending = true;
    if (reloadTimer !== null || state.busy || stopped) return;
    reloadTimer = timers.setTimeout(() => {
      reloadTimer = null;
      if (state.busy || stopped) return;
      reloadPending = false;
      void load();
    }, RELOAD_DELAY_MS);
  }

  async function change(busy: Busy, work: () => Promise<LanguageToolsSnapshot>, done: (snapshot: LanguageToolsSnapshot) => Message | null, failure: (error: unknown) => Message) {
    if (state.busy) return;
    set({ busy });
    try {
      const snapshot = await work();
      apply(snapshot);
      set({ message: done(snapshot) });
    } catch (error) {
      set({ message: failure(error) });
    } finally {
      set({ busy: null });
      if (reloadPending) scheduleReload();
    }
  }

  const settingsFailure = (error: unknown): Message => ({ tone: "error", text: `Language tool settings could not be saved. ${errorText(error)}`, fromChange: true });

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    start() {
      stopped = false;
      // Each start has its own subscription, so a stop that overtakes its listen still ends it.
      let active = true;
      let unlisten: (() => void) | null = null;
      commands
        .listen((generation) => {
          if (!active || generation <= (state.snapshot?.generation ?? 0) || generation <= newestSeen) return;
          scheduleReload();
        })
        .then((stop) => {
          if (active) unlisten = stop;
          else stop();
        })
        .catch(() => set({ liveUpdates: false }));
      void load();
      return () => {
        active = false;
        stopped = true;
        unlisten?.();
        if (reloadTimer !== null) timers.clearTimeout(reloadTimer);
        reloadTimer = null;
      };
    },
    refresh: () =>
      change(
        { kind: "refresh" },
        () => commands.refresh(),
        () => null,
        (error) => ({ tone: "error", text: `Could not refresh language tools. ${errorText(error)}`, fromChange: true }),
      ),
    install: (tool) =>
      change(
        { kind: "install", id: tool.id },
        () => commands.install(tool.id),
        (snapshot) => {
          const now = snapshot.tools.find((entry) => entry.id === tool.id);
          if (now && (now.state === "installed" || now.state === "available")) return { tone: "success", text: `${now.name} is installed.`, fromChange: true };
          const name = now?.name ?? tool.name;
          const reason = now?.detail ? now.detail : `setup is ${now?.state ?? "unavailable"}.`;
          return { tone: "error", text: `${name}: ${reason}`, fromChange: true, installFailure: tool.id };
        },
        (error) => ({ tone: "error", text: `Language tool setup could not complete. ${errorText(error)}`, fromChange: true, installFailure: tool.id }),
      ),
    setEnabled: (tool, enabled) =>
      change(
        { kind: "settings" },
        () => commands.setEnabled(tool.id, enabled),
        () => ({ tone: "success", text: `${tool.name} ${enabled ? "enabled" : "disabled"}.`, fromChange: true }),
        settingsFailure,
      ),
    setAutoInstall: (enabled) =>
      change(
        { kind: "settings" },
        () => commands.setAutoInstall(enabled),
        () => ({ tone: "success", text: enabled ? "Automatic setup enabled." : "Automatic setup disabled.", fromChange: true }),
        settingsFailure,
      ),
  };
}
