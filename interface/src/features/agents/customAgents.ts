// Custom agent profiles ("zelk.customAgents"): specialist instructions the user keeps, sent
// with each turn so the provider can offer them as agents. Stored at once, not with the
// settings draft.
export const CUSTOM_AGENTS_KEY = "zelk.customAgents";
const DESCRIPTION_CHARS = 90;

export interface StoredCustomAgent {
  id: string;
  name: string;
  description: string;
  instructions: string;
  enabled: boolean;
}

/** A new profile from the form: trimmed, its description the start of its instructions, enabled. */
export function newCustomAgent(name: string, instructions: string, id: string): StoredCustomAgent | null {
  const trimmedName = name.trim();
  const trimmed = instructions.trim();
  if (trimmedName === "" || trimmed === "") return null;
  return { id, name: trimmedName, description: [...trimmed].slice(0, DESCRIPTION_CHARS).join(""), instructions: trimmed, enabled: true };
}

/** The stored list as read back: entries of the wrong kind are left out. */
export function normalizeCustomAgents(value: unknown): StoredCustomAgent[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw): StoredCustomAgent[] => {
    if (typeof raw !== "object" || raw === null) return [];
    const entry = raw as Record<string, unknown>;
    if (typeof entry.id !== "string" || typeof entry.name !== "string" || typeof entry.instructions !== "string" || entry.name.trim() === "") return [];
    const instructions = entry.instructions.trim();
    return [{
      id: entry.id, name: entry.name.trim(), instructions, enabled: entry.enabled !== false,
      description: typeof entry.description === "string" ? entry.description : [...instructions].slice(0, DESCRIPTION_CHARS).join(""),
    }];
  });
}

/** The profiles a turn offers its provider (a Claude Zedi turn's members). */
export function turnCustomAgents(agents: readonly StoredCustomAgent[]): Array<{ id: string; name: string; description: string; instructions: string; enabled: boolean }> {
  return agents.filter((agent) => agent.enabled).map((agent) => ({ id: agent.id, name: agent.name, description: agent.description, instructions: agent.instructions, enabled: true }));
}
