// The mailbox between a parent agent and each of its children: questions and updates the
// child sends up, guidance the parent sends down, with the limits that keep one busy child
// from filling the store. Plain functions over the stored record; the caller saves it.

export type MessageState = "unread" | "read" | "queued" | "delivering" | "delivered" | "failed" | "cancelled";

export interface MailboxMessage {
  id: string;
  direction: "toParent" | "toChild";
  kind: "question" | "update" | "guidance";
  state: MessageState;
  text: string;
  textTruncated?: boolean;
  createdAt: number;
  settledAt?: number;
  answeredAt?: number;
  closedAt?: number;
  via?: "steer" | "turn" | "read";
  reason?: string;
  uncertain?: boolean;
  replyTo?: string;
  clientRequestId?: string;
  readKey?: string;
}

export interface ChildMailbox {
  rootThreadId: string;
  nextSeq: number;
  dropped: number;
  messages: MailboxMessage[];
  /** Replay keys of reads that found no guidance, newest last. */
  emptyReads?: string[];
}

/** "zelk.childAgentMailbox": child thread id to its mailbox. */
export type MailboxStore = Record<string, ChildMailbox>;

export const MAX_MESSAGE_CHARS = 4000;
export const MAX_MESSAGES_PER_CHILD = 50;
export const MAX_CHILD_BYTES = 1024 * 1024;
export const MAX_ANSWER_CHILD_BYTES = 2 * 1024 * 1024;
export const MAX_STORE_BYTES = 2 * 1024 * 1024;
export const MAX_UNREAD_TO_PARENT = 20;
export const MAX_OPEN_TO_PARENT = 20;
export const MAX_UNDELIVERED_GUIDANCE = 8;
const MAX_SEQ = 9_999_999_999;
const REASON_CHARS = 300;
const EMPTY_READ_KEYS = 20;

export const MAILBOX_FULL =
  "The conversation mailbox is full. Read updates, answer open questions, explicitly accept finished work, or delete old conversations before sending more; this message was not saved.";
export const EMPTY_MESSAGE = "The message cannot be empty.";
export const KEY_REUSED = "This clientRequestId already identifies a different message. Use a new key for new work; this message was not saved.";
export const INVALID_KEY = "`clientRequestId` must be 1 to 80 letters, digits, \"_\", \".\", \":\" or \"-\".";
export const INTERRUPTED_BY_RELOAD =
  "Delivery was interrupted by an app reload; it may or may not have reached the sub-agent. Resend it if it is still needed.";
export const HELD_BEHIND_UNCERTAIN =
  "Not sent automatically because earlier guidance may not have been delivered. Check the child's state and resend this if it is still needed.";
export const REPLAYED_READ =
  "These messages were already delivered to you by an earlier read with this replayKey; they are repeated because that response may have been lost.";
export const REPLAYED_EMPTY_READ = "This pull previously returned no guidance. Use a fresh replayKey to read new messages.";

export const tooLong = (length: number) =>
  `The message is too long (${length} characters); the limit is ${MAX_MESSAGE_CHARS}. Summarize, or point at files in the workspace.`;
export const tooManyUnread = (count: number) =>
  `Your parent has ${count} unread messages from you. Wait for it to read them, or finish your turn with a summary.`;
export const tooManyOpen = (count: number) =>
  `Your parent has ${count} unread updates or unanswered questions from you. Wait for answers before sending more; this message was not saved.`;
export const tooManyUndelivered = (count: number) =>
  `This sub-agent already has ${count} undelivered messages. Wait for them to be delivered before sending more.`;
export const notFromChild = (id: string) => `\`${id}\` is not a message this sub-agent sent you.`;

const KEY_PATTERN = /^[A-Za-z0-9_.:-]{1,80}$/;
const encoder = new TextEncoder();
const bytesOf = (value: unknown) => encoder.encode(JSON.stringify(value)).length;
const charCount = (text: string) => [...text].length;

export type MailboxResult = { store: MailboxStore; message: MailboxMessage; repeated: boolean } | { error: string };

/** Whether a message still asks something of its reader. */
export const isSettled = (message: MailboxMessage) =>
  message.direction === "toParent"
    ? message.state === "read" && (message.kind === "update" || message.answeredAt !== undefined || message.closedAt !== undefined)
    : message.state === "delivered" || message.state === "failed" || message.state === "cancelled";

const isOpenToParent = (message: MailboxMessage) =>
  message.direction === "toParent" &&
  (message.state === "unread" || (message.kind === "question" && message.answeredAt === undefined && message.closedAt === undefined));

const isUndelivered = (message: MailboxMessage) => message.direction === "toChild" && (message.state === "queued" || message.state === "delivering");

