// The order and paging of `agent_status`: children that need the parent come first, then by
// phase; a page holds 40 children and at most 12 mailbox messages (4 per child).
import type { MailboxMessage } from "./mailbox";

export type ChildPhase = "unknown" | "running" | "awaiting_review" | "failed" | "cancelled" | "accepted" | "completed" | "starting";

export interface ChildSummary {
  childId: string;
  phase: ChildPhase;
  createdAt: number;
  /** Unanswered questions or unread updates from the child. */
  needsAttention: boolean;
}

export const PAGE_SIZE = 40;
export const MESSAGES_PER_CHILD = 4;
export const MESSAGES_PER_PAGE = 12;
export const MORE_CHILDREN_NOTE = "More children follow. Pass nextCursor to agent_status for the next page, or childId to inspect one.";
export const ORDER_NOTE = "Paging is by current attention order; children can move between pages as their state changes.";
export const INVALID_CURSOR = "`cursor` must be a nextCursor value from an earlier agent_status answer.";

const PHASE_RANK: Record<string, number> = { unknown: 1, running: 2, awaiting_review: 3, failed: 4, cancelled: 5, accepted: 6 };
const rank = (child: ChildSummary) => (child.needsAttention ? 0 : PHASE_RANK[child.phase] ?? 7);

/** The children in attention order: ties newest first, then by id. */
export function attentionOrder<T extends ChildSummary>(children: readonly T[]): T[] {
  return [...children].sort((a, b) => rank(a) - rank(b) || b.createdAt - a.createdAt || (a.childId < b.childId ? -1 : a.childId > b.childId ? 1 : 0));
}

/** The offset a cursor names: "p1:" and up to six digits; absent means the first page. */
export function cursorOffset(cursor: unknown): number | { error: string } {
  if (cursor === undefined || cursor === null) return 0;
  if (typeof cursor !== "string") return { error: INVALID_CURSOR };
  const match = /^p1:(\d{1,6})$/.exec(cursor);
  return match ? Number(match[1]) : { error: INVALID_CURSOR };
}

export interface StatusPage<T> {
  children: T[];
  omittedChildren: number;
  omittedByPhase: Record<string, number>;
  nextCursor: string | null;
  notes: string[];
}

/** One page of the ordered children. */
export function statusPage<T extends ChildSummary>(children: readonly T[], cursor: unknown): StatusPage<T> | { error: string } {
  const offset = cursorOffset(cursor);
  if (typeof offset !== "number") return offset;
  const ordered = attentionOrder(children);
  const page = ordered.slice(offset, offset + PAGE_SIZE);
  const rest = [...ordered.slice(0, offset), ...ordered.slice(offset + PAGE_SIZE)];
  const omittedByPhase: Record<string, number> = {};
  for (const child of rest) omittedByPhase[child.phase] = (omittedByPhase[child.phase] ?? 0) + 1;
  const more = offset + PAGE_SIZE < ordered.length;
  return {
    children: page,
    omittedChildren: rest.length,
    omittedByPhase,
    nextCursor: more ? `p1:${offset + PAGE_SIZE}` : null,
    notes: more ? [MORE_CHILDREN_NOTE, ORDER_NOTE] : [ORDER_NOTE],
  };
}

/**
 * The mailbox messages a page shows, per child in page order: unread messages to the parent
 * (oldest first), at most 4 per child and 12 in all. The caller marks them read.
 */
export function pageMessages(pageChildIds: readonly string[], mailboxOf: (childId: string) => readonly MailboxMessage[]): Map<string, MailboxMessage[]> {
  const shown = new Map<string, MailboxMessage[]>();
  let budget = MESSAGES_PER_PAGE;
  for (const childId of pageChildIds) {
    if (budget === 0) break;
    const unread = mailboxOf(childId).filter((message) => message.direction === "toParent" && message.state === "unread").slice(0, Math.min(MESSAGES_PER_CHILD, budget));
    if (unread.length > 0) shown.set(childId, unread);
    budget -= unread.length;
  }
  return shown;
}
