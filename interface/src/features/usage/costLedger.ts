// The cost ledger: after each completed OpenRouter turn, what the thread's estimated cost grew
// by is added to today's row for the thread. Rows older than 90 days are merged per thread and
// project into one "archive" row; the list is kept newest first.

export const COST_LEDGER_KEY = "zelk.costLedger";
const ARCHIVE_AFTER_DAYS = 90;

export interface CostRow {
  threadId: string;
  projectPath: string | null;
  cost: number;
  /** YYYY-MM-DD, or "archive". */
  day: string;
  updatedAt: number;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

/** The stored rows that are rows. */
export function readCostRows(value: unknown): CostRow[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw) => {
    if (!isObject(raw) || typeof raw.threadId !== "string" || raw.threadId === "" || typeof raw.cost !== "number" || !Number.isFinite(raw.cost) || raw.cost < 0) return [];
    if (typeof raw.day !== "string" || !(raw.day === "archive" || /^\d{4}-\d{2}-\d{2}$/.test(raw.day))) return [];
    return [{ threadId: raw.threadId, projectPath: typeof raw.projectPath === "string" ? raw.projectPath : null, cost: raw.cost, day: raw.day, updatedAt: typeof raw.updatedAt === "number" ? raw.updatedAt : 0 }];
  });
}

const dayNumber = (day: string) => Math.round(Date.parse(`${day}T00:00:00Z`) / 86_400_000);

/** The rows after a completed turn of the thread whose estimated cost is now `estimatedCost`. */
export function addTurnCost(rows: readonly CostRow[], thread: { threadId: string; projectPath: string | null; estimatedCost: number }, now: number, today: string): CostRow[] {
  const recorded = rows.filter((row) => row.threadId === thread.threadId).reduce((sum, row) => sum + row.cost, 0);
  const increase = thread.estimatedCost - recorded;
  let next = rows.map((row) => ({ ...row }));
  if (increase > 1e-12) {
    const row = next.find((each) => each.threadId === thread.threadId && each.day === today);
    if (row) {
      row.cost += increase;
      row.updatedAt = now;
    } else {
      next.push({ threadId: thread.threadId, projectPath: thread.projectPath, cost: increase, day: today, updatedAt: now });
    }
  }
  const archived = new Map<string, CostRow>();
  next = next.filter((row) => {
    if (row.day !== "archive" && dayNumber(today) - dayNumber(row.day) <= ARCHIVE_AFTER_DAYS) return true;
    const key = `${row.threadId}\0${row.projectPath ?? ""}`;
    const into = archived.get(key);
    if (into) {
      into.cost += row.cost;
      into.updatedAt = Math.max(into.updatedAt, row.updatedAt);
    } else {
      archived.set(key, { ...row, day: "archive" });
    }
    return false;
  });
  return [...next, ...archived.values()].sort((a, b) => b.updatedAt - a.updatedAt);
}
