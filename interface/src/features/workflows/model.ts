// Workflows (recipes): their records as stored, the validation sentences, the run variables and
// their substitution, and the run records with their trimming and recovery after a restart.
import { cutCodePoints, isPlainRecord } from "../../base/text";
import { normalizePermission, type PermissionMode } from "../settings/model";

export type TriggerType = "manual" | "app-start" | "interval";
export type ConditionType = "always" | "previous-succeeded" | "previous-failed" | "variable-equals";
export type StepType = "agent" | "command";
export type RunSource = "manual" | "app-start" | "interval";
export type RunStatus = "running" | "completed" | "failed" | "interrupted";
export type StepStatus = "pending" | "running" | "completed" | "failed" | "skipped" | "interrupted";

export interface WorkflowTrigger {
  type: TriggerType;
  intervalMinutes?: number;
}

export interface StepCondition {
  type: ConditionType;
  variable?: string;
  value?: string;
}

export interface WorkflowStep {
  id: string;
  type: StepType;
  name: string;
  prompt?: string;
  command?: string;
  continueOnError: boolean;
  condition: StepCondition;
  retryCount: number;
  retryDelaySeconds: number;
}

export interface WorkflowVariable {
  name: string;
  value: string;
  promptOnRun?: boolean;
}

/** The settings every agent step of a workflow runs with. */
export interface WorkflowRunSettings {
  provider: string;
  model: string;
  reasoningEffort: string;
  ultra: boolean;
  permission: PermissionMode;
  systemPrompt: string;
  serviceTier: string | null;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
}

export interface Workflow {
  id: string;
  name: string;
  description: string;
  projectId: string | null;
  enabled: boolean;
  trigger: WorkflowTrigger;
  steps: WorkflowStep[];
  variables: WorkflowVariable[];
  skillNames: string[];
  run: WorkflowRunSettings;
  createdAt: number;
  updatedAt: number;
  nextRunAt: number | null;
  lastRunAt: number | null;
  lastThreadId: string | null;
  consecutiveFailures: number;
  unconfirmedThreadId: string | null;
  unconfirmedCompletedTurnId: string | null;
  unconfirmedBaselineUnknown: boolean;
}

export interface StepRecord {
  stepId: string;
  name: string;
  type: StepType;
  status: StepStatus;
  attempts: number;
  startedAt: number | null;
  finishedAt: number | null;
  output: string;
  error: string | null;
}

export interface WorkflowRun {
  id: string;
  workflowId: string;
  workflowName: string;
  projectId: string | null;
  source: RunSource;
  threadId: string | null;
  startedAt: number;
  finishedAt: number | null;
  stopRequestedAt: number | null;
  currentStep: number;
  stepCount: number;
  status: RunStatus;
  error: string | null;
  /** The run's variables as name/value pairs (a list, so that any name is safe to keep). */
  variables: Array<[string, string]>;
  recovered: boolean;
  steps: StepRecord[];
}

export const INTERVAL_MINIMUM = 5;
export const RETRY_LIMIT = 5;
export const DELAY_LIMIT = 300;
export const OUTPUT_LIMIT = 12_000;
export const STORED_OUTPUT_LIMIT = 4_000;
export const RUN_ERROR_LIMIT = 300;
export const DEFAULT_TURN_TIMEOUT_MINUTES = 120;
export const COMMAND_TIMEOUT_MS = 30 * 60_000;
export const BACKOFF_CAP_MINUTES = 1_440;
export const RUN_LIST_LIMIT = 100;

export const CLOSED_BEFORE_FINISH = "Tavrin Zedi closed before this workflow finished.";
export const STEP_CLOSED = "Interrupted when Tavrin Zedi closed.";
export const STOPPED = "Workflow was stopped.";
export const CONDITION_NOT_MET = "Condition was not met.";
export const AGENT_FAILED = "The agent step failed.";
export const STEP_TIMED_OUT = "The workflow step timed out.";
export const PROJECT_GONE = "The workflow project is no longer available.";
export const UNCERTAIN_DELIVERY =
  "Workflow prompt delivery could not be confirmed. Automatic runs are paused. The prompt and checkpoint were retained; inspect or stop this conversation before retrying the workflow.";
export const STILL_UNCONFIRMED = "The previous workflow delivery is still unconfirmed. Inspect or stop its conversation before starting another run.";
export const NO_BASELINE =
  "The previous delivery has no known history baseline. Inspect its conversation; after confirming its work has stopped, recreate the recipe to resume runs.";
