// The timeline's entries: a thread's messages and activities merged in order, grouped, cut
// into runs, and each run's work collapsed into one pill entry.
import type { PendingApproval, ThreadActivity, ThreadMessage, ThreadStatus, TimelineItem, TurnStatus } from "../../features/chat/types";
import { isMessage, isWorking } from "../../features/chat/types";

export type WorkState = "running" | "completed" | "failed" | "partial" | "interrupted" | "unknown";

export type Entry =
  | { kind: "message"; id: string; message: ThreadMessage }
  | { kind: "activity"; id: string; activity: ThreadActivity }
  | { kind: "commands" | "files" | "spawns"; id: string; activities: ThreadActivity[]; turnId?: string }
  | WorkEntry
  | { kind: "approval"; id: string; approval: PendingApproval };

export interface WorkEntry {
  kind: "work";
  id: string;
  entries: Entry[];
  state: WorkState;
  runKey: string;
  turnId?: string;
  /** "Completion unconfirmed": an unknown end with some steps known to have succeeded. */
  unconfirmed?: boolean;
  /** Skills used in the run, as reported. */
  skills?: Array<{ name: string; path?: string }>;
  /** The live label while the run works. */
  live?: boolean;
  /** Every item of the run in order, the visible ones included, for the activity dialog. */
  runItems?: TimelineItem[];
}

export interface TimelineContext {
  status: ThreadStatus | undefined;
  activeTurnId?: string;
  /** The answers being written show in the conversation while the run works (Codex threads; see `liveAnswersOf`). */
  liveAnswer?: boolean;
}

const orderOf = (item: TimelineItem): number => (typeof item.timelineOrder === "number" && Number.isFinite(item.timelineOrder) ? item.timelineOrder : Infinity);

/** Messages and activities in timeline order; missing orders last, a message before an activity of equal order. */
/** Appends the messages from `m` and the activities from `a` in order; answers whether all of `merged` from `from` on ascends. */
function mergeInto(merged: TimelineItem[], messages: readonly ThreadMessage[], activities: readonly ThreadActivity[], m: number, a: number, from: number): boolean {
  while (m < messages.length || a < activities.length) {
    if (a >= activities.length || (m < messages.length && orderOf(messages[m]) <= orderOf(activities[a]))) merged.push(messages[m++]);
    else merged.push(activities[a++]);
  }
  for (let i = Math.max(1, from); i < merged.length; i += 1) if (orderOf(merged[i - 1]) > orderOf(merged[i])) return false;
  return true;
}

function sortedItems(merged: readonly TimelineItem[]): TimelineItem[] {
  const tagged = merged.map((item, index) => ({ item, index }));
  tagged.sort((x, y) => orderOf(x.item) - orderOf(y.item) || Number(isMessage(y.item)) - Number(isMessage(x.item)) || x.index - y.index);
  return tagged.map((entry) => entry.item);
}

export function mergeItems(messages: readonly ThreadMessage[], activities: readonly ThreadActivity[]): TimelineItem[] {
  const merged: TimelineItem[] = [];
  return mergeInto(merged, messages, activities, 0, 0, 0) ? merged : sortedItems(merged);
}

/** The merged items of the last lists, kept when they came out in order. */
interface LastMerge {
  messages: readonly ThreadMessage[];
  activities: readonly ThreadActivity[];
  items: TimelineItem[];
}

interface Merged {
  items: TimelineItem[];
  inOrder: boolean;
  /** When the last items were changed in place: where they first differ, and the items taken off their end. */
  changed?: { at: number; removed: TimelineItem[] };
}

/**
 * mergeItems for lists that changed only near their ends since `last`: the last merged items
 * ahead of every change stay (the array is changed in place) and only the rest is merged,
 * when the result ascends as a whole; else a new merge.
 */
