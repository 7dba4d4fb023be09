// What a settings pane gets from the window: the draft, the application it edits, navigation
// and the window's own question dialog.
import { createContext, useContext, type ComponentType } from "react";
import type { AppearanceOverride } from "../../features/settings/appearance";
import type { DraftProject, DraftState } from "../../features/settings/draft";
import type { AppSettings } from "../../features/settings/model";
import type { PaneId, PaneInfo } from "../../features/settings/panes";
import type { ReadinessReadings } from "../../features/agents/readiness";

export interface SaveBundle {
  settings: AppSettings;
  projects: DraftProject[];
  profiles: DraftProject[];
}

/** The application as the window sees it; App supplies the real one, tests their own. */
export interface SettingsHost {
  readSettings(): AppSettings;
  subscribeSettings(listener: () => void): () => void;
  readProjects(): DraftProject[];
  subscribeProjects(listener: () => void): () => void;
  readProfiles(): DraftProject[];
  subscribeProfiles(listener: () => void): () => void;
  /** Stores all three; answers the reason when the application refuses. */
  save(bundle: SaveBundle): string | null;
  activeProject(): DraftProject | null;
  /** Application-level failures go to the application's error banner. */
  showError(message: string): void;
  /** Opens the first-run tour; absent while the application has none ("Run onboarding" is then disabled). */
  runOnboarding?(): void;
  /** Configures the status-bar icon; the page's tray feed follows it. */
  configureTray?(enabled: boolean): Promise<unknown>;
  /** Adds a folder as a project (or selects the one listed) and opens it in project mode. */
  addProject?(path: string): Promise<unknown>;
  /** Opens the thread tools on their Tools tab; absent while the application has none. */
  openThreadTools?(): void;
  /** What the application knows of each provider, for the sub-agent destinations' readiness. */
  readiness?(): ReadinessReadings;
  /** Whether the application draws the performance overlay that the Runtime pane switches on. */
  performanceOverlay?: boolean;
  now(): Date;
}

export interface ConfirmRequest {
  message: string;
  confirm: string;
  cancel?: string;
  danger?: boolean;
}

export interface SettingsWindowApi {
  draft: DraftState;
  update(change: (state: DraftState) => DraftState): void;
  host: SettingsHost;
  pane: PaneId;
  open(pane: PaneId): void;
  /** Sets live appearance previews (the Interface pane). */
  preview(patch: AppearanceOverride): void;
  confirm(request: ConfirmRequest): Promise<boolean>;
  close(): void;
  /** The account row a search asked to expand. */
  expandedAccount: string | null;
  setExpandedAccount(id: string | null): void;
}

export const SettingsWindowContext = createContext<SettingsWindowApi | null>(null);

export function useSettingsWindow(): SettingsWindowApi {
  const api = useContext(SettingsWindowContext);
  if (!api) throw new Error("Settings panes render inside the settings window.");
  return api;
}

export interface PaneRegistration {
  id: PaneId;
  view: ComponentType;
  /** Replaces the built-in title, description, keywords or rows of the pane. */
  info?: Partial<Omit<PaneInfo, "id">>;
  /** Runs when the pane is entered. */
  onEnter?(api: SettingsWindowApi): void;
}
