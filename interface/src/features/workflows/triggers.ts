// Automatic workflow runs: "When Tavrin Zedi starts" once per page and "Every n min" when their
// time has come, checked at start, every 30 seconds and when the providers' readiness changes.
import type { Workflow } from "./model";

export const CHECK_INTERVAL_MS = 30_000;

export interface TriggerDeps {
  now(): number;
  workflows(): Workflow[];
  running(workflowId: string): boolean;
  /** Why it cannot run; `waits` when only the providers are not ready yet. */
  readiness(workflow: Workflow): { message: string; waits: boolean } | null;
  run(workflowId: string, source: "app-start" | "interval"): void;
  preflightFailed(workflow: Workflow, source: "app-start" | "interval", error: string): void;
  /** The workflow has an earlier delivery still unconfirmed (it waits). */
  unconfirmed(workflow: Workflow): boolean;
}

/** The page's "app-start" runs already made, kept across mounts of the shell. */
const startedThisPage = new Set<string>();

export class WorkflowTriggers {
  #deps: TriggerDeps;
  #started: Set<string>;

  constructor(deps: TriggerDeps, started: Set<string> = startedThisPage) {
    this.#deps = deps;
    this.#started = started;
  }

  check(): void {
    const deps = this.#deps;
    const now = deps.now();
    for (const workflow of deps.workflows()) {
      if (!workflow.enabled || workflow.trigger.type === "manual" || deps.running(workflow.id)) continue;
      const source = workflow.trigger.type === "app-start" ? "app-start" : "interval";
      if (source === "app-start" && this.#started.has(workflow.id)) continue;
      if (source === "interval" && (workflow.nextRunAt === null || workflow.nextRunAt > now)) continue;
      if (deps.unconfirmed(workflow)) continue;
      const blocked = deps.readiness(workflow);
      if (blocked?.waits) continue;
      if (source === "app-start") this.#started.add(workflow.id);
      if (blocked) deps.preflightFailed(workflow, source, blocked.message);
      else deps.run(workflow.id, source);
    }
  }
}