function mergeAfter(last: LastMerge | null, messages: readonly ThreadMessage[], activities: readonly ThreadActivity[]): Merged {
  if (last !== null) {
    let m = 0;
    const messageLimit = Math.min(messages.length, last.messages.length);
    while (m < messageLimit && messages[m] === last.messages[m]) m += 1;
    // A streamed answer leaves the activities as they were: the same list needs no comparing.
    let a = activities === last.activities ? activities.length : 0;
    const activityLimit = Math.min(activities.length, last.activities.length);
    while (a < activityLimit && activities[a] === last.activities[a]) a += 1;
    // Items come off the end of the last result until every changed one is gone.
    const items = last.items;
    let keep = items.length;
    let messagesOff = 0;
    let activitiesOff = 0;
    while (keep > 0 && (messagesOff < last.messages.length - m || activitiesOff < last.activities.length - a)) {
      keep -= 1;
      if (isMessage(items[keep])) messagesOff += 1;
      else activitiesOff += 1;
    }
    const tail: TimelineItem[] = [];
    if (mergeInto(tail, messages, activities, last.messages.length - messagesOff, last.activities.length - activitiesOff, 0)) {
      const before = keep > 0 ? items[keep - 1] : undefined;
      const after = tail[0];
      // On equal places a message goes first.
      const fits = before === undefined || after === undefined || orderOf(before) < orderOf(after) || (orderOf(before) === orderOf(after) && (isMessage(before) || !isMessage(after)));
      if (fits) {
        const removed = items.slice(keep);
        items.length = keep;
        for (const item of tail) items.push(item);
        return { items, inOrder: true, changed: { at: keep, removed } };
      }
    }
  }
  const merged: TimelineItem[] = [];
  const inOrder = mergeInto(merged, messages, activities, 0, 0, 0);
  return { items: inOrder ? merged : sortedItems(merged), inOrder };
}

const isSpawn = (activity: ThreadActivity) => activity.kind === "agent" && activity.agent?.action === "spawn";

function groupKind(activity: ThreadActivity): "commands" | "files" | "spawns" | null {
  if (activity.kind === "command") return "commands";
  if (activity.kind === "file") return "files";
  if (isSpawn(activity)) return "spawns";
  return null;
}

/** Entries of the merged items: consecutive commands, file changes or spawns of one turn become one group. */
export function groupItems(items: readonly TimelineItem[]): Entry[] {
  const entries: Entry[] = [];
  for (const item of items) {
    if (isMessage(item)) {
      entries.push({ kind: "message", id: item.id, message: item });
      continue;
    }
    const kind = groupKind(item);
    const last = entries.at(-1);
    if (kind && last && last.kind === kind && last.turnId === item.turnId) {
      last.activities.push(item);
      continue;
    }
    if (kind && last?.kind === "activity" && groupKind(last.activity) === kind && last.activity.turnId === item.turnId) {
      entries[entries.length - 1] = { kind, id: `${kind}:${last.id}`, activities: [last.activity, item], turnId: item.turnId };
      continue;
    }
    entries.push({ kind: "activity", id: item.id, activity: item });
  }
  return entries;
}

/** The items an entry stands for. */
export function itemsOf(entry: Entry): TimelineItem[] {
  switch (entry.kind) {
    case "message":
      return [entry.message];
    case "activity":
      return [entry.activity];
    case "commands":
    case "files":
    case "spawns":
      return entry.activities;
    case "work":
      return entry.entries.flatMap(itemsOf);
    case "approval":
      return [];
  }
}

const turnOf = (entry: Entry): string | undefined => (entry.kind === "commands" || entry.kind === "files" || entry.kind === "spawns" ? entry.turnId : itemsOf(entry)[0]?.turnId);
const isUser = (entry: Entry): boolean => entry.kind === "message" && entry.message.role === "user";

export interface Run {
  key: string;
  entries: Entry[];
  /** Whether a user message began it. */
  byUser: boolean;
}

/** Cuts entries into runs: a user message begins one; a turn change begins one when no user message did. */
export function splitRuns(entries: readonly Entry[], firstIndex = 0): Run[] {
  const runs: Run[] = [];
  let current: Run | null = null;
  let previousTurn: string | undefined;
  for (const entry of entries) {
    const turn = turnOf(entry);
    let fresh = current === null;
    if (!fresh && isUser(entry)) fresh = turn === undefined || turn !== previousTurn;
    else if (!fresh && !current!.byUser) {
      const runTurn = current!.entries.map(turnOf).find((value) => value !== undefined);
      fresh = turn !== undefined && runTurn !== undefined && turn !== runTurn;
    }
    if (fresh) {
      current = { key: entry.id, entries: [], byUser: isUser(entry) };
      runs.push(current);
    }
    current!.entries.push(entry);
    previousTurn = turn;
  }
  runs.forEach((run, index) => {
    if (!run.key) run.key = `run-${firstIndex + index}`;
  });
  return runs;
}

