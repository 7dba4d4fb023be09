// Folds Claude Zedi's stream messages (and the runtime's own records) into the conversation
// store: streamed text and thinking, tool activity, approvals, compaction, continuation
// notices, steering states and the end of a turn.
import { addRecords, claudeUsageRecord, resultEntries, type UsageDelta, type UsageRecord } from "./claudeUsage";
import type { ConversationStore } from "./conversationStore";
import { claudeRetryStatus } from "./retryStatus";
import { isActiveStatusWord, normalizeStatusWord } from "./statusWords";
import type { AgentRecord, SteerStatus, ThreadActivity, ThreadMessage, TurnEnd } from "./types";

export interface ClaudeEnvelope {
  threadId: string;
  turnId: string;
  message: unknown;
}

export interface ClaudeFolderHooks {
  bindingFor(threadId: string): string | undefined;
  onStatus(threadId: string, text: string): void;
  onError(threadId: string, text: string): void;
  onTranscriptChanged(threadId: string): void;
  onApprovalRequested(threadId: string): void;
  onUnsupportedControlRequest(threadId: string, requestId: string, subtype: string): void;
  onRateLimits(limits: RateLimitReading): void;
  onTurnCompleted(threadId: string): void;
  /** Claude Zedi began the thread's session (its `init`): the session id is taken from now on. */
  onSessionReported(threadId: string): void;
  acknowledgeTerminal(threadId: string, turnId: string): void;
  audit(kind: string, threadId: string, payload: unknown): void;
  /** Usage of a sub-agent's message, recorded against the child: its input once, output as it grows. */
  onChildUsage(threadId: string, childId: string, messageId: string, input: UsageRecord, outputSoFar: number | null, model: string | null): void;
  /** A sub-agent record seen for the first time; false refuses it. */
  onNativeAgentDiscovered(threadId: string, childId: string, record: AgentRecord): boolean;
  /** One child known under two ids was merged into the newer one; false refuses the merge. */
  onNativeAgentReidentified(threadId: string, oldId: string, newId: string, rootTurnId: string): boolean;
  /** The root turn the page's link records give a child, if any. */
  nativeAgentLinkFor(childId: string): { rootTurnId?: string } | undefined;
}

/** How the task messages of one thread map onto sub-agent keys. */
interface TaskIdentities {
  tasks: Map<string, { run: number; key: string; turnId: string }>;
  finished: Set<string>;
}

const INCOMPLETE_FIRST = ["cancelled", "failed", "completed"];

/** What one turn's main-thread messages counted so far, so that a query's result adds only the rest. */
interface TurnUsage {
  counted: Map<string, UsageRecord>;
  receipts: Set<string>;
  rows: Map<string, { model: string; input: UsageRecord; maxOutput: number }>;
  newest: string | null;
}

const USAGE_TURN_LIMIT = 100;

export interface RateLimitReading {
  type: string;
  label: string;
  usedPercent: number;
  resetsAt: number | null;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

const DETAIL_LIMIT = 4_000;
const tail = (text: string, limit = DETAIL_LIMIT) => (text.length > limit ? text.slice(text.length - limit) : text);

/** "WebSearch" → "Web Search". */
export const splitToolName = (name: string) => name.replace(/([a-z])([A-Z])/g, "$1 $2");

const WRAP_UP_NOTE =
  "The included wrap-up allowance is automatic but not guaranteed. Claude controls eligibility, rollout and whether any allowance remains; it only applies to a response already in progress. Tavrin Zedi cannot extend it and has not enabled paid usage.";

export const RATE_LIMIT_LABELS: Record<string, string> = {
  five_hour: "5h",
  seven_day: "Weekly",
  seven_day_opus: "Weekly Opus",
  seven_day_sonnet: "Weekly Sonnet",
  seven_day_overage_included: "Weekly extra usage",
  overage: "Extra usage",
};

/** A tool call as a timeline activity. */
export function toolActivity(block: { id: string; name: string; input: string | unknown }, turnId: string): ThreadActivity {
  let input: unknown = block.input;
  if (typeof block.input === "string") {
    try {
      input = block.input.trim() === "" ? {} : JSON.parse(block.input);
    } catch {
      input = block.input;
    }
  }
  const fields = obj(input);
  const lower = block.name.toLowerCase();
  const pathTitle = str(fields.file_path) || str(fields.path) || block.name;
  let kind: ThreadActivity["kind"] = "command";
  let workType: ThreadActivity["workType"];
  let title = splitToolName(block.name);
  if (lower === "bash") [kind, workType, title] = ["command", "commands", str(fields.command) || "Run command"];
  else if (lower === "write" || lower === "edit" || lower === "notebookedit") [kind, workType, title] = ["file", "files", pathTitle];
  else if (lower === "read") [kind, workType, title] = ["command", "research", pathTitle];
  else if (["glob", "grep", "websearch", "webfetch"].includes(lower)) [kind, workType] = ["command", "research"];
  else if (lower === "agent" || lower === "task") [kind, title] = ["agent", str(fields.description) || "Delegate to sub-agent"];
  else if (["sendmessage", "taskcreate", "taskupdate", "teamcreate"].includes(lower)) kind = "agent";
  const json = typeof input === "string" ? input : JSON.stringify(input, null, 2);
  const detail = str(fields.description) || str(fields.prompt) || (json === "{}" ? "" : tail(json ?? ""));
  const activity: ThreadActivity = { id: block.id, kind, title, status: "inProgress", turnId };
  if (workType) activity.workType = workType;
  if (detail) activity.detail = detail;
  if (block.name === "Skill" && str(fields.skill).trim() !== "") activity.skillUsage = [{ name: str(fields.skill), source: "claude-skill-tool", status: "pending" } as never];
  return activity;
}

/** "1.2M", "45K", "3.4K" or the whole number. */
export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 10_000) return `${Math.round(n / 1_000)}K`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(Math.round(n));
}

export function compactionTitle(status: string): string {
  if (status === "inProgress" || status === "started") return "Compacting context";
  if (status === "unconfirmed") return "Compaction ended";
  if (["failed", "error", "interrupted", "cancelled"].includes(status)) return "Context compaction did not finish";
  return "Context compacted";
}

