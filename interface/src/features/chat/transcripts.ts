// Saving and reading the transcripts of Claude and Cursor threads through the core's
// transcript commands. Each write chooses between the whole thread, the last turn or the
// thread's metadata, so that a thread loaded page by page never overwrites stored turns.
import { call, type TranscriptWritePosition } from "../../bridge/commands";
import { isInShell } from "../../bridge/core";
import { errorText } from "../../bridge/errors";
import { PENDING_TURN } from "./conversationStore";
import { transcriptBytes } from "./memory";
import type { ThreadRecord } from "./threadRecords";
import { isFinishedTurnStatus, type ThreadActivity, type ThreadMessage, type TimelineItem } from "./types";

export type LocalProvider = "claude" | "cursor";

export interface TranscriptValue {
  thread: ThreadRecord;
  cursorSessionId?: string;
  messages: ThreadMessage[];
  activities: ThreadActivity[];
}

export interface TranscriptPage extends TranscriptValue, TranscriptWritePosition {
  nextCursor: string | null;
  byteLen: number;
  migratedLegacy?: boolean;
  legacyMigrationFailed?: boolean;
}

/** The core's transcript commands as this module uses them; tests give their own. */
export interface TranscriptCommands {
  snapshotWrite(provider: LocalProvider, value: TranscriptValue): Promise<TranscriptWritePosition>;
  tailWrite(provider: LocalProvider, value: TranscriptValue, expectedGeneration: number, seal: boolean): Promise<TranscriptWritePosition>;
  metadataWrite(provider: LocalProvider, threadId: string, thread: ThreadRecord, cursorSessionId: string | null, expectedGeneration: number): Promise<TranscriptWritePosition>;
  writeStateRead(provider: LocalProvider, threadId: string): Promise<TranscriptWritePosition | null>;
  fullRead(provider: LocalProvider, threadId: string): Promise<TranscriptValue | null>;
  pageRead(provider: LocalProvider, threadId: string, cursor: string | null, byteBudget: number): Promise<TranscriptPage | null>;
  rename(provider: LocalProvider, threadId: string, name: string): Promise<unknown>;
  remove(key: string): Promise<unknown>;
  search(query: string, eligibleThreads: Array<{ provider: LocalProvider; threadId: string }>, limit: number): Promise<unknown>;
}

export const coreTranscriptCommands: TranscriptCommands = {
  snapshotWrite: (provider, value) => call("local_transcript_snapshot_write", { provider, value }),
  tailWrite: (provider, value, expectedGeneration, seal) => call("local_transcript_tail_write", { provider, value, expectedGeneration, seal }),
  metadataWrite: (provider, threadId, thread, cursorSessionId, expectedGeneration) =>
    call("local_transcript_metadata_write", { provider, threadId, thread, cursorSessionId, expectedGeneration }),
  writeStateRead: (provider, threadId) => call("local_transcript_write_state_read", { provider, threadId }),
  fullRead: async (provider, threadId) => (await call("local_transcript_full_read", { provider, threadId })) as TranscriptValue | null,
  pageRead: async (provider, threadId, cursor, byteBudget) =>
    (await call("local_transcript_page_read", { provider, threadId, cursor, byteBudget })) as TranscriptPage | null,
  rename: (provider, threadId, name) => call("local_transcript_rename", { provider, threadId, name }),
  remove: (key) => call("state_delete", { key }),
  search: (query, eligibleThreads, limit) => call("local_transcript_search", { query, eligibleThreads, limit }),
};

export const PAGE_BYTE_BUDGET = 40_960;
const WRITE_STATE_LIMIT = 128;
const RECOVERY_PAGE_LIMIT = 100;

export const transcriptKey = (provider: LocalProvider, threadId: string): string =>
  `zelk.${provider === "claude" ? "claudeThread" : "cursorThread"}.${threadId}`;

export interface TranscriptWriteState extends TranscriptWritePosition {
  partial: boolean;
  mutableTurnId: string | null;
  persistedTurnId: string | null;
  snapshotOnlyTurnId: string | null;
  /** While the store holds items of a turn not yet started open: their ids, and the turn stored before them. */
  pendingItemIds?: readonly string[];
  turnBeforePending?: string | null;
}

