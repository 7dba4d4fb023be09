import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call } from "../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { GitActions, READ_ONLY_GIT, WAIT_GIT, type Permission } from "./actions";
import { GitLocks, WorkspaceOperations } from "./operations";
import {
  ATTACHED, ATTACH_NEEDS_ADDRESS, COMMIT_PUSH_NEEDS, FETCHED, GitRemote, PULL_NEEDS, PULL_NEEDS_TRACKING, PUSH_NEEDS, RepoStatusStore, STATUS_UNAVAILABLE, connectFirst, pushedText,
  remoteBlocked, type RepoStatusView,
} from "./remote";
import type { WorkspaceSnapshot } from "./types";
import { GitWorkspaceState } from "./workspaceState";

const ROOT = "/work/project";
const HEAD = "a".repeat(40);
const URL = "git@github.com:acme/widget.git";

function snapshot(patch: Partial<WorkspaceSnapshot> = {}): WorkspaceSnapshot {
  return {
    branch: "main", headOid: HEAD, upstream: "origin/main", upstreamRemote: "origin", ahead: 0, behind: 1,
    branches: [{ name: "main", current: true, worktreePath: ROOT }], stagedFiles: 0, unstagedFiles: 0, changedFiles: 0,
    stagedPaths: [], rootPath: ROOT, isRoot: true, changes: null, changesError: null, ...patch,
  };
}

const status = (patch = {}) => ({ isRepo: true, remoteUrl: URL, repository: "acme/widget", branch: "main", upstream: "origin/main", ahead: 0, behind: 1, ...patch });

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

let bridge: FakeBridge;
let uninstall: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  ({ bridge, uninstall } = installFakeBridge());
});

afterEach(() => {
  uninstall();
  vi.useRealTimers();
});

describe("the remote controls", () => {
  it("say why they are disabled", () => {
    const known: RepoStatusView = { status: status(), error: "" };
    const cases: Array<[string, RepoStatusView, WorkspaceSnapshot | null, string | null]> = [
      ["fetch", known, snapshot(), null],
      ["pull", known, snapshot(), null],
      ["pull", known, snapshot({ upstream: null, upstreamRemote: null }), PULL_NEEDS_TRACKING],
      ["pull", known, snapshot({ upstreamRemote: "mirror" }), PULL_NEEDS_TRACKING],
      ["push", known, snapshot({ upstream: null }), null],
      ["push", { status: status({ repository: null }), error: "" }, snapshot(), connectFirst("push")],
      ["fetch", { status: null, error: "" }, snapshot(), connectFirst("fetch")],
      ["pull", { status: null, error: "Git read operation timed out" }, snapshot(), STATUS_UNAVAILABLE],
    ];
    for (const [action, view, shown, reason] of cases) expect(remoteBlocked(action as "fetch", view, shown)).toBe(reason);
    expect(connectFirst("push")).toBe("Connect a GitHub repository before pushing commits. Use Connect a GitHub repository above.");
    expect(connectFirst("pull")).toBe("Connect a GitHub repository before pulling changes. Use Connect a GitHub repository above.");
    expect(connectFirst("fetch")).toBe("Connect a GitHub repository before fetching remote status. Use Connect a GitHub repository above.");
  });

  it("drops a repository status read that a newer one overtook", async () => {
    let answers = 0;
    bridge.answer("github_repo_status", () => status({ behind: ++answers }), 0);
    const store = new RepoStatusStore((cwd) => call("github_repo_status", { cwd }));
    const first = store.refresh(ROOT);
    const second = store.refresh(ROOT);
    await Promise.all([first, second]);
    expect(store.view(ROOT).status?.behind).toBe(2);
    bridge.fail("github_repo_status", "Git read operation failed");
    await store.refresh(ROOT);
    expect(store.view(ROOT)).toMatchObject({ status: { behind: 2 }, error: "Git read operation failed" });
  });
});

