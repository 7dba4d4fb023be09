import { describe, expect, it, vi } from "vitest";
import { readStoredValue } from "../persistence/store";
import { WorkflowBook } from "./store";
import {
  backoffMinutes, conditionHolds, pauseUnconfirmed, providerWaitReason, readRuns, readWorkflows, recoverRuns, runVariables, storedRun, substituteCommand, substituteText, validateWorkflow,
  type Workflow, type WorkflowReadinessFacts, type WorkflowRun, type WorkflowStep,
} from "./model";
import { exportRecipe, importRecipe, recipeFileName } from "./recipe";
import { WorkflowRunner, type AgentStart, type RunnerDeps, type TurnWait } from "./runner";
import { WorkflowTriggers } from "./triggers";

const RUN = { provider: "claude", model: "", reasoningEffort: "medium", ultra: false, permission: "ask" as const, systemPrompt: "", serviceTier: null, projectInstructionsEnabled: true, projectClaudeInstructionsEnabled: true };

const command = (command: string, extra: Partial<WorkflowStep> = {}): WorkflowStep => ({
  id: `s-${command}`, type: "command", name: command, command, continueOnError: false, condition: { type: "always" }, retryCount: 0, retryDelaySeconds: 0, ...extra,
});
const agent = (prompt: string, extra: Partial<WorkflowStep> = {}): WorkflowStep => ({
  id: `a-${prompt}`, type: "agent", name: "Ask", prompt, continueOnError: false, condition: { type: "always" }, retryCount: 0, retryDelaySeconds: 0, ...extra,
});

function workflow(patch: Partial<Workflow> = {}): Workflow {
  return {
    id: "w1", name: "Release readiness", description: "", projectId: "p1", enabled: true, trigger: { type: "manual" }, steps: [command("true")], variables: [],
    skillNames: [], run: RUN, createdAt: 0, updatedAt: 0, nextRunAt: null, lastRunAt: null, lastThreadId: null, consecutiveFailures: 0,
    unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false, ...patch,
  };
}

describe("validation", () => {
  it.each<[Partial<Workflow>, string | null]>([
    [{}, null],
    [{ name: " " }, "Give the workflow a name."],
    [{ name: " x" }, "Workflow names cannot start with whitespace."],
    [{ projectId: null, trigger: { type: "app-start" } }, "Choose a project for automatic runs."],
    [{ steps: [] }, "Add at least one workflow step."],
    [{ trigger: { type: "interval", intervalMinutes: 4 } }, "Intervals must be at least five minutes."],
    [{ steps: [command("true", { name: "" })] }, "Step 1 needs a name."],
    [{ steps: [command("true"), agent("  ")] }, "Step 2 is empty."],
    [{ steps: [command("true", { retryCount: 6 })] }, "Step 1 retries must be between 0 and 5."],
    [{ steps: [command("true", { retryDelaySeconds: 301 })] }, "Step 1 retry delay must be between 0 and 300 seconds."],
    [{ steps: [command("true", { condition: { type: "variable-equals", variable: "" } })] }, "Step 1 needs a condition variable."],
    [{ variables: [{ name: "", value: "" }] }, "Variable “unnamed” needs a simple name containing letters, numbers, dashes, or underscores."],
    [{ variables: [{ name: "1a", value: "" }] }, "Variable “1a” needs a simple name containing letters, numbers, dashes, or underscores."],
    [{ variables: [{ name: "a-b", value: "" }, { name: "a-b", value: "" }] }, "Variable “a-b” is duplicated."],
    [{ variables: [{ name: "__proto__", value: "x" }, { name: "constructor", value: "y" }] }, null],
  ])("%o → %s", (patch, message) => {
    expect(validateWorkflow(workflow(patch))).toBe(message);
  });
});

