// Recognising the provider's copy of a message the user typed, so the two show as one.
import type { ThreadMessage } from "./types";

export const ATTACHED_CONTEXT = "\n\nAttached context:\n";
const TYPED_PREFIXES = ["local-", "scheduled-", "workflow-"];

const attachmentPaths = (message: ThreadMessage): string => JSON.stringify((message.attachments ?? []).map((attachment) => attachment.path));

/** The provider's text is the typed text, alone or followed by the attached-context list. */
export function isEchoOf(providerText: string, typedText: string): boolean {
  return providerText === typedText || providerText.startsWith(typedText + ATTACHED_CONTEXT);
}

/** A provider copy (no client id) of the typed message: same turn, same text, same attachment paths. */
export function isProviderCopyOf(copy: ThreadMessage, typed: ThreadMessage): boolean {
  return (
    copy.role === "user" &&
    copy.clientMessageId === undefined &&
    copy.turnId === typed.turnId &&
    isEchoOf(copy.text, typed.text) &&
    attachmentPaths(copy) === attachmentPaths(typed)
  );
}

/** A message the user typed on this page (by its page id or its client id). */
export function isTypedMessage(message: ThreadMessage): boolean {
  return message.role === "user" && (TYPED_PREFIXES.some((prefix) => message.id.startsWith(prefix)) || message.clientMessageId === message.id);
}

/** The typed message the provider's user message stands for: same turn, matching text and attachments. */
export function typedMatchFor(copy: ThreadMessage, typed: ThreadMessage): boolean {
  return isTypedMessage(typed) && typed.turnId === copy.turnId && isEchoOf(copy.text, typed.text) && attachmentPaths(copy) === attachmentPaths(typed);
}

/** The provider copy with the typed message's own text, attachments, client id and skill fields. */
export function mergeTypedIntoCopy(copy: ThreadMessage, typed: ThreadMessage): ThreadMessage {
  const merged: ThreadMessage = { ...copy, text: typed.text, clientMessageId: typed.clientMessageId ?? typed.id };
  if (typed.attachments !== undefined) merged.attachments = typed.attachments;
  for (const field of ["skillReferences", "skillsFolder", "skillDependencies", "skillUsage"] as const) {
    if (typed[field] !== undefined) (merged as unknown as Record<string, unknown>)[field] = typed[field];
  }
  if (typed.steerStatus === "read" || copy.steerStatus === "read") merged.steerStatus = "read";
  return merged;
}

const ENVELOPE_OPEN = "<tavrin_vazi_invoked_skills>";
const ENVELOPE_CLOSE = "</tavrin_vazi_invoked_skills>";
const CONTEXT_LINE = /^@\S.*$/;

/**
 * The visible text of a user message that carries the invoked-skills envelope: the user's
 * own message plus whatever follows the envelope, unless that is only an attached-context list.
 */
export function unwrapInvokedSkills(text: string): string {
  if (!text.startsWith(ENVELOPE_OPEN + "\n")) return text;
  const close = text.indexOf("\n" + ENVELOPE_CLOSE);
  if (close < 0) return text;
  let inner: unknown;
  try {
    inner = JSON.parse(text.slice(ENVELOPE_OPEN.length + 1, close));
  } catch {
    return text;
  }
  if (typeof inner !== "object" || inner === null || !("skills" in inner) || typeof (inner as { userMessage?: unknown }).userMessage !== "string") return text;
  const userMessage = (inner as unknown as { userMessage: string }).userMessage;
  const rest = text.slice(close + 1 + ENVELOPE_CLOSE.length);
  const trimmed = rest.replace(/^\n+/, "");
  if (trimmed === "") return userMessage;
  const contextList = trimmed.startsWith("Attached context:\n")
    ? trimmed.slice("Attached context:\n".length).split("\n").filter((line) => line !== "")
    : null;
  if (contextList && contextList.every((line) => CONTEXT_LINE.test(line))) return userMessage;
  return `${userMessage}\n\n${trimmed}`;
}
