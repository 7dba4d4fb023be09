// The Git tab's read-only actions run as plain commands in the project folder: "status" and
// "diff", and after a push the count of what is still uncommitted. They run even in a Read only
// thread and take neither the workspace guards nor the Git lock.
import { inRunOrder } from "../../base/direction";
import { humanizeError } from "../../bridge/errors";
import { normalizeWorkspacePath } from "../chat/threadRecords";

export interface RunnerResult {
  exitCode: number | null;
  stdout: string;
  stderr: string;
}

/** Runs one command (its argument list) in a folder, under the thread's sandbox; two minutes at most. */
export type GitRunner = (command: readonly string[], cwd: string) => Promise<RunnerResult>;

export type InspectAction = "status" | "diff";

export const NOT_A_REPOSITORY = "This project folder is not a Git repository yet. Choose Initialize Git in this panel to enable these workflows.";

// Plain text with the usual "a/" and "b/" names, whatever the user's colour and prefix settings.
const DIFF = ["git", "diff", "--no-color", "--src-prefix=a/", "--dst-prefix=b/"];
export const STATUS_COMMAND = ["git", "status", "--short", "--branch"] as const;
export const DIFF_COMMAND = [...DIFF, "HEAD", "--stat", "--patch"] as const;
export const STAGED_DIFF_COMMAND = [...DIFF, "--cached", "--stat", "--patch"] as const;
export const HEAD_PROBE = ["git", "rev-parse", "--verify", "HEAD"] as const;
export const LEFT_OVER_COMMAND = ["git", "status", "--porcelain", "-uall"] as const;

/** A command line with its output and its exit status, as the output area shows it. */
export function commandText(command: string, output = "", exit = 0): string {
  const body = output.replace(/\s+$/, "");
  return [`$ ${command}`, ...(body ? [body] : []), `[exit ${exit}]`].join("\n");
}

/** A command's text in the output area: its line, its output and its exit; a folder outside Git says so. */
export function runnerText(command: readonly string[], result: RunnerResult): string {
  const output = `${result.stdout}${result.stderr}`;
  if (output.includes("not a git repository")) return NOT_A_REPOSITORY;
  return commandText(command.join(" "), output, result.exitCode ?? -1);
}

/** What a successful push leaves behind, from `git status --porcelain -uall`. */
export function leftOverSummary(porcelain: string): string {
  const entries = porcelain.split("\n").filter((line) => line.trim() !== "").length;
  if (entries === 0) return "Push succeeded. This branch's committed changes are on GitHub.";
  return entries === 1
    ? "Push succeeded, but 1 uncommitted entry remains local. Stage and commit before pushing again."
    : `Push succeeded, but ${entries} uncommitted entries remain local. Stage and commit before pushing again.`;
}

export interface InspectDeps {
  runner: GitRunner;
  /** The Git tab's output area of a folder. */
  output(cwd: string): string;
  setOutput(cwd: string, output: string): void;
  /** A command that ended with exit 0: the repository status is read again. */
  succeeded(cwd: string): void;
}

export class GitInspector {
  #deps: InspectDeps;
  #sequence = new Map<string, number>();

  constructor(deps: InspectDeps) {
    this.#deps = deps;
  }

  /** Runs "status" or "diff" and shows its text; a newer run of the same folder wins. */
  async run(action: InspectAction, cwd: string): Promise<void> {
    const key = normalizeWorkspacePath(cwd);
    const mine = (this.#sequence.get(key) ?? 0) + 1;
    this.#sequence.set(key, mine);
    let text: string;
    let exitCode: number | null = null;
    try {
      const { runner } = this.#deps;
      let command: readonly string[] = action === "status" ? STATUS_COMMAND : DIFF_COMMAND;
      let result = await runner(command, cwd);
      // A repository without a commit has no HEAD to compare with: the staged changes instead.
      if (action === "diff" && result.exitCode !== 0) {
        const head = await runner(HEAD_PROBE, cwd);
        if (head.exitCode !== 0) {
          command = STAGED_DIFF_COMMAND;
          result = await runner(command, cwd);
        }
      }
      exitCode = result.exitCode;
      text = inRunOrder(runnerText(command, result));
    } catch (error) {
      text = inRunOrder(humanizeError(error));
    }
    if (this.#sequence.get(key) !== mine) return;
    this.#deps.setOutput(cwd, text);
    if (exitCode === 0) this.#deps.succeeded(cwd);
  }

  /**
   * After a push whose output `shown` is on screen: counts what remains uncommitted and appends
   * the summary, unless the output changed meanwhile or the count could not be taken.
   */
  async afterPush(cwd: string, shown: string): Promise<void> {
    let result: RunnerResult;
    try {
      result = await this.#deps.runner(LEFT_OVER_COMMAND, cwd);
    } catch {
      return;
    }
    if (result.exitCode !== 0 || this.#deps.output(cwd) !== shown) return;
    this.#deps.setOutput(cwd, `${shown}\n\n${leftOverSummary(result.stdout)}`);
  }
}
