import { describe, expect, it } from "vitest";
import {
  MODEL_UNAVAILABLE, checksButton, NO_MODEL, ProjectDiscoveries, discoveryBlocked, discoveryOptions, discoverySummary, judgeAnswer, offeredEfforts,
  readDiscoveryPreferences, withProvider, type DiscoveryAnswer, type DiscoveryRequestOptions, type ProjectStamp,
} from "./discovery";

describe("discovery preferences", () => {
  it.each([
    ["nothing saved", null, { provider: "openai", model: "gpt-5.6-luna", effort: "high", fast: true }],
    ["Claude's defaults", { provider: "claude" }, { provider: "claude", model: "claude-sonnet-5", effort: "low", fast: true }],
    ["Cursor's defaults", { provider: "cursor" }, { provider: "cursor", model: "auto", effort: "default" }],
    ["no model for LM Studio", { provider: "lmstudio" }, { provider: "lmstudio", model: "", effort: "default" }],
    ["ultra read as max", { provider: "openai", effort: "ultra", fast: false }, { effort: "max", fast: false }],
    ["an unknown provider", { provider: "gemini", model: "x", effort: "low" }, { provider: "openai", model: "gpt-5.6-luna", effort: "high" }],
    ["a model with a control character", { provider: "claude", model: "a\u0007b" }, { model: "claude-sonnet-5" }],
    ["a model over 200 characters", { provider: "claude", model: "m".repeat(201) }, { model: "claude-sonnet-5" }],
    ["an effort over 64 characters", { provider: "claude", effort: "e".repeat(65) }, { effort: "low" }],
    ["the remembered model of the provider", { provider: "openrouter", models: { openrouter: "qwen/qwen3" } }, { model: "qwen/qwen3" }],
  ])("reads %s", (_name, stored, expected) => {
    expect(readDiscoveryPreferences(stored)).toMatchObject(expected);
  });

  it("switches provider with that provider's remembered model and effort", () => {
    const openai = readDiscoveryPreferences({ provider: "openai", model: "gpt-x", effort: "medium", models: { claude: "claude-opus" } });
    const claude = withProvider(openai, "claude");
    expect(claude).toMatchObject({ provider: "claude", model: "claude-opus", effort: "low" });
    expect(withProvider(claude, "openai")).toMatchObject({ provider: "openai", model: "gpt-x", effort: "medium" });
  });

  it("offers the efforts of each provider", () => {
    expect(offeredEfforts("cursor")).toEqual([]);
    expect(offeredEfforts("claude")).toEqual(["low", "medium", "high", "xhigh", "max"]);
    expect(offeredEfforts("lmstudio")).toEqual(["default", "low", "medium", "high"]);
    expect(offeredEfforts("openrouter", ["minimal", "high"])).toEqual(["minimal", "high"]);
  });
});

describe("discovery model summary", () => {
  it.each([
    [{ provider: "openai" }, "OpenAI · gpt-5.6-luna · High · Fast"],
    [{ provider: "openai", fast: false, effort: "xhigh" }, "OpenAI · gpt-5.6-luna · Extra high"],
    [{ provider: "claude", model: "claude-sonnet-5" }, "Claude · claude-sonnet-5 · Low"],
    [{ provider: "lmstudio" }, "LM Studio · Choose a model · Model default"],
  ])("summarises %j", (stored, summary) => {
    expect(discoverySummary(readDiscoveryPreferences(stored))).toBe(summary);
  });

  it("names a catalogue model by its label and blocks a missing or unavailable one", () => {
    const chosen = readDiscoveryPreferences({ provider: "openrouter", model: "qwen/qwen3" });
    expect(discoverySummary(chosen, [{ id: "qwen/qwen3", label: "Qwen 3" }])).toBe("OpenRouter · Qwen 3 · Model default");
    expect(discoveryBlocked(chosen)).toBeNull();
    expect(discoveryBlocked(chosen, [{ id: "other" }])).toBe(MODEL_UNAVAILABLE);
    expect(discoveryBlocked(readDiscoveryPreferences({ provider: "lmstudio" }))).toBe(NO_MODEL);
  });

  it("sends fast only for OpenAI, the purpose only for checks and the LM Studio address only to LM Studio", () => {
    const request = { requestId: "r", cwd: "/p", lmStudioBaseUrl: "http://127.0.0.1:1234/v1" };
    expect(discoveryOptions(readDiscoveryPreferences({ provider: "lmstudio", model: " m " }), { ...request, purpose: "checks" })).toEqual({
      requestId: "r", cwd: "/p", provider: "lmstudio", model: "m", effort: "default", fast: false, purpose: "checks", lmStudioBaseUrl: request.lmStudioBaseUrl,
    });
    expect(discoveryOptions(readDiscoveryPreferences(null), { ...request, purpose: "run" })).toEqual({
      requestId: "r", cwd: "/p", provider: "openai", model: "gpt-5.6-luna", effort: "high", fast: true,
    });
  });
});

describe("late discovery answers", () => {
  const answer: DiscoveryAnswer = { command: "npm run dev", label: "Dev server", explanation: "package.json" };
  const started: ProjectStamp = { projectId: "p1", folder: "/p", command: null };
  it.each([
    ["the same project", started, answer, { apply: true }],
    ["another project", { ...started, projectId: "p2" }, answer,
      { apply: false, message: "The project changed before discovery finished. Find a run command again in the current project." }],
    ["a closed project", { projectId: null, folder: null, command: null }, answer,
      { apply: false, message: "The project changed before discovery finished. Find a run command again in the current project." }],
    ["a command saved meanwhile", { ...started, command: "{\"command\":\"make dev\"}" }, answer,
      { apply: false, message: "The run command was updated while discovery was running. Your newer command was kept." }],
    ["an empty answer", started, { ...answer, command: "" }, { apply: false, message: "No usable run command was found.", none: true }],
  ])("judges %s", (_name, now, given, expected) => {
    expect(judgeAnswer("run", started, now as ProjectStamp, given)).toEqual(expected);
  });

  it("words the check sentences for checks", () => {
    expect(judgeAnswer("checks", started, { ...started, command: "x" }, answer)).toEqual({
      apply: false, message: "The check command was updated while discovery was running. Your newer command was kept.",
    });
  });
});

