// The pull requests conversations follow, kept in the saved state and told of every pull request
// the Git tab's view changed.
import { call } from "../../bridge/commands";
import { pullRequestsPlaced } from "../../features/github/instances";
import { ThreadPullRequests } from "../../features/github/threadPullRequests";
import { readStoredValue, writeStoredValue } from "../../features/persistence/store";

let links: ThreadPullRequests | null = null;

export function threadPullRequests(): ThreadPullRequests {
  if (!links) {
    const made = new ThreadPullRequests({
      view: (args) => call("github_pr_view", args),
      storage: { read: readStoredValue, write: (key, value) => void writeStoredValue(key, value) },
      now: () => Date.now(),
    });
    pullRequestsPlaced.add((pull) => made.took(pull));
    links = made;
  }
  return links;
}
