// The Git tab's remote side: the folder's repository status (its GitHub origin, branch and
// upstream, read again after every Git change, late answers dropped), and fetch, pull, push and
// commit-and-push under the tab's guards and lock.
import { inRunOrder } from "../../base/direction";
import { humanizeError } from "../../bridge/errors";
import { normalizeWorkspacePath } from "../chat/threadRecords";
import { EXAMPLE_ADDRESS, parseGitHubAddress } from "../github/address";
import type { GitActions } from "./actions";
import { readCommit, readOutput, readSnapshot, type WorkspaceSnapshot } from "./types";
import type { GitWorkspaceState } from "./workspaceState";

export interface RepoStatus {
  isRepo: boolean;
  remoteUrl: string | null;
  repository: string | null;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
}

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function readRepoStatus(value: unknown): RepoStatus {
  const answer = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    isRepo: answer.isRepo === true,
    remoteUrl: textOrNull(answer.remoteUrl),
    repository: textOrNull(answer.repository),
    branch: textOrNull(answer.branch),
    upstream: textOrNull(answer.upstream),
    ahead: count(answer.ahead),
    behind: count(answer.behind),
  };
}

export interface RepoStatusView {
  status: RepoStatus | null;
  error: string;
}

const NO_STATUS: RepoStatusView = { status: null, error: "" };

/** The repository status of each folder, read on demand; a read overtaken by a newer one is dropped. */
export class RepoStatusStore {
  #read: (cwd: string) => Promise<unknown>;
  #views = new Map<string, RepoStatusView>();
  #sequence = new Map<string, number>();
  #listeners = new Set<() => void>();

  constructor(read: (cwd: string) => Promise<unknown>) {
    this.#read = read;
  }

