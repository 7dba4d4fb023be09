// The page's copy of the learned-preference registry: one record per scope ("app" or
// "project:<id>"), each change saved at once naming the revision it read, and the rules of
// the Memory pane's edit, clear, undo and forget.
import { call } from "../../bridge";

export type LearningProvider = "openai" | "claude" | "cursor" | "openrouter" | "lmstudio";
export const LEARNING_PROVIDERS: LearningProvider[] = ["openai", "claude", "cursor", "openrouter", "lmstudio"];

export interface PreferenceValue {
  enabled: boolean;
  provider: LearningProvider;
  model: string;
  enabledAt: number | null;
  markdown: string;
  updatedAt: number;
  checkpoints: Record<string, string>;
  historyRequestedAt?: number | null;
  clearedAt?: number | null;
  rejectedInstructions?: string[] | null;
  analysisRequestsAt?: number[] | null;
}

export interface ScopeState extends PreferenceValue {
  scopeKey: string;
  revision: number;
}

export const DOCUMENT_LIMIT = 8000;
export const REJECTED_LIMIT = 64;
export const REJECTED_CHARS = 300;

const CONFLICT_MARK = "Preference settings changed while this update was running.";
const STORAGE_MARK = "Private preference storage could not be read or written safely.";

export const MEMORY_TEXTS = {
  conflict: "The learned preferences changed. Review the latest preferences and try again.",
  invalid: "The learned instructions are too long or contain invalid text. Shorten the document and try again.",
  denied: "Tavrin Zedi could not save learned preferences because storage access was denied.",
  other: "Could not save learned preferences. Your existing preferences were preserved. Try again.",
  loadFailed: "Could not load learned preferences. Reopen Settings to retry.",
  tooLarge: "Preference document is too large or contains invalid text",
  editStale: "The learned preferences changed. Review the latest document before saving.",
  clearStale: "The learned preferences changed. Review the latest document before clearing.",
  forgetStale: "The learned preferences changed. Review the latest document before removing it.",
  forgetApp: "Only saved project preferences can be removed.",
} as const;

/** The pane's error text for a failed save. */
export function saveErrorText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  if (text.includes(CONFLICT_MARK) || text === MEMORY_TEXTS.editStale || text === MEMORY_TEXTS.clearStale || text === MEMORY_TEXTS.forgetStale) return MEMORY_TEXTS.conflict;
  if (text.includes("Invalid preference settings.") || text.includes(MEMORY_TEXTS.tooLarge)) return MEMORY_TEXTS.invalid;
  if (/permission denied|access was denied/i.test(text)) return MEMORY_TEXTS.denied;
  if (text.includes(STORAGE_MARK)) return MEMORY_TEXTS.other;
  return MEMORY_TEXTS.other;
}

export const providerName = (provider: LearningProvider): string =>
  ({ openai: "OpenAI", claude: "Claude", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio" })[provider];

/** A fresh record of a scope never saved. */
export function defaultScope(scopeKey: string): ScopeState {
  return { scopeKey, revision: 0, enabled: false, provider: "claude", model: "", enabledAt: null, markdown: "", updatedAt: 0, checkpoints: {} };
}

function readScope(value: unknown): ScopeState | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.scopeKey !== "string" || typeof raw.revision !== "number") return null;
  if (!LEARNING_PROVIDERS.includes(raw.provider as LearningProvider)) return null;
  return {
    ...defaultScope(raw.scopeKey),
    ...(raw as Partial<ScopeState>),
    scopeKey: raw.scopeKey,
    revision: raw.revision,
    checkpoints: typeof raw.checkpoints === "object" && raw.checkpoints !== null ? (raw.checkpoints as Record<string, string>) : {},
  };
}

