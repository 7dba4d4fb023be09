// The Changes and History views of the Git tab: loads with their caches per repository folder,
// a changes reload asked for while one runs run once more afterwards, the selection kept across
// reloads, history pages continued against the first page's head, and retry of a failed load.
import { inRunOrder } from "../../base/direction";
import { humanizeError } from "../../bridge/errors";
import { normalizeWorkspacePath } from "../chat/threadRecords";
import { cutPreview } from "./tab";
import { readChanges, readFileDiff, readHistory, type ChangeRow, type HistoryEntry, type ProjectChanges } from "./types";

export const CHANGES_LIMIT = 500;
export const HISTORY_PAGE = 30;
export const NO_CHANGES_LIST = "Git returned no Changes list for this folder.";
export const NO_PREVIEW = "Git returned no preview for this file.";
export const NO_HISTORY = "Git returned no commit history for this folder.";

export interface ViewCommands {
  changes(cwd: string, limit: number): Promise<unknown>;
  fileDiff(cwd: string, path: string, area: string, pathBytes: string | null): Promise<unknown>;
  history(cwd: string, offset: number, limit: number, headOid: string | null): Promise<unknown>;
}

export interface Selection {
  path: string;
  area: string;
}

export interface ChangesState {
  changes: ProjectChanges | null;
  error: string;
  loading: boolean;
  selection: Selection | null;
  preview: { text: string; cut: boolean; binary: boolean } | null;
  previewError: string;
}

export interface HistoryState {
  entries: HistoryEntry[];
  hasMore: boolean;
  nextOffset: number;
  headOid: string | null;
  loading: boolean;
  error: string;
  /** The request to run again on retry. */
  failed: { offset: number; headOid: string | null } | null;
  loaded: boolean;
}

/** The selection after a reload: the same path and area, else the same path in another area. */
export function keptSelection(selection: Selection | null, rows: readonly ChangeRow[]): Selection | null {
  if (!selection) return null;
  const same = rows.find((row) => row.path === selection.path && row.area === selection.area)
    ?? rows.find((row) => row.path === selection.path);
  return same ? { path: same.path, area: same.area } : null;
}

const EMPTY_CHANGES: ChangesState = { changes: null, error: "", loading: false, selection: null, preview: null, previewError: "" };
const EMPTY_HISTORY: HistoryState = { entries: [], hasMore: false, nextOffset: 0, headOid: null, loading: false, error: "", failed: null, loaded: false };

export class GitViews {
  #commands: ViewCommands;
  #changes = new Map<string, ChangesState>();
  #history = new Map<string, HistoryState>();
  #changesRuns = new Map<string, { again: boolean }>();
  #sequence = new Map<string, number>();
  #listeners = new Set<() => void>();

  constructor(commands: ViewCommands) {
    this.#commands = commands;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #emit(): void {
    for (const listener of [...this.#listeners]) listener();
  }

  changes = (cwd: string): ChangesState => this.#changes.get(normalizeWorkspacePath(cwd)) ?? EMPTY_CHANGES;
  history = (cwd: string): HistoryState => this.#history.get(normalizeWorkspacePath(cwd)) ?? EMPTY_HISTORY;

  #setChanges(cwd: string, patch: Partial<ChangesState>): void {
    this.#changes.set(normalizeWorkspacePath(cwd), { ...this.changes(cwd), ...patch });
    this.#emit();
  }

  #setHistory(cwd: string, patch: Partial<HistoryState>): void {
    this.#history.set(normalizeWorkspacePath(cwd), { ...this.history(cwd), ...patch });
    this.#emit();
  }

  #next(kind: string, cwd: string): () => boolean {
    const key = `${kind}\n${normalizeWorkspacePath(cwd)}`;
    const sequence = (this.#sequence.get(key) ?? 0) + 1;
    this.#sequence.set(key, sequence);
    return () => this.#sequence.get(key) === sequence;
  }

  /** Reloads the changed files; asked for while one runs, it runs once more afterwards. */
  async reloadChanges(cwd: string): Promise<void> {
    const key = normalizeWorkspacePath(cwd);
    const running = this.#changesRuns.get(key);
    if (running) {
      running.again = true;
      return;
    }
    const run = { again: true };
    this.#changesRuns.set(key, run);
    try {
      while (run.again) {
        run.again = false;
        this.#setChanges(cwd, { loading: true });
        try {
          const changes = readChanges(await this.#commands.changes(cwd, CHANGES_LIMIT));
          const selection = keptSelection(this.changes(cwd).selection, changes?.rows ?? []);
          this.#setChanges(cwd, { changes, error: changes ? "" : NO_CHANGES_LIST, loading: false, selection });
          const shown = this.changes(cwd);
          if (!selection) this.#setChanges(cwd, { preview: null, previewError: "" });
          else if (shown.preview === null && shown.previewError === "") void this.select(cwd, selection);
        } catch (error) {
          this.#setChanges(cwd, { error: inRunOrder(humanizeError(error)), loading: false });
        }
      }
    } finally {
      this.#changesRuns.delete(key);
    }
  }

  /** Selects a changed file and loads its preview (only the newest request is shown). */
  async select(cwd: string, selection: Selection | null): Promise<void> {
    const current = this.#next("preview", cwd);
    this.#setChanges(cwd, { selection, preview: null, previewError: "" });
    if (!selection) return;
    const row = this.changes(cwd).changes?.rows.find((candidate) => candidate.path === selection.path && candidate.area === selection.area);
    try {
      const diff = readFileDiff(await this.#commands.fileDiff(cwd, selection.path, selection.area, row?.pathBytes ?? null));
      if (!current()) return;
      if (!diff) return this.#setChanges(cwd, { previewError: NO_PREVIEW });
      const { text, cut } = cutPreview(diff.text);
      this.#setChanges(cwd, { preview: { text, cut: cut || diff.truncated, binary: diff.binary } });
    } catch (error) {
      if (current()) this.#setChanges(cwd, { previewError: inRunOrder(humanizeError(error)) });
    }
  }

  /** The first page of history, from the current head. */
  loadHistory(cwd: string): Promise<void> {
    this.#setHistory(cwd, { ...EMPTY_HISTORY });
    return this.#page(cwd, 0, null);
  }

  /** The next page, against the head of the first one. */
  moreHistory(cwd: string): Promise<void> {
    const shown = this.history(cwd);
    return this.#page(cwd, shown.nextOffset, shown.headOid);
  }

  /** Runs the failed request again. */
  retryHistory(cwd: string): Promise<void> {
    const failed = this.history(cwd).failed;
    return failed ? this.#page(cwd, failed.offset, failed.headOid) : this.loadHistory(cwd);
  }

  async #page(cwd: string, offset: number, headOid: string | null): Promise<void> {
    const current = this.#next("history", cwd);
    this.#setHistory(cwd, { loading: true, error: "", failed: null });
    try {
      const page = readHistory(await this.#commands.history(cwd, offset, HISTORY_PAGE, headOid));
      if (!current()) return;
      if (!page) return this.#setHistory(cwd, { loading: false, error: NO_HISTORY, failed: { offset, headOid }, loaded: true });
      const before = offset === 0 ? [] : this.history(cwd).entries;
      this.#setHistory(cwd, {
        entries: [...before, ...page.entries],
        hasMore: page.hasMore,
        nextOffset: page.nextOffset,
        headOid: offset === 0 ? page.headOid : headOid,
        loading: false,
        loaded: true,
      });
    } catch (error) {
      if (current()) this.#setHistory(cwd, { loading: false, error: inRunOrder(humanizeError(error)), failed: { offset, headOid }, loaded: true });
    }
  }
}
