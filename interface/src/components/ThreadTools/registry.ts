// The dock's tabs are modules that register themselves with the frame.
import type { ReactNode } from "react";
import type { ProjectCheckpoints } from "../../features/checkpoints/projectCheckpoints";
import type { Permission } from "../../features/git/actions";
import type { ThreadWorktrees } from "../../features/worktrees/threadWorktrees";
import type { GitRoute, TabId } from "./dock";

/** What a tab knows of the open project and thread. */
export interface DockContext {
  projectName: string;
  projectPath: string;
  threadId: string | null;
  /** The thread's execution folder: its worktree, or the project folder. */
  cwd: string;
  isolated: boolean;
  permission: Permission;
  /** Whether an agent works in one of the folders. */
  agentsWorking(folders: readonly string[]): boolean;
  /** The page's checkpoints and worktrees, where the shell provides them. */
  tools?: ProjectTools;
}

export interface ProjectTools {
  checkpoints: ProjectCheckpoints;
  worktrees: ThreadWorktrees;
  /** Sends the thread the request for a fresh commit-message suggestion. */
  regenerateSuggestion?(threadId: string): Promise<boolean>;
  /** Sends the thread a review request of its working changes (no attachments, no skill mentions resolved). */
  requestReview?(threadId: string, prompt: string): Promise<boolean>;
  /** Archives the thread; the refusal or failure to show, or null. */
  archiveThread?(threadId: string): Promise<string | null>;
}

/** What the frame adds for the tab on screen: whether the dock is open, and a Git route. */
export interface TabContext extends DockContext {
  open: boolean;
  route: GitRoute | null;
}

export interface DockTab {
  id: TabId;
  subtitle(context: DockContext): string;
  render(context: TabContext): ReactNode;
}

const tabs = new Map<TabId, DockTab>();

export function registerDockTab(tab: DockTab): void {
  tabs.set(tab.id, tab);
}

export const registeredTab = (id: TabId): DockTab | undefined => tabs.get(id);
export const registeredTabs = (): TabId[] => [...tabs.keys()];
