// The page's workflows: the runner over the conversation shell (agent steps through its turn
// controller, commands through the app server's "command/exec" in the login shell), the
// automatic triggers on one 30-second timer, and the run records recovered at start.
import { errorText } from "../bridge";
import { auditAppend } from "../bridge/commands";
import type { ChatModels } from "../features/chat/instances";
import { isWorking, type ThreadStatus, type TurnEnd } from "../features/chat/types";
import { getAppSettings } from "../features/settings/store";
import { codexExec, loadLoginShell, loginShell } from "../features/terminal/instances";
import type { ThreadProvider } from "../features/turns/startChecks";
import { resolveSkillLayer, type SkillResolver } from "../features/turns/instructionLayers";
import type { AutomatedStart, TurnSettings } from "../features/turns/turnController";
import {
  pauseUnconfirmed, PROJECT_GONE, providerWaitReason, recoverRuns, validateWorkflow, type Workflow, type WorkflowRunSettings,
} from "../features/workflows/model";
import { WorkflowRunner, type AgentStart, type TurnWait, type WorkflowAgent } from "../features/workflows/runner";
import { WorkflowBook } from "../features/workflows/store";
import { ScheduleRunner, type ScheduleStart } from "../features/schedules/runner";
import type { Schedule, ScheduleProvider } from "../features/schedules/model";
import { CHECK_INTERVAL_MS, WorkflowTriggers } from "../features/workflows/triggers";
import type { ConversationShell } from "./conversationShell";

/** The current settings as a workflow's run settings. */
export function currentRunSettings(provider?: string): WorkflowRunSettings {
  const settings = getAppSettings();
  return {
    provider: provider ?? settings.provider,
    model: provider === undefined || provider === settings.provider ? settings.model : "",
    reasoningEffort: settings.reasoningEffort,
    ultra: settings.ultra,
    permission: settings.permission,
    systemPrompt: settings.systemPrompt,
    serviceTier: settings.serviceTier,
    projectInstructionsEnabled: settings.projectInstructionsEnabled,
    projectClaudeInstructionsEnabled: settings.projectClaudeInstructionsEnabled,
  };
}

let book: WorkflowBook | null = null;
/** The page's workflow lists. */
export const pageWorkflowBook = (): WorkflowBook => (book ??= new WorkflowBook(() => currentRunSettings()));

const UNCERTAIN = /could not be confirmed|TAVRIN_DELIVERY_UNCERTAIN|timed out while handling turn\/start/;

/** An offered skill the library does not hold (or holds switched off). */
export const missingSkill = (name: string) => `The skill @${name} is not in the Skills library or is switched off. Enable it, or remove it from this recipe, before running it.`;

/** The settings every agent step of a recipe runs with: its own, with sub-agents off. */
function stepSettings(workflow: Workflow): Partial<TurnSettings> {
  return {
    permission: workflow.run.permission,
    reasoningEffort: workflow.run.reasoningEffort,
    ultra: workflow.run.ultra,
    subagentsEnabled: false,
    subagentEngine: "tavrin",
    customAgents: [],
    projectInstructionsEnabled: workflow.run.projectInstructionsEnabled,
    projectClaudeInstructionsEnabled: workflow.run.projectClaudeInstructionsEnabled,
    ...(workflow.run.model ? { model: workflow.run.model } : {}),
    ...(workflow.run.systemPrompt ? { basePrompt: workflow.run.systemPrompt } : {}),
  };
}

/** How a workflow's starts differ from the user's: its names, and approvals only in a run started by hand. */
const workflowAutomation = (workflow: Workflow, interactive: boolean): AutomatedStart => ({
  interactive,
  serviceName: `Tavrin Zedi Workflow: ${workflow.name}`,
  threadName: `Workflow: ${workflow.name}`,
  // Claude steps go without the blocks that describe the bridge's tools.
  withoutToolBlocks: workflow.run.provider === "claude",
});

