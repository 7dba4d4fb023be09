// Starting, steering and stopping Claude Zedi turns from the page: the checks, the layered
// instructions, the start itself, and what a failure or a Stop during the start leaves behind.
import { call, errorText } from "../../bridge";
import type { ConversationStore } from "../chat/conversationStore";
import { isWorking, type Attachment, type SteerStatus, type ThreadMessage } from "../chat/types";
import { providerLocks, type ProviderLock } from "../providers/providerLocks";
import type { ThreadRecord } from "../chat/threadRecords";
import { buildClaudeSystemPrompt, buildTurnContextReceipt, loadLearnedScopes, SKILL_ENVELOPE_TAG, type LayerInputs, type LayerStages, type SkillResolver, type TurnContextReceipt } from "./instructionLayers";
import { PendingTurnStarts } from "./pendingTurnStarts";
import {
  autoCompactionRefusal, claudeNativeRefusal, displayedError, imageRefusal, isTurnGone, isUncertainDelivery, pullRequestRefusal, readinessRefusal, threadStateRefusal,
  worktreeRefusal, type GitFacts, type ReadinessFacts, type Refusal,
} from "./startChecks";

export const DEFAULT_CLAUDE_MODEL = "claude-fable-5";
export const PREVIEW_LENGTH = 140;

/** The first 140 characters of a prompt as a thread preview, never splitting a character. */
export const previewOf = (text: string) => Array.from(text).slice(0, PREVIEW_LENGTH).join("");
const UNCERTAIN_WARNING =
  "The provider may have received this prompt. Its conversation and checkpoint remain owned; this prompt was not automatically resent. Inspect or stop this work before retrying it.";

export interface ClaudeThread {
  id: string;
  cwd: string;
  projectId: string | null;
  projectPath: string | null;
  unavailable?: boolean;
  archiving?: boolean;
  /** A sub-agent's own conversation: it never delegates further. */
  child?: boolean;
  /** The state of the thread's isolated worktree record, when it has one. */
  worktreeState?: string | null;
  /** Claude Zedi reported the thread's session at an earlier start. */
  sessionStarted?: boolean;
}

/**
 * Whether a start resumes the thread's Claude Zedi session instead of beginning it under the
 * thread's id: once Claude Zedi has reported the session it holds that id, even when the turn
 * ended before any answer (a Stop at the first approval, a crash), and refuses to begin it again.
 */
export const claudeResumes = (thread: Pick<ClaudeThread, "sessionStarted"> | null, messages: readonly ThreadMessage[]): boolean =>
  thread?.sessionStarted === true || messages.some((message) => message.role === "assistant");

/** Where the first prompt of a new conversation runs. */
export interface NewConversation {
  workspacePath: string;
  projectId: string | null;
  /** The project's folder; null in the chat workspace. */
  projectPath: string | null;
  /** A new isolated draft: the turn runs in a worktree made for it. */
  isolated?: boolean;
}

export interface PendingFirstPrompt {
  id: string;
  workspacePath: string;
  text: string;
  status: "starting" | "stopping";
  attachmentNames: string[];
  provider: "claude";
  model: string;
  isolated: boolean;
  threadId?: string;
}

export interface ClaudeTurnSettings {
  model: string;
  reasoningEffort: string;
  ultra: boolean;
  permission: string;
  basePrompt: string;
  autoCompactTokens: number | null;
  subagentMax: number;
  subagentsEnabled?: boolean;
  subagentEngine?: "native" | "tavrin";
  nativeSubagentMax?: number;
  nativeSubagentModel?: string;
  nativeAutoCompactTokens?: number | null;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  skillsFolder: string | null;
}

