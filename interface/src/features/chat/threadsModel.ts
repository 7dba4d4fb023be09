// Where conversations live: the projects and the chat workspace, the thread records and the
// per-thread choices, the thread list of the selected workspace, and opening, archiving,
// restoring and deleting threads. The sidebar draws this model and calls its operations.
import { call } from "../../bridge/commands";
import { openDialog } from "../../bridge/dialogs";
import { errorText } from "../../bridge/errors";
import { isPlainRecord } from "../../base/text";
import { flushStoredKeys, readStoredValue, writeStoredValue } from "../persistence/store";
import { chatFolder, knownChatFolder } from "./chatFolder";
import type { ConversationStore } from "./conversationStore";
import {
  buildThreadList,
  chatWorkspace,
  clampPaneSizes,
  clampSplitRatio,
  kindCounts,
  matchesQuery,
  orderThreads,
  pinnedFirst,
  reorderProjects,
  threadKind,
  type DropTarget,
  type PaneSizes,
  type Project,
  type ThreadKind,
  type Workspace,
} from "./threadList";
import {
  capThreadRecords,
  isLocalProvider,
  knownThreadsToStored,
  mapToStored,
  normalizeThreadRecord,
  providerFamily,
  readArchivedThreads,
  readKnownThreads,
  readStringList,
  readStringMap,
  readThreadReasoning,
  cutTitle,
  normalizeWorkspacePath,
  samePath,
  threadTitle,
  type ArchivedThread,
  type ThreadReasoning,
  type ThreadRecord,
} from "./threadRecords";
import type { LocalProvider, TranscriptStore, TranscriptValue } from "./transcripts";
import { exportConversation, type ExportDeps } from "./transcriptExport";
import { isWorking, type ThreadActivity, type ThreadMessage } from "./types";

export type WorkspaceMode = "project" | "chat";

export interface ThreadListState {
  workspacePath: string | null;
  threads: ThreadRecord[];
  loading: boolean;
  indexComplete: boolean;
  error: string | null;
}

export interface ThreadsState {
  projects: Project[];
  workspaceMode: WorkspaceMode;
  chat: Workspace | null;
  selectedProjectId: string | null;
  known: ReadonlyMap<string, ThreadRecord>;
  bindings: ReadonlyMap<string, string>;
  models: ReadonlyMap<string, string>;
  reasoning: ReadonlyMap<string, ThreadReasoning>;
  pinned: readonly string[];
  archived: readonly ArchivedThread[];
  pinnedWorkspacesCollapsed: boolean;
  paneSizes: PaneSizes;
  sidebarSplitRatio: number;
  list: ThreadListState;
  kind: ThreadKind;
  search: SearchState;
  openThreadId: string | null;
  status: string | null;
  error: string | null;
}

/** The Codex app server as this model uses it; without the runtime `available` is false. */
export interface CodexThreads {
  available(): boolean;
  rpc(method: string, params: unknown): Promise<unknown>;
  dataFolder(): string | undefined;
  /** Loads a Codex thread's history into the conversation store. */
  openThread(threadId: string, workspacePath: string): Promise<void>;
  /** A Codex thread's whole history, read with its turns; null when it is gone. */
  readWholeThread(threadId: string): Promise<{ messages: ThreadMessage[]; activities: ThreadActivity[] } | null>;
  /**
   * The history of a Codex thread before `cursor`, with the cursor of the page before it;
   * `whole` when the server refused paging and the thread was read whole instead.
   */
  readOlderPage?(threadId: string, cursor: string): Promise<{ messages: ThreadMessage[]; activities: ThreadActivity[]; nextCursor: string | null; whole?: boolean }>;
}

export const codexUnavailable: CodexThreads = {
  available: () => false,
  rpc: (method) => Promise.reject(new Error(`Codex is not available for ${method}`)),
  dataFolder: () => undefined,
  openThread: async () => undefined,
  readWholeThread: async () => null,
};

/** Through the one command the page talks to the app server with. */
export const codexRpc = (method: string, params: unknown) => call("codex_rpc", { method, params });

/** What the neighbouring models decide about a thread; each default allows and keeps nothing. */
export interface ThreadHooks {
  /** Why the thread may not be archived now (sub-agents, workflows, schedules), or null. */
  archiveRefusal(threadId: string, automatic: boolean): string | null;
  /** Why the thread may not be deleted now (worktree, unsettled work, sub-agents), or null. */
  deleteRefusal(threadId: string): string | null;
  /** Retires the thread's sub-agent registrations and links; answers the failures. */
  retireSubagents(threadId: string): Promise<string[]>;
  cancelTitleGeneration(threadId: string): void;
  /** Forgets the records other models keep of a deleted thread (worktree, checkpoints, pull request, usage, sub-agents). */
  forgetThread(threadId: string): void;
  /** Threads the app manages as sub-agent children. */
  managedChildren(): ReadonlySet<string>;
  /** Binds provider-reported sub-agent threads to their root's folder. */
  linkReportedSubagents(records: readonly ThreadRecord[]): void;
  /** The execution folder of a thread with an active worktree. */
  worktreePath(threadId: string): string | null;
  /** Clears the composer's per-thread choices when another thread opens. */
  resetComposerOverrides(threadId: string): void;
  cursorSessionId(threadId: string): string | undefined;
  rememberCursorSession(threadId: string, sessionId: string): void;
  /** Flushes a thread's unsaved transcript before it is archived. */
  flushTranscript(threadId: string): Promise<void>;
  /** Waits until a managed sub-agent conversation finished loading, before it is saved. */
  beforeTranscriptSave(threadId: string): Promise<void>;
  /** Why a project may not be removed now (isolated worktrees left), or null. */
  projectRemovalRefusal(projectId: string): string | null;
  /** A removed project's automatic publishing is turned off. */
  projectRemoved(project: Project): void;
  /** Whether a provider accepts a model as a project's new-thread default. */
  acceptsDefaultModel(provider: string, model: string): boolean;
}

export const noThreadHooks: ThreadHooks = {
  archiveRefusal: () => null,
  deleteRefusal: () => null,
  retireSubagents: async () => [],
  cancelTitleGeneration: () => undefined,
  forgetThread: () => undefined,
  managedChildren: () => new Set(),
  linkReportedSubagents: () => undefined,
  worktreePath: () => null,
  resetComposerOverrides: () => undefined,
  cursorSessionId: () => undefined,
  rememberCursorSession: () => undefined,
  flushTranscript: async () => undefined,
  beforeTranscriptSave: async () => undefined,
  projectRemovalRefusal: () => null,
  projectRemoved: () => undefined,
  acceptsDefaultModel: (provider, model) => KNOWN_PROVIDERS.has(provider) && model.trim() !== "",
};

export interface ThreadsStorage {
  read<T>(key: string, fallback: T): T;
  write(key: string, value: unknown): void;
  /** Resolves once the keys' writes are committed in the core; rejects when one could not be. */
  flush?(keys: readonly string[]): Promise<void>;
}

/** Where a thread's record, its workspace and its model and reasoning choices are kept. */
const THREAD_RECORD_KEYS = ["zelk.knownThreads", "zelk.threadProjects", "zelk.threadModels", "zelk.threadReasoning"] as const;

