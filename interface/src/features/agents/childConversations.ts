// Managed child conversations: a child sends its parent questions and updates
// (`message_parent`) and reads the guidance queued for it (`read_parent_messages`); the parent
// answers or gives more work (`send_agent_message`: a steer into the running turn, a follow-up
// turn on an idle child, or left for the child's own read) and signs finished work off
// (`accept_agent`, or the user's Accept in the panel). Every handler re-reads the child's link
// after each wait and stops when the child was accepted, removed or moved on meanwhile.
import type { ChildAgentRequest } from "./childAgentRequests";
import { NOT_DISPATCHED, NOT_SPAWNED_HERE, phaseOf, reviewTokenOf, type ChildAgents, type ChildLink, type ChildState } from "./childAgents";
import { addGuidance, addToParent, failGuidance, readGuidance, updateMessage, type MailboxMessage } from "./mailbox";

export const NOT_A_MANAGED_CHILD = "This conversation is not a Tavrin Zedi sub-agent with a parent.";
export const ALREADY_ACCEPTED =
  "This sub-agent's work was already accepted, and accepted sub-agents are closed to the parent. Spawn a new sub-agent for more work.";
export const ONE_SHOT_CHILD =
  "This sub-agent keeps the one-shot workflow: it does not receive parent messages. Collect its result, and spawn a new sub-agent for more work.";
export const ACCEPTED =
  "Accepted. This sub-agent is done and can no longer be re-prompted; spawn a new one for more work.";
export const STORED_FOR_PARENT =
  "Stored in your parent's mailbox. This is not an instant reply: keep working when you can, or end your turn with a clear statement of what you need.";
export const DELIVERY_IN_PROGRESS = "Delivery is in progress. Collect the child or check agent_status; do not resend.";
export const STEERED = "Accepted into the child's running turn.";
export const FOLLOW_UP_STARTED = "A follow-up turn started on the child's conversation. Collect it for the result.";
export const READ_BY_CHILD = "The child already read this message.";
export const NO_GUIDANCE = "No guidance from your parent is waiting.";
export const REVIEW_TOKEN_NEEDED = "Collect this sub-agent's finished result first; accept_agent needs the reviewToken from that result.";
export const REVIEW_TOKEN_OUTDATED =
  "This reviewToken is outdated: newer work intervened. Collect the child again and accept with the reviewToken from that result.";
export const NOT_SETTLED = "This sub-agent's work is still preparing, running or unconfirmed. Collect it when it has finished, then accept it.";
export const USER_ACCEPT_NOTE =
  "Sign off this sub-agent's work, cancel queued guidance and close unanswered questions. It may then be auto-archived.";
export const READ_WAIT_LIMIT_SECONDS = 30;
const ACCEPT_NOTE_CHARS = 400;

export const notDelivered = (detail: string) => `Not delivered yet. ${detail} Do not resend.`;

/** How a follow-up turn of a child went. */
export type FollowUpStart = { outcome: "started" } | { outcome: "uncertain"; error: string } | { outcome: "failed"; error: string };

export interface ConversationDeps {
  childState(childThreadId: string): ChildState;
  /** Gives the child a slot for a follow-up turn: its activation id; a refusal throws its sentence. */
  reactivate(sessionId: string, childThreadId: string): Promise<string>;
  finished(sessionId: string, childThreadId: string, activationId: string | null): Promise<unknown>;
  /** Starts a follow-up turn on the child's conversation. */
  continueChild(childThreadId: string, text: string): Promise<FollowUpStart>;
  /** Steers the text into the child's running turn; false when the turn did not take it. */
  steerChild(childThreadId: string, text: string): Promise<boolean>;
  audit(kind: string, payload: unknown, threadId: string | null): void;
  now(): number;
  changed(ms: number): Promise<void>;
}

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (failure: unknown) => (typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure));

export class ChildConversations {
  #children: ChildAgents;
  #deps: ConversationDeps;

  constructor(children: ChildAgents, deps: ConversationDeps) {
    this.#children = children;
    this.#deps = deps;
  }

  tools(): Record<string, (request: ChildAgentRequest, threadId: string) => Promise<unknown>> {
    return {
      message_parent: (request, threadId) => this.messageParent(request, threadId),
      read_parent_messages: (request, threadId) => this.readParentMessages(request, threadId),
      send_agent_message: (request, threadId) => this.sendAgentMessage(request, threadId),
      accept_agent: (request, threadId) => this.acceptAgent(request, threadId),
    };
  }

