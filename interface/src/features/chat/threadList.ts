// The rules the sidebar applies, as plain functions: which threads a workspace lists, their
// kinds, search and order, the drop rule of project reordering, pane sizes and counters.
import { isLocalProvider, normalizeWorkspacePath, samePath, type ThreadRecord } from "./threadRecords";

export const RECENT_CODEX_THREAD_SECONDS = 120;

export interface Project {
  id: string;
  name: string;
  path: string;
  pinned?: boolean;
  overrides?: Record<string, unknown>;
}

export interface Workspace {
  id: string;
  name: string;
  path: string;
  isChat?: boolean;
}

export const CHAT_WORKSPACE_ID = "brenvolt-normal-chats";

export function chatWorkspace(path: string): Workspace {
  return { id: CHAT_WORKSPACE_ID, name: "Chats", path, isChat: true };
}

/** A thread belongs to a workspace by its binding, or else by the folder it was started in. */
export function belongsTo(record: ThreadRecord, workspacePath: string, bindings: ReadonlyMap<string, string>): boolean {
  const bound = bindings.get(record.id);
  return samePath(bound ?? record.cwd, workspacePath);
}

/** Whether a rollout path lies inside the runtime's data folder. */
function inside(path: string, folder: string): boolean {
  const normalized = normalizeWorkspacePath(path);
  const root = normalizeWorkspacePath(folder);
  return normalized === root || normalized.startsWith(root === "/" ? "/" : `${root}/`);
}

export interface ListInput {
  workspacePath: string;
  /** Threads the runtime and the local store answered for this workspace. */
  given: readonly ThreadRecord[];
  known: ReadonlyMap<string, ThreadRecord>;
  bindings: ReadonlyMap<string, string>;
  /** True once the runtime's listing reached its last page. */
  indexComplete: boolean;
  /** The Codex runtime's data folder, when known. */
  runtimeDataFolder?: string;
  nowSeconds: number;
}

/** The threads a workspace shows, newest first. */
export function buildThreadList(input: ListInput): ThreadRecord[] {
  const shown = new Map<string, ThreadRecord>();
  for (const record of input.given) if (belongsTo(record, input.workspacePath, input.bindings)) shown.set(record.id, record);
  const givenIds = new Set(input.given.map((record) => record.id));
  for (const record of input.known.values()) {
    if (shown.has(record.id) || !belongsTo(record, input.workspacePath, input.bindings)) continue;
    if (isLocalProvider(record.modelProvider) || givenIds.has(record.id)) {
      shown.set(record.id, record);
      continue;
    }
    if (record.path !== undefined && input.runtimeDataFolder !== undefined && !inside(record.path, input.runtimeDataFolder)) continue;
    const boundElsewhere = input.bindings.has(record.id) && !samePath(input.bindings.get(record.id), record.cwd);
    const recent = input.nowSeconds - record.updatedAt <= RECENT_CODEX_THREAD_SECONDS;
    if (!input.indexComplete || boundElsewhere || recent) shown.set(record.id, record);
  }
  return [...shown.values()].sort((a, b) => b.updatedAt - a.updatedAt);
}

export type ThreadKind = "main" | "subagents";

export interface KindInput {
  /** Threads the app manages as sub-agent children. */
  managedChildren: ReadonlySet<string>;
  /** Links that say a provider-reported child is not a sub-agent of this app's list. */
  unlinked?: ReadonlySet<string>;
}

export function threadKind(record: ThreadRecord, input: KindInput): ThreadKind {
  if (input.managedChildren.has(record.id)) return "subagents";
  if (input.unlinked?.has(record.id)) return "main";
  const childOfOther = record.parentThreadId !== undefined && record.parentThreadId !== record.id;
  return childOfOther || record.threadSource === "subagent" ? "subagents" : "main";
}

export function kindCounts(records: readonly ThreadRecord[], input: KindInput): Record<ThreadKind, number> {
  const counts: Record<ThreadKind, number> = { main: 0, subagents: 0 };
  for (const record of records) counts[threadKind(record, input)] += 1;
  return counts;
}

/** Name and preview matches, case-insensitive; sub-agents also match their parent's titles. */
export function matchesQuery(record: ThreadRecord, query: string, parentTitles: readonly string[] = []): boolean {
  const needle = query.trim().toLocaleLowerCase();
  if (needle === "") return true;
  return [record.name ?? "", record.preview, ...parentTitles].some((text) => text.toLocaleLowerCase().includes(needle));
}

/** Pinned threads first in pin order, then newest first. */
export function orderThreads(records: readonly ThreadRecord[], pinned: readonly string[]): ThreadRecord[] {
  const pinIndex = new Map(pinned.map((id, index) => [id, index]));
  return [...records].sort((a, b) => {
    const pa = pinIndex.get(a.id);
    const pb = pinIndex.get(b.id);
    if (pa !== undefined || pb !== undefined) return pa === undefined ? 1 : pb === undefined ? -1 : pa - pb;
    return b.updatedAt - a.updatedAt;
  });
}

