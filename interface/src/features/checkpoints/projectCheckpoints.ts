// The page's checkpoints of project folders: the run checkpoints that bracket every agent run
// (whatever its provider), manual ones, restores behind a safety copy, previews, deletions, the
// recovery of runs the application closed on, and the automatic Git preparation of a new
// project thread. Plain TypeScript over injected commands, storage, clock and UUID source.
import { mapToStored } from "../chat/threadRecords";
import type { FolderQueue } from "./folderQueue";
import {
  CHECKPOINTS_KEY, HEADS_KEY, folderKey, prunable, readCheckpoints, readHeads, restorable, runLabel,
  type Checkpoint, type CheckpointHead, type CheckpointStatus, type Position,
} from "./records";

export const SNAPSHOT_LIMIT_MS = 120_000;
export const CHECKPOINT_QUEUE_KIND = "checkpoint";

export const RESTORE_NOT_RESTORABLE = "This older conversation marker does not contain a restorable file snapshot.";
export const RESTORE_PULL_REQUEST = "Wait for the pull request operation to finish before restoring a checkpoint.";
export const RESTORE_TASKS = "Stop every active task in this project before restoring a checkpoint.";
export const RESTORE_TASK_STARTED = "A task started in this project while the confirmation was open. Stop every active task before restoring a checkpoint.";
export const MANUAL_TASKS = "Wait for active tasks in this project to finish before saving a manual checkpoint.";
export const RESTORE_TAIL =
  "\n\nThe complete project source state will move to that point. Later work will leave the active folder, but Tavrin Zedi will save the current state as a new safety checkpoint first. Git commits and ignored files are not changed.";
export const CLOSED_BEFORE_SNAPSHOT = "Tavrin Zedi closed before the initial project snapshot finished.";
export const NO_PREVIEW = "This checkpoint does not have a completed file snapshot to preview.";
export const DELETE_RUNNING = "Wait for this run to finish before deleting its checkpoint.";
export const SNAPSHOT_TIMED_OUT = "The project snapshot did not finish within 120 seconds.";

export interface ActivityNote {
  id: string;
  title: string;
  detail: string;
}

export interface CheckpointDeps {
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  storage: { read<T>(key: string, fallback: T): T; write(key: string, value: unknown): void };
  queue: FolderQueue;
  now(): number;
  uuid(): string;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  confirm(question: string): boolean;
  /** A warning activity in a thread's timeline. */
  activity(threadId: string, note: ActivityNote): void;
  setError(text: string | null): void;
  setStatus(text: string): void;
  /** Whether a thread other than `except` starts or runs a task in the folder. */
  tasksActiveIn(folder: string, except?: string): boolean;
  pullRequestBusy?(folder: string): boolean;
  /** After a restore of a checkpoint's "after" state (a worktree's applied baseline follows it). */
  afterRestore?(checkpoint: Checkpoint, target: Position): Promise<void>;
  /** A folder's Git facts changed (a repository was made). */
  gitChanged?(folder: string): void;
  /** How long a before-snapshot may take before the run goes on without it. */
  snapshotLimitMs?: number;
}

export interface RunRequest {
  threadId: string;
  /** The execution folder the run works in. */
  cwd: string;
  prompt: string;
  provider: string;
  model: string;
  /** The chat workspace has no checkpoints. */
  chat: boolean;
  threadLabel: string;
}

interface SnapshotAnswer {
  commit?: unknown;
  repoRoot?: unknown;
  fileCount?: unknown;
  branch?: unknown;
  head?: unknown;
}

class Stopped extends Error {}
class TimedOut extends Error {}

const reasonOf = (failure: unknown): string => {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return String(failure);
};

/** A reason as the first sentence of a longer text: with its closing stop. */
export const asSentence = (reason: string): string => (/[.!?…]$/.test(reason.trim()) ? reason.trim() : `${reason.trim()}.`);

/** "Checkpoints require Git" and its kin mark a folder where no checkpoint can be made. */
export const unsupportedReason = (reason: string): boolean => /Checkpoints (currently )?require/.test(reason);

function snapshotFields(answer: unknown): Partial<Checkpoint> {
  const value = (typeof answer === "object" && answer !== null ? answer : {}) as SnapshotAnswer;
  const fields: Partial<Checkpoint> = {};
  if (typeof value.repoRoot === "string") fields.repoRoot = value.repoRoot;
  if (typeof value.fileCount === "number") fields.fileCount = value.fileCount;
  if (typeof value.branch === "string" || value.branch === null) fields.branch = value.branch as string | null;
  if (typeof value.head === "string" || value.head === null) fields.head = value.head as string | null;
  return fields;
}

