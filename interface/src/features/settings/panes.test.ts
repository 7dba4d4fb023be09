import { describe, expect, it } from "vitest";
import { defaultAppSettings, type AppSettings } from "./model";
import { dirtyPanes, MAX_ROW_RESULTS, onlyMatch, PANES, searchSettings, type PaneInfo } from "./panes";

const clean = { projectsChanged: false, profilesChanged: false, timeoutTextEdited: false, unsavedGuidance: false };

describe("search", () => {
  it("finds the row holding both words in any order, and Enter's only match is that row", () => {
    const result = searchSettings("max warn");
    expect(result.rows.map(({ row }) => row.label)).toEqual(["Warn before using Max reasoning"]);
    expect(onlyMatch(result)).toMatchObject({ pane: { id: "general" }, row: { label: "Warn before using Max reasoning" } });
  });

  it("needs every term: one term that occurs nowhere empties the result", () => {
    expect(searchSettings("warn zebra")).toEqual({ panes: [], rows: [] });
  });

  it("matches case-insensitively in labels, descriptions and keywords", () => {
    expect(searchSettings("TRAY").rows.map(({ row }) => row.label)).toEqual(["Status in the menu bar"]);
    expect(searchSettings("official channels").panes.map((pane) => pane.id)).toEqual(["updates"]);
  });

  it("lists at most eight rows, and Enter opens nothing when several match", () => {
    const many: PaneInfo[] = [{ ...PANES[0], rows: Array.from({ length: 12 }, (_, index) => ({ label: `Row ${index}`, keywords: ["shared"] })) }];
    const result = searchSettings("shared", many);
    expect(result.rows).toHaveLength(MAX_ROW_RESULTS);
    expect(onlyMatch(result)).toBeNull();
  });

  it("Enter opens the only matching pane when no row matches", () => {
    expect(onlyMatch(searchSettings("pricing official"))).toEqual({ pane: expect.objectContaining({ id: "pricing" }) });
  });

  it("shows every pane for an empty query", () => {
    expect(searchSettings("   ").panes).toHaveLength(PANES.length);
  });
});

describe("unsaved-changes dots", () => {
  const saved = defaultAppSettings();
  const cases: Array<[Partial<AppSettings>, string]> = [
    [{ theme: "zelk" }, "general"],
    [{ uiScale: 110 }, "general"],
    [{ lmStudioBaseUrl: "http://127.0.0.1:9/v1" }, "models"],
    [{ reasoningEffort: "high" }, "models"],
    [{ claudeSystemPrompt: "x" }, "prompts"],
    [{ subagentModelGuidance: [{ provider: "openai", model: "m", note: "n" }] }, "agents"],
    [{ automaticThreadTitles: true }, "projects"],
    [{ terminalTimeoutMinutes: 9 }, "system"],
    [{ serviceTier: "priority" }, "system"],
    [{ usageDisplay: "consumed" }, "usage"],
    [{ transcription: { provider: "openrouter", models: { openai: "gpt-transcribe" } } }, "voice"],
  ];
  it.each(cases)("a change of %j marks %s only", (patch, pane) => {
    expect([...dirtyPanes({ ...clean, draft: { ...saved, ...patch }, saved })]).toEqual([pane]);
  });

  it("marks projects, prompts, the runtime and sub-agents for the changes that are not fields", () => {
    const panes = dirtyPanes({ draft: saved, saved, projectsChanged: true, profilesChanged: true, timeoutTextEdited: true, unsavedGuidance: true });
    expect([...panes].sort()).toEqual(["agents", "projects", "prompts", "system"]);
  });

  it("treats equal values in another key order as unchanged", () => {
    const draft = { ...saved, transcription: { models: { openai: "gpt-transcribe" }, provider: "openai" as const } };
    expect(dirtyPanes({ ...clean, draft, saved }).size).toBe(0);
  });
});