/** Agent steps through the shell's turn controller; the thread is owned by the run while it lasts. */
function shellAgent(shell: ConversationShell, models: ChatModels): WorkflowAgent {
  const { conversations, threads } = models;
  return {
    async prepare({ workflow, prompts }) {
      const folder = shell.skills.folder();
      const offered = workflow.skillNames;
      if (folder === null) return offered.length > 0 ? missingSkill(offered[0]!) : null;
      const resolver: SkillResolver = (request) => shell.skills.resolve(request);
      try {
        // The recipe's system prompt once, with the first prompt; then every other prompt on its own.
        for (const [index, prompt] of prompts.entries()) {
          const resolved = await resolveSkillLayer(prompt, index === 0 ? workflow.run.systemPrompt : "", { enabled: true, folder, resolver });
          if (index > 0) continue;
          const found = new Set(resolved.skillReferences.map((reference) => reference.name.toLowerCase()));
          const missing = offered.find((name) => !found.has(name.toLowerCase()));
          if (missing !== undefined) return missingSkill(missing);
        }
      } catch (failure) {
        return errorText(failure);
      }
      return null;
    },
    async open({ workflow, project, runId, interactive }) {
      // A recipe of commands only on a Codex provider that is not signed in runs without a conversation (the runtime would refuse it).
      const facts = shell.readiness();
      const provider = workflow.run.provider;
      const signedOut = (provider === "openai" && !facts.openaiAccount) || (provider === "openrouter" && !facts.openrouterKey) || (provider === "lmstudio" && facts.lmstudioModels === 0);
      if (signedOut && !workflow.steps.some((step) => step.type === "agent")) return { error: "The workflow's provider is not ready." };
      const opened = await shell.turns.openConversation(
        { workspacePath: project.path, cwd: project.path, projectId: project.id, projectPath: project.path, provider: workflow.run.provider as ThreadProvider, isolated: false, settings: stepSettings(workflow) },
        { automation: workflowAutomation(workflow, interactive) },
      );
      if ("threadId" in opened) conversations.setWorkflowOwner(opened.threadId, { runId, workflowId: workflow.id });
      return opened;
    },
    async start({ threadId, workflow, project, prompt, runId, interactive, dispatching }): Promise<AgentStart> {
      let id: string | null = threadId;
      let error = "";
      let dispatched = false;
      const before = threadId ? conversations.task(threadId)?.lastCompletedTurnId ?? null : null;
      const onDispatch = (thread: string) => {
        id = thread;
        dispatched = true;
        if (!threadId) {
          const record = threads.getState().known.get(thread);
          if (record) threads.rememberThread({ ...record, name: `Workflow: ${workflow.name}` });
        }
        conversations.setWorkflowOwner(thread, { runId, workflowId: workflow.id });
        dispatching(thread, before);
      };
      const settings = stepSettings(workflow);
      // A workflow's start reports on its run record, not on the view's status line.
      const line = { setError: () => undefined, setStatus: () => undefined };
      const options = { deferred: true, resolveSkillMentions: true, dispatching: onDispatch, failed: (text: string) => (error = text), line, automation: workflowAutomation(workflow, interactive) };
      const started = threadId
        ? await shell.turns.sendMessage(threadId, prompt, { ...options, settings })
        : await shell.turns.startNewConversation(
            { workspacePath: project.path, cwd: project.path, projectId: project.id, projectPath: project.path, provider: workflow.run.provider as ThreadProvider, isolated: false, settings },
            prompt,
            options,
          );
      const task = id ? conversations.task(id) : undefined;
      const turnId = task?.activeTurnId ?? (task?.lastCompletedTurnId !== before ? task?.lastCompletedTurnId : undefined);
      if (started && id && turnId) return { outcome: "started", threadId: id, turnId };
      if (dispatched && (started || UNCERTAIN.test(error))) return { outcome: "uncertain", threadId: id, error: error || "The provider did not confirm the workflow turn." };
      return { outcome: "failed", threadId: id, error };
    },
    wait(threadId, turnId, timeoutMs, signal) {
      return new Promise<TurnWait>((resolve) => {
        let done = false;
        const end = (value: TurnWait) => {
          if (done) return;
          done = true;
          unsubscribe();
          clearTimeout(timer);
          signal.removeEventListener("abort", aborted);
          resolve(value);
        };
        const read = () => {
          const task = conversations.task(threadId);
          if (!task || task.activeTurnId === turnId || isWorking(task.status)) return;
          if (task.lastCompletedTurnId !== turnId) return;
          const status: TurnEnd | undefined = task.lastCompletedTurnStatus;
          end(status === "completed" ? "completed" : status === "interrupted" ? "interrupted" : "failed");
        };
        const aborted = () => end("stopped");
        const unsubscribe = conversations.subscribe(read);
        const timer = setTimeout(() => end("timeout"), timeoutMs);
        signal.addEventListener("abort", aborted, { once: true });
        read();
      });
    },
    output(threadId) {
      const messages = conversations.task(threadId)?.messages ?? [];
      return [...messages].reverse().find((message) => message.role === "assistant")?.text ?? "";
    },
    stop: (threadId) => shell.turns.stopTurn(threadId),
    finish(threadId, status) {
      conversations.setWorkflowOwner(threadId, null);
      const task = conversations.task(threadId);
      if (status && task && !isWorking(task.status)) conversations.setTaskStatus(threadId, status as ThreadStatus);
      // What the user sent meanwhile starts now.
      void shell.queues.drainer.drain(threadId);
    },
    activity(threadId, activity) {
      conversations.upsertActivity(threadId, activity);
    },
  };
}

