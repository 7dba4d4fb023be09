import { describe, expect, it } from "vitest";
import {
  claudeRateLimitWindows, claudeResetTime, openAiNotification, providerSummaries, readOpenAiAnswer, type SummaryInput, creditAmount, failureClass, failureText, freshness, mergeReading, parseClaudeUsage, parseOpenAiLimits,
  parseOpenRouterCredits, percentText, QuotaPoller, quotaChip, resetText, selectedWindow, shownLabels, windowLabel, windowsSummary, type LimitsReading,
} from "./quota";

describe("window labels", () => {
  it.each([[300, "5h"], [10080, "Weekly"], [20160, "2w"], [1440, "Daily"], [4320, "3d"], [90, "90m"]])("%i minutes read %s", (minutes, label) => {
    expect(windowLabel(minutes)).toBe(label);
  });
});

describe("OpenAI readings", () => {
  it("reads the primary and secondary windows, clamping the percentage", () => {
    const reading = parseOpenAiLimits({ rateLimits: { primary: { usedPercent: 101, windowDurationMins: 300, resetsAt: 1_800_000_000 }, secondary: { usedPercent: 12.4, windowDurationMins: 10080, resetsAt: 0 } } });
    expect(reading.windows).toEqual([{ label: "5h", usedPercent: 100, resetsAt: 1_800_000_000 }, { label: "Weekly", usedPercent: 12.4, resetsAt: null }]);
    expect(percentText(reading.windows[0], "remaining")).toBe("0% left");
  });

  it("names limits when there are several, one has a name or its id is not codex; null windows and limits are left out", () => {
    const reading = parseOpenAiLimits({ rateLimitsByLimitId: {
      codex: { primary: { usedPercent: 10, windowMinutes: 300 }, secondary: null },
      gpt_images: { limitName: "image_generation", primary: { usedPercent: 50, windowDurationMins: 1440 } },
      spare: null,
    } });
    expect(reading.windows.map((window) => window.label)).toEqual(["Codex 5h", "Image generation Daily"]);
    expect(parseOpenAiLimits({ rateLimitsByLimitId: { codex: { primary: { usedPercent: 1, windowDurationMins: 60 } } } }).windows[0].label).toBe("1h");
  });

  it.each([
    ["a window without a numeric percentage", { rateLimits: { primary: { usedPercent: "5", windowDurationMins: 300 } } }],
    ["a limit that is not an object", { rateLimitsByLimitId: { codex: 5 } }],
  ])("fails on %s", (_name, value) => {
    expect(() => parseOpenAiLimits(value)).toThrow("Invalid usage data");
  });

  it("reads nothing from an OpenRouter turn's notification with null windows", () => {
    expect(parseOpenAiLimits({ rateLimits: { primary: null, secondary: null } }).windows).toEqual([]);
  });
});

describe("Claude readings", () => {
  it("reads every unified window of a rate-limit event, fractions as percentages", () => {
    const info = { status: "allowed", unifiedWindows: { five_hour: { utilization: 0.2, resetsAt: 1_800_000_000, status: "allowed" }, seven_day: { utilization: 0.05, resetsAt: 1_800_500_000 }, other: { utilization: 0.9 } } };
    expect(claudeRateLimitWindows(info)).toEqual([{ label: "5h", usedPercent: 20, resetsAt: 1_800_000_000 }, { label: "Weekly", usedPercent: 5, resetsAt: 1_800_500_000 }]);
  });

  it("falls back to the top-level window of a warning", () => {
    expect(claudeRateLimitWindows({ status: "allowed_warning", rateLimitType: "seven_day_opus", utilization: 85, resetsAt: 5 })).toEqual([{ label: "Weekly Opus", usedPercent: 85, resetsAt: 5 }]);
    expect(claudeRateLimitWindows({ status: "allowed" })).toEqual([]);
  });

  const now = Date.UTC(2026, 11, 16, 9, 0);
  it.each([
    ["Claude Zedi's own form", "Dec 16, 11:08am (UTC)", Date.UTC(2026, 11, 16, 11, 8)],
    ["the form with at and a year", "Dec 16, 2026 at 3pm (UTC)", Date.UTC(2026, 11, 16, 15, 0)],
    ["a named zone", "Jan 2 at 9:30 am (Europe/Paris)", Date.UTC(2027, 0, 2, 8, 30)],
    ["the nearest year", "Jan 1 at 12am (UTC)", Date.UTC(2027, 0, 1, 0, 0)],
    ["a time that does not exist in the zone", "Mar 8, 2026 at 2:30am (America/New_York)", null],
    ["an ambiguous time", "Nov 1, 2026 at 1:30am (America/New_York)", null],
    ["an invalid day", "Feb 30 at 1pm (UTC)", null],
    ["an invalid hour", "Dec 16 at 13pm (UTC)", null],
    ["an unknown zone", "Dec 16 at 1pm (Nowhere/Else)", null],
  ])("a reset label in %s", (_name, label, expected) => {
    expect(claudeResetTime(label, now)).toBe(expected === null ? null : expected / 1000);
  });

  it("reads the probe's windows, dropping those without a label or a percentage", () => {
    const reading = parseClaudeUsage({ windows: [{ label: "5h", usedPercent: 80, resetLabel: "Dec 16, 11:08am (UTC)" }, { label: "", usedPercent: 5 }, { label: "Weekly", usedPercent: "x" }] }, now);
    expect(reading.windows).toEqual([{ label: "5h", usedPercent: 80, resetsAt: Date.UTC(2026, 11, 16, 11, 8) / 1000, resetLabel: "Dec 16, 11:08am (UTC)" }]);
    expect(resetText(reading.windows[0], now)).toBe("Resets in 2h 8m");
    expect(percentText(reading.windows[0], "consumed")).toBe("80% used");
  });
});

