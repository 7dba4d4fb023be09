import { describe, expect, it } from "vitest";
import { chargesLine, costText, heatDays, heatIntensity, rangeDays, shareText, summarise, tokenText } from "./dashboard";
import { AMOUNTS, type Bucket } from "./history";

const bucket = (day: string, provider: string, model: string, tokens: number, cost: number): Bucket => ({
  day, provider, model, ...(Object.fromEntries(AMOUNTS.map((name) => [name, 0])) as Record<(typeof AMOUNTS)[number], number>),
  totalTokens: tokens, outputCost: cost, pricedTokens: tokens, modelTurns: 1,
  cacheReadUnknownTokens: 0, cacheWriteUnknownTokens: 0, auxiliaryRequests: 0, tiers: [], cohorts: [],
});

describe("the dashboard", () => {
  it.each([
    ["today", undefined, { from: "2026-12-16", to: "2026-12-16" }],
    ["7d", undefined, { from: "2026-12-10", to: "2026-12-16" }],
    ["30d", undefined, { from: "2026-11-17", to: "2026-12-16" }],
    ["all", undefined, { from: null, to: null }],
    ["custom", { from: "2026-12-09", to: "2026-12-01" }, { from: "2026-12-01", to: "2026-12-09" }],
  ] as const)("the range %s", (range, custom, days) => {
    expect(rangeDays(range, "2026-12-16", custom)).toEqual(days);
  });

  it("sums the range's buckets per provider and model, largest cost first", () => {
    const buckets = [bucket("2026-12-16", "claude", "claude-fable-5", 1100, 0.006), bucket("2026-12-16", "openrouter", "standin/compact-model", 1100, 0.0031), bucket("2026-12-01", "claude", "claude-fable-5", 50, 0.1)];
    const today = summarise(buckets, "2026-12-16", "2026-12-16");
    expect([today.tokens, Number(today.cost.toFixed(6))]).toEqual([2200, 0.0091]);
    expect(today.providers.map((line) => line.provider)).toEqual(["claude", "openrouter"]);
    expect(summarise(buckets, null, null).models[0]).toMatchObject({ model: "claude-fable-5", tokens: 1150 });
  });

  it.each([[0, 10, "0.0%"], [10, 10, "100.0%"], [0.004, 10, "<0.1%"], [9.996, 10, ">99.9%"], [1.234, 10, "12.3%"]])("%f of %f reads %s", (part, total, text) => {
    expect(shareText(part, total)).toBe(text);
  });

  it("writes tokens, costs, charges and the heat map's intensity", () => {
    expect([9_999, 12_345, 1_250_000].map(tokenText)).toEqual(["9,999", "12.3K", "1.3M"]);
    expect([0, 0.0031, 1.5].map(costText)).toEqual(["≈ $0.00", "≈ $0.0031", "≈ $1.50"]);
    expect([0, 1, 25, 100].map((total) => heatIntensity(total, 100))).toEqual([0, 1, 2, 4]);
    expect(heatIntensity(100, 100)).toBe(4);
    expect(heatDays("2026-12-16")).toHaveLength(371);
    expect(heatDays("2026-12-16").at(-1)).toBe("2026-12-16");
    expect([0, 1, 3].map(chargesLine)).toEqual(["No cost receipts captured yet", "1 captured request · all time · not added to estimates", "3 captured requests · all time · not added to estimates"]);
  });
});
