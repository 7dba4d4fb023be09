// The workflow runner: readiness, the run record kept after every change, the steps with their
// conditions, retries and time-outs, and Stop. Commands go to the app server's "command/exec"
// through the login shell; agent steps go through the page's turn controller (the `agent` seam).
import { execResult, HIDDEN_VARIABLES, sandboxPolicy, shellWrapped, type ExecCall, type LoginShell } from "../terminal/runner";
import {
  AGENT_FAILED, backoffMinutes, COMMAND_TIMEOUT_MS, COMMANDS_ONLY, CONDITION_NOT_MET, cutError, DEFAULT_TURN_TIMEOUT_MINUTES, exitedWith, lastCodePoints,
  NO_BASELINE, nextTriggerTime, OUTPUT_LIMIT, PROJECT_GONE, RUN_LIST_LIMIT, runVariables, STEP_TIMED_OUT, STILL_UNCONFIRMED, STOPPED, storedRun,
  substituteCommand, substituteText, conditionHolds, UNCERTAIN_DELIVERY, validateWorkflow,
  type RunSource, type StepRecord, type Workflow, type WorkflowRun, type WorkflowStep,
} from "./model";

export interface WorkflowProject {
  id: string;
  name: string;
  path: string;
}

/** How an agent step's start ended. */
export type AgentStart =
  | { outcome: "started"; threadId: string; turnId: string }
  | { outcome: "uncertain"; threadId: string | null; error: string }
  | { outcome: "failed"; threadId: string | null; error: string };

export type TurnWait = "completed" | "interrupted" | "failed" | "timeout" | "stopped";

/** The page's side of agent steps. */
export interface WorkflowAgent {
  /**
   * Resolves the skills of the recipe's system prompt and of every agent prompt before the run
   * begins, so that a missing skill fails before any step; answers why it cannot run, or null.
   */
  prepare?(request: { workflow: Workflow; prompts: string[] }): Promise<string | null>;
  /** Opens the run's conversation in the project before its first step. */
  open?(request: { workflow: Workflow; project: WorkflowProject; runId: string; interactive: boolean }): Promise<{ threadId: string } | { error: string }>;
  /**
   * Starts one agent turn: in `threadId`, or in a new thread named "Workflow: {name}" in the
   * project. `dispatching` is told the thread and its last completed turn before the provider is asked.
   */
  start(request: {
    threadId: string | null;
    workflow: Workflow;
    project: WorkflowProject;
    prompt: string;
    runId: string;
    /** Approvals reach the user: only in a run started by hand. */
    interactive: boolean;
    dispatching(threadId: string, baselineTurnId: string | null): void;
  }): Promise<AgentStart>;
  /** Waits for the turn's end; `signal` aborts the wait (Stop). */
  wait(threadId: string, turnId: string, timeoutMs: number, signal: AbortSignal): Promise<TurnWait>;
  /** The last assistant message of the thread since the turn began. */
  output(threadId: string): string;
  stop(threadId: string): Promise<void>;
  /** The run has ended: the thread's owner is cleared and its status set (unless a turn is active). */
  finish(threadId: string, status: "completed" | "interrupted" | "error" | null): void;
  activity(threadId: string, activity: { id: string; kind: "command" | "warning"; title: string; detail?: string; status: string }): void;
}

export interface RunnerDeps {
  now(): number;
  uuid(): string;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  workflows(): Workflow[];
  saveWorkflows(list: Workflow[]): void;
  runs(): WorkflowRun[];
  /** `progress`: a running run's step changed; its write may be gathered with the next ones. */
  saveRuns(list: WorkflowRun[], options?: { progress?: boolean }): void;
  project(id: string | null): WorkflowProject | null;
  /** Why the workflow cannot run now, or null; `waits` when it becomes ready by waiting. */
  readiness(workflow: Workflow): { message: string; waits: boolean } | null;
  exec: ExecCall;
  shell(): LoginShell;
  agent: WorkflowAgent;
  audit(kind: string, payload: Record<string, unknown>): void;
  turnTimeoutMinutes(): number;
  /** A manual run's failure is shown to the user. */
  showError?(text: string): void;
  /** Whether the thread settled with a turn newer than `baseline`. */
  settledSince?(threadId: string, baseline: string | null): boolean;
}

export interface RunOptions {
  userPrompt?: string;
  onStarted?(runId: string): void;
}

interface Active {
  runId: string;
  workflowId: string;
  stop: AbortController;
  processId: string | null;
  threadId: string | null;
  agentTurn: boolean;
  run: WorkflowRun | null;
  save(progress?: boolean): void;
}

