import { describe, expect, it } from "vitest";
import { dailyTimesSavable, intervalLabel, intervalMinutesOf, modelForProvider, nextRunAt, normalizeDailyTimes, readSchedules, taskModelChoices, type Schedule, type ScheduleRun } from "./model";
import { ScheduleRunner, type ScheduleDeps, type ScheduleStart } from "./runner";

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


describe("schedule checks", () => {
  const NOW = Date.parse("2026-03-10T08:00:30Z");
  const schedule = (patch: Partial<Schedule> = {}): Schedule => ({
    id: "s1", name: "Review", prompt: "Look around", projectId: "p1", enabled: true, scheduleMode: "interval", intervalMinutes: 5, dailyTimes: [], dailyTimeZone: null,
    threadMode: "new", run: { provider: "lmstudio", model: "m", reasoningEffort: "medium", ultra: false, permission: "ask", serviceTier: null },
    nextRunAt: NOW - 1, lastRunAt: null, lastThreadId: null, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false, ...patch,
  });

  function setup(start: (dispatching: (threadId: string) => void, list: () => Schedule[]) => Promise<ScheduleStart> | ScheduleStart, options: { busy?: boolean; projects?: boolean; lastTurn?: string | null } = {}) {
    const state = { schedules: [] as Schedule[], runs: [] as ScheduleRun[], audits: [] as string[], starts: [] as Array<string | null> };
    let n = 0;
    const deps: ScheduleDeps = {
      now: () => NOW, uuid: () => `u${++n}`, timeZone: () => "Europe/Berlin",
      schedules: () => state.schedules, saveSchedules: (list) => (state.schedules = list),
      runs: () => state.runs, saveRuns: (list) => (state.runs = list),
      projectExists: () => options.projects !== false, ready: () => true, threadBusy: () => options.busy === true,
      lastCompletedTurn: () => ("lastTurn" in options ? (options.lastTurn === null ? undefined : options.lastTurn) : "turn-0"),
      settledSince: () => false,
      start: async (_, threadId, dispatching) => {
        state.starts.push(threadId);
        return start((id) => dispatching(id), () => state.schedules);
      },
      audit: (kind) => state.audits.push(kind),
    };
    return { state, runner: new ScheduleRunner(deps) };
  }
  const started = (dispatching: (id: string) => void): ScheduleStart => {
    dispatching("t1");
    return { outcome: "started", threadId: "t1" };
  };

  it("starts a due schedule, stores its next time and records the run", async () => {
    const { state, runner } = setup(started);
    state.schedules = [schedule()];
    await Promise.all(runner.check());
    expect(state.schedules[0]).toMatchObject({ lastThreadId: "t1", lastRunAt: NOW, nextRunAt: NOW + 5 * 60_000, unconfirmedThreadId: null });
    expect(state.runs[0]).toMatchObject({ status: "started", threadId: "t1" });
    expect(state.audits).toEqual(["schedule.started"]);
  });

  it.each<[string, Partial<Schedule>, object, (s: Schedule, runs: ScheduleRun[]) => void]>([
    ["a removed project disables it", {}, { projects: false }, (s, runs) => {
      expect(s.enabled).toBe(false);
      expect(runs[0]!.error).toBe("This schedule's project was removed from Tavrin Zedi, so the schedule was disabled.");
    }],
    ["a Claude schedule fails and moves on", { run: { provider: "claude", model: "", reasoningEffort: "medium", ultra: false, permission: "ask", serviceTier: null } }, {}, (s, runs) => {
      expect(runs[0]!.error).toBe("Claude scheduled tasks are not enabled yet. Use an OpenAI, OpenRouter, or LM Studio schedule.");
      expect(s.nextRunAt).toBe(NOW + 5 * 60_000);
    }],
    ["a busy reused thread waits 60 seconds", { threadMode: "reuse", lastThreadId: "t0" }, { busy: true }, (s, runs) => {
      expect(s.nextRunAt).toBe(NOW + 60_000);
      expect(runs).toEqual([]);
    }],
    ["a daily schedule in another zone takes the current one without running", { scheduleMode: "daily", dailyTimes: ["09:00"], dailyTimeZone: "America/New_York" }, {}, (s, runs) => {
      expect(s.dailyTimeZone).toBe("Europe/Berlin");
      expect(new Date(s.nextRunAt!).toISOString()).toBe("2026-03-11T08:00:00.000Z");
      expect(runs).toEqual([]);
    }],
    ["an unconfirmed delivery waits", { unconfirmedThreadId: "t0", unconfirmedCompletedTurnId: "turn-0" }, {}, (s, runs) => {
      expect(s.nextRunAt).toBe(NOW - 1);
      expect(runs).toEqual([]);
    }],
  ])("%s", async (_, patch, options, verify) => {
    const { state, runner } = setup(started, options);
    state.schedules = [schedule(patch)];
    await Promise.all(runner.check());
    verify(state.schedules[0]!, state.runs);
  });

  it("is revoked quietly when the schedule changed before the prompt went out", async () => {
    const { state, runner } = setup((dispatching, list) => {
      state.schedules = list().map((item) => ({ ...item, enabled: false }));
      try {
        dispatching("t1");
      } catch (error) {
        return { outcome: "failed", error: (error as Error).message };
      }
      return { outcome: "started", threadId: "t1" };
    });
    state.schedules = [schedule()];
    await Promise.all(runner.check());
    expect(state.runs).toEqual([]);
    expect(state.schedules[0]!.unconfirmedThreadId).toBeNull();
  });

  it("pauses after an uncertain delivery and never sends it again by itself", async () => {
    const { state, runner } = setup((dispatching) => {
      dispatching("t1");
      return { outcome: "uncertain", threadId: "t1", error: "Codex App Server timed out while handling turn/start" };
    });
    state.schedules = [schedule()];
    await Promise.all(runner.check());
    expect(state.schedules[0]).toMatchObject({ enabled: false, unconfirmedThreadId: "t1" });
    expect(state.runs[0]!.error).toBe("Scheduled prompt delivery could not be confirmed. Automatic runs are paused; check or stop the conversation before retrying. Codex App Server timed out while handling turn/start");
    state.schedules = state.schedules.map((item) => ({ ...item, enabled: true }));
    await Promise.all(runner.check());
    expect(state.starts).toHaveLength(1);
  });

  it("names the missing history of a reused thread in the uncertain sentence", async () => {
    const { state, runner } = setup((dispatching) => {
      dispatching("t0");
      return { outcome: "uncertain", threadId: "t0", error: "x" };
    }, { lastTurn: null });
    state.schedules = [schedule({ threadMode: "reuse", lastThreadId: "t0" })];
    await Promise.all(runner.check());
    expect(state.runs[0]!.error).toMatch(/^Scheduled prompt delivery could not be confirmed\. Automatic runs are paused because earlier history was unavailable\./);
    expect(state.schedules[0]!.unconfirmedBaselineUnknown).toBe(true);
  });

  it("retries a failed start five minutes later", async () => {
    const { state, runner } = setup(() => ({ outcome: "failed", error: "no model" }));
    state.schedules = [schedule()];
    await Promise.all(runner.check());
    expect(state.schedules[0]!.nextRunAt).toBe(NOW + 5 * 60_000);
    expect(state.runs[0]).toMatchObject({ status: "failed", error: "no model" });
  });
});

