// The user's global instruction files (Claude's CLAUDE.md, Codex's AGENTS.md) as the Prompts
// pane shows them: their status texts, the presets they offer, prompt profiles, and one editor
// per file that saves the user's edits back to the original file under revision checks.

export type FileProvider = "codex" | "claude";

export interface GlobalFile {
  provider: FileProvider;
  path: string;
  name: string;
  status: string;
  content: string | null;
  revision: string | null;
}

export function isGlobalFile(value: unknown): value is GlobalFile {
  if (typeof value !== "object" || value === null) return false;
  const file = value as Record<string, unknown>;
  return (file.provider === "codex" || file.provider === "claude") && typeof file.path === "string" && typeof file.name === "string"
    && typeof file.status === "string" && (file.content === null || typeof file.content === "string")
    && (file.revision === null || typeof file.revision === "string" || file.revision === undefined);
}

export const editable = (file: GlobalFile): boolean =>
  (file.status === "ready" || file.status === "empty") && file.content !== null && typeof file.revision === "string";

const blank = (text: string | null) => (text ?? "").trim() === "";

/** The line under a file's name. */
export function fileStatusText(file: GlobalFile): string {
  switch (file.status) {
    case "ready":
      return blank(file.content) ? "The file is empty; add instructions in its file editor." : "Available as a local preset";
    case "missing":
      return "No file found at this path. Create it, then refresh.";
    case "empty":
      return editable(file) ? "The file is empty; add instructions in its file editor." : "The file is empty; add instructions, then refresh.";
    case "tooLarge":
      return "This file exceeds the 32 KB limit. Shorten it, then refresh.";
    case "invalidUtf8":
      return "This file is not valid UTF-8 text. Save it as UTF-8, then refresh.";
    case "notRegularFile":
      return "This path is not a regular file.";
    case "invalidPath":
      return "The configured instruction path is invalid.";
    case "outsideProject":
      return "This instruction path is outside the allowed folder.";
    default:
      return "Could not read this file. Check file access, then refresh.";
  }
}

// ----- Presets and profiles -----

export interface ProfileSource {
  kind: "global-instruction-file";
  provider: "openai" | "claude";
  path: string;
  contentHash: string;
}

export interface PromptProfile {
  id: string;
  name: string;
  prompt: string;
  codexPrompt: string;
  claudePrompt: string;
  source?: ProfileSource;
}

