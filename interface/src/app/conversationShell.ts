// The application shell's side of a conversation: the Claude, Cursor and Codex event streams
// folded into the conversation store (Codex events through the runtime instance gate), the turn
// controller with what it reads of the page, the status and error line of the active view, the
// desktop notifications and the answers to agents' requests.
import { pageUsageLedger, recordTurnCost } from "../features/usage/pageLedger";
import { pageQuota } from "../features/usage/pageQuota";
import { openAiNotification } from "../features/usage/quota";
import { auditAppend, call, humanizeError, invoke, listen, type UnlistenFn } from "../bridge";
import { BridgeRegistrations, type BridgeLaunch, type RootCrew, type RootRegistrationRequest } from "../features/agents/bridgeRegistrations";
import { ChildAgents, phaseOf, type ChildLinks, type ChildStart } from "../features/agents/childAgents";
import { ChildConversations, mailboxBadges, type FollowUpStart } from "../features/agents/childConversations";
import { CHILD_PROMPT_SUFFIX, childSystemPrompt } from "../features/agents/crewInstructions";
import { recoverAfterReload, type MailboxStore } from "../features/agents/mailbox";
import { guidanceForAgents } from "../features/agents/modelGuidance";
import { POLICIES_KEY, policyOfRoot, readPolicies, recapturedCrew, withApprovedChange, withCapture, withoutRoot } from "../features/agents/childAgentPolicies";
import { CUSTOM_AGENTS_KEY, normalizeCustomAgents, turnCustomAgents } from "../features/agents/customAgents";
import {
  clampLimit, effectiveNativeOptions, MAX_LIMIT, NATIVE_LIMIT_DEFAULT, nativeChildOptions, replaceRequest, setupLockNote, storedNativeOptions, type SubagentActions,
} from "../features/agents/subagentPanel";
import { destinationSummary, PROVIDER_LABELS } from "../features/agents/crewEditing";
import { codexNativeOptionRefusal } from "../features/codex/threadConfig";
import { destinationNotReady, type ReadinessReadings } from "../features/agents/readiness";
import { crewLimit, type ChildAgentCrew, type ChildAgentTarget } from "../features/settings/model";
import { CHANGE_DECLINED, ChildAgentRequests, proposalOf, SETTINGS_UPDATED, SETTINGS_UPDATED_DETAIL, withApprovedProposal, type ChildAgentRequest } from "../features/agents/childAgentRequests";
import { inlineApproval, PRIVATE_QUESTION_EXPIRED, questionReplyRoute, respondToApproval, type QuestionReply } from "../features/approvals/approvals";
import { ClaudeEventFolder } from "../features/chat/claudeEventFolder";
import { CursorEventFolder, type CursorEnvelope } from "../features/chat/cursorEventFolder";
import { subscribeCursorFolder } from "../features/chat/cursorEvents";
import { CursorSessions } from "../features/chat/cursorSessions";
import { notifyApprovalWaiting, notifyTaskComplete, subscribeClaudeFolder, webNotify, type Notify } from "../features/chat/claudeEvents";
import type { ChatModels } from "../features/chat/instances";
import { isLocalProvider, mapToStored, normalizeWorkspacePath, samePath, threadTitle } from "../features/chat/threadRecords";
import type { Project, Workspace } from "../features/chat/threadList";
import type { Attachment, PendingApproval } from "../features/chat/types";
import { ProviderConnections } from "../features/providers/connections";
import type { OpenAiConnection } from "../features/providers/openai";
import { ServiceCatalogues } from "../features/providers/serviceCatalogues";
import { effortLevelOf, modelEfforts, nearestEffort } from "../features/providers/modelEfforts";
import type { PaneId } from "../features/settings/panes";
import { effectiveSystemPrompt, normalizePermission, type Provider } from "../features/settings/model";
import { getAppSettings, saveAppSettings, subscribeAppSettings } from "../features/settings/store";
import { layerText, locatePromptMention, type PromptMention } from "../features/skills/promptMention";
import { ThreadTitles } from "./threadTitles";
import { readStoredValue } from "../features/persistence/store";
import { claudeStart, deliverClaudeSteerNow } from "../features/turns/claudeTurns";
import { codexProviderOf, codexStart, isCodexProvider, restartCodexRuntime } from "../features/turns/codexStart";
import { cursorStart } from "../features/turns/cursorStart";
import { CursorStartOwners } from "../features/turns/cursorStartOwner";
import { TurnController, type PendingFirstPrompt, type StartLine, type TurnContext, type TurnSettings, type TurnThread } from "../features/turns/turnController";
import { CodexRpcClient } from "../features/codex/client";
import { CodexEventFolder } from "../features/codex/eventFolder";
import { readRuntimeInstance, RuntimeEventGate, subscribeRuntimeEvents } from "../features/codex/eventGate";
import { RuntimeConnection, subscribeRuntimeChanges, RUNTIME_ISSUE_STATUS } from "../features/codex/runtimeConnection";
import { runtimeInstances } from "../features/providers/instances";
import { pageDiscoveries, pageTerminal } from "../features/terminal/instances";
import { PROJECT_RUN_METHOD, projectTools } from "../features/terminal/projectTools";
import type { RunRecipe } from "../features/terminal/recipes";
import type { Permission } from "../features/terminal/runner";
import { projectPromptOverride } from "../features/turns/instructionLayers";
import { SkillLibrary } from "../features/turns/skillLibrary";
import { TurnContextReceipts } from "../features/turns/turnContextReceipts";
import { claudeNativeOptionRefusal, readinessRefusal, worktreeRefusal, type ReadinessFacts, type Refusal, type ThreadProvider } from "../features/turns/startChecks";
import type { ConversationActions, MessageOptions, QueueActions } from "../components/ThreadView/actions";
import { FolderQueue, type OperationRegistry } from "../features/checkpoints/folderQueue";
import { ProjectCheckpoints } from "../features/checkpoints/projectCheckpoints";
import { ThreadWorktrees, WORKTREE_QUEUE_KIND } from "../features/worktrees/threadWorktrees";
import { workspaceOperations } from "../features/git/operations";
import { pullRequestFolders } from "../features/github/busyFolders";
import { threadPullRequests } from "../components/ThreadTools/pullRequestLinks";
import { pageCommitSuggestions } from "../features/git/instances";
import { commitMessageTools, REGENERATE_PROMPT } from "../features/git/suggestions";
import { isWorking } from "../features/chat/types";
import { readStoredValue as readStored, writeStoredValue } from "../features/persistence/store";
import type { RunCheckpointStart } from "../features/turns/turnController";
import type { DrainStart } from "../features/queue/drain";
import type { QueuedTurn } from "../features/queue/model";
import type { ThreadQueues } from "../features/queue/threadQueues";
import { OPEN_WORKSPACE_FIRST, SCHEDULED_PREPARE_FAILED, type NewThreadPrompt, type NewThreadPrompts, type TimedSnapshot } from "../features/queue/newThreadPrompts";
import { pageNewThreadPrompts } from "../features/queue/instances";
import { SCHEDULE_BEHIND_HANDOFF, HANDOFF_READY, HANDOFF_WHILE_ISOLATED, HANDOFF_WHILE_RUNNING, handoffPrompt, handoffQuestion, handoffRecordOf, storedHandoffs, type HandoffRecord } from "../features/queue/handoff";
import { chooseNewThreadProvider } from "../components/NewThread/NewThread";
import { pageQueues, pageWatchdog, runQueueTicker } from "./queueWiring";
import { learner } from "../features/preferences/learner";

/** What the status and error line of the active view shows. */
export interface ViewLine {
  status: string | null;
  error: string | null;
  /** The instruction layer's skill mention the error comes from, when it does. */
  mention?: PromptMention | null;
}

export interface ConversationShellOptions {
  /** The new-thread timed prompts; the page's own by default. */
  newThreadPrompts?: NewThreadPrompts;
  notify?: Notify;
  connections?: ProviderConnections;
  /** The OpenAI account in the Codex runtime, checked once at start when the runtime is there. */
  openai?: OpenAiConnection;
  /** The OpenRouter and LM Studio model lists the turn checks read. */
  catalogues?: ServiceCatalogues;
  /** The permission chosen in a composer for a thread key, if any. */
  permissionChoice?(key: string): string | undefined;
  /** A new thread keeps the permission its first turn was started with. */
  keepPermission?(threadId: string, permission: string): void;
  /** Whether the user is looking at the window. */
  focused?(): boolean;
  /** Opens the dock on the Terminal tab (an agent started the project's Run command in the open thread). */
  showTerminal?(): void;
  /** The skills folder chosen in the settings, or null. */
  skillsFolder?(): string | null;
  receipts?: TurnContextReceipts;
  /** The page's client of the Codex app server. */
  codexClient?: CodexRpcClient;
  turnContext?: Partial<TurnContext>;
  /** An OpenRouter charge the relay reported for a thread's turn. */
  onOpenRouterCharge?(charge: { id: string; cost: number }, threadId: string): void;
  /** The commands checkpoints and worktrees run; the desktop shell's by default. */
  projectCommands?(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Asks the user a question; the window's own dialog by default. */
  confirm?(question: string): boolean;
  /** The page's workspace-operation registry the Git tab reads. */
  operations?: OperationRegistry;
  /** How long a run's before-snapshot may take. */
  snapshotLimitMs?: number;
}

/** The skills folder as the settings keep it; an empty or missing path is none. */
export function storedSkillsFolder(): string | null {
  const folder = readStoredValue<unknown>("zelk.skillsFolder", null);
  return typeof folder === "string" && folder.trim() !== "" ? folder : null;
}

/** The Claude child options of the native sub-agent settings, when they are well formed. */
function claudeNativeOptions(options: unknown): { model?: string; autoCompactTokens?: number } {
  const claude = typeof options === "object" && options !== null ? (options as Record<string, unknown>).claude : undefined;
  if (typeof claude !== "object" || claude === null) return {};
  const { model, autoCompactTokens } = claude as Record<string, unknown>;
  return {
    ...(typeof model === "string" && model.trim() !== "" ? { model: model.trim() } : {}),
    ...(typeof autoCompactTokens === "number" ? { autoCompactTokens } : {}),
  };
}

/**
 * The settings pane that mends a readiness refusal: the runtime set-up for a missing runtime,
 * Models & accounts for sign-in and keys.
 */
export function settingsPaneFor(opens: NonNullable<Refusal["opens"]>): PaneId {
  return opens === "runtimeSetup" ? "system" : "models";
}

/** The providers whose conversations start from this window. */
const STARTED_HERE = new Set<ThreadProvider>(["claude", "cursor", "openai", "openrouter", "lmstudio"]);

/** The provider of a thread record: Claude and Cursor by name, every other thread is a Codex one. */
export function threadProviderOf(modelProvider: string): ThreadProvider {
  const name = modelProvider.toLowerCase();
  if (name === "claude" || name === "cursor") return name;
  return codexProviderOf(modelProvider) ?? "openai";
}

/** The composer key of a workspace's new conversation. */
export const newConversationKey = (workspacePath: string) => `new:${workspacePath}`;

const PERMISSION_RANK: Record<string, number> = { "read-only": 0, ask: 1, full: 2 };

/** A sub-agent's turn never runs with more than its parent's permission. */
function stricterPermission(own: string, parent: string): string {
  return (PERMISSION_RANK[own] ?? 1) <= (PERMISSION_RANK[parent] ?? 1) ? own : parent;
}

export class ConversationShell implements ConversationActions {
  readonly folder: ClaudeEventFolder;
  readonly cursorFolder: CursorEventFolder;
  readonly cursorOwners: CursorStartOwners;
  readonly cursorSessions: CursorSessions;
  readonly codexFolder: CodexEventFolder;
  readonly gate: RuntimeEventGate;
  /** The Codex app server's instance changes: disconnects, the reconnect watch, page-requested restarts. */
  readonly runtime: RuntimeConnection;
  readonly codex: CodexRpcClient;
  readonly turns: TurnController;
  readonly connections: ProviderConnections;
  readonly catalogues: ServiceCatalogues;
  readonly skills: SkillLibrary;
  readonly receipts: TurnContextReceipts;
  /** The bridge registrations root turns hand their agents, and the tool calls relayed back. */
  readonly bridge: BridgeRegistrations;
  readonly childRequests: ChildAgentRequests;
  readonly children: ChildAgents;
  readonly conversationsOfChildren: ChildConversations;
  #mailbox: MailboxStore | null = null;
  #childWaiters = new Set<() => void>();
  #links: ChildLinks | null = null;
  #recovery: Promise<void> = Promise.resolve();
  #unlistenChildRequests: UnlistenFn | null = null;
  /** Each thread's queued and timed prompts. */
  readonly queues: ThreadQueues;
  readonly titles: ThreadTitles;
  readonly #unwatchTitleSetting: () => void;
  readonly newThreadPrompts: NewThreadPrompts;
  /** The settings of the new-thread prompt being started, while the controller reads them. */
  #snapshot: TimedSnapshot | null = null;
  #unwatchQueues: (() => void) | null = null;
  #models: ChatModels;
  #options: ConversationShellOptions;
  #line: ViewLine = { status: null, error: null };
  #lineListeners = new Set<() => void>();
  #paneListeners = new Set<(pane: PaneId) => void>();
  #unlisten: UnlistenFn | null = null;
  #unlistenCodex: (() => void) | null = null;
  #unlistenCursor: UnlistenFn | null = null;
  #unwatchOpen: (() => void) | null = null;
  /** The Cursor threads whose turn state is being asked after an open, by thread. */
  #cursorReconnects = new Map<string, Promise<void>>();
  /** Events of Cursor threads being joined again, held in order until the turn's state is known. */
  #cursorHeld = new Map<string, CursorEnvelope[]>();
  /** The Cursor turns (thread and turn) whose events already made the page join them again. */
  #cursorJoined = new Set<string>();
  #unlistenRuntime: (() => void) | null = null;
  #started = false;
  #turnContext: TurnContext;
  #starting = new Set<string>();
  #firstPrompts: readonly PendingFirstPrompt[] = [];
  #firstPromptListeners = new Set<() => void>();
  /** The composer draft each workspace's new conversation is sent from, while it starts. */
  #startingDrafts = new Map<string, string>();
  /** The workspace whose new conversation is being set up, while the controller reads its settings. */
  #preparing: Workspace | null = null;
  readonly projectQueue: FolderQueue;
  /** Whether a workflow runs on this page; the workflow wiring answers it. */
  workflowsRunning: () => boolean = () => false;
  readonly checkpoints: ProjectCheckpoints;
  readonly worktrees: ThreadWorktrees;
  /** The last failure of each workspace's scheduled start, by workspace path. */
  #workspaceErrors = new Map<string, string>();
  #shownLine: { base: ViewLine; line: ViewLine } | null = null;
  /** The workspaces whose new conversation is to start in an isolated worktree. */
  #isolated = new Set<string>();
  #isolationListeners = new Set<() => void>();

