// The stored records of threads and projects, read back with their limits and defaults.
import { clipToGraphemes, cutCodePoints, isPlainRecord } from "../../base/text";

export interface ThreadRecord {
  id: string;
  name: string | null;
  preview: string;
  cwd: string;
  updatedAt: number;
  modelProvider: string;
  path?: string;
  parentThreadId?: string;
  threadSource?: string;
  agentNickname?: string;
  agentRole?: string;
  agentPath?: string;
  /** Claude Zedi reported this conversation's session, so it holds the thread's id: later turns resume it. */
  claudeSessionStarted?: boolean;
}

export type ProviderFamily = "openai" | "claude" | "cursor";

export interface ArchivedThread {
  id: string;
  label: string;
  path: string;
  archivedAt: number;
  provider: ProviderFamily;
}

export const KNOWN_THREAD_LIMIT = 500;
const OPTIONAL_TEXT_FIELDS = ["path", "parentThreadId", "threadSource", "agentNickname", "agentRole", "agentPath"] as const;

/** Claude and Cursor threads live only in the local transcript store. */
export const isLocalProvider = (provider: string | undefined): boolean => {
  const lower = (provider ?? "").toLowerCase();
  return lower === "claude" || lower === "cursor";
};

export const providerFamily = (provider: string): ProviderFamily => {
  const lower = provider.toLowerCase();
  return lower === "claude" || lower === "cursor" ? lower : "openai";
};

/** A thread record as stored: the preview clipped, no turns, only the known fields. */
export function normalizeThreadRecord(value: unknown, fallbackId?: string): ThreadRecord | null {
  if (!isPlainRecord(value)) return null;
  const id = typeof value.id === "string" && value.id !== "" ? value.id : fallbackId;
  if (id === undefined || typeof value.cwd !== "string" || typeof value.updatedAt !== "number" || !Number.isFinite(value.updatedAt) ||
    typeof value.modelProvider !== "string") return null;
  const record: ThreadRecord = {
    id,
    name: typeof value.name === "string" ? value.name : null,
    preview: clipToGraphemes(typeof value.preview === "string" ? value.preview : ""),
    cwd: value.cwd,
    updatedAt: value.updatedAt,
    modelProvider: value.modelProvider,
  };
  for (const field of OPTIONAL_TEXT_FIELDS) if (typeof value[field] === "string") record[field] = value[field] as string;
  if (value.claudeSessionStarted === true) record.claudeSessionStarted = true;
  return record;
}

/** Keeps the most recently updated records, at most 500. */
export function capThreadRecords(records: Map<string, ThreadRecord>): Map<string, ThreadRecord> {
  if (records.size <= KNOWN_THREAD_LIMIT) return records;
  const kept = [...records.values()].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, KNOWN_THREAD_LIMIT);
  const keptIds = new Set(kept.map((record) => record.id));
  return new Map([...records].filter(([id]) => keptIds.has(id)));
}

/** "zelk.knownThreads" as read: wrong records dropped, the limit applied. */
export function readKnownThreads(stored: unknown): Map<string, ThreadRecord> {
  const records = new Map<string, ThreadRecord>();
  if (!isPlainRecord(stored)) return records;
  for (const [id, value] of Object.entries(stored)) {
    const record = normalizeThreadRecord(value, id);
    if (record) records.set(id, { ...record, id });
  }
  return capThreadRecords(records);
}

export function knownThreadsToStored(records: ReadonlyMap<string, ThreadRecord>): Record<string, ThreadRecord> {
  const stored = Object.create(null) as Record<string, ThreadRecord>;
  for (const [id, record] of records) stored[id] = record;
  return stored;
}

export function readArchivedThreads(stored: unknown): ArchivedThread[] {
  if (!Array.isArray(stored)) return [];
  return stored.flatMap((value): ArchivedThread[] => {
    if (!isPlainRecord(value) || typeof value.id !== "string" || value.id === "") return [];
    const provider = value.provider === "claude" || value.provider === "cursor" ? value.provider : "openai";
    return [{
      id: value.id,
      label: typeof value.label === "string" ? value.label : "",
      path: typeof value.path === "string" ? value.path : "",
      archivedAt: typeof value.archivedAt === "number" ? value.archivedAt : 0,
      provider,
    }];
  });
}

export type ReasoningEffort = "low" | "medium" | "high" | "xhigh" | "max";
export interface ThreadReasoning {
  reasoningEffort: ReasoningEffort;
  ultra: boolean;
}
const EFFORTS = new Set(["low", "medium", "high", "xhigh", "max"]);

/** "zelk.threadReasoning" as read: an "ultra" choice comes back as the maximum effort without ultra. */
export function readThreadReasoning(stored: unknown): Map<string, ThreadReasoning> {
  const read = new Map<string, ThreadReasoning>();
  if (!isPlainRecord(stored)) return read;
  for (const [id, value] of Object.entries(stored)) {
    const effort = isPlainRecord(value) ? value.reasoningEffort : value;
    if (effort === "ultra") read.set(id, { reasoningEffort: "max", ultra: false });
    else if (typeof effort === "string" && EFFORTS.has(effort)) read.set(id, { reasoningEffort: effort as ReasoningEffort, ultra: false });
  }
  return read;
}

/** A string map as read: only string values, no inherited keys. */
export function readStringMap(stored: unknown): Map<string, string> {
  const read = new Map<string, string>();
  if (!isPlainRecord(stored)) return read;
  for (const [key, value] of Object.entries(stored)) if (typeof value === "string") read.set(key, value);
  return read;
}

export function mapToStored<T>(map: ReadonlyMap<string, T>): Record<string, T> {
  const stored = Object.create(null) as Record<string, T>;
  for (const [key, value] of map) stored[key] = value;
  return stored;
}

export function readStringList(stored: unknown): string[] {
  return Array.isArray(stored) ? stored.filter((item): item is string => typeof item === "string") : [];
}

/** Back slashes become "/", trailing "/" go, an empty path is "/"; drive letters are compared without case. */
export function normalizeWorkspacePath(path: string): string {
  let normalized = path.replace(/\\/g, "/");
  while (normalized.length > 1 && normalized.endsWith("/")) normalized = normalized.slice(0, -1);
  if (normalized === "") return "/";
  if (/^[A-Za-z]:/.test(normalized)) normalized = normalized[0].toLowerCase() + normalized.slice(1);
  return normalized;
}

export const samePath = (a: string | undefined, b: string | undefined): boolean =>
  a !== undefined && b !== undefined && normalizeWorkspacePath(a) === normalizeWorkspacePath(b);

/** The title shown for a thread: its name, else its preview, else the fallback. */
export function threadTitle(record: Pick<ThreadRecord, "name" | "preview"> | undefined, fallback = "Untitled thread"): string {
  const name = record?.name?.trim();
  if (name) return name;
  const preview = record?.preview?.trim();
  return preview ? preview : fallback;
}

/** Cuts on characters, never inside one. */
export const cutTitle = (text: string, limit: number): string => cutCodePoints(text, limit);
