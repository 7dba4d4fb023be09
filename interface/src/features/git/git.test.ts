import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call } from "../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import {
  EMPTY_MESSAGE, GitActions, ISOLATED_BRANCH, NEEDS_NAMED_BRANCH, READ_ONLY_GIT, WAIT_AGENTS, WAIT_GIT, WAIT_WORKSPACE, belowRoot, type Permission,
} from "./actions";
import { GitLocks, WorkspaceOperations } from "./operations";
import { CommitDrafts, branchChoices, exactName, mutationBlocked, rowLabel, syncState, type SyncState } from "./tab";
import type { WorkspaceSnapshot } from "./types";
import { GitWorkspaceState, REFRESH_INTERVAL_MS, branchMovedNotice, type WatchTarget } from "./workspaceState";

const ROOT = "/work/project";
const HEAD = "a".repeat(40);

function snapshot(patch: Partial<WorkspaceSnapshot> = {}): WorkspaceSnapshot {
  return {
    branch: "main", headOid: HEAD, upstream: null, upstreamRemote: null, ahead: null, behind: null,
    branches: [{ name: "main", current: true, worktreePath: ROOT }], stagedFiles: 0, unstagedFiles: 0, changedFiles: 0,
    stagedPaths: [], rootPath: ROOT, isRoot: true, changes: null, changesError: null, ...patch,
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

let bridge: FakeBridge;
let uninstall: () => void;
let visible = true;
let focusListeners: Array<() => void> = [];

function makeState() {
  return new GitWorkspaceState({
    snapshot: (cwd) => call("git_workspace_snapshot", { cwd }),
    setInterval: (run, ms) => setInterval(run, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    page: {
      visible: () => visible,
      onFocus: (listener) => {
        focusListeners.push(listener);
        return () => (focusListeners = focusListeners.filter((candidate) => candidate !== listener));
      },
    },
  });
}

const shared: WatchTarget = { cwd: ROOT, projectPath: ROOT, isolated: false };
const reads = () => bridge.callsOf("git_workspace_snapshot").length;

beforeEach(() => {
  vi.useFakeTimers();
  ({ bridge, uninstall } = installFakeBridge());
  visible = true;
  focusListeners = [];
});

afterEach(() => {
  uninstall();
  vi.useRealTimers();
});

describe("refreshing the Git workspace state", () => {
  it("reads when watching starts, every 10 s while the page is visible, on focus, and stops when not enabled", async () => {
    bridge.answer("git_workspace_snapshot", snapshot());
    const state = makeState();
    state.watch(shared);
    await flush();
    expect(reads()).toBe(1);
    expect(state.view().snapshot?.branch).toBe("main");

    await vi.advanceTimersByTimeAsync(REFRESH_INTERVAL_MS);
    expect(reads()).toBe(2);
    visible = false;
    await vi.advanceTimersByTimeAsync(REFRESH_INTERVAL_MS * 3);
    expect(reads()).toBe(2);
    for (const listener of focusListeners) listener();
    await flush();
    expect(reads()).toBe(3);

    state.watch(null);
    visible = true;
    await vi.advanceTimersByTimeAsync(REFRESH_INTERVAL_MS * 2);
    expect(focusListeners).toHaveLength(0);
    expect(reads()).toBe(3);
  });

  it("runs one read per folder at a time: a request meanwhile runs once more after it", async () => {
    const answers = [deferred<WorkspaceSnapshot>(), deferred<WorkspaceSnapshot>()];
    let next = 0;
    bridge.answer("git_workspace_snapshot", () => answers[next++].promise);
    const state = makeState();
    state.watch(shared);
    void state.refresh();
    void state.refresh();
    await flush();
    expect(reads()).toBe(1);
    answers[0].resolve(snapshot());
    await flush();
    expect(reads()).toBe(2);
    answers[1].resolve(snapshot({ changedFiles: 2 }));
    await flush();
    expect(state.view().snapshot?.changedFiles).toBe(2);
    expect(state.view().readRevision).toBe(2);
  });

  it("settles once the read running and the one asked for meanwhile have landed", async () => {
    const answers = [deferred<WorkspaceSnapshot>(), deferred<WorkspaceSnapshot>()];
    let next = 0;
    bridge.answer("git_workspace_snapshot", () => answers[next++].promise);
    const state = makeState();
    await state.settled();
    state.watch(shared);
    void state.refresh();
    let settled = false;
    void state.settled().then(() => (settled = true));
    answers[0].resolve(snapshot());
    await flush();
    expect(settled).toBe(false);
    answers[1].resolve(snapshot({ changedFiles: 3 }));
    await flush();
    expect(settled).toBe(true);
    expect(state.view().snapshot?.changedFiles).toBe(3);
  });

  it("drops a read that a change invalidated, and a read of a folder no longer watched", async () => {
    const first = deferred<WorkspaceSnapshot>();
    bridge.answerOnce("git_workspace_snapshot", () => first.promise).answer("git_workspace_snapshot", snapshot({ branch: "fresh" }));
    const state = makeState();
    state.watch(shared);
    state.invalidate(ROOT);
    first.resolve(snapshot({ branch: "stale" }));
    await flush();
    expect(state.view().snapshot).toBeNull();
    expect(state.view().readRevision).toBe(0);

    const late = deferred<WorkspaceSnapshot>();
    bridge.answerOnce("git_workspace_snapshot", () => late.promise);
    void state.refresh();
    state.watch({ cwd: "/work/other", projectPath: "/work/other", isolated: false });
    late.resolve(snapshot({ branch: "from-the-old-folder" }));
    await flush();
    expect(state.view().cwd).toBe("/work/other");
    expect(state.view().snapshot?.branch).toBe("fresh");
  });

  it("keeps the previous snapshot and shows the failure of a read", async () => {
    bridge.answerOnce("git_workspace_snapshot", snapshot()).failOnce("git_workspace_snapshot", "Could not inspect Git workspace status");
    const state = makeState();
    state.watch(shared);
    await flush();
    await state.refresh();
    expect(state.view().snapshot?.branch).toBe("main");
    expect(state.view().readError).toBe("Could not inspect Git workspace status");
  });

  it.each([
    ["main", "outside", false, "The shared project moved from main to outside. All shared threads use this branch."],
    ["main", null, false, "The shared project moved from main to a detached commit. All shared threads use this branch."],
    ["topic", "main", true, "This folder moved from topic to main."],
    ["main", "ni\u202Egol", false, "The shared project moved from main to ni<U+202E>gol. All shared threads use this branch."],
    ["main", "main", false, ""],
    [null, "main", false, ""],
  ])("branch %s then %s (isolated %s) gives %j", (before, after, isolated, notice) => {
    expect(branchMovedNotice(before, after, isolated)).toBe(notice);
  });

  it("shows the branch notice when a read finds the branch moved outside", async () => {
    bridge.answerOnce("git_workspace_snapshot", snapshot()).answer("git_workspace_snapshot", snapshot({ branch: "outside" }));
    const state = makeState();
    state.watch(shared);
    await flush();
    expect(state.view().branchNotice).toBe("");
    await vi.advanceTimersByTimeAsync(REFRESH_INTERVAL_MS);
    expect(state.view().branchNotice).toBe("The shared project moved from main to outside. All shared threads use this branch.");
  });
});

describe("Git actions", () => {
  let permission: Permission;
  let agents: boolean;
  let operations: WorkspaceOperations;
  let locks: GitLocks;
  let state: GitWorkspaceState;
  let actions: GitActions;
  let toasts: string[];

  async function setUp(target: WatchTarget = shared, shown: WorkspaceSnapshot = snapshot()) {
    permission = "ask";
    agents = false;
    operations = new WorkspaceOperations();
    locks = new GitLocks();
    toasts = [];
    bridge.answer("git_workspace_snapshot", shown);
    state = makeState();
    actions = new GitActions({
      commands: {
        stage: (args) => call("git_workspace_stage", args),
        commit: (args) => call("git_workspace_commit", args),
        branch: (args) => call("git_workspace_branch", args),
      },
      state, operations, locks,
      permission: () => permission,
      agentsWorking: () => agents,
      toast: (text) => toasts.push(text),
    });
    state.watch(target);
    await flush();
  }

  const commitAnswer = { headOid: "b".repeat(40), branch: "main", stdout: "[main b] Update project files\n", stderr: "" };

  it("commits the trimmed message with the shown head and branch, and says so", async () => {
    await setUp();
    bridge.answer("git_workspace_commit", commitAnswer);
    expect(await actions.commit("commitStaged", "  Fix the cache\n\nLonger text  ")).toBe(true);
    expect(bridge.callsOf("git_workspace_commit")).toEqual([
      { cwd: ROOT, message: "Fix the cache\n\nLonger text", stagedOnly: true, expectedHeadOid: HEAD, expectedBranch: "main" },
    ]);
    expect(actions.output(ROOT).success).toBe("“Fix the cache” was saved to this repository.");
    expect(actions.output(ROOT).output).toBe("Using the existing staged changes.\n\n$ git commit -m Fix the cache\n\nLonger text\n[main b] Update project files\n[exit 0]");
    expect(toasts).toEqual(["Changes committed locally"]);
    expect(locks.anyHeld()).toBe(false);
    expect(operations.busy()).toBe(false);
  });

  it("stays busy after a commit until the tab shows the new HEAD, so the next commit expects it", async () => {
    await setUp();
    bridge.answer("git_workspace_commit", commitAnswer);
    const read = deferred<unknown>();
    bridge.answer("git_workspace_snapshot", () => read.promise);
    const committed = actions.commit("commitStaged", "one");
    await flush();
    expect(bridge.callsOf("git_workspace_commit")).toHaveLength(1);
    // The old snapshot is still shown while the read after the commit runs: no mutation yet.
    expect(state.view().busy).toBe(true);
    expect(state.view().snapshot?.headOid).toBe(HEAD);
    read.resolve(snapshot({ headOid: commitAnswer.headOid }));
    expect(await committed).toBe(true);
    expect(state.view().busy).toBe(false);
    bridge.answer("git_workspace_snapshot", snapshot({ headOid: commitAnswer.headOid }));
    await actions.commit("commit", "two");
    expect(bridge.callsOf("git_workspace_commit")[1]).toMatchObject({ expectedHeadOid: commitAnswer.headOid });
  });

  it("commits an empty message as \"Update project files\"", async () => {
    await setUp();
    bridge.answer("git_workspace_commit", commitAnswer);
    await actions.commit("commit", " \n ");
    expect(bridge.callsOf("git_workspace_commit")[0]).toMatchObject({ message: EMPTY_MESSAGE, stagedOnly: false });
    expect(state.view().notice).toBe("“Update project files” was saved to this repository.");
    expect(actions.output(ROOT).output.startsWith("$ git add --all\n[exit 0]\n\n$ git commit -m Update project files")).toBe(true);
  });

  it.each<[string, () => void, string]>([
    ["read-only comes first", () => { permission = "read-only"; operations.begin("checkpoint"); agents = true; }, READ_ONLY_GIT],
    ["a running workspace operation", () => { operations.begin("worktree"); agents = true; }, WAIT_WORKSPACE],
    ["an agent working in the folder", () => { agents = true; locks.take([ROOT]); }, WAIT_AGENTS],
    ["the folder's Git lock held elsewhere", () => void locks.take([ROOT]), WAIT_GIT],
  ])("refuses with the first guard that applies: %s", async (_name, arrange, sentence) => {
    await setUp();
    bridge.answer("git_workspace_commit", commitAnswer);
    arrange();
    expect(await actions.commit("commit", "x")).toBe(false);
    expect(state.view().error).toBe(sentence);
    expect(bridge.callsOf("git_workspace_commit")).toHaveLength(0);
  });

  it("refuses the second of two quick commits and commits once", async () => {
    await setUp();
    const answer = deferred<unknown>();
    bridge.answer("git_workspace_commit", () => answer.promise);
    const first = actions.commit("commit", "one");
    const second = await actions.commit("commit", "two");
    expect(second).toBe(false);
    expect(state.view().error).toBe(WAIT_WORKSPACE);
    answer.resolve(commitAnswer);
    expect(await first).toBe(true);
    expect(bridge.callsOf("git_workspace_commit").map((args) => args.message)).toEqual(["one"]);
    expect(state.view().notice).toBe("“one” was saved to this repository.");
  });

  it("checks the permission, the agents and the folder again before the command runs", async () => {
    await setUp();
    bridge.answer("git_workspace_commit", commitAnswer);
    const readOnly = actions.commit("commit", "x");
    permission = "read-only";
    expect(await readOnly).toBe(false);
    expect(state.view().error).toBe(READ_ONLY_GIT);

    permission = "ask";
    const agentsStarted = actions.commit("commit", "x");
    agents = true;
    expect(await agentsStarted).toBe(false);
    expect(state.view().error).toBe(WAIT_AGENTS);

    agents = false;
    const moved = actions.commit("commit", "x");
    state.watch({ cwd: "/work/else", projectPath: "/work/else", isolated: false });
    expect(await moved).toBe(false);
    expect(state.view().error).toBe("");
    expect(bridge.callsOf("git_workspace_commit")).toHaveLength(0);
    expect(locks.anyHeld()).toBe(false);
  });

  it("shows the core's refusal, names in run order, and releases everything", async () => {
    await setUp();
    bridge.failOnce("git_workspace_commit", "error: pathspec 'a\u202Etxt.exe' did not match any file(s) known to git");
    await actions.commit("commit", "x");
    expect(state.view().error).toBe("pathspec 'a<U+202E>txt.exe' did not match any file(s) known to git");
    bridge.fail("git_workspace_commit", "The repository changed since it was shown. Refresh and try again.");
    expect(await actions.commit("commit", "x")).toBe(false);
    expect(state.view().error).toBe("The repository changed since it was shown. Refresh and try again.");
    expect(actions.output(ROOT).success).toBe("");
    expect(locks.anyHeld() || operations.busy() || state.view().busy).toBe(false);
  });

  it("stages and unstages all changes or one path, with their output", async () => {
    await setUp();
    bridge.answer("git_workspace_stage", { stdout: "", stderr: "" });
    await actions.stageAll(false);
    expect(actions.output(ROOT).output).toBe("Staged all changes.");
    await actions.stageAll(true);
    expect(actions.output(ROOT).output).toBe("Unstaged all changes; working files were kept.");
    await actions.stagePath("evil\u202Etxt.exe", false);
    expect(actions.output(ROOT).output).toBe("Staged evil<U+202E>txt.exe");
    await actions.stagePath("a.txt", true);
    expect(bridge.callsOf("git_workspace_stage").map((args) => [args.path, args.unstage])).toEqual([
      [null, false], [null, true], ["evil\u202Etxt.exe", false], ["a.txt", true],
    ]);
    expect(bridge.callsOf("git_workspace_stage")[3]).toMatchObject({ expectedHeadOid: HEAD, expectedBranch: "main" });
  });

  it("refuses one path's staging below the repository root, after the read-only guard", async () => {
    await setUp({ cwd: `${ROOT}/sub`, projectPath: `${ROOT}/sub`, isolated: false }, snapshot({ isRoot: false }));
    bridge.answer("git_workspace_stage", { stdout: "", stderr: "" });
    permission = "read-only";
    await actions.stagePath("a.txt", false);
    expect(state.view().error).toBe(READ_ONLY_GIT);
    permission = "ask";
    await actions.stagePath("a.txt", false);
    expect(state.view().error).toBe(belowRoot(ROOT));
    expect(bridge.callsOf("git_workspace_stage")).toHaveLength(0);
  });

  it("creates and switches branches with the shown head and branch; an isolated thread keeps its branch", async () => {
    await setUp();
    bridge.answer("git_workspace_branch", (args: Record<string, unknown>) => snapshot({ branch: String(args.name) }));
    await actions.branch(" topic ", true);
    expect(bridge.callsOf("git_workspace_branch")[0]).toEqual({ cwd: ROOT, name: "topic", create: true, expectedHeadOid: HEAD, expectedBranch: "main" });
    expect(state.view().notice).toBe("Created local branch topic. All shared threads now use it.");
    expect(state.view().branchNotice).toBe("");
    await actions.branch("main", false);
    expect(state.view().notice).toBe("Switched to local branch main. All shared threads now use it.");

    await setUp({ cwd: "/work/tree", projectPath: ROOT, isolated: true });
    await actions.branch("main", false);
    expect(state.view().error).toBe(ISOLATED_BRANCH);

    await setUp(shared, snapshot({ headOid: null }));
    await actions.branch("topic", true);
    expect(state.view().error).toBe(NEEDS_NAMED_BRANCH);
    expect(bridge.callsOf("git_workspace_branch")).toHaveLength(2);
  });
});

describe("what the Git tab shows", () => {
  it.each<[string, Partial<WorkspaceSnapshot>, string, SyncState]>([
    ["a change", { changedFiles: 1 }, "", "dirty"],
    ["a read error", {}, "Git read operation timed out", "dirty"],
    ["a detached checkout", { branch: null }, "", "detached"],
    ["no commit yet", { headOid: null }, "", "synced"],
    ["nothing tracked", {}, "", "push"],
    ["an upstream elsewhere than origin", { upstream: "fork/main", upstreamRemote: "fork", ahead: 0 }, "", "push-unknown"],
    ["an unknown ahead count", { upstream: "origin/main", upstreamRemote: "origin", ahead: null }, "", "push-unknown"],
    ["commits ahead", { upstream: "origin/main", upstreamRemote: "origin", ahead: 2 }, "", "push"],
    ["even with origin", { upstream: "origin/main", upstreamRemote: "origin", ahead: 0, behind: 3 }, "", "synced"],
  ])("sync state with %s", (_name, patch, readError, expected) => {
    expect(syncState(snapshot(patch), readError)).toBe(expected);
  });

  it("disables mutations read-only, below the root, without a repository, and while Git works, in that order", () => {
    const below = snapshot({ isRoot: false });
    expect(mutationBlocked({ permission: "read-only", snapshot: below, readError: "", working: true })).toBe(READ_ONLY_GIT);
    expect(mutationBlocked({ permission: "ask", snapshot: below, readError: "", working: true })).toBe(belowRoot(ROOT));
    expect(mutationBlocked({ permission: "full", snapshot: null, readError: "fatal: not a git repository", working: true })).toBe("Initialize Git for this project before changing it.");
    expect(mutationBlocked({ permission: "full", snapshot: snapshot(), readError: "", working: true })).toBe(WAIT_GIT);
    expect(mutationBlocked({ permission: "full", snapshot: snapshot(), readError: "", working: false })).toBeNull();
  });

  it("disables a branch checked out in another worktree with its reason, shown in run order", () => {
    const choices = branchChoices(snapshot({
      branches: [
        { name: "feature", current: false, worktreePath: "/work/feature-tree" },
        { name: "main", current: true, worktreePath: ROOT },
        { name: "ni\u202Egol", current: false, worktreePath: null },
      ],
    }));
    expect(choices).toEqual([
      { name: "feature", label: "feature", disabledReason: "feature is checked out in /work/feature-tree. Two checkouts cannot share one branch." },
      { name: "ni\u202Egol", label: "ni<U+202E>gol", disabledReason: null },
    ]);
  });

  it("knows a row whose shown name is not its exact name", () => {
    expect(exactName("a b.txt", btoa("a b.txt"))).toBe(true);
    expect(exactName("caf\uFFFD", btoa("caf\xE9"))).toBe(false);
    expect(exactName("é", btoa("\xC3\xA9"))).toBe(true);
  });
});

describe("commit drafts", () => {
  it("keeps one draft per folder and clears it only when the committed text is still the draft", () => {
    const drafts = new CommitDrafts();
    drafts.set("/work/a/", "First");
    drafts.set("/work/b", "Second");
    expect(drafts.get("/work/a")).toEqual({ message: "First", edited: true });
    drafts.committed("/work/a", "First");
    expect(drafts.get("/work/a").message).toBe("");
    drafts.committed("/work/b", "Something typed before the edit");
    expect(drafts.get("/work/b").message).toBe("Second");
  });

  it("shows a rename's two names in run order", () => {
    expect(rowLabel({ path: "new\u2067name", originalPath: "old" })).toBe("old → new<U+2067>name");
  });
});
