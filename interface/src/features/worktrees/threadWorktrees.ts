// Isolated worktrees of threads: the records ("zelk.threadWorktrees"), the worktree a new isolated
// thread is made in, and the actions that bring its work to the shared project (Apply, Merge),
// remove it, continue in the shared folder, or recreate a worktree whose folder disappeared.
// Plain TypeScript over injected commands, storage, clock and UUID source.
import { mapToStored, normalizeWorkspacePath, samePath } from "../chat/threadRecords";
import type { FolderQueue } from "../checkpoints/folderQueue";
import { asSentence, type ProjectCheckpoints } from "../checkpoints/projectCheckpoints";

export type WorktreeStatus = "active" | "applied" | "merged" | "missing" | "removed";

export interface WorktreeRecord {
  threadId: string;
  projectId: string | null;
  projectPath: string;
  path: string;
  branch: string;
  baseCommit: string;
  gitDir: string;
  createdAt: number;
  status: WorktreeStatus;
  appliedTree?: string;
  lastAppliedAt?: number;
  recreatedFromMissing?: boolean;
  mergedAt?: number;
  mergedHeadOid?: string;
  removedAt?: number;
  retainedBranch?: string | null;
  retainedBranchOid?: string | null;
  branchDeleteError?: string | null;
}

/** What `worktree_status` answers of a worktree. */
export interface WorktreeState {
  exists: boolean;
  headOid: string | null;
  changedFiles: number;
  untrackedFiles: number;
  ignoredFileCount: number;
  ahead: number;
  behind: number;
  clean: boolean;
}

export interface GitFacts {
  isRepo: boolean;
  isRoot: boolean;
  hasCommit: boolean;
}

export const WORKTREES_KEY = "zelk.threadWorktrees";
export const WORKTREE_QUEUE_KIND = "worktree";

export const READ_ONLY = "Switch this thread to Ask or Full access before changing worktrees.";
export const PULL_REQUEST = "Wait for the pull request operation to finish before changing this workspace.";
export const BECAME_BUSY = "The workspace became busy. Try again after its current operation finishes.";
export const APPLY_TASKS = "Wait for every active task in the isolated worktree and source project to finish before applying changes.";
export const MERGE_NEEDS_BRANCH = "The shared project needs a named branch and an initial commit before merging.";
export const MISSING_CONTINUE = "Recreate the missing worktree from its branch, then remove it before continuing this conversation in the shared project.";
export const REMOVED_NOTE = "The isolated worktree was removed; this historical checkpoint is no longer restorable.";
export const RECREATED_WARNING =
  "\n\nThis worktree was recreated after its folder disappeared. Files applied earlier may already be in the shared project; review the result after applying.";

const STATUSES = new Set<string>(["active", "applied", "merged", "missing", "removed"]);
const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const number = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const reasonOf = (failure: unknown): string => (failure instanceof Error ? failure.message : typeof failure === "string" ? failure : String(failure));
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The stored records read into a map; a record without its folders or branch is dropped. */
export function readWorktrees(stored: unknown): Map<string, WorktreeRecord> {
  const read = new Map<string, WorktreeRecord>();
  if (!isRecord(stored)) return read;
  for (const [threadId, value] of Object.entries(stored)) {
    if (!isRecord(value)) continue;
    const projectPath = text(value.projectPath);
    const path = text(value.path);
    const branch = text(value.branch);
    const status = text(value.status);
    if (!projectPath || !path || !branch || !status || !STATUSES.has(status)) continue;
    const record: WorktreeRecord = {
      threadId, projectId: text(value.projectId) ?? null, projectPath, path, branch, baseCommit: text(value.baseCommit) ?? "", gitDir: text(value.gitDir) ?? "",
      createdAt: number(value.createdAt), status: status as WorktreeStatus,
    };
    for (const key of ["appliedTree", "mergedHeadOid"] as const) if (text(value[key])) record[key] = text(value[key]);
    for (const key of ["lastAppliedAt", "mergedAt", "removedAt"] as const) if (typeof value[key] === "number") record[key] = value[key] as number;
    for (const key of ["retainedBranch", "retainedBranchOid", "branchDeleteError"] as const) if (value[key] === null || text(value[key]) !== undefined) record[key] = (value[key] as string | null);
    if (value.recreatedFromMissing === true) record.recreatedFromMissing = true;
    read.set(threadId, record);
  }
  return read;
}

