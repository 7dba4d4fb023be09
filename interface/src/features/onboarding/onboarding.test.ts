import { describe, expect, it } from "vitest";
import { cycleSlider, firstRun, readiness, readOnboardingVersion, type FirstRunFacts, type ReadinessFacts, type TourProvider } from "./onboarding";

const fresh: FirstRunFacts = { storedVersion: undefined, projects: 0, knownThreads: 0, storedSettings: false, skillsFolder: false };

describe("the first run", () => {
  it.each<[string, Partial<FirstRunFacts>, ReturnType<typeof firstRun>]>([
    ["a new user gets the tour", {}, "tour"],
    ["a returning user with projects and version 0 is settled without it", { storedVersion: 0, projects: 2 }, "settle"],
    ["a user with known threads is settled", { knownThreads: 1 }, "settle"],
    ["a user with stored settings is settled", { storedSettings: true }, "settle"],
    ["a user with a skills folder is settled", { skillsFolder: true }, "settle"],
    ["version 1 means done", { storedVersion: 1 }, "none"],
    ["a later version means done", { storedVersion: 3, projects: 1 }, "none"],
    ["a stored text is not a number: read as 0", { storedVersion: "1" }, "tour"],
    ["NaN reads as 0", { storedVersion: Number.NaN }, "tour"],
  ])("%s", (_name, facts, expected) => {
    expect(firstRun({ ...fresh, ...facts })).toBe(expected);
  });

  it("reads only finite numbers as the version", () => {
    expect([readOnboardingVersion(1), readOnboardingVersion("2"), readOnboardingVersion(null), readOnboardingVersion(Infinity), readOnboardingVersion({})]).toEqual([1, 0, 0, 0, 0]);
  });
});

const none: ReadinessFacts = { codexRuntime: null, openaiAccount: null, claude: null, cursor: null, openrouterKey: false, lmstudioModels: null };

describe("provider readiness in the tour", () => {
  it.each<[TourProvider, Partial<ReadinessFacts>, string, string]>([
    ["openai", {}, "checking", "Checking Codex runtime…"],
    ["openai", { codexRuntime: { available: false, compatible: false } }, "install", "Install Codex CLI"],
    ["openai", { codexRuntime: { available: true, compatible: false } }, "install", "Update Codex runtime"],
    ["openai", { codexRuntime: { available: true, compatible: true } }, "connect", "Sign in to ChatGPT or add an API key"],
    ["openai", { codexRuntime: { available: true, compatible: true }, openaiAccount: { type: "chatgpt" } }, "ready", "ChatGPT ready"],
    ["openai", { codexRuntime: { available: true, compatible: true }, openaiAccount: { type: "apiKey" } }, "ready", "OpenAI API key ready"],
    ["claude", { claude: { available: true, loggedIn: false, billing: null } }, "connect", "Choose Claude billing in Models & accounts"],
    ["claude", { claude: { available: true, loggedIn: false, billing: "subscription" } }, "connect", "Sign in to Claude or add an API key"],
    ["claude", { claude: { available: true, loggedIn: true, billing: "subscription" } }, "ready", "Claude ready"],
    ["claude", { claude: { available: true, loggedIn: true, billing: "apiKey" } }, "ready", "Anthropic API key ready"],
    ["claude", { claude: { available: false, loggedIn: false, billing: null } }, "install", "Install Claude Zedi"],
    ["cursor", { cursor: { available: true, loggedIn: false, authVerified: false } }, "connect", "Sign in to Cursor"],
    ["cursor", { cursor: { available: true, loggedIn: true, authVerified: false } }, "ready", "Cursor credentials saved · connection unverified"],
    ["cursor", { cursor: { available: true, loggedIn: true, authVerified: true } }, "ready", "Cursor ready"],
    ["openrouter", {}, "connect", "Add an OpenRouter API key"],
    ["openrouter", { openrouterKey: true }, "ready", "OpenRouter ready"],
    ["lmstudio", { lmstudioModels: 0 }, "connect", "Connect your LM Studio server and load a model"],
    ["lmstudio", { lmstudioModels: 2 }, "ready", "LM Studio ready"],
  ])("%s %j → %s", (provider, facts, state, text) => {
    expect(readiness(provider, { ...none, ...facts })).toEqual({ state, text });
  });
});

describe("slider styles in the tour", () => {
  it.each<[string, 1 | -1, string]>([
    ["a", 1, "b"],
    ["c", 1, "a"],
    ["a", -1, "c"],
    ["unknown", 1, "b"],
  ])("from %s by %i is %s", (from, step, to) => {
    expect(cycleSlider(["a", "b", "c"], from, step)).toBe(to);
  });
});