const SUCCESS = new Set(["completed", "succeeded", "success"]);
const WORKING = new Set(["inProgress", "running", "starting", "started", "pending"]);
const isQuestion = (message: ThreadMessage) => message.role === "assistant" && (message.questions?.length ?? 0) > 0;

/** A turn's status as its non-user items report it; undefined while unknown. */
function turnStatuses(items: readonly TimelineItem[]): Map<string, TurnStatus> {
  const statuses = new Map<string, TurnStatus>();
  for (const item of items) {
    if (item.turnId === undefined || item.turnStatus === undefined) continue;
    if (isMessage(item) && item.role === "user") continue;
    const known = statuses.get(item.turnId);
    if (!known || known === "inProgress") statuses.set(item.turnId, item.turnStatus);
  }
  return statuses;
}

/** The ids of answer messages: the final messages of each completed turn that is not the active one. */
export function answerIds(items: readonly TimelineItem[], context: TimelineContext, legacyThread?: boolean): Set<string> {
  const statuses = turnStatuses(items);
  const byTurn = new Map<string, ThreadMessage[]>();
  const messages = items.filter((item): item is ThreadMessage => isMessage(item) && item.role === "assistant");
  const legacy = legacyThread ?? (items.every((item) => item.turnId === undefined) && messages.every((message) => !message.streaming));
  for (const message of messages) {
    if (!message.text && !(message.attachments?.length) && isQuestion(message)) continue;
    const key = message.turnId ?? (legacy ? "" : undefined);
    if (key === undefined) continue;
    if (key !== "" && (statuses.get(key) !== "completed" || key === context.activeTurnId)) continue;
    const list = byTurn.get(key) ?? [];
    list.push(message);
    byTurn.set(key, list);
  }
  const answers = new Set<string>();
  for (const list of byTurn.values()) {
    const finals = list.filter((message) => message.phase === "final" && !message.streaming);
    if (finals.length > 0) finals.forEach((message) => answers.add(message.id));
    else {
      const last = list.at(-1)!;
      if (last.phase === undefined && !last.streaming) answers.add(last.id);
    }
  }
  return answers;
}

/**
 * The answers a working run is writing, shown in the conversation as they stream: its final
 * messages, and its newest item when that is an assistant message without a phase (commentary and
 * questions excepted, messages without text not yet). Once the turn ends as answers they stay where
 * they are; an answer without a phase followed by a newer step goes back into the run's work.
 */
export function liveAnswersOf(runItems: readonly TimelineItem[]): Set<string> {
  const shown = new Set<string>();
  let newest: TimelineItem | undefined;
  for (const item of runItems) {
    if (isMessage(item) && item.role === "user") continue;
    if (!newest || orderOf(item) >= orderOf(newest)) newest = item;
    if (isMessage(item) && item.phase === "final" && item.text && !isQuestion(item)) shown.add(item.id);
  }
  if (newest && isMessage(newest) && newest.role === "assistant" && newest.text && newest.phase === undefined && !isQuestion(newest)) shown.add(newest.id);
  return shown;
}

const isStep = (item: TimelineItem) => !isMessage(item) && (item.kind === "command" || item.kind === "file" || isSpawn(item));
const succeeded = (item: TimelineItem) =>
  !isMessage(item) && (isSpawn(item) ? Boolean(item.agent?.result) || SUCCESS.has(item.status ?? "") : SUCCESS.has(item.status ?? ""));

