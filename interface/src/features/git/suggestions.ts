// Commit-message suggestions: drafts an agent stores during a turn, published per folder once
// that turn completed and the changes still match, offered while HEAD and branch are the ones
// they were written for, and checked again before a commit uses one unedited.
import { normalizeWorkspacePath } from "../chat/threadRecords";
import { isPlainRecord } from "../../base/text";

/** The longest draft a suggestion keeps, in characters (code points). */
export const SUGGESTION_LIMIT = 8000;
export const MOST_SUGGESTION_FOLDERS = 100;

export const QUEUED_NOTE = "The draft will be offered after this turn completes if the changes still match. User edits are preserved; nothing was staged, committed or pushed.";
export const NEEDS_ACTIVE_TURN = "Commit suggestions require an active model turn.";
export const MOVED_ON = "The changes have moved on since this suggestion. Regenerate it or edit the message before committing.";
export const UPDATING = "The suggestion is updating. Review the message and try again.";
export const NO_STAGED_SUGGESTION = "There is no suggestion for these staged changes. Regenerate it or write a message.";
export const UNCONFIRMED = "Could not confirm the changes for this suggestion. Try again or edit the message yourself.";
export const CHECKOUT_CHANGED = "The checkout or the message changed while this suggestion was checked, so nothing was committed. Review the message and commit again.";
export const OUTSIDE_CHECKOUT = "Commit-message tools work only in the checkout this conversation started in.";
export const REGENERATE = "Regenerate";
export const CONTEXT_MOVED = "The changes moved on since get_commit_message_context answered. Read the context again, then draft the message for what it shows.";
export const REGENERATE_PROMPT = "Refresh the commit-message suggestion for this checkout using get_commit_message_context and set_commit_message. Describe all accumulated uncommitted changes, including earlier work. Include a separate stagedMessage if there are staged changes. Inspect the changes as needed, but do not modify files, stage, commit or push. Finish with a brief confirmation.";

export interface SuggestionContext {
  rootPath: string;
  headOid: string | null;
  branch: string | null;
  token: string;
  stagedToken: string;
  changesToken: string;
}

export interface Suggestion {
  id: string;
  sequence: number;
  context: SuggestionContext;
  message: string;
  stagedMessage?: string;
}

/** A context answer as the page reads it; a field of the wrong kind takes its empty value. */
export function readContext(value: unknown): SuggestionContext {
  const answer = isPlainRecord(value) ? value : {};
  const text = (field: unknown) => (typeof field === "string" ? field : "");
  const maybe = (field: unknown) => (typeof field === "string" ? field : null);
  return {
    rootPath: text(answer.rootPath),
    headOid: maybe(answer.headOid),
    branch: maybe(answer.branch),
    token: text(answer.token),
    stagedToken: text(answer.stagedToken),
    changesToken: text(answer.changesToken),
  };
}

/** Plain text of at most 8,000 characters, never cut inside a character. */
export function cutSuggestion(text: string): string {
  const characters = Array.from(text);
  return characters.length <= SUGGESTION_LIMIT ? text : characters.slice(0, SUGGESTION_LIMIT).join("");
}

interface PendingDraft {
  id: string;
  sequence: number;
  folder: string;
  cwd: string;
  threadId: string;
  turnId: string;
  context: SuggestionContext;
  message: string;
  stagedMessage?: string;
}

export interface DraftInput {
  cwd: string;
  threadId: string;
  /** The thread's active turn, starting or running; null when none. */
  turnId: string | null;
  context: SuggestionContext;
  message: string;
  stagedMessage?: string;
}

/** The page's suggestion store: one published suggestion per folder, at most 100 folders. */
export class CommitSuggestions {
  #published = new Map<string, Suggestion>();
  #pending = new Map<string, PendingDraft>();
  #sequence = 0;
  #nextId = 1;
  #listeners = new Set<() => void>();
  #readContext: (cwd: string) => Promise<unknown>;

  constructor(readContext: (cwd: string) => Promise<unknown>) {
    this.#readContext = readContext;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #emit(): void {
    for (const listener of [...this.#listeners]) listener();
  }

  /** Stores an agent's draft to wait for its turn; a newer draft of the same folder and thread replaces it. */
  draft(input: DraftInput): { queued: true; note: string } {
    if (!input.turnId) throw new Error(NEEDS_ACTIVE_TURN);
    const folder = normalizeWorkspacePath(input.cwd);
    for (const [id, pending] of this.#pending) {
      if (pending.folder === folder && pending.threadId === input.threadId) this.#pending.delete(id);
    }
    const id = `suggestion-${this.#nextId++}`;
    this.#pending.set(id, {
      id,
      sequence: ++this.#sequence,
      folder,
      cwd: input.cwd,
      threadId: input.threadId,
      turnId: input.turnId,
      context: input.context,
      message: cutSuggestion(input.message),
      ...(input.stagedMessage !== undefined ? { stagedMessage: cutSuggestion(input.stagedMessage) } : {}),
    });
    return { queued: true, note: QUEUED_NOTE };
  }