/** The content's length and its 32-bit FNV-1a hash over UTF-16 code units, both in hexadecimal. */
export function contentHash(content: string): string {
  let hash = 2166136261;
  for (let index = 0; index < content.length; index += 1) {
    hash ^= content.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `${content.length.toString(16)}-${hash.toString(16)}`;
}

const profileProvider = (provider: FileProvider): "openai" | "claude" => (provider === "codex" ? "openai" : "claude");
export const providerLabel = (provider: FileProvider | "openai"): "Codex" | "Claude" => (provider === "claude" ? "Claude" : "Codex");

function lastComponent(path: string, provider: FileProvider): string {
  const last = path.split("/").filter((part) => part !== "").pop();
  return last ?? (provider === "claude" ? "CLAUDE.md" : "AGENTS.md");
}

/** The preset of a ready, non-blank file; null otherwise. */
export function presetOf(file: GlobalFile): PromptProfile | null {
  if (file.status !== "ready" || file.content === null || blank(file.content)) return null;
  const provider = profileProvider(file.provider);
  const hash = contentHash(file.content);
  return {
    id: `global-instruction:${provider}:${encodeURIComponent(file.path)}:${hash}`,
    name: `Global ${providerLabel(file.provider)} ${lastComponent(file.path, file.provider)}`,
    prompt: "",
    codexPrompt: file.provider === "codex" ? file.content : "",
    claudePrompt: file.provider === "claude" ? file.content : "",
    source: { kind: "global-instruction-file", provider, path: file.path, contentHash: hash },
  };
}

export interface PromptLayers {
  systemPrompt: string;
  codexSystemPrompt: string;
  claudeSystemPrompt: string;
  promptProfileId: string;
}

/** A file preset (or its copy) sets only its provider's layer; any other profile sets all three. */
export function applyProfile<T extends PromptLayers>(settings: T, profile: PromptProfile): T {
  if (profile.source) {
    return profile.source.provider === "openai"
      ? { ...settings, promptProfileId: profile.id, codexSystemPrompt: profile.codexPrompt }
      : { ...settings, promptProfileId: profile.id, claudeSystemPrompt: profile.claudePrompt };
  }
  return { ...settings, promptProfileId: profile.id, systemPrompt: profile.prompt ?? "", codexSystemPrompt: profile.codexPrompt ?? "", claudeSystemPrompt: profile.claudePrompt ?? "" };
}

export function profileInUse(settings: PromptLayers, profile: PromptProfile): boolean {
  if (settings.promptProfileId !== profile.id) return false;
  if (profile.source) {
    return profile.source.provider === "openai" ? settings.codexSystemPrompt === profile.codexPrompt : settings.claudeSystemPrompt === profile.claudePrompt;
  }
  return settings.systemPrompt === profile.prompt && settings.codexSystemPrompt === profile.codexPrompt && settings.claudeSystemPrompt === profile.claudePrompt;
}

export function copyProfile(profile: PromptProfile, newId: string, name = `Copy of ${profile.name}`): PromptProfile {
  return { ...profile, id: newId, name, ...(profile.source ? { source: { ...profile.source } } : {}) };
}

/** Reads a stored profile; null for anything that is not one. */
export function readProfile(value: unknown): PromptProfile | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.id !== "string" || typeof raw.name !== "string") return null;
  const text = (key: string) => (typeof raw[key] === "string" ? (raw[key] as string) : "");
  const source = raw.source as Record<string, unknown> | undefined;
  const validSource = source && source.kind === "global-instruction-file" && (source.provider === "openai" || source.provider === "claude")
    && typeof source.path === "string" && typeof source.contentHash === "string";
  return {
    id: raw.id, name: raw.name, prompt: text("prompt"), codexPrompt: text("codexPrompt"), claudePrompt: text("claudePrompt"),
    ...(validSource ? { source: { kind: "global-instruction-file", provider: source.provider as "openai" | "claude", path: source.path as string, contentHash: source.contentHash as string } } : {}),
  };
}

export function profileDetail(profile: PromptProfile): string {
  if (profile.source) return `Saved file copy · ${providerLabel(profile.source.provider)} only`;
  const count = profile.prompt.length + profile.codexPrompt.length + profile.claudePrompt.length;
  if (count === 0) return "Empty prompt set";
  return `${count} character${count === 1 ? "" : "s"}`;
}

export const useQuestion = (file: GlobalFile): string => {
  const label = providerLabel(file.provider);
  return `Use ${file.path} for ${label}?\n\nIts instructions will be sent with future ${label} requests after you save Settings. Review it first: instruction files can contain personal information or credentials.`;
};

// ----- The editor of one file -----

export const FILE_LIMIT_BYTES = 32_768;

export const EDITOR_TEXTS = {
  tooLarge: "This draft exceeds the 32 KB file limit. Shorten it to save.",
  notCurrent: "The original source is no longer available. Your draft is retained; reload the file or save your draft as a copy.",
  conflict: "The file changed outside this editor. Your draft is retained; reload the file before editing again, or save your draft as a copy.",
  recovery:
    "Saving needs recovery. The original file may be retained in a backup beside it, and its current location could not be confirmed. Your draft is retained. Inspect the file and retained backups, then reload before making further edits.",
  uncertain: "The save outcome could not be confirmed; the file may have changed. Your latest draft is retained. Reload before making further edits.",
  savedReload: "The file was saved, but its new revision could not be confirmed. Your latest draft is retained. Reload before making further file edits.",
  other: "Could not save the original file. Your draft is retained. Check file access, then retry.",
  changedOutside: "The original source changed or is no longer available. Your draft is retained; reload the file or save your draft as a copy.",
  reloadBlocked:
    "Could not reload this original file. Your draft is retained and saving remains blocked. Inspect the original file and any retained backups, then try Reload from disk again.",
  reloadFailed: "Could not reload this original file. Your draft is retained. Check its path and file access, then try Reload from disk again.",
  reloadQuestion: "Reload the original instruction file and discard this editor draft? Saved file edits and prompt copies are not undone.",
  discardQuestion: "Discard this editor’s draft? Changes already saved to the original file and saved prompt copies are not undone. File reload or recovery requirements remain.",
} as const;

