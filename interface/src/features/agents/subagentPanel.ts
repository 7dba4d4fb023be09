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
}

export interface SubagentActions {
  /** Whether the thread lets its agent spawn sub-agents (from its next message). */
  enabled(threadId: string): boolean;
  setEnabled(threadId: string, on: boolean): void;
  /** The thread is itself a sub-agent. */
  isChild(threadId: string): boolean;
  /** The parent or a child works now: the switch is locked. */
  locked(threadId: string): boolean;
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
