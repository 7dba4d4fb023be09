// The skills library as the page keeps it: the scanned skills of the chosen folder with the
// user's names, switches and removals laid over them.

export const SKILL_NAME_LIMIT = 64;

/** Stored keys: the folder, names the user gave, switched-off and hidden skills (by source path). */
export const SKILLS_FOLDER_KEY = "zelk.skillsFolder";
export const SKILL_ALIASES_KEY = "zelk.skillAliases";
export const DISABLED_SKILLS_KEY = "zelk.disabledSkills";
export const REMOVED_SKILLS_KEY = "zelk.removedSkills";

/** Where a skill of an installed publisher package comes from. */
export interface SkillSource {
  catalogId: string;
  publisher: "anthropic" | "openai";
  repository: string;
  url: string;
  revision: string;
  license: string;
  modified: boolean;
}

export interface ScannedSkill {
  path: string;
  relativePath: string;
  fileName: string;
  defaultName: string;
  description: string;
  supportingMarkdownCount: number;
  contentFingerprint: string;
  /** Present for a skill installed from the official catalogue. */
  source?: SkillSource | null;
}

export interface LibrarySkill extends ScannedSkill {
  name: string;
  enabled: boolean;
}

export interface SkillPreferences {
  aliases: Record<string, string>;
  disabled: string[];
  removed: string[];
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

function readSource(value: unknown): SkillSource | null {
  const source = obj(value);
  if (str(source.catalogId) === "") return null;
  return {
    catalogId: str(source.catalogId),
    publisher: source.publisher === "anthropic" ? "anthropic" : "openai",
    repository: str(source.repository),
    url: str(source.url),
    revision: str(source.revision),
    license: str(source.license),
    modified: source.modified === true,
  };
}

/** The scan's records as the page reads them; entries without a path are dropped. */
export function readScan(scan: unknown): ScannedSkill[] {
  return (Array.isArray(scan) ? scan : []).map(obj).flatMap((skill) => {
    const path = str(skill.path);
    if (path === "") return [];
    return [{
      path,
      relativePath: str(skill.relativePath) || path,
      fileName: str(skill.fileName),
      defaultName: str(skill.defaultName),
      description: str(skill.description),
      supportingMarkdownCount: typeof skill.supportingMarkdownCount === "number" ? skill.supportingMarkdownCount : 0,
      contentFingerprint: str(skill.contentFingerprint),
      source: readSource(skill.source),
    }];
  });
}

/** A typed name as an invocation name: lower-case letters and digits joined by single "-", at most 64; empty when nothing is left. */
export function skillNameOf(text: string): string {
  const name = text.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return name.slice(0, SKILL_NAME_LIMIT).replace(/-+$/, "");
}

function uniqueName(base: string, taken: Set<string>): string {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n += 1) {
    const suffix = `-${n}`;
    const name = `${base.slice(0, SKILL_NAME_LIMIT - suffix.length).replace(/-+$/, "")}${suffix}`;
    if (!taken.has(name)) return name;
  }
}

function derive(scan: readonly ScannedSkill[], preferences: SkillPreferences, removed: boolean): LibrarySkill[] {
  const hidden = new Set(preferences.removed);
  const disabled = new Set(preferences.disabled);
  const taken = new Set<string>();
  return scan.filter((skill) => hidden.has(skill.path) === removed).map((skill) => {
    const base = skillNameOf(preferences.aliases[skill.path] ?? skill.defaultName) || "skill";
    const name = uniqueName(base, taken);
    taken.add(name);
    return { ...skill, name, enabled: !disabled.has(skill.path) };
  });
}

/** The listed skills and the removed ones, each named uniquely within its list. */
export function deriveLibrary(scan: readonly ScannedSkill[], preferences: SkillPreferences): { skills: LibrarySkill[]; removed: LibrarySkill[] } {
  return { skills: derive(scan, preferences, false), removed: derive(scan, preferences, true) };
}

/** What the runtime was mirrored from: a change means it must be synchronised again. */
export function librarySignature(folder: string, skills: readonly LibrarySkill[]): string {
  return JSON.stringify([folder, skills.map((skill) => [skill.path, skill.name, skill.enabled, skill.contentFingerprint])]);
}

/** The page's list for the core's commands. */
export function bridgeConfigs(skills: readonly LibrarySkill[]): Array<{ sourcePath: string; name: string; enabled: boolean }> {
  return skills.map((skill) => ({ sourcePath: skill.path, name: skill.name, enabled: skill.enabled }));
}

/** The stored preferences, read defensively. */
export function readPreferences(read: <T>(key: string, fallback: T) => T): SkillPreferences {
  const aliases = obj(read<unknown>(SKILL_ALIASES_KEY, {}));
  const list = (key: string) => {
    const value = read<unknown>(key, []);
    return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];
  };
  return {
    aliases: Object.fromEntries(Object.entries(aliases).filter((entry): entry is [string, string] => typeof entry[1] === "string")),
    disabled: list(DISABLED_SKILLS_KEY),
    removed: list(REMOVED_SKILLS_KEY),
  };
}
