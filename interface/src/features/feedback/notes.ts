// Review notes pinned to places (a passage of a reply, lines of the review diff, a check's
// result): their shape, limits and fingerprints, and the store of every scope's notes.
import { cutCodePoints, isPlainRecord } from "../../base/text";

export const NOTE_LIMIT = 12;
export const BUDGET = 40_000;
export const SCOPE_LIMIT = 100;
export const COMMENT_LIMIT = 4_000;
export const QUOTE_LIMIT = 1_000;
export const STORE_KEY = "zelk.reviewFeedback";

export interface AssistantAnchor {
  kind: "assistant";
  messageId: string;
  quote: string;
  messageFingerprint: string;
}

export interface DiffAnchor {
  kind: "diff";
  path: string;
  baseline: string;
  source: "runtime" | "repository";
  side: "old" | "new";
  oldLine?: number;
  newLine?: number;
  quote: string;
  fileFingerprint: string;
}

export interface CheckAnchor {
  kind: "check";
  command: string;
  cwd: string;
  head?: string;
  checkedAt: number;
  status?: string;
  exitVazi: number | null;
  output: string;
  outputTruncated: boolean;
}

export type FeedbackAnchor = AssistantAnchor | DiffAnchor | CheckAnchor;

export interface ReviewFeedbackNote {
  id: string;
  anchor: FeedbackAnchor;
  comment: string;
  createdAt: number;
}

/** Length in base 36, "-", and the 32-bit FNV-1a hash of the UTF-16 code units in base 36. */
export function fingerprint(text: string): string {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `${text.length.toString(36)}-${(hash >>> 0).toString(36)}`;
}

const text = (value: unknown, limit: number): string | null => (typeof value === "string" ? cutCodePoints(value, limit) : null);
const lineNumber = (value: unknown): number | undefined | null => {
  if (value === undefined) return undefined;
  return typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null;
};

/** The anchor cut to its limits, or null when it breaks a rule of its kind. */
export function normalizeAnchor(value: unknown): FeedbackAnchor | null {
  if (!isPlainRecord(value)) return null;
  if (value.kind === "assistant") {
    const messageId = text(value.messageId, Infinity);
    const quote = text(value.quote, QUOTE_LIMIT);
    const messageFingerprint = text(value.messageFingerprint, Infinity);
    if (!messageId || quote === null || messageFingerprint === null) return null;
    return { kind: "assistant", messageId, quote, messageFingerprint };
  }
  if (value.kind === "diff") {
    const path = text(value.path, Infinity);
    const baseline = text(value.baseline, Infinity);
    const quote = text(value.quote, QUOTE_LIMIT);
    const fileFingerprint = text(value.fileFingerprint, Infinity);
    const oldLine = lineNumber(value.oldLine);
    const newLine = lineNumber(value.newLine);
    if (!path || baseline === null || quote === null || fileFingerprint === null || oldLine === null || newLine === null) return null;
    if ((value.source !== "runtime" && value.source !== "repository") || (value.side !== "old" && value.side !== "new")) return null;
    return {
      kind: "diff", path, baseline, source: value.source, side: value.side,
      ...(oldLine !== undefined ? { oldLine } : {}), ...(newLine !== undefined ? { newLine } : {}), quote, fileFingerprint,
    };
  }
  if (value.kind === "check") {
    const command = text(value.command, 4_000);
    const cwd = text(value.cwd, 1_000);
    const output = text(value.output, 12_000);
    if (command === null || cwd === null || output === null || typeof value.outputTruncated !== "boolean") return null;
    if (typeof value.checkedAt !== "number" || !Number.isFinite(value.checkedAt) || Math.abs(value.checkedAt) > 8.64e15) return null;
    if (value.exitVazi !== null && !(typeof value.exitVazi === "number" && Number.isInteger(value.exitVazi))) return null;
    if (value.head !== undefined && typeof value.head !== "string") return null;
    if (value.status !== undefined && typeof value.status !== "string") return null;
    const cut = output.length < (value.output as string).length;
    return {
      kind: "check", command, cwd, ...(typeof value.head === "string" ? { head: cutCodePoints(value.head, 1_000) } : {}), checkedAt: value.checkedAt,
      ...(typeof value.status === "string" ? { status: cutCodePoints(value.status, 100) } : {}), exitVazi: value.exitVazi as number | null, output,
      outputTruncated: value.outputTruncated || cut,
    };
  }
  return null;
}

export const noteCost = (note: ReviewFeedbackNote): number => JSON.stringify(note.anchor).length + note.comment.length;

/** The notes that may stay: valid, unique, within the budget, at most twelve. */
export function normalizeNotes(value: unknown): ReviewFeedbackNote[] {
  if (!Array.isArray(value)) return [];
  const kept: ReviewFeedbackNote[] = [];
  const ids = new Set<string>();
  let cost = 0;
  for (const entry of value) {
    if (kept.length >= NOTE_LIMIT) break;
    if (!isPlainRecord(entry) || typeof entry.id !== "string" || entry.id === "" || ids.has(entry.id)) continue;
    const anchor = normalizeAnchor(entry.anchor);
    if (!anchor || typeof entry.comment !== "string" || typeof entry.createdAt !== "number" || !Number.isFinite(entry.createdAt)) continue;
    const comment = cutCodePoints(entry.comment.trim(), COMMENT_LIMIT);
    if (comment === "") continue;
    ids.add(entry.id);
    const note: ReviewFeedbackNote = { id: entry.id, anchor, comment, createdAt: entry.createdAt };
    if (cost + noteCost(note) > BUDGET) continue;
    cost += noteCost(note);
    kept.push(note);
  }
  return kept;
}

/** The store as read: a map of scope keys (own keys only) to their notes, the last 100 kept. */
export function loadStore(value: unknown): Map<string, ReviewFeedbackNote[]> {
  const store = new Map<string, ReviewFeedbackNote[]>();
  if (!isPlainRecord(value)) return store;
  const keys = Object.keys(value).slice(-SCOPE_LIMIT);
  for (const key of keys) {
    const notes = normalizeNotes(value[key]);
    if (notes.length > 0) store.set(key, notes);
  }
  return store;
}

/** The scope's entry written again at the end; the oldest dropped beyond 100. */
export function writeScope(store: Map<string, ReviewFeedbackNote[]>, key: string, notes: ReviewFeedbackNote[]): Map<string, ReviewFeedbackNote[]> {
  const next = new Map(store);
  next.delete(key);
  if (notes.length > 0) next.set(key, notes);
  while (next.size > SCOPE_LIMIT) next.delete(next.keys().next().value as string);
  return next;
}

export const scopeKey = (threadKey: string, folder: string): string => JSON.stringify([threadKey, folder]);

/** The store as saved: a plain object built without inherited keys. */
export function storedForm(store: Map<string, ReviewFeedbackNote[]>): Record<string, ReviewFeedbackNote[]> {
  const object: Record<string, ReviewFeedbackNote[]> = Object.create(null) as Record<string, ReviewFeedbackNote[]>;
  for (const [key, notes] of store) object[key] = notes;
  return object;
}
