// The parent's crew at work: `spawn_tavrin_agent` starts a child conversation with the chosen
// destination, and `agent_status`, `collect_agent` and `cancel_agent` read and stop the
// children a parent thread spawned. Each child is kept as a link from its thread to its parent.
import type { ChildAgentTarget } from "../settings/model";
import { pageMessages, statusPage, type ChildPhase } from "./agentStatus";
import type { ChildAgentRequest } from "./childAgentRequests";
import { isSettled, type MailboxMessage, type MailboxStore } from "./mailbox";

/** "zelk.childAgentLinks": a child thread and the parent it works for. */
export interface ChildLink {
  childThreadId: string;
  rootThreadId: string;
  sessionId: string;
  /** The spawn request, until the spawn was answered. */
  spawnRequestId?: string;
  targetId: string;
  provider: string;
  model: string;
  reasoningEffort: string;
  title: string;
  createdAt: number;
  executionPath: string;
  executionProjectId: string | null;
  finishedAt?: number;
  terminalStatus?: "completed" | "cancelled" | "failed";
  stopOrigin?: "user" | "parent";
  /** The start was not confirmed: the child may still be working. */
  uncertain?: boolean;
  /** The bridge session of the child's own conversation. */
  languageSessionId?: string;
  /** "required": a managed conversation whose work the parent or the user signs off. */
  signoff?: "required";
  acceptedAt?: number;
  acceptedBy?: "user" | "parent";
  acceptNote?: string;
  /** Follow-up turns the parent gave the child. */
  followUps?: number;
  /** The follow-up turn holding the child's slot now. */
  activationId?: string;
  /** The follow-up is starting: its turn is not confirmed yet. */
  activationPending?: boolean;
  /** The child's last finished turn when the follow-up began; its end is a later one. */
  revisionBaseTurnId?: string | null;
  /** Counts the child's finished turns; a review token names one. */
  resultRevision?: number;
  /** The revision the parent last collected. */
  collectedRevision?: number;
}

export type ChildLinks = Record<string, ChildLink>;

/** The crew a parent's registration offers this turn. */
export interface CapturedCrew {
  targets: ChildAgentTarget[];
  maxConcurrent: number;
  /** Children are managed conversations: they message the parent and need its sign-off. */
  collaborationV2?: boolean;
}

/** Where and how the parent works, which its children inherit. */
export interface ParentScope {
  cwd: string;
  projectId: string | null;
  projectPath: string | null;
  permission: string;
}

/** How a child's start went. */
export type ChildStart =
  | { outcome: "started"; threadId: string }
  | { outcome: "uncertain"; threadId: string; error: string }
  | { outcome: "failed"; threadId: string | null; error: string };

export interface ChildStartRequest {
  rootThreadId: string;
  target: ChildAgentTarget;
  prompt: string;
  title: string;
  reasoningEffort: string;
  scope: ParentScope;
  /** A managed conversation: the child may message its parent and is told so. */
  managed: boolean;
  /** Called with the child's thread once it exists, before its first provider turn; a throw refuses the start. */
  dispatching(threadId: string): Promise<void>;
}

export interface ChildState {
  /** The child's turn is still running. */
  working: boolean;
  /** The last turn's end, when it ended. */
  ended: "completed" | "failed" | "cancelled" | null;
  /** The child's final text of its last turn. */
  result: string | null;
  /** The child's last finished turn. */
  lastTurnId?: string | null;
}