export const COMMANDS_ONLY = "This recipe only runs commands. Use its inputs instead of an additional prompt.";
export const exitedWith = (code: number | null) => `Command exited with code ${code ?? "unknown"}.`;

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_-]*$/;
export const isVariableName = (name: string) => VARIABLE_NAME.test(name);

const CONDITIONS: readonly ConditionType[] = ["always", "previous-succeeded", "previous-failed", "variable-equals"];
const TRIGGERS: readonly TriggerType[] = ["manual", "app-start", "interval"];

/** The first sentence that keeps the workflow from being saved or run, or null. */
export function validateWorkflow(workflow: Workflow): string | null {
  if (workflow.name.trim() === "") return "Give the workflow a name.";
  if (/^\s/.test(workflow.name)) return "Workflow names cannot start with whitespace.";
  if (workflow.trigger.type !== "manual" && !workflow.projectId) return "Choose a project for automatic runs.";
  if (workflow.steps.length === 0) return "Add at least one workflow step.";
  if (workflow.trigger.type === "interval" && !((workflow.trigger.intervalMinutes ?? 0) >= INTERVAL_MINIMUM)) return "Intervals must be at least five minutes.";
  for (const [index, step] of workflow.steps.entries()) {
    const n = index + 1;
    if (step.name.trim() === "") return `Step ${n} needs a name.`;
    if ((step.type === "agent" ? step.prompt ?? "" : step.command ?? "").trim() === "") return `Step ${n} is empty.`;
    if (!Number.isInteger(step.retryCount) || step.retryCount < 0 || step.retryCount > RETRY_LIMIT) return `Step ${n} retries must be between 0 and 5.`;
    if (!Number.isInteger(step.retryDelaySeconds) || step.retryDelaySeconds < 0 || step.retryDelaySeconds > DELAY_LIMIT) return `Step ${n} retry delay must be between 0 and 300 seconds.`;
    if (step.condition.type === "variable-equals" && (step.condition.variable ?? "").trim() === "") return `Step ${n} needs a condition variable.`;
  }
  const seen = new Set<string>();
  for (const variable of workflow.variables) {
    if (!isVariableName(variable.name)) return `Variable “${variable.name === "" ? "unnamed" : variable.name}” needs a simple name containing letters, numbers, dashes, or underscores.`;
    if (seen.has(variable.name)) return `Variable “${variable.name}” is duplicated.`;
    seen.add(variable.name);
  }
  return null;
}

export const triggerLabel = (trigger: WorkflowTrigger): string =>
  trigger.type === "interval" ? `Every ${trigger.intervalMinutes ?? INTERVAL_MINIMUM} min` : trigger.type === "app-start" ? "When Tavrin Zedi starts" : "Manual";

/** The trigger's next time from `now`: an interval's end, none for the others. */
export const nextTriggerTime = (trigger: WorkflowTrigger, now: number): number | null =>
  trigger.type === "interval" ? now + Math.max(INTERVAL_MINIMUM, trigger.intervalMinutes ?? INTERVAL_MINIMUM) * 60_000 : null;

/** The wait after `failures` failed interval runs in a row: interval × 2^min(5, failures − 1), at most a day. */
export function backoffMinutes(intervalMinutes: number, failures: number): number {
  const factor = 2 ** Math.min(5, Math.max(0, failures - 1));
  return Math.min(BACKOFF_CAP_MINUTES, Math.max(INTERVAL_MINIMUM, intervalMinutes) * factor);
}

/** The last `limit` code points of a text. */
export function lastCodePoints(text: string, limit: number): string {
  const points = Array.from(text);
  return points.length <= limit ? text : points.slice(points.length - limit).join("");
}

/** A kept tail: the last `limit` code points, marked with "…" when something was cut. */
export function keptTail(text: string, limit: number): string {
  const points = Array.from(text);
  return points.length <= limit ? text : `…${points.slice(points.length - limit).join("")}`;
}

// ----- variables and substitution -----

const REFERENCE = /\$\{([A-Za-z_][A-Za-z0-9_-]*)\}/g;

export interface BuiltIns {
  workflowName: string;
  projectName: string;
  projectPath: string;
  trigger: string;
  runId: string;
  timestamp: string;
}

/** A run's variables: the workflow's own (the given values over the defaults), then the built-in ones. */
export function runVariables(workflow: Workflow, given: ReadonlyMap<string, string>, builtIns: BuiltIns): Map<string, string> {
  const values = new Map<string, string>();
  for (const variable of workflow.variables) values.set(variable.name, given.has(variable.name) ? given.get(variable.name)! : variable.value);
  values.set("workflowName", builtIns.workflowName);
  values.set("projectName", builtIns.projectName);
  values.set("projectPath", builtIns.projectPath);
  values.set("trigger", builtIns.trigger);
  values.set("runId", builtIns.runId);
  values.set("timestamp", builtIns.timestamp);
  values.set("date", builtIns.timestamp.slice(0, 10));
  values.set("previousStepStatus", "none");
  values.set("previousStepOutput", "");
  values.set("previousExitVazi", "");
  return values;
}

