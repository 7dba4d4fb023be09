// The Codex app server's thread items as timeline records. Live folding converts one item at a
// time; a thread opened or exported from the server's history converts its turns here at once.
import { compactionTitle } from "../chat/claudeEventFolder";
import { isActiveStatusWord, normalizeStatusWord } from "../chat/statusWords";
import type { AgentActivity, Attachment, SkillUsageEntry, ThreadActivity, ThreadMessage, TurnStatus } from "../chat/types";
import { unwrapInvokedSkills } from "../chat/userMessages";
import type { CodexTurn } from "./history";


type Json = Record<string, unknown>;
export const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
export const str = (value: unknown): string => (typeof value === "string" ? value : "");
export const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

const DETAIL_LIMIT = 4_000;
const tail = (text: string) => (text.length > DETAIL_LIMIT ? text.slice(text.length - DETAIL_LIMIT) : text);
const strings = (value: unknown): string[] => list(value).filter((part): part is string => typeof part === "string");
const TURN_STATUSES: readonly TurnStatus[] = ["inProgress", "completed", "interrupted", "failed"];
const INCOMPLETE = new Set(["failed", "error", "interrupted", "cancelled", "canceled", "declined"]);

/** The turn member of a record; none for an item the server gave no turn. */
const inTurn = (turnId: string): { turnId?: string } => (turnId !== "" ? { turnId } : {});

/** The last segment of a path, for an attachment without a given name. */
const baseName = (path: string) => path.split(/[\\/]/).filter((segment) => segment !== "").at(-1) ?? path;

/** A `userMessage` item: its text parts, local images and chosen skills. */
export function userMessageFrom(item: Json, id: string, turnId: string): ThreadMessage {
  const content = list(item.content).map(obj);
  const text = content.filter((part) => part.type === "text").map((part) => str(part.text)).join("\n");
  const message: ThreadMessage = { id, role: "user", text: unwrapInvokedSkills(text), ...inTurn(turnId) };
  const attachments: Attachment[] = content
    .filter((part) => part.type === "localImage" && str(part.path) !== "")
    .map((part) => ({ path: str(part.path), name: str(part.name) || baseName(str(part.path)), kind: "image" }));
  if (attachments.length > 0) message.attachments = attachments;
  const skillUsage: SkillUsageEntry[] = content
    .filter((part) => part.type === "skill")
    .map((part) => ({ name: str(part.name), path: str(part.path), source: "codex-skill-input", status: "selected" }));
  if (skillUsage.length > 0) message.skillUsage = skillUsage;
  return message;
}

/** An `agentMessage` or `plan` item as an assistant message; a plan is commentary. */
export function assistantMessageFrom(item: Json, id: string, turnId: string): ThreadMessage {
  const message: ThreadMessage = { id, role: "assistant", text: str(item.text), ...inTurn(turnId) };
  const phase = item.type === "plan" || item.phase === "commentary" ? "commentary" : item.phase === "final_answer" ? "final" : undefined;
  if (phase) message.phase = phase;
  const questions = list(item.questions).map(obj).map((question, index) => {
    const entry: { id: string; title: string; options?: unknown[] } = { id: str(question.id) || String(index), title: str(question.title) || str(question.question) };
    if (Array.isArray(question.options)) entry.options = question.options;
    return entry;
  });
  if (questions.length > 0) message.questions = questions;
  return message;
}

export function commandActivityFrom(item: Json, id: string, turnId: string): ThreadActivity {
  const command = Array.isArray(item.command) ? strings(item.command).join(" ") : str(item.command);
  const output = str(item.aggregatedOutput);
  const activity: ThreadActivity = { id, kind: "command", title: command || "Run command", status: str(item.status) || "inProgress", ...inTurn(turnId) };
  const detail = output !== "" ? tail(output) : str(item.cwd);
  if (detail !== "") activity.detail = detail;
  return activity;
}