export interface ValueTail {
  turnId: string;
  messages: ThreadMessage[];
  activities: ThreadActivity[];
  sealed: boolean;
}

const turnOf = (item: TimelineItem): string => item.turnId ?? PENDING_TURN;
const orderOf = (item: TimelineItem | undefined): number => (item === undefined ? Number.NEGATIVE_INFINITY : item.timelineOrder ?? Number.POSITIVE_INFINITY);

function trailingRun<T extends TimelineItem>(items: readonly T[], turnId: string): T[] {
  let start = items.length;
  while (start > 0 && turnOf(items[start - 1]) === turnId) start -= 1;
  return items.slice(start);
}

const sealedRun = (turnId: string, items: readonly TimelineItem[]): boolean =>
  turnId !== PENDING_TURN && items.every((item) => isFinishedTurnStatus(item.turnStatus));

/** The tail turn of a value: the turn of its newest item and that turn's trailing items. */
export function tailOf(messages: readonly ThreadMessage[], activities: readonly ThreadActivity[]): ValueTail | null {
  const lastMessage = messages.at(-1);
  const lastActivity = activities.at(-1);
  if (!lastMessage && !lastActivity) return null;
  const newest = orderOf(lastActivity) > orderOf(lastMessage) ? lastActivity! : lastMessage ?? lastActivity!;
  const turnId = turnOf(newest);
  const tailMessages = trailingRun(messages, turnId);
  const tailActivities = trailingRun(activities, turnId);
  return { turnId, messages: tailMessages, activities: tailActivities, sealed: sealedRun(turnId, [...tailMessages, ...tailActivities]) };
}

const holdsAny = (value: TranscriptValue, ids: readonly string[]): boolean =>
  value.messages.some((item) => ids.includes(item.id)) || value.activities.some((item) => ids.includes(item.id));

/** The turns of a value in the order of their first item. */
function turnsOf(value: TranscriptValue): ValueTail[] {
  const items: TimelineItem[] = [...value.messages, ...value.activities].sort((a, b) => orderOf(a) - orderOf(b));
  const turns = new Map<string, ValueTail>();
  for (const item of items) {
    const id = turnOf(item);
    let turn = turns.get(id);
    if (!turn) {
      turn = { turnId: id, messages: [], activities: [], sealed: false };
      turns.set(id, turn);
    }
  }
  for (const message of value.messages) turns.get(turnOf(message))!.messages.push(message);
  for (const activity of value.activities) turns.get(turnOf(activity))!.activities.push(activity);
  for (const turn of turns.values()) turn.sealed = sealedRun(turn.turnId, [...turn.messages, ...turn.activities]);
  return [...turns.values()];
}

const isStaleGeneration = (error: unknown): boolean => /generation is stale/i.test(errorText(error, ""));
export const isStaleCursor = (error: unknown): boolean => /local transcript cursor is stale/i.test(errorText(error, ""));

function position(answer: TranscriptWritePosition): TranscriptWritePosition {
  return { generation: answer.generation, headSeq: answer.headSeq, tailSeq: answer.tailSeq };
}

/** The write state a freshly read page or value leaves: which turn the store may still change. */
function stateFromRead(answer: TranscriptWritePosition, tail: ValueTail | null, partial: boolean): TranscriptWriteState {
  const tailTurn = tail?.turnId ?? null;
  return {
    ...position(answer),
    partial,
    mutableTurnId: answer.tailSeq > answer.headSeq ? null : tailTurn,
    persistedTurnId: tailTurn,
    snapshotOnlyTurnId: tailTurn === PENDING_TURN ? PENDING_TURN : null,
  };
}

export interface SearchHit {
  provider: LocalProvider;
  threadId: string;
  snippet: string;
}

/** Writes and reads the transcripts of local threads, one operation per thread at a time. */
export class TranscriptStore {
  #states = new Map<string, TranscriptWriteState>();
  #chains = new Map<string, Promise<unknown>>();
  #running = new Map<string, number>();
  #deleting = new Set<string>();
  #searches: Promise<unknown> = Promise.resolve();

  constructor(private readonly commands: TranscriptCommands = coreTranscriptCommands) {}