/** Text with each known `${name}` replaced by its value; unknown references stay as written. */
export const substituteText = (text: string, values: ReadonlyMap<string, string>): string =>
  text.replace(REFERENCE, (whole, name: string) => (values.has(name) ? values.get(name)! : whole));

/**
 * A shell command whose values never become shell text: each known `${name}` turns into a
 * reference to an environment variable that carries the value. Unknown references stay.
 */
export function substituteCommand(command: string, values: ReadonlyMap<string, string>): { command: string; env: Record<string, string> } {
  const slots = new Map<string, string>();
  const env: Record<string, string> = {};
  const text = command.replace(REFERENCE, (whole, name: string) => {
    if (!values.has(name)) return whole;
    let slot = slots.get(name);
    if (slot === undefined) {
      slot = `TAVRIN_VAR_${slots.size}`;
      slots.set(name, slot);
      env[slot] = values.get(name)!;
    }
    return `\${${slot}}`;
  });
  return { command: text, env };
}

/** Whether a step's condition holds with the run's variables as they stand. */
export function conditionHolds(condition: StepCondition, values: ReadonlyMap<string, string>): boolean {
  const previous = values.get("previousStepStatus");
  switch (condition.type) {
    case "previous-succeeded":
      return previous === "completed";
    case "previous-failed":
      return previous === "failed";
    case "variable-equals":
      return (values.get(condition.variable ?? "") ?? "") === substituteText(condition.value ?? "", values);
    default:
      return true;
  }
}

// ----- reading stored records -----

const text = (value: unknown, fallback = "") => (typeof value === "string" ? value : fallback);
const timeOrNull = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
const clampInt = (value: unknown, low: number, high: number) => (typeof value === "number" && Number.isFinite(value) ? Math.min(high, Math.max(low, Math.floor(value))) : low);

export function readRunSettings(value: unknown, fallback: WorkflowRunSettings): WorkflowRunSettings {
  const raw = isPlainRecord(value) ? value : {};
  return {
    provider: text(raw.provider, fallback.provider) || fallback.provider,
    model: text(raw.model, fallback.model),
    reasoningEffort: text(raw.reasoningEffort, fallback.reasoningEffort) || fallback.reasoningEffort,
    ultra: raw.ultra === true,
    permission: normalizePermission(raw.permission),
    systemPrompt: text(raw.systemPrompt),
    serviceTier: typeof raw.serviceTier === "string" ? raw.serviceTier : null,
    projectInstructionsEnabled: raw.projectInstructionsEnabled !== false,
    projectClaudeInstructionsEnabled: raw.projectClaudeInstructionsEnabled !== false,
  };
}

function readStep(value: unknown, index: number): WorkflowStep | null {
  if (!isPlainRecord(value)) return null;
  const type: StepType = value.type === "command" ? "command" : "agent";
  const condition = isPlainRecord(value.condition) ? value.condition : {};
  const conditionType = CONDITIONS.includes(condition.type as ConditionType) ? (condition.type as ConditionType) : "always";
  return {
    id: text(value.id) || `step-${index + 1}`,
    type,
    name: text(value.name),
    ...(type === "agent" ? { prompt: text(value.prompt) } : { command: text(value.command) }),
    continueOnError: value.continueOnError === true,
    condition: conditionType === "variable-equals" ? { type: conditionType, variable: text(condition.variable), value: text(condition.value) } : { type: conditionType },
    retryCount: clampInt(value.retryCount, 0, RETRY_LIMIT),
    retryDelaySeconds: clampInt(value.retryDelaySeconds, 0, DELAY_LIMIT),
  };
}