describe("fetch, pull and push from the tab", () => {
  let permission: Permission;
  let toasts: string[];
  let state: GitWorkspaceState;
  let actions: GitActions;
  let remote: GitRemote;
  let store: RepoStatusStore;
  let locks: GitLocks;

  let leftOver: (command: readonly string[]) => Promise<{ exitCode: number | null; stdout: string; stderr: string }>;

  async function setUp(shown = snapshot()) {
    leftOver = () => Promise.reject(new Error("no runner"));
    permission = "ask";
    toasts = [];
    bridge.answer("git_workspace_snapshot", shown);
    bridge.answer("github_repo_status", status());
    state = new GitWorkspaceState({
      snapshot: (cwd) => call("git_workspace_snapshot", { cwd }),
      setInterval: () => 0,
      clearInterval: () => undefined,
      page: { visible: () => true, onFocus: () => () => undefined },
    });
    locks = new GitLocks();
    actions = new GitActions({
      commands: {
        stage: (args) => call("git_workspace_stage", args),
        commit: (args) => call("git_workspace_commit", args),
        branch: (args) => call("git_workspace_branch", args),
      },
      state, operations: new WorkspaceOperations(), locks,
      permission: () => permission,
      agentsWorking: () => false,
      runner: (command) => leftOver(command),
    });
    store = new RepoStatusStore((cwd) => call("github_repo_status", { cwd }));
    remote = new GitRemote({
      commands: {
        fetch: (args) => call("git_workspace_fetch", args),
        pull: (args) => call("git_workspace_pull", args),
        push: (args) => call("git_workspace_push", args),
        commit: (args) => call("git_workspace_commit", args),
        attach: (args) => call("github_attach_remote", args),
        create: (args) => call("github_create_repository", args),
      },
      actions, state, status: store, toast: (text) => toasts.push(text),
    });
    state.watch({ cwd: ROOT, projectPath: ROOT, isolated: false });
    await store.refresh(ROOT);
    await flush();
  }

  it("fetches and shows the new snapshot with its note", async () => {
    await setUp(snapshot({ behind: 0 }));
    bridge.answer("git_workspace_fetch", snapshot({ behind: 1 }));
    expect(await remote.fetch()).toBe(true);
    expect(bridge.callsOf("git_workspace_fetch")).toEqual([{ cwd: ROOT }]);
    expect(state.view().notice).toBe(FETCHED);
    expect(state.view().snapshot?.behind).toBe(1);
  });

  it("pulls with the shown head, branch, remote and repository", async () => {
    await setUp();
    bridge.answer("git_workspace_pull", { stdout: "Updating a..b\nFast-forward\n", stderr: "" });
    expect(await remote.pull()).toBe(true);
    expect(bridge.callsOf("git_workspace_pull")).toEqual([
      { cwd: ROOT, expectedHeadOid: HEAD, expectedBranch: "main", expectedRemoteUrl: URL, expectedRepository: "acme/widget" },
    ]);
    expect(actions.output(ROOT).output).toBe("Fast-forwarded main from its tracked branch.\nUpdating a..b\nFast-forward");
  });

  it("pushes and shows the saved commit with its exit line", async () => {
    await setUp();
    bridge.answer("git_workspace_push", { stdout: "To git@github.com:acme/widget.git\n \tHEAD:refs/heads/main\nDone\n", stderr: "" });
    expect(await remote.push()).toBe(true);
    expect(bridge.callsOf("git_workspace_push")).toEqual([
      { cwd: ROOT, headOid: HEAD, branch: "main", expectedRemoteUrl: URL, expectedRepository: "acme/widget" },
    ]);
    expect(actions.output(ROOT).output).toBe("Pushed saved commit aaaaaaa from main:\nTo git@github.com:acme/widget.git\n \tHEAD:refs/heads/main\nDone\n[exit 0]");
  });

  it("attaches a GitHub address or creates a repository, and shows the status it answers", async () => {
    await setUp();
    expect(await remote.attach("https://gitlab.com/acme/widget")).toBe(false);
    expect(state.view().error).toBe(ATTACH_NEEDS_ADDRESS);
    expect(bridge.callsOf("github_attach_remote")).toHaveLength(0);
    bridge.answer("github_attach_remote", status({ repository: "acme/other", remoteUrl: "https://github.com/acme/other.git" }));
    expect(await remote.attach(" https://github.com/acme/other ")).toBe(true);
    expect(bridge.callsOf("github_attach_remote")).toEqual([{ cwd: ROOT, url: "https://github.com/acme/other" }]);
    expect(store.view(ROOT).status?.repository).toBe("acme/other");
    expect(toasts).toEqual([ATTACHED]);
    bridge.answer("github_create_repository", status({ repository: "me/widget" }));
    expect(await remote.create(" widget ", "private")).toBe(true);
    expect(bridge.callsOf("github_create_repository")).toEqual([{ cwd: ROOT, name: "widget", visibility: "private" }]);
    expect(toasts).toEqual([ATTACHED, "Private GitHub repository created"]);
    bridge.fail("github_create_repository", "Repository visibility must be private or public.");
    expect(await remote.create("widget", "public")).toBe(false);
    expect(state.view().error).toBe("Repository visibility must be private or public.");
    expect(actions.output(ROOT).output).toBe("Repository visibility must be private or public.");
  });

  it("after a push counts what remains uncommitted and appends the summary", async () => {
    await setUp();
    const asked: string[] = [];
    leftOver = async (command) => {
      asked.push(command.join(" "));
      return { exitCode: 0, stdout: " M README.md\n?? notes.txt\n", stderr: "" };
    };
    bridge.answer("git_workspace_push", { stdout: "Done\n", stderr: "" });
    expect(await remote.push()).toBe(true);
    await flush();
    expect(asked).toEqual(["git status --porcelain -uall"]);
    expect(actions.output(ROOT).output).toBe(
      "Pushed saved commit aaaaaaa from main:\nDone\n[exit 0]\n\nPush succeeded, but 2 uncommitted entries remain local. Stage and commit before pushing again.",
    );
  });

  it("refuses without what each needs, and under the guards", async () => {
    await setUp(snapshot({ headOid: null }));
    expect(await remote.pull()).toBe(false);
    expect(state.view().error).toBe(PULL_NEEDS);
    expect(await remote.push()).toBe(false);
    expect(state.view().error).toBe(PUSH_NEEDS);
    bridge.answer("github_repo_status", status({ repository: null }));
    await store.refresh(ROOT);
    expect(await remote.commitPush("commitPush", "x")).toBe(false);
    expect(state.view().error).toBe(COMMIT_PUSH_NEEDS);
    permission = "read-only";
    expect(await remote.fetch()).toBe(false);
    expect(state.view().error).toBe(READ_ONLY_GIT);
    permission = "ask";
    const release = locks.take([ROOT])!;
    expect(await remote.fetch()).toBe(false);
    expect(state.view().error).toBe(WAIT_GIT);
    release();
    expect(bridge.callsOf("git_workspace_fetch")).toHaveLength(0);
    expect(bridge.callsOf("git_workspace_push")).toHaveLength(0);
  });

  it("shows a failed push as the network sentence", async () => {
    await setUp();
    bridge.fail("git_workspace_push", "ssh: Could not resolve hostname github.com: Temporary failure in name resolution");
    expect(await remote.push()).toBe(false);
    expect(state.view().error).toBe("ssh: Could not resolve hostname github.com: Temporary failure in name resolution");
  });

  it("commits then pushes the saved commit; a failed push keeps the commit", async () => {
    await setUp();
    const saved = { headOid: "b".repeat(40), branch: "topic", stdout: "[topic bbbbbbb] ship\n", stderr: "" };
    bridge.answer("git_workspace_commit", saved);
    bridge.answer("git_workspace_push", { stdout: "Done\n", stderr: "" });
    expect(await remote.commitPush("commitStagedPush", " ship ")).toBe(true);
    expect(bridge.callsOf("git_workspace_commit")[0]).toMatchObject({ message: "ship", stagedOnly: true });
    expect(bridge.callsOf("git_workspace_push")[0]).toMatchObject({ headOid: "b".repeat(40), branch: "topic" });
    expect(actions.output(ROOT).output).toBe(
      "Using the existing staged changes.\n\n$ git commit -m ship\n[topic bbbbbbb] ship\n[exit 0]\n\nPushed saved commit bbbbbbb from topic:\nDone\n[exit 0]",
    );
    expect(toasts).toEqual(["Changes committed locally and pushed to GitHub"]);

    bridge.fail("git_workspace_push", "The GitHub remote changed since it was shown. Refresh and try again.");
    expect(await remote.commitPush("commitPush", "")).toBe(true);
    expect(actions.output(ROOT).output).toBe(
      "$ git add --all\n[exit 0]\n\n$ git commit -m Update project files\n[topic bbbbbbb] ship\n[exit 0]\n\nGitHub push needs attention:\nThe GitHub remote changed since it was shown. Refresh and try again.",
    );
    expect(toasts.at(-1)).toBe("Changes committed locally; GitHub push needs attention");
    expect(pushedText(HEAD, "main", { stdout: "", stderr: "" })).toBe("Pushed saved commit aaaaaaa from main:\n[exit 0]");
  });
});