/** What is sent: the value's fields only, optional ones left out when empty. */
function valueOf(scope: ScopeState): PreferenceValue {
  const value: PreferenceValue = {
    enabled: scope.enabled,
    provider: scope.provider,
    model: scope.model,
    enabledAt: scope.enabledAt ?? null,
    markdown: scope.markdown,
    updatedAt: scope.updatedAt,
    checkpoints: scope.checkpoints,
  };
  if (scope.historyRequestedAt != null) value.historyRequestedAt = scope.historyRequestedAt;
  if (scope.clearedAt != null) value.clearedAt = scope.clearedAt;
  if (scope.rejectedInstructions != null) value.rejectedInstructions = scope.rejectedInstructions;
  if (scope.analysisRequestsAt != null) value.analysisRequestsAt = scope.analysisRequestsAt;
  return value;
}

export interface RegistryCommands {
  list(): Promise<unknown>;
  save(args: { scopeKey: string; expectedRevision: number; expectedCreationRevision: number | null; value: PreferenceValue }): Promise<unknown>;
  forget(args: { scopeKey: string; expectedRevision: number }): Promise<unknown>;
}

const realCommands: RegistryCommands = {
  list: () => call("preference_learning_list", {}),
  save: (args) => call("preference_learning_save", args),
  forget: (args) => call("preference_learning_forget", args),
};

/** The bullet lines of a document ("- text"), as their text. */
export function bulletLines(markdown: string): string[] {
  return markdown.split("\n").map((line) => line.trim()).filter((line) => /^[-*]\s+/.test(line)).map((line) => line.replace(/^[-*]\s+/, "").trim());
}

/** Bullet lines removed by an edit join the rejected list (newest 64, 300 characters each). */
export function withRejected(previous: string[] | null | undefined, before: string, after: string): string[] {
  const kept = new Set(bulletLines(after));
  const removed = bulletLines(before).filter((line) => !kept.has(line)).map((line) => line.slice(0, REJECTED_CHARS));
  const list = [...(previous ?? []).filter((line) => !removed.includes(line)), ...removed];
  return list.slice(-REJECTED_LIMIT);
}

export class PreferenceRegistry {
  scopes = new Map<string, ScopeState>();
  creationRevision = 0;
  loaded = false;
  private listeners = new Set<() => void>();