export const searchPlaceholder = (workspace: Workspace): string => (workspace.isChat ? "Search chats…" : `Search ${workspace.name}…`);

// ----- projects -----

/** Pinned projects first, each group in its stored order. */
export function pinnedFirst(projects: readonly Project[]): Project[] {
  return [...projects.filter((project) => project.pinned), ...projects.filter((project) => !project.pinned)];
}

export interface RowBox {
  id: string;
  top: number;
  height: number;
}

export interface DropTarget {
  id: string;
  place: "before" | "after";
}

/**
 * Where a dragged project lands: the row under the pointer, or else the nearest row of the
 * dragged project's own group by vertical centre; before it in its upper half, else after.
 */
export function dropTarget(projects: readonly Project[], rows: readonly RowBox[], draggedId: string, pointerY: number): DropTarget | null {
  const dragged = projects.find((project) => project.id === draggedId);
  if (!dragged) return null;
  const group = rows.filter((row) => {
    const project = projects.find((candidate) => candidate.id === row.id);
    return project !== undefined && Boolean(project.pinned) === Boolean(dragged.pinned);
  });
  if (group.length === 0) return null;
  let target = group.find((row) => pointerY >= row.top && pointerY < row.top + row.height);
  if (!target) {
    target = group.reduce((best, row) => (Math.abs(row.top + row.height / 2 - pointerY) < Math.abs(best.top + best.height / 2 - pointerY) ? row : best));
  }
  return { id: target.id, place: pointerY < target.top + target.height / 2 ? "before" : "after" };
}

/** The list after the drop; a project never leaves its pinned or unpinned group. */
export function reorderProjects(projects: readonly Project[], draggedId: string, target: DropTarget): Project[] {
  const ordered = pinnedFirst(projects);
  const dragged = ordered.find((project) => project.id === draggedId);
  const anchor = ordered.find((project) => project.id === target.id);
  if (!dragged || !anchor || dragged === anchor || Boolean(dragged.pinned) !== Boolean(anchor.pinned)) return ordered;
  const rest = ordered.filter((project) => project !== dragged);
  const at = rest.indexOf(anchor) + (target.place === "after" ? 1 : 0);
  rest.splice(at, 0, dragged);
  return rest;
}

// ----- pane sizes -----

export interface PaneSizes {
  sidebar: number;
  dock: number;
}

export const DEFAULT_PANE_SIZES: PaneSizes = { sidebar: 260, dock: 430 };
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function clampPaneSizes(stored: unknown): PaneSizes {
  const record = typeof stored === "object" && stored !== null ? (stored as Record<string, unknown>) : {};
  const number = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
  return {
    sidebar: clamp(number(record.sidebar, DEFAULT_PANE_SIZES.sidebar), 230, 420),
    dock: clamp(number(record.dock, DEFAULT_PANE_SIZES.dock), 340, 680),
  };
}

export const DEFAULT_SPLIT_RATIO = 0.3;
export const SPLIT_STEP = 0.035;

/** The share of the sidebar's height the projects may take at this height. */
export function splitRatioRange(height: number | undefined): { min: number; max: number } {
  if (height === undefined || !Number.isFinite(height) || height <= 0) return { min: 0.15, max: 0.75 };
  const min = Math.min(0.45, 104 / height);
  return { min, max: Math.max(min, Math.min(0.8, 1 - 148 / height)) };
}

export function clampSplitRatio(ratio: unknown, height: number | undefined): number {
  const { min, max } = splitRatioRange(height);
  return clamp(typeof ratio === "number" && Number.isFinite(ratio) ? ratio : DEFAULT_SPLIT_RATIO, min, max);
}

/** The ratio after a key press on the split; null for other keys. */
export function splitRatioForKey(key: string, ratio: number, height: number | undefined): number | null {
  const { min, max } = splitRatioRange(height);
  switch (key) {
    case "ArrowUp": return clamp(ratio - SPLIT_STEP, min, max);
    case "ArrowDown": return clamp(ratio + SPLIT_STEP, min, max);
    case "Home": return min;
    case "End": return max;
    default: return null;
  }
}

// ----- counters -----

export interface CounterInput {
  project: Project;
  known: ReadonlyMap<string, ThreadRecord>;
  bindings: ReadonlyMap<string, string>;
  /** Threads now starting or running. */
  working: ReadonlySet<string>;
  /** Threads a workflow run drives. */
  workflowOwners: ReadonlySet<string>;
  /** Scheduled prompts per thread. */
  scheduledCount: (threadId: string) => number;
}

/** How many of a project's threads work, and how many prompts it has scheduled. */
export function projectCounters(input: CounterInput): { working: number; scheduled: number } {
  const threads = new Set<string>();
  for (const record of input.known.values()) if (belongsTo(record, input.project.path, input.bindings)) threads.add(record.id);
  for (const [id, path] of input.bindings) if (samePath(path, input.project.path)) threads.add(id);
  let working = 0;
  let scheduled = 0;
  for (const id of threads) {
    if (input.working.has(id) || input.workflowOwners.has(id)) working += 1;
    scheduled += input.scheduledCount(id);
  }
  return { working, scheduled };
}