describe("the task dialog's models", () => {
  const sources = {
    openai: [{ id: "gpt-6-astra", displayName: "Astra" }],
    claude: [{ id: "default", displayName: "Default (recommended)" }, { id: "claude-fable-5", displayName: "Fable 5" }],
    lmstudio: [],
    openrouter: null,
  };

  it.each<[string, string, string[]]>([
    ["openai", "gpt-6-astra", ["gpt-6-astra"]],
    ["openai", "gpt-4-old", ["gpt-4-old", "gpt-6-astra"]],
    ["claude", "", ["claude-fable-5"]],
    ["lmstudio", "", []],
    ["openrouter", "vendor/model", ["vendor/model"]],
  ])("%s with %o offers %o", (provider, saved, ids) => {
    expect(taskModelChoices(provider as "openai", sources, saved).map((choice) => choice.id)).toEqual(ids);
  });

  it("keeps the saved model as the current selection when the catalogue does not list it", () => {
    expect(taskModelChoices("openai", sources, "gpt-4-old")[0]).toEqual({ id: "gpt-4-old", label: "gpt-4-old", detail: "Current selection" });
  });

  it.each<[string, { provider: string; model: string }, string]>([
    ["openai", { provider: "openai", model: "gpt-5.6-luna" }, "gpt-5.6-luna"],
    ["openai", { provider: "claude", model: "claude-fable-5" }, "gpt-6-astra"],
    ["openai", { provider: "claude", model: "x" }, "gpt-5.6-sol"],
    ["lmstudio", { provider: "openai", model: "gpt-6-astra" }, ""],
  ])("changing to %s from %o takes %s", (provider, current, model) => {
    const known = current.model === "x" ? { ...sources, openai: [] } : sources;
    expect(modelForProvider(provider, current, known)).toBe(model);
  });
});
