// The page's voice input over the real core commands and browser audio.
import { invoke } from "../../bridge/core";
import { transcriptionLiveAppend, transcriptionTranscribe } from "../../bridge/commands";
import { listenCurrentWindow } from "../../bridge/event";
import type { LiveEvent, VoiceCommands } from "./dictation";

export const LIVE_EVENT = "transcription-live-event";

export const voiceCommands: VoiceCommands = {
  keyStatus: () => invoke<{ openai: string; openrouter: string }>("transcription_key_status"),
  requestId: () => invoke<string>("transcription_request_id"),
  transcribe: (wav, id, provider, model) => transcriptionTranscribe(wav, id, provider, model),
  liveStart: (id, provider, model) => invoke("transcription_live_start", { id, provider, model }),
  liveAppend: (chunk, id, sequence, commit) => transcriptionLiveAppend(chunk, id, sequence, commit),
  liveFinish: (id) => invoke("transcription_live_finish", { id }),
  cancel: (id) => invoke("transcription_cancel", { id }),
  listenLive: (handler) => listenCurrentWindow<LiveEvent>(LIVE_EVENT, (event) => handler(event.payload ?? {})),
};

export function voiceSupported(): boolean {
  return typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function" && typeof AudioContext !== "undefined";
}

export const keyCommands = {
  status: () => invoke<{ openai: string; openrouter: string }>("transcription_key_status"),
  save: (provider: string, apiKey: string) => invoke("transcription_save_key", { provider, apiKey }),
  remove: (provider: string) => invoke("transcription_remove_key", { provider }),
  copyOpenRouter: () => invoke("transcription_copy_openrouter_account_key"),
};

export interface TranscriptionModelEntry {
  id: string;
  name: string;
  description: string | null;
  recommended: boolean;
}

export interface TranscriptionCatalog {
  models: TranscriptionModelEntry[];
  source: "live" | "builtin";
  notice: string | null;
}

export const listTranscriptionModels = (provider: string, force: boolean) => invoke<TranscriptionCatalog>("transcription_models", { provider, force });

/** How a model takes audio: live dictation streams while the user speaks. */
export const modelMode = (provider: string, id: string): string => (provider === "openai" && id === "gpt-live-transcribe" ? "Live dictation" : "After recording");

let settingsOpener: (() => void) | null = null;

/** The application's way to open Settings › Voice input. */
export function setVoiceSettingsOpener(open: (() => void) | null): void {
  settingsOpener = open;
}

export function openVoiceSettings(): void {
  settingsOpener?.();
}
