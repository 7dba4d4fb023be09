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
}

const EMPTY: PrScopeState = {
  query: "", appliedQuery: "", filter: "open", items: null, itemsFor: "", listLoading: false, listError: "", listAt: 0,
  selected: null, selectionRevision: 0, detail: null, detailLoading: false, detailError: "", detailAt: 0,
};

export interface PrCommands {
  list(args: { cwd: string; repository: string; search: string | null; state: PrFilter; limit: number }): Promise<unknown>;
  view(args: { cwd: string; repository: string; number: number }): Promise<unknown>;
}

export const scopeKey = (cwd: string, repository: string) => `${normalizeWorkspacePath(cwd)}\n${repository.toLowerCase()}`;

export class PullRequestStore {
  #commands: PrCommands;
  #now: () => number;
  #scopes = new Map<string, PrScopeState>();
  #sequences = new Map<string, number>();
  #listeners = new Set<() => void>();

  constructor(commands: PrCommands, now: () => number) {
    this.#commands = commands;
    this.#now = now;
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

  #next(key: string, kind: "list" | "detail"): () => boolean {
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

  /** "Refresh pull requests": the list and the selected detail again. */
  async refresh(cwd: string, repository: string): Promise<void> {
    await Promise.all([this.loadList(cwd, repository), this.view(cwd, repository).selected ? this.loadDetail(cwd, repository) : Promise.resolve()]);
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
}
