// Project profile files: a project's provider, model and look, instructions, Run and Check
// commands and sub-agent settings, exported to share and imported after a review.
import { cutText, EFFORT_SLIDERS, normalizeCrew, PROVIDERS, THEMES } from "./model";

export const PROFILE_FORMAT = "tavrin-project-profile";
export const PROFILE_MAX_BYTES = 4 * 1024 * 1024;
export const PROFILE_TOO_LARGE = "Project profiles must be smaller than 4 MB.";
export const PROFILE_INVALID = "This file is not a valid project profile.";
export const PROFILE_UNSUPPORTED = "Unsupported project profile format or version.";
export const PROFILE_NOTHING_USABLE = "None of the settings in this profile could be used.";
export const PROFILE_EMPTY = "This project profile has no settings.";

const COMMAND_LIMIT = 4_000;
const PROMPT_LIMIT = 120_000;

export type SectionId = "defaults" | "instructions" | "run" | "check" | "subagents";
export const SECTION_NAMES: Record<SectionId, string> = {
  defaults: "Provider, model and look",
  instructions: "Project instructions",
  run: "Run button",
  check: "Check button",
  subagents: "Sub-agent settings",
};
const SECTION_KEYS: Record<SectionId, string[]> = {
  defaults: ["defaults"],
  instructions: ["systemPrompt", "systemPromptMode", "systemPromptProfiles", "systemPromptProfileId"],
  run: ["run"],
  check: ["check"],
  subagents: ["subagents"],
};

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const FORBIDDEN = new Set(["__proto__", "constructor", "prototype"]);

/** JSON.parse without the keys that could reach an object's prototype. */
export function parseJsonSafely(text: string): unknown {
  return JSON.parse(text, (key, value) => (FORBIDDEN.has(key) ? undefined : value));
}

const length = (text: string) => Array.from(text).length;

function command(value: unknown, withSetup: boolean): Json | null {
  if (!isRecord(value) || typeof value.command !== "string") return null;
  const text = value.command.trim();
  if (text === "" || length(text) > COMMAND_LIMIT) return null;
  const recipe: Json = { command: text };
  if (withSetup && value.setupCommand !== undefined) {
    if (typeof value.setupCommand !== "string" || length(value.setupCommand) > COMMAND_LIMIT) return null;
    if (value.setupCommand.trim() !== "") recipe.setupCommand = value.setupCommand.trim();
  }
  if (withSetup && typeof value.label === "string" && value.label.trim() !== "") recipe.label = cutText(value.label.replace(/\s+/g, " ").trim(), 80);
  return recipe;
}

function defaults(value: unknown): Json | null {
  if (!isRecord(value) || !(PROVIDERS as readonly unknown[]).includes(value.provider)) return null;
  if (typeof value.model !== "string" || value.model.trim() === "" || length(value.model) > 160) return null;
  const result: Json = { provider: value.provider, model: value.model.trim() };
  if (value.theme !== undefined) {
    if (!THEMES.some((theme) => theme.id === value.theme)) return null;
    result.theme = value.theme;
  }
  if (value.effortSlider !== undefined) {
    if (!EFFORT_SLIDERS.some((style) => style.id === value.effortSlider)) return null;
    result.effortSlider = value.effortSlider;
  }
  if (value.chatFont !== undefined) {
    if (typeof value.chatFont !== "string" || !/^(system|humanist|serif|mono|pixelify|vt323|custom:[a-z0-9-]{1,64})$/.test(value.chatFont)) return null;
    result.chatFont = value.chatFont;
  }
  return result;
}

function instructions(settings: Json): Json | null {
  const result: Json = {};
  if (settings.systemPrompt !== undefined) {
    if (typeof settings.systemPrompt !== "string" || length(settings.systemPrompt) > PROMPT_LIMIT) return null;
    result.systemPrompt = settings.systemPrompt;
  }
  if (settings.systemPromptMode !== undefined) {
    if (settings.systemPromptMode !== "append" && settings.systemPromptMode !== "replace") return null;
    result.systemPromptMode = settings.systemPromptMode;
  }
  if (settings.systemPromptProfiles !== undefined) {
    if (!Array.isArray(settings.systemPromptProfiles) || settings.systemPromptProfiles.length > 30) return null;
    const seen = new Set<string>();
    const profiles: Json[] = [];
    for (const profile of settings.systemPromptProfiles) {
      if (!isRecord(profile) || typeof profile.id !== "string" || profile.id === "" || length(profile.id) > 100 || seen.has(profile.id)) return null;
      if (typeof profile.name !== "string" || length(profile.name) > 80 || typeof profile.prompt !== "string" || length(profile.prompt) > PROMPT_LIMIT) return null;
      if (profile.mode !== "append" && profile.mode !== "replace") return null;
      seen.add(profile.id);
      profiles.push({ id: profile.id, name: profile.name, prompt: profile.prompt, mode: profile.mode });
    }
    result.systemPromptProfiles = profiles;
  }
  if (settings.systemPromptProfileId !== undefined) {
    const profiles = (result.systemPromptProfiles as Json[] | undefined) ?? [];
    if (typeof settings.systemPromptProfileId !== "string" || !profiles.some((profile) => profile.id === settings.systemPromptProfileId)) return null;
    result.systemPromptProfileId = settings.systemPromptProfileId;
  }
  return Object.keys(result).length > 0 ? result : null;
}

