// The page's own Git workspace: the state, views and actions over the desktop shell's commands,
// the real timers, the document's visibility and the window's focus.
import { call } from "../../bridge/commands";
import { GitActions, type ActionDeps } from "./actions";
import { gitChanged } from "./changes";
import { gitLocks, workspaceOperations } from "./operations";
import { CommitSuggestions } from "./suggestions";
import { CommitDrafts } from "./tab";
import { GitViews } from "./views";
import { GitWorkspaceState } from "./workspaceState";

export interface GitPage {
  state: GitWorkspaceState;
  views: GitViews;
  actions: GitActions;
  drafts: CommitDrafts;
  suggestions: CommitSuggestions;
}

let page: GitPage | null = null;
let suggestionStore: CommitSuggestions | null = null;

/** The page's commit-message suggestions: drafted through the bridge, offered in the Git tab. */
export function pageCommitSuggestions(): CommitSuggestions {
  suggestionStore ??= new CommitSuggestions((cwd) => call("git_commit_message_context", { cwd }));
  return suggestionStore;
}

/** The page-wide Git workspace; `context` says who may act and who is working. */
export function gitPage(context: Pick<ActionDeps, "permission" | "agentsWorking" | "toast" | "runner">): GitPage {
  if (page) return page;
  const state = new GitWorkspaceState({
    snapshot: (cwd) => call("git_workspace_snapshot", { cwd }),
    setInterval: (run, ms) => window.setInterval(run, ms),
    clearInterval: (handle) => window.clearInterval(handle as number),
    page: {
      visible: () => document.visibilityState !== "hidden",
      onFocus: (listener) => {
        window.addEventListener("focus", listener);
        return () => window.removeEventListener("focus", listener);
      },
    },
  });
  const views = new GitViews({
    changes: (cwd, limit) => call("git_project_changes", { cwd, limit }),
    fileDiff: (cwd, path, area, pathBytes) => call("git_project_file_diff", { cwd, path, area, pathBytes }),
    history: (cwd, offset, limit, headOid) => call("git_project_history", { cwd, offset, limit, headOid }),
  });
  const actions = new GitActions({
    commands: {
      stage: (args) => call("git_workspace_stage", args),
      commit: (args) => call("git_workspace_commit", args),
      branch: (args) => call("git_workspace_branch", args),
    },
    revert: {
      revertPreview: (args) => call("git_workspace_revert_preview", args),
      revert: (args) => call("git_workspace_revert", args),
      revertAllPreview: (args) => call("git_workspace_revert_all_preview", args),
      revertAll: (args) => call("git_workspace_revert_all", args),
    },
    state,
    operations: workspaceOperations,
    locks: gitLocks,
    changed: () => {
      for (const listener of [...gitChanged]) listener();
    },
    ...context,
  });
  page = { state, views, actions, drafts: new CommitDrafts(), suggestions: pageCommitSuggestions() };
  return page;
}
