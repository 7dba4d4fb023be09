// The page's one turn controller: what every provider's start shares (the checks, the layered
// instructions, the first prompt of a new conversation, the pending start that Stop can cut off,
// the classification of a failed start, Stop and steering), with the provider's own steps
// supplied by a `ProviderStart` (the local agents Claude Zedi and Cursor, or the Codex app server
// for OpenAI, OpenRouter and LM Studio).
import { call, errorText, SkillDependencyError } from "../../bridge";
import type { ConversationStore } from "../chat/conversationStore";
import { isWorking, type Attachment, type SteerStatus } from "../chat/types";
import type { ProviderLock } from "../providers/providerLocks";
import { samePath, type ThreadRecord } from "../chat/threadRecords";
import { buildClaudeSystemPrompt, buildTurnContextReceipt, loadLearnedScopes, resolveSkillLayer, SKILL_ENVELOPE_TAG, type AppBlockOptions, type LayerInputs, type LayerStages, type SkillResolver, type TurnContextReceipt } from "./instructionLayers";
import type { PromptMention } from "../skills/promptMention";
import { PendingTurnStarts } from "./pendingTurnStarts";
import {
  autoCompactionRefusal, imageRefusal, isTurnGone, isUncertainDelivery, modelRefusal, pullRequestRefusal, readinessRefusal, threadStateRefusal,
  worktreeRefusal, type GitFacts, type ReadinessFacts, type Refusal, type ThreadProvider,
} from "./startChecks";

export const PREVIEW_LENGTH = 140;

/** The first 140 characters of a prompt as a thread preview, never splitting a character. */
export const previewOf = (text: string) => Array.from(text).slice(0, PREVIEW_LENGTH).join("");
const UNCERTAIN_WARNING =
  "The provider may have received this prompt. Its conversation and checkpoint remain owned; this prompt was not automatically resent. Inspect or stop this work before retrying it.";
export const UNCERTAIN_START = "The provider start could not be confirmed. The prompt and checkpoint were retained; inspect or stop this work before retrying it.";
export const UNCERTAIN_START_AND_STOP = "The provider start and Stop cutoff could not be confirmed. The prompt and checkpoint were retained; inspect or stop this work before retrying it.";
export const UNCERTAIN_STEER =
  "The provider may have received this steering message, but delivery could not be confirmed. It remains visible in this conversation; inspect the current work before retrying it.";
export const NO_CUTOFF_IDENTITY =
  "This provider start has no confirmed turn or owned startup identity. Its cutoff could not be confirmed; reopen its current conversation before retrying Stop.";

export const SHARED_FOLDER_QUESTION =
  "Another thread is already working in this shared project folder.\n\nBoth models can edit the same files at the same time. Continue anyway, or cancel and start this as an isolated worktree instead?";
export const SHARED_FOLDER_QUEUED =
  "This queued follow-up is waiting because another conversation is working in the same shared project folder. Start it again after that task finishes.";
export const SHARED_FOLDER_SCHEDULED =
  "This scheduled prompt did not start because another conversation is working in the same shared project folder. Start it again after that task finishes, or reschedule it.";

/** A provider may have taken this start: the marker, or the app server's timeout while it handled the start. */
export const isUncertainStartText = (text: string) => isUncertainDelivery(text) || /Codex App Server timed out while handling turn\/start/.test(text);

export type StartOutcome = "accepted" | "uncertain" | "failed";

/**
 * How a start that ended in an error counts, decided on the raw sentence before it is shown:
 * after the provider accepted, the error is only shown; once the provider call began, a
 * delivery marker, the app server's timeout, or a turn the task saw meanwhile mean the prompt
 * may have arrived and must never be sent again by itself.
 */
export function classifyStartFailure(raw: string, facts: { accepted: boolean; providerCalled: boolean; turnSeen: boolean }): StartOutcome {
  if (facts.accepted) return "accepted";
  if (facts.providerCalled && (isUncertainStartText(raw) || facts.turnSeen)) return "uncertain";
  return "failed";
}

export interface TurnThread {
  id: string;
  cwd: string;
  projectId: string | null;
  projectPath: string | null;
  /** The thread's provider; Claude when not said. */
  provider?: ThreadProvider;
  unavailable?: boolean;
  archiving?: boolean;
  /** A sub-agent's own conversation: it never delegates further. */
  child?: boolean;
  /** The state of the thread's isolated worktree record, when it has one. */
  worktreeState?: string | null;
  /** Claude Zedi reported the thread's session at an earlier start. */
  sessionStarted?: boolean;
}

/** Where the first prompt of a new conversation runs. */
export interface NewConversation {
  workspacePath: string;
  projectId: string | null;
  /** The project's folder; null in the chat workspace. */
  projectPath: string | null;
  /** A new isolated draft: the turn runs in a worktree made for it. */
  isolated?: boolean;
  /** The provider chosen for it; Claude when not said. */
  provider?: ThreadProvider;
  /** A sub-agent's conversation: it runs beside its parent's turn and never delegates. */
  child?: boolean;
  /** The folder it runs in when not the workspace's own (a sub-agent in its parent's worktree). */
  cwd?: string;
  /** Settings that replace the workspace's for this conversation (a sub-agent's model and permission). */
  settings?: Partial<TurnSettings>;
  /** A managed sub-agent: it may message its parent, and its system prompt ends with this text. */
  managedChild?: { promptSuffix: string };
}

export interface PendingFirstPrompt {
  id: string;
  workspacePath: string;
  text: string;
  status: "starting" | "stopping";
  attachmentNames: string[];
  provider: ThreadProvider;
  model: string;
  isolated: boolean;
  threadId?: string;
}