/** A scheduled prompt through the shell's turn controller: a new thread, or the schedule's last one. */
async function scheduledStart(shell: ConversationShell, models: ChatModels, schedule: Schedule, threadId: string | null, dispatching: (threadId: string) => void): Promise<ScheduleStart> {
  const { conversations, threads } = models;
  const project = schedule.projectId ? threads.getState().projects.find((item) => item.id === schedule.projectId) : undefined;
  const workspacePath = project?.path ?? threads.getState().chat?.path;
  if (!workspacePath) return { outcome: "failed", error: "The chat workspace is not ready yet." };
  const run = schedule.run;
  let id: string | null = threadId;
  let dispatched = false;
  let error = "";
  const before = threadId ? conversations.task(threadId)?.lastCompletedTurnId : undefined;
  const line = { setError: () => undefined, setStatus: () => undefined };
  const options = {
    deferred: true,
    line,
    // Nobody watches a scheduled run: the provider never asks for approvals.
    automation: { interactive: false, serviceName: "Tavrin Zedi" },
    failed: (text: string) => (error = text),
    dispatching: (thread: string) => {
      id = thread;
      dispatching(thread);
      dispatched = true;
    },
  };
  const settings: Partial<TurnSettings> = {
    subagentsEnabled: false, subagentEngine: "tavrin", customAgents: [],
    ...(run ? { permission: run.permission, reasoningEffort: run.reasoningEffort, ultra: run.ultra, serviceTier: run.serviceTier, ...(run.model ? { model: run.model } : {}) } : {}),
  };
  const started = threadId
    ? await shell.turns.sendMessage(threadId, schedule.prompt, { ...options, settings })
    : await shell.turns.startNewConversation(
        { workspacePath, cwd: workspacePath, projectId: project?.id ?? null, projectPath: project?.path ?? null, provider: (run?.provider ?? "openai") as ThreadProvider, isolated: false, settings },
        schedule.prompt,
        options,
      );
  const task = id ? conversations.task(id) : undefined;
  const confirmed = task?.activeTurnId !== undefined || (task?.lastCompletedTurnId !== undefined && task.lastCompletedTurnId !== before);
  if (started && id && confirmed) return { outcome: "started", threadId: id };
  if (dispatched && (started || UNCERTAIN.test(error))) return { outcome: "uncertain", threadId: id, error: error || "The provider did not confirm the scheduled turn." };
  return { outcome: "failed", error };
}

export interface PageWorkflows {
  book: WorkflowBook;
  runner: WorkflowRunner;
  schedules: ScheduleRunner;
  triggers: WorkflowTriggers;
  /** Why a workflow cannot run now, or null. */
  readiness(workflow: Workflow): { message: string; waits: boolean } | null;
}

let page: PageWorkflows | null = null;
/** The page's workflows, once the shell exists. */
export const pageWorkflows = (): PageWorkflows | null => page;