describe("presentation", () => {
  const now = Date.UTC(2026, 11, 16, 9, 0);
  it.each([
    [{ label: "5h", usedPercent: 1, resetsAt: now / 1000 + 45 * 60 }, "Resets in 45m"],
    [{ label: "5h", usedPercent: 1, resetsAt: now / 1000 - 1 }, "Awaiting usage update"],
    [{ label: "Weekly", usedPercent: 1, resetsAt: null, resetLabel: "Dec 20 at 9am (Europe/Paris)" }, "Resets Dec 20 · 9AM"],
    [{ label: "Weekly", usedPercent: 1, resetsAt: null }, "Reset time unavailable"],
  ])("reset text %#", (window, text) => {
    expect(resetText(window, now)).toBe(text);
  });

  it("says how fresh a reading is", () => {
    expect([30_000, 5 * 60_000, 3 * 3_600_000].map((age) => freshness(now - age, now))).toEqual(["Updated just now", "Updated 5m ago", "Last updated 3h ago"]);
  });

  it("labels windows, numbers repeats and summarises them", () => {
    const windows = [{ label: "5h", usedPercent: 80, resetsAt: null }, { label: "5h", usedPercent: 10, resetsAt: null }, { label: "", usedPercent: 0, resetsAt: null }];
    expect(shownLabels(windows)).toEqual(["5h", "5h (2)", "Window 3"]);
    expect(shownLabels([{ label: "", usedPercent: 0, resetsAt: null }])).toEqual(["Current window"]);
    expect(windowsSummary(windows.slice(0, 2), "remaining")).toBe("5h 20% left · 5h (2) 90% left");
    expect(selectedWindow(windows, "Weekly")).toBe(windows[0]);
  });

  it("writes credit amounts", () => {
    expect([0, 0.005, 12.5].map(creditAmount)).toEqual(["$0", "$0.0050", "$12.50"]);
  });

  it.each([
    ["Claude usage timed out", null, "timeout"],
    ["", "CLAUDE_USAGE_AUTH_REQUIRED", "auth"],
    ["HTTP 401 from the service", null, "auth"],
    ["", "CLAUDE_USAGE_EMPTY", "format"],
    ["Invalid usage data", null, "format"],
    ["socket closed", null, "unavailable"],
  ] as const)("the failure %s (%s) is %s", (message, code, kind) => {
    expect(failureClass(message, code)).toBe(kind);
  });

  it("keeps cached windows a new reading leaves out, with their time", () => {
    const cached = { accountKey: "a", limits: { windows: [{ label: "5h", usedPercent: 10, resetsAt: null }, { label: "Weekly", usedPercent: 3, resetsAt: null }] }, updatedAt: 1 };
    expect(mergeReading(cached, "a", { windows: [{ label: "5h", usedPercent: 20, resetsAt: null }] }, 9)).toEqual({ accountKey: "a", limits: { windows: [{ label: "5h", usedPercent: 20, resetsAt: null }, { label: "Weekly", usedPercent: 3, resetsAt: null }] }, updatedAt: 1 });
    expect(mergeReading(cached, "a", { windows: [{ label: "Weekly", usedPercent: 4, resetsAt: null }, { label: "Daily", usedPercent: 1, resetsAt: null }] }, 9).limits.windows.map((window) => window.label)).toEqual(["5h", "Weekly", "Daily"]);
    expect(mergeReading(cached, "b", { windows: [] }, 9)).toEqual({ accountKey: "b", limits: { windows: [] }, updatedAt: 9 });
    expect(failureText("format", true)).toBe("Provider usage format changed · last reading retained");
  });
});

