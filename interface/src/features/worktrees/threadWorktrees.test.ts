import { describe, expect, it } from "vitest";
import { FolderQueue } from "../checkpoints/folderQueue";
import { ProjectCheckpoints } from "../checkpoints/projectCheckpoints";
import { READ_ONLY, ThreadWorktrees, WORKTREES_KEY, branchProblem, readWorktreeState, readWorktrees, removalQuestion } from "./threadWorktrees";

const PROJECT = "/home/user/project";
const WORKTREE = "/data/worktrees/project-1";

function harness(options: { answers?: Record<string, (args: Record<string, unknown>) => unknown>; permission?: string; confirm?: boolean; stored?: unknown } = {}) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const stored = new Map<string, unknown>([[WORKTREES_KEY, options.stored ?? {}]]);
  const errors: Array<string | null> = [];
  const statuses: string[] = [];
  const questions: string[] = [];
  let counter = 0;
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    worktree_create: () => ({ path: WORKTREE, branch: "tavrin/add-a-line", baseCommit: "base", gitDir: "/repo/.git/worktrees/project-1" }),
    worktree_remove: () => ({ folderRemoved: true, branchDeleted: true, retainedBranch: null, retainedBranchOid: null, branchDeleteError: null }),
    worktree_status: () => ({ exists: true, headOid: "h", changedFiles: 1, untrackedFiles: 0, ignoredFileCount: 0, ahead: 0, behind: 0, clean: false }),
    worktree_apply_to_source: () => ({ changedFiles: 1, additions: 1, deletions: 0, isolatedTree: "tree-1" }),
    checkpoint_create: () => ({ commit: "before" }),
    checkpoint_complete: () => ({ snapshot: { commit: "after" }, changedFiles: 0, additions: 0, deletions: 0 }),
    checkpoint_delete: () => null,
    ...options.answers,
  };
  const call = async (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    const answer = answers[command];
    if (!answer) throw new Error(`unexpected ${command}`);
    return answer(args);
  };
  const storage = { read: <T,>(key: string, fallback: T) => (stored.has(key) ? stored.get(key) as T : fallback), write: (key: string, value: unknown) => stored.set(key, JSON.parse(JSON.stringify(value))) };
  const queue = new FolderQueue({ begin: () => () => undefined });
  const common = { call, storage, queue, now: () => 1000, confirm: (question: string) => (questions.push(question), options.confirm ?? true), setError: (text: string | null) => errors.push(text), setStatus: (text: string) => statuses.push(text) };
  const checkpoints = new ProjectCheckpoints({
    ...common, uuid: () => `id-${++counter}`, setTimer: () => 0, clearTimer: () => undefined, activity: () => undefined, tasksActiveIn: () => false,
  });
  const worktrees = new ThreadWorktrees({ ...common, checkpoints, permission: () => options.permission ?? "ask", tasksActiveIn: () => false, threadLabel: () => "add a line" });
  return { worktrees, checkpoints, calls, stored, errors, statuses, questions };
}

async function isolatedThread(h: ReturnType<typeof harness>) {
  const path = await h.worktrees.create(PROJECT, "add a line");
  h.worktrees.adopt("t1", "p1", path);
  return path;
}

describe("the removal question", () => {
  const state = (fields: Partial<ReturnType<typeof readWorktreeState>>) => ({ ...readWorktreeState({ exists: true, clean: true }), ...fields });
  it.each<[string, Partial<ReturnType<typeof readWorktreeState>>, string | null]>([
    ["one unmerged commit", { ahead: 1, clean: true }, "It has 1 unmerged commit. They will be deleted"],
    ["changed and untracked files", { changedFiles: 2, untrackedFiles: 1, clean: false }, "It has 3 changed or untracked files. They will be deleted"],
    ["ignored files", { ignoredFileCount: 4 }, "It has 4 ignored files. They will be deleted"],
    ["all three", { changedFiles: 1, ahead: 2, ignoredFileCount: 1 }, "It has 1 changed or untracked file, 2 unmerged commits, 1 ignored file."],
    ["nothing to lose", {}, null],
  ])("names %s and forces only then", (_name, fields, named) => {
    const asked = removalQuestion("tavrin/x", state(fields), false);
    if (named) expect(asked.question).toContain(named);
    else expect(asked.question).toContain("The project, its GitHub repository and this conversation remain.");
    expect(asked.force).toBe(named !== null);
  });

  it.each([
    [{ branchDeleteError: "locked", retainedBranch: "tavrin/x" }, "The worktree folder was removed. Branch tavrin/x was kept: locked"],
    [{ branchDeleteError: "pack failed", branchDeleted: true }, "The worktree folder was removed. Branch tavrin/x was deleted, but cleanup is incomplete: pack failed"],
    [{ branchDeleteError: "unknown" }, "The worktree folder was removed. The state of branch tavrin/x could not be verified. Inspect the branch before retrying cleanup: unknown"],
    [{ branchDeleteError: null }, null],
  ])("reads a branch problem %#", (answer, sentence) => {
    expect(branchProblem("tavrin/x", answer)).toBe(sentence);
  });
});

