// The page's skills library: the chosen folder scanned and mirrored into the skill runtime,
// refreshed in sequence (an older answer is dropped), quietly when nothing changed, and by polls
// while a view that shows the library is open.
import { call, invoke, openDialog, skillFileErrorText } from "../../bridge";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import {
  bridgeConfigs,
  deriveLibrary,
  DISABLED_SKILLS_KEY,
  librarySignature,
  readPreferences,
  readScan,
  REMOVED_SKILLS_KEY,
  SKILL_ALIASES_KEY,
  skillNameOf,
  SKILLS_FOLDER_KEY,
  type LibrarySkill,
  type ScannedSkill,
  type SkillPreferences,
} from "./library";

export interface SkillsState {
  folder: string | null;
  skills: LibrarySkill[];
  removed: LibrarySkill[];
  /** A refresh the user asked for (not a quiet one) runs. */
  busy: boolean;
  /** The first scan of this folder has not answered yet. */
  scanning: boolean;
  error: string | null;
  runtimeRoot: string | null;
  /** Another view asked to open this skill in the editor; the Skills pane takes it. */
  openRequest: { path: string; serial: number } | null;
  /** The catalogue entry being installed (or restored) in this folder. */
  installing: { folder: string; id: string } | null;
  /** The last failed installation per folder and entry ("<folder>\n<id>"). */
  installFailures: Record<string, string>;
}

export interface SkillsStoreDeps {
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
  read<T>(key: string, fallback: T): T;
  write(key: string, value: unknown): void;
  chooseFolder(): Promise<string | null>;
  /** The file dialog for Markdown files to import (several at once). */
  chooseFiles?(): Promise<string[] | null>;
  /** Shows a file or folder in the file manager. */
  reveal?(path: string): Promise<unknown>;
  /** The Codex app server, when it runs. */
  rpc?(method: string, params: unknown): Promise<unknown>;
  codexAvailable?(): boolean;
  visible(): boolean;
  now(): number;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const NO_FOLDER_FOR_EDIT = "Choose a skills folder before editing a skill.";
export const SKILL_NAME_EMPTY = "Skill names need at least one letter or number.";
export const SKILL_GONE_ON_RESTORE = "This skill is no longer in the selected skills folder. Restore its files before trying again.";
export const FOLDER_CHANGED_ON_RESTORE = "The selected skills folder changed during restoration.";
export const SKILL_NOT_LISTED_ON_OPEN = "This skill is no longer in the selected skills folder. Rescan the folder to check its current files.";
export const NO_FOLDER_FOR_INSTALL = "Choose a skills folder before installing a skill.";
export const INSTALL_RUNNING = "A skill installation is already running in this folder.";
export const INSTALLED_NOT_PREPARED = "The skill was installed, but Tavrin Zedi could not prepare it. Rescan your skills folder to try again.";
export const SKILLS_PANE_POLL_MS = 2_000;
export const SKILLS_VIEW_POLL_MS = 5_000;
const POLL_GAP_MS = 250;

const EMPTY: SkillsState = {
  folder: null, skills: [], removed: [], busy: false, scanning: false, error: null, runtimeRoot: null, openRequest: null, installing: null, installFailures: {},
};

/** The key of an installation failure: the folder and the entry. */
export const installKey = (folder: string, id: string): string => `${folder}\n${id}`;

/**
 * What the Skills pane does with a request to open a skill: wait while the first scan runs and
 * the path is not listed yet, refuse a path that is not listed, focus the editor that already
 * shows it, or open it (after asking about unsaved changes elsewhere).
 */
export function openRequestStep(path: string, state: Pick<SkillsState, "scanning" | "skills">, editing: string | null): "wait" | "focus" | "open" | { error: string } {
  const listed = state.skills.some((skill) => skill.path === path);
  if (!listed) return state.scanning ? "wait" : { error: SKILL_NOT_LISTED_ON_OPEN };
  return editing === path ? "focus" : "open";
}

const folderOf = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value : null);

