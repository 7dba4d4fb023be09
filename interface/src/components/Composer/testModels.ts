// Chat models for view tests: the real stores over in-memory storage, nothing saved.
import { ConversationStore } from "../../features/chat/conversationStore";
import { DraftStore } from "../../features/chat/drafts";
import type { PerformanceRecorder } from "../../features/chat/hooks";
import type { ChatModels } from "../../features/chat/instances";
import { ThreadsModel } from "../../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../../features/chat/transcriptScheduler";
import { TranscriptStore, type TranscriptCommands } from "../../features/chat/transcripts";

export function testModels(options: { transcripts?: TranscriptCommands; stored?: Record<string, unknown>; performance?: PerformanceRecorder } = {}): ChatModels {
  const values = new Map<string, unknown>(Object.entries(options.stored ?? {}));
  const storage = {
    read: <T,>(key: string, fallback: T) => (values.has(key) ? (values.get(key) as T) : fallback),
    write: (key: string, value: unknown) => void values.set(key, structuredClone(value)),
  };
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined), ...(options.performance ? { hooks: { performance: options.performance } } : {}) });
  const transcripts = new TranscriptStore(options.transcripts);
  const threads = new ThreadsModel({ conversations, transcripts, storage, normalChatWorkspace: async () => "/chats" });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const scheduler = new TranscriptSaveScheduler({ save: async () => true, setDirty: () => undefined, report: () => undefined });
  return { conversations, transcripts, threads, drafts, scheduler };
}