describe("the worktree of an isolated thread", () => {
  it("is made for the start, taken by the new thread as active, and runs the thread there", async () => {
    const h = harness();
    await isolatedThread(h);
    expect(h.worktrees.record("t1")).toMatchObject({ status: "active", path: WORKTREE, projectPath: PROJECT, branch: "tavrin/add-a-line", baseCommit: "base" });
    expect(h.worktrees.worktreePath("t1")).toBe(WORKTREE);
    expect(h.worktrees.deleteRefusal("t1")).toBe("Remove “tavrin/add-a-line” from the Worktrees workspace tab before permanently deleting this thread.");
    expect(h.worktrees.projectRemovalRefusal("p1", PROJECT)).toBe("Remove the 1 isolated worktree in this project from the Worktrees workspace tab before removing the project from Tavrin Zedi.");
  });

  it("names its shared Git folder from its making until its removal, and none for other folders", async () => {
    const h = harness();
    const path = await h.worktrees.create(PROJECT, "add a line");
    expect(h.worktrees.gitFolder(path)).toBe("/repo/.git/worktrees/project-1");
    h.worktrees.adopt("t1", "p1", path);
    expect(h.worktrees.gitFolder(`${WORKTREE}/`)).toBe("/repo/.git/worktrees/project-1");
    expect(h.worktrees.gitFolder(PROJECT)).toBeNull();
    expect(await h.worktrees.remove("t1")).toBe(true);
    expect(h.worktrees.gitFolder(WORKTREE)).toBeNull();
  });

  it("is removed with its branch when the start fails", async () => {
    const h = harness();
    const path = await isolatedThread(h);
    await h.worktrees.discard(path);
    expect(h.calls.at(-1)).toEqual({ command: "worktree_remove", args: { threadId: "t1", projectPath: PROJECT, worktreePath: WORKTREE, branch: "tavrin/add-a-line", force: true, deleteBranch: true } });
    expect(h.worktrees.record("t1")).toBeUndefined();
  });

  it("is marked missing when its folder is gone", async () => {
    const h = harness({ answers: { worktree_status: () => ({ exists: false }) } });
    await isolatedThread(h);
    await h.worktrees.refreshStatus("t1");
    expect(h.worktrees.record("t1")!.status).toBe("missing");
    expect(h.worktrees.worktreePath("t1")).toBeNull();
  });

  it("reads stored records into a map, keeping a \"__proto__\" thread id", () => {
    const read = readWorktrees(JSON.parse(`{"__proto__": {"projectPath": "${PROJECT}", "path": "${WORKTREE}", "branch": "b", "status": "active"}, "bad": {"status": "active"}}`));
    expect([...read.keys()]).toEqual(["__proto__"]);
  });
});

describe("worktree actions", () => {
  it("copies the changes behind a safety copy of the project and records them as applied", async () => {
    const h = harness();
    await isolatedThread(h);
    expect(await h.worktrees.apply("t1")).toBe(true);
    expect(h.questions[0]).toMatch(/^Apply all changes from “tavrin\/add-a-line” to the shared project\?/);
    const safety = h.checkpoints.list().find((checkpoint) => checkpoint.status === "safety")!;
    expect(safety).toMatchObject({ label: "Safety copy before applying tavrin/add-a-line", workspacePath: PROJECT, worktreeThreadId: "t1", worktreeBaseline: "base" });
    expect(h.calls.find((call) => call.command === "worktree_apply_to_source")!.args).toEqual({ threadId: "t1", projectPath: PROJECT, worktreePath: WORKTREE, baseCommit: "base", safetyId: safety.id });
    expect(h.worktrees.record("t1")).toMatchObject({ status: "applied", appliedTree: "tree-1", lastAppliedAt: 1000 });
    expect(h.statuses).toContain("Isolated changes applied to project");
  });

  it("says the safety copy remains when the copy fails", async () => {
    const h = harness({ answers: { worktree_apply_to_source: () => { throw "patch does not apply"; } } });
    await isolatedThread(h);
    await h.worktrees.apply("t1");
    expect(h.errors).toEqual(["Could not apply the isolated changes: patch does not apply. The shared-project safety checkpoint remains available."]);
  });

  it("refuses every change in read-only permission", async () => {
    const h = harness({ permission: "read-only" });
    await isolatedThread(h);
    expect(await h.worktrees.apply("t1")).toBe(false);
    expect(await h.worktrees.remove("t1")).toBe(false);
    expect(h.errors).toEqual([READ_ONLY, READ_ONLY]);
  });

  it("removes with force when something would be lost, retires the worktree's checkpoints, and keeps the record until the thread continues shared", async () => {
    const h = harness();
    await isolatedThread(h);
    await h.checkpoints.createCheckpoint("t1", WORKTREE);
    expect(await h.worktrees.remove("t1")).toBe(true);
    expect(h.questions[0]).toContain("1 changed or untracked file");
    expect(h.calls.find((call) => call.command === "worktree_remove")!.args).toMatchObject({ force: true, deleteBranch: true });
    expect(h.checkpoints.inFolder(WORKTREE)[0]).toMatchObject({ status: "failed", error: "The isolated worktree was removed; this historical checkpoint is no longer restorable." });
    expect(h.worktrees.record("t1")!.status).toBe("removed");
    expect(h.statuses).toContain("Isolated worktree removed");
    expect(await h.worktrees.continueShared("t1")).toBe(true);
    expect(h.worktrees.record("t1")).toBeUndefined();
    expect(h.statuses).toContain("Thread now uses shared project");
  });
});
