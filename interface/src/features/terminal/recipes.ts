// A project's Run recipe and check command as its overrides hold them, and the sentences of
// the Run button and the checks control.
import { isPlainRecord } from "../../base/text";

export const COMMAND_LIMIT = 4_000;

export interface RunRecipe {
  command: string;
  setupCommand?: string;
  label?: string;
  updatedAt: number;
}

export interface CheckCommand {
  command: string;
  updatedAt: number;
}

const length = (text: string) => Array.from(text).length;

/** The project's Run recipe, or null when none is saved or it breaks a rule. */
export function runRecipe(overrides: unknown): RunRecipe | null {
  const run = isPlainRecord(overrides) ? overrides.run : undefined;
  if (!isPlainRecord(run) || typeof run.command !== "string") return null;
  const command = run.command.trim();
  if (command === "" || length(command) > COMMAND_LIMIT) return null;
  const recipe: RunRecipe = { command, updatedAt: typeof run.updatedAt === "number" && run.updatedAt > 0 ? run.updatedAt : Date.now() };
  if (typeof run.setupCommand === "string") {
    const setup = run.setupCommand.trim();
    if (length(setup) > COMMAND_LIMIT) return null;
    if (setup !== "") recipe.setupCommand = setup;
  }
  if (typeof run.label === "string") {
    const label = Array.from(run.label.replace(/\s+/g, " ").trim()).slice(0, 80).join("");
    if (label !== "") recipe.label = label;
  }
  return recipe;
}

/** The line that runs: the command, or "<setup> && (<command>)". */
export const runLine = (recipe: RunRecipe): string => (recipe.setupCommand ? `${recipe.setupCommand} && (${recipe.command})` : recipe.command);

export const runLabel = (recipe: RunRecipe): string => recipe.label ?? recipe.command;

/** The project's check command, or null. */
export function checkCommand(overrides: unknown): CheckCommand | null {
  const check = isPlainRecord(overrides) ? overrides.check : undefined;
  if (!isPlainRecord(check) || typeof check.command !== "string") return null;
  const command = check.command.trim();
  if (command === "" || length(command) > COMMAND_LIMIT) return null;
  return { command, updatedAt: typeof check.updatedAt === "number" && check.updatedAt > 0 ? check.updatedAt : 0 };
}

export const terminalBusy = (command: string) => `The terminal is still running \`${command}\`. Stop it before starting the Run command.`;
export const NO_RUN_RECIPE = "No Run command is saved for this project yet.";
export const CHECKS_UNSET_TITLE = "Save a check command for this project, like npm test";
export const CHECKS_ONLY_IN_PROJECT = "Checks can only be saved for a conversation in a saved project.";
export const checksSet = (project: string) => `Checks set for ${project}`;
export const checksCleared = (project: string) => `Checks cleared for ${project}`;
export const OVER_LIMIT = `A check command can be at most ${COMMAND_LIMIT.toLocaleString("en-US")} characters.`;


/** The heading of a result card. */
export function resultHeading(status: "passed" | "failed" | "error" | "cancelled", exitCode: number | null): string {
  switch (status) {
    case "passed": return "Checks passed";
    case "failed": return `Checks failed${exitCode !== null ? ` · exit ${exitCode}` : ""}`;
    case "cancelled": return "Checks stopped";
    default: return "Checks couldn’t run";
  }
}
