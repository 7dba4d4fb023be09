import { describe, expect, it } from "vitest";
import { buildTurnContextReceipt } from "./instructionLayers";
import { RECEIPTS_ENABLED_KEY, RECEIPTS_KEY, TurnContextReceipts } from "./turnContextReceipts";
import { MemoryStorage } from "../../bridge/testing/memoryStorage";

const receipt = (at: number) =>
  buildTurnContextReceipt({ at, provider: "claude", model: "claude-fable-5", effort: "high", permission: "ask", stages: [{ label: "Your instructions", text: "Be brief." }], instructions: "Be brief.", skills: [], attachments: 0 });

describe("turn-context receipts", () => {
  it("are recorded unless recording was turned off", () => {
    const storage = new MemoryStorage();
    const receipts = new TurnContextReceipts(storage);
    receipts.record("t1", receipt(1));
    expect(receipts.last("t1")?.at).toBe(1);
    storage.values.set(RECEIPTS_ENABLED_KEY, false);
    receipts.record("t2", receipt(2));
    expect(receipts.last("t2")).toBeNull();
    expect(Object.keys(storage.values.get(RECEIPTS_KEY) as object)).toEqual(["t1"]);
  });

  it("keep one per thread for the 24 threads with the newest turns", () => {
    const storage = new MemoryStorage();
    const receipts = new TurnContextReceipts(storage);
    for (let index = 0; index < 25; index += 1) receipts.record(`t${index}`, receipt(100 + index));
    receipts.record("t5", receipt(500));
    const kept = storage.values.get(RECEIPTS_KEY) as Record<string, { at: number }>;
    expect(Object.keys(kept)).toHaveLength(24);
    expect(kept.t0).toBeUndefined();
    expect(kept.t1).toBeDefined();
    expect(kept.t5.at).toBe(500);
  });

  it("leave out stored entries that are not receipts", () => {
    const storage = new MemoryStorage();
    storage.values.set(RECEIPTS_KEY, { t1: { delivery: "accepted", at: 3 }, t2: "text", t3: { at: 4 }, "": receipt(5) });
    const receipts = new TurnContextReceipts(storage);
    receipts.record("t4", receipt(6));
    expect(Object.keys(storage.values.get(RECEIPTS_KEY) as object).sort()).toEqual(["t1", "t4"]);
  });
});
