// What Claude Zedi says of a running turn's context window: the answer of
// `claude_thread_context_usage` read into what the Usage tab shows, or the sentence to show
// instead.

export type ContextCategoryKind = "used" | "free" | "buffer" | "deferred";

export interface ContextCategory {
  id: string;
  name: string;
  tokens: number;
  kind: ContextCategoryKind;
}

export interface ClaudeContextReport {
  totalTokens: number;
  maxTokens: number | null;
  rawMaxTokens: number | null;
  percentage: number | null;
  model: string | null;
  categories: ContextCategory[];
  /** The message breakdown's counts, by their label. */
  messages: Array<{ label: string; tokens: number }>;
}

export type ClaudeContextView =
  | { kind: "report"; status: "live" | "cached"; report: ClaudeContextReport }
  | { kind: "message"; text: string };

export const CONTEXT_MISMATCH = "The context summary did not match this turn.";
export const CONTEXT_NONE = "Claude has not provided a context summary for this turn.";
export const CONTEXT_FAILED = "Claude context details are unavailable. They can be read while the thread is running.";

const KINDS: readonly ContextCategoryKind[] = ["used", "free", "buffer", "deferred"];
const DEFERRED_IDS = new Set(["mcp_tools_deferred", "system_tools_deferred"]);
const BUFFER_IDS = new Set(["autocompact_buffer", "compact_buffer"]);
const MESSAGE_PARTS: ReadonlyArray<[string, string]> = [
  ["toolCallTokens", "Tool calls"],
  ["toolResultTokens", "Tool results"],
  ["attachmentTokens", "Attachments"],
  ["assistantMessageTokens", "Assistant messages"],
  ["userMessageTokens", "User messages"],
  ["redirectedContextTokens", "Redirected context"],
  ["unattributedTokens", "Unattributed"],
];

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const count = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null);
const text = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value : null);

/** A category's kind: its own, else deferred when flagged, else what its id says. */
export function categoryKind(raw: Json, id: string): ContextCategoryKind {
  if (KINDS.includes(raw.kind as ContextCategoryKind)) return raw.kind as ContextCategoryKind;
  if (raw.isDeferred === true || raw.deferred === true) return "deferred";
  if (DEFERRED_IDS.has(id)) return "deferred";
  if (BUFFER_IDS.has(id)) return "buffer";
  if (id === "free_space") return "free";
  return "used";
}

function readReport(raw: unknown): ClaudeContextReport | null {
  const report = obj(raw);
  const total = count(report.totalTokens);
  if (total === null) return null;
  const categories: ContextCategory[] = [];
  for (const item of Array.isArray(report.categories) ? report.categories : []) {
    const category = obj(item);
    const id = text(category.id);
    const tokens = count(category.tokens);
    if (id === null || tokens === null) continue;
    categories.push({ id, name: text(category.name) ?? id, tokens, kind: categoryKind(category, id) });
  }
  const breakdown = obj(report.messageBreakdown);
  const messages: ClaudeContextReport["messages"] = [];
  for (const [key, label] of MESSAGE_PARTS) {
    const tokens = count(breakdown[key]);
    if (tokens !== null) messages.push({ label, tokens });
  }
  for (const item of Array.isArray(breakdown.attachmentsByType) ? breakdown.attachmentsByType : []) {
    const entry = obj(item);
    const name = text(entry.type) ?? text(entry.name);
    const tokens = count(entry.tokens);
    if (name !== null && tokens !== null) messages.push({ label: `Attachments · ${name}`, tokens });
  }
  return {
    totalTokens: total,
    maxTokens: count(report.maxTokens),
    rawMaxTokens: count(report.rawMaxTokens),
    percentage: count(report.percentage),
    model: text(report.model),
    categories,
    messages,
  };
}

/** The answer for the thread's turn as the tab shows it; an answer for another thread or turn is not used. */
export function readContextAnswer(answer: unknown, threadId: string, turnId: string): ClaudeContextView {
  const value = obj(answer);
  if (value.threadId !== threadId || value.turnId !== turnId) return { kind: "message", text: CONTEXT_MISMATCH };
  if (value.status === "live" || value.status === "cached") {
    const report = readReport(value.report);
    if (report) return { kind: "report", status: value.status, report };
  }
  return { kind: "message", text: text(value.reason) ?? CONTEXT_NONE };
}

/** The used share of the window in whole percent: the report's own (at most 100), else tokens over the window. */
export function usedPercent(report: Pick<ClaudeContextReport, "percentage" | "totalTokens" | "maxTokens">): number | null {
  if (report.percentage !== null) return Math.min(100, Math.round(report.percentage));
  if (report.maxTokens) return Math.min(100, Math.round((report.totalTokens / report.maxTokens) * 100));
  return null;
}