export class SkillsStore {
  #deps: SkillsStoreDeps;
  #state: SkillsState;
  #listeners = new Set<() => void>();
  #sequence = 0;
  #running = new Map<string, number>();
  #scan: ScannedSkill[] = [];
  #scanText = "";
  #synced: { folder: string; signature: string } | null = null;
  #syncChain: Promise<unknown> = Promise.resolve();
  #polls = new Map<string, number>();
  #poll: { handle: unknown; ms: number } | null = null;
  #lastRefresh = -Infinity;
  #runtimeNotCleared = false;
  #registered = false;

  constructor(deps: SkillsStoreDeps) {
    this.#deps = deps;
    this.#state = { ...EMPTY, folder: folderOf(deps.read<unknown>(SKILLS_FOLDER_KEY, null)) };
  }

  getState = (): SkillsState => this.#state;

  /** Lets the library register its runtime with the Codex app server while that runs. */
  useCodex(codex: { available(): boolean; rpc(method: string, params: unknown): Promise<unknown> }): void {
    this.#deps = { ...this.#deps, codexAvailable: codex.available, rpc: codex.rpc };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  /** True when the previous runtime could not be cleared; prompt preparation refuses until it is. */
  runtimeNotCleared(): boolean {
    return this.#runtimeNotCleared;
  }

  #set(patch: Partial<SkillsState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of this.#listeners) listener();
  }

  #preferences(): SkillPreferences {
    return readPreferences((key, fallback) => this.#deps.read(key, fallback));
  }

  #writePreferences(change: (preferences: SkillPreferences) => SkillPreferences): void {
    const next = change(this.#preferences());
    this.#deps.write(SKILL_ALIASES_KEY, next.aliases);
    this.#deps.write(DISABLED_SKILLS_KEY, next.disabled);
    this.#deps.write(REMOVED_SKILLS_KEY, next.removed);
  }

