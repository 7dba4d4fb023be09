// Folds the Cursor agent's relayed traffic (and the runtime's own records) into the conversation
// store: streamed answers in segments split by tool calls, thinking, tool activity, the plan,
// permission requests and questions, usage and the end of a turn. Every event is first weighed
// against the thread's start owners, which decide whether it may open its turn, may only update
// a turn already shown, or must be ignored.
import type { ConversationStore } from "./conversationStore";
import type { PendingApproval, ThreadActivity, ThreadMessage, TurnEnd } from "./types";

export interface CursorEnvelope {
  threadId: string;
  turnId: string;
  startRequestId?: string | null;
  message: unknown;
}

/** The start owners' operations the folder needs (the turn controller keeps the owners). */
export interface CursorOwnership {
  claim(threadId: string, turnId: string, startRequestId: string | null): { mayActivate: boolean; stopped: boolean };
  isCurrentOwner(threadId: string, turnId: string, startRequestId: string | null): boolean;
  isSettled(threadId: string, turnId: string): boolean;
  settle(threadId: string, turnId: string): void;
}

export interface CursorFolderHooks {
  bindingFor(threadId: string): string | undefined;
  onStatus(threadId: string, text: string): void;
  onError(threadId: string, text: string): void;
  onTranscriptChanged(threadId: string): void;
  onSessionIdentified(threadId: string, sessionId: string, turnId: string, startRequestId: string | null, requestedEffort: string, effortStatus: string): void;
  onApprovalRequested(threadId: string): void;
  onTurnCompleted(threadId: string): void;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const count = (value: unknown): number | null => (typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null);

const DETAIL_LIMIT = 4_000;
const ENDED_LIMIT = 200;

/** The last `limit` characters of a text, never splitting a character. */
export function keepEnd(text: string, limit = DETAIL_LIMIT): string {
  if (text.length <= limit) return text;
  const points = Array.from(text);
  return points.length <= limit ? text : points.slice(points.length - limit).join("");
}

/** A tool's output or input as the activity shows it; "{}" and empty values count as none. */
function detailOf(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return keepEnd(value);
  const json = JSON.stringify(value, null, 2) ?? "";
  return json === "{}" ? "" : keepEnd(json);
}

/** The activity kind and work type of a Cursor tool kind. */
export function toolKinds(kind: string, stored?: Pick<ThreadActivity, "kind" | "workType">): Pick<ThreadActivity, "kind" | "workType"> {
  const lower = kind.toLowerCase();
  const activityKind: ThreadActivity["kind"] = /edit|delete|move|write/.test(lower) ? "file" : /agent|search/.test(lower) ? "agent" : "command";
  let workType: ThreadActivity["workType"];
  if (lower === "read" || lower === "search" || lower === "fetch") workType = "research";
  else if (["edit", "delete", "move", "write"].includes(lower)) workType = "files";
  else if (lower === "execute") workType = "commands";
  else workType = stored?.workType ?? "commands";
  return { kind: activityKind, workType };
}

/** One line per plan entry with its mark; done when every entry is completed (and, for todos, one exists). */
export function planDetail(entries: unknown[], text: (entry: Json) => string, needsOne: boolean): { detail: string; done: boolean } {
  const lines = entries.map((raw) => {
    const entry = obj(raw);
    const mark = entry.status === "completed" ? "✓ " : entry.status === "in_progress" ? "→ " : "○ ";
    return mark + text(entry);
  });
  const done = entries.every((raw) => obj(raw).status === "completed") && (!needsOne || entries.length > 0);
  return { detail: lines.join("\n"), done };
}

interface UsageReading {
  totals: Json | null;
  context: Json | null;
}

/**
 * Token counts of a Cursor usage object: the protocol's camel or snake case names, and what
 * real agents send (`used`/`size` of the context, `cachedReadTokens` of a result).
 */
export function readCursorUsage(raw: unknown): UsageReading {
  const usage = obj(raw);
  const pick = (...names: string[]) => {
    for (const name of names) {
      const value = count(usage[name]);
      if (value !== null) return value;
    }
    return null;
  };
  const input = pick("inputTokens", "input_tokens");
  const output = pick("outputTokens", "output_tokens");
  const cached = pick("cachedInputTokens", "cached_input_tokens", "cachedReadTokens", "cached_read_tokens");
  const reasoning = pick("reasoningOutputTokens", "reasoning_output_tokens");
  const total = pick("totalTokens", "total_tokens");
  let totals: Json | null = null;
  if (input !== null || output !== null || total !== null) {
    totals = {
      inputTokens: input ?? 0,
      cachedInputTokens: cached ?? 0,
      cacheWriteInputTokens: 0,
      cacheWrite1hInputTokens: 0,
      outputTokens: output ?? 0,
      reasoningOutputTokens: reasoning ?? 0,
      totalTokens: total ?? (input ?? 0) + (output ?? 0),
      tokenAvailability: input !== null && output !== null ? "reported" : "partial",
      model: null,
    };
  }
  const contextTokens = pick("contextTokens", "context_tokens", "used");
  const contextWindow = pick("contextWindow", "context_window", "size");
  const contextFields = {
    contextTokens,
    contextInputTokens: pick("contextInputTokens", "context_input_tokens"),
    contextOutputTokens: pick("contextOutputTokens", "context_output_tokens"),
    contextCachedInputTokens: pick("contextCachedInputTokens", "context_cached_input_tokens"),
    contextReasoningOutputTokens: pick("contextReasoningOutputTokens", "context_reasoning_output_tokens"),
  };
  let context: Json | null = null;
  if (Object.values(contextFields).some((value) => value !== null) || (contextWindow !== null && contextWindow > 0)) {
    context = Object.create(null) as Json;
    for (const [name, value] of Object.entries(contextFields)) if (value !== null) context[name] = value;
    if (contextWindow !== null && contextWindow > 0) context.contextWindow = contextWindow;
  }
  return { totals, context };
}

interface Decision {
  ended: boolean;
  mayOpen: boolean;
  stale: boolean;
  stopped: boolean;
  currentOwner: boolean;
}

interface Segments {
  current: string | null;
  highest: number;
}

export class CursorEventFolder {
  #store: ConversationStore;
  #hooks: CursorFolderHooks;
  #ownership: CursorOwnership;
  #uuid: () => string;
  #now: () => number;
  #segments = new Map<string, Segments>();
  #ended = new Set<string>();
  #usageTurns = new Set<string>();
  #lastUsageTurn = new Map<string, string>();
  #interrupts = new Set<string>();
  #effortWarned = new Set<string>();
  /** Turns whose "Working" the status line was told. */
  #announced = new Set<string>();

