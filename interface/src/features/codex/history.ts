// Temporary stand-in of the paged history reads until their own branch lands (replaced by the merge).
import type { CodexRpcClient } from "./client";

export interface CodexTurn { id: string; status: string; items: unknown[] }
export interface HistoryPage { turns: CodexTurn[]; nextCursor: string | null; paginated: boolean; thread?: Record<string, unknown> }

type Page = { data?: CodexTurn[]; nextCursor?: string | null };
export async function readFirstPage(client: CodexRpcClient, threadId: string): Promise<HistoryPage> {
  const page = await client.call<Page>("thread/turns/list", { threadId, limit: 10, sortDirection: "desc", itemsView: "full" });
  return { turns: [...(page.data ?? [])].reverse(), nextCursor: page.nextCursor ?? null, paginated: true };
}
export async function readOlderPage(client: CodexRpcClient, threadId: string, cursor: string): Promise<HistoryPage> {
  const page = await client.call<Page>("thread/turns/list", { threadId, limit: 24, sortDirection: "desc", itemsView: "full", cursor });
  return { turns: [...(page.data ?? [])].reverse(), nextCursor: page.nextCursor ?? null, paginated: true };
}
export async function readWholeThread(client: CodexRpcClient, threadId: string): Promise<HistoryPage | null> {
  const answer = await client.call<{ thread?: { turns?: CodexTurn[] } }>("thread/read", { threadId, includeTurns: true });
  return { turns: answer.thread?.turns ?? [], nextCursor: null, paginated: false };
}
