// Escape stops the active run when the user turned "Escape stops the active run" on. A press
// a control handled, one typed into a field, and any press while a dialog or menu is open go
// to those first.
import { useEffect } from "react";
import type { ChatModels } from "../features/chat/instances";
import { samePath } from "../features/chat/threadRecords";
import { isWorking, type ThreadStatus } from "../features/chat/types";
import { getAppSettings } from "../features/settings/store";
import type { PendingFirstPrompt } from "../features/turns/claudeTurns";
import { escapeIsFree } from "../ui/keyboard";

/** What Stop stops on screen: the open thread's turn, or the first prompt of the new conversation. */
export type ActiveRun = { threadId: string } | { workspacePath: string } | null;

export interface RunView {
  openThreadId: string | null;
  status(threadId: string): ThreadStatus | undefined;
  workspacePath: string | null;
  firstPrompts: readonly PendingFirstPrompt[];
}

/** The run a Stop would end in the view on screen, as its Stop button would. */
export function activeRun(view: RunView): ActiveRun {
  if (view.openThreadId !== null) return isWorking(view.status(view.openThreadId)) ? { threadId: view.openThreadId } : null;
  const path = view.workspacePath;
  if (path === null) return null;
  const starting = view.firstPrompts.some((prompt) => prompt.threadId === undefined && prompt.status === "starting" && samePath(prompt.workspacePath, path));
  return starting ? { workspacePath: path } : null;
}

export interface RunStopper {
  stop(threadId: string): void;
  stopNew(workspacePath: string): void;
  pendingFirstPrompts(): readonly PendingFirstPrompt[];
}

/** Listens for Escape on the window while mounted. */
export function useEscapeStopsRun(models: ChatModels, stopper: RunStopper): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!getAppSettings().escapeStopsRun || !escapeIsFree(event)) return;
      const state = models.threads.getState();
      const run = activeRun({
        openThreadId: state.openThreadId,
        status: (threadId) => models.conversations.getState().statuses.get(threadId),
        workspacePath: models.threads.selectedWorkspace()?.path ?? null,
        firstPrompts: stopper.pendingFirstPrompts(),
      });
      if (!run) return;
      event.preventDefault();
      if ("threadId" in run) stopper.stop(run.threadId);
      else stopper.stopNew(run.workspacePath);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [models, stopper]);
}
