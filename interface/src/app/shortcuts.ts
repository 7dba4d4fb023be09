// The window's one key handler: the global shortcuts (Ctrl+K, Ctrl+F, Ctrl+N, Ctrl+, and
// Ctrl+B) and Escape, which stops the active run when the user asked for that and otherwise
// closes the thread tools dock. It listens in the bubble phase, so a control that handled a
// press keeps it.
import { useEffect, useRef } from "react";
import { dockStore } from "../components/ThreadTools/dock";
import type { ChatModels } from "../features/chat/instances";
import { getAppSettings } from "../features/settings/store";
import { dialogOpen, dictationActive, openDialogs } from "../ui/dialogs";
import { shortcutFor, type ShortcutAction } from "../ui/keyboard";
import { activeRun, type RunView } from "./escapeStop";
import type { RunStopper } from "./escapeStop";

export interface ShortcutHandlers {
  togglePalette(): void;
  newThread(): void;
  openSettings(): void;
}

/** The conversation search's field in the sidebar. */
const SEARCH_FIELD = ".sidebar-threads .search-box input";

export function useWindowShortcuts(models: ChatModels, stopper: RunStopper, handlers: ShortcutHandlers): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const runView = (): RunView => {
      const state = models.threads.getState();
      return {
        openThreadId: state.openThreadId,
        status: (threadId) => models.conversations.getState().statuses.get(threadId),
        workspacePath: models.threads.selectedWorkspace()?.path ?? null,
        firstPrompts: stopper.pendingFirstPrompts(),
      };
    };
    const onKey = (event: KeyboardEvent) => {
      const state = models.threads.getState();
      const dialogs = openDialogs();
      const workspace = state.openThreadId ? models.threads.workspaceOfThread(state.openThreadId) : models.threads.selectedWorkspace();
      const run = event.key === "Escape" ? activeRun(runView()) : null;
      const action: ShortcutAction | null = shortcutFor(event, {
        dialogOpen: dialogOpen(),
        paletteOnly: dialogs.length === 1 && dialogs[0] === "palette",
        dictating: dictationActive(),
        threadOpen: state.openThreadId !== null,
        projectOpen: workspace !== null && !workspace.isChat,
        escapeStopsRun: getAppSettings().escapeStopsRun,
        runActive: run !== null,
        dockOpen: dockStore.getState().open,
      });
      if (!action) return;
      event.preventDefault();
      switch (action) {
        case "togglePalette":
          return latest.current.togglePalette();
        case "newThread":
          return latest.current.newThread();
        case "openSettings":
          return latest.current.openSettings();
        case "toggleDock":
          return dockStore.toggle();
        case "closeDock":
          return dockStore.close();
        case "openSearch": {
          const field = document.querySelector<HTMLInputElement>(SEARCH_FIELD);
          field?.focus();
          field?.select();
          return;
        }
        case "stopRun":
          if (run && "threadId" in run) stopper.stop(run.threadId);
          else if (run) stopper.stopNew(run.workspacePath);
          return;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [models, stopper]);
}
