// The notice that an application update is available; it can be dismissed, and it leads to
// Settings → Updates, where the user installs it.
import { useState, useSyncExternalStore } from "react";
import type { AppUpdater } from "../../features/settings/updates";
import "./UpdateNotice.css";

export function UpdateNotice({ updater, onOpen }: { updater: AppUpdater; onOpen(): void }) {
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const version = state.availableVersion;
  if (state.phase !== "available" || !version || dismissed === version) return null;
  return (
    <div className="update-notice" role="status">
      <div className="update-notice-text">
        <strong>Tavrin Zedi {version} is available</strong>
        <button type="button" className="text-button" onClick={onOpen}>Update and restart from Settings.</button>
      </div>
      <button type="button" className="icon-button close-icon" aria-label="Dismiss update notice" onClick={() => setDismissed(version)} />
    </div>
  );
}
