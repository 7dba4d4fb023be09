// Starting, steering and stopping Claude Zedi turns from the page: the checks, the layered
// instructions, the start itself, and what a failure or a Stop during the start leaves behind.
import { call, errorText } from "../../bridge";
import type { ConversationStore } from "../chat/conversationStore";
import type { Attachment } from "../chat/types";
import { providerLocks, type ProviderLock } from "../providers/providerLocks";
import { buildClaudeSystemPrompt, buildTurnContextReceipt, loadLearnedScopes, type LayerInputs, type LayerStages, type TurnContextReceipt } from "./instructionLayers";
import { PendingTurnStarts } from "./pendingTurnStarts";
import { autoCompactionRefusal, displayedError, imageRefusal, isTurnGone, isUncertainDelivery, readinessRefusal, threadStateRefusal, type ReadinessFacts, type Refusal } from "./startChecks";

export const DEFAULT_CLAUDE_MODEL = "claude-fable-5";
const UNCERTAIN_WARNING =
  "The provider may have received this prompt. Its conversation and checkpoint remain owned; this prompt was not automatically resent. Inspect or stop this work before retrying it.";

export interface ClaudeThread {
  id: string;
  cwd: string;
  projectId: string | null;
  projectPath: string | null;
  unavailable?: boolean;
  archiving?: boolean;
}

export interface ClaudeTurnSettings {
  model: string;
  reasoningEffort: string;
  ultra: boolean;
  permission: string;
  basePrompt: string;
  autoCompactTokens: number | null;
  subagentMax: number;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  skillsFolder: string | null;
}

/** What the rest of the page supplies; hooks of later features default to doing nothing. */
export interface ClaudeTurnContext {
  store: ConversationStore;
  thread(threadId: string): ClaudeThread | null;
  settings(threadId: string): ClaudeTurnSettings;
  readiness(): ReadinessFacts;
  setError(text: string | null): void;
  setStatus(text: string): void;
  openPane?(pane: NonNullable<Refusal["opens"]>): void;
  saveTranscript?(threadId: string): void;
  beginCheckpoint?(threadId: string): Promise<void>;
  discardCheckpoint?(threadId: string): Promise<void>;
  /** Stop pressed for this thread (the event folder then reads the turn's end as interrupted). */
  markInterrupted?(threadId: string, turnId: string): void;
  onReceipt?(threadId: string, receipt: TurnContextReceipt): void;
  layers?(inputs: LayerInputs): Promise<LayerStages>;
  uuid?(): string;
  now?(): number;
  lock?: ProviderLock;
}

export interface SendOptions {
  attachments?: Attachment[];
  /** Queued and scheduled starts: no panes are opened. */
  deferred?: boolean;
}

interface Bookkeeping {
  startRequestId: string;
  runStartedAt: number | undefined;
  turnId?: string;
}

class Superseded extends Error {}

export class ClaudeTurns {
  #context: ClaudeTurnContext;
  #pending = new PendingTurnStarts();
  #bookkeeping = new Map<string, Bookkeeping>();
  #uuid: () => string;
  #now: () => number;

  constructor(context: ClaudeTurnContext) {
    this.#context = context;
    this.#uuid = context.uuid ?? (() => crypto.randomUUID());
    this.#now = context.now ?? Date.now;
  }

