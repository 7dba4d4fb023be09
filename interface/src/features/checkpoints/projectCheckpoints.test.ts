import { describe, expect, it } from "vitest";
import { FolderQueue } from "./folderQueue";
import {
  CLOSED_BEFORE_SNAPSHOT, ProjectCheckpoints, RESTORE_NOT_RESTORABLE, RESTORE_PULL_REQUEST, RESTORE_TASKS, RESTORE_TASK_STARTED, type CheckpointDeps,
} from "./projectCheckpoints";
import { CHECKPOINTS_KEY, HEADS_KEY, readCheckpoints, runLabel, type Checkpoint } from "./records";

const DAY = 24 * 60 * 60 * 1000;
const NOW = 1_800_000_000_000;
const PROJECT = "/home/user/project";

type Answer = (args: Record<string, unknown>) => unknown;

/** The checkpoint commands answered in memory, the page's storage, a clock and timers fired by hand. */
function harness(options: { answers?: Record<string, Answer>; stored?: Record<string, unknown>; tasksActive?: () => boolean; pullRequestBusy?: () => boolean; confirm?: () => boolean } = {}) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const stored = new Map<string, unknown>(Object.entries(options.stored ?? {}));
  const errors: Array<string | null> = [];
  const statuses: string[] = [];
  const activities: Array<{ threadId: string; title: string; detail: string }> = [];
  const timers: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  const marks: string[] = [];
  let counter = 0;
  const questions: string[] = [];
  const answers: Record<string, Answer> = {
    checkpoint_create: () => ({ commit: `before-${counter}`, repoRoot: PROJECT, fileCount: 3, branch: "main", head: "abc" }),
    checkpoint_complete: () => ({ snapshot: { commit: `after-${counter}`, repoRoot: PROJECT, fileCount: 3, branch: "main", head: "abc" }, changedFiles: 1, additions: 1, deletions: 0 }),
    checkpoint_restore: () => ({ commit: "x" }),
    checkpoint_delete: () => null,
    checkpoint_diff: () => "+agent line",
    ...options.answers,
  };
  const deps: CheckpointDeps = {
    call: async (command, args) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return answer(args);
    },
    storage: {
      read: <T,>(key: string, fallback: T) => (stored.has(key) ? JSON.parse(JSON.stringify(stored.get(key))) as T : fallback),
      write: (key, value) => stored.set(key, JSON.parse(JSON.stringify(value))),
    },
    queue: new FolderQueue({ begin: (kind) => { marks.push(`begin ${kind}`); return () => marks.push(`end ${kind}`); } }),
    now: () => NOW,
    uuid: () => `id-${++counter}`,
    setTimer: (run, ms) => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => {
      (handle as { cleared: boolean }).cleared = true;
    },
    confirm: (question) => {
      questions.push(question);
      return options.confirm?.() ?? true;
    },
    activity: (threadId, note) => activities.push({ threadId, title: note.title, detail: note.detail }),
    setError: (text) => errors.push(text),
    setStatus: (text) => statuses.push(text),
    tasksActiveIn: () => options.tasksActive?.() ?? false,
    pullRequestBusy: () => options.pullRequestBusy?.() ?? false,
  };
  const checkpoints = new ProjectCheckpoints(deps);
  const commands = () => calls.map((entry) => entry.command);
  return { checkpoints, calls, commands, stored, errors, statuses, activities, timers, marks, questions, answers };
}

const run = (threadId = "t1", prompt = "add a line", cwd = PROJECT) => ({ threadId, cwd, prompt, provider: "claude", model: "claude-fable-5", chat: false, threadLabel: prompt });

function stored(id: string, fields: Partial<Checkpoint> = {}): Checkpoint {
  return {
    id, threadId: "t0", workspacePath: PROJECT, threadLabel: "old", provider: "claude", model: null, label: `Run: ${id}`, createdAt: NOW - 30 * DAY,
    status: "ready", accepted: false, beforeCommit: "b", afterCommit: "a", ...fields,
  };
}

