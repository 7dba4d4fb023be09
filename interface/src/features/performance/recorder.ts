// The page's measurements of its own responsiveness, recorded as audit events: the launch of the
// page, the opening of a thread, the streaming and saving work of each agent turn, and the delay
// from a keystroke in the composer to the next frame. Every call returns at once; the event is
// written later, and every failure is swallowed. Events carry no conversation text.

export interface Heap {
  usedBytes: number | null;
  totalBytes: number | null;
  limitBytes: number | null;
}

export interface PerformanceDeps {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Resolves after one turn of the event loop. */
  nextTask(): Promise<void>;
  audit(kind: string, threadId: string | null, payload: unknown): Promise<unknown>;
  /** The core's process figures (`performance_snapshot`). */
  snapshot(): Promise<unknown>;
  heap(): Heap;
  /** Calls back at the next frame with its time. */
  frame(run: (time: number) => void): void;
}

export const THREAD_OPEN_TIMEOUT_MS = 30_000;
export const TURN_RECORD_DELAY_MS = 2_000;
export const MAX_TURNS = 32;
export const MAX_PROVIDERS = 256;
export const MAX_LONG_TASKS = 200;
export const LONG_TASK_KEEP_MS = 60_000;
export const COMPOSER_BATCH = 32;
const FRAME_BUDGET_MS = 16.7;
const QUEUE_BUDGET_MS = 33.4;

const round = (value: number | null | undefined): number | null => (value === null || value === undefined || !Number.isFinite(value) ? null : Math.round(value * 100) / 100);
const phaseText = (text: string) => text.slice(0, 80);

export interface HistoryFacts {
  projectedBytes?: number;
  messageCount: number;
  activityCount: number;
  paginated: boolean;
  hasMore: boolean;
  /** Measures the projected size when it was not given. */
  measure?: () => number;
}

export interface RenderFacts {
  renderedRowCount: number;
  timelineDomNodeCount: number;
  totalDomNodeCount: number;
}

interface ThreadOpen {
  threadId: string;
  provider: string;
  warm: boolean;
  start: number;
  cache?: () => unknown;
  shellCommit?: number;
  history?: HistoryFacts;
  historyAt?: number;
  timelineCommit?: number;
  paint?: number;
  render?: RenderFacts;
  runtimeReady?: number;
  timer: unknown;
}

export type WriteKind = "snapshot" | "tail" | "metadata";

interface Turn {
  threadId: string;
  provider: string;
  turnId?: string;
  start: number;
  outcome?: string;
  deltaCalls: number;
  deltaCharacters: number;
  pendingSince: number | null;
  flushes: number;
  queuedFrames: number;
  queueTotal: number;
  queueMax: number;
  queueOver: number;
  flushTotal: number;
  flushMax: number;
  flushOver: number;
  writes: number;
  failures: number;
  estimatedBytes: number;
  writeTotal: number;
  writeMax: number;
  pendingWrites: number;
  kinds: Record<WriteKind, number>;
  timer: unknown;
}

interface LongTask {
  start: number;
  duration: number;
}

const average = (total: number, count: number) => (count === 0 ? null : round(total / count));

export class PerformanceRecorder {
  #open: ThreadOpen | null = null;
  #turns = new Map<string, Turn>();
  #providers = new Map<string, string>();
  #longTasks: LongTask[] = [];
  #longTasksSupported = false;
  #composer = new Map<string, number[]>();
  #launch: { shellCommit?: number; paintOpportunity?: number; composerMounted?: number; recorded: boolean; timer: unknown } = { recorded: false, timer: null };
  #events = 0;

  constructor(private readonly deps: PerformanceDeps) {}

