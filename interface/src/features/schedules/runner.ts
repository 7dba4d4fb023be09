// The recurring schedules' check, at start and every 30 seconds: due schedules send their prompt
// through the page's turn start (OpenAI, OpenRouter and LM Studio), one run per schedule at a
// time; a delivery that may have happened pauses the schedule instead of sending it again.
import {
  BUSY_RETRY_MS, CHANGED_MID_RUN, FAILURE_RETRY_MS, nextRunAt, notEnabledYet, PROJECT_REMOVED, RUN_ERROR_LIMIT, SCHEDULE_PROVIDERS, SCHEDULE_RUN_LIMIT,
  UNCERTAIN_NO_BASELINE, uncertainDelivery, type Schedule, type ScheduleProvider, type ScheduleRun,
} from "./model";
import { cutCodePoints } from "../../base/text";

export type ScheduleStart =
  | { outcome: "started"; threadId: string }
  | { outcome: "uncertain"; threadId: string | null; error: string }
  | { outcome: "failed"; error: string };

export interface ScheduleDeps {
  now(): number;
  uuid(): string;
  timeZone(): string;
  schedules(): Schedule[];
  saveSchedules(list: Schedule[]): void;
  runs(): ScheduleRun[];
  saveRuns(list: ScheduleRun[]): void;
  projectExists(projectId: string): boolean;
  /** The runtime and the provider's readiness (ChatGPT connection, OpenRouter key, LM Studio server). */
  ready(provider: ScheduleProvider): boolean;
  /** Why the thread cannot take a scheduled turn now (running, starting, workflow-owned, approvals, sub-agents), or null. */
  threadBusy(threadId: string): boolean;
  /** The thread's last completed turn, for the delivery baseline; undefined when the thread is unknown. */
  lastCompletedTurn(threadId: string): string | null | undefined;
  /** Whether the thread settled with a completed turn newer than `baseline`. */
  settledSince(threadId: string, baseline: string | null): boolean;
  /**
   * Sends the prompt: in `threadId`, or in a new thread. `dispatching` runs before the provider is
   * asked and may throw to refuse the start.
   */
  start(schedule: Schedule, threadId: string | null, dispatching: (threadId: string) => void): Promise<ScheduleStart>;
  audit(kind: string, payload: Record<string, unknown>, threadId?: string | null): void;
}

export class ScheduleRunner {
  #deps: ScheduleDeps;
  #inProgress = new Set<string>();

  constructor(deps: ScheduleDeps) {
    this.#deps = deps;
  }

  running(scheduleId: string): boolean {
    return this.#inProgress.has(scheduleId);
  }