/** The stored workflow list, each record read with its defaults; unreadable entries are dropped. */
export function readWorkflows(value: unknown, fallbackRun: WorkflowRunSettings): Workflow[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw): Workflow[] => {
    if (!isPlainRecord(raw) || typeof raw.id !== "string") return [];
    const trigger = isPlainRecord(raw.trigger) ? raw.trigger : {};
    const type = TRIGGERS.includes(trigger.type as TriggerType) ? (trigger.type as TriggerType) : "manual";
    return [{
      id: raw.id,
      name: text(raw.name),
      description: text(raw.description),
      projectId: typeof raw.projectId === "string" && raw.projectId !== "" ? raw.projectId : null,
      enabled: raw.enabled !== false,
      trigger: type === "interval" ? { type, intervalMinutes: Math.max(INTERVAL_MINIMUM, clampInt(trigger.intervalMinutes, INTERVAL_MINIMUM, Number.MAX_SAFE_INTEGER)) } : { type },
      steps: Array.isArray(raw.steps) ? raw.steps.flatMap((step, index) => readStep(step, index) ?? []) : [],
      variables: Array.isArray(raw.variables)
        ? raw.variables.flatMap((variable) => (isPlainRecord(variable) ? [{ name: text(variable.name), value: text(variable.value), promptOnRun: variable.promptOnRun === true }] : []))
        : [],
      skillNames: Array.isArray(raw.skillNames) ? raw.skillNames.filter((name): name is string => typeof name === "string") : [],
      run: readRunSettings(raw.run, fallbackRun),
      createdAt: timeOrNull(raw.createdAt) ?? 0,
      updatedAt: timeOrNull(raw.updatedAt) ?? 0,
      nextRunAt: timeOrNull(raw.nextRunAt),
      lastRunAt: timeOrNull(raw.lastRunAt),
      lastThreadId: typeof raw.lastThreadId === "string" ? raw.lastThreadId : null,
      consecutiveFailures: clampInt(raw.consecutiveFailures, 0, 1_000_000),
      unconfirmedThreadId: typeof raw.unconfirmedThreadId === "string" ? raw.unconfirmedThreadId : null,
      unconfirmedCompletedTurnId: typeof raw.unconfirmedCompletedTurnId === "string" ? raw.unconfirmedCompletedTurnId : null,
      unconfirmedBaselineUnknown: raw.unconfirmedBaselineUnknown === true,
    }];
  });
}

const STEP_STATUSES: readonly StepStatus[] = ["pending", "running", "completed", "failed", "skipped", "interrupted"];
const RUN_STATUSES: readonly RunStatus[] = ["running", "completed", "failed", "interrupted"];

/** The stored run list; malformed entries are dropped. */
export function readRuns(value: unknown): WorkflowRun[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw): WorkflowRun[] => {
    if (!isPlainRecord(raw) || typeof raw.id !== "string" || typeof raw.workflowId !== "string") return [];
    const steps = Array.isArray(raw.steps)
      ? raw.steps.flatMap((step): StepRecord[] =>
          isPlainRecord(step)
            ? [{
                stepId: text(step.stepId),
                name: text(step.name),
                type: step.type === "command" ? "command" : "agent",
                status: STEP_STATUSES.includes(step.status as StepStatus) ? (step.status as StepStatus) : "pending",
                attempts: clampInt(step.attempts, 0, 100),
                startedAt: timeOrNull(step.startedAt),
                finishedAt: timeOrNull(step.finishedAt),
                output: text(step.output),
                error: typeof step.error === "string" ? step.error : null,
              }]
            : [],
        )
      : [];
    const variables = Array.isArray(raw.variables)
      ? raw.variables.flatMap((pair): Array<[string, string]> => (Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "string" ? [[pair[0], pair[1]]] : []))
      : [];
    return [{
      id: raw.id,
      workflowId: raw.workflowId,
      workflowName: text(raw.workflowName),
      projectId: typeof raw.projectId === "string" ? raw.projectId : null,
      source: raw.source === "app-start" || raw.source === "interval" ? raw.source : "manual",
      threadId: typeof raw.threadId === "string" ? raw.threadId : null,
      startedAt: timeOrNull(raw.startedAt) ?? 0,
      finishedAt: timeOrNull(raw.finishedAt),
      stopRequestedAt: timeOrNull(raw.stopRequestedAt),
      currentStep: clampInt(raw.currentStep, 0, 1_000),
      stepCount: clampInt(raw.stepCount, 0, 1_000),
      status: RUN_STATUSES.includes(raw.status as RunStatus) ? (raw.status as RunStatus) : "failed",
      error: typeof raw.error === "string" ? raw.error : null,
      variables,
      recovered: raw.recovered === true,
      steps,
    }];
  });
}

/** A finished run as it is stored: each output and the previous-step output keep their last 4,000 characters. */
export function storedRun(run: WorkflowRun): WorkflowRun {
  if (run.status === "running") return run;
  return {
    ...run,
    steps: run.steps.map((step) => ({ ...step, output: keptTail(step.output, STORED_OUTPUT_LIMIT) })),
    variables: run.variables.map(([name, value]) => [name, name === "previousStepOutput" ? keptTail(value, STORED_OUTPUT_LIMIT) : value]),
  };
}