  #quietly(work: () => void): void {
    try {
      work();
    } catch {
      // Measuring never becomes a failure of its own.
    }
  }

  #write(kind: string, threadId: string | null, payload: unknown): Promise<void> {
    return this.deps.audit(kind, threadId, payload).then(() => undefined, () => undefined);
  }

  // ----- long tasks and provider events -----

  setLongTasksSupported(supported: boolean): void {
    this.#longTasksSupported = supported;
  }

  get longTasksSupported(): boolean {
    return this.#longTasksSupported;
  }

  longTask(start: number, duration: number): void {
    this.#longTasks.push({ start, duration });
    if (this.#longTasks.length > MAX_LONG_TASKS) this.#longTasks.splice(0, this.#longTasks.length - MAX_LONG_TASKS);
  }

  /** Long tasks that ended after `since`: their count, total and longest. */
  longTasksSince(since: number): { count: number; totalDurationMs: number; maximumDurationMs: number } {
    let count = 0;
    let total = 0;
    let maximum = 0;
    for (const task of this.#longTasks) {
      if (task.start + task.duration < since) continue;
      count += 1;
      total += task.duration;
      maximum = Math.max(maximum, task.duration);
    }
    return { count, totalDurationMs: round(total) ?? 0, maximumDurationMs: round(maximum) ?? 0 };
  }

  /** Provider events the event folding took in. */
  providerEvents(count: number): void {
    this.#events += count;
  }

  /** The provider events counted since the last call. */
  takeProviderEvents(): number {
    const count = this.#events;
    this.#events = 0;
    return count;
  }

  // ----- the launch -----

  launchMilestone(name: "shellCommit" | "paintOpportunity" | "composerMounted"): void {
    this.#quietly(() => {
      const launch = this.#launch;
      if (launch.recorded || launch[name] !== undefined) return;
      launch[name] = this.deps.now();
      if (launch.timer === null) launch.timer = this.deps.setTimeout(() => this.#recordLaunch(), THREAD_OPEN_TIMEOUT_MS);
      if (launch.shellCommit !== undefined && launch.paintOpportunity !== undefined && launch.composerMounted !== undefined) this.#recordLaunch();
    });
  }

  #recordLaunch(): void {
    const launch = this.#launch;
    if (launch.recorded) return;
    launch.recorded = true;
    if (launch.timer !== null) this.deps.clearTimeout(launch.timer);
    void this.#write("performance.rendererLaunch", null, {
      schemaVersion: 1,
      startBoundary: "rendererNavigation",
      durationMs: { shellCommit: round(launch.shellCommit), paintOpportunity: round(launch.paintOpportunity), composerMounted: round(launch.composerMounted) },
    });
  }

  // ----- thread opens -----

  threadOpenStart(threadId: string, provider: string, warm: boolean, cache?: () => unknown): void {
    this.#quietly(() => {
      if (this.#open) this.#finishOpen("superseded", "newSelection", false);
      const open: ThreadOpen = { threadId, provider, warm, start: this.deps.now(), timer: null, ...(cache ? { cache } : {}) };
      open.timer = this.deps.setTimeout(() => {
        if (this.#open !== open) return;
        const phase = open.timelineCommit === undefined ? "timelineCommitTimeout" : open.render === undefined ? "renderMetricsTimeout" : "runtimeReadyTimeout";
        this.#finishOpen("abandoned", phase, true);
      }, THREAD_OPEN_TIMEOUT_MS);
      this.#open = open;
    });
  }

  #current(threadId: string): ThreadOpen | null {
    return this.#open && this.#open.threadId === threadId ? this.#open : null;
  }

  /** Whether a measurement of this thread waits for its timeline. */
  awaitsTimeline(threadId: string): boolean {
    const open = this.#current(threadId);
    return open !== null && open.timelineCommit === undefined;
  }

  shellCommitted(threadId: string): void {
    const open = this.#current(threadId);
    if (open && open.shellCommit === undefined) open.shellCommit = this.deps.now();
  }

  historyHydrated(threadId: string, history: HistoryFacts): void {
    const open = this.#current(threadId);
    if (!open || open.history || open.timelineCommit !== undefined) return;
    open.history = history;
    open.historyAt = this.deps.now();
  }

  timelineCommitted(threadId: string): void {
    const open = this.#current(threadId);
    if (!open || !open.history || open.timelineCommit !== undefined) return;
    open.timelineCommit = this.deps.now();
  }

  timelinePaint(threadId: string): void {
    const open = this.#current(threadId);
    if (!open || open.timelineCommit === undefined || open.paint !== undefined) return;
    open.paint = this.deps.now();
    this.#maybeComplete(open);
  }

  renderMetrics(threadId: string, render: RenderFacts): void {
    const open = this.#current(threadId);
    if (!open || open.timelineCommit === undefined || open.render) return;
    open.render = render;
    this.#maybeComplete(open);
  }

  runtimeReady(threadId: string): void {
    const open = this.#current(threadId);
    if (!open || open.runtimeReady !== undefined) return;
    open.runtimeReady = this.deps.now();
    this.#maybeComplete(open);
  }

  threadOpenError(threadId: string, reason: string): void {
    if (this.#current(threadId)) this.#finishOpen("error", reason, true);
  }

  #maybeComplete(open: ThreadOpen): void {
    if (open.timelineCommit !== undefined && open.render && open.runtimeReady !== undefined) this.#finishOpen("completed", "", true);
  }

  #finishOpen(outcome: string, phase: string, withSnapshot: boolean): void {
    const open = this.#open;
    if (!open) return;
    this.#open = null;
    this.deps.clearTimeout(open.timer);
    const end = this.deps.now();
    void this.#recordOpen(open, outcome, phaseText(phase), withSnapshot, end).catch(() => undefined);
  }

  async #recordOpen(open: ThreadOpen, outcome: string, phase: string, withSnapshot: boolean, end: number): Promise<void> {
    await this.deps.nextTask();
    const processMemory = withSnapshot ? await this.deps.snapshot().catch(() => null) : null;
    const history = open.history;
    let projectedBytes: number | null = history?.projectedBytes ?? null;
    if (projectedBytes === null && history?.measure) {
      try {
        projectedBytes = history.measure();
      } catch {
        projectedBytes = null;
      }
    }
    let transcriptCache: unknown = null;
    try {
      transcriptCache = open.cache?.() ?? null;
    } catch {
      transcriptCache = null;
    }
    // Long tasks older than a minute before this measurement are of no more use.
    this.#longTasks = this.#longTasks.filter((task) => task.start + task.duration >= end - LONG_TASK_KEEP_MS);
    const overlapping = this.#longTasks.filter((task) => task.start + task.duration >= open.start && task.start <= end);
    const since = (at: number | undefined) => (at === undefined ? null : round(at - open.start));
    const completedAt = open.runtimeReady !== undefined ? Math.max(open.paint ?? open.timelineCommit ?? 0, open.runtimeReady) : end;
    await this.#write("performance.threadOpen", open.threadId, {
      schemaVersion: 2,
      provider: open.provider,
      warm: open.warm,
      outcome,
      phase,
      durationMs: {
        shellCommit: since(open.shellCommit),
        historyHydrated: since(open.historyAt),
        timelineCommit: since(open.timelineCommit),
        timelinePaintOpportunity: since(open.paint),
        runtimeReady: since(open.runtimeReady),
        total: round((outcome === "completed" ? completedAt : end) - open.start),
      },
      history: history
        ? { projectedBytes, messages: history.messageCount, activities: history.activityCount, paginated: history.paginated, hasMore: history.hasMore }
        : { projectedBytes: null, messages: null, activities: null, paginated: null, hasMore: null },
      render: open.render ? { rows: open.render.renderedRowCount, timelineDomNodes: open.render.timelineDomNodeCount, totalDomNodes: open.render.totalDomNodeCount } : { rows: null, timelineDomNodes: null, totalDomNodes: null },
      longTasks: {
        supported: this.#longTasksSupported,
        count: overlapping.length,
        totalDurationMs: round(overlapping.reduce((sum, task) => sum + task.duration, 0)),
        maximumDurationMs: round(overlapping.reduce((max, task) => Math.max(max, task.duration), 0)),
      },
      javascriptHeap: this.deps.heap(),
      transcriptCache,
      processMemory,
    });
  }

  // ----- turns -----

  registerProvider(threadId: string, provider: string): void {
    this.#providers.delete(threadId);
    this.#providers.set(threadId, provider);
    if (this.#providers.size > MAX_PROVIDERS) this.#providers.delete(this.#providers.keys().next().value as string);
  }

  forgetProvider(threadId: string): void {
    this.#providers.delete(threadId);
  }

  beginTurn(threadId: string, provider?: string): void {
    this.#quietly(() => {
      const running = this.#turns.get(threadId);
      if (running) this.#recordTurn(running, running.outcome ?? "abandoned");
      const turn: Turn = {
        threadId, provider: provider ?? this.#providers.get(threadId) ?? "unknown", start: this.deps.now(),
        deltaCalls: 0, deltaCharacters: 0, pendingSince: null, flushes: 0, queuedFrames: 0, queueTotal: 0, queueMax: 0, queueOver: 0,
        flushTotal: 0, flushMax: 0, flushOver: 0, writes: 0, failures: 0, estimatedBytes: 0, writeTotal: 0, writeMax: 0, pendingWrites: 0,
        kinds: { snapshot: 0, tail: 0, metadata: 0 }, timer: null,
      };
      this.#turns.set(threadId, turn);
      // Beyond 32 turns the oldest ends now.
      if (this.#turns.size > MAX_TURNS) {
        const oldest = this.#turns.values().next().value as Turn;
        this.#recordTurn(oldest, oldest.outcome ?? "abandoned");
      }
    });
  }

  bindTurn(threadId: string, turnId: string): void {
    const turn = this.#turns.get(threadId);
    if (turn) turn.turnId = turnId;
  }

  #turnOf(threadId: string, turnId?: string): Turn | null {
    let turn = this.#turns.get(threadId);
    // A turn that already has an outcome and sees work of another turn id gives way to it.
    if (turn && turnId !== undefined && turn.turnId !== undefined && turn.turnId !== turnId && turn.outcome !== undefined) {
      this.#recordTurn(turn, turn.outcome);
      turn = undefined;
    }
    if (!turn) {
      this.beginTurn(threadId);
      turn = this.#turns.get(threadId);
      if (turn && turnId !== undefined) turn.turnId = turnId;
    }
    return turn ?? null;
  }

  delta(threadId: string, characters: number, time: number = this.deps.now(), turnId?: string): void {
    this.#quietly(() => {
      const turn = this.#turnOf(threadId, turnId);
      if (!turn) return;
      turn.deltaCalls += 1;
      turn.deltaCharacters += characters;
      if (turn.pendingSince === null) turn.pendingSince = time;
    });
  }

  flush(threadIds: Iterable<string>, start: number, end: number): void {
    this.#quietly(() => {
      const work = end - start;
      for (const threadId of threadIds) {
        const turn = this.#turns.get(threadId);
        if (!turn) continue;
        turn.flushes += 1;
        turn.flushTotal += work;
        turn.flushMax = Math.max(turn.flushMax, work);
        if (work > FRAME_BUDGET_MS) turn.flushOver += 1;
        if (turn.pendingSince !== null) {
          const queued = Math.max(0, start - turn.pendingSince);
          turn.queuedFrames += 1;
          turn.queueTotal += queued;
          turn.queueMax = Math.max(turn.queueMax, queued);
          if (queued > QUEUE_BUDGET_MS) turn.queueOver += 1;
          turn.pendingSince = null;
        }
      }
    });
  }

  /** A transcript write begins; the answer finishes it. */
  beginWrite(threadId: string, provider: string, kind: WriteKind, estimatedBytes: number, time: number = this.deps.now(), turnId?: string): (ok: boolean, time?: number) => void {
    let turn: Turn | null = null;
    this.#quietly(() => {
      if (!this.#providers.has(threadId)) this.registerProvider(threadId, provider);
      turn = this.#turnOf(threadId, turnId);
      if (!turn) return;
      turn.writes += 1;
      turn.pendingWrites += 1;
      turn.kinds[kind] += 1;
      turn.estimatedBytes += estimatedBytes;
      if (turn.timer !== null) {
        this.deps.clearTimeout(turn.timer);
        turn.timer = null;
      }
    });
    let finished = false;
    return (ok, end = this.deps.now()) => {
      if (finished || !turn) return;
      finished = true;
      const measured: Turn = turn;
      this.#quietly(() => {
        const duration = Math.max(0, end - time);
        measured.pendingWrites -= 1;
        measured.writeTotal += duration;
        measured.writeMax = Math.max(measured.writeMax, duration);
        if (!ok) measured.failures += 1;
        this.#scheduleTurn(measured);
      });
    };
  }

  /** Adds a write's estimated size to its thread's turn once it is known. */
  addWriteBytes(threadId: string, bytes: number): void {
    const turn = this.#turns.get(threadId);
    if (turn) turn.estimatedBytes += bytes;
  }

  completeTurn(threadId: string, outcome: string, turnId?: string): void {
    this.#quietly(() => {
      const turn = this.#turns.get(threadId);
      if (!turn) return;
      if (turnId !== undefined && turn.turnId === undefined) turn.turnId = turnId;
      turn.outcome = outcome;
      this.#scheduleTurn(turn);
    });
  }

  /** A turn with an outcome and no write in flight is recorded 2 s later; a new write cancels that. */
  #scheduleTurn(turn: Turn): void {
    if (turn.outcome === undefined || turn.pendingWrites > 0 || this.#turns.get(turn.threadId) !== turn) return;
    if (turn.timer !== null) this.deps.clearTimeout(turn.timer);
    turn.timer = this.deps.setTimeout(() => {
      turn.timer = null;
      this.#recordTurn(turn, turn.outcome ?? "abandoned");
    }, TURN_RECORD_DELAY_MS);
  }

  #recordTurn(turn: Turn, outcome: string): void {
    if (this.#turns.get(turn.threadId) === turn) this.#turns.delete(turn.threadId);
    if (turn.timer !== null) this.deps.clearTimeout(turn.timer);
    turn.timer = null;
    void this.#write("performance.runtimeTurn", turn.threadId, {
      schemaVersion: 1,
      provider: turn.provider,
      outcome,
      observedDurationMs: round(this.deps.now() - turn.start),
      streaming: {
        deltaCalls: turn.deltaCalls,
        deltaCharacters: turn.deltaCharacters,
        flushes: turn.flushes,
        queuedFrames: turn.queuedFrames,
        queueToFrameAverageMs: average(turn.queueTotal, turn.queuedFrames),
        queueToFrameMaximumMs: round(turn.queueMax),
        queueToFrameOverBudget: turn.queueOver,
        flushWorkAverageMs: average(turn.flushTotal, turn.flushes),
        flushWorkMaximumMs: round(turn.flushMax),
        flushWorkOverBudget: turn.flushOver,
      },
      persistence: {
        writes: turn.writes,
        failures: turn.failures,
        estimatedBytes: turn.estimatedBytes,
        durationTotalMs: round(turn.writeTotal),
        durationMaximumMs: round(turn.writeMax),
        kinds: { ...turn.kinds },
      },
    });
  }

  /** Forgets every measurement without recording it. */
  reset(): void {
    for (const turn of this.#turns.values()) if (turn.timer !== null) this.deps.clearTimeout(turn.timer);
    this.#turns.clear();
    this.#providers.clear();
    if (this.#open) this.deps.clearTimeout(this.#open.timer);
    this.#open = null;
    this.#composer.clear();
  }

  // ----- the composer -----

  /** A keystroke in the composer: the delay to the next frame is one sample; every 32 make an event. */
  composerInput(provider: string, inputTime: number = this.deps.now()): void {
    this.#quietly(() =>
      this.deps.frame((time) => {
        const samples = this.#composer.get(provider) ?? [];
        samples.push(round(Math.max(0, time - inputTime)) ?? 0);
        if (samples.length < COMPOSER_BATCH) {
          this.#composer.set(provider, samples);
          return;
        }
        this.#composer.delete(provider);
        void this.#write("performance.composer", null, { schemaVersion: 1, provider, samples: samples.length, inputToFrameMs: samples });
      }),
    );
  }
}
