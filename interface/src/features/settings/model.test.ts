import { describe, expect, it } from "vitest";
import { defaultAppSettings, effectiveSystemPrompt, newestDefaultOpenAiModel, normalizeAppSettings, normalizeLmStudioBaseUrl, normalizeTargetId } from "./model";

describe("loading settings", () => {
  it("fills every default for nothing stored (the crew limit lowers 3 to 1 without targets)", () => {
    expect(JSON.stringify(normalizeAppSettings(undefined))).toBe(JSON.stringify({ ...defaultAppSettings(), subagentMax: 1 }));
  });

  it.each([
    [{ reasoningEffort: "ultra", ultra: true }, { reasoningEffort: "max", ultra: false }],
    [{ reasoningEffort: "huge" }, { reasoningEffort: "medium" }],
    [{ uiScale: 200 }, { uiScale: 150 }],
    [{ uiScale: 50 }, { uiScale: 80 }],
    [{ uiScale: "big" }, { uiScale: 100 }],
    [{ terminalTimeoutMinutes: null }, { terminalTimeoutMinutes: 0 }],
    [{ terminalTimeoutMinutes: -3 }, { terminalTimeoutMinutes: 5 }],
    [{ terminalTimeoutMinutes: 2.5 }, { terminalTimeoutMinutes: 5 }],
    [{ terminalTimeoutMinutes: 150_119_987_579 }, { terminalTimeoutMinutes: 150_119_987_579 }],
    [{ terminalTimeoutMinutes: 150_119_987_580 }, { terminalTimeoutMinutes: 5 }],
    [{ theme: "zelk" }, { theme: "zelk" }],
    [{ theme: "matrix" }, { theme: "tavrin" }],
    [{ effortSlider: "tide" }, { effortSlider: "reactor" }],
    [{ effortSlider: "filament" }, { effortSlider: "comet" }],
    [{ effortSlider: "aurora" }, { effortSlider: "aurora" }],
    [{ chatFont: "custom:My-Font" }, { chatFont: "system" }],
    [{ chatFont: "custom:my font" }, { chatFont: "system" }],
    [{ chatFont: "custom:abc-1" }, { chatFont: "custom:abc-1" }],
    [{ provider: "openrouter", model: "gpt-4" }, { model: "" }],
    [{ provider: "claude", model: "-x" }, { model: "claude-fable-5" }],
    [{ provider: "openai", model: "a/b" }, { model: "gpt-5.6-sol" }],
    [{ permission: "full" }, { permission: "full" }],
    [{ permission: "read-only" }, { permission: "read-only" }],
    [{ permission: "bypassPermissions" }, { permission: "ask" }],
    [{ permission: 3 }, { permission: "ask" }],
    [{ lmStudioBaseUrl: "  " }, { lmStudioBaseUrl: "http://127.0.0.1:1234/v1" }],
    [{ warnOnMaxReasoning: 0 }, { warnOnMaxReasoning: true }],
    [{ threadTitleModel: "m".repeat(200) }, { threadTitleModel: "m".repeat(160) }],
    [{ threadTitleModel: "m".repeat(159) + "😀" }, { threadTitleModel: "m".repeat(159) }],
  ])("%j", (stored, expected) => {
    expect(normalizeAppSettings(stored)).toMatchObject(expected);
  });

  it("keeps the first 24 valid crew targets and limits the concurrency to the enabled ones", () => {
    const targets = [{ id: "bad", provider: "nobody" }, ...Array.from({ length: 25 }, (_, i) => ({ id: `Agent ${i}!`, provider: "claude", enabled: i < 2 }))];
    const settings = normalizeAppSettings({ childAgents: { targets }, subagentMax: 10 });
    expect(settings.childAgents.targets.length).toBe(24);
    expect(settings.childAgents.targets[0].id).toBe("agent-0");
    expect(settings.subagentMax).toBe(2);
    expect(normalizeAppSettings({ subagentMax: 10 }).subagentMax).toBe(1);
  });

  it("disables a target with invalid compaction tokens", () => {
    const settings = normalizeAppSettings({ childAgents: { targets: [{ id: "a", provider: "openai", autoCompactTokens: 5 }] } });
    expect(settings.childAgents.targets[0]).toMatchObject({ enabled: false, autoCompactTokens: 0, label: "a", reasoningMode: "inherit" });
  });

  it("cleans guidance notes and drops repeats", () => {
    const settings = normalizeAppSettings({
      subagentModelGuidance: [
        { provider: "claude", model: "", note: " use\u0001 for   \ud800review " },
        { provider: "claude", model: "claude-fable-5", note: "again" },
        { provider: "openrouter", model: "", note: "no default" },
      ],
    });
    expect(settings.subagentModelGuidance).toEqual([{ provider: "claude", model: "claude-fable-5", note: "use for review" }]);
  });

  it("keeps stored transcription models only when well-formed, in a map without a prototype", () => {
    const settings = normalizeAppSettings({ transcription: { provider: "elsewhere", models: JSON.parse('{"__proto__": "x", "openrouter": "bad model"}') } });
    expect(settings.transcription.provider).toBe("openai");
    expect(settings.transcription.models.openai).toBe("gpt-transcribe");
    expect(Object.keys(settings.transcription.models).sort()).toEqual(["__proto__", "openai"]);
  });
});

describe("helpers", () => {
  it.each([
    ["--Hello  World--", "hello-world"],
    ["__x", "x"],
    ["!!!", null],
  ])("target id %j → %j", (raw, id) => {
    expect(normalizeTargetId(raw)).toBe(id);
  });

  it.each([
    ["http://host:1/", "http://host:1/v1"],
    ["http://host/V1//", "http://host/V1"],
    ["", "http://127.0.0.1:1234/v1"],
  ])("LM Studio %j → %j", (raw, url) => {
    expect(normalizeLmStudioBaseUrl(raw)).toBe(url);
  });

  it("joins prompt layers and applies the project's prompt", () => {
    const settings = { ...defaultAppSettings(), systemPrompt: " be brief ", codexSystemPrompt: "use tests", claudeSystemPrompt: "" };
    expect(effectiveSystemPrompt(settings, "openai")).toBe("be brief\n\nuse tests");
    expect(effectiveSystemPrompt(settings, "claude")).toBe("be brief");
    expect(effectiveSystemPrompt(settings, "openai", { prompt: "mine", mode: "append" })).toBe("be brief\n\nuse tests\n\nmine");
    expect(effectiveSystemPrompt(settings, "openai", { prompt: "mine" })).toBe("mine");
  });

  it("picks the newest sol model numerically", () => {
    const settings = defaultAppSettings();
    expect(newestDefaultOpenAiModel(settings, [{ id: "gpt-5.10-sol" }, { id: "gpt-5.9-sol" }, { model: "gpt-6-sol" }, { id: "gpt-7-terra" }])).toBe("gpt-6-sol");
    expect(newestDefaultOpenAiModel({ ...settings, defaultModelExplicit: true }, [{ id: "gpt-6-sol" }])).toBe("gpt-5.6-sol");
  });
});