export interface TurnSettings {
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
  /** The native children's options per provider ("claude", "codex"): the thread's own, else the app's. */
  nativeSubagentOptions?: unknown;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  skillsFolder: string | null;
  /** The user's custom agent profiles the turn offers its provider (enabled ones). */
  customAgents?: Array<{ id?: string; name: string; description: string; instructions: string; enabled: boolean }>;
  serviceTier?: string | null;
  /** The LM Studio server of LM Studio threads. */
  lmStudioBaseUrl?: string | null;
  /** The chosen model's context window, from the OpenRouter or LM Studio list. */
  modelContextWindow?: number | null;
}

/** What the rest of the page supplies; hooks of later features default to doing nothing. */
export interface TurnContext {
  store: ConversationStore;
  thread(threadId: string): TurnThread | null;
  /** The effective settings of a thread, or of the new conversation with this provider when null. */
  settings(threadId: string | null, provider?: ThreadProvider): TurnSettings;
  readiness(): ReadinessFacts;
  /** A pull-request operation runs on this folder. */
  pullRequestBusy?(folder: string): boolean;
  /** The native sub-agent option checks of the sub-agent settings. */
  nativeOptionRefusal?(settings: TurnSettings): string | null;
  worktreeBusy?(): boolean;
  /** Isolated drafts: the Git facts of a project folder, and the worktree made and removed for a start. */
  isolation?: {
    facts(projectPath: string): GitFacts;
    create(projectPath: string, label: string): Promise<string>;
    remove(path: string): Promise<void>;
    /** The shared Git folder of the isolated worktree at `cwd`; null for any other folder. */
    gitFolder?(cwd: string): string | null;
  };
  skills?: { resolver: SkillResolver; runtimeRoot(): string | null; refresh(folder: string): Promise<unknown> };
  /** The new conversation's record: remembered, bound to its workspace, its model kept. */
  rememberThread?(record: ThreadRecord, workspacePath: string, settings: TurnSettings): void;
  /** Answers the preview and time the record had before, so that a refused start can put them back. */
  refreshThreadRecord?(threadId: string, patch: { preview: string; updatedAt: number }): { preview: string; updatedAt: number } | undefined;
  /** Marks the record as updated now without touching its preview; answers what it had before. */
  touchThreadRecord?(threadId: string, updatedAt: number): { preview: string; updatedAt: number } | undefined;
  /** Whether the user still looks at this workspace's new-conversation view. */
  viewing?(workspacePath: string): boolean;
  selectThread?(threadId: string | null): void;
  setComposerStarting?(workspacePath: string, starting: boolean): void;
  onPendingFirstPrompts?(prompts: readonly PendingFirstPrompt[]): void;
  titlePending?(threadId: string): void;
  titleRequested?(threadId: string, prompt: string): void;
  cancelTitle?(threadId: string): void;
  /** Every accepted start of a prompt the user typed, for preference learning. */
  learnFromPrompt?(threadId: string, prompt: string, messageId: string): void;
  /** The thread's usage record is attributed before the provider is called. */
  attributeUsage?(threadId: string, attribution: { provider: "claude" | "cursor"; model: string; projectPath: string | null }): void;
  prepareLanguageTools?(cwd: string, permission: string): Promise<unknown>;
  setError(text: string | null, mention?: PromptMention): void;
  setStatus(text: string): void;
  /** Where the user's instruction layers mention one of `names`, for a turn whose base prompt is `basePrompt`. */
  promptMention?(names: readonly string[], provider: ThreadProvider, basePrompt: string): PromptMention | null;
  openPane?(pane: NonNullable<Refusal["opens"]>): void;
  saveTranscript?(threadId: string): void;
  /** Commits the thread's record and transcript as they stand; rejects with the reason when they could not be. */
  persistTranscript?(threadId: string): Promise<void>;
  /** Brackets the run with a checkpoint of its execution folder (a new project thread may get Git first). */
  beginCheckpoint?(threadId: string, run: RunCheckpointStart): Promise<void>;
  /** Whether another thread starts or runs in this shared project folder. */
  sharedFolderBusy?(folder: string, threadId: string | null): boolean;
  /** Asks the user a question; false when none can be asked. */
  confirm?(question: string): boolean;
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
  /** The app's bridge: the registration a root turn hands its agent. */
  bridge?: TurnBridge;
}

/** How an agent starts the app's bridge for one turn. */
export interface TurnBridgeLaunch {
  sessionId: string;
  toolNames: string[];
  configPath: string;
  name: string;
  command: string;
  args: string[];
}

/** The page's bridge registrations, as a start uses them. */
export interface TurnBridge {
  openRoot(request: {
    threadId: string | null;
    provider: string;
    projectPath: string | null;
    permission: string;
    nativeDelegation: boolean;
    settingsProposalsEnabled: boolean;
    /** A sub-agent's own turn: it gets the child's registration, never a crew. */
    child?: boolean;
    /** A new managed sub-agent, which may message its parent. */
    parentMessaging?: boolean;
  }): Promise<TurnBridgeLaunch | null>;
  bind(sessionId: string, threadId: string): void;
  end(sessionId: string): Promise<void>;
  toolBlocks?: AppBlockOptions["toolBlocks"];
}

/** What a run's checkpoint is taken of. */
export interface RunCheckpointStart {
  cwd: string;
  prompt: string;
  provider: ThreadProvider;
  model: string;
  /** The first prompt of a new conversation. */
  newThread: boolean;
  projectPath: string | null;
}

/** How a steer names skills (as for a send). */
export interface SteerOptions {
  resolveSkillMentions?: boolean;
  skillInvocationText?: string;
}

export interface SendOptions {
  attachments?: Attachment[];
  /** Queued and scheduled starts: no panes are opened. */
  deferred?: boolean;
  /** Off for answers and hand-offs of already resolved text. */
  resolveSkillMentions?: boolean;
  /** The text skill mentions are looked for in, in place of the whole message (which may quote other text). */
  skillInvocationText?: string;
  /** A new conversation: the pending first prompt this send belongs to. */
  firstPromptAttemptId?: string;
  /**
   * Runs once the provider's side of the thread is open, and is awaited before the provider is
   * asked to start the turn; a throw refuses the start.
   */
  dispatching?: (threadId: string) => void | Promise<void>;
  /** Told the sentence of a start that did not happen (a refusal, a failure or a supersession). */
  failed?: (text: string) => void;
  /** Where the start's status and error are shown, when not on the page's line (a scheduled start). */
  line?: StartLine;
  /** Settings that replace the thread's for this turn (a workflow step keeps its recipe's). */
  settings?: Partial<TurnSettings>;
  /** A start the app makes on its own (a workflow step, a scheduled prompt). */
  automation?: AutomatedStart;
}

