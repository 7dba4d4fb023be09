// Reading a Codex thread's stored history from the app server page by page: the newest turns
// first with the thread's record, older pages on demand, and the whole thread in one read
// where the server cannot page.
import { isPlainRecord } from "../../base/text";
import type { CodexRpcClient } from "./client";

export interface CodexTurn {
  id: string;
  status: string;
  items: unknown[];
}

export interface HistoryPage {
  /** Oldest first. */
  turns: CodexTurn[];
  /** The cursor of the next older page, or null at the start of the thread. */
  nextCursor: string | null;
  /** False when the page came from a whole-thread read (nothing older to ask for). */
  paginated: boolean;
  thread?: Record<string, unknown>;
}

export const FIRST_PAGE_TURNS = 10;
export const OLDER_PAGE_TURNS = 24;
export const MALFORMED_PAGE = "Paginated thread history returned a malformed page";

// The server does not know the paging fields or method: read whole threads instead.
const PAGING_REFUSED =
  /initialTurnsPage|exclude[_ ]turns|excludeTurns|itemsView|sortDirection|unknown method|method not found|unknown field|unknown variant|not supported|unsupported|unrecognized|invalid (field|parameter|params)|additional propert/i;
// The thread has nothing stored (yet): it opens empty. A thread whose first message never ran
// is "not materialized yet" and has no history either.
const NO_HISTORY = /thread not loaded: |no rollout found for thread id |is not materialized yet/i;

let pagingRefused = false;

/** Whether this page load met a server that refused the paging fields. */
export const pagingRefusedByServer = (): boolean => pagingRefused;

/** For tests: forget a refusal, as a reload of the page does. */
export function resetPagingRefusal(): void {
  pagingRefused = false;
}

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : String(error));
export const refusesPaging = (error: unknown): boolean => PAGING_REFUSED.test(messageOf(error));
export const hasNoStoredHistory = (error: unknown): boolean => NO_HISTORY.test(messageOf(error));

function turnOf(value: unknown): CodexTurn | null {
  if (!isPlainRecord(value) || typeof value.id !== "string" || !Array.isArray(value.items)) return null;
  return { ...value, id: value.id, status: typeof value.status === "string" ? value.status : "", items: value.items };
}

/** A `thread/turns/list` answer with its turns made chronological; throws the malformed-page sentence. */
export function readTurnsPage(answer: unknown): { turns: CodexTurn[]; nextCursor: string | null } {
  if (!isPlainRecord(answer) || !Array.isArray(answer.data)) throw new Error(MALFORMED_PAGE);
  const turns: CodexTurn[] = [];
  for (const entry of answer.data) {
    const turn = turnOf(entry);
    if (turn === null) throw new Error(MALFORMED_PAGE);
    turns.push(turn);
  }
  const cursor = answer.nextCursor;
  return { turns: turns.reverse(), nextCursor: typeof cursor === "string" && cursor !== "" ? cursor : null };
}

const listParams = (threadId: string, limit: number, cursor?: string) => ({
  threadId,
  limit,
  sortDirection: "desc",
  // "summary" keeps only the messages; a reopened thread would lose its commands and edits.
  itemsView: "full",
  ...(cursor === undefined ? {} : { cursor }),
});

const empty = (): HistoryPage => ({ turns: [], nextCursor: null, paginated: false });

/**
 * The newest turns of a thread with its record. A server that refuses the paging fields, or
 * answers a malformed page, is read whole instead; a thread with nothing stored opens empty.
 */
export async function readFirstPage(client: CodexRpcClient, threadId: string): Promise<HistoryPage> {
  if (pagingRefused) return (await readWholeThread(client, threadId)) ?? empty();
  const [listed, read] = await Promise.allSettled([
    client.call("thread/turns/list", listParams(threadId, FIRST_PAGE_TURNS)),
    client.call("thread/read", { threadId, includeTurns: false }),
  ]);
  if (listed.status === "rejected") {
    if (refusesPaging(listed.reason)) {
      pagingRefused = true;
      return (await readWholeThread(client, threadId)) ?? empty();
    }
    if (!hasNoStoredHistory(listed.reason)) throw listed.reason;
  }
  if (read.status === "rejected") {
    if (hasNoStoredHistory(read.reason)) return empty();
    throw read.reason;
  }
  const thread = isPlainRecord(read.value) && isPlainRecord(read.value.thread) ? read.value.thread : undefined;
  if (listed.status === "rejected") return { ...empty(), ...(thread ? { thread } : {}) };
  let page: { turns: CodexTurn[]; nextCursor: string | null };
  try {
    page = readTurnsPage(listed.value);
  } catch {
    return (await readWholeThread(client, threadId)) ?? empty();
  }
  return { ...page, paginated: true, ...(thread ? { thread } : {}) };
}

/** The page of turns older than `cursor`; a thread with nothing stored has none. */
export async function readOlderPage(client: CodexRpcClient, threadId: string, cursor: string): Promise<HistoryPage> {
  let answer: unknown;
  try {
    answer = await client.call("thread/turns/list", listParams(threadId, OLDER_PAGE_TURNS, cursor));
  } catch (error) {
    if (hasNoStoredHistory(error)) return { turns: [], nextCursor: null, paginated: true };
    if (refusesPaging(error)) pagingRefused = true;
    throw error;
  }
  return { ...readTurnsPage(answer), paginated: true };
}

/** The whole thread with its turns; null when it has no stored history. */
export async function readWholeThread(client: CodexRpcClient, threadId: string): Promise<HistoryPage | null> {
  let answer: unknown;
  try {
    answer = await client.call("thread/read", { threadId, includeTurns: true });
  } catch (error) {
    if (hasNoStoredHistory(error)) return null;
    throw error;
  }
  const thread = isPlainRecord(answer) && isPlainRecord(answer.thread) ? answer.thread : null;
  if (thread === null) return null;
  const turns = Array.isArray(thread.turns) ? thread.turns.map(turnOf).filter((turn): turn is CodexTurn => turn !== null) : [];
  return { turns, nextCursor: null, paginated: false, thread };
}
