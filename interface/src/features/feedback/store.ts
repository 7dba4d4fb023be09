// The review notes of every scope (a thread or new-thread draft in an execution folder), kept
// in memory and saved under "zelk.reviewFeedback".
import { cutCodePoints } from "../../base/text";
import type { CheckResult } from "../terminal/checks";
import { loadStore, normalizeNotes, STORE_KEY, storedForm, writeScope, type CheckAnchor, type FeedbackAnchor, type ReviewFeedbackNote } from "./notes";

export const FULL_TRAY = "This note could not be added. Feedback holds up to 12 notes, so send or remove some first.";
export const FIX_FAILED = "Investigate and fix this failed check, then rerun it to verify the fix.";
export const FIX_ERROR = "Investigate why this check could not run, fix the cause, and rerun it.";

export interface FeedbackDeps {
  read(key: string): unknown;
  write(key: string, value: unknown): void;
  uuid(): string;
  now(): number;
}

function randomId(deps: FeedbackDeps): string {
  try {
    return deps.uuid();
  } catch {
    return `${deps.now()}-${Math.random().toString(36).slice(2)}`;
  }
}

export class FeedbackStore {
  readonly #deps: FeedbackDeps;
  #store: Map<string, ReviewFeedbackNote[]>;
  readonly #listeners = new Set<() => void>();
  #version = 0;

  constructor(deps: FeedbackDeps) {
    this.#deps = deps;
    this.#store = loadStore(deps.read(STORE_KEY));
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  version = (): number => this.#version;

  notes(scope: string): ReviewFeedbackNote[] {
    return this.#store.get(scope) ?? [];
  }

  scopes(): string[] {
    return [...this.#store.keys()];
  }

  /** The note as stored, or null when the scope's limits refuse it. */
  addNote(scope: string, anchor: FeedbackAnchor, comment: string): ReviewFeedbackNote | null {
    const before = this.notes(scope);
    const note = { id: randomId(this.#deps), anchor, comment: cutCodePoints(comment.trim(), 4_000), createdAt: this.#deps.now() };
    const next = normalizeNotes([...before, note]);
    if (next.length !== before.length + 1) return null;
    this.#write(scope, next);
    return next[next.length - 1];
  }

  updateNote(scope: string, id: string, comment: string): boolean {
    const before = this.notes(scope);
    if (!before.some((note) => note.id === id) || comment.trim() === "") return false;
    const next = normalizeNotes(before.map((note) => (note.id === id ? { ...note, comment } : note)));
    if (next.length !== before.length) return false;
    this.#write(scope, next);
    return true;
  }

  removeNote(scope: string, id: string): void {
    this.#write(scope, this.notes(scope).filter((note) => note.id !== id));
  }

  /** Removes the given notes still stored exactly as given: one edited meanwhile stays. */
  removeNotes(scope: string, sent: readonly ReviewFeedbackNote[]): void {
    const gone = new Set(sent.map((note) => JSON.stringify(note)));
    this.#write(scope, this.notes(scope).filter((note) => !gone.has(JSON.stringify(note))));
  }

  clearNotes(scope: string): void {
    this.#write(scope, []);
  }

  /** The staged check note of this result (same command, folder and finish time), if any. */
  checkNoteOf(scope: string, result: Pick<CheckResult, "command" | "cwd" | "finishedAt">): ReviewFeedbackNote | null {
    return this.notes(scope).find((note) => note.anchor.kind === "check" && note.anchor.command === result.command && note.anchor.cwd === result.cwd && note.anchor.checkedAt === result.finishedAt) ?? null;
  }

  /** Stages a failed or broken check for the agent; answers whether a note holds it. */
  addCheckNote(scope: string, result: CheckResult): boolean {
    if (this.checkNoteOf(scope, result)) return true;
    const anchor: CheckAnchor = {
      kind: "check", command: result.command, cwd: result.cwd, ...(result.head ? { head: result.head } : {}), checkedAt: result.finishedAt,
      status: result.status, exitVazi: result.exitVazi, output: [result.error ?? "", result.output].filter((part) => part !== "").join("\n"),
      outputTruncated: result.outputTruncated,
    };
    return this.addNote(scope, anchor, result.status === "error" ? FIX_ERROR : FIX_FAILED) !== null;
  }

  #write(scope: string, notes: ReviewFeedbackNote[]): void {
    this.#store = writeScope(this.#store, scope, notes);
    this.#deps.write(STORE_KEY, storedForm(this.#store));
    this.#version += 1;
    for (const listener of this.#listeners) listener();
  }
}