export function readWorktreeState(answer: unknown): WorktreeState {
  const value = isRecord(answer) ? answer : {};
  return {
    exists: value.exists !== false,
    headOid: text(value.headOid) ?? null,
    changedFiles: number(value.changedFiles),
    untrackedFiles: number(value.untrackedFiles),
    ignoredFileCount: number(value.ignoredFileCount),
    ahead: number(value.ahead),
    behind: number(value.behind),
    clean: value.clean === true,
  };
}

/** The removal question: what would be lost, named, or that nothing else goes. */
export function removalQuestion(branch: string, state: WorktreeState | null, returning: boolean): { question: string; force: boolean } {
  const changed = state ? state.changedFiles + state.untrackedFiles : 0;
  const losses: string[] = [];
  if (changed > 0) losses.push(plural(changed, "changed or untracked file", "changed or untracked files"));
  if (state && state.ahead > 0) losses.push(plural(state.ahead, "unmerged commit", "unmerged commits"));
  if (state && state.ignoredFileCount > 0) losses.push(plural(state.ignoredFileCount, "ignored file", "ignored files"));
  const head = returning ? `Remove the isolated worktree “${branch}” and return this thread to the shared project?` : `Remove the isolated worktree “${branch}”?`;
  if (losses.length === 0) {
    return { question: `${head}\n\nThe project, its GitHub repository and this conversation remain.`, force: false };
  }
  return { question: `${head}\n\nIt has ${losses.join(", ")}. They will be deleted with the worktree and its branch.`, force: true };
}

/** What a removal answered about the branch, when something went wrong with it. */
export function branchProblem(branch: string, answer: Record<string, unknown>): string | null {
  const error = text(answer.branchDeleteError);
  if (!error) return null;
  const retained = text(answer.retainedBranch);
  const part = retained ? `Branch ${retained} was kept` : answer.branchDeleted === true ? `Branch ${branch} was deleted, but cleanup is incomplete` : `The state of branch ${branch} could not be verified. Inspect the branch before retrying cleanup`;
  return `The worktree folder was removed. ${part}: ${error}`;
}

export interface WorktreeDeps {
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  storage: { read<T>(key: string, fallback: T): T; write(key: string, value: unknown): void };
  queue: FolderQueue;
  checkpoints: ProjectCheckpoints;
  now(): number;
  confirm(question: string): boolean;
  setError(text: string | null): void;
  setStatus(text: string): void;
  /** The thread's permission ("read-only", "ask", "full"). */
  permission(threadId: string): string;
  tasksActiveIn(folder: string): boolean;
  pullRequestBusy?(folder: string): boolean;
  threadLabel(threadId: string): string;
}

export class ThreadWorktrees {
  #deps: WorktreeDeps;
  #records: Map<string, WorktreeRecord>;
  /** Worktrees made for a new thread's start that no thread holds yet, by folder. */
  #made = new Map<string, Omit<WorktreeRecord, "threadId" | "projectId" | "status" | "createdAt">>();
  #facts = new Map<string, GitFacts>();
  #states = new Map<string, WorktreeState>();
  #busy: string | null = null;
  #listeners = new Set<() => void>();
  #version = 0;

  constructor(deps: WorktreeDeps) {
    this.#deps = deps;
    this.#records = readWorktrees(deps.storage.read<unknown>(WORKTREES_KEY, {}));
  }

