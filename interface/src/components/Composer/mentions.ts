// "@" mentions: the typed mention before the caret, and the skills that match it.

export interface Skill {
  name: string;
  description?: string;
  path?: string;
}

export interface MentionResult {
  kind: "skill" | "file" | "workflow";
  value: string;
  label: string;
  detail: string;
}

export interface TypedMention {
  /** Index of the "@". */
  start: number;
  query: string;
}

const MENTION = /(?:^|\s)@([A-Za-z0-9_./-]*)$/;

/** The mention the text before the caret ends with, if any. */
export function typedMention(text: string, caret: number): TypedMention | null {
  const before = text.slice(0, caret);
  const match = MENTION.exec(before);
  if (!match) return null;
  return { start: caret - match[1].length - 1, query: match[1] };
}

export const SKILL_LIMIT = 8;
export const FILE_LIMIT = 8;
export const RESULT_LIMIT = 12;

/** Skills whose name or description holds the text: names beginning with it first, then by name; at most 8. */
export function matchSkills(skills: readonly Skill[], query: string): MentionResult[] {
  const needle = query.toLocaleLowerCase();
  return skills
    .filter((skill) => skill.name.toLocaleLowerCase().includes(needle) || (skill.description ?? "").toLocaleLowerCase().includes(needle))
    .map((skill) => ({ skill, prefix: skill.name.toLocaleLowerCase().startsWith(needle) }))
    .sort((a, b) => Number(b.prefix) - Number(a.prefix) || a.skill.name.localeCompare(b.skill.name))
    .slice(0, SKILL_LIMIT)
    .map(({ skill }) => ({ kind: "skill" as const, value: skill.name, label: skill.name, detail: skill.description ?? "" }));
}

/** The text with the typed mention replaced by "@<value> ", and where the caret goes. */
export function insertMention(text: string, mention: TypedMention, caret: number, value: string): { text: string; caret: number } {
  const inserted = `@${value} `;
  return { text: text.slice(0, mention.start) + inserted + text.slice(caret), caret: mention.start + inserted.length };
}

const RECIPE = /(?:^|\s)!([A-Za-z0-9_-]*)$/;

/** The "!" recipe trigger the text before the caret ends with, if any. */
export function typedRecipe(text: string, caret: number): TypedMention | null {
  const match = RECIPE.exec(text.slice(0, caret));
  return match ? { start: caret - match[1]!.length - 1, query: match[1]! } : null;
}

/** Workflows whose name or description holds the text: names beginning with it first, then by name; at most 8. */
export function matchRecipes(workflows: ReadonlyArray<{ id: string; name: string; description: string }>, query: string): MentionResult[] {
  const needle = query.toLocaleLowerCase();
  return workflows
    .filter((workflow) => workflow.name.toLocaleLowerCase().includes(needle) || workflow.description.toLocaleLowerCase().includes(needle))
    .map((workflow) => ({ workflow, prefix: workflow.name.toLocaleLowerCase().startsWith(needle) }))
    .sort((a, b) => Number(b.prefix) - Number(a.prefix) || a.workflow.name.localeCompare(b.workflow.name))
    .slice(0, SKILL_LIMIT)
    .map(({ workflow }) => ({ kind: "workflow" as const, value: workflow.id, label: workflow.name, detail: workflow.description }));
}
