// The panes registered with the settings window. A pane whose module has not registered a view
// shows its title and description; its rows still join the search.
import { PANES, type PaneId, type PaneInfo } from "../../features/settings/panes";
import type { PaneRegistration } from "./context";

const registrations = new Map<PaneId, PaneRegistration>();

export function registerSettingsPane(registration: PaneRegistration): () => void {
  registrations.set(registration.id, registration);
  return () => {
    if (registrations.get(registration.id) === registration) registrations.delete(registration.id);
  };
}

export const paneRegistration = (id: PaneId): PaneRegistration | undefined => registrations.get(id);

/** The panes with what their modules registered over the built-in entries. */
export function registeredPanes(): PaneInfo[] {
  return PANES.map((pane) => ({ ...pane, ...(registrations.get(pane.id)?.info ?? {}), id: pane.id }));
}
