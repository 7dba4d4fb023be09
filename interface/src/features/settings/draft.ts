// The settings window's draft: the settings record, the project list and the prompt profiles
// as edited, the saved values they are compared with, and the merge of changes made elsewhere.
import {
  MAX_TERMINAL_TIMEOUT_MINUTES,
  normalizeAppSettings,
  normalizeModelForProvider,
  prepareSettingsForSave,
  type AppSettings,
  type Provider,
} from "./model";
import { dirtyPanes, parseTimeoutMinutes, sameValue, type PaneId } from "./panes";

/** A project as the window edits it; only `id` is relied on here. */
export interface DraftProject {
  id: string;
  [key: string]: unknown;
}
/** A prompt profile; only `id` is relied on here. */
export type DraftProfile = DraftProject;

export interface DraftState {
  settings: AppSettings;
  saved: AppSettings;
  projects: DraftProject[];
  savedProjects: DraftProject[];
  profiles: DraftProfile[];
  savedProfiles: DraftProfile[];
  timeoutText: string;
  unsavedGuidance: boolean;
}

/** The model a provider starts with when the user switches to it. */
export function providerDefaultModel(provider: Provider, current: AppSettings, lmStudioModels: readonly string[] = []): string {
  if (provider === "openai") return current.provider === "openai" ? current.model : normalizeModelForProvider("openai", "");
  if (provider === "lmstudio") return lmStudioModels[0] ?? "";
  return normalizeModelForProvider(provider, "");
}

/** A new draft: the saved settings with the initial draft applied. */
export function openDraft(saved: AppSettings, projects: DraftProject[], profiles: DraftProfile[], initial: Partial<AppSettings> = {}): DraftState {
  let settings = { ...saved, ...initial };
  if (initial.provider && initial.provider !== saved.provider && initial.model === undefined) {
    settings = { ...settings, model: providerDefaultModel(initial.provider, saved), defaultModelExplicit: false };
  }
  return {
    settings,
    saved,
    projects,
    savedProjects: projects,
    profiles,
    savedProfiles: profiles,
    timeoutText: String(saved.terminalTimeoutMinutes === 0 ? 5 : saved.terminalTimeoutMinutes),
    unsavedGuidance: false,
  };
}

export function editSettings(state: DraftState, patch: Partial<AppSettings>): DraftState {
  return { ...state, settings: { ...state.settings, ...patch } };
}

export function changeProvider(state: DraftState, provider: Provider, lmStudioModels: readonly string[] = []): DraftState {
  if (provider === state.settings.provider) return state;
  return editSettings(state, { provider, model: providerDefaultModel(provider, state.settings, lmStudioModels), defaultModelExplicit: false });
}

export const chooseModel = (state: DraftState, model: string): DraftState => editSettings(state, { model, defaultModelExplicit: true });

export const timeoutEnabled = (state: DraftState): boolean => state.settings.terminalTimeoutMinutes !== 0;

/** The minutes field; a valid text also becomes the draft's value. */
export function editTimeoutText(state: DraftState, text: string): DraftState {
  const minutes = parseTimeoutMinutes(text, MAX_TERMINAL_TIMEOUT_MINUTES);
  const next = { ...state, timeoutText: text };
  return minutes !== null && timeoutEnabled(state) ? { ...next, settings: { ...state.settings, terminalTimeoutMinutes: minutes } } : next;
}

/** Off stores 0; on restores the typed value, or 5 when the text is not a valid number. */
export function switchTimeout(state: DraftState, enabled: boolean): DraftState {
  if (!enabled) return editSettings(state, { terminalTimeoutMinutes: 0 });
  const minutes = parseTimeoutMinutes(state.timeoutText, MAX_TERMINAL_TIMEOUT_MINUTES);
  return { ...state, timeoutText: String(minutes ?? 5), settings: { ...state.settings, terminalTimeoutMinutes: minutes ?? 5 } };
}

export const timeoutInvalid = (state: DraftState): boolean =>
  timeoutEnabled(state) && parseTimeoutMinutes(state.timeoutText, MAX_TERMINAL_TIMEOUT_MINUTES) === null;

function timeoutTextEdited(state: DraftState): boolean {
  if (!timeoutEnabled(state)) return false;
  return state.timeoutText.trim() !== String(state.saved.terminalTimeoutMinutes === 0 ? 5 : state.saved.terminalTimeoutMinutes);
}

export function draftDirtyPanes(state: DraftState): Set<PaneId> {
  return dirtyPanes({
    draft: state.settings,
    saved: state.saved,
    projectsChanged: !sameValue(state.projects, state.savedProjects),
    profilesChanged: !sameValue(state.profiles, state.savedProfiles),
    timeoutTextEdited: timeoutTextEdited(state),
    unsavedGuidance: state.unsavedGuidance,
  });
}

/** Why Save is disabled: an invalid timeout, or a project default without a model. */
export function saveBlocked(state: DraftState): boolean {
  if (timeoutInvalid(state)) return true;
  return state.projects.some((project) => {
    const overrides = project.overrides as { defaults?: { model?: unknown } } | undefined;
    return overrides?.defaults !== undefined && (typeof overrides.defaults.model !== "string" || overrides.defaults.model.trim() === "");
  });
}

/** The record handed to the application on Save. */
export function settingsToSave(state: DraftState): AppSettings {
  const minutes = timeoutEnabled(state) ? parseTimeoutMinutes(state.timeoutText, MAX_TERMINAL_TIMEOUT_MINUTES) ?? state.settings.terminalTimeoutMinutes : 0;
  return normalizeAppSettings(prepareSettingsForSave({ ...state.settings, terminalTimeoutMinutes: minutes }));
}

function mergeById(draft: DraftProject[], base: DraftProject[], incoming: DraftProject[]): DraftProject[] {
  const edited = (item: DraftProject) => {
    const before = base.find((entry) => entry.id === item.id);
    return !before || !sameValue(before, item);
  };
  const baseIds = new Set(base.map((item) => item.id));
  const draftById = new Map(draft.map((item) => [item.id, item]));
  const removedByUser = new Set([...baseIds].filter((id) => !draftById.has(id)));
  const merged: DraftProject[] = [];
  for (const item of incoming) {
    if (removedByUser.has(item.id)) continue;
    const mine = draftById.get(item.id);
    merged.push(mine && edited(mine) ? mine : item);
  }
  // Items the user added, and edited items the other side removed, stay in the draft.
  for (const item of draft) {
    if (!merged.some((entry) => entry.id === item.id) && (!baseIds.has(item.id) || edited(item))) merged.push(item);
  }
  return merged;
}

/** Saved values that changed elsewhere while the window is open. */
export function mergeOutside(state: DraftState, outside: { settings?: AppSettings; projects?: DraftProject[]; profiles?: DraftProfile[] }): DraftState {
  let next = state;
  if (outside.settings && !sameValue(outside.settings, state.saved)) {
    const untouched = sameValue(state.settings, state.saved);
    next = { ...next, saved: outside.settings, settings: untouched ? outside.settings : state.settings };
  }
  if (outside.projects && !sameValue(outside.projects, state.savedProjects)) {
    next = { ...next, savedProjects: outside.projects, projects: mergeById(state.projects, state.savedProjects, outside.projects) };
  }
  if (outside.profiles && !sameValue(outside.profiles, state.savedProfiles)) {
    next = { ...next, savedProfiles: outside.profiles, profiles: mergeById(state.profiles, state.savedProfiles, outside.profiles) };
  }
  return next;
}
