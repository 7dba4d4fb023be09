// The global files the page knows of and their editors, kept for the page's life: discovery
// runs once shortly after start and on "Refresh files"; only the newest answer is used.
import { call, isInShell } from "../../bridge";
import { GlobalFileEditor, editable, editorKey, isGlobalFile, type EditorCommands, type GlobalFile } from "./globalFiles";

export const DISCOVERY_FAILED = "Could not discover global instruction files. Refresh to try again.";
export const OUTSIDE_SHELL = "Local instruction files are available in the desktop app.";
export const FLUSH_FAILED = "A global instruction file needs attention. Reopen Settings → Prompts to resolve its save or recovery state.";

export interface GlobalFilesState {
  files: GlobalFile[];
  /** Files shown before whose editor still holds state, though discovery no longer lists them. */
  loading: boolean;
  loaded: boolean;
  error: string | null;
}

const commands: EditorCommands = {
  save: (args) => call("instruction_files_save_global", args),
  read: (args) => call("instruction_files_read_global", args),
};

export class GlobalFilesStore {
  state: GlobalFilesState = { files: [], loading: false, loaded: false, error: null };
  readonly editors = new Map<string, GlobalFileEditor>();
  private sequence = 0;
  private listeners = new Set<() => void>();

  constructor(
    private readonly discover: () => Promise<unknown> = () => call("instruction_files_discover_globals", {}),
    private readonly editorCommands: EditorCommands = commands,
    private readonly inShell: () => boolean = isInShell,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<GlobalFilesState>) {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  async refresh(): Promise<void> {
    if (!this.inShell()) {
      this.set({ error: OUTSIDE_SHELL, loaded: true });
      return;
    }
    const mine = ++this.sequence;
    this.set({ loading: true });
    try {
      const answer = await this.discover();
      if (mine !== this.sequence) return;
      const files = Array.isArray(answer) ? answer.filter(isGlobalFile) : [];
      for (const editor of this.editors.values()) {
        editor.discovered(files.find((file) => editorKey(file) === editor.key) ?? null);
      }
      this.set({ files, loading: false, loaded: true, error: null });
    } catch {
      if (mine !== this.sequence) return;
      this.set({ loading: false, loaded: true, error: DISCOVERY_FAILED });
    }
  }

  /** The editor of a file, made on first use and kept. */
  editor(file: GlobalFile): GlobalFileEditor | null {
    const key = editorKey(file);
    const existing = this.editors.get(key);
    if (existing) return existing;
    if (!editable(file)) return null;
    const made = new GlobalFileEditor(file, this.editorCommands);
    made.subscribe(() => {
      // A saved file replaces its entry; discovery runs again.
      const index = this.state.files.findIndex((entry) => editorKey(entry) === key);
      if (index >= 0 && this.state.files[index].revision !== made.file.revision && made.saved) {
        const files = [...this.state.files];
        files[index] = made.file;
        this.set({ files });
      } else {
        this.set({});
      }
    });
    this.editors.set(key, made);
    return made;
  }

  /** True when an editor holds a draft or a failure that a flush must settle. */
  pending(): boolean {
    return [...this.editors.values()].some((editor) => editor.dirty || editor.blocked || editor.phase !== "idle");
  }

  /** Saves every editor now; the sentence to show when one of them needs attention. */
  async flushAll(): Promise<string | null> {
    const results = await Promise.all([...this.editors.values()].map((editor) => (editor.dirty || editor.blocked ? editor.flush() : Promise.resolve(true))));
    return results.every(Boolean) ? null : FLUSH_FAILED;
  }
}

export const globalFiles = new GlobalFilesStore();
