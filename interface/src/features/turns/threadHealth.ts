// The thread-health watchdog: closes turns whose final provider event was missed, so no
// thread (and no queue behind it) waits on a turn that has already ended.

export const HEALTH_INTERVAL_MS = 30_000;
export const SILENT_FOR_MS = 45_000;
export const PROCESS_ENDED =
  "The local provider process ended without a final response. Tavrin Zedi closed the unfinished turn so it can be retried instead of leaving a false running state.";
export const RECONCILED = "Tavrin Zedi reconciled this thread after its final provider event was missed.";
export const RECOVERED_TITLE = "Thread status recovered";

export type HealthProvider = "claude" | "cursor" | "codex";
export type HealthEnd = "completed" | "interrupted" | "error";

export interface HealthTask {
  status: string;
  updatedAt: number;
  activeTurnId?: string;
}

export interface HealthDeps {
  now(): number;
  tasks(): Iterable<readonly [string, HealthTask]>;
  task(threadId: string): HealthTask | undefined;
  provider(threadId: string): HealthProvider | null;
  claudeActive(threadId: string): Promise<boolean>;
  /** Whether a Claude turn is being cut off by Stop right now. */
  claudeCuttingOff?(threadId: string): boolean;
  /** The terminal receipt the core kept for the turn, or null. */
  claudeReceipt(threadId: string, turnId: string): Promise<unknown | null>;
  /** Hands a receipt to the event folding as if it had arrived. */
  deliverClaudeReceipt(threadId: string, receipt: unknown): void;
  cursorActive(threadId: string): Promise<boolean>;
  codexAvailable(): boolean;
  /** The thread's newest turn as the runtime reports it. */
  codexLastTurn(threadId: string): Promise<{ id: string; status: string } | null>;
  /** Closes the turn; `note` goes on the task (the error for an error end) and a warning activity. */
  complete(threadId: string, turnId: string | undefined, end: HealthEnd, note: string): void;
}

const FINAL_CODEX = new Set(["completed", "interrupted", "failed", "cancelled", "canceled", "error", "aborted"]);

export function codexEnd(status: string): HealthEnd | null {
  if (!FINAL_CODEX.has(status)) return null;
  if (status === "interrupted") return "interrupted";
  if (status === "failed") return "error";
  return "completed";
}

export class ThreadHealthWatchdog {
  #deps: HealthDeps;
  #running: Promise<void> | null = null;

  constructor(deps: HealthDeps) {
    this.#deps = deps;
  }

  /** One pass over the silent working threads; a pass already under way is joined, not doubled. */
  pass(): Promise<void> {
    this.#running ??= this.#pass().finally(() => {
      this.#running = null;
    });
    return this.#running;
  }

  async #pass(): Promise<void> {
    const deps = this.#deps;
    const now = deps.now();
    const candidates = [...deps.tasks()].filter(([, task]) => (task.status === "starting" || task.status === "running") && now - task.updatedAt >= SILENT_FOR_MS);
    for (const [threadId, seen] of candidates) {
      try {
        await this.#examine(threadId, { ...seen });
      } catch {
        // One thread's failure never stops the others.
      }
    }
  }

  async #examine(threadId: string, seen: HealthTask): Promise<void> {
    const deps = this.#deps;
    const provider = deps.provider(threadId);
    const finish = (end: HealthEnd) => {
      const current = deps.task(threadId);
      // Left alone when the task moved on while it was examined.
      if (!current || current.activeTurnId !== seen.activeTurnId || current.updatedAt !== seen.updatedAt || (current.status !== "starting" && current.status !== "running")) return;
      deps.complete(threadId, seen.activeTurnId, end, end === "error" ? PROCESS_ENDED : RECONCILED);
    };
    if (provider === "claude") {
      if (await deps.claudeActive(threadId)) return;
      if (deps.claudeCuttingOff?.(threadId)) return;
      const receipt = seen.activeTurnId === undefined ? null : await deps.claudeReceipt(threadId, seen.activeTurnId);
      if (receipt !== null && receipt !== undefined) {
        const current = deps.task(threadId);
        if (current !== undefined && current.activeTurnId === seen.activeTurnId && current.updatedAt === seen.updatedAt) deps.deliverClaudeReceipt(threadId, receipt);
        return;
      }
      finish("error");
    } else if (provider === "cursor") {
      if (!(await deps.cursorActive(threadId))) finish("error");
    } else if (provider === "codex") {
      if (!deps.codexAvailable() || seen.activeTurnId === undefined) return;
      const turn = await deps.codexLastTurn(threadId);
      if (!turn || turn.id !== seen.activeTurnId) return;
      const end = codexEnd(turn.status);
      if (end) finish(end);
    }
  }
}

/** Runs the watchdog every 30 seconds and when the window gains focus or becomes visible. */
export function installWatchdog(
  watchdog: ThreadHealthWatchdog,
  timers: { setInterval(run: () => void, ms: number): unknown; clearInterval(handle: unknown): void },
  target: Pick<Window, "addEventListener" | "removeEventListener">,
  page: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">,
): () => void {
  const run = () => void watchdog.pass();
  const visible = () => {
    if (page.visibilityState === "visible") run();
  };
  const handle = timers.setInterval(run, HEALTH_INTERVAL_MS);
  target.addEventListener("focus", run);
  page.addEventListener("visibilitychange", visible);
  return () => {
    timers.clearInterval(handle);
    target.removeEventListener("focus", run);
    page.removeEventListener("visibilitychange", visible);
  };
}