/** How a start the app makes by itself differs from the user's. */
export interface AutomatedStart {
  /** Approvals reach the user (a workflow run started by hand); otherwise the provider never asks. */
  interactive: boolean;
  /** The service name a new Codex thread is started under. */
  serviceName?: string;
  /** The name a new thread is given at once. */
  threadName?: string;
  /** The system prompt leaves out the blocks that describe the bridge's tools. */
  withoutToolBlocks?: boolean;
}

/** The status and error line a start reports on. */
export interface StartLine {
  /** `mention`: the instruction layer's skill mention the refusal comes from, for the line to lead to. */
  setError(text: string | null, mention?: PromptMention): void;
  setStatus(text: string): void;
}

/** What a provider's open step is given: the prepared turn before its thread is sure to exist. */
export interface OpenRequest {
  /** The existing thread, or null for a new conversation. */
  threadId: string | null;
  cwd: string;
  workspacePath: string;
  projectPath: string | null;
  settings: TurnSettings;
  layers: LayerStages;
  text: string;
  /** The bridge registration opened for this turn, if any. */
  bridge?: TurnBridgeLaunch | null;
  /** Throws the supersession when the start was overtaken meanwhile. */
  check(): void;
  automation?: AutomatedStart;
}

/** The provider's side of the thread, opened: a new conversation's record, the model and runtime it runs on. */
export interface Opened {
  record?: ThreadRecord;
  /** The provider session an existing thread resumes (Cursor). */
  resumeSessionId?: string;
  /** The model the provider answered, when it chose one. */
  model?: string;
  runtimeInstance?: string;
}

export interface DispatchRequest {
  threadId: string;
  startRequestId: string;
  cwd: string;
  projectPath: string | null;
  settings: TurnSettings;
  layers: LayerStages;
  attachments: Attachment[];
  opened: Opened;
  /** The thread held assistant output or a reported session before this start. */
  created: TurnThread | null;
  /** The owner of this start, for providers whose starts are owned. */
  claim: StartClaim | null;
  /** The bridge registration opened for this turn, if any. */
  bridge: TurnBridgeLaunch | null;
  /** The id of the user message this turn starts from, as the thread shows it. */
  messageId: string;
  automation?: AutomatedStart;
}

/** What a provider answered for an accepted start. */
export interface Dispatched {
  turnId: string;
  model: string;
  effort: string;
  /** A newer start owns the thread now: the turn is not made the thread's active one. */
  superseded?: boolean;
  /** Stop was asked of this start's owner meanwhile. */
  stopped?: boolean;
}

/**
 * The owner of one start of a provider whose starts are owned (Cursor): its id is the start
 * request id, and a newer start or a Stop takes the thread from it.
 */
export interface StartClaim {
  readonly startRequestId: string;
  /** The sentence of the supersession when this start no longer owns the thread, else null. */
  superseded(): string | null;
  /** The start was refused: the thread goes back to the owner before it. */
  release(): void;
}

export interface SteerAnswer {
  status: SteerStatus;
  runtimeId?: string;
  /** The status line after the steer was taken. */
  statusText: string;
}

/** The steps of a start, steer and Stop that belong to one provider. */
export interface ProviderStart {
  readonly provider: ThreadProvider;
  /** The page-side use lock the start holds, if the provider has one. */
  lock(): ProviderLock | null;
  /** The model a new conversation shows while it starts. */
  shownModel(settings: TurnSettings): string;
  /** The provider's own checks of native sub-agents. */
  nativeRefusal?(settings: TurnSettings, facts: ReadinessFacts): Refusal | null;
  /** Whether a turn's prompt becomes the preview of an existing thread's record. */
  readonly refreshesPreview: boolean;
  /** Whether the provider's turns get the app's bridge registration. */
  readonly bridged?: boolean;
  /** Whether the provider keeps the thread's history itself (the page keeps only its record). */
  readonly historyInRuntime?: boolean;
  /** The thread's provider side: Claude makes nothing here, Codex starts or resumes the thread. */
  open(request: OpenRequest): Promise<Opened>;
  /** Starts the turn; answers its id and the model it runs on. */
  dispatch(request: DispatchRequest): Promise<Dispatched>;
  /** A thread's run begins: the owner of this start, for a provider whose starts are owned. */
  claim?(threadId: string): StartClaim;
  /** Stops a running turn; "finished" when the provider says the turn had already ended. */
  stopTurn(threadId: string, turnId: string, startRequestId: string | null): Promise<"stopped" | "finished">;
  /** Cuts off a start by its start request id before a turn id is known; absent when the provider cannot. */
  stopStart?(threadId: string, startRequestId: string): Promise<void>;
  steer(threadId: string, turnId: string, text: string, attachments: Attachment[]): Promise<SteerAnswer>;
  /** After an ordinary refusal of the start (a stray start left behind, for example). */
  refused?(raw: string, threadId: string, startRequestId: string): Promise<void>;
  /** An error of this provider as the user reads it. */
  shown(raw: string): string;
}

interface Bookkeeping {
  startRequestId: string;
  runStartedAt: number | undefined;
  turnId?: string;
}

export class Superseded extends Error {}

/** A child thread never delegates: its sub-agents are off whatever the settings say. */
export function effectiveSettings(settings: TurnSettings, child: boolean): TurnSettings {
  return child ? { ...settings, subagentsEnabled: false, subagentMax: 1 } : settings;
}

export const isNative = (settings: TurnSettings) => settings.subagentsEnabled === true && settings.subagentEngine === "native";

