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
  subscribe(listener: () => void): () => void;
}

export const SETUP_UPDATED = "Sub-agent setup updated for this thread · applies next message";
export const CHILD_NOTE =
  "This conversation is itself a sub-agent. A sub-agent never starts sub-agents of its own, so delegation stays off here however it is configured elsewhere.";
export const LOCKED_NOTE = "Mode, on/off and limits unlock once the parent and every sub-agent are idle.";

export const STATUS_LABEL: Record<string, string> = {
  running: "Running", unknown: "Start unconfirmed", completed: "Completed", awaiting_review: "Awaiting review", accepted: "Accepted", failed: "Failed", cancelled: "Stopped",
};

export const ACCEPT_TITLE =
  "Sign off this sub-agent's work, cancel queued guidance and close unanswered questions. It may then be auto-archived.";
