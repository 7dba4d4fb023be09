// The project's checks: one saved command run on demand in the thread's folder, bounded in
// time and output, with its result kept per check key until the next run.
import { isPlainRecord } from "../../base/text";
import { execParams, execResult, failureText, sandboxPolicy, shellWrapped, type ExecCall, type LoginShell, type Permission } from "./runner";

export const CHECK_TIMEOUT_MS = 300_000;
export const CHECK_OUTPUT_BYTES = 65_536;
export const CHECK_OUTPUT_KEPT = 12_000;
export const HEAD_PROBE_MS = 3_000;
export const IDLE_CHECK_LIMIT = 6;
export const BECAME_BUSY = "The project became busy before checks started. Run checks again when it is ready.";
export const NO_EXIT_CODE = "The check ended without a valid exit code.";
export const CHECKS_NEED_RUNTIME = "The Codex runtime that runs checks is not installed. Set it up in Settings, then run checks again.";
export const CHECKS_WAIT_WORKSPACE = "Wait for the current workspace operation to finish before running checks.";
export const CHECKS_WAIT_ARCHIVE = "This thread is being archived. Wait for archiving to finish before running checks.";

/**
 * Why a check may not start now: the runtime that runs it is known to be missing (null: not
 * checked yet), another operation holds the project's folders, or the thread is being archived.
 */
export function checksBlocked(facts: { runtimeAvailable: boolean | null; folderReserved: boolean; archiving: boolean }): string | null {
  if (facts.runtimeAvailable === false) return CHECKS_NEED_RUNTIME;
  if (facts.folderReserved) return CHECKS_WAIT_WORKSPACE;
  if (facts.archiving) return CHECKS_WAIT_ARCHIVE;
  return null;
}

export type CheckStatus = "passed" | "failed" | "error" | "cancelled";

export interface CheckResult {
  id: string;
  projectId: string;
  threadId: string;
  cwd: string;
  command: string;
  head: string | null;
  startedAt: number;
  finishedAt: number;
  status: CheckStatus;
  exitVazi: number | null;
  output: string;
  outputTruncated: boolean;
  error?: string;
}

export interface RunningCheck {
  id: string;
  command: string;
  startedAt: number;
  cancelled: boolean;
  launched: boolean;
}

export interface CheckTarget {
  projectId: string;
  threadId: string;
  cwd: string;
  command: string;
  updatedAt: number;
  permission: Permission;
  additionalRoots?: readonly string[];
}