  /** The link of a managed child that may still talk to its parent. */
  #managed(threadId: string): ChildLink {
    const link = this.#children.links()[threadId];
    if (!link || link.signoff !== "required" || link.acceptedAt !== undefined) throw NOT_A_MANAGED_CHILD;
    return link;
  }

  /** The parent's own managed child, open for more work. */
  #ownManaged(args: Json, rootThreadId: string): ChildLink {
    const childId = typeof args.childId === "string" ? args.childId : "";
    const link = this.#children.links()[childId];
    if (!link || link.rootThreadId !== rootThreadId) throw NOT_SPAWNED_HERE;
    if (link.signoff !== "required") throw ONE_SHOT_CHILD;
    if (link.acceptedAt !== undefined) throw ALREADY_ACCEPTED;
    return link;
  }

  async messageParent(request: ChildAgentRequest, threadId: string): Promise<unknown> {
    const link = this.#managed(threadId);
    const args = isRecord(request.arguments) ? request.arguments : {};
    const added = addToParent(this.#children.mailbox(), threadId, link.rootThreadId, { kind: args.kind, message: args.message, clientRequestId: args.clientRequestId }, this.#deps.now());
    if ("error" in added) throw added.error;
    if (!added.repeated) this.#children.writeMailbox(added.store);
    return { status: "stored", messageId: added.message.id, kind: added.message.kind, note: STORED_FOR_PARENT };
  }

  async readParentMessages(request: ChildAgentRequest, threadId: string): Promise<unknown> {
    this.#managed(threadId);
    const args = isRecord(request.arguments) ? request.arguments : {};
    const asked = typeof args.waitSeconds === "number" && Number.isFinite(args.waitSeconds) ? args.waitSeconds : 0;
    const deadline = this.#deps.now() + Math.max(0, Math.min(READ_WAIT_LIMIT_SECONDS, asked)) * 1000;
    const replayed = args.replayKey !== undefined && args.replayKey !== null;
    for (;;) {
      this.#managed(threadId);
      const queued = this.#children.messagesOf(threadId).some((message) => message.direction === "toChild" && message.state === "queued");
      const left = deadline - this.#deps.now();
      if (queued || replayed || left <= 0) break;
      await this.#deps.changed(Math.min(left, 1000));
    }
    const read = readGuidance(this.#children.mailbox(), threadId, args.replayKey, this.#deps.now());
    if ("error" in read) throw read.error;
    if (!read.note) this.#children.writeMailbox(read.store);
    return {
      messages: read.messages.map((message) => ({ id: message.id, text: message.text, createdAt: message.createdAt, ...(message.replyTo ? { replyTo: message.replyTo } : {}) })),
      ...(read.note ? { note: read.note } : read.messages.length === 0 ? { note: NO_GUIDANCE } : {}),
    };
  }

  async sendAgentMessage(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const link = this.#ownManaged(isRecord(request.arguments) ? request.arguments : {}, rootThreadId);
    const args = isRecord(request.arguments) ? request.arguments : {};
    const added = addGuidance(this.#children.mailbox(), link.childThreadId, rootThreadId, { message: args.message, replyTo: args.replyTo, clientRequestId: args.clientRequestId }, this.#deps.now());
    if ("error" in added) throw added.error;
    if (added.repeated) return this.#deliveryAnswer(link.childThreadId, added.message);
    this.#children.writeMailbox(added.store);
    return this.#deliver(link.childThreadId, added.message.id);
  }

  /** What a message's delivery state tells the parent. */
  #deliveryAnswer(childThreadId: string, message: MailboxMessage): Json {
    const base = { childId: childThreadId, messageId: message.id, delivery: message.state, ...(message.via ? { via: message.via } : {}) };
    switch (message.state) {
      case "delivered":
        return { ...base, note: message.via === "steer" ? STEERED : message.via === "turn" ? FOLLOW_UP_STARTED : READ_BY_CHILD };
      case "delivering":
        return { ...base, note: DELIVERY_IN_PROGRESS };
      case "failed":
        return { ...base, note: message.uncertain ? DELIVERY_IN_PROGRESS : `Not delivered: ${message.reason ?? "the delivery failed."}`, ...(message.uncertain ? { uncertain: true } : {}) };
      case "cancelled":
        return { ...base, note: `Not delivered: ${message.reason ?? "it was cancelled."}` };
      default:
        return { ...base, note: notDelivered("The sub-agent gets it with read_parent_messages or when it is continued.") };
    }
  }

  #setMessage(childThreadId: string, id: string, change: (message: MailboxMessage) => MailboxMessage): MailboxMessage | null {
    const store = updateMessage(this.#children.mailbox(), childThreadId, id, change);
    this.#children.writeMailbox(store);
    return store[childThreadId]?.messages.find((message) => message.id === id) ?? null;
  }

  #message(childThreadId: string, id: string): MailboxMessage | null {
    return this.#children.messagesOf(childThreadId).find((message) => message.id === id) ?? null;
  }

  /** Delivers queued guidance: a steer while the child works, a follow-up turn when it is idle. */
  async #deliver(childThreadId: string, id: string): Promise<Json> {
    const deps = this.#deps;
    const link = this.#children.links()[childThreadId];
    const message = this.#message(childThreadId, id);
    if (!link || !message) throw NOT_SPAWNED_HERE;
    const state = deps.childState(childThreadId);
    if (link.finishedAt === undefined || state.working) {
      if (!state.working || link.activationPending) return this.#deliveryAnswer(childThreadId, message);
      this.#setMessage(childThreadId, id, (current) => ({ ...current, state: "delivering" }));
      const steered = await deps.steerChild(childThreadId, message.text).catch(() => false);
      const after = this.#setMessage(childThreadId, id, (current) =>
        current.state !== "delivering" ? current : steered ? { ...current, state: "delivered", via: "steer", settledAt: deps.now() } : { ...current, state: "queued" });
      if (!after) throw NOT_SPAWNED_HERE;
      return this.#deliveryAnswer(childThreadId, after);
    }
    // An idle child gets a follow-up turn on its own conversation.
    let activationId: string;
    try {
      activationId = await deps.reactivate(link.sessionId, childThreadId);
    } catch (failure) {
      return { ...this.#deliveryAnswer(childThreadId, message), note: notDelivered(text(failure)) };
    }
    const current = this.#children.links()[childThreadId];
    if (!current || current.acceptedAt !== undefined || current.finishedAt === undefined || this.#message(childThreadId, id)?.state !== "queued") {
      // Overtaken while the slot was given: the slot goes back unused.
      await deps.finished(link.sessionId, childThreadId, activationId).catch(() => undefined);
      const latest = this.#message(childThreadId, id);
      if (!latest) throw NOT_SPAWNED_HERE;
      return this.#deliveryAnswer(childThreadId, latest);
    }
    const before = { finishedAt: current.finishedAt, terminalStatus: current.terminalStatus };
    this.#children.updateLink(childThreadId, (entry) => {
      const { finishedAt: _open, terminalStatus: _again, ...rest } = entry;
      return {
        ...rest, activationId, activationPending: true, revisionBaseTurnId: deps.childState(childThreadId).lastTurnId ?? null, followUps: (entry.followUps ?? 0) + 1,
      };
    });
    this.#setMessage(childThreadId, id, (entry) => ({ ...entry, state: "delivering" }));
    deps.audit("childAgent.followUp", { childId: childThreadId, messageId: id }, current.rootThreadId);
    const started = await deps.continueChild(childThreadId, message.text).catch((failure): FollowUpStart => ({ outcome: "failed", error: text(failure) }));
    const now = deps.now();
    if (started.outcome === "started") {
      this.#children.updateLink(childThreadId, (entry) => ({ ...entry, activationPending: false }));
      const after = this.#setMessage(childThreadId, id, (entry) => ({ ...entry, state: "delivered", via: "turn", settledAt: now }));
      return this.#deliveryAnswer(childThreadId, after ?? message);
    }
    if (started.outcome === "uncertain") {
      // The turn may have started: the slot stays held and the message is never sent again by itself.
      this.#children.updateLink(childThreadId, (entry) => ({ ...entry, activationPending: false, uncertain: true }));
      const after = this.#setMessage(childThreadId, id, (entry) => failGuidance(entry, `The follow-up start could not be confirmed: ${started.error}`, now, true));
      return this.#deliveryAnswer(childThreadId, after ?? message);
    }
    // Nothing reached the child: its slot goes back and it is idle as before.
    await deps.finished(link.sessionId, childThreadId, activationId).catch(() => undefined);
    this.#children.updateLink(childThreadId, (entry) => {
      const { activationId: _gone, activationPending: _pending, revisionBaseTurnId: _base, ...rest } = entry;
      return { ...rest, ...before };
    });
    const reason = started.error.startsWith(NOT_DISPATCHED) ? started.error.slice(NOT_DISPATCHED.length).trim() : started.error;
    deps.audit("childAgent.followUpRetired", { childId: childThreadId, messageId: id, reason }, current.rootThreadId);
    const after = this.#setMessage(childThreadId, id, (entry) => failGuidance(entry, reason || "The follow-up could not start.", now));
    return this.#deliveryAnswer(childThreadId, after ?? message);
  }

  async acceptAgent(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const args = isRecord(request.arguments) ? request.arguments : {};
    const link = this.#ownManaged(args, rootThreadId);
    const phase = phaseOf(link, this.#deps.childState(link.childThreadId));
    if (link.activationPending || phase === "running" || phase === "unknown") throw NOT_SETTLED;
    if (link.collectedRevision === undefined) throw REVIEW_TOKEN_NEEDED;
    if (args.reviewToken !== reviewTokenOf(link) || link.collectedRevision !== (link.resultRevision ?? 0)) throw REVIEW_TOKEN_OUTDATED;
    const note = typeof args.note === "string" ? [...args.note.trim()].slice(0, ACCEPT_NOTE_CHARS).join("") : "";
    this.accept(link.childThreadId, "parent", note);
    return { childId: link.childThreadId, status: "accepted", note: ACCEPTED };
  }

  /**
   * Signs a managed child's work off: queued guidance is cancelled and open questions are
   * closed. The user's Accept needs no review token.
   */
  accept(childThreadId: string, by: "user" | "parent", note = ""): boolean {
    const link = this.#children.links()[childThreadId];
    if (!link || link.signoff !== "required" || link.acceptedAt !== undefined) return false;
    const phase = phaseOf(link, this.#deps.childState(childThreadId));
    if (link.activationPending || phase === "running" || phase === "unknown") return false;
    const now = this.#deps.now();
    this.#children.cancelGuidance(childThreadId, "The sub-agent's work was accepted.");
    const store = this.#children.mailbox();
    const mailbox = store[childThreadId];
    if (mailbox) {
      const messages = mailbox.messages.map((message) =>
        message.direction === "toParent" && (message.state === "unread" || (message.kind === "question" && message.answeredAt === undefined && message.closedAt === undefined))
          ? { ...message, state: "read" as const, ...(message.kind === "question" ? { closedAt: now } : {}) }
          : message);
      this.#children.writeMailbox({ ...store, [childThreadId]: { ...mailbox, messages } });
    }
    this.#children.updateLink(childThreadId, (current) => ({ ...current, acceptedAt: now, acceptedBy: by, ...(note ? { acceptNote: note } : {}) }));
    this.#deps.audit("childAgent.accepted", { childId: childThreadId, by, ...(note ? { note } : {}) }, link.rootThreadId);
    return true;
  }
}

/** The badges of a child in the panel: open questions, unread updates, guidance on its way or failed. */
export function mailboxBadges(messages: readonly MailboxMessage[]): string[] {
  const badges: string[] = [];
  const questions = messages.filter((message) => message.direction === "toParent" && message.kind === "question" && message.answeredAt === undefined && message.closedAt === undefined).length;
  if (questions === 1) badges.push("Question");
  else if (questions > 1) badges.push(`${questions} questions`);
  if (messages.some((message) => message.direction === "toChild" && message.state === "queued")) badges.push("queued");
  if (messages.some((message) => message.direction === "toChild" && message.state === "delivering")) badges.push("delivering");
  if (messages.some((message) => message.direction === "toParent" && message.kind === "update" && message.state === "unread")) badges.push("unread update");
  if (messages.some((message) => message.direction === "toChild" && message.state === "failed")) badges.push("delivery issue");
  return badges;
}
