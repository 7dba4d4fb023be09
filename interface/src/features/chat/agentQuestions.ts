// Questions an agent asked without waiting, kept with their answers under "zelk.agentQuestions"
// so that a reload shows them (and whether they were answered) where they were asked. The
// runtime's history does not hold them: they exist only as a request the runtime sent.
import { isPlainRecord } from "../../base/text";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import type { AgentQuestion, ThreadMessage } from "./types";

export const AGENT_QUESTIONS_KEY = "zelk.agentQuestions";
/** What a secret answer is recorded as; the answer itself is never kept. */
export const SECRET_ANSWER = "Answer sent";
/** Oldest entries are dropped beyond this many. */
const ENTRY_LIMIT = 500;

export interface RecordedAnswer {
  id: string;
  answers: string[];
}

export interface RecordedQuestion {
  threadId: string;
  message: ThreadMessage;
  /** Null until the user answered. */
  answers: RecordedAnswer[] | null;
}

export interface QuestionRecorder {
  /** Keeps a question message of a thread; its answers, when already recorded, stay. */
  record(threadId: string, message: ThreadMessage): void;
}

const keyOf = (threadId: string, messageId: string) => JSON.stringify([threadId, messageId]);

function readQuestion(value: unknown): AgentQuestion | null {
  if (!isPlainRecord(value) || typeof value.id !== "string" || typeof value.title !== "string") return null;
  const question: AgentQuestion = { id: value.id, title: value.title };
  if (value.secret === true) question.secret = true;
  if (Array.isArray(value.options)) question.options = value.options.filter((option) => typeof option === "string" || isPlainRecord(option));
  return question;
}

function readMessage(value: unknown): ThreadMessage | null {
  if (!isPlainRecord(value) || typeof value.id !== "string" || value.id === "" || !Array.isArray(value.questions)) return null;
  const questions = value.questions.map(readQuestion);
  if (questions.length === 0 || questions.some((question) => question === null)) return null;
  const message: ThreadMessage = { id: value.id, role: "assistant", text: typeof value.text === "string" ? value.text : "", questions: questions as AgentQuestion[] };
  if (typeof value.turnId === "string") message.turnId = value.turnId;
  if (typeof value.questionRequestId === "string" || (typeof value.questionRequestId === "number" && Number.isFinite(value.questionRequestId))) message.questionRequestId = value.questionRequestId;
  if (typeof value.questionRequestItemId === "string") message.questionRequestItemId = value.questionRequestItemId;
  if (typeof value.phase === "string" && (value.phase === "commentary" || value.phase === "final")) message.phase = value.phase;
  return message;
}

function readAnswers(value: unknown): RecordedAnswer[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(isPlainRecord).flatMap((entry) =>
    typeof entry.id === "string" && Array.isArray(entry.answers) ? [{ id: entry.id, answers: entry.answers.filter((answer): answer is string => typeof answer === "string") }] : [],
  );
}

/** The stored entries in their stored order, wrong shapes left out. */
function readEntries(stored: unknown): Map<string, RecordedQuestion> {
  const entries = new Map<string, RecordedQuestion>();
  if (!isPlainRecord(stored)) return entries;
  for (const value of Object.values(stored)) {
    if (!isPlainRecord(value) || typeof value.threadId !== "string" || value.threadId === "") continue;
    const message = readMessage(value.message);
    if (!message) continue;
    entries.set(keyOf(value.threadId, message.id), { threadId: value.threadId, message, answers: readAnswers(value.answers) });
  }
  return entries;
}

/** Keeps only what may be stored: a secret question's answers become "Answer sent". */
function safeAnswers(message: ThreadMessage, answers: readonly RecordedAnswer[]): RecordedAnswer[] {
  const secret = new Set((message.questions ?? []).filter((question) => question.secret === true).map((question) => question.id));
  return answers.map((entry) => ({ id: entry.id, answers: secret.has(entry.id) ? [SECRET_ANSWER] : [...entry.answers] }));
}

export interface QuestionStorage {
  read(): unknown;
  write(value: unknown): void;
}

const storedQuestions: QuestionStorage = {
  read: () => readStoredValue<unknown>(AGENT_QUESTIONS_KEY, {}),
  write: (value) => void writeStoredValue(AGENT_QUESTIONS_KEY, value),
};

export class AgentQuestionRecords implements QuestionRecorder {
  #storage: QuestionStorage;
  #entries: Map<string, RecordedQuestion> | null = null;
  #listeners = new Set<() => void>();

  constructor(storage: QuestionStorage = storedQuestions) {
    this.#storage = storage;
  }

  #all(): Map<string, RecordedQuestion> {
    return (this.#entries ??= readEntries(this.#storage.read()));
  }

  #save(): void {
    const entries = this.#all();
    while (entries.size > ENTRY_LIMIT) entries.delete(entries.keys().next().value as string);
    const stored = Object.create(null) as Record<string, RecordedQuestion>;
    for (const [key, entry] of entries) stored[key] = entry;
    this.#storage.write(stored);
    for (const listener of [...this.#listeners]) listener();
  }

  /** The thread's recorded question messages, oldest first. */
  messages(threadId: string): ThreadMessage[] {
    return [...this.#all().values()].filter((entry) => entry.threadId === threadId).map((entry) => ({ ...entry.message }));
  }

  record(threadId: string, message: ThreadMessage): void {
    const stored = readMessage(message);
    if (!stored) return;
    const key = keyOf(threadId, stored.id);
    const previous = this.#all().get(key);
    this.#all().set(key, { threadId, message: stored, answers: previous?.answers ?? null });
    this.#save();
  }

  /** The answers recorded for a question message, or null while it is unanswered. */
  answersOf(threadId: string, messageId: string): RecordedAnswer[] | null {
    return this.#all().get(keyOf(threadId, messageId))?.answers ?? null;
  }

  /** Records the user's answers with the message they answer (recording the message too when needed). */
  recordAnswers(threadId: string, message: ThreadMessage, answers: readonly RecordedAnswer[]): void {
    const stored = readMessage(message);
    if (!stored) return;
    const key = keyOf(threadId, stored.id);
    const entries = this.#all();
    const previous = entries.get(key);
    entries.delete(key);
    entries.set(key, { threadId, message: previous?.message ?? stored, answers: safeAnswers(previous?.message ?? stored, answers) });
    this.#save();
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }
}

let pageRecords: AgentQuestionRecords | null = null;

/** The page's records, read from the saved state on first use. */
export function agentQuestionRecords(): AgentQuestionRecords {
  return (pageRecords ??= new AgentQuestionRecords());
}
