// The skills library as a turn start sees it: the scanned skills of the selected folder, the
// runtime root they were mirrored into, and the resolution of @mentions in a prompt.
import { call, SkillDependencyError } from "../../bridge";
import { readStoredValue } from "../persistence/store";
import { bridgeConfigs, deriveLibrary, readPreferences, readScan, type SkillPreferences } from "../skills/library";
import { systemMentionNames } from "../skills/promptMention";
import { mayMentionSkills, SKILL_ENVELOPE_TAG, type ResolvedPrompts } from "./instructionLayers";

export interface SkillBridgeConfig {
  sourcePath: string;
  name: string;
  enabled: boolean;
}

export const SKILLS_FOLDER_UNLOADABLE = "Tavrin Zedi could not load the selected skills folder. Refresh the Skills library and try again.";
export const SKILLS_REFRESH_CHANGED = "The skills refresh changed while preparing this prompt.";
export const SKILLS_FOLDER_CHANGED = "The selected skills folder changed while preparing this prompt. Please send it again.";
export const SKILLS_LIBRARY_CHANGED = "The skills library changed while preparing this prompt. Please send it again.";
export const SKILLS_RUNTIME_NOT_CLEARED = "Tavrin Zedi could not clear the previous skills runtime. Refresh the Skills library and try again.";

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

const storedPreferences = (): SkillPreferences => readPreferences((key, fallback) => readStoredValue(key, fallback));

/** The library's list from a scan: the user's names, switches and removals over the scanned skills. */
export function skillConfigs(scan: unknown, preferences: SkillPreferences = storedPreferences()): SkillBridgeConfig[] {
  return bridgeConfigs(deriveLibrary(readScan(scan), preferences).skills);
}

export const SKILL_DEPENDENCIES_BLOCKED = "Turn blocked by skill dependencies";

/** The sentence of a report with issues: the first issue with its chain. */
function blockedSentence(report: Json): string | null {
  const issues = Array.isArray(report.issues) ? report.issues.map(obj) : [];
  if (issues.length === 0) return null;
  const first = issues[0];
  const chain = (Array.isArray(first.chain) ? first.chain : []).map(str).filter((part) => part !== "");
  const more = issues.length > 1 ? ` (${issues.length - 1} more)` : "";
  return `${SKILL_DEPENDENCIES_BLOCKED}: ${str(first.message)}${chain.length > 0 ? ` ${chain.join(" → ")}` : ""}${more}. Fix every reference before sending. No partial skill context will be sent.`;
}

/** The JSON object of an invoked-skills envelope, when the text is one. */
function envelopeOf(text: string): Json {
  const lines = text.split("\n");
  if (lines.length !== 4 || lines[0] !== `<${SKILL_ENVELOPE_TAG}>` || lines[3] !== `</${SKILL_ENVELOPE_TAG}>`) return {};
  try {
    return obj(JSON.parse(lines[2]));
  } catch {
    return {};
  }
}

/** Where each invoked skill's "@name" stands in the typed text. */
export function locateSkillReferences(message: string, references: Array<{ name: string; path: string }>): ResolvedPrompts["skillReferences"] {
  const located: ResolvedPrompts["skillReferences"] = [];
  const lower = message.toLowerCase();
  for (const reference of references) {
    const needle = `@${reference.name.toLowerCase()}`;
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + 1)) {
      const before = at === 0 ? " " : message[at - 1];
      const after = message[at + needle.length] ?? " ";
      if (/\s/.test(before) && !/[A-Za-z0-9-]/.test(after)) {
        located.push({ start: at, end: at + needle.length, name: reference.name, path: reference.path });
        break;
      }
    }
  }
  return located;
}

export interface SkillLibraryOptions {
  /** The folder selected in the settings now; read again after every awaited step. */
  folder(): string | null;
  /** Whether the Codex runtime is there to be told about the runtime root. */
  codexAvailable?(): boolean;
  rpc?(method: string, params: unknown): Promise<unknown>;
}

export class SkillLibrary {
  #options: SkillLibraryOptions;
  #sequence = 0;
  #synced: { folder: string; root: string; skills: SkillBridgeConfig[]; sequence: number; preferences: string } | null = null;
  #runtimeNotCleared = false;

  constructor(options: SkillLibraryOptions) {
    this.#options = options;
  }

  /** The skills folder selected now, or null. */
  folder(): string | null {
    return this.#options.folder();
  }

  /** The runtime root of the selected folder, when the library was mirrored for it. */
  runtimeRoot(): string | null {
    const folder = this.#options.folder();
    return folder !== null && this.#synced?.folder === folder ? this.#synced.root : null;
  }

