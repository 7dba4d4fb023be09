import { describe, expect, it } from "vitest";
import { GitActions, type Permission } from "./actions";
import {
  DIFF_COMMAND, GitInspector, HEAD_PROBE, LEFT_OVER_COMMAND, NOT_A_REPOSITORY, STAGED_DIFF_COMMAND, STATUS_COMMAND, leftOverSummary,
  type GitRunner, type RunnerResult,
} from "./inspect";
import { GitLocks, WorkspaceOperations } from "./operations";
import { GitWorkspaceState } from "./workspaceState";

const ROOT = "/work/project";
const ok = (stdout: string, exitCode = 0): RunnerResult => ({ exitCode, stdout, stderr: "" });

/** A runner answering each command line from a table; every line it ran is kept. */
function scripted(answers: Record<string, RunnerResult | (() => Promise<RunnerResult>)>) {
  const ran: string[] = [];
  const runner: GitRunner = async (command, cwd) => {
    expect(cwd).toBe(ROOT);
    const line = command.join(" ");
    ran.push(line);
    const answer = answers[line];
    if (!answer) throw new Error(`unexpected command ${line}`);
    return typeof answer === "function" ? answer() : answer;
  };
  return { runner, ran };
}

function inspector(runner: GitRunner) {
  const outputs = new Map<string, string>();
  const succeeded: string[] = [];
  const subject = new GitInspector({
    runner,
    output: (cwd) => outputs.get(cwd) ?? "",
    setOutput: (cwd, text) => outputs.set(cwd, text),
    succeeded: (cwd) => succeeded.push(cwd),
  });
  return { subject, outputs, succeeded };
}

const line = (command: readonly string[]) => command.join(" ");

