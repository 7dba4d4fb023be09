import { describe, expect, it } from "vitest";
import { dailyTimesSavable, intervalLabel, intervalMinutesOf, nextRunAt, normalizeDailyTimes, readSchedules } from "./model";

const BERLIN = "Europe/Berlin";
const daily = (times: string[]) => ({ scheduleMode: "daily" as const, intervalMinutes: 60, dailyTimes: times });

describe("intervals", () => {
  it.each<[number, "minutes" | "hours" | "days", number]>([
    [3, "minutes", 5],
    [7.9, "minutes", 7],
    [Number.NaN, "minutes", 5],
    [3, "hours", 180],
    [0, "hours", 60],
    [1, "days", 1440],
  ])("%d %s → %d minutes", (value, unit, minutes) => {
    expect(intervalMinutesOf(value, unit)).toBe(minutes);
  });

  it.each([
    [{ intervalMinutes: 180, intervalValue: 3, intervalUnit: "hours" as const }, "Every 3 hours"],
    [{ intervalMinutes: 1440, intervalValue: 1, intervalUnit: "days" as const }, "Every 1 day"],
    [{ intervalMinutes: 2 }, "Every 5 minutes"],
  ])("labels %o as %s", (schedule, label) => {
    expect(intervalLabel(schedule)).toBe(label);
  });

  it("runs an interval schedule its minutes from now", () => {
    expect(nextRunAt({ scheduleMode: "interval", intervalMinutes: 3, dailyTimes: [] }, 1_000, BERLIN)).toBe(1_000 + 5 * 60_000);
  });
});

describe("daily times", () => {
  it("refuses repeated or malformed entries and stores the rest sorted", () => {
    expect(dailyTimesSavable(["09:00", "09:00"])).toBe(false);
    expect(dailyTimesSavable(["9:00"])).toBe(false);
    expect(dailyTimesSavable(["24:00"])).toBe(false);
    expect(dailyTimesSavable(["18:30", "07:15"])).toBe(true);
    expect(normalizeDailyTimes(["18:30", "07:15", "18:30", "bad"])).toEqual(["07:15", "18:30"]);
  });

  it.each([
    ["after a run at 09:00:30 → 09:00 the next day", ["09:00"], "2026-03-10T08:00:30Z", "2026-03-11T08:00:00.000Z"],
    ["the earliest later time today", ["18:30", "07:15"], "2026-03-10T08:00:00Z", "2026-03-10T17:30:00.000Z"],
    ["a time skipped by the spring change falls after the gap", ["02:30"], "2026-03-29T00:00:00Z", "2026-03-29T01:30:00.000Z"],
    ["a repeated hour runs at its first occurrence", ["02:30"], "2026-10-25T00:00:00Z", "2026-10-25T00:30:00.000Z"],
    ["and not again at its second", ["02:30"], "2026-10-25T00:31:00Z", "2026-10-26T01:30:00.000Z"],
  ])("%s", (_, times, now, next) => {
    expect(new Date(nextRunAt(daily(times), Date.parse(now), BERLIN)!).toISOString()).toBe(next);
  });

  it("follows the zone it is given", () => {
    const now = Date.parse("2026-03-10T08:00:30Z");
    expect(new Date(nextRunAt(daily(["09:00"]), now, "America/New_York")!).toISOString()).toBe("2026-03-10T13:00:00.000Z");
  });

  it("has no next run without daily times", () => {
    expect(nextRunAt(daily([]), 0, BERLIN)).toBeNull();
  });

  it("reads stored schedules with safe defaults", () => {
    const [schedule] = readSchedules([{ id: "s", name: "n", intervalMinutes: 1, run: { provider: "lmstudio", permission: "sudo" } }, "junk"]);
    expect(schedule).toMatchObject({ intervalMinutes: 5, enabled: false, threadMode: "new", run: { provider: "lmstudio", permission: "ask" } });
  });
});