  /** A turn ended: its drafts are published if it completed and the changes still match, else dropped. */
  async turnEnded(threadId: string, turnId: string, status: string): Promise<void> {
    const drafts = [...this.#pending.values()].filter((draft) => draft.threadId === threadId && draft.turnId === turnId);
    for (const draft of drafts) {
      if (status !== "completed") {
        this.#pending.delete(draft.id);
        continue;
      }
      let context: SuggestionContext | null = null;
      try {
        context = readContext(await this.#readContext(draft.cwd));
      } catch {
        context = null;
      }
      // A commit or a newer draft meanwhile took this one out.
      if (!this.#pending.delete(draft.id) || !context) continue;
      if (context.token !== draft.context.token) continue;
      const current = this.#published.get(draft.folder);
      if (current && current.sequence > draft.sequence) continue;
      this.#publish(draft);
    }
  }

  #publish(draft: PendingDraft): void {
    const { folder } = draft;
    if (!this.#published.has(folder) && this.#published.size >= MOST_SUGGESTION_FOLDERS) {
      const oldest = this.#published.keys().next().value;
      if (oldest !== undefined) this.#published.delete(oldest);
    }
    this.#published.delete(folder);
    this.#published.set(folder, {
      id: draft.id,
      sequence: draft.sequence,
      context: draft.context,
      message: draft.message,
      ...(draft.stagedMessage !== undefined ? { stagedMessage: draft.stagedMessage } : {}),
    });
    this.#emit();
  }

  /** The folder's suggestion while its head and branch are the snapshot's. */
  offered(cwd: string, snapshot: { headOid: string | null; branch: string | null } | null): Suggestion | null {
    const suggestion = this.#published.get(normalizeWorkspacePath(cwd));
    if (!suggestion || !snapshot) return null;
    return suggestion.context.headOid === snapshot.headOid && suggestion.context.branch === snapshot.branch ? suggestion : null;
  }

