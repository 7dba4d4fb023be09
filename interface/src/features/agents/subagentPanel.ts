// What the thread's sub-agent panel reads and does: the thread's switch, and one row per
// child with its state and the actions on it.

/** One child in "Live sub-agents". */
export interface LiveSubagent {
  childId: string;
  title: string;
  provider: string;
  model: string;
  /** "running", "unknown", "completed", "awaiting_review", "accepted", "failed" or "cancelled". */
  status: string;
  result: string | null;
  /** "Question", "{n} questions", "queued", "delivering", "unread update", "delivery issue". */
  badges: string[];
  /** The child's latest question or update, as plain text. */
  latestMessage: string | null;
  /** The user may sign the child's work off. */
  canAccept: boolean;
  /** The mailbox, for Details. */
  messages: Array<{ id: string; direction: string; kind: string; state: string; text: string }>;
}

/** One destination of the thread's crew, as its tile shows it. */
export interface CrewTile {
  id: string;
  provider: string;
  /** "<provider label> · <model or provider default> · <reasoning summary>". */
  summary: string;
  compaction: string;
  /** Why it cannot run now, or null. */
  notReady: string | null;
}

/** The thread's delegation setup as the panel edits it. */
export interface SubagentSetup {
  engine: "tavrin" | "native";
  /** The thread's provider, as the engine choice names it. */
  providerLabel: string;
  /** The provider has native sub-agents (Codex and Claude Zedi). */
  nativeAvailable: boolean;
  maxConcurrent: number;
  /** The crew's limit cannot pass its enabled destinations (at least 1, at most 24). */
  ceiling: number;
  nativeMaxConcurrent: number;
  crew: CrewTile[];
  /** Why the native options cannot run, or null. */
  nativeRefusal: string | null;
  /** The native children's options of the thread's provider (null when it has no native sub-agents). */
  native: { provider: NativeProvider; options: NativeChildOptions } | null;
}

export interface SubagentActions {
  /** Whether the thread lets its agent spawn sub-agents (from its next message). */
  enabled(threadId: string): boolean;
  setEnabled(threadId: string, on: boolean): void;
  /** The thread is itself a sub-agent. */
  isChild(threadId: string): boolean;
  /** The parent or a child works now: the switch is locked. */
  locked(threadId: string): boolean;
  /** Why the setup is locked now, or null. */
  lockNote(threadId: string): string | null;
  children(threadId: string): LiveSubagent[];
  open(childId: string): void;
  stop(childId: string): void;
  /** The user's sign-off of a managed child's work. */
  accept(childId: string): void;
  /** Stops the child and asks its parent to restart the task with another approved destination. */
  replace(childId: string): void;
  setup(threadId: string): SubagentSetup;
  setEngine(threadId: string, engine: "tavrin" | "native"): void;
  /** The crew's limit (its scope's setup) or, in native mode, the thread's native limit. */
  setLimit(threadId: string, limit: number): void;
  /** Changes the thread's options for its provider's native children (from its next message). */
  setNativeOptions(threadId: string, change: Partial<NativeChildOptions>): void;
  subscribe(listener: () => void): () => void;
}

export const SETUP_UPDATED = "Sub-agent setup updated for this thread · applies next message";
export const CHILD_NOTE =
  "This conversation is itself a sub-agent. A sub-agent never starts sub-agents of its own, so delegation stays off here however it is configured elsewhere.";
export const LOCKED_NOTE = "Mode, on/off and limits unlock once the parent and every sub-agent are idle.";

export const STATUS_LABEL: Record<string, string> = {
  running: "Running", unknown: "Start unconfirmed", completed: "Completed", awaiting_review: "Awaiting review", accepted: "Accepted", failed: "Failed", cancelled: "Stopped",
};

export const TAVRIN_ENGINE = { label: "Tavrin Zedi", detail: "Your crew, any provider" };
export const nativeEngine = (provider: string) => ({ label: `Native ${provider}`, detail: `${provider} picks its agents` });
export const noNativeAgents = (provider: string) => `${provider} has no native sub-agents. Native mode needs a Codex or Claude Zedi thread.`;
export const LIMIT_NOTE = "How many sub-agents may run at once (1–24).";
export const LIMIT_LOCKED = "Finish or stop the parent and every sub-agent before changing this setup.";
export const NATIVE_LIMIT_DEFAULT = 6;
export const MAX_LIMIT = 24;