function emptyMailbox(rootThreadId: string): ChildMailbox {
  return { rootThreadId, nextSeq: 1, dropped: 0, messages: [] };
}

interface Draft {
  direction: MailboxMessage["direction"];
  kind: MailboxMessage["kind"];
  text: unknown;
  clientRequestId?: unknown;
  replyTo?: string;
}

function checkText(text: unknown): string | { error: string } {
  const value = typeof text === "string" ? text : "";
  if (value.trim() === "") return { error: EMPTY_MESSAGE };
  const length = charCount(value);
  if (length > MAX_MESSAGE_CHARS) return { error: tooLong(length) };
  return value;
}

function add(store: MailboxStore, childId: string, rootThreadId: string, draft: Draft, now: number): MailboxResult {
  const text = checkText(draft.text);
  if (typeof text !== "string") return text;
  if (draft.clientRequestId !== undefined && (typeof draft.clientRequestId !== "string" || !KEY_PATTERN.test(draft.clientRequestId))) {
    return { error: INVALID_KEY };
  }
  const key = draft.clientRequestId as string | undefined;
  const mailbox = store[childId] ?? emptyMailbox(rootThreadId);
  const same = (message: MailboxMessage) =>
    message.direction === draft.direction && message.kind === draft.kind && message.text === text && message.replyTo === draft.replyTo;
  if (key !== undefined) {
    const earlier = mailbox.messages.find((message) => message.direction === draft.direction && message.clientRequestId === key);
    if (earlier) return same(earlier) ? { store, message: earlier, repeated: true } : { error: KEY_REUSED };
  }
  const duplicate = mailbox.messages.find((message) => same(message) && !isSettled(message));
  if (duplicate) return { store, message: duplicate, repeated: true };

  if (draft.direction === "toParent") {
    const unread = mailbox.messages.filter((message) => message.direction === "toParent" && message.state === "unread").length;
    if (unread >= MAX_UNREAD_TO_PARENT) return { error: tooManyUnread(unread) };
    const open = mailbox.messages.filter(isOpenToParent).length;
    if (open >= MAX_OPEN_TO_PARENT) return { error: tooManyOpen(open) };
  } else {
    const undelivered = mailbox.messages.filter(isUndelivered).length;
    if (undelivered >= MAX_UNDELIVERED_GUIDANCE) return { error: tooManyUndelivered(undelivered) };
  }
  if (mailbox.nextSeq > MAX_SEQ) return { error: MAILBOX_FULL };
  const message: MailboxMessage = {
    id: `m${mailbox.nextSeq}`,
    direction: draft.direction,
    kind: draft.kind,
    state: draft.direction === "toParent" ? "unread" : "queued",
    text,
    createdAt: now,
    ...(draft.replyTo !== undefined ? { replyTo: draft.replyTo } : {}),
    ...(key !== undefined ? { clientRequestId: key } : {}),
  };
  const next: ChildMailbox = { ...mailbox, nextSeq: mailbox.nextSeq + 1, messages: [...mailbox.messages, message] };
  const limit = draft.replyTo !== undefined ? MAX_ANSWER_CHILD_BYTES : MAX_CHILD_BYTES;
  if (next.messages.length > MAX_MESSAGES_PER_CHILD || bytesOf(next) > limit) return { error: MAILBOX_FULL };
  return { store: trimStore({ ...store, [childId]: next }), message, repeated: false };
}

/** A child's question or update for its parent. */
export function addToParent(
  store: MailboxStore, childId: string, rootThreadId: string,
  args: { kind: unknown; message: unknown; clientRequestId?: unknown }, now: number,
): MailboxResult {
  const kind = args.kind === "question" ? "question" : "update";
  return add(store, childId, rootThreadId, { direction: "toParent", kind, text: args.message, clientRequestId: args.clientRequestId }, now);
}

/** The parent's guidance for a child, optionally answering one of the child's messages. */
export function addGuidance(
  store: MailboxStore, childId: string, rootThreadId: string,
  args: { message: unknown; replyTo?: unknown; clientRequestId?: unknown }, now: number,
): MailboxResult {
  let replyTo: string | undefined;
  if (args.replyTo !== undefined && args.replyTo !== null) {
    replyTo = String(args.replyTo);
    const sent = store[childId]?.messages.some((message) => message.id === replyTo && message.direction === "toParent");
    if (!sent) return { error: notFromChild(replyTo) };
  }
  const added = add(store, childId, rootThreadId, { direction: "toChild", kind: "guidance", text: args.message, clientRequestId: args.clientRequestId, replyTo }, now);
  if ("error" in added || added.repeated || replyTo === undefined) return added;
  // Answering a question marks it answered.
  const mailbox = added.store[childId];
  const messages = mailbox.messages.map((message) =>
    message.id === replyTo && message.kind === "question" && message.answeredAt === undefined ? { ...message, state: "read" as const, answeredAt: now } : message);
  return { ...added, store: { ...added.store, [childId]: { ...mailbox, messages } } };
}