  writeState(provider: LocalProvider, threadId: string): TranscriptWriteState | undefined {
    return this.#states.get(`${provider}:${threadId}`);
  }

  #remember(key: string, state: TranscriptWriteState): void {
    this.#states.delete(key);
    this.#states.set(key, state);
    if (this.#states.size <= WRITE_STATE_LIMIT) return;
    for (const [candidate, held] of this.#states) {
      if (this.#states.size <= WRITE_STATE_LIMIT) break;
      if (candidate === key || held.partial || this.#deleting.has(candidate) || (this.#running.get(candidate) ?? 0) > 0) continue;
      this.#states.delete(candidate);
    }
  }

  /** Runs `operation` after every earlier one of the same thread. */
  #queue<T>(provider: LocalProvider, threadId: string, operation: () => Promise<T>): Promise<T> {
    const key = `${provider}:${threadId}`;
    if (this.#deleting.has(key)) return Promise.reject(new Error("Local transcript is being deleted"));
    this.#running.set(key, (this.#running.get(key) ?? 0) + 1);
    const run = (this.#chains.get(key) ?? Promise.resolve()).catch(() => undefined).then(operation);
    const settled = run.catch(() => undefined).then(() => {
      const left = (this.#running.get(key) ?? 1) - 1;
      if (left === 0) this.#running.delete(key);
      else this.#running.set(key, left);
      if (this.#chains.get(key) === settled) this.#chains.delete(key);
    });
    this.#chains.set(key, settled);
    return run;
  }

  saveTranscript(provider: LocalProvider, value: TranscriptValue): Promise<void> {
    return this.#queue(provider, value.thread.id, () => this.#write(provider, value));
  }

  async #write(provider: LocalProvider, value: TranscriptValue): Promise<void> {
    const key = `${provider}:${value.thread.id}`;
    let state = this.#states.get(key);
    const tail = tailOf(value.messages, value.activities);

    const snapshot = async () => {
      const answer = await this.commands.snapshotWrite(provider, value);
      this.#remember(key, {
        ...position(answer),
        partial: false,
        mutableTurnId: null,
        persistedTurnId: tail?.turnId ?? null,
        // A turn written open inside a snapshot is rewritten whole until it is sealed.
        snapshotOnlyTurnId: tail && !tail.sealed ? tail.turnId : null,
      });
    };
    const metadata = async (current: TranscriptWriteState) => {
      const answer = await this.commands.metadataWrite(provider, value.thread.id, value.thread, value.cursorSessionId ?? null, current.generation);
      this.#remember(key, { ...current, ...position(answer) });
    };
    const tailWrite = async (current: TranscriptWriteState, turn: ValueTail) => {
      const part: TranscriptValue = { ...value, messages: turn.messages, activities: turn.activities };
      const answer = await this.commands.tailWrite(provider, part, current.generation, turn.sealed);
      const next: TranscriptWriteState = { ...current, ...position(answer), mutableTurnId: turn.sealed ? null : turn.turnId, persistedTurnId: turn.turnId };
      delete next.pendingItemIds;
      delete next.turnBeforePending;
      if (turn.turnId === PENDING_TURN) {
        next.pendingItemIds = [...turn.messages, ...turn.activities].map((item) => item.id);
        next.turnBeforePending = current.mutableTurnId === PENDING_TURN ? (current.turnBeforePending ?? null) : current.persistedTurnId;
      }
      this.#remember(key, next);
      return next;
    };

    // 1. Nothing known of the stored copy.
    if (!state) return snapshot();
    // The items of a turn not yet started that the store holds open have left the thread (their
    // start was refused): the open tail is emptied first. Writing the value's tail in their place
    // would store the turn before them a second time.
    if (state.mutableTurnId === PENDING_TURN && state.pendingItemIds !== undefined && !holdsAny(value, state.pendingItemIds)) {
      if (!state.partial) return snapshot();
      state = await this.#pagedTail(tailWrite, state, { turnId: PENDING_TURN, messages: [], activities: [], sealed: false });
      state = { ...state, mutableTurnId: null, persistedTurnId: state.turnBeforePending ?? null };
      delete state.pendingItemIds;
      delete state.turnBeforePending;
      this.#remember(key, state);
    }
    // 2. An empty thread.
    if (!tail) return state.partial ? metadata(state) : snapshot();
    // 3. The tail was only ever written inside a snapshot.
    if (tail.turnId === state.snapshotOnlyTurnId || state.snapshotOnlyTurnId === PENDING_TURN) {
      if (state.partial) throw new Error("Paged local transcript requires a full reload before snapshot recovery");
      return snapshot();
    }
    // 4. A paged thread continued by new turns: write each new turn on its own.
    if (state.partial && state.persistedTurnId !== null && state.persistedTurnId !== PENDING_TURN && state.persistedTurnId !== tail.turnId) {
      if (state.mutableTurnId !== null && state.mutableTurnId !== state.persistedTurnId) {
        throw new Error("Paged local transcript tail changed before its prior turn was sealed");
      }
      const turns = turnsOf(value);
      const from = turns.findIndex((turn) => turn.turnId === state.persistedTurnId);
      const pending = from < 0 ? [] : turns.slice(state.mutableTurnId === state.persistedTurnId ? from : from + 1);
      const valid = pending.length > 0 && pending.at(-1)!.turnId === tail.turnId && pending.slice(0, -1).every((turn) => turn.sealed);
      if (!valid) throw new Error("Paged local transcript requires a full reload before saving new turns");
      let current = state;
      for (const turn of pending.slice(0, -1)) current = await this.#pagedTail(tailWrite, current, turn);
      // The last one is the tail itself, as trailing items: items of it placed earlier stay stored.
      await this.#pagedTail(tailWrite, current, { ...tail });
      return;
    }
    // 5. Nothing open in the store and the tail is finished.
    if (state.mutableTurnId === null && tail.sealed) {
      if (state.persistedTurnId !== tail.turnId) {
        if (state.partial) throw new Error("Paged local transcript requires a full reload before saving completed turns");
        return snapshot();
      }
      return state.partial ? metadata(state) : snapshot();
    }
    // 6. The store still holds another turn open.
    if (state.mutableTurnId !== null && state.mutableTurnId !== tail.turnId && state.mutableTurnId !== PENDING_TURN) {
      if (state.partial) throw new Error("Paged local transcript tail changed before its prior turn was sealed");
      return snapshot();
    }
    // 7. Replace the open tail with this turn.
    try {
      await tailWrite(state, tail);
    } catch (error) {
      if (!isStaleGeneration(error)) throw error;
      if (state.partial) throw new Error("Paged local transcript changed outside this window; reload it before saving");
      await snapshot();
    }
  }

  async #pagedTail(write: (state: TranscriptWriteState, turn: ValueTail) => Promise<TranscriptWriteState>, state: TranscriptWriteState, turn: ValueTail): Promise<TranscriptWriteState> {
    try {
      return await write(state, turn);
    } catch (error) {
      if (isStaleGeneration(error)) throw new Error("Paged local transcript changed outside this window; reload it before saving");
      throw error;
    }
  }

  /** One page; without a cursor the newest page, which also refreshes the write state. */
  readTranscriptPage(provider: LocalProvider, threadId: string, cursor: string | null): Promise<TranscriptPage | null> {
    if (cursor !== null) return this.commands.pageRead(provider, threadId, cursor, PAGE_BYTE_BUDGET);
    return this.#queue(provider, threadId, async () => {
      const key = `${provider}:${threadId}`;
      let page = await this.commands.pageRead(provider, threadId, null, PAGE_BYTE_BUDGET);
      if (!page) {
        this.#states.delete(key);
        return null;
      }
      let tail = tailOf(page.messages ?? [], page.activities ?? []);
      if (page.nextCursor !== null && (page.tailSeq <= page.headSeq || tail?.turnId === PENDING_TURN)) {
        const full = await this.commands.fullRead(provider, threadId);
        if (!full) {
          this.#states.delete(key);
          return null;
        }
        page = { ...page, ...full, nextCursor: null, byteLen: transcriptBytes(full.messages ?? [], full.activities ?? []) };
        tail = tailOf(page.messages, page.activities);
      }
      this.#remember(key, stateFromRead(page, tail, page.nextCursor !== null));
      return page;
    });
  }

  /** The whole stored value, refreshing the write state. */
  readFullTranscript(provider: LocalProvider, threadId: string): Promise<TranscriptValue | null> {
    return this.#queue(provider, threadId, async () => {
      const key = `${provider}:${threadId}`;
      const value = await this.commands.fullRead(provider, threadId);
      if (!value) {
        this.#states.delete(key);
        return null;
      }
      let answer: TranscriptWritePosition | null = null;
      try {
        answer = await this.commands.writeStateRead(provider, threadId);
      } catch {
        answer = null;
      }
      if (!answer) this.#states.delete(key);
      else if (!this.#states.get(key)?.partial) this.#remember(key, stateFromRead(answer, tailOf(value.messages ?? [], value.activities ?? []), false));
      return value;
    });
  }

  /**
   * An older page. When the store no longer knows the cursor, pages are read again from the
   * newest one until a page holds an item the thread does not have yet.
   */
  async readOlderPage(provider: LocalProvider, threadId: string, cursor: string, holds: (itemId: string) => boolean): Promise<TranscriptPage> {
    let page: TranscriptPage | null;
    try {
      page = await this.commands.pageRead(provider, threadId, cursor, PAGE_BYTE_BUDGET);
    } catch (error) {
      if (!isStaleCursor(error)) throw error;
      let next: string | null = null;
      for (let read = 0; ; read += 1) {
        if (read === RECOVERY_PAGE_LIMIT) throw new Error(`Could not recover the local transcript cursor after ${RECOVERY_PAGE_LIMIT} pages`);
        page = await this.commands.pageRead(provider, threadId, next, PAGE_BYTE_BUDGET);
        if (!page) throw new Error("Local transcript page is missing");
        const fresh = [...(page.messages ?? []), ...(page.activities ?? [])].some((item) => !holds(item.id));
        if (fresh || page.nextCursor === null) return page;
        next = page.nextCursor;
      }
    }
    if (!page) throw new Error("Local transcript page is missing");
    return page;
  }

  renameTranscript(provider: LocalProvider, threadId: string, name: string): Promise<void> {
    return this.#queue(provider, threadId, async () => {
      await this.commands.rename(provider, threadId, name);
    });
  }

  /** Waits for every queued operation of the thread, then deletes its stored transcript. */
  async deleteTranscript(provider: LocalProvider, threadId: string): Promise<void> {
    const key = `${provider}:${threadId}`;
    if (this.#deleting.has(key)) throw new Error("Local transcript is being deleted");
    this.#deleting.add(key);
    try {
      for (;;) {
        const chain = this.#chains.get(key);
        if (!chain) break;
        await chain;
      }
      await this.commands.remove(transcriptKey(provider, threadId));
      this.#states.delete(key);
    } finally {
      this.#deleting.delete(key);
    }
  }

  isDeleting(provider: LocalProvider, threadId: string): boolean {
    return this.#deleting.has(`${provider}:${threadId}`);
  }

  /** Searches the local transcripts of the given threads; one search at a time. */
  searchLocal(query: string, eligible: Array<{ provider: LocalProvider; threadId: string }>, signal?: AbortSignal, inShell: () => boolean = isInShell): Promise<{ hits: SearchHit[]; incomplete: boolean }> {
    const run = this.#searches.catch(() => undefined).then(async () => {
      if (!inShell() || signal?.aborted || eligible.length === 0) return { hits: [], incomplete: false };
      const answer = (await this.commands.search(query, eligible, 50)) as { hits?: unknown; incomplete?: unknown } | null;
      if (typeof answer !== "object" || answer === null || !Array.isArray(answer.hits) || typeof answer.incomplete !== "boolean") {
        throw new Error("Local conversation search returned an invalid response.");
      }
      for (const hit of answer.hits as Array<Record<string, unknown>>) {
        const valid = typeof hit === "object" && hit !== null && (hit.provider === "claude" || hit.provider === "cursor") &&
          typeof hit.threadId === "string" && hit.threadId.trim() !== "" && typeof hit.snippet === "string";
        if (!valid) throw new Error("Local conversation search returned an invalid hit.");
      }
      return { hits: answer.hits as SearchHit[], incomplete: answer.incomplete };
    });
    this.#searches = run;
    return run;
  }
}