  constructor(store: ConversationStore, hooks: CursorFolderHooks, ownership: CursorOwnership, options: { uuid?: () => string; now?: () => number } = {}) {
    this.#store = store;
    this.#hooks = hooks;
    this.#ownership = ownership;
    this.#uuid = options.uuid ?? (() => crypto.randomUUID());
    this.#now = options.now ?? Date.now;
  }

  /** Stop was pressed for this turn: its end reads as interrupted unless every prompt ended its turn. */
  markInterrupted(threadId: string, turnId: string): void {
    this.#interrupts.add(`${threadId}\u0000${turnId}`);
  }

  /** Whether the folder has ended this turn. */
  hasEnded(threadId: string, turnId: string): boolean {
    return this.#ended.has(`${threadId}\u0000${turnId}`);
  }

  /** One event, or each element of a batch in order. */
  fold(envelope: CursorEnvelope | CursorEnvelope[]): void {
    if (Array.isArray(envelope)) {
      for (const item of envelope) this.fold(item);
      return;
    }
    const threadId = str(envelope?.threadId);
    const turnId = str(envelope?.turnId);
    if (threadId === "" || turnId === "") return;
    const startRequestId = typeof envelope.startRequestId === "string" && envelope.startRequestId !== "" ? envelope.startRequestId : null;
    const message = obj(envelope.message);
    const decision = this.#decide(threadId, turnId, startRequestId);
    const type = str(message.type);
    switch (type) {
      case "brenvolt_session":
        return this.#session(threadId, turnId, startRequestId, message, decision);
      case "brenvolt_cutoff_uncertain":
        return this.#cutoffUncertain(threadId, turnId, message, decision);
      case "permission_request":
        return this.#permission(threadId, turnId, message, decision);
      case "cursor_request":
        if (str(message.method) === "cursor/ask_question") this.#question(threadId, turnId, message, decision);
        return;
      case "notification":
        return this.#notification(threadId, turnId, message, decision);
      case "result":
      case "brenvolt_error":
      case "brenvolt_exit":
        return this.#end(threadId, turnId, type, message, decision);
      default:
        return;
    }
  }

