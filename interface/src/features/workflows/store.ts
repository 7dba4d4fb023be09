// The page's workflow lists, stored at once on every change: workflows, their runs, the quick
// project actions, and the scheduled tasks with their runs.
import { registerPendingSave } from "../guards/pendingSaves";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { readScheduleRuns, readSchedules, type Schedule, type ScheduleRun } from "../schedules/model";
import { readRuns, readWorkflows, type Workflow, type WorkflowRun, type WorkflowRunSettings } from "./model";

export interface ProjectAction {
  id: string;
  name: string;
  command: string;
}

export const TURN_TIMEOUT_KEY = "zelk.workflowTurnTimeoutMinutes";
export const RUN_PROGRESS_WRITE_MS = 250;

function readActions(value: unknown): ProjectAction[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw): ProjectAction[] => {
    const item = raw as Partial<ProjectAction> | null;
    return item && typeof item.id === "string" && typeof item.name === "string" && typeof item.command === "string" && item.name.trim() !== "" && item.command.trim() !== ""
      ? [{ id: item.id, name: item.name.trim(), command: item.command.trim() }]
      : [];
  });
}

export class WorkflowBook {
  #listeners = new Set<() => void>();
  #fallbackRun: () => WorkflowRunSettings;
  #workflows: Workflow[] | null = null;
  #runs: WorkflowRun[] | null = null;
  #actions: ProjectAction[] | null = null;
  #schedules: Schedule[] | null = null;
  #scheduleRuns: ScheduleRun[] | null = null;
  #version = 0;

  constructor(fallbackRun: () => WorkflowRunSettings) {
    this.#fallbackRun = fallbackRun;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  version = (): number => this.#version;

  #changed(): void {
    this.#version += 1;
    for (const listener of this.#listeners) listener();
  }

  workflows = (): Workflow[] => (this.#workflows ??= readWorkflows(readStoredValue<unknown>("zelk.workflows", []), this.#fallbackRun()));
  runs = (): WorkflowRun[] => (this.#runs ??= readRuns(readStoredValue<unknown>("zelk.workflowRuns", [])));
  actions = (): ProjectAction[] => (this.#actions ??= readActions(readStoredValue<unknown>("zelk.projectActions", [])));
  schedules = (): Schedule[] => (this.#schedules ??= readSchedules(readStoredValue<unknown>("zelk.scheduledTasks", [])));
  scheduleRuns = (): ScheduleRun[] => (this.#scheduleRuns ??= readScheduleRuns(readStoredValue<unknown>("zelk.scheduleRuns", [])));

  saveWorkflows = (list: Workflow[]): void => {
    this.#workflows = list;
    writeStoredValue("zelk.workflows", list);
    this.#changed();
  };
  /**
   * Keeps the run list. A running run's step progress is written and shown at most every 250 ms
   * (the page reads the list at once; closing the window writes what waits): redrawing the views
   * for every step of a quick recipe costs more than its commands. Anything else — a run's start,
   * its end, a step's error — is written and shown at once, with the progress that waited.
   */
  saveRuns = (list: WorkflowRun[], options: { progress?: boolean } = {}): void => {
    this.#runs = list;
    if (options.progress) {
      this.#deferRunsWrite();
      return;
    }
    this.#writeRuns();
    this.#changed();
  };

  #runsTimer: ReturnType<typeof setTimeout> | null = null;
  #unregisterRuns: (() => void) | null = null;

  #writeRuns(): void {
    if (this.#runsTimer !== null) clearTimeout(this.#runsTimer);
    this.#runsTimer = null;
    this.#unregisterRuns?.();
    this.#unregisterRuns = null;
    writeStoredValue("zelk.workflowRuns", this.#runs ?? []);
  }

  #deferRunsWrite(): void {
    if (this.#runsTimer !== null) return;
    this.#runsTimer = setTimeout(() => {
      this.#writeRuns();
      this.#changed();
    }, RUN_PROGRESS_WRITE_MS);
    this.#unregisterRuns = registerPendingSave(async () => this.#runsTimer !== null && this.#writeRuns());
  }
  saveActions = (list: ProjectAction[]): void => {
    this.#actions = list;
    writeStoredValue("zelk.projectActions", list);
    this.#changed();
  };
  saveSchedules = (list: Schedule[]): void => {
    this.#schedules = list;
    writeStoredValue("zelk.scheduledTasks", list);
    this.#changed();
  };
  saveScheduleRuns = (list: ScheduleRun[]): void => {
    this.#scheduleRuns = list;
    writeStoredValue("zelk.scheduleRuns", list);
    this.#changed();
  };

  turnTimeoutMinutes = (): number => {
    const value = readStoredValue<unknown>(TURN_TIMEOUT_KEY, null);
    return typeof value === "number" && Number.isInteger(value) && value >= 1 ? value : 120;
  };
  setTurnTimeoutMinutes = (value: number | null): void => {
    writeStoredValue(TURN_TIMEOUT_KEY, value);
    this.#changed();
  };
}