describe("substitution", () => {
  const values = new Map([["note", "x; touch pwned"], ["__proto__", "p"], ["projectName", "demo"]]);

  it("puts values of commands into the environment, never into the shell text", () => {
    const line = substituteCommand(`echo \${note} "\${note}" '\${note}' \${unknown} \${note} \${__proto__}`, values);
    expect(line.command).toBe(`echo \${TAVRIN_VAR_0} "\${TAVRIN_VAR_0}" '\${TAVRIN_VAR_0}' \${unknown} \${TAVRIN_VAR_0} \${TAVRIN_VAR_1}`);
    expect(line.env).toEqual({ TAVRIN_VAR_0: "x; touch pwned", TAVRIN_VAR_1: "p" });
    expect(Object.getPrototypeOf(line.env)).toBe(Object.prototype);
  });

  it("replaces text in prompts and leaves unknown names", () => {
    expect(substituteText("${projectName} ${missing} ${constructor}", values)).toBe("demo ${missing} ${constructor}");
  });

  it("lets given values override defaults and keeps a variable named __proto__", () => {
    const flow = workflow({ variables: [{ name: "__proto__", value: "d" }, { name: "note", value: "n" }] });
    const vars = runVariables(flow, new Map([["__proto__", "given"]]), { workflowName: "W", projectName: "P", projectPath: "/p", trigger: "manual", runId: "r", timestamp: "2026-12-17T10:00:00.000Z" });
    expect(vars.get("__proto__")).toBe("given");
    expect(vars.get("note")).toBe("n");
    expect(vars.get("date")).toBe("2026-12-17");
    expect(vars.get("previousStepStatus")).toBe("none");
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ["previous-succeeded", { previousStepStatus: "completed" }, true],
    ["previous-succeeded", { previousStepStatus: "skipped" }, false],
    ["previous-failed", { previousStepStatus: "completed" }, false],
    ["previous-failed", { previousStepStatus: "failed" }, true],
  ])("condition %s with %o → %s", (type, vars, holds) => {
    expect(conditionHolds({ type: type as "previous-failed" }, new Map(Object.entries(vars) as Array<[string, string]>))).toBe(holds);
  });

  it("compares a variable with the substituted value", () => {
    const vars = new Map([["branch", "main"], ["target", "main"]]);
    expect(conditionHolds({ type: "variable-equals", variable: "branch", value: "${target}" }, vars)).toBe(true);
    expect(conditionHolds({ type: "variable-equals", variable: "branch", value: "dev" }, vars)).toBe(false);
  });
});

describe("back-off", () => {
  it.each([
    [10, 1, 10],
    [10, 3, 40],
    [10, 6, 320],
    [10, 9, 320],
    [60, 6, 1440],
  ])("interval %i after %i failures waits %i minutes", (interval, failures, minutes) => {
    expect(backoffMinutes(interval, failures)).toBe(minutes);
  });
});

describe("recipes", () => {
  const context = { uuid: (() => { let n = 0; return () => `id-${++n}`; })(), now: () => 5, run: RUN };

  it("exports two-space JSON with a final line break and reads it back as a new workflow", () => {
    const flow = workflow({ steps: [command("npm test", { retryCount: 2, condition: { type: "variable-equals", variable: "b", value: "main" } }), agent("Summarise")], variables: [{ name: "b", value: "main", promptOnRun: true }], skillNames: ["review"] });
    const text = exportRecipe(flow);
    expect(text.endsWith("}\n")).toBe(true);
    expect(text).toContain('\n  "format": "tavrin-workflow",');
    const back = importRecipe(text, context);
    expect(back.id).not.toBe(flow.id);
    expect(back.projectId).toBeNull();
    expect(back.trigger).toEqual({ type: "manual" });
    expect(back.steps.map((step) => [step.type, step.command ?? step.prompt, step.retryCount, step.condition])).toEqual([
      ["command", "npm test", 2, { type: "variable-equals", variable: "b", value: "main" }],
      ["agent", "Summarise", 0, { type: "always" }],
    ]);
    expect(back.variables).toEqual([{ name: "b", value: "main", promptOnRun: true }]);
    expect(back.skillNames).toEqual(["review"]);
  });

  const base = { format: "tavrin-workflow", version: 1, name: "R", steps: [{ type: "command", name: "c", command: "true" }] };
  const step = (patch: Record<string, unknown>) => JSON.stringify({ ...base, steps: [{ ...base.steps[0], ...patch }] });
  it.each<[string, string]>([
    ["not json", "This file is not a valid workflow recipe."],
    ["[1]", "This file is not a valid workflow recipe."],
    [JSON.stringify({ ...base, version: 2 }), "Unsupported workflow recipe format or version."],
    [JSON.stringify({ ...base, format: "other" }), "Unsupported workflow recipe format or version."],
    [JSON.stringify({ ...base, steps: [1] }), "Invalid recipe: expected an object."],
    [JSON.stringify({ ...base, name: 3 }), "Invalid recipe: expected text."],
    [JSON.stringify({ ...base, steps: "x" }), "Invalid recipe: expected a list of at most 100 items."],
    [JSON.stringify({ ...base, skills: Array(101).fill("s") }), "Invalid recipe: expected a list of at most 100 items."],
    [step({ continueOnError: "yes" }), "Invalid recipe: expected true or false."],
    [step({ retryCount: 6 }), "Invalid recipe: retry settings are out of range."],
    [step({ retryDelaySeconds: 1.5 }), "Invalid recipe: retry settings are out of range."],
    [step({ condition: { type: "sometimes" } }), "Invalid recipe: unknown step condition."],
    [step({ type: "script" }), "Invalid recipe: unknown step type."],
    [step({ command: " " }), "Step 1 is empty."],
    [JSON.stringify({ ...base, name: "x".repeat(256_001) }), "Recipe files must be smaller than 256 KB."],
  ])("refuses %s", (text, message) => {
    expect(() => importRecipe(text, context)).toThrow(message);
  });

  it.each([
    ["Release / QA", "Release---QA.tavrin-workflow.json"],
    ["", "workflow.tavrin-workflow.json"],
    ["é".repeat(70), `${"-".repeat(60)}.tavrin-workflow.json`],
  ])("proposes %j as %s", (name, file) => {
    expect(recipeFileName(name)).toBe(file);
  });
});

