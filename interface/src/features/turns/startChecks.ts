// The checks a turn start passes before anything is prepared. Each refusal is one sentence,
// and some also name the pane that would fix it.

export type ThreadProvider = "openai" | "claude" | "cursor" | "openrouter" | "lmstudio";

export interface Refusal {
  error: string;
  opens?: "runtimeSetup" | "openaiSignIn" | "models";
}

export interface ReadinessFacts {
  codexAvailable: boolean;
  openaiAccount: boolean;
  openrouterKey: boolean;
  lmstudioModels: number;
  claude: { available: boolean; loggedIn: boolean; billing: "apiKey" | "subscription" | null; version?: string | null } | null;
  cursor: { available: boolean; loggedIn: boolean; authVerified: boolean } | null;
}

export function autoCompactionRefusal(provider: ThreadProvider, tokens: number | null | undefined): Refusal | null {
  if (tokens === null || tokens === undefined) return null;
  if (provider === "cursor") return { error: "Cursor does not expose a supported auto-compaction window. Reset this conversation to provider default." };
  if (!Number.isInteger(tokens) || tokens < 100_000 || tokens > 1_000_000) return { error: "Auto-compaction must be a whole number from 100,000 to 1,000,000 tokens." };
  return null;
}

export function threadStateRefusal(thread: { unavailable?: boolean; archiving?: boolean } | null): Refusal | null {
  if (thread?.unavailable) return { error: "This conversation is unavailable. Open an active conversation before sending another message." };
  if (thread?.archiving) return { error: "This thread is being archived. Wait for archiving to finish before sending another message." };
  return null;
}

export function pullRequestRefusal(busy: boolean): Refusal | null {
  return busy ? { error: "Wait for the pull request operation to finish before starting another model turn." } : null;
}

/** Compares dotted version numbers; an unreadable version counts as older than any. */
export function versionAtLeast(version: string | null | undefined, minimum: string): boolean {
  const parse = (text: string) => text.trim().replace(/^v/i, "").split(/[^0-9.]/)[0].split(".").map((part) => Number.parseInt(part, 10));
  const have = parse(version ?? "");
  if (have.length === 0 || have.some((part) => !Number.isFinite(part))) return false;
  const want = parse(minimum);
  for (let index = 0; index < want.length; index += 1) {
    const a = have[index] ?? 0;
    if (a !== want[index]) return a > want[index];
  }
  return true;
}

/** Native sub-agents of Claude need an installed, signed-in Claude Zedi recent enough for the options chosen. */
export function claudeNativeRefusal(
  settings: { nativeSubagentModel?: string; nativeAutoCompactTokens?: number | null },
  claude: ReadinessFacts["claude"],
  optionRefusal: string | null,
): Refusal | null {
  if (optionRefusal) return { error: optionRefusal };
  if (!claude?.available) return { error: "Install Claude Zedi to use native sub-agents." };
  if (!claude.loggedIn) return { error: "Sign in to Claude Zedi or add an Anthropic API key to use native sub-agents." };
  if (!versionAtLeast(claude.version, "2.1.267")) {
    return { error: "Native sub-agents require Claude Zedi 2.1.267 or newer for inherited permissions; update Claude Zedi and start the next turn with the refreshed runtime." };
  }
  if (settings.nativeAutoCompactTokens != null && !versionAtLeast(claude.version, "2.1.288")) {
    return { error: "Independent Claude model compaction requires Claude Zedi 2.1.288 or newer; update Claude Zedi." };
  }
  const model = (settings.nativeSubagentModel ?? "").trim().toLowerCase();
  if ((model === "haiku" || model.startsWith("claude-haiku-5-5")) && !versionAtLeast(claude.version, "2.1.293")) {
    return { error: "Haiku 5.5 native sub-agents require Claude Zedi 2.1.293 or newer; update Claude Zedi and refresh the runtime." };
  }
  return null;
}

export interface GitFacts {
  isRepo: boolean;
  isRoot: boolean;
  hasCommit: boolean;
}

