// A provider hand-off: the bounded, visible copy of a conversation that a new thread of
// another provider starts from, and the records that link the two threads.
import { isPlainRecord } from "../../base/text";

export const TRANSCRIPT_BUDGET = 18_000;
export const FIRST_MESSAGE_BUDGET = 4_000;
export const INITIAL_TRUNCATED = "[Initial message truncated]";
export const EARLIER_TRUNCATED = "[Earlier content truncated]";
export const NO_MESSAGES = "No conversation messages were available.";
export const HANDOFF_WHILE_RUNNING = "Stop the running task before starting a thread with another provider.";
export const HANDOFF_WHILE_ISOLATED =
  "Provider handoff is unavailable while this conversation owns an isolated worktree. Apply or merge its changes, remove the worktree, and choose Continue shared before handing it off.";
export const HANDOFF_READY = "Provider handoff ready";
export const SCHEDULE_BEHIND_HANDOFF = "Send or discard this handoff before scheduling a new thread's first prompt.";

export const PROVIDER_NAMES: Record<string, string> = { openai: "OpenAI", openrouter: "OpenRouter", lmstudio: "LM Studio", claude: "Claude", cursor: "Cursor" };

export function handoffQuestion(provider: string): string {
  return `Hand off the current thread to ${PROVIDER_NAMES[provider] ?? provider}?\n\nTavrin Zedi will start a separate provider thread in the same workspace with a bounded, visible copy of the conversation. The original thread remains unchanged.`;
}

export interface HandoffMessage {
  role: "user" | "assistant";
  text: string;
}

export interface HandoffSource {
  title: string | null;
  provider: string;
  model: string | null;
  workspaceName: string | null;
  workspacePath: string;
  messages: readonly HandoffMessage[];
}

// Budgets count code points, so a cut never splits a surrogate pair.
const points = (text: string) => Array.from(text);
const length = (text: string) => points(text).length;
const head = (text: string, count: number) => points(text).slice(0, Math.max(0, count)).join("");
const tail = (text: string, count: number) => (count <= 0 ? "" : points(text).slice(-count).join(""));

const headingOf = (message: HandoffMessage) => `### ${message.role === "user" ? "User" : "Assistant"}\n`;
const SEPARATOR = 2;

/** The transcript part of a hand-off prompt. */
export function handoffTranscript(all: readonly HandoffMessage[]): string {
  const messages = all.filter((message) => message.text.trim() !== "");
  if (messages.length === 0) return NO_MESSAGES;
  let budget = TRANSCRIPT_BUDGET;
  const firstIndex = messages.findIndex((message) => message.role === "user");
  let first: string | null = null;
  if (firstIndex >= 0) {
    const message = messages[firstIndex];
    const heading = headingOf(message);
    const room = FIRST_MESSAGE_BUDGET - length(heading);
    const marker = `\n\n${INITIAL_TRUNCATED}`;
    const text = length(message.text) <= room ? message.text : head(message.text, room - length(marker)) + marker;
    first = heading + text;
    budget -= length(first);
  }
  const later: string[] = [];
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    if (index === firstIndex) continue;
    const message = messages[index];
    const block = headingOf(message) + message.text;
    const cost = length(block) + (first !== null || later.length > 0 ? SEPARATOR : 0);
    if (cost <= budget) {
      later.unshift(block);
      budget -= cost;
      continue;
    }
    if (later.length === 0) {
      const heading = headingOf(message);
      const lead = `${EARLIER_TRUNCATED}\n\n`;
      const room = budget - (first !== null ? SEPARATOR : 0) - length(heading) - length(lead);
      if (room > 0) later.unshift(heading + lead + tail(message.text, room));
    }
    break;
  }
  return [...(first !== null ? [first] : []), ...later].join("\n\n");
}

export function handoffPrompt(source: HandoffSource): string {
  const title = source.title?.trim() || "Untitled task";
  const provider = PROVIDER_NAMES[source.provider] ?? source.provider;
  return [
    `Continue “${title}” from a provider handoff.`,
    "",
    "The previous conversation is copied below as bounded context. Continue the work in the current workspace; inspect the actual files and Git state before assuming earlier claims are still current.",
    "",
    "## Handoff details",
    `- Source provider: ${provider}${source.model ? ` (${source.model})` : ""}`,
    `- Workspace: ${source.workspaceName?.trim() || "Workspace"}`,
    `- Local path: ${source.workspacePath}`,
    "",
    "## Previous conversation",
    handoffTranscript(source.messages),
  ].join("\n");
}

export interface HandoffRecord {
  sourceThreadId: string;
  sourceTitle: string;
  sourceProvider: string;
  sourceModel: string | null;
  workspacePath: string;
  targetProvider: string;
  createdAt: number;
}

export function handoffRecordOf(value: unknown): HandoffRecord | null {
  if (!isPlainRecord(value)) return null;
  const text = (key: string) => (typeof value[key] === "string" ? (value[key] as string) : null);
  const sourceThreadId = text("sourceThreadId");
  const workspacePath = text("workspacePath");
  const targetProvider = text("targetProvider");
  if (!sourceThreadId || workspacePath === null || !targetProvider) return null;
  return {
    sourceThreadId,
    sourceTitle: text("sourceTitle") || "Untitled task",
    sourceProvider: text("sourceProvider") ?? "",
    sourceModel: text("sourceModel"),
    workspacePath,
    targetProvider,
    createdAt: typeof value.createdAt === "number" && Number.isFinite(value.createdAt) ? value.createdAt : 0,
  };
}

/** The thread hand-offs as stored (new thread id → record), read into a `Map` so any id is kept. */
export function storedHandoffs(value: unknown): Map<string, HandoffRecord> {
  const records = new Map<string, HandoffRecord>();
  if (!isPlainRecord(value)) return records;
  for (const [threadId, raw] of Object.entries(value)) {
    const record = handoffRecordOf(raw);
    if (record) records.set(threadId, record);
  }
  return records;
}

export function handoffLinkText(record: HandoffRecord, sourceExists: boolean): string {
  return sourceExists ? `From ${record.sourceTitle}` : `The source task “${record.sourceTitle}” is no longer available. This thread keeps the context that was handed off.`;
}
