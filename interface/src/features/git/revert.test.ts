import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call } from "../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { GitActions, READ_ONLY_GIT, WAIT_AGENTS, belowRoot, type Permission } from "./actions";
import { GitLocks, WorkspaceOperations } from "./operations";
import { REVERTED_ALL, revertAllQuestion, revertQuestion } from "./revert";
import {
  CommitSuggestions, MOST_SUGGESTION_FOLDERS, MOVED_ON, NEEDS_ACTIVE_TURN, NO_STAGED_SUGGESTION, QUEUED_NOTE, SUGGESTION_LIMIT,
  UNCONFIRMED, UPDATING, CHECKOUT_CHANGED, MOST_SUGGESTION_CHECKS, commitWithSuggestion, cutSuggestion, type SuggestionContext, commitMessageTools, OUTSIDE_CHECKOUT, CONTEXT_MOVED,
} from "./suggestions";
import { CommitDrafts } from "./tab";
import type { WorkspaceSnapshot } from "./types";
import { GitWorkspaceState } from "./workspaceState";

const ROOT = "/work/project";
const HEAD = "a".repeat(40);

function snapshot(patch: Partial<WorkspaceSnapshot> = {}): WorkspaceSnapshot {
  return {
    branch: "main", headOid: HEAD, upstream: null, upstreamRemote: null, ahead: null, behind: null,
    branches: [{ name: "main", current: true, worktreePath: ROOT }], stagedFiles: 0, unstagedFiles: 0, changedFiles: 1,
    stagedPaths: [], rootPath: ROOT, isRoot: true, changes: null, changesError: null, ...patch,
  };
}