export function fileChangeActivityFrom(item: Json, id: string, turnId: string): ThreadActivity {
  const count = list(item.changes).length;
  return { id, kind: "file", workType: "files", title: `${count} file change${count === 1 ? "" : "s"}`, itemCount: count, status: str(item.status) || "inProgress", ...inTurn(turnId) };
}

/** A web search; `fallbackStatus` stands in when the item carries no status of its own. */
export function webSearchActivityFrom(item: Json, id: string, turnId: string, fallbackStatus: string): ThreadActivity {
  const activity: ThreadActivity = { id, kind: "command", workType: "research", title: "Web Search", status: str(item.status) || fallbackStatus, ...inTurn(turnId) };
  const query = str(item.query);
  if (query !== "") activity.detail = query;
  return activity;
}

/** A reasoning item's own text: its content and its summary, each joined by blank lines. */
export function reasoningTextOf(item: Json): { content: string; summary: string } {
  return { content: strings(item.content).join("\n\n"), summary: strings(item.summary).join("\n\n") };
}

export function reasoningActivity(id: string, turnId: string, detail: string, status: string): ThreadActivity {
  return { id, kind: "reasoning", title: "Model thinking", detail, status, ...inTurn(turnId) };
}

/** Whether an item's status word says it did not finish. */
export const isIncompleteStatus = (status: unknown): boolean => INCOMPLETE.has(str(status).trim().toLowerCase());

export function compactionActivity(id: string, turnId: string, status: string): ThreadActivity {
  return { id, kind: "compaction", title: compactionTitle(status), detail: "Codex", status, ...inTurn(turnId), compaction: {} };
}

const COLLAB_TOOLS: Record<string, { title: string; action: AgentActivity["action"] }> = {
  spawnAgent: { title: "Spawn sub-agent", action: "spawn" },
  sendInput: { title: "Send input to sub-agent", action: "sendInput" },
  resumeAgent: { title: "Resume sub-agent", action: "resume" },
  wait: { title: "Wait for sub-agents", action: "wait" },
  closeAgent: { title: "Close sub-agent", action: "close" },
  sendMessage: { title: "Message sub-agent", action: "sendInput" },
  followupTask: { title: "Continue sub-agent task", action: "resume" },
  interruptAgent: { title: "Stop sub-agent", action: "close" },
  listAgents: { title: "List sub-agents", action: "status" },
};

/** The child threads a sub-agent call names: its receivers and the threads it reports states of. */
export function collabChildren(item: Json, exclude?: string): string[] {
  const ids = [...strings(item.receiverThreadIds), ...Object.keys(obj(item.agentsStates))];
  return [...new Set(ids)].filter((id) => id !== "" && id !== exclude);
}

/** A sub-agent tool call as an agent activity listing the child threads it names. */
export function collabActivityFrom(item: Json, id: string, turnId: string, children: string[], activationIds?: Record<string, string>): ThreadActivity {
  const tool = COLLAB_TOOLS[str(item.tool)] ?? { title: "Sub-agent activity", action: "status" as const };
  const title = str(item.tool) === "spawnAgent" && strings(item.receiverThreadIds).length !== 1 ? "Spawn sub-agents" : tool.title;
  const prompt = str(item.prompt);
  const agent: AgentActivity = { action: tool.action, provider: "openai", count: children.length, threadIds: children };
  if (prompt !== "") agent.task = prompt;
  if (str(item.model) !== "") agent.requestedModel = str(item.model);
  if (activationIds && Object.keys(activationIds).length > 0) agent.activationIds = activationIds;
  const activity: ThreadActivity = { id, kind: "agent", title, status: str(item.status) || "inProgress", ...inTurn(turnId), agent };
  if (prompt !== "") activity.detail = prompt;
  return activity;
}

const SUB_AGENT_WORDS: Record<string, string> = { started: "started", interrupted: "interrupted", completed: "completed", failed: "failed", errored: "failed" };

