// The live conversations of every thread the page has opened, in one observable store.
// Provider folders call its operations, the timeline renders it and the transcript writer
// saves it. Every change replaces the records it touches, so views compare by identity.
import { StreamedText } from "../../base/streamedText";
import { defaultHooks, type PerformanceRecorder, type StoreHooks } from "./hooks";
import { activitySize, messageSize, transcriptBytes } from "./memory";
import { isActiveStatusWord, normalizeStatusWord } from "./statusWords";
import {
  isFinishedTurnStatus,
  isMessage,
  isWorking,
  turnStatusOf,
  type AgentRecord,
  type ConversationState,
  type HistoryState,
  type PendingApproval,
  type QueuedTurn,
  type SkillUsageEntry,
  type SteerStatus,
  type ThreadActivity,
  type ThreadDiff,
  type ThreadMessage,
  type ThreadStatus,
  type ThreadTask,
  type TimelineItem,
  type TurnEnd,
  type TurnStatus,
  type WorkflowOwner,
} from "./types";
import { isProviderCopyOf, isTypedMessage, mergeTypedIntoCopy, typedMatchFor, unwrapInvokedSkills } from "./userMessages";

/** The page's monotonic clock, for the measured time of a flush. */
const clockNow = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * The pieces of each streaming message's text, by record: a new record of the message shares its
 * stream while the text only grew. A record without one (its text was set whole) is read whole.
 */
const streams = new WeakMap<ThreadMessage, StreamedText>();

/** The pieces of a streaming message's text, when its record was made by appending to them. */
export function streamOf(message: ThreadMessage): StreamedText | undefined {
  const stream = streams.get(message);
  return stream !== undefined && stream.length >= message.text.length ? stream : undefined;
}

export type Listener = (state: ConversationState, previous: ConversationState) => void;
export type Update = Partial<ConversationState> | ((state: ConversationState) => Partial<ConversationState> | ConversationState);

export const PENDING_TURN = "__pending__";
export const DEFAULT_HISTORY: HistoryState = Object.freeze({ nextCursor: null, hasMore: false, loading: false, paginated: false });
const EMPTY_DIFF: ThreadDiff = Object.freeze({ text: "", untrackedPaths: [] }) as ThreadDiff;

const MAX_HYDRATED = 12;
const BYTE_LIMIT = 64 * 1024 * 1024;
const BYTE_TARGET = 48 * 1024 * 1024;
const IDLE_BEFORE_EVICTION_MS = 5 * 60 * 1000;

export interface HydrateOptions {
  source?: "local" | "runtime";
}

export interface StoreOptions {
  hooks?: Partial<StoreHooks>;
  now?: () => number;
  /** Runs the delta flush before the next frame; answers a way to cancel it. */
  scheduleFrame?: (run: () => void) => () => void;
}

/** How long a flush waits for a frame before it runs anyway. */
const FRAME_WAIT_MS = 32;
/** How long a flush waits for a frame once one flush already ran without a frame since the last. */
const NO_FRAME_WAIT_MS = 500;

/**
 * A scheduler that runs a flush before the next frame, or after FRAME_WAIT_MS when no frame
 * comes by then: a page busy with a burst of events may draw its next frame late, and the
 * text that arrived by then should be in that frame. Only one flush runs early between two
 * frames: a page behind would otherwise render again and again while its frame waits (each
 * render pushing the frame further back), so later text waits for the frame, or
 * NO_FRAME_WAIT_MS when none comes (a hidden window draws none).
 */
function frameScheduler(): (run: () => void) => () => void {
  /** Whether a flush ran without a frame since the page last drew one. */
  let flushedWithoutFrame = false;
  return (run) => {
    if (typeof requestAnimationFrame !== "function") {
      const id = setTimeout(run, 16);
      return () => clearTimeout(id);
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      flushedWithoutFrame = false;
      clearTimeout(timer);
      run();
    });
    timer = setTimeout(() => {
      cancelAnimationFrame(frame);
      flushedWithoutFrame = true;
      requestAnimationFrame(() => {
        flushedWithoutFrame = false;
      });
      run();
    }, flushedWithoutFrame ? NO_FRAME_WAIT_MS : FRAME_WAIT_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  };
}

/** Where the record with an id stands, searched from the end, where streaming records are. */
function lastIndexOf(items: readonly { id: string }[], id: string): number {
  for (let index = items.length - 1; index >= 0; index -= 1) if (items[index].id === id) return index;
  return -1;
}

const orderOf = (item: TimelineItem): number => item.timelineOrder ?? Number.POSITIVE_INFINITY;
export const byTimelineOrder = <T extends TimelineItem>(a: T, b: T): number => orderOf(a) - orderOf(b);

const FINISHED_ACTIVITY = new Set(["completed", "cancelled", "interrupted", "failed", "error"]);

function validSkillUsage(entries: unknown): SkillUsageEntry[] | undefined {
  if (!Array.isArray(entries)) return undefined;
  const kept: SkillUsageEntry[] = [];
  for (const entry of entries.slice(0, 64)) {
    if (typeof entry !== "object" || entry === null) continue;
    const { name, path, source, status } = entry as Record<string, unknown>;
    // eslint-disable-next-line no-control-regex
    if (typeof name !== "string" || name.length < 1 || name.length > 256 || /[\u0000-\u001f\u007f]/.test(name)) continue;
    if (path !== undefined && (typeof path !== "string" || !path.startsWith("/"))) continue;
    const claude = source === "claude-skill-tool" && (status === "pending" || status === "loaded" || status === "failed");
    const codex = source === "codex-skill-input" && status === "selected" && typeof path === "string";
    if (claude || codex) kept.push(entry as SkillUsageEntry);
  }
  return kept;
}

function validDependencyReport(report: unknown): boolean {
  return typeof report === "object" && report !== null && !Array.isArray(report);
}

function normalizeMessage(message: ThreadMessage): ThreadMessage {
  let next = message;
  if (message.skillUsage !== undefined) next = { ...next, skillUsage: validSkillUsage(message.skillUsage) ?? [] };
  if (message.skillDependencies !== undefined && !validDependencyReport(message.skillDependencies)) {
    next = { ...next, skillReferences: [] };
    delete next.skillDependencies;
  }
  return next;
}

function normalizeActivity(activity: ThreadActivity): ThreadActivity {
  if (activity.skillUsage === undefined) return activity;
  return { ...activity, skillUsage: validSkillUsage(activity.skillUsage) ?? [] };
}

function limitText(value: unknown, limit: number, keep: "head" | "tail"): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  if (trimmed === "") return undefined;
  const points = Array.from(trimmed);
  if (points.length <= limit) return trimmed;
  return keep === "head" ? points.slice(0, limit).join("") + "…" : "…" + points.slice(points.length - limit).join("");
}

function emptyTask(threadId: string, now: number, workspacePath?: string): ThreadTask {
  const task: ThreadTask = {
    threadId,
    status: "idle",
    messages: [],
    activities: [],
    estimatedTranscriptBytes: 0,
    approvals: [],
    queuedTurns: [],
    agents: [],
    diff: EMPTY_DIFF,
    usage: null,
    transcriptDirty: false,
    history: DEFAULT_HISTORY,
    unread: false,
    updatedAt: now,
    retiredNativeTurnIds: [],
  };
  if (workspacePath !== undefined) task.workspacePath = workspacePath;
  return task;
}

function without<T extends object, K extends keyof T>(record: T, ...keys: K[]): T {
  const copy = { ...record };
  for (const key of keys) delete copy[key];
  return copy;
}

interface DeltaEntry {
  /** The deltas since the last flush, joined there into one piece. */
  parts: string[];
  turnId?: string;
  resumes?: boolean;
}