/** Changes one message of a child. */
export function updateMessage(store: MailboxStore, childId: string, id: string, change: (message: MailboxMessage) => MailboxMessage): MailboxStore {
  const mailbox = store[childId];
  if (!mailbox) return store;
  return { ...store, [childId]: { ...mailbox, messages: mailbox.messages.map((message) => (message.id === id ? change(message) : message)) } };
}

/** Marks guidance failed, with its reason cut to length. */
export function failGuidance(message: MailboxMessage, reason: string, now: number, uncertain = false): MailboxMessage {
  return { ...message, state: "failed", reason: [...reason].slice(0, REASON_CHARS).join(""), settledAt: now, ...(uncertain ? { uncertain: true } : {}) };
}

/**
 * After a reload nothing is being delivered any more: guidance caught "delivering" may or may
 * not have arrived, so it fails as uncertain, and guidance queued behind it is held back
 * rather than sent after a message the child may never have seen.
 */
export function recoverAfterReload(store: MailboxStore, now: number): MailboxStore {
  const next: MailboxStore = {};
  for (const [childId, mailbox] of Object.entries(store)) {
    let interrupted = false;
    const messages = mailbox.messages.map((message) => {
      if (message.direction !== "toChild") return message;
      if (message.state === "delivering") {
        interrupted = true;
        return failGuidance(message, INTERRUPTED_BY_RELOAD, now, true);
      }
      if (message.state === "queued" && interrupted) return failGuidance(message, HELD_BEHIND_UNCERTAIN, now);
      return message;
    });
    next[childId] = { ...mailbox, messages };
  }
  return next;
}

/** Keeps the whole store under its limit by dropping the oldest settled messages. */
export function trimStore(store: MailboxStore): MailboxStore {
  if (bytesOf(store) <= MAX_STORE_BYTES) return store;
  const next: MailboxStore = Object.fromEntries(Object.entries(store).map(([id, mailbox]) => [id, { ...mailbox, messages: [...mailbox.messages] }]));
  const settled = Object.entries(next)
    .flatMap(([childId, mailbox]) => mailbox.messages.filter(isSettled).map((message) => ({ childId, message })))
    .sort((a, b) => (a.message.settledAt ?? a.message.createdAt) - (b.message.settledAt ?? b.message.createdAt));
  let size = bytesOf(next);
  for (const { childId, message } of settled) {
    if (size <= MAX_STORE_BYTES) break;
    const mailbox = next[childId];
    mailbox.messages = mailbox.messages.filter((candidate) => candidate !== message);
    mailbox.dropped += 1;
    size -= bytesOf(message) + 1;
  }
  return next;
}

export interface GuidanceRead {
  store: MailboxStore;
  messages: MailboxMessage[];
  note?: string;
}

/**
 * The child reads its queued guidance: each becomes delivered by "read". A repeated replay
 * key answers the same messages again, for a read whose answer was lost.
 */
export function readGuidance(store: MailboxStore, childId: string, replayKey: unknown, now: number): GuidanceRead | { error: string } {
  if (replayKey !== undefined && replayKey !== null && (typeof replayKey !== "string" || !KEY_PATTERN.test(replayKey))) {
    return { error: "`replayKey` must be 1 to 80 letters, digits, \"_\", \".\", \":\" or \"-\"." };
  }
  const mailbox = store[childId];
  if (!mailbox) return { store, messages: [] };
  const key = replayKey as string | undefined | null;
  if (key) {
    const earlier = mailbox.messages.filter((message) => message.readKey === key);
    if (earlier.length > 0) return { store, messages: earlier, note: REPLAYED_READ };
    if (mailbox.emptyReads?.includes(key)) return { store, messages: [], note: REPLAYED_EMPTY_READ };
  }
  const queued = mailbox.messages.filter((message) => message.direction === "toChild" && message.state === "queued");
  const ids = new Set(queued.map((message) => message.id));
  const marked = mailbox.messages.map((message) =>
    ids.has(message.id) ? { ...message, state: "delivered" as const, via: "read" as const, settledAt: now, ...(key ? { readKey: key } : {}) } : message);
  const read = marked.filter((message) => ids.has(message.id));
  const emptyReads = key && read.length === 0 ? [...(mailbox.emptyReads ?? []), key].slice(-EMPTY_READ_KEYS) : mailbox.emptyReads;
  return { store: { ...store, [childId]: { ...mailbox, messages: marked, ...(emptyReads ? { emptyReads } : {}) } }, messages: read };
}
