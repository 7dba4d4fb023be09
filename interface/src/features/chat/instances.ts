// The page's one instance of each chat model, made on first use (after the saved state was
// hydrated) and wired together: the transcript scheduler saves through the threads model and
// marks the conversation store, and both it and the drafts are flushed when the window closes.
import { isPlainRecord } from "../../base/text";
import { reportInterfaceError } from "../../bridge/errors";
import { registerPendingSave } from "../guards/pendingSaves";
import { agentQuestionRecords } from "./agentQuestions";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { ConversationStore } from "./conversationStore";
import { CursorSessions } from "./cursorSessions";
import { DraftStore } from "./drafts";
import { MemoryTurnDurations, type PerformanceRecorder, type QueueOperations, type StoreHooks, type UsageLedger } from "./hooks";
import { mapToStored } from "./threadRecords";
import { ThreadsModel, type ThreadsDeps } from "./threadsModel";
import { TranscriptSaveScheduler } from "./transcriptScheduler";
import { coreTranscriptCommands, TranscriptStore, type TranscriptCommands } from "./transcripts";
import type { QueuedTurn } from "./types";

/** Turn durations kept under "zelk.turnDurations". */
export class StoredTurnDurations extends MemoryTurnDurations {
  constructor() {
    super();
    const stored = readStoredValue<unknown>("zelk.turnDurations", {});
    if (!isPlainRecord(stored)) return;
    for (const [threadId, turns] of Object.entries(stored)) {
      if (!isPlainRecord(turns)) continue;
      const read = new Map<string, number>();
      for (const [turnId, ms] of Object.entries(turns)) if (typeof ms === "number" && Number.isFinite(ms) && ms >= 0) read.set(turnId, Math.round(ms));
      if (read.size > 0) this.threads.set(threadId, new Map([...read].slice(-200)));
    }
    while (this.threads.size > 200) this.threads.delete(this.threads.keys().next().value as string);
  }

  protected override changed(): void {
    const stored = Object.create(null) as Record<string, Record<string, number>>;
    for (const [threadId, turns] of this.threads) stored[threadId] = mapToStored(turns);
    writeStoredValue("zelk.turnDurations", stored);
  }
}

function storedQueues(queue?: QueueOperations): Map<string, QueuedTurn[]> {
  const stored = readStoredValue<unknown>("zelk.queuedTurns", {});
  const queues = new Map<string, QueuedTurn[]>();
  if (!isPlainRecord(stored)) return queues;
  for (const [threadId, list] of Object.entries(stored)) {
    if (!Array.isArray(list)) continue;
    const read = queue?.restoreQueuedTurns ? queue.restoreQueuedTurns(list, threadId, Date.now()) : list.filter((item): item is QueuedTurn => isPlainRecord(item) && typeof item.id === "string");
    if (read.length > 0) queues.set(threadId, read);
  }
  return queues;
}

function storedHooks(cursorSessions: CursorSessions, queue?: QueueOperations, usage?: UsageLedger): Partial<StoreHooks> {
  let queues: Map<string, QueuedTurn[]> | null = null;
  return {
    ...(queue ? { queue } : {}),
    ...(usage ? { usage } : {}),
    turnDurations: new StoredTurnDurations(),
    recordedQuestions: (threadId) => agentQuestionRecords().messages(threadId),
    storedQueuedTurns: (threadId) => (queues ??= storedQueues(queue)).get(threadId) ?? [],
    writeQueuedTurns: (threadId, turns) => {
      queues ??= storedQueues(queue);
      if (turns.length === 0) queues.delete(threadId);
      else queues.set(threadId, [...turns]);
      writeStoredValue("zelk.queuedTurns", mapToStored(queues));
    },
    forgetCursorOwnership: (threadId) => cursorSessions.forget(threadId),
  };
}

export interface ChatModels {
  conversations: ConversationStore;
  transcripts: TranscriptStore;
  scheduler: TranscriptSaveScheduler;
  threads: ThreadsModel;
  drafts: DraftStore;
  /** The Cursor session of each Cursor thread. */
  cursorSessions?: CursorSessions;
}

let models: ChatModels | null = null;

/** The page's chat models; the first call creates them. */
export function chatModels(options: Partial<Pick<ThreadsDeps, "codex" | "hooks">> & {
  queue?: (threadIds: () => Iterable<string>) => QueueOperations;
  usage?: UsageLedger;
  /** The performance recorder's hook, and its measuring of transcript writes. */
  performance?: { hook: PerformanceRecorder; transcripts(commands: TranscriptCommands): TranscriptCommands };
} = {}): ChatModels {
  if (models) return models;
  const cursorSessions = new CursorSessions();
  // The queue's operations look at the threads the store holds.
  let store: ConversationStore | null = null;
  const queue = options.queue?.(() => store?.getState().tasks.keys() ?? []);
  const conversations = new ConversationStore({ hooks: { ...storedHooks(cursorSessions, queue, options.usage), ...(options.performance ? { performance: options.performance.hook } : {}) } });
  store = conversations;
  const transcripts = new TranscriptStore(options.performance ? options.performance.transcripts(coreTranscriptCommands) : undefined);
  let threads: ThreadsModel | null = null;
  const scheduler = new TranscriptSaveScheduler({
    save: (threadId) => threads!.saveTranscript(threadId),
    setDirty: (threadId, dirty) => conversations.setTranscriptDirty(threadId, dirty),
    report: (message) => {
      console.error(message);
      reportInterfaceError(message);
    },
  });
  threads = new ThreadsModel({
    conversations,
    transcripts,
    codex: options.codex,
    hooks: {
      flushTranscript: (threadId) => scheduler.flush(threadId),
      cursorSessionId: (threadId) => cursorSessions.get(threadId),
      rememberCursorSession: (threadId, sessionId) => cursorSessions.remember(threadId, sessionId),
      ...options.hooks,
    },
  });
  registerPendingSave(() => scheduler.flushAll());
  models = { conversations, transcripts, scheduler, threads, drafts: new DraftStore(), cursorSessions };
  return models;
}