describe("stored runs", () => {
  const run = (patch: Partial<WorkflowRun> = {}): WorkflowRun => ({
    id: "r1", workflowId: "w1", workflowName: "W", projectId: "p1", source: "manual", threadId: null, startedAt: 1, finishedAt: null, stopRequestedAt: null,
    currentStep: 1, stepCount: 2, status: "running", error: null, variables: [["previousStepOutput", "y".repeat(5000)]], recovered: false,
    steps: [
      { stepId: "a", name: "a", type: "command", status: "completed", attempts: 1, startedAt: 1, finishedAt: 2, output: "😀".repeat(4001), error: null },
      { stepId: "b", name: "b", type: "agent", status: "running", attempts: 1, startedAt: 2, finishedAt: null, output: "", error: null },
    ],
    ...patch,
  });

  it("keeps the last 4,000 code points of a finished run's outputs", () => {
    const kept = storedRun(run({ status: "completed" }));
    expect(kept.steps[0]!.output).toBe(`…${"😀".repeat(4000)}`);
    expect(kept.variables[0]![1]).toBe(`…${"y".repeat(4000)}`);
    expect(storedRun(run()).steps[0]!.output.length).toBe(8002);
  });

  it("reads a running run back as interrupted after a restart", () => {
    const { runs } = recoverRuns(readRuns(JSON.parse(JSON.stringify([run()]))), 9);
    expect(runs[0]).toMatchObject({ status: "interrupted", error: "Tavrin Zedi closed before this workflow finished.", recovered: true, finishedAt: 9 });
    expect(runs[0]!.steps.map((step) => [step.status, step.error])).toEqual([["completed", null], ["interrupted", "Interrupted when Tavrin Zedi closed."]]);
  });

  it("pauses a workflow whose delivery was left unconfirmed and reads stored permissions through the normaliser", () => {
    const [read] = readWorkflows([{ ...workflow(), unconfirmedThreadId: "t", run: { ...RUN, permission: "root" } }], RUN);
    expect(read!.run.permission).toBe("ask");
    expect(pauseUnconfirmed([read!]).workflows[0]!.enabled).toBe(false);
  });
});

// ----- the runner -----

interface Harness {
  runner: WorkflowRunner;
  flows: Workflow[];
  runs: WorkflowRun[];
  /** Every save of the run list, and whether it was only a step's progress. */
  saves: Array<{ run: WorkflowRun; progress: boolean }>;
  execs: Array<Record<string, unknown>>;
  audits: Array<[string, Record<string, unknown>]>;
  timers: Array<{ run: () => void; ms: number }>;
  terminated: string[];
  stoppedThreads: string[];
  finished: Array<[string, string | null]>;
  clock: { now: number };
}

