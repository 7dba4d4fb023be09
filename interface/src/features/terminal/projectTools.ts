// The agents' side of the project's terminal: reading it, saving the Run recipe and the check
// command, and starting the recipe. At Ask, a run waits for the user's Allow in the thread.
import { isPlainRecord } from "../../base/text";
import { COMMAND_LIMIT, runLine, runRecipe, type RunRecipe } from "./recipes";
import type { Permission } from "./runner";
import type { TerminalSessions } from "./sessions";

export const PROJECT_RUN_METHOD = "brenvolt/project/run";
export const NO_RUN_PROJECT = "This conversation is not inside a saved project, so it has no Run button.";
export const NO_CHECKS_PROJECT = "This conversation is not inside a saved project, so it has no Checks button.";
export const READ_ONLY_RUN = "This conversation is read-only and cannot run project commands.";
export const NO_RUNTIME = "The Codex runtime that powers the Terminal panel is not installed, so the command cannot be started from here.";
export const MOVED = "This conversation's execution folder or ownership changed before its command could start.";
export const DECLINED = "The user declined to run this command.";
export const SAME_CHECK = "This command is already saved for the project.";
export const SAVED_NOT_RUN = "Saved for this project. Nothing was executed; the user runs it by clicking the Run button in the top bar.";
export const NOTHING_TO_RUN = "No Run command is saved for this project, so there is nothing to run.";
export const tooLong = (what: string) => `The ${what} is longer than ${COMMAND_LIMIT.toLocaleString("en-US")} characters, so it was not saved.`;
export const terminalTaken = (command: string) => `The Terminal panel is already running \`${command}\` for this project. Ask the user to stop it with the Stop button first.`;
export const EARLY_OUTPUT = 1_500;
export const EARLY_WAIT_MS = 2_500;
/**
 * How long a run waits for the user's Allow: the core answers the agent after 60 s, so the
 * decision, the start and the first output must all fit before that.
 */
export const DECISION_WAIT_MS = 50_000;
export const NO_DECISION = "The user did not answer within 50 seconds, so nothing was run. Ask them to press the Run button, or ask again later.";

export interface ProjectToolDeps {
  project(threadId: string): { id: string; name: string; path: string; overrides?: Record<string, unknown> } | null;
  /** The thread's execution folder in its project. */
  executionFolder(threadId: string, projectPath: string): string;
  permission(threadId: string): Permission;
  setOverride(projectId: string, key: "run" | "check", value: Record<string, unknown> | null): void;
  sessions: TerminalSessions;
  codexAvailable(): boolean;
  /** Shows the run in the thread: the user's decision (true on Allow), and a way to take the question back. */
  askToRun(threadId: string, recipe: RunRecipe): { decision: Promise<boolean>; withdraw(): void };
  /** The thread is on screen: the dock shows the terminal. */
  showTerminal(threadId: string): void;
  audit(kind: string, payload: unknown, threadId: string): void;
  now(): number;
  sleep(ms: number): Promise<void>;
}

const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");
const tooLongText = (value: string) => Array.from(value).length > COMMAND_LIMIT;

type Answer = Record<string, unknown>;

