// The settings window's live appearance preview and whether that window is open; the
// application shell reads both when it resolves the appearance.
import type { AppearanceOverride } from "./appearance";

interface PreviewState {
  preview: AppearanceOverride;
  settingsOpen: boolean;
}

let state: PreviewState = { preview: {}, settingsOpen: false };
const listeners = new Set<() => void>();

function set(next: PreviewState): void {
  state = next;
  for (const listener of [...listeners]) listener();
}

export const getAppearancePreview = (): PreviewState => state;

export function subscribeAppearancePreview(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Sets some preview values; undefined values leave the others as they are. */
export function setAppearancePreview(patch: AppearanceOverride): void {
  set({ ...state, preview: { ...state.preview, ...patch } });
}

export function setSettingsOpen(open: boolean): void {
  // Closing the window clears every preview.
  set(open ? { ...state, settingsOpen: true } : { preview: {}, settingsOpen: false });
}