  /** Scans and mirrors the folder; an overtaken refresh is tried again, at most three times in all. */
  async refresh(folder: string): Promise<{ root: string; skills: SkillBridgeConfig[] }> {
    for (let attempt = 0; attempt < 3; attempt += 1) {
      const sequence = ++this.#sequence;
      let skills: SkillBridgeConfig[];
      let root: string;
      let preferences: string;
      try {
        const scanned = await call("local_skills_scan", { folder });
        const chosen = storedPreferences();
        preferences = JSON.stringify(chosen);
        skills = skillConfigs(scanned, chosen);
        if (sequence !== this.#sequence) continue;
        root = str(await call("local_skills_sync", { folder, skills }));
      } catch {
        if (sequence !== this.#sequence) continue;
        await this.#clearRuntime();
        throw SKILLS_FOLDER_UNLOADABLE;
      }
      if (sequence !== this.#sequence) continue;
      if (root === "") {
        await this.#clearRuntime();
        throw SKILLS_FOLDER_UNLOADABLE;
      }
      if (this.#options.codexAvailable?.() && this.#options.rpc) await this.#options.rpc("skills/extraRoots/set", { extraRoots: [root] }).catch(() => undefined);
      this.#synced = { folder, root, skills, sequence, preferences };
      this.#runtimeNotCleared = false;
      return { root, skills };
    }
    throw SKILLS_REFRESH_CHANGED;
  }

  async #clearRuntime(): Promise<void> {
    this.#synced = null;
    if (!this.#options.codexAvailable?.() || !this.#options.rpc) return;
    try {
      await this.#options.rpc("skills/extraRoots/set", { extraRoots: [] });
    } catch {
      this.#runtimeNotCleared = true;
    }
  }

  /**
   * Resolves the mentions of a message and a system prompt together. Texts without a mention
   * or an envelope are answered unchanged without asking the core.
   */
  async resolve(request: { folder: string; message: string; systemPrompt: string; mentionSource?: string }): Promise<ResolvedPrompts & { runtimeRoot: string | null }> {
    const { folder, message, systemPrompt } = request;
    // Mentions of the user's side are looked for only in the mention source when one is given.
    const mentionSource = request.mentionSource ?? null;
    const userText = mentionSource ?? message;
    const unchanged = { message, systemPrompt, skillReferences: [], skillsFolder: null, dependencies: null, runtimeRoot: this.runtimeRoot() };
    if (!mayMentionSkills(userText, systemPrompt)) return unchanged;
    if (this.#runtimeNotCleared) throw SKILLS_RUNTIME_NOT_CLEARED;
    const named = async (text: string) => (text.includes("@") ? (await call("local_skills_mention_names", { message: text }).catch(() => [])) : []);
    const names = [...(await named(userText) as unknown[]), ...(await named(systemPrompt) as unknown[])].filter((name): name is string => typeof name === "string");
    if (this.#options.folder() !== folder) throw SKILLS_FOLDER_CHANGED;
    if (names.length === 0 && ![userText, systemPrompt].some((text) => text.includes(SKILL_ENVELOPE_TAG))) return unchanged;
    let synced = this.#synced?.folder === folder ? this.#synced : null;
    const known = (name: string) => synced?.skills.some((skill) => skill.name.toLowerCase() === name.toLowerCase()) ?? false;
    // A skill renamed, switched off or removed since the library was mirrored is mirrored again first.
    if (!synced || !names.every(known) || synced.preferences !== JSON.stringify(storedPreferences())) {
      await this.refresh(folder);
      synced = this.#synced;
    }
    if (!synced || this.#options.folder() !== folder) throw SKILLS_FOLDER_CHANGED;
    const answer = obj(await call("local_skills_resolve_prompts", { folder, message, systemPrompt, skills: synced.skills, mentionSource }));
    if (this.#options.folder() !== folder) throw SKILLS_FOLDER_CHANGED;
    if (this.#synced?.sequence !== synced.sequence) throw SKILLS_LIBRARY_CHANGED;
    // A report with issues leaves the texts as typed: sending them would drop the skills silently.
    const blocked = blockedSentence(obj(answer.skillDependencies));
    if (blocked) throw new SkillDependencyError(blocked, systemMentionNames(answer.skillDependencies));
    const prompt = typeof answer.prompt === "string" ? answer.prompt : message;
    const envelope = envelopeOf(prompt);
    const invoked = (Array.isArray(envelope.skillReferences) ? envelope.skillReferences : []).map(obj)
      .map((reference) => ({ name: str(reference.name), path: str(reference.sourcePath) }))
      .filter((reference) => reference.name !== "");
    return {
      message: prompt,
      systemPrompt: typeof answer.systemPrompt === "string" ? answer.systemPrompt : systemPrompt,
      skillReferences: locateSkillReferences(message, invoked),
      skillsFolder: str(envelope.skillsFolder) || folder,
      dependencies: answer.skillDependencies ?? null,
      runtimeRoot: synced.root,
    };
  }
}
