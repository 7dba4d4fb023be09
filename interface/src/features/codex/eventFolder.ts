// Folds what the Codex app server sends (notifications, server requests and its standard-error
// lines) into the conversation store: items, streamed text and reasoning, turns, thread status,
// diffs, token usage, approvals, warnings, account changes and terminal output.
import { agentQuestionRecords, type QuestionRecorder } from "../chat/agentQuestions";
import type { ConversationStore } from "../chat/conversationStore";
import { isActiveStatusWord, normalizeStatusWord } from "../chat/statusWords";
import { isWorking, type AgentQuestion, type AgentRecord, type ThreadActivity, type ThreadMessage, type ThreadStatus, type ThreadTask, type TurnEnd } from "../chat/types";
import {
  assistantMessageFrom,
  collabActivityFrom,
  collabChildren,
  commandActivityFrom,
  compactionActivity,
  fileChangeActivityFrom,
  isIncompleteStatus,
  list,
  obj,
  reasoningActivity,
  reasoningTextOf,
  str,
  subAgentActivityFrom,
  userMessageFrom,
  webSearchActivityFrom,
} from "./historyConverter";
import type { CodexProvider } from "./client";
import type { RelayedEvent } from "./eventGate";
import { TerminalDecoders } from "./terminalDecoders";

type Json = Record<string, unknown>;

export interface CodexFolderHooks {
  bindingFor(threadId: string): string | undefined;
  providerFor(threadId: string): CodexProvider | null;
  respond(id: string | number, result: unknown): Promise<void>;
  audit?(kind: string, payload: unknown, threadId?: string): void;
  onStatus?(threadId: string, text: string): void;
  onError?(threadId: string, text: string): void;
  onAuthRequired?(): void;
  onAuthSuspected?(): void;
  onAccountUpdated?(): void;
  onLoginFailed?(message: string): void;
  onApprovalRequested?(threadId: string): void;
  onTurnCompleted?(threadId: string, turn: { id: string; status: string }): void;
  onTerminalOutput?(text: string, processId: string | null): void;
  onRateLimits?(limits: unknown): void;
  onProviderToolCompatibilityError?(threadId: string): void;
  /** An OpenRouter charge the relay reported, each id once; the usage ledger counts it. */
  onOpenRouterCharge?(charge: { id: string; cost: number }, threadId: string): void;
  /** The service tier the server reported for a thread's turn. */
  onServiceTier?(threadId: string, serviceTier: string): void;
  /**
   * Every creation or change of a native sub-agent's record in its parent thread passes here
   * first; false refuses it, and the child is left out of that report.
   */
  onNativeAgentDiscovered?(parentId: string, childId: string, record: AgentRecord): boolean | void;
}

export const RUNTIME_THREAD = "runtime";
const CHARGE_MEMORY = 1_000;

const AUTH_SUSPECT =
  /\b401\b|unauthori[sz]ed|refresh_token_(?:reused|expired|invalidated)|\b(?:tokens?|auth|authentication|sign[- ]?in|login)\b.*\b(?:expired|invalid|revoked|required)\b|\b(?:sign|log) in again\b/i;

/** A standard-error line that reads like a failed sign-in. */
export const looksLikeAuthFailure = (line: string): boolean => AUTH_SUSPECT.test(line);

const METADATA_FALLBACK = /model metadata for\s*\S.*?\s*not found\.?\s*defaulting to fallback metadata/i;
const TEXT_KEYS = ["message", "error", "summary", "detail", "details", "reason"];

/** The first non-empty text under the warning keys, searched into nested records. */
function warningTextOf(value: unknown, depth = 0): string {
  if (typeof value === "string") return value.trim();
  if (depth > 4 || typeof value !== "object" || value === null || Array.isArray(value)) return "";
  const record = value as Json;
  for (const key of TEXT_KEYS) {
    const text = warningTextOf(record[key], depth + 1);
    if (text !== "") return text;
  }
  return "";
}

export interface WarningReading {
  /** Not shown: the model-metadata fallback notice. */
  suppressed: boolean;
  /** The selected model refused a connected-app tool. */
  toolIncompatible: boolean;
  title: string;
  detail: string;
}