class StopRequested extends Error {}

/** An agent step's prompt: the step's header, its text with the run's values, the offered skills and a manual run's extra prompt. */
export function agentPrompt(workflow: Workflow, step: WorkflowStep, index: number, values: ReadonlyMap<string, string>, userPrompt: string): string {
  let prompt = `[Workflow: ${workflow.name} · Step ${index + 1}/${workflow.steps.length}: ${step.name}]\n\n${substituteText(step.prompt ?? "", values)}`;
  if (workflow.skillNames.length > 0) prompt += `\n\nSkills available for this step: ${workflow.skillNames.map((name) => `@${name}`).join(", ")}. Use them when relevant.`;
  if (userPrompt !== "") prompt += `\n\nAdditional instructions for this run:\n${userPrompt}`;
  return prompt;
}

export class WorkflowRunner {
  #deps: RunnerDeps;
  #active = new Map<string, Active>();
  #listeners = new Set<() => void>();

  constructor(deps: RunnerDeps) {
    this.#deps = deps;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #notify(): void {
    for (const listener of this.#listeners) listener();
  }

  running(workflowId: string): boolean {
    return this.#active.has(workflowId);
  }

  anyRunning(): boolean {
    return this.#active.size > 0;
  }

  #workflow(id: string): Workflow | undefined {
    return this.#deps.workflows().find((workflow) => workflow.id === id);
  }