export interface ChildAgentDeps {
  readLinks(): ChildLinks;
  writeLinks(links: ChildLinks): void;
  /** The crew the parent's current registration offers, or null when sub-agents are off for it. */
  crewOf(rootThreadId: string): CapturedCrew | null;
  /** The registration of the parent's session, for the claim. */
  registrationOf(sessionId: string): string | null;
  notReady(target: ChildAgentTarget): string | null;
  scopeOf(rootThreadId: string): ParentScope | null;
  /** The user stopped the parent's run. */
  parentStopped(rootThreadId: string): boolean;
  startChild(request: ChildStartRequest): Promise<ChildStart>;
  claim(sessionId: string, registrationId: string, requestId: string, childThreadId: string): Promise<unknown>;
  finished(sessionId: string, childThreadId: string, activationId: string | null): Promise<unknown>;
  removeThread(threadId: string): Promise<void>;
  childState(childThreadId: string): ChildState;
  stopChild(childThreadId: string): Promise<void>;
  audit(kind: string, payload: unknown, threadId: string | null): void;
  now(): number;
  /** Waits until something about the children may have changed, or `ms` passed. */
  changed(ms: number): Promise<void>;
  /** "zelk.childAgentMailbox". */
  readMailbox?(): MailboxStore;
  writeMailbox?(store: MailboxStore): void;
}

export const NOT_DISPATCHED = "TAVRIN_NOT_DISPATCHED:";
export const CHILD_CANNOT_SPAWN = "A sub-agent cannot start further sub-agents.";
export const SPAWN_NOT_ALLOWED = "This thread is not allowed to start sub-agents.";
export const PARENT_STOPPED = "The user stopped this run, so no sub-agent was started.";
export const PROMPT_REQUIRED = "`prompt` is required.";
export const FOLDER_UNKNOWN = "Tavrin Zedi no longer knows which project folder this thread belongs to.";
export const NOT_SPAWNED_HERE = "That sub-agent was not spawned from this thread.";
export const STILL_WORKING = "Still working. Call collect_agent again to keep waiting.";
export const NO_FINAL_TEXT = "No final text was returned. Inspect the sub-agent task for tool activity or errors.";
export const ALREADY_FINISHED = "That sub-agent had already finished.";
export const START_UNCONFIRMED =
  "The provider did not confirm startup. The owned child may still be working and remains visible with its slot reserved. Collect it or Stop it; do not spawn a duplicate based on this uncertainty.";
export const COLLECT_LIMIT_SECONDS = 45;
export const AWAITING_REVIEW_NOTE =
  "This turn is finished and awaiting your review. Accept it with accept_agent when satisfied, or continue the same child with send_agent_message.";

export const notApproved = (target: string) => `\`${target}\` is not an approved destination for this thread.`;
export const notReadyDestination = (target: string, reason: string) => `\`${target}\` is not ready: ${reason}`;
export const atLimit = (count: number) => `This thread already has ${count} sub-agent${count === 1 ? "" : "s"} running, which is its configured maximum.`;

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

export function phaseOf(link: ChildLink, state: ChildState): ChildPhase {
  if (link.acceptedAt !== undefined) return "accepted";
  if (link.uncertain && !link.finishedAt) return "unknown";
  if (state.working || !link.finishedAt) return "running";
  if (link.terminalStatus === "failed" || link.terminalStatus === "cancelled") return link.terminalStatus;
  return link.signoff === "required" ? "awaiting_review" : "completed";
}

/** The token a collected result of a managed child carries; accepting needs the latest. */
export const reviewTokenOf = (link: ChildLink) => `review-${link.resultRevision ?? 0}`;

/** Unread messages to the parent and questions still unanswered. */
const needsParent = (message: MailboxMessage) =>
  message.direction === "toParent" && (message.state === "unread" || (message.kind === "question" && message.answeredAt === undefined && message.closedAt === undefined));

/** A message as the parent's tools show it. */
export const shownMessage = (message: MailboxMessage) => ({
  id: message.id, kind: message.kind, text: message.text, createdAt: message.createdAt,
  ...(message.textTruncated ? { textTruncated: true } : {}), ...(message.replyTo ? { replyTo: message.replyTo } : {}),
  ...(message.direction === "toChild" ? { state: message.state, ...(message.via ? { via: message.via } : {}), ...(message.reason ? { reason: message.reason } : {}) } : {}),
});

export class ChildAgents {
  #deps: ChildAgentDeps;

  constructor(deps: ChildAgentDeps) {
    this.#deps = deps;
  }

  links(): ChildLinks {
    return this.#deps.readLinks();
  }

  /** The children of a parent thread, oldest first. */
  childrenOf(rootThreadId: string): ChildLink[] {
    return Object.values(this.links()).filter((link) => link.rootThreadId === rootThreadId).sort((a, b) => a.createdAt - b.createdAt);
  }