/** Builds the page's workflows over the shell and starts their triggers. */
export function startPageWorkflows(shell: ConversationShell, models: ChatModels): PageWorkflows & { stop(): void } {
  const workflowBook = pageWorkflowBook();
  void loadLoginShell();
  const project = (id: string | null) => {
    const found = id ? models.threads.getState().projects.find((item) => item.id === id) : undefined;
    return found ? { id: found.id, name: found.name, path: found.path } : null;
  };
  // A provider that is not ready is looked at again (the runtime found, a model list read) at
  // most every 25 seconds, and the due work checked once more after it.
  const prepared = new Map<string, number>();
  let recheck: () => void = () => undefined;
  const prepare = (provider: string) => {
    const now = Date.now();
    if ((prepared.get(provider) ?? 0) > now - 25_000) return;
    prepared.set(provider, now);
    void shell.checkProvider(provider as ThreadProvider).catch(() => undefined).then(() => recheck());
  };
  const readiness = (workflow: Workflow) => {
    const invalid = validateWorkflow(workflow);
    if (invalid) return { message: invalid, waits: false };
    if (!project(workflow.projectId)) return { message: PROJECT_GONE, waits: false };
    const waiting = providerWaitReason(workflow, shell.readiness());
    if (waiting) prepare(workflow.run.provider);
    return waiting ? { message: waiting, waits: true } : null;
  };
  const settledSince = (threadId: string, baseline: string | null) => {
    const task = models.conversations.task(threadId);
    // Only a turn that completed counts: one closed as interrupted or failed after a crash says nothing of the delivery.
    return task !== undefined && !isWorking(task.status) && task.lastCompletedTurnId !== undefined && task.lastCompletedTurnId !== baseline && task.lastCompletedTurnStatus === "completed";
  };
  const runner = new WorkflowRunner({
    now: Date.now,
    uuid: () => crypto.randomUUID(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    workflows: workflowBook.workflows,
    saveWorkflows: workflowBook.saveWorkflows,
    runs: workflowBook.runs,
    saveRuns: workflowBook.saveRuns,
    project: (id) => project(id),
    readiness: (workflow) => {
      // A manual run picks its project; only the providers are asked here.
      const waiting = providerWaitReason(workflow, shell.readiness());
      return waiting ? { message: waiting, waits: true } : null;
    },
    exec: codexExec,
    shell: loginShell,
    agent: shellAgent(shell, models),
    audit: (kind, payload) => void auditAppend(kind, payload).catch(() => undefined),
    turnTimeoutMinutes: workflowBook.turnTimeoutMinutes,
    showError: (text) => shell.setError(text),
    settledSince,
  });
  // Runs the application closed on end "interrupted"; a delivery left unconfirmed pauses its workflow.
  const recovered = recoverRuns(workflowBook.runs(), Date.now());
  if (recovered.changed) workflowBook.saveRuns(recovered.runs);
  const paused = pauseUnconfirmed(workflowBook.workflows());
  if (paused.changed) workflowBook.saveWorkflows(paused.workflows);
  const triggers = new WorkflowTriggers({
    now: Date.now,
    workflows: workflowBook.workflows,
    running: (id) => runner.running(id),
    readiness,
    run: (id, source) => void runner.runWorkflow(id, source),
    preflightFailed: (workflow, source, error) => runner.recordPreflightFailure(workflow, source, error),
    unconfirmed: (workflow) => workflow.unconfirmedThreadId !== null && (workflow.unconfirmedBaselineUnknown || !settledSince(workflow.unconfirmedThreadId, workflow.unconfirmedCompletedTurnId)),
  });
  const schedules = new ScheduleRunner({
    now: Date.now,
    uuid: () => crypto.randomUUID(),
    timeZone: () => Intl.DateTimeFormat().resolvedOptions().timeZone,
    schedules: workflowBook.schedules,
    saveSchedules: workflowBook.saveSchedules,
    runs: workflowBook.scheduleRuns,
    saveRuns: workflowBook.saveScheduleRuns,
    projectExists: (id) => project(id) !== null,
    ready: (provider: ScheduleProvider) => {
      const facts = shell.readiness();
      const ready = facts.codexAvailable && (provider === "openai" ? facts.openaiAccount : provider === "openrouter" ? facts.openrouterKey : facts.lmstudioModels > 0);
      if (!ready) prepare(provider);
      return ready;
    },
    threadBusy: (threadId) => {
      const task = models.conversations.task(threadId);
      return isWorking(task?.status) || models.conversations.getState().workflowOwners.has(threadId) || (task?.approvals.length ?? 0) > 0;
    },
    lastCompletedTurn: (threadId) => {
      const task = models.conversations.task(threadId);
      return task ? (task.lastCompletedTurnId ?? null) : undefined;
    },
    settledSince,
    start: (schedule, threadId, dispatching) => scheduledStart(shell, models, schedule, threadId, dispatching),
    audit: (kind, payload, threadId = null) => void auditAppend(kind, payload, threadId).catch(() => undefined),
  });
  shell.workflowsRunning = () => runner.anyRunning();
  page = { book: workflowBook, runner, schedules, triggers, readiness };
  // One timer for the triggers and the schedules.
  const check = () => {
    triggers.check();
    void schedules.check();
  };
  recheck = check;
  const timer = setInterval(check, CHECK_INTERVAL_MS);
  // Readiness changes (a runtime found, a sign-in) are checked at once.
  const stopConnections = shell.connections.subscribe(check);
  const stopCatalogues = shell.catalogues.subscribe(check);
  check();
  return {
    ...page,
    stop: () => {
      clearInterval(timer);
      stopConnections();
      stopCatalogues();
      shell.workflowsRunning = () => false;
      page = null;
    },
  };
}