  /** A commit in the folder: its suggestion goes and its waiting drafts are cancelled. */
  committed(cwd: string): void {
    const folder = normalizeWorkspacePath(cwd);
    for (const [id, pending] of this.#pending) if (pending.folder === folder) this.#pending.delete(id);
    if (this.#published.delete(folder)) this.#emit();
  }

  /** Reads the folder's context now. */
  context(cwd: string): Promise<unknown> {
    return this.#readContext(cwd);
  }

  folders(): string[] {
    return [...this.#published.keys()];
  }
}

/** What the bridge's commit-message tools need of the page. */
export interface CommitToolDeps {
  suggestions: CommitSuggestions;
  /** The root thread's execution folder now; null when it has none. */
  executionFolder(threadId: string): string | null;
  /** The thread's turn while it is starting or running; null otherwise. */
  activeTurn(threadId: string): string | null;
}

/**
 * The two bridge tools of a root conversation: the context of its checkout, and a draft stored
 * for the end of its turn. Both work only in the checkout the registration captured.
 */
export function commitMessageTools(deps: CommitToolDeps) {
  const checkout = (scope: string | null | undefined, threadId: string): string => {
    const folder = deps.executionFolder(threadId);
    if (!scope || !folder || normalizeWorkspacePath(folder) !== normalizeWorkspacePath(scope)) throw OUTSIDE_CHECKOUT;
    return scope;
  };
  return {
    get_commit_message_context: async (request: { terminalScope?: string | null }, threadId: string) => deps.suggestions.context(checkout(request.terminalScope, threadId)),
    set_commit_message: async (request: { terminalScope?: string | null; arguments: Record<string, unknown> }, threadId: string) => {
      const cwd = checkout(request.terminalScope, threadId);
      const turnId = deps.activeTurn(threadId);
      if (!turnId) throw NEEDS_ACTIVE_TURN;
      const { message, stagedMessage, token } = request.arguments;
      if (typeof message !== "string" || (stagedMessage !== undefined && typeof stagedMessage !== "string")) throw "`message` must be text.";
      const context = readContext(await deps.suggestions.context(cwd));
      // A draft describes the changes the agent read; changes that moved since need a new read.
      if (typeof token !== "string" || token.toLowerCase() !== context.token.toLowerCase()) throw CONTEXT_MOVED;
      return deps.suggestions.draft({ cwd, threadId, turnId, context, message, ...(typeof stagedMessage === "string" ? { stagedMessage } : {}) });
    },
  };
}

/** What a commit with an unedited suggested message is checked against. */
export interface SuggestedCommit {
  staged: boolean;
  /** The commit box's text as the commit started. */
  message: string;
  suggestion: Suggestion;
  readContext(): Promise<unknown>;
  /** Whether folder, branch, head and draft are still what they were when the commit started. */
  unchanged(): boolean;
}

/**
 * Re-reads the folder's change tokens before an unedited suggestion is committed: the message to
 * commit lets the commit go on, a sentence refuses, "changed" says that what the commit started
 * from changed during the read.
 */
export async function checkSuggestedCommit(commit: SuggestedCommit): Promise<{ message: string } | { refusal: string } | "changed"> {
  const { suggestion } = commit;
  const message = commit.staged ? (suggestion.stagedMessage ?? "") : suggestion.message;
  if (commit.staged && message.trim() === "") return { refusal: NO_STAGED_SUGGESTION };
  if (commit.message !== suggestion.message) return { refusal: UPDATING };
  let context: SuggestionContext;
  try {
    context = readContext(await commit.readContext());
  } catch {
    return commit.unchanged() ? { refusal: UNCONFIRMED } : "changed";
  }
  if (!commit.unchanged()) return "changed";
  const token = commit.staged ? context.stagedToken : context.changesToken;
  const kept = commit.staged ? suggestion.context.stagedToken : suggestion.context.changesToken;
  if (token !== kept) return { refusal: MOVED_ON };
  return { message };
}

export interface SuggestionCommit {
  kind: "commit" | "commitStaged";
  cwd: string;
  /** The commit box's text. */
  message: string;
  state: {
    view(): { snapshot: { headOid: string | null; branch: string | null } | null };
    target(): { cwd: string } | null;
    setOperation(patch: { error?: string; notice?: string }): void;
    /** Resolves once no read of the watched folder is running. */
    settled(): Promise<void>;
  };
  drafts: { get(cwd: string): { message: string; edited: boolean; suggestionId?: string } };
  suggestions: CommitSuggestions;
  actions: { commit(kind: "commit" | "commitStaged", text: string): Promise<boolean> };
}

/** How many times a commit checks its suggestion again after the tab's state changed during the check. */
export const MOST_SUGGESTION_CHECKS = 3;

/**
 * Commits the box's text; an unedited suggested draft is first checked against the folder's
 * tokens. When the tab's state changed while the tokens were read (a new read of the checkout
 * landed, the folder or the draft changed), the check waits for the state to settle and runs
 * again: on the same folder, draft and suggestion it goes ahead, otherwise it says why nothing
 * was committed. A commit drops the folder's suggestion. Answers whether a commit was saved.
 */
export async function commitWithSuggestion(commit: SuggestionCommit): Promise<boolean> {
  const { kind, cwd, message, state, drafts, suggestions, actions } = commit;
  const refuse = (sentence: string) => {
    state.setOperation({ error: sentence, notice: "" });
    return false;
  };
  let text = message;
  const started = drafts.get(cwd);
  const first = suggestions.offered(cwd, state.view().snapshot);
  if (!started.edited && started.suggestionId !== undefined && first) {
    let suggestion = first;
    for (let check = 1; ; check++) {
      const snapshot = state.view().snapshot;
      const checked = await checkSuggestedCommit({
        staged: kind === "commitStaged",
        message,
        suggestion,
        readContext: () => suggestions.context(cwd),
        unchanged: () => {
          const now = state.view().snapshot;
          return state.target()?.cwd === cwd && now?.headOid === snapshot?.headOid && now?.branch === snapshot?.branch && drafts.get(cwd).message === message;
        },
      });
      if (checked !== "changed") {
        if ("refusal" in checked) return refuse(checked.refusal);
        text = checked.message;
        break;
      }
      if (check >= MOST_SUGGESTION_CHECKS) return refuse(CHECKOUT_CHANGED);
      await state.settled();
      const draft = drafts.get(cwd);
      const offered = suggestions.offered(cwd, state.view().snapshot);
      if (state.target()?.cwd !== cwd || draft.message !== message || draft.edited || !offered || offered.id !== suggestion.id) return refuse(CHECKOUT_CHANGED);
      suggestion = offered;
    }
  }
  const saved = await actions.commit(kind, text);
  if (saved) suggestions.committed(cwd);
  return saved;
}