/** Sub-agent settings are kept only when every field is valid. */
function subagents(value: unknown): Json | null {
  if (!isRecord(value)) return null;
  const allowed = new Set(["enabled", "maxConcurrent", "childAgents"]);
  if (Object.keys(value).some((key) => !allowed.has(key))) return null;
  if (value.enabled !== undefined && typeof value.enabled !== "boolean") return null;
  if (value.maxConcurrent !== undefined && (!Number.isInteger(value.maxConcurrent) || (value.maxConcurrent as number) < 1 || (value.maxConcurrent as number) > 24)) return null;
  if (value.childAgents !== undefined) {
    const targets = isRecord(value.childAgents) && Array.isArray(value.childAgents.targets) ? value.childAgents.targets : null;
    if (!targets || normalizeCrew(value.childAgents).targets.length !== targets.length) return null;
  }
  return { ...value };
}

export interface ImportedProfile {
  name: string;
  /** The overrides the profile sets, by section. */
  sections: Partial<Record<SectionId, Json>>;
  /** Sections present in the file but left out. */
  invalid: SectionId[];
}

export type ProfileParse = { ok: true; profile: ImportedProfile } | { ok: false; error: string };

/** Reads a profile file's text; the size was checked before the text was read. */
export function parseProjectProfile(text: string): ProfileParse {
  let raw: unknown;
  try {
    raw = parseJsonSafely(text);
  } catch {
    return { ok: false, error: PROFILE_INVALID };
  }
  if (!isRecord(raw)) return { ok: false, error: PROFILE_INVALID };
  if (raw.format !== PROFILE_FORMAT || raw.version !== 1) return { ok: false, error: PROFILE_UNSUPPORTED };
  if (!isRecord(raw.settings) || Object.keys(raw.settings).length === 0) return { ok: false, error: PROFILE_EMPTY };
  const settings = raw.settings;
  const readers: Record<SectionId, () => Json | null> = {
    defaults: () => defaults(settings.defaults),
    instructions: () => instructions(settings),
    run: () => command(settings.run, true),
    check: () => command(settings.check, false),
    subagents: () => subagents(settings.subagents),
  };
  const sections: ImportedProfile["sections"] = {};
  const invalid: SectionId[] = [];
  for (const id of Object.keys(SECTION_NAMES) as SectionId[]) {
    if (!SECTION_KEYS[id].some((key) => settings[key] !== undefined)) continue;
    const value = readers[id]();
    if (value) sections[id] = value;
    else invalid.push(id);
  }
  if (Object.keys(sections).length === 0) return { ok: false, error: invalid.length > 0 ? PROFILE_NOTHING_USABLE : PROFILE_EMPTY };
  const name = typeof raw.name === "string" ? cutText(raw.name.replace(/\s+/g, " ").trim(), 80) : "";
  return { ok: true, profile: { name, sections, invalid } };
}

/** The project's overrides with the imported sections in place of its own. */
export function applyProfile(overrides: Json | undefined, profile: ImportedProfile): Json {
  const next: Json = { ...(overrides ?? {}) };
  for (const [id, value] of Object.entries(profile.sections) as Array<[SectionId, Json]>) {
    for (const key of SECTION_KEYS[id]) delete next[key];
    if (id === "instructions") Object.assign(next, value);
    else next[SECTION_KEYS[id][0]] = value;
  }
  return next;
}

/** The commands a review puts side by side: what the project runs now and what it would run. */
export function commandChanges(overrides: Json | undefined, profile: ImportedProfile): Array<{ label: string; current: string; imported: string }> {
  const current = overrides ?? {};
  const field = (recipe: unknown, key: string) => (isRecord(recipe) && typeof recipe[key] === "string" ? (recipe[key] as string) : "");
  const changes: Array<{ label: string; current: string; imported: string }> = [];
  if (profile.sections.run) {
    changes.push({ label: "Run command", current: field(current.run, "command"), imported: field(profile.sections.run, "command") });
    changes.push({ label: "Setup command", current: field(current.run, "setupCommand"), imported: field(profile.sections.run, "setupCommand") });
  }
  if (profile.sections.check) changes.push({ label: "Check command", current: field(current.check, "command"), imported: field(profile.sections.check, "command") });
  return changes;
}

export function profileFileName(projectName: string): string {
  const slug = projectName.normalize("NFKD").replace(/\p{M}+/gu, "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 60).replace(/-+$/, "");
  return `${slug || "project"}.tavrin-project.json`;
}

/** The file text of a project's profile: two-space indentation and a final line break. */
export function exportProjectProfile(name: string, overrides: Json | undefined): string {
  const settings: Json = {};
  for (const keys of Object.values(SECTION_KEYS)) for (const key of keys) if (overrides?.[key] !== undefined) settings[key] = overrides[key];
  return `${JSON.stringify({ format: PROFILE_FORMAT, version: 1, name, settings }, null, 2)}\n`;
}