  #update(id: string, change: (schedule: Schedule) => Schedule): void {
    this.#deps.saveSchedules(this.#deps.schedules().map((schedule) => (schedule.id === id ? change(schedule) : schedule)));
  }

  #record(schedule: Schedule, status: "started" | "failed", threadId: string | null, error: string | null): void {
    const run: ScheduleRun = {
      id: this.#deps.uuid(), scheduleId: schedule.id, scheduleName: schedule.name, projectId: schedule.projectId, threadId, at: this.#deps.now(), status,
      error: error === null ? null : cutCodePoints(error, RUN_ERROR_LIMIT),
    };
    this.#deps.saveRuns([run, ...this.#deps.runs()].slice(0, SCHEDULE_RUN_LIMIT));
    if (status === "started") this.#deps.audit("schedule.started", { scheduleId: schedule.id, projectId: schedule.projectId }, threadId);
    else this.#deps.audit("schedule.failed", { scheduleId: schedule.id, error });
  }

  /** One look at every schedule; the runs it starts go on in the background. */
  check(): Promise<void>[] {
    const deps = this.#deps;
    const now = deps.now();
    const zone = deps.timeZone();
    const started: Promise<void>[] = [];
    for (const schedule of deps.schedules()) {
      if (schedule.scheduleMode === "daily" && schedule.dailyTimeZone !== zone) {
        this.#update(schedule.id, (current) => ({ ...current, dailyTimeZone: zone, nextRunAt: nextRunAt(current, now, zone) }));
        continue;
      }
      if (!schedule.enabled || schedule.nextRunAt === null || schedule.nextRunAt > now || this.#inProgress.has(schedule.id)) continue;
      if (schedule.unconfirmedThreadId !== null) {
        if (schedule.unconfirmedBaselineUnknown || !deps.settledSince(schedule.unconfirmedThreadId, schedule.unconfirmedCompletedTurnId)) continue;
        this.#update(schedule.id, (current) => ({ ...current, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false }));
      }
      if (schedule.projectId !== null && !deps.projectExists(schedule.projectId)) {
        this.#update(schedule.id, (current) => ({ ...current, enabled: false }));
        this.#record(schedule, "failed", null, PROJECT_REMOVED);
        continue;
      }
      const provider = schedule.run?.provider ?? "openai";
      if (provider === "claude" || provider === "cursor") {
        this.#update(schedule.id, (current) => ({ ...current, nextRunAt: nextRunAt(current, now, zone) }));
        this.#record(schedule, "failed", null, notEnabledYet(provider === "claude" ? "Claude" : "Cursor"));
        continue;
      }
      if (!SCHEDULE_PROVIDERS.includes(provider as ScheduleProvider) || !deps.ready(provider as ScheduleProvider)) continue;
      const reused = schedule.threadMode === "reuse" ? schedule.lastThreadId : null;
      if (reused !== null && deps.threadBusy(reused)) {
        this.#update(schedule.id, (current) => ({ ...current, nextRunAt: now + BUSY_RETRY_MS }));
        continue;
      }
      started.push(this.#run(schedule, reused));
    }
    return started;
  }

  async #run(schedule: Schedule, reused: string | null): Promise<void> {
    const deps = this.#deps;
    this.#inProgress.add(schedule.id);
    let baselineKnown = true;
    try {
      const result = await deps.start(schedule, reused, (threadId) => {
        const current = deps.schedules().find((item) => item.id === schedule.id);
        if (!current || !current.enabled || current.projectId !== schedule.projectId || current.threadMode !== schedule.threadMode || current.run?.provider !== schedule.run?.provider) {
          throw new Error(CHANGED_MID_RUN);
        }
        const baseline = reused === null ? null : deps.lastCompletedTurn(threadId);
        baselineKnown = baseline !== undefined;
        // Stored before the provider is asked: a reload or crash from here on reads back as an uncertain delivery.
        this.#update(schedule.id, (item) => ({ ...item, unconfirmedThreadId: threadId, unconfirmedCompletedTurnId: baseline ?? null, unconfirmedBaselineUnknown: !baselineKnown }));
      });
      const now = deps.now();
      if (result.outcome === "started") {
        this.#update(schedule.id, (current) => ({
          ...current, lastRunAt: now, lastThreadId: result.threadId, nextRunAt: nextRunAt(current, now, deps.timeZone()),
          unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false,
        }));
        this.#record(schedule, "started", result.threadId, null);
      } else if (result.outcome === "uncertain") {
        const error = baselineKnown ? uncertainDelivery(result.error) : UNCERTAIN_NO_BASELINE;
        this.#update(schedule.id, (current) => ({ ...current, enabled: false, lastRunAt: now, ...(result.threadId ? { lastThreadId: result.threadId, unconfirmedThreadId: result.threadId } : {}) }));
        this.#record(schedule, "failed", result.threadId, error);
      } else if (result.error === CHANGED_MID_RUN) {
        // Revoked quietly: the changed schedule keeps the next time its editor gave it.
        this.#update(schedule.id, (current) => ({ ...current, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false }));
      } else {
        this.#update(schedule.id, (current) => ({ ...current, nextRunAt: now + FAILURE_RETRY_MS, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false }));
        this.#record(schedule, "failed", null, result.error || "The scheduled prompt could not be started.");
      }
    } finally {
      this.#inProgress.delete(schedule.id);
    }
  }
}