  constructor(models: ChatModels, options: ConversationShellOptions = {}) {
    this.#models = models;
    this.#options = options;
    this.connections = options.connections ?? new ProviderConnections({ showError: (text) => this.setError(text) });
    this.catalogues = options.catalogues ?? new ServiceCatalogues();
    const { conversations, scheduler } = models;
    const skillsFolder = options.skillsFolder ?? storedSkillsFolder;
    // The runtime root is registered with the Codex app server while it runs.
    this.skills = new SkillLibrary({
      folder: skillsFolder,
      codexAvailable: () => this.#options.openai?.getState().runtime?.available === true,
      rpc: (method, params) => call("codex_rpc", { method, params }),
    });
    this.receipts = options.receipts ?? new TurnContextReceipts();
    // Preference learning reads the main conversations of a scope: every project's, or one's.
    learner.configure({
      // A change of learned preferences is announced as a notification.
      announce: (text) => (this.#options.notify ?? webNotify)("Tavrin Zedi", text),
      threads: () => {
        const state = models.threads.getState();
        return [...state.known.values()]
          .filter((record) => !record.parentThreadId)
          .map((record) => {
            const project = state.projects.find((entry) => samePath(entry.path, record.cwd) || record.cwd.startsWith(`${entry.path.replace(/\/+$/, "")}/`));
            return { id: record.id, provider: record.modelProvider, updatedAt: record.updatedAt, projectId: project?.id ?? null };
          });
      },
    });
    this.bridge = new BridgeRegistrations({
      start: (options) => call("child_agent_session_start", { options }),
      end: (sessionId) => call("child_agent_session_end", { sessionId }),
      uuid: () => crypto.randomUUID(),
    });
    this.children = new ChildAgents({
      // Read once and kept: every change of a conversation looks at the running children.
      readLinks: () => {
        if (this.#links === null) {
          const stored = readStored<ChildLinks>("zelk.childAgentLinks", {});
          this.#links = typeof stored === "object" && stored !== null ? stored : {};
        }
        return this.#links;
      },
      writeLinks: (links) => {
        this.#links = links;
        writeStoredValue("zelk.childAgentLinks", links);
        this.#childrenChanged();
      },
      crewOf: (rootThreadId) => this.bridge.crewOfThread(rootThreadId),
      registrationOf: (sessionId) => this.bridge.launchOf(sessionId)?.registrationId ?? null,
      notReady: (target) => destinationNotReady(target, this.destinationReadings()),
      scopeOf: (rootThreadId) => {
        const thread = this.#thread(rootThreadId);
        if (!thread) return null;
        return { cwd: thread.cwd, projectId: thread.projectId, projectPath: thread.projectPath, permission: this.#settings(rootThreadId, thread.provider ?? "claude").permission };
      },
      parentStopped: () => false,
      startChild: (request) => this.#startChild(request),
      claim: (sessionId, registrationId, requestId, childThreadId) => call("child_agent_claim_spawn", { sessionId, registrationId, requestId, childThreadId }),
      finished: async (sessionId, childThreadId, activationId) => {
        try {
          return await call("child_agent_finished", { sessionId, childThreadId, activationId });
        } finally {
          // The child's own registration serves its turns only; a follow-up opens it again.
          void this.bridge.endThread(childThreadId).catch(() => undefined);
        }
      },
      // The unused conversation of a start that never reached its provider goes without a question.
      removeThread: async (threadId) => {
        const refusal = await this.#models.threads.deleteThreadForever(threadId, { ask: false });
        if (refusal) throw refusal;
      },
      childState: (childThreadId) => this.#childState(childThreadId),
      readMailbox: () => {
        if (this.#mailbox === null) {
          const stored = readStored<MailboxStore>("zelk.childAgentMailbox", {});
          this.#mailbox = typeof stored === "object" && stored !== null ? stored : {};
        }
        return this.#mailbox;
      },
      writeMailbox: (store) => {
        this.#mailbox = store;
        writeStoredValue("zelk.childAgentMailbox", store);
        this.#childrenChanged();
      },
      stopChild: (childThreadId) => this.turns.stopTurn(childThreadId),
      audit: (kind, payload, threadId) => void auditAppend(kind, payload, threadId).catch(() => undefined),
      now: Date.now,
      changed: (ms) => this.#childChange(ms),
    });
    conversations.subscribe(() => this.children.sweep());
    this.conversationsOfChildren = new ChildConversations(this.children, {
      childState: (childThreadId) => this.#childState(childThreadId),
      reactivate: async (sessionId, childThreadId) => {
        const answer: { activationId?: unknown } = await call("child_agent_reactivate", { sessionId, childThreadId });
        if (typeof answer?.activationId !== "string") throw "Tavrin Zedi did not return a sub-agent activation token.";
        return answer.activationId;
      },
      finished: (sessionId, childThreadId, activationId) => call("child_agent_finished", { sessionId, childThreadId, activationId }),
      continueChild: (childThreadId, text) => this.#continueChild(childThreadId, text),
      steerChild: async (childThreadId, text) => (await this.turns.steerMessage(childThreadId, text)) === "steered",
      audit: (kind, payload, threadId) => void auditAppend(kind, payload, threadId).catch(() => undefined),
      now: Date.now,
      changed: (ms) => this.#childChange(ms),
    });
    this.childRequests = new ChildAgentRequests({
      recovered: () => this.#recovery,
      rootOf: (sessionId) => this.bridge.rootOf(sessionId),
      requestActive: (sessionId, registrationId, requestId) => call("child_agent_request_active", { sessionId, registrationId, requestId }),
      respond: (requestId, result, error) => call("child_agent_respond", { requestId, result, error }),
      audit: (kind, payload, threadId) => void auditAppend(kind, payload, threadId).catch(() => undefined),
      projectOf: (threadId) => {
        const workspace = this.#models.threads.workspaceOfThread(threadId);
        return workspace && !workspace.isChat ? { id: workspace.id, path: workspace.path } : null;
      },
      notReady: (provider) => readinessRefusal(provider as ThreadProvider, this.readiness())?.error ?? null,
      approvals: (threadId) => this.#models.conversations.task(threadId)?.approvals ?? [],
      enqueueApproval: (approval) => {
        this.#models.conversations.enqueueApproval(approval);
        this.#approvalRequested(approval.threadId);
      },
      now: Date.now,
      uuid: () => crypto.randomUUID(),
      tools: {
        ...this.children.tools(),
        ...this.conversationsOfChildren.tools(),
        ...commitMessageTools({
          suggestions: pageCommitSuggestions(),
          executionFolder: (threadId) => this.#thread(threadId)?.cwd ?? null,
          activeTurn: (threadId) => {
            const task = this.#models.conversations.task(threadId);
            return task && isWorking(task.status) ? (task.activeTurnId ?? null) : null;
          },
        }),
        ...projectTools({
          project: (threadId) => {
            const workspace = this.#models.threads.workspaceOfThread(threadId);
            return workspace && !workspace.isChat ? (this.#models.threads.getState().projects.find((entry) => entry.id === workspace.id) ?? null) : null;
          },
          executionFolder: (threadId, projectPath) => this.#models.threads.executionFolder(threadId, projectPath),
          permission: (threadId) => normalizePermission(this.#options.permissionChoice?.(threadId) ?? getAppSettings().permission) as Permission,
          setOverride: (projectId, key, value) => void this.#models.threads.setProjectOverride(projectId, key, value),
          sessions: pageTerminal(),
          codexAvailable: () => this.readiness().codexAvailable,
          askToRun: (threadId, recipe) => this.#askToRun(threadId, recipe),
          showTerminal: (threadId) => {
            if (this.#models.threads.getState().openThreadId === threadId) this.#options.showTerminal?.();
          },
          audit: (kind, payload, threadId) => void auditAppend(kind, payload, threadId).catch(() => undefined),
          now: Date.now,
          sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        }),
      },
    });
    this.folder = new ClaudeEventFolder(conversations, {
      bindingFor: (threadId) => this.#workspaceOf(threadId),
      onStatus: (_threadId, text) => this.setStatus(text),
      onError: (_threadId, text) => this.setError(text),
      // Only threads the page keeps can be saved; events of any other thread would leave a
      // save pending that can never succeed, and holding the window open on quit.
      onTranscriptChanged: (threadId) => {
        if (this.#models.threads.getState().known.has(threadId)) scheduler.schedule(threadId);
      },
      onApprovalRequested: (threadId) => this.#approvalRequested(threadId),
      onUnsupportedControlRequest: (threadId, requestId, subtype) =>
        void invoke("claude_control_error", { threadId, requestId, message: `Tavrin Zedi does not support the \`${subtype}\` control request.` }).catch(() => undefined),
      onTurnCompleted: (threadId) => this.#turnCompleted(threadId),
      onRateLimits: (reading) => pageQuota().takeClaude([{ label: reading.label, usedPercent: Math.min(100, Math.max(0, reading.usedPercent)), resetsAt: reading.resetsAt }]),
      onSessionReported: (threadId) => {
        const { threads } = this.#models;
        const record = threads.getState().known.get(threadId);
        if (record && record.claudeSessionStarted !== true) threads.rememberThread({ ...record, claudeSessionStarted: true });
      },
      acknowledgeTerminal: (threadId, turnId) => void invoke("claude_turn_terminal_receipt_ack", { threadId, turnId }).catch(() => undefined),
      // A native worker's requests are recorded against it, under the thread that started it.
      onChildUsage: (threadId, childId, messageId, input, outputSoFar, model) => pageUsageLedger().recordNativeWorkerUsage(childId, threadId, messageId, input, outputSoFar, model),
      onNativeAgentReidentified: (_threadId, oldId, newId) => {
        pageUsageLedger().mergeNativeEntry(oldId, newId);
        return true;
      },
    });
    this.cursorOwners = new CursorStartOwners();
    this.cursorSessions = models.cursorSessions ?? new CursorSessions();
    this.cursorSessions.onForget((threadId) => this.cursorOwners.forget(threadId));
    const openHere = (threadId: string) => this.#models.threads.getState().openThreadId === threadId;
    this.cursorFolder = new CursorEventFolder(conversations, {
      bindingFor: (threadId) => this.#workspaceOf(threadId),
      onStatus: (threadId, text) => {
        if (openHere(threadId)) this.setStatus(text);
      },
      onError: (threadId, text) => {
        if (openHere(threadId)) this.setError(text);
      },
      onTranscriptChanged: (threadId) => {
        if (this.#models.threads.getState().known.has(threadId)) scheduler.schedule(threadId);
      },
      onSessionIdentified: (threadId, sessionId) => {
        this.cursorSessions.remember(threadId, sessionId);
        if (this.#models.threads.getState().known.has(threadId)) scheduler.schedule(threadId);
      },
      onApprovalRequested: (threadId) => this.#approvalRequested(threadId),
      onTurnCompleted: (threadId) => this.#turnCompleted(threadId),
    }, this.cursorOwners);
    this.codex = options.codexClient ?? new CodexRpcClient();
    this.codexFolder = new CodexEventFolder(conversations, {
      bindingFor: (threadId) => this.#workspaceOf(threadId),
      providerFor: (threadId) => {
        const record = this.#models.threads.getState().known.get(threadId);
        return record ? codexProviderOf(record.modelProvider) : null;
      },
      respond: (id, result) => this.codex.respond(id, result),
      audit: (kind, payload, threadId) => void auditAppend(kind, payload, threadId ?? null).catch(() => undefined),
      onStatus: (_threadId, text) => this.setStatus(text),
      onError: (_threadId, text) => this.setError(text),
      onAuthRequired: () => this.#options.openai?.authenticationRequired(),
      onAuthSuspected: () => void this.#options.openai?.authenticationSuspected()?.catch(() => undefined),
      onAccountUpdated: () => void this.#options.openai?.checkAccount("join").catch(() => undefined),
      // A ChatGPT account's windows as the app server reports them along the way; windows it leaves out stay as read.
      onRateLimits: (params) => pageQuota().takeOpenAi(openAiNotification(params)),
      onLoginFailed: (message) => {
        this.setError(message);
        void this.#options.openai?.checkAccount("join", { quiet: true }).catch(() => undefined);
      },
      onApprovalRequested: (threadId) => this.#approvalRequested(threadId, "A background task"),
      onTurnCompleted: (threadId) => this.#turnCompleted(threadId),
      onProviderToolCompatibilityError: (threadId) => void this.#refreshOpenRouter(threadId),
      onOpenRouterCharge: (charge, threadId) => options.onOpenRouterCharge?.(charge, threadId),
    });
    // Relayed Codex events reach the folder only from the instance that owns their thread.
    this.gate = new RuntimeEventGate({
      runtimeInstance: readRuntimeInstance,
      activeTurnOf: (threadId) => conversations.task(threadId)?.activeTurnId ?? null,
      deliver: (event) => this.codexFolder.fold(event),
      notify: (text) => this.setError(text),
      commandOutput: (processId, deltaBase64) => {
        const terminal = pageTerminal();
        if (!terminal.owns(processId)) return false;
        if (deltaBase64 === null) terminal.held(processId);
        else terminal.delta(processId, deltaBase64);
        return true;
      },
    }, runtimeInstances());
    const projectCommands = options.projectCommands ?? ((command: string, args: Record<string, unknown>) => invoke(command, args));
    const confirm = options.confirm ?? ((question: string) => window.confirm(question));
    const storage = { read: readStored, write: (key: string, value: unknown) => void writeStoredValue(key, value) };
    this.projectQueue = new FolderQueue(options.operations ?? workspaceOperations);
    this.checkpoints = new ProjectCheckpoints({
      call: projectCommands,
      storage,
      queue: this.projectQueue,
      now: Date.now,
      uuid: () => crypto.randomUUID(),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      confirm,
      activity: (threadId, note) => {
        conversations.upsertActivity(threadId, { id: note.id, kind: "warning", title: note.title, detail: note.detail, status: "completed" });
        if (this.#keptLocally(threadId)) scheduler.schedule(threadId);
      },
      setError: (text) => this.setError(text),
      setStatus: (text) => this.setStatus(text),
      tasksActiveIn: (folder, except) => this.#tasksActiveIn(folder, except),
      pullRequestBusy: (folder) => pullRequestFolders.busy(folder),
      afterRestore: async (checkpoint) => {
        if (checkpoint.worktreeThreadId && checkpoint.worktreeBaseline) await this.worktrees.resetBaseline(checkpoint.worktreeThreadId, checkpoint.worktreeBaseline);
      },
      gitChanged: (folder) => void this.worktrees.refreshFacts(folder),
      ...(options.snapshotLimitMs !== undefined ? { snapshotLimitMs: options.snapshotLimitMs } : {}),
    });
    this.worktrees = new ThreadWorktrees({
      call: projectCommands,
      storage,
      queue: this.projectQueue,
      checkpoints: this.checkpoints,
      now: Date.now,
      confirm,
      setError: (text) => this.setError(text),
      setStatus: (text) => this.setStatus(text),
      permission: (threadId) => normalizePermission(this.#options.permissionChoice?.(threadId) ?? getAppSettings().permission),
      tasksActiveIn: (folder) => this.#tasksActiveIn(folder),
      pullRequestBusy: (folder) => pullRequestFolders.busy(folder),
      threadLabel: (threadId) => this.#label(threadId) ?? "thread",
    });
    this.titles = new ThreadTitles({
      generate: (options, prompt) => call("generate_thread_title", { options, prompt }),
      cancelRequest: (requestId) => call("run_discovery_cancel", { requestId }),
      settings: () => getAppSettings(),
      thread: (threadId) => {
        const state = this.#models.threads.getState();
        const record = state.known.get(threadId);
        if (!record) return undefined;
        return { name: record.name, archiving: state.archived.some((entry) => entry.id === threadId) || this.#thread(threadId)?.archiving === true };
      },
      rename: (threadId, name) => this.#models.threads.renameThread(threadId, name),
      uuid: () => crypto.randomUUID(),
      openAiCatalogue: () => {
        const models = this.#options.openai?.getState().catalogue?.models;
        if (!models) return null;
        return models.flatMap((entry) => {
          const record = entry && typeof entry === "object" ? (entry as Record<string, unknown>) : {};
          const id = typeof record.model === "string" ? record.model : typeof record.id === "string" ? record.id : "";
          return id ? [id] : [];
        });
      },
    });
    // Switching titles off stops whatever title is prepared, queued or running.
    this.#unwatchTitleSetting = subscribeAppSettings(() => {
      const saved = getAppSettings();
      if (!saved.automaticThreadTitles) this.titles.cancelAll();
      // An error that leads to a mention in an instruction layer goes once that layer is edited.
      const mention = this.#line.mention;
      if (mention && layerText(saved, mention.layer) !== mention.text) this.setError(null);
    });
    models.threads.addHooks({
      cancelTitleGeneration: (threadId) => this.titles.cancel(threadId),
      worktreePath: (threadId) => this.worktrees.worktreePath(threadId),
      deleteRefusal: (threadId) => this.worktrees.deleteRefusal(threadId),
      // A closed project's run and check discoveries stop; their answers would be refused anyway.
      projectRemoved: (project) => pageDiscoveries().stopFolder(project.path),
      projectRemovalRefusal: (projectId) =>
        this.worktrees.projectRemovalRefusal(projectId, this.#models.threads.getState().projects.find((project) => project.id === projectId)?.path ?? null),
      forgetThread: (threadId) => {
        this.titles.cancel(threadId);
        // A deleted thread's bridge registration (and its folder) goes with it.
        void this.bridge.endThread(threadId).catch(() => undefined);
        const policies = readPolicies(readStored<unknown>(POLICIES_KEY, {}));
        if (policyOfRoot(policies, threadId)) writeStoredValue(POLICIES_KEY, withoutRoot(policies, threadId));
        this.worktrees.forgetThread(threadId);
        this.checkpoints.forgetThreadCheckpoints(threadId);
        threadPullRequests().forgetThread(threadId);
      },
    });
    this.runtime = new RuntimeConnection(this.gate, conversations, {
      setStatus: (text) => this.setStatus(text),
      notify: (text) => this.setError(text),
      isCodexThread: (threadId) => isCodexProvider(this.#thread(threadId)?.provider),
      // The open conversation's line says its work ended with the runtime.
      taskEnded: (threadId, text) => {
        if (this.#models.threads.getState().openThreadId === threadId) this.setError(text);
      },
      ...(options.openai ? { account: this.#accountOf(options.openai) } : {}),
    });
    const context: TurnContext = {
      store: conversations,
      worktreeBusy: () => this.projectQueue.running(WORKTREE_QUEUE_KIND) || this.worktrees.busy() !== null,
      pullRequestBusy: (folder) => pullRequestFolders.busy(folder),
      isolation: {
        facts: (projectPath) => this.worktrees.facts(projectPath),
        create: (projectPath, label) => this.worktrees.create(projectPath, label),
        remove: (path) => this.worktrees.discard(path),
        gitFolder: (cwd) => this.worktrees.gitFolder(cwd),
      },
      beginCheckpoint: (threadId, run) => this.#beginCheckpoint(threadId, run),
      sharedFolderBusy: (folder, threadId) => this.#tasksActiveIn(folder, threadId ?? undefined),
      confirm,
      discardCheckpoint: (threadId) => this.checkpoints.discardRunCheckpoint(threadId),
      thread: (threadId) => this.#thread(threadId),
      settings: (threadId, provider) => this.#settings(threadId, provider),
      readiness: () => this.readiness(),
      setError: (text, mention) => this.setError(text, mention),
      setStatus: (text) => this.setStatus(text),
      promptMention: (names, provider, basePrompt) => locatePromptMention(getAppSettings(), provider, basePrompt, names),
      openPane: (opens) => this.#openPane(opens),
      // Codex threads keep their history in the runtime; only Claude's are saved by the page.
      saveTranscript: (threadId) => {
        if (this.#keptLocally(threadId)) scheduler.schedule(threadId);
      },
      persistTranscript: (threadId) => models.threads.persistThread(threadId),
      markInterrupted: (threadId, turnId) => this.folder.markInterrupted(threadId, turnId),
      steerStatus: (threadId, turnId, steerId) => this.folder.steerStatus(threadId, turnId, steerId),
      rememberThread: (record, workspacePath, settings) => {
        const { threads } = this.#models;
        // A new isolated thread takes the worktree its start made before anything reads its folder.
        this.worktrees.adopt(record.id, this.#projectOf(workspacePath)?.id ?? null, record.cwd);
        threads.rememberThread(record);
        threads.bindThread(record.id, workspacePath);
        if (settings.model) threads.setThreadModel(record.id, settings.model);
        this.#options.keepPermission?.(record.id, settings.permission);
        threads.setThreadReasoning(record.id, { reasoningEffort: settings.reasoningEffort as never, ultra: settings.ultra });
        void threads.loadThreadList();
      },
      refreshThreadRecord: (threadId, patch) => {
        const record = this.#models.threads.getState().known.get(threadId);
        if (!record) return undefined;
        this.#models.threads.rememberThread({ ...record, ...patch });
        return { preview: record.preview, updatedAt: record.updatedAt };
      },
      touchThreadRecord: (threadId, updatedAt) => {
        const record = this.#models.threads.getState().known.get(threadId);
        if (!record) return undefined;
        this.#models.threads.rememberThread({ ...record, updatedAt });
        return { preview: record.preview, updatedAt: record.updatedAt };
      },
      viewing: (workspacePath) => this.#viewingNew(workspacePath),
      selectThread: (threadId) => {
        if (threadId) this.#models.threads.showThread(threadId);
        else this.#models.threads.closeThread();
      },
      receiptsEnabled: () => this.receipts.enabled(),
      onReceipt: (threadId, receipt) => this.receipts.record(threadId, receipt),
      nativeOptionRefusal: (settings) => claudeNativeOptionRefusal(settings.nativeSubagentOptions ?? getAppSettings().nativeSubagentOptions, settings.model),
      skills: {
        resolver: (request) => this.skills.resolve(request),
        runtimeRoot: () => this.skills.runtimeRoot(),
        refresh: (folder) => this.skills.refresh(folder),
      },
      bridge: {
        openRoot: (request) => {
          if (!request.child) return this.#openRoot(request);
          const link = request.threadId === null ? undefined : this.children.links()[request.threadId];
          const parentMessaging = link ? link.signoff === "required" && link.acceptedAt === undefined : request.parentMessaging === true;
          return this.bridge.openChild({ threadId: request.threadId, provider: request.provider, projectPath: request.projectPath, permission: request.permission, parentMessaging });
        },
        bind: (sessionId, threadId) => this.bridge.bind(sessionId, threadId),
        end: (sessionId) => this.bridge.end(sessionId),
        toolBlocks: this.bridge.toolBlocks,
      },
      titlePending: (threadId) => this.titles.pending(threadId),
      titleRequested: (threadId, prompt) => this.titles.requested(threadId, prompt),
      learnFromPrompt: (threadId, prompt, messageId) => learner.capture(threadId, messageId, prompt),
      cancelTitle: (threadId) => this.titles.cancel(threadId),
      onPendingFirstPrompts: (prompts) => {
        this.#firstPrompts = prompts;
        this.#publishFirstPrompts();
      },
      ...options.turnContext,
    };
    const claude = claudeStart(context);
    const cursor = cursorStart({
      turns: context,
      owners: this.cursorOwners,
      sessions: this.cursorSessions,
      readTranscript: (threadId) => models.transcripts.readFullTranscript("cursor", threadId),
      markInterrupted: (threadId, turnId) => this.cursorFolder.markInterrupted(threadId, turnId),
    });
    this.#turnContext = context;
    const codexContext = { turns: context, client: this.codex, gate: this.gate, connection: this.runtime, workflowRunning: () => this.workflowsRunning() };
    const codex = { openai: codexStart(codexContext, "openai"), openrouter: codexStart(codexContext, "openrouter"), lmstudio: codexStart(codexContext, "lmstudio") };
    this.turns = new TurnController(context, (provider) => (provider === "claude" ? claude : provider === "cursor" ? cursor : codex[provider]));
    this.newThreadPrompts = options.newThreadPrompts ?? pageNewThreadPrompts();
    this.queues = pageQueues({
      store: conversations,
      start: (item, dispatching) => this.#startQueued(item, dispatching),
      canSend: (threadId) => this.#models.threads.getState().known.has(threadId),
      setStatus: (text) => this.setStatus(text),
      setError: (text) => this.setError(text),
      newThreads: { prompts: this.newThreadPrompts, start: (prompt, dispatching, manual) => this.#startScheduledNew(prompt, dispatching, manual) },
      workflowOwned: (threadId) => conversations.getState().workflowOwners.has(threadId),
    });
  }

  /**
   * A new-thread timed prompt starts its own conversation with the settings it was scheduled
   * with. Its status and error show in its workspace's new-thread view only; "Start now"
   * (`manual`) starts it from that view, so the view must still be open.
   */
  async #startScheduledNew(prompt: NewThreadPrompt, dispatching: () => Promise<void>, manual: boolean): Promise<DrainStart> {
    const line = this.#workspaceLine(prompt.workspacePath);
    const refused = (error: string): DrainStart => {
      line.setError(error);
      return { started: false, error };
    };
    const open = this.#models.threads.selectedWorkspace();
    if (manual && open === null) return refused(SCHEDULED_PREPARE_FAILED);
    if (manual && !samePath(open!.path, prompt.workspacePath)) return refused(OPEN_WORKSPACE_FIRST);
    const workspace = this.#workspaceAt(prompt.workspacePath);
    if (!workspace) return refused(OPEN_WORKSPACE_FIRST);
    const provider = prompt.snapshot.provider as ThreadProvider;
    await this.#providerChecked(provider);
    const project = workspace.isChat ? null : this.#projectOf(workspace.path);
    const draft = { workspacePath: workspace.path, projectId: project?.id ?? null, projectPath: project?.path ?? null, provider, isolated: project !== null && prompt.snapshot.isolated };
    let error: string | undefined;
    let started: Promise<boolean>;
    // The controller reads the new conversation's settings before its first wait.
    this.#preparing = workspace;
    this.#snapshot = prompt.snapshot;
    try {
      started = this.turns.startNewConversation(draft, prompt.text, {
        attachments: [...prompt.attachments], deferred: true, dispatching, failed: (text) => (error = text), line,
        ...(prompt.skillInvocationText ? { skillInvocationText: prompt.skillInvocationText } : {}),
      });
    } finally {
      this.#preparing = null;
      this.#snapshot = null;
    }
    return (await started) ? { started: true } : { started: false, error };
  }

  /** The settings a new-thread prompt was scheduled with: the composer's as they are now. */
  #snapshotNow(workspacePath: string, provider: ThreadProvider): TimedSnapshot {
    const settings = getAppSettings();
    const turn = this.#settings(null, provider);
    return {
      provider, model: turn.model, reasoningEffort: turn.reasoningEffort, ultra: turn.ultra === true, permission: turn.permission as TimedSnapshot["permission"],
      serviceTier: turn.serviceTier ?? null, projectInstructionsEnabled: turn.projectInstructionsEnabled !== false, projectClaudeInstructionsEnabled: turn.projectClaudeInstructionsEnabled !== false,
      subagentsEnabled: turn.subagentsEnabled === true && turn.subagentEngine !== undefined, ...(turn.subagentEngine ? { subagentEngine: turn.subagentEngine } : {}),
      ...(typeof settings.nativeSubagentMax === "number" ? { nativeSubagentMax: settings.nativeSubagentMax } : {}),
      ...(typeof turn.autoCompactTokens === "number" ? { autoCompactTokens: turn.autoCompactTokens } : {}),
      isolated: this.#isolated.has(workspacePath),
    };
  }

  /** Schedules the first prompt of a new conversation of the workspace. */
  scheduleNewThread = (workspacePath: string, provider: string, text: string, at: number, attachments: readonly Attachment[] = [], options: MessageOptions = {}): string | null => {
    const workspace = this.#workspaceAt(workspacePath);
    if (!workspace) return OPEN_WORKSPACE_FIRST;
    const pending = handoffRecordOf(readStored<unknown>("zelk.pendingHandoff", null));
    if (pending && samePath(pending.workspacePath, workspacePath)) return SCHEDULE_BEHIND_HANDOFF;
    // An isolated first prompt makes its worktree when it starts: the project must allow one now.
    const project = workspace.isChat ? null : this.#projectOf(workspace.path);
    if (project && this.#isolated.has(workspacePath)) {
      const refusal = worktreeRefusal({ busy: false, state: null, isolatedDraft: this.worktrees.facts(project.path) });
      if (refusal) return refusal.error;
    }
    return this.queues.scheduleNewThread({ path: workspace.path, name: workspace.name }, text, at, this.#snapshotNow(workspacePath, provider.toLowerCase() as ThreadProvider), attachments,
      options.skillInvocationText !== undefined ? { skillInvocationText: options.skillInvocationText } : {});
  };

  /** A queued item starts as a deferred turn of its thread. */
  async #startQueued(item: QueuedTurn, dispatching: () => Promise<void>): Promise<DrainStart> {
    const record = this.#models.threads.getState().known.get(item.threadId);
    if (!record) return { started: false, error: "The queued turn could not be started." };
    await this.#providerChecked(threadProviderOf(record.modelProvider));
    let error: string | undefined;
    const started = await this.turns.sendMessage(item.threadId, item.text, {
      attachments: item.attachments, deferred: true, resolveSkillMentions: item.resolveSkillMentions !== false, dispatching, failed: (text) => (error = text),
      ...(item.skillInvocationText ? { skillInvocationText: item.skillInvocationText } : {}),
    });
    return started ? { started: true } : { started: false, error };
  }

  /** The queue timers and the thread-health watchdog, while the shell runs. */
  #watchQueues(): () => void {
    const { conversations } = this.#models;
    // Threads with stored queues are read now, so their timed items are watched (or found missed).
    const stored = readStored<unknown>("zelk.queuedTurns", {});
    if (stored !== null && typeof stored === "object") for (const threadId of Object.keys(stored)) conversations.updateQueuedTurns(threadId, (turns) => turns);
    const stopTicker = runQueueTicker(this.queues, conversations, this.newThreadPrompts);
    const health = pageWatchdog({
      store: conversations,
      provider: (threadId) => {
        const record = this.#models.threads.getState().known.get(threadId);
        if (!record) return null;
        const provider = threadProviderOf(record.modelProvider);
        return provider === "claude" || provider === "cursor" ? provider : "codex";
      },
      codex: this.codex,
      codexAvailable: () => this.#options.openai?.getState().runtime?.available === true,
      deliverClaudeReceipt: (threadId, turnId, receipt) => this.folder.fold({ threadId, turnId, message: receipt }),
      turnClosed: (threadId) => this.#turnCompleted(threadId),
    });
    const stopHealth = health.install();
    return () => {
      stopTicker();
      stopHealth();
    };
  }

  /** Subscribes to the Claude events and checks the providers once: Claude Zedi, Cursor, and the Codex runtime with its OpenAI account. */
  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    this.#unlistenChildRequests = await listen<ChildAgentRequest>("child-agent-request", (event) => void this.childRequests.handle(event.payload));
    // Spawns the last page never answered can no longer start their child: the core retires
    // them, and requests that arrive meanwhile wait for that.
    // Guidance caught on its way by the reload may or may not have arrived: it is never resent by itself.
    const mailbox = this.children.mailbox();
    if (Object.keys(mailbox).length > 0) this.children.writeMailbox(recoverAfterReload(mailbox, Date.now()));
    this.children.recoverActivations();
    this.#recovery = this.#retireUnclaimedSpawns();
    this.#recovery.catch((error: unknown) => this.setError(`The sub-agent bridge could not finish reload recovery: ${humanizeError(error)}`));
    this.#unlisten = await subscribeClaudeFolder(this.folder, (text) => this.setError(text));
    this.#unlistenCodex = await subscribeRuntimeEvents(this.gate, (text) => this.setError(text));
    // Runs the application closed on are settled once the stored state is read.
    void this.checkpoints.recover().catch(() => undefined);
    this.#unlistenCursor = await subscribeCursorFolder({ fold: (envelope) => this.#cursorEvent(envelope) }, (text) => this.setError(text));
    // A Cursor thread opened while the core may still run its turn is joined to it again.
    this.#unwatchOpen = this.#models.threads.subscribe((state, previous) => {
      const opened = state.openThreadId;
      if (opened === null || opened === previous.openThreadId) return;
      // Opening a thread starts what waits in its queue; its timed items are looked at now.
      void this.queues.drainer.drain(opened);
      this.queues.ticker.tick();
      const record = state.known.get(opened);
      if (record && threadProviderOf(record.modelProvider) === "cursor") void this.#reconnectCursor(opened).catch(() => undefined);
    });
    // A thread already open when the page (re)loaded is joined the same way.
    const shown = this.#models.threads.getState();
    const shownRecord = shown.openThreadId === null ? undefined : shown.known.get(shown.openThreadId);
    if (shown.openThreadId !== null && shownRecord && threadProviderOf(shownRecord.modelProvider) === "cursor") {
      void this.#reconnectCursor(shown.openThreadId).catch(() => undefined);
    }
    this.#unlistenRuntime = await subscribeRuntimeChanges(this.runtime, (text) => this.setError(text));
    this.#unwatchQueues = this.#watchQueues();
    void this.connections.checkClaude("join").catch(() => undefined);
    void this.connections.checkCursor("join").catch(() => undefined);
    const openai = this.#options.openai;
    if (openai) {
      void openai
        .checkRuntime()
        .then((runtime) => {
          if (!runtime.available) return null;
          // The list read before the runtime was known holds only the threads the page remembers.
          void this.#models.threads.loadThreadList();
          return openai.checkAccount("join");
        })
        .catch(() => undefined);
    }
  }

  dispose(): void {
    this.#unwatchTitleSetting();
    this.#unlistenChildRequests?.();
    this.#unlistenChildRequests = null;
    this.#unlisten?.();
    this.#unlisten = null;
    this.#unlistenCodex?.();
    this.#unlistenCodex = null;
    this.#unlistenCursor?.();
    this.#unlistenCursor = null;
    this.#unwatchOpen?.();
    this.#unwatchOpen = null;
    this.#unlistenRuntime?.();
    this.#unlistenRuntime = null;
    this.#unwatchQueues?.();
    this.#unwatchQueues = null;
    this.#started = false;
  }

  // ----- the status and error line -----

  /**
   * The line of the view on screen. A workspace's new-thread view also shows the last failure of
   * its scheduled prompts' starts, unless the line has an error of its own.
   */
  line = (): ViewLine => {
    const own = this.#line.error === null ? this.#viewedWorkspaceError() : null;
    if (own === null) return this.#line;
    if (this.#shownLine?.base !== this.#line || this.#shownLine.line.error !== own) this.#shownLine = { base: this.#line, line: { ...this.#line, error: own } };
    return this.#shownLine.line;
  };

  /** The error of the workspace whose new-thread view is open; null in a thread. */
  #viewedWorkspaceError(): string | null {
    const state = this.#models.threads.getState();
    const workspace = this.#models.threads.selectedWorkspace();
    if (state.openThreadId !== null || workspace === null) return null;
    return this.#workspaceErrors.get(normalizeWorkspacePath(workspace.path)) ?? null;
  }

  /** Whether the new-thread view of the workspace at `path` is the one open. */
  #viewingNew(path: string): boolean {
    return this.#models.threads.getState().openThreadId === null && samePath(this.#models.threads.selectedWorkspace()?.path ?? "", path);
  }

  /** The line a scheduled start of the workspace reports on: its error kept for its view, its status shown there. */
  #workspaceLine(path: string): StartLine {
    return {
      setError: (text) => this.#setWorkspaceError(path, text),
      setStatus: (text) => {
        if (this.#viewingNew(path)) this.setStatus(text);
      },
    };
  }

  /** The user dealt with a scheduled prompt (rescheduled or removed it): its workspace's line no longer shows a failure. */
  #settledNewThreadPrompt(id: string): void {
    const prompt = this.newThreadPrompts.find(id);
    if (prompt && prompt.status !== "sending") this.#setWorkspaceError(prompt.workspacePath, null);
  }

  #setWorkspaceError(path: string, text: string | null): void {
    const key = normalizeWorkspacePath(path);
    if ((this.#workspaceErrors.get(key) ?? null) === text) return;
    if (text === null) this.#workspaceErrors.delete(key);
    else this.#workspaceErrors.set(key, text);
    for (const listener of [...this.#lineListeners]) listener();
  }

  subscribeLine = (listener: () => void): (() => void) => {
    this.#lineListeners.add(listener);
    return () => void this.#lineListeners.delete(listener);
  };

  #setLine(patch: Partial<ViewLine>): void {
    const line = { ...this.#line, ...patch };
    // The line names a mention only while its error leads to one.
    if (line.error === null || !line.mention) delete line.mention;
    // A line set to what it shows already (each opened view resets it) draws nothing again.
    const shown = this.#line;
    if (line.status === shown.status && line.error === shown.error && (line.mention ?? null) === (shown.mention ?? null)) return;
    this.#line = line;
    for (const listener of [...this.#lineListeners]) listener();
  }

  setStatus(text: string | null): void {
    this.#setLine({ status: text });
  }

  setError(text: string | null, mention?: PromptMention): void {
    this.#setLine({ error: text, mention: mention ?? null });
  }

  /** Calls `listener` with the settings pane a refused start asks to open. */
  openAccounts = (): void => this.#openPane("models");

  onOpenPane = (listener: (pane: PaneId) => void): (() => void) => {
    this.#paneListeners.add(listener);
    return () => void this.#paneListeners.delete(listener);
  };

  #openPane(opens: NonNullable<Refusal["opens"]>): void {
    const pane = settingsPaneFor(opens);
    for (const listener of [...this.#paneListeners]) listener(pane);
  }

  /** Another view opened: what the last one showed no longer applies. */
  resetLine(): void {
    this.#setLine({ status: this.#statusAfterOpen, error: null });
    this.#statusAfterOpen = null;
  }

  /** The status the next view shows as it opens (a hand-off's "Provider handoff ready"). */
  #statusAfterOpen: string | null = null;

  // ----- provider hand-offs -----

  /**
   * Hands the open thread off to another provider: a new conversation of its workspace whose
   * composer holds a bounded copy of this one, for the user to review and send.
   */
  handOff = (threadId: string, target: ThreadProvider): boolean => {
    const { threads, conversations, drafts } = this.#models;
    const task = conversations.task(threadId);
    if (isWorking(task?.status)) {
      this.setError(HANDOFF_WHILE_RUNNING);
      return false;
    }
    if (this.worktrees.worktreePath(threadId) !== null) {
      this.setError(HANDOFF_WHILE_ISOLATED);
      return false;
    }
    const workspace = threads.workspaceOfThread(threadId);
    if (!workspace) return false;
    const confirm = this.#options.confirm ?? ((question: string) => window.confirm(question));
    if (!confirm(handoffQuestion(target))) return false;
    const record = threads.getState().known.get(threadId);
    const title = threadTitle(record, "Untitled task");
    const provider = record ? threadProviderOf(record.modelProvider) : "openai";
    const model = threads.getState().models.get(threadId) ?? null;
    const pending: HandoffRecord = { sourceThreadId: threadId, sourceTitle: title, sourceProvider: provider, sourceModel: model, workspacePath: workspace.path, targetProvider: target, createdAt: Date.now() };
    writeStoredValue("zelk.pendingHandoff", pending);
    const prompt = handoffPrompt({
      title, provider, model, workspaceName: workspace.name, workspacePath: workspace.path,
      messages: (task?.messages ?? []).map((message) => ({ role: message.role, text: message.text })),
    });
    threads.closeThread();
    chooseNewThreadProvider(target);
    this.setIsolatedDraft(workspace.path, false);
    drafts.set(drafts.composerKey(workspace.path), prompt);
    this.#statusAfterOpen = HANDOFF_READY;
    this.setStatus(HANDOFF_READY);
    return true;
  };

  /** The new conversation a pending hand-off was for was created: the hand-off belongs to it now. */
  #settleHandoff(workspacePath: string, provider: string, threadId: string | null): void {
    const pending = handoffRecordOf(readStored<unknown>("zelk.pendingHandoff", null));
    if (!pending || threadId === null || threadId === pending.sourceThreadId || !samePath(pending.workspacePath, workspacePath)) return;
    const records = storedHandoffs(readStored<unknown>("zelk.threadHandoffs", {}));
    // A provider chosen after the hand-off was prepared retargets it.
    records.set(threadId, { ...pending, targetProvider: provider });
    writeStoredValue("zelk.threadHandoffs", mapToStored(records));
    writeStoredValue("zelk.pendingHandoff", null);
  }

  // ----- new conversations still starting -----

  pendingFirstPrompts = (): readonly PendingFirstPrompt[] => this.#firstPrompts;

  subscribeFirstPrompts = (listener: () => void): (() => void) => {
    this.#firstPromptListeners.add(listener);
    return () => void this.#firstPromptListeners.delete(listener);
  };

  /** Whether a new conversation is being started from this composer draft. */
  draftInUse = (key: string): boolean => [...this.#startingDrafts.values()].includes(key);

  #publishFirstPrompts(): void {
    for (const listener of [...this.#firstPromptListeners]) listener();
  }

  /**
   * The workspace of the new conversation the controller asks about: the one whose start is
   * being set up, else the selected one. The user may have selected another workspace while
   * the start waited for Claude Zedi's check.
   */
  #newConversationWorkspace(): Workspace | null {
    return this.#preparing ?? this.#models.threads.selectedWorkspace();
  }

  /** The composer draft the new conversation is sent from. */
  #newConversationKey(): string {
    const path = this.#newConversationWorkspace()?.path ?? "";
    return this.#startingDrafts.get(path) ?? this.#models.drafts.composerKey(path);
  }

  // ----- what the controller reads of the page -----

  #workspaceOf(threadId: string): string | undefined {
    const state = this.#models.threads.getState();
    return state.bindings.get(threadId) ?? state.known.get(threadId)?.cwd;
  }

  /** The chat workspace or the project at a folder; null when neither is there any more. */
  #workspaceAt(path: string): Workspace | null {
    const state = this.#models.threads.getState();
    if (state.chat && samePath(state.chat.path, path)) return state.chat;
    return this.#projectOf(path);
  }

  #projectOf(workspacePath: string) {
    return this.#models.threads.getState().projects.find((project) => samePath(project.path, workspacePath)) ?? null;
  }

  #thread(threadId: string): TurnThread | null {
    const { threads } = this.#models;
    const state = threads.getState();
    const record = state.known.get(threadId);
    const workspacePath = this.#workspaceOf(threadId);
    if (!record || workspacePath === undefined) return null;
    const project = this.#projectOf(workspacePath);
    return {
      id: threadId,
      cwd: threads.executionFolder(threadId, workspacePath),
      projectId: project?.id ?? null,
      projectPath: project?.path ?? null,
      unavailable: state.archived.some((entry) => entry.id === threadId),
      child: record.parentThreadId !== undefined || this.children.isChild(threadId),
      sessionStarted: record.claudeSessionStarted === true,
      worktreeState: this.worktrees.record(threadId)?.status ?? null,
      provider: threadProviderOf(record.modelProvider),
    };
  }

  /** The project a thread runs in, or the new conversation's when null; none in the chat workspace. */
  #settingsProject(threadId: string | null) {
    if (threadId !== null) {
      const workspacePath = this.#workspaceOf(threadId);
      return workspacePath === undefined ? null : this.#projectOf(workspacePath);
    }
    const workspace = this.#newConversationWorkspace();
    return !workspace || workspace.isChat ? null : this.#projectOf(workspace.path);
  }

  #settings(threadId: string | null, provider: ThreadProvider = "claude"): TurnSettings {
    const settings = getAppSettings();
    const state = this.#models.threads.getState();
    const key = threadId ?? this.#newConversationKey();
    const reasoning = state.reasoning.get(key);
    // As the composer shows it: the thread's or draft's choice, the default of the same provider,
    // or for LM Studio the first model its server listed.
    const listedFirst = provider === "lmstudio" ? (this.catalogues.lmStudioModelsFor(settings.lmStudioBaseUrl)[0]?.id ?? "") : "";
    const model = state.models.get(key) ?? (settings.provider === provider ? settings.model : listedFirst);
    // A level the model does not offer is never sent: the nearest one it has goes instead.
    const stored = reasoning?.reasoningEffort ?? settings.reasoningEffort;
    const effort = nearestEffort(stored, modelEfforts(provider, model, {
      claude: this.connections.getState().claudeCatalogue?.models,
      openai: this.#options.openai?.getState().catalogue?.models ?? null,
      lmstudio: this.catalogues.getState().lmstudio.models,
    }));
    const kept = effortLevelOf(stored) === effort;
    const snapshot = threadId === null ? this.#snapshot : null;
    if (snapshot) {
      return {
        ...this.#settingsBase(threadId, provider, model, stored, effort, kept, reasoning?.ultra),
        model: snapshot.model, reasoningEffort: snapshot.reasoningEffort as TurnSettings["reasoningEffort"], ultra: snapshot.ultra, permission: normalizePermission(snapshot.permission),
        serviceTier: snapshot.serviceTier as TurnSettings["serviceTier"], modelContextWindow: this.#contextWindow(provider, snapshot.model),
        autoCompactTokens: snapshot.autoCompactTokens ?? null, subagentsEnabled: snapshot.subagentsEnabled,
        ...(snapshot.subagentEngine === "native" || snapshot.subagentEngine === "tavrin" ? { subagentEngine: snapshot.subagentEngine } : {}),
        projectInstructionsEnabled: snapshot.projectInstructionsEnabled, projectClaudeInstructionsEnabled: snapshot.projectClaudeInstructionsEnabled,
      };
    }
    return this.#settingsBase(threadId, provider, model, stored, effort, kept, reasoning?.ultra);
  }

  #settingsBase(threadId: string | null, provider: ThreadProvider, model: string, stored: TurnSettings["reasoningEffort"], effort: TurnSettings["reasoningEffort"], kept: boolean, ultra: boolean | undefined): TurnSettings {
    const settings = getAppSettings();
    const key = threadId ?? this.#newConversationKey();
    const compaction = settings.autoCompactTokens;
    const engine = settings.subagentEngine === "native" || settings.subagentEngine === "tavrin" ? settings.subagentEngine : undefined;
    const threadNative = threadId === null ? undefined : this.#threadSubagents(threadId)?.nativeOptions;
    const nativeOptions = effectiveNativeOptions(threadNative, settings.nativeSubagentOptions);
    const native = claudeNativeOptions(nativeOptions);
    const base = effectiveSystemPrompt(settings, provider as Provider, projectPromptOverride(this.#settingsProject(threadId)));
    // A managed sub-agent's follow-up turns keep telling it how to reach its parent.
    const link = threadId === null ? undefined : this.children.links()[threadId];
    const managed = link !== undefined && link.signoff === "required" && link.acceptedAt === undefined;
    const own = normalizePermission(this.#options.permissionChoice?.(key) ?? settings.permission);
    const threadOwn = threadId === null || link !== undefined ? undefined : this.#threadSubagents(threadId);
    return {
      model,
      reasoningEffort: kept ? stored : effort,
      ultra: kept ? (ultra ?? settings.ultra) : false,
      permission: link ? stricterPermission(own, normalizePermission(this.#options.permissionChoice?.(link.rootThreadId) ?? settings.permission)) : own,
      basePrompt: managed ? childSystemPrompt(base) : base,
      serviceTier: settings.serviceTier,
      lmStudioBaseUrl: settings.lmStudioBaseUrl,
      modelContextWindow: this.#contextWindow(provider, model),
      autoCompactTokens: typeof compaction === "number" ? compaction : null,
      subagentMax: settings.subagentMax,
      subagentsEnabled: settings.subagentsEnabled,
      ...(engine ? { subagentEngine: engine } : {}),
      ...(typeof settings.nativeSubagentMax === "number" ? { nativeSubagentMax: settings.nativeSubagentMax } : {}),
      // The thread's own setup (its composer panel) decides from its next message.
      ...(threadOwn ? {
        subagentsEnabled: threadOwn.enabled === true, subagentEngine: threadOwn.engine === "native" ? "native" as const : "tavrin" as const,
        ...(threadOwn.engine === "native" ? { nativeSubagentMax: clampLimit(typeof threadOwn.nativeMaxConcurrent === "number" ? threadOwn.nativeMaxConcurrent : NATIVE_LIMIT_DEFAULT, MAX_LIMIT) } : {}),
      } : {}),
      ...(native.model ? { nativeSubagentModel: native.model } : {}),
      ...(native.autoCompactTokens !== undefined ? { nativeAutoCompactTokens: native.autoCompactTokens } : {}),
      ...(nativeOptions !== undefined ? { nativeSubagentOptions: nativeOptions } : {}),
      projectInstructionsEnabled: settings.projectInstructionsEnabled,
      projectClaudeInstructionsEnabled: settings.projectClaudeInstructionsEnabled,
      skillsFolder: this.skills.folder(),
      customAgents: turnCustomAgents(normalizeCustomAgents(readStored<unknown>(CUSTOM_AGENTS_KEY, []))),
    };
  }

  /** The chosen model's context window from the OpenRouter catalogue or the LM Studio list. */
  #contextWindow(provider: ThreadProvider, model: string): number | null {
    const id = model.trim();
    if (provider === "lmstudio") return this.catalogues.lmStudioModelsFor(getAppSettings().lmStudioBaseUrl).find((entry) => entry.id === id)?.maxContextLength ?? null;
    if (provider === "openrouter") return this.catalogues.getState().openrouter.models?.find((entry) => entry.id === id)?.context_length ?? null;
    return null;
  }

  /** What the start checks know of the providers' accounts now. */
  readiness(): ReadinessFacts {
    const { claude, cursor, savedKeys } = this.connections.getState();
    const openai = this.#options.openai?.getState();
    return {
      codexAvailable: openai?.runtime?.available === true,
      openaiAccount: (openai?.account ?? null) !== null,
      openrouterKey: savedKeys.openrouter,
      lmstudioModels: this.catalogues.lmStudioModelsFor(getAppSettings().lmStudioBaseUrl).length,
      claude: claude ? { available: claude.available, loggedIn: claude.loggedIn, billing: claude.billing, version: claude.version } : null,
      cursor: cursor ? { available: cursor.available, loggedIn: cursor.loggedIn, authVerified: cursor.authVerified } : null,
    };
  }

  /**
   * The provider checked before a start, where a check may mend a stale refusal: Claude Zedi and
   * Cursor when they were not ready; for the Codex providers the runtime when no check has found it
   * yet (a send right after the window opens would otherwise be refused as if Codex were missing),
   * then the OpenRouter catalogue (the model's context window) or the LM Studio
   * list when none is held for the configured server, and the OpenAI account when none is known.
   */
  /** The same readiness refresh for work the page starts by itself (workflows, scheduled tasks). */
  checkProvider(provider: ThreadProvider): Promise<void> {
    return this.#providerChecked(provider);
  }

  async #providerChecked(provider: ThreadProvider): Promise<void> {
    if (provider === "claude") return this.#claudeChecked();
    if (provider === "cursor") return this.#cursorChecked();
    // Every Codex provider needs the runtime: a start right after launch waits for its first check,
    // and a start after a check that found none reads it again (that check may have failed at
    // start-up, or the runtime was installed since), so only a fresh answer refuses it.
    const openai = this.#options.openai;
    if (isCodexProvider(provider) && openai && openai.getState().runtime?.available !== true) await openai.checkRuntime().catch(() => null);
    if (provider === "openrouter") {
      // The catalogue gives the model's context window, part of what a thread is loaded with.
      if (this.catalogues.getState().openrouter.models === null && this.connections.getState().savedKeys.openrouter) await this.catalogues.loadOpenRouter().catch(() => undefined);
      return;
    }
    if (provider === "lmstudio") {
      const baseUrl = getAppSettings().lmStudioBaseUrl;
      if (this.catalogues.lmStudioModelsFor(baseUrl).length === 0) await this.catalogues.loadLmStudio(baseUrl).catch(() => undefined);
      return;
    }
    if (provider === "openai") {
      if (!openai || openai.getState().account !== null) return;
      if (openai.getState().runtime?.available) await openai.checkAccount("join", { quiet: true }).catch(() => undefined);
    }
  }

  /** Claude Zedi checked before a start: once when it never was, again when it was not ready (signed in elsewhere meanwhile). */
  async #claudeChecked(): Promise<void> {
    const claude = this.connections.getState().claude;
    if (claude === null || !claude.available || !claude.loggedIn) await this.connections.checkClaude("join").catch(() => undefined);
  }

  /** The Cursor agent checked before a start when it was not ready (signed in or installed meanwhile). */
  async #cursorChecked(): Promise<void> {
    const cursor = this.connections.getState().cursor;
    if (cursor === null || !cursor.available || !cursor.loggedIn || !cursor.authVerified) await this.connections.checkCursor("join").catch(() => undefined);
  }

  /**
   * What the core knows of a Cursor thread's turn restores its start owner; a turn that ended
   * while no view listened is closed, a live one is shown working again.
   */
  #reconnectCursor(threadId: string): Promise<void> {
    // An open while the thread's question is still out takes the same answer.
    const pending = this.#cursorReconnects.get(threadId);
    if (pending) return pending;
    const asking = this.#rejoinCursor(threadId).finally(() => this.#cursorReconnects.delete(threadId));
    this.#cursorReconnects.set(threadId, asking);
    return asking;
  }

  /**
   * A Cursor event reaches the folder, unless its thread's turn is one this page has no owner
   * for: a page loaded while the core ran the turn (a reload) first learns the turn's state and
   * reads the saved conversation, holding the thread's events meanwhile, so that the turn goes on
   * in the conversation as saved instead of its events being refused.
   */
  #cursorEvent(envelope: CursorEnvelope | CursorEnvelope[]): void {
    if (Array.isArray(envelope)) {
      for (const item of envelope) this.#cursorEvent(item);
      return;
    }
    const threadId = typeof envelope?.threadId === "string" ? envelope.threadId : "";
    const turnId = typeof envelope?.turnId === "string" ? envelope.turnId : "";
    const held = this.#cursorHeld.get(threadId);
    if (held) {
      held.push(envelope);
      return;
    }
    const key = `${threadId}\u0000${turnId}`;
    const unowned = threadId !== "" && turnId !== "" && this.#isCursor(threadId) && this.cursorOwners.head(threadId) === null &&
      this.cursorOwners.ownerOf(threadId, turnId) === null && !this.cursorFolder.hasEnded(threadId, turnId) && !this.#cursorJoined.has(key);
    if (!unowned) {
      this.cursorFolder.fold(envelope);
      return;
    }
    // Asked once per turn: a core that knows no owner either leaves its events refused.
    this.#cursorJoined.add(key);
    while (this.#cursorJoined.size > 200) this.#cursorJoined.delete(this.#cursorJoined.values().next().value as string);
    this.#cursorHeld.set(threadId, [envelope]);
    const release = () => {
      const events = this.#cursorHeld.get(threadId) ?? [];
      this.#cursorHeld.delete(threadId);
      this.cursorFolder.fold(events);
    };
    void this.#reconnectCursor(threadId).then(release, release);
  }

  async #rejoinCursor(threadId: string): Promise<void> {
    // The state is applied to the conversation as saved: an open's read, or one made now for
    // a thread the page holds nothing of, comes first.
    const [state] = await Promise.all([
      invoke<unknown>("cursor_turn_state", { threadId }),
      this.#models.threads.ensureLocalTranscript(threadId).catch(() => undefined),
    ]);
    if (typeof state !== "object" || state === null) return;
    const fields = state as Record<string, unknown>;
    const turnId = typeof fields.turnId === "string" ? fields.turnId : "";
    if (turnId === "") return;
    const phase = typeof fields.phase === "string" ? fields.phase : "completed";
    const sessionId = typeof fields.cursorSessionId === "string" ? fields.cursorSessionId : "";
    if (sessionId !== "" && !this.cursorSessions.get(threadId)) this.cursorSessions.remember(threadId, sessionId);
    const owner = this.cursorOwners.restore(threadId, {
      turnId,
      startRequestId: typeof fields.startRequestId === "string" ? fields.startRequestId : null,
      stopped: phase === "stopping",
      settled: phase === "completed",
    });
    this.cursorFolder.reconnect(threadId, { turnId, phase }, { stopped: owner.stopped, settled: owner.settled || phase === "completed" });
  }

  /** Whether the page keeps the thread's transcript (Claude and Cursor), not its runtime. */
  #keptLocally(threadId: string): boolean {
    const record = this.#models.threads.getState().known.get(threadId);
    return record === undefined || isLocalProvider(record.modelProvider);
  }

  // ----- the shell's reactions to the folder -----

  #label(threadId: string): string | null {
    const record = this.#models.threads.getState().known.get(threadId);
    return record ? record.name || record.preview || null : null;
  }

  #background(threadId: string): boolean {
    const focused = this.#options.focused ?? (() => typeof document === "undefined" || document.hasFocus());
    return this.#models.threads.getState().openThreadId !== threadId || !focused();
  }

  #isCursor(threadId: string): boolean {
    const record = this.#models.threads.getState().known.get(threadId);
    return record !== undefined && threadProviderOf(record.modelProvider) === "cursor";
  }

  #approvalRequested(threadId: string, fallback?: string): void {
    if (!getAppSettings().notificationsEnabled || !this.#background(threadId)) return;
    notifyApprovalWaiting(this.#options.notify ?? webNotify, this.#label(threadId), fallback ?? (this.#isCursor(threadId) ? "A Cursor task" : undefined));
  }

  /** The OpenAI account as the runtime connection reads it again after a new instance. */
  #accountOf(openai: OpenAiConnection) {
    return {
      instance: () => openai.accountInstance(),
      refreshing: () => openai.refreshing(),
      refresh: () => void openai.checkAccount("join", { quiet: true }).catch(() => undefined),
    };
  }

  /** A turn failed on a tool OpenRouter's model cannot take: the runtime restarts with the current catalogue. */
  async #refreshOpenRouter(threadId: string): Promise<void> {
    this.setStatus("Refreshing OpenRouter");
    try {
      await restartCodexRuntime({ turns: this.#turnContext, connection: this.runtime, workflowRunning: () => this.workflowsRunning() }, threadId);
    } catch (error) {
      this.setStatus(RUNTIME_ISSUE_STATUS);
      this.setError(humanizeError(error));
      return;
    }
    this.setStatus("Ready");
    this.setError("OpenRouter compatibility was refreshed. Send your message again.");
  }

  /** A run's checkpoint, after the Git preparation a new project thread gets when the setting asks for it. */
  async #beginCheckpoint(threadId: string, run: RunCheckpointStart): Promise<void> {
    const workspacePath = this.#workspaceOf(threadId);
    const project = workspacePath === undefined ? null : this.#projectOf(workspacePath);
    if (run.newThread && project && getAppSettings().automaticGitInitialization) await this.checkpoints.prepareNewThreadGit(threadId, project.path, project.name);
    await this.checkpoints.beginRunCheckpoint({
      threadId, cwd: run.cwd, prompt: run.prompt, provider: run.provider, model: run.model, chat: project === null,
      threadLabel: this.#label(threadId) ?? Array.from(run.prompt).slice(0, 72).join(""),
    });
  }

  /** Whether a thread (other than `except`) starts or runs a task in the folder. */
  #tasksActiveIn(folder: string, except?: string): boolean {
    const { tasks, workflowOwners } = this.#models.conversations.getState();
    for (const [id, task] of tasks) {
      // A workflow's thread holds its folder for the whole run, its command steps included.
      if (id === except || (!isWorking(task.status) && !workflowOwners.has(id))) continue;
      const cwd = this.#thread(id)?.cwd;
      if (cwd !== undefined && samePath(cwd, folder)) return true;
    }
    return false;
  }