describe("pruning", () => {
  // 151 checkpoints in one folder, newest first: the 151st is the oldest.
  const list = (oldest: Partial<Checkpoint>) => [...Array.from({ length: 150 }, (_, i) => stored(`c${i}`, { createdAt: NOW - i * 1000 })), stored("oldest", oldest)];
  it.each<[string, Partial<Checkpoint>, Record<string, unknown>, boolean]>([
    ["an old plain one", {}, {}, true],
    ["a head", {}, { [PROJECT]: { checkpointId: "oldest", position: "after" } }, false],
    ["a safety copy", { status: "safety" }, {}, false],
    ["a worktree's", { worktreeThreadId: "t9" }, {}, false],
    ["one younger than seven days", { createdAt: NOW - 6 * DAY }, {}, false],
  ])("with 151 in a folder, the oldest when it is %s is pruned: %s", async (_name, oldest, heads, pruned) => {
    const { checkpoints, calls, stored: saved } = harness({ stored: { [CHECKPOINTS_KEY]: list(oldest), [HEADS_KEY]: heads } });
    await checkpoints.beginRunCheckpoint(run());
    expect(checkpoints.get("oldest") === undefined).toBe(pruned);
    expect(calls.filter((call) => call.command === "checkpoint_delete").map((call) => call.args.id)).toEqual(pruned ? ["oldest"] : []);
    expect((saved.get(CHECKPOINTS_KEY) as unknown[]).length).toBe(pruned ? 151 : 152);
  });
});