/** Runs still "running" when the application starts again: they end "interrupted". */
export function recoverRuns(runs: readonly WorkflowRun[], now: number): { runs: WorkflowRun[]; changed: boolean } {
  let changed = false;
  const next = runs.map((run) => {
    if (run.status !== "running") return run;
    changed = true;
    return {
      ...run,
      status: "interrupted" as const,
      error: CLOSED_BEFORE_FINISH,
      finishedAt: now,
      recovered: true,
      steps: run.steps.map((step) => (step.status === "running" ? { ...step, status: "interrupted" as const, error: STEP_CLOSED, finishedAt: now } : step)),
    };
  });
  return { runs: next, changed };
}

/** Workflows with a delivery left unconfirmed by a closed application are paused (switched off) until checked. */
export function pauseUnconfirmed(workflows: readonly Workflow[]): { workflows: Workflow[]; changed: boolean } {
  let changed = false;
  const next = workflows.map((workflow) => {
    if (workflow.unconfirmedThreadId === null || !workflow.enabled) return workflow;
    changed = true;
    return { ...workflow, enabled: false };
  });
  return { workflows: next, changed };
}

/** How a run's state reads in the lists. */
export function runStateText(run: WorkflowRun): string {
  if (run.status === "running") return `Step ${Math.max(1, run.currentStep)} of ${run.stepCount}`;
  if (run.status === "completed") return "Completed";
  if (run.status === "interrupted") return "Stopped";
  return run.error || "Failed";
}

export const cutError = (error: string, limit = RUN_ERROR_LIMIT) => cutCodePoints(error, limit);

/** A simple interval schedule as a disabled one-step workflow; daily schedules are refused. */
export function workflowFromSchedule(
  schedule: { name: string; prompt: string; projectId: string | null; scheduleMode: string; intervalMinutes: number },
  context: { uuid(): string; now(): number; run: WorkflowRunSettings },
): Workflow {
  if (schedule.scheduleMode === "daily") throw new Error("Daily times are supported in scheduled tasks, not workflow triggers.");
  const now = context.now();
  return {
    id: context.uuid(), name: schedule.name.trimStart(), description: "Imported from a simple scheduled task.", projectId: schedule.projectId, enabled: false,
    trigger: { type: "interval", intervalMinutes: Math.max(INTERVAL_MINIMUM, schedule.intervalMinutes) },
    steps: [{ id: context.uuid(), type: "agent", name: "Run prompt", prompt: schedule.prompt, continueOnError: false, condition: { type: "always" }, retryCount: 0, retryDelaySeconds: 0 }],
    variables: [], skillNames: [], run: { ...context.run }, createdAt: now, updatedAt: now, nextRunAt: null, lastRunAt: null, lastThreadId: null,
    consecutiveFailures: 0, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false,
  };
}

/** What readiness reads of the providers. */
export interface WorkflowReadinessFacts {
  codexAvailable: boolean;
  openaiAccount: boolean;
  openrouterKey: boolean;
  lmstudioModels: number;
  claude: { available: boolean; loggedIn: boolean } | null;
  cursor: { available: boolean; loggedIn: boolean } | null;
}

/** Why a valid workflow with its project waits for its providers, or null when it may run. */
export function providerWaitReason(workflow: Workflow, facts: WorkflowReadinessFacts): string | null {
  const provider = workflow.run.provider;
  const local = provider === "claude" || provider === "cursor";
  const commands = workflow.steps.some((step) => step.type === "command");
  if (!facts.codexAvailable) {
    if (!local) return "Install or reconnect the Codex runtime before running workflows.";
    if (commands) return "Install or reconnect the Codex runtime to run this workflow's shell-command steps. Its agent steps use the selected provider.";
  }
  if (!workflow.steps.some((step) => step.type === "agent")) return null;
  if (provider === "openai" && !facts.openaiAccount) return "Sign in to ChatGPT or use an OpenAI API key before running this OpenAI workflow.";
  if (provider === "openrouter" && !facts.openrouterKey) return "Add an OpenRouter API key before running this workflow.";
  if (provider === "lmstudio" && facts.lmstudioModels === 0) return "Start LM Studio, load a model, and refresh its connection before running this workflow.";
  if (provider === "claude" && !(facts.claude?.available && facts.claude.loggedIn)) return "Set up Claude Zedi and sign in before running this Claude workflow.";
  if (provider === "cursor" && !(facts.cursor?.available && facts.cursor.loggedIn)) return "Set up Cursor and sign in before running this Cursor workflow.";
  return null;
}