/** What a warning or error notification shows. */
export function readWarning(method: string, params: unknown): WarningReading {
  let text = warningTextOf(params);
  if (text === "") {
    try {
      text = JSON.stringify(params) ?? "";
    } catch {
      text = "";
    }
    if (text === "") text = "Runtime error";
  }
  const suppressed = method !== "error" && METADATA_FALLBACK.test(text);
  const toolIncompatible = method === "error" && text.includes("INVALID_ARGUMENT") && ["function_declarations", "required[", "tool"].some((word) => text.includes(word));
  const title = toolIncompatible ? "The selected model rejected an incompatible connected-app tool." : text || (method === "error" ? "Runtime error" : "Runtime warning");
  const fields = obj(params);
  const details = str(fields.details).trim() || str(obj(fields.error).additionalDetails).trim();
  return { suppressed, toolIncompatible, title, detail: details || (title !== text ? text : "") };
}

const isApprovalRequest = (method: string) =>
  method.includes("requestApproval") || method.endsWith("Approval") || method === "item/tool/requestUserInput" || method === "mcpServer/elicitation/request";

const isRequestId = (id: unknown): id is string | number => typeof id === "string" || (typeof id === "number" && Number.isFinite(id));

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** Sub-agent calls that give a child new work. */
const ACTIVATING_TOOLS = new Set(["sendInput", "resumeAgent", "followupTask"]);
/** Sub-agent calls that stop a child. */
const CLOSING_TOOLS = new Set(["closeAgent", "interruptAgent"]);
/** Sub-agent calls that report how children stand. */
const WAITING_TOOLS = new Set(["wait", "listAgents"]);
/** Waits whose end was never seen are forgotten beyond this many. */
const WAIT_MEMORY = 200;

/** A record's fields cleared when a child is given new work; its model stays. */
const CLEARED_WORK = { task: undefined, requestedModel: undefined, progress: undefined, result: undefined } as const;
/** A record's fields cleared when a settled child starts a turn nobody reported asking for. */
const CLEARED_TURN = { ...CLEARED_WORK, model: undefined, modelSource: undefined } as const;

const isFinishedClass = (word: unknown) => {
  const normalized = normalizeStatusWord(word);
  return normalized === "completed" || normalized === "cancelled" || normalized === "failed";
};

/** The questions of a non-blocking request as the message carries them: option labels only. */
function requestQuestions(params: Json): AgentQuestion[] {
  return list(params.questions).map(obj).map((question, index) => {
    const entry: AgentQuestion = { id: str(question.id) || String(index), title: str(question.question) };
    if (question.isSecret === true) entry.secret = true;
    entry.options = list(question.options).map((option) => (typeof option === "string" ? option : str(obj(option).label))).filter((label) => label !== "");
    return entry;
  });
}

export class CodexEventFolder {
  #store: ConversationStore;
  #hooks: CodexFolderHooks;
  #uuid: () => string;
  #now: () => number;
  #decoders = new TerminalDecoders();
  #charges = new Set<string>();
  #questions: QuestionRecorder;
  /** Per running wait or list call (parent and item), each child's activation when it started. */
  #waits = new Map<string, Map<string, string | undefined>>();

  constructor(store: ConversationStore, hooks: CodexFolderHooks, options: { uuid?: () => string; now?: () => number; questions?: QuestionRecorder } = {}) {
    this.#store = store;
    this.#hooks = hooks;
    this.#uuid = options.uuid ?? (() => crypto.randomUUID());
    this.#now = options.now ?? Date.now;
    this.#questions = options.questions ?? agentQuestionRecords();
  }

  /** Folds one relayed message or standard-error line. */
  fold(event: RelayedEvent): void {
    const record = obj(event);
    if (record.stream === "stderr") return this.#standardError(str(record.line));
    const method = str(record.method);
    if (method === "") return;
    const params = obj(record.params);
    const threadId = str(params.threadId) || RUNTIME_THREAD;
    if (isRequestId(record.id)) return this.#request(record.id, method, params, threadId);
    if (record.id !== undefined && record.id !== null) return;
    this.#notification(method, params, threadId, record.params);
  }

