// The shell's background loops beside the conversation: the tray feed and the update check.
import { useEffect } from "react";
import type { ChatModels } from "../features/chat/instances";
import { TRAY_KEY, TrayFeed, trayPair } from "../features/guards/trayFeed";
import { readStoredValue } from "../features/persistence/store";
import { appUpdater, installUpdateLoop } from "../features/settings/updates";

let feed: TrayFeed | null = null;
/** The page's one tray feed, over the conversation store the shell shows. */
export function pageTrayFeed(models: ChatModels): TrayFeed {
  feed ??= new TrayFeed(() => trayPair(models.conversations.getState().tasks.values()));
  return feed;
}

/** Installed while the shell is mounted. */
export function useBackgroundHooks(models: ChatModels, enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return undefined;
    const tray = pageTrayFeed(models);
    // The stored flag is sent at start too, so the icon is back after a restart.
    tray.configure(readStoredValue<unknown>(TRAY_KEY, false) === true).catch(() => undefined);
    const stopTray = models.conversations.subscribe(() => tray.changed());
    const stopUpdates = installUpdateLoop(appUpdater);
    return () => {
      stopTray();
      stopUpdates();
    };
  }, [models, enabled]);
}