function runState(run: Run, items: TimelineItem[], context: TimelineContext, holdsActive: boolean, legacyWithAnswers: boolean): { state: WorkState; unconfirmed: boolean } {
  if (holdsActive) return { state: isWorking(context.status) ? "running" : "unknown", unconfirmed: false };
  const others = items.filter((item) => !(isMessage(item) && item.role === "user"));
  let state: WorkState = "unknown";
  const newest = others.reduce<TimelineItem | undefined>((best, item) => (!best || orderOf(item) >= orderOf(best) ? item : best), undefined);
  if (newest) {
    if (isMessage(newest) && newest.streaming) state = "unknown";
    else if (newest.turnStatus === "completed" || newest.turnStatus === "failed" || newest.turnStatus === "interrupted") state = newest.turnStatus;
    else state = "unknown";
  } else {
    const ended = items.find((item) => item.turnStatus === "failed" || item.turnStatus === "interrupted");
    if (ended) state = ended.turnStatus as WorkState;
  }
  const statuses = turnStatuses(items);
  if (state === "failed" && items.some((item) => isStep(item) && succeeded(item))) state = "partial";
  if (state === "unknown" && items.some((item) => isStep(item) && succeeded(item) && (item.turnId === undefined || !statuses.has(item.turnId) || statuses.get(item.turnId) === "inProgress"))) {
    if (!legacyWithAnswers) return { state: "partial", unconfirmed: true };
  }
  if (state === "unknown" && legacyWithAnswers) state = "completed";
  void run;
  return { state, unconfirmed: false };
}

/**
 * What the last build made of each run, so that a run whose items and standing did not change
 * keeps its entries (the same objects) when another run changes, as the streaming one does.
 */
export type RunCache = Map<string, { items: TimelineItem[]; standing: string; entries: Entry[] }>;

const isLegacy = (items: readonly TimelineItem[]) => items.length > 0 && items.every((item) => item.turnId === undefined && !(isMessage(item) && item.streaming));

/** One run as built: where its items begin in the merged list, its items, turns and visible entries. */
interface BuiltRun {
  start: number;
  items: TimelineItem[];
  turns: Set<string>;
  entries: Entry[];
  /** The run's first visible entry's place in the built timeline. */
  visibleStart: number;
}

interface Built {
  runs: BuiltRun[];
  visible: Entry[];
}

/**
 * Builds the runs of the merged items from `start` on, after the runs in `before` (the runs of
 * the items ahead, already built); `legacy` and the answers are the whole thread's.
 */
function buildRuns(items: readonly TimelineItem[], start: number, before: BuiltRun[], visibleBefore: readonly Entry[], visibleCount: number, context: TimelineContext, legacy: boolean, cache?: RunCache): Built {
  const tail = start === 0 ? items : items.slice(start);
  const answers = answerIds(tail, context, legacy);
  const runs = splitRuns(groupItems(tail), before.length);
  const running = isWorking(context.status);
  // `before` is the caller's own copy: the new runs join it.
  const built: BuiltRun[] = before;
  const keptRuns = before.length;
  let at = start;
  for (const run of runs) {
    const runItems = run.entries.flatMap(itemsOf);
    const turns = new Set<string>();
    for (const item of runItems) if (item.turnId !== undefined) turns.add(item.turnId);
    built.push({ start: at, items: runItems, turns, entries: [], visibleStart: 0 });
    at += runItems.length;
  }
  // The runs kept from before share no turn with the new ones, so the new runs, where an active
  // turn nearly always is, are searched first.
  let activeRun = -1;
  if (context.activeTurnId !== undefined) {
    for (let index = keptRuns; index < built.length && activeRun < 0; index += 1) if (built[index].turns.has(context.activeTurnId)) activeRun = index;
    for (let index = 0; index < keptRuns && activeRun < 0; index += 1) if (built[index].turns.has(context.activeTurnId)) activeRun = index;
  }
  if (activeRun < 0 && running && built.length > 0) activeRun = built.length - 1;
  const fresh: Entry[] = [];
  const legacyWithAnswers = legacy && answers.size > 0;
  runs.forEach((run, offset) => {
    const index = keptRuns + offset;
    const record = built[index];
    const holdsActive = index === activeRun && (running || (context.activeTurnId !== undefined && record.turns.has(context.activeTurnId)));
    record.visibleStart = visibleCount + fresh.length;
    record.entries = runEntries(run, record.items, context, answers, holdsActive, running, legacy, legacyWithAnswers, cache);
    for (const entry of record.entries) fresh.push(entry);
  });
  // A long copy grown entry by entry costs far more than one joined whole.
  const visible = visibleCount === 0 ? fresh : visibleBefore.slice(0, visibleCount).concat(fresh);
  return { runs: built, visible };
}

