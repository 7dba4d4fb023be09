// One reading of the many status words providers use for agents and activities.

export type StatusClass = "starting" | "working" | "completed" | "cancelled" | "failed" | "idle" | "unknown";

const WORDS: ReadonlyMap<string, StatusClass> = new Map<string, StatusClass>([
  ...["starting", "pending", "queued", "pendinginit"].map((word) => [word, "starting"] as const),
  ...["started", "running", "working", "interacted", "inprogress"].map((word) => [word, "working"] as const),
  ...["completed", "complete", "done", "success", "succeeded"].map((word) => [word, "completed"] as const),
  ...["interrupted", "cancelled", "canceled", "aborted", "stopped", "shutdown"].map((word) => [word, "cancelled"] as const),
  ...["failed", "failure", "error", "errored", "notfound"].map((word) => [word, "failed"] as const),
  ["idle", "idle"],
]);

/** The class of a status word; case and surrounding blanks do not matter. */
export function normalizeStatusWord(word: unknown): StatusClass {
  if (typeof word !== "string") return "unknown";
  return WORDS.get(word.trim().toLowerCase()) ?? "unknown";
}

/** Starting, working, or a word nobody recognises: the agent may still be busy. */
export function isActiveStatusWord(word: unknown): boolean {
  const normalized = normalizeStatusWord(word);
  return normalized === "starting" || normalized === "working" || normalized === "unknown";
}
