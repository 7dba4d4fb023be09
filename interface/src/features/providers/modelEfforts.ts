// The reasoning efforts a model offers, as its catalogue entry lists them: Claude Zedi's
// `supportedEffortLevels`, the Codex app server's `supportedReasoningEfforts` and LM Studio's
// reasoning options. A model whose entry names none is offered every level.

export const EFFORT_LEVELS = ["low", "medium", "high", "xhigh", "max"] as const;
export type EffortLevel = (typeof EFFORT_LEVELS)[number];

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const lower = (value: unknown) => (typeof value === "string" ? value.trim().toLowerCase() : "");

/** The catalogues the efforts are read from, as the provider models hold them. */
export interface EffortCatalogues {
  claude?: readonly unknown[] | null;
  openai?: readonly unknown[] | null;
  lmstudio?: readonly unknown[] | null;
}

/** The level a stored effort stands for: "ultra" is the maximum; anything unknown is none. */
export function effortLevelOf(effort: unknown): EffortLevel | null {
  const value = lower(effort);
  if (value === "ultra") return "max";
  return (EFFORT_LEVELS as readonly string[]).includes(value) ? (value as EffortLevel) : null;
}

/** The levels an entry lists, in their order; null when it lists none of them. */
export function entryEfforts(entry: unknown): EffortLevel[] | null {
  if (!isRecord(entry)) return null;
  const listed = [entry.supportedEffortLevels, entry.supportedReasoningEfforts, entry.reasoningEfforts].find(Array.isArray) as unknown[] | undefined;
  if (!listed) return null;
  const levels = new Set(listed.map((item) => effortLevelOf(isRecord(item) ? item.reasoningEffort : item)).filter((level): level is EffortLevel => level !== null));
  const ordered = EFFORT_LEVELS.filter((level) => levels.has(level));
  return ordered.length > 0 ? ordered : null;
}

/** The entry of a model in a catalogue, by its id, model name or alias value (case aside). */
export function catalogueEntry(models: readonly unknown[] | null | undefined, model: string): Json | undefined {
  const wanted = lower(model);
  if (wanted === "" || !models) return undefined;
  return models.find((entry): entry is Json => isRecord(entry) && [entry.value, entry.id, entry.model].some((name) => lower(name) === wanted));
}

/** The levels the slider offers for a provider's model: the entry's, else all five. */
export function modelEfforts(provider: string, model: string, catalogues: EffortCatalogues): readonly EffortLevel[] {
  const family = provider.toLowerCase();
  const models = family === "claude" ? catalogues.claude : family === "openai" ? catalogues.openai : family === "lmstudio" ? catalogues.lmstudio : null;
  return entryEfforts(catalogueEntry(models, model)) ?? EFFORT_LEVELS;
}

/**
 * The offered level closest to a stored effort; between two as close, the lower one. An
 * unreadable effort counts as "medium".
 */
export function nearestEffort(effort: unknown, offered: readonly EffortLevel[]): EffortLevel {
  const level = effortLevelOf(effort) ?? "medium";
  if (offered.length === 0 || offered.includes(level)) return level;
  const at = EFFORT_LEVELS.indexOf(level);
  let best = offered[0];
  for (const candidate of offered) {
    if (Math.abs(EFFORT_LEVELS.indexOf(candidate) - at) < Math.abs(EFFORT_LEVELS.indexOf(best) - at)) best = candidate;
  }
  return best;
}