function completionFields(answer: unknown): Partial<Checkpoint> {
  const value = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const snapshot = value.snapshot as SnapshotAnswer | undefined;
  const fields: Partial<Checkpoint> = { ...snapshotFields(snapshot) };
  if (typeof snapshot?.commit === "string") fields.afterCommit = snapshot.commit;
  for (const key of ["changedFiles", "additions", "deletions"] as const) if (typeof value[key] === "number") fields[key] = value[key] as number;
  return fields;
}

export class ProjectCheckpoints {
  #deps: CheckpointDeps;
  #checkpoints: Map<string, Checkpoint>;
  #heads: Map<string, CheckpointHead>;
  #unsupported = new Set<string>();
  /** The checkpoint each thread's current start began. */
  #started = new Map<string, string>();
  /** Stop pressed while a thread's before-snapshot was taken. */
  #stops = new Map<string, () => void>();
  #diffs = new Map<string, string>();
  #busy: string | null = null;
  #recovered = false;
  #version = 0;
  #listeners = new Set<() => void>();

  constructor(deps: CheckpointDeps) {
    this.#deps = deps;
    this.#checkpoints = readCheckpoints(deps.storage.read<unknown>(CHECKPOINTS_KEY, []));
    this.#heads = readHeads(deps.storage.read<unknown>(HEADS_KEY, {}));
  }

  // ----- reading -----

  list(): Checkpoint[] {
    return [...this.#checkpoints.values()];
  }

  get(id: string): Checkpoint | undefined {
    return this.#checkpoints.get(id);
  }

  /** The checkpoints of one folder, newest first. */
  inFolder(folder: string): Checkpoint[] {
    const key = folderKey(folder);
    return this.list().filter((checkpoint) => checkpoint.workspacePath !== null && folderKey(checkpoint.workspacePath) === key);
  }

  head(folder: string): CheckpointHead | undefined {
    return this.#heads.get(folderKey(folder));
  }

  diff(id: string): string | undefined {
    return this.#diffs.get(id);
  }

  /** The checkpoint action running now, if any. */
  busy(): string | null {
    return this.#busy;
  }

  unsupported(folder: string): boolean {
    return this.#unsupported.has(folderKey(folder));
  }

  version = (): number => this.#version;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  // ----- storing -----

  #changed(): void {
    this.#version++;
    for (const listener of [...this.#listeners]) listener();
  }

  #save(): void {
    this.#deps.storage.write(CHECKPOINTS_KEY, [...this.#checkpoints.values()]);
    this.#changed();
  }

  #saveHeads(): void {
    this.#deps.storage.write(HEADS_KEY, mapToStored(this.#heads));
    this.#changed();
  }

