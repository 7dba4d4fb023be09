import { describe, expect, it } from "vitest";
import {
  changeProvider,
  chooseModel,
  draftDirtyPanes,
  editSettings,
  editTimeoutText,
  mergeOutside,
  openDraft,
  saveBlocked,
  settingsToSave,
  switchTimeout,
  timeoutInvalid,
} from "./draft";
import { defaultAppSettings, normalizeAppSettings } from "./model";

const saved = defaultAppSettings();
const fresh = () => openDraft(saved, [{ id: "p1", name: "One", path: "/one" }, { id: "p2", name: "Two", path: "/two" }], []);

describe("the timeout field", () => {
  it("0 is invalid: the runtime pane is marked and Save is blocked", () => {
    const state = editTimeoutText(fresh(), "0");
    expect(timeoutInvalid(state)).toBe(true);
    expect(saveBlocked(state)).toBe(true);
    expect(draftDirtyPanes(state).has("system")).toBe(true);
  });

  it.each(["", "2.5", "-3", "7 minutes", "150119987580"])("%j is not a whole number of minutes from 1", (text) => {
    expect(timeoutInvalid(editTimeoutText(fresh(), text))).toBe(true);
  });

  it("switching off stores 0 and lifts the block; on restores the typed value", () => {
    let state = editTimeoutText(fresh(), "12");
    state = switchTimeout(state, false);
    expect(state.settings.terminalTimeoutMinutes).toBe(0);
    expect(settingsToSave(state).terminalTimeoutMinutes).toBe(0);
    state = switchTimeout(state, true);
    expect(settingsToSave(state).terminalTimeoutMinutes).toBe(12);
  });

  it("switching on after an invalid text restores 5", () => {
    let state = switchTimeout(editTimeoutText(fresh(), "abc"), false);
    state = switchTimeout(state, true);
    expect(state.timeoutText).toBe("5");
    expect(settingsToSave(state).terminalTimeoutMinutes).toBe(5);
    expect(saveBlocked(state)).toBe(false);
  });

  it("a saved 0 opens switched off with 5 ready", () => {
    const state = openDraft({ ...saved, terminalTimeoutMinutes: 0 }, [], []);
    expect(state.timeoutText).toBe("5");
    expect(draftDirtyPanes(state).size).toBe(0);
    expect(settingsToSave(switchTimeout(state, true)).terminalTimeoutMinutes).toBe(5);
  });
});

describe("provider and model", () => {
  it("changing the provider resets the model and the explicit choice; choosing a model sets it", () => {
    let state = chooseModel(fresh(), "gpt-5.6-terra");
    expect(state.settings.defaultModelExplicit).toBe(true);
    state = changeProvider(state, "claude");
    expect(state.settings).toMatchObject({ provider: "claude", model: "claude-fable-5", defaultModelExplicit: false });
    expect(changeProvider(state, "cursor").settings.model).toBe("auto");
    expect(changeProvider(state, "lmstudio", ["qwen-local"]).settings.model).toBe("qwen-local");
  });

  it("an initial draft that changes the provider switches the model too", () => {
    expect(openDraft(saved, [], [], { provider: "cursor" }).settings.model).toBe("auto");
  });
});

describe("changes made elsewhere", () => {
  it("an untouched settings draft follows the saved record; an edited one stays", () => {
    const outside = { ...saved, notificationsEnabled: false };
    expect(mergeOutside(fresh(), { settings: outside }).settings).toEqual(outside);
    const edited = editSettings(fresh(), { theme: "zelk" });
    const merged = mergeOutside(edited, { settings: outside });
    expect(merged.settings.theme).toBe("zelk");
    expect(merged.settings.notificationsEnabled).toBe(true);
    expect(merged.saved).toEqual(outside);
  });

  it("projects the user did not edit follow theirs; edited, added and removed ones keep the user's version", () => {
    let state = fresh();
    state = { ...state, projects: [{ id: "p1", name: "Mine", path: "/one" }, { id: "p3", name: "New", path: "/three" }] };
    const merged = mergeOutside(state, { projects: [{ id: "p1", name: "Theirs", path: "/one" }, { id: "p2", name: "Two", path: "/two" }, { id: "p4", name: "Four", path: "/four" }] });
    expect(merged.projects.map((project) => `${project.id}:${project.name}`)).toEqual(["p1:Mine", "p4:Four", "p3:New"]);
  });
});

it("the saved record is normalised", () => {
  const state = editSettings(fresh(), { uiScale: 500, reasoningEffort: "ultra" as never });
  expect(settingsToSave(state)).toEqual(normalizeAppSettings({ ...saved, uiScale: 150, reasoningEffort: "max" }));
});
