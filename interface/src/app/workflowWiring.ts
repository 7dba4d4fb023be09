// The page's workflows: the runner over the conversation shell (agent steps through its turn
// controller, commands through the app server's "command/exec" in the login shell), the
// automatic triggers on one 30-second timer, and the run records recovered at start.
import { auditAppend } from "../bridge/commands";
import type { ChatModels } from "../features/chat/instances";
import { isWorking, type ThreadStatus, type TurnEnd } from "../features/chat/types";
import { getAppSettings } from "../features/settings/store";
import { codexExec, loadLoginShell, loginShell } from "../features/terminal/instances";
import type { ThreadProvider } from "../features/turns/startChecks";
import type { TurnSettings } from "../features/turns/turnController";
import {
  pauseUnconfirmed, PROJECT_GONE, providerWaitReason, recoverRuns, validateWorkflow, type Workflow, type WorkflowRunSettings,
} from "../features/workflows/model";
import { WorkflowRunner, type AgentStart, type TurnWait, type WorkflowAgent } from "../features/workflows/runner";
import { WorkflowBook } from "../features/workflows/store";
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

/** Agent steps through the shell's turn controller; the thread is owned by the run while it lasts. */
function shellAgent(shell: ConversationShell, models: ChatModels): WorkflowAgent {
  const { conversations, threads } = models;
  return {
    async start({ threadId, workflow, project, prompt, runId, dispatching }): Promise<AgentStart> {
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
      const settings: Partial<TurnSettings> = {
        permission: workflow.run.permission,
        reasoningEffort: workflow.run.reasoningEffort,
        ultra: workflow.run.ultra,
        subagentsEnabled: false,
        customAgents: [],
        projectInstructionsEnabled: workflow.run.projectInstructionsEnabled,
        projectClaudeInstructionsEnabled: workflow.run.projectClaudeInstructionsEnabled,
        ...(workflow.run.model ? { model: workflow.run.model } : {}),
        ...(workflow.run.systemPrompt ? { basePrompt: workflow.run.systemPrompt } : {}),
      };
      // A workflow's start reports on its run record, not on the view's status line.
      const line = { setError: () => undefined, setStatus: () => undefined };
      const options = { deferred: true, resolveSkillMentions: true, dispatching: onDispatch, failed: (text: string) => (error = text), line };
      const started = threadId
        ? await shell.turns.sendMessage(threadId, prompt, options)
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

export interface PageWorkflows {
  book: WorkflowBook;
  runner: WorkflowRunner;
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
  const readiness = (workflow: Workflow) => {
    const invalid = validateWorkflow(workflow);
    if (invalid) return { message: invalid, waits: false };
    if (!project(workflow.projectId)) return { message: PROJECT_GONE, waits: false };
    const waiting = providerWaitReason(workflow, shell.readiness());
    return waiting ? { message: waiting, waits: true } : null;
  };
  const settledSince = (threadId: string, baseline: string | null) => {
    const task = models.conversations.task(threadId);
    return task !== undefined && !isWorking(task.status) && task.lastCompletedTurnId !== undefined && task.lastCompletedTurnId !== baseline;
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
  shell.workflowsRunning = () => runner.anyRunning();
  page = { book: workflowBook, runner, triggers, readiness };
  const check = () => triggers.check();
  const timer = setInterval(check, CHECK_INTERVAL_MS);
  // Readiness changes (a runtime found, a sign-in) are checked at once.
  const stopConnections = shell.connections.subscribe(check);
  check();
  return {
    ...page,
    stop: () => {
      clearInterval(timer);
      stopConnections();
      shell.workflowsRunning = () => false;
      page = null;
    },
  };
}