export function projectTools(deps: ProjectToolDeps) {
  /** Starts the recipe in the thread's terminal; answers what the agent is told. */
  async function start(threadId: string, recipe: RunRecipe, folder: string, projectPath: string): Promise<Answer> {
    const permission = deps.permission(threadId);
    if (permission === "read-only") return { started: false, reason: READ_ONLY_RUN };
    if (!deps.codexAvailable()) return { started: false, reason: NO_RUNTIME };
    if (permission === "ask") {
      const asking = deps.askToRun(threadId, recipe);
      const decision = await Promise.race([asking.decision, deps.sleep(DECISION_WAIT_MS).then(() => null)]);
      if (decision === null) {
        // The agent stops waiting soon: an Allow after that would run a command nobody waits for.
        asking.withdraw();
        return { started: false, reason: NO_DECISION };
      }
      if (!decision) return { started: false, reason: DECLINED };
    }
    // Asked again after the wait: the thread may have moved or lost its permission meanwhile.
    const now = deps.project(threadId);
    if (!now || now.path !== projectPath || deps.executionFolder(threadId, now.path) !== folder || deps.permission(threadId) === "read-only") return { started: false, reason: MOVED };
    const running = deps.sessions.runningCommand(folder);
    if (running !== null) return { started: false, reason: terminalTaken(running) };
    const line = runLine(recipe);
    const before = deps.sessions.tail(folder, Number.MAX_SAFE_INTEGER).length;
    deps.showTerminal(threadId);
    deps.audit("project.run", { command: line }, threadId);
    let exited = false;
    const done = deps.sessions.run(line, [], folder, null, deps.permission(threadId)).then(() => {
      exited = true;
    });
    await Promise.race([done, deps.sleep(EARLY_WAIT_MS)]);
    const output = deps.sessions.tail(folder, Number.MAX_SAFE_INTEGER).slice(before);
    return { started: true, exited, output: Array.from(output).slice(-EARLY_OUTPUT).join("") };
  }

  return {
    read_project_terminal: async (request: { arguments: Record<string, unknown>; terminalScope?: string | null }, threadId: string): Promise<unknown> => {
      const project = deps.project(threadId);
      const scope = request.terminalScope ?? (project ? deps.executionFolder(threadId, project.path) : null);
      // The core bounds the agent's figure; the snapshot keeps it within 1 to 20,000.
      const max = request.arguments.maxCharacters;
      if (scope === null) return { scope: null, available: false, running: false, command: "", text: "", truncated: false, retainedCharacters: 0, generation: 0, lifetime: "app-session" };
      return deps.sessions.snapshot(scope, typeof max === "number" ? max : undefined);
    },

    set_project_check_command: async (request: { arguments: Record<string, unknown> }, threadId: string): Promise<unknown> => {
      const project = deps.project(threadId);
      if (!project) throw NO_CHECKS_PROJECT;
      const command = text(request.arguments.command);
      if (tooLongText(command)) throw tooLong("check command");
      const saved = isPlainRecord(project.overrides?.check) ? text(project.overrides?.check.command) : "";
      if (command !== "" && command === saved) return { saved: true, message: SAME_CHECK };
      deps.setOverride(project.id, "check", command === "" ? null : { command, updatedAt: deps.now() });
      deps.audit("project.checkCommand.set", { command }, threadId);
      return { saved: true, cleared: command === "", message: command === "" ? `Checks cleared for ${project.name}` : `Checks set for ${project.name}. Saving the command does not execute it.` };
    },

    set_project_run_command: async (request: { arguments: Record<string, unknown> }, threadId: string): Promise<unknown> => {
      const project = deps.project(threadId);
      if (!project) throw NO_RUN_PROJECT;
      const args = request.arguments;
      const command = text(args.command);
      const setupCommand = text(args.setupCommand);
      const label = text(args.label);
      // A recipe the page would drop when reading it back is refused rather than reported saved.
      if (tooLongText(command)) throw tooLong("command");
      if (tooLongText(setupCommand)) throw tooLong("setup command");
      const run = args.run === true;
      if (run && deps.permission(threadId) === "read-only") throw READ_ONLY_RUN;
      let recipe: RunRecipe | null;
      if (command === "") {
        if (!run) {
          deps.setOverride(project.id, "run", null);
          deps.audit("project.runCommand.set", { command: "" }, threadId);
          return { saved: true, cleared: true, message: "The Run button's command was cleared." };
        }
        recipe = runRecipe(project.overrides);
        if (!recipe) throw NOTHING_TO_RUN;
      } else {
        const stored: Record<string, unknown> = { command, updatedAt: deps.now() };
        if (setupCommand !== "") stored.setupCommand = setupCommand;
        if (label !== "") stored.label = label;
        deps.setOverride(project.id, "run", stored);
        deps.audit("project.runCommand.set", { command, setupCommand }, threadId);
        recipe = runRecipe({ run: stored });
        if (!recipe) throw tooLong("command");
        if (!run) return { saved: true, message: SAVED_NOT_RUN };
      }
      const folder = deps.executionFolder(threadId, project.path);
      return { saved: command !== "", ...(await start(threadId, recipe, folder, project.path)) };
    },
  };
}