  version = (): number => this.#version;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #changed(): void {
    this.#version++;
    for (const listener of [...this.#listeners]) listener();
  }

  #save(): void {
    this.#deps.storage.write(WORKTREES_KEY, mapToStored(this.#records));
    this.#changed();
  }

  record(threadId: string): WorktreeRecord | undefined {
    return this.#records.get(threadId);
  }

  state(threadId: string): WorktreeState | undefined {
    return this.#states.get(threadId);
  }

  busy(): string | null {
    return this.#busy;
  }

  /** The folder a thread runs in while its worktree is usable. */
  worktreePath(threadId: string): string | null {
    const record = this.#records.get(threadId);
    return record && (record.status === "active" || record.status === "applied" || record.status === "merged") ? record.path : null;
  }

  /** The shared Git folder of a usable worktree at `folder` (just made, or a thread's); null for any other folder. */
  gitFolder(folder: string): string | null {
    const made = this.#made.get(normalizeWorkspacePath(folder));
    if (made) return made.gitDir || null;
    for (const record of this.#records.values()) {
      const usable = record.status === "active" || record.status === "applied" || record.status === "merged";
      if (usable && samePath(record.path, folder)) return record.gitDir || null;
    }
    return null;
  }

  /** Why a thread may not be deleted for good: it still holds a worktree. */
  deleteRefusal(threadId: string): string | null {
    const record = this.#records.get(threadId);
    return record && record.status !== "removed" ? `Remove “${record.branch}” from the Worktrees workspace tab before permanently deleting this thread.` : null;
  }