function harness(flow: Workflow, options: {
  exec?: (line: string, params: Record<string, unknown>) => Promise<unknown>;
  start?: (prompt: string) => AgentStart;
  wait?: () => Promise<TurnWait>;
  output?: string;
  agent?: Partial<RunnerDeps["agent"]>;
} = {}): Harness {
  const h = { flows: [flow], runs: [] as WorkflowRun[], saves: [], execs: [], audits: [], timers: [], terminated: [], stoppedThreads: [], finished: [], clock: { now: 1_000_000 } } as unknown as Harness;
  let n = 0;
  const deps: RunnerDeps = {
    now: () => h.clock.now,
    uuid: () => `u${++n}`,
    setTimer: (run, ms) => {
      const timer = { run, ms };
      h.timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => {
      h.timers = h.timers.filter((timer) => timer !== handle);
    },
    workflows: () => h.flows,
    saveWorkflows: (list) => (h.flows = list),
    runs: () => h.runs,
    saveRuns: (list, saved) => {
      h.runs = list;
      h.saves.push({ run: list[0]!, progress: saved?.progress === true });
    },
    project: (id) => (id === "p1" ? { id: "p1", name: "demo", path: "/work/demo" } : null),
    readiness: () => null,
    exec: async (method, params) => {
      if (method === "command/exec/terminate") {
        h.terminated.push(String(params.processId));
        return {};
      }
      h.execs.push(params);
      const line = (params.command as string[])[2]!;
      return options.exec ? options.exec(line, params) : { exitCode: 0, stdout: `ran ${line}\n`, stderr: "" };
    },
    shell: () => ({ path: "/bin/bash", name: "bash" }),
    agent: {
      start: async (request) => {
        request.dispatching("t1", null);
        return options.start ? options.start(request.prompt) : { outcome: "started", threadId: "t1", turnId: "turn-1" };
      },
      wait: () => (options.wait ? options.wait() : Promise.resolve("completed")),
      output: () => options.output ?? "done",
      stop: async (threadId) => {
        h.stoppedThreads.push(threadId);
      },
      finish: (threadId, status) => h.finished.push([threadId, status]),
      activity: () => undefined,
      ...options.agent,
    },
    audit: (kind, payload) => h.audits.push([kind, payload]),
    turnTimeoutMinutes: () => 120,
  };
  h.runner = new WorkflowRunner(deps);
  return h;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("runner", () => {
  it("runs a command with the login shell, the project folder and values in the environment", async () => {
    const h = harness(workflow({ steps: [command("echo ${note} ${projectName} ${nope}")], variables: [{ name: "note", value: "d" }] }));
    expect(await h.runner.runWorkflow("w1", "manual", new Map([["note", "x; touch pwned"]]))).toBeNull();
    const params = h.execs[0]!;
    expect(params.command).toEqual(["/bin/bash", "-lc", "echo ${TAVRIN_VAR_0} ${TAVRIN_VAR_1} ${nope}"]);
    expect(params.env).toMatchObject({ TAVRIN_VAR_0: "x; touch pwned", TAVRIN_VAR_1: "demo", OPENROUTER_API_KEY: null });
    expect(params).toMatchObject({ cwd: "/work/demo", processId: "workflow-u1-s-echo ${note} ${projectName} ${nope}-1", timeoutMs: 1_800_000 });
    expect(h.runs[0]).toMatchObject({ status: "completed", currentStep: 1 });
    expect(h.audits).toEqual([["workflow.completed", { workflowId: "w1", source: "manual", stepCount: 1 }]]);
  });

  it("retries a failing step and fails the run with the last error after all attempts", async () => {
    const h = harness(workflow({ steps: [command("false", { retryCount: 2 })] }), { exec: async () => ({ exitCode: 1, stdout: "", stderr: "" }) });
    await h.runner.runWorkflow("w1", "manual");
    expect(h.execs).toHaveLength(3);
    expect(h.runs[0]!.steps[0]).toMatchObject({ status: "failed", attempts: 3, error: "Command exited with code 1." });
    expect(h.runs[0]).toMatchObject({ status: "failed", error: "Command exited with code 1." });
    expect(h.audits[0]![0]).toBe("workflow.failed");
  });

  it("keeps back only steps' progress: the run's start, a step's error, a retry, a Stop and the end are shown at once", async () => {
    const h = harness(workflow({ steps: [command("ok"), command("bad", { retryCount: 1, continueOnError: true }), command("sleep")] }), {
      exec: async (line) => {
        if (line === "sleep") {
          void h.runner.stopWorkflow("w1");
          await flush();
        }
        return { exitCode: line === "ok" ? 0 : 1, stdout: "", stderr: "" };
      },
    });
    await h.runner.runWorkflow("w1", "manual");
    // Each save as the run's status and its steps' (first letter, "!" with an error).
    const shown = (run: WorkflowRun) => `${run.status} ${run.steps.map((step) => step.status[0]! + (step.error ? "!" : "")).join("")}`;
    expect(h.saves.filter((save) => !save.progress).map((save) => shown(save.run))).toEqual([
      "running ppp", "running cr!p", "running cf!p", "running cf!r", "interrupted cf!i!",
    ]);
    expect(h.saves.filter((save) => save.progress).map((save) => shown(save.run))).toEqual(["running rpp", "running cpp", "running crp", "running crp", "running cf!r"]);
  });

  it("skips a step whose condition fails and continues after a failure when asked to", async () => {
    const h = harness(workflow({
      steps: [command("ok"), command("then", { condition: { type: "previous-failed" } }), command("bad", { continueOnError: true }), command("after", { condition: { type: "previous-failed" } }), command("echo ${previousStepStatus} ${previousExitVazi}")],
    }), { exec: async (line) => ({ exitCode: line === "bad" ? 2 : 0, stdout: line, stderr: "" }) });
    await h.runner.runWorkflow("w1", "manual");
    const steps = h.runs[0]!.steps;
    expect(steps.map((step) => step.status)).toEqual(["completed", "skipped", "failed", "completed", "completed"]);
    expect(steps[1]!.output).toBe("Condition was not met.");
    expect(h.execs[3]!.env).toMatchObject({ TAVRIN_VAR_0: "completed", TAVRIN_VAR_1: "0" });
    expect(h.runs[0]!.status).toBe("completed");
  });

  it("sends an agent prompt with the step header, skills and the extra prompt", async () => {
    const prompts: string[] = [];
    const h = harness(workflow({ steps: [command("true"), agent("Summarise ${projectName}")], skillNames: ["review"] }), {
      start: (prompt) => {
        prompts.push(prompt);
        return { outcome: "started", threadId: "t1", turnId: "turn-1" };
      },
      output: "summary",
    });
    await h.runner.runWorkflow("w1", "manual", new Map(), null, { userPrompt: "Be brief" });
    expect(prompts[0]).toBe("[Workflow: Release readiness · Step 2/2: Ask]\n\nSummarise demo\n\nSkills available for this step: @review. Use them when relevant.\n\nAdditional instructions for this run:\nBe brief");
    expect(h.runs[0]).toMatchObject({ status: "completed", threadId: "t1" });
    expect(h.runs[0]!.steps[1]!.output).toBe("summary");
    expect(h.flows[0]).toMatchObject({ lastThreadId: "t1", unconfirmedThreadId: null });
    expect(h.finished).toEqual([["t1", "completed"]]);
  });

  it("resolves every agent prompt before the first step; a skill that cannot be loaded fails the run with nothing run", async () => {
    const asked: string[][] = [];
    const h = harness(workflow({ steps: [command("true"), agent("Check ${projectName}"), agent("Then ${previousStepOutput}")], skillNames: ["review"] }), {
      agent: { prepare: async ({ prompts }) => (asked.push(prompts), "The skill @review is not in the Skills library.") },
    });
    let started = 0;
    await h.runner.runWorkflow("w1", "manual", new Map(), null, { onStarted: () => (started += 1) });
    expect(asked[0]).toEqual([
      "[Workflow: Release readiness · Step 2/3: Ask]\n\nCheck demo\n\nSkills available for this step: @review. Use them when relevant.",
      "[Workflow: Release readiness · Step 3/3: Ask]\n\nThen \n\nSkills available for this step: @review. Use them when relevant.",
    ]);
    expect(h.execs).toEqual([]);
    expect(h.runs[0]).toMatchObject({ status: "failed", error: "The skill @review is not in the Skills library.", threadId: null });
    expect(h.runs[0]!.steps.map((step) => step.status)).toEqual(["pending", "pending", "pending"]);
    expect(started).toBe(1);
    expect(h.audits[0]![0]).toBe("workflow.failed");
  });

  it.each<[string, "manual" | "interval", boolean]>([
    ["a run started by hand", "manual", true],
    ["an automatic run", "interval", false],
  ])("%s opens its conversation before the first step (approvals reach the user: %s)", async (_name, source, interactive) => {
    const opened: boolean[] = [];
    const activities: string[] = [];
    const h = harness(workflow({ trigger: source === "interval" ? { type: "interval", intervalMinutes: 5 } : { type: "manual" }, steps: [command("true"), agent("a")] }), {
      agent: {
        open: async (request) => (opened.push(request.interactive), { threadId: "t9" }),
        start: async (request) => (opened.push(request.interactive), { outcome: "started", threadId: request.threadId!, turnId: "turn-1" }),
        activity: (threadId, activity) => void activities.push(`${threadId}:${activity.kind}:${activity.status}`),
      },
    });
    await h.runner.runWorkflow("w1", source);
    expect(opened).toEqual([interactive, interactive]);
    // The command step before any agent step shows in the run's conversation.
    expect(activities).toEqual(["t9:command:running", "t9:command:completed"]);
    expect(h.runs[0]).toMatchObject({ status: "completed", threadId: "t9" });
    expect(h.finished).toEqual([["t9", "completed"]]);
  });

  it("a recipe of commands only runs in a conversation of its own, or without one when it cannot be opened; an agent recipe cannot", async () => {
    const ok = harness(workflow(), { agent: { open: async () => ({ threadId: "t9" }) } });
    await ok.runner.runWorkflow("w1", "manual");
    expect(ok.runs[0]).toMatchObject({ status: "completed", threadId: "t9" });
    const refusal = "Sign in with ChatGPT in Models & accounts.";
    const commands = harness(workflow(), { agent: { open: async () => ({ error: refusal }) } });
    await commands.runner.runWorkflow("w1", "manual");
    expect(commands.execs).toHaveLength(1);
    expect(commands.runs[0]).toMatchObject({ status: "completed", threadId: null });
    const agents = harness(workflow({ steps: [command("true"), agent("a")] }), { agent: { open: async () => ({ error: refusal }) } });
    await agents.runner.runWorkflow("w1", "manual");
    expect(agents.execs).toEqual([]);
    expect(agents.runs[0]).toMatchObject({ status: "failed", error: refusal });
  });

  it("refuses an extra prompt for a commands-only recipe", async () => {
    const h = harness(workflow());
    expect(await h.runner.runWorkflow("w1", "manual", new Map(), null, { userPrompt: "x" })).toBe("This recipe only runs commands. Use its inputs instead of an additional prompt.");
  });

  it("does not retry a timed-out agent step and interrupts its turn", async () => {
    const h = harness(workflow({ steps: [agent("a", { retryCount: 3 })] }), { wait: async () => "timeout" });
    await h.runner.runWorkflow("w1", "manual");
    expect(h.runs[0]!.steps[0]).toMatchObject({ attempts: 1, status: "failed", error: "The workflow step timed out." });
    expect(h.stoppedThreads).toEqual(["t1"]);
  });

  it("retries an agent step that ended in error", async () => {
    let calls = 0;
    const h = harness(workflow({ steps: [agent("a", { retryCount: 1 })] }), { wait: async () => (++calls === 1 ? "failed" : "completed") });
    await h.runner.runWorkflow("w1", "manual");
    expect(h.runs[0]!.steps[0]).toMatchObject({ attempts: 2, status: "completed" });
  });

  it("pauses the workflow after an uncertain delivery and refuses the next manual run", async () => {
    const h = harness(workflow({ steps: [agent("a", { retryCount: 3 })] }), { start: () => ({ outcome: "uncertain", threadId: "t1", error: "lost" }) });
    await h.runner.runWorkflow("w1", "manual");
    expect(h.runs[0]).toMatchObject({ status: "failed", error: expect.stringContaining("Workflow prompt delivery could not be confirmed.") });
    expect(h.flows[0]).toMatchObject({ enabled: false, unconfirmedThreadId: "t1", unconfirmedCompletedTurnId: null });
    expect(h.finished).toEqual([["t1", null]]);
    expect(await h.runner.runWorkflow("w1", "manual")).toBe("The previous workflow delivery is still unconfirmed. Inspect or stop its conversation before starting another run.");
    h.flows[0]!.unconfirmedBaselineUnknown = true;
    expect(await h.runner.runWorkflow("w1", "manual")).toMatch(/^The previous delivery has no known history baseline\./);
  });

  it.each([
    ["a retry delay", [command("false", { retryCount: 1, retryDelaySeconds: 30 })], { exec: async () => ({ exitCode: 1, stdout: "", stderr: "" }) }],
    ["a command", [command("sleep 60")], { exec: () => new Promise(() => undefined) }],
    ["a turn", [agent("a")], { wait: () => new Promise<TurnWait>(() => undefined) }],
  ] as const)("Stop during %s ends the run interrupted", async (_, steps, options) => {
    const flowSteps = steps as unknown as WorkflowStep[];
    let release: (value: unknown) => void = () => undefined;
    const exec = options && "exec" in options && flowSteps[0]!.command === "sleep 60" ? () => new Promise((resolve) => (release = resolve)) : (options as { exec?: () => Promise<unknown> }).exec;
    let endWait: (value: TurnWait) => void = () => undefined;
    const h = harness(workflow({ steps: flowSteps, trigger: { type: "interval", intervalMinutes: 10 }, consecutiveFailures: 2 }), {
      ...(exec ? { exec } : {}),
      ...("wait" in options ? { wait: () => new Promise<TurnWait>((resolve) => (endWait = resolve)) } : {}),
    });
    const done = h.runner.runWorkflow("w1", "interval");
    await flush();
    const stopping = h.runner.stopWorkflow("w1");
    release({ exitCode: 143, stdout: "", stderr: "" });
    endWait("stopped");
    await stopping;
    await done;
    expect(h.runs[0]).toMatchObject({ status: "interrupted", error: "Workflow was stopped." });
    expect(h.runs[0]!.stopRequestedAt).not.toBeNull();
    expect(h.audits.at(-1)![0]).toBe("workflow.interrupted");
    // A stop keeps the normal interval and the failure count.
    expect(h.flows[0]).toMatchObject({ nextRunAt: h.clock.now + 10 * 60_000, consecutiveFailures: 2 });
    if (flowSteps[0]!.command === "sleep 60") expect(h.terminated).toEqual(["workflow-u1-s-sleep 60-1"]);
    if (flowSteps[0]!.type === "agent") expect(h.stoppedThreads).toEqual(["t1"]);
    expect(h.timers).toEqual([]);
  });

  it("moves an interval workflow's next run by the back-off after a failure", async () => {
    const h = harness(workflow({ steps: [command("false")], trigger: { type: "interval", intervalMinutes: 10 }, consecutiveFailures: 2 }), { exec: async () => ({ exitCode: 1, stdout: "", stderr: "" }) });
    await h.runner.runWorkflow("w1", "interval");
    expect(h.flows[0]).toMatchObject({ consecutiveFailures: 3, nextRunAt: h.clock.now + 40 * 60_000 });
  });

  it("refuses a second run of the same workflow while one runs", async () => {
    const h = harness(workflow({ steps: [command("sleep")] }), { exec: () => new Promise(() => undefined) });
    void h.runner.runWorkflow("w1", "manual");
    await flush();
    expect(await h.runner.runWorkflow("w1", "manual")).toBe("This workflow is already running.");
  });

  it("records a preflight failure and moves an interval workflow on", () => {
    const h = harness(workflow({ trigger: { type: "interval", intervalMinutes: 5 } }));
    h.runner.recordPreflightFailure(h.flows[0]!, "interval", "The workflow project is no longer available.");
    expect(h.runs[0]).toMatchObject({ status: "failed", error: "The workflow project is no longer available." });
    expect(h.audits[0]).toEqual(["workflow.preflightFailed", { workflowId: "w1", source: "interval", error: "The workflow project is no longer available." }]);
    expect(h.flows[0]!.nextRunAt).toBe(h.clock.now + 5 * 60_000);
  });
});


describe("automatic triggers", () => {
  function triggers(flows: Workflow[], readiness: (workflow: Workflow) => { message: string; waits: boolean } | null = () => null, started = new Set<string>()) {
    const calls: string[] = [];
    const trigger = new WorkflowTriggers({
      now: () => 1_000,
      workflows: () => flows,
      running: () => false,
      readiness,
      run: (id, source) => calls.push(`run ${id} ${source}`),
      preflightFailed: (workflow, source, error) => calls.push(`failed ${workflow.id} ${source} ${error}`),
      unconfirmed: (workflow) => workflow.unconfirmedThreadId !== null,
    }, started);
    return { trigger, calls };
  }

  it("runs an app-start workflow once per page, across mounts, and a due interval workflow each time it is due", () => {
    const page = new Set<string>();
    const flows = [
      workflow({ id: "start", trigger: { type: "app-start" } }),
      workflow({ id: "due", trigger: { type: "interval", intervalMinutes: 5 }, nextRunAt: 999 }),
      workflow({ id: "later", trigger: { type: "interval", intervalMinutes: 5 }, nextRunAt: 1_001 }),
      workflow({ id: "off", enabled: false, trigger: { type: "app-start" } }),
      workflow({ id: "paused", trigger: { type: "app-start" }, unconfirmedThreadId: "t" }),
    ];
    const first = triggers(flows, undefined, page);
    first.trigger.check();
    first.trigger.check();
    expect(first.calls).toEqual(["run start app-start", "run due interval", "run due interval"]);
    const remount = triggers(flows, undefined, page);
    remount.trigger.check();
    expect(remount.calls).toEqual(["run due interval"]);
  });

  it("waits for providers, but records a preflight failure for what waiting cannot mend", () => {
    const flows = [workflow({ id: "a", trigger: { type: "app-start" } }), workflow({ id: "b", trigger: { type: "app-start" } })];
    const { trigger, calls } = triggers(flows, (flow) => (flow.id === "a" ? { message: "Set up Claude Zedi and sign in before running this Claude workflow.", waits: true } : { message: "The workflow project is no longer available.", waits: false }));
    trigger.check();
    trigger.check();
    expect(calls).toEqual(["failed b app-start The workflow project is no longer available."]);
  });
});

describe("readiness", () => {
  const ready: WorkflowReadinessFacts = { codexAvailable: true, openaiAccount: true, openrouterKey: true, lmstudioModels: 1, claude: { available: true, loggedIn: true }, cursor: { available: true, loggedIn: true } };
  it.each<[string, WorkflowStep[], Partial<typeof ready>, string | null]>([
    ["openai", [agent("a")], {}, null],
    ["openai", [agent("a")], { codexAvailable: false }, "Install or reconnect the Codex runtime before running workflows."],
    ["claude", [agent("a")], { codexAvailable: false }, null],
    ["claude", [agent("a"), command("true")], { codexAvailable: false }, "Install or reconnect the Codex runtime to run this workflow's shell-command steps. Its agent steps use the selected provider."],
    ["openai", [agent("a")], { openaiAccount: false }, "Sign in to ChatGPT or use an OpenAI API key before running this OpenAI workflow."],
    ["openai", [command("true")], { openaiAccount: false }, null],
    ["openrouter", [agent("a")], { openrouterKey: false }, "Add an OpenRouter API key before running this workflow."],
    ["lmstudio", [agent("a")], { lmstudioModels: 0 }, "Start LM Studio, load a model, and refresh its connection before running this workflow."],
    ["claude", [agent("a")], { claude: { available: true, loggedIn: false } }, "Set up Claude Zedi and sign in before running this Claude workflow."],
    ["cursor", [agent("a")], { cursor: null }, "Set up Cursor and sign in before running this Cursor workflow."],
  ])("%s with %o steps and %o", (provider, steps, facts, sentence) => {
    expect(providerWaitReason(workflow({ steps, run: { ...RUN, provider } }), { ...ready, ...facts })).toBe(sentence);
  });
});

describe("the stored run list", () => {
  it("gathers a running run's progress into one write and one redraw every 250 ms and keeps its end for neither", async () => {
    vi.useFakeTimers();
    try {
      const book = new WorkflowBook(() => RUN);
      let shown = 0;
      book.subscribe(() => (shown += 1));
      const stored = () => readStoredValue<WorkflowRun[]>("zelk.workflowRuns", []).map((run) => `${run.status}:${run.currentStep}`);
      const run = (currentStep: number, status: WorkflowRun["status"] = "running"): WorkflowRun => ({
        id: "r1", workflowId: "w1", workflowName: "W", projectId: "p1", source: "manual", threadId: null, startedAt: 1, finishedAt: null, stopRequestedAt: null,
        currentStep, stepCount: 3, status, error: null, variables: [], recovered: false, steps: [],
      });
      book.saveRuns([run(0)]);
      expect(stored()).toEqual(["running:0"]);
      expect(shown).toBe(1);
      book.saveRuns([run(1)], { progress: true });
      book.saveRuns([run(2)], { progress: true });
      expect(book.runs()[0]!.currentStep).toBe(2);
      expect(stored()).toEqual(["running:0"]);
      // The views are told of the progress with its write, once.
      expect(shown).toBe(1);
      vi.advanceTimersByTime(250);
      expect(stored()).toEqual(["running:2"]);
      expect(shown).toBe(2);
      book.saveRuns([run(3)], { progress: true });
      book.saveRuns([run(3, "completed")]);
      expect(stored()).toEqual(["completed:3"]);
      expect(shown).toBe(3);
      vi.advanceTimersByTime(250);
      expect(stored()).toEqual(["completed:3"]);
      expect(shown).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