export interface CheckHooks {
  call: ExecCall;
  /** `workspace_git_info` {cwd}. */
  gitInfo(cwd: string): Promise<unknown>;
  uuid(): string;
  now(): number;
  shell(): LoginShell;
  /** Why a check cannot start now (the runtime is missing, the folder is reserved…), or null. */
  blocked(target: CheckTarget): string | null;
  /** Whether an operation holds the folder right now. */
  busy(cwd: string): boolean;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

/** The key of a check session; null without a project, a thread, a folder or a command. */
export function checkKey(target: Pick<CheckTarget, "projectId" | "threadId" | "cwd" | "command" | "updatedAt">): string | null {
  if (!target.projectId || !target.threadId || !target.cwd || !target.command) return null;
  return JSON.stringify([target.projectId, target.threadId, target.cwd, target.command, target.updatedAt]);
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** The combined output: "stdout:" and "stderr:" parts joined by a blank line, the last 12,000 characters kept. */
export function checkOutput(stdout: string, stderr: string): { output: string; outputTruncated: boolean } {
  const parts = [stdout !== "" ? `stdout:\n${stdout}` : "", stderr !== "" ? `stderr:\n${stderr}` : ""].filter((part) => part !== "");
  let output = parts.join("\n\n");
  let cut = false;
  if (output.length > CHECK_OUTPUT_KEPT) {
    let start = output.length - CHECK_OUTPUT_KEPT;
    if ((output.charCodeAt(start) & 0xfc00) === 0xdc00) start += 1;
    output = output.slice(start);
    cut = true;
  }
  return { output, outputTruncated: cut || utf8Length(stdout) >= CHECK_OUTPUT_BYTES || utf8Length(stderr) >= CHECK_OUTPUT_BYTES };
}

interface CheckSession {
  key: string;
  running: (RunningCheck & { cwd: string; cancel: () => void; stopping: Promise<void> | null }) | null;
  latest: CheckResult | null;
  lastUsed: number;
}

export class ProjectChecks {
  readonly #hooks: CheckHooks;
  readonly #sessions = new Map<string, CheckSession>();
  readonly #listeners = new Set<() => void>();
  #current: string | null = null;
  #uses = 0;
  #version = 0;

  constructor(hooks: CheckHooks) {
    this.#hooks = hooks;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  version = (): number => this.#version;

  setCurrent(key: string | null): void {
    this.#current = key;
  }

  running(key: string): RunningCheck | null {
    const running = this.#sessions.get(key)?.running;
    return running ? { id: running.id, command: running.command, startedAt: running.startedAt, cancelled: running.cancelled, launched: running.launched } : null;
  }

  latest(key: string): CheckResult | null {
    return this.#sessions.get(key)?.latest ?? null;
  }

  /** Whether a check runs in the folder, under any key. */
  runningIn(cwd: string): boolean {
    return [...this.#sessions.values()].some((session) => session.running?.cwd === cwd);
  }

  /** Starts a check; answers the refusal when it cannot start, else null once it has ended. */
  async start(target: CheckTarget): Promise<string | null> {
    const key = checkKey(target);
    if (key === null) return "Save a check command for this project, like npm test";
    const blocked = this.#hooks.blocked(target);
    if (blocked !== null) return blocked;
    if (this.runningIn(target.cwd)) return "Checks are already running in this folder.";
    const session = this.#use(key);
    const id = this.#hooks.uuid();
    const startedAt = this.#hooks.now();
    let cancelProbe: () => void = () => undefined;
    const cancelled = new Promise<"cancelled">((resolve) => {
      cancelProbe = () => resolve("cancelled");
    });
    const running = { id, command: target.command, startedAt, cancelled: false, launched: false, cwd: target.cwd, cancel: () => cancelProbe(), stopping: null };
    session.running = running;
    this.#changed();
    const finish = (result: Omit<CheckResult, "id" | "projectId" | "threadId" | "cwd" | "command" | "startedAt" | "finishedAt">) => {
      if (session.running !== running || this.#sessions.get(key) !== session) return;
      session.latest = { id, projectId: target.projectId, threadId: target.threadId, cwd: target.cwd, command: target.command, startedAt, finishedAt: this.#hooks.now(), ...result };
      session.running = null;
      this.#changed();
    };
    const cancelledResult = () => finish({ head: null, status: "cancelled", exitVazi: null, output: "", outputTruncated: false });
    const head = await this.#probeHead(target.cwd, cancelled);
    if (head === "cancelled" || running.cancelled) {
      cancelledResult();
      return null;
    }
    if (this.#hooks.busy(target.cwd)) {
      finish({ head, status: "error", exitVazi: null, output: "", outputTruncated: false, error: BECAME_BUSY });
      return null;
    }
    running.launched = true;
    this.#changed();
    try {
      const answer = await this.#hooks.call("command/exec", execParams({
        command: shellWrapped(this.#hooks.shell(), target.command),
        processId: id,
        cwd: target.cwd,
        tty: false,
        streamStdoutStderr: false,
        timeoutMs: CHECK_TIMEOUT_MS,
        outputBytesCap: CHECK_OUTPUT_BYTES,
        sandboxPolicy: sandboxPolicy(target.permission, target.cwd, target.additionalRoots),
      }));
      const result = execResult(answer);
      const { output, outputTruncated } = checkOutput(result.stdout, result.stderr);
      if (running.cancelled) finish({ head, status: "cancelled", exitVazi: result.exitCode, output, outputTruncated });
      else if (result.exitCode === null) finish({ head, status: "error", exitVazi: null, output, outputTruncated, error: NO_EXIT_CODE });
      else finish({ head, status: result.exitCode === 0 ? "passed" : "failed", exitVazi: result.exitCode, output, outputTruncated });
    } catch (error) {
      if (running.cancelled) cancelledResult();
      else finish({ head, status: "error", exitVazi: null, output: "", outputTruncated: false, error: failureText(error) });
    }
    return null;
  }

  /** Stops the key's check: before launch by cancelling the probe, afterwards by ending the process once. */
  async stop(key: string): Promise<void> {
    const running = this.#sessions.get(key)?.running;
    if (!running) return;
    running.cancelled = true;
    this.#changed();
    if (!running.launched) {
      running.cancel();
      return;
    }
    running.stopping ??= this.#hooks.call("command/exec/terminate", { processId: running.id }).then(() => undefined, () => undefined);
    await running.stopping;
  }

  async #probeHead(cwd: string, cancelled: Promise<"cancelled">): Promise<string | null | "cancelled"> {
    let handle: unknown = null;
    const timedOut = new Promise<null>((resolve) => {
      handle = this.#hooks.setTimer(() => resolve(null), HEAD_PROBE_MS);
    });
    const probe = this.#hooks.gitInfo(cwd).then((answer) => {
      const head = isPlainRecord(answer) ? answer.head : null;
      return typeof head === "string" && head !== "" ? head : null;
    }, () => null);
    try {
      return await Promise.race([probe, timedOut, cancelled]);
    } finally {
      this.#hooks.clearTimer(handle);
    }
  }

  #use(key: string): CheckSession {
    let session = this.#sessions.get(key);
    if (!session) {
      session = { key, running: null, latest: null, lastUsed: 0 };
      this.#sessions.set(key, session);
    }
    this.#uses += 1;
    session.lastUsed = this.#uses;
    const idle = [...this.#sessions.values()].filter((each) => each.running === null && each.key !== key && each.key !== this.#current).sort((a, b) => a.lastUsed - b.lastUsed);
    let count = idle.length;
    for (const each of idle) {
      if (count <= IDLE_CHECK_LIMIT) break;
      this.#sessions.delete(each.key);
      count -= 1;
    }
    return session;
  }

  #changed(): void {
    this.#version += 1;
    for (const listener of this.#listeners) listener();
  }
}

/** "<s>s" under a minute, else "<m>m <ss>s". */
export function elapsedLabel(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, "0")}s`;
}

/** "just now" under 45 s, then minutes, hours or days ago, rounded. */
export function ageLabel(ms: number): string {
  const seconds = ms / 1000;
  if (seconds < 45) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}