describe("status and diff through the command runner", () => {
  it.each([
    {
      name: "status shows its line, its output and its exit",
      action: "status" as const,
      answers: { [line(STATUS_COMMAND)]: ok("## main\n M README.md\n") },
      text: "$ git status --short --branch\n## main\n M README.md\n[exit 0]",
      ran: [line(STATUS_COMMAND)],
      refreshed: true,
    },
    {
      name: "diff compares with HEAD in plain text with a/ and b/ names",
      action: "diff" as const,
      answers: { [line(DIFF_COMMAND)]: ok(" a | 1 +\n\ndiff --git a/a b/a\n") },
      text: "$ git diff --no-color --src-prefix=a/ --dst-prefix=b/ HEAD --stat --patch\n a | 1 +\n\ndiff --git a/a b/a\n[exit 0]",
      ran: [line(DIFF_COMMAND)],
      refreshed: true,
    },
    {
      name: "diff in a repository without a commit shows the staged changes",
      action: "diff" as const,
      answers: {
        [line(DIFF_COMMAND)]: { exitCode: 128, stdout: "", stderr: "fatal: bad revision 'HEAD'\n" },
        [line(HEAD_PROBE)]: { exitCode: 128, stdout: "", stderr: "fatal: Needed a single revision\n" },
        [line(STAGED_DIFF_COMMAND)]: ok("diff --git a/new b/new\n+first\n"),
      },
      text: "$ git diff --no-color --src-prefix=a/ --dst-prefix=b/ --cached --stat --patch\ndiff --git a/new b/new\n+first\n[exit 0]",
      ran: [line(DIFF_COMMAND), line(HEAD_PROBE), line(STAGED_DIFF_COMMAND)],
      refreshed: true,
    },
    {
      name: "a diff that fails with a HEAD shows its own failure",
      action: "diff" as const,
      answers: {
        [line(DIFF_COMMAND)]: { exitCode: 129, stdout: "", stderr: "error: unknown option\n" },
        [line(HEAD_PROBE)]: ok("abc\n"),
      },
      text: "$ git diff --no-color --src-prefix=a/ --dst-prefix=b/ HEAD --stat --patch\nerror: unknown option\n[exit 129]",
      ran: [line(DIFF_COMMAND), line(HEAD_PROBE)],
      refreshed: false,
    },
    {
      name: "a folder outside Git reads the initialise sentence",
      action: "status" as const,
      answers: { [line(STATUS_COMMAND)]: { exitCode: 128, stdout: "", stderr: "fatal: not a git repository (or any of the parent directories): .git\n" } },
      text: NOT_A_REPOSITORY,
      ran: [line(STATUS_COMMAND)],
      refreshed: false,
    },
  ])("$name", async ({ action, answers, text, ran: expected, refreshed }) => {
    const { runner, ran } = scripted(answers);
    const { subject, outputs, succeeded } = inspector(runner);
    await subject.run(action, ROOT);
    expect(outputs.get(ROOT)).toBe(text);
    expect(ran).toEqual(expected);
    expect(succeeded).toEqual(refreshed ? [ROOT] : []);
  });

  it("shows a runner that could not start the command, and keeps only the newest run of a folder", async () => {
    let release!: (result: RunnerResult) => void;
    const slow = new Promise<RunnerResult>((resolve) => (release = resolve));
    const answers: Record<string, () => Promise<RunnerResult>> = { [line(STATUS_COMMAND)]: () => slow, [line(DIFF_COMMAND)]: () => Promise.reject(new Error("rpc command/exec: sandbox unavailable")) };
    const { subject, outputs } = inspector(scripted(answers).runner);
    const first = subject.run("status", ROOT);
    await subject.run("diff", ROOT);
    expect(outputs.get(ROOT)).toBe("sandbox unavailable");
    release(ok("## main\n"));
    await first;
    expect(outputs.get(ROOT)).toBe("sandbox unavailable");
  });

  it("run in a Read only thread and while the folder's Git lock is held", async () => {
    let permission: Permission = "read-only";
    const locks = new GitLocks();
    const state = new GitWorkspaceState({
      snapshot: async () => ({}),
      setInterval: () => 0,
      clearInterval: () => undefined,
      page: { visible: () => false, onFocus: () => () => undefined },
    });
    state.watch({ cwd: ROOT, projectPath: ROOT, isolated: false });
    const { runner, ran } = scripted({ [line(STATUS_COMMAND)]: ok("## main\n") });
    const actions = new GitActions({
      commands: { stage: async () => ({}), commit: async () => ({}), branch: async () => ({}) },
      state, operations: new WorkspaceOperations(), locks, permission: () => permission, agentsWorking: () => true, runner,
    });
    const release = locks.take([ROOT])!;
    await actions.inspect("status");
    expect(actions.output(ROOT).output).toBe("$ git status --short --branch\n## main\n[exit 0]");
    expect(await actions.stageAll(false)).toBe(false);
    release();
    permission = "ask";
    expect(ran).toEqual([line(STATUS_COMMAND)]);
  });
});

describe("the summary after a push", () => {
  it.each([
    ["", "Push succeeded. This branch's committed changes are on GitHub."],
    ["\n  \n", "Push succeeded. This branch's committed changes are on GitHub."],
    [" M README.md\n", "Push succeeded, but 1 uncommitted entry remains local. Stage and commit before pushing again."],
    [" M a\n\n?? b\nA  c\n", "Push succeeded, but 3 uncommitted entries remain local. Stage and commit before pushing again."],
  ])("%j reads %j", (porcelain, summary) => {
    expect(leftOverSummary(porcelain)).toBe(summary);
  });

  it("is appended only while the push's output is still shown, and only when the count was taken", async () => {
    const pushed = "Pushed saved commit aaaaaaa from main:\n[exit 0]";
    let answer: RunnerResult = ok("?? notes.txt\n");
    const { subject, outputs } = inspector(async (command) => {
      expect(command).toEqual(LEFT_OVER_COMMAND);
      return answer;
    });
    outputs.set(ROOT, pushed);
    await subject.afterPush(ROOT, pushed);
    expect(outputs.get(ROOT)).toBe(`${pushed}\n\nPush succeeded, but 1 uncommitted entry remains local. Stage and commit before pushing again.`);

    outputs.set(ROOT, "Staged all changes.");
    await subject.afterPush(ROOT, pushed);
    expect(outputs.get(ROOT)).toBe("Staged all changes.");

    answer = { exitCode: 128, stdout: "", stderr: "fatal" };
    outputs.set(ROOT, pushed);
    await subject.afterPush(ROOT, pushed);
    expect(outputs.get(ROOT)).toBe(pushed);
  });
});
