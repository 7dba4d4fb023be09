// What the Usage tab shows of a conversation: its own usage and its sub-agents', each counted
// once, the estimate with its badge and the sentences that say what the estimate leaves out.
import { ARCHIVE_ID, type LedgerEntry } from "./ledger";
import { combineUsage, EMPTY_USAGE, formatCost, type UsageRecord } from "./records";

export type EstimateBadge = "Estimate" | "Partial estimate" | "Unavailable";

export interface ThreadUsageSummary {
  cost: string;
  badge: EstimateBadge;
  note: string;
  coverage: string[];
  usage: UsageRecord;
  children: number;
  provider: string | null;
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

/**
 * The thread and its descendants (`childrenOf` answers a thread's direct children), each once.
 * `entryOf` answers the ledger entry of a thread; the archive entry tells whether any of them
 * went into the archive.
 */
export function threadUsageSummary(
  threadId: string,
  entryOf: (threadId: string) => LedgerEntry | undefined,
  childrenOf: (threadId: string) => readonly string[],
): ThreadUsageSummary {
  const seen = new Set<string>([threadId]);
  const queue = [threadId];
  while (queue.length > 0) {
    for (const child of childrenOf(queue.shift()!)) {
      if (seen.has(child)) continue;
      seen.add(child);
      queue.push(child);
    }
  }
  const childIds = [...seen].filter((id) => id !== threadId);
  const own = entryOf(threadId);
  const archive = entryOf(ARCHIVE_ID);
  const archived = [...seen].filter((id) => archive?.archivedThreadIds?.includes(id)).length;
  let usage: UsageRecord = { ...EMPTY_USAGE };
  let cost = 0;
  let priced = 0;
  let unpriced = 0;
  let nativeWorkers = false;
  let childrenWithout = 0;
  for (const id of seen) {
    const entry = entryOf(id);
    if (!entry) {
      if (id !== threadId) childrenWithout += 1;
      continue;
    }
    if (entry.nativeParentThreadId) nativeWorkers = true;
    // The thread's own context reading stays the one shown; a child's does not replace it.
    usage = combineUsage(usage, id === threadId ? entry.usage : { ...entry.usage, contextSnapshotReported: false });
    cost += entry.estimatedCost;
    priced += entry.pricedTokens;
    unpriced += entry.unpricedTokens;
  }
  const tokens = usage.totalTokens > 0;
  const available = priced > 0 || (!tokens && cost > 0);
  const coverage: string[] = [];
  if (unpriced > 0) coverage.push(`${unpriced.toLocaleString("en-US")} recorded tokens have no price and are excluded from the estimate.`);
  if (!own) coverage.push("This thread has no retained usage reading yet.");
  if (childrenWithout > 0) coverage.push(`${childrenWithout} child ${plural(childrenWithout, "thread has", "threads have")} no retained usage reading. Their usage is unavailable.`);
  if (archived > 0) coverage.push(`Earlier usage was archived for ${archived === 1 ? "one conversation" : `${archived} conversations`}. Amounts here cover retained requests only.`);
  if (!usage.outputTokensReported) coverage.push("Some output usage was not reported. Totals and the estimate cover known tokens.");
  if (nativeWorkers) coverage.push("Includes recorded native Claude worker requests; older or unreported work may be missing.");
  const partial = !own || childrenWithout > 0 || unpriced > 0 || archived > 0 || !usage.outputTokensReported || usage.tokenAvailability !== "reported";
  const badge: EstimateBadge = !available ? "Unavailable" : partial ? "Partial estimate" : "Estimate";
  const children = childIds.length;
  const note = `Comparison at API rates for this conversation${children > 0 ? ` and ${children} child ${plural(children, "thread", "threads")}` : ""}. Subscription payments are separate.`;
  return { cost: available ? `≈ ${formatCost(cost)}` : "Unavailable", badge, note, coverage, usage, children, provider: own?.provider ?? null };
}
