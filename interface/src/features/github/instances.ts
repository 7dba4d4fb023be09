// The page's GitHub account and pull-request state, over the desktop shell's commands and the
// real clock.
import { call } from "../../bridge/commands";
import { GitHubAccount } from "./signIn";
import { PullRequestStore, type PullRequestDetail } from "./pullRequests";

let account: GitHubAccount | null = null;
let pullRequests: PullRequestStore | null = null;

/** Who hears of every pull request a mutation of the view answered. */
export const pullRequestsPlaced = new Set<(pull: PullRequestDetail) => void>();

export function githubAccount(): GitHubAccount {
  account ??= new GitHubAccount({
    status: () => call("github_status", {}),
    login: () => call("github_login", {}),
    now: () => Date.now(),
    setTimeout: (run, ms) => window.setTimeout(run, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
  });
  return account;
}

export function pullRequestStore(): PullRequestStore {
  pullRequests ??= new PullRequestStore({
    list: (args) => call("github_pr_list", args),
    view: (args) => call("github_pr_view", args),
    context: (args) => call("github_pr_context", args),
    find: (args) => call("github_pr_find", args),
    create: (args) => call("github_pr_create", args),
    merge: (args) => call("github_pr_merge", args),
    ready: (args) => call("github_pr_ready", args),
    branch: (args) => call("github_pr_branch", args),
  }, () => Date.now(), (pull) => {
    for (const listener of [...pullRequestsPlaced]) listener(pull);
  });
  return pullRequests;
}