  isChild(threadId: string): boolean {
    return this.links()[threadId] !== undefined;
  }

  /** The ids the sidebar shows under "Sub-agents". */
  childIds(): Set<string> {
    return new Set(Object.keys(this.links()));
  }

  /** Changes one link (null removes it). */
  updateLink(childThreadId: string, change: (link: ChildLink) => ChildLink | null): void {
    const links = this.links();
    const link = links[childThreadId];
    if (!link) return;
    const next = { ...links };
    const changed = change(link);
    if (changed) next[childThreadId] = changed;
    else delete next[childThreadId];
    this.#deps.writeLinks(next);
  }

  /** The children of a parent that still hold a slot. */
  #running(rootThreadId: string): ChildLink[] {
    return this.childrenOf(rootThreadId).filter((link) => link.finishedAt === undefined);
  }

  /** The tools this class answers, by name. */
  tools(): Record<string, (request: ChildAgentRequest, rootThreadId: string) => Promise<unknown>> {
    return {
      spawn_tavrin_agent: (request, root) => this.spawn(request, root),
      agent_status: (request, root) => this.status(request, root),
      collect_agent: (request, root) => this.collect(request, root),
      cancel_agent: (request, root) => this.cancel(request, root),
    };
  }

  async spawn(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const deps = this.#deps;
    const args = isRecord(request.arguments) ? request.arguments : {};
    if (this.isChild(rootThreadId)) throw CHILD_CANNOT_SPAWN;
    const crew = deps.crewOf(rootThreadId);
    if (!crew || crew.targets.length === 0) throw SPAWN_NOT_ALLOWED;
    if (deps.parentStopped(rootThreadId)) throw PARENT_STOPPED;
    const targetId = typeof args.target === "string" ? args.target : "";
    const target = crew.targets.find((entry) => entry.id === targetId && entry.enabled);
    if (!target) throw notApproved(targetId);
    const reason = deps.notReady(target);
    if (reason) throw notReadyDestination(target.id, reason);
    const prompt = typeof args.prompt === "string" ? args.prompt.trim() : "";
    if (prompt === "") throw PROMPT_REQUIRED;
    const running = this.#running(rootThreadId).length;
    if (running >= crew.maxConcurrent) throw atLimit(crew.maxConcurrent);
    const scope = deps.scopeOf(rootThreadId);
    if (!scope) throw FOLDER_UNKNOWN;
    const title = typeof args.title === "string" && args.title.trim() !== "" ? args.title.trim().slice(0, 200) : Array.from(prompt).slice(0, 80).join("");
    const effort = target.reasoningMode === "fixed" ? target.reasoningEffort
      : target.reasoningMode === "agent" && typeof args.reasoningEffort === "string" ? args.reasoningEffort : "medium";
    const registrationId = deps.registrationOf(request.sessionId);
    if (!registrationId) throw "This request belongs to a retired project bridge registration.";

    const managed = crew.collaborationV2 === true;
    let linked: string | null = null;
    const started = await deps.startChild({
      rootThreadId, target, prompt, title, reasoningEffort: effort, scope, managed,
      dispatching: async (threadId) => {
        const links = this.links();
        deps.writeLinks({
          ...links,
          [threadId]: {
            childThreadId: threadId, rootThreadId, sessionId: request.sessionId, spawnRequestId: request.requestId, targetId: target.id,
            provider: target.provider, model: target.model, reasoningEffort: effort, title, createdAt: deps.now(),
            executionPath: scope.cwd, executionProjectId: scope.projectId, ...(managed ? { signoff: "required" as const } : {}),
          },
        });
        linked = threadId;
        // The claim binds the spawn's slot to this child; a retired spawn never gets a turn.
        try {
          await deps.claim(request.sessionId, registrationId, request.requestId, threadId);
        } catch (failure) {
          throw `${NOT_DISPATCHED} ${typeof failure === "string" ? failure : String(failure)}`;
        }
      },
    });
    if (started.outcome === "failed") {
      // Nothing ran: the slot goes back and the unused child thread with it.
      const child = started.threadId ?? linked;
      if (child) {
        await deps.finished(request.sessionId, child, null).catch(() => undefined);
        this.updateLink(child, () => null);
        await deps.removeThread(child).catch(() => undefined);
      }
      throw started.error.startsWith(NOT_DISPATCHED) ? started.error.slice(NOT_DISPATCHED.length).trim() : started.error;
    }
    this.updateLink(started.threadId, (link) => {
      const { spawnRequestId: _answered, ...rest } = link;
      return started.outcome === "uncertain" ? { ...rest, uncertain: true } : rest;
    });
    deps.audit("childAgent.spawned", { childId: started.threadId, target: target.id, provider: target.provider, model: target.model }, rootThreadId);
    return {
      childId: started.threadId, target: target.id, provider: target.provider, model: target.model, reasoningEffort: effort,
      status: started.outcome === "uncertain" ? "unknown" : "running",
      ...(started.outcome === "uncertain" ? { note: START_UNCONFIRMED } : {}),
    };
  }

  /**
   * Children whose turn ended without the end being reported (a child stopped while its start
   * was still on its way ends with the start): each frees its slot once.
   */
  sweep(): void {
    for (const link of Object.values(this.links())) {
      if (link.finishedAt !== undefined) continue;
      if (link.activationPending) continue;
      const ended = this.#deps.childState(link.childThreadId);
      // A follow-up ends with a turn after the one it began from.
      const sameTurn = link.revisionBaseTurnId !== undefined && (ended.lastTurnId ?? null) === link.revisionBaseTurnId;
      if (!ended.working && ended.ended !== null && !sameTurn) void this.childTurnEnded(link.childThreadId, ended.ended);
    }
  }

  /** A child's turn ended: its slot is free and its result can be collected. */
  async childTurnEnded(childThreadId: string, status: "completed" | "failed" | "cancelled"): Promise<void> {
    const link = this.links()[childThreadId];
    if (!link || link.finishedAt !== undefined) return;
    this.updateLink(childThreadId, (current) => {
      const { activationId: _ended, activationPending: _started, revisionBaseTurnId: _base, ...rest } = current;
      return { ...rest, finishedAt: this.#deps.now(), terminalStatus: status, uncertain: false, resultRevision: (current.resultRevision ?? 0) + 1 };
    });
    await this.#deps.finished(link.sessionId, childThreadId, link.activationId ?? null).catch(() => undefined);
  }

  #ownChild(args: Json, rootThreadId: string): ChildLink {
    const childId = typeof args.childId === "string" ? args.childId : "";
    const link = this.links()[childId];
    if (!link || link.rootThreadId !== rootThreadId) throw NOT_SPAWNED_HERE;
    return link;
  }

  #report(link: ChildLink, messages: MailboxMessage[] = []): Json {
    const state = this.#deps.childState(link.childThreadId);
    const phase = phaseOf(link, state);
    const settled = phase !== "running" && phase !== "unknown";
    return {
      childId: link.childThreadId, title: link.title, target: link.targetId, provider: link.provider, model: link.model, status: phase,
      ...(settled ? { result: state.result && state.result.trim() !== "" ? state.result : NO_FINAL_TEXT } : {}),
      ...(messages.length > 0 ? { messages: messages.map(shownMessage) } : {}),
    };
  }

  mailbox(): MailboxStore {
    return this.#deps.readMailbox?.() ?? {};
  }

  /** The messages of one child. */
  messagesOf(childThreadId: string): MailboxMessage[] {
    return this.mailbox()[childThreadId]?.messages ?? [];
  }

  writeMailbox(store: MailboxStore): void {
    this.#deps.writeMailbox?.(store);
  }

  /** Marks the child's messages with these ids read by the parent. */
  #markRead(childThreadId: string, ids: ReadonlySet<string>): void {
    if (ids.size === 0) return;
    const store = this.mailbox();
    const mailbox = store[childThreadId];
    if (!mailbox) return;
    const messages = mailbox.messages.map((message) => (ids.has(message.id) && message.state === "unread" ? { ...message, state: "read" as const } : message));
    this.writeMailbox({ ...store, [childThreadId]: { ...mailbox, messages } });
  }

  /** One child as a single-child status or collect shows it: its unread messages and open questions, read now. */
  #fullReport(link: ChildLink): Json {
    const shown = this.messagesOf(link.childThreadId).filter(needsParent);
    this.#markRead(link.childThreadId, new Set(shown.map((message) => message.id)));
    const report = this.#report(link, shown);
    const guidance = this.messagesOf(link.childThreadId).filter((message) => message.direction === "toChild" && !isSettled(message));
    if (guidance.length > 0) report.undeliveredGuidance = guidance.map(shownMessage);
    return report;
  }

  /** Whether the child sent something the parent has not read. */
  #hasUnread(childThreadId: string): boolean {
    return this.messagesOf(childThreadId).some((message) => message.direction === "toParent" && message.state === "unread");
  }

  async status(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const args = isRecord(request.arguments) ? request.arguments : {};
    if (args.childId !== undefined) return this.#fullReport(this.#ownChild(args, rootThreadId));
    const children = this.childrenOf(rootThreadId).map((link) => ({
      link, childId: link.childThreadId, createdAt: link.createdAt,
      needsAttention: this.messagesOf(link.childThreadId).some(needsParent), phase: phaseOf(link, this.#deps.childState(link.childThreadId)),
    }));
    const page = statusPage(children, args.cursor);
    if ("error" in page) throw page.error;
    const shown = pageMessages(page.children.map((entry) => entry.childId), (childId) => this.messagesOf(childId));
    for (const [childId, messages] of shown) this.#markRead(childId, new Set(messages.map((message) => message.id)));
    return {
      children: page.children.map((entry) => this.#report(entry.link, shown.get(entry.childId) ?? [])),
      omittedChildren: page.omittedChildren, omittedByPhase: page.omittedByPhase, nextCursor: page.nextCursor, notes: page.notes,
    };
  }

  async collect(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const args = isRecord(request.arguments) ? request.arguments : {};
    const link = this.#ownChild(args, rootThreadId);
    const asked = typeof args.timeoutSeconds === "number" && Number.isFinite(args.timeoutSeconds) ? args.timeoutSeconds : COLLECT_LIMIT_SECONDS;
    const deadline = this.#deps.now() + Math.max(0, Math.min(COLLECT_LIMIT_SECONDS, asked)) * 1000;
    for (;;) {
      const current = this.links()[link.childThreadId];
      if (!current || current.rootThreadId !== rootThreadId) throw NOT_SPAWNED_HERE;
      const phase = phaseOf(current, this.#deps.childState(current.childThreadId));
      const settled = phase !== "running" && phase !== "unknown";
      const left = deadline - this.#deps.now();
      // A question or an update from the child ends the wait early.
      if (settled || left <= 0 || this.#hasUnread(current.childThreadId)) return this.#collected(current, rootThreadId, settled ? null : STILL_WORKING);
      await this.#deps.changed(Math.min(left, 1000));
    }
  }

  /** A collect's answer: the child's report, its siblings' open questions and, for settled managed work, the review token. */
  #collected(link: ChildLink, rootThreadId: string, note: string | null): Json {
    const report = this.#fullReport(link);
    const siblings = this.childrenOf(rootThreadId)
      .filter((other) => other.childThreadId !== link.childThreadId)
      .flatMap((other) => this.messagesOf(other.childThreadId)
        .filter((message) => message.direction === "toParent" && message.kind === "question" && message.answeredAt === undefined && message.closedAt === undefined)
        .map((message) => ({ childId: other.childThreadId, title: other.title, messageId: message.id, text: message.text })));
    if (siblings.length > 0) report.siblingQuestions = siblings;
    const reviewable = link.signoff === "required" && link.acceptedAt === undefined && report.status !== "running" && report.status !== "unknown";
    if (reviewable) {
      this.updateLink(link.childThreadId, (current) => ({ ...current, collectedRevision: current.resultRevision ?? 0 }));
      report.reviewToken = reviewTokenOf(link);
      report.note = AWAITING_REVIEW_NOTE;
    } else if (note) report.note = note;
    return report;
  }

  async cancel(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const args = isRecord(request.arguments) ? request.arguments : {};
    const link = this.#ownChild(args, rootThreadId);
    if (link.finishedAt !== undefined) {
      const cancelled = this.cancelGuidance(link.childThreadId, "The parent cancelled this sub-agent.");
      return { childId: link.childThreadId, status: link.terminalStatus ?? "completed", note: ALREADY_FINISHED, cancelledMessages: cancelled };
    }
    await this.#deps.stopChild(link.childThreadId);
    this.updateLink(link.childThreadId, (current) => ({ ...current, stopOrigin: "parent" }));
    const cancelled = this.cancelGuidance(link.childThreadId, "The parent cancelled this sub-agent.");
    this.#deps.audit("childAgent.stopped", { childId: link.childThreadId, origin: "parent", reason: typeof args.reason === "string" ? args.reason : "" }, rootThreadId);
    return { childId: link.childThreadId, status: "cancelled", ...(cancelled > 0 ? { cancelledMessages: cancelled } : {}) };
  }

  /** Cancels the child's guidance still queued; answers how many. */
  cancelGuidance(childThreadId: string, reason: string): number {
    const store = this.mailbox();
    const mailbox = store[childThreadId];
    if (!mailbox) return 0;
    let count = 0;
    const now = this.#deps.now();
    const messages = mailbox.messages.map((message) => {
      if (message.direction !== "toChild" || message.state !== "queued") return message;
      count += 1;
      return { ...message, state: "cancelled" as const, reason, settledAt: now };
    });
    if (count > 0) this.writeMailbox({ ...store, [childThreadId]: { ...mailbox, messages } });
    return count;
  }

  /**
   * The user stopped the parent: every child still at work is stopped too. Answers the
   * sentence of each child that could not be stopped.
   */
  async stopChildrenOf(rootThreadId: string): Promise<string[]> {
    const failures: string[] = [];
    for (const link of this.#running(rootThreadId)) {
      try {
        await this.#deps.stopChild(link.childThreadId);
        this.updateLink(link.childThreadId, (current) => ({ ...current, stopOrigin: "user" }));
      } catch (failure) {
        failures.push(`Could not stop ${link.title}: ${typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure)}`);
      }
    }
    return failures;
  }

  /**
   * The core's answer to the recovery: a retired spawn's child never gets a turn, so it ends
   * as failed; a spawn its child had claimed keeps the child as it is.
   */
  settleRecovered(report: { retired?: unknown[]; preserved?: unknown[] }): void {
    const retired = new Set((report.retired ?? []).flatMap((entry) => (isRecord(entry) && typeof entry.requestId === "string" ? [entry.requestId] : [])));
    for (const link of Object.values(this.links())) {
      if (link.spawnRequestId === undefined) continue;
      const spawned = link.spawnRequestId;
      this.updateLink(link.childThreadId, (current) => {
        const { spawnRequestId: _settled, ...rest } = current;
        return retired.has(spawned) ? { ...rest, finishedAt: this.#deps.now(), terminalStatus: "failed" } : rest;
      });
    }
  }

  /**
   * After a reload no follow-up start is on its way any more: one caught starting may or may
   * not have reached its child, so it counts as unconfirmed (its slot stays held) until the
   * child's conversation shows its end.
   */
  recoverActivations(): void {
    for (const link of Object.values(this.links())) {
      if (link.activationPending) this.updateLink(link.childThreadId, (current) => ({ ...current, activationPending: false, uncertain: true }));
    }
  }

  /** After a reload: the spawns whose answer the page never gave, for the core to retire. */
  unclaimedSpawns(): Array<{ requestId: string; sessionId: string; childThreadId: string }> {
    return Object.values(this.links())
      .filter((link) => link.spawnRequestId !== undefined)
      .map((link) => ({ requestId: link.spawnRequestId!, sessionId: link.sessionId, childThreadId: link.childThreadId }));
  }
}
