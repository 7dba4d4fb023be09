// The page's records of project checkpoints: the list (newest first), the heads of each folder,
// how a record reads, its labels and the pruning of old ones.
import { normalizeWorkspacePath } from "../chat/threadRecords";

export type CheckpointStatus =
  | "running" | "ready" | "restored-before" | "restored-after" | "safety" | "interrupted" | "recovered" | "failed" | "legacy";

export type Position = "before" | "after";

export interface Checkpoint {
  id: string;
  threadId: string | null;
  workspacePath: string | null;
  threadLabel: string;
  provider: string | null;
  model: string | null;
  label: string;
  createdAt: number;
  status: CheckpointStatus;
  accepted: boolean;
  repoRoot?: string;
  beforeCommit?: string;
  afterCommit?: string;
  branch?: string | null;
  head?: string | null;
  fileCount?: number;
  changedFiles?: number;
  additions?: number;
  deletions?: number;
  turnId?: string;
  completedAt?: number;
  error?: string;
  parentId?: string;
  parentPosition?: Position;
  overlappingRun?: boolean;
  restoredFromId?: string;
  worktreeThreadId?: string;
  worktreeBaseline?: string;
}

export interface CheckpointHead {
  checkpointId: string;
  position: Position;
}

export const CHECKPOINTS_KEY = "zelk.checkpoints";
export const HEADS_KEY = "zelk.checkpointHeads";
export const LABEL_LENGTH = 72;
export const KEEP_PER_FOLDER = 150;
export const PRUNE_AGE_MS = 7 * 24 * 60 * 60 * 1000;

const STATUSES = new Set<string>(["running", "ready", "restored-before", "restored-after", "safety", "interrupted", "recovered", "failed", "legacy"]);

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const count = (value: unknown): number | undefined => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : undefined);

/** The first `length` characters of a text, cut between code points, so no surrogate half is left alone. */
export const cutCodePoints = (value: string, length = LABEL_LENGTH): string => Array.from(value).slice(0, length).join("");

/** A run's label: "Run: " and the prompt with its white space collapsed, cut to 72 characters. */
export function runLabel(prompt: string): string {
  const collapsed = prompt.replace(/\s+/g, " ").trim();
  return collapsed === "" ? "Model run" : `Run: ${cutCodePoints(collapsed)}`;
}

export const folderKey = (folder: string): string => normalizeWorkspacePath(folder);

/** One stored checkpoint as read; anything without an id or a known shape is dropped. */
export function readCheckpoint(value: unknown): Checkpoint | null {
  if (!isRecord(value)) return null;
  const id = text(value.id);
  if (!id) return null;
  const status = text(value.status);
  const position = (raw: unknown): Position | undefined => (raw === "before" || raw === "after" ? raw : undefined);
  const read: Checkpoint = {
    id,
    threadId: text(value.threadId) ?? null,
    workspacePath: text(value.workspacePath) ?? null,
    threadLabel: text(value.threadLabel) ?? "",
    provider: text(value.provider) ?? null,
    model: text(value.model) ?? null,
    label: text(value.label) ?? "Checkpoint",
    createdAt: count(value.createdAt) ?? 0,
    status: status && STATUSES.has(status) ? (status as CheckpointStatus) : "legacy",
    accepted: value.accepted === true,
  };
  const optionalTexts = ["repoRoot", "beforeCommit", "afterCommit", "turnId", "error", "parentId", "restoredFromId", "worktreeThreadId", "worktreeBaseline"] as const;
  for (const key of optionalTexts) {
    const field = text(value[key]);
    if (field !== undefined) read[key] = field;
  }
  for (const key of ["branch", "head"] as const) {
    if (value[key] === null) read[key] = null;
    else if (text(value[key]) !== undefined) read[key] = text(value[key]);
  }
  for (const key of ["fileCount", "changedFiles", "additions", "deletions", "completedAt"] as const) {
    const field = count(value[key]);
    if (field !== undefined) read[key] = field;
  }
  const parentPosition = position(value.parentPosition);
  if (parentPosition) read.parentPosition = parentPosition;
  if (value.overlappingRun === true) read.overlappingRun = true;
  return read;
}

