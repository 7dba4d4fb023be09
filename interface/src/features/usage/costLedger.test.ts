import { describe, expect, it } from "vitest";
import { addTurnCost, readCostRows } from "./costLedger";

describe("the cost ledger", () => {
  it("adds what a thread's estimate grew by to today's row, once", () => {
    let rows = addTurnCost([], { threadId: "t", projectPath: "/p", estimatedCost: 0.003 }, 10, "2026-12-16");
    rows = addTurnCost(rows, { threadId: "t", projectPath: "/p", estimatedCost: 0.003 }, 11, "2026-12-16");
    rows = addTurnCost(rows, { threadId: "t", projectPath: "/p", estimatedCost: 0.005 }, 12, "2026-12-17");
    expect(rows.map((row) => [row.day, Number(row.cost.toFixed(6))])).toEqual([["2026-12-17", 0.002], ["2026-12-16", 0.003]]);
  });

  it("merges rows older than 90 days per thread and project into one archive row", () => {
    const old = [
      { threadId: "t", projectPath: "/p", cost: 1, day: "2026-08-01", updatedAt: 1 },
      { threadId: "t", projectPath: "/p", cost: 2, day: "2026-08-02", updatedAt: 2 },
      { threadId: "u", projectPath: "/p", cost: 4, day: "2026-12-01", updatedAt: 3 },
    ];
    const rows = addTurnCost(old, { threadId: "u", projectPath: "/p", estimatedCost: 4 }, 5, "2026-12-16");
    expect(rows).toEqual([{ threadId: "u", projectPath: "/p", cost: 4, day: "2026-12-01", updatedAt: 3 }, { threadId: "t", projectPath: "/p", cost: 3, day: "archive", updatedAt: 2 }]);
  });

  it("reads only stored rows that are rows", () => {
    expect(readCostRows([{ threadId: "t", cost: 1, day: "2026-12-16", updatedAt: 1 }, { threadId: "", cost: 1, day: "2026-12-16" }, { threadId: "t", cost: -1, day: "archive" }, 5])).toEqual([
      { threadId: "t", projectPath: null, cost: 1, day: "2026-12-16", updatedAt: 1 },
    ]);
  });
});