  /**
   * Scans the folder, derives the list and mirrors it when its signature changed. A quiet refresh
   * shows no busy state and stops early when neither the scan nor the signature changed.
   */
  async refresh(options: { quiet?: boolean } = {}): Promise<void> {
    const sequence = ++this.#sequence;
    const folder = this.#state.folder;
    this.#lastRefresh = this.#deps.now();
    if (folder === null) {
      this.#scan = [];
      this.#scanText = "";
      this.#set({ skills: [], removed: [], busy: false, scanning: false, error: null, runtimeRoot: null });
      await this.#clearRuntime();
      return;
    }
    this.#running.set(folder, (this.#running.get(folder) ?? 0) + 1);
    if (!options.quiet) this.#set({ busy: true });
    try {
      let scan: ScannedSkill[];
      try {
        scan = readScan(await this.#deps.call("local_skills_scan", { folder }));
      } catch (error) {
        if (sequence !== this.#sequence) return;
        this.#set({ error: skillFileErrorText(error), scanning: false });
        return;
      }
      if (sequence !== this.#sequence) return;
      const scanText = JSON.stringify(scan);
      const library = deriveLibrary(scan, this.#preferences());
      const signature = librarySignature(folder, library.skills);
      const unchanged = scanText === this.#scanText && this.#synced?.folder === folder && this.#synced.signature === signature;
      this.#scan = scan;
      this.#scanText = scanText;
      // The list on screen may have been derived again meanwhile (a rename, a removal): it
      // follows this scan even when nothing needs mirroring.
      const shown = JSON.stringify([library.skills, library.removed]) === JSON.stringify([this.#state.skills, this.#state.removed]);
      if (options.quiet && unchanged) {
        if (!shown || this.#state.scanning) this.#set({ skills: library.skills, removed: library.removed, scanning: false });
        return;
      }
      this.#set({ skills: library.skills, removed: library.removed, scanning: false, error: null });
      if (this.#synced?.folder === folder && this.#synced.signature === signature) return;
      await this.#sync(sequence, folder, library.skills, signature);
    } finally {
      const count = (this.#running.get(folder) ?? 1) - 1;
      if (count <= 0) this.#running.delete(folder);
      else this.#running.set(folder, count);
      if (!options.quiet && sequence === this.#sequence) this.#set({ busy: false });
    }
  }

  /** Synchronisations run one after another, whichever refresh asked for them. */
  #sync(sequence: number, folder: string, skills: LibrarySkill[], signature: string): Promise<void> {
    const run = async () => {
      if (sequence !== this.#sequence) return;
      let root = "";
      try {
        const answer = await this.#deps.call("local_skills_sync", { folder, skills: bridgeConfigs(skills) });
        root = typeof answer === "string" ? answer : "";
      } catch (error) {
        if (sequence === this.#sequence) this.#set({ error: skillFileErrorText(error) });
      }
      if (root === "") {
        this.#synced = null;
        this.#set({ runtimeRoot: null });
        await this.#clearRuntime();
        return;
      }
      if (this.#deps.codexAvailable?.() && this.#deps.rpc) {
        this.#registered = true;
        await this.#deps.rpc("skills/extraRoots/set", { extraRoots: [root] }).catch(() => undefined);
      }
      if (sequence !== this.#sequence) return;
      this.#synced = { folder, signature };
      this.#runtimeNotCleared = false;
      this.#set({ runtimeRoot: root });
    };
    const next = this.#syncChain.then(run, run);
    this.#syncChain = next.catch(() => undefined);
    return next;
  }

  async #clearRuntime(): Promise<void> {
    this.#synced = null;
    // Nothing to withdraw from the app server when this page never registered a root.
    if (!this.#registered && !this.#runtimeNotCleared) return;
    if (!this.#deps.codexAvailable?.() || !this.#deps.rpc) return;
    try {
      await this.#deps.rpc("skills/extraRoots/set", { extraRoots: [] });
      this.#runtimeNotCleared = false;
      this.#registered = false;
    } catch {
      this.#runtimeNotCleared = true;
    }
  }

  // ----- Polls -----

  /** Asks for polls every `ms` while a view is open (null stops that view's polls); the shortest wins. */
  setPoll(view: string, ms: number | null): void {
    if (ms === null) this.#polls.delete(view);
    else this.#polls.set(view, ms);
    const wanted = this.#polls.size === 0 ? null : Math.min(...this.#polls.values());
    if (this.#poll && this.#poll.ms === wanted) return;
    if (this.#poll) this.#deps.clearInterval(this.#poll.handle);
    this.#poll = wanted === null ? null : { ms: wanted, handle: this.#deps.setInterval(() => this.#tick(), wanted) };
  }

  #tick(): void {
    const folder = this.#state.folder;
    if (!this.#deps.visible() || (folder !== null && this.#running.has(folder))) return;
    if (this.#deps.now() - this.#lastRefresh < POLL_GAP_MS) return;
    void this.refresh({ quiet: true });
  }

  // ----- Actions -----

  async chooseFolder(): Promise<void> {
    const chosen = await this.#deps.chooseFolder();
    if (!chosen) return;
    this.#deps.write(SKILLS_FOLDER_KEY, chosen);
    this.#scanText = "";
    this.#set({ folder: chosen, skills: [], removed: [], scanning: true, error: null });
    await this.refresh();
  }

  async create(name: string, instructions: string): Promise<{ ok: true; path: string } | { ok: false; error: string }> {
    const folder = this.#state.folder;
    if (folder === null) return { ok: false, error: NO_FOLDER_FOR_EDIT };
    try {
      const path = String(await this.#deps.call("local_skills_create", { folder, name, instructions }));
      this.#writePreferences((preferences) => ({ ...preferences, removed: preferences.removed.filter((entry) => entry !== path) }));
      await this.refresh({ quiet: true });
      return { ok: true, path };
    } catch (error) {
      return { ok: false, error: skillFileErrorText(error) };
    }
  }

  /** Imports the Markdown files chosen in the file dialog; answers why not. */
  async importFiles(): Promise<string | null> {
    const folder = this.#state.folder;
    if (folder === null || !this.#deps.chooseFiles) return null;
    const paths = await this.#deps.chooseFiles();
    if (!paths || paths.length === 0) return null;
    let imported: string[];
    try {
      const answer = await this.#deps.call("local_skills_import", { folder, paths });
      imported = Array.isArray(answer) ? answer.filter((path): path is string => typeof path === "string") : [];
    } catch (error) {
      return skillFileErrorText(error);
    }
    this.#writePreferences((preferences) => ({ ...preferences, removed: preferences.removed.filter((entry) => !imported.includes(entry)) }));
    await this.refresh();
    return null;
  }

  /**
   * Installs a catalogue entry into the folder. The new copy leaves the removed and disabled
   * lists; every other copy of the entry that was changed on disk is switched off.
   */
  async installOfficial(id: string): Promise<string | null> {
    const folder = this.#state.folder;
    if (folder === null) return NO_FOLDER_FOR_INSTALL;
    if (this.#state.installing?.folder === folder) return INSTALL_RUNNING;
    const key = installKey(folder, id);
    const { [key]: _, ...failures } = this.#state.installFailures;
    this.#set({ installing: { folder, id }, installFailures: failures });
    const remember = (error: string): string => {
      this.#set({ installFailures: { ...this.#state.installFailures, [key]: error } });
      return error;
    };
    try {
      let path: string;
      try {
        path = String(await this.#deps.call("local_skills_install_official", { folder, id }));
      } catch (error) {
        return remember(skillFileErrorText(error));
      }
      this.#writePreferences((preferences) => ({
        ...preferences,
        removed: preferences.removed.filter((entry) => entry !== path),
        disabled: preferences.disabled.filter((entry) => entry !== path),
      }));
      await this.refresh({ quiet: true });
      if (this.#state.folder !== folder) return null;
      const changed = this.#scan.filter((skill) => skill.path !== path && skill.source?.catalogId === id && skill.source.modified).map((skill) => skill.path);
      if (changed.length > 0) {
        this.#writePreferences((preferences) => ({ ...preferences, disabled: [...preferences.disabled, ...changed.filter((entry) => !preferences.disabled.includes(entry))] }));
        this.#rederive();
        await this.refresh({ quiet: true });
      }
      const listed = this.#scan.some((skill) => skill.path === path);
      if (!listed || this.#state.error) return remember(`${INSTALLED_NOT_PREPARED} ${this.#state.error ?? ""}`.trim());
      return null;
    } finally {
      if (this.#state.installing?.folder === folder && this.#state.installing.id === id) this.#set({ installing: null });
    }
  }

  async read(path: string): Promise<string> {
    const folder = this.#state.folder;
    if (folder === null) throw NO_FOLDER_FOR_EDIT;
    return String(await this.#deps.call("local_skills_read", { folder, path }));
  }

  async update(path: string, content: string, original: string): Promise<void> {
    const folder = this.#state.folder;
    if (folder === null) throw NO_FOLDER_FOR_EDIT;
    try {
      await this.#deps.call("local_skills_update", { folder, path, content, original });
    } catch (error) {
      throw skillFileErrorText(error);
    }
    await this.refresh({ quiet: true });
  }

  /** Gives a skill the typed name; answers why not. */
  rename(path: string, typed: string): string | null {
    const name = skillNameOf(typed);
    if (name === "") return SKILL_NAME_EMPTY;
    if (this.#state.skills.some((skill) => skill.path !== path && skill.name === name)) return `Another skill already uses @${name}.`;
    this.#writePreferences((preferences) => ({ ...preferences, aliases: { ...preferences.aliases, [path]: name } }));
    this.#rederive();
    void this.refresh({ quiet: true });
    return null;
  }

  toggle(path: string): void {
    this.#writePreferences((preferences) => ({
      ...preferences,
      disabled: preferences.disabled.includes(path) ? preferences.disabled.filter((entry) => entry !== path) : [...preferences.disabled, path],
    }));
    this.#rederive();
    void this.refresh({ quiet: true });
  }

  async remove(path: string, deleteFile: boolean): Promise<string | null> {
    const folder = this.#state.folder;
    if (deleteFile) {
      if (folder === null) return NO_FOLDER_FOR_EDIT;
      try {
        await this.#deps.call("local_skills_delete", { folder, path });
      } catch (error) {
        return skillFileErrorText(error);
      }
      this.#writePreferences((preferences) => {
        const aliases = { ...preferences.aliases };
        delete aliases[path];
        return { aliases, disabled: preferences.disabled.filter((entry) => entry !== path), removed: preferences.removed.filter((entry) => entry !== path) };
      });
    } else {
      this.#writePreferences((preferences) => ({ ...preferences, removed: preferences.removed.includes(path) ? preferences.removed : [...preferences.removed, path] }));
    }
    this.#rederive();
    await this.refresh({ quiet: true });
    return null;
  }

  async restore(path: string): Promise<string | null> {
    const folder = this.#state.folder;
    this.#writePreferences((preferences) => ({ ...preferences, removed: preferences.removed.filter((entry) => entry !== path) }));
    await this.refresh({ quiet: true });
    if (this.#state.folder !== folder) return FOLDER_CHANGED_ON_RESTORE;
    return this.#scan.some((skill) => skill.path === path) ? null : SKILL_GONE_ON_RESTORE;
  }

  /** Asks the Skills pane to open a skill in its editor. */
  requestOpen(path: string): void {
    this.#set({ openRequest: { path, serial: (this.#state.openRequest?.serial ?? 0) + 1 } });
  }

  /** The pane has handled the request with this serial. */
  finishOpenRequest(serial: number): void {
    if (this.#state.openRequest?.serial === serial) this.#set({ openRequest: null });
  }

  /** Shows the skills folder or one skill's source file in the file manager; answers why not. */
  async reveal(path: string): Promise<string | null> {
    if (!this.#deps.reveal) return null;
    try {
      await this.#deps.reveal(path);
      return null;
    } catch (error) {
      return skillFileErrorText(error);
    }
  }

  #rederive(): void {
    const library = deriveLibrary(this.#scan, this.#preferences());
    this.#set({ skills: library.skills, removed: library.removed });
  }
}

const browserInterval = (run: () => void, ms: number): unknown => globalThis.setInterval(run, ms);
const browserClear = (handle: unknown): void => globalThis.clearInterval(handle as ReturnType<typeof setInterval>);

/** The page's one library. */
export const skillsStore = new SkillsStore({
  call: (name, args) => call(name as never, args as never),
  read: (key, fallback) => readStoredValue(key, fallback),
  write: (key, value) => writeStoredValue(key, value),
  chooseFolder: async () => {
    const chosen = await openDialog({ title: "Choose your Tavrin Zedi skills folder", directory: true }).catch(() => null);
    return typeof chosen === "string" ? chosen : null;
  },
  chooseFiles: async () => {
    const chosen = await openDialog({ title: "Import Markdown skills", multiple: true, filters: [{ name: "Markdown", extensions: ["md", "markdown"] }] }).catch(() => null);
    if (typeof chosen === "string") return [chosen];
    return Array.isArray(chosen) ? chosen : null;
  },
  reveal: (path) => invoke("plugin:opener|reveal_item_in_dir", { path }),
  visible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
  now: () => Date.now(),
  setInterval: browserInterval,
  clearInterval: browserClear,
});

/** Asks the Skills pane to open this skill; the application opens the settings on that pane. */
export const requestSkillOpen = (path: string): void => skillsStore.requestOpen(path);
