// The thread tools dock of the open project: the open thread's execution folder (its worktree,
// or the project folder), its permission and whether agents work in a folder.
import { useEffect, useSyncExternalStore } from "react";
import type { ChatModels } from "../../features/chat/instances";
import { samePath } from "../../features/chat/threadRecords";
import { isWorking } from "../../features/chat/types";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { composerPermission, subscribeComposerPermissions } from "../Composer/Composer";
import { useThreadsState } from "../Sidebar/useModels";
import { dockStore } from "./dock";
import type { DockContext, ProjectTools } from "./registry";
import { ThreadTools } from "./ThreadTools";

let permissionVersion = 0;
const permissionStamp = () => permissionVersion;
const subscribePermissions = (listener: () => void) =>
  subscribeComposerPermissions(() => {
    permissionVersion++;
    listener();
  });

export function ProjectDock({ models, tools }: { models: ChatModels; tools?: ProjectTools }) {
  const { threads, conversations } = models;
  const state = useThreadsState(threads);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  useSyncExternalStore(subscribePermissions, permissionStamp);
  const threadId = state.openThreadId;
  const project = threadId ? threads.workspaceOfThread(threadId) : threads.selectedWorkspace();
  const projectPath = project?.path ?? null;
  useEffect(() => dockStore.dropRoute(), [projectPath]);
  if (!project || project.isChat) return null;
  const cwd = threadId ? threads.executionFolder(threadId, project.path) : project.path;
  const context: DockContext = {
    projectName: project.name,
    projectPath: project.path,
    threadId,
    cwd,
    isolated: !samePath(cwd, project.path),
    permission: (threadId ? composerPermission(threadId) : undefined) ?? settings.permission,
    ...(tools ? { tools } : {}),
    agentsWorking: (folders) => {
      for (const [id, task] of conversations.getState().tasks) {
        if (!isWorking(task.status)) continue;
        const home = threads.workspaceOfThread(id)?.path;
        const folder = home ? threads.executionFolder(id, home) : null;
        if (folder && folders.some((candidate) => samePath(candidate, folder))) return true;
      }
      return false;
    },
  };
  return <ThreadTools threads={threads} context={context} />;
}
