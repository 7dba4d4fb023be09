// What the Git tab shows beside the snapshot: the sync state, the branch menu, why mutations
// are disabled, and the commit drafts kept per folder.
import { inRunOrder } from "../../base/direction";
import { normalizeWorkspacePath, samePath } from "../chat/threadRecords";
import { NO_REPOSITORY, READ_ONLY_GIT, WAIT_GIT, belowRoot, type Permission } from "./actions";
import type { WorkspaceSnapshot } from "./types";

export type SyncState = "dirty" | "detached" | "synced" | "push" | "push-unknown";

export const SYNC_LABELS: Record<SyncState, string> = {
  dirty: "Uncommitted changes",
  detached: "Detached checkout",
  synced: "Up to date",
  push: "Commits to push",
  "push-unknown": "Push status unknown",
};

export function syncState(snapshot: WorkspaceSnapshot | null, readError: string): SyncState {
  if (readError || !snapshot || snapshot.changedFiles > 0) return "dirty";
  if (snapshot.branch === null) return "detached";
  if (snapshot.headOid === null) return "synced";
  if (snapshot.upstream === null) return "push";
  if (snapshot.upstreamRemote !== "origin" || snapshot.ahead === null) return "push-unknown";
  return snapshot.ahead > 0 ? "push" : "synced";
}

export interface MutationContext {
  permission: Permission;
  snapshot: WorkspaceSnapshot | null;
  readError: string;
  /** Any Git, GitHub or initialisation work runs. */
  working: boolean;
}

/** Why the Git tab's mutations are disabled, or null. */
export function mutationBlocked(context: MutationContext): string | null {
  if (context.permission === "read-only") return READ_ONLY_GIT;
  if (context.snapshot && !context.snapshot.isRoot) return belowRoot(context.snapshot.rootPath);
  if (!context.snapshot && context.readError) return NO_REPOSITORY;
  if (context.working) return WAIT_GIT;
  return null;
}

export const ISOLATED_MENU = "This thread keeps its isolated branch. Use a shared project thread to change branches.";
export const NEW_BRANCH_NOTE = "Branches from the current commit. Nothing is pushed.";

export interface BranchChoice {
  name: string;
  /** Shown name: direction controls by their code. */
  label: string;
  disabledReason: string | null;
}

/** The other local branches; one checked out in another worktree is disabled with the reason. */
export function branchChoices(snapshot: WorkspaceSnapshot | null): BranchChoice[] {
  if (!snapshot) return [];
  return snapshot.branches
    .filter((branch) => !branch.current && branch.name !== snapshot.branch)
    .map((branch) => ({
      name: branch.name,
      label: inRunOrder(branch.name),
      disabledReason: branch.worktreePath && !samePath(branch.worktreePath, snapshot.rootPath)
        ? `${inRunOrder(branch.name)} is checked out in ${inRunOrder(branch.worktreePath)}. Two checkouts cannot share one branch.`
        : null,
    }));
}

export interface CommitDraft {
  message: string;
  edited: boolean;
  /** The suggestion the draft holds unedited, with its token. */
  suggestionId?: string;
  suggestionToken?: string;
}

/** The commit box's drafts, one per folder, for the page's life. */
export class CommitDrafts {
  #drafts = new Map<string, CommitDraft>();

  get(cwd: string): CommitDraft {
    return this.#drafts.get(normalizeWorkspacePath(cwd)) ?? { message: "", edited: false };
  }

  set(cwd: string, message: string): void {
    this.#drafts.set(normalizeWorkspacePath(cwd), { message, edited: true });
  }

  /**
   * A suggestion fills an unedited draft, and replaces the one it holds when the suggestion or
   * its token changed; an edited draft is never overwritten. Answers whether the draft changed.
   */
  offer(cwd: string, suggestion: { id: string; message: string; context: { token: string } }): boolean {
    const draft = this.get(cwd);
    if (draft.edited) return false;
    if (draft.suggestionId === suggestion.id && draft.suggestionToken === suggestion.context.token) return false;
    this.#drafts.set(normalizeWorkspacePath(cwd), {
      message: suggestion.message,
      edited: false,
      suggestionId: suggestion.id,
      suggestionToken: suggestion.context.token,
    });
    return true;
  }

  /** After a commit: the draft goes only if it still holds the committed text. */
  committed(cwd: string, message: string): void {
    const key = normalizeWorkspacePath(cwd);
    if (this.#drafts.get(key)?.message === message) this.#drafts.delete(key);
  }
}

/** How a changed file's row reads: its path with direction controls by code, and a rename's origin. */
export function rowLabel(row: { path: string; originalPath: string | null }): string {
  return row.originalPath ? `${inRunOrder(row.originalPath)} → ${inRunOrder(row.path)}` : inRunOrder(row.path);
}

export const PREVIEW_LIMIT_BYTES = 512 * 1024;
export const PREVIEW_CUT_NOTE = "Preview cut off at 512 KiB. The whole file is still what Git will stage and commit.";

/** A file preview cut at 512 KiB of UTF-8; `cut` says whether anything was left out. */
export function cutPreview(text: string): { text: string; cut: boolean } {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= PREVIEW_LIMIT_BYTES) return { text, cut: false };
  return { text: new TextDecoder().decode(bytes.slice(0, PREVIEW_LIMIT_BYTES)).replace(/\uFFFD$/, ""), cut: true };
}

/** Whether a row's shown path is its exact name (its bytes, as Base64, decode to the same text). */
export function exactName(path: string, pathBytes: string | null): boolean {
  if (pathBytes === null) return true;
  let raw: string;
  try {
    raw = atob(pathBytes);
  } catch {
    return false;
  }
  const bytes = new TextEncoder().encode(path);
  return raw.length === bytes.length && bytes.every((byte, index) => raw.charCodeAt(index) === byte);
}