export type EditorFailure = "conflict" | "recovery" | "uncertain" | "savedReload" | "other" | "tooLarge" | "notCurrent" | "changedOutside";

export interface EditorCommands {
  save(args: { provider: FileProvider; path: string; content: string; expectedRevision: string }): Promise<unknown>;
  read(args: { provider: FileProvider; path: string }): Promise<unknown>;
}

export interface EditorTimers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: EditorTimers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const SAVE_DELAY_MS = 500;

function failureOf(error: unknown): EditorFailure {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  if (text.includes("GLOBAL_INSTRUCTION_CONFLICT")) return "conflict";
  if (text.includes("GLOBAL_INSTRUCTION_RECOVERY_REQUIRED")) return "recovery";
  if (text.includes("GLOBAL_INSTRUCTION_SAVE_UNCERTAIN")) return "uncertain";
  if (text.includes("GLOBAL_INSTRUCTION_SAVED_RELOAD")) return "savedReload";
  return "other";
}

const byteLength = (text: string) => new TextEncoder().encode(text).length;

/**
 * One global file's editor, kept for the page's life. The draft saves 500 ms after the last
 * change (at once on `flush`); saves run one at a time; after a failure saving stops until the
 * user retries, reloads or discards, as the failure requires.
 */
export class GlobalFileEditor {
  file: GlobalFile;
  draft: string;
  /** The revision and text the draft is based on. */
  baseRevision: string;
  baseText: string;
  phase: "idle" | "waiting" | "saving" | "reloading" = "idle";
  saved = false;
  failure: EditorFailure | null = null;
  reloadRequired = false;
  current = true;
  open = false;
  private timer: unknown = null;
  private running: Promise<void> | null = null;
  private again = false;
  private replaced: string[] = [];
  private listeners = new Set<() => void>();

  constructor(file: GlobalFile, private readonly commands: EditorCommands, private readonly timers: EditorTimers = realTimers) {
    this.file = file;
    this.draft = file.content ?? "";
    this.baseRevision = file.revision ?? "";
    this.baseText = this.draft;
  }

  get key(): string {
    return editorKey(this.file);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }

  get dirty(): boolean {
    return this.draft !== this.baseText;
  }

  /** Nothing may be saved until the user acts on a failure. */
  get blocked(): boolean {
    return this.failure !== null || this.reloadRequired || !this.current;
  }

  get readOnly(): boolean {
    return this.phase === "reloading" || this.reloadRequired || !this.current;
  }

  get message(): string | null {
    if (this.failure === null) return null;
    return EDITOR_TEXTS[this.failure];
  }

  get statusLine(): string {
    if (this.phase === "reloading") return "Reloading…";
    if (this.phase === "saving") return "Saving…";
    if (this.failure === "recovery") return "Recovery required";
    if (this.failure === "uncertain") return "Save outcome unknown · reload required";
    if (this.failure === "savedReload") return "Saved · reload required";
    if (this.failure !== null) return "Not saved";
    if (this.phase === "waiting") return "Waiting to save…";
    if (this.saved && !this.dirty) return "Saved to file";
    return this.dirty ? "Waiting to save…" : "";
  }

  get canRetry(): boolean {
    return this.failure !== null && !this.reloadRequired && this.failure !== "conflict" && this.failure !== "changedOutside" && this.current;
  }

  edit(text: string): void {
    if (this.readOnly) return;
    this.draft = text;
    this.saved = false;
    if (this.failure === null) this.schedule();
    this.changed();
  }