  #standardError(line: string): void {
    if (looksLikeAuthFailure(line)) this.#hooks.onAuthSuspected?.();
    else if (/error/i.test(line)) this.#hooks.onStatus?.(RUNTIME_THREAD, "Runtime issue");
  }

  #respond(id: string | number, method: string, result: unknown): void {
    let answer: Promise<void>;
    try {
      answer = this.#hooks.respond(id, result);
    } catch (error) {
      answer = Promise.reject(error);
    }
    void Promise.resolve(answer).catch((error: unknown) => this.#hooks.audit?.("rpc.respondFailed", { method, error: errorText(error) }));
  }

  // ----- server requests -----

  #request(id: string | number, method: string, params: Json, threadId: string): void {
    if (method === "currentTime/read") return this.#respond(id, method, { currentTimeAt: Math.floor(this.#now() / 1000) });
    if (isApprovalRequest(method)) {
      this.#ensure(threadId);
      this.#store.enqueueApproval({ id, method, params, threadId, receivedAt: this.#now() });
      // The request's own fields (commands, paths) stay out of the audit log.
      const field = (key: string) => (typeof params[key] === "string" ? params[key] : null);
      this.#hooks.audit?.("approval.requested", { method, threadId: field("threadId"), turnId: field("turnId"), itemId: field("itemId") }, threadId);
      const nonBlocking = method === "item/tool/requestUserInput" && params.isBlocking === false;
      if (!nonBlocking) this.#hooks.onApprovalRequested?.(threadId);
      else if (list(params.questions).length > 0) this.#questionMessage(id, params, threadId);
      return;
    }
    // Answered at once, so the server never waits; every request that needs an answer has
    // required members, so an empty one is refused there rather than read as consent.
    this.#respond(id, method, {});
    this.#hooks.audit?.("rpc.unhandledRequest", { method }, threadId);
    this.#store.upsertActivity(threadId, {
      id: `unhandled-request-${id}`,
      kind: "warning",
      title: "Unsupported runtime request",
      detail: `The Codex runtime sent a \`${method}\` request this version of Tavrin Zedi does not support. It was answered with an empty response; updating Tavrin Zedi may be required.`,
      status: "failed",
      ...(str(params.turnId) !== "" ? { turnId: str(params.turnId) } : {}),
    });
  }

  /**
   * Questions the agent asked without waiting show under a message of their own, recorded so
   * that they survive a reload (the runtime's history does not hold them).
   */
  #questionMessage(id: string | number, params: Json, threadId: string): void {
    const turnId = str(params.turnId);
    const itemId = str(params.itemId);
    const message: ThreadMessage = {
      id: `question-request-${JSON.stringify([turnId, itemId, id])}`,
      role: "assistant",
      text: "",
      questions: requestQuestions(params),
      questionRequestId: id,
      questionRequestItemId: itemId,
    };
    if (turnId !== "") message.turnId = turnId;
    try {
      this.#questions.record(threadId, message);
    } catch (error) {
      this.#hooks.audit?.("agentQuestions.recordFailed", { error: errorText(error) }, threadId);
    }
    this.#store.completeMessage(threadId, message);
  }

  // ----- notifications -----

  #notification(method: string, params: Json, threadId: string, rawParams: unknown): void {
    switch (method) {
      case "tavrin/openrouterCharge": return this.#charge(params, threadId);
      case "thread/started": {
        const thread = obj(params.thread);
        if (str(thread.id) !== "" && str(thread.model) !== "") this.#updateChildRecords(str(thread.id), undefined, { model: str(thread.model), modelSource: "configured" });
        return;
      }
      case "thread/settings/updated": {
        const model = str(obj(params.threadSettings).model);
        if (threadId !== RUNTIME_THREAD && model !== "") this.#updateChildRecords(threadId, undefined, { model, modelSource: "configured" });
        return;
      }
      case "serverRequest/resolved": return this.#resolved(params, threadId);
      case "item/agentMessage/delta":
        this.#ensure(threadId);
        return this.#store.queueAssistantDelta(threadId, str(params.itemId), str(params.delta), str(params.turnId) || undefined);
      case "item/reasoning/summaryTextDelta":
      case "item/reasoning/textDelta":
        this.#ensure(threadId);
        return this.#store.queueReasoningDelta(threadId, str(params.itemId), str(params.delta), method.endsWith("summaryTextDelta") ? "summary" : "content", str(params.turnId) || undefined);
      case "item/started": return this.#item(threadId, str(params.turnId), obj(params.item), "started");
      case "item/completed": return this.#item(threadId, str(params.turnId), obj(params.item), "completed");
      case "turn/diff/updated":
        return this.#store.setDiff(threadId, { text: str(params.diff), source: "runtime", baseline: "the tracked remote branch", untrackedPaths: [] });
      case "thread/tokenUsage/updated": return this.#tokenUsage(threadId, params);
      case "command/exec/outputDelta": return this.#terminalOutput(threadId, params);
      case "account/rateLimits/updated": return this.#hooks.onRateLimits?.(params.rateLimits ?? rawParams);
      case "turn/started": return this.#turnStarted(threadId, obj(params.turn));
      case "turn/completed": return this.#turnCompleted(threadId, obj(params.turn));
      case "thread/status/changed": return this.#threadStatus(threadId, obj(params.status));
      case "error":
      case "warning":
      case "guardianWarning":
      case "configWarning":
        return this.#warning(method, threadId, params, rawParams);
      case "account/updated":
        if (params.authMode === null || params.authMode === undefined) this.#hooks.onAuthRequired?.();
        else this.#hooks.onAccountUpdated?.();
        return;
      case "account/login/completed":
        if (params.success === false) this.#hooks.onLoginFailed?.(str(params.error) || "Sign in did not complete");
        else this.#hooks.onAccountUpdated?.();
        return;
      default:
        return;
    }
  }

  #ensure(threadId: string): void {
    this.#store.ensureTask(threadId, this.#hooks.bindingFor(threadId));
  }

  #charge(params: Json, threadId: string): void {
    const id = params.id;
    const cost = params.cost;
    if (typeof id !== "string" || id === "" || id.length > 240) return;
    if (typeof cost !== "number" || !Number.isFinite(cost) || cost < 0) return;
    if (this.#charges.has(id)) return;
    this.#charges.add(id);
    while (this.#charges.size > CHARGE_MEMORY) this.#charges.delete(this.#charges.values().next().value as string);
    this.#hooks.onOpenRouterCharge?.({ id, cost }, threadId);
  }

  #resolved(params: Json, threadId: string): void {
    const id = params.requestId;
    if (!isRequestId(id)) return;
    const holds = (candidate: string) => this.#store.task(candidate)?.approvals.some((approval) => approval.id === id) ?? false;
    if (holds(threadId)) return this.#store.resolveApproval(threadId, id);
    // A request filed under another thread (or the runtime) is found by its id.
    for (const candidate of this.#store.getState().tasks.keys()) if (holds(candidate)) this.#store.resolveApproval(candidate, id);
  }

  #tokenUsage(threadId: string, params: Json): void {
    const usage = obj(params.tokenUsage);
    if (usage.total === undefined || usage.total === null) return;
    const total = obj(usage.total);
    const last = obj(usage.last);
    const count = (value: unknown) => (typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null);
    const number = (value: unknown) => count(value) ?? 0;
    const tier = str(total.serviceTier);
    const record: Json = {
      totalTokens: number(total.totalTokens),
      inputTokens: number(total.inputTokens),
      cachedInputTokens: number(total.cachedInputTokens),
      cacheWriteInputTokens: number(total.cacheWriteInputTokens),
      outputTokens: number(total.outputTokens),
      reasoningOutputTokens: number(total.reasoningOutputTokens),
      cacheReadReported: count(total.cachedInputTokens) !== null,
      cacheWriteReported: count(total.cacheWriteInputTokens) !== null,
      serviceTier: tier || null,
      serviceTierSource: tier ? "reported" : "unknown",
      tokenAvailability: count(total.inputTokens) !== null && count(total.outputTokens) !== null ? "reported" : "partial",
    };
    const task = this.#store.task(threadId);
    const turnId = str(params.turnId);
    const current = task?.activeTurnId ?? task?.lastCompletedTurnId;
    const previous = obj(task?.usage).context;
    if (turnId === "" || current === undefined || turnId === current || previous === undefined) {
      const window = count(usage.modelContextWindow);
      record.context = {
        contextTokens: number(last.totalTokens),
        contextInputTokens: number(last.inputTokens),
        contextOutputTokens: number(last.outputTokens),
        contextCachedInputTokens: number(last.cachedInputTokens),
        contextReasoningOutputTokens: number(last.reasoningOutputTokens),
        contextWindow: window,
      };
    } else {
      // A reading of another turn leaves the context of the turn on screen.
      record.context = previous;
    }
    this.#store.setUsage(threadId, record, turnId || undefined);
  }

  #terminalOutput(threadId: string, params: Json): void {
    const processId = str(params.processId);
    const text = this.#decoders.decode(processId !== "" ? `process:${processId}` : `thread:${threadId}`, str(params.deltaBase64));
    if (text !== "") this.#hooks.onTerminalOutput?.(text, processId !== "" ? processId : null);
  }

  // ----- turns -----

  #isCodexChild(threadId: string): boolean {
    for (const task of this.#store.getState().tasks.values()) {
      if (task.threadId !== threadId && task.agents.some((agent) => agent.id === threadId && agent.runtime === "codex")) return true;
    }
    return false;
  }

  #turnStarted(threadId: string, turn: Json): void {
    const turnId = str(turn.id);
    const task = this.#store.task(threadId);
    // A sub-agent thread never reopens a turn it already finished.
    if (turnId !== "" && task && task.lastCompletedTurnId === turnId && this.#isCodexChild(threadId)) return;
    this.#ensure(threadId);
    if (str(turn.serviceTier) !== "") this.#hooks.onServiceTier?.(threadId, str(turn.serviceTier));
    if (!this.#store.setActiveTurn(threadId, turnId || undefined)) return;
    this.#store.setTaskStatus(threadId, "running");
    this.#childTurnStarted(threadId, turnId);
    this.#hooks.audit?.("turn.started", { turnId }, threadId);
    this.#hooks.onStatus?.(threadId, "Working");
  }

  #turnCompleted(threadId: string, turn: Json): void {
    const turnId = str(turn.id);
    const task = this.#store.task(threadId);
    if (turnId === "" && task?.pendingNativeActivationId !== undefined) return;
    if (str(turn.serviceTier) !== "") this.#hooks.onServiceTier?.(threadId, str(turn.serviceTier));
    const status = str(turn.status);
    const end: TurnEnd = status === "interrupted" ? "interrupted" : status === "failed" ? "error" : "completed";
    // Reasoning still waiting for the next frame belongs to this turn.
    this.#store.flushDeltas();
    if (!this.#store.completeTurn(threadId, turnId || undefined, end)) return;
    this.#hooks.audit?.("turn.completed", { turnId, status: end }, threadId);
    this.#hooks.onTurnCompleted?.(threadId, { id: turnId, status });
    this.#hooks.onStatus?.(threadId, end === "interrupted" ? "Stopped" : end === "error" ? "Task failed" : "Ready");
  }

  #threadStatus(threadId: string, status: Json): void {
    const type = str(status.type);
    const next: ThreadStatus | null = type === "active" ? "running" : type === "systemError" ? "error" : type === "idle" ? "idle" : null;
    if (next === null) return;
    const task = this.#store.task(threadId);
    if (next === "idle" && task?.pendingNativeActivationId !== undefined) return;
    if (next === "error" && task && isWorking(task.status)) {
      this.#store.flushDeltas();
      this.#store.completeTurn(threadId, task.activeTurnId, "error");
      return;
    }
    this.#store.setTaskStatus(threadId, next);
  }

  // ----- warnings -----

  #warning(method: string, threadId: string, params: Json, rawParams: unknown): void {
    const reading = readWarning(method, rawParams);
    if (reading.suppressed) {
      this.#hooks.audit?.("runtime.warning.suppressed", { method, message: warningTextOf(rawParams) }, threadId);
      return;
    }
    if (reading.toolIncompatible) this.#hooks.onProviderToolCompatibilityError?.(threadId);
    // Warnings often come in bursts (several configuration warnings at start): each keeps its own row.
    const base = `${method}-${this.#now()}`;
    const taken = new Set(this.#store.task(threadId)?.activities.map((activity) => activity.id) ?? []);
    let id = base;
    for (let n = 2; taken.has(id); n += 1) id = `${base}-${n}`;
    const activity: ThreadActivity = { id, kind: "warning", title: reading.title, status: method === "error" ? "failed" : "completed" };
    if (reading.detail !== "") activity.detail = reading.detail;
    if (str(params.turnId) !== "") activity.turnId = str(params.turnId);
    this.#store.upsertActivity(threadId, activity);
  }

  // ----- items -----

  #item(threadId: string, turnId: string, item: Json, phase: "started" | "completed"): void {
    this.#ensure(threadId);
    const type = str(item.type);
    const id = str(item.id) || (type === "contextCompaction" ? "" : this.#uuid());
    switch (type) {
      case "contextCompaction": return this.#compaction(threadId, turnId, item, phase);
      case "userMessage": return this.#store.completeMessage(threadId, userMessageFrom(item, id, turnId));
      case "agentMessage":
      case "plan": {
        const message = assistantMessageFrom(item, id, turnId);
        if (phase === "started") return this.#store.startAssistantMessage(threadId, { ...message, role: "assistant" });
        this.#store.completeMessage(threadId, message);
        if (message.text.trim() !== "") this.#updateChildRecords(threadId, turnId, message.phase === "final" ? { progress: message.text, result: message.text } : { progress: message.text });
        return;
      }
      case "commandExecution": {
        const activity = commandActivityFrom(item, id, turnId);
        this.#store.upsertActivity(threadId, activity);
        if (activity.title !== "Run command") {
          const output = str(item.aggregatedOutput);
          this.#updateChildRecords(threadId, turnId, { progress: phase === "completed" && output !== "" ? `${activity.title}\n${output}` : activity.title });
        }
        return;
      }
      case "fileChange": return this.#store.upsertActivity(threadId, fileChangeActivityFrom(item, id, turnId));
      case "webSearch": return this.#store.upsertActivity(threadId, webSearchActivityFrom(item, id, turnId, phase === "started" ? "inProgress" : "completed"));
      case "reasoning": return this.#reasoning(threadId, turnId, item, id, phase);
      case "collabAgentToolCall": return this.#collabCall(threadId, turnId, item, id, phase);
      case "subAgentActivity": return this.#subAgentNotice(threadId, turnId, item, id);
      default:
        return;
    }
  }

  #compaction(threadId: string, turnId: string, item: Json, phase: "started" | "completed"): void {
    if (this.#hooks.providerFor(threadId) !== "openai") return;
    this.#store.flushDeltas();
    const id = str(item.id) || `context-compaction-${turnId || "pending"}`;
    const stored = this.#store.task(threadId)?.activities.find((activity) => activity.id === id);
    if (phase === "started" && stored && stored.status !== "inProgress") return;
    const itemStatus = str(item.status);
    const status = isIncompleteStatus(itemStatus) ? "failed" : itemStatus === "completed" || phase === "completed" ? "completed" : "inProgress";
    this.#store.upsertActivity(threadId, compactionActivity(id, turnId, status));
  }

  #reasoning(threadId: string, turnId: string, item: Json, id: string, phase: "started" | "completed"): void {
    const { content, summary } = reasoningTextOf(item);
    const stored = this.#store.task(threadId)?.activities.find((activity) => activity.id === id);
    const finished = stored !== undefined && stored.status !== undefined && stored.status !== "inProgress";
    if (phase === "started" && finished) return;
    const detail = [content, stored?.detail ?? "", summary].find((text) => text.trim() !== "");
    if (detail !== undefined) this.#store.upsertActivity(threadId, reasoningActivity(id, turnId, detail, phase === "started" ? "inProgress" : "completed"));
    if (phase === "started" && !stored) {
      this.#store.queueReasoningDelta(threadId, id, summary, "summary", turnId || undefined);
      this.#store.queueReasoningDelta(threadId, id, content, "content", turnId || undefined);
      this.#store.flushDeltas();
    }
  }

  // ----- sub-agents -----
  // A native sub-agent is another thread of the same server. Its record lives in the parent
  // thread; its own conversation is an ordinary thread folded like any other.

  #parentsOf(childId: string): ThreadTask[] {
    return [...this.#store.getState().tasks.values()].filter((task) => task.threadId !== childId && task.agents.some((agent) => agent.id === childId && agent.runtime === "codex"));
  }

  /** Stores a record in its parent unless the shell refuses it; answers whether it was stored. */
  #putAgent(parentId: string, record: AgentRecord): boolean {
    if (this.#hooks.onNativeAgentDiscovered?.(parentId, record.id, record) === false) return false;
    this.#store.upsertAgent(parentId, record);
    return true;
  }

  /**
   * How a child stands: as its own thread says while that works or has ended; otherwise a
   * stopped record stays stopped, a finished one is not reopened by a report that it is busy,
   * and the report decides.
   */
  #childStatus(childStatus: ThreadStatus | undefined, existing: AgentRecord | undefined, reported: string): string {
    switch (childStatus) {
      case "starting": return "starting";
      case "running": return "inProgress";
      case "completed": return "completed";
      case "error": return "failed";
      case "interrupted": return "interrupted";
      default: break;
    }
    if (existing) {
      const held = normalizeStatusWord(existing.status);
      if (held === "cancelled") return existing.status;
      if ((held === "completed" || held === "failed") && isActiveStatusWord(reported)) return existing.status;
    }
    return reported;
  }

  /** Whether a report on this item comes before the child's current activation in the parent's timeline. */
  #beforeActivation(parent: ThreadTask | undefined, itemId: string, activationId: string | undefined): boolean {
    if (!parent || activationId === undefined || activationId === itemId) return false;
    const activation = parent.activities.find((activity) => activity.id === activationId);
    const report = parent.activities.find((activity) => activity.id === itemId);
    return activation?.timelineOrder !== undefined && report?.timelineOrder !== undefined && report.timelineOrder < activation.timelineOrder;
  }

  #collabCall(threadId: string, turnId: string, item: Json, id: string, phase: "started" | "completed"): void {
    const parent = this.#store.task(threadId);
    const current = turnId !== "" && parent?.activeTurnId === turnId;
    const tool = str(item.tool);
    const states = obj(item.agentsStates);
    const listed = parent?.activities.find((activity) => activity.id === id)?.agent?.threadIds ?? [];
    const waitKey = JSON.stringify([threadId, id]);
    if (WAITING_TOOLS.has(tool) && phase === "started" && current && !this.#waits.has(waitKey)) {
      this.#waits.set(waitKey, new Map((parent?.agents ?? []).map((agent) => [agent.id, agent.activationId])));
      while (this.#waits.size > WAIT_MEMORY) this.#waits.delete(this.#waits.keys().next().value as string);
    }
    const noted = phase === "completed" ? this.#waits.get(waitKey) : undefined;
    if (phase === "completed") this.#waits.delete(waitKey);

    const accepted: string[] = [];
    const activationIds: Record<string, string> = {};
    for (const child of collabChildren(item, threadId)) {
      const state = states[child];
      const reported = typeof state === "string" ? state : str(obj(state).status) || undefined;
      if (noted && reported !== undefined) this.#closeWaitedChild(threadId, child, noted.get(child), reported);
      const record = this.#collabChild(threadId, turnId, item, id, child, { current, listed: listed.includes(child), reported, state: obj(state) });
      if (!record) continue;
      accepted.push(child);
      if (record.activationId !== undefined) activationIds[child] = record.activationId;
    }
    // A call naming children shows only with the ones the application accepted.
    if (accepted.length === 0 && collabChildren(item).length > 0) return;
    this.#store.upsertActivity(threadId, collabActivityFrom(item, id, turnId, accepted, activationIds));
  }

  /**
   * A wait that saw a child finish ends the child's turn when the child still waits for the
   * activation the wait began with and no turn of it ever started.
   */
  #closeWaitedChild(parentId: string, childId: string, noted: string | undefined, reported: string): void {
    if (noted === undefined || !isFinishedClass(reported)) return;
    const record = this.#store.task(parentId)?.agents.find((agent) => agent.id === childId);
    const child = this.#store.task(childId);
    if (record?.activationId !== noted || child?.pendingNativeActivationId !== noted || child.activeTurnId !== undefined) return;
    const normalized = normalizeStatusWord(reported);
    const end: TurnEnd = normalized === "failed" ? "error" : normalized === "cancelled" ? "interrupted" : "completed";
    this.#store.flushDeltas();
    if (!this.#store.completeTurn(childId, undefined, end)) return;
    this.#hooks.onTurnCompleted?.(childId, { id: "", status: end === "error" ? "failed" : end });
  }

  /** One child named by a sub-agent call: its record, and a new activation when the call gives it work. */
  #collabChild(
    parentId: string,
    turnId: string,
    item: Json,
    itemId: string,
    childId: string,
    report: { current: boolean; listed: boolean; reported: string | undefined; state: Json },
  ): AgentRecord | null {
    const parent = this.#store.task(parentId);
    const existing = parent?.agents.find((agent) => agent.id === childId);
    const child = this.#store.task(childId);
    const tool = str(item.tool);
    const prompt = str(item.prompt);
    const now = this.#now();
    const stale = !report.current || this.#beforeActivation(parent, itemId, existing?.activationId);
    let record: AgentRecord = existing ? { ...existing } : { id: childId, prompt: prompt || "Delegated task", provider: "openai", runtime: "codex", status: "unknown", createdAt: now };
    if (!existing && !stale && prompt !== "") record.task = prompt;

    let childStatus = child?.status;
    let activate: ThreadStatus | null = null;
    if (report.current && ACTIVATING_TOOLS.has(tool) && !report.listed && (report.reported === undefined || isActiveStatusWord(report.reported))) {
      record = { ...record, ...CLEARED_WORK, prompt: prompt || "Task not reported", activationId: itemId, activatedAt: now };
      if (prompt !== "") record.task = prompt;
      if (str(item.model) !== "") record.requestedModel = str(item.model);
      const worksOnItsOwn = child !== undefined && isWorking(child.status) && child.pendingNativeActivationId === undefined;
      if (!worksOnItsOwn) {
        activate = report.reported !== undefined ? "running" : "starting";
        childStatus = activate;
      }
    } else if (tool === "spawnAgent") {
      record.compactionInheritedFromParent = true;
      if (report.current) {
        if (!existing) {
          record.activationId = itemId;
          record.activatedAt = now;
        } else if (existing.lifecycleTurnId === turnId && existing.activationId !== undefined && existing.activationId !== itemId) {
          // The notice of this turn named the child first; the spawn call is its activation.
          record.activationAliasId = existing.activationId;
          record.activationId = itemId;
        }
      }
      if (!stale && existing && prompt !== "" && existing.prompt === "Delegated task") record = { ...record, prompt, task: prompt };
      if (!stale && str(item.model) !== "") record.requestedModel = str(item.model);
    }

    if (!stale) {
      if (turnId !== "") record.rootTurnId = turnId;
      const message = str(report.state.message);
      if (message.trim() !== "") {
        record.progress = message;
        if (report.reported !== undefined && !isActiveStatusWord(report.reported)) record.result = message;
      }
      if (str(report.state.model) !== "") record = { ...record, model: str(report.state.model), modelSource: "execution" };
    }
    const fallback = CLOSING_TOOLS.has(tool) && str(item.status) === "completed" ? "interrupted" : tool === "spawnAgent" ? "starting" : "unknown";
    record.status = this.#childStatus(childStatus, existing, report.reported ?? fallback);

    if (this.#hooks.onNativeAgentDiscovered?.(parentId, childId, record) === false) return null;
    this.#store.ensureTask(childId, this.#hooks.bindingFor(parentId));
    if (activate) {
      this.#store.beginNativeActivation(childId, itemId);
      this.#store.setTaskStatus(childId, activate);
    }
    this.#store.upsertAgent(parentId, record);
    return record;
  }

  /** A sub-agent's lifecycle notice in its parent. */
  #subAgentNotice(parentId: string, turnId: string, item: Json, id: string): void {
    const childId = str(item.agentThreadId);
    if (childId === parentId) return;
    const activity = subAgentActivityFrom(item, id, turnId);
    if (childId === "") return this.#store.upsertActivity(parentId, activity);
    const parent = this.#store.task(parentId);
    const current = turnId !== "" && parent?.activeTurnId === turnId;
    const existing = parent?.agents.find((agent) => agent.id === childId);
    const kind = str(item.kind);
    const record: AgentRecord = existing
      ? { ...existing }
      : { id: childId, prompt: "Delegated task", provider: "openai", runtime: "codex", status: "unknown", createdAt: this.#now(), activationId: id };
    if (!existing) {
      if (kind === "started" && current) record.lifecycleTurnId = turnId;
      if (str(item.agentPath) !== "") record.path = str(item.agentPath);
      const model = str(item.agentModel) || str(item.model);
      if (model !== "") record.model = model;
    }
    if (current) record.rootTurnId = turnId;
    record.status = this.#childStatus(this.#store.task(childId)?.status, existing, kind || "unknown");
    if (!this.#putAgent(parentId, record)) return;
    this.#store.ensureTask(childId, this.#hooks.bindingFor(parentId));
    this.#store.upsertActivity(parentId, activity);
  }

  /** A child's new turn: every parent's record of it works again, a settled one on fresh work. */
  #childTurnStarted(childId: string, turnId: string): void {
    for (const parent of this.#parentsOf(childId)) {
      const record = parent.agents.find((agent) => agent.id === childId)!;
      let next: AgentRecord = { ...record, status: "inProgress" };
      if (!isActiveStatusWord(record.status)) {
        next = { ...next, ...CLEARED_TURN, prompt: "Task not reported", activationId: `turn:${turnId}`, activatedAt: this.#now() };
      }
      this.#putAgent(parent.threadId, next);
    }
  }

  /**
   * What a child's own thread says about its model and progress, for every parent's record of
   * it; nothing passes from a turn that is not the child's current one, and only a configured
   * model while the child waits for new work to start.
   */
  #updateChildRecords(childId: string, turnId: string | undefined, update: Partial<AgentRecord>): void {
    const parents = this.#parentsOf(childId);
    if (parents.length === 0) return;
    const child = this.#store.task(childId);
    const configured = update.modelSource === "configured";
    if (child?.pendingNativeActivationId !== undefined && !configured) return;
    if (!configured) {
      if (turnId !== undefined && turnId !== "" && child?.retiredNativeTurnIds.includes(turnId)) return;
      if (turnId !== undefined && turnId !== "" && turnId !== child?.activeTurnId) return;
      if (child && isWorking(child.status) && child.activeTurnId === undefined) return;
    }
    for (const parent of parents) {
      const record = parent.agents.find((agent) => agent.id === childId)!;
      this.#putAgent(parent.threadId, { ...record, ...update });
    }
  }
}