const STEER_STATES: Record<string, SteerStatus> = { queued: "queued", started: "read", completed: "read", cancelled: "unconfirmed", discarded: "unconfirmed", refused: "unconfirmed" };

interface TurnMemory {
  streamedId: string | null;
  generated: boolean;
  claimed: Map<string, string>;
  texts: Map<string, string>;
  blocks: Map<number, { id: string; name: string; input: string; turnId: string }>;
  continuation: string | null;
  /** Each sub-agent's current message, by the tool use that started it. */
  childRows: Map<string, { messageId: string; model: string; input: UsageRecord }>;
}

export class ClaudeEventFolder {
  #store: ConversationStore;
  #hooks: ClaudeFolderHooks;
  #uuid: () => string;
  #now: () => number;
  #turns = new Map<string, TurnMemory>();
  #interrupts = new Set<string>();
  #steers = new Map<string, SteerStatus>();
  #usage = new Map<string, TurnUsage>();
  #identities = new Map<string, TaskIdentities>();

  constructor(store: ConversationStore, hooks: Partial<ClaudeFolderHooks> = {}, options: { uuid?: () => string; now?: () => number } = {}) {
    this.#store = store;
    this.#hooks = {
      bindingFor: () => undefined,
      onStatus: () => undefined,
      onError: () => undefined,
      onTranscriptChanged: () => undefined,
      onApprovalRequested: () => undefined,
      onUnsupportedControlRequest: () => undefined,
      onRateLimits: () => undefined,
      onTurnCompleted: () => undefined,
      onSessionReported: () => undefined,
      acknowledgeTerminal: () => undefined,
      audit: () => undefined,
      onChildUsage: () => undefined,
      onNativeAgentDiscovered: () => true,
      onNativeAgentReidentified: () => true,
      nativeAgentLinkFor: () => undefined,
      ...hooks,
    };
    this.#uuid = options.uuid ?? (() => crypto.randomUUID());
    this.#now = options.now ?? Date.now;
    // Status words and errors reach the user only for the thread on screen.
    const { onStatus, onError } = this.#hooks;
    const shown = (threadId: string) => this.#store.getState().activeThreadId === threadId;
    this.#hooks.onStatus = (threadId, text) => void (shown(threadId) && onStatus(threadId, text));
    this.#hooks.onError = (threadId, text) => void (shown(threadId) && onError(threadId, text));
  }

  /** The stop action marks the turn so its end reads as interrupted. */
  markInterrupted(threadId: string, turnId: string): void {
    this.#interrupts.add(`${threadId}\u0000${turnId}`);
  }

  #memory(threadId: string, turnId: string): TurnMemory {
    const key = `${threadId}\u0000${turnId}`;
    let memory = this.#turns.get(key);
    if (!memory) {
      memory = { streamedId: null, generated: false, claimed: new Map(), texts: new Map(), blocks: new Map(), continuation: null, childRows: new Map() };
      this.#turns.set(key, memory);
    }
    return memory;
  }

  #forget(threadId: string, turnId: string): void {
    this.#turns.delete(`${threadId}\u0000${turnId}`);
    this.#interrupts.delete(`${threadId}\u0000${turnId}`);
    this.#usage.delete(`${threadId}\u0000${turnId}`);
    const identities = this.#identities.get(threadId);
    for (const [taskId, identity] of identities?.tasks ?? []) {
      if (identity.turnId !== turnId) continue;
      identities!.tasks.delete(taskId);
      identities!.finished.delete(identity.key);
    }
  }

  // ----- Usage -----

  #turnUsage(threadId: string, turnId: string): TurnUsage {
    const key = `${threadId}\u0000${turnId}`;
    let usage = this.#usage.get(key);
    if (!usage) {
      usage = { counted: new Map(), receipts: new Set(), rows: new Map(), newest: null };
      this.#usage.set(key, usage);
      // Bounded: the oldest turn that is not running goes first.
      while (this.#usage.size > USAGE_TURN_LIMIT) {
        const victim = [...this.#usage.keys()].find((candidate) => {
          const [thread, turn] = candidate.split("\u0000");
          return candidate !== key && this.#store.task(thread)?.activeTurnId !== turn;
        });
        if (!victim) break;
        this.#usage.delete(victim);
      }
    }
    return usage;
  }

  #contextOf(row: { model: string; input: UsageRecord; maxOutput: number }): UsageDelta["context"] {
    return { contextTokens: row.input.inputTokens + row.maxOutput, contextInputTokens: row.input.inputTokens, contextOutputTokens: row.maxOutput, contextCachedInputTokens: row.input.cachedInputTokens };
  }

  /** A main-thread assistant message counts once; the newest real message gives the context reading. */
  #recordAssistantUsage(threadId: string, turnId: string, messageId: string, model: string, raw: unknown): void {
    if (messageId === "" || raw === undefined) return;
    const usage = this.#turnUsage(threadId, turnId);
    const record = claudeUsageRecord(raw);
    const row = usage.rows.get(messageId) ?? { model, input: record, maxOutput: 0 };
    row.maxOutput = Math.max(row.maxOutput, record.outputTokens);
    usage.rows.set(messageId, row);
    if (model !== "<synthetic>") usage.newest = messageId;
    const eventId = `claude-assistant:${messageId}`;
    if (usage.receipts.has(eventId)) return;
    usage.receipts.add(eventId);
    usage.counted.set(model, addRecords(usage.counted.get(model) ?? claudeUsageRecord({ input_tokens: 0, output_tokens: 0 }), record));
    const delta: UsageDelta = { ...record, model: model || null };
    if (model !== "<synthetic>") delta.context = this.#contextOf(row);
    this.#store.addUsage(threadId, delta, eventId, turnId);
  }

  /** A query's result adds what its totals hold beyond the turn's counted messages, once per result. */
  #recordResultUsage(threadId: string, turnId: string, message: Json, uuid: string): void {
    const usage = this.#turnUsage(threadId, turnId);
    const receipt = `claude-query-receipt:${turnId}:${uuid}`;
    if (usage.receipts.has(receipt)) return;
    usage.receipts.add(receipt);
    for (const entry of resultEntries({ usage: message.usage, modelUsage: message.modelUsage }, usage.counted)) {
      const model = entry.model ?? "unattributed";
      usage.counted.set(model, addRecords(usage.counted.get(model) ?? claudeUsageRecord({ input_tokens: 0, output_tokens: 0 }), entry.record));
      this.#store.addUsage(threadId, { ...entry.record, model: entry.model }, `claude-result:${turnId}:${uuid}:${entry.key}`, turnId);
    }
    const newest = usage.newest ? usage.rows.get(usage.newest) : undefined;
    if (newest) this.#store.addUsage(threadId, { ...claudeUsageRecord({ input_tokens: 0, output_tokens: 0 }), model: newest.model, context: this.#contextOf(newest) }, `claude-context:${turnId}:${uuid}`, turnId);
  }

  #isLate(threadId: string, turnId: string): boolean {
    const task = this.#store.task(threadId);
    if (!task) return false;
    if (task.activeTurnId !== undefined) return task.activeTurnId !== turnId;
    if (task.lastCompletedTurnId === turnId) return true;
    const finished = (status: string | undefined) => status !== undefined && status !== "inProgress";
    return task.messages.some((item) => item.turnId === turnId && finished(item.turnStatus)) || task.activities.some((item) => item.turnId === turnId && finished(item.turnStatus));
  }

  #open(threadId: string, turnId: string): void {
    this.#store.setActiveTurn(threadId, turnId);
    this.#store.setTaskStatus(threadId, "running");
    this.#hooks.onStatus(threadId, "Working");
  }

  #warning(threadId: string, turnId: string, id: string, title: string, detail: string, status = "failed"): void {
    this.#store.upsertActivity(threadId, { id, kind: "warning", title, detail, status, turnId });
  }

  /** Folds one envelope. */
  fold(envelope: ClaudeEnvelope): void {
    const threadId = str(envelope.threadId);
    const turnId = str(envelope.turnId);
    if (threadId === "") return;
    const message = obj(envelope.message);
    const type = str(message.type);
    this.#store.ensureTask(threadId, this.#hooks.bindingFor(threadId));
    if (this.#isLate(threadId, turnId)) {
      if (type === "result" || type === "brenvolt_exit") {
        this.#forget(threadId, turnId);
        this.#hooks.acknowledgeTerminal(threadId, turnId);
      }
      return;
    }
    const parent = str(message.parent_tool_use_id);
    if (parent !== "" && type !== "control_request" && type !== "control_cancel_request") {
      if (type === "assistant" || type === "user") this.#childProgress(threadId, turnId, parent, message);
      else if (type === "stream_event") this.#childStream(threadId, turnId, parent, obj(message.event));
      return;
    }
    switch (type) {
      case "stream_event": return this.#streamEvent(threadId, turnId, obj(message.event));
      case "assistant": return this.#assistant(threadId, turnId, message);
      case "user": return this.#user(threadId, turnId, message);
      case "system": return this.#system(threadId, turnId, message);
      case "control_request": return this.#controlRequest(threadId, turnId, message);
      case "control_cancel_request": return this.#store.resolveApproval(threadId, str(message.request_id));
      case "rate_limit_event": return this.#rateLimit(threadId, turnId, obj(message.rate_limit_info));
      case "command_lifecycle": return this.#steer(threadId, turnId, message);
      case "result": return this.#result(threadId, turnId, message);
      case "brenvolt_intermediate_result": return this.#recordResultUsage(threadId, turnId, message, str(message.uuid) || "intermediate");
      case "brenvolt_error":
      case "brenvolt_diagnostic": {
        const text = str(message.message);
        this.#warning(threadId, turnId, `claude-error-${this.#uuid()}`, "Claude Zedi reported an issue", text, "completed");
        this.#hooks.onError(threadId, text);
        return;
      }
      case "brenvolt_cutoff_uncertain": {
        const text = str(message.message) || "Claude Zedi's process exit could not be confirmed. Inspect the conversation before continuing.";
        this.#warning(threadId, turnId, `claude-cutoff-uncertain-${turnId}`, "Claude Zedi cutoff unconfirmed", text, "completed");
        this.#hooks.onError(threadId, text);
        return;
      }
      case "brenvolt_exit": return this.#exit(threadId, turnId, str(message.message));
      default: return;
    }
  }

  #streamEvent(threadId: string, turnId: string, event: Json): void {
    const memory = this.#memory(threadId, turnId);
    switch (str(event.type)) {
      case "message_start": {
        memory.blocks.clear();
        this.#dropOtherTurnIdentities(threadId, turnId);
        const id = str(obj(event.message).id);
        memory.streamedId = id || `claude-${turnId}-${this.#uuid()}`;
        memory.generated = id === "";
        if (id !== "") {
          const start = obj(event.message);
          const model = str(start.model);
          const usage = this.#turnUsage(threadId, turnId);
          if (!usage.rows.has(id)) usage.rows.set(id, { model, input: claudeUsageRecord(start.usage), maxOutput: 0 });
          if (model !== "<synthetic>") usage.newest = id;
        }
        this.#open(threadId, turnId);
        return;
      }
      case "message_delta": {
        const output = obj(event.usage).output_tokens;
        const row = memory.streamedId ? this.#turnUsage(threadId, turnId).rows.get(memory.streamedId) : undefined;
        if (row && typeof output === "number" && Number.isInteger(output) && output >= 0) row.maxOutput = Math.max(row.maxOutput, output);
        return;
      }
      case "content_block_start": {
        const block = obj(event.content_block);
        if (str(block.type) === "tool_use") memory.blocks.set(Number(event.index), { id: str(block.id) || this.#uuid(), name: str(block.name) || "Tool", input: "", turnId });
        return;
      }
      case "content_block_delta": {
        const delta = obj(event.delta);
        const kind = str(delta.type);
        if (kind === "text_delta") {
          if (!memory.streamedId) {
            memory.streamedId = `claude-${turnId}-${this.#uuid()}`;
            memory.generated = true;
          }
          this.#store.queueAssistantDelta(threadId, memory.streamedId, str(delta.text), turnId);
          this.#hooks.onTranscriptChanged(threadId);
        } else if (kind === "thinking_delta") {
          this.#store.queueReasoningDelta(threadId, `thinking-${turnId}`, str(delta.thinking), "content", turnId);
          this.#hooks.onTranscriptChanged(threadId);
        } else if (kind === "input_json_delta") {
          const block = memory.blocks.get(Number(event.index));
          if (block) block.input += str(delta.partial_json);
        }
        return;
      }
      case "content_block_stop": {
        const index = Number(event.index);
        const block = memory.blocks.get(index);
        if (!block) return;
        memory.blocks.delete(index);
        this.#upsertTool(threadId, turnId, block.id, block.name, block.input);
        return;
      }
      default: return;
    }
  }

  #childId(threadId: string, toolUseId: string): string {
    return `claude-native:${threadId}:${toolUseId}`;
  }

  /** The root turn a child belongs to, by the page's links or its own record. */
  #rootTurnOf(threadId: string, childId: string): string | undefined {
    return this.#hooks.nativeAgentLinkFor(childId)?.rootTurnId ?? this.#store.task(threadId)?.agents.find((agent) => agent.id === childId)?.rootTurnId;
  }

  #fromEarlierTurn(threadId: string, childId: string, turnId: string): boolean {
    const root = this.#rootTurnOf(threadId, childId);
    return root !== undefined && root !== turnId;
  }

  // ----- Sub-agent identity -----

  #identitiesOf(threadId: string): TaskIdentities {
    let identities = this.#identities.get(threadId);
    if (!identities) {
      identities = { tasks: new Map(), finished: new Set() };
      this.#identities.set(threadId, identities);
    }
    return identities;
  }

  /** Keeps only the identities of this turn. */
  #dropOtherTurnIdentities(threadId: string, turnId: string): void {
    const identities = this.#identities.get(threadId);
    if (!identities) return;
    for (const [taskId, identity] of identities.tasks) {
      if (identity.turnId === turnId) continue;
      identities.tasks.delete(taskId);
      identities.finished.delete(identity.key);
    }
  }

  /** The page id of the child a task message speaks of; null for a message to ignore. */
  #taskChild(threadId: string, turnId: string, message: Json): string | null {
    const taskId = str(message.task_id);
    if (taskId === "") return null;
    const identities = this.#identitiesOf(threadId);
    const known = identities.tasks.get(taskId);
    const type = str(message.task_type);
    if (type !== "local_agent" && !(type === "" && known)) return null;
    const rawRun = Number(message.run_id ?? known?.run ?? 0);
    const run = Number.isFinite(rawRun) ? rawRun : 0;
    const toolUse = str(message.tool_use_id);
    const fallback = `task:${turnId}:${taskId}:${run}`;
    const takenByOther = (key: string) => [...identities.tasks].some(([other, identity]) => other !== taskId && identity.key === key);
    const usable = (key: string) => !identities.finished.has(key) && !takenByOther(key) && !this.#fromEarlierTurn(threadId, this.#childId(threadId, key), turnId);
    if (known && run < known.run) return null;
    if (known && run === known.run) {
      // The same run, now named by its tool use: the two records of one child become one.
      if (toolUse !== "" && known.key !== toolUse && usable(toolUse)) {
        const oldKey = known.key;
        known.key = toolUse;
        this.#reidentify(threadId, this.#childId(threadId, oldKey), this.#childId(threadId, toolUse), turnId);
      }
      return this.#childId(threadId, known.key);
    }
    if (known) {
      // A newer run of the task: the previous identity rests and is not reused.
      this.#mergeAgent(threadId, { id: this.#childId(threadId, known.key), status: "idle" });
      identities.finished.add(known.key);
    }
    const key = toolUse !== "" && usable(toolUse) ? toolUse : fallback;
    identities.tasks.set(taskId, { run, key, turnId });
    return this.#childId(threadId, key);
  }

  /** Merges the record of `oldId` into `newId` and points every activity and usage row at the newer id. */
  #reidentify(threadId: string, oldId: string, newId: string, turnId: string): void {
    const agents = this.#store.task(threadId)?.agents ?? [];
    const older = agents.find((agent) => agent.id === oldId);
    if (!older) return;
    if (!this.#hooks.onNativeAgentReidentified(threadId, oldId, newId, turnId)) return;
    const newer = agents.find((agent) => agent.id === newId);
    let merged: AgentRecord;
    if (!newer) {
      merged = { ...older, id: newId };
    } else {
      const winner = INCOMPLETE_FIRST.map((status) => [newer, older].find((record) => normalizeStatusWord(record.status) === status)).find((record) => record !== undefined) ?? newer;
      merged = {
        ...older,
        ...newer,
        createdAt: Math.min(older.createdAt, newer.createdAt),
        status: winner.status,
        result: winner.result,
        progress: newer.progress || older.progress,
        task: newer.task || older.task,
        prompt: newer.prompt !== "Delegated task" ? newer.prompt : older.prompt,
        requestedModel: newer.requestedModel || older.requestedModel,
      };
      // Two different models cannot both be this child's; a model seen on one record only stands.
      if (older.model && newer.model && older.model !== newer.model) {
        delete merged.model;
        delete merged.modelSource;
      }
      if (merged.result === undefined) delete merged.result;
    }
    this.#store.removeAgent(threadId, oldId);
    this.#store.upsertAgent(threadId, merged);
    for (const activity of this.#store.task(threadId)?.activities ?? []) {
      if (activity.kind !== "agent" || !activity.agent?.threadIds.includes(oldId)) continue;
      const threadIds = [...new Set(activity.agent.threadIds.map((id) => (id === oldId ? newId : id)))];
      this.#store.upsertActivity(threadId, {
        ...activity,
        status: merged.status,
        agent: { ...activity.agent, threadIds, task: merged.task, model: merged.model, progress: merged.progress, result: merged.result },
      });
    }
  }

  /** `task_started`, `task_progress` and `task_notification` of a sub-agent Claude runs. */
  #taskMessage(threadId: string, turnId: string, message: Json): void {
    const childId = this.#taskChild(threadId, turnId, message);
    if (!childId) return;
    const subtype = str(message.subtype);
    const summary = str(message.summary);
    const known = this.#store.task(threadId)?.agents.some((agent) => agent.id === childId);
    const base = known ? {} : { rootTurnId: turnId, prompt: str(message.description) || "Delegated task" };
    const record =
      subtype === "task_notification"
        ? this.#mergeAgent(threadId, { id: childId, ...base, status: str(message.status) || "unknown", ...(summary ? { result: summary } : {}) })
        : this.#mergeAgent(threadId, { id: childId, ...base, status: "inProgress", ...((summary || str(message.last_tool_name)) ? { progress: summary || str(message.last_tool_name) } : {}) });
    if (!record || summary === "") return;
    for (const activity of this.#store.task(threadId)?.activities ?? []) {
      if (activity.kind === "agent" && activity.agent?.threadIds.includes(childId)) this.#store.upsertActivity(threadId, { ...activity, detail: summary });
    }
    this.#hooks.onTranscriptChanged(threadId);
  }

  /** Merges an update into a sub-agent record; a cancelled record stays cancelled, a finished one is not reopened. */
  #mergeAgent(threadId: string, update: Partial<AgentRecord> & { id: string }): AgentRecord | null {
    const existing = this.#store.task(threadId)?.agents.find((agent) => agent.id === update.id);
    const next: AgentRecord = { provider: "claude", runtime: "claude", status: "inProgress", prompt: "Delegated task", createdAt: this.#now(), ...existing, ...update };
    if (update.model === "") {
      delete next.model;
      delete next.modelSource;
    }
    if (existing) {
      const old = normalizeStatusWord(existing.status);
      if (old === "cancelled" || ((old === "completed" || old === "failed") && isActiveStatusWord(next.status))) next.status = existing.status;
      if (existing.task) next.task = existing.task;
      if (existing.prompt && existing.prompt !== "Delegated task") next.prompt = existing.prompt;
      for (const key of ["progress", "result", "requestedModel"] as const) if (!update[key]) next[key] = existing[key];
    }
    if (!next.prompt) next.prompt = "Delegated task";
    if (!existing && !this.#hooks.onNativeAgentDiscovered(threadId, next.id, next)) return null;
    this.#store.upsertAgent(threadId, next);
    // The spawn activity listing this child follows its record.
    for (const activity of this.#store.task(threadId)?.activities ?? []) {
      if (activity.kind !== "agent" || !activity.agent?.threadIds.includes(next.id)) continue;
      this.#store.upsertActivity(threadId, {
        ...activity,
        status: next.status,
        agent: { ...activity.agent, task: next.task, model: next.model, progress: next.progress, result: next.result },
      });
    }
    return next;
  }

  #spawn(threadId: string, turnId: string, activity: ThreadActivity, input: Json): ThreadActivity | null {
    const id = this.#childId(threadId, activity.id);
    const prompt = str(input.description) || str(input.prompt) || "Delegated task";
    const record = this.#mergeAgent(threadId, {
      id, prompt, task: str(input.prompt) || undefined, requestedModel: str(input.model) || undefined, status: "inProgress", rootTurnId: turnId,
    });
    if (!record) return null;
    return {
      ...activity,
      agent: {
        action: "spawn", provider: "claude", model: record?.model, modelSource: record?.modelSource, requestedModel: record?.requestedModel,
        task: record?.task, progress: record?.progress, result: record?.result, count: 1, threadIds: [id],
      },
    };
  }

  /** A sub-agent's stream: its model, and its usage row as the output grows. */
  #childStream(threadId: string, turnId: string, parent: string, event: Json): void {
    const id = this.#childId(threadId, parent);
    if (this.#fromEarlierTurn(threadId, id, turnId)) return;
    const memory = this.#memory(threadId, turnId);
    const type = str(event.type);
    if (type === "message_start") {
      const start = obj(event.message);
      const model = str(start.model);
      const messageId = str(start.id);
      if (model) this.#mergeAgent(threadId, { id, model, modelSource: "execution" as const });
      if (messageId) {
        memory.childRows.set(parent, { messageId, model, input: claudeUsageRecord(start.usage) });
        this.#hooks.onChildUsage(threadId, id, messageId, claudeUsageRecord(start.usage), null, model || null);
      }
    } else if (type === "message_delta" || type === "message_stop") {
      const row = memory.childRows.get(parent);
      const output = obj(event.usage).output_tokens;
      if (row && typeof output === "number" && Number.isInteger(output) && output >= 0) this.#hooks.onChildUsage(threadId, id, row.messageId, row.input, output, row.model || null);
    }
  }

  #childProgress(threadId: string, turnId: string, parent: string, message: Json): void {
    const id = this.#childId(threadId, parent);
    if (this.#fromEarlierTurn(threadId, id, turnId)) return;
    const body = obj(message.message);
    const parts = list(body.content).map(obj).map((block) => {
      const type = str(block.type);
      if (type === "text") return str(block.text);
      if (type === "tool_use") return `Tool: ${str(block.name)}`;
      if (type === "tool_result") return typeof block.content === "string" ? block.content : list(block.content).map((part) => str(obj(part).text)).join("\n");
      return "";
    });
    const progress = parts.filter((part) => part.trim() !== "").join("\n\n");
    const model = str(body.model);
    if (str(message.type) === "assistant" && str(body.id) !== "" && body.usage !== undefined) {
      const usage = claudeUsageRecord(body.usage);
      this.#hooks.onChildUsage(threadId, id, str(body.id), usage, usage.outputTokens, model || null);
    }
    this.#mergeAgent(threadId, { id, status: "inProgress", ...(progress ? { progress } : {}), ...(model ? { model, modelSource: "execution" as const } : {}) });
    this.#hooks.onTranscriptChanged(threadId);
  }

  #assistant(threadId: string, turnId: string, message: Json): void {
    const memory = this.#memory(threadId, turnId);
    const body = obj(message.message);
    const blocks = list(body.content).map(obj);
    const text = blocks.filter((block) => str(block.type) === "text").map((block) => str(block.text)).join("");
    this.#recordAssistantUsage(threadId, turnId, str(body.id), str(body.model), body.usage);
    if (str(message.error) === "rate_limit") {
      memory.continuation = null;
      this.#warning(threadId, turnId, `claude-usage-limit-${turnId}`, "Claude usage limit reached", `${text}\n\n${WRAP_UP_NOTE}`);
    }
    if (text !== "") {
      const providerId = str(body.id) || memory.streamedId || `claude-${turnId}-${this.#uuid()}`;
      let id = memory.claimed.get(providerId);
      if (!id) {
        id = providerId;
        if (memory.generated && memory.streamedId && ![...memory.claimed.values()].includes(memory.streamedId)) id = memory.streamedId;
        memory.claimed.set(providerId, id);
      }
      const previous = memory.texts.get(providerId) ?? "";
      const full = blocks.length > 1 ? text : previous + text;
      memory.texts.set(providerId, full);
      this.#store.completeMessage(threadId, { id, role: "assistant", text: full, turnId });
    }
    for (const block of blocks) {
      if (str(block.type) !== "tool_use") continue;
      this.#upsertTool(threadId, turnId, str(block.id) || this.#uuid(), str(block.name) || "Tool", block.input ?? {});
    }
    this.#hooks.onTranscriptChanged(threadId);
  }

  #upsertTool(threadId: string, turnId: string, id: string, name: string, input: unknown): void {
    let activity = toolActivity({ id, name, input }, turnId);
    if (activity.kind === "agent" && (name.toLowerCase() === "agent" || name.toLowerCase() === "task")) {
      let fields: unknown = input;
      if (typeof input === "string") {
        try {
          fields = JSON.parse(input);
        } catch {
          fields = {};
        }
      }
      const spawned = this.#spawn(threadId, turnId, activity, obj(fields));
      if (!spawned) return;
      activity = spawned;
    }
    this.#store.upsertActivity(threadId, activity);
  }

  #user(threadId: string, turnId: string, message: Json): void {
    for (const block of list(obj(message.message).content).map(obj)) {
      if (str(block.type) !== "tool_result") continue;
      const id = str(block.tool_use_id);
      const existing = this.#store.task(threadId)?.activities.find((activity) => activity.id === id && activity.turnId === turnId);
      if (!existing) continue;
      const content = block.content;
      const text = typeof content === "string" ? content : list(content).map((part) => str(obj(part).text)).filter((part) => part !== "").join("\n");
      const failed = block.is_error === true;
      const skillSettled = existing.skillUsage?.some((entry) => entry.status !== "pending");
      if (skillSettled) continue;
      this.#store.upsertActivity(threadId, {
        ...existing,
        detail: text !== "" ? tail(text) : existing.detail,
        status: failed ? "failed" : "completed",
        ...(existing.skillUsage ? { skillUsage: existing.skillUsage.map((entry) => ({ ...entry, status: failed ? "failed" : "loaded" })) } : {}),
      });
      const children = existing.agent?.threadIds ?? [];
      if (existing.kind === "agent" && children.length === 1) this.#mergeAgent(threadId, { id: children[0], status: failed ? "failed" : "completed", ...(text ? { result: text } : {}) });
    }
    this.#hooks.onTranscriptChanged(threadId);
  }

  #compactionItems(threadId: string, turnId: string): ThreadActivity[] {
    return (this.#store.task(threadId)?.activities ?? []).filter((activity) => activity.kind === "compaction" && activity.turnId === turnId);
  }

  #system(threadId: string, turnId: string, message: Json): void {
    const subtype = str(message.subtype);
    const uuid = str(message.uuid);
    if (subtype === "task_started" || subtype === "task_progress" || subtype === "task_notification") {
      this.#taskMessage(threadId, turnId, message);
      return;
    }
    if (subtype === "api_retry") {
      // Shown until the retried request streams again ("Working") or the turn ends.
      const status = claudeRetryStatus(message);
      if (status) this.#hooks.onStatus(threadId, status);
      return;
    }
    if (subtype === "init") {
      this.#dropOtherTurnIdentities(threadId, turnId);
      this.#memory(threadId, turnId).continuation = null;
      this.#open(threadId, turnId);
      this.#hooks.onSessionReported(threadId);
      return;
    }
    if (subtype === "status") {
      const items = this.#compactionItems(threadId, turnId);
      if (message.status === "compacting") {
        this.#store.flushDeltas();
        const id = uuid ? `claude-compaction-${uuid}` : `claude-compaction-${turnId}-${items.length}`;
        const active = items.some((item) => item.status === "inProgress" || item.status === "started");
        if (active || items.some((item) => item.id === id)) return;
        this.#open(threadId, turnId);
        this.#store.upsertActivity(threadId, { id, kind: "compaction", title: "Compacting context", detail: "Claude Zedi", status: "inProgress", turnId, compaction: {} });
        return;
      }
      if (message.status === null || message.status === undefined) {
        const newest = items.at(-1);
        if (!newest || (uuid && newest.compaction?.endStatusId === uuid)) return;
        let status = newest.status ?? "inProgress";
        const incomplete = ["failed", "error", "interrupted", "cancelled"].includes(status);
        if (!newest.compaction?.boundaryId && status !== "completed" && !incomplete) {
          const result = str(message.compact_result);
          status = result === "success" ? "completed" : result === "failed" || result === "failure" || str(message.compact_error) !== "" ? "failed" : "unconfirmed";
        }
        this.#store.upsertActivity(threadId, { ...newest, status, title: compactionTitle(status), compaction: { ...newest.compaction, ...(uuid ? { endStatusId: uuid } : {}) } });
      }
      return;
    }
    if (subtype === "compact_boundary") {
      const items = this.#compactionItems(threadId, turnId);
      if (uuid && items.some((item) => item.id === uuid || item.compaction?.boundaryId === uuid)) return;
      this.#store.flushDeltas();
      const incomplete = (status: string | undefined) => ["failed", "error", "interrupted", "cancelled"].includes(status ?? "");
      const open = [...items].reverse().find((item) => !item.compaction?.boundaryId && !incomplete(item.status));
      const metadata = obj(message.compact_metadata);
      const trigger = str(metadata.trigger);
      const parts = ["Claude Zedi"];
      if (trigger === "manual") parts.push("Manual");
      else if (trigger === "auto") parts.push("Automatic");
      if (typeof metadata.pre_tokens === "number" && metadata.pre_tokens >= 0) parts.push(`${formatTokens(metadata.pre_tokens)} tokens before`);
      const base: ThreadActivity = open ?? { id: `claude-compaction-${uuid || turnId}`, kind: "compaction", title: "", turnId };
      this.#store.upsertActivity(threadId, {
        ...base,
        status: "completed",
        title: compactionTitle("completed"),
        detail: parts.join(" · "),
        compaction: { ...base.compaction, boundaryId: uuid || `turn-${turnId}` },
      });
    }
  }

  #controlRequest(threadId: string, turnId: string, message: Json): void {
    const requestId = str(message.request_id);
    const request = obj(message.request);
    const subtype = str(request.subtype);
    if (subtype !== "can_use_tool") {
      this.#hooks.onUnsupportedControlRequest(threadId, requestId, subtype);
      this.#hooks.audit("claude.unsupportedControlRequest", threadId, { subtype });
      this.#warning(
        threadId,
        turnId,
        `claude-control-${requestId}`,
        "Unsupported Claude Zedi request",
        `Claude Zedi sent a \`${subtype}\` control request this version of Tavrin Zedi does not support. It was answered with an error; updating Tavrin Zedi may be required.`,
      );
      return;
    }
    const input = obj(request.input);
    const params: Json = { ...request, turnId, command: str(input.command), reason: str(request.decision_reason) || str(request.description) };
    const parent = str(message.parent_tool_use_id);
    if (parent !== "") {
      params.parentToolUseId = parent;
      params.nativeAgentId = `claude-native:${threadId}:${parent}`;
    }
    this.#store.enqueueApproval({ id: requestId, method: "claude/can_use_tool", params, threadId, receivedAt: this.#now() });
    this.#hooks.onApprovalRequested(threadId);
  }

  #rateLimit(threadId: string, turnId: string, info: Json): void {
    const type = str(info.rateLimitType);
    const utilization = info.utilization;
    const resetsAt = typeof info.resetsAt === "number" ? info.resetsAt : null;
    // Every event carries each window in `unifiedWindows`; the top-level reading comes only past a warning threshold.
    const readings: RateLimitReading[] = [];
    for (const [name, window] of Object.entries(obj(info.unifiedWindows))) {
      const { utilization: used, resetsAt: resets } = obj(window);
      if (name in RATE_LIMIT_LABELS && typeof used === "number" && Number.isFinite(used) && used >= 0) {
        readings.push({ type: name, label: RATE_LIMIT_LABELS[name], usedPercent: used <= 1 ? used * 100 : used, resetsAt: typeof resets === "number" ? resets : null });
      }
    }
    if (readings.length === 0 && type in RATE_LIMIT_LABELS && typeof utilization === "number" && utilization >= 0) {
      readings.push({ type, label: RATE_LIMIT_LABELS[type], usedPercent: utilization <= 1 ? utilization * 100 : utilization, resetsAt });
    }
    for (const reading of readings) this.#hooks.onRateLimits(reading);
    const status = str(info.status);
    const memory = this.#memory(threadId, turnId);
    let kind: string | null;
    if (status === "rejected") kind = null;
    else if (status !== "allowed" && status !== "allowed_warning") return;
    else if (info.overageInUse === true || (info.isUsingOverage === true && type !== "seven_day_overage_included")) kind = "paid";
    else if (info.rateLimitGraceActive === true && (resetsAt === null || resetsAt * 1000 > this.#now())) kind = "grace";
    else kind = null;
    if (kind === memory.continuation) return;
    memory.continuation = kind;
    if (kind === "grace") {
      const limit = type === "five_hour" ? "Your five-hour limit was reached." : "Your Claude usage limit was reached.";
      this.#warning(threadId, turnId, `claude-continuation-${turnId}-grace`, "Claude is using its included wrap-up allowance",
        `${limit} Claude Zedi is continuing this response with your plan's included wrap-up allowance, which counts toward your weekly usage. The allowance is capped and may end before the task is finished.`, "completed");
    } else if (kind === "paid") {
      this.#warning(threadId, turnId, `claude-continuation-${turnId}-paid`, "Claude is using paid usage credits",
        "Claude Zedi reports that paid usage credits are being consumed under your existing Anthropic account settings. Additional charges may apply. Tavrin Zedi has not enabled or changed paid usage.", "completed");
    }
  }

  /** The continuation kind the timeline shows for a turn ("grace", "paid" or null). */
  continuationOf(threadId: string, turnId: string): string | null {
    return this.#turns.get(`${threadId}\u0000${turnId}`)?.continuation ?? null;
  }

  /** What Claude last reported of a steer of the turn, if anything yet. */
  steerStatus(threadId: string, turnId: string, steerId: string): SteerStatus | undefined {
    return this.#steers.get(`${threadId}\u0000${turnId}\u0000${steerId}`);
  }

  #steer(threadId: string, turnId: string, message: Json): void {
    const state = STEER_STATES[str(message.state)];
    const command = str(message.command_uuid);
    if (!state || command === "") return;
    const key = `${threadId}\u0000${turnId}\u0000${command}`;
    const known = this.#steers.get(key);
    if (known === "read" || (known === "unconfirmed" && state === "queued")) return;
    this.#steers.delete(key);
    this.#steers.set(key, state);
    while (this.#steers.size > 200) this.#steers.delete(this.#steers.keys().next().value as string);
    const target = this.#store.task(threadId)?.messages.find((item) => item.role === "user" && item.turnId === turnId && item.steerRuntimeId === command);
    if (!target || target.steerStatus === "read") return;
    this.#store.setMessageSteerStatus(threadId, target.id, state);
    this.#hooks.onTranscriptChanged(threadId);
  }

  #endCompaction(threadId: string, turnId: string, status: "failed" | "interrupted"): void {
    for (const item of this.#compactionItems(threadId, turnId)) {
      if (item.status === "inProgress" || item.status === "started") this.#store.upsertActivity(threadId, { ...item, status, title: compactionTitle(status) });
    }
  }

  #settleChildren(threadId: string, turnId: string, status: string): void {
    for (const agent of this.#store.task(threadId)?.agents ?? []) {
      if (agent.rootTurnId === turnId && agent.runtime === "claude" && isActiveStatusWord(agent.status)) this.#mergeAgent(threadId, { id: agent.id, status });
    }
  }

  #finish(threadId: string, turnId: string): void {
    this.#forget(threadId, turnId);
    this.#hooks.onTurnCompleted(threadId);
    if (this.#store.task(threadId)?.activeTurnId !== turnId) this.#hooks.acknowledgeTerminal(threadId, turnId);
  }

  #exit(threadId: string, turnId: string, text: string): void {
    this.#store.flushDeltas();
    const interrupted = this.#interrupts.has(`${threadId}\u0000${turnId}`);
    this.#endCompaction(threadId, turnId, interrupted ? "interrupted" : "failed");
    this.#settleChildren(threadId, turnId, interrupted ? "interrupted" : "failed");
    this.#store.completeTurn(threadId, turnId, interrupted ? "interrupted" : "error");
    if (interrupted) {
      this.#hooks.onStatus(threadId, "Stopped");
    } else {
      const detail = text || "Claude Zedi exited before completing the turn.";
      this.#store.setTaskStatus(threadId, "error", detail);
      this.#warning(threadId, turnId, `claude-exit-${this.#uuid()}`, "Claude Zedi stopped unexpectedly", detail);
      this.#hooks.onError(threadId, detail);
      this.#hooks.onStatus(threadId, "Task failed");
    }
    this.#finish(threadId, turnId);
  }

  #result(threadId: string, turnId: string, message: Json): void {
    const memory = this.#memory(threadId, turnId);
    memory.continuation = null;
    this.#store.flushDeltas();
    this.#recordResultUsage(threadId, turnId, message, str(message.uuid) || "legacy-terminal");
    const subtype = str(message.subtype);
    const isError = message.is_error === true || /^error/i.test(subtype);
    const definite = message.brenvolt_recovered_from_assistant_end_turn !== true && (subtype === "success" || isError);
    const task = this.#store.task(threadId);
    const asked = this.#interrupts.has(`${threadId}\u0000${turnId}`);
    const alreadyInterrupted = task?.lastCompletedTurnId === turnId && task.lastCompletedTurnStatus === "interrupted";
    const interrupted = (asked && !definite) || alreadyInterrupted || subtype.includes("interrupt");
    const failed = !interrupted && isError;
    const resultText = str(message.result);
    let finalMessage = false;
    if (!interrupted && !failed) {
      const messages = task?.messages ?? [];
      const terminalId = str(message.brenvolt_terminal_assistant_id);
      const mapped = terminalId ? memory.claimed.get(terminalId) ?? terminalId : "";
      if (resultText.trim() !== "") {
        const lastAssistant = [...messages].reverse().find((item) => item.role === "assistant" && item.turnId === turnId);
        const candidates = [messages.find((item) => item.id === mapped), lastAssistant].filter((item): item is ThreadMessage => item !== undefined);
        const reuse = candidates.find((item) => item.text.trim() === resultText.trim());
        this.#store.completeMessage(threadId, reuse ? { ...reuse, phase: "final", turnId } : { id: `claude-result-${turnId}`, role: "assistant", text: resultText, phase: "final", turnId });
        finalMessage = true;
      } else if (mapped && str(message.brenvolt_terminal_assistant_text).trim() !== "") {
        this.#store.completeMessage(threadId, { id: mapped, role: "assistant", text: str(message.brenvolt_terminal_assistant_text), phase: "final", turnId });
        finalMessage = true;
      }
    }
    const after = this.#store.task(threadId);
    const lastMessage = after?.messages.at(-1);
    const newestActivity = [...(after?.activities ?? [])].reverse().find((item) => !item.id.startsWith("claude-continuation-"));
    const output =
      after?.assistantOutputTurnId === turnId ||
      (lastMessage?.role === "assistant" && lastMessage.turnId === turnId && lastMessage.text.trim() !== "") ||
      newestActivity?.turnId === turnId;
    const empty = !interrupted && !failed && !finalMessage && !output;
    let missingFinal = !interrupted && !failed && !finalMessage && output;
    if (missingFinal && after) {
      const userText = after.messages.find((item) => item.role === "user" && item.turnId === turnId)?.text ?? "";
      const items = after.activities.filter((item) => item.turnId === turnId);
      const onlyCompaction = items.length > 0 && items.every((item) => item.kind === "reasoning" || (item.kind === "compaction" && item.status === "completed" && item.compaction?.boundaryId));
      const assistantText = after.messages.some((item) => item.role === "assistant" && item.turnId === turnId && item.text.trim() !== "");
      if (userText.trimStart().startsWith("/compact") && onlyCompaction && items.some((item) => item.kind === "compaction") && !assistantText) missingFinal = false;
    }
    this.#settleChildren(threadId, turnId, interrupted ? "interrupted" : failed ? "failed" : "completed");
    this.#hooks.audit("claude.turn.completed", threadId, { empty, missingFinal, failed, interrupted });
    const thinking = after?.activities.find((item) => item.id === `thinking-${turnId}`);
    if (thinking?.detail) this.#store.upsertActivity(threadId, { ...thinking, status: "completed" });
    this.#endCompaction(threadId, turnId, failed ? "failed" : "interrupted");
    let detail = "";
    if (failed) {
      const errors = list(message.errors).filter((entry): entry is string => typeof entry === "string" && entry.trim() !== "");
      detail = resultText.trim() !== "" ? resultText : errors.length > 0 ? errors.join("\n") : "Claude could not complete this request.";
      this.#warning(threadId, turnId, `claude-result-error-${turnId}`, "Claude Zedi could not complete the run", detail);
    } else if (empty) {
      detail = "Claude Zedi finished without returning a response. Your prompt was saved, but no assistant message or tool activity was produced. You can retry it.";
      this.#warning(threadId, turnId, `claude-empty-result-${turnId}`, "Claude Zedi returned no response", detail);
    } else if (missingFinal) {
      detail = "Claude Zedi finished without sending a final response. Its work so far is kept in this run's activity details. You can ask it to continue.";
      this.#warning(threadId, turnId, `claude-empty-result-${turnId}`, "Claude Zedi returned no final response", detail);
    }
    const end: TurnEnd = interrupted ? "interrupted" : failed || empty || missingFinal ? "error" : "completed";
    this.#store.completeTurn(threadId, turnId, end);
    if (interrupted) this.#hooks.onStatus(threadId, "Stopped");
    else if (end === "error") {
      this.#store.setTaskStatus(threadId, "error", detail);
      this.#hooks.onError(threadId, detail);
      this.#hooks.onStatus(threadId, "Task failed");
    } else this.#hooks.onStatus(threadId, "Ready");
    this.#finish(threadId, turnId);
  }
}
