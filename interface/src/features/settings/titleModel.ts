// Which model names new threads: the chosen one; for OpenAI without a choice, the newest Luna
// model of the account's catalogue ("gpt-5.6-luna" until the catalogue has loaded); for the
// other providers without a choice, none (threads keep their usual names).

export const DEFAULT_LUNA = "gpt-5.6-luna";
const LUNA = /^gpt-(\d+(?:\.\d+)*)-luna$/;

function compareVersions(a: string, b: string): number {
  const left = a.split(".").map(Number);
  const right = b.split(".").map(Number);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

/** The newest "gpt-<version>-luna" id of the catalogue, or null. */
export function newestLuna(catalogue: readonly string[]): string | null {
  let best: { id: string; version: string } | null = null;
  for (const id of catalogue) {
    const version = LUNA.exec(id)?.[1];
    if (version && (!best || compareVersions(version, best.version) > 0)) best = { id, version };
  }
  return best?.id ?? null;
}

/** The model asked for titles, or null when new threads keep their names. */
export function resolveTitleModel(provider: string, chosen: string, catalogue: readonly string[] | null): string | null {
  if (chosen.trim() !== "") return chosen.trim();
  if (provider !== "openai") return null;
  if (!catalogue || catalogue.length === 0) return DEFAULT_LUNA;
  return newestLuna(catalogue);
}
