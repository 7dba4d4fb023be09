// The application side of the settings window: the saved settings, projects and prompt
// profiles it edits, and where Save puts them.
import type { ThreadsModel } from "../../features/chat/threadsModel";
import { readStoredValue, writeStoredValue } from "../../features/persistence/store";
import { getAppSettings, saveAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { sameValue } from "../../features/settings/panes";
import type { DraftProject } from "../../features/settings/draft";
import type { SettingsHost } from "./context";

export const PROFILES_KEY = "zelk.promptProfiles";

const profileListeners = new Set<() => void>();
let profilesCache: { stamp: string; value: DraftProject[] } | null = null;

function readProfiles(): DraftProject[] {
  const value = readStoredValue<unknown>(PROFILES_KEY, []);
  const list = Array.isArray(value) ? value.filter((entry): entry is DraftProject => typeof entry === "object" && entry !== null && typeof (entry as DraftProject).id === "string") : [];
  const stamp = JSON.stringify(list);
  if (!profilesCache || profilesCache.stamp !== stamp) profilesCache = { stamp, value: list };
  return profilesCache.value;
}

export interface HostOptions {
  showError(message: string): void;
  openThreadTools?(): void;
  runOnboarding?(): void;
  configureTray?(enabled: boolean): Promise<unknown>;
  performanceOverlay?: boolean;
  readiness?(): import("../../features/agents/readiness").ReadinessReadings;
  /** Why the application refuses this save, if it does. */
  refuseSave?(next: import("../../features/settings/model").AppSettings, saved: import("../../features/settings/model").AppSettings): string | null;
}

export function settingsHost(threads: ThreadsModel, options: HostOptions): SettingsHost {
  return {
    readSettings: getAppSettings,
    subscribeSettings: subscribeAppSettings,
    readProjects: () => threads.getState().projects as unknown as DraftProject[],
    subscribeProjects: (listener) => threads.subscribe((state, previous) => state.projects !== previous.projects && listener()),
    readProfiles,
    subscribeProfiles: (listener) => {
      profileListeners.add(listener);
      return () => void profileListeners.delete(listener);
    },
    save({ settings, projects, profiles }) {
      const refusal = options.refuseSave?.(settings, getAppSettings()) ?? null;
      if (refusal) return refusal;
      if (!sameValue(projects, threads.getState().projects)) threads.replaceProjects(projects as unknown as ReturnType<ThreadsModel["getState"]>["projects"]);
      if (!sameValue(profiles, readProfiles())) {
        writeStoredValue(PROFILES_KEY, profiles);
        for (const listener of [...profileListeners]) listener();
      }
      saveAppSettings(settings);
      return null;
    },
    activeProject: () => {
      const state = threads.getState();
      if (state.workspaceMode !== "project") return null;
      return (state.projects.find((project) => project.id === state.selectedProjectId) as unknown as DraftProject | undefined) ?? null;
    },
    showError: options.showError,
    addProject: (path) => threads.addProject(path),
    // A control whose feature the application lacks is shown disabled, never as a no-op.
    runOnboarding: options.runOnboarding,
    configureTray: options.configureTray,
    openThreadTools: options.openThreadTools,
    performanceOverlay: options.performanceOverlay,
    readiness: options.readiness,
    now: () => new Date(),
  };
}