  // ----- the isolation choice of a new conversation -----

  isolatedDraft = (workspacePath: string): boolean => this.#isolated.has(workspacePath);

  setIsolatedDraft = (workspacePath: string, isolated: boolean): void => {
    if (isolated === this.#isolated.has(workspacePath)) return;
    if (isolated) this.#isolated.add(workspacePath);
    else this.#isolated.delete(workspacePath);
    this.#isolated = new Set(this.#isolated);
    for (const listener of [...this.#isolationListeners]) listener();
  };

  subscribeIsolation = (listener: () => void): (() => void) => {
    this.#isolationListeners.add(listener);
    return () => this.#isolationListeners.delete(listener);
  };

  #turnCompleted(threadId: string): void {
    const { threads, conversations, scheduler } = this.#models;
    if (this.children.isChild(threadId)) {
      const end = conversations.task(threadId)?.lastCompletedTurnStatus;
      void this.children.childTurnEnded(threadId, end === "interrupted" ? "cancelled" : end === "error" ? "failed" : "completed");
    }
    this.#childrenChanged();
    void this.queues.drainer.drain(threadId);
    recordTurnCost(threadId);
    const ended = conversations.task(threadId);
    learner.turnCompleted(threadId, ended?.lastCompletedTurnStatus ?? "completed", ended?.messages);
    // The commit-message drafts of the turn are offered now if the changes still match.
    if (ended?.lastCompletedTurnId) void pageCommitSuggestions().turnEnded(threadId, ended.lastCompletedTurnId, ended.lastCompletedTurnStatus ?? "completed").catch(() => undefined);
    void this.checkpoints.finalizeRunCheckpoint(threadId, ended?.lastCompletedTurnId, ended?.status === "interrupted" ? "interrupted" : "ready").catch(() => undefined);
    // The Worktrees tab shows what the run left in the thread's worktree.
    if (this.worktrees.worktreePath(threadId) !== null) void this.worktrees.refreshStatus(threadId);
    const record = threads.getState().known.get(threadId);
    const lastUser = [...(conversations.task(threadId)?.messages ?? [])].reverse().find((message) => message.role === "user");
    // A Codex thread keeps the preview its runtime gave it (the list shows it so after a reload);
    // Claude's shows its newest prompt.
    if (record && lastUser && this.#keptLocally(threadId)) threads.rememberThread({ ...record, preview: Array.from(lastUser.text).slice(0, 140).join("") });
    const providerName = this.#isCursor(threadId) ? "Cursor" : "Claude";
    if (record && this.#keptLocally(threadId)) void scheduler.flush(threadId).catch((error: unknown) => this.setError(`${providerName} transcript save failed: ${String(error)}`));
    if (record && getAppSettings().notificationsEnabled && this.#background(threadId)) {
      const workspacePath = this.#workspaceOf(threadId);
      // Codex tasks name their project's folder; Claude's name only themselves.
      const project = workspacePath === undefined || this.#keptLocally(threadId) ? null : this.#projectOf(workspacePath);
      const folder = project ? (project.path.split(/[\\/]/).filter(Boolean).at(-1) ?? null) : null;
      notifyTaskComplete(this.#options.notify ?? webNotify, threadTitle(record), folder);
    }
  }

  // ----- the actions the views call -----

  /** Archives a thread (after the merge of the pull request it follows). */
  archiveThread = (threadId: string): Promise<string | null> => this.#models.threads.archiveThread(threadId);

  /** Asks the thread's agent for a fresh commit-message suggestion of its checkout. */
  regenerateSuggestion = async (threadId: string): Promise<boolean> => {
    const record = this.#models.threads.getState().known.get(threadId);
    if (!record) return false;
    await this.#providerChecked(threadProviderOf(record.modelProvider));
    return this.turns.sendMessage(threadId, REGENERATE_PROMPT, { resolveSkillMentions: false });
  };

  /** "AI review": the review request goes as it is, without the composer's attachments; a working thread gets it queued. */
  requestReview = async (threadId: string, prompt: string): Promise<boolean> => {
    const record = this.#models.threads.getState().known.get(threadId);
    if (!record) return false;
    if (this.#mustQueue(threadId)) {
      this.queues.enqueue(threadId, prompt, [], { resolveSkillMentions: false });
      return true;
    }
    await this.#providerChecked(threadProviderOf(record.modelProvider));
    return this.turns.sendMessage(threadId, prompt, { resolveSkillMentions: false });
  };

  send = async (threadId: string, text: string, attachments: readonly Attachment[] = [], options: MessageOptions = {}): Promise<boolean> => {
    const record = this.#models.threads.getState().known.get(threadId);
    const provider = record ? threadProviderOf(record.modelProvider) : "openai";
    if (!record) return this.#refuseProvider(provider);
    const invocation = {
      ...(options.resolveSkillMentions === false ? { resolveSkillMentions: false } : {}),
      ...(options.skillInvocationText !== undefined ? { skillInvocationText: options.skillInvocationText } : {}),
    };
    // While the thread works (or others wait before it) the message waits for its turn.
    if (this.#mustQueue(threadId)) {
      this.queues.enqueue(threadId, text, attachments, invocation);
      return true;
    }
    await this.#providerChecked(provider);
    return this.turns.sendMessage(threadId, text, { attachments: [...attachments], ...invocation });
  };

  #mustQueue(threadId: string): boolean {
    const status = this.#models.conversations.task(threadId)?.status;
    // A thread a workflow drives takes the user's messages into its queue until the run ends.
    return status === "starting" || status === "running" || this.queues.hasRunnable(threadId) || this.#models.conversations.getState().workflowOwners.has(threadId);
  }

  /** The thread's sub-agent switch and its children, for the composer's panel. */
  readonly subagents: SubagentActions = {
    enabled: (threadId) => this.#threadSubagents(threadId)?.enabled === true,
    setEnabled: (threadId, on) => {
      const engine = this.#threadSubagents(threadId)?.engine === "native" ? "native" : "tavrin";
      this.#writeThreadSubagents(threadId, { enabled: on, engine });
    },
    setup: (threadId) => {
      const own = this.#threadSubagents(threadId);
      const provider = this.#models.threads.getState().known.get(threadId);
      const threadProvider = provider ? threadProviderOf(provider.modelProvider) : "claude";
      const providerLabel = threadProvider === "claude" ? "Claude Zedi" : threadProvider === "openai" ? "Codex" : PROVIDER_LABELS[threadProvider as Provider] ?? threadProvider;
      const scope = this.#crewScope(threadId);
      const readings = this.destinationReadings();
      const enabledTargets = scope.crew.targets.filter((target) => target.enabled);
      const nativeMax = typeof own?.nativeMaxConcurrent === "number" ? own.nativeMaxConcurrent : NATIVE_LIMIT_DEFAULT;
      const nativeAvailable = threadProvider === "claude" || threadProvider === "openai";
      const turn = this.#settings(threadId, threadProvider);
      const nativeOptions = effectiveNativeOptions(own?.nativeOptions, getAppSettings().nativeSubagentOptions);
      const nativeProvider = threadProvider === "claude" ? "claude" as const : "codex" as const;
      return {
        engine: own?.engine === "native" ? "native" : "tavrin", providerLabel, nativeAvailable,
        maxConcurrent: scope.maxConcurrent, ceiling: Math.max(1, Math.min(MAX_LIMIT, enabledTargets.length)), nativeMaxConcurrent: clampLimit(nativeMax, MAX_LIMIT),
        crew: enabledTargets.map((target) => ({
          id: target.id, provider: target.provider, summary: destinationSummary(target),
          compaction: target.autoCompactTokens ? `Compacts at ${target.autoCompactTokens.toLocaleString("en-US")} tokens` : "Provider default compaction",
          notReady: destinationNotReady(target, readings),
        })),
        nativeRefusal: !nativeAvailable ? null : threadProvider === "claude"
          ? claudeNativeOptionRefusal(nativeOptions, turn.model)
          : codexNativeOptionRefusal(nativeOptions),
        native: nativeAvailable ? { provider: nativeProvider, options: nativeChildOptions(nativeOptions, nativeProvider) } : null,
      };
    },
    setEngine: (threadId, engine) => this.#writeThreadSubagents(threadId, { engine }),
    setNativeOptions: (threadId, change) => {
      const record = this.#models.threads.getState().known.get(threadId);
      const provider = record && threadProviderOf(record.modelProvider) === "claude" ? "claude" as const : "codex" as const;
      const own = this.#threadSubagents(threadId)?.nativeOptions;
      const current = nativeChildOptions(effectiveNativeOptions(own, getAppSettings().nativeSubagentOptions), provider);
      const kept = typeof own === "object" && own !== null && !Array.isArray(own) ? own as Record<string, unknown> : {};
      this.#writeThreadSubagents(threadId, { nativeOptions: { ...kept, [provider]: storedNativeOptions(current, change, provider) } });
    },
    setLimit: (threadId, limit) => {
      if (this.#threadSubagents(threadId)?.engine === "native") {
        this.#writeThreadSubagents(threadId, { nativeMaxConcurrent: clampLimit(limit, MAX_LIMIT) });
        return;
      }
      const scope = this.#crewScope(threadId);
      const next = crewLimit(limit, scope.crew);
      if (scope.own && scope.project) {
        const { threads } = this.#models;
        threads.replaceProjects(threads.getState().projects.map((entry) => entry.id !== scope.project!.id ? entry
          : { ...entry, overrides: { ...(entry.overrides ?? {}), subagents: { ...((entry.overrides?.subagents as Record<string, unknown> | undefined) ?? {}), maxConcurrent: next } } }));
      } else saveAppSettings({ ...getAppSettings(), subagentMax: next });
      this.#childrenChanged();
    },
    replace: (childId) => {
      const link = this.children.links()[childId];
      if (!link) return;
      void this.turns.stopTurn(childId).catch(() => undefined);
      this.children.updateLink(childId, (current) => ({ ...current, stopOrigin: "user" }));
      void auditAppend("childAgent.stopped", { childId, origin: "user", replaced: true }, link.rootThreadId).catch(() => undefined);
      const request = replaceRequest(link.title, link.targetId);
      void (this.canSteer(link.rootThreadId) ? this.steer(link.rootThreadId, request) : this.send(link.rootThreadId, request));
    },
    isChild: (threadId) => this.children.isChild(threadId) || this.#models.threads.getState().known.get(threadId)?.parentThreadId !== undefined,
    locked: (threadId) => {
      const { conversations } = this.#models;
      return isWorking(conversations.task(threadId)?.status) || this.children.childrenOf(threadId).some((link) => isWorking(conversations.task(link.childThreadId)?.status) || this.#unsettled(link));
    },
    lockNote: (threadId) => {
      const { conversations } = this.#models;
      const status = conversations.task(threadId)?.status;
      const unsettled = this.children.childrenOf(threadId).filter((link) => isWorking(conversations.task(link.childThreadId)?.status) || this.#unsettled(link)).map((link) => link.title);
      return setupLockNote({ parentStatus: status, parentWorking: isWorking(status), unsettledChildren: unsettled });
    },
    children: (threadId) => this.children.childrenOf(threadId).map((link) => {
      const state = this.#childState(link.childThreadId);
      const status = phaseOf(link, state);
      const messages = this.children.messagesOf(link.childThreadId);
      const latest = [...messages].reverse().find((message) => message.direction === "toParent");
      return {
        childId: link.childThreadId, title: link.title, provider: link.provider, model: link.model, status, result: state.working ? null : state.result,
        badges: mailboxBadges(messages), latestMessage: latest ? `${latest.kind === "question" ? "Question" : "Update"}: ${latest.text}` : null,
        canAccept: link.signoff === "required" && (status === "awaiting_review" || status === "failed" || status === "cancelled") && link.activationPending !== true,
        messages: messages.map((message) => ({ id: message.id, direction: message.direction, kind: message.kind, state: message.state, text: message.text })),
      };
    }),
    accept: (childId) => {
      this.conversationsOfChildren.accept(childId, "user");
    },
    open: (childId) => this.#models.threads.showThread(childId),
    stop: (childId) => {
      void this.turns.stopTurn(childId).catch(() => undefined);
      const link = this.children.links()[childId];
      if (link) void auditAppend("childAgent.stopped", { childId, origin: "user" }, link.rootThreadId).catch(() => undefined);
    },
    subscribe: (listener) => {
      const unsubscribeChildren = this.subscribeChildren(listener);
      const unsubscribeTasks = this.#models.conversations.subscribe(listener);
      return () => {
        unsubscribeChildren();
        unsubscribeTasks();
      };
    },
  };

  readonly queue: QueueActions = {
    steerQueued: (threadId, turnId) => this.steerQueued(threadId, turnId),
    startQueuedNow: (threadId) => this.queues.startNow(threadId),
    retryQueued: (threadId, turnId) => this.queues.retry(threadId, turnId),
    removeQueued: (threadId, turnId) => this.queues.remove(threadId, turnId),
    queueTimedNow: (threadId, turnId) => this.queues.queueNow(threadId, turnId),
    rescheduleQueued: (threadId, turnId, at) => this.queues.reschedule(threadId, turnId, at),
    beginEditQueued: (threadId, turnId) => this.queues.beginEdit(threadId, turnId),
    finishEditQueued: (threadId, turnId, text) => this.queues.finishEdit(threadId, turnId, text),
    scheduleMessage: (threadId, text, at, attachments = [], options = {}) => this.queues.schedule(threadId, text, at, attachments, options),
    scheduleNewThread: (workspacePath, provider, text, at, attachments = [], options = {}) => this.scheduleNewThread(workspacePath, provider, text, at, attachments, options),
    rescheduleNewThread: (id, at) => {
      const refused = this.queues.rescheduleNewThread(id, at);
      if (refused === null) this.#settledNewThreadPrompt(id);
      return refused;
    },
    beginEditNewThread: (id) => this.queues.beginEditNewThread(id),
    finishEditNewThread: (id, text) => this.queues.finishEditNewThread(id, text),
    startNewThreadNow: (id) => void this.queues.startNewThreadPrompt(id, true),
    removeNewThread: (id) => {
      this.#settledNewThreadPrompt(id);
      this.queues.removeNewThread(id);
    },
    newThreadPrompts: () => this.newThreadPrompts,
  };

  /** "Send this into the active turn now": a queued follow-up steered into the running turn. */
  steerQueued = async (threadId: string, turnId: string): Promise<boolean> => {
    const item = this.queues.items(threadId).find((candidate) => candidate.id === turnId);
    if (!item || item.status !== "queued" || item.editing || this.#models.conversations.getState().workflowOwners.has(threadId)) return false;
    this.queues.setSending(threadId, turnId);
    const outcome = await this.turns.steerMessage(threadId, item.text, [...item.attachments], {
      ...(item.resolveSkillMentions === false ? { resolveSkillMentions: false } : {}),
      ...(item.skillInvocationText ? { skillInvocationText: item.skillInvocationText } : {}),
    }).catch(() => false as const);
    if (outcome === "steered") {
      this.queues.sent(threadId, turnId);
      return true;
    }
    this.queues.keepForNextTurn(threadId, turnId, outcome === "queue" ? "Steering was unavailable; message kept for the next turn" : "Steer could not be inserted; message kept for the next turn");
    return false;
  };

  canSteer = (threadId: string): boolean => {
    const task = this.#models.conversations.task(threadId);
    return task?.status === "running" && task.activeTurnId !== undefined && !this.#models.conversations.getState().workflowOwners.has(threadId);
  };

  steer = async (threadId: string, text: string, attachments: readonly Attachment[] = [], options: MessageOptions = {}): Promise<boolean> => {
    const naming = {
      ...(options.resolveSkillMentions === false ? { resolveSkillMentions: false } : {}),
      ...(options.skillInvocationText !== undefined ? { skillInvocationText: options.skillInvocationText } : {}),
    };
    // A workflow's turn takes no steer: the message waits until the run has ended.
    const outcome = this.#models.conversations.getState().workflowOwners.has(threadId) ? "queue" : await this.turns.steerMessage(threadId, text, [...attachments], naming);
    if (outcome === "queue") {
      // The turn is gone: the message waits in the queue and starts as the next turn.
      this.queues.enqueue(threadId, text, attachments, naming);
      return true;
    }
    return outcome === "steered";
  };

  stop = (threadId: string): void => {
    this.checkpoints.stopRequested(threadId);
    void this.turns.stopTurn(threadId).catch(() => undefined);
    if (!this.children.isChild(threadId) && this.children.childrenOf(threadId).length > 0) void this.#stopChildren(threadId);
  };

  /** Stopping a parent stops every child still at work and lists each that could not be stopped. */
  async #stopChildren(rootThreadId: string): Promise<void> {
    // A managed root's tool calls stop with it; its session stays for the next message.
    const launch = this.bridge.launchOfThread(rootThreadId);
    if (launch) await call("child_agent_revoke_root_registration", { sessionId: launch.sessionId, registrationId: launch.registrationId }).catch(() => undefined);
    const failures = await this.children.stopChildrenOf(rootThreadId);
    if (failures.length > 0) this.setError(`Stop could not confirm every cutoff:\n${failures.join("\n")}`);
  }

  async #retireUnclaimedSpawns(): Promise<void> {
    const candidates = this.children.unclaimedSpawns();
    const report = await call("child_agent_retire_unclaimed_spawns", { candidates });
    this.children.settleRecovered(report);
  }

  #childrenChanged(): void {
    for (const waiter of [...this.#childWaiters]) waiter();
    for (const listener of this.#childListeners) listener();
  }

  #childListeners = new Set<() => void>();

  /** Tells `listener` when a child link or a child's turn changed. */
  subscribeChildren = (listener: () => void): (() => void) => {
    this.#childListeners.add(listener);
    return () => this.#childListeners.delete(listener);
  };

  /** What the providers' state says about sub-agent destinations. */
  destinationReadings(): ReadinessReadings {
    const facts = this.readiness();
    return {
      openAiSignedIn: facts.openaiAccount, codexRuntimeAvailable: facts.codexAvailable, openRouterReady: facts.openrouterKey, lmStudioReady: facts.lmstudioModels > 0,
      claudeReady: facts.claude?.available === true && facts.claude.loggedIn, cursorReady: facts.cursor?.available === true && facts.cursor.loggedIn,
    };
  }

  /** The thread's own sub-agent settings ("zelk.threadSubagentSettings"). */
  /** A child whose start or follow-up is not confirmed holds its slot: its work is not settled. */
  #unsettled(link: { activationPending?: boolean; uncertain?: boolean; finishedAt?: number }): boolean {
    return link.activationPending === true || (link.uncertain === true && link.finishedAt === undefined);
  }

  #threadSubagents(threadId: string): { enabled?: unknown; engine?: unknown; nativeMaxConcurrent?: unknown; nativeOptions?: unknown } | undefined {
    const stored = readStored<Record<string, { enabled?: unknown; engine?: unknown; nativeMaxConcurrent?: unknown; nativeOptions?: unknown }>>("zelk.threadSubagentSettings", {});
    return typeof stored === "object" && stored !== null ? stored[threadId] : undefined;
  }

  #writeThreadSubagents(threadId: string, change: Record<string, unknown>): void {
    const stored = readStored<Record<string, Record<string, unknown>>>("zelk.threadSubagentSettings", {});
    const current = typeof stored === "object" && stored !== null ? stored : {};
    writeStoredValue("zelk.threadSubagentSettings", { ...current, [threadId]: { ...(current[threadId] ?? {}), ...change } });
    this.#childrenChanged();
  }

  /** The crew a thread's turns use: its project's own setup, else the app's. */
  #crewScope(threadId: string): { project: Project | null; own: boolean; crew: ChildAgentCrew; maxConcurrent: number } {
    const settings = getAppSettings();
    const workspacePath = this.#workspaceOf(threadId);
    const project = workspacePath === undefined ? null : this.#projectOf(workspacePath);
    const override = project?.overrides?.subagents as { childAgents?: { targets?: unknown }; maxConcurrent?: number } | undefined;
    const own = override?.childAgents !== undefined && Array.isArray(override.childAgents.targets);
    const crew = own ? { enabled: true, targets: override!.childAgents!.targets as ChildAgentCrew["targets"] } : settings.childAgents;
    return { project: project ?? null, own, crew, maxConcurrent: crewLimit(override?.maxConcurrent ?? settings.subagentMax, crew) };
  }

  /**
   * Opens a root turn's registration with the crew it may use, and keeps the crew it started
   * with as the thread's policy (fixed for the turn; an approved change waits for the next).
   */
  async #openRoot(request: Omit<RootRegistrationRequest, "crew">): Promise<BridgeLaunch | null> {
    const crew = this.#crewFor(request.threadId);
    const launch = await this.bridge.openRoot({ ...request, crew });
    if (launch && crew && request.threadId !== null) {
      const settings = getAppSettings();
      const turn = this.#settings(request.threadId, threadProviderOf(this.#models.threads.getState().known.get(request.threadId)?.modelProvider ?? request.provider));
      const permission = normalizePermission(request.permission);
      writeStoredValue(POLICIES_KEY, withCapture(readPolicies(readStored<unknown>(POLICIES_KEY, {})), {
        sessionId: launch.sessionId, rootThreadId: request.threadId, targets: crew.targets, maxConcurrent: crew.maxConcurrent, now: Date.now(),
        turn: {
          permission: permission === "read-only" || permission === "full" ? permission : "ask", systemPrompt: settings.systemPrompt,
          providerSystemPrompts: { openai: settings.codexSystemPrompt, claude: settings.claudeSystemPrompt },
          projectInstructionsEnabled: settings.projectInstructionsEnabled, projectClaudeInstructionsEnabled: settings.projectClaudeInstructionsEnabled,
          reasoningEffort: turn.ultra ? "ultra" : turn.reasoningEffort, serviceTier: settings.serviceTier ?? null, collaborationV2: crew.collaborationV2 === true,
        },
      }));
    }
    return launch;
  }

  /**
   * The crew a parent turn may use: the thread's switch, then the project's or the app's crew;
   * a crew change the user approved for this thread's next turn takes its place.
   */
  #crewFor(threadId: string | null): RootCrew | null {
    if (threadId === null || this.children.isChild(threadId)) return null;
    const own = this.#threadSubagents(threadId);
    if (own?.enabled !== true || own.engine === "native") return null;
    const settings = getAppSettings();
    const scope = this.#crewScope(threadId);
    const readings = this.destinationReadings();
    const ready = (target: ChildAgentTarget) => destinationNotReady(target, readings) === null;
    const fromSettings = scope.crew.targets.filter((target) => target.enabled && ready(target));
    const pending = policyOfRoot(readPolicies(readStored<unknown>(POLICIES_KEY, {})), threadId)?.pendingRecapture;
    const crew = recapturedCrew(pending, { targets: fromSettings, maxConcurrent: crewLimit(scope.maxConcurrent, { enabled: true, targets: fromSettings }) }, ready);
    if (crew.targets.length === 0) return null;
    const links = this.children.childrenOf(threadId);
    const awaitingSignoff = links.some((link) => link.signoff === "required" && link.acceptedAt === undefined);
    return {
      collaborationV2: settings.managedSubagentV2 || awaitingSignoff,
      modelGuidance: guidanceForAgents(settings.subagentModelGuidance),
      targets: crew.targets,
      maxConcurrent: crew.maxConcurrent,
      knownChildren: links.map((link) => link.childThreadId),
      finishedChildren: links.filter((link) => link.finishedAt !== undefined).map((link) => link.childThreadId),
    };
  }

  /** Starts a sub-agent's conversation in its parent's folder with the destination's provider and model. */
  async #startChild(request: Parameters<ConstructorParameters<typeof ChildAgents>[0]["startChild"]>[0]): Promise<ChildStart> {
    const { scope, target } = request;
    const workspacePath = scope.projectPath ?? scope.cwd;
    let threadId: string | null = null;
    let error = "";
    const started = await this.turns.startNewConversation(
      {
        workspacePath, cwd: scope.cwd, projectId: scope.projectId, projectPath: scope.projectPath, provider: target.provider as ThreadProvider, child: true,
        ...(request.managed ? { managedChild: { promptSuffix: CHILD_PROMPT_SUFFIX } } : {}),
        settings: { permission: scope.permission, reasoningEffort: request.reasoningEffort as TurnSettings["reasoningEffort"], ...(target.model ? { model: target.model } : {}) },
      },
      request.prompt,
      {
        deferred: true,
        dispatching: async (id) => {
          threadId = id;
          const record = this.#models.threads.getState().known.get(id);
          if (record) this.#models.threads.rememberThread({ ...record, name: request.title, parentThreadId: request.rootThreadId });
          await request.dispatching(id);
        },
        failed: (text) => (error = text),
      },
    );
    if (!started || threadId === null) return { outcome: "failed", threadId, error: error || "The sub-agent could not be started." };
    const task = this.#models.conversations.task(threadId);
    const confirmed = task?.activeTurnId !== undefined || task?.lastCompletedTurnId !== undefined;
    return confirmed ? { outcome: "started", threadId } : { outcome: "uncertain", threadId, error: "The sub-agent start could not be confirmed." };
  }