export class TurnController {
  #context: TurnContext;
  #starts: (provider: ThreadProvider) => ProviderStart | null;
  #pending = new PendingTurnStarts();
  #bookkeeping = new Map<string, Bookkeeping>();
  #firstPrompts: PendingFirstPrompt[] = [];
  #sendingFirstPrompts = new Set<string>();
  #uuid: () => string;
  #now: () => number;

  constructor(context: TurnContext, starts: (provider: ThreadProvider) => ProviderStart | null) {
    this.#context = context;
    this.#starts = starts;
    this.#uuid = context.uuid ?? (() => crypto.randomUUID());
    this.#now = context.now ?? Date.now;
  }

  protected get context(): TurnContext {
    return this.#context;
  }

  #refuse(refusal: Refusal, deferred: boolean, failed?: (text: string) => void, line: StartLine = this.#context): false {
    line.setError(refusal.error);
    failed?.(refusal.error);
    if (refusal.opens && !deferred) this.#context.openPane?.(refusal.opens);
    return false;
  }

  #providerStart(provider: ThreadProvider): ProviderStart | null {
    return this.#starts(provider);
  }

  #unsupported(provider: ThreadProvider, failed?: (text: string) => void, line: StartLine = this.#context): false {
    const error = readinessRefusal(provider, this.#context.readiness())?.error ?? "This provider's conversations cannot start from this window yet.";
    line.setError(error);
    failed?.(error);
    return false;
  }

  /** The checks every start passes before anything is prepared, in their order. */
  #checks(start: ProviderStart, thread: TurnThread | null, settings: TurnSettings, attachments: Attachment[], folder: string, draft: NewConversation | null): Refusal | null {
    const context = this.#context;
    const facts = context.readiness();
    const native = isNative(settings) ? (start.nativeRefusal?.(settings, facts) ?? null) : null;
    const isolatedDraft = draft?.isolated === true && draft.projectPath !== null;
    return (
      autoCompactionRefusal(start.provider, settings.autoCompactTokens) ??
      threadStateRefusal(thread) ??
      pullRequestRefusal(context.pullRequestBusy?.(folder) ?? false) ??
      native ??
      imageRefusal(attachments) ??
      worktreeRefusal({
        busy: context.worktreeBusy?.() ?? false,
        state: thread?.worktreeState ?? null,
        isolatedDraft: isolatedDraft ? (context.isolation?.facts(draft.projectPath!) ?? { isRepo: false, isRoot: false, hasCommit: false }) : null,
      }) ??
      readinessRefusal(start.provider, facts) ??
      modelRefusal(start.provider, settings.model)
    );
  }

  #providerOf(threadId: string): ThreadProvider {
    return this.#context.thread(threadId)?.provider ?? "claude";
  }

  /** Starts a turn in an existing thread; answers whether the start was handled. */
  async sendMessage(threadId: string, text: string, options: SendOptions = {}): Promise<boolean> {
    const context = this.#context;
    const deferred = options.deferred === true;
    const attachments = options.attachments ?? [];
    const provider = this.#providerOf(threadId);
    const start = this.#providerStart(provider);
    if (!start) return this.#unsupported(provider, options.failed, options.line);
    const lock = start.lock()?.takeUse() ?? { ok: true as const, release: () => undefined };
    if (!lock.ok) return this.#refuse({ error: lock.error }, deferred, options.failed, options.line);
    try {
      const thread = context.thread(threadId);
      const settings = effectiveSettings({ ...context.settings(threadId, provider), ...(options.settings ?? {}) }, thread?.child === true);
      const refusal = this.#checks(start, thread, settings, attachments, thread?.cwd ?? "", null);
      if (refusal) return this.#refuse(refusal, deferred, options.failed, options.line);
      return await this.#start(start, { thread: thread!, draft: null, firstPrompt: null }, settings, text, options);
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
  beginFirstPrompt(workspacePath: string, text: string, options: { attachments?: Attachment[]; model?: string; isolated?: boolean; provider?: ThreadProvider } = {}): PendingFirstPrompt {
    const prompt: PendingFirstPrompt = {
      id: this.#uuid(), workspacePath, text, status: "starting", attachmentNames: (options.attachments ?? []).map((item) => item.name),
      provider: options.provider ?? "claude", model: options.model ?? "", isolated: options.isolated === true,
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
   * The first prompt of a new conversation: the checks, then its thread (made by the page or
   * started in the provider) and the start. A failed start deselects the new thread again.
   */
  async startNewConversation(draft: NewConversation, text: string, options: SendOptions = {}): Promise<boolean> {
    const context = this.#context;
    const deferred = options.deferred === true;
    const attachments = options.attachments ?? [];
    const provider = draft.provider ?? "claude";
    const start = this.#providerStart(provider);
    if (!start) return this.#unsupported(provider, options.failed, options.line);
    let firstPrompt: PendingFirstPrompt | undefined;
    if (options.firstPromptAttemptId !== undefined) {
      firstPrompt = this.#firstPrompts.find((prompt) => prompt.id === options.firstPromptAttemptId);
      if (!firstPrompt || firstPrompt.status !== "starting" || firstPrompt.text !== text || this.#sendingFirstPrompts.has(firstPrompt.id)) return false;
    }
    const lock = start.lock()?.takeUse() ?? { ok: true as const, release: () => undefined };
    if (!lock.ok) return this.#refuse({ error: lock.error }, deferred, options.failed, options.line);
    const chosen = effectiveSettings({ ...context.settings(null, provider), ...(draft.settings ?? {}) }, draft.child === true);
    const suffix = draft.managedChild?.promptSuffix;
    const settings = suffix ? { ...chosen, basePrompt: chosen.basePrompt.trim() === "" ? suffix : `${chosen.basePrompt}\n\n${suffix}` } : chosen;
    let owned = false;
    try {
      const refusal = this.#checks(start, null, settings, attachments, draft.workspacePath, draft);
      if (refusal) return this.#refuse(refusal, deferred, options.failed, options.line);
      // One first prompt per workspace at a time; sub-agents started by a parent are not the workspace's first prompt.
      if (!firstPrompt && draft.child !== true) {
        if (this.#firstPrompts.some((prompt) => prompt.workspacePath === draft.workspacePath)) return false;
        firstPrompt = this.beginFirstPrompt(draft.workspacePath, text, { attachments, model: start.shownModel(settings), isolated: draft.isolated, provider });
        owned = true;
      }
      if (firstPrompt) this.#sendingFirstPrompts.add(firstPrompt.id);
      const handled = await this.#start(start, { thread: null, draft, firstPrompt: firstPrompt ?? null }, settings, text, options);
      return handled;
    } finally {
      lock.release();
      if (firstPrompt) {
        this.#sendingFirstPrompts.delete(firstPrompt.id);
        if (owned || options.firstPromptAttemptId !== undefined) this.finishFirstPrompt(firstPrompt.id);
      }
    }
  }

  /**
   * Opens a new conversation without a turn (a workflow's thread, made before its first step):
   * the provider's side of the thread, its record and its stored copy. Answers the thread, or
   * the sentence of why it could not be opened.
   */
  async openConversation(draft: NewConversation, options: { automation?: AutomatedStart } = {}): Promise<{ threadId: string } | { error: string }> {
    const context = this.#context;
    const provider = draft.provider ?? "claude";
    const start = this.#providerStart(provider);
    if (!start) return { error: readinessRefusal(provider, context.readiness())?.error ?? "This provider's conversations cannot start from this window yet." };
    // Nothing is sent yet: the provider's readiness is checked by the turns that follow.
    const settings = effectiveSettings({ ...context.settings(null, provider), ...(draft.settings ?? {}) }, false);
    const cwd = draft.cwd ?? draft.workspacePath;
    const { projectId, projectPath } = draft;
    let bridge: TurnBridgeLaunch | null = null;
    let threadId: string | null = null;
    try {
      if (start.bridged && context.bridge) {
        const native = isNative(settings);
        bridge = await context.bridge.openRoot({
          threadId: null, provider: start.provider, projectPath: projectPath ? cwd : null, permission: settings.permission,
          nativeDelegation: native, settingsProposalsEnabled: projectPath !== null && !native,
        });
      }
      const build = context.layers ?? buildClaudeSystemPrompt;
      const layers = await build({
        basePrompt: settings.basePrompt,
        message: "",
        skills: {
          enabled: true, folder: settings.skillsFolder,
          resolver: context.skills?.resolver ?? (async (request) => ({ ...request, skillReferences: [], skillsFolder: null, dependencies: null })),
        },
        learned: loadLearnedScopes,
        projectId,
        projectFiles: { projectPath: projectPath ? cwd : null, agentsEnabled: settings.projectInstructionsEnabled, claudeEnabled: settings.projectClaudeInstructionsEnabled },
        appBlocks: {
          nativeAgents: isNative(settings), tools: new Set(options.automation?.withoutToolBlocks ? [] : (bridge?.toolNames ?? [])),
          ...(context.bridge?.toolBlocks ? { toolBlocks: context.bridge.toolBlocks } : {}),
        },
      });
      const automation = options.automation;
      const opened = await start.open({
        threadId: null, cwd, workspacePath: draft.workspacePath, projectPath, settings, layers, text: "", bridge, check: () => undefined, ...(automation ? { automation } : {}),
      });
      const nowSeconds = Math.floor(this.#now() / 1000);
      const made = opened.record ?? { id: this.#uuid(), name: null, preview: "", cwd, updatedAt: nowSeconds, modelProvider: start.provider };
      const record: ThreadRecord = { ...made, name: automation?.threadName ?? made.name, updatedAt: Math.max(made.updatedAt, nowSeconds) };
      threadId = record.id;
      context.store.ensureTask(threadId, draft.workspacePath);
      if (bridge) context.bridge?.bind(bridge.sessionId, threadId);
      context.rememberThread?.(record, draft.workspacePath, { ...settings, model: settings.model || opened.model || "" });
      await this.#persist(threadId);
      return { threadId };
    } catch (failure) {
      if (bridge && threadId === null) await context.bridge?.end(bridge.sessionId).catch(() => undefined);
      return { error: start.shown(failure instanceof Superseded ? failure.message : errorText(failure)) };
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
    start: ProviderStart,
    origin: { thread: TurnThread | null; draft: NewConversation | null; firstPrompt: PendingFirstPrompt | null },
    settings: TurnSettings,
    text: string,
    sendOptions: SendOptions,
  ): Promise<boolean> {
    const context = this.#context;
    const { store } = context;
    const { draft, firstPrompt } = origin;
    const attachments = sendOptions.attachments ?? [];
    const deferred = sendOptions.deferred === true;
    const line: StartLine = sendOptions.line ?? context;
    const workspacePath = draft?.workspacePath ?? origin.thread!.cwd;
    // A sub-agent's conversation starts beside its parent: the workspace's own new-conversation composer is not involved.
    const childDraft = draft?.child === true;
    let threadId = origin.thread?.id ?? null;
    let cwd = origin.thread?.cwd ?? draft!.cwd ?? draft!.workspacePath;
    const projectId = origin.thread?.projectId ?? draft?.projectId ?? null;
    const projectPath = origin.thread?.projectPath ?? draft?.projectPath ?? null;
    line.setError(null);
    const receiptsAtStart = context.receiptsEnabled?.() ?? true;
    let runMark: number | undefined;
    let claim: StartClaim | null = null;
    let entry = threadId ? this.#beginRun(threadId) : null;
    if (threadId) {
      runMark = store.task(threadId)?.agentRunStartedAt;
      claim = start.claim?.(threadId) ?? null;
    } else if (!childDraft) context.setComposerStarting?.(workspacePath, true);
    line.setStatus("Starting");
    const messageId = `local-${this.#uuid()}`;
    let startRequestId = claim?.startRequestId ?? this.#uuid();
    let checkpoint = false;
    let messageStored = false;
    let providerCalled = false;
    let accepted = false;
    let worktree: string | null = null;
    let bridge: TurnBridgeLaunch | null = null;
    // The new conversation's thread as made here, for a shell that has not listed it yet.
    let created: TurnThread | null = null;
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
      const taken = claim?.superseded() ?? null;
      if (taken) throw new Superseded(taken);
      if (entry?.cancelRequested) throw new Superseded("Stopped before starting the model turn");
      if (current.worktreeState === "missing" || current.worktreeState === "removed") throw new Superseded("The thread's isolated worktree became unavailable before starting the model turn");
      if (current.cwd !== cwd) throw new Superseded("The thread's execution folder changed before starting the model turn");
    };

    // A start in a project folder (not an isolated worktree) that another thread works in.
    // A sub-agent works in its parent's folder beside the parent's turn by design.
    const shared = projectPath !== null && !draft?.isolated && draft?.child !== true && origin.thread?.child !== true && (origin.thread ? samePath(cwd, projectPath) : true);
    const overlapRefusal = () => {
      if (!shared || !context.sharedFolderBusy?.(cwd, threadId)) return;
      if (threadId) store.upsertActivity(threadId, { id: `shared-folder-${startRequestId}`, kind: "warning", title: "Another thread is working in this project folder", detail: SHARED_FOLDER_QUEUED, status: "completed" });
      throw threadId ? SHARED_FOLDER_QUEUED : SHARED_FOLDER_SCHEDULED;
    };

    try {
      if (shared && context.sharedFolderBusy?.(cwd, threadId)) {
        if (deferred) overlapRefusal();
        else if (!(context.confirm?.(SHARED_FOLDER_QUESTION) ?? true)) throw new Superseded("Cancelled the shared-folder turn start");
        check();
      }
      const build = context.layers ?? buildClaudeSystemPrompt;
      const resolver: SkillResolver = context.skills?.resolver ?? (async (request) => ({ ...request, skillReferences: [], skillsFolder: null, dependencies: null }));
      if (draft?.isolated && draft.projectPath && context.isolation) {
        worktree = await context.isolation.create(draft.projectPath, text);
        cwd = worktree;
        check();
      }
      if (start.bridged && context.bridge) {
        const child = draft?.child === true || origin.thread?.child === true;
        const native = !child && isNative(settings);
        bridge = await context.bridge.openRoot({
          threadId, provider: start.provider, projectPath: projectPath ? cwd : null, permission: settings.permission,
          nativeDelegation: native, settingsProposalsEnabled: projectPath !== null && !native && !child,
          ...(child ? { child: true, parentMessaging: draft?.managedChild !== undefined } : {}),
        });
        check();
      }
      const layers = await build({
        basePrompt: settings.basePrompt,
        message: text,
        skills: {
          enabled: sendOptions.resolveSkillMentions !== false, folder: settings.skillsFolder, resolver,
          ...(sendOptions.skillInvocationText !== undefined ? { mentionSource: sendOptions.skillInvocationText } : {}),
        },
        learned: loadLearnedScopes,
        projectId,
        projectFiles: { projectPath: projectPath ? cwd : null, agentsEnabled: settings.projectInstructionsEnabled, claudeEnabled: settings.projectClaudeInstructionsEnabled },
        appBlocks: {
          nativeAgents: isNative(settings), tools: new Set(sendOptions.automation?.withoutToolBlocks ? [] : (bridge?.toolNames ?? [])),
          ...(context.bridge?.toolBlocks ? { toolBlocks: context.bridge.toolBlocks } : {}),
        },
      });
      check();
      const refusal = pullRequestRefusal(context.pullRequestBusy?.(cwd) ?? false);
      if (refusal) throw refusal.error;
      if (!threadId && projectPath) {
        line.setStatus("Checking language tools…");
        const prepare = context.prepareLanguageTools ?? ((folder: string, permission: string) => call("language_tools_prepare_project", { cwd: folder, permission }));
        await prepare(cwd, settings.permission).catch(() => undefined);
        check();
      }
      if (settings.skillsFolder && context.skills && context.skills.runtimeRoot() === null) {
        await context.skills.refresh(settings.skillsFolder);
        check();
      }
      const automation = sendOptions.automation;
      const opened = await start.open({ threadId, cwd, workspacePath, projectPath, settings, layers, text, bridge, check, ...(automation ? { automation } : {}) });
      check();
      const preview = previewOf(text);
      const nowSeconds = Math.floor(this.#now() / 1000);
      if (!threadId) {
        const made = opened.record ?? { id: this.#uuid(), name: null, preview, cwd, updatedAt: nowSeconds, modelProvider: start.provider };
        // A thread the provider made shows this prompt until it has a preview, and as updated now.
        const record: ThreadRecord = { ...made, preview: made.preview || preview, updatedAt: Math.max(made.updatedAt, nowSeconds) };
        shownBefore = { preview: "", updatedAt: record.updatedAt };
        threadId = record.id;
        created = { id: threadId, cwd, projectId, projectPath, provider: start.provider };
        store.ensureTask(threadId, workspacePath);
        if (bridge) context.bridge?.bind(bridge.sessionId, threadId);
        context.rememberThread?.(record, workspacePath, { ...settings, model: settings.model || opened.model || "" });
        if (draft?.child !== true) context.titlePending?.(threadId);
        if (firstPrompt) this.#updateFirstPrompt(firstPrompt.id, { threadId });
        if (!deferred && (context.viewing?.(workspacePath) ?? true)) context.selectThread?.(threadId);
        if (firstPromptStopped()) {
          context.cancelTitle?.(threadId);
          store.setTaskStatus(threadId, "interrupted");
          if (!childDraft) context.setComposerStarting?.(workspacePath, false);
          line.setStatus("Stopped");
          if (bridge) await context.bridge?.end(bridge.sessionId).catch(() => undefined);
          return false;
        }
        entry = this.#beginRun(threadId);
        runMark = store.task(threadId)?.agentRunStartedAt;
        claim = start.claim?.(threadId) ?? null;
        if (claim) startRequestId = claim.startRequestId;
        before = { active: undefined, completed: undefined };
      } else {
        shownBefore = (start.refreshesPreview ? context.refreshThreadRecord?.(threadId, { preview, updatedAt: nowSeconds }) : context.touchThreadRecord?.(threadId, nowSeconds)) ?? null;
      }
      const id = threadId;
      // The caller's mark of a delivery about to happen is saved meanwhile; the provider is
      // asked only once it is saved.
      const marking = sendOptions.dispatching ? Promise.resolve(sendOptions.dispatching(id)) : null;
      marking?.catch(() => undefined);
      await context.beginCheckpoint?.(id, { cwd, prompt: text, provider: start.provider, model: settings.model, newThread: !origin.thread, projectPath });
      checkpoint = true;
      check();
      store.appendUserMessage(id, {
        id: messageId, role: "user", text, attachments: attachments.filter((item) => item.kind === "image"),
        ...(layers.skillReferences.length > 0 ? { skillReferences: layers.skillReferences } : {}),
      });
      messageStored = true;
      // A Codex thread's history is its runtime's: the page's copy of its record is saved without
      // holding the start. A new conversation's record (and its workspace) is saved first.
      if (start.historyInRuntime && origin.thread) void this.#persist(id).catch(() => undefined);
      else await this.#persist(id);
      check();
      if (deferred) overlapRefusal();
      if (marking) {
        await marking;
        check();
      }
      this.#bookkeeping.set(id, { startRequestId, runStartedAt: runMark });
      providerCalled = true;
      const dispatched = await start.dispatch({ threadId: id, startRequestId, cwd, projectPath, settings, layers, attachments, opened, created, claim, bridge, messageId, ...(automation ? { automation } : {}) });
      const { turnId, model, effort } = dispatched;
      const live = dispatched.superseded !== true && dispatched.stopped !== true;
      accepted = true;
      // A sub-agent's conversation keeps the title its parent gave it.
      if (!origin.thread && draft?.child !== true) context.titleRequested?.(id, text);
      if (draft?.child !== true && (sendOptions.resolveSkillMentions !== false || sendOptions.skillInvocationText !== undefined)) context.learnFromPrompt?.(id, text, messageId);
      const bookkeeping = this.#bookkeeping.get(id);
      if (bookkeeping?.startRequestId === startRequestId) bookkeeping.turnId = turnId;
      store.bindUserMessageTurn(id, messageId, turnId);
      if (store.task(id)?.agentRunStartedAt === runMark && receiptsAtStart && (context.receiptsEnabled?.() ?? true)) {
        context.onReceipt?.(
          id,
          buildTurnContextReceipt({
            at: this.#now(), provider: start.provider, model, effort, permission: settings.permission, stages: layers.stages,
            instructions: layers.systemPrompt, skills: layers.skillReferences.map((reference) => reference.name), attachments: attachments.length,
            ...(layers.message !== text && layers.message.includes(SKILL_ENVELOPE_TAG) ? { messageEnvelope: layers.message } : {}),
          }),
        );
      }
      const stopAsked = this.#pending.finish(id, entry!);
      const task = store.task(id);
      if (live && task?.lastCompletedTurnId !== turnId && task?.agentRunStartedAt === runMark) {
        store.setActiveTurn(id, turnId);
        store.setTaskStatus(id, "running");
      }
      if (!origin.thread && !childDraft) context.setComposerStarting?.(workspacePath, false);
      context.saveTranscript?.(id);
      if ((stopAsked || dispatched.stopped === true) && store.task(id)?.lastCompletedTurnId !== turnId && dispatched.superseded !== true) {
        // A refused cutoff leaves the turn running (and Stop available); its sentence is shown below.
        const stopped = await start.stopTurn(id, turnId, startRequestId);
        if (stopped === "stopped") {
          store.completeTurn(id, turnId, "interrupted");
          line.setStatus("Stopped");
        } else {
          line.setStatus("Ready");
        }
      }
      return true;
    } catch (failure) {
      const raw = failure instanceof Superseded ? failure.message : errorText(failure);
      if (!origin.thread && !childDraft) context.setComposerStarting?.(workspacePath, false);
      const task = threadId ? store.task(threadId) : undefined;
      const turnSeen = task !== undefined && (task.activeTurnId !== before.active || task.lastCompletedTurnId !== before.completed);
      const outcome = classifyStartFailure(raw, { accepted, providerCalled: threadId !== null && providerCalled, turnSeen });
      if (outcome === "accepted") {
        line.setError(start.shown(raw));
        return true;
      }
      if (outcome === "uncertain" && threadId) {
        context.cancelTitle?.(threadId);
        const stopAsked = this.#pending.finish(threadId, entry!);
        if (store.task(threadId)?.agentRunStartedAt === runMark) {
          store.upsertActivity(threadId, { id: `start-uncertain-${startRequestId}`, kind: "warning", title: "Provider start could not be confirmed", detail: UNCERTAIN_WARNING, status: "completed" });
          context.saveTranscript?.(threadId);
          line.setError(stopAsked ? UNCERTAIN_START_AND_STOP : UNCERTAIN_START);
        }
        return true;
      }
      // A start refused because Stop cut it off was stopped, not failed.
      const superseded = failure instanceof Superseded || entry?.cancelRequested === true;
      if (worktree && context.isolation) await context.isolation.remove(worktree).catch(() => undefined);
      // The registration this start opened serves no turn now.
      if (bridge) await context.bridge?.end(bridge.sessionId).catch(() => undefined);
      // A refusal for a skill mentioned in the user's instructions leads to that mention.
      const mention = failure instanceof SkillDependencyError && failure.systemMentions.length > 0
        ? context.promptMention?.(failure.systemMentions, start.provider, settings.basePrompt) ?? undefined
        : undefined;
      if (!threadId) {
        sendOptions.failed?.(superseded ? raw : start.shown(raw));
        if (superseded) line.setStatus("Stopped");
        else {
          line.setStatus("Ready");
          line.setError(start.shown(raw), mention);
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
      claim?.release();
      store.removeMessage(threadId, messageId);
      // A prompt that was never sent is neither the thread's preview nor in its stored copy.
      if (shownBefore) context.refreshThreadRecord?.(threadId, shownBefore);
      if (messageStored) context.saveTranscript?.(threadId);
      await start.refused?.(raw, threadId, startRequestId).catch(() => undefined);
      sendOptions.failed?.(superseded ? raw : start.shown(raw));
      if (superseded) {
        store.setTaskStatus(threadId, "interrupted");
        line.setStatus("Stopped");
      } else {
        store.setTaskStatus(threadId, "error", start.shown(raw));
        line.setStatus("Ready");
        line.setError(start.shown(raw), mention);
      }
      return false;
    }
  }

  /**
   * The user's message is stored before the provider is asked to start: once the runtime may
   * act on it, a crash of the application must not lose it. A message that cannot be stored is
   * not sent.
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
    const start = this.#providerStart(this.#providerOf(threadId));
    if (!start) return;
    const task = store.task(threadId);
    const turnId = task?.activeTurnId;
    if (turnId) {
      let stopped: "stopped" | "finished";
      try {
        stopped = await start.stopTurn(threadId, turnId, null);
      } catch (failure) {
        this.#context.setError(start.shown(errorText(failure)));
        throw failure;
      }
      // The provider had already ended the turn: its own end settles it, nothing failed.
      if (stopped === "finished") return;
      if (store.task(threadId)?.activeTurnId === turnId) store.completeTurn(threadId, turnId, "interrupted");
      this.#context.saveTranscript?.(threadId);
      this.#context.setStatus("Stopped");
      return;
    }
    const hadEntry = this.#pending.requestCancel(threadId);
    const bookkeeping = this.#bookkeeping.get(threadId);
    if (!start.stopStart) {
      // Without a way to cut a start off by its identity, the start is stopped once it answers.
      if (hadEntry) this.#context.setStatus("Stopping");
      else this.#context.setError(NO_CUTOFF_IDENTITY);
      return;
    }
    if (bookkeeping && bookkeeping.runStartedAt === task?.agentRunStartedAt) {
      this.#context.setStatus("Stopping");
      try {
        await start.stopStart(threadId, bookkeeping.startRequestId);
      } catch (failure) {
        this.#context.setError(start.shown(errorText(failure)));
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
    if (!hadEntry) this.#context.setError(NO_CUTOFF_IDENTITY);
  }

  /** Sends a message into the running turn; "queue" when the turn is gone and the caller should queue it. */
  async steerMessage(threadId: string, text: string, attachments: Attachment[] = [], options: SteerOptions = {}): Promise<"steered" | "queue" | false> {
    const context = this.#context;
    const { store } = context;
    const provider = this.#providerOf(threadId);
    const start = this.#providerStart(provider);
    if (!start) return false;
    const turnId = store.task(threadId)?.activeTurnId;
    if (!turnId || store.task(threadId)?.status !== "running") return "queue";
    const runMark = store.task(threadId)?.agentRunStartedAt;
    // Skills named in the steer are resolved as for a new turn, with no system prompt of their own.
    const thread = context.thread(threadId);
    const settings = effectiveSettings(context.settings(threadId, provider), thread?.child === true);
    let resolved;
    try {
      resolved = await resolveSkillLayer(text, "", {
        enabled: options.resolveSkillMentions !== false, folder: settings.skillsFolder,
        resolver: context.skills?.resolver ?? (async (request) => ({ ...request, skillReferences: [], skillsFolder: null, dependencies: null })),
        ...(options.skillInvocationText !== undefined ? { mentionSource: options.skillInvocationText } : {}),
      });
    } catch (failure) {
      context.setError(errorText(failure));
      return false;
    }
    // The turn may have ended (or another begun) while the skills were read.
    const now = store.task(threadId);
    const current = context.thread(threadId);
    if (now?.activeTurnId !== turnId || now.status !== "running" || now.agentRunStartedAt !== runMark || !current || current.unavailable || current.archiving) return "queue";
    const messageId = `local-${this.#uuid()}`;
    store.appendUserMessage(threadId, {
      id: messageId, role: "user", text, turnId, steerStatus: "sending", attachments: attachments.filter((item) => item.kind === "image"),
      ...(resolved.skillReferences.length > 0 ? { skillReferences: resolved.skillReferences } : {}),
    });
    // Stored before the provider is asked, so a crash while it is sent cannot lose it.
    try {
      await this.#persist(threadId);
    } catch (failure) {
      store.removeMessage(threadId, messageId);
      this.#context.setError(errorText(failure));
      return false;
    }
    try {
      const answer = await start.steer(threadId, turnId, resolved.message, attachments);
      store.setMessageSteerStatus(threadId, messageId, answer.status, answer.runtimeId);
      this.#context.saveTranscript?.(threadId);
      // A turn that ended while the steer was being written keeps the line its end gave it.
      const after = store.task(threadId);
      if (after?.activeTurnId === turnId && isWorking(after.status)) this.#context.setStatus(answer.statusText);
      return "steered";
    } catch (failure) {
      const raw = errorText(failure);
      if (isUncertainDelivery(raw)) {
        store.setMessageSteerStatus(threadId, messageId, "unconfirmed");
        this.#context.saveTranscript?.(threadId);
        this.#context.setError(UNCERTAIN_STEER);
        return "steered";
      }
      store.removeMessage(threadId, messageId);
      this.#context.saveTranscript?.(threadId);
      if (isTurnGone(raw)) return "queue";
      this.#context.setError(start.shown(raw));
      return false;
    }
  }
}
