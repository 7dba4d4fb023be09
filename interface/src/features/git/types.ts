// The answers of the Git workspace and inspection commands as the page reads them. Every
// answer is checked: a field of the wrong kind takes its empty value.
import { isPlainRecord } from "../../base/text";

export interface WorkspaceBranch {
  name: string;
  current: boolean;
  worktreePath: string | null;
}

export interface ChangeRow {
  path: string;
  originalPath: string | null;
  area: string;
  status: string;
  pathBytes: string | null;
}

export interface ProjectChanges {
  rootPath: string;
  rows: ChangeRow[];
  stagedFiles: number;
  unstagedFiles: number;
  untrackedFiles: number;
  changedFiles: number;
  truncated: boolean;
}

export interface WorkspaceSnapshot {
  branch: string | null;
  headOid: string | null;
  upstream: string | null;
  upstreamRemote: string | null;
  ahead: number | null;
  behind: number | null;
  branches: WorkspaceBranch[];
  stagedFiles: number;
  unstagedFiles: number;
  changedFiles: number;
  stagedPaths: string[];
  rootPath: string;
  isRoot: boolean;
  changes: ProjectChanges | null;
  changesError: string | null;
}

export interface CommitOutput {
  headOid: string;
  branch: string | null;
  stdout: string;
  stderr: string;
}

export interface CommandOutput {
  stdout: string;
  stderr: string;
}

export interface HistoryEntry {
  oid: string;
  shortOid: string;
  subject: string;
  authorName: string;
  authoredAt: string;
}

export interface HistoryPage {
  entries: HistoryEntry[];
  hasMore: boolean;
  nextOffset: number;
  headOid: string | null;
  truncated: boolean;
}

export interface FileDiff {
  path: string;
  area: string;
  text: string;
  binary: boolean;
  truncated: boolean;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const maybeText = (value: unknown): string | null => (typeof value === "string" ? value : null);
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);
const maybeCount = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const record = (value: unknown): Record<string, unknown> => (isPlainRecord(value) ? value : {});

export function readChanges(value: unknown): ProjectChanges | null {
  if (!isPlainRecord(value)) return null;
  return {
    rootPath: text(value.rootPath),
    rows: list(value.rows).filter(isPlainRecord).map((row) => ({
      path: text(row.path),
      originalPath: maybeText(row.originalPath),
      area: text(row.area),
      status: text(row.status),
      pathBytes: maybeText(row.pathBytes),
    })),
    stagedFiles: count(value.stagedFiles),
    unstagedFiles: count(value.unstagedFiles),
    untrackedFiles: count(value.untrackedFiles),
    changedFiles: count(value.changedFiles),
    truncated: value.truncated === true,
  };
}

export function readSnapshot(value: unknown): WorkspaceSnapshot {
  const answer = record(value);
  return {
    branch: maybeText(answer.branch),
    headOid: maybeText(answer.headOid),
    upstream: maybeText(answer.upstream),
    upstreamRemote: maybeText(answer.upstreamRemote),
    ahead: maybeCount(answer.ahead),
    behind: maybeCount(answer.behind),
    branches: list(answer.branches).filter(isPlainRecord).map((branch) => ({
      name: text(branch.name),
      current: branch.current === true,
      worktreePath: maybeText(branch.worktreePath) || null,
    })),
    stagedFiles: count(answer.stagedFiles),
    unstagedFiles: count(answer.unstagedFiles),
    changedFiles: count(answer.changedFiles),
    stagedPaths: list(answer.stagedPaths).filter((path): path is string => typeof path === "string"),
    rootPath: text(answer.rootPath),
    isRoot: answer.isRoot === true,
    changes: readChanges(answer.changes),
    changesError: maybeText(answer.changesError),
  };
}

export function readCommit(value: unknown): CommitOutput {
  const answer = record(value);
  return { headOid: text(answer.headOid), branch: maybeText(answer.branch), stdout: text(answer.stdout), stderr: text(answer.stderr) };
}

export function readOutput(value: unknown): CommandOutput {
  const answer = record(value);
  return { stdout: text(answer.stdout), stderr: text(answer.stderr) };
}

export function readHistory(value: unknown): HistoryPage | null {
  if (!isPlainRecord(value)) return null;
  return {
    entries: list(value.entries).filter(isPlainRecord).map((entry) => ({
      oid: text(entry.oid),
      shortOid: text(entry.shortOid),
      subject: text(entry.subject),
      authorName: text(entry.authorName),
      authoredAt: text(entry.authoredAt),
    })),
    hasMore: value.hasMore === true,
    nextOffset: count(value.nextOffset),
    headOid: maybeText(value.headOid),
    truncated: value.truncated === true,
  };
}

export function readFileDiff(value: unknown): FileDiff | null {
  if (!isPlainRecord(value)) return null;
  return { path: text(value.path), area: text(value.area), text: text(value.text), binary: value.binary === true, truncated: value.truncated === true };
}
