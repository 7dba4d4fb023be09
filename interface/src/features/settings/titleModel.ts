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

export interface TitleModelHintInput {
  /** The provider's name as the pane shows it ("OpenAI", "Claude", …). */
  providerName: string;
  isOpenAi: boolean;
  chosen: string;
  connected: boolean;
  hasChoices: boolean;
  /** For OpenAI without a choice: the Luna that would name threads, or null when the catalogue has none. */
  luna: string | null;
}

/** The line under the title model and whether it offers "Open Models & accounts". */
export function titleModelHint(input: TitleModelHintInput): { hint: string; openModels: boolean } {
  const openModels = !input.connected || !input.hasChoices;
  if (!input.connected) return { hint: `${input.providerName} is not connected yet, so new threads keep their usual names until it is.`, openModels };
  if (input.chosen.trim() !== "") return { hint: "The model id asked for titles.", openModels };
  if (!input.isOpenAi) return { hint: "Choose a model, or new threads keep their usual names.", openModels };
  if (input.luna) return { hint: `Luna (automatic): newest Luna in your account · ${input.luna}`, openModels };
  return { hint: "Your account catalog reports no Luna model. Choose one above, or new threads keep their usual names.", openModels };
}