  #decide(threadId: string, turnId: string, startRequestId: string | null): Decision {
    this.#store.ensureTask(threadId, this.#hooks.bindingFor(threadId));
    const ended = this.#ended.has(`${threadId}\u0000${turnId}`) || this.#ownership.isSettled(threadId, turnId);
    const claim = this.#ownership.claim(threadId, turnId, startRequestId);
    const task = this.#store.task(threadId);
    const otherActive = task?.activeTurnId !== undefined && task.activeTurnId !== turnId;
    const mayOpen = claim.mayActivate && (!otherActive || task?.status === "starting");
    const currentOwner = this.#ownership.isCurrentOwner(threadId, turnId, startRequestId);
    const owned = mayOpen || (!otherActive && currentOwner);
    return { ended, mayOpen, stale: !owned, stopped: claim.stopped, currentOwner };
  }

  /** Makes the event's turn the thread's running one, when it may. */
  #open(threadId: string, turnId: string, decision: Decision): void {
    if (decision.ended || !decision.mayOpen) return;
    const key = `${threadId}\u0000${turnId}`;
    const task = this.#store.task(threadId);
    if (task?.activeTurnId === turnId && task.status === "running") {
      // The start's answer may have opened the turn before its first event: the line still says so.
      if (!this.#announced.has(key)) this.#hooks.onStatus(threadId, "Working");
    } else {
      this.#store.setActiveTurn(threadId, turnId);
      this.#store.setTaskStatus(threadId, "running");
      this.#hooks.onStatus(threadId, "Working");
    }
    this.#announced.add(key);
    this.#trim(this.#announced);
  }