  view = (cwd: string): RepoStatusView => this.#views.get(normalizeWorkspacePath(cwd)) ?? NO_STATUS;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  /** Takes a status a command answered, overtaking any read still on its way. */
  set(cwd: string, status: RepoStatus): void {
    const key = normalizeWorkspacePath(cwd);
    this.#sequence.set(key, (this.#sequence.get(key) ?? 0) + 1);
    this.#views.set(key, { status, error: "" });
    for (const listener of [...this.#listeners]) listener();
  }

  async refresh(cwd: string): Promise<void> {
    const key = normalizeWorkspacePath(cwd);
    const sequence = (this.#sequence.get(key) ?? 0) + 1;
    this.#sequence.set(key, sequence);
    let next: RepoStatusView;
    try {
      next = { status: readRepoStatus(await this.#read(cwd)), error: "" };
    } catch (error) {
      next = { status: this.view(cwd).status, error: inRunOrder(humanizeError(error)) };
    }
    if (this.#sequence.get(key) !== sequence) return;
    this.#views.set(key, next);
    for (const listener of [...this.#listeners]) listener();
  }
}

export type RemoteAction = "fetch" | "pull" | "push";

const CONNECT_WORDS: Record<RemoteAction, string> = { push: "pushing commits", pull: "pulling changes", fetch: "fetching remote status" };

export const connectFirst = (action: RemoteAction): string =>
  `Connect a GitHub repository before ${CONNECT_WORDS[action]}. Use Connect a GitHub repository above.`;
export const STATUS_UNAVAILABLE = "The GitHub connection status is unavailable. Refresh the Git tab, then try again.";
export const PULL_NEEDS_TRACKING = "Pull needs a tracked branch first. Push this branch to set one, or switch to a branch that already tracks the remote.";
export const FETCHED = "Remote status refreshed. Your working files are unchanged.";
export const PULL_NEEDS = "Check out a named branch with a tracked GitHub branch before pulling.";
export const PUSH_NEEDS = "Make a local commit on a named branch and attach a GitHub repository before pushing.";
export const COMMIT_PUSH_NEEDS = "Check out a named branch before committing and pushing to GitHub.";
export const COMMIT_PUSH_BRANCH = "Check out a named branch before pushing this saved commit.";

/** Why a remote control is disabled for the folder, or null (the tab's own block comes first). */
export function remoteBlocked(action: RemoteAction, view: RepoStatusView, snapshot: WorkspaceSnapshot | null): string | null {
  if (!view.status) return view.error ? STATUS_UNAVAILABLE : connectFirst(action);
  if (!view.status.repository || !view.status.remoteUrl) return connectFirst(action);
  if (action === "pull" && (!snapshot?.upstream || snapshot.upstreamRemote !== "origin")) return PULL_NEEDS_TRACKING;
  return null;
}

/** "Pushed saved commit <7> from <branch>:", the push's output and its exit line. */
export function pushedText(headOid: string, branch: string, output: { stdout: string; stderr: string }): string {
  const body = `${output.stdout}${output.stderr}`.replace(/\s+$/, "");
  return [`Pushed saved commit ${headOid.slice(0, 7)} from ${branch}:`, ...(body ? [body] : []), "[exit 0]"].join("\n");
}

export const ATTACH_NEEDS_ADDRESS = `Enter a GitHub repository address such as ${EXAMPLE_ADDRESS} to attach it.`;
export const ATTACHED = "GitHub repository attached";
export const created = (visibility: "private" | "public") => (visibility === "private" ? "Private GitHub repository created" : "Public GitHub repository created");

export interface RemoteCommands {
  fetch(args: { cwd: string }): Promise<unknown>;
  pull(args: { cwd: string; expectedHeadOid: string; expectedBranch: string; expectedRemoteUrl: string; expectedRepository: string }): Promise<unknown>;
  push(args: { cwd: string; headOid: string; branch: string; expectedRemoteUrl: string; expectedRepository: string }): Promise<unknown>;
  commit(args: { cwd: string; message: string; stagedOnly: boolean; expectedHeadOid: string | null; expectedBranch: string | null }): Promise<unknown>;
  attach(args: { cwd: string; url: string }): Promise<unknown>;
  create(args: { cwd: string; name: string; visibility: "private" | "public" }): Promise<unknown>;
}

export interface RemoteDeps {
  commands: RemoteCommands;
  actions: GitActions;
  state: GitWorkspaceState;
  status: RepoStatusStore;
  toast?(text: string, kind?: "info"): void;
}

export class GitRemote {
  #deps: RemoteDeps;

  constructor(deps: RemoteDeps) {
    this.#deps = deps;
  }

  #remote(cwd: string): { url: string; repository: string } | null {
    const status = this.#deps.status.view(cwd).status;
    return status?.remoteUrl && status.repository ? { url: status.remoteUrl, repository: status.repository } : null;
  }

  /** Updates the remote-tracking branches; the answer is the new snapshot. */
  fetch(): Promise<boolean> {
    const { state } = this.#deps;
    return this.#deps.actions.guarded(null, async (cwd) => {
      const answer = readSnapshot(await this.#deps.commands.fetch({ cwd }));
      state.accept(answer, true);
      state.setOperation({ notice: FETCHED });
    });
  }

  /** Fast-forwards the branch from its upstream on origin. */
  pull(): Promise<boolean> {
    const { state, actions } = this.#deps;
    const needs = () => {
      const snapshot = state.view().snapshot;
      const target = state.target();
      return snapshot?.headOid && snapshot.branch && target && this.#remote(target.cwd) ? null : PULL_NEEDS;
    };
    return actions.guarded(needs, async (cwd) => {
      const snapshot = state.view().snapshot!;
      const remote = this.#remote(cwd)!;
      const answer = readOutput(await this.#deps.commands.pull({
        cwd, expectedHeadOid: snapshot.headOid!, expectedBranch: snapshot.branch!, expectedRemoteUrl: remote.url, expectedRepository: remote.repository,
      }));
      const text = `Fast-forwarded ${snapshot.branch!} from its tracked branch.\n${answer.stdout}${answer.stderr}`.replace(/\s+$/, "");
      actions.setOutput(cwd, { output: inRunOrder(text) });
      state.setOperation({ notice: inRunOrder(`Fast-forwarded ${snapshot.branch!} from its tracked branch.`) });
    });
  }

  /** Sends HEAD to the branch's upstream on origin (the same name when it has none). */
  push(): Promise<boolean> {
    const { state, actions } = this.#deps;
    const needs = () => {
      const snapshot = state.view().snapshot;
      const target = state.target();
      return snapshot?.headOid && snapshot.branch && target && this.#remote(target.cwd) ? null : PUSH_NEEDS;
    };
    return actions.guarded(needs, async (cwd) => {
      const snapshot = state.view().snapshot!;
      const remote = this.#remote(cwd)!;
      const answer = readOutput(await this.#deps.commands.push({
        cwd, headOid: snapshot.headOid!, branch: snapshot.branch!, expectedRemoteUrl: remote.url, expectedRepository: remote.repository,
      }));
      const shown = inRunOrder(pushedText(snapshot.headOid!, snapshot.branch!, answer));
      actions.setOutput(cwd, { output: shown });
      void actions.afterPush(cwd, shown);
    });
  }

  /** Makes the GitHub repository at `url` the folder's origin. */
  attach(url: string): Promise<boolean> {
    const { state, actions, status } = this.#deps;
    const needs = () => (parseGitHubAddress(url) ? null : ATTACH_NEEDS_ADDRESS);
    return actions.guarded(needs, async (cwd) => {
      status.set(cwd, readRepoStatus(await this.#deps.commands.attach({ cwd, url: url.trim() })));
      state.setOperation({ notice: ATTACHED });
      this.#deps.toast?.(ATTACHED);
    });
  }

  /** Creates a GitHub repository in the signed-in account and makes it the folder's origin. */
  create(name: string, visibility: "private" | "public"): Promise<boolean> {
    const { state, actions, status } = this.#deps;
    return actions.guarded(null, async (cwd) => {
      status.set(cwd, readRepoStatus(await this.#deps.commands.create({ cwd, name: name.trim(), visibility })));
      state.setOperation({ notice: created(visibility) });
      this.#deps.toast?.(created(visibility));
    });
  }

  /** Commits ("commitPush": every change, "commitStagedPush": the staged ones), then pushes the commit. */
  commitPush(kind: "commitPush" | "commitStagedPush", text: string): Promise<boolean> {
    const { state, actions } = this.#deps;
    const message = text.trim() || "Update project files";
    const needs = () => {
      const target = state.target();
      const status = target ? this.#deps.status.view(target.cwd).status : null;
      return status?.repository && status.branch && state.view().snapshot?.branch && this.#remote(target!.cwd) ? null : COMMIT_PUSH_NEEDS;
    };
    return actions.guarded(needs, async (cwd) => {
      const snapshot = state.view().snapshot;
      const remote = this.#remote(cwd)!;
      const committed = readCommit(await this.#deps.commands.commit({
        cwd, message, stagedOnly: kind === "commitStagedPush", expectedHeadOid: snapshot?.headOid ?? null, expectedBranch: snapshot?.branch ?? null,
      }));
      const output = actions.committed(cwd, kind, message, committed);
      if (!committed.branch) {
        actions.setOutput(cwd, { output: inRunOrder(`${output}\n\nGitHub push needs attention:\n${COMMIT_PUSH_BRANCH}`) });
        this.#deps.toast?.("Changes committed locally; GitHub push needs attention", "info");
        return;
      }
      try {
        const pushed = readOutput(await this.#deps.commands.push({
          cwd, headOid: committed.headOid, branch: committed.branch, expectedRemoteUrl: remote.url, expectedRepository: remote.repository,
        }));
        const shown = inRunOrder(`${output}\n\n${pushedText(committed.headOid, committed.branch, pushed)}`);
        actions.setOutput(cwd, { output: shown });
        void actions.afterPush(cwd, shown);
        this.#deps.toast?.("Changes committed locally and pushed to GitHub");
      } catch (error) {
        actions.setOutput(cwd, { output: inRunOrder(`${output}\n\nGitHub push needs attention:\n${humanizeError(error)}`) });
        this.#deps.toast?.("Changes committed locally; GitHub push needs attention", "info");
      }
    });
  }
}