  #add(checkpoint: Checkpoint): void {
    this.#checkpoints = new Map([[checkpoint.id, checkpoint], ...this.#checkpoints]);
    this.#save();
    this.#prune();
  }

  #update(id: string, patch: Partial<Checkpoint>): Checkpoint | undefined {
    const current = this.#checkpoints.get(id);
    if (!current) return undefined;
    const next = { ...current, ...patch };
    this.#checkpoints.set(id, next);
    this.#save();
    return next;
  }

  #drop(id: string): void {
    if (!this.#checkpoints.delete(id)) return;
    this.#diffs.delete(id);
    let headsChanged = false;
    for (const [folder, head] of this.#heads) {
      if (head.checkpointId === id) {
        this.#heads.delete(folder);
        headsChanged = true;
      }
    }
    this.#save();
    if (headsChanged) this.#saveHeads();
  }

  #setHead(folder: string, checkpointId: string, position: Position): void {
    this.#heads.set(folderKey(folder), { checkpointId, position });
    this.#saveHeads();
  }

  #deleteInCore(checkpoint: Checkpoint): Promise<void> {
    if (!checkpoint.workspacePath || !checkpoint.beforeCommit) return Promise.resolve();
    const cwd = checkpoint.workspacePath;
    return this.#deps.queue.run(cwd, CHECKPOINT_QUEUE_KIND, async () => {
      await this.#deps.call("checkpoint_delete", { id: checkpoint.id, cwd });
    });
  }

  #prune(): void {
    for (const checkpoint of prunable(this.#checkpoints, this.#heads, this.#deps.now())) {
      this.#drop(checkpoint.id);
      void this.#deleteInCore(checkpoint).catch(() => undefined);
    }
  }

  // ----- run checkpoints -----

  /** Stop pressed for a thread: a before-snapshot still being taken is given up. */
  stopRequested(threadId: string): void {
    this.#stops.get(threadId)?.();
  }

  /**
   * Begins a run's checkpoint: a "running" record, then the before-snapshot. Answers the
   * checkpoint id, or null when there is none; a failure never stops the run. The snapshot is
   * raced against Stop and the time limit: a Git run that never ends (a hook waiting for
   * input) would otherwise hold every turn of the folder.
   */
  async beginRunCheckpoint(run: RunRequest): Promise<string | null> {
    const deps = this.#deps;
    if (run.chat || this.unsupported(run.cwd)) return null;
    const label = runLabel(run.prompt);
    const head = this.head(run.cwd);
    const key = folderKey(run.cwd);
    const overlapping = this.list().filter((other) => other.status === "running" && other.threadId !== run.threadId && other.workspacePath !== null && folderKey(other.workspacePath) === key);
    const overlappingRun = overlapping.length > 0 || deps.tasksActiveIn(run.cwd, run.threadId);
    for (const other of overlapping) this.#update(other.id, { overlappingRun: true });
    const checkpoint: Checkpoint = {
      id: deps.uuid(), threadId: run.threadId, workspacePath: run.cwd, threadLabel: run.threadLabel, provider: run.provider, model: run.model || null,
      label, createdAt: deps.now(), status: "running", accepted: false,
      ...(head ? { parentId: head.checkpointId, parentPosition: head.position } : {}),
      ...(overlappingRun ? { overlappingRun: true } : {}),
    };
    this.#add(checkpoint);
    this.#started.set(run.threadId, checkpoint.id);

    let settle: ((failure: Error) => void) | null = null;
    const limit = new Promise<never>((_resolve, reject) => (settle = reject));
    limit.catch(() => undefined);
    let over = false;
    const end = (failure: Error) => {
      over = true;
      settle?.(failure);
    };
    const timer = deps.setTimer(() => end(new TimedOut(SNAPSHOT_TIMED_OUT)), deps.snapshotLimitMs ?? SNAPSHOT_LIMIT_MS);
    this.#stops.set(run.threadId, () => end(new Stopped()));
    let create: Promise<unknown> | null = null;
    try {
      const snapshot = await Promise.race([
        deps.queue.run(run.cwd, CHECKPOINT_QUEUE_KIND, async () => {
          if (over) throw new Stopped();
          create = deps.call("checkpoint_create", { id: checkpoint.id, cwd: run.cwd, label: `${label} · before` });
          return Promise.race([create, limit]);
        }),
        limit,
      ]);
      const commit = (snapshot as SnapshotAnswer | null)?.commit;
      if (typeof commit !== "string" || commit === "") throw new Error("The project snapshot answered no commit.");
      this.#update(checkpoint.id, { ...snapshotFields(snapshot), beforeCommit: commit });
      return checkpoint.id;
    } catch (failure) {
      this.#started.delete(run.threadId);
      this.#drop(checkpoint.id);
      // The core's snapshot is removed once its run has ended, whenever that is.
      const pending: Promise<unknown> = create ?? Promise.resolve();
      void pending.then(
        () => deps.call("checkpoint_delete", { id: checkpoint.id, cwd: run.cwd }),
        () => undefined,
      ).catch(() => undefined);
      if (failure instanceof Stopped) return null;
      const reason = reasonOf(failure);
      if (unsupportedReason(reason)) {
        this.#unsupported.add(folderKey(run.cwd));
        deps.activity(run.threadId, {
          id: `checkpoint-unavailable-${checkpoint.id}`,
          title: "Automatic checkpoints unavailable",
          detail: `${reason.replace(/\.$/, "")}. The model can still work, but Tavrin Zedi cannot create restorable file snapshots here.`,
        });
      } else {
        deps.setError(`Could not create the automatic checkpoint: ${reason}`);
        deps.activity(run.threadId, { id: `checkpoint-failed-${checkpoint.id}`, title: "Automatic checkpoint failed", detail: reason });
      }
      return null;
    } finally {
      deps.clearTimer(timer);
      this.#stops.delete(run.threadId);
    }
  }

  /** The running checkpoint a thread's finished turn closes: its current start's, else its newest running one. */
  #runningOf(threadId: string): Checkpoint | undefined {
    const started = this.#started.get(threadId);
    const current = started ? this.#checkpoints.get(started) : undefined;
    if (current?.status === "running") return current;
    return this.list().find((checkpoint) => checkpoint.threadId === threadId && checkpoint.status === "running" && checkpoint.beforeCommit !== undefined);
  }

  /** Stores the after-state of a thread's run once its turn ended. */
  async finalizeRunCheckpoint(threadId: string, turnId: string | undefined, status: "ready" | "interrupted" | "recovered"): Promise<void> {
    const checkpoint = this.#runningOf(threadId);
    if (!checkpoint || !checkpoint.beforeCommit || !checkpoint.workspacePath) return;
    if (this.#started.get(threadId) === checkpoint.id) this.#started.delete(threadId);
    await this.#finish(checkpoint, turnId, status);
  }

  async #finish(checkpoint: Checkpoint, turnId: string | undefined, status: CheckpointStatus): Promise<void> {
    const deps = this.#deps;
    const cwd = checkpoint.workspacePath!;
    try {
      const answer = await deps.queue.run(cwd, CHECKPOINT_QUEUE_KIND, () => deps.call("checkpoint_complete", { id: checkpoint.id, cwd, label: `${checkpoint.label} · completed` }));
      this.#update(checkpoint.id, { ...completionFields(answer), status, completedAt: deps.now(), ...(turnId ? { turnId } : {}) });
      this.#setHead(cwd, checkpoint.id, "after");
    } catch (failure) {
      const reason = reasonOf(failure);
      this.#update(checkpoint.id, { status: "failed", error: reason, completedAt: deps.now() });
      deps.setError(`Could not finish checkpoint “${checkpoint.label}”: ${reason}`);
    }
  }

  /** A start that failed before its provider was called gives its checkpoint up (record and snapshot). */
  async discardRunCheckpoint(threadId: string, id?: string): Promise<void> {
    const checkpointId = id ?? this.#started.get(threadId);
    if (!checkpointId) return;
    if (this.#started.get(threadId) === checkpointId) this.#started.delete(threadId);
    const checkpoint = this.#checkpoints.get(checkpointId);
    if (!checkpoint) return;
    this.#drop(checkpointId);
    await this.#deleteInCore(checkpoint).catch(() => undefined);
  }

  /** Once per page after the stored state is read: runs the application closed on are settled. */
  async recover(): Promise<void> {
    if (this.#recovered) return;
    this.#recovered = true;
    const running = this.list().filter((checkpoint) => checkpoint.status === "running");
    await Promise.all(running.map((checkpoint) => {
      if (!checkpoint.beforeCommit || !checkpoint.workspacePath) {
        this.#update(checkpoint.id, { status: "failed", error: CLOSED_BEFORE_SNAPSHOT });
        return Promise.resolve();
      }
      return this.#finish(checkpoint, undefined, "recovered");
    }));
  }

  // ----- checkpoints the user asks for -----

  /** Saves a complete snapshot (before and after) of a folder as a new record. */
  async #snapshot(folder: string, fields: Pick<Checkpoint, "label" | "threadId" | "threadLabel" | "status"> & Partial<Checkpoint>, tail: string): Promise<Checkpoint> {
    const deps = this.#deps;
    const head = this.head(folder);
    const checkpoint: Checkpoint = {
      id: deps.uuid(), workspacePath: folder, provider: null, model: null, createdAt: deps.now(), accepted: false,
      ...(head ? { parentId: head.checkpointId, parentPosition: head.position } : {}),
      ...fields,
    };
    const created = await deps.call("checkpoint_create", { id: checkpoint.id, cwd: folder, label: `${checkpoint.label} · ${tail}` });
    const commit = (created as SnapshotAnswer | null)?.commit;
    const completed = await deps.call("checkpoint_complete", { id: checkpoint.id, cwd: folder, label: `${checkpoint.label} · ${tail}` });
    const record: Checkpoint = { ...checkpoint, ...snapshotFields(created), ...(typeof commit === "string" ? { beforeCommit: commit } : {}), ...completionFields(completed), completedAt: deps.now() };
    this.#add(record);
    this.#setHead(folder, record.id, "after");
    return record;
  }

  /** Runs one checkpoint action at a time; a second one (a double click) does nothing. */
  async #action<T>(name: string, work: () => Promise<T>): Promise<T | undefined> {
    if (this.#busy !== null) return undefined;
    this.#busy = name;
    this.#changed();
    try {
      return await work();
    } finally {
      this.#busy = null;
      this.#changed();
    }
  }

  /** The Checkpoints tab's "Save current state". */
  async createCheckpoint(threadId: string, folder: string, threadLabel = "Project state"): Promise<Checkpoint | null> {
    const deps = this.#deps;
    if (deps.tasksActiveIn(folder)) {
      deps.setError(MANUAL_TASKS);
      return null;
    }
    const result = await this.#action("save", async () => {
      try {
        const label = `Manual checkpoint ${this.inFolder(folder).length + 1}`;
        const record = await deps.queue.run(folder, CHECKPOINT_QUEUE_KIND, () => this.#snapshot(folder, { label, threadId, threadLabel, status: "ready" }, "saved"));
        deps.setStatus("Checkpoint saved");
        return record;
      } catch (failure) {
        deps.setError(`Could not save a checkpoint: ${reasonOf(failure)}`);
        return null;
      }
    });
    return result ?? null;
  }

  /**
   * A safety copy of a folder before a restore or a worktree operation changes it; the caller
   * holds the folder's queue.
   */
  saveSafetyCopy(folder: string, label: string, extra: Partial<Checkpoint> = {}): Promise<Checkpoint> {
    return this.#snapshot(folder, { label, threadId: extra.threadId ?? null, threadLabel: extra.threadLabel ?? "Project state", status: "safety", ...extra }, "safety");
  }

  #restoreRefusal(checkpoint: Checkpoint, target: Position): string | null {
    if (!restorable(checkpoint, target)) return RESTORE_NOT_RESTORABLE;
    if (this.#deps.pullRequestBusy?.(checkpoint.workspacePath!)) return RESTORE_PULL_REQUEST;
    if (this.#deps.tasksActiveIn(checkpoint.workspacePath!)) return RESTORE_TASKS;
    return null;
  }

  /** Restores a folder to a checkpoint's "before" or "after" state, behind a safety copy. */
  async restoreCheckpoint(id: string, target: Position): Promise<boolean> {
    const deps = this.#deps;
    if (this.#busy !== null) return false;
    const checkpoint = this.#checkpoints.get(id);
    if (!checkpoint) return false;
    const refusal = this.#restoreRefusal(checkpoint, target);
    if (refusal) {
      deps.setError(refusal);
      return false;
    }
    const question = target === "before"
      ? `Are you sure you want to restore the project to before “${checkpoint.label}”?`
      : `Are you sure you want to restore the completed state of “${checkpoint.label}”?`;
    if (!deps.confirm(question + RESTORE_TAIL)) return false;
    if (deps.tasksActiveIn(checkpoint.workspacePath!) || deps.pullRequestBusy?.(checkpoint.workspacePath!)) {
      deps.setError(RESTORE_TASK_STARTED);
      return false;
    }
    const folder = checkpoint.workspacePath!;
    const done = await this.#action("restore", () => deps.queue.run(folder, CHECKPOINT_QUEUE_KIND, async () => {
      let safety: Checkpoint | null = null;
      try {
        safety = await this.saveSafetyCopy(folder, `Safety copy before restoring ${checkpoint.label}`, {
          restoredFromId: checkpoint.id, threadId: checkpoint.threadId, threadLabel: checkpoint.threadLabel,
          ...(checkpoint.worktreeThreadId ? { worktreeThreadId: checkpoint.worktreeThreadId } : {}),
        });
        await deps.call("checkpoint_restore", { id: checkpoint.id, cwd: folder, target, safetyId: safety.id });
        if (target === "after") await deps.afterRestore?.(checkpoint, target);
        this.#update(checkpoint.id, { status: target === "before" ? "restored-before" : "restored-after" });
        this.#setHead(folder, checkpoint.id, target);
        this.#diffs.delete(checkpoint.id);
        deps.setStatus(target === "before" ? "Restored before run" : "Completed state restored");
        return true;
      } catch (failure) {
        const kept = safety !== null ? " Your pre-restore safety copy is available in Checkpoints." : "";
        if (safety) this.#setHead(folder, safety.id, "after");
        deps.setError(`Checkpoint restore stopped: ${kept ? asSentence(reasonOf(failure)) : reasonOf(failure)}${kept}`);
        return false;
      }
    }));
    return done === true;
  }

  /** Shows or hides a completed checkpoint's diff. */
  async previewCheckpoint(id: string): Promise<void> {
    const deps = this.#deps;
    const checkpoint = this.#checkpoints.get(id);
    if (!checkpoint) return;
    if (this.#diffs.has(id)) {
      this.#diffs.delete(id);
      this.#changed();
      return;
    }
    if (!checkpoint.workspacePath || !checkpoint.beforeCommit || !checkpoint.afterCommit) {
      deps.setError(NO_PREVIEW);
      return;
    }
    try {
      const text = await deps.call("checkpoint_diff", { id, cwd: checkpoint.workspacePath });
      this.#diffs.set(id, typeof text === "string" ? text : "");
      this.#changed();
    } catch (failure) {
      deps.setError(`Could not preview the checkpoint: ${reasonOf(failure)}`);
    }
  }

  /** Deletes a checkpoint after asking; its saved file states go with it. */
  async removeCheckpoint(id: string): Promise<boolean> {
    const deps = this.#deps;
    const checkpoint = this.#checkpoints.get(id);
    if (!checkpoint || this.#busy !== null) return false;
    if (checkpoint.status === "running") {
      deps.setError(DELETE_RUNNING);
      return false;
    }
    if (!deps.confirm(`Delete “${checkpoint.label}”?\n\nIts saved file states will no longer be restorable. Your current files and Git history will not change.`)) return false;
    const done = await this.#action("delete", async () => {
      try {
        await this.#deleteInCore(checkpoint);
        this.#drop(id);
        deps.setStatus("Checkpoint deleted");
        return true;
      } catch (failure) {
        deps.setError(`Could not delete the checkpoint: ${reasonOf(failure)}`);
        return false;
      }
    });
    return done === true;
  }

  toggleCheckpointAccepted(id: string): void {
    const checkpoint = this.#checkpoints.get(id);
    if (!checkpoint || checkpoint.status === "running") return;
    this.#update(id, { accepted: !checkpoint.accepted });
    this.#deps.setStatus(checkpoint.accepted ? "Acceptance undone" : "Checkpoint accepted");
  }

  /**
   * Marks a worktree's checkpoints as no longer restorable and deletes their snapshots; the
   * caller holds the folder's queue. A removed worktree's snapshots are deleted through the
   * repository folder it shared (`coreFolder`), since its own folder is gone.
   */
  async retireFolder(folder: string, error: string, coreFolder = folder): Promise<void> {
    for (const checkpoint of this.inFolder(folder)) {
      this.#update(checkpoint.id, { status: "failed", error });
      if (checkpoint.beforeCommit) await this.#deps.call("checkpoint_delete", { id: checkpoint.id, cwd: coreFolder }).catch(() => undefined);
      this.#update(checkpoint.id, { beforeCommit: undefined, afterCommit: undefined });
    }
  }

  /** A deleted thread's checkpoints and heads are forgotten. */
  forgetThreadCheckpoints(threadId: string): void {
    for (const checkpoint of this.list()) if (checkpoint.threadId === threadId) this.#drop(checkpoint.id);
    this.#started.delete(threadId);
  }

  // ----- Git preparation -----

  /**
   * The automatic Git preparation of a new project thread: a repository with a first commit
   * where there was none. A failure is noted and the thread goes on.
   */
  async prepareNewThreadGit(threadId: string, folder: string, projectName: string): Promise<void> {
    const deps = this.#deps;
    try {
      const answer = await deps.queue.run(folder, "git-initialize", () => deps.call("workspace_git_auto_initialize", { cwd: folder, enabled: true }));
      this.#unsupported.delete(folderKey(folder));
      if ((answer as { initialized?: unknown } | null)?.initialized === true) deps.gitChanged?.(folder);
    } catch (failure) {
      const detail = `Automatic Git initialization could not finish for ${projectName}: ${asSentence(reasonOf(failure))} The thread can continue without Git.`;
      deps.activity(threadId, { id: `git-initialize-${deps.uuid()}`, title: "Automatic Git initialization failed", detail });
      deps.setError(detail);
    }
  }

  /** The empty thread's explicit "Initialize Git repository" choice. */
  async initializeGit(folder: string, projectName: string): Promise<boolean> {
    const deps = this.#deps;
    try {
      const answer = (await deps.queue.run(folder, "git-initialize", () => deps.call("workspace_git_initialize", { cwd: folder }))) as { initialized?: unknown } | null;
      this.#unsupported.delete(folderKey(folder));
      deps.gitChanged?.(folder);
      deps.setStatus(answer?.initialized === true
        ? `Git repository created for ${projectName}. Isolated worktrees are ready.`
        : `Initial Git snapshot created for ${projectName}. Isolated worktrees are ready.`);
      return true;
    } catch (failure) {
      deps.setError(`Could not initialize Git for ${projectName}: ${reasonOf(failure)}`);
      return false;
    }
  }
}