describe("beginning a run checkpoint", () => {
  it("takes the before-snapshot under a running record labelled by the prompt, and marks the workspace operation while it runs", async () => {
    const { checkpoints, calls, marks } = harness();
    const id = await checkpoints.beginRunCheckpoint(run("t1", "  add\n a   line "));
    const record = checkpoints.get(id!)!;
    expect(record).toMatchObject({ status: "running", label: "Run: add a line", beforeCommit: "before-1", fileCount: 3, branch: "main", threadId: "t1" });
    expect(calls[0]).toEqual({ command: "checkpoint_create", args: { id, cwd: PROJECT, label: "Run: add a line · before" } });
    expect(marks).toEqual(["begin checkpoint", "end checkpoint"]);
  });

  it.each<[string, Partial<Parameters<ProjectCheckpoints["beginRunCheckpoint"]>[0]>]>([
    ["the chat workspace", { chat: true }],
  ])("does nothing in %s", async (_name, patch) => {
    const { checkpoints, calls } = harness();
    expect(await checkpoints.beginRunCheckpoint({ ...run(), ...patch })).toBeNull();
    expect(calls).toEqual([]);
    expect(checkpoints.list()).toEqual([]);
  });

  it("marks a folder where checkpoints require something as unsupported, notes it once, and skips it afterwards", async () => {
    const { checkpoints, commands, activities, errors } = harness({ answers: { checkpoint_create: () => { throw "Checkpoints require a Git repository."; } } });
    expect(await checkpoints.beginRunCheckpoint(run())).toBeNull();
    expect(activities).toEqual([{ threadId: "t1", title: "Automatic checkpoints unavailable", detail: "Checkpoints require a Git repository. The model can still work, but Tavrin Zedi cannot create restorable file snapshots here." }]);
    expect(errors).toEqual([]);
    expect(checkpoints.list()).toEqual([]);
    expect(await checkpoints.beginRunCheckpoint(run("t2"))).toBeNull();
    expect(commands().filter((name) => name === "checkpoint_create")).toHaveLength(1);
  });

  it("shows any other failure, removes the record and the core's snapshot, and lets the turn go on", async () => {
    const { checkpoints, calls, activities, errors } = harness({ answers: { checkpoint_create: () => { throw "disk full"; } } });
    expect(await checkpoints.beginRunCheckpoint(run())).toBeNull();
    await Promise.resolve();
    expect(errors).toEqual(["Could not create the automatic checkpoint: disk full"]);
    expect(activities.map((note) => note.title)).toEqual(["Automatic checkpoint failed"]);
    expect(checkpoints.list()).toEqual([]);
    expect(calls.map((call) => call.command)).toContain("checkpoint_create");
  });

  it("marks both runs as overlapping when two threads start in one folder", async () => {
    const { checkpoints } = harness();
    const first = await checkpoints.beginRunCheckpoint(run("t1"));
    const second = await checkpoints.beginRunCheckpoint(run("t2"));
    expect(checkpoints.get(first!)!.overlappingRun).toBe(true);
    expect(checkpoints.get(second!)!.overlappingRun).toBe(true);
  });

  it("gives a before-snapshot that never answers up after 120 s as a failed checkpoint, and frees the folder's queue", async () => {
    let release: (value: unknown) => void = () => undefined;
    const { checkpoints, errors, timers, calls, answers } = harness({ answers: { checkpoint_create: () => new Promise((resolve) => (release = resolve)) } });
    const begun = checkpoints.beginRunCheckpoint(run());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(timers[0].ms).toBe(120_000);
    timers[0].run();
    expect(await begun).toBeNull();
    expect(errors).toEqual(["Could not create the automatic checkpoint: The project snapshot did not finish within 120 seconds."]);
    expect(checkpoints.list()).toEqual([]);
    // The next run of the folder is not held behind the hung one.
    answers.checkpoint_create = () => ({ commit: "b2" });
    expect(await checkpoints.beginRunCheckpoint(run("t2"))).not.toBeNull();
    // Once the hung run ends, its snapshot is deleted.
    release({ commit: "late" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls.filter((call) => call.command === "checkpoint_delete").map((call) => call.args.id)).toEqual(["id-1"]);
  });

  it("ends quietly when Stop is pressed during the before-snapshot", async () => {
    const { checkpoints, errors, activities } = harness({ answers: { checkpoint_create: () => new Promise(() => undefined) } });
    const begun = checkpoints.beginRunCheckpoint(run());
    await new Promise((resolve) => setTimeout(resolve, 0));
    checkpoints.stopRequested("t1");
    expect(await begun).toBeNull();
    expect(errors).toEqual([]);
    expect(activities).toEqual([]);
  });

  it("cuts labels between code points, so the stored list stays valid JSON for the core", () => {
    const prompt = `${"a".repeat(71)}😀 tail`;
    const label = runLabel(prompt);
    expect(label).toBe(`Run: ${"a".repeat(71)}😀`);
    expect(() => new TextEncoder().encode(label)).not.toThrow();
    expect(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(label)).toBe(false);
    expect(runLabel("   ")).toBe("Model run");
  });
});

describe("finishing and recovery", () => {
  it("stores the after-state, moves the head and reads the run's statistics", async () => {
    const { checkpoints, calls } = harness();
    const id = (await checkpoints.beginRunCheckpoint(run()))!;
    await checkpoints.finalizeRunCheckpoint("t1", "turn-1", "ready");
    expect(calls.at(-1)).toEqual({ command: "checkpoint_complete", args: { id, cwd: PROJECT, label: "Run: add a line · completed" } });
    expect(checkpoints.get(id)).toMatchObject({ status: "ready", changedFiles: 1, additions: 1, deletions: 0, turnId: "turn-1", afterCommit: "after-1" });
    expect(checkpoints.head(PROJECT)).toEqual({ checkpointId: id, position: "after" });
  });

  it("marks a checkpoint whose after-state failed as failed with the sentence", async () => {
    const { checkpoints, errors } = harness({ answers: { checkpoint_complete: () => { throw "index locked"; } } });
    const id = (await checkpoints.beginRunCheckpoint(run()))!;
    await checkpoints.finalizeRunCheckpoint("t1", undefined, "interrupted");
    expect(checkpoints.get(id)).toMatchObject({ status: "failed", error: "index locked" });
    expect(errors).toEqual(["Could not finish checkpoint “Run: add a line”: index locked"]);
  });

  it("discards a start's checkpoint and its snapshot", async () => {
    const { checkpoints, calls } = harness();
    const id = (await checkpoints.beginRunCheckpoint(run()))!;
    await checkpoints.discardRunCheckpoint("t1");
    expect(checkpoints.list()).toEqual([]);
    expect(calls.at(-1)).toEqual({ command: "checkpoint_delete", args: { id, cwd: PROJECT } });
  });

  it("settles runs the application closed on once: without a before-snapshot failed, with one recovered", async () => {
    const { checkpoints, commands } = harness({
      stored: { [CHECKPOINTS_KEY]: [stored("a", { status: "running", beforeCommit: undefined, afterCommit: undefined }), stored("b", { status: "running", afterCommit: undefined })] },
    });
    await checkpoints.recover();
    await checkpoints.recover();
    expect(checkpoints.get("a")).toMatchObject({ status: "failed", error: CLOSED_BEFORE_SNAPSHOT });
    expect(checkpoints.get("b")).toMatchObject({ status: "recovered", changedFiles: 1 });
    expect(commands()).toEqual(["checkpoint_complete"]);
  });

  it("reads stored records into maps, so an id like \"__proto__\" is an ordinary record", () => {
    const read = readCheckpoints([stored("__proto__"), stored("__proto__", { label: "second" }), { id: 5 }, null]);
    expect([...read.keys()]).toEqual(["__proto__"]);
    expect(read.get("__proto__")!.label).toBe("Run: __proto__");
  });
});

describe("manual checkpoints", () => {
  it("numbers them by the folder's count and refuses while a task works there", async () => {
    let active = false;
    const { checkpoints, statuses, errors } = harness({ tasksActive: () => active });
    await checkpoints.createCheckpoint("t1", PROJECT);
    await checkpoints.createCheckpoint("t1", PROJECT);
    expect(checkpoints.list().map((checkpoint) => checkpoint.label)).toEqual(["Manual checkpoint 2", "Manual checkpoint 1"]);
    expect(statuses).toEqual(["Checkpoint saved", "Checkpoint saved"]);
    active = true;
    expect(await checkpoints.createCheckpoint("t1", PROJECT)).toBeNull();
    expect(errors).toEqual(["Wait for active tasks in this project to finish before saving a manual checkpoint."]);
  });
});

describe("restoring", () => {
  it.each<[string, Partial<Checkpoint>, { tasks?: boolean; pullRequest?: boolean }, string]>([
    ["without a before-snapshot", { beforeCommit: undefined }, { tasks: true, pullRequest: true }, RESTORE_NOT_RESTORABLE],
    ["during a pull-request operation", {}, { tasks: true, pullRequest: true }, RESTORE_PULL_REQUEST],
    ["while a task works in the folder", {}, { tasks: true }, RESTORE_TASKS],
  ])("refuses %s before asking", async (_name, fields, busy, refusal) => {
    const { checkpoints, errors, questions, calls } = harness({ stored: { [CHECKPOINTS_KEY]: [stored("c", fields)] }, tasksActive: () => busy.tasks === true, pullRequestBusy: () => busy.pullRequest === true });
    expect(await checkpoints.restoreCheckpoint("c", "before")).toBe(false);
    expect(errors).toEqual([refusal]);
    expect(questions).toEqual([]);
    expect(calls).toEqual([]);
  });

  it("checks again after the question", async () => {
    let asked = false;
    const { checkpoints, errors, calls } = harness({ stored: { [CHECKPOINTS_KEY]: [stored("c")] }, tasksActive: () => asked, confirm: () => (asked = true) });
    expect(await checkpoints.restoreCheckpoint("c", "before")).toBe(false);
    expect(errors).toEqual([RESTORE_TASK_STARTED]);
    expect(calls).toEqual([]);
  });

  it("saves a safety copy first, restores with its id, marks the checkpoint and moves the head; a double click restores once", async () => {
    const { checkpoints, calls, statuses, questions } = harness({ stored: { [CHECKPOINTS_KEY]: [stored("c", { label: "Run: add" })] } });
    const [first, second] = await Promise.all([checkpoints.restoreCheckpoint("c", "before"), checkpoints.restoreCheckpoint("c", "before")]);
    expect([first, second]).toEqual([true, false]);
    expect(questions[0]).toMatch(/^Are you sure you want to restore the project to before “Run: add”\?\n\nThe complete project source state will move/);
    expect(calls.map((call) => call.command)).toEqual(["checkpoint_create", "checkpoint_complete", "checkpoint_restore"]);
    const safety = checkpoints.list().find((checkpoint) => checkpoint.status === "safety")!;
    expect(safety).toMatchObject({ label: "Safety copy before restoring Run: add", restoredFromId: "c" });
    expect(calls[2].args).toEqual({ id: "c", cwd: PROJECT, target: "before", safetyId: safety.id });
    expect(checkpoints.get("c")!.status).toBe("restored-before");
    expect(checkpoints.head(PROJECT)).toEqual({ checkpointId: "c", position: "before" });
    expect(statuses).toEqual(["Restored before run"]);
  });

  it("points at the safety copy when the restore fails after it was saved", async () => {
    const { checkpoints, errors } = harness({ stored: { [CHECKPOINTS_KEY]: [stored("c", { label: "Run: add" })] }, answers: { checkpoint_restore: () => { throw "The project changed after its safety checkpoint was created"; } } });
    expect(await checkpoints.restoreCheckpoint("c", "after")).toBe(false);
    const safety = checkpoints.list().find((checkpoint) => checkpoint.status === "safety")!;
    expect(errors).toEqual(["Checkpoint restore stopped: The project changed after its safety checkpoint was created. Your pre-restore safety copy is available in Checkpoints."]);
    expect(checkpoints.head(PROJECT)).toEqual({ checkpointId: safety.id, position: "after" });
  });
});

describe("Git preparation of a new project thread", () => {
  it("initialises the folder, clears its unsupported mark, and notes a failure without stopping the thread", async () => {
    let fail = false;
    const h = harness({
      answers: {
        checkpoint_create: () => { throw "Checkpoints require a Git repository"; },
        workspace_git_auto_initialize: () => { if (fail) throw "git init failed"; return { initialized: true }; },
      },
    });
    await h.checkpoints.beginRunCheckpoint(run());
    expect(h.checkpoints.unsupported(PROJECT)).toBe(true);
    await h.checkpoints.prepareNewThreadGit("t1", PROJECT, "atlas");
    expect(h.calls.at(-1)).toEqual({ command: "workspace_git_auto_initialize", args: { cwd: PROJECT, enabled: true } });
    expect(h.checkpoints.unsupported(PROJECT)).toBe(false);
    fail = true;
    await h.checkpoints.prepareNewThreadGit("t1", PROJECT, "atlas");
    expect(h.activities.at(-1)).toEqual({ threadId: "t1", title: "Automatic Git initialization failed", detail: "Automatic Git initialization could not finish for atlas: git init failed. The thread can continue without Git." });
  });

  it("reports the explicit initialisation by what it made", async () => {
    let initialized = true;
    const h = harness({ answers: { workspace_git_initialize: () => ({ initialized }) } });
    await h.checkpoints.initializeGit(PROJECT, "atlas");
    initialized = false;
    await h.checkpoints.initializeGit(PROJECT, "atlas");
    expect(h.statuses).toEqual([
      "Git repository created for atlas. Isolated worktrees are ready.",
      "Initial Git snapshot created for atlas. Isolated worktrees are ready.",
    ]);
  });
});