function runEntries(run: Run, runItems: TimelineItem[], context: TimelineContext, answers: Set<string>, holdsActive: boolean, running: boolean, legacy: boolean, legacyWithAnswers: boolean, cache?: RunCache): Entry[] {
  let standing = "";
  if (cache) {
    // Only the run holding the active turn reads the thread's status and active turn.
    const active = holdsActive ? `active|${running}|${context.activeTurnId ?? ""}|${context.liveAnswer === true}` : "";
    standing = `${active}|${legacyWithAnswers}|${legacy}|${runItems.map((item) => (answers.has(item.id) ? "1" : "0")).join("")}`;
    const cached = cache.get(run.key);
    if (cached && cached.standing === standing && cached.items.length === runItems.length && cached.items.every((item, at) => item === runItems[at])) return cached.entries;
  }
  const { state, unconfirmed } = runState(run, runItems, context, holdsActive, legacyWithAnswers);
  const hideExtras = state === "failed" || state === "interrupted";
  const live = state === "running" && context.liveAnswer ? liveAnswersOf(runItems) : undefined;
  const work: Entry[] = [];
  const kept: Entry[] = [];
  let workAt = -1;
  for (const entry of run.entries) {
    let stays = false;
    if (entry.kind === "message") {
      const message = entry.message;
      stays = message.role === "user" || answers.has(message.id) || live?.has(message.id) || (!hideExtras && isQuestion(message));
    } else if (entry.kind === "activity") {
      stays = !hideExtras && (entry.activity.kind === "warning" || entry.activity.kind === "compaction");
    }
    if (stays) kept.push(entry);
    else {
      if (workAt < 0) workAt = kept.length;
      work.push(entry);
    }
  }
  const skills = skillsOf(runItems);
  const turnId = context.activeTurnId !== undefined && holdsActive ? context.activeTurnId : runItems.find((item) => item.turnId !== undefined && !(isMessage(item) && item.role === "user"))?.turnId;
  const makeWork = (entries: Entry[]): WorkEntry => ({
    kind: "work",
    id: `work:${run.key}`,
    entries,
    state,
    runKey: run.key,
    turnId,
    unconfirmed: unconfirmed || undefined,
    skills: skills.length > 0 && state !== "running" ? skills : undefined,
    live: state === "running" || undefined,
    runItems,
  });
  if (work.length > 0) kept.splice(workAt, 0, makeWork(work));
  else if (state === "running" || state === "failed" || state === "interrupted") kept.splice(Math.min(1, kept.length), 0, makeWork([]));
  else if (skills.length > 0 && state !== "unknown") {
    const firstOther = kept.findIndex((entry) => !isUser(entry));
    kept.splice(firstOther < 0 ? kept.length : firstOther, 0, makeWork([]));
  }
  cache?.set(run.key, { items: runItems, standing, entries: kept });
  return kept;
}

function finish(visible: readonly Entry[], runs: readonly BuiltRun[], context: TimelineContext, approvals: readonly PendingApproval[]): Entry[] {
  const running = isWorking(context.status);
  let held = false;
  if (context.activeTurnId !== undefined) for (let index = runs.length - 1; index >= 0 && !held; index -= 1) held = runs[index].turns.has(context.activeTurnId);
  const tail: Entry[] = [];
  if (running && !held && runs.length === 0) tail.push({ kind: "work", id: "work:live", entries: [], state: "running", runKey: "live", turnId: context.activeTurnId, live: true });
  for (const approval of approvals) tail.push({ kind: "approval", id: `approval:${String(approval.id)}`, approval });
  return tail.length === 0 ? (visible as Entry[]) : [...visible, ...tail];
}

