// Composer drafts: kept in memory at once, stored 400 ms after the last change, and saved
// immediately when the window closes.
import { isPlainRecord } from "../../base/text";
import { registerPendingSave } from "../guards/pendingSaves";
import { flushStoredWrites, readStoredValue, writeStoredValue } from "../persistence/store";
import { mapToStored, normalizeWorkspacePath } from "./threadRecords";

export const DRAFT_DEBOUNCE_MS = 400;
const DRAFT_LIMIT = 100;
const QUEUED_EDIT_PREFIX = "queued-edit:";
const NEW_DRAFT_PREFIX = "new-draft:";
const CANONICAL_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** The key of a saved new-thread draft of a workspace. */
export function newThreadDraftKey(workspacePath: string, id: string = crypto.randomUUID()): string {
  if (!CANONICAL_UUID.test(id)) throw new Error("Invalid workspace draft identity");
  return NEW_DRAFT_PREFIX + JSON.stringify([normalizeWorkspacePath(workspacePath), id]);
}

/** The workspace and id of a new-thread draft key; null for other kinds of key. */
export function parseNewThreadDraftKey(key: string): { workspacePath: string; id: string } | null {
  if (!key.startsWith(NEW_DRAFT_PREFIX)) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(key.slice(NEW_DRAFT_PREFIX.length));
  } catch {
    throw new Error("Invalid workspace draft identity");
  }
  if (!Array.isArray(parsed) || parsed.length !== 2 || typeof parsed[0] !== "string" || typeof parsed[1] !== "string" || !CANONICAL_UUID.test(parsed[1])) {
    throw new Error("Invalid workspace draft identity");
  }
  return { workspacePath: parsed[0], id: parsed[1] };
}

/** Whether a draft key is one a workspace's composer may edit. */
function belongsToWorkspace(key: string, workspacePath: string): boolean {
  const normalized = normalizeWorkspacePath(workspacePath);
  if (key === `new:${workspacePath}` || key === `new:${normalized}`) return true;
  try {
    return parseNewThreadDraftKey(key)?.workspacePath === normalized;
  } catch {
    return false;
  }
}

export interface DraftStorage {
  read<T>(key: string, fallback: T): T;
  write(key: string, value: unknown): void;
  flush(): Promise<void>;
}

const storedState: DraftStorage = { read: readStoredValue, write: writeStoredValue, flush: flushStoredWrites };

export interface DraftTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: DraftTimers = { set: (run, ms) => setTimeout(run, ms), clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>) };

export class DraftStore {
  #drafts: Map<string, string>;
  #workspaceKeys: Map<string, string>;
  #savedKeys: Map<string, string[]>;
  #timer: unknown = null;
  #listeners = new Set<() => void>();
  #unregister: () => void;