  /** A follow-up turn on a managed child's conversation, with the guidance as its message. */
  async #continueChild(childThreadId: string, text: string): Promise<FollowUpStart> {
    const { conversations } = this.#models;
    const before = conversations.task(childThreadId);
    let error = "";
    const started = await this.turns.sendMessage(childThreadId, text, { deferred: true, resolveSkillMentions: false, failed: (sentence) => (error = sentence) });
    if (!started) return { outcome: "failed", error: error || "The follow-up could not start." };
    const task = conversations.task(childThreadId);
    const confirmed = task?.activeTurnId !== undefined || task?.lastCompletedTurnId !== before?.lastCompletedTurnId;
    return confirmed ? { outcome: "started" } : { outcome: "uncertain", error: "The provider did not confirm the follow-up turn." };
  }

  /** How a child's conversation stands, from its task. */
  #childState(childThreadId: string) {
    const task = this.#models.conversations.task(childThreadId);
    const result = [...(task?.messages ?? [])].reverse().find((message) => message.role === "assistant")?.text ?? null;
    const end = task?.lastCompletedTurnStatus;
    return {
      working: isWorking(task?.status),
      ended: end === undefined ? null : end === "completed" ? ("completed" as const) : end === "interrupted" ? ("cancelled" as const) : ("failed" as const),
      result,
      lastTurnId: task?.lastCompletedTurnId ?? null,
    };
  }

  /** Waits until a child or the mailbox changed, or `ms` passed. */
  #childChange(ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.#childWaiters.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.#childWaiters.add(done);
    });
  }

  sendNow = (threadId: string, messageId: string) => deliverClaudeSteerNow(this.#models.conversations, threadId, messageId);

  inlineApprovalId = (threadId: string): string | number | null => inlineApproval(this.#models.conversations.task(threadId)?.approvals ?? [])?.id ?? null;

  answer = async (approval: PendingApproval, answer: unknown): Promise<string | null> => {
    const { conversations } = this.#models;
    const outcome = await respondToApproval(approval, answer, {
      remove: (done) => conversations.resolveApproval(done.threadId, done.id),
      subagentChange: async (change, decided) => this.#decideProposal(change, decided),
      projectRun: async (request, decided) => {
        const decide = this.#projectRuns.get(String(request.id));
        this.#projectRuns.delete(String(request.id));
        conversations.resolveApproval(request.threadId, request.id);
        decide?.(typeof decided === "object" && decided !== null && (decided as { decision?: unknown }).decision === "accept");
      },
    });
    if (outcome.ok) return null;
    // A request the runtime no longer waits for leaves with its view, which cannot say why.
    if (outcome.removed) this.setError(outcome.error);
    return outcome.error;
  };

  readonly #projectRuns = new Map<string, (allowed: boolean) => void>();

  /** Shows an agent's request to start the project's Run command in the thread; true on Allow. */
  #askToRun(threadId: string, recipe: RunRecipe): { decision: Promise<boolean>; withdraw(): void } {
    const id = `project-run-${crypto.randomUUID()}`;
    const withdraw = () => {
      if (this.#projectRuns.delete(id)) this.#models.conversations.resolveApproval(threadId, id);
    };
    const decision = new Promise<boolean>((resolve) => {
      this.#projectRuns.set(id, resolve);
      this.#models.conversations.enqueueApproval({
        id,
        method: PROJECT_RUN_METHOD,
        threadId,
        receivedAt: Date.now(),
        params: {
          title: "Run this project command?",
          reason: "The agent asked to start the project's Run command in the Terminal panel, with network access.",
          command: recipe.setupCommand ? `${recipe.setupCommand}\n${recipe.command}` : recipe.command,
        },
      });
    });
    return { decision, withdraw };
  }

  /** The user's decision on an agent's sub-agent settings proposal. */
  #decideProposal(approval: PendingApproval, answer: unknown): void {
    const { threads } = this.#models;
    const decision = typeof answer === "object" && answer !== null ? (answer as { decision?: unknown }).decision : undefined;
    if (decision !== "accept") {
      this.setStatus(CHANGE_DECLINED);
      return;
    }
    const proposed = proposalOf(approval);
    const project = proposed && threads.getState().projects.find((entry) => entry.id === proposed.projectId);
    if (!proposed || !project) throw "The project this proposal was made for is no longer saved.";
    threads.replaceProjects(threads.getState().projects.map((entry) => (entry.id === project.id ? { ...entry, overrides: withApprovedProposal(entry.overrides, proposed.proposal) } : entry)));
    // The thread's running turn keeps its crew; the approved one waits for its next turn.
    if (proposed.proposal.targets !== undefined || proposed.proposal.maxConcurrent !== undefined) {
      writeStoredValue(POLICIES_KEY, withApprovedChange(readPolicies(readStored<unknown>(POLICIES_KEY, {})), approval.threadId, proposed.proposal, Date.now()));
    }
    if (proposed.proposal.enabled !== undefined) {
      const stored = readStored<Record<string, Record<string, unknown>>>("zelk.threadSubagentSettings", {});
      const current = typeof stored === "object" && stored !== null ? stored : {};
      const previous = current[approval.threadId] ?? {};
      writeStoredValue("zelk.threadSubagentSettings", { ...current, [approval.threadId]: { ...previous, enabled: proposed.proposal.enabled, engine: "tavrin" } });
    }
    this.setStatus(`${SETTINGS_UPDATED}. ${SETTINGS_UPDATED_DETAIL}`);
  }

  /**
   * Answers the questions an agent asked under a message: into the request that still waits
   * for them, else as the thread's next message (a steer while it works). A secret answer
   * whose request is gone is never sent as text.
   */
  answerQuestions = async (threadId: string, text: string, reply: QuestionReply): Promise<boolean> => {
    const { conversations, threads } = this.#models;
    const route = questionReplyRoute(conversations.task(threadId)?.approvals ?? [], reply);
    if (route.kind === "request") {
      const outcome = await respondToApproval(route.approval, route.answer, { remove: (done) => conversations.resolveApproval(done.threadId, done.id) });
      if (!outcome.ok) this.setError(outcome.error);
      return outcome.ok;
    }
    if (route.kind === "expired") {
      this.setError(PRIVATE_QUESTION_EXPIRED);
      return false;
    }
    if (threads.getState().openThreadId !== threadId) {
      this.setError("Open the conversation that asked these questions before answering.");
      return false;
    }
    // An answer is sent as it stands: a skill named in it is not invoked.
    const plain = { resolveSkillMentions: false };
    return this.canSteer(threadId) ? this.steer(threadId, text, [], plain) : this.send(threadId, text, [], plain);
  };

  startNew = async (provider: string, text: string, draftKey?: string, attachments: readonly Attachment[] = [], workspacePath?: string, options: MessageOptions = {}): Promise<boolean> => {
    const workspace = workspacePath === undefined ? this.#models.threads.selectedWorkspace() : this.#workspaceAt(workspacePath);
    if (!workspace) return false;
    const chosen = provider.toLowerCase() as ThreadProvider;
    if (!STARTED_HERE.has(chosen)) return this.#refuseProvider(provider);
    // One first prompt per workspace at a time.
    if (this.#starting.has(workspace.path)) return false;
    this.#setWorkspaceError(workspace.path, null);
    this.#starting.add(workspace.path);
    if (draftKey !== undefined) this.#startingDrafts.set(workspace.path, draftKey);
    try {
      await this.#providerChecked(chosen);
      const project = workspace.isChat ? null : this.#projectOf(workspace.path);
      const isolated = project !== null && this.#isolated.has(workspace.path);
      const draft = { workspacePath: workspace.path, projectId: project?.id ?? null, projectPath: project?.path ?? null, provider: chosen, isolated };
      // The controller reads the new conversation's settings before its first wait.
      let started: Promise<boolean>;
      this.#preparing = workspace;
      try {
        started = this.turns.startNewConversation(draft, text, { attachments: [...attachments], ...(options.skillInvocationText !== undefined ? { skillInvocationText: options.skillInvocationText } : {}) });
      } finally {
        this.#preparing = null;
      }
      const handled = await started;
      if (handled) this.#settleHandoff(workspace.path, chosen, this.#models.threads.getState().openThreadId);
      // The choice belongs to the conversation it started.
      if (handled && isolated) this.setIsolatedDraft(workspace.path, false);
      return handled;
    } finally {
      this.#starting.delete(workspace.path);
      if (draftKey !== undefined) {
        // The composer puts a refused text back into the draft right after this answer; the
        // draft stays in use until then, so an emptied saved draft is not dropped meanwhile.
        setTimeout(() => {
          if (this.#startingDrafts.get(workspace.path) !== draftKey || this.#starting.has(workspace.path)) return;
          this.#startingDrafts.delete(workspace.path);
          this.#firstPrompts = [...this.#firstPrompts];
          this.#publishFirstPrompts();
        }, 0);
      }
    }
  };

  stopNew = (workspacePath: string): void => {
    for (const prompt of this.#firstPrompts) if (prompt.threadId !== undefined && samePath(prompt.workspacePath, workspacePath)) this.checkpoints.stopRequested(prompt.threadId);
    void this.turns.stopFirstPrompt(workspacePath).catch(() => undefined);
  };

  /** Providers whose turns do not start from this window stop at their readiness check. */
  #refuseProvider(provider: string): false {
    const name = provider.toLowerCase() as ThreadProvider & Provider;
    const refusal = readinessRefusal(name, this.readiness());
    this.setError(refusal?.error ?? "This provider's conversations cannot start from this window yet.");
    if (refusal?.opens) this.#openPane(refusal.opens);
    return false;
  }
}