  constructor(private readonly commands: RegistryCommands = realCommands, private readonly now: () => number = Date.now) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }

  scope(key: string): ScopeState {
    return this.scopes.get(key) ?? defaultScope(key);
  }

  async load(): Promise<void> {
    const answer = await this.commands.list();
    const list = Array.isArray(answer) ? answer : (answer as { scopes?: unknown })?.scopes;
    if (!Array.isArray(list)) throw new Error(MEMORY_TEXTS.loadFailed);
    const scopes = new Map<string, ScopeState>();
    for (const entry of list) {
      const scope = readScope(entry);
      if (scope) scopes.set(scope.scopeKey, scope);
    }
    this.scopes = scopes;
    const creation = (answer as { creationRevision?: unknown })?.creationRevision;
    this.creationRevision = typeof creation === "number" ? creation : Math.max(0, ...[...scopes.values()].map((scope) => scope.revision));
    this.loaded = true;
    this.changed();
  }

  async ensureLoaded(): Promise<void> {
    if (!this.loaded) await this.load();
  }

  /** Saves a whole record naming the revision read; a failure reloads the list and rethrows. */
  async save(next: ScopeState): Promise<ScopeState> {
    const current = this.scope(next.scopeKey);
    const value = valueOf({ ...next, updatedAt: this.now() });
    try {
      const answer = await this.commands.save({
        scopeKey: next.scopeKey,
        expectedRevision: current.revision,
        expectedCreationRevision: current.revision === 0 ? this.creationRevision : null,
        value,
      });
      const stored = readScope(answer);
      if (!stored || stored.scopeKey !== next.scopeKey || stored.revision <= current.revision) throw new Error(MEMORY_TEXTS.conflict);
      this.scopes.set(stored.scopeKey, stored);
      this.creationRevision = Math.max(this.creationRevision, stored.revision);
      this.changed();
      return stored;
    } catch (error) {
      await this.load().catch(() => undefined);
      throw error;
    }
  }

  /** Switches learning on or off; on sets `enabledAt` to now. */
  setEnabled(key: string, enabled: boolean): Promise<ScopeState> {
    const scope = this.scope(key);
    return this.save({ ...scope, enabled, enabledAt: enabled ? this.now() : scope.enabledAt });
  }

  /** A new provider clears the model and switches learning off. */
  setProvider(key: string, provider: LearningProvider): Promise<ScopeState> {
    return this.save({ ...this.scope(key), provider, model: "", enabled: false });
  }

  setModel(key: string, model: string): Promise<ScopeState> {
    return this.save({ ...this.scope(key), model });
  }

  /** Saves an edited document based on `baseRevision`. */
  async saveDocument(key: string, text: string, baseRevision: number): Promise<ScopeState> {
    if ([...text].length > DOCUMENT_LIMIT || text.includes("\0")) throw new Error(MEMORY_TEXTS.tooLarge);
    const scope = this.scope(key);
    if (scope.revision !== baseRevision) throw new Error(MEMORY_TEXTS.editStale);
    return this.save({ ...scope, markdown: text, rejectedInstructions: withRejected(scope.rejectedInstructions, scope.markdown, text) });
  }

  /** Clears the document; answers what "Undo clear" needs. */
  async clear(key: string, baseRevision: number): Promise<{ revision: number; markdown: string }> {
    const scope = this.scope(key);
    if (scope.revision !== baseRevision) throw new Error(MEMORY_TEXTS.clearStale);
    const now = this.now();
    const stored = await this.save({
      ...scope,
      markdown: "",
      clearedAt: now,
      enabledAt: scope.enabled ? now : scope.enabledAt,
      historyRequestedAt: null,
      rejectedInstructions: withRejected(scope.rejectedInstructions, scope.markdown, ""),
    });
    return { revision: stored.revision, markdown: scope.markdown };
  }

  /** Writes the cleared text back while nothing else changed the scope since. */
  async undoClear(key: string, undo: { revision: number; markdown: string }): Promise<ScopeState> {
    const scope = this.scope(key);
    if (scope.revision !== undo.revision) throw new Error(MEMORY_TEXTS.editStale);
    const restored = new Set(bulletLines(undo.markdown));
    return this.save({ ...scope, markdown: undo.markdown, rejectedInstructions: (scope.rejectedInstructions ?? []).filter((line) => !restored.has(line)) });
  }

  async forget(key: string, baseRevision: number): Promise<void> {
    const scope = this.scopes.get(key);
    if (key === "app" || !scope) throw new Error(MEMORY_TEXTS.forgetApp);
    if (scope.revision !== baseRevision) throw new Error(MEMORY_TEXTS.forgetStale);
    try {
      await this.commands.forget({ scopeKey: key, expectedRevision: baseRevision });
      this.scopes.delete(key);
      this.changed();
    } catch (error) {
      await this.load().catch(() => undefined);
      throw error;
    }
  }
}

export const preferenceRegistry = new PreferenceRegistry();

// ----- Learning models -----

function lunaVersion(id: string): number[] | null {
  const match = /^gpt-(\d+(?:\.\d+)*)-luna$/.exec(id);
  if (!match) return null;
  const parts = match[1].split(".").map(Number);
  return parts[0] >= 6 ? parts : null;
}

/** The model learning uses: the saved one, else for OpenAI the newest GPT-6 Luna of the catalogue. */
export function resolveLearningModel(provider: LearningProvider, saved: string, catalogue: readonly string[]): string | null {
  if (saved.trim() !== "") return saved;
  if (provider !== "openai") return null;
  const candidates = catalogue.map((id) => ({ id, version: lunaVersion(id) })).filter((entry): entry is { id: string; version: number[] } => entry.version !== null);
  candidates.sort((a, b) => {
    const length = Math.max(a.version.length, b.version.length);
    for (let index = 0; index < length; index += 1) {
      const difference = (b.version[index] ?? 0) - (a.version[index] ?? 0);
      if (difference !== 0) return difference;
    }
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
  return candidates[0]?.id ?? null;
}