describe("project discoveries", () => {
  function harness() {
    const starts: { options: DiscoveryRequestOptions; resolve(value: unknown): void; reject(error: unknown): void }[] = [];
    const cancels: string[] = [];
    let cancelFailure: string | null = null;
    let id = 0;
    const discoveries = new ProjectDiscoveries({
      start: (options) => new Promise((resolve, reject) => starts.push({ options, resolve, reject })),
      cancel: async (requestId) => {
        cancels.push(requestId);
        if (cancelFailure) throw new Error(cancelFailure);
        return null;
      },
      uuid: () => `req-${++id}`,
    });
    let stamp: ProjectStamp = { projectId: "p1", folder: "/p", command: null };
    const saved: DiscoveryAnswer[] = [];
    const start = (purpose: "run" | "checks" = "checks") => discoveries.start({
      purpose, folder: "/p", preferences: readDiscoveryPreferences({ provider: "claude" }), lmStudioBaseUrl: "",
      stamp: () => stamp, save: (answer) => saved.push(answer),
    });
    return { discoveries, starts, cancels, saved, start, setStamp: (next: ProjectStamp) => { stamp = next; }, failCancel: (text: string) => { cancelFailure = text; } };
  }
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("runs one discovery per folder and purpose and saves its answer", async () => {
    const { discoveries, starts, saved, start } = harness();
    expect(start()).toBe("req-1");
    expect(start()).toBeNull();
    expect(start("run")).toBe("req-2");
    expect(starts[0].options).toMatchObject({ requestId: "req-1", cwd: "/p", provider: "claude", purpose: "checks" });
    expect(discoveries.state("checks", "/p")).toMatchObject({ status: "finding", summary: "Claude · claude-sonnet-5 · Low" });
    starts[0].resolve({ command: "npm test", label: "Tests", explanation: "package.json", warning: "w" });
    await flush();
    expect(saved).toEqual([{ command: "npm test", label: "Tests", explanation: "package.json", warning: "w" }]);
    expect(discoveries.state("checks", "/p")).toEqual({ status: "saved", answer: saved[0] });
  });

  it("ignores the answer of a stopped discovery and reports a failed cleanup", async () => {
    const { discoveries, starts, cancels, saved, start, failCancel } = harness();
    start();
    await discoveries.stop("checks", "/p");
    expect(cancels).toEqual(["req-1"]);
    expect(discoveries.state("checks", "/p")).toBeNull();
    starts[0].resolve({ command: "npm test", label: "Tests", explanation: "x" });
    await flush();
    expect(saved).toEqual([]);
    expect(discoveries.state("checks", "/p")).toBeNull();

    start();
    failCancel("Run command discovery cancellation could not confirm process cleanup.");
    await discoveries.stop("checks", "/p");
    expect(discoveries.state("checks", "/p")).toEqual({
      status: "failed", error: "Could not confirm discovery cleanup: Run command discovery cancellation could not confirm process cleanup.",
    });
  });

  it("keeps a newer command and reports failures and empty answers", async () => {
    const { discoveries, starts, saved, start, setStamp } = harness();
    start();
    setStamp({ projectId: "p1", folder: "/p", command: "{\"command\":\"make check\"}" });
    starts[0].resolve({ command: "npm test", label: "Tests", explanation: "x" });
    await flush();
    expect(saved).toEqual([]);
    expect(discoveries.state("checks", "/p")).toEqual({
      status: "failed", error: "The check command was updated while discovery was running. Your newer command was kept.",
    });

    setStamp({ projectId: "p1", folder: "/p", command: null });
    start();
    starts[1].reject(new Error("The provider proposed a destructive command, so Tavrin Zedi discarded it."));
    await flush();
    expect(discoveries.state("checks", "/p")).toEqual({ status: "failed", error: "The provider proposed a destructive command, so Tavrin Zedi discarded it." });

    start();
    starts[2].resolve({ command: "", label: "None", explanation: "No test configuration exists." });
    await flush();
    expect(discoveries.state("checks", "/p")).toEqual({ status: "none", message: "No usable check command was found.", explanation: "No test configuration exists." });
  });
});

describe("the checks control's button", () => {
  const summary = "Claude · claude-sonnet-5 · Low";
  it.each([
    [{ running: true, command: "npm test", finding: false, blocked: null }, "running", "Stop checks", "Stop npm test"],
    [{ running: false, command: "npm test", finding: true, blocked: null }, "ready", "Run checks", "Run npm test"],
    [{ running: false, command: null, finding: true, blocked: null }, "finding", "Finding checks…", `Finding this project’s check command with ${summary}`],
    [{ running: false, command: null, finding: false, blocked: null }, "discover", "Find checks",
      `Find and save this project’s check command with ${summary}. Nothing runs until you press Run checks.`],
    [{ running: false, command: null, finding: false, blocked: NO_MODEL }, "unset", "Set up checks", "Save a check command for this project, like npm test"],
  ])("shows %j", (input, state, label, title) => {
    expect(checksButton({ ...input, summary })).toEqual({ state, label, title });
  });
});