/** What the rest of the page supplies; hooks of later features default to doing nothing. */
export interface ClaudeTurnContext {
  store: ConversationStore;
  thread(threadId: string): ClaudeThread | null;
  /** The effective settings of a thread, or of the new conversation when null. */
  settings(threadId: string | null): ClaudeTurnSettings;
  readiness(): ReadinessFacts;
  /** A pull-request operation runs on this folder. */
  pullRequestBusy?(folder: string): boolean;
  /** The native sub-agent option checks of the sub-agent settings. */
  nativeOptionRefusal?(settings: ClaudeTurnSettings): string | null;
  worktreeBusy?(): boolean;
  /** Isolated drafts: the Git facts of a project folder, and the worktree made and removed for a start. */
  isolation?: {
    facts(projectPath: string): GitFacts;
    create(projectPath: string, label: string): Promise<string>;
    remove(path: string): Promise<void>;
  };
  skills?: { resolver: SkillResolver; runtimeRoot(): string | null; refresh(folder: string): Promise<unknown> };
  /** The new conversation's record: remembered, bound to its workspace, its model kept. */
  rememberThread?(record: ThreadRecord, workspacePath: string, settings: ClaudeTurnSettings): void;
  /** Answers the preview and time the record had before, so that a refused start can put them back. */
  refreshThreadRecord?(threadId: string, patch: { preview: string; updatedAt: number }): { preview: string; updatedAt: number } | undefined;
  /** Whether the user still looks at this workspace's new-conversation view. */
  viewing?(workspacePath: string): boolean;
  selectThread?(threadId: string | null): void;
  setComposerStarting?(workspacePath: string, starting: boolean): void;
  onPendingFirstPrompts?(prompts: readonly PendingFirstPrompt[]): void;
  titlePending?(threadId: string): void;
  titleRequested?(threadId: string, prompt: string): void;
  cancelTitle?(threadId: string): void;
  learnFromPrompt?(threadId: string, prompt: string): void;
  /** The thread's usage record is attributed before the provider is called. */
  attributeUsage?(threadId: string, attribution: { provider: "claude"; model: string; projectPath: string | null }): void;
  prepareLanguageTools?(cwd: string, permission: string): Promise<unknown>;
  setError(text: string | null): void;
  setStatus(text: string): void;
  openPane?(pane: NonNullable<Refusal["opens"]>): void;
  saveTranscript?(threadId: string): void;
  /** Commits the thread's record and transcript as they stand; rejects with the reason when they could not be. */
  persistTranscript?(threadId: string): Promise<void>;
  beginCheckpoint?(threadId: string): Promise<void>;
  discardCheckpoint?(threadId: string): Promise<void>;
  /** What Claude already reported of a steer, which can arrive before the steer command answers. */
  steerStatus?(threadId: string, turnId: string, steerId: string): SteerStatus | undefined;
  /** Stop pressed for this thread (the event folder then reads the turn's end as interrupted). */
  markInterrupted?(threadId: string, turnId: string): void;
  onReceipt?(threadId: string, receipt: TurnContextReceipt): void;
  /** Whether receipts are recorded now; a receipt is kept only when they were at the start and still are once it is confirmed. */
  receiptsEnabled?(): boolean;
  layers?(inputs: LayerInputs): Promise<LayerStages>;
  uuid?(): string;
  now?(): number;
  lock?: ProviderLock;
}

export interface SendOptions {
  attachments?: Attachment[];
  /** Queued and scheduled starts: no panes are opened. */
  deferred?: boolean;
  /** Off for answers and hand-offs of already resolved text. */
  resolveSkillMentions?: boolean;
  /** A new conversation: the pending first prompt this send belongs to. */
  firstPromptAttemptId?: string;
}

interface Bookkeeping {
  startRequestId: string;
  runStartedAt: number | undefined;
  turnId?: string;
}

class Superseded extends Error {}

const NATIVE_MAX_DEFAULT = 6;
const clampNative = (value: number | undefined) => (Number.isFinite(value) ? Math.min(24, Math.max(1, Math.floor(value!))) : NATIVE_MAX_DEFAULT);

/** A child thread never delegates: its sub-agents are off whatever the settings say. */
export function effectiveSettings(settings: ClaudeTurnSettings, child: boolean): ClaudeTurnSettings {
  return child ? { ...settings, subagentsEnabled: false, subagentMax: 1 } : settings;
}

