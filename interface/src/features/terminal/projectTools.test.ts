import { describe, expect, it, vi } from "vitest";
import { DECISION_WAIT_MS, DECLINED, NO_DECISION, NO_CHECKS_PROJECT, NO_RUN_PROJECT, READ_ONLY_RUN, SAME_CHECK, SAVED_NOT_RUN, projectTools, terminalTaken, tooLong, type ProjectToolDeps } from "./projectTools";
import type { Permission } from "./runner";
import { TerminalSessions } from "./sessions";

function harness(options: { permission?: Permission; allow?: boolean | "never"; project?: boolean; overrides?: Record<string, unknown> } = {}) {
  const project = { id: "p1", name: "orchard", path: "/p", overrides: options.overrides ?? {} };
  const calls: [string, Record<string, unknown>][] = [];
  const finish: ((answer: unknown) => void)[] = [];
  const sessions = new TerminalSessions({
    call: (method, params) => {
      calls.push([method, params]);
      return method === "command/exec" ? new Promise((resolve) => finish.push(resolve)) : Promise.resolve({});
    },
    uuid: () => "proc-1",
    settings: () => ({ scrollback: 100_000, timeoutMinutes: 5 }),
    shell: () => ({ path: "/bin/bash", name: "bash" }),
    reportError: () => undefined,
  });
  const withdrawn: string[] = [];
  const asked = vi.fn((threadId: string) => ({
    decision: options.allow === "never" ? new Promise<boolean>(() => undefined) : Promise.resolve(options.allow ?? false),
    withdraw: () => void withdrawn.push(threadId),
  }));
  const audits: string[] = [];
  const wakers: { ms: number; wake: () => void }[] = [];
  const deps: ProjectToolDeps = {
    project: () => (options.project === false ? null : project),
    executionFolder: (_thread, path) => path,
    permission: () => options.permission ?? "full",
    setOverride: (_id, key, value) => {
      project.overrides = { ...project.overrides, [key]: value };
      if (value === null) delete project.overrides[key];
    },
    sessions,
    codexAvailable: () => true,
    askToRun: asked,
    showTerminal: () => undefined,
    audit: (kind) => audits.push(kind),
    now: () => 42,
    sleep: (ms) => new Promise((resolve) => wakers.push({ ms, wake: resolve })),
  };
  /** Ends the waits of `ms` (every wait when not given). */
  const wake = (ms?: number) => {
    for (const waiter of wakers.filter((candidate) => ms === undefined || candidate.ms === ms)) {
      wakers.splice(wakers.indexOf(waiter), 1);
      waiter.wake();
    }
  };
  return { tools: projectTools(deps), project, calls, finish, asked, audits, sessions, withdrawn, wake };
}

const request = (args: Record<string, unknown>) => ({ arguments: args });

describe("the agents' project tools", () => {
  it("saves a recipe without running it, and refuses one the page could not read back", async () => {
    const { tools, project, calls, audits } = harness();
    expect(await tools.set_project_run_command(request({ command: " npm run dev ", setupCommand: "npm ci", label: "Dev" }), "t1")).toEqual({ saved: true, message: SAVED_NOT_RUN });
    expect(project.overrides.run).toEqual({ command: "npm run dev", setupCommand: "npm ci", label: "Dev", updatedAt: 42 });
    expect(calls).toEqual([]);
    expect(audits).toEqual(["project.runCommand.set"]);
    await expect(tools.set_project_run_command(request({ command: "x".repeat(4_001) }), "t1")).rejects.toBe(tooLong("command"));
    await expect(harness({ project: false }).tools.set_project_run_command(request({ command: "ls" }), "t1")).rejects.toBe(NO_RUN_PROJECT);
  });

  it.each([
    ["Read only refuses", "read-only" as Permission, false, READ_ONLY_RUN],
    ["Ask declined does not run", "ask" as Permission, false, DECLINED],
  ])("%s", async (_name, permission, allow, reason) => {
    const { tools, calls } = harness({ permission, allow });
    const answer = tools.set_project_run_command(request({ command: "npm start", run: true }), "t1");
    if (permission === "read-only") await expect(answer).rejects.toBe(reason);
    else expect(await answer).toMatchObject({ started: false, reason });
    expect(calls).toEqual([]);
  });

  it("at Ask runs only after Allow, in the terminal, with the early output", async () => {
    const { tools, calls, asked, sessions, audits, wake } = harness({ permission: "ask", allow: true });
    const answer = tools.set_project_run_command(request({ command: "echo up", setupCommand: "cd .", run: true }), "t1");
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    expect(asked).toHaveBeenCalledTimes(1);
    expect(calls[0][1].command).toEqual(["/bin/bash", "-lc", "cd . && (echo up)"]);
    sessions.delta("proc-1", btoa("up\n"));
    wake();
    expect(await answer).toMatchObject({ saved: true, started: true, exited: false, output: "$ cd . && (echo up)\nup\n" });
    expect(audits).toEqual(["project.runCommand.set", "project.run"]);
    // The terminal is taken until the command ends.
    expect(await tools.set_project_run_command(request({ command: "", run: true }), "t1")).toMatchObject({ started: false, reason: terminalTaken("cd . && (echo up)") });
  });

  it("an Ask left unanswered is taken back before the core stops waiting, and nothing runs", async () => {
    const { tools, calls, withdrawn, wake } = harness({ permission: "ask", allow: "never" });
    const answer = tools.set_project_run_command(request({ command: "npm start", run: true }), "t1");
    await Promise.resolve();
    expect(DECISION_WAIT_MS).toBeLessThanOrEqual(60_000 - 2_500 - 5_000);
    wake(DECISION_WAIT_MS);
    expect(await answer).toMatchObject({ saved: true, started: false, reason: NO_DECISION });
    expect(withdrawn).toEqual(["t1"]);
    expect(calls).toEqual([]);
  });

  it("saves, repeats and clears the check command", async () => {
    const { tools, project } = harness();
    expect(await tools.set_project_check_command(request({ command: "npm test" }), "t1")).toMatchObject({ saved: true });
    expect(project.overrides.check).toEqual({ command: "npm test", updatedAt: 42 });
    expect(await tools.set_project_check_command(request({ command: "npm test" }), "t1")).toEqual({ saved: true, message: SAME_CHECK });
    expect(await tools.set_project_check_command(request({ command: "" }), "t1")).toMatchObject({ cleared: true });
    expect(project.overrides.check).toBeUndefined();
    await expect(harness({ project: false }).tools.set_project_check_command(request({ command: "x" }), "t1")).rejects.toBe(NO_CHECKS_PROJECT);
  });

  it("reads the terminal of the thread's folder, at most 20,000 characters", async () => {
    const { tools, sessions } = harness();
    sessions.append("x".repeat(30_000), "/p", false);
    const snapshot = (await tools.read_project_terminal({ arguments: { maxCharacters: 20_000 } }, "t1")) as { text: string; truncated: boolean };
    expect(snapshot.text).toHaveLength(20_000);
    expect(snapshot.truncated).toBe(true);
    expect(((await tools.read_project_terminal({ arguments: { maxCharacters: 50_000 } }, "t1")) as { text: string }).text).toHaveLength(20_000);
  });
});