export interface ThreadsDeps {
  conversations: ConversationStore;
  transcripts: TranscriptStore;
  storage?: ThreadsStorage;
  codex?: CodexThreads;
  hooks?: Partial<ThreadHooks>;
  normalChatWorkspace?: () => Promise<string>;
  localThreadList?: (knownThreadIds: string[]) => Promise<unknown>;
  /** Whether the core runs a turn of this Claude thread now. */
  claudeTurnRunning?: (threadId: string) => Promise<unknown>;
  openFolder?: (path: string) => Promise<unknown>;
  chooseFolder?: () => Promise<string | null>;
  confirm?: (message: string) => boolean;
  now?: () => number;
  randomId?: () => string;
  /** Timers of the content search's delay. */
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

const THREAD_LIST_PAGES = 20;
const SEARCH_DELAY_MS = 300;
/** How long a runtime thread's opening waits for its first page before it shows the thread loading. */
const QUIET_OPEN_MS = 100;
const SEARCH_PAGES = 10;
const SEARCH_RESULTS = 50;
const SEARCH_TIME_MS = 1_500;
const KNOWN_PROVIDERS = new Set(["openai", "openrouter", "lmstudio_brenvolt", "claude", "cursor"]);

export const SEARCHING_NOTICE = "Searching conversation content… Matches found so far are shown above.";
export const PARTIAL_NOTICE = "Search is partial. More conversations may match. Narrow your search or try again.";
export const UNAVAILABLE_NOTICE = "Conversation content search is unavailable. Only name and preview matches are shown.";

export interface SearchState {
  query: string;
  /** Threads whose content matched, with the snippet to show. */
  contentMatches: ReadonlyMap<string, string>;
  searching: boolean;
  notice: string | null;
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

function commandRecipe(value: unknown, withSetup: boolean): Record<string, unknown> | undefined {
  if (!isPlainRecord(value) || typeof value.command !== "string") return undefined;
  const command = value.command.trim();
  if (command === "" || Array.from(command).length > 4_000) return undefined;
  const recipe: Record<string, unknown> = { command };
  if (withSetup && typeof value.setupCommand === "string" && value.setupCommand.trim() !== "" && Array.from(value.setupCommand).length <= 4_000) recipe.setupCommand = value.setupCommand;
  if (withSetup && typeof value.label === "string") {
    const label = cutTitle(collapse(value.label), 80);
    if (label !== "") recipe.label = label;
  }
  if (typeof value.updatedAt === "number" && Number.isFinite(value.updatedAt)) recipe.updatedAt = value.updatedAt;
  return recipe;
}

/** A project's stored overrides as read; null when nothing is left. */
export function normalizeProjectOverrides(value: unknown, acceptsModel: (provider: string, model: string) => boolean): Record<string, unknown> | null {
  if (!isPlainRecord(value)) return null;
  const overrides: Record<string, unknown> = {};
  if (typeof value.systemPrompt === "string") overrides.systemPrompt = value.systemPrompt;
  if (value.systemPromptMode === "append" || value.systemPromptMode === "replace") overrides.systemPromptMode = value.systemPromptMode;
  if (Array.isArray(value.systemPromptProfiles)) {
    const seen = new Set<string>();
    const profiles = value.systemPromptProfiles.filter((profile): profile is Record<string, unknown> => {
      if (!isPlainRecord(profile) || typeof profile.id !== "string" || profile.id === "" || Array.from(profile.id).length > 100) return false;
      if (typeof profile.name !== "string" || Array.from(profile.name).length > 80 || typeof profile.prompt !== "string" || Array.from(profile.prompt).length > 120_000) return false;
      if ((profile.mode !== "append" && profile.mode !== "replace") || seen.has(profile.id)) return false;
      seen.add(profile.id);
      return true;
    }).slice(0, 30).map((profile) => ({ id: profile.id, name: profile.name, prompt: profile.prompt, mode: profile.mode }));
    if (profiles.length > 0) overrides.systemPromptProfiles = profiles;
    const chosen = profiles.find((profile) => profile.id === value.systemPromptProfileId);
    if (chosen && chosen.prompt === (overrides.systemPrompt ?? "") && chosen.mode === (overrides.systemPromptMode ?? "replace")) overrides.systemPromptProfileId = chosen.id;
  }
  const run = commandRecipe(value.run, true);
  if (run) overrides.run = run;
  const check = commandRecipe(value.check, false);
  if (check) overrides.check = check;
  if (value.subagents !== undefined) overrides.subagents = value.subagents;
  if (isPlainRecord(value.defaults) && typeof value.defaults.provider === "string" && typeof value.defaults.model === "string" &&
    acceptsModel(value.defaults.provider, value.defaults.model)) {
    const defaults: Record<string, unknown> = { provider: value.defaults.provider, model: value.defaults.model };
    for (const key of ["theme", "effortSlider", "chatFont"]) if (value.defaults[key] !== undefined) defaults[key] = value.defaults[key];
    overrides.defaults = defaults;
  }
  return Object.keys(overrides).length > 0 ? overrides : null;
}

function readProjects(stored: unknown, acceptsModel: (provider: string, model: string) => boolean): Project[] {
  if (!Array.isArray(stored)) return [];
  const seen = new Set<string>();
  const projects: Project[] = [];
  for (const value of stored) {
    if (!isPlainRecord(value) || typeof value.id !== "string" || typeof value.path !== "string" || seen.has(value.id)) continue;
    seen.add(value.id);
    const project: Project = { id: value.id, name: typeof value.name === "string" ? value.name : lastComponent(value.path), path: value.path };
    if (value.pinned === true) project.pinned = true;
    const overrides = normalizeProjectOverrides(value.overrides, acceptsModel);
    if (overrides) project.overrides = overrides;
    projects.push(project);
  }
  return pinnedFirst(projects);
}

function lastComponent(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/").filter((part) => part !== "");
  return parts.at(-1) ?? path;
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

function stripSubagentOrigin(record: ThreadRecord): ThreadRecord {
  const { parentThreadId: _parent, threadSource: _source, agentNickname: _nickname, agentRole: _role, agentPath: _path, ...rest } = record;
  return rest;
}

/** Local threads as the core lists them, kept only when their fields are usable. */
export function readLocalThreadList(answer: unknown): ThreadRecord[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((value) => {
    if (!isPlainRecord(value) || typeof value.id !== "string" || value.id.trim() === "") return [];
    if (value.modelProvider !== "claude" && value.modelProvider !== "cursor") return [];
    const record = normalizeThreadRecord(value);
    return record ? [record] : [];
  });
}

export class ThreadsModel {
  #state: ThreadsState;
  #listeners = new Set<(state: ThreadsState, previous: ThreadsState) => void>();
  #storage: ThreadsStorage;
  #codex: CodexThreads;
  #hooks: ThreadHooks;
  #now: () => number;
  #listSequence = 0;
  #removing = new Set<string>();
  /** The thread last open in each workspace (by normalised path), shown again when it is selected. */
  #lastOpen = new Map<string, string>();
  /** Saved conversations being read into the store, by thread (an open's read among them). */
  #localReads = new Map<string, Promise<boolean>>();
  #openSequence = 0;

  constructor(private readonly deps: ThreadsDeps) {
    this.#storage = deps.storage ?? { read: readStoredValue, write: writeStoredValue, flush: flushStoredKeys };
    this.#codex = deps.codex ?? codexUnavailable;
    this.#hooks = { ...noThreadHooks, ...deps.hooks };
    this.#now = deps.now ?? Date.now;
    const read = <T>(key: string, fallback: T) => this.#storage.read<T>(key, fallback);
    const projects = readProjects(read<unknown>("zelk.projects", []), this.#hooks.acceptsDefaultModel);
    const storedMode = read<unknown>("zelk.workspaceMode", null);
    const workspaceMode: WorkspaceMode = storedMode === "project" || storedMode === "chat" ? storedMode : projects.length > 0 ? "project" : "chat";
    this.#state = {
      projects,
      workspaceMode,
      chat: this.#knownChat(),
      selectedProjectId: projects[0]?.id ?? null,
      known: readKnownThreads(read<unknown>("zelk.knownThreads", {})),
      bindings: readStringMap(read<unknown>("zelk.threadProjects", {})),
      models: readStringMap(read<unknown>("zelk.threadModels", {})),
      reasoning: readThreadReasoning(read<unknown>("zelk.threadReasoning", {})),
      pinned: [...new Set(readStringList(read<unknown>("zelk.pinnedThreads", [])))],
      archived: readArchivedThreads(read<unknown>("zelk.archivedThreads", [])),
      pinnedWorkspacesCollapsed: read<unknown>("zelk.pinnedWorkspacesCollapsed", false) === true,
      paneSizes: clampPaneSizes(read<unknown>("zelk.paneSizes", null)),
      sidebarSplitRatio: clampSplitRatio(read<unknown>("zelk.sidebarSplitRatio", null), undefined),
      list: { workspacePath: null, threads: [], loading: false, indexComplete: false, error: null },
      kind: "main",
      search: { query: "", contentMatches: new Map(), searching: false, notice: null },
      openThreadId: null,
      status: null,
      error: null,
    };
  }

  getState = (): ThreadsState => this.#state;

  subscribe = (listener: (state: ThreadsState, previous: ThreadsState) => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };

  #set(patch: Partial<ThreadsState>): void {
    const previous = this.#state;
    this.#state = { ...previous, ...patch };
    for (const listener of [...this.#listeners]) listener(this.#state, previous);
  }

  /** The chat workspace when the page already had its folder's answer (see chatFolder.ts). */
  #knownChat(): Workspace | null {
    if (this.deps.normalChatWorkspace) return null;
    const path = knownChatFolder();
    return path === null ? null : chatWorkspace(path);
  }

  /** Fetches the chat workspace's folder once. */
  async start(): Promise<void> {
    if (this.#state.chat) return;
    const path = await (this.deps.normalChatWorkspace ?? chatFolder)();
    this.#set({ chat: chatWorkspace(path) });
  }

  selectedWorkspace(): Workspace | null {
    const state = this.#state;
    if (state.workspaceMode === "chat") return state.chat;
    return state.projects.find((project) => project.id === state.selectedProjectId) ?? null;
  }

  // ----- thread records -----

  #writeKnown(known: Map<string, ThreadRecord>): void {
    const capped = capThreadRecords(known);
    this.#set({ known: capped });
    this.#storage.write("zelk.knownThreads", knownThreadsToStored(capped));
  }

  /**
   * Adds or replaces a thread record. A thread already listed shows the change at once (its new
   * prompt, name or time), not only after the next listing.
   */
  rememberThread(record: ThreadRecord): void {
    const normalized = normalizeThreadRecord(record);
    if (!normalized) return;
    const { list } = this.#state;
    if (list.threads.some((listed) => listed.id === normalized.id)) {
      const threads = list.threads.map((listed) => (listed.id === normalized.id ? { ...listed, ...normalized } : listed));
      this.#set({ list: { ...list, threads } });
    }
    const known = new Map(this.#state.known);
    known.set(normalized.id, normalized);
    this.#writeKnown(known);
  }

  rememberThreads(records: readonly ThreadRecord[]): void {
    if (records.length === 0) return;
    const known = new Map(this.#state.known);
    for (const record of records) {
      const normalized = normalizeThreadRecord(record);
      if (!normalized) continue;
      const before = known.get(normalized.id);
      // A name the user gave wins over the one a listing brings back.
      const kept = before && before.name !== null && isLocalProvider(normalized.modelProvider) && before.name !== normalized.name ? { ...normalized, name: before.name } : normalized;
      // A listing read before the transcript was saved again does not know the session began yet.
      known.set(normalized.id, before?.claudeSessionStarted === true && kept.claudeSessionStarted !== true ? { ...kept, claudeSessionStarted: true } : kept);
    }
    this.#writeKnown(known);
  }

  forgetThread(threadId: string): void {
    if (!this.#state.known.has(threadId)) return;
    const known = new Map(this.#state.known);
    known.delete(threadId);
    this.#writeKnown(known);
  }

  /** Binds a thread to a workspace folder; stored only when it changes. */
  bindThread(threadId: string, workspacePath: string): void {
    if (this.#state.bindings.get(threadId) === workspacePath) return;
    const bindings = new Map(this.#state.bindings);
    bindings.set(threadId, workspacePath);
    this.#set({ bindings });
    this.#storage.write("zelk.threadProjects", mapToStored(bindings));
  }

  setThreadModel(threadId: string, model: string): void {
    const models = new Map(this.#state.models);
    models.set(threadId, model);
    this.#set({ models });
    this.#storage.write("zelk.threadModels", mapToStored(models));
  }

  setThreadReasoning(threadId: string, reasoning: ThreadReasoning): void {
    const map = new Map(this.#state.reasoning);
    map.set(threadId, reasoning);
    this.#set({ reasoning: map });
    this.#storage.write("zelk.threadReasoning", mapToStored(map));
  }

  /** Adds the hooks of models made after this one (the shell's worktrees and checkpoints). */
  addHooks(hooks: Partial<ThreadHooks>): void {
    this.#hooks = { ...this.#hooks, ...hooks };
  }

  /** Where a thread's work runs: its active worktree, else the workspace folder. */
  executionFolder(threadId: string, workspacePath: string): string {
    return this.#hooks.worktreePath(threadId) ?? workspacePath;
  }

  togglePin(threadId: string): void {
    const pinned = this.#state.pinned.includes(threadId) ? this.#state.pinned.filter((id) => id !== threadId) : [...this.#state.pinned, threadId];
    this.#set({ pinned });
    this.#storage.write("zelk.pinnedThreads", pinned);
  }

  // ----- the thread list -----

  setKind(kind: ThreadKind): void {
    this.#set({ kind });
  }

  /**
   * The listed threads of one kind that match the search, pinned first. A thread the app
   * manages as a child is shown without its provider's sub-agent fields, so it shows once.
   */
  visibleThreads(kind: ThreadKind = this.#state.kind): ThreadRecord[] {
    const managed = this.#hooks.managedChildren();
    const { query, contentMatches } = this.#state.search;
    const titleOf = (id: string | undefined) => {
      const parent = id ? this.#state.known.get(id) : undefined;
      return parent ? [parent.name ?? "", parent.preview] : [];
    };
    const shown = this.#state.list.threads
      .filter((record) => threadKind(record, { managedChildren: managed }) === kind)
      .filter((record) => contentMatches.has(record.id) || matchesQuery(record, query, kind === "subagents" ? titleOf(record.parentThreadId) : []))
      .map((record) => (managed.has(record.id) ? stripSubagentOrigin(record) : record));
    return orderThreads(shown, this.#state.pinned);
  }

  counts(): Record<ThreadKind, number> {
    return kindCounts(this.#state.list.threads, { managedChildren: this.#hooks.managedChildren() });
  }

  #localIds(): string[] {
    const ids = new Set<string>();
    for (const record of this.#state.known.values()) if (isLocalProvider(record.modelProvider)) ids.add(record.id);
    for (const entry of this.#state.archived) ids.add(entry.id);
    return [...ids];
  }

  async #readLocalThreads(): Promise<ThreadRecord[]> {
    const list = this.deps.localThreadList ?? ((knownThreadIds: string[]) => call("local_transcript_list", { knownThreadIds }));
    const archivedIds = new Set(this.#state.archived.map((entry) => entry.id));
    const listed = readLocalThreadList(await list(this.#localIds())).filter((record) => !archivedIds.has(record.id));
    // A thread's newest prompt and time reach its stored transcript with the next save; a
    // listing read before then brings the older record, and the newer one held here stays.
    return listed.map((record) => {
      const held = this.#state.known.get(record.id);
      return held && isLocalProvider(held.modelProvider) && held.updatedAt > record.updatedAt ? held : record;
    });
  }

  #build(workspacePath: string, given: readonly ThreadRecord[], indexComplete: boolean): ThreadRecord[] {
    return buildThreadList({
      workspacePath,
      given,
      known: this.#state.known,
      bindings: this.#state.bindings,
      indexComplete,
      runtimeDataFolder: this.#codex.dataFolder(),
      nowSeconds: Math.floor(this.#now() / 1000),
    });
  }

  /** Reads the selected workspace's threads: local ones, then the runtime's pages. */
  async loadThreadList(): Promise<void> {
    const workspace = this.selectedWorkspace();
    const sequence = ++this.#listSequence;
    const current = () => sequence === this.#listSequence;
    if (!workspace) {
      this.#set({ list: { workspacePath: null, threads: [], loading: false, indexComplete: false, error: null } });
      return;
    }
    const path = workspace.path;
    const show = (given: readonly ThreadRecord[], indexComplete: boolean, loading: boolean, error: string | null = null) => {
      if (current()) this.#set({ list: { workspacePath: path, threads: this.#build(path, given, indexComplete), loading, indexComplete, error } });
    };
    let local: ThreadRecord[] = [];
    let localError: string | null = null;
    try {
      local = await this.#readLocalThreads();
    } catch (error) {
      localError = errorText(error, "Could not list local conversations.");
    }
    if (!current()) return;
    if (!this.#codex.available()) {
      this.rememberThreads(local);
      show(local, false, false, localError);
      return;
    }
    show(local, false, true, localError);
    const runtime: ThreadRecord[] = [];
    let cursor: string | null = null;
    let complete = false;
    try {
      for (let page = 0; page < THREAD_LIST_PAGES; page += 1) {
        // Without `modelProviders` the runtime lists only its default provider's threads, and
        // OpenRouter and LM Studio conversations would vanish from the list.
        const answer = (await this.#codex.rpc("thread/list", { cwd: path, limit: 100, cursor, modelProviders: [] })) as { data?: unknown; nextCursor?: unknown } | null;
        if (!current()) return;
        for (const value of Array.isArray(answer?.data) ? answer.data : []) {
          const record = normalizeThreadRecord(value);
          if (record) runtime.push(record);
        }
        cursor = typeof answer?.nextCursor === "string" && answer.nextCursor !== "" ? answer.nextCursor : null;
        if (page === 0) show([...local, ...runtime], false, true, localError);
        if (cursor === null) {
          complete = true;
          break;
        }
      }
    } catch (error) {
      show(local, false, false, errorText(error, "Could not list the conversations."));
      return;
    }
    this.#hooks.linkReportedSubagents(runtime);
    this.rememberThreads([...runtime, ...local].filter((record) => samePath(this.#state.bindings.get(record.id) ?? record.cwd, path)));
    show([...local, ...runtime], complete, false, localError);
  }

  #searchTimer: unknown = null;
  #searchSequence = 0;

  /** Name and preview matches at once; content matches 300 ms later. */
  setSearchQuery(query: string): void {
    const sequence = ++this.#searchSequence;
    if (this.#searchTimer !== null) (this.deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>)))(this.#searchTimer);
    this.#searchTimer = null;
    const searching = query.trim() !== "";
    this.#set({ search: { query, contentMatches: new Map(), searching, notice: searching ? SEARCHING_NOTICE : null } });
    if (!searching) return;
    this.#searchTimer = (this.deps.setTimer ?? ((run, ms) => setTimeout(run, ms)))(() => {
      this.#searchTimer = null;
      void this.#searchContent(query, sequence);
    }, SEARCH_DELAY_MS);
  }

  async #searchContent(query: string, sequence: number): Promise<void> {
    const workspace = this.selectedWorkspace();
    if (!workspace) return;
    const current = () => sequence === this.#searchSequence;
    const matches = new Map<string, string>();
    let partial = false;
    let failed = false;
    const eligible = this.#state.list.threads
      .filter((record) => isLocalProvider(record.modelProvider))
      .map((record) => ({ provider: record.modelProvider.toLowerCase() as LocalProvider, threadId: record.id }));
    const local = this.deps.transcripts.searchLocal(query.trim(), eligible).then((answer) => {
      for (const hit of answer.hits) if (!matches.has(hit.threadId)) matches.set(hit.threadId, hit.snippet);
      partial ||= answer.incomplete;
    }, () => void (failed = true));
    const runtime = this.#codex.available() ? this.#searchRuntime(query.trim(), workspace.path, matches).then((complete) => void (partial ||= !complete), () => void (failed = true)) : Promise.resolve();
    await Promise.all([local, runtime]);
    if (!current()) return;
    const notice = failed ? UNAVAILABLE_NOTICE : partial ? PARTIAL_NOTICE : null;
    this.#set({ search: { query, contentMatches: matches, searching: false, notice } });
  }

  /** The runtime's content search, paged; true when it reached its end. */
  async #searchRuntime(query: string, workspacePath: string, matches: Map<string, string>): Promise<boolean> {
    const started = this.#now();
    const seen = new Set<string>();
    let cursor: string | undefined;
    let found = 0;
    for (let page = 0; page < SEARCH_PAGES; page += 1) {
      const answer = (await this.#codex.rpc("thread/search", { searchTerm: query, limit: 50, ...(cursor !== undefined ? { cursor } : {}) })) as { data?: unknown; nextCursor?: unknown } | null;
      if (!isPlainRecord(answer) || !Array.isArray(answer.data)) throw new Error("Runtime conversation search returned an invalid page.");
      for (const hit of answer.data) {
        const record = isPlainRecord(hit) ? normalizeThreadRecord(hit.thread) : null;
        if (!record) throw new Error("Runtime conversation search returned an invalid page.");
        if (!samePath(this.#state.bindings.get(record.id) ?? record.cwd, workspacePath) || matches.has(record.id)) continue;
        matches.set(record.id, typeof hit.snippet === "string" ? hit.snippet : "");
        found += 1;
        if (found >= SEARCH_RESULTS) return true;
      }
      const next = typeof answer.nextCursor === "string" && answer.nextCursor !== "" ? answer.nextCursor : null;
      if (next === null || seen.has(next)) return true;
      seen.add(next);
      cursor = next;
      if (this.#now() - started >= SEARCH_TIME_MS) return false;
    }
    return false;
  }

  // ----- workspaces and projects -----

  selectChat(): void {
    this.#select({ workspaceMode: "chat" });
  }

  selectProject(projectId: string): void {
    if (!this.#state.projects.some((project) => project.id === projectId)) return;
    this.#select({ workspaceMode: "project", selectedProjectId: projectId });
  }

  #select(patch: Partial<ThreadsState>): void {
    const modeChanged = patch.workspaceMode !== undefined && patch.workspaceMode !== this.#state.workspaceMode;
    const before = this.selectedWorkspace();
    this.#searchSequence += 1;
    this.#set({ ...patch, kind: "main", search: { query: "", contentMatches: new Map(), searching: false, notice: null } });
    if (modeChanged) this.#storage.write("zelk.workspaceMode", this.#state.workspaceMode);
    const after = this.selectedWorkspace();
    if (!samePath(before?.path, after?.path)) this.#showWorkspace(after);
    void this.loadThreadList();
  }

  /** Another workspace is selected: its last open thread shows again, else its new thread. */
  #showWorkspace(workspace: Workspace | null): void {
    const last = workspace ? this.#lastOpen.get(normalizeWorkspacePath(workspace.path)) : undefined;
    if (last !== undefined && workspace && this.#belongsTo(last, workspace.path)) {
      void this.openThread(last);
      return;
    }
    if (this.#state.openThreadId === null) return;
    this.#set({ openThreadId: null, status: null, error: null });
    this.deps.conversations.setActiveThread(null);
  }

  /** Whether a thread can be shown in a workspace: it is there, belongs to it, and is neither archived nor being removed. */
  #belongsTo(threadId: string, workspacePath: string): boolean {
    if (this.#removing.has(threadId) || this.#state.archived.some((entry) => entry.id === threadId)) return false;
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    return record !== undefined && samePath(this.#workspaceOfThread(threadId) ?? record.cwd, workspacePath);
  }

  /** Keeps the open thread as its workspace's last open one. */
  #rememberOpen(threadId: string): void {
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    const path = this.#workspaceOfThread(threadId) ?? record?.cwd;
    if (path !== undefined) this.#lastOpen.set(normalizeWorkspacePath(path), threadId);
  }

  /** The workspace a thread belongs to: the chat workspace or a project; null when neither is listed. */
  workspaceOfThread(threadId: string): Workspace | null {
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    const path = this.#workspaceOfThread(threadId) ?? record?.cwd;
    if (path === undefined) return null;
    if (this.#state.chat && samePath(this.#state.chat.path, path)) return this.#state.chat;
    return this.#state.projects.find((project) => samePath(project.path, path)) ?? null;
  }

  #writeProjects(projects: Project[]): void {
    this.#set({ projects });
    this.#storage.write("zelk.projects", projects);
  }

  /** Adds the folder as a project (or selects it when already listed) and switches to project mode. */
  async addProject(path?: string): Promise<Project | null> {
    let folder: string | null | undefined = path;
    if (folder === undefined) {
      const chosen = await (this.deps.chooseFolder ?? (async () => {
        const answer = await openDialog({ title: "Choose a project folder", directory: true });
        return Array.isArray(answer) ? answer[0] ?? null : answer;
      }))();
      folder = chosen;
    }
    if (!folder) return null;
    const existing = this.#state.projects.find((project) => samePath(project.path, folder!));
    if (existing) {
      this.selectProject(existing.id);
      return existing;
    }
    const project: Project = { id: (this.deps.randomId ?? (() => crypto.randomUUID()))(), name: lastComponent(folder), path: folder };
    this.#writeProjects([...this.#state.projects, project]);
    this.selectProject(project.id);
    return project;
  }

  toggleProjectPin(projectId: string): void {
    const projects = pinnedFirst(this.#state.projects.map((project) => {
      if (project.id !== projectId) return project;
      if (project.pinned) {
        const { pinned: _pinned, ...rest } = project;
        return rest;
      }
      return { ...project, pinned: true };
    }));
    this.#writeProjects(projects);
  }

  moveProject(projectId: string, target: DropTarget): void {
    this.#writeProjects(reorderProjects(this.#state.projects, projectId, target));
  }

  /** Sets or (with null) removes one of a project's overrides, such as its Run recipe or check command. */
  setProjectOverride(projectId: string, key: "run" | "check", value: Record<string, unknown> | null): boolean {
    let found = false;
    const projects = this.#state.projects.map((project) => {
      if (project.id !== projectId) return project;
      found = true;
      const overrides: Record<string, unknown> = { ...(project.overrides ?? {}) };
      if (value === null) delete overrides[key];
      else overrides[key] = value;
      const { overrides: _old, ...rest } = project;
      return Object.keys(overrides).length > 0 ? { ...rest, overrides } : rest;
    });
    if (found) this.#writeProjects(projects);
    return found;
  }

  /** The project list as the settings window saved it (pins first); the selection stays valid. */
  replaceProjects(projects: Project[]): void {
    const next = pinnedFirst(projects);
    this.#writeProjects(next);
    const selected = this.#state.selectedProjectId;
    if (selected !== null && !next.some((project) => project.id === selected)) {
      if (next.length > 0) this.selectProject(next[0].id);
      else this.selectChat();
    }
  }

  /** Removes a project after asking; its folder stays untouched. */
  removeProject(projectId: string): string | null {
    const project = this.#state.projects.find((candidate) => candidate.id === projectId);
    if (!project) return null;
    const refusal = this.#hooks.projectRemovalRefusal(projectId);
    if (refusal) return refusal;
    if (!this.#confirm(`Remove “${project.name}” from Tavrin Zedi?\n\nIts folder and every file inside it will remain untouched on your computer.`)) return null;
    const projects = this.#state.projects.filter((candidate) => candidate !== project);
    this.#writeProjects(projects);
    this.#hooks.projectRemoved(project);
    if (this.#state.selectedProjectId === projectId || this.#state.workspaceMode === "project") {
      if (projects.length > 0) this.selectProject(projects[0].id);
      else this.selectChat();
    }
    return null;
  }

  openProjectFolder(projectId: string): Promise<unknown> {
    const project = this.#state.projects.find((candidate) => candidate.id === projectId);
    if (!project) return Promise.resolve(null);
    return (this.deps.openFolder ?? ((path: string) => call("open_workspace_folder", { path })))(project.path);
  }

  setPinnedWorkspacesCollapsed(collapsed: boolean): void {
    this.#set({ pinnedWorkspacesCollapsed: collapsed });
    this.#storage.write("zelk.pinnedWorkspacesCollapsed", collapsed);
  }

  setPaneSizes(sizes: Partial<PaneSizes>): void {
    const paneSizes = clampPaneSizes({ ...this.#state.paneSizes, ...sizes });
    this.#set({ paneSizes });
    this.#storage.write("zelk.paneSizes", paneSizes);
  }

  setSidebarSplitRatio(ratio: number, height: number | undefined): void {
    const sidebarSplitRatio = clampSplitRatio(ratio, height);
    this.#set({ sidebarSplitRatio });
    this.#storage.write("zelk.sidebarSplitRatio", sidebarSplitRatio);
  }

  #confirm(message: string): boolean {
    return (this.deps.confirm ?? ((text: string) => window.confirm(text)))(message);
  }

  // ----- opening -----

  #workspaceOfThread(threadId: string): string | undefined {
    return this.#state.bindings.get(threadId) ?? this.#state.known.get(threadId)?.cwd;
  }

  /** Opens a thread of the selected workspace; answers the refusal, or null. */
  async openThread(threadId: string): Promise<string | null> {
    const workspace = this.selectedWorkspace();
    if (this.#removing.has(threadId) || this.#state.archived.some((entry) => entry.id === threadId)) {
      return "That thread is being removed or is archived and cannot be opened here.";
    }
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    if (!workspace || !record || !samePath(this.#workspaceOfThread(threadId) ?? record.cwd, workspace.path)) {
      return "That thread belongs to a different chat or project and cannot be opened here.";
    }
    const conversations = this.deps.conversations;
    // The read is known before the open is told, so that what waits for the saved conversation
    // (a Cursor turn joined again) waits for this one.
    const local = isLocalProvider(record.modelProvider);
    const loading = local ? this.#readLocal(threadId, workspace.path, () => this.#state.openThreadId === threadId) : null;
    loading?.catch(() => undefined);
    // A runtime thread's first page is asked for before the view changes: drawing the thread
    // meanwhile competes with the runtime's read for the processor and makes the answer come
    // later. The view waits for the page, or shows the thread loading once the read is slow.
    const read: { done: boolean; failure?: unknown } = { done: false };
    const reading = local ? null : this.#codex.openThread(threadId, workspace.path).then(
      () => void (read.done = true),
      (failure: unknown) => void Object.assign(read, { done: true, failure }),
    );
    if (reading) {
      const ticket = ++this.#openSequence;
      const shown = this.#state.openThreadId;
      await Promise.race([reading, new Promise<void>((resolve) => (this.deps.setTimer ?? ((run, ms) => setTimeout(run, ms)))(resolve, QUIET_OPEN_MS))]);
      // Another opening, a closed thread or another workspace meanwhile: this opening is over.
      if (ticket !== this.#openSequence || this.#state.openThreadId !== shown || !samePath(this.selectedWorkspace()?.path, workspace.path)) return null;
    }
    this.#set({ openThreadId: threadId, status: "Loading thread", error: null });
    this.#rememberOpen(threadId);
    this.#hooks.resetComposerOverrides(threadId);
    try {
      if (loading) {
        if (!(await loading)) return null;
        if (record.modelProvider.toLowerCase() === "claude") await this.#endAbandonedTurns(threadId);
      } else {
        // A page already read is shown in the same render as the thread itself.
        if (!read.done) await reading;
        if ("failure" in read) throw read.failure;
        if (this.#state.openThreadId !== threadId) return null;
      }
      conversations.setActiveThread(threadId);
      this.#set({ status: null });
    } catch (error) {
      if (this.#state.openThreadId === threadId) this.#set({ status: null, error: errorText(error, "Could not open the thread.") });
    }
    return null;
  }

  /**
   * Reads the first page of a local thread's saved conversation into the store, unless `wanted`
   * no longer holds when it arrives; answers whether it was taken in. One read per thread at a time.
   */
  #readLocal(threadId: string, workspacePath: string | undefined, wanted: () => boolean): Promise<boolean> {
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    const provider = (record?.modelProvider ?? "").toLowerCase() as LocalProvider;
    const reading = (async () => {
      await this.#localReads.get(threadId)?.catch(() => undefined);
      const page = await this.deps.transcripts.readTranscriptPage(provider, threadId, null);
      if (!wanted()) return false;
      if (page?.cursorSessionId) this.#hooks.rememberCursorSession(threadId, page.cursorSessionId);
      this.deps.conversations.hydrateTask(threadId, page?.messages ?? [], page?.activities ?? [], workspacePath,
        { nextCursor: page?.nextCursor ?? null, hasMore: Boolean(page?.nextCursor), loading: false, paginated: true }, undefined, { source: "local" });
      return true;
    })();
    this.#localReads.set(threadId, reading);
    const done = () => {
      if (this.#localReads.get(threadId) === reading) this.#localReads.delete(threadId);
    };
    reading.then(done, done);
    return reading;
  }

  /**
   * The saved conversation of a local thread is in the store before what follows builds on it:
   * a read under way (an open's) is waited for; a thread the store holds nothing of is read
   * now. A thread whose conversation the page already holds is left as it is.
   */
  async ensureLocalTranscript(threadId: string): Promise<void> {
    const reading = this.#localReads.get(threadId);
    if (reading) {
      await reading.catch(() => undefined);
      return;
    }
    const record = this.#state.known.get(threadId);
    if (!record || !isLocalProvider(record.modelProvider) || this.#removing.has(threadId)) return;
    const task = this.deps.conversations.task(threadId);
    if (task && (task.messages.length > 0 || task.activities.length > 0)) return;
    await this.#readLocal(threadId, this.#workspaceOfThread(threadId), () => this.#state.known.has(threadId) && !this.#removing.has(threadId));
  }

  /**
   * A turn the stored history left open and the runtime does not run any more was cut off when
   * the application ended: it ends as interrupted, and that end is saved at once so that it is
   * told only this time.
   */
  async #endAbandonedTurns(threadId: string): Promise<void> {
    const conversations = this.deps.conversations;
    if (!conversations.abandonedTurns(threadId)) return;
    const running = this.deps.claudeTurnRunning ?? ((id: string) => call("claude_turn_active", { threadId: id }));
    try {
      // Unknown is left open: a turn that runs must not be shown as ended.
      if ((await running(threadId)) !== false) return;
    } catch {
      return;
    }
    if (!conversations.endAbandonedTurns(threadId)) return;
    // A failed save keeps the thread's unsaved mark; the next change or the close saves it.
    await this.#hooks.flushTranscript(threadId).catch(() => undefined);
  }

  /** Shows a thread this page just made, whose conversation is already in the store. */
  showThread(threadId: string): void {
    this.#set({ openThreadId: threadId, status: null, error: null });
    this.#rememberOpen(threadId);
    this.deps.conversations.setActiveThread(threadId);
  }

  /** Leaves the open thread, so the workspace's new-thread composer shows (also when it is selected again). */
  closeThread(): void {
    const open = this.#state.openThreadId;
    if (open === null) return;
    for (const [path, threadId] of this.#lastOpen) if (threadId === open) this.#lastOpen.delete(path);
    this.#set({ openThreadId: null, status: null, error: null });
    this.deps.conversations.setActiveThread(null);
  }

  /** Opens the parent conversation of a sub-agent thread, or explains where it is. */
  async openParent(childId: string): Promise<string | null> {
    const child = this.#state.known.get(childId);
    const parentId = child?.parentThreadId;
    const parent = parentId ? this.#state.known.get(parentId) : undefined;
    const archived = parentId ? this.#state.archived.find((entry) => entry.id === parentId) : undefined;
    const title = parent ? threadTitle(parent, "") : archived?.label ?? "";
    const subject = title ? `The parent conversation “${title}”` : "The parent conversation";
    const workspace = this.selectedWorkspace();
    const placeOf = (path: string) => {
      if (this.#state.chat && samePath(path, this.#state.chat.path)) return "Chats";
      const project = this.#state.projects.find((candidate) => samePath(candidate.path, path));
      return project ? `the project “${project.name}”` : "a different chat or project";
    };
    if (archived) {
      if (workspace && samePath(archived.path, workspace.path)) return `${subject} is archived. Restore it from Archived to open it.`;
      return `${subject} is archived in ${placeOf(archived.path)}. Restore it there to open it.`;
    }
    if (!parent || !parentId) {
      return "The parent conversation is no longer available. It may have been deleted, or it is no longer in Tavrin Zedi’s remembered thread list.";
    }
    const parentPath = this.#workspaceOfThread(parentId) ?? parent.cwd;
    if (!workspace || !samePath(parentPath, workspace.path)) {
      return `${subject} is in ${placeOf(parentPath)}, not this ${this.#state.workspaceMode === "project" ? "project" : "workspace"}. Open it from there.`;
    }
    this.setKind(threadKind(parent, { managedChildren: this.#hooks.managedChildren() }));
    return this.openThread(parentId);
  }

  /** Renames a thread where it lives: the local transcript store or the Codex runtime. */
  async renameThread(threadId: string, name: string): Promise<string | null> {
    const record = this.#state.known.get(threadId);
    if (!record) return null;
    try {
      if (isLocalProvider(record.modelProvider)) await this.deps.transcripts.renameTranscript(record.modelProvider.toLowerCase() as LocalProvider, threadId, name);
      else await this.#codex.rpc("thread/name/set", { threadId, name });
    } catch (error) {
      return errorText(error, "Could not rename the thread.");
    }
    const current = this.#state.known.get(threadId);
    if (current) this.rememberThread({ ...current, name });
    return null;
  }

  /**
   * Compacts a thread's context now. Claude and Cursor manage their own; a Codex thread asks its
   * app server, and the answer is the status to show. Failures and refusals are not ok.
   */
  async compactThread(threadId: string): Promise<{ ok: boolean; text: string }> {
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    if (!record) return { ok: false, text: "That thread is no longer available." };
    if (isLocalProvider(record.modelProvider)) {
      const provider = record.modelProvider.toLowerCase() === "cursor" ? "Cursor" : "Claude";
      return { ok: false, text: `${provider} manages its own context compaction. Tavrin Zedi’s manual compact action is available for OpenAI, OpenRouter, and LM Studio threads.` };
    }
    try {
      try {
        await this.#codex.rpc("thread/compact/start", { threadId });
      } catch (error) {
        // A thread the app server has not loaded since it started is resumed, then compacted.
        if (!/thread not (found|loaded)/i.test(errorText(error, ""))) throw error;
        await this.#codex.rpc("thread/resume", { threadId, excludeTurns: true });
        await this.#codex.rpc("thread/compact/start", { threadId });
      }
      return { ok: true, text: "Working" };
    } catch (error) {
      return { ok: false, text: errorText(error, "Could not compact the thread.") };
    }
  }

  /** Reads the next older page of a thread (its local transcript, or the Codex runtime's history) into the conversation store. */
  async loadOlderHistory(threadId: string): Promise<string | null> {
    const record = this.#state.known.get(threadId);
    const conversations = this.deps.conversations;
    const history = conversations.task(threadId)?.history;
    if (!record || !history?.hasMore || history.nextCursor === null || history.loading) return null;
    if (!isLocalProvider(record.modelProvider)) return this.#loadOlderCodexHistory(threadId, history.nextCursor);
    conversations.setHistory(threadId, { loading: true });
    try {
      const task = conversations.task(threadId)!;
      const held = new Set([...task.messages, ...task.activities].map((item) => item.id));
      const page = await this.deps.transcripts.readOlderPage(record.modelProvider.toLowerCase() as LocalProvider, threadId, history.nextCursor, (id) => held.has(id));
      conversations.prependHistory(threadId, page.messages ?? [], page.activities ?? [], { nextCursor: page.nextCursor, hasMore: page.nextCursor !== null, loading: false });
      return null;
    } catch (error) {
      conversations.setHistory(threadId, { loading: false });
      return errorText(error, "Could not load older messages.");
    }
  }

  async #loadOlderCodexHistory(threadId: string, cursor: string): Promise<string | null> {
    const conversations = this.deps.conversations;
    if (!this.#codex.readOlderPage) return null;
    conversations.setHistory(threadId, { loading: true });
    try {
      const page = await this.#codex.readOlderPage(threadId, cursor);
      conversations.prependHistory(threadId, page.messages, page.activities, {
        nextCursor: page.nextCursor, hasMore: page.nextCursor !== null, loading: false, ...(page.whole ? { paginated: false } : {}),
      });
      return null;
    } catch (error) {
      conversations.setHistory(threadId, { loading: false });
      return errorText(error, "Could not load older messages.");
    }
  }

  /** Exports a thread as Markdown to a file the user chooses; null when the dialog was cancelled. */
  exportThread(threadId: string, deps?: ExportDeps): Promise<{ ok: boolean; message: string } | null> {
    const record = this.#state.known.get(threadId);
    const task = this.deps.conversations.task(threadId);
    if (!record || !task) return exportConversation(null, deps);
    const local = isLocalProvider(record.modelProvider);
    const provider = record.modelProvider.toLowerCase() as LocalProvider;
    return exportConversation({
      record,
      messages: task.messages,
      activities: task.activities,
      hasOlderHistory: task.history.hasMore,
      readWholeHistory: async () => {
        if (!local) return this.#codex.readWholeThread(threadId);
        const value = await this.deps.transcripts.readFullTranscript(provider, threadId);
        return value ? { messages: value.messages ?? [], activities: value.activities ?? [] } : null;
      },
      missingHistoryText: local ? "The complete local transcript is no longer available" : "This conversation is no longer available to export",
    }, deps);
  }

  // ----- archive, restore, delete -----

  #archiveRefusal(threadId: string, automatic: boolean): string | null {
    const conversations = this.deps.conversations.getState();
    if (conversations.workflowOwners.has(threadId)) return "Finish or stop this workflow before archiving its thread.";
    if (isWorking(conversations.statuses.get(threadId))) return "Finish or stop this thread before archiving it.";
    const fromHooks = this.#hooks.archiveRefusal(threadId, automatic);
    if (fromHooks) return fromHooks;
    if (automatic) {
      const task = conversations.tasks.get(threadId);
      if ((task?.approvals.length ?? 0) > 0) return "Respond to this thread’s pending questions or approvals before archiving it.";
      if ((task?.queuedTurns.length ?? 0) > 0) return "Send or remove this thread’s queued messages before archiving it.";
    }
    return null;
  }

  /** Archives one thread; answers the refusal or failure to show, or null. */
  async archiveThread(threadId: string, options: { automatic?: boolean } = {}): Promise<string | null> {
    const automatic = options.automatic ?? false;
    const refusal = this.#archiveRefusal(threadId, automatic);
    if (refusal) return refusal;
    const record = this.#state.known.get(threadId) ?? this.#state.list.threads.find((candidate) => candidate.id === threadId);
    if (!record) return null;
    this.#hooks.cancelTitleGeneration(threadId);
    if (isLocalProvider(record.modelProvider) && this.deps.conversations.task(threadId)?.transcriptDirty) {
      try {
        await this.#hooks.flushTranscript(threadId);
      } catch (error) {
        return errorText(error, "The conversation could not be saved before archiving.");
      }
    }
    const again = this.#archiveRefusal(threadId, automatic);
    if (again) return again;
    if (!isLocalProvider(record.modelProvider)) {
      try {
        await this.#codex.rpc("thread/archive", { threadId });
      } catch (error) {
        return errorText(error, "Could not archive the thread.");
      }
    }
    const title = threadTitle(record);
    const entry: ArchivedThread = {
      id: threadId,
      label: title,
      path: this.#workspaceOfThread(threadId) ?? record.cwd,
      archivedAt: this.#now(),
      provider: providerFamily(record.modelProvider),
    };
    const archived = [entry, ...this.#state.archived.filter((candidate) => candidate.id !== threadId)];
    this.#set({ archived });
    this.#storage.write("zelk.archivedThreads", archived);
    const cleanup = await this.#hooks.retireSubagents(threadId);
    this.forgetThread(threadId);
    this.#set({ list: { ...this.#state.list, threads: this.#state.list.threads.filter((candidate) => candidate.id !== threadId) } });
    if (this.#state.openThreadId === threadId) {
      this.#set({ openThreadId: null });
      this.deps.conversations.setActiveThread(null);
    }
    return cleanup.length > 0 ? `Archived “${title}”, but some sub-agent cleanup did not finish: ${cleanup.join("; ")}` : null;
  }

  /** Archives every idle thread of one kind in the selected workspace, after asking. */
  async archiveAll(kind: ThreadKind): Promise<string | null> {
    const workspace = this.selectedWorkspace();
    if (!workspace) return null;
    const label = kind === "main" ? "main" : "sub-agent";
    const threads = this.visibleThreads(kind);
    const statuses = this.deps.conversations.getState().statuses;
    const idle = threads.filter((record) => !isWorking(statuses.get(record.id)) && !this.deps.conversations.getState().workflowOwners.has(record.id));
    const active = threads.length - idle.length;
    if (idle.length === 0) return `Stop the active ${label} ${plural(active, "thread", "threads")} before archiving this inbox.`;
    let question = `Archive all ${idle.length} idle ${label} ${plural(idle.length, "thread", "threads")} in “${workspace.name}”?\n\nThey move to the Archived list, where they can be restored or permanently deleted.`;
    if (active > 0) question += `\n\n${active} active ${plural(active, "thread", "threads")} will remain in the inbox.`;
    if (!this.#confirm(question)) return null;
    let archived = 0;
    let failed = 0;
    for (const record of idle) {
      const outcome = await this.archiveThread(record.id);
      if (outcome === null || outcome.startsWith("Archived “")) archived += 1;
      else failed += 1;
    }
    const lines = [`Archived ${archived} ${label} ${plural(archived, "thread", "threads")}${active > 0 ? ` · ${active} active skipped` : ""}`];
    if (failed > 0) lines.push(`${failed} ${label} ${plural(failed, "thread", "threads")} could not be archived. Try ${plural(failed, "it", "them")} individually for details.`);
    return lines.join("\n");
  }

  /** Brings an archived thread back and reloads the list. */
  async restoreThread(threadId: string): Promise<string | null> {
    const entry = this.#state.archived.find((candidate) => candidate.id === threadId);
    if (!entry) return null;
    try {
      if (entry.provider === "openai") {
        await this.#codex.rpc("thread/unarchive", { threadId });
      } else {
        const value = await this.deps.transcripts.readFullTranscript(entry.provider, threadId);
        if (value) {
          const record = normalizeThreadRecord(value.thread);
          if (record) this.rememberThread(record);
          if (entry.provider === "cursor" && value.cursorSessionId) this.#hooks.rememberCursorSession(threadId, value.cursorSessionId);
        }
      }
    } catch (error) {
      return errorText(error, "Could not restore the thread.");
    }
    const archived = this.#state.archived.filter((candidate) => candidate.id !== threadId);
    this.#set({ archived });
    this.#storage.write("zelk.archivedThreads", archived);
    await this.loadThreadList();
    return null;
  }

  #deleteRefusal(threadId: string, title: string): string | null {
    const fromHooks = this.#hooks.deleteRefusal(threadId);
    if (fromHooks) return fromHooks;
    if (isWorking(this.deps.conversations.getState().statuses.get(threadId))) {
      return `Stop “${title}” before deleting it so no model process continues working after the conversation is removed.`;
    }
    return null;
  }

  async #deleteOne(threadId: string, provider: "openai" | "claude" | "cursor"): Promise<void> {
    this.#removing.add(threadId);
    try {
      if (provider === "openai") await this.#codex.rpc("thread/delete", { threadId });
      else await this.deps.transcripts.deleteTranscript(provider, threadId);
      this.#forgetEverything(threadId);
    } finally {
      this.#removing.delete(threadId);
    }
  }

  #forgetEverything(threadId: string): void {
    this.forgetThread(threadId);
    const state = this.#state;
    const drop = <T>(map: ReadonlyMap<string, T>, key: string) => {
      const next = new Map(map);
      next.delete(threadId);
      this.#storage.write(key, mapToStored(next));
      return next;
    };
    const patch: Partial<ThreadsState> = {};
    if (state.archived.some((entry) => entry.id === threadId)) {
      patch.archived = state.archived.filter((entry) => entry.id !== threadId);
      this.#storage.write("zelk.archivedThreads", patch.archived);
    }
    if (state.pinned.includes(threadId)) {
      patch.pinned = state.pinned.filter((id) => id !== threadId);
      this.#storage.write("zelk.pinnedThreads", patch.pinned);
    }
    if (state.models.has(threadId)) patch.models = drop(state.models, "zelk.threadModels");
    if (state.reasoning.has(threadId)) patch.reasoning = drop(state.reasoning, "zelk.threadReasoning");
    if (state.bindings.has(threadId)) patch.bindings = drop(state.bindings, "zelk.threadProjects");
    patch.list = { ...state.list, threads: state.list.threads.filter((record) => record.id !== threadId) };
    if (state.openThreadId === threadId) patch.openThreadId = null;
    this.#set(patch);
    this.#hooks.forgetThread(threadId);
    this.deps.conversations.removeTask(threadId);
  }

  /** Deletes a thread for good, after asking. */
  /**
   * Deletes a thread for good after asking; `ask: false` is for the page's own cleanup of a
   * thread nobody used (a sub-agent whose start never reached its provider).
   */
  async deleteThreadForever(threadId: string, options: { ask?: boolean } = {}): Promise<string | null> {
    const record = this.#state.known.get(threadId);
    const archived = this.#state.archived.find((entry) => entry.id === threadId);
    const provider = archived?.provider ?? (record ? providerFamily(record.modelProvider) : null);
    if (!provider) return null;
    const title = record ? threadTitle(record) : archived!.label || "Untitled thread";
    const refusal = this.#deleteRefusal(threadId, title);
    if (refusal) return refusal;
    const from = provider === "openai" ? "the Codex runtime" : "Tavrin Zedi";
    if (options.ask !== false && !this.#confirm(`Permanently delete “${title}”?\n\nThis removes the conversation from ${from} and cannot be undone.`)) return null;
    try {
      await this.#deleteOne(threadId, provider);
    } catch (error) {
      return errorText(error, "Could not delete the thread.");
    }
    return null;
  }

  /** Deletes every archived thread of one kind in the selected workspace, after asking. */
  async deleteAllArchived(kind: ThreadKind): Promise<string | null> {
    const workspace = this.selectedWorkspace();
    if (!workspace) return null;
    const label = kind === "main" ? "main" : "sub-agent";
    const managed = this.#hooks.managedChildren();
    const entries = this.#state.archived.filter((entry) => {
      if (!samePath(entry.path, workspace.path)) return false;
      const record = this.#state.known.get(entry.id);
      const entryKind = record ? threadKind(record, { managedChildren: managed }) : managed.has(entry.id) ? "subagents" : "main";
      return entryKind === kind;
    });
    if (entries.length === 0) return null;
    if (!this.#confirm(`Permanently delete all ${entries.length} archived ${label} ${plural(entries.length, "thread", "threads")} in “${workspace.name}”?\n\nEvery conversation in this Archived section will be removed. This cannot be undone.`)) return null;
    let deleted = 0;
    let failed = 0;
    for (const entry of entries) {
      if (this.#deleteRefusal(entry.id, entry.label)) {
        failed += 1;
        continue;
      }
      try {
        await this.#deleteOne(entry.id, entry.provider);
        deleted += 1;
      } catch {
        failed += 1;
      }
    }
    const lines = [`Deleted ${deleted} archived ${label} ${plural(deleted, "thread", "threads")}`];
    if (failed > 0) lines.push(`${failed} archived ${label} ${plural(failed, "thread", "threads")} could not be deleted. Try ${plural(failed, "it", "them")} individually for details.`);
    return lines.join("\n");
  }

  // ----- transcripts of local threads -----

  /** The transcript value of a Claude or Cursor thread as it stands; null for other threads. */
  transcriptValue(threadId: string): { provider: LocalProvider; value: TranscriptValue } | null {
    const record = this.#state.known.get(threadId);
    const task = this.deps.conversations.task(threadId);
    if (!record || !task || !isLocalProvider(record.modelProvider)) return null;
    const provider = record.modelProvider.toLowerCase() as LocalProvider;
    const value: TranscriptValue = {
      thread: record,
      messages: task.messages.map((message) => (message.streaming ? { ...message, streaming: false } : message)),
      activities: task.activities,
    };
    if (provider === "cursor") value.cursorSessionId = this.#hooks.cursorSessionId(threadId) ?? "";
    return { provider, value };
  }

  /**
   * Commits the thread's record (with its workspace and choices) and then its transcript as
   * they stand in the core's store; rejects with the reason when either could not be.
   */
  async persistThread(threadId: string): Promise<void> {
    await this.#storage.flush?.(THREAD_RECORD_KEYS);
    // A Codex thread's history is kept by its runtime; the page keeps its record only.
    const record = this.#state.known.get(threadId);
    if (record && !isLocalProvider(record.modelProvider)) return;
    await this.#hooks.flushTranscript(threadId);
  }

  /** The save function of the transcript scheduler. */
  async saveTranscript(threadId: string): Promise<boolean> {
    const record = this.#state.known.get(threadId);
    if (!record || this.#removing.has(threadId)) return false;
    const provider = record.modelProvider.toLowerCase();
    if ((provider === "claude" || provider === "cursor") && this.deps.transcripts.isDeleting(provider, threadId)) return false;
    await this.#hooks.beforeTranscriptSave(threadId);
    this.deps.conversations.flushDeltas();
    const built = this.transcriptValue(threadId);
    if (!built) return false;
    await this.deps.transcripts.saveTranscript(built.provider, built.value);
    return true;
  }
}