const flush = async () => {
  for (let i = 0; i < 8; i++) await Promise.resolve();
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

function makeState() {
  return new GitWorkspaceState({
    snapshot: (cwd) => call("git_workspace_snapshot", { cwd }),
    setInterval: (run, ms) => setInterval(run, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    page: { visible: () => true, onFocus: () => () => undefined },
  });
}

describe("the revert questions", () => {
  it("names one path, its restored path and the preserved rename destination with their pronouns", () => {
    expect(revertQuestion({ paths: ["a.txt"], restorePaths: ["a.txt"], preservedPaths: [] })).toBe(
      "Revert changes to \"a.txt\"?\n\nThis restores the committed content of \"a.txt\" and discards its staged and working edits. "
      + "New edits made while this confirmation is open will cause the operation to be refused.",
    );
    expect(revertQuestion({ paths: ["b.txt", "c.txt"], restorePaths: ["b.txt"], preservedPaths: ["c.txt"] })).toBe(
      "Revert changes to \"b.txt\" and \"c.txt\"?\n\nThis restores the committed content of \"b.txt\" and discards its staged and working edits. "
      + "\"c.txt\" will be unstaged and kept as a new untracked file with its current contents. "
      + "New edits made while this confirmation is open will cause the operation to be refused.",
    );
    expect(revertQuestion({ paths: ["x", "y", "z"], restorePaths: ["x", "y"], preservedPaths: ["y", "z"] })).toContain(
      "\"x\" and \"y\" and discards their staged and working edits. \"y\" and \"z\" will be unstaged and kept as new untracked files with their current contents.",
    );
  });

  it("shows direction controls in paths by their code, inside JSON quotes", () => {
    expect(revertQuestion({ paths: ["evil\u202Etxt.exe"], restorePaths: ["evil\u202Etxt.exe"], preservedPaths: [] }))
      .toContain("\"evil<U+202E>txt.exe\"?");
    expect(revertQuestion({ paths: ["say \"hi\".txt"], restorePaths: ["say \"hi\".txt"], preservedPaths: [] }))
      .toContain("\"say \\\"hi\\\".txt\"");
  });

  it("counts the restored and kept paths of Revert all, one and several", () => {
    expect(revertAllQuestion({ restorePaths: ["a"], preservedPaths: ["n"] })).toBe(
      "Restore 1 committed file path and unstage all changes? 1 added, untracked, or renamed destination path will be kept as new files. "
      + "If anything changes while this confirmation is open, nothing will be reverted.",
    );
    expect(revertAllQuestion({ restorePaths: ["a", "b"], preservedPaths: [] })).toBe(
      "Restore 2 committed file paths and unstage all changes? 0 added, untracked, or renamed destination paths will be kept as new files. "
      + "If anything changes while this confirmation is open, nothing will be reverted.",
    );
  });
});

describe("the revert actions", () => {
  let permission: Permission;
  let agents: boolean;
  let locks: GitLocks;
  let operations: WorkspaceOperations;
  let state: GitWorkspaceState;
  let actions: GitActions;
  let questions: string[];
  let answer: boolean;
  let onQuestion: () => void;

  async function setUp(shown: WorkspaceSnapshot = snapshot()) {
    permission = "ask";
    agents = false;
    locks = new GitLocks();
    operations = new WorkspaceOperations();
    questions = [];
    answer = true;
    onQuestion = () => undefined;
    bridge.answer("git_workspace_snapshot", shown);
    state = makeState();
    actions = new GitActions({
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
      confirm: (question) => {
        questions.push(question);
        onQuestion();
        return answer;
      },
      state, operations, locks,
      permission: () => permission,
      agentsWorking: () => agents,
    });
    state.watch({ cwd: ROOT, projectPath: ROOT, isolated: false });
    await flush();
  }

  const preview = { token: "t-1", paths: ["notes.txt"], restorePaths: ["notes.txt"], preservedPaths: [], headOid: HEAD, branch: "main" };

  it("asks with the preview's lists, then reverts with its token and shows the output", async () => {
    await setUp();
    bridge.answer("git_workspace_revert_preview", preview);
    bridge.answer("git_workspace_revert", { stdout: "", stderr: "" });
    await actions.revertPath("notes.txt");
    expect(questions).toEqual([revertQuestion(preview)]);
    expect(bridge.callsOf("git_workspace_revert")).toEqual([{ cwd: ROOT, path: "notes.txt", expectedToken: "t-1" }]);
    expect(actions.output(ROOT).output).toBe("Reverted notes.txt");
    expect(locks.anyHeld() || operations.busy()).toBe(false);
  });

  it("reverts nothing when the user says no, or when the guards fail after the question", async () => {
    await setUp();
    bridge.answer("git_workspace_revert_preview", preview);
    bridge.answer("git_workspace_revert_all_preview", { ...preview, paths: undefined });
    answer = false;
    await actions.revertPath("notes.txt");
    await actions.revertAll();
    answer = true;
    onQuestion = () => (permission = "read-only");
    await actions.revertPath("notes.txt");
    expect(state.view().error).toBe(READ_ONLY_GIT);
    permission = "ask";
    onQuestion = () => (agents = true);
    await actions.revertAll();
    expect(state.view().error).toBe(WAIT_AGENTS);
    expect(bridge.callsOf("git_workspace_revert")).toHaveLength(0);
    expect(bridge.callsOf("git_workspace_revert_all")).toHaveLength(0);
    expect(locks.anyHeld()).toBe(false);
  });

  it("shows the core's refusal in the output and the error line", async () => {
    await setUp();
    const moved = "The repository or file changed during confirmation. Nothing was reverted; refresh and confirm again.";
    bridge.answer("git_workspace_revert_preview", preview);
    bridge.fail("git_workspace_revert", moved);
    expect(await actions.revertPath("notes.txt")).toBe(false);
    expect(state.view().error).toBe(moved);
    expect(actions.output(ROOT).output).toBe(moved);
  });

  it("reverts all with the counts asked and the preview's token", async () => {
    await setUp();
    bridge.answer("git_workspace_revert_all_preview", { token: "all-1", restorePaths: ["a.txt", "b.txt"], preservedPaths: ["new.txt"], headOid: HEAD, branch: null });
    bridge.answer("git_workspace_revert_all", { stdout: "", stderr: "" });
    await actions.revertAll();
    expect(questions).toEqual([revertAllQuestion({ restorePaths: ["a.txt", "b.txt"], preservedPaths: ["new.txt"] })]);
    expect(bridge.callsOf("git_workspace_revert_all")).toEqual([{ cwd: ROOT, expectedToken: "all-1" }]);
    expect(actions.output(ROOT).output).toBe(REVERTED_ALL);
  });

  it("refuses one path's revert below the repository root", async () => {
    await setUp(snapshot({ isRoot: false, rootPath: "/work" }));
    await actions.revertPath("a.txt");
    expect(state.view().error).toBe(belowRoot("/work"));
    expect(bridge.callsOf("git_workspace_revert_preview")).toHaveLength(0);
  });
});

const context = (patch: Partial<SuggestionContext> = {}): SuggestionContext => ({
  rootPath: ROOT, headOid: HEAD, branch: "main", token: "t", stagedToken: "s", changesToken: "c", ...patch,
});

describe("commit-message suggestions", () => {
  it("publishes a draft after its turn completed while the token still matches", async () => {
    let read = context();
    const suggestions = new CommitSuggestions(async () => read);
    expect(() => suggestions.draft({ cwd: ROOT, threadId: "th", turnId: null, context: context(), message: "x" })).toThrow(NEEDS_ACTIVE_TURN);
    expect(suggestions.draft({ cwd: ROOT, threadId: "th", turnId: "turn-1", context: context(), message: "Fix it" })).toEqual({ queued: true, note: QUEUED_NOTE });
    expect(suggestions.offered(ROOT, snapshot())).toBeNull();
    await suggestions.turnEnded("th", "turn-1", "completed");
    expect(suggestions.offered(ROOT, snapshot())?.message).toBe("Fix it");
    // Offered only on the head and branch it was written for.
    expect(suggestions.offered(ROOT, snapshot({ branch: "other" }))).toBeNull();
    expect(suggestions.offered(ROOT, snapshot({ headOid: "b".repeat(40) }))).toBeNull();

    // A changed token, a failed turn and a read that fails publish nothing.
    read = context({ token: "moved" });
    suggestions.draft({ cwd: ROOT, threadId: "th", turnId: "turn-2", context: context(), message: "Second" });
    await suggestions.turnEnded("th", "turn-2", "completed");
    suggestions.draft({ cwd: ROOT, threadId: "th", turnId: "turn-3", context: context({ token: "moved" }), message: "Third" });
    await suggestions.turnEnded("th", "turn-3", "failed");
    expect(suggestions.offered(ROOT, snapshot())?.message).toBe("Fix it");
  });

  it("drops a draft replaced by a newer one of the same folder and thread, and one older than the published", async () => {
    const gate: Array<() => void> = [];
    const suggestions = new CommitSuggestions(() => new Promise((resolve) => gate.push(() => resolve(context()))));
    suggestions.draft({ cwd: ROOT, threadId: "th", turnId: "t1", context: context(), message: "old" });
    suggestions.draft({ cwd: ROOT, threadId: "th", turnId: "t1", context: context(), message: "new" });
    const ended = suggestions.turnEnded("th", "t1", "completed");
    gate.shift()?.();
    await ended;
    expect(suggestions.offered(ROOT, snapshot())?.message).toBe("new");

    // Two threads: the older draft's read answers after the newer one was published.
    suggestions.draft({ cwd: ROOT, threadId: "a", turnId: "ta", context: context(), message: "from a" });
    suggestions.draft({ cwd: ROOT, threadId: "b", turnId: "tb", context: context(), message: "from b" });
    const endA = suggestions.turnEnded("a", "ta", "completed");
    const endB = suggestions.turnEnded("b", "tb", "completed");
    gate[1]();
    await endB;
    gate[0]();
    await endA;
    expect(suggestions.offered(ROOT, snapshot())?.message).toBe("from b");
  });

  it("keeps at most 100 folders, the oldest dropped first, and a commit drops the folder's suggestion and waiting drafts", async () => {
    const suggestions = new CommitSuggestions(async () => context());
    for (let i = 0; i <= MOST_SUGGESTION_FOLDERS; i++) {
      suggestions.draft({ cwd: `/f/${i}`, threadId: "th", turnId: `t${i}`, context: context(), message: `m${i}` });
      await suggestions.turnEnded("th", `t${i}`, "completed");
    }
    expect(suggestions.folders()).toHaveLength(MOST_SUGGESTION_FOLDERS);
    expect(suggestions.folders()[0]).toBe("/f/1");
    suggestions.draft({ cwd: "/f/5", threadId: "th", turnId: "late", context: context(), message: "late" });
    suggestions.committed("/f/5");
    await suggestions.turnEnded("th", "late", "completed");
    expect(suggestions.offered("/f/5", snapshot())).toBeNull();
  });

  it("cuts a draft at 8,000 characters without splitting one", () => {
    const text = "a".repeat(SUGGESTION_LIMIT - 1) + "😀😀";
    expect(Array.from(cutSuggestion(text))).toHaveLength(SUGGESTION_LIMIT);
    expect(cutSuggestion(text).endsWith("😀")).toBe(true);
  });

  it("fills an unedited draft only, and replaces it when the suggestion or its token changes", () => {
    const drafts = new CommitDrafts();
    const first = { id: "s1", message: "First", context: { token: "t1" } };
    expect(drafts.offer(ROOT, first)).toBe(true);
    expect(drafts.get(ROOT)).toMatchObject({ message: "First", edited: false, suggestionId: "s1" });
    expect(drafts.offer(ROOT, first)).toBe(false);
    expect(drafts.offer(ROOT, { ...first, message: "Again", context: { token: "t2" } })).toBe(true);
    drafts.set(ROOT, "Mine");
    expect(drafts.offer(ROOT, { id: "s2", message: "Second", context: { token: "t3" } })).toBe(false);
    expect(drafts.get(ROOT)).toMatchObject({ message: "Mine", edited: true });
  });
});

describe("the bridge's commit-message tools", () => {
  const TOKEN = "a".repeat(64);
  function tools(options: { folder?: string | null; turn?: string | null; read?: () => SuggestionContext } = {}) {
    const suggestions = new CommitSuggestions(async () => (options.read ?? (() => context({ token: TOKEN })))());
    const handlers = commitMessageTools({
      suggestions,
      executionFolder: () => (options.folder === undefined ? ROOT : options.folder),
      activeTurn: () => (options.turn === undefined ? "turn-1" : options.turn),
    });
    return { suggestions, handlers };
  }
  const set = (args: Record<string, unknown>, scope: string | null = ROOT) => ({ terminalScope: scope, arguments: args });

  it("answer the checkout's context, and store a draft that is offered once the turn completed", async () => {
    const { suggestions, handlers } = tools();
    expect(await handlers.get_commit_message_context({ terminalScope: ROOT }, "th")).toMatchObject({ token: TOKEN, rootPath: ROOT });
    expect(await handlers.set_commit_message(set({ message: "Add the atlas", stagedMessage: "Stage it", token: TOKEN.toUpperCase() }), "th")).toEqual({ queued: true, note: QUEUED_NOTE });
    await suggestions.turnEnded("th", "turn-1", "completed");
    expect(suggestions.offered(ROOT, snapshot())).toMatchObject({ message: "Add the atlas", stagedMessage: "Stage it" });
  });

  it.each<[string, Parameters<typeof tools>[0], ReturnType<typeof set>, string]>([
    ["a thread that moved to another checkout", { folder: "/elsewhere" }, set({ message: "m", token: "a".repeat(64) }), OUTSIDE_CHECKOUT],
    ["a registration without a checkout", {}, set({ message: "m", token: "a".repeat(64) }, null), OUTSIDE_CHECKOUT],
    ["no turn starting or running", { turn: null }, set({ message: "m", token: "a".repeat(64) }), NEEDS_ACTIVE_TURN],
    ["changes that moved since the context was read", { read: () => context({ token: "b".repeat(64) }) }, set({ message: "m", token: "a".repeat(64) }), CONTEXT_MOVED],
  ])("refuse %s", async (_name, options, request, error) => {
    const { suggestions, handlers } = tools(options);
    await expect(handlers.set_commit_message(request, "th")).rejects.toBe(error);
    await suggestions.turnEnded("th", "turn-1", "completed");
    expect(suggestions.folders()).toEqual([]);
  });
});

describe("committing an unedited suggestion", () => {
  async function arrange(read: () => Promise<unknown>, suggestion: { message: string; stagedMessage?: string } = { message: "Fix it" }) {
    let shown: WorkspaceSnapshot | null = snapshot();
    let target = ROOT;
    // What the tab's reads still in flight will show once they land.
    let landing: (() => void) | null = null;
    const errors: string[] = [];
    const commits: Array<[string, string]> = [];
    const published = new CommitSuggestions(async () => context());
    published.draft({ cwd: ROOT, threadId: "th", turnId: "t", context: context(), ...suggestion });
    await published.turnEnded("th", "t", "completed");
    const drafts = new CommitDrafts();
    const offered = published.offered(ROOT, shown);
    if (offered) drafts.offer(ROOT, offered);
    const run = (kind: "commit" | "commitStaged", message = drafts.get(ROOT).message) => commitWithSuggestion({
      kind, cwd: ROOT, message,
      state: {
        view: () => ({ snapshot: shown }),
        target: () => ({ cwd: target }),
        setOperation: (patch) => patch.error && errors.push(patch.error),
        settled: async () => {
          landing?.();
          landing = null;
        },
      },
      drafts,
      suggestions: Object.assign(published, { context: read }),
      actions: { commit: async (k, text) => { commits.push([k, text]); return true; } },
    });
    return {
      run, errors, commits, drafts, published,
      move: (patch: Partial<WorkspaceSnapshot>) => (shown = snapshot(patch)),
      // The watched folder is read anew: no snapshot until the read lands with `after`.
      reread: (after: Partial<WorkspaceSnapshot> = {}) => {
        shown = null;
        landing = () => (shown = snapshot(after));
      },
      retarget: (cwd: string) => (target = cwd),
    };
  }

  it("commits when the token still matches, and drops the folder's suggestion", async () => {
    const { run, commits, published } = await arrange(async () => context());
    expect(await run("commit")).toBe(true);
    expect(commits).toEqual([["commit", "Fix it"]]);
    expect(published.offered(ROOT, snapshot())).toBeNull();
  });

  it.each<[string, () => Promise<unknown>, "commit" | "commitStaged", { message: string; stagedMessage?: string }, string | null, string]>([
    ["all changes moved on", async () => context({ changesToken: "other" }), "commit", { message: "Fix it" }, null, MOVED_ON],
    ["staged changes moved on", async () => context({ stagedToken: "other" }), "commitStaged", { message: "Fix it", stagedMessage: "Staged" }, null, MOVED_ON],
    ["the draft differs from the suggestion", async () => context(), "commit", { message: "Fix it" }, "Fix it?", UPDATING],
    ["no staged suggestion", async () => context(), "commitStaged", { message: "Fix it" }, null, NO_STAGED_SUGGESTION],
    ["the re-read fails", async () => { throw new Error("git failed"); }, "commit", { message: "Fix it" }, null, UNCONFIRMED],
  ])("refuses when %s and commits nothing", async (_name, read, kind, suggestion, message, sentence) => {
    const { run, errors, commits } = await arrange(read, suggestion);
    expect(await run(kind, message ?? undefined)).toBe(false);
    expect(errors).toEqual([sentence]);
    expect(commits).toEqual([]);
  });

  it("commits the staged suggestion for staged changes", async () => {
    const { run, commits } = await arrange(async () => context(), { message: "Fix it", stagedMessage: "Stage part" });
    await run("commitStaged");
    expect(commits).toEqual([["commitStaged", "Stage part"]]);
  });

  it("goes ahead once a read of the checkout that started during the re-read has landed on the same head", async () => {
    let during = () => undefined as unknown;
    const read = vi.fn(async () => {
      during();
      during = () => undefined;
      return context();
    });
    const { run, errors, commits, reread } = await arrange(read);
    during = () => reread();
    expect(await run("commit")).toBe(true);
    expect(errors).toEqual([]);
    expect(commits).toEqual([["commit", "Fix it"]]);
    // The tokens are read again for the settled checkout.
    expect(read).toHaveBeenCalledTimes(2);
  });

  it.each<[string, (arranged: Awaited<ReturnType<typeof arrange>>) => void]>([
    ["the head moved", ({ move }) => move({ headOid: "c".repeat(40) })],
    ["the head moved in a read that landed after it", ({ reread }) => reread({ headOid: "c".repeat(40) })],
    ["the draft was edited", ({ drafts }) => drafts.set(ROOT, "Fix it, mine")],
    ["another folder is shown", ({ retarget }) => retarget("/work/other")],
  ])("says why nothing was committed when %s during the re-read", async (_name, change) => {
    let during = () => undefined as unknown;
    const arranged = await arrange(async () => {
      during();
      return context({ changesToken: "other" });
    });
    during = () => change(arranged);
    expect(await arranged.run("commit")).toBe(false);
    expect(arranged.errors).toEqual([CHECKOUT_CHANGED]);
    expect(arranged.commits).toEqual([]);
  });

  it("says why when the checkout keeps changing through every check", async () => {
    let head = 0;
    const arranged = await arrange(async () => {
      arranged.reread();
      head += 1;
      return context();
    });
    expect(await arranged.run("commit")).toBe(false);
    expect(arranged.errors).toEqual([CHECKOUT_CHANGED]);
    expect(arranged.commits).toEqual([]);
    expect(head).toBe(MOST_SUGGESTION_CHECKS);
  });

  it("commits an edited draft as written, without a re-read", async () => {
    const read = vi.fn(async () => context({ changesToken: "other" }));
    const { run, commits, drafts } = await arrange(read);
    drafts.set(ROOT, "My own words");
    await run("commit", "My own words");
    expect(commits).toEqual([["commit", "My own words"]]);
    expect(read).not.toHaveBeenCalled();
  });
});