describe("the quota poller", () => {
  function harness(answers: Array<LimitsReading | Error>) {
    let now = 1_000_000;
    const timers: Array<{ at: number; callback: () => void; live: boolean }> = [];
    const outcomes: string[] = [];
    const poller = new QuotaPoller("claude:a", {
      read: async () => {
        const next = answers.shift() ?? { windows: [] };
        if (next instanceof Error) throw next;
        return next;
      },
      intervalMs: 60_000,
      now: () => now,
      setTimer: (callback, ms) => {
        const timer = { at: now + ms, callback, live: true };
        timers.push(timer);
        return timer;
      },
      clearTimer: (timer) => void ((timer as { live: boolean }).live = false),
      onResult: (outcome) => void outcomes.push(outcome),
    });
    const nextTimer = () => timers.filter((timer) => timer.live).sort((a, b) => a.at - b.at)[0];
    const advance = async () => {
      const timer = nextTimer();
      timer.live = false;
      const waited = timer.at - now;
      now = timer.at;
      timer.callback();
      await new Promise((resolve) => setTimeout(resolve, 0));
      return waited;
    };
    return { poller, advance, outcomes, at: () => now, setNow: (value: number) => void (now = value) };
  }

  it("backs off 60 then 120 seconds after failures, never beyond 15 minutes", async () => {
    const h = harness([new Error("socket closed"), new Error("socket closed"), ...Array(10).fill(new Error("socket closed"))]);
    await h.poller.start();
    expect(h.poller.state().status).toBe("Usage refresh unavailable");
    const waits = [];
    for (let i = 0; i < 6; i++) waits.push(await h.advance());
    expect(waits).toEqual([60_000, 120_000, 240_000, 480_000, 900_000, 900_000]);
    expect(h.outcomes.every((outcome) => outcome === "unavailable")).toBe(true);
  });

  it("refreshes no sooner than 15 seconds after a success unless forced", async () => {
    const reading = { windows: [{ label: "5h", usedPercent: 10, resetsAt: null }] };
    const h = harness([reading, reading, reading]);
    await h.poller.start();
    expect(h.poller.state().status).toBe("Updated");
    h.setNow(h.at() + 10_000);
    await h.poller.nudge();
    expect(h.outcomes).toEqual(["success"]);
    await h.poller.refresh(true);
    expect(h.outcomes).toEqual(["success", "success"]);
    h.setNow(h.at() + 20_000);
    await h.poller.nudge();
    expect(h.outcomes).toHaveLength(3);
  });

  it("retains a reading under an hour old after a failure", async () => {
    const h = harness([{ windows: [{ label: "5h", usedPercent: 10, resetsAt: null }] }, Object.assign(new Error(""), { code: "CLAUDE_USAGE_PARSE_FAILED" })]);
    await h.poller.start();
    await h.poller.refresh(true);
    expect(h.poller.state().status).toBe("Provider usage format changed · last reading retained");
    expect(h.poller.state().reading?.limits.windows[0].usedPercent).toBe(10);
  });
});