/** The thread's isolated worktree must be usable; a new isolated draft needs a repository root with a commit. */
export function worktreeRefusal(facts: { busy: boolean; state: string | null; isolatedDraft: GitFacts | null }): Refusal | null {
  if (facts.busy) return { error: "Wait for the isolated worktree operation to finish before starting another model turn." };
  if (facts.state === "missing" || facts.state === "removed") {
    return { error: "This thread's isolated worktree is unavailable. Recreate it or explicitly continue in the shared project before sending another message." };
  }
  const draft = facts.isolatedDraft;
  if (draft && !(draft.isRepo && draft.isRoot && draft.hasCommit)) return { error: "Isolated threads require a Git repository root with at least one commit." };
  return null;
}

export function imageRefusal(attachments: ReadonlyArray<{ path: string }>): Refusal | null {
  return attachments.some((attachment) => /\.(heic|heif)$/i.test(attachment.path))
    ? { error: "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it." }
    : null;
}

export function readinessRefusal(provider: ThreadProvider, facts: ReadinessFacts): Refusal | null {
  if (provider === "openai" || provider === "openrouter" || provider === "lmstudio") {
    if (!facts.codexAvailable) return { error: "Set up the model runtime before starting this prompt.", opens: "runtimeSetup" };
  }
  switch (provider) {
    case "openai":
      return facts.openaiAccount ? null : { error: "Sign in to ChatGPT or use an OpenAI API key before starting this prompt.", opens: "openaiSignIn" };
    case "openrouter":
      return facts.openrouterKey ? null : { error: "Add an OpenRouter API key before using OpenRouter.", opens: "models" };
    case "lmstudio":
      return facts.lmstudioModels > 0 ? null : { error: "Start the LM Studio local server and load at least one model before using LM Studio.", opens: "models" };
    case "claude": {
      const claude = facts.claude;
      if (!claude?.available) return { error: "Install Claude Zedi, then sign in or add an Anthropic API key before using the Claude provider.", opens: "models" };
      if (claude.loggedIn) return null;
      return claude.billing === "apiKey"
        ? { error: "Add an Anthropic API key in Models & accounts, or switch Claude back to your subscription.", opens: "models" }
        : { error: "Sign in to Claude Zedi before using your Claude subscription.", opens: "models" };
    }
    case "cursor": {
      const cursor = facts.cursor;
      if (!cursor?.available) return { error: "Install Cursor Agent, then sign in before using the Cursor provider.", opens: "models" };
      return cursor.loggedIn && cursor.authVerified ? null : { error: "Refresh Cursor's connection or sign in from Models & accounts before using your Cursor subscription.", opens: "models" };
    }
  }
}

export function modelRefusal(provider: ThreadProvider, model: string): Refusal | null {
  if (model.trim() !== "") return null;
  if (provider === "openrouter") return { error: "Choose an OpenRouter model before starting this thread." };
  if (provider === "lmstudio") return { error: "Choose an LM Studio model before starting this thread." };
  return null;
}

/** Error texts as the user sees them: without delivery markers or transport prefixes. */
export function displayedError(text: string): string {
  const stripped = text
    .replace(/^Error: */, "")
    .replace(/^TAVRIN_NOT_DISPATCHED: */, "")
    .replace(/^app server error: */i, "")
    .replace(/^rpc +[^:]+: */i, "")
    .trim();
  return stripped === "" ? "Something went wrong. Try again, or export diagnostics from Settings if it keeps happening." : stripped;
}

export const isUncertainDelivery = (text: string) => /^(Error: *)?TAVRIN_DELIVERY_UNCERTAIN:/.test(text);

const TURN_GONE = [
  /not currently running/i, /no longer running/i, /could not (write to|flush) (Claude Zedi|the Cursor Agent)/i, /Cursor session is still starting/i,
  /Claude turn is finishing/i, /Cursor already finished this turn/i, /no active turn/i, /active turn is still starting/i, /expected turn/i,
];

/** A steer refused because its turn is over: the message is queued instead. */
export const isTurnGone = (text: string) => TURN_GONE.some((pattern) => pattern.test(text));