  private schedule() {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.phase = this.phase === "saving" ? "saving" : "waiting";
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, SAVE_DELAY_MS);
  }

  /** Saves now (focus lost, pane hidden, settings saved or closed); resolves when settled. */
  async flush(): Promise<boolean> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    if (this.running) {
      this.again = true;
      await this.running;
      return this.failure === null && !this.reloadRequired;
    }
    if (this.failure !== null || this.reloadRequired) return false;
    if (!this.dirty) {
      if (this.phase === "waiting") this.phase = "idle";
      this.changed();
      return true;
    }
    this.running = this.saveOnce();
    try {
      await this.running;
    } finally {
      this.running = null;
    }
    if (this.again) {
      this.again = false;
      return this.flush();
    }
    return this.failure === null && !this.reloadRequired;
  }

  private fail(failure: EditorFailure) {
    this.failure = failure;
    if (failure === "recovery" || failure === "uncertain" || failure === "savedReload") this.reloadRequired = true;
    this.phase = "idle";
    this.changed();
  }

  private async saveOnce(): Promise<void> {
    const text = this.draft;
    if (byteLength(text) > FILE_LIMIT_BYTES) return this.fail("tooLarge");
    if (!this.current) return this.fail("notCurrent");
    this.phase = "saving";
    this.changed();
    let answer: unknown;
    try {
      answer = await this.commands.save({ provider: this.file.provider, path: this.file.path, content: text, expectedRevision: this.baseRevision });
    } catch (error) {
      return this.fail(failureOf(error));
    }
    if (!isGlobalFile(answer) || answer.path !== this.file.path || answer.provider !== this.file.provider || answer.content !== text || !editable(answer)) {
      return this.fail("savedReload");
    }
    this.remember(this.baseRevision);
    this.file = answer;
    this.baseRevision = answer.revision ?? "";
    this.baseText = text;
    this.saved = true;
    this.phase = this.dirty ? "waiting" : "idle";
    if (this.dirty && this.timer === null) this.schedule();
    this.changed();
  }

  private remember(revision: string) {
    if (!revision) return;
    this.replaced.push(revision);
    if (this.replaced.length > 64) this.replaced.shift();
  }

  /** Discovery brought this file again (or lost it: `file` null). */
  discovered(file: GlobalFile | null): void {
    if (file === null || !editable(file)) {
      this.current = false;
      if (this.dirty && this.failure === null) this.failure = "changedOutside";
      this.changed();
      return;
    }
    if (file.revision === this.baseRevision) {
      this.current = true;
      this.file = file;
      this.changed();
      return;
    }
    if (file.revision !== null && this.replaced.includes(file.revision)) return;
    if (!this.dirty && this.failure === null && this.phase !== "saving") {
      this.take(file);
      return;
    }
    if (this.failure === null) this.failure = "changedOutside";
    this.changed();
  }

  private take(file: GlobalFile) {
    this.file = file;
    this.draft = file.content ?? "";
    this.baseText = this.draft;
    this.baseRevision = file.revision ?? "";
    this.current = true;
    this.saved = false;
    this.changed();
  }

  /** "Reload from disk": reads the file again and drops the draft and every failure. */
  async reload(): Promise<string | null> {
    const wasBlocked = this.reloadRequired;
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    this.phase = "reloading";
    this.changed();
    try {
      const answer = await this.commands.read({ provider: this.file.provider, path: this.file.path });
      if (!isGlobalFile(answer) || !editable(answer)) throw new Error("not editable");
      this.failure = null;
      this.reloadRequired = false;
      this.phase = "idle";
      this.take(answer);
      return null;
    } catch {
      this.phase = "idle";
      this.changed();
      return wasBlocked ? EDITOR_TEXTS.reloadBlocked : EDITOR_TEXTS.reloadFailed;
    }
  }

  retry(): Promise<boolean> {
    if (!this.canRetry) return Promise.resolve(false);
    this.failure = null;
    return this.flush();
  }

  /** "Discard editor draft": back to the last known text; reload requirements stay. */
  discard(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    this.draft = this.baseText;
    if (!this.reloadRequired && this.failure !== "conflict" && this.failure !== "changedOutside") this.failure = null;
    this.phase = "idle";
    this.changed();
  }
}

export const editorKey = (file: { provider: string; path: string }): string => `${file.provider}:${file.path}`;