describe("the top bar's chip", () => {
  const state = (windows: UsageWindowLike[], extra: Partial<PollerStateLike> = {}) => ({ refreshing: false, status: "Updated", failures: 0, reading: { accountKey: "k", limits: { windows }, updatedAt: 0 }, ...extra });
  type UsageWindowLike = { label: string; usedPercent: number; resetsAt: number | null };
  type PollerStateLike = { refreshing: boolean; status: string | null; failures: number };
  const subscription = { provider: "claude", billing: "subscription", installed: true, signedIn: true, plan: "max" } as const;

  it.each([
    ["remaining", { ...subscription }, state([{ label: "5h", usedPercent: 80, resetsAt: null }, { label: "Weekly", usedPercent: 5, resetsAt: null }]), undefined, "5h 20% left", "Max plan · 5h 20% left · Weekly 95% left", false],
    ["consumed, the selected window", { ...subscription }, state([{ label: "5h", usedPercent: 80, resetsAt: null }, { label: "Weekly", usedPercent: 5, resetsAt: null }]), "Weekly", "Weekly 5% used", "Max plan · 5h 80% used · Weekly 5% used", false],
    ["no reading yet", { ...subscription }, null, undefined, "Checking usage…", "Max plan connected · live limits are managed by Claude Zedi", false],
    ["a failed reading", { ...subscription }, state([], { failures: 1, status: "Usage refresh unavailable" }), undefined, "Usage unavailable", "Max plan connected · live limits are managed by Claude Zedi", false],
    ["signed out", { ...subscription, signedIn: false }, null, undefined, "Sign in for usage", "Sign in to Claude Zedi to view this account", true],
    ["API-key billing", { ...subscription, billing: "apiKey" }, null, undefined, "API key billing", "Billed per token to your Claude Console account · the Console shows spend and any credits", false],
    ["unknown billing", { ...subscription, billing: null }, null, undefined, "Choose billing", "Billing choice unavailable · choose it again in Models & accounts", true],
  ] as const)("Claude, %s", (_name, account, polled, selected, text, title, needsConnection) => {
    const display = _name.startsWith("consumed") ? "consumed" : "remaining";
    expect(quotaChip(account, polled as never, display, selected)).toEqual({ text, title, needsConnection });
  });

  it("OpenRouter shows the credits left, or what it needs", () => {
    const credits = (source: "account" | "keyLimit") => ({ ...state([]), reading: { accountKey: "k", limits: { windows: [], credits: { remaining: 8.75, source } }, updatedAt: 0 } });
    expect(quotaChip({ provider: "openrouter", keySaved: true }, credits("account"), "remaining", undefined)?.text).toBe("$8.75 credits left");
    expect(quotaChip({ provider: "openrouter", keySaved: true }, credits("keyLimit"), "remaining", undefined)?.title).toBe("$8.75 spending limit left on this key");
    expect(quotaChip({ provider: "openrouter", keySaved: false }, null, "remaining", undefined)).toEqual({ text: "Add API key", title: "Add an OpenRouter API key to track credits", needsConnection: true });
    expect(parseOpenRouterCredits({ remaining: 8.75, used: 1.25, source: "account" })).toEqual({ windows: [], credits: { remaining: 8.75, source: "account" } });
    expect(quotaChip({ provider: "other" }, null, "remaining", undefined)).toBeNull();
  });
});

describe("the ChatGPT account's windows", () => {
  // Recorded from the app server's "account/rateLimits/read" answer form: a backward-compatible
  // single view plus the views by limit id; the core adds the runtime instance.
  const answer = {
    runtimeInstance: "rt-2",
    rateLimits: { limitId: "codex", limitName: null, primary: { usedPercent: 35, windowDurationMins: 300, resetsAt: 1_900_000_000 }, secondary: { usedPercent: 8, windowDurationMins: 10080, resetsAt: 1_900_400_000 }, credits: null, planType: "plus" },
    rateLimitsByLimitId: {
      codex: { limitId: "codex", limitName: null, primary: { usedPercent: 35, windowDurationMins: 300, resetsAt: 1_900_000_000 }, secondary: { usedPercent: 8, windowDurationMins: 10080, resetsAt: 1_900_400_000 }, credits: null, planType: "plus" },
    },
  };

  it("reads an answer of the current runtime instance, and none of a retired or other one", () => {
    expect(readOpenAiAnswer(answer, "rt-2", () => false)?.windows.map((window) => [window.label, window.usedPercent])).toEqual([["5h", 35], ["Weekly", 8]]);
    expect(readOpenAiAnswer(answer, "rt-3", () => false)).toBeNull();
    expect(readOpenAiAnswer(answer, "rt-2", (instance) => instance === "rt-2")).toBeNull();
  });

  it.each([
    ["null windows, as after an OpenRouter turn", { rateLimits: { limitId: "codex", primary: null, secondary: null, credits: null } }, []],
    ["the codex limit", { rateLimits: { limitId: "codex", limitName: null, primary: { usedPercent: 50, windowDurationMins: 300, resetsAt: null }, secondary: null } }, ["5h"]],
    ["a named limit", { rateLimits: { limitId: "codex_other", limitName: "gpt_6_astra", primary: { usedPercent: 5, windowDurationMins: 10080, resetsAt: null } } }, ["Gpt 6 astra Weekly"]],
    ["an unreadable window", { rateLimits: { primary: { windowDurationMins: 300 } } }, []],
  ])("takes a notification with %s", (_name, params, labels) => {
    expect(openAiNotification(params).windows.map((window) => window.label)).toEqual(labels);
  });

  it.each([
    [{ provider: "openai", account: null, runtime: false }, null, "Connect provider", "Sign in to view live limits", true],
    [{ provider: "openai", account: "apiKey", runtime: true }, null, "API key billing", "Billed per token to your OpenAI API account · the OpenAI dashboard shows spend", false],
    [{ provider: "openai", account: null, runtime: true }, null, "Sign in for usage", "Sign in to view live limits", true],
    [{ provider: "openai", account: "chatgpt", runtime: true }, { refreshing: false, reading: null, status: "Updated", failures: 0 }, "No active limit", "No active limit window", false],
    [{ provider: "openai", account: "chatgpt", runtime: true }, { refreshing: false, reading: null, status: "Usage refresh timed out", failures: 1 }, "Usage unavailable", "Live usage is temporarily unavailable", false],
    [
      { provider: "openai", account: "chatgpt", runtime: true },
      { refreshing: false, reading: { accountKey: "openai:a", updatedAt: 0, limits: readOpenAiAnswer(answer, null, () => false)! }, status: "Updated", failures: 0 },
      "5h 65% left", "OpenAI subscription · 5h 65% left · Weekly 92% left", false,
    ],
  ] as const)("the chip of %j", (account, state, text, title, needsConnection) => {
    expect(quotaChip(account as never, state as never, "remaining", undefined)).toEqual({ text, title, needsConnection });
  });
});