interface ReasoningEntry {
  summary: string;
  content: string;
  turnId?: string;
  loadedDetail?: string;
}

export class ConversationStore {
  #state: ConversationState;
  #listeners = new Set<Listener>();
  #hooks: StoreHooks;
  #now: () => number;
  #scheduleFrame: (run: () => void) => () => void;
  #order = 0;
  #assistant = new Map<string, Map<string, DeltaEntry>>();
  /** The whole streamed reasoning text per thread and activity, kept until the activity finishes. */
  #reasoning = new Map<string, Map<string, ReasoningEntry>>();
  /** Per thread, the reasoning activities with text the next flush has not written yet. */
  #reasoningPending = new Map<string, Set<string>>();
  /** Message ids whose text arrived before the thread's history held them, with that text. */
  #early = new Map<string, Map<string, string>>();
  /** Ids of the messages loaded from a local transcript, per thread. */
  #localLoaded = new Map<string, Set<string>>();
  #cancelFrame: (() => void) | null = null;
  /** Per thread, what the next flush sets `assistantOutputTurnId` to (null clears it). */
  #outputTurn = new Map<string, string | null>();
  /** Records whose transcript estimate is known to match their messages and activities. */
  #measured = new WeakSet<ThreadTask>();

  constructor(options: StoreOptions = {}) {
    this.#hooks = { ...defaultHooks(), ...options.hooks };
    this.#now = options.now ?? Date.now;
    this.#scheduleFrame = options.scheduleFrame ?? frameScheduler();
    this.#state = {
      activeThreadId: null,
      tasks: new Map(),
      statuses: new Map(),
      approvalQueryToken: {},
      workflowOwners: new Map(),
      queueRevision: 0,
    };
  }

  // ----- container -----

  getState = (): ConversationState => this.#state;

  setState = (update: Update): void => {
    const previous = this.#state;
    const patch = typeof update === "function" ? update(previous) : update;
    if (patch === previous) return;
    const next = { ...previous, ...patch };
    this.#state = next;
    for (const listener of [...this.#listeners]) listener(next, previous);
  };

  subscribe = (listener: Listener): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };

  task(threadId: string): ThreadTask | undefined {
    return this.#state.tasks.get(threadId);
  }

  /** The performance recorder the store reports to; the timeline reports its openings there too. */
  get performance(): PerformanceRecorder {
    return this.#hooks.performance;
  }

  // ----- helpers -----

  #nextOrder(): number {
    this.#order += 1;
    return this.#order;
  }

  #noteOrder(order: number | undefined): void {
    if (typeof order === "number" && Number.isFinite(order) && order > this.#order) this.#order = order;
  }

  #ordered<T extends TimelineItem>(item: T): T {
    if (item.timelineOrder === undefined) return { ...item, timelineOrder: this.#nextOrder() };
    this.#noteOrder(item.timelineOrder);
    return item;
  }

  /**
   * Replaces one thread's record (creating it first when asked). `change` answers the new
   * record, or the same one for no change. Output changes mark a background thread unread.
   */
  #change(threadId: string, change: (task: ThreadTask) => ThreadTask, options: { output?: boolean; create?: boolean; workspacePath?: string } = {}): boolean {
    const current = this.#state.tasks.get(threadId);
    if (!current && options.create === false) return false;
    const base = current ?? { ...emptyTask(threadId, this.#now(), options.workspacePath), queuedTurns: this.#hooks.storedQueuedTurns(threadId) };
    let next = change(base);
    if (next === base && current) return false;
    if (next !== base || !current) {
      const measured = next.messages !== base.messages || next.activities !== base.activities || !current;
      if (measured) next = { ...next, estimatedTranscriptBytes: transcriptBytes(next.messages, next.activities) };
      if (measured || this.#measured.has(base)) this.#measured.add(next);
      const exact = this.#measured.has(next);
      next = { ...next, updatedAt: this.#now() };
      if (options.output && this.#state.activeThreadId !== threadId && !next.unread) next = { ...next, unread: true };
      if (exact) this.#measured.add(next);
    }
    const tasks = new Map(this.#state.tasks);
    tasks.set(threadId, next);
    const patch: Partial<ConversationState> = { tasks };
    if (!current || this.#state.statuses.get(threadId) !== next.status) {
      const statuses = new Map(this.#state.statuses);
      statuses.set(threadId, next.status);
      patch.statuses = statuses;
    }
    if (current && current.approvals !== next.approvals) patch.approvalQueryToken = {};
    if (current && current.queuedTurns !== next.queuedTurns) {
      patch.queueRevision = this.#state.queueRevision + 1;
      this.#hooks.writeQueuedTurns(threadId, next.queuedTurns);
    }
    this.setState(patch);
    return true;
  }

  #statusOf(threadId: string): ThreadStatus | undefined {
    return this.#state.statuses.get(threadId);
  }

  #childWorking(threadIds: readonly string[] | undefined): boolean {
    return (threadIds ?? []).some((id) => isWorking(this.#statusOf(id)));
  }

  /** How a turn ended, when it is known to have ended. */
  #finishedTurnStatus(task: ThreadTask, turnId: string | undefined): TurnStatus | undefined {
    if (turnId === undefined) return undefined;
    if (turnId === task.lastCompletedTurnId && task.lastCompletedTurnStatus) return turnStatusOf(task.lastCompletedTurnStatus);
    if (turnId === task.activeTurnId) return undefined;
    let best: TimelineItem | undefined;
    for (const list of [task.activities, task.messages.filter((message) => message.role !== "user")] as TimelineItem[][]) {
      for (const item of list) {
        if (item.turnId !== turnId || item.turnStatus === undefined || item.turnStatus === "inProgress") continue;
        if (!best || orderOf(item) > orderOf(best)) best = item;
      }
      if (best) break;
    }
    return best?.turnStatus;
  }

  // ----- threads -----

  ensureTask(threadId: string, workspacePath?: string): void {
    const current = this.#state.tasks.get(threadId);
    if (current && (workspacePath === undefined || current.workspacePath === workspacePath)) return;
    this.#change(threadId, (task) => {
      const next = { ...task };
      if (workspacePath !== undefined) next.workspacePath = workspacePath;
      return next;
    }, { workspacePath });
  }

  setActiveThread(threadId: string | null): void {
    if (this.#state.activeThreadId !== threadId) this.setState({ activeThreadId: threadId });
    if (threadId !== null) this.clearUnread(threadId);
    this.#evict(threadId);
  }

  clearUnread(threadId: string): void {
    this.#change(threadId, (task) => (task.unread ? { ...task, unread: false } : task), { create: false });
  }

  setWorkflowOwner(threadId: string, owner: WorkflowOwner | null): void {
    const owners = new Map(this.#state.workflowOwners);
    if (owner) owners.set(threadId, owner);
    else if (!owners.delete(threadId)) return;
    this.setState({ workflowOwners: owners });
  }

  removeTask(threadId: string): void {
    this.#assistant.delete(threadId);
    this.#reasoning.delete(threadId);
    this.#reasoningPending.delete(threadId);
    this.#outputTurn.delete(threadId);
    this.#early.delete(threadId);
    this.#localLoaded.delete(threadId);
    this.#countedUsage.delete(threadId);
    this.#hooks.turnDurations.forget(threadId);
    this.#hooks.forgetCursorOwnership(threadId);
    const tasks = new Map(this.#state.tasks);
    const statuses = new Map(this.#state.statuses);
    const owners = new Map(this.#state.workflowOwners);
    const hadQueue = (tasks.get(threadId)?.queuedTurns.length ?? 0) > 0;
    const removed = [tasks.delete(threadId), statuses.delete(threadId), owners.delete(threadId)].some(Boolean);
    if (hadQueue) this.#hooks.writeQueuedTurns(threadId, []);
    if (!removed) return;
    this.setState({
      tasks,
      statuses,
      workflowOwners: owners,
      approvalQueryToken: {},
      queueRevision: this.#state.queueRevision + (hadQueue ? 1 : 0),
      activeThreadId: this.#state.activeThreadId === threadId ? null : this.#state.activeThreadId,
    });
  }

  // ----- messages -----

  appendUserMessage(threadId: string, message: ThreadMessage): void {
    this.#change(threadId, (task) => {
      if (task.messages.some((existing) => existing.id === message.id || existing.clientMessageId === message.id)) return task;
      let typed: ThreadMessage = normalizeMessage({ ...message, role: "user", clientMessageId: message.id });
      const turnId = message.turnId ?? task.activeTurnId;
      if (turnId !== undefined) typed.turnId = turnId;
      else delete typed.turnId;
      const copyIndex = task.messages.findIndex((existing) => isProviderCopyOf(existing, typed));
      if (copyIndex >= 0) {
        const messages = task.messages.slice();
        messages[copyIndex] = mergeTypedIntoCopy(messages[copyIndex], typed);
        return { ...task, messages };
      }
      typed = this.#ordered(typed);
      const next: ThreadTask = { ...task, messages: [...task.messages, typed] };
      if (task.status === "starting" && task.activeTurnId === undefined && task.pendingTurnStartOrder === undefined) {
        next.pendingTurnStartOrder = typed.timelineOrder;
      }
      return next;
    });
  }

  bindUserMessageTurn(threadId: string, messageId: string, turnId: string): boolean {
    let bound = false;
    this.#change(threadId, (task) => {
      const index = task.messages.findIndex((message) => message.role === "user" && (message.id === messageId || message.clientMessageId === messageId));
      if (index < 0) return task;
      const message = task.messages[index];
      if (message.turnId !== undefined && message.turnId !== turnId) return task;
      bound = true;
      if (message.turnId === turnId) return task;
      const messages = task.messages.slice();
      messages[index] = { ...message, turnId };
      return { ...task, messages, transcriptDirty: true };
    }, { create: false });
    return bound;
  }

  setMessageSteerStatus(threadId: string, messageId: string, status: SteerStatus, runtimeId?: string): void {
    this.#change(threadId, (task) => {
      const index = task.messages.findIndex((message) => message.id === messageId || message.clientMessageId === messageId);
      if (index < 0) return task;
      const message = task.messages[index];
      if (message.steerStatus === "read") return task;
      if (runtimeId !== undefined && message.steerRuntimeId !== undefined && message.steerRuntimeId !== runtimeId) return task;
      let next = status;
      if ((next === "sending" || next === "queued") && this.#finishedTurnStatus(task, message.turnId) !== undefined) next = "unconfirmed";
      if (message.steerStatus === next && (runtimeId === undefined || message.steerRuntimeId === runtimeId)) return task;
      const messages = task.messages.slice();
      messages[index] = { ...message, steerStatus: next, ...(runtimeId !== undefined ? { steerRuntimeId: runtimeId } : {}) };
      return { ...task, messages };
    }, { create: false });
  }

  removeMessage(threadId: string, messageId: string): void {
    this.#change(threadId, (task) => {
      const removed = task.messages.find((message) => message.id === messageId);
      if (!removed) return task;
      const next: ThreadTask = { ...task, messages: task.messages.filter((message) => message !== removed) };
      if (task.pendingTurnStartOrder !== undefined && removed.timelineOrder === task.pendingTurnStartOrder) delete next.pendingTurnStartOrder;
      return next;
    }, { create: false });
  }

  startAssistantMessage(threadId: string, message: Omit<ThreadMessage, "role"> & { role?: "assistant" }): void {
    this.#change(threadId, (task) => {
      const index = task.messages.findIndex((existing) => existing.id === message.id);
      if (index >= 0) {
        const existing = task.messages[index];
        if (message.phase === undefined || existing.phase === message.phase) return task;
        const messages = task.messages.slice();
        messages[index] = { ...existing, phase: message.phase };
        return { ...task, messages };
      }
      const turnId = message.turnId ?? task.activeTurnId;
      const created = this.#ordered(normalizeMessage({ ...message, role: "assistant", streaming: true, ...(turnId !== undefined ? { turnId } : {}) } as ThreadMessage));
      return { ...task, messages: [...task.messages, created] };
    }, { output: true });
  }

  // ----- streamed text -----

  queueAssistantDelta(threadId: string, messageId: string, text: string, turnId?: string): void {
    if (text === "") return;
    const task = this.#state.tasks.get(threadId);
    const existing = task ? task.messages[lastIndexOf(task.messages, messageId)] : undefined;
    if (!existing) {
      const early = this.#early.get(threadId) ?? new Map<string, string>();
      early.set(messageId, (early.get(messageId) ?? "") + text);
      this.#early.set(threadId, early);
    }
    const buffers = this.#assistant.get(threadId) ?? new Map<string, DeltaEntry>();
    let entry = buffers.get(messageId);
    if (entry) entry.parts.push(text);
    else {
      // A message loaded from a local transcript streams again when its turn is still running.
      const resumes = Boolean(task && existing && existing.streaming === false && existing.turnId !== undefined && existing.turnId === task.activeTurnId &&
        !isFinishedTurnStatus(existing.turnStatus) && this.#localLoaded.get(threadId)?.has(messageId));
      entry = { parts: [text], turnId: turnId ?? task?.activeTurnId, resumes };
      buffers.set(messageId, entry);
    }
    this.#assistant.set(threadId, buffers);
    if (task?.activeTurnId !== undefined) this.#outputTurn.set(threadId, task.activeTurnId);
    this.#hooks.performance.deltaQueued(threadId, text.length);
    this.#requestFlush();
  }

  queueReasoningDelta(threadId: string, activityId: string, text: string, part: "summary" | "content", turnId?: string): void {
    if (text === "") return;
    const task = this.#state.tasks.get(threadId);
    const activity = task ? task.activities[lastIndexOf(task.activities, activityId)] : undefined;
    if (activity && (FINISHED_ACTIVITY.has(activity.status ?? "") || isFinishedTurnStatus(activity.turnStatus))) return;
    const effectiveTurn = turnId ?? activity?.turnId ?? task?.activeTurnId;
    if (task && effectiveTurn !== undefined && this.#finishedTurnStatus(task, effectiveTurn) !== undefined) return;
    const buffers = this.#reasoning.get(threadId) ?? new Map<string, ReasoningEntry>();
    let entry = buffers.get(activityId);
    if (!entry) {
      entry = { summary: "", content: "", turnId: effectiveTurn };
      if (activity?.detail && this.#localLoaded.get(threadId)?.has(activityId)) entry.loadedDetail = activity.detail;
      buffers.set(activityId, entry);
    }
    entry[part] += text;
    this.#reasoning.set(threadId, buffers);
    const pending = this.#reasoningPending.get(threadId) ?? new Set<string>();
    pending.add(activityId);
    this.#reasoningPending.set(threadId, pending);
    if (!activity && task && task.activeTurnId !== undefined && effectiveTurn === task.activeTurnId) this.#outputTurn.set(threadId, null);
    this.#hooks.performance.deltaQueued(threadId, text.length);
    this.#requestFlush();
  }

  #requestFlush(): void {
    if (this.#cancelFrame) return;
    this.#cancelFrame = this.#scheduleFrame(() => {
      this.#cancelFrame = null;
      this.flushDeltas();
    });
  }

  /** Applies every buffered text now, in one state change. */
  flushDeltas(): void {
    if (this.#cancelFrame) {
      this.#cancelFrame();
      this.#cancelFrame = null;
    }
    const assistant = this.#assistant;
    const reasoning = this.#reasoningPending;
    const output = this.#outputTurn;
    if (assistant.size === 0 && reasoning.size === 0 && output.size === 0) return;
    const began = clockNow();
    this.#assistant = new Map();
    this.#reasoningPending = new Map();
    this.#outputTurn = new Map();
    const threads = new Set([...assistant.keys(), ...reasoning.keys(), ...output.keys()]);
    const tasks = new Map(this.#state.tasks);
    let changed = 0;
    for (const threadId of threads) {
      const before = tasks.get(threadId) ?? emptyTask(threadId, this.#now());
      let task = before;
      const size = { bytes: 0 };
      for (const [messageId, entry] of assistant.get(threadId) ?? []) task = this.#applyAssistant(task, messageId, entry, size);
      for (const activityId of reasoning.get(threadId) ?? []) {
        const entry = this.#reasoning.get(threadId)?.get(activityId);
        if (entry) task = this.#applyReasoning(task, activityId, entry, size);
      }
      if (output.has(threadId)) {
        const turn = output.get(threadId);
        if (turn === null && task.assistantOutputTurnId !== undefined) task = without(task, "assistantOutputTurnId");
        else if (turn != null && turn === task.activeTurnId && task.assistantOutputTurnId !== turn) task = { ...task, assistantOutputTurnId: turn };
      }
      if (task === before && tasks.has(threadId)) continue;
      changed += 1;
      // Only the records the deltas replaced change the estimate of a record known to match.
      const bytes = this.#measured.has(before) ? before.estimatedTranscriptBytes + size.bytes : transcriptBytes(task.messages, task.activities);
      task = { ...task, estimatedTranscriptBytes: bytes, updatedAt: this.#now() };
      if (this.#state.activeThreadId !== threadId) task = { ...task, unread: true };
      this.#measured.add(task);
      tasks.set(threadId, task);
    }
    if (changed === 0) return;
    const statuses = new Map(this.#state.statuses);
    for (const [threadId, task] of tasks) if (!statuses.has(threadId)) statuses.set(threadId, task.status);
    this.setState({ tasks, statuses });
    this.#hooks.performance.deltasFlushed(changed, [...threads], began, clockNow());
  }

  #applyAssistant(task: ThreadTask, messageId: string, entry: DeltaEntry, size: { bytes: number }): ThreadTask {
    const index = lastIndexOf(task.messages, messageId);
    // One flat piece, which the stream and the message's text share.
    const piece = entry.parts.length === 1 ? entry.parts[0] : entry.parts.join("");
    if (index < 0) {
      const created = this.#ordered<ThreadMessage>({ id: messageId, role: "assistant", text: piece, streaming: true, ...(entry.turnId !== undefined ? { turnId: entry.turnId } : {}) });
      streams.set(created, new StreamedText(piece));
      size.bytes += 8 + messageSize(created);
      return { ...task, messages: [...task.messages, created] };
    }
    const message = task.messages[index];
    if (isFinishedTurnStatus(message.turnStatus) || (message.streaming === false && !entry.resumes)) return task;
    const messages = task.messages.slice();
    // The text grows without being read: readers of a streaming message take its new pieces.
    let stream = streams.get(message);
    if (stream === undefined || stream.length !== message.text.length) stream = new StreamedText(message.text);
    stream.append(piece);
    messages[index] = { ...message, text: message.text + piece, ...(message.streaming === false ? { streaming: true } : {}) };
    streams.set(messages[index], stream);
    size.bytes += messageSize(messages[index]) - messageSize(message);
    return { ...task, messages };
  }

  #applyReasoning(task: ThreadTask, activityId: string, entry: ReasoningEntry, size: { bytes: number }): ThreadTask {
    const text = entry.content !== "" ? entry.content : entry.summary;
    const detail = ((entry.loadedDetail ?? "") + text).trim();
    if (detail === "") return task;
    const index = lastIndexOf(task.activities, activityId);
    const update: ThreadActivity = { id: activityId, kind: "reasoning", title: "Model thinking", detail, status: "inProgress" };
    if (index < 0) {
      const created = this.#placeNewActivity(task, { ...update, ...(entry.turnId !== undefined ? { turnId: entry.turnId } : {}) });
      size.bytes += 8 + activitySize(created);
      return { ...task, activities: [...task.activities, created] };
    }
    const activities = task.activities.slice();
    activities[index] = { ...activities[index], ...update };
    size.bytes += activitySize(activities[index]) - activitySize(task.activities[index]);
    return { ...task, activities };
  }

  #dropAssistantBuffer(threadId: string, messageId: string): void {
    this.#assistant.get(threadId)?.delete(messageId);
    this.#early.get(threadId)?.delete(messageId);
  }

  // ----- finished messages and activities -----

  completeMessage(threadId: string, incoming: ThreadMessage): void {
    this.#dropAssistantBuffer(threadId, incoming.id);
    this.#change(threadId, (task) => {
      let message = normalizeMessage(incoming);
      if (message.role === "user") message = { ...message, text: unwrapInvokedSkills(message.text) };
      const turnId = message.turnId;
      let index = task.messages.findIndex((existing) => existing.id === message.id);
      let typedMatch = false;
      if (index < 0 && message.role === "user") {
        index = task.messages.findIndex((existing) => typedMatchFor({ ...message, turnId: message.turnId ?? existing.turnId }, existing) && existing.turnId === (turnId ?? existing.turnId));
        typedMatch = index >= 0;
        if (index < 0 && task.status === "starting" && task.activeTurnId === undefined && task.pendingTurnStartOrder !== undefined) {
          const start = task.pendingTurnStartOrder;
          index = task.messages.findIndex((existing) => existing.role === "user" && existing.turnId === undefined && orderOf(existing) >= start);
          typedMatch = index >= 0 && isTypedMessage(task.messages[index]);
        }
      }
      let result: ThreadMessage;
      if (index >= 0) {
        const existing = task.messages[index];
        result = { ...existing, ...message, timelineOrder: existing.timelineOrder };
        if (typedMatch) {
          result = mergeTypedIntoCopy({ ...result, clientMessageId: undefined }, existing);
        } else if (existing.steerStatus === "read") {
          result.steerStatus = "read";
        }
      } else {
        result = this.#ordered(message);
      }
      result.streaming = false;
      const finalTurn = message.turnId ?? task.messages[index]?.turnId;
      if (finalTurn !== undefined) result.turnId = finalTurn;
      if (result.clientMessageId === undefined) delete result.clientMessageId;
      const messages = task.messages.slice();
      if (index >= 0) messages[index] = result;
      else messages.push(result);
      const next: ThreadTask = { ...task, messages };
      if (result.role === "assistant" && result.text !== "" && task.status === "running" && task.activeTurnId !== undefined && result.turnId === task.activeTurnId) {
        next.assistantOutputTurnId = task.activeTurnId;
      }
      return next;
    }, { output: incoming.role === "assistant" });
  }

  #placeNewActivity(task: ThreadTask, activity: ThreadActivity): ThreadActivity {
    if (activity.timelineOrder !== undefined) {
      this.#noteOrder(activity.timelineOrder);
      return activity;
    }
    if (activity.turnId !== undefined && activity.turnId !== task.activeTurnId) {
      let last: number | undefined;
      let latest = Number.NEGATIVE_INFINITY;
      for (const item of [...task.messages, ...task.activities]) {
        const order = item.timelineOrder ?? Number.NEGATIVE_INFINITY;
        if (order > latest) latest = order;
        if (item.turnId === activity.turnId && (last === undefined || order > last)) last = order;
      }
      if (last !== undefined && latest > last) return { ...activity, timelineOrder: last };
    }
    return { ...activity, timelineOrder: this.#nextOrder() };
  }

  upsertActivity(threadId: string, incoming: ThreadActivity): void {
    this.#change(threadId, (task) => {
      let activity = normalizeActivity(incoming);
      const index = task.activities.findIndex((existing) => existing.id === activity.id);
      const existing = index >= 0 ? task.activities[index] : undefined;
      const spawnChildren = (record: ThreadActivity | undefined) => (record?.kind === "agent" && record.agent?.action === "spawn" ? record.agent.threadIds : undefined);
      const turnId = activity.turnId ?? existing?.turnId;
      const finished = this.#finishedTurnStatus(task, turnId);
      if (existing) {
        const merged: ThreadActivity = { ...existing, ...activity, timelineOrder: existing.timelineOrder };
        if (activity.workType === undefined && existing.workType !== undefined) merged.workType = existing.workType;
        if (activity.skillUsage === undefined && existing.skillUsage !== undefined) merged.skillUsage = existing.skillUsage;
        const children = spawnChildren(existing);
        if (children && !this.#childWorking(children)) {
          const stored = normalizeStatusWord(existing.status);
          const finishedSpawn = stored === "completed" || stored === "cancelled" || stored === "failed";
          if ((finishedSpawn && isActiveStatusWord(activity.status)) || (stored === "cancelled" && activity.status !== undefined)) merged.status = existing.status;
        }
        activity = merged;
      } else {
        activity = this.#placeNewActivity(task, activity);
      }
      if (finished !== undefined) {
        activity = { ...activity, turnStatus: finished };
        const keepsActive = spawnChildren(activity) !== undefined && this.#childWorking(spawnChildren(activity));
        if (activity.status !== undefined && isActiveStatusWord(activity.status) && normalizeStatusWord(activity.status) !== "idle" && !keepsActive) activity.status = finished;
      }
      if (activity.kind === "reasoning" && FINISHED_ACTIVITY.has(activity.status ?? "")) this.#reasoning.get(threadId)?.delete(activity.id);
      const activities = task.activities.slice();
      if (index >= 0) activities[index] = activity;
      else activities.push(activity);
      const next: ThreadTask = { ...task, activities };
      if (!existing && activity.kind !== "warning" && activity.status !== "completed" && activity.status !== "failed" &&
        task.assistantOutputTurnId !== undefined && activity.turnId === task.assistantOutputTurnId) {
        delete next.assistantOutputTurnId;
      }
      return next;
    }, { output: true });
  }

  // ----- turns -----

  setActiveTurn(threadId: string, turnId: string | undefined): boolean {
    const current = this.#state.tasks.get(threadId);
    if (turnId !== undefined && current?.retiredNativeTurnIds.includes(turnId)) return false;
    const codexChild = [...this.#state.tasks.values()].some((other) => other.threadId !== threadId && other.agents.some((agent) => agent.id === threadId && agent.runtime === "codex"));
    this.#change(threadId, (task) => {
      const next: ThreadTask = { ...task };
      if (turnId !== undefined && task.pendingTurnStartOrder !== undefined) {
        const start = task.pendingTurnStartOrder;
        const bind = <T extends TimelineItem>(item: T): T => (item.turnId === undefined && orderOf(item) >= start ? { ...item, turnId } : item);
        next.messages = task.messages.map(bind);
        next.activities = task.activities.map(bind);
      }
      delete next.pendingTurnStartOrder;
      delete next.pendingNativeActivationId;
      if (codexChild) {
        const retired = new Set(task.retiredNativeTurnIds);
        for (const previous of [task.activeTurnId, task.lastCompletedTurnId]) if (previous !== undefined && previous !== turnId) retired.add(previous);
        next.retiredNativeTurnIds = [...retired];
      }
      if (turnId === undefined) delete next.activeTurnId;
      else next.activeTurnId = turnId;
      return next;
    });
    return true;
  }

  beginNativeActivation(threadId: string, activationId: string): void {
    this.#change(threadId, (task) => {
      const retired = new Set(task.retiredNativeTurnIds);
      for (const item of [...task.messages, ...task.activities]) if (item.turnId !== undefined) retired.add(item.turnId);
      for (const id of [task.activeTurnId, task.lastCompletedTurnId]) if (id !== undefined) retired.add(id);
      const next = without(task, "activeTurnId", "assistantOutputTurnId");
      return { ...next, retiredNativeTurnIds: [...retired], pendingNativeActivationId: activationId };
    });
  }

  completeTurn(threadId: string, turnId: string | undefined, status: TurnEnd, stale = false): boolean {
    const task = this.#state.tasks.get(threadId);
    if (turnId !== undefined && task && (task.pendingNativeActivationId !== undefined || task.retiredNativeTurnIds.includes(turnId))) return false;
    const superseded = stale || (task?.activeTurnId !== undefined && turnId !== undefined && task.activeTurnId !== turnId);
    // Text still waiting for the next frame belongs to the turn being closed.
    const buffers = this.#assistant.get(threadId);
    if (buffers && task) {
      let pending = new Map<string, DeltaEntry>();
      if (turnId !== undefined) {
        for (const [id, entry] of buffers) if ((entry.turnId ?? task.messages.find((message) => message.id === id)?.turnId) === turnId) pending.set(id, entry);
      } else if (!superseded) {
        pending = new Map(buffers);
      }
      if (pending.size > 0) {
        for (const id of pending.keys()) buffers.delete(id);
        this.#change(threadId, (current) => {
          let next = current;
          for (const [id, entry] of pending) next = this.#applyAssistant(next, id, entry, { bytes: 0 });
          return next;
        });
      }
    }
    const finalStatus = turnStatusOf(status);
    const now = this.#now();
    this.#change(threadId, (current) => {
      const duration = current.workingStartedAt !== undefined ? now - current.workingStartedAt : current.pendingTurnDurationMs;
      const recordDuration = status === "completed" && !superseded && duration !== undefined && turnId !== undefined;
      if (recordDuration) this.#hooks.turnDurations.write(threadId, turnId, duration);
      const messages = current.messages.map((message) => {
        if (turnId === undefined ? !(message.role === "assistant" && message.streaming) : message.turnId !== turnId) return message;
        const next: ThreadMessage = { ...message, streaming: false, turnStatus: finalStatus };
        if (next.steerStatus === "sending" || next.steerStatus === "queued") next.steerStatus = "unconfirmed";
        if (recordDuration) next.turnDurationMs = Math.max(0, Math.round(duration));
        return next;
      });
      const activities = turnId === undefined ? current.activities : current.activities.map((activity) => {
        if (activity.turnId !== turnId) return activity;
        const next: ThreadActivity = { ...activity, turnStatus: finalStatus };
        const spawn = activity.kind === "agent" && activity.agent?.action === "spawn";
        if (activity.status === "inProgress" || (spawn && !this.#childWorking(activity.agent?.threadIds))) {
          if (activity.status === "inProgress" || isActiveStatusWord(activity.status)) next.status = finalStatus;
        }
        return next;
      });
      const next: ThreadTask = { ...current, messages, activities };
      if (!superseded) {
        next.agents = current.agents.map((agent) => {
          if (!isActiveStatusWord(agent.status)) return agent;
          const childStatus = this.#statusOf(agent.id);
          if (isWorking(childStatus)) return agent;
          if (agent.runtime === "codex" && (childStatus === undefined || childStatus === "idle")) return agent;
          return { ...agent, status: finalStatus };
        });
        if (next.agents.every((agent, index) => agent === current.agents[index])) next.agents = current.agents;
      }
      next.approvals = current.approvals.filter((approval) =>
        approval.method.startsWith("brenvolt/") || (superseded && (approval.params as { turnId?: unknown }).turnId !== turnId));
      if (next.approvals.length === current.approvals.length) next.approvals = current.approvals;
      if (current.activeTurnId === turnId || turnId === undefined) delete next.activeTurnId;
      if (!stale) {
        if (turnId !== undefined) next.lastCompletedTurnId = turnId;
        next.lastCompletedTurnStatus = status;
      }
      if (!superseded) {
        next.status = status;
        if (status === "error") {
          // The error sentence, when any, came with the status set before.
        } else delete next.error;
        for (const key of ["pendingNativeActivationId", "workingStartedAt", "pendingTurnDurationMs", "pendingTurnStartOrder", "assistantOutputTurnId"] as const) delete next[key];
      }
      return next;
    }, { output: true });
    if (!superseded) {
      this.#reasoning.delete(threadId);
      this.#hooks.performance.turnCompleted(threadId, turnId, status);
      this.#closeChildInParents(threadId, finalStatus);
    }
    return true;
  }

  /** Other threads that list this one as a sub-agent see it end. */
  #closeChildInParents(childId: string, status: TurnStatus): void {
    for (const parent of [...this.#state.tasks.values()]) {
      if (parent.threadId === childId || !parent.agents.some((agent) => agent.id === childId)) continue;
      this.#change(parent.threadId, (task) => {
        const agents = task.agents.map((agent) => (agent.id === childId && isActiveStatusWord(agent.status) ? { ...agent, status } : agent));
        const activities = task.activities.map((activity) => {
          const agent = activity.agent;
          if (activity.kind !== "agent" || !agent || !agent.threadIds.includes(childId) || !isActiveStatusWord(activity.status)) return activity;
          const waitsOnlyOnIt = agent.threadIds.every((id) => id === childId || !isWorking(this.#statusOf(id)));
          return waitsOnlyOnIt ? { ...activity, status } : activity;
        });
        return { ...task, agents, activities };
      });
    }
  }

  /**
   * What a loaded history left open while the thread runs nothing: the turns none of whose
   * items tells how they ended, and the user's last messages that no turn took up (a start
   * the application did not live to see confirmed). Null when there is none.
   */
  abandonedTurns(threadId: string): { turnIds: string[]; messageIds: string[] } | null {
    const task = this.#state.tasks.get(threadId);
    if (!task || isWorking(task.status) || task.activeTurnId !== undefined || task.pendingNativeActivationId !== undefined) return null;
    const items = [...task.messages, ...task.activities].sort(byTimelineOrder);
    const ended = new Set<string>(task.retiredNativeTurnIds);
    if (task.lastCompletedTurnId !== undefined) ended.add(task.lastCompletedTurnId);
    for (const item of items) if (item.turnId !== undefined && isFinishedTurnStatus(item.turnStatus)) ended.add(item.turnId);
    const turnIds = [...new Set(items.flatMap((item) => (item.turnId !== undefined && !ended.has(item.turnId) ? [item.turnId] : [])))];
    const messageIds: string[] = [];
    for (let index = items.length - 1; index >= 0; index -= 1) {
      const item = items[index];
      if (!isMessage(item) || item.role !== "user" || item.turnId !== undefined) break;
      if (item.turnStatus === undefined) messageIds.unshift(item.id);
    }
    return turnIds.length > 0 || messageIds.length > 0 ? { turnIds, messageIds } : null;
  }

  /**
   * Ends what a loaded history left open (see `abandonedTurns`) as interrupted, closing the open
   * items with it. Ended once: the items then say how their turn ended. Answers whether
   * anything changed.
   */
  endAbandonedTurns(threadId: string): boolean {
    const open = this.abandonedTurns(threadId);
    if (!open) return false;
    for (const turnId of open.turnIds) this.completeTurn(threadId, turnId, "interrupted");
    if (open.messageIds.length > 0) {
      const unclaimed = new Set(open.messageIds);
      this.#change(threadId, (task) => ({
        ...task,
        messages: task.messages.map((message) => (unclaimed.has(message.id) ? { ...message, turnStatus: "interrupted" } : message)),
      }));
    }
    return true;
  }

  setTaskStatus(threadId: string, status: ThreadStatus, error?: string): void {
    const now = this.#now();
    if (isWorking(status) && !isWorking(this.#state.tasks.get(threadId)?.status)) this.#hooks.performance.turnStarted?.(threadId);
    this.#change(threadId, (task) => {
      const next: ThreadTask = { ...task, status };
      if (error !== undefined) next.error = error;
      else delete next.error;
      const wasWorking = isWorking(task.status);
      if (isWorking(status) && !wasWorking) {
        next.workingStartedAt = now;
        delete next.pendingTurnDurationMs;
        if (status === "starting" && task.activeTurnId === undefined) {
          const unbound = task.messages.filter((message) => message.role === "user" && message.turnId === undefined);
          const newest = unbound.sort(byTimelineOrder).at(-1);
          if (newest?.timelineOrder !== undefined) next.pendingTurnStartOrder = newest.timelineOrder;
        }
      } else if (!isWorking(status) && wasWorking) {
        if (task.workingStartedAt !== undefined) next.pendingTurnDurationMs = now - task.workingStartedAt;
        delete next.workingStartedAt;
        if (task.activities.some((activity) => activity.kind === "compaction" && activity.status === "inProgress")) {
          next.activities = task.activities.map((activity) => (activity.kind === "compaction" && activity.status === "inProgress" ? { ...activity, status: "interrupted" } : activity));
        }
        delete next.assistantOutputTurnId;
        delete next.pendingNativeActivationId;
      }
      return next;
    });
  }

  // ----- other thread facts -----

  setDiff(threadId: string, diff: ThreadDiff): void {
    this.#change(threadId, (task) => ({ ...task, diff }));
  }

  setUsage(threadId: string, cumulative: unknown, turnId?: string): void {
    this.#change(threadId, (task) => ({ ...task, usage: this.#hooks.usage.setCumulative(threadId, task.usage, cumulative, turnId) }));
  }

  #countedUsage = new Map<string, string[]>();

  addUsage(threadId: string, delta: unknown, eventId: string, turnId?: string): void {
    const seen = this.#countedUsage.get(threadId) ?? [];
    if (seen.includes(eventId)) return;
    this.#countedUsage.set(threadId, [...seen, eventId].slice(-100));
    this.#change(threadId, (task) => ({ ...task, usage: this.#hooks.usage.addDelta(threadId, task.usage, delta, turnId, eventId) }));
  }

  upsertAgent(threadId: string, agent: AgentRecord): void {
    this.#change(threadId, (task) => {
      const index = task.agents.findIndex((existing) => existing.id === agent.id);
      const merged: AgentRecord = { ...(index >= 0 ? task.agents[index] : {}), ...agent };
      for (const [key, limit, keep] of [["task", 12_000, "head"], ["progress", 8_000, "tail"], ["result", 12_000, "tail"]] as const) {
        if (!(key in agent)) continue;
        const value = limitText(agent[key], limit, keep);
        if (value === undefined) delete merged[key];
        else merged[key] = value;
      }
      const agents = task.agents.slice();
      if (index >= 0) agents[index] = merged;
      else agents.push(merged);
      return { ...task, agents };
    }, { output: true });
  }

  removeAgent(threadId: string, agentId: string): void {
    this.#change(threadId, (task) => (task.agents.some((agent) => agent.id === agentId) ? { ...task, agents: task.agents.filter((agent) => agent.id !== agentId) } : task), { create: false });
  }

  beginAgentRun(threadId: string, at: number): void {
    this.#change(threadId, (task) => {
      const agents = task.agents.filter((agent) => isActiveStatusWord(agent.status) || normalizeStatusWord(agent.status) === "idle");
      return { ...task, agents, agentRunStartedAt: at };
    });
  }

  enqueueApproval(approval: PendingApproval): void {
    this.#change(approval.threadId, (task) => {
      if (task.approvals.some((existing) => existing.id === approval.id)) return task;
      return { ...task, approvals: [...task.approvals, approval] };
    }, { output: true });
  }

  resolveApproval(threadId: string, id: string | number): void {
    this.#change(threadId, (task) => {
      const approvals = task.approvals.filter((approval) => approval.id !== id);
      return approvals.length === task.approvals.length ? task : { ...task, approvals };
    }, { create: false });
  }

  clearApprovals(threadId: string): void {
    this.#change(threadId, (task) => (task.approvals.length === 0 ? task : { ...task, approvals: [] }), { create: false });
  }

  setHistory(threadId: string, patch: Partial<HistoryState>): void {
    this.#change(threadId, (task) => ({ ...task, history: { ...task.history, ...patch } }));
  }

  setTranscriptDirty(threadId: string, dirty: boolean): void {
    this.#change(threadId, (task) => (task.transcriptDirty === dirty ? task : { ...task, transcriptDirty: dirty }), { create: dirty });
  }

  /**
   * Changes a thread's queued prompts; the queue's own operations are built on this. Saves the
   * list and counts the change in `queueRevision`.
   */
  updateQueuedTurns(threadId: string, change: (turns: QueuedTurn[]) => QueuedTurn[]): void {
    this.#change(threadId, (task) => {
      const queuedTurns = change(task.queuedTurns.slice());
      return queuedTurns.length === task.queuedTurns.length && queuedTurns.every((turn, index) => turn === task.queuedTurns[index]) ? task : { ...task, queuedTurns };
    });
  }

  // Queued prompts: the queue's model decides; the store keeps and saves the lists.
  #queueUpdate = (threadId: string, change: (turns: QueuedTurn[]) => QueuedTurn[]) => this.updateQueuedTurns(threadId, change);
  enqueueTurn(threadId: string, turn: QueuedTurn): void {
    this.#hooks.queue.enqueueTurn(this.#queueUpdate, threadId, turn);
  }
  releaseTimedTurns(now: number = this.#now()): void {
    this.#hooks.queue.releaseTimedTurns(this.#queueUpdate, now);
  }
  markTimedTurnsMissed(now: number = this.#now()): void {
    this.#hooks.queue.markTimedTurnsMissed(this.#queueUpdate, now);
  }
  releaseTimedTurnNow(threadId: string, turnId: string): void {
    this.#hooks.queue.releaseTimedTurnNow(this.#queueUpdate, threadId, turnId);
  }
  rescheduleQueuedTurn(threadId: string, turnId: string, at: number): void {
    this.#hooks.queue.rescheduleQueuedTurn(this.#queueUpdate, threadId, turnId, at);
  }
  beginQueuedTurnEdit(threadId: string, turnId: string): void {
    this.#hooks.queue.beginQueuedTurnEdit(this.#queueUpdate, threadId, turnId);
  }
  finishQueuedTurnEdit(threadId: string, turnId: string, text: string | null): void {
    this.#hooks.queue.finishQueuedTurnEdit(this.#queueUpdate, threadId, turnId, text);
  }
  setQueuedTurnStatus(threadId: string, turnId: string, status: string): void {
    this.#hooks.queue.setQueuedTurnStatus(this.#queueUpdate, threadId, turnId, status);
  }
  removeQueuedTurn(threadId: string, turnId: string): void {
    this.#hooks.queue.removeQueuedTurn(this.#queueUpdate, threadId, turnId);
  }

  // ----- history -----

  hydrateTask(threadId: string, messages: ThreadMessage[], activities: ThreadActivity[], workspacePath?: string, history?: HistoryState, preserve?: number, options: HydrateOptions = {}): void {
    const local = options.source === "local";
    const early = this.#early.get(threadId);
    this.#change(threadId, (task) => {
      const live: TimelineItem[] = [...task.messages, ...task.activities];
      const liveById = new Map(live.map((item) => [item.id, item]));
      const loadedTurnStatus = new Map<string, TurnStatus>();
      const loaded: TimelineItem[] = [];
      for (const raw of [...messages.map(normalizeMessage), ...activities.map(normalizeActivity)]) {
        let item: TimelineItem = raw;
        if (local && early && isMessage(item) && early.has(item.id)) {
          item = { ...item, text: item.text + early.get(item.id)! };
          early.delete(item.id);
        }
        if (item.turnId !== undefined && item.turnStatus !== undefined && !(isMessage(item) && item.role === "user")) {
          const known = loadedTurnStatus.get(item.turnId);
          if (known === undefined || known === "inProgress") loadedTurnStatus.set(item.turnId, item.turnStatus);
        }
        loaded.push(item);
      }
      const loadedIds = new Set(loaded.map((item) => item.id));
      const loadedTurnFinished = (turnId: string | undefined) => turnId !== undefined && isFinishedTurnStatus(loadedTurnStatus.get(turnId));
      const activeTurn = task.activeTurnId;
      const working = isWorking(task.status);

      // Live interruptions the stored history has not heard of yet.
      let carriedInterrupted = false;
      const replaced = new Map<string, TimelineItem>();
      const dropped = new Set<string>();
      for (const item of live) {
        if (item.turnStatus !== "interrupted" || item.turnId === undefined) continue;
        const stored = loadedTurnStatus.get(item.turnId);
        if (stored === "completed" || stored === "failed") dropped.add(item.id);
        else if (loadedIds.has(item.id)) {
          replaced.set(item.id, item);
          carriedInterrupted = true;
        }
      }

      // Live items the history does not hold yet.
      const protectedLive = (item: TimelineItem): boolean => {
        if (isMessage(item)) {
          if (item.role === "user" && item.turnId === undefined) return true;
          if (item.streaming) return true;
          if (item.questions && item.questions.length > 0) return true;
        }
        return activeTurn !== undefined && item.turnId === activeTurn;
      };

      let boundary = preserve;
      if (boundary === undefined && local) {
        let highest = Number.NEGATIVE_INFINITY;
        for (const item of loaded) if (item.timelineOrder !== undefined && item.timelineOrder > highest) highest = item.timelineOrder;
        const candidates = [highest];
        if (task.pendingTurnStartOrder !== undefined) candidates.push(task.pendingTurnStartOrder - 1);
        if (activeTurn !== undefined) {
          const firstOfTurn = live.filter((item) => item.turnId === activeTurn).map(orderOf).reduce((a, b) => Math.min(a, b), Number.POSITIVE_INFINITY);
          if (Number.isFinite(firstOfTurn)) candidates.push(firstOfTurn - 1);
        }
        boundary = Math.min(...candidates);
        if (!Number.isFinite(boundary)) boundary = undefined;
      }
      if (carriedInterrupted) boundary = undefined;

      const keptLive = live.filter((item) => !loadedIds.has(item.id) && !dropped.has(item.id) &&
        (protectedLive(item) || (boundary !== undefined && orderOf(item) > boundary && Number.isFinite(orderOf(item)))));

      // Typed messages meet their provider copies.
      const typedIntoCopy = new Map<string, ThreadMessage>();
      const keptLiveFinal = keptLive.filter((item) => {
        if (!isMessage(item) || !isTypedMessage(item)) return true;
        const copy = loaded.find((candidate) => isMessage(candidate) && isProviderCopyOf(candidate, item) && !typedIntoCopy.has(candidate.id));
        if (!copy) return true;
        typedIntoCopy.set(copy.id, item);
        return false;
      });

      const durations = this.#hooks.turnDurations.read(threadId);
      const settle = (item: TimelineItem): TimelineItem => {
        let next = replaced.get(item.id) ?? item;
        if (isMessage(next) && typedIntoCopy.has(next.id)) next = mergeTypedIntoCopy(next, typedIntoCopy.get(next.id)!);
        if (isMessage(next) && (next.steerStatus === "sending" || next.steerStatus === "queued")) {
          if (loadedTurnFinished(next.turnId) || (local && next.turnId !== activeTurn)) next = { ...next, steerStatus: "unconfirmed" };
        }
        if (next.turnDurationMs === undefined && next.turnId !== undefined && durations.has(next.turnId)) next = { ...next, turnDurationMs: durations.get(next.turnId) };
        if (!isMessage(next) && next.kind === "compaction" && next.status === "inProgress") {
          const liveCopy = liveById.get(next.id);
          if (liveCopy && !isMessage(liveCopy) && liveCopy.status !== "inProgress") next = liveCopy;
          else if (!(working && next.turnId !== undefined && next.turnId === activeTurn)) next = { ...next, status: "unconfirmed", title: "Compaction ended" };
        }
        return next;
      };

      let merged: TimelineItem[];
      if (boundary !== undefined) {
        const cut = boundary;
        const wins = (liveItem: TimelineItem): boolean => {
          if (local) {
            if (task.transcriptDirty) return true;
            if (isMessage(liveItem) && liveItem.streaming) return true;
            if (!isMessage(liveItem) && liveItem.status === "inProgress") return true;
            if (activeTurn !== undefined && liveItem.turnId === activeTurn) return true;
          }
          return orderOf(liveItem) > cut && Number.isFinite(orderOf(liveItem));
        };
        const base = [...loaded].sort(byTimelineOrder).map((item) => {
          const liveItem = liveById.get(item.id);
          return liveItem && !dropped.has(item.id) && wins(liveItem) && !replaced.has(item.id) ? liveItem : settle(item);
        });
        // Live-only items follow the live item before them.
        const liveOrder = [...live].sort(byTimelineOrder);
        merged = base;
        for (const item of [...keptLiveFinal].sort(byTimelineOrder)) {
          const position = liveOrder.indexOf(item);
          let anchor = -1;
          for (let back = position - 1; back >= 0 && anchor < 0; back -= 1) anchor = merged.findIndex((candidate) => candidate.id === liveOrder[back].id);
          merged.splice(anchor + 1, 0, item);
        }
        merged = merged.map((item) => ({ ...item, timelineOrder: this.#nextOrder() }));
      } else {
        merged = [...loaded.map((item) => this.#ordered(settle(item))), ...keptLiveFinal].sort(byTimelineOrder);
      }

      const questions = this.#hooks.recordedQuestions(threadId).filter((question) => !merged.some((item) => item.id === question.id));
      const wholeHistory = !(history ?? task.history).hasMore;
      for (const question of questions) {
        const lastOfTurn = merged.map((item) => item.turnId).lastIndexOf(question.turnId);
        if (lastOfTurn >= 0) merged.splice(lastOfTurn + 1, 0, { ...question, timelineOrder: merged[lastOfTurn].timelineOrder });
        else if (wholeHistory) merged.push(this.#ordered({ ...question, timelineOrder: undefined }));
      }

      if (local) this.#localLoaded.set(threadId, new Set(loaded.map((item) => item.id)));
      const next: ThreadTask = {
        ...task,
        messages: merged.filter(isMessage),
        activities: merged.filter((item): item is ThreadActivity => !isMessage(item)),
        transcriptDirty: local ? task.transcriptDirty : false,
        history: history ?? task.history,
        unread: false,
      };
      if (workspacePath !== undefined) next.workspacePath = workspacePath;
      return next;
    });
    // A measured opening of this thread has its history from here on.
    const hydrated = this.#state.tasks.get(threadId);
    if (hydrated) {
      this.#hooks.performance.historyHydrated?.(threadId, {
        projectedBytes: hydrated.estimatedTranscriptBytes, messageCount: hydrated.messages.length, activityCount: hydrated.activities.length,
        paginated: hydrated.history.paginated, hasMore: hydrated.history.hasMore,
      });
    }
    this.#evict(threadId);
  }

  prependHistory(threadId: string, messages: ThreadMessage[], activities: ThreadActivity[], historyPatch: Partial<HistoryState>): void {
    this.#change(threadId, (task) => {
      const held = new Set([...task.messages, ...task.activities].map((item) => item.id));
      const lastPage = historyPatch.hasMore === false || historyPatch.nextCursor === null;
      const page: TimelineItem[] = [...messages.map(normalizeMessage), ...activities.map(normalizeActivity)];
      for (const question of this.#hooks.recordedQuestions(threadId)) {
        if (page.some((item) => item.id === question.id)) continue;
        const lastOfTurn = page.map((item) => item.turnId).lastIndexOf(question.turnId);
        if (lastOfTurn >= 0) page.push({ ...question, timelineOrder: page[lastOfTurn].timelineOrder });
        else if (lastPage) page.push({ ...question, timelineOrder: undefined });
      }
      const fresh = page.filter((item) => !held.has(item.id)).sort(byTimelineOrder);
      const lowest = [...task.messages, ...task.activities].reduce((low, item) => Math.min(low, item.timelineOrder ?? low), this.#order + 1);
      const placed: TimelineItem[] = fresh.map((item, index) => ({ ...item, timelineOrder: lowest - fresh.length + index }));
      return {
        ...task,
        messages: [...placed.filter(isMessage), ...task.messages],
        activities: [...placed.filter((item): item is ThreadActivity => !isMessage(item)), ...task.activities],
        history: { ...task.history, ...historyPatch },
      };
    });
  }

  // ----- memory -----

  #evict(protectedThread: string | null): void {
    const tasks = [...this.#state.tasks.values()];
    const hydrated = tasks.filter((task) => task.messages.length > 0 || task.activities.length > 0);
    let total = hydrated.reduce((sum, task) => sum + task.estimatedTranscriptBytes, 0);
    if (hydrated.length <= MAX_HYDRATED && total <= BYTE_LIMIT) return;
    const now = this.#now();
    const protectedIds = new Set([protectedThread, this.#state.activeThreadId]);
    const candidates = hydrated
      .filter((task) => !protectedIds.has(task.threadId) && !isWorking(task.status) && !this.#state.workflowOwners.has(task.threadId) &&
        task.approvals.length === 0 && task.queuedTurns.length === 0 && !task.transcriptDirty && now - task.updatedAt > IDLE_BEFORE_EVICTION_MS)
      .sort((a, b) => a.updatedAt - b.updatedAt);
    const candidateBytes = candidates.reduce((sum, task) => sum + task.estimatedTranscriptBytes, 0);
    let byteTarget = Number.POSITIVE_INFINITY;
    if (total > BYTE_LIMIT && total - candidateBytes < BYTE_LIMIT) byteTarget = total - candidateBytes <= BYTE_TARGET ? BYTE_TARGET : BYTE_LIMIT;
    let remaining = hydrated.length;
    const evicted: string[] = [];
    for (const task of candidates) {
      if (!(remaining > MAX_HYDRATED || total > byteTarget)) break;
      evicted.push(task.threadId);
      remaining -= 1;
      total -= task.estimatedTranscriptBytes;
    }
    if (evicted.length === 0) return;
    const next = new Map(this.#state.tasks);
    for (const threadId of evicted) {
      const task = next.get(threadId)!;
      next.set(threadId, { ...task, messages: [], activities: [], estimatedTranscriptBytes: 0, history: DEFAULT_HISTORY });
      this.#assistant.delete(threadId);
      this.#reasoning.delete(threadId);
      this.#early.delete(threadId);
      this.#localLoaded.delete(threadId);
    }
    this.setState({ tasks: next });
  }
}