  #updateWorkflow(id: string, change: (workflow: Workflow) => Workflow): void {
    this.#deps.saveWorkflows(this.#deps.workflows().map((workflow) => (workflow.id === id ? change(workflow) : workflow)));
  }

  #writeRun(run: WorkflowRun, progress = false): void {
    const list = this.#deps.runs();
    const at = list.findIndex((item) => item.id === run.id);
    // The run's place is kept: the others are the same records, only this one is new.
    const next = at < 0 ? [storedRun(run), ...list].slice(0, RUN_LIST_LIMIT) : list.map((item, index) => (index === at ? storedRun(run) : item));
    this.#deps.saveRuns(next, progress && run.status === "running" ? { progress: true } : {});
    this.#notify();
  }

  /** A failed run recorded without starting (an automatic trigger that cannot become ready). */
  recordPreflightFailure(workflow: Workflow, source: RunSource, error: string): void {
    const now = this.#deps.now();
    this.#writeRun({
      id: this.#deps.uuid(), workflowId: workflow.id, workflowName: workflow.name, projectId: workflow.projectId, source, threadId: null,
      startedAt: now, finishedAt: now, stopRequestedAt: null, currentStep: 0, stepCount: workflow.steps.length, status: "failed",
      error: cutError(error), variables: [], recovered: false, steps: [],
    });
    this.#deps.audit("workflow.preflightFailed", { workflowId: workflow.id, source, error });
    if (workflow.trigger.type === "interval") this.#updateWorkflow(workflow.id, (current) => ({ ...current, nextRunAt: nextTriggerTime(current.trigger, now) }));
  }

  /**
   * Runs a workflow. Answers the refusal sentence when it could not begin, else null once the
   * run has ended (its record tells how).
   */
  async runWorkflow(workflowId: string, source: RunSource, given: ReadonlyMap<string, string> = new Map(), projectOverride: string | null = null, options: RunOptions = {}): Promise<string | null> {
    const deps = this.#deps;
    const workflow = this.#workflow(workflowId);
    if (!workflow) return "This workflow no longer exists.";
    if (this.#active.has(workflowId)) return "This workflow is already running.";
    if (workflow.unconfirmedThreadId !== null) {
      const settled = !workflow.unconfirmedBaselineUnknown && deps.settledSince?.(workflow.unconfirmedThreadId, workflow.unconfirmedCompletedTurnId) === true;
      if (!settled) return workflow.unconfirmedBaselineUnknown ? NO_BASELINE : STILL_UNCONFIRMED;
      this.#updateWorkflow(workflowId, (current) => ({ ...current, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false }));
    }
    const userPrompt = options.userPrompt?.trim() ?? "";
    if (userPrompt !== "" && !workflow.steps.some((step) => step.type === "agent")) return COMMANDS_ONLY;
    const invalid = validateWorkflow(workflow);
    const project = deps.project(projectOverride ?? workflow.projectId);
    const refusal = invalid ?? (project ? null : PROJECT_GONE) ?? deps.readiness(workflow)?.message ?? null;
    if (refusal) return refusal;

    const now = deps.now();
    const runId = deps.uuid();
    const active: Active = { runId, workflowId, stop: new AbortController(), processId: null, threadId: null, agentTurn: false, run: null, save: () => undefined };
    this.#active.set(workflowId, active);
    const values = runVariables(workflow, given, {
      workflowName: workflow.name, projectName: project!.name, projectPath: project!.path, trigger: source, runId, timestamp: new Date(now).toISOString(),
    });
    const run: WorkflowRun = {
      id: runId, workflowId, workflowName: workflow.name, projectId: project!.id, source, threadId: null, startedAt: now, finishedAt: null, stopRequestedAt: null,
      currentStep: 0, stepCount: workflow.steps.length, status: "running", error: null, variables: [...values], recovered: false,
      steps: workflow.steps.map((step): StepRecord => ({ stepId: step.id, name: step.name, type: step.type, status: "pending", attempts: 0, startedAt: null, finishedAt: null, output: "", error: null })),
    };
    // The run's creation, a step's error and the run's end are written and shown at once; the
    // steps' progress in between may be gathered.
    const save = (progress = true) => {
      run.variables = [...values];
      this.#writeRun({ ...run, steps: run.steps.map((step) => ({ ...step })) }, progress);
    };
    active.run = run;
    active.save = save;
    save(false);
    const agentSteps = workflow.steps.filter((step) => step.type === "agent").length;
    let agentIndex = 0;
    let uncertain = false;
    let failure: string | null = null;
    let told = false;
    try {
      // Every agent prompt as far as it is known now: a skill that cannot be loaded stops the run before its first step.
      const prompts = workflow.steps.flatMap((step, index) => (step.type === "agent" ? [agentPrompt(workflow, step, index, values, userPrompt)] : []));
      const unprepared = prompts.length > 0 ? ((await deps.agent.prepare?.({ workflow, prompts })) ?? null) : null;
      if (unprepared !== null) throw new Error(unprepared);
      this.#checkStop(active);
      if (deps.agent.open) {
        const opened = await deps.agent.open({ workflow, project: project!, runId, interactive: source === "manual" });
        // A recipe of commands only needs no provider: one that cannot open its conversation
        // (a Codex provider not signed in) runs without it.
        if ("error" in opened) {
          if (agentSteps > 0) throw new Error(opened.error);
        } else {
          run.threadId = opened.threadId;
          active.threadId = opened.threadId;
          save();
        }
        this.#checkStop(active);
      }
      told = true;
      options.onStarted?.(runId);
      for (const [index, step] of workflow.steps.entries()) {
        this.#checkStop(active);
        run.currentStep = index + 1;
        const record = run.steps[index]!;
        if (!conditionHolds(step.condition, values)) {
          Object.assign(record, { status: "skipped", output: CONDITION_NOT_MET, finishedAt: deps.now() });
          values.set("previousStepStatus", "skipped");
          values.set("previousStepOutput", CONDITION_NOT_MET);
          save();
          continue;
        }
        Object.assign(record, { status: "running", startedAt: deps.now(), attempts: 1 });
        save();
        if (step.type === "agent") agentIndex += 1;
        const outcome = await this.#attempts(step, record, save, async (attempt) =>
          step.type === "command"
            ? this.#command(step, attempt, values, project!, workflow, active, run)
            : this.#agent(step, index, workflow, project!, values, active, run, save, { userPrompt, agentIndex, agentSteps }),
        active);
        if (outcome.uncertain) {
          uncertain = true;
          throw new Error(outcome.error);
        }
        record.finishedAt = deps.now();
        if (outcome.ok) {
          record.status = "completed";
          values.set("previousStepStatus", "completed");
          values.set("previousStepOutput", record.output);
        } else if (step.continueOnError) {
          record.status = "failed";
          values.set("previousStepStatus", "failed");
          values.set("previousStepOutput", outcome.error);
          if (run.threadId) deps.agent.activity(run.threadId, { id: `workflow-${runId}-${step.id}-warning`, kind: "warning", title: `${step.name} failed; workflow continued`, detail: outcome.error, status: "completed" });
        } else {
          record.status = "failed";
          failure = outcome.error;
          save(false);
          break;
        }
        // A step's failure is shown at once; a completed one with the run's next progress.
        save(record.status !== "failed");
      }
    } catch (error) {
      failure = error instanceof StopRequested ? STOPPED : error instanceof Error ? error.message : String(error);
    }
    if (!told) options.onStarted?.(runId);
    this.#active.delete(workflowId);
    const stopped = active.stop.signal.aborted && !uncertain;
    const end = deps.now();
    run.finishedAt = end;
    if (failure === null) {
      run.status = "completed";
      save();
      if (run.threadId) deps.agent.finish(run.threadId, "completed");
      this.#updateWorkflow(workflowId, (current) => ({
        ...current, lastRunAt: now, lastThreadId: run.threadId ?? current.lastThreadId,
        unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false,
        ...(source === "interval" ? { nextRunAt: nextTriggerTime(current.trigger, end), consecutiveFailures: 0 } : {}),
      }));
      deps.audit("workflow.completed", { workflowId, source, stepCount: workflow.steps.length });
    } else {
      const error = uncertain ? UNCERTAIN_DELIVERY : stopped ? STOPPED : failure;
      for (const step of run.steps) if (step.status === "running") Object.assign(step, { status: stopped ? "interrupted" : "failed", error: step.error ?? error, finishedAt: end });
      run.status = stopped ? "interrupted" : "failed";
      run.error = cutError(error);
      save();
      if (run.threadId) deps.agent.finish(run.threadId, uncertain ? null : stopped ? "interrupted" : "error");
      this.#updateWorkflow(workflowId, (current) => {
        if (uncertain) return { ...current, enabled: false, lastRunAt: now, lastThreadId: run.threadId ?? current.lastThreadId };
        const failures = stopped ? current.consecutiveFailures : current.consecutiveFailures + 1;
        const interval = current.trigger.intervalMinutes ?? 5;
        const next = source === "interval" ? { nextRunAt: end + (stopped ? interval : backoffMinutes(interval, failures)) * 60_000 } : {};
        return {
          ...current, lastRunAt: now, lastThreadId: run.threadId ?? current.lastThreadId, consecutiveFailures: failures, ...next,
          unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false,
        };
      });
      deps.audit(stopped ? "workflow.interrupted" : "workflow.failed", { workflowId, source, error });
      if (source === "manual") deps.showError?.(error);
    }
    this.#notify();
    return null;
  }

  #checkStop(active: Active): void {
    if (active.stop.signal.aborted) throw new StopRequested();
  }

  /** Runs a step's attempts; a time-out and an uncertain delivery end them at once. */
  async #attempts(
    step: WorkflowStep,
    record: StepRecord,
    save: (progress?: boolean) => void,
    attempt: (n: number) => Promise<{ ok: boolean; error: string; retry: boolean; uncertain?: boolean }>,
    active: Active,
  ): Promise<{ ok: boolean; error: string; uncertain?: boolean }> {
    for (let n = 1; ; n += 1) {
      this.#checkStop(active);
      record.attempts = n;
      record.error = null;
      // The first attempt was written with the step's start; a retry is written on its own.
      if (n > 1) save();
      const result = await attempt(n);
      if (result.ok || result.uncertain) return result;
      this.#checkStop(active);
      record.error = result.error;
      if (!result.retry || n > step.retryCount) return result;
      record.error = `${result.error} Retrying…`;
      save(false);
      await this.#sleep(step.retryDelaySeconds * 1000, active.stop.signal);
    }
  }

  #sleep(ms: number, signal: AbortSignal): Promise<void> {
    if (ms <= 0) return Promise.resolve();
    return new Promise((resolve, reject) => {
      if (signal.aborted) return reject(new StopRequested());
      const abort = () => {
        this.#deps.clearTimer(handle);
        reject(new StopRequested());
      };
      const handle = this.#deps.setTimer(() => {
        signal.removeEventListener("abort", abort);
        resolve();
      }, ms);
      signal.addEventListener("abort", abort, { once: true });
    });
  }

  async #command(step: WorkflowStep, attempt: number, values: Map<string, string>, project: WorkflowProject, workflow: Workflow, active: Active, run: WorkflowRun) {
    const deps = this.#deps;
    const line = substituteCommand(step.command ?? "", values);
    const processId = `workflow-${run.id}-${step.id}-${attempt}`;
    active.processId = processId;
    const activityId = `workflow-${run.id}-${step.id}-${attempt}`;
    if (run.threadId) deps.agent.activity(run.threadId, { id: activityId, kind: "command", title: step.command ?? "", status: "running" });
    try {
      const answer = await deps.exec("command/exec", {
        command: shellWrapped(deps.shell(), line.command),
        processId,
        cwd: project.path,
        timeoutMs: COMMAND_TIMEOUT_MS,
        sandboxPolicy: sandboxPolicy(workflow.run.permission, project.path),
        env: { ...HIDDEN_VARIABLES, ...line.env },
      });
      this.#checkStop(active);
      const result = execResult(answer);
      const joined = [result.stdout, result.stderr].filter((part) => part !== "").join(result.stdout.endsWith("\n") || result.stdout === "" ? "" : "\n");
      const record = run.steps.find((item) => item.stepId === step.id)!;
      record.output = lastCodePoints(joined, OUTPUT_LIMIT);
      values.set("previousExitVazi", result.exitCode === null ? "" : String(result.exitCode));
      const ok = result.exitCode === 0;
      if (run.threadId) deps.agent.activity(run.threadId, { id: activityId, kind: "command", title: step.command ?? "", detail: record.output, status: ok ? "completed" : "failed" });
      return { ok, error: ok ? "" : exitedWith(result.exitCode), retry: true };
    } catch (error) {
      if (error instanceof StopRequested || active.stop.signal.aborted) throw new StopRequested();
      return { ok: false, error: cutError(error instanceof Error ? error.message : String(error)), retry: true };
    } finally {
      active.processId = null;
    }
  }

  async #agent(
    step: WorkflowStep, index: number, workflow: Workflow, project: WorkflowProject, values: Map<string, string>, active: Active, run: WorkflowRun, save: () => void,
    extra: { userPrompt: string; agentIndex: number; agentSteps: number },
  ): Promise<{ ok: boolean; error: string; retry: boolean; uncertain?: boolean }> {
    const deps = this.#deps;
    const prompt = agentPrompt(workflow, step, index, values, extra.userPrompt);
    const started = await deps.agent.start({
      threadId: run.threadId, workflow, project, prompt, runId: run.id, interactive: run.source === "manual",
      dispatching: (threadId, baseline) => {
        run.threadId = threadId;
        active.threadId = threadId;
        active.agentTurn = true;
        // Until the turn settles, a reload or crash reads back as a delivery that may have happened.
        this.#updateWorkflow(workflow.id, (current) => ({ ...current, unconfirmedThreadId: threadId, unconfirmedCompletedTurnId: baseline, unconfirmedBaselineUnknown: false }));
        save();
      },
    });
    if (started.threadId && !run.threadId) {
      run.threadId = started.threadId;
      active.threadId = started.threadId;
    }
    if (started.outcome === "uncertain") return { ok: false, error: started.error, retry: false, uncertain: true };
    const clearMark = () => this.#updateWorkflow(workflow.id, (current) => ({ ...current, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false }));
    if (started.outcome === "failed") {
      active.agentTurn = false;
      clearMark();
      this.#checkStop(active);
      return { ok: false, error: started.error || AGENT_FAILED, retry: true };
    }
    const timeoutMs = Math.max(1, deps.turnTimeoutMinutes() || DEFAULT_TURN_TIMEOUT_MINUTES) * 60_000;
    const end = await deps.agent.wait(started.threadId, started.turnId, timeoutMs, active.stop.signal);
    active.agentTurn = false;
    if (end === "timeout") {
      await deps.agent.stop(started.threadId).catch(() => undefined);
      clearMark();
      return { ok: false, error: STEP_TIMED_OUT, retry: false };
    }
    clearMark();
    if (end === "stopped" || end === "interrupted") throw new StopRequested();
    const record = run.steps[index]!;
    record.output = lastCodePoints(deps.agent.output(started.threadId), OUTPUT_LIMIT);
    return end === "completed" ? { ok: true, error: "", retry: false } : { ok: false, error: AGENT_FAILED, retry: true };
  }

  /** Stop: the run is marked, a wait or delay ends, a running command is terminated, a running turn is interrupted. */
  async stopWorkflow(workflowId: string): Promise<string | null> {
    const active = this.#active.get(workflowId);
    if (!active) return null;
    if (active.run && active.run.stopRequestedAt === null) {
      active.run.stopRequestedAt = this.#deps.now();
      active.save(false);
    }
    const processId = active.processId;
    const threadId = active.agentTurn ? active.threadId : null;
    active.stop.abort();
    let problem: string | null = null;
    if (processId) {
      try {
        await this.#deps.exec("command/exec/terminate", { processId });
      } catch (error) {
        problem = `Could not stop the workflow command: ${error instanceof Error ? error.message : String(error)}`;
      }
    }
    if (threadId) {
      try {
        await this.#deps.agent.stop(threadId);
      } catch (error) {
        problem = `Could not stop the workflow agent: ${error instanceof Error ? error.message : String(error)}`;
      }
    }
    return problem;
  }
}
