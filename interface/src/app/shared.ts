// The bridge as its own build entry, so that every part of it stays available to the
// features that arrive later. The end-to-end tests find it in the build manifest by the
// entry's name, "shared".
export * from "../bridge";
// Saved state, settings and the spelling menu share this entry so that every user of them,
// the page's own modules included, holds the same instance.
export { flushStoredWrites, readStoredText, readStoredValue, storedChangeStamp, writeStoredValue } from "../features/persistence/store";
export { getAppSettings, saveAppSettings, subscribeAppSettings } from "../features/settings/store";
export { spellingMenu } from "../features/spelling/menu";
// Other modules add how to save what they hold; the close of the window waits for all of it.
export { flushPendingSaves, registerPendingSave } from "../features/guards/pendingSaves";
export type { PendingSave } from "../features/guards/pendingSaves";
// The chat models: one conversation store, transcripts, threads and drafts for the whole page.
export { chatModels } from "../features/chat/instances";
export type { ChatModels } from "../features/chat/instances";
export { ConversationStore } from "../features/chat/conversationStore";
export { ThreadsModel, codexRpc } from "../features/chat/threadsModel";
export { TranscriptStore } from "../features/chat/transcripts";
export { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
export { DraftStore } from "../features/chat/drafts";
export { buildTranscriptMarkdown, exportConversation, mergeTranscriptHistory } from "../features/chat/transcriptExport";
// The usage ledger and the pricing-page parser, for the usage benchmark (the ledger is part of
// the start-up graph already; the usage history stays a chunk of its own).
export { UsageLedgerModel } from "../features/usage/ledger";
export { parseOpenAiPage } from "../features/usage/pricingPages";
// The command palette's entries and matching, for its benchmark's plain floor in the same page.
export { matchEntries, paletteEntries, setPaletteWorkflows } from "../features/palette/palette";
// Voice input's downsampling and WAV writing, for their benchmark's plain floor in the same page.
export { Downsampler, wavBytes } from "../features/voice/audio";
// Turning the page's own measuring off, for the benchmark that compares it with measuring on.
export { setMeasuring } from "../features/performance/instance";
export { setOverlayShown } from "../features/performance/overlay";