const isNative = (settings: ClaudeTurnSettings) => settings.subagentsEnabled === true && settings.subagentEngine === "native";

export class ClaudeTurns {
  #context: ClaudeTurnContext;
  #pending = new PendingTurnStarts();
  #bookkeeping = new Map<string, Bookkeeping>();
  #firstPrompts: PendingFirstPrompt[] = [];
  #sendingFirstPrompts = new Set<string>();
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

  /** The checks every start passes before anything is prepared, in their order. */
  #checks(thread: ClaudeThread | null, settings: ClaudeTurnSettings, attachments: Attachment[], folder: string, draft: NewConversation | null): Refusal | null {
    const context = this.#context;
    const facts = context.readiness();
    const native = isNative(settings) ? claudeNativeRefusal(settings, facts.claude, context.nativeOptionRefusal?.(settings) ?? null) : null;
    const isolatedDraft = draft?.isolated === true && draft.projectPath !== null;
    return (
      autoCompactionRefusal("claude", settings.autoCompactTokens) ??
      threadStateRefusal(thread) ??
      pullRequestRefusal(context.pullRequestBusy?.(folder) ?? false) ??
      native ??
      imageRefusal(attachments) ??
      worktreeRefusal({
        busy: context.worktreeBusy?.() ?? false,
        state: thread?.worktreeState ?? null,
        isolatedDraft: isolatedDraft ? (context.isolation?.facts(draft.projectPath!) ?? { isRepo: false, isRoot: false, hasCommit: false }) : null,
      }) ??
      readinessRefusal("claude", facts)
    );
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
      const settings = effectiveSettings(context.settings(threadId), thread?.child === true);
      const refusal = this.#checks(thread, settings, attachments, thread?.cwd ?? "", null);
      if (refusal) return this.#refuse(refusal, deferred);
      return await this.#start({ thread: thread!, draft: null, firstPrompt: null }, settings, text, options);
    } finally {
      lock.release();
    }
  }

  // ----- New conversations -----

  get pendingFirstPrompts(): readonly PendingFirstPrompt[] {
    return this.#firstPrompts;
  }

  #publishFirstPrompts(): void {
    this.#context.onPendingFirstPrompts?.(this.#firstPrompts);
  }

  #updateFirstPrompt(id: string, patch: Partial<PendingFirstPrompt>): void {
    this.#firstPrompts = this.#firstPrompts.map((prompt) => (prompt.id === id ? { ...prompt, ...patch } : prompt));
    this.#publishFirstPrompts();
  }

  /** Shows the first prompt of a new conversation while its thread does not exist yet. */
  beginFirstPrompt(workspacePath: string, text: string, options: { attachments?: Attachment[]; model?: string; isolated?: boolean } = {}): PendingFirstPrompt {
    const prompt: PendingFirstPrompt = {
      id: this.#uuid(), workspacePath, text, status: "starting", attachmentNames: (options.attachments ?? []).map((item) => item.name),
      provider: "claude", model: options.model ?? "", isolated: options.isolated === true,
    };
    this.#firstPrompts = [...this.#firstPrompts, prompt];
    this.#publishFirstPrompts();
    return prompt;
  }

  finishFirstPrompt(id: string): void {
    if (!this.#firstPrompts.some((prompt) => prompt.id === id)) return;
    this.#firstPrompts = this.#firstPrompts.filter((prompt) => prompt.id !== id);
    this.#publishFirstPrompts();
  }

  /**
   * The first prompt of a new conversation with Claude: the checks, then a thread made by the
   * page and the start. A failed start deselects the new thread again.
   */
  async startNewConversation(draft: NewConversation, text: string, options: SendOptions = {}): Promise<boolean> {
    const context = this.#context;
    const deferred = options.deferred === true;
    const attachments = options.attachments ?? [];
    let firstPrompt: PendingFirstPrompt | undefined;
    if (options.firstPromptAttemptId !== undefined) {
      firstPrompt = this.#firstPrompts.find((prompt) => prompt.id === options.firstPromptAttemptId);
      if (!firstPrompt || firstPrompt.status !== "starting" || firstPrompt.text !== text || this.#sendingFirstPrompts.has(firstPrompt.id)) return false;
    }
    const lock = (context.lock ?? providerLocks.anthropic).takeUse();
    if (!lock.ok) return this.#refuse({ error: lock.error }, deferred);
    const settings = context.settings(null);
    let owned = false;
    try {
      const refusal = this.#checks(null, settings, attachments, draft.workspacePath, draft);
      if (refusal) return this.#refuse(refusal, deferred);
      if (!firstPrompt) {
        if (this.#firstPrompts.some((prompt) => prompt.workspacePath === draft.workspacePath)) return false;
        firstPrompt = this.beginFirstPrompt(draft.workspacePath, text, { attachments, model: settings.model || DEFAULT_CLAUDE_MODEL, isolated: draft.isolated });
        owned = true;
      }
      this.#sendingFirstPrompts.add(firstPrompt.id);
      const handled = await this.#start({ thread: null, draft, firstPrompt }, settings, text, options);
      return handled;
    } finally {
      lock.release();
      if (firstPrompt) {
        this.#sendingFirstPrompts.delete(firstPrompt.id);
        if (owned || options.firstPromptAttemptId !== undefined) this.finishFirstPrompt(firstPrompt.id);
      }
    }
  }

  /** Stop pressed in a new conversation's view: its start notices at the next step. */
  async stopFirstPrompt(workspacePath: string): Promise<void> {
    const prompts = this.#firstPrompts.filter((prompt) => prompt.workspacePath === workspacePath);
    for (const prompt of prompts) this.#updateFirstPrompt(prompt.id, { status: "stopping" });
    const withThread = prompts.find((prompt) => prompt.threadId !== undefined);
    if (withThread) return this.stopTurn(withThread.threadId!);
    this.#context.setComposerStarting?.(workspacePath, false);
    this.#context.setStatus("Stopped");
  }

  // ----- The start -----

  async #start(
    origin: { thread: ClaudeThread | null; draft: NewConversation | null; firstPrompt: PendingFirstPrompt | null },
    settings: ClaudeTurnSettings,
    text: string,
    sendOptions: SendOptions,
  ): Promise<boolean> {
    const context = this.#context;
    const { store } = context;
    const { draft, firstPrompt } = origin;
    const attachments = sendOptions.attachments ?? [];
    const deferred = sendOptions.deferred === true;
    const workspacePath = draft?.workspacePath ?? origin.thread!.cwd;
    let threadId = origin.thread?.id ?? null;
    let cwd = origin.thread?.cwd ?? draft!.workspacePath;
    const projectId = origin.thread?.projectId ?? draft?.projectId ?? null;
    const projectPath = origin.thread?.projectPath ?? draft?.projectPath ?? null;
    context.setError(null);
    const receiptsAtStart = context.receiptsEnabled?.() ?? true;
    let runMark: number | undefined;
    let entry = threadId ? this.#beginRun(threadId) : null;
    if (threadId) runMark = store.task(threadId)?.agentRunStartedAt;
    else context.setComposerStarting?.(workspacePath, true);
    context.setStatus("Starting");
    const messageId = `local-${this.#uuid()}`;
    const startRequestId = this.#uuid();
    let checkpoint = false;
    let messageStored = false;
    let providerCalled = false;
    let accepted = false;
    let worktree: string | null = null;
    // The new conversation's thread as made here, for a shell that has not listed it yet.
    let created: ClaudeThread | null = null;
    // The thread record's preview and time before this prompt took them.
    let shownBefore: { preview: string; updatedAt: number } | null = null;
    let before = threadId ? { active: store.task(threadId)?.activeTurnId, completed: store.task(threadId)?.lastCompletedTurnId } : { active: undefined, completed: undefined };

    const firstPromptStopped = () => firstPrompt !== null && this.#firstPrompts.find((prompt) => prompt.id === firstPrompt.id)?.status !== "starting";
    const check = () => {
      if (firstPromptStopped()) throw new Superseded("Stopped before starting the model turn");
      if (!threadId) return;
      const current = context.thread(threadId) ?? created;
      if (!current || current.unavailable || current.archiving) throw new Superseded("The thread became unavailable before the model turn could start");
      if (store.task(threadId)?.agentRunStartedAt !== runMark) throw new Superseded("A newer turn superseded this preparation");
      if (entry?.cancelRequested) throw new Superseded("Stopped before starting the model turn");
      if (current.worktreeState === "missing" || current.worktreeState === "removed") throw new Superseded("The thread's isolated worktree became unavailable before starting the model turn");
      if (current.cwd !== cwd) throw new Superseded("The thread's execution folder changed before starting the model turn");
    };

    try {
      const build = context.layers ?? buildClaudeSystemPrompt;
      const resolver: SkillResolver = context.skills?.resolver ?? (async (request) => ({ ...request, skillReferences: [], skillsFolder: null, dependencies: null }));
      if (draft?.isolated && draft.projectPath && context.isolation) {
        worktree = await context.isolation.create(draft.projectPath, text);
        cwd = worktree;
        check();
      }
      const layers = await build({
        basePrompt: settings.basePrompt,
        message: text,
        skills: { enabled: sendOptions.resolveSkillMentions !== false, folder: settings.skillsFolder, resolver },
        learned: loadLearnedScopes,
        projectId,
        projectFiles: { projectPath: projectPath ? cwd : null, agentsEnabled: settings.projectInstructionsEnabled, claudeEnabled: settings.projectClaudeInstructionsEnabled },
        appBlocks: { nativeAgents: isNative(settings), tools: new Set() },
      });
      check();
      const refusal = pullRequestRefusal(context.pullRequestBusy?.(cwd) ?? false);
      if (refusal) throw refusal.error;
      if (!threadId && projectPath) {
        context.setStatus("Checking language tools…");
        const prepare = context.prepareLanguageTools ?? ((folder: string, permission: string) => call("language_tools_prepare_project", { cwd: folder, permission }));
        await prepare(cwd, settings.permission).catch(() => undefined);
        check();
      }
      if (settings.skillsFolder && context.skills && context.skills.runtimeRoot() === null) {
        await context.skills.refresh(settings.skillsFolder);
        check();
      }
      const preview = previewOf(text);
      if (!threadId) {
        const record: ThreadRecord = { id: this.#uuid(), name: null, preview, cwd, updatedAt: Math.floor(this.#now() / 1000), modelProvider: "claude" };
        shownBefore = { preview: "", updatedAt: record.updatedAt };
        threadId = record.id;
        created = { id: threadId, cwd, projectId, projectPath };
        store.ensureTask(threadId, workspacePath);
        context.rememberThread?.(record, workspacePath, settings);
        context.titlePending?.(threadId);
        if (firstPrompt) this.#updateFirstPrompt(firstPrompt.id, { threadId });
        if (!deferred && (context.viewing?.(workspacePath) ?? true)) context.selectThread?.(threadId);
        if (firstPromptStopped()) {
          context.cancelTitle?.(threadId);
          store.setTaskStatus(threadId, "interrupted");
          context.setComposerStarting?.(workspacePath, false);
          context.setStatus("Stopped");
          return false;
        }
        entry = this.#beginRun(threadId);
        runMark = store.task(threadId)?.agentRunStartedAt;
        before = { active: undefined, completed: undefined };
      } else {
        shownBefore = context.refreshThreadRecord?.(threadId, { preview, updatedAt: Math.floor(this.#now() / 1000) }) ?? null;
      }
      const id = threadId;
      await context.beginCheckpoint?.(id);
      checkpoint = true;
      check();
      store.appendUserMessage(id, {
        id: messageId, role: "user", text, attachments: attachments.filter((item) => item.kind === "image"),
        ...(layers.skillReferences.length > 0 ? { skillReferences: layers.skillReferences } : {}),
      });
      messageStored = true;
      await this.#persist(id);
      check();
      this.#bookkeeping.set(id, { startRequestId, runStartedAt: runMark });
      const resume = claudeResumes(context.thread(id) ?? created, store.task(id)?.messages ?? []);
      const effort = settings.ultra ? "ultra" : settings.reasoningEffort;
      const native = isNative(settings);
      const model = settings.model || DEFAULT_CLAUDE_MODEL;
      const options: Record<string, unknown> = {
        threadId: id,
        startRequestId,
        cwd,
        prompt: layers.message,
        model,
        effort,
        permission: settings.permission,
        systemPrompt: layers.systemPrompt,
        resume,
        attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })),
        subagentMax: native ? clampNative(settings.nativeSubagentMax) : settings.subagentsEnabled === false ? 1 : settings.subagentMax,
        nativeSubagents: native,
        nativeSubagentMax: clampNative(settings.nativeSubagentMax),
        customAgents: [],
      };
      if (settings.autoCompactTokens !== null) options.autoCompactTokens = settings.autoCompactTokens;
      if (native && settings.nativeSubagentModel) options.nativeSubagentModel = settings.nativeSubagentModel;
      if (native && settings.nativeAutoCompactTokens != null) options.nativeAutoCompactTokens = settings.nativeAutoCompactTokens;
      const runtimeRoot = context.skills?.runtimeRoot() ?? null;
      if (runtimeRoot) options.skillsPluginPath = runtimeRoot;
      context.attributeUsage?.(id, { provider: "claude", model, projectPath });
      providerCalled = true;
      const answer = await call("claude_turn_start", { options });
      const turnId = typeof answer?.turnId === "string" ? answer.turnId.trim() : "";
      if (turnId === "") throw "TAVRIN_DELIVERY_UNCERTAIN: Claude accepted the start without returning its turn identifier.";
      accepted = true;
      if (!origin.thread) {
        context.titleRequested?.(id, text);
        if (sendOptions.resolveSkillMentions !== false) context.learnFromPrompt?.(id, text);
      }
      const bookkeeping = this.#bookkeeping.get(id);
      if (bookkeeping?.startRequestId === startRequestId) bookkeeping.turnId = turnId;
      store.bindUserMessageTurn(id, messageId, turnId);
      if (store.task(id)?.agentRunStartedAt === runMark && receiptsAtStart && (context.receiptsEnabled?.() ?? true)) {
        context.onReceipt?.(
          id,
          buildTurnContextReceipt({
            at: this.#now(), provider: "claude", model, effort, permission: settings.permission, stages: layers.stages,
            instructions: layers.systemPrompt, skills: layers.skillReferences.map((reference) => reference.name), attachments: attachments.length,
            ...(layers.message !== text && layers.message.includes(SKILL_ENVELOPE_TAG) ? { messageEnvelope: layers.message } : {}),
          }),
        );
      }
      const stopAsked = this.#pending.finish(id, entry!);
      const task = store.task(id);
      if (task?.lastCompletedTurnId !== turnId && task?.agentRunStartedAt === runMark) {
        store.setActiveTurn(id, turnId);
        store.setTaskStatus(id, "running");
      }
      if (!origin.thread) context.setComposerStarting?.(workspacePath, false);
      context.saveTranscript?.(id);
      if (stopAsked && store.task(id)?.lastCompletedTurnId !== turnId) {
        context.markInterrupted?.(id, turnId);
        // A refused cutoff leaves the turn running (and Stop available); its sentence is shown below.
        await call("claude_turn_kill", { threadId: id, expectedTurnId: turnId, expectedStartRequestId: startRequestId });
        store.completeTurn(id, turnId, "interrupted");
        context.setStatus("Stopped");
      }
      return true;
    } catch (failure) {
      const raw = failure instanceof Superseded ? failure.message : errorText(failure);
      if (!origin.thread) context.setComposerStarting?.(workspacePath, false);
      if (accepted) {
        context.setError(displayedError(raw));
        return true;
      }
      const task = threadId ? store.task(threadId) : undefined;
      const turnMoved = task !== undefined && (task.activeTurnId !== before.active || task.lastCompletedTurnId !== before.completed);
      if (threadId && providerCalled && (isUncertainDelivery(raw) || turnMoved)) {
        context.cancelTitle?.(threadId);
        const stopAsked = this.#pending.finish(threadId, entry!);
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
      // A start refused because Stop cut it off was stopped, not failed.
      const superseded = failure instanceof Superseded || entry?.cancelRequested === true;
      if (worktree && context.isolation) await context.isolation.remove(worktree).catch(() => undefined);
      if (!threadId) {
        if (superseded) context.setStatus("Stopped");
        else {
          context.setStatus("Ready");
          context.setError(displayedError(raw));
        }
        return false;
      }
      if (!origin.thread) {
        context.cancelTitle?.(threadId);
        if (!deferred) context.selectThread?.(null);
      }
      if (checkpoint) await context.discardCheckpoint?.(threadId).catch(() => undefined);
      if (entry) this.#pending.finish(threadId, entry);
      if (this.#bookkeeping.get(threadId)?.startRequestId === startRequestId) this.#bookkeeping.delete(threadId);
      store.removeMessage(threadId, messageId);
      // A prompt that was never sent is neither the thread's preview nor in its stored copy.
      if (shownBefore) context.refreshThreadRecord?.(threadId, shownBefore);
      if (messageStored) context.saveTranscript?.(threadId);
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

  /**
   * The user's message is stored before Claude is asked to start: once the runtime may act on it,
   * a crash of the application must not lose it. A message that cannot be stored is not sent.
   */
  async #persist(threadId: string): Promise<void> {
    const context = this.#context;
    if (!context.persistTranscript) {
      context.saveTranscript?.(threadId);
      return;
    }
    try {
      await context.persistTranscript(threadId);
    } catch (failure) {
      throw `Your message was not sent because it could not be saved: ${errorText(failure)}`;
    }
  }

  /** The thread's run begins: a new run mark, status "starting" and its pending start entry. */
  #beginRun(threadId: string) {
    const { store } = this.#context;
    store.ensureTask(threadId, this.#context.thread(threadId)?.cwd);
    store.beginAgentRun(threadId, this.#now());
    store.setTaskStatus(threadId, "starting");
    return this.#pending.begin(threadId);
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
      try {
        await call("claude_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: bookkeeping.startRequestId });
      } catch (failure) {
        this.#context.setError(displayedError(errorText(failure)));
        throw failure;
      }
      // A start still being prepared ends itself; one that already returned without a confirmed
      // turn (an unconfirmed start) is ended here, or it would show as starting for good.
      const after = store.task(threadId);
      if (!this.#pending.has(threadId) && after !== undefined && after.agentRunStartedAt === bookkeeping.runStartedAt && after.activeTurnId === undefined && isWorking(after.status)) {
        store.completeTurn(threadId, undefined, "interrupted");
        this.#context.saveTranscript?.(threadId);
        this.#context.setStatus("Stopped");
      }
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
    // Stored before Claude is asked, so a crash while it is sent cannot lose it.
    try {
      await this.#persist(threadId);
    } catch (failure) {
      store.removeMessage(threadId, messageId);
      this.#context.setError(errorText(failure));
      return false;
    }
    try {
      const answer = await call("claude_turn_steer", { threadId, prompt: text, attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })), expectedTurnId: turnId });
      const steerId = typeof answer === "string" ? answer : undefined;
      const reported = steerId !== undefined ? this.#context.steerStatus?.(threadId, turnId, steerId) : undefined;
      store.setMessageSteerStatus(threadId, messageId, reported ?? "queued", steerId);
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
      this.#context.saveTranscript?.(threadId);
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
      // Still "sending" once the turn is over: the application ended while it was sent.
      if (!options.turnRunning) return options.claude ? "Claude reading unconfirmed" : "Steer delivery unconfirmed";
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
