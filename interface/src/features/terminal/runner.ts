// Every shell command the page runs goes through the Codex app server's "command/exec" family.
// The app server's own environment holds the user's saved model-service keys: each call unsets
// them, so project scripts never read the application's secrets.
import { cutCodePoints, isPlainRecord } from "../../base/text";

export type Permission = "full" | "ask" | "read-only";

/** Sends one app-server method (the Codex client's pass-through). */
export type ExecCall = (method: string, params: Record<string, unknown>) => Promise<unknown>;

/** Variables of the app server's environment that never reach a project command. */
export const HIDDEN_VARIABLES = { OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null } as const;

export const ONE_SHOT_TIMEOUT_MS = 120_000;

export interface LoginShell {
  path: string;
  name: string;
}

/** Used until the core has named the login shell. */
export const FALLBACK_SHELL: LoginShell = { path: "/bin/sh", name: "sh" };

/** The sandbox a command runs in, from the thread's permission. */
export function sandboxPolicy(permission: Permission, cwd: string, additionalRoots: readonly string[] = []): Record<string, unknown> {
  if (permission === "full") return { type: "dangerFullAccess" };
  if (permission === "read-only") return { type: "readOnly", networkAccess: false };
  return { type: "workspaceWrite", writableRoots: [cwd, ...additionalRoots], networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false };
}

/** A command line as the login shell's argument list. */
export const shellWrapped = (shell: LoginShell, line: string): string[] => [shell.path, "-lc", line];

export interface ExecResult {
  exitCode: number | null;
  stdout: string;
  stderr: string;
}

/** The exit code, standard output and standard error of an answer; the code is null unless an integer. */
export function execResult(answer: unknown): ExecResult {
  const record = isPlainRecord(answer) ? answer : {};
  const exitCode = typeof record.exitCode === "number" && Number.isInteger(record.exitCode) ? record.exitCode : null;
  return { exitCode, stdout: typeof record.stdout === "string" ? record.stdout : "", stderr: typeof record.stderr === "string" ? record.stderr : "" };
}

/** The parameters of a "command/exec" with the hidden variables added. */
export const execParams = (params: Record<string, unknown>): Record<string, unknown> => ({ ...params, env: { ...HIDDEN_VARIABLES } });

export interface OneShot {
  command: readonly string[];
  cwd: string;
  permission: Permission;
  additionalRoots?: readonly string[];
}

/** Runs one command to its end (two minutes at most). */
export async function runOnce(call: ExecCall, run: OneShot): Promise<ExecResult> {
  const answer = await call("command/exec", execParams({
    command: [...run.command],
    cwd: run.cwd,
    timeoutMs: ONE_SHOT_TIMEOUT_MS,
    sandboxPolicy: sandboxPolicy(run.permission, run.cwd, run.additionalRoots),
  }));
  return execResult(answer);
}

/** A failure's message, cut on code points. */
export function failureText(error: unknown, limit = 2000): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  return cutCodePoints(text, limit);
}
