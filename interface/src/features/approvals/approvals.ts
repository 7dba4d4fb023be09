// What each agent request asks, what the user can answer, and how the answer reaches the
// runtime that is waiting for it.
import { inRunOrder } from "../../base/direction";
import { auditAppend, call, errorText } from "../../bridge";
import type { PendingApproval, ThreadMessage } from "../chat/types";

export type Decision = "decline" | "acceptForSession" | "accept";

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface Question {
  id: string;
  title: string;
  options: QuestionOption[];
  multiSelect: boolean;
  secret: boolean;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

export type RequestKind = "approval" | "question" | "elicitation" | "inlineQuestion";

export function requestKind(approval: PendingApproval): RequestKind {
  const params = obj(approval.params);
  if (approval.method === "claude/can_use_tool") return str(params.tool_name) === "AskUserQuestion" ? "question" : "approval";
  if (approval.method === "cursor/ask_question") return "question";
  if (approval.method === "item/tool/requestUserInput") return params.isBlocking === false ? "inlineQuestion" : "question";
  if (approval.method === "mcpServer/elicitation/request") return "elicitation";
  return "approval";
}

/** The questions of a request, as the answer form shows them. */
export function questionsOf(approval: PendingApproval): Question[] {
  const params = obj(approval.params);
  const claude = approval.method === "claude/can_use_tool";
  const raw = claude ? obj(params.input).questions : params.questions;
  return (Array.isArray(raw) ? raw : []).map((entry, index) => {
    const question = obj(entry);
    const options = (Array.isArray(question.options) ? question.options : []).map((option) => {
      const fields = obj(option);
      const label = typeof option === "string" ? option : str(fields.label);
      const description = str(fields.description);
      return description ? { label, description } : { label };
    });
    return {
      id: str(question.id) || String(index),
      title: str(question.question),
      options,
      multiSelect: question.multiSelect === true,
      secret: claude ? question.isSecret === true : question.isSecret === true || question.secret === true,
    };
  });
}

/** Chosen answers per question id, in question order. */
export type QuestionAnswers = ReadonlyMap<string, string[]>;

const DENIED = "The user denied this action.";
const CANCELLED_QUESTIONS = "The user cancelled the questions.";

function cursorOption(params: Json, decision: Decision): unknown {
  const options = (Array.isArray(params.options) ? params.options : []).map(obj);
  if (options.length === 0) return { outcome: { outcome: "cancelled" } };
  const order = decision === "decline" ? ["reject_once", "reject_always"] : decision === "acceptForSession" ? ["allow_always", "allow_once"] : ["allow_once", "allow_always"];
  for (const kind of order) {
    const found = options.find((option) => option.kind === kind);
    if (found) return { outcome: { outcome: "selected", optionId: found.optionId } };
  }
  // Never fall back to an option that might allow what the user declined.
  if (decision === "decline") return { outcome: { outcome: "cancelled" } };
  return { outcome: { outcome: "selected", optionId: options[0].optionId } };
}

/** The answer a runtime expects for an approval decision. */
export function approvalAnswer(approval: PendingApproval, decision: Decision): unknown {
  const params = obj(approval.params);
  switch (approval.method) {
    case "cursor/request_permission":
      return cursorOption(params, decision);
    case "claude/can_use_tool": {
      if (decision === "decline") return { behavior: "deny", message: DENIED };
      const answer: Json = { behavior: "allow" };
      if (params.input !== undefined) answer.updatedInput = params.input;
      if (decision === "acceptForSession" && params.permission_suggestions !== undefined) answer.updatedPermissions = params.permission_suggestions;
      return answer;
    }
    case "item/permissions/requestApproval":
      return {
        permissions: decision === "decline" ? { network: { enabled: false }, fileSystem: { read: [], write: [], entries: [] } } : params.permissions,
        scope: decision === "acceptForSession" ? "session" : "turn",
      };
    case "execCommandApproval":
    case "applyPatchApproval":
      return { decision: decision === "accept" ? "approved" : decision === "acceptForSession" ? "approved_for_session" : "denied" };
    default:
      return { decision };
  }
}

/** The answer to a question request; `answers` null cancels. Agent-chosen titles key a prototype-free object. */
export function questionAnswer(approval: PendingApproval, questions: Question[], answers: QuestionAnswers | null): unknown {
  const params = obj(approval.params);
  if (approval.method === "claude/can_use_tool") {
    if (!answers) return { behavior: "deny", message: CANCELLED_QUESTIONS };
    const byTitle = Object.create(null) as Record<string, string>;
    for (const question of questions) byTitle[question.title] = (answers.get(question.id) ?? []).join(", ");
    return { behavior: "allow", updatedInput: { ...obj(params.input), answers: byTitle } };
  }
  const byId = Object.create(null) as Record<string, { answers: string[] }>;
  if (answers) for (const question of questions) byId[question.id] = { answers: [...(answers.get(question.id) ?? [])] };
  return { answers: byId };
}

export function elicitationAnswer(values: Record<string, unknown> | null, urlMode: boolean): unknown {
  if (!values) return { action: "decline", content: null, _meta: null };
  return { action: "accept", content: urlMode ? null : values, _meta: null };
}

// ----- What the user sees -----

export const INPUT_PREVIEW_LIMIT = 4_000;

export interface ApprovalContent {
  title: string;
  reason: string;
  command: string;
  /** The whole tool input as indented JSON, so nothing is approved unseen. */
  input: string;
  buttons: { deny: string; session: string | null; once: string; dangerous: boolean };
}

export function approvalContent(approval: PendingApproval): ApprovalContent {
  const params = obj(approval.params);
  const listText = (value: unknown) => (Array.isArray(value) ? value.map(String).join(" ") : str(value));
  const defaultReason = str(params.reason) || "The agent is requesting permission to continue.";
  let title = "Allow this action?";
  let reason = defaultReason;
  let command = listText(params.command);
  let input: unknown = undefined;
  if (approval.method === "brenvolt/subagents/change") {
    return {
      title: str(params.title) || "Update this project's sub-agents?",
      reason: str(params.reason) || "The agent requested a project sub-agent setup change.",
      command: inRunOrder(command),
      input: "",
      buttons: { deny: "Keep current settings", session: null, once: "Apply to project", dangerous: false },
    };
  }
  if (approval.method === "brenvolt/project/run") {
    return {
      title: str(params.title) || "Run this project command?",
      reason: str(params.reason) || "The agent asked to start the project's Run command in the Terminal panel.",
      command: inRunOrder(command),
      input: "",
      buttons: { deny: "Deny", session: null, once: "Allow", dangerous: false },
    };
  }
  if (approval.method === "claude/can_use_tool") {
    const tool = str(params.tool_name);
    const fields = obj(params.input);
    title = str(params.title) || str(params.display_name) || (tool ? `Allow ${tool}?` : "Allow this action?");
    reason = str(params.reason) || str(params.description) || "Claude is requesting permission to continue.";
    command = str(fields.command) || str(fields.file_path) || str(params.command);
    input = params.input;
  } else if (/fileChange|applyPatch/.test(approval.method)) {
    title = "Allow file changes?";
  } else if (approval.method === "item/permissions/requestApproval") {
    title = "Grant additional permissions?";
    input = params.permissions;
  } else if (approval.method === "cursor/request_permission") {
    input = params.toolCall ?? params.input;
  }
  const json = input === undefined ? "" : JSON.stringify(input, null, 2) ?? "";
  return { title, reason, command: inRunOrder(command), input: json === "{}" ? "" : inRunOrder(json), buttons: { deny: "Deny", session: "Allow for session", once: "Allow once", dangerous: true } };
}

/** The first `limit` characters of an input preview and whether more remain. */
export function previewCut(text: string, limit = INPUT_PREVIEW_LIMIT): { text: string; cut: boolean } {
  return text.length > limit ? { text: text.slice(0, limit), cut: true } : { text, cut: false };
}

// ----- Selection -----

export const isCounted = (approval: PendingApproval) => requestKind(approval) !== "inlineQuestion";

export function countedApprovals(approvals: Iterable<PendingApproval>): PendingApproval[] {
  return [...approvals].filter(isCounted);
}

export function inlineApproval(activeApprovals: readonly PendingApproval[]): PendingApproval | null {
  const first = activeApprovals.find(isCounted);
  return first && requestKind(first) === "approval" ? first : null;
}

/** The oldest first counted approval of each thread, leaving out the active thread's inline one; with the count of others waiting. */
export function modalApproval(byThread: ReadonlyMap<string, readonly PendingApproval[]>, activeThreadId: string | null): { approval: PendingApproval; others: number } | null {
  const inline = activeThreadId ? inlineApproval(byThread.get(activeThreadId) ?? []) : null;
  let total = 0;
  let oldest: PendingApproval | null = null;
  for (const list of byThread.values()) {
    const counted = list.filter(isCounted);
    total += counted.length;
    const first = counted[0];
    if (!first || first === inline) continue;
    if (!oldest || first.receivedAt < oldest.receivedAt) oldest = first;
  }
  return oldest ? { approval: oldest, others: total - 1 } : null;
}

export function requestedBy(threadId: string, thread: { name?: string; preview?: string } | undefined): string | null {
  if (threadId === "runtime") return null;
  return `Requested by ${thread?.name || thread?.preview || `thread ${threadId.slice(0, 8)}`}`;
}

// ----- Sending -----

const GONE = /no longer|not currently running|unknown request|not found|closed/i;

export interface RespondHooks {
  remove(approval: PendingApproval): void;
  subagentChange?(approval: PendingApproval, answer: unknown): Promise<void>;
  /** The user's decision on an agent's request to start the project's Run command. */
  projectRun?(approval: PendingApproval, answer: unknown): Promise<void>;
}

export type RespondResult = { ok: true } | { ok: false; error: string; removed: boolean };

/** Sends an answer to the runtime that asked; a request the runtime no longer waits for is removed as well. */
export async function respondToApproval(approval: PendingApproval, answer: unknown, hooks: RespondHooks): Promise<RespondResult> {
  try {
    if (approval.method === "brenvolt/subagents/change") {
      await (hooks.subagentChange ?? (async () => undefined))(approval, answer);
    } else if (approval.method === "brenvolt/project/run") {
      await (hooks.projectRun ?? (async () => undefined))(approval, answer);
    } else if (approval.method === "claude/can_use_tool") {
      await call("claude_permission_respond", { threadId: approval.threadId, requestId: String(approval.id), result: answer });
    } else if (approval.method.startsWith("cursor/")) {
      // The agent's id goes back as it came: the core compares JSON texts, so 7 and "7" differ.
      await call("cursor_permission_respond", { threadId: approval.threadId, requestId: approval.id, result: answer });
    } else {
      const params = obj(approval.params);
      const expected = approval.method === "item/tool/requestUserInput"
        ? { method: approval.method, threadId: str(params.threadId) || approval.threadId, turnId: str(params.turnId), itemId: str(params.itemId) }
        : null;
      await call("codex_respond", { id: approval.id, result: answer, expected });
    }
  } catch (failure) {
    const error = errorText(failure);
    const removed = approval.method.startsWith("brenvolt/") || GONE.test(error);
    if (removed) {
      hooks.remove(approval);
      return { ok: false, error, removed };
    }
    return { ok: false, error: `${error} You can try again.`, removed };
  }
  void auditAppend("approval.resolved", { method: approval.method, responseRecorded: true }, approval.threadId).catch(() => undefined);
  hooks.remove(approval);
  return { ok: true };
}

// ----- Non-blocking questions -----

export const SECRET_ANSWER = "Answer sent";

/**
 * The message that carries answers to questions the agent asked without waiting. A secret
 * answer travels only in the request's own answer, never in a message.
 */
export function answersMessage(questions: Question[], answers: QuestionAnswers): string {
  const shown = (question: Question) => (question.secret ? SECRET_ANSWER : (answers.get(question.id) ?? []).join(", "));
  return `Answers to your questions:\n\n${questions.map((question) => `${question.title}\n${shown(question)}`).join("\n\n")}`;
}

/** The answers as recorded with the question message; a secret answer is never kept. */
export function recordedAnswers(questions: Question[], answers: QuestionAnswers): Array<{ id: string; answers: string[] }> {
  return questions.map((question) => ({ id: question.id, answers: question.secret ? [SECRET_ANSWER] : [...(answers.get(question.id) ?? [])] }));
}

export const PRIVATE_QUESTION_EXPIRED = "This private question has expired. Ask the agent to request it again.";

/** The user's answers to the questions of one message, handed to the turn controller. */
export interface QuestionReply {
  /** The message that carries the questions. */
  message: ThreadMessage;
  /** The chosen answers per question id, in question order; secret ones only for the runtime's own request. */
  answers: QuestionAnswers;
}

export type QuestionReplyRoute =
  | { kind: "request"; approval: PendingApproval; answer: unknown }
  | { kind: "expired" }
  | { kind: "message" };

/**
 * Where answers to questions asked without waiting go: into the request that still waits for
 * them (same request id, turn and item), else as an ordinary message. A reply holding a secret
 * answer never becomes a message: without its request it has expired.
 */
export function questionReplyRoute(approvals: readonly PendingApproval[], reply: QuestionReply): QuestionReplyRoute {
  const { message } = reply;
  const requestId = message.questionRequestId;
  const pending = requestId === undefined
    ? undefined
    : approvals.find((approval) => {
      const params = obj(approval.params);
      return approval.method === "item/tool/requestUserInput" && approval.id === requestId &&
        str(params.turnId) === (message.turnId ?? "") && str(params.itemId) === (message.questionRequestItemId ?? "");
    });
  if (pending) return { kind: "request", approval: pending, answer: questionAnswer(pending, questionsOf(pending), reply.answers) };
  if ((message.questions ?? []).some((question) => question.secret === true)) return { kind: "expired" };
  return { kind: "message" };
}