/**
 * The visible entries of a thread: each run keeps its user messages, answers and (unless
 * it failed or was interrupted) its questions, warnings and compaction notices; the rest
 * becomes one work entry where its first member stood.
 */
export function buildTimeline(messages: readonly ThreadMessage[], activities: readonly ThreadActivity[], context: TimelineContext, approvals: readonly PendingApproval[] = [], cache?: RunCache): Entry[] {
  const items = mergeItems(messages, activities);
  const { runs, visible } = buildRuns(items, 0, [], [], 0, context, isLegacy(items), cache);
  return finish(visible, runs, context, approvals);
}

/**
 * Builds a thread's timeline again and again as it changes. When only the end of the thread
 * changed (a streaming answer, new steps) and the runs ahead share no turn with it, those runs
 * are kept as they are and only the runs from the change on are built.
 */
export class TimelineBuilder {
  #cache: RunCache = new Map();
  #items: TimelineItem[] = [];
  #context = "";
  /** The active turn of the last build. */
  #activeTurnId: string | undefined;
  #runs: BuiltRun[] = [];
  #visible: Entry[] = [];
  #legacy = false;

  #merge: LastMerge | null = null;
  /**
   * The first run holding each turn, as far as known: a run built again may have lost a turn,
   * which only makes the next build start over.
   */
  #firstRun = new Map<string, number>();

