// The run Escape stops when the user turned "Escape stops the active run" on; the window's
// key handler (shortcuts.ts) decides when Escape is its own.
import { samePath } from "../features/chat/threadRecords";
import { isWorking, type ThreadStatus } from "../features/chat/types";
import type { PendingFirstPrompt } from "../features/turns/claudeTurns";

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