  /** Why a project may not be removed: its threads still hold worktrees. */
  projectRemovalRefusal(projectId: string, projectPath: string | null): string | null {
    const left = [...this.#records.values()].filter((record) => record.status !== "removed" && (record.projectId === projectId || (projectPath !== null && samePath(record.projectPath, projectPath)))).length;
    if (left === 0) return null;
    return `Remove the ${left} isolated ${left === 1 ? "worktree" : "worktrees"} in this project from the Worktrees workspace tab before removing the project from Tavrin Zedi.`;
  }

  forgetThread(threadId: string): void {
    if (this.#records.delete(threadId)) this.#save();
    this.#states.delete(threadId);
  }

  // ----- Git facts of project folders -----

  facts(folder: string): GitFacts {
    return this.#facts.get(normalizeWorkspacePath(folder)) ?? { isRepo: false, isRoot: false, hasCommit: false };
  }

  knowsFacts(folder: string): boolean {
    return this.#facts.has(normalizeWorkspacePath(folder));
  }

  async refreshFacts(folder: string): Promise<GitFacts> {
    try {
      const answer = await this.#deps.call("workspace_git_info", { cwd: folder });
      const value = isRecord(answer) ? answer : {};
      const facts = { isRepo: value.isRepo === true, isRoot: value.isRoot === true, hasCommit: value.hasCommit === true };
      this.#facts.set(normalizeWorkspacePath(folder), facts);
      this.#changed();
      return facts;
    } catch {
      return this.facts(folder);
    }
  }

  // ----- the worktree of a new isolated thread -----

  /** Makes the worktree a new isolated thread starts in; answers its folder. */
  async create(projectPath: string, label: string): Promise<string> {
    const answer = await this.#deps.queue.run(projectPath, WORKTREE_QUEUE_KIND, () => this.#deps.call("worktree_create", { projectPath, label }));
    const value = isRecord(answer) ? answer : {};
    const path = text(value.path);
    if (!path) throw new Error("The worktree was made without a folder.");
    this.#made.set(normalizeWorkspacePath(path), { projectPath, path, branch: text(value.branch) ?? "", baseCommit: text(value.baseCommit) ?? "", gitDir: text(value.gitDir) ?? "" });
    return path;
  }

  /** The new thread made in a worktree of this start takes its record ("active"). */
  adopt(threadId: string, projectId: string | null, folder: string): boolean {
    const key = normalizeWorkspacePath(folder);
    const made = this.#made.get(key);
    if (!made) return false;
    this.#made.delete(key);
    this.#records.set(threadId, { ...made, threadId, projectId, createdAt: this.#deps.now(), status: "active" });
    this.#save();
    return true;
  }

  /** A start that failed removes the worktree it made (and its branch); its record goes too. */
  async discard(path: string): Promise<void> {
    const key = normalizeWorkspacePath(path);
    const made = this.#made.get(key);
    const held = [...this.#records.values()].find((record) => normalizeWorkspacePath(record.path) === key);
    const target = made ?? held;
    if (!target) return;
    this.#made.delete(key);
    if (held) {
      this.#records.delete(held.threadId);
      this.#save();
    }
    await this.#deps.queue.run([target.projectPath, target.path], WORKTREE_QUEUE_KIND, () =>
      this.#deps.call("worktree_remove", { threadId: held?.threadId ?? null, projectPath: target.projectPath, worktreePath: target.path, branch: target.branch, force: true, deleteBranch: true }));
  }

  // ----- the card -----

  /** Reads the worktree's state; a folder gone from disk marks the record "missing". */
  async refreshStatus(threadId: string): Promise<WorktreeState | null> {
    const record = this.#records.get(threadId);
    if (!record || record.status === "removed") return null;
    try {
      const answer = await this.#deps.call("worktree_status", { projectPath: record.projectPath, worktreePath: record.path, branch: record.branch, baseCommit: record.baseCommit });
      const state = readWorktreeState(answer);
      this.#states.set(threadId, state);
      if (!state.exists && record.status !== "missing") {
        this.#records.set(threadId, { ...record, status: "missing" });
        this.#save();
      } else this.#changed();
      return state;
    } catch (failure) {
      this.#deps.setError(`Could not read the worktree status: ${reasonOf(failure)}`);
      return null;
    }
  }

  #refusal(record: WorktreeRecord): string | null {
    if (this.#deps.permission(record.threadId) === "read-only") return READ_ONLY;
    if (this.#deps.pullRequestBusy?.(record.projectPath) || this.#deps.pullRequestBusy?.(record.path)) return PULL_REQUEST;
    return null;
  }

  /** One worktree action at a time: checks, the question, the re-check, then the work in both folders' queue. */
  async #act(threadId: string, name: string, plan: (record: WorktreeRecord) => Promise<string | null> | string | null, work: (record: WorktreeRecord) => Promise<void>, recheck?: (record: WorktreeRecord) => boolean): Promise<boolean> {
    const deps = this.#deps;
    const record = this.#records.get(threadId);
    if (!record || this.#busy !== null) return false;
    const refusal = this.#refusal(record);
    if (refusal) {
      deps.setError(refusal);
      return false;
    }
    this.#busy = name;
    this.#changed();
    try {
      const question = await plan(record);
      if (question === null) return false;
      if (question !== "" && !deps.confirm(question)) return false;
      const current = this.#records.get(threadId);
      if (!current || this.#refusal(current) || (recheck?.(current) ?? false)) {
        deps.setError(BECAME_BUSY);
        return false;
      }
      await deps.queue.run([current.projectPath, current.path], WORKTREE_QUEUE_KIND, () => work(current));
      return true;
    } finally {
      this.#busy = null;
      this.#changed();
    }
  }

  #set(threadId: string, patch: Partial<WorktreeRecord>): void {
    const record = this.#records.get(threadId);
    if (!record) return;
    this.#records.set(threadId, { ...record, ...patch });
    this.#save();
  }

  /** "Copy changes to project": the worktree's files over the shared project, behind a safety copy. */
  apply(threadId: string): Promise<boolean> {
    const deps = this.#deps;
    const busy = (record: WorktreeRecord) => deps.tasksActiveIn(record.path) || deps.tasksActiveIn(record.projectPath);
    return this.#act(threadId, "apply", (record) => {
      if (busy(record)) {
        deps.setError(APPLY_TASKS);
        return null;
      }
      return `Apply all changes from “${record.branch}” to the shared project?\n\nTavrin Zedi will save the shared project as a safety checkpoint first. The isolated branch and worktree remain unchanged, and Git staging and commits are not modified.${record.recreatedFromMissing ? RECREATED_WARNING : ""}`;
    }, async (record) => {
      const baseline = record.appliedTree ?? record.baseCommit;
      let saved = false;
      try {
        const safety = await deps.checkpoints.saveSafetyCopy(record.projectPath, `Safety copy before applying ${record.branch}`, { threadId, threadLabel: deps.threadLabel(threadId), worktreeThreadId: threadId, worktreeBaseline: baseline });
        saved = true;
        const answer = await deps.call("worktree_apply_to_source", { threadId, projectPath: record.projectPath, worktreePath: record.path, baseCommit: baseline, safetyId: safety.id });
        const tree = isRecord(answer) ? text(answer.isolatedTree) : undefined;
        this.#set(threadId, { status: "applied", lastAppliedAt: deps.now(), ...(tree ? { appliedTree: tree } : {}) });
        deps.setStatus("Isolated changes applied to project");
      } catch (failure) {
        deps.setError(`Could not apply the isolated changes: ${asSentence(reasonOf(failure))}${saved ? " The shared-project safety checkpoint remains available." : ""}`);
      }
    }, busy);
  }

  /** "Merge into local project…": the isolated branch merged into the project's branch. */
  merge(threadId: string): Promise<boolean> {
    const deps = this.#deps;
    let expected: { branch: string; headOid: string } | null = null;
    return this.#act(threadId, "merge", async (record) => {
      try {
        const snapshot = await deps.call("git_workspace_snapshot", { cwd: record.projectPath });
        const value = isRecord(snapshot) ? snapshot : {};
        const branch = text(value.branch);
        const headOid = text(value.headOid);
        if (!branch || !headOid) {
          deps.setError(MERGE_NEEDS_BRANCH);
          return null;
        }
        expected = { branch, headOid };
      } catch (failure) {
        deps.setError(`Could not merge the isolated branch: ${reasonOf(failure)}`);
        return null;
      }
      return `Merge “${record.branch}” into local branch “${expected.branch}” in the shared project?\n\nBoth working folders must be clean and all isolated changes must be committed. Tavrin Zedi saves a safety checkpoint first and aborts automatically if Git reports a conflict.`;
    }, async (record) => {
      try {
        const safety = await deps.checkpoints.saveSafetyCopy(record.projectPath, `Safety copy before merging ${record.branch}`, { threadId, threadLabel: deps.threadLabel(threadId), worktreeThreadId: threadId, worktreeBaseline: record.appliedTree ?? record.baseCommit });
        const answer = await deps.call("worktree_merge_branch", {
          threadId, projectPath: record.projectPath, worktreePath: record.path, branch: record.branch, safetyId: safety.id,
          expectedSourceBranch: expected!.branch, expectedSourceHeadOid: expected!.headOid,
        });
        const value = isRecord(answer) ? answer : {};
        this.#set(threadId, {
          status: "merged", mergedAt: deps.now(),
          ...(text(value.isolatedHeadOid) ? { mergedHeadOid: text(value.isolatedHeadOid) } : {}),
          ...(text(value.isolatedTree) ? { appliedTree: text(value.isolatedTree) } : {}),
        });
        deps.setStatus("Isolated branch merged");
        void this.refreshStatus(threadId);
      } catch (failure) {
        deps.setError(`Could not merge the isolated branch: ${reasonOf(failure)}`);
      }
    }, (record) => deps.tasksActiveIn(record.path) || deps.tasksActiveIn(record.projectPath));
  }

  /** "Remove worktree…" (and "Return to the shared project" with `returning`). */
  remove(threadId: string, returning = false): Promise<boolean> {
    const deps = this.#deps;
    let force = false;
    return this.#act(threadId, "remove", async (record) => {
      const state = record.status === "missing" ? null : await this.refreshStatus(threadId);
      const asked = removalQuestion(record.branch, state, returning);
      force = asked.force;
      return asked.question;
    }, async (record) => {
      try {
        const answer = await deps.call("worktree_remove", {
          threadId, projectPath: record.projectPath, worktreePath: record.path, branch: record.branch, force, deleteBranch: true,
          ...(record.retainedBranchOid ? { expectedRetainedBranchOid: record.retainedBranchOid } : {}),
        });
        const value = isRecord(answer) ? answer : {};
        await deps.checkpoints.retireFolder(record.path, REMOVED_NOTE, record.projectPath);
        this.#states.delete(threadId);
        const problem = branchProblem(record.branch, value);
        if (returning) {
          this.#records.delete(threadId);
          this.#save();
        } else {
          this.#set(threadId, {
            status: "removed", removedAt: deps.now(),
            retainedBranch: text(value.retainedBranch) ?? null, retainedBranchOid: text(value.retainedBranchOid) ?? null, branchDeleteError: text(value.branchDeleteError) ?? null,
          });
        }
        if (problem) deps.setError(problem);
        else deps.setStatus(returning ? "Worktree removed. This thread now uses the shared project." : "Isolated worktree removed");
      } catch (failure) {
        deps.setError(`Could not remove the isolated worktree: ${reasonOf(failure)}`);
      }
    });
  }

  /** "Continue shared": a removed worktree's thread goes on in the project folder. */
  async continueShared(threadId: string): Promise<boolean> {
    const deps = this.#deps;
    const record = this.#records.get(threadId);
    if (!record) return false;
    if (record.status === "missing") {
      deps.setError(MISSING_CONTINUE);
      return false;
    }
    if (!deps.confirm("Continue this conversation in the shared project folder?\n\nFuture model work will run directly in the project. Existing isolated files are not copied automatically.")) return false;
    this.#records.delete(threadId);
    this.#states.delete(threadId);
    this.#save();
    deps.setStatus("Thread now uses shared project");
    return true;
  }

  /** "Recreate from branch": a missing worktree made again from its committed branch. */
  recreate(threadId: string): Promise<boolean> {
    const deps = this.#deps;
    return this.#act(threadId, "recreate", () =>
      "Recreate this worktree from its committed branch?\n\nUncommitted files from the missing folder cannot be recovered. Changes already applied to the shared project remain there, but a later Apply may reconcile them with the recreated branch and will save a safety checkpoint first.",
    async (record) => {
      try {
        const answer = await deps.call("worktree_recreate", { projectPath: record.projectPath, branch: record.branch, label: deps.threadLabel(threadId) || "thread" });
        const value = isRecord(answer) ? answer : {};
        this.#set(threadId, {
          status: "active", recreatedFromMissing: true,
          ...(text(value.path) ? { path: text(value.path)! } : {}),
          ...(text(value.gitDir) ? { gitDir: text(value.gitDir)! } : {}),
          ...(text(value.baseCommit) ? { baseCommit: text(value.baseCommit)! } : {}),
        });
        deps.setStatus("Isolated worktree recreated from branch");
        void this.refreshStatus(threadId);
      } catch (failure) {
        deps.setError(`Could not recreate the worktree: ${reasonOf(failure)}`);
      }
    });
  }

  /** After an "after" restore of a worktree's safety copy, the worktree's applied baseline follows the project. */
  async resetBaseline(threadId: string, baseline: string): Promise<void> {
    const record = this.#records.get(threadId);
    if (!record || record.status === "removed" || record.status === "missing") return;
    const tree = await this.#deps.call("worktree_set_applied_baseline", { threadId, projectPath: record.projectPath, baseline });
    this.#set(threadId, { status: baseline === record.baseCommit ? "active" : "applied", ...(typeof tree === "string" ? { appliedTree: tree } : {}) });
  }
}
