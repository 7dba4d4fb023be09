// The Git tab's two reverts as the page asks them: the previews' answers, the questions the
// user confirms, and the output shown after each.
import { inRunOrder } from "../../base/direction";
import { isPlainRecord } from "../../base/text";

export interface RevertPreview {
  token: string;
  paths: string[];
  restorePaths: string[];
  preservedPaths: string[];
  headOid: string;
  branch: string | null;
}

export type RevertAllPreview = Omit<RevertPreview, "paths">;

export interface RevertCommands {
  revertPreview(args: { cwd: string; path: string }): Promise<unknown>;
  revert(args: { cwd: string; path: string; expectedToken: string }): Promise<unknown>;
  revertAllPreview(args: { cwd: string }): Promise<unknown>;
  revertAll(args: { cwd: string; expectedToken: string }): Promise<unknown>;
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

export function readRevertPreview(value: unknown): RevertPreview {
  const answer = isPlainRecord(value) ? value : {};
  return {
    token: typeof answer.token === "string" ? answer.token : "",
    paths: texts(answer.paths),
    restorePaths: texts(answer.restorePaths),
    preservedPaths: texts(answer.preservedPaths),
    headOid: typeof answer.headOid === "string" ? answer.headOid : "",
    branch: typeof answer.branch === "string" ? answer.branch : null,
  };
}

/** Each path in JSON quotes, its direction controls shown by code, joined by " and ". */
export function pathList(paths: readonly string[]): string {
  return paths.map((path) => inRunOrder(JSON.stringify(path))).join(" and ");
}

/** The question of the revert of one path. */
export function revertQuestion(preview: Pick<RevertPreview, "paths" | "restorePaths" | "preservedPaths">): string {
  const restoreOwner = preview.restorePaths.length === 1 ? "its" : "their";
  let text = `Revert changes to ${pathList(preview.paths)}?\n\n`
    + `This restores the committed content of ${pathList(preview.restorePaths)} and discards ${restoreOwner} staged and working edits.`;
  if (preview.preservedPaths.length > 0) {
    const one = preview.preservedPaths.length === 1;
    text += ` ${pathList(preview.preservedPaths)} will be unstaged and kept as ${one ? "a new untracked file" : "new untracked files"} with ${one ? "its" : "their"} current contents.`;
  }
  return `${text} New edits made while this confirmation is open will cause the operation to be refused.`;
}

/** The question of Revert all, with the counts of restored and kept paths. */
export function revertAllQuestion(preview: Pick<RevertAllPreview, "restorePaths" | "preservedPaths">): string {
  const restored = preview.restorePaths.length;
  const kept = preview.preservedPaths.length;
  return `Restore ${restored} committed file ${restored === 1 ? "path" : "paths"} and unstage all changes? `
    + `${kept} added, untracked, or renamed destination ${kept === 1 ? "path will" : "paths will"} be kept as new files. `
    + "If anything changes while this confirmation is open, nothing will be reverted.";
}

export const REVERTED_ALL = "Restored committed files and unstaged changes. New file contents were kept.";