  #refuse(refusal: Refusal, deferred: boolean): false {
    this.#context.setError(refusal.error);
    if (refusal.opens && !deferred) this.#context.openPane?.(refusal.opens);
    return false;
  }

  /** Starts a turn in an existing Claude thread; answers whether the start was handled. */
  async sendMessage(threadId: string, text: string, options: SendOptions = {}): Promise<boolean> {
    const context = this.#context;
    const deferred = options.deferred === true;
    const attachments = options.attachments ?? [];
    const lock = (context.lock ?? providerLocks.anthropic).takeUse();
    if (!lock.ok) return this.#refuse({ error: lock.error }, deferred);
    try {
      const thread = context.thread(threadId);
      const settings = context.settings(threadId);
      const refusal =
        autoCompactionRefusal("claude", settings.autoCompactTokens) ?? threadStateRefusal(thread) ?? imageRefusal(attachments) ?? readinessRefusal("claude", context.readiness());
      if (refusal) return this.#refuse(refusal, deferred);
      return await this.#start(thread!, settings, text, attachments);
    } finally {
      lock.release();
    }
  }

  async #start(thread: ClaudeThread, settings: ClaudeTurnSettings, text: string, attachments: Attachment[]): Promise<boolean> {
    const { store } = this.#context;
    const threadId = thread.id;
    const cwd = thread.cwd;
    const context = this.#context;
    context.setError(null);
    store.ensureTask(threadId, thread.cwd);
    store.beginAgentRun(threadId, this.#now());
    const runMark = store.task(threadId)?.agentRunStartedAt;
    store.setTaskStatus(threadId, "starting");
    const entry = this.#pending.begin(threadId);
    context.setStatus("Starting");
    const messageId = `local-${this.#uuid()}`;
    const startRequestId = this.#uuid();
    let checkpoint = false;
    let providerCalled = false;
    let accepted = false;
    const before = { active: store.task(threadId)?.activeTurnId, completed: store.task(threadId)?.lastCompletedTurnId };

    const check = () => {
      const current = context.thread(threadId);
      if (!current || current.unavailable || current.archiving) throw new Superseded("The thread became unavailable before the model turn could start");
      if (store.task(threadId)?.agentRunStartedAt !== runMark) throw new Superseded("A newer turn superseded this preparation");
      if (entry.cancelRequested) throw new Superseded("Stopped before starting the model turn");
      if (current.cwd !== cwd) throw new Superseded("The thread's execution folder changed before starting the model turn");
    };

    try {
      const build = context.layers ?? buildClaudeSystemPrompt;
      const layers = await build({
        basePrompt: settings.basePrompt,
        message: text,
        // Mentions pass unresolved until the skills library is wired in.
        skills: { enabled: false, folder: settings.skillsFolder, resolver: async (request) => ({ ...request, skillReferences: [], skillsFolder: null, dependencies: null }) },
        learned: loadLearnedScopes,
        projectId: thread.projectId,
        projectFiles: { projectPath: thread.projectPath ? thread.cwd : null, agentsEnabled: settings.projectInstructionsEnabled, claudeEnabled: settings.projectClaudeInstructionsEnabled },
        appBlocks: { nativeAgents: false, tools: new Set() },
      });
      check();
      await context.beginCheckpoint?.(threadId);
      checkpoint = true;
      check();
      store.appendUserMessage(threadId, { id: messageId, role: "user", text, attachments: attachments.filter((item) => item.kind === "image") });
      context.saveTranscript?.(threadId);
      this.#bookkeeping.set(threadId, { startRequestId, runStartedAt: runMark });
      const resume = (store.task(threadId)?.messages ?? []).some((message) => message.role === "assistant");
      const effort = settings.ultra ? "ultra" : settings.reasoningEffort;
      const options: Record<string, unknown> = {
        threadId,
        startRequestId,
        cwd,
        prompt: layers.message,
        model: settings.model || DEFAULT_CLAUDE_MODEL,
        effort,
        permission: settings.permission,
        systemPrompt: layers.systemPrompt,
        resume,
        attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })),
        subagentMax: settings.subagentMax,
        customAgents: [],
      };
      if (settings.autoCompactTokens !== null) options.autoCompactTokens = settings.autoCompactTokens;
      providerCalled = true;
      const answer = await call("claude_turn_start", { options });
      const turnId = typeof answer?.turnId === "string" ? answer.turnId.trim() : "";
      if (turnId === "") throw "TAVRIN_DELIVERY_UNCERTAIN: Claude accepted the start without returning its turn identifier.";
      accepted = true;
      const bookkeeping = this.#bookkeeping.get(threadId);
      if (bookkeeping?.startRequestId === startRequestId) bookkeeping.turnId = turnId;
      store.bindUserMessageTurn(threadId, messageId, turnId);
      if (store.task(threadId)?.agentRunStartedAt === runMark) {
        context.onReceipt?.(
          threadId,
          buildTurnContextReceipt({
            at: this.#now(), provider: "claude", model: options.model as string, effort, permission: settings.permission, stages: layers.stages,
            instructions: layers.systemPrompt, skills: layers.skillReferences.map((reference) => reference.name), attachments: attachments.length,
          }),
        );
      }
      const stopAsked = this.#pending.finish(threadId, entry);
      const task = store.task(threadId);
      if (task?.lastCompletedTurnId !== turnId && task?.agentRunStartedAt === runMark) {
        store.setActiveTurn(threadId, turnId);
        store.setTaskStatus(threadId, "running");
      }
      context.saveTranscript?.(threadId);
      if (stopAsked && store.task(threadId)?.lastCompletedTurnId !== turnId) {
        context.markInterrupted?.(threadId, turnId);
        await call("claude_turn_kill", { threadId, expectedTurnId: turnId, expectedStartRequestId: startRequestId }).catch(() => undefined);
        store.completeTurn(threadId, turnId, "interrupted");
        context.setStatus("Stopped");
      }
      return true;
    } catch (failure) {
      const raw = failure instanceof Superseded ? failure.message : errorText(failure);
      const task = store.task(threadId);
      const turnMoved = task?.activeTurnId !== before.active || task?.lastCompletedTurnId !== before.completed;
      if (accepted) {
        context.setError(displayedError(raw));
        return true;
      }
      if (providerCalled && (isUncertainDelivery(raw) || turnMoved)) {
        const stopAsked = this.#pending.finish(threadId, entry);
        if (store.task(threadId)?.agentRunStartedAt === runMark) {
          store.upsertActivity(threadId, { id: `start-uncertain-${startRequestId}`, kind: "warning", title: "Provider start could not be confirmed", detail: UNCERTAIN_WARNING, status: "completed" });
          context.saveTranscript?.(threadId);
          context.setError(
            stopAsked
              ? "The provider start and Stop cutoff could not be confirmed. The prompt and checkpoint were retained; inspect or stop this work before retrying it."
              : "The provider start could not be confirmed. The prompt and checkpoint were retained; inspect or stop this work before retrying it.",
          );
        }
        return true;
      }
      const superseded = failure instanceof Superseded;
      if (checkpoint) await context.discardCheckpoint?.(threadId).catch(() => undefined);
      this.#pending.finish(threadId, entry);
      if (this.#bookkeeping.get(threadId)?.startRequestId === startRequestId) this.#bookkeeping.delete(threadId);
      store.removeMessage(threadId, messageId);
      if (/Claude is already working in this thread/.test(raw)) {
        await call("claude_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: startRequestId }).catch(() => undefined);
      }
      if (superseded) {
        store.setTaskStatus(threadId, "interrupted");
        context.setStatus("Stopped");
      } else {
        store.setTaskStatus(threadId, "error", displayedError(raw));
        context.setStatus("Ready");
        context.setError(displayedError(raw));
      }
      return false;
    }
  }

  /** Stops the thread's turn, or its start when no turn id is known yet. */
  async stopTurn(threadId: string): Promise<void> {
    const { store } = this.#context;
    const task = store.task(threadId);
    const turnId = task?.activeTurnId;
    if (turnId) {
      this.#context.markInterrupted?.(threadId, turnId);
      try {
        await call("claude_turn_kill", { threadId, expectedTurnId: turnId, expectedStartRequestId: null });
      } catch (failure) {
        this.#context.setError(displayedError(errorText(failure)));
        throw failure;
      }
      if (store.task(threadId)?.activeTurnId === turnId) store.completeTurn(threadId, turnId, "interrupted");
      this.#context.saveTranscript?.(threadId);
      this.#context.setStatus("Stopped");
      return;
    }
    const hadEntry = this.#pending.requestCancel(threadId);
    const bookkeeping = this.#bookkeeping.get(threadId);
    if (bookkeeping && bookkeeping.runStartedAt === task?.agentRunStartedAt) {
      this.#context.setStatus("Stopping");
      await call("claude_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: bookkeeping.startRequestId }).catch(() => undefined);
      return;
    }
    if (!hadEntry) {
      this.#context.setError("This provider start has no confirmed turn or owned startup identity. Its cutoff could not be confirmed; reopen its current conversation before retrying Stop.");
    }
  }

  /** Sends a message into the running turn; "queue" when the turn is gone and the caller should queue it. */
  async steerMessage(threadId: string, text: string, attachments: Attachment[] = []): Promise<"steered" | "queue" | false> {
    const { store } = this.#context;
    const turnId = store.task(threadId)?.activeTurnId;
    if (!turnId || store.task(threadId)?.status !== "running") return "queue";
    const messageId = `local-${this.#uuid()}`;
    store.appendUserMessage(threadId, { id: messageId, role: "user", text, turnId, steerStatus: "sending", attachments: attachments.filter((item) => item.kind === "image") });
    try {
      const steerId = await call("claude_turn_steer", { threadId, prompt: text, attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })), expectedTurnId: turnId });
      store.setMessageSteerStatus(threadId, messageId, "queued", typeof steerId === "string" ? steerId : undefined);
      this.#context.saveTranscript?.(threadId);
      this.#context.setStatus("Steer sent to Claude");
      return "steered";
    } catch (failure) {
      const raw = errorText(failure);
      if (isUncertainDelivery(raw)) {
        store.setMessageSteerStatus(threadId, messageId, "unconfirmed");
        this.#context.saveTranscript?.(threadId);
        this.#context.setError("The provider may have received this steering message, but delivery could not be confirmed. It remains visible in this conversation; inspect the current work before retrying it.");
        return "steered";
      }
      store.removeMessage(threadId, messageId);
      if (isTurnGone(raw)) return "queue";
      this.#context.setError(displayedError(raw));
      return false;
    }
  }

  /** Asks Claude to read a queued steer now; resolves with the text to show. */
  async deliverSteerNow(threadId: string, messageId: string): Promise<{ ok: boolean; text: string }> {
    const task = this.#context.store.task(threadId);
    const message = task?.messages.find((item) => item.id === messageId);
    if (!message?.steerRuntimeId || !message.turnId) return { ok: false, text: "Could not request delivery: this steer has no delivery identity." };
    try {
      await call("claude_turn_deliver_steer_now", { threadId, expectedTurnId: message.turnId, expectedSteerId: message.steerRuntimeId });
      return { ok: true, text: "Delivery requested; waiting for Claude to read" };
    } catch (failure) {
      return { ok: false, text: `Could not request delivery: ${displayedError(errorText(failure))}` };
    }
  }
}

/** How a user message's steering state reads under the message. */
export function steerStateText(status: string | undefined, options: { claude: boolean; turnRunning: boolean; subagentsWorking: boolean }): string | null {
  switch (status) {
    case "queued":
      if (!options.turnRunning) return "Steer reading unconfirmed";
      return options.subagentsWorking ? "Queued while Claude's sub-agents work" : "Waiting for Claude's next step";
    case "sending":
      return "Sending steer…";
    case "accepted":
      return "Steer delivered to runtime input";
    case "read":
      return "Read by Claude";
    case "unconfirmed":
      return options.claude ? "Claude reading unconfirmed" : "Steer delivery unconfirmed";
    default:
      return null;
  }
}