  constructor(private readonly storage: DraftStorage = storedState, private readonly timers: DraftTimers = realTimers, register: typeof registerPendingSave = registerPendingSave) {
    this.#drafts = readTexts(storage.read<unknown>("zelk.drafts", {}));
    this.#workspaceKeys = new Map([...readTexts(storage.read<unknown>("zelk.workspaceDraftKeys", {}))].filter(([path, key]) => belongsToWorkspace(key, path)));
    this.#savedKeys = new Map();
    const saved = storage.read<unknown>("zelk.savedWorkspaceDraftKeys", {});
    if (isPlainRecord(saved)) {
      for (const [path, keys] of Object.entries(saved)) {
        if (!Array.isArray(keys)) continue;
        const valid = [...new Set(keys.filter((key): key is string => typeof key === "string" && belongsToWorkspace(key, path)))];
        if (valid.length > 0) this.#savedKeys.set(path, valid);
      }
    }
    this.#unregister = register(() => this.flush());
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  get(key: string): string {
    return this.#drafts.get(key) ?? "";
  }

  /** Changes a draft; an empty text removes it. Stored after a quiet 400 ms. */
  set(key: string, text: string): void {
    parseNewThreadDraftKey(key);
    if ((this.#drafts.get(key) ?? "") === text) return;
    this.#drafts.delete(key);
    if (text !== "") {
      this.#drafts.set(key, text);
      this.#trim(key.startsWith(QUEUED_EDIT_PREFIX));
    }
    this.#changed();
  }

  #trim(queuedEdit: boolean): void {
    const ofKind = [...this.#drafts.keys()].filter((key) => key.startsWith(QUEUED_EDIT_PREFIX) === queuedEdit);
    for (const key of ofKind.slice(0, Math.max(0, ofKind.length - DRAFT_LIMIT))) this.#drafts.delete(key);
  }

  workspaceDraftKey(workspacePath: string): string | undefined {
    return this.#workspaceKeys.get(normalizeWorkspacePath(workspacePath));
  }

  setWorkspaceDraftKey(workspacePath: string, key: string | null): void {
    const path = normalizeWorkspacePath(workspacePath);
    if (key === null) this.#workspaceKeys.delete(path);
    else if (belongsToWorkspace(key, path)) this.#workspaceKeys.set(path, key);
    else throw new Error("Invalid workspace draft identity");
    this.#changed();
  }

  /** The draft key the new-thread composer of a workspace edits: the one chosen, else the workspace's own. */
  composerKey(workspacePath: string): string {
    return this.workspaceDraftKey(workspacePath) ?? `new:${workspacePath}`;
  }

  /**
   * Opens a saved draft in the workspace's new-thread composer. The draft the composer held
   * goes under "Saved drafts" when it has content, so switching never hides what was typed.
   */
  openSavedDraft(workspacePath: string, key: string, hasContent: (key: string) => boolean = (candidate) => this.get(candidate) !== ""): void {
    const current = this.composerKey(workspacePath);
    if (current === key) return;
    if (hasContent(current)) this.saveWorkspaceDraft(workspacePath, current);
    this.setWorkspaceDraftKey(workspacePath, key);
  }

  /**
   * A new conversation was started from the draft: a saved draft the composer still edits is
   * used up, and the composer moves on to a fresh one. `hasContent` tells what was added to it
   * while the conversation started, besides its text.
   */
  consumeDraft(workspacePath: string, key: string, hasContent: (key: string) => boolean = (candidate) => this.get(candidate) !== ""): void {
    if (!key.startsWith(NEW_DRAFT_PREFIX) || this.composerKey(workspacePath) !== key) return;
    const path = normalizeWorkspacePath(workspacePath);
    // What was typed or attached while the conversation started keeps it among the saved drafts.
    if (!hasContent(key)) {
      const kept = (this.#savedKeys.get(path) ?? []).filter((saved) => saved !== key);
      if (kept.length === 0) this.#savedKeys.delete(path);
      else this.#savedKeys.set(path, kept);
    }
    this.setWorkspaceDraftKey(workspacePath, newThreadDraftKey(workspacePath));
  }

  /** Keeps a new-thread draft under "Saved drafts" of its workspace. */
  saveWorkspaceDraft(workspacePath: string, key: string): void {
    const path = normalizeWorkspacePath(workspacePath);
    if (!belongsToWorkspace(key, path)) throw new Error("Invalid workspace draft identity");
    const keys = this.#savedKeys.get(path) ?? [];
    if (keys.includes(key)) return;
    this.#savedKeys.set(path, [...keys, key]);
    this.#changed();
  }

  /** The keys saved under "Saved drafts" of a workspace, as they stand (empty ones included). */
  savedDraftKeys(workspacePath: string): readonly string[] {
    return this.#savedKeys.get(normalizeWorkspacePath(workspacePath)) ?? [];
  }

  /** The saved drafts of a workspace that still have content or a pending first prompt. */
  savedDrafts(workspacePath: string, usedByPendingPrompt: (key: string) => boolean = () => false): string[] {
    const path = normalizeWorkspacePath(workspacePath);
    const keys = this.#savedKeys.get(path) ?? [];
    const kept = keys.filter((key) => this.get(key) !== "" || usedByPendingPrompt(key));
    if (kept.length !== keys.length) {
      if (kept.length === 0) this.#savedKeys.delete(path);
      else this.#savedKeys.set(path, kept);
      this.#changed();
    }
    return kept;
  }

  #changed(): void {
    if (this.#timer !== null) this.timers.clear(this.#timer);
    this.#timer = this.timers.set(() => {
      this.#timer = null;
      this.#write();
    }, DRAFT_DEBOUNCE_MS);
    for (const listener of [...this.#listeners]) listener();
  }

  #write(): void {
    this.storage.write("zelk.drafts", mapToStored(this.#drafts));
    this.storage.write("zelk.workspaceDraftKeys", mapToStored(this.#workspaceKeys));
    this.storage.write("zelk.savedWorkspaceDraftKeys", mapToStored(this.#savedKeys));
  }

  /** Stores what waits for the debounce now, and waits until the core has it. */
  async flush(): Promise<void> {
    if (this.#timer !== null) {
      this.timers.clear(this.#timer);
      this.#timer = null;
      this.#write();
    }
    await this.storage.flush();
  }

  dispose(): void {
    if (this.#timer !== null) this.timers.clear(this.#timer);
    this.#timer = null;
    this.#unregister();
  }
}

function readTexts(stored: unknown): Map<string, string> {
  const read = new Map<string, string>();
  if (!isPlainRecord(stored)) return read;
  for (const [key, value] of Object.entries(stored)) if (typeof value === "string" && value !== "") read.set(key, value);
  return read;
}