/** The stored list read into a map in its order (newest first); a repeated id keeps its first entry. */
export function readCheckpoints(stored: unknown): Map<string, Checkpoint> {
  const read = new Map<string, Checkpoint>();
  if (!Array.isArray(stored)) return read;
  for (const item of stored) {
    const checkpoint = readCheckpoint(item);
    if (checkpoint && !read.has(checkpoint.id)) read.set(checkpoint.id, checkpoint);
  }
  return read;
}

export function readHeads(stored: unknown): Map<string, CheckpointHead> {
  const read = new Map<string, CheckpointHead>();
  if (!isRecord(stored)) return read;
  for (const [folder, value] of Object.entries(stored)) {
    if (!isRecord(value)) continue;
    const checkpointId = text(value.checkpointId);
    if (checkpointId && (value.position === "before" || value.position === "after")) read.set(folderKey(folder), { checkpointId, position: value.position });
  }
  return read;
}

/** Whether the "before" (or "after") state of a checkpoint can be restored. */
export const restorable = (checkpoint: Checkpoint, target: Position): boolean =>
  checkpoint.workspacePath !== null && checkpoint.status !== "legacy" && checkpoint.beforeCommit !== undefined && (target === "before" || checkpoint.afterCommit !== undefined);

/** What a checkpoint's state reads as. */
export function shownState(checkpoint: Checkpoint): string {
  if (!checkpoint.workspacePath || !checkpoint.beforeCommit) return checkpoint.status === "running" ? "Run in progress" : "Conversation marker";
  if (checkpoint.accepted) return "Accepted";
  switch (checkpoint.status) {
    case "running": return "Run in progress";
    case "restored-before": return "Restored before run";
    case "restored-after": return "Completed state restored";
    case "safety": return "Safety copy";
    case "interrupted": return "Run interrupted";
    case "recovered": return "Recovered after restart";
    case "failed": return "Snapshot failed";
    default: return "Ready";
  }
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The statistics line of a card: the run's changes, or the files a snapshot saved. */
export function statistics(checkpoint: Checkpoint): string | null {
  if (checkpoint.changedFiles !== undefined) {
    return `${plural(checkpoint.changedFiles, "file", "files")} · +${checkpoint.additions ?? 0} −${checkpoint.deletions ?? 0}`;
  }
  if (checkpoint.fileCount !== undefined) return `${plural(checkpoint.fileCount, "source file", "source files")} saved`;
  return null;
}

/**
 * The checkpoints pruning removes: while more than 150 exist, each folder keeps its newest 150,
 * and an older one goes unless it is a head, running, a safety copy, tied to a worktree or
 * younger than seven days.
 */
export function prunable(checkpoints: ReadonlyMap<string, Checkpoint>, heads: ReadonlyMap<string, CheckpointHead>, now: number): Checkpoint[] {
  if (checkpoints.size <= KEEP_PER_FOLDER) return [];
  const headIds = new Set([...heads.values()].map((head) => head.checkpointId));
  const seen = new Map<string, number>();
  const pruned: Checkpoint[] = [];
  const newestFirst = [...checkpoints.values()].sort((a, b) => b.createdAt - a.createdAt);
  for (const checkpoint of newestFirst) {
    const key = checkpoint.workspacePath === null ? "" : folderKey(checkpoint.workspacePath);
    const index = (seen.get(key) ?? 0) + 1;
    seen.set(key, index);
    if (index <= KEEP_PER_FOLDER) continue;
    if (headIds.has(checkpoint.id) || checkpoint.status === "running" || checkpoint.status === "safety" || checkpoint.worktreeThreadId !== undefined) continue;
    if (now - checkpoint.createdAt < PRUNE_AGE_MS) continue;
    pruned.push(checkpoint);
  }
  return pruned;
}
