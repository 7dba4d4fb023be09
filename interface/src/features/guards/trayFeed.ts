// The tray feed: tells the status-bar icon how many threads work and how many approvals wait.
// The icon is configured from the stored "Status in the menu bar" flag at start (so it is back
// after a restart) and whenever the flag changes; once a configuration to true succeeded, the
// pair is sent each time it changes.
import { call } from "../../bridge";

export const TRAY_KEY = "zelk.trayStatus";

export interface TrayPair {
  working: number;
  approvals: number;
}

/** Threads whose status is "starting" or "running", and the pending approvals of all threads. */
export function trayPair(tasks: Iterable<{ status: string; approvals: readonly unknown[] }>): TrayPair {
  let working = 0;
  let approvals = 0;
  for (const task of tasks) {
    if (task.status === "starting" || task.status === "running") working += 1;
    approvals += task.approvals.length;
  }
  return { working, approvals };
}

export interface TrayFeedDeps {
  configure(enabled: boolean): Promise<unknown>;
  status(pair: TrayPair): Promise<unknown>;
  pair(): TrayPair;
}

const commandDeps = (pair: () => TrayPair): TrayFeedDeps => ({
  configure: (enabled) => call("tray_configure", { enabled }),
  status: (next) => call("tray_status", next),
  pair,
});

export class TrayFeed {
  #deps: TrayFeedDeps;
  #enabled = false;
  #generation = 0;
  #sent: TrayPair | null = null;

  constructor(deps: TrayFeedDeps | (() => TrayPair)) {
    this.#deps = typeof deps === "function" ? commandDeps(deps) : deps;
  }

  /** Configures the icon; the latest call wins. A failure is the caller's to show. */
  async configure(enabled: boolean): Promise<void> {
    const generation = ++this.#generation;
    this.#enabled = false;
    this.#sent = null;
    await this.#deps.configure(enabled);
    if (generation !== this.#generation || !enabled) return;
    this.#enabled = true;
    this.changed();
  }

  /** The store changed: the pair goes out when it differs from the one last sent. Failed sends are ignored. */
  changed(): void {
    if (!this.#enabled) return;
    const pair = this.#deps.pair();
    if (this.#sent && this.#sent.working === pair.working && this.#sent.approvals === pair.approvals) return;
    this.#sent = pair;
    this.#deps.status(pair).catch(() => undefined);
  }
}