describe("summaries per provider", () => {
  const base: SummaryInput = {
    claude: { available: true, loggedIn: true, authVerified: true, billing: "subscription", plan: "max" },
    openai: { runtime: true, account: "chatgpt" },
    cursor: null,
    openrouter: { keySaved: true, reading: { accountKey: "openrouter:saved-key", updatedAt: 0, limits: { windows: [], credits: { remaining: 8.75, source: "account" } } }, failed: false },
    lmstudio: { ready: false },
    claudeReading: { accountKey: "claude:a", updatedAt: 0, limits: { windows: [{ label: "5h", usedPercent: 80, resetsAt: null }, { label: "Weekly", usedPercent: 10, resetsAt: null }] } },
    openAiReading: null,
    openAiFailed: false,
  };
  const text = (input: SummaryInput, provider: string, display: "remaining" | "consumed" = "remaining") => providerSummaries(input, display).find((summary) => summary.provider === provider);

  it.each([
    ["a Claude subscription with windows", base, "claude", { label: "Claude subscription", text: "Max plan · 5h 20% left · Weekly 90% left" }],
    ["a Claude subscription without a reading", { ...base, claudeReading: null }, "claude", { label: "Claude subscription", text: "Max plan connected · live limits are managed by Claude Zedi" }],
    ["Claude on a verified API key", { ...base, claude: { ...base.claude!, billing: "apiKey" } }, "claude", { label: "Anthropic API key", text: "Billed per token to your Claude Console account · the Console shows spend and any credits" }],
    ["Claude without a billing choice", { ...base, claude: { ...base.claude!, billing: null } }, "claude", { label: "Claude billing", text: "Billing choice unavailable · choose it again in Models & accounts" }],
    ["Claude signed out", { ...base, claude: { ...base.claude!, loggedIn: false } }, "claude", { label: "Claude subscription", text: "Sign in to Claude Zedi to view this account" }],
    ["a ChatGPT account without a window", base, "openai", { label: "OpenAI subscription", text: "No active limit window" }],
    ["a ChatGPT account whose read failed", { ...base, openAiFailed: true }, "openai", { label: "OpenAI subscription", text: "Live usage is temporarily unavailable" }],
    ["OpenAI on an API key", { ...base, openai: { runtime: true, account: "apiKey" } }, "openai", { label: "OpenAI API key", text: "Billed per token to your OpenAI API account · the OpenAI dashboard shows spend" }],
    ["OpenRouter's account credits", base, "openrouter", { label: "OpenRouter", text: "$8.75 credits left" }],
    ["OpenRouter without a key", { ...base, openrouter: { keySaved: false, reading: null, failed: false } }, "openrouter", { label: "OpenRouter", text: "Add an OpenRouter API key to track credits" }],
    ["a Cursor subscription", { ...base, cursor: { available: true, loggedIn: true, authVerified: true, plan: "pro" } }, "cursor", { label: "Cursor subscription", text: "Pro connected · live usage and limits are managed by Cursor" }],
    ["LM Studio without a model", base, "lmstudio", { label: "LM Studio local inference", text: "Start LM Studio and load a model" }],
  ] as const)("%s", (_name, input, provider, expected) => {
    expect(text(input as SummaryInput, provider)).toMatchObject(expected);
  });

  it("shows consumed shares when the settings say so", () => {
    expect(text(base, "claude", "consumed")?.text).toBe("Max plan · 5h 80% used · Weekly 10% used");
  });
});
