// Recipe files: a workflow's shareable part as JSON, and reading one back as a new workflow.
import { isPlainRecord } from "../../base/text";
import { validateWorkflow, type StepCondition, type Workflow, type WorkflowRunSettings, type WorkflowStep, type WorkflowVariable } from "./model";

export const RECIPE_FORMAT = "tavrin-workflow";
export const RECIPE_VERSION = 1;
export const RECIPE_BYTE_LIMIT = 256_000;
export const RECIPE_ITEM_LIMIT = 100;

export const TOO_LARGE = "Recipe files must be smaller than 256 KB.";
export const TOO_MANY = "Shared recipes support up to 100 steps, skills, and inputs each.";
export const NOT_A_RECIPE = "This file is not a valid workflow recipe.";
export const UNSUPPORTED = "Unsupported workflow recipe format or version.";
export const EXPECTED_OBJECT = "Invalid recipe: expected an object.";
export const EXPECTED_TEXT = "Invalid recipe: expected text.";
export const expectedList = (limit: number) => `Invalid recipe: expected a list of at most ${limit} items.`;
export const EXPECTED_BOOLEAN = "Invalid recipe: expected true or false.";
export const RETRY_RANGE = "Invalid recipe: retry settings are out of range.";
export const UNKNOWN_CONDITION = "Invalid recipe: unknown step condition.";
export const UNKNOWN_STEP = "Invalid recipe: unknown step type.";
export const IMPORTED = "Recipe imported for review. Check its steps and inputs, then save. Your current model and permissions are used.";
export const EXPORTED = "Recipe exported. Steps and input values are included; project bindings, model settings, schedules, and run history are not.";

class RecipeError extends Error {}

/** The recipe file's text: two-space JSON and a final line break. Throws past the limits. */
export function exportRecipe(workflow: Workflow): string {
  if (workflow.steps.length > RECIPE_ITEM_LIMIT || workflow.skillNames.length > RECIPE_ITEM_LIMIT || workflow.variables.length > RECIPE_ITEM_LIMIT) throw new Error(TOO_MANY);
  const recipe = {
    format: RECIPE_FORMAT,
    version: RECIPE_VERSION,
    name: workflow.name,
    description: workflow.description,
    steps: workflow.steps.map((step) => ({
      type: step.type,
      name: step.name,
      ...(step.type === "agent" ? { prompt: step.prompt ?? "" } : { command: step.command ?? "" }),
      continueOnError: step.continueOnError,
      condition: step.condition.type === "variable-equals" ? { type: step.condition.type, variable: step.condition.variable ?? "", value: step.condition.value ?? "" } : { type: step.condition.type },
      retryCount: step.retryCount,
      retryDelaySeconds: step.retryDelaySeconds,
    })),
    skills: [...workflow.skillNames],
    variables: workflow.variables.map((variable) => ({ name: variable.name, value: variable.value, promptOnRun: variable.promptOnRun === true })),
  };
  const textOut = `${JSON.stringify(recipe, null, 2)}\n`;
  if (new TextEncoder().encode(textOut).length > RECIPE_BYTE_LIMIT) throw new Error(TOO_LARGE);
  return textOut;
}

/** The proposed file name: every character but ASCII letters, digits and "-" becomes "-", cut to 60. */
export function recipeFileName(name: string): string {
  const safe = Array.from(name).map((char) => (/^[A-Za-z0-9-]$/.test(char) ? char : "-")).join("").slice(0, 60);
  return `${safe === "" ? "workflow" : safe}.tavrin-workflow.json`;
}

const object = (value: unknown): Record<string, unknown> => {
  if (!isPlainRecord(value)) throw new RecipeError(EXPECTED_OBJECT);
  return value;
};
const textOf = (value: unknown, optional = false): string => {
  if (value === undefined && optional) return "";
  if (typeof value !== "string") throw new RecipeError(EXPECTED_TEXT);
  return value;
};
const listOf = (value: unknown, optional = true): unknown[] => {
  if (value === undefined && optional) return [];
  if (!Array.isArray(value) || value.length > RECIPE_ITEM_LIMIT) throw new RecipeError(expectedList(RECIPE_ITEM_LIMIT));
  return value;
};
const flag = (value: unknown): boolean => {
  if (value === undefined) return false;
  if (typeof value !== "boolean") throw new RecipeError(EXPECTED_BOOLEAN);
  return value;
};
const whole = (value: unknown, high: number): number => {
  if (value === undefined) return 0;
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > high) throw new RecipeError(RETRY_RANGE);
  return value;
};

function readCondition(value: unknown): StepCondition {
  if (value === undefined) return { type: "always" };
  const raw = object(value);
  const type = textOf(raw.type);
  if (type === "variable-equals") return { type, variable: textOf(raw.variable), value: textOf(raw.value, true) };
  if (type === "always" || type === "previous-succeeded" || type === "previous-failed") return { type };
  throw new RecipeError(UNKNOWN_CONDITION);
}

export interface ImportContext {
  uuid(): string;
  now(): number;
  run: WorkflowRunSettings;
}

/** Reads a recipe file as a new, unsaved workflow; throws the sentence of the first broken rule. */
export function importRecipe(source: string, context: ImportContext): Workflow {
  if (new TextEncoder().encode(source).length > RECIPE_BYTE_LIMIT) throw new Error(TOO_LARGE);
  let parsed: unknown;
  try {
    parsed = JSON.parse(source);
  } catch {
    throw new Error(NOT_A_RECIPE);
  }
  if (!isPlainRecord(parsed)) throw new Error(NOT_A_RECIPE);
  if (parsed.format !== RECIPE_FORMAT || parsed.version !== RECIPE_VERSION) throw new Error(UNSUPPORTED);
  try {
    const steps = listOf(parsed.steps, false).map((value): WorkflowStep => {
      const raw = object(value);
      const type = textOf(raw.type);
      if (type !== "agent" && type !== "command") throw new RecipeError(UNKNOWN_STEP);
      return {
        id: context.uuid(),
        type,
        name: textOf(raw.name),
        ...(type === "agent" ? { prompt: textOf(raw.prompt) } : { command: textOf(raw.command) }),
        continueOnError: flag(raw.continueOnError),
        condition: readCondition(raw.condition),
        retryCount: whole(raw.retryCount, 5),
        retryDelaySeconds: whole(raw.retryDelaySeconds, 300),
      };
    });
    const skills = listOf(parsed.skills).map((name) => textOf(name));
    const variables = listOf(parsed.variables).map((value): WorkflowVariable => {
      const raw = object(value);
      return { name: textOf(raw.name), value: textOf(raw.value, true), promptOnRun: flag(raw.promptOnRun) };
    });
    const now = context.now();
    const workflow: Workflow = {
      id: context.uuid(),
      name: textOf(parsed.name),
      description: textOf(parsed.description, true),
      projectId: null,
      enabled: true,
      trigger: { type: "manual" },
      steps,
      variables,
      skillNames: skills,
      run: { ...context.run },
      createdAt: now,
      updatedAt: now,
      nextRunAt: null,
      lastRunAt: null,
      lastThreadId: null,
      consecutiveFailures: 0,
      unconfirmedThreadId: null,
      unconfirmedCompletedTurnId: null,
      unconfirmedBaselineUnknown: false,
    };
    const invalid = validateWorkflow(workflow);
    if (invalid) throw new RecipeError(invalid);
    return workflow;
  } catch (error) {
    if (error instanceof RecipeError) throw new Error(error.message);
    throw error;
  }
}