/** A sub-agent's lifecycle notice as an agent activity. */
export function subAgentActivityFrom(item: Json, id: string, turnId: string): ThreadActivity {
  const kind = str(item.kind);
  const child = str(item.agentThreadId);
  const agent: AgentActivity = { action: "spawn", provider: "openai", count: 1, threadIds: child !== "" ? [child] : [] };
  const model = str(item.agentModel) || str(item.model);
  if (model !== "") agent.model = model;
  return {
    id,
    kind: "agent",
    title: `Sub-agent ${SUB_AGENT_WORDS[kind] ?? "working"}`,
    detail: str(item.agentPath) || child || "Delegated task",
    status: kind,
    ...inTurn(turnId),
    agent,
  };
}

/** How a compaction item loaded from history ended, by its own status and its turn's. */
function historyCompactionStatus(itemStatus: string, turnStatus: TurnStatus): string {
  if (itemStatus !== "" && isIncompleteStatus(itemStatus)) return "failed";
  if (itemStatus !== "" && isActiveStatusWord(itemStatus) && normalizeStatusWord(itemStatus) !== "unknown") {
    if (turnStatus === "inProgress") return "inProgress";
    return turnStatus === "failed" || turnStatus === "interrupted" ? "failed" : "completed";
  }
  return "completed";
}

export interface ConvertOptions {
  /** Compaction items are shown for OpenAI threads only. */
  includeCompaction?: boolean;
  /** The timeline order of the first item; the rest follow one by one. */
  firstOrder?: number;
}

/**
 * Turns read from the app server, oldest first, as the timeline's messages and activities.
 * Each item carries its turn and how the turn ended, and is numbered in order across all turns.
 */
export function convertCodexTurns(turns: readonly CodexTurn[], options: ConvertOptions = {}): { messages: ThreadMessage[]; activities: ThreadActivity[] } {
  const messages: ThreadMessage[] = [];
  const activities: ThreadActivity[] = [];
  let order = options.firstOrder ?? 1;
  for (const rawTurn of turns) {
    const turn = obj(rawTurn);
    const turnId = str(turn.id);
    const status = str(turn.status);
    const turnStatus: TurnStatus = (TURN_STATUSES as readonly string[]).includes(status) ? (status as TurnStatus) : "completed";
    const stamp = <T extends ThreadMessage | ThreadActivity>(record: T): T => ({ ...record, turnStatus, timelineOrder: order++ });
    list(turn.items).forEach((raw, index) => {
      const item = obj(raw);
      const id = str(item.id) || `${turnId}-${index}`;
      switch (str(item.type)) {
        case "userMessage":
          return void messages.push(stamp(userMessageFrom(item, id, turnId)));
        case "agentMessage":
        case "plan":
          return void messages.push(stamp(assistantMessageFrom(item, id, turnId)));
        case "commandExecution":
          return void activities.push(stamp(commandActivityFrom(item, id, turnId)));
        case "fileChange":
          return void activities.push(stamp(fileChangeActivityFrom(item, id, turnId)));
        case "webSearch":
          // A search without a status of its own ended with its turn.
          return void activities.push(stamp(webSearchActivityFrom(item, id, turnId, turnStatus)));
        case "reasoning": {
          const { content, summary } = reasoningTextOf(item);
          const detail = content || summary;
          if (detail.trim() !== "") activities.push(stamp(reasoningActivity(id, turnId, detail, "completed")));
          return;
        }
        case "contextCompaction":
          if (options.includeCompaction) activities.push(stamp(compactionActivity(id, turnId, historyCompactionStatus(str(item.status), turnStatus))));
          return;
        case "collabAgentToolCall":
          return void activities.push(stamp(collabActivityFrom(item, id, turnId, collabChildren(item))));
        case "subAgentActivity":
          return void activities.push(stamp(subAgentActivityFrom(item, id, turnId)));
        default:
          return;
      }
    });
  }
  return { messages, activities };
}
