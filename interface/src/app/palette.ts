// What the command palette offers in this window, read when it opens, and what its entries do.
import { dockStore } from "../components/ThreadTools/dock";
import { registeredTabs } from "../components/ThreadTools/registry";
import type { ChatModels } from "../features/chat/instances";
import type { ThreadRecord } from "../features/chat/threadRecords";
import { paletteEntries, paletteWorkflows, threadEntries, type PaletteEntry } from "../features/palette/palette";

/** The palette as the shell shows it: its entries once it has been opened, and whether it is open. */
export interface PaletteView {
  entries: PaletteEntry[] | null;
  open: boolean;
}

/**
 * Whether the palette is open, and the entries it opened with. It lives outside the shell's
 * own state, so that opening it redraws the palette alone, not the whole window. Once opened,
 * the palette stays drawn (hidden) between openings, so that the next opening only shows it.
 */
export class PaletteState {
  #view: PaletteView = { entries: null, open: false };
  #listeners = new Set<() => void>();

  get = (): PaletteView => this.#view;
  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };
  #set(view: PaletteView): void {
    this.#view = view;
    for (const listener of [...this.#listeners]) listener();
  }
  toggle(read: () => PaletteEntry[]): void {
    if (this.#view.open) this.close();
    else this.#set({ entries: sameEntries(this.#view.entries, read()), open: true });
  }
  close = (): void => {
    if (this.#view.open) this.#set({ entries: this.#view.entries, open: false });
  };
}

/** The entries shown last time when nothing in them changed (the palette then redraws nothing). */
function sameEntries(before: PaletteEntry[] | null, now: PaletteEntry[]): PaletteEntry[] {
  if (!before || before.length !== now.length) return now;
  for (let index = 0; index < now.length; index += 1) {
    const a = before[index]!;
    const b = now[index]!;
    if (a !== b && (a.id !== b.id || a.label !== b.label || a.detail !== b.detail || a.group !== b.group || a.icon !== b.icon || a.aliases.join("\n") !== b.aliases.join("\n") || JSON.stringify(a.action) !== JSON.stringify(b.action))) return now;
  }
  return before;
}

/**
 * The threads' entries, newest first, kept between openings while the thread lists stay the
 * same: sorting thousands of threads and working out their words is then done once per change,
 * not on every opening.
 */
const threadEntriesCache = new WeakMap<ChatModels, { list: unknown; known: unknown; archived: unknown; entries: PaletteEntry[] }>();
function cachedThreadEntries(models: ChatModels): PaletteEntry[] {
  const state = models.threads.getState();
  const cached = threadEntriesCache.get(models);
  if (cached && cached.list === state.list.threads && cached.known === state.known && cached.archived === state.archived) return cached.entries;
  const archived = new Set(state.archived.map((entry) => entry.id));
  const seen = new Map<string, ThreadRecord>();
  for (const record of [...state.list.threads, ...state.known.values()]) if (!seen.has(record.id) && !archived.has(record.id)) seen.set(record.id, record);
  const entries = threadEntries([...seen.values()].sort((a, b) => b.updatedAt - a.updatedAt));
  threadEntriesCache.set(models, { list: state.list.threads, known: state.known, archived: state.archived, entries });
  return entries;
}

/** The entries of the palette as the window stands now. */
export function currentPaletteEntries(models: ChatModels): PaletteEntry[] {
  const { threads } = models;
  const state = threads.getState();
  const workspace = state.openThreadId ? threads.workspaceOfThread(state.openThreadId) : threads.selectedWorkspace();
  const entries = paletteEntries({
    projectOpen: workspace !== null && !workspace.isChat,
    gitRoutes: registeredTabs().includes("git"),
    workflows: paletteWorkflows().list(),
    projects: state.projects,
    threads: [],
  });
  entries.push(...cachedThreadEntries(models));
  return entries;
}

export interface PaletteRunner {
  newThread(): void;
  openSettings(): void;
  notify(text: string): void;
}

/** Runs a chosen entry. */
export async function runPaletteEntry(models: ChatModels, entry: PaletteEntry, runner: PaletteRunner): Promise<void> {
  const { threads } = models;
  const action = entry.action;
  switch (action.kind) {
    case "newThread":
      return runner.newThread();
    case "openSettings":
      return runner.openSettings();
    case "dockTab":
      return dockStore.open(action.tab);
    case "gitRoute":
      return dockStore.open("git", { view: action.view, control: action.control });
    case "workflow":
      return paletteWorkflows().run(action.id);
    case "project":
      return threads.selectProject(action.id);
    case "thread": {
      // A thread of another workspace opens there.
      const home = threads.workspaceOfThread(action.id);
      const selected = threads.selectedWorkspace();
      if (home && home.id !== selected?.id) {
        if (home.isChat) threads.selectChat();
        else threads.selectProject(home.id);
      }
      const refusal = await threads.openThread(action.id);
      if (refusal) runner.notify(refusal);
      return;
    }
  }
}