/** The message the parent gets when the user replaces one of its children. */
export const replaceRequest = (title: string, target: string) =>
  `The user stopped the sub-agent “${title}” (destination \`${target}\`) to replace it. Restart the same task with another approved destination, and collect its result.`;

/** A limit kept between 1 and the ceiling. */
export const clampLimit = (value: number, ceiling: number) => Math.max(1, Math.min(Math.max(1, Math.min(MAX_LIMIT, ceiling)), Math.round(value)));

export const ACCEPT_TITLE =
  "Sign off this sub-agent's work, cancel queued guidance and close unanswered questions. It may then be auto-archived.";

export const PREPARING_NOTE = "Wait for the parent turn to finish preparing before changing this preview.";
export const unsettledNote = (title: string) => `Finish or stop active sub-agents before changing this preview. Still unsettled: “${title}”.`;

/**
 * Why the thread's setup cannot change now, or null: a parent turn being prepared, then an
 * explicit child whose work is not settled, then the parent at work.
 */
export function setupLockNote(facts: { parentStatus: string | undefined; parentWorking: boolean; unsettledChildren: readonly string[] }): string | null {
  if (facts.parentStatus === "starting") return PREPARING_NOTE;
  if (facts.unsettledChildren.length > 0) return unsettledNote(facts.unsettledChildren[0]);
  return facts.parentWorking ? LOCKED_NOTE : null;
}

/** The provider whose native sub-agents a thread runs ("codex" for an OpenAI thread). */
export type NativeProvider = "claude" | "codex";

/** One provider's options for its native children; empty and null mean the provider's default. */
export interface NativeChildOptions {
  model: string;
  /** A whole number of tokens; text typed that is not a number is kept for the checks to refuse. */
  autoCompactTokens: number | string | null;
  /** Codex only: the children's level; empty is the parent's. */
  reasoningEffort: string;
}

export const NATIVE_EFFORTS = ["low", "medium", "high", "xhigh", "max", "ultra"] as const;

const record = (value: unknown): Record<string, unknown> | null => (typeof value === "object" && value !== null && !Array.isArray(value) ? value as Record<string, unknown> : null);

/**
 * The native options a thread's turns use: per provider, the thread's own when it set them,
 * else the app's. A thread without options of its own uses the app's as they stand (their
 * checks then refuse a malformed value).
 */
export function effectiveNativeOptions(threadOptions: unknown, appOptions: unknown): unknown {
  const own = record(threadOptions);
  if (!own) return appOptions;
  const app = record(appOptions) ?? {};
  const merged: Record<string, unknown> = { ...app };
  for (const provider of ["claude", "codex"] as const) if (own[provider] !== undefined) merged[provider] = own[provider];
  return merged;
}

/** The options the panel's fields show for a provider. */
export function nativeChildOptions(options: unknown, provider: NativeProvider): NativeChildOptions {
  const entry = record(record(options)?.[provider]) ?? {};
  return {
    model: typeof entry.model === "string" ? entry.model : "",
    autoCompactTokens: typeof entry.autoCompactTokens === "number" || typeof entry.autoCompactTokens === "string" ? entry.autoCompactTokens : null,
    reasoningEffort: provider === "codex" && typeof entry.reasoningEffort === "string" ? entry.reasoningEffort : "",
  };
}

/** A provider's options as stored after a field changed: empty fields are left out. */
export function storedNativeOptions(current: NativeChildOptions, change: Partial<NativeChildOptions>, provider: NativeProvider): Record<string, unknown> {
  const next = { ...current, ...change };
  return {
    ...(next.model.trim() !== "" ? { model: next.model.trim() } : {}),
    ...(next.autoCompactTokens !== null ? { autoCompactTokens: next.autoCompactTokens } : {}),
    ...(provider === "codex" && next.reasoningEffort !== "" ? { reasoningEffort: next.reasoningEffort } : {}),
  };
}

/** A typed compaction window: empty is the provider's default, "250,000" is 250000; other text stays as typed for the checks to refuse. */
export function typedTokens(text: string): number | string | null {
  const digits = text.replace(/[,\s_]/g, "");
  if (digits === "") return null;
  return /^\d+$/.test(digits) ? Number(digits) : text.trim();
}