  build(messages: readonly ThreadMessage[], activities: readonly ThreadActivity[], context: TimelineContext, approvals: readonly PendingApproval[] = []): Entry[] {
    const { items, inOrder, changed } = mergeAfter(this.#merge, messages, activities);
    this.#merge = inOrder ? { messages, activities, items } : null;
    const contextKey = `${context.status ?? ""}\u0000${context.activeTurnId ?? ""}\u0000${context.liveAnswer === true}`;
    // A new status or active turn is read only by the run holding the active turn (the last run
    // when none does), before and after: the runs ahead of those stay as built.
    const kept = this.#legacy ? 0 : this.#keptRuns(items, changed, contextKey === this.#context ? Infinity : this.#contextRuns(context));
    const legacy = kept > 0 ? false : isLegacy(items);
    const start = kept > 0 ? this.#runs[kept].start : 0;
    const visibleCount = kept > 0 ? this.#runs[kept].visibleStart : 0;
    // The runs are this builder's own: the kept ones stay in place and the new ones join them.
    const before = this.#runs;
    before.length = kept;
    const { runs, visible } = buildRuns(items, start, before, this.#visible, visibleCount, context, legacy, this.#cache);
    if (kept === 0) this.#firstRun = new Map();
    for (let index = kept; index < runs.length; index += 1) {
      for (const turn of runs[index].turns) {
        const known = this.#firstRun.get(turn);
        if (known === undefined || known > index) this.#firstRun.set(turn, index);
      }
    }
    this.#items = items;
    this.#context = contextKey;
    this.#activeTurnId = context.activeTurnId;
    this.#runs = runs;
    this.#visible = visible;
    this.#legacy = legacy;
    this.#forget();
    return finish(visible, runs, context, approvals);
  }

  /** The runs ahead of the first one that reads the last or the new context: the last run, or the first holding the last or the new active turn. */
  #contextRuns(context: TimelineContext): number {
    let limit = this.#runs.length - 1;
    for (const turn of [this.#activeTurnId, context.activeTurnId]) {
      const at = turn ? this.#firstRun.get(turn) : undefined;
      if (at !== undefined) limit = Math.min(limit, at);
    }
    return limit;
  }

  /**
   * How many runs from the start stay as built: those ahead of the first changed item, and
   * ahead of `limit`, that share no turn with the items from there on.
   */
  #keptRuns(items: readonly TimelineItem[], known: { at: number; removed: readonly TimelineItem[] } | undefined, limit: number): number {
    // Changed in place, the last items are the new ones up to `at` and then those removed.
    const previous = known ? [] : this.#items;
    const previousLength = known ? known.at + known.removed.length : previous.length;
    const runs = this.#runs;
    if (runs.length < 2) return 0;
    let changed = 0;
    if (known) changed = known.at;
    else {
      const limit = Math.min(items.length, previous.length);
      while (changed < limit && items[changed] === previous[changed]) changed += 1;
    }
    if (changed === items.length && changed === previousLength) changed = Math.max(0, changed - 1);
    // The run holding the last unchanged item is built again: new items may join it.
    let holding = runs.length - 1;
    while (holding > 0 && runs[holding].start > changed - 1) holding -= 1;
    holding = Math.min(holding, limit);
    if (holding <= 0) return 0;
    // A thread without turns reads its answers across all its runs: built whole.
    let turned = false;
    for (let index = 0; index < holding && !turned; index += 1) turned = runs[index].turns.size > 0;
    if (!turned) return 0;
    const start = runs[holding].start;
    const turns = new Set<string>();
    for (const list of [items, previous]) for (let i = start; i < list.length; i += 1) if (list[i].turnId !== undefined) turns.add(list[i].turnId!);
    for (const item of known?.removed ?? []) if (item.turnId !== undefined) turns.add(item.turnId);
    for (const turn of turns) if ((this.#firstRun.get(turn) ?? holding) < holding) return 0;
    return holding;
  }

  /** Runs that are gone are forgotten. */
  #forget(): void {
    if (this.#cache.size <= this.#runs.length + 64) return;
    const kept = new Set(this.#runs.map((run) => run.entries[0]?.id ?? ""));
    for (const [key, value] of this.#cache) if (!value.entries.some((entry) => kept.has(entry.id))) this.#cache.delete(key);
  }
}

function skillsOf(items: readonly TimelineItem[]): Array<{ name: string; path?: string }> {
  const seen = new Map<string, { name: string; path?: string }>();
  for (const item of items) {
    for (const usage of item.skillUsage ?? []) {
      const key = `${usage.name}\u0000${usage.path ?? ""}`;
      if (!seen.has(key)) seen.set(key, { name: usage.name, path: usage.path });
    }
  }
  return [...seen.values()];
}

// ----- labels -----

const RESEARCH_TITLES = new Set(["Web Search", "Web Fetch", "WebSearch", "WebFetch", "Grep", "Glob", "Read"]);
const RESEARCH_COMMANDS = ["rg", "grep", "find", "cat", "sed", "head", "tail"];

export function isResearchCommand(title: string): boolean {
  if (RESEARCH_TITLES.has(title)) return true;
  const trimmed = title.trimStart();
  if (trimmed.startsWith("web.run") || trimmed.startsWith("web__run")) return true;
  const first = trimmed.split(/\s+/, 1)[0];
  return RESEARCH_COMMANDS.includes(first);
}

export interface LiveLabel {
  text: string;
  playful: boolean;
  waiting: boolean;
}

/** What the running run's pill says. */
export function liveLabel(items: readonly TimelineItem[], activeTurnId: string | undefined, waiting: { approval: boolean; question: boolean }): LiveLabel {
  if (waiting.approval) return { text: "Waiting for approval", playful: false, waiting: true };
  if (waiting.question) return { text: "Waiting for your answer", playful: false, waiting: true };
  let newest: ThreadActivity | undefined;
  for (const item of items) {
    if (isMessage(item) || item.kind === "warning" || !WORKING.has(item.status ?? "")) continue;
    if (activeTurnId !== undefined && item.turnId !== activeTurnId) continue;
    if (!newest || orderOf(item) >= orderOf(newest)) newest = item;
  }
  if (newest) {
    if (newest.kind === "compaction") return { text: "Compacting context", playful: false, waiting: false };
    if (newest.kind === "agent" && !newest.workType) return { text: "Coordinating agents", playful: false, waiting: false };
    if (newest.kind === "reasoning") return { text: "Thinking", playful: true, waiting: false };
    const type = newest.workType ?? (newest.kind === "command" ? (isResearchCommand(newest.title) ? "research" : "commands") : newest.kind === "file" ? "files" : undefined);
    if (type === "research") return { text: "Researching", playful: false, waiting: false };
    if (type === "files") return { text: "Editing files", playful: false, waiting: false };
    if (type === "commands") return { text: "Executing commands", playful: false, waiting: false };
    return { text: "Thinking", playful: false, waiting: false };
  }
  const last = items.at(-1);
  if (last && isMessage(last) && last.role === "assistant" && last.streaming) {
    return last.phase === "final" ? { text: "Writing response", playful: false, waiting: false } : { text: "Working", playful: false, waiting: false };
  }
  if (items.some((item) => !(isMessage(item) && item.role === "user"))) return { text: "Working", playful: true, waiting: false };
  return { text: "Thinking", playful: true, waiting: false };
}

export const PLAYFUL_LABELS = ["Greasing the gears", "Connecting the dots", "Untangling the threads", "Sharpening the pencils", "Mulling it over", "Polishing the plan"];

/** The playful stand-in for a label at a step (1 after 3 s, then one more every 5 s). */
export function playfulLabel(label: string, step: number): string {
  let hash = 0;
  for (let i = 0; i < label.length; i += 1) hash = (hash * 31 + label.charCodeAt(i)) | 0;
  return PLAYFUL_LABELS[Math.abs(hash + step) % PLAYFUL_LABELS.length];
}

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function formatDuration(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return plural(seconds, "second");
  if (seconds < 3600) return `${plural(Math.floor(seconds / 60), "minute")} ${plural(seconds % 60, "second")}`;
  return `${plural(Math.floor(seconds / 3600), "hour")} ${plural(Math.floor((seconds % 3600) / 60), "minute")}`;
}

export function settledLabel(work: WorkEntry): string {
  if (work.unconfirmed) return "Completion unconfirmed";
  switch (work.state) {
    case "completed":
      return "Work completed";
    case "failed":
      return "Run failed";
    case "partial":
      return "Partially completed";
    case "interrupted":
      return "Work Stopped";
    case "running":
      return "Working";
    default:
      return "Activity";
  }
}

/** "Worked for …", the command, file-change and other-step counts, and the match count, joined with " · ". */
export function workSummary(work: WorkEntry, matches = 0): string {
  const items = work.entries.flatMap(itemsOf);
  const durations = new Map<string, number>();
  for (const item of work.runItems ?? items) {
    if (typeof item.turnDurationMs === "number" && Number.isFinite(item.turnDurationMs)) {
      const key = item.turnId ?? "";
      durations.set(key, Math.max(durations.get(key) ?? 0, item.turnDurationMs));
    }
  }
  let commands = 0;
  let files = 0;
  let others = 0;
  for (const item of items) {
    if (isMessage(item)) continue;
    if (item.kind === "command") commands += 1;
    else if (item.kind === "file") files += Math.max(1, item.itemCount ?? 1);
    else others += 1;
  }
  const parts: string[] = [];
  if (durations.size > 0) parts.push(`Worked for ${formatDuration([...durations.values()].reduce((a, b) => a + b, 0))}`);
  if (commands > 0) parts.push(plural(commands, "command"));
  if (files > 0) parts.push(plural(files, "file change"));
  if (others > 0) parts.push(plural(others, "other step"));
  if (matches > 0) parts.push(matches === 1 ? "1 match" : `${matches} matches`);
  return parts.join(" · ");
}

/** The pill's visible text and accessible name. */
export function pillText(work: WorkEntry, label: string, matches = 0): { text: string; name: string } {
  const summary = workSummary(work, matches);
  return { text: summary ? `${label} · ${summary}` : label, name: `${label}. View activity${summary ? `: ${summary}` : ""}` };
}

// ----- search -----

function itemText(item: TimelineItem): string {
  if (isMessage(item)) {
    const questions = (item.questions ?? []).flatMap((question) => [question.title, ...(question.options ?? []).map((option) => (typeof option === "string" ? option : typeof option === "object" && option !== null ? String((option as { label?: unknown }).label ?? "") : ""))]);
    return [item.text, ...questions].join("\n");
  }
  return `${item.title}\n${item.detail ?? ""}`;
}

/** The number of items of an entry that hold the query (case-insensitive). */
export function entryMatches(entry: Entry, query: string): number {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return 0;
  return itemsOf(entry).filter((item) => itemText(item).toLocaleLowerCase().includes(needle)).length;
}
