// The pull-request view's state per scope (the folder and the repository): the filter and the
// search, the listed pull requests, the selected one with its detail. Only the newest request
// of each kind in a scope may change it; the state of at most 64 scopes is kept.
import { humanizeError } from "../../bridge/errors";
import { normalizeWorkspacePath } from "../chat/threadRecords";

export type PrFilter = "open" | "merged" | "closed" | "all";
export const FILTERS: { id: PrFilter; label: string }[] = [
  { id: "open", label: "Open" },
  { id: "merged", label: "Merged" },
  { id: "closed", label: "Closed" },
  { id: "all", label: "All" },
];
export const SEARCH_PLACEHOLDER = "Search titles, author:login, label:bug…";
export const STALE_MS = 60_000;
export const MAX_SCOPES = 64;

export interface PrCheck {
  name: string;
  state: string;
  url: string;
}

export interface PullRequestRow {
  repository: string;
  number: number;
  url: string;
  title: string;
  state: string;
  isDraft: boolean;
  headRefName: string;
  baseRefName: string;
  updatedAt: string;
  authorLogin: string | null;
}

export interface PullRequestDetail extends PullRequestRow {
  body: string;
  headOid: string;
  mergeable: string;
  mergeStateStatus: string;
  reviewDecision: string;
  checks: PrCheck[];
  canMerge: boolean;
  autoMergeAllowed: boolean;
  mergeMethods: string[];
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const record = (value: unknown): Record<string, unknown> => (value && typeof value === "object" ? (value as Record<string, unknown>) : {});

export function readRow(value: unknown): PullRequestRow {
  const row = record(value);
  return {
    repository: text(row.repository),
    number: typeof row.number === "number" ? row.number : 0,
    url: text(row.url),
    title: text(row.title),
    state: text(row.state),
    isDraft: row.isDraft === true,
    headRefName: text(row.headRefName),
    baseRefName: text(row.baseRefName),
    updatedAt: text(row.updatedAt),
    authorLogin: typeof row.authorLogin === "string" ? row.authorLogin : null,
  };
}

export function readDetail(value: unknown): PullRequestDetail {
  const detail = record(value);
  const checks = Array.isArray(detail.checks) ? detail.checks.map((check) => ({ name: text(record(check).name), state: text(record(check).state), url: text(record(check).url) })) : [];
  return {
    ...readRow(value),
    body: text(detail.body),
    headOid: text(detail.headOid),
    mergeable: text(detail.mergeable),
    mergeStateStatus: text(detail.mergeStateStatus),
    reviewDecision: text(detail.reviewDecision),
    checks,
    canMerge: detail.canMerge === true,
    autoMergeAllowed: detail.autoMergeAllowed === true,
    mergeMethods: Array.isArray(detail.mergeMethods) ? detail.mergeMethods.filter((method): method is string => typeof method === "string") : [],
  };
}

export const NO_LIST = "GitHub returned no pull request list.";
export const DIFFERENT_PR = "GitHub returned a different pull request. Refresh its status before trying again.";
export const NOT_READ_AGAIN = "This pull request could not be read again.";
export const LAST_DETAILS = "Showing the last details read.";

/** How a row names its state, or null for an open, ready one. */
export function stateLabel(row: Pick<PullRequestRow, "state" | "isDraft">): string | null {
  if (row.state === "MERGED") return "Merged";
  if (row.state === "CLOSED") return "Closed without merging";
  if (row.isDraft) return "Draft";
  return null;
}

const MERGE_STATES: Record<string, string> = {
  CLEAN: "Ready to merge",
  HAS_HOOKS: "Ready to merge",
  UNSTABLE: "Mergeable, some checks not passing",
  BLOCKED: "Blocked by branch rules",
  BEHIND: "Behind its base branch",
  DIRTY: "Has conflicts",
  DRAFT: "Draft",
};
export const mergeStateLabel = (state: string): string | null => MERGE_STATES[state] ?? null;

export const rowTitle = (row: Pick<PullRequestRow, "repository" | "number">) => `${row.repository.toLowerCase()}#${row.number}`;

export interface PrScopeState {
  query: string;
  appliedQuery: string;
  filter: PrFilter;
  items: PullRequestRow[] | null;
  /** The filter and applied query the items belong to. */
  itemsFor: string;
  listLoading: boolean;
  listError: string;
  listAt: number;
  selected: { repository: string; number: number } | null;
  selectionRevision: number;
  detail: PullRequestDetail | null;
  detailLoading: boolean;
  detailError: string;
  detailAt: number;
  /** The checkout's context, with the folder's branch and head it was read for. */
  context: PrContext | null;
  contextFor: string;
  contextLoading: boolean;
  contextError: string;
  contextAt: number;
  /** The open pull request of the context's branch. */
  branchPr: PullRequestDetail | null;
  busy: boolean;
  operation: string;
  error: string;
  notice: string;
}

export interface PrContext {
  repository: string;
  branch: string;
  headOid: string;
  defaultBranch: string;
  dirty: boolean;
  ahead: number;
  behind: number;
  changedFileCount: number;
  commits: string[];
}

const EMPTY: PrScopeState = {
  query: "", appliedQuery: "", filter: "open", items: null, itemsFor: "", listLoading: false, listError: "", listAt: 0,
  selected: null, selectionRevision: 0, detail: null, detailLoading: false, detailError: "", detailAt: 0,
  context: null, contextFor: "", contextLoading: false, contextError: "", contextAt: 0, branchPr: null, busy: false, operation: "", error: "", notice: "",
};

export const NO_CONTEXT = "Tavrin Zedi could not read this checkout's pull request context.";
export const REPOSITORY_CHANGED = "This project's GitHub repository changed. Refresh the workspace before continuing.";
export const NO_PROJECT = "Open a project first.";
export const SCOPE_CHANGED = "The selected checkout changed. Review its current details before trying again.";
export const NOT_CONNECTED = "Connect your GitHub account before changing a pull request.";
export const WAIT_GIT_OPERATION = "Wait for the current Git operation to finish.";
export const SELECTION_CHANGED = "The selected pull request changed. Review its current details before trying again.";
export const THREAD_WORKFLOW = "Use this conversation's pull request workflow to create its pull request.";
export const REFRESH_BEFORE_CREATE = "Refresh pull request status before creating a pull request.";
export const CHECKOUT_CHANGED = "The checkout changed. Review its current details before creating a pull request.";
export const ISOLATED_BRANCH = "Branch creation is only available in the shared project folder.";
export const REFRESH_BEFORE_BRANCH = "Refresh pull request status before creating a branch.";
export const NEEDS_BRANCH = "A pull request needs its own branch.";
export const NOT_ATTACHED = " It is not attached to any conversation.";
export const MAX_FORMS = 64;

/** What creating for a conversation says: the pull request made, pushed to, or found, and now followed. */
export function attachedNotice(outcome: unknown, number: number): string {
  if (outcome === "existing") return `Attached pull request #${number}.`;
  if (outcome === "updated") return `Pushed the branch and attached existing pull request #${number}.`;
  return `Created and attached pull request #${number}.`;
}

export function readContext(value: unknown): PrContext | null {
  const context = record(value);
  if (typeof context.branch !== "string" || context.branch === "") return null;
  const count = (field: unknown) => (typeof field === "number" && field >= 0 ? field : 0);
  return {
    repository: text(context.repository),
    branch: context.branch,
    headOid: text(context.headOid),
    defaultBranch: text(context.defaultBranch),
    dirty: context.dirty === true,
    ahead: count(context.ahead),
    behind: count(context.behind),
    changedFileCount: count(context.changedFileCount),
    commits: Array.isArray(context.commits) ? context.commits.filter((commit): commit is string => typeof commit === "string") : [],
  };
}

/** A title made of a branch name: its last part, words apart, the first letter a capital. */
export function titleFromBranch(branch: string): string {
  const words = (branch.split("/").pop() ?? branch).replace(/[-_]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : branch;
}

export interface PrForm {
  title: string;
  titleSource: "commit" | "branch";
  body: string;
  base: string;
  draft: boolean;
  commitAll: boolean;
  commitMessage: string;
}

/** What a mutation needs of the page around the view. */
export interface MutationEnv {
  cwd: string;
  projectPath: string;
  repository: string;
  isolated: boolean;
  connected: boolean;
  /** The scope shown now; a mutation started for another is refused. */
  shownScope(): string;
  /** Why Git mutations are refused here now (read only, an operation, agents), or null. */
  blocked(): string | null;
  /** The folder's Git reservation (the folder and the project folder), or null when held. */
  reserve(): (() => void) | null;
  /** Marks the workspace busy; the answer ends it. */
  begin(): () => void;
  /** Tells the application the folder changed. */
  changed(): void;
  /** Whether the thread has a pull-request workflow of its own. */
  threadWorkflow?: boolean;
}

export interface PrCommands {
  list(args: { cwd: string; repository: string; search: string | null; state: PrFilter; limit: number }): Promise<unknown>;
  view(args: { cwd: string; repository: string; number: number }): Promise<unknown>;
  context?(args: { cwd: string }): Promise<unknown>;
  find?(args: { cwd: string; repository: string; branch: string }): Promise<unknown>;
  create?(args: {
    cwd: string; repository: string; head: string; base: string; title: string; body: string; draft: boolean; commitAll: boolean; commitMessage: string | null; expectedHeadOid: string;
  }): Promise<unknown>;
  merge?(args: { cwd: string; repository: string; number: number; method: string; expectedHeadOid: string; auto: boolean }): Promise<unknown>;
  ready?(args: { cwd: string; repository: string; number: number; expectedHeadOid: string }): Promise<unknown>;
  branch?(args: { cwd: string; name: string; expectedHeadOid: string }): Promise<unknown>;
}

export const scopeKey = (cwd: string, repository: string) => `${normalizeWorkspacePath(cwd)}\n${repository.toLowerCase()}`;

export class PullRequestStore {
  #commands: PrCommands;
  #now: () => number;
  #scopes = new Map<string, PrScopeState>();
  #sequences = new Map<string, number>();
  #listeners = new Set<() => void>();

  #placed: (pull: PullRequestDetail) => void;

  /** `placed` hears of every pull request a mutation answered (the conversations following it take its status). */
  constructor(commands: PrCommands, now: () => number, placed: (pull: PullRequestDetail) => void = () => undefined) {
    this.#commands = commands;
    this.#now = now;
    this.#placed = placed;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  view = (cwd: string, repository: string): PrScopeState => this.#scopes.get(scopeKey(cwd, repository)) ?? EMPTY;

  scopes = (): number => this.#scopes.size;

  #update(key: string, patch: Partial<PrScopeState>): void {
    const previous = this.#scopes.get(key) ?? EMPTY;
    // The newest scope is kept last; the oldest goes first when there are too many.
    this.#scopes.delete(key);
    this.#scopes.set(key, { ...previous, ...patch });
    while (this.#scopes.size > MAX_SCOPES) this.#scopes.delete(this.#scopes.keys().next().value as string);
    for (const listener of [...this.#listeners]) listener();
  }

  #next(key: string, kind: "list" | "detail" | "context"): () => boolean {
    const name = `${key}\n${kind}`;
    const sequence = (this.#sequences.get(name) ?? 0) + 1;
    this.#sequences.set(name, sequence);
    return () => this.#sequences.get(name) === sequence;
  }

  setQuery(cwd: string, repository: string, query: string): void {
    this.#update(scopeKey(cwd, repository), { query });
  }

  /** Applies the typed search and reloads the list. */
  search(cwd: string, repository: string): Promise<void> {
    const key = scopeKey(cwd, repository);
    this.#update(key, { appliedQuery: this.view(cwd, repository).query.trim() });
    return this.loadList(cwd, repository);
  }

  setFilter(cwd: string, repository: string, filter: PrFilter): Promise<void> {
    const key = scopeKey(cwd, repository);
    this.#update(key, { filter, appliedQuery: this.view(cwd, repository).query.trim() });
    return this.loadList(cwd, repository);
  }

  /** Loads what is missing or older than a minute. */
  async ensure(cwd: string, repository: string): Promise<void> {
    const state = this.view(cwd, repository);
    const now = this.#now();
    const loads: Promise<void>[] = [];
    if (!state.listLoading && (state.items === null || now - state.listAt >= STALE_MS)) loads.push(this.loadList(cwd, repository));
    if (state.selected && !state.detailLoading && (state.detail === null || now - state.detailAt >= STALE_MS)) loads.push(this.loadDetail(cwd, repository));
    await Promise.all(loads);
  }

  /** "Refresh pull requests": the context, the list and the selected detail again. */
  async refresh(cwd: string, repository: string): Promise<void> {
    await Promise.all([this.loadContext(cwd, repository), this.loadList(cwd, repository), this.view(cwd, repository).selected ? this.loadDetail(cwd, repository) : Promise.resolve()]);
  }

  async loadList(cwd: string, repository: string): Promise<void> {
    const key = scopeKey(cwd, repository);
    const current = this.#next(key, "list");
    const { filter, appliedQuery } = this.view(cwd, repository);
    this.#update(key, { listLoading: true });
    try {
      const answer = await this.#commands.list({ cwd, repository, search: appliedQuery || null, state: filter, limit: 30 });
      if (!Array.isArray(answer)) throw new Error(NO_LIST);
      if (!current()) return;
      this.#update(key, { items: answer.map(readRow), itemsFor: `${filter}\n${appliedQuery}`, listLoading: false, listError: "", listAt: this.#now() });
    } catch (error) {
      if (current()) this.#update(key, { listLoading: false, listError: humanizeError(error), listAt: this.#now() });
    }
  }

  select(cwd: string, repository: string, number: number): Promise<void> {
    const key = scopeKey(cwd, repository);
    const state = this.view(cwd, repository);
    this.#update(key, { selected: { repository, number }, selectionRevision: state.selectionRevision + 1, detail: state.detail?.number === number ? state.detail : null, detailError: "" });
    return this.loadDetail(cwd, repository);
  }

  async loadDetail(cwd: string, repository: string): Promise<void> {
    const key = scopeKey(cwd, repository);
    const selected = this.view(cwd, repository).selected;
    if (!selected) return;
    const current = this.#next(key, "detail");
    this.#update(key, { detailLoading: true });
    try {
      const detail = readDetail(await this.#commands.view({ cwd, repository: selected.repository, number: selected.number }));
      if (detail.repository.toLowerCase() !== selected.repository.toLowerCase() || detail.number !== selected.number) throw new Error(DIFFERENT_PR);
      if (!current()) return;
      this.#update(key, { detail, detailLoading: false, detailError: "", detailAt: this.#now() });
    } catch (error) {
      if (current()) this.#update(key, { detailLoading: false, detailError: humanizeError(error), detailAt: this.#now() });
    }
  }

  #forms = new Map<string, PrForm>();

  /** The checkout the view shows is `branch` at `head` (from the Git workspace); a context of another is treated as unknown. */
  contextFresh(cwd: string, repository: string, branch: string | null, head: string | null): PrContext | null {
    const state = this.view(cwd, repository);
    if (!state.context) return null;
    if (branch !== null && head !== null && (state.context.branch !== branch || state.context.headOid !== head)) return null;
    return state.context;
  }

  /** Reads the context when it is missing, older than a minute, or of another branch or head. */
  async ensureContext(cwd: string, repository: string, branch: string | null, head: string | null): Promise<void> {
    const state = this.view(cwd, repository);
    if (state.contextLoading) return;
    const stale = state.context === null || this.#now() - state.contextAt >= STALE_MS || this.contextFresh(cwd, repository, branch, head) === null;
    if (stale && !(state.contextError && state.contextFor === `${branch}\n${head}` && this.#now() - state.contextAt < STALE_MS)) await this.loadContext(cwd, repository, branch, head);
  }

  async loadContext(cwd: string, repository: string, branch: string | null = null, head: string | null = null): Promise<void> {
    if (!this.#commands.context) return;
    const key = scopeKey(cwd, repository);
    const current = this.#next(key, "context");
    this.#update(key, { contextLoading: true });
    try {
      const context = readContext(await this.#commands.context({ cwd }));
      if (!context) throw new Error(NO_CONTEXT);
      if (!current()) return;
      if (context.repository.toLowerCase() !== repository.toLowerCase()) {
        this.#update(key, { context: null, contextLoading: false, contextError: REPOSITORY_CHANGED, contextAt: this.#now(), contextFor: `${branch}\n${head}` });
        return;
      }
      this.#update(key, { context, contextLoading: false, contextError: "", contextAt: this.#now(), contextFor: `${branch}\n${head}` });
      await this.#loadBranchPr(cwd, repository, context);
    } catch (error) {
      if (current()) this.#update(key, { contextLoading: false, contextError: humanizeError(error), contextAt: this.#now(), contextFor: `${branch}\n${head}` });
    }
  }

  async #loadBranchPr(cwd: string, repository: string, context: PrContext): Promise<void> {
    if (!this.#commands.find) return;
    const key = scopeKey(cwd, repository);
    if (context.branch === context.defaultBranch) {
      this.#update(key, { branchPr: null });
      return;
    }
    try {
      const found = await this.#commands.find({ cwd, repository, branch: context.branch });
      if (this.view(cwd, repository).context !== context) return;
      this.#update(key, { branchPr: found ? readDetail(found) : null });
    } catch {
      // The branch's pull request is a hint; the list still shows it.
    }
  }

  #formKey(cwd: string, repository: string, context: PrContext): string {
    return `${scopeKey(cwd, repository)}\n${context.branch}\n${context.headOid}`;
  }

  /** The create form of the checkout, filled when opened: the newest commit subject or the branch as title, the default branch as base. */
  form(cwd: string, repository: string, context: PrContext): PrForm {
    const key = this.#formKey(cwd, repository, context);
    const kept = this.#forms.get(key);
    const form: PrForm = kept ? { ...kept } : { title: "", titleSource: "commit", body: "", base: "", draft: false, commitAll: context.dirty, commitMessage: "" };
    if (form.title.trim() === "") {
      const subject = context.commits[0];
      Object.assign(form, subject ? { title: subject, titleSource: "commit" } : { title: titleFromBranch(context.branch), titleSource: "branch" });
    }
    if (form.base.trim() === "") form.base = context.defaultBranch;
    return form;
  }

  setForm(cwd: string, repository: string, context: PrContext, form: PrForm): void {
    const key = this.#formKey(cwd, repository, context);
    this.#forms.delete(key);
    this.#forms.set(key, form);
    while (this.#forms.size > MAX_FORMS) this.#forms.delete(this.#forms.keys().next().value as string);
    for (const listener of [...this.#listeners]) listener();
  }

  forms = (): number => this.#forms.size;

  /** Step 1 of every mutation: the refusals in their order, then the folder's reservation. */
  #start(env: MutationEnv, scope: string): { release: () => void } | string {
    if (!env.cwd) return NO_PROJECT;
    if (env.shownScope() !== scope) return SCOPE_CHANGED;
    if (!env.connected) return NOT_CONNECTED;
    const blocked = env.blocked();
    if (blocked) return blocked;
    const state = this.#scopes.get(scope);
    if (state?.busy) return WAIT_GIT_OPERATION;
    const release = env.reserve();
    if (!release) return WAIT_GIT_OPERATION;
    const end = env.begin();
    return { release: () => { release(); end(); } };
  }

  /** Runs one mutation of the scope; a refusal or failure is stored as the scope's error. */
  async #mutate(env: MutationEnv, label: string, before: () => string | null, body: () => Promise<{ pull?: unknown; notice: string }>): Promise<boolean> {
    const key = scopeKey(env.cwd, env.repository);
    const refusal = this.#start(env, key);
    if (typeof refusal === "string") {
      this.#update(key, { error: refusal, notice: "" });
      return false;
    }
    const early = before();
    if (early) {
      refusal.release();
      this.#update(key, { error: early, notice: "" });
      return false;
    }
    this.#update(key, { busy: true, operation: label, error: "", notice: "" });
    let ok = false;
    try {
      const { pull, notice } = await body();
      if (pull) this.#place(env.cwd, env.repository, readDetail(pull));
      this.#update(key, { notice });
      ok = true;
    } catch (error) {
      this.#update(key, { error: humanizeError(error) });
    } finally {
      refusal.release();
      this.#update(key, { busy: false, operation: "" });
      env.changed();
      const state = this.view(env.cwd, env.repository);
      await Promise.all([this.loadList(env.cwd, env.repository), this.loadContext(env.cwd, env.repository), state.selected ? this.loadDetail(env.cwd, env.repository) : Promise.resolve()]);
    }
    return ok;
  }

  /** A returned pull request replaces its row (or leaves a list it no longer matches), the detail and the branch's pull request. */
  #place(cwd: string, repository: string, pull: PullRequestDetail): void {
    const key = scopeKey(cwd, repository);
    const state = this.view(cwd, repository);
    const matches = state.filter === "all" || (state.filter === "open" && pull.state === "OPEN") || (state.filter === "merged" && pull.state === "MERGED") || (state.filter === "closed" && pull.state !== "OPEN");
    const items = state.items?.flatMap((row) => (row.number === pull.number ? (matches ? [pull] : []) : [row])) ?? null;
    const patch: Partial<PrScopeState> = { items };
    if (state.selected?.number === pull.number) patch.detail = pull;
    if (pull.state === "OPEN" && state.context && pull.headRefName === state.context.branch) patch.branchPr = pull;
    this.#update(key, patch);
    this.#placed(pull);
  }

  /**
   * Creates the checkout's pull request (or finds its open one). With `attach`, for a conversation
   * that follows what it makes: it hears of the pull request and the notice says it is attached.
   */
  createPullRequest(env: MutationEnv, form: PrForm, attach?: (pull: PullRequestDetail, outcome: unknown) => void): Promise<boolean> {
    const state = this.view(env.cwd, env.repository);
    const context = state.context;
    const shownBranch = context?.branch;
    const shownHead = context?.headOid;
    return this.#mutate(env, "Creating a pull request…", () => {
      if (env.threadWorkflow) return THREAD_WORKFLOW;
      if (!context) return REFRESH_BEFORE_CREATE;
      const now = this.view(env.cwd, env.repository).context;
      if (!now || now.branch !== shownBranch || now.headOid !== shownHead) return CHECKOUT_CHANGED;
      return null;
    }, async () => {
      const ctx = context!;
      const answer = await this.#commands.create!({
        cwd: env.cwd, repository: env.repository, head: ctx.branch, base: form.base.trim(), title: form.title, body: form.body, draft: form.draft,
        commitAll: ctx.dirty && form.commitAll, commitMessage: ctx.dirty && form.commitAll && form.commitMessage.trim() ? form.commitMessage : null, expectedHeadOid: ctx.headOid,
      });
      const pull = readDetail(answer);
      if (pull.repository.toLowerCase() !== env.repository.toLowerCase() || pull.headRefName !== ctx.branch || pull.baseRefName !== form.base.trim()) throw new Error(DIFFERENT_PR);
      const outcome = record(answer).creationOutcome;
      const notice = attach ? attachedNotice(outcome, pull.number)
        : outcome === "existing" ? `Found existing pull request #${pull.number}. Nothing was committed or pushed.${NOT_ATTACHED}`
        : outcome === "updated" ? `Pushed the branch and found existing pull request #${pull.number}.${NOT_ATTACHED}`
        : `Created pull request #${pull.number}.${NOT_ATTACHED}`;
      attach?.(pull, outcome);
      this.#forms.delete(this.#formKey(env.cwd, env.repository, ctx));
      const after = this.view(env.cwd, env.repository);
      if (env.shownScope() === scopeKey(env.cwd, env.repository) && after.selectionRevision === state.selectionRevision) {
        this.#update(scopeKey(env.cwd, env.repository), { selected: { repository: env.repository, number: pull.number }, selectionRevision: after.selectionRevision + 1, detail: pull });
      }
      return { pull: answer, notice };
    });
  }

  /** The selected pull request and its detail must be the one shown, at the head shown. */
  #shownDetail(env: MutationEnv, number: number, head: string): PullRequestDetail | string {
    const state = this.view(env.cwd, env.repository);
    const detail = state.detail;
    if (!state.selected || !detail || state.selected.number !== number || detail.number !== number || detail.headOid !== head) return SELECTION_CHANGED;
    return detail;
  }

  merge(env: MutationEnv, number: number, head: string): Promise<boolean> {
    const shown = this.#shownDetail(env, number, head);
    return this.#mutate(env, `Merging #${number} on GitHub…`, () => (typeof shown === "string" ? shown : null), async () => {
      const detail = shown as PullRequestDetail;
      const automatic = !detail.canMerge && detail.autoMergeAllowed;
      const method = detail.mergeMethods[0] ?? "squash";
      const answer = await this.#commands.merge!({ cwd: env.cwd, repository: env.repository, number, method, expectedHeadOid: head, auto: automatic });
      const pull = readDetail(answer);
      if (pull.repository.toLowerCase() !== env.repository.toLowerCase() || pull.number !== number) throw new Error(DIFFERENT_PR);
      const notice = pull.state === "MERGED" ? `Pull request #${number} merged on GitHub. Your local folder is unchanged.`
        : automatic ? `GitHub will merge pull request #${number} when its requirements pass. Not merged yet.`
        : `Merge requested for pull request #${number}; it remains open.`;
      return { pull: answer, notice };
    });
  }

  markReady(env: MutationEnv, number: number, head: string): Promise<boolean> {
    const shown = this.#shownDetail(env, number, head);
    return this.#mutate(env, `Marking #${number} ready for review…`, () => (typeof shown === "string" ? shown : null), async () => {
      const answer = await this.#commands.ready!({ cwd: env.cwd, repository: env.repository, number, expectedHeadOid: head });
      const pull = readDetail(answer);
      if (pull.repository.toLowerCase() !== env.repository.toLowerCase() || pull.number !== number) throw new Error(DIFFERENT_PR);
      return { pull: answer, notice: `Pull request #${number} is ready for review.` };
    });
  }

  createBranch(env: MutationEnv, name: string): Promise<boolean> {
    const trimmed = name.trim();
    const context = this.view(env.cwd, env.repository).context;
    return this.#mutate(env, `Creating branch ${trimmed}…`, () => {
      if (env.isolated) return ISOLATED_BRANCH;
      if (!context) return REFRESH_BEFORE_BRANCH;
      return null;
    }, async () => {
      await this.#commands.branch!({ cwd: env.cwd, name: trimmed, expectedHeadOid: context!.headOid });
      return { notice: `Created branch ${trimmed}. Every thread using this folder moves to it too.` };
    });
  }

  clearMessages(cwd: string, repository: string): void {
    this.#update(scopeKey(cwd, repository), { error: "", notice: "" });
  }
}