  #session(threadId: string, turnId: string, startRequestId: string | null, message: Json, decision: Decision): void {
    const sessionId = str(message.cursorSessionId).trim();
    const effort = str(message.requestedEffort);
    const status = str(message.effortStatus);
    if (sessionId !== "" && (decision.mayOpen || decision.currentOwner)) this.#hooks.onSessionIdentified(threadId, sessionId, turnId, startRequestId, effort, status);
    const key = `${threadId}\u0000${turnId}`;
    if (status === "unsupported" && effort !== "" && decision.currentOwner && !this.#effortWarned.has(key)) {
      this.#effortWarned.add(key);
      this.#store.upsertActivity(threadId, {
        id: `cursor-effort-${turnId}`, kind: "warning", title: "Cursor reasoning effort was not applied", status: "completed", turnId,
        detail: `Cursor could not apply the requested reasoning effort (${effort}). The provider's existing or default setting was used.`,
      });
      this.#hooks.onTranscriptChanged(threadId);
    }
  }

  #cutoffUncertain(threadId: string, turnId: string, message: Json, decision: Decision): void {
    const task = this.#store.task(threadId);
    if (decision.ended || decision.stale || (task?.activeTurnId !== undefined && task.activeTurnId !== turnId)) return;
    const text = str(message.message) || "Cursor's process exit could not be confirmed.";
    this.#store.upsertActivity(threadId, {
      id: `cursor-cutoff-uncertain-${turnId}`, kind: "warning", title: "Cursor shutdown could not be confirmed", status: "failed", turnId,
      detail: `${text}\nThe conversation remains owned until the runtime confirms that this process stopped.`,
    });
    this.#hooks.onError(threadId, `Cursor shutdown could not be confirmed: ${text}`);
    this.#hooks.onTranscriptChanged(threadId);
  }

  /** The request's id as the agent sent it (a number stays a number); a random one when missing. */
  #requestId(message: Json): string | number {
    const id = message.requestId;
    return typeof id === "string" || typeof id === "number" ? id : this.#uuid();
  }

  #permission(threadId: string, turnId: string, message: Json, decision: Decision): void {
    if (decision.ended || !decision.mayOpen) return;
    this.#open(threadId, turnId, decision);
    const params = obj(message.params);
    const toolCall = obj(params.toolCall);
    const command = obj(toolCall.rawInput).command;
    const approval: PendingApproval = {
      id: this.#requestId(message),
      method: "cursor/request_permission",
      params: {
        ...params,
        turnId,
        ...(typeof command === "string" || Array.isArray(command) ? { command } : {}),
        reason: str(toolCall.title) || "Cursor wants to use a tool",
      },
      threadId,
      receivedAt: this.#now(),
    };
    this.#store.enqueueApproval(approval);
    this.#hooks.onApprovalRequested(threadId);
  }

  #question(threadId: string, turnId: string, message: Json, decision: Decision): void {
    if (decision.ended || !decision.mayOpen) return;
    this.#open(threadId, turnId, decision);
    const questions = list(obj(message.params).questions).map((raw) => {
      const question = obj(raw);
      return {
        id: question.id,
        header: "Question",
        question: str(question.prompt),
        options: list(question.options).map((option) => {
          const fields = obj(option);
          return { label: str(fields.label), ...(typeof fields.description === "string" ? { description: fields.description } : {}) };
        }),
      };
    });
    this.#store.enqueueApproval({ id: this.#requestId(message), method: "cursor/ask_question", params: { questions, turnId }, threadId, receivedAt: this.#now() });
    this.#hooks.onApprovalRequested(threadId);
  }

  #notification(threadId: string, turnId: string, message: Json, decision: Decision): void {
    const method = str(message.method);
    const params = obj(message.params);
    if (method === "cursor/create_plan") {
      this.#open(threadId, turnId, decision);
      this.#plan(threadId, turnId, decision, { title: str(params.name) || "Cursor plan", detail: str(params.plan) || str(params.overview), status: "inProgress" });
      return;
    }
    if (method === "cursor/update_todos") {
      this.#open(threadId, turnId, decision);
      const { detail, done } = planDetail(list(params.todos), (entry) => str(entry.content) || str(entry.title), true);
      this.#plan(threadId, turnId, decision, { title: "Cursor plan", detail, status: done ? "completed" : "inProgress" });
      return;
    }
    if (method === "session/update") this.#sessionUpdate(threadId, turnId, obj(params.update), decision);
  }

  #plan(threadId: string, turnId: string, decision: Decision, fields: { title: string; detail: string; status: string }): void {
    const id = `cursor-plan-${turnId}`;
    if (decision.ended && !this.#activity(threadId, id)) return;
    if (!decision.ended && decision.stale && !this.#activity(threadId, id)) return;
    this.#store.upsertActivity(threadId, { id, kind: "agent", turnId, ...fields });
    this.#hooks.onTranscriptChanged(threadId);
  }

  #activity(threadId: string, id: string): ThreadActivity | undefined {
    return this.#store.task(threadId)?.activities.find((activity) => activity.id === id);
  }

  #sessionUpdate(threadId: string, turnId: string, update: Json, decision: Decision): void {
    this.#open(threadId, turnId, decision);
    const kind = str(update.sessionUpdate);
    switch (kind) {
      case "agent_message_chunk": {
        const content = obj(update.content);
        if (!decision.ended && content.type === "text" && typeof content.text === "string" && !(decision.stale && !this.#owns(threadId, turnId))) {
          this.#store.queueAssistantDelta(threadId, this.#segment(threadId, turnId), content.text, turnId);
        }
        break;
      }
      case "agent_thought_chunk": {
        const content = obj(update.content);
        if (!decision.ended && typeof content.text === "string" && !(decision.stale && !this.#owns(threadId, turnId))) {
          this.#store.queueReasoningDelta(threadId, `thinking-${turnId}`, content.text, "content", turnId);
        }
        break;
      }
      case "tool_call":
      case "tool_call_update":
        this.#tool(threadId, turnId, kind, update, decision);
        break;
      case "plan": {
        const { detail, done } = planDetail(list(obj(update.plan).entries ?? update.entries), (entry) => str(entry.content), false);
        this.#plan(threadId, turnId, decision, { title: "Cursor plan", detail, status: done ? "completed" : "inProgress" });
        break;
      }
      case "usage_update":
        this.#usage(threadId, turnId, update.usage !== undefined ? update.usage : update, decision);
        break;
      default:
        break;
    }
    this.#hooks.onTranscriptChanged(threadId);
  }

  /** A stale event still updates the turn the thread shows as its own. */
  #owns(threadId: string, turnId: string): boolean {
    return this.#store.task(threadId)?.activeTurnId === turnId;
  }

  /** The id of the assistant message now streaming for the turn, opening the next segment when none is. */
  #segment(threadId: string, turnId: string): string {
    const key = `${threadId}\u0000${turnId}`;
    let segments = this.#segments.get(key);
    if (!segments) {
      segments = this.#reopenedSegments(threadId, turnId);
      this.#segments.set(key, segments);
    }
    if (segments.current === null) {
      segments.highest += 1;
      segments.current = `cursor-${turnId}-message-${segments.highest}-${this.#uuid()}`;
    }
    return segments.current;
  }

  /**
   * A thread reopened while its turn runs: numbering continues after the turn's highest
   * segment, and the newest one keeps streaming when nothing of the turn's work followed it.
   */
  #reopenedSegments(threadId: string, turnId: string): Segments {
    const task = this.#store.task(threadId);
    const prefix = `cursor-${turnId}-message-`;
    let highest = 0;
    let newest: ThreadMessage | undefined;
    for (const message of task?.messages ?? []) {
      if (!message.id.startsWith(prefix)) continue;
      const n = Number.parseInt(message.id.slice(prefix.length), 10);
      if (Number.isSafeInteger(n) && n > highest) highest = n;
      newest = message;
    }
    if (!task || !newest || newest.streaming !== true || this.#ended.has(`${threadId}\u0000${turnId}`) || task.lastCompletedTurnId === turnId) return { current: null, highest };
    const after = newest.timelineOrder ?? -Infinity;
    const workFollows = task.activities.some((activity) =>
      activity.turnId === turnId && ["command", "file", "agent"].includes(activity.kind) && (activity.timelineOrder ?? Infinity) > after);
    return { current: workFollows ? null : newest.id, highest };
  }

  /** The streaming segment of the turn is completed; the next text starts a new message. */
  #closeSegment(threadId: string, turnId: string): void {
    const segments = this.#segments.get(`${threadId}\u0000${turnId}`);
    if (!segments?.current) return;
    const id = segments.current;
    segments.current = null;
    this.#store.flushDeltas();
    const message = this.#store.task(threadId)?.messages.find((item) => item.id === id);
    if (message) this.#store.completeMessage(threadId, { ...message, streaming: false });
  }

  /** Every message of the turn still streaming is completed (also segments loaded from a transcript). */
  #closeAllSegments(threadId: string, turnId: string): void {
    this.#closeSegment(threadId, turnId);
    this.#store.flushDeltas();
    for (const message of this.#store.task(threadId)?.messages ?? []) {
      if (message.role === "assistant" && message.turnId === turnId && message.streaming) this.#store.completeMessage(threadId, { ...message, streaming: false });
    }
  }

  #tool(threadId: string, turnId: string, kind: string, update: Json, decision: Decision): void {
    if (kind === "tool_call" && !decision.ended) this.#closeSegment(threadId, turnId);
    const id = str(update.toolCallId) || this.#uuid();
    const stored = this.#activity(threadId, id);
    if ((decision.ended || (decision.stale && !this.#owns(threadId, turnId))) && !stored) return;
    const toolKind = str(update.kind);
    const kinds = toolKind !== "" ? toolKinds(toolKind, stored) : stored ? { kind: stored.kind, workType: stored.workType ?? "commands" } : toolKinds("tool");
    const detail = detailOf(update.rawOutput) || detailOf(update.rawInput) || detailOf(update.content) || stored?.detail || "";
    const status = update.status === "completed" ? "completed" : update.status === "failed" ? "failed" : "inProgress";
    const activity: ThreadActivity = { id, ...kinds, title: str(update.title) || stored?.title || "Cursor tool", status, turnId };
    if (detail !== "") activity.detail = detail;
    this.#store.upsertActivity(threadId, activity);
  }

  #usage(threadId: string, turnId: string, raw: unknown, decision: Decision): void {
    if (decision.ended) return;
    if (!decision.mayOpen && this.#lastUsageTurn.has(threadId) && this.#lastUsageTurn.get(threadId) !== turnId) return;
    const { totals, context } = readCursorUsage(raw);
    const task = this.#store.task(threadId);
    const key = `${threadId}\u0000${turnId}`;
    if (totals) {
      const previous = obj(task?.usage);
      const kept = decision.mayOpen ? context : previous.context ?? null;
      this.#store.setUsage(threadId, kept ? { ...totals, context: kept } : totals, turnId);
      if (decision.mayOpen) this.#lastUsageTurn.set(threadId, turnId);
      this.#usageTurns.add(key);
      this.#trim(this.#usageTurns);
      return;
    }
    if (context && decision.mayOpen) {
      const previous = obj(task?.usage);
      this.#store.setUsage(threadId, { ...previous, context: { ...obj(previous.context), ...context } }, turnId);
    }
  }

  #trim(set: Set<string>): void {
    while (set.size > ENDED_LIMIT) set.delete(set.values().next().value as string);
  }

  #end(threadId: string, turnId: string, type: string, message: Json, decision: Decision): void {
    if (decision.ended) return;
    const key = `${threadId}\u0000${turnId}`;
    const task = this.#store.task(threadId);
    if (decision.mayOpen && task?.activeTurnId !== undefined && task.activeTurnId !== turnId) this.#store.setActiveTurn(threadId, turnId);
    this.#closeAllSegments(threadId, turnId);
    const results = list(message.promptResults).length > 0 ? list(message.promptResults).map(obj) : message.result !== undefined ? [obj(message.result)] : [];
    if (!this.#usageTurns.has(key)) this.#resultUsage(threadId, turnId, results, Array.isArray(message.promptResults));
    this.#ended.add(key);
    this.#ended.delete(key);
    this.#ended.add(key);
    this.#trim(this.#ended);
    this.#ownership.settle(threadId, turnId);
    const thinking = this.#activity(threadId, `thinking-${turnId}`);
    if (thinking?.detail) this.#store.upsertActivity(threadId, { ...thinking, status: "completed" });
    const asked = this.#interrupts.has(key);
    const cancelled = results.some((result) => result.stopReason === "cancelled");
    const current = this.#store.task(threadId);
    if (type === "result") {
      const allEnded = results.length > 0 && results.every((result) => result.stopReason === "end_turn");
      const alreadyInterrupted = current?.lastCompletedTurnId === turnId && current.lastCompletedTurnStatus === "interrupted";
      const interrupted = (asked && !allEnded) || decision.stopped || cancelled || alreadyInterrupted;
      this.#complete(threadId, turnId, interrupted ? "interrupted" : "completed", decision.stale);
      if (!decision.stale) {
        this.#hooks.onStatus(threadId, interrupted ? "Stopped" : "Ready");
        this.#hooks.onTurnCompleted(threadId);
      }
    } else {
      const text = str(message.message) || "Cursor Agent stopped unexpectedly.";
      const interrupted = asked || decision.stopped || cancelled || (!decision.stale && current?.status === "interrupted");
      if (interrupted) {
        this.#complete(threadId, turnId, "interrupted", decision.stale);
      } else {
        this.#complete(threadId, turnId, "error", decision.stale);
        this.#store.upsertActivity(threadId, { id: `cursor-error-${turnId}`, kind: "warning", title: "Cursor Agent stopped", detail: text, status: "failed", turnId });
        if (!decision.stale) {
          this.#store.setTaskStatus(threadId, "error", text);
          this.#hooks.onError(threadId, text);
        }
      }
      if (!decision.stale) {
        this.#hooks.onStatus(threadId, interrupted ? "Stopped" : "Task failed");
        this.#hooks.onTurnCompleted(threadId);
      }
    }
    this.#segments.delete(key);
    this.#interrupts.delete(key);
    this.#hooks.onTranscriptChanged(threadId);
  }

  #complete(threadId: string, turnId: string, status: TurnEnd, stale: boolean): void {
    this.#store.completeTurn(threadId, turnId, status, stale);
  }

  /** A result's usage, one entry per prompt result, when no usage update counted the turn. */
  #resultUsage(threadId: string, turnId: string, results: Json[], several: boolean): void {
    const task = this.#store.task(threadId);
    const otherTurn = (task?.activeTurnId !== undefined && task.activeTurnId !== turnId) || (task?.activeTurnId === undefined && task?.lastCompletedTurnId !== undefined && task.lastCompletedTurnId !== turnId);
    results.forEach((result, index) => {
      const { totals, context } = readCursorUsage(result.usage);
      if (!totals) return;
      const delta = context && !otherTurn ? { ...totals, context } : totals;
      this.#store.addUsage(threadId, delta, several ? `cursor-result:${turnId}:${index}` : `cursor-result:${turnId}`, turnId);
    });
  }

  /**
   * A view reconnected to a thread whose turn the core still knows: a finished or stopped turn
   * the page shows as working is closed; a live one is opened again.
   */
  reconnect(threadId: string, state: { turnId: string; phase: string }, owner: { stopped: boolean; settled: boolean }): void {
    const task = this.#store.task(threadId);
    const key = `${threadId}\u0000${state.turnId}`;
    const live = state.phase === "starting" || state.phase === "running" || state.phase === "stopping";
    if (!live || owner.settled || owner.stopped) {
      // Working as the page shows it: its running turn, or a turn the saved conversation left open.
      const working = task !== undefined && (((task.status === "running" || task.status === "starting") && (task.activeTurnId === undefined || task.activeTurnId === state.turnId)) ||
        (this.#store.abandonedTurns(threadId)?.turnIds.includes(state.turnId) ?? false));
      if (!working || this.#ended.has(key)) return;
      this.#closeAllSegments(threadId, state.turnId);
      if (owner.stopped) {
        this.#store.completeTurn(threadId, state.turnId, "interrupted");
      } else {
        const text = "Cursor finished while this view was disconnected. Its final result could not be confirmed; the saved conversation is retained.";
        this.#store.completeTurn(threadId, state.turnId, "error");
        this.#store.setTaskStatus(threadId, "error", text);
        this.#hooks.onError(threadId, text);
      }
      this.#ended.add(key);
      this.#trim(this.#ended);
      this.#hooks.onTranscriptChanged(threadId);
      return;
    }
    this.#store.setActiveTurn(threadId, state.turnId);
    this.#store.setTaskStatus(threadId, state.phase === "starting" ? "starting" : "running");
  }
}
