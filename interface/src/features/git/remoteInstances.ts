// The page's own remote side of the Git tab and its automatic publishing, over the desktop
// shell's commands, the page's Git tab, the stored configuration and the real clock.
import { call } from "../../bridge/commands";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { AUTO_PUBLISH_KEY, AutoPublisher } from "./autoPublish";
import { gitChanged } from "./changes";
import { gitPage, type GitPage } from "./instances";
import { gitLocks, workspaceOperations } from "./operations";
import { GitRemote, RepoStatusStore } from "./remote";

export interface GitRemotePage {
  status: RepoStatusStore;
  remote: GitRemote;
  publisher: AutoPublisher;
}

let remotePage: GitRemotePage | null = null;

export function gitRemotePage(context: Parameters<typeof gitPage>[0], toast?: (text: string) => void): GitRemotePage {
  if (remotePage) return remotePage;
  const page: GitPage = gitPage(context);
  const status = new RepoStatusStore((cwd) => call("github_repo_status", { cwd }));
  const remote = new GitRemote({
    commands: {
      fetch: (args) => call("git_workspace_fetch", args),
      pull: (args) => call("git_workspace_pull", args),
      push: (args) => call("git_workspace_push", args),
      commit: (args) => call("git_workspace_commit", args),
      attach: (args) => call("github_attach_remote", args),
      create: (args) => call("github_create_repository", args),
    },
    actions: page.actions,
    state: page.state,
    status,
    toast,
  });
  const publisher = new AutoPublisher({
    snapshot: (cwd) => call("git_publish_snapshot", { cwd }),
    publish: (args) => call("git_publish_commit", args),
    load: () => readStoredValue<unknown>(AUTO_PUBLISH_KEY, null),
    save: (value) => writeStoredValue(AUTO_PUBLISH_KEY, value),
    now: () => Date.now(),
    setTimeout: (run, ms) => window.setTimeout(run, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    workspaceBusy: () => workspaceOperations.busy(),
    lockHeld: (folder) => gitLocks.held(folder),
  });
  gitChanged.add(() => {
    const target = page.state.target();
    if (target) void status.refresh(target.cwd);
    void publisher.refresh();
  });
  remotePage = { status, remote, publisher };
  return remotePage;
}
