// A dictation into a composer's draft: the microphone recorded and uploaded once, or streamed
// live while the text appears. One dictation runs at a time for the whole page.
import { LIVE_RATE, MIN_SECONDS, RECORDED_RATE } from "./audio";
import { LevelMeter } from "./meter";
import { microphoneError, Recorder, type AudioFactory } from "./recorder";
import { LIVE_QUEUE_LIMIT, LiveSegmenter } from "./segmenter";

export type Phase = "preparing" | "recording" | "finishing" | "transcribing";
export type Mode = "live" | "recorded";

export interface VoiceChoice {
  provider: string;
  model: string;
  mode: Mode;
}

export interface LiveEvent {
  id?: unknown;
  type?: unknown;
  text?: unknown;
  provisional?: unknown;
  message?: unknown;
}

/** The core's voice commands; tests pass their own. */
export interface VoiceCommands {
  keyStatus(): Promise<{ openai: string; openrouter: string }>;
  requestId(): Promise<string>;
  transcribe(wav: Uint8Array, id: string, provider: string, model: string): Promise<unknown>;
  liveStart(id: string, provider: string, model: string): Promise<unknown>;
  liveAppend(chunk: Uint8Array, id: string, sequence: number, commit: boolean): Promise<unknown>;
  liveFinish(id: string): Promise<unknown>;
  cancel(id: string): Promise<unknown>;
  listenLive(handler: (event: LiveEvent) => void): Promise<() => void>;
}

export interface DictationHooks {
  onTranscript(threadKey: string, text: string): void;
  /** Live text for the draft; false when the destination draft changed. */
  onPreview(threadKey: string, dictationId: string, text: string, provisional: boolean): boolean;
  onPreviewEnd(threadKey: string, dictationId: string, keep: boolean): void;
  openSettings(): void;
}

export interface DictationDeps {
  commands: VoiceCommands;
  audio: AudioFactory;
  now(): number;
  platform: string;
  newId(): string;
  visible(): boolean;
  /** Whether the window offers the microphone and audio contexts. */
  supported(): boolean;
}

export interface VoiceView {
  phase: Phase;
  threadKey: string;
  provider: string;
  model: string;
  startedAt: number | null;
  mode: Mode;
}

export interface VoiceMessage {
  tone: "info" | "error";
  text: string;
  /** The message names the voice settings: offer to open them. */
  settings: boolean;
}

export type VoiceDialog = { kind: "missing-key"; provider: string } | { kind: "choose-model"; provider: string } | null;

export const SETTINGS_PHRASE = "Settings › Voice input";
const PREPARE_DEADLINE_MS = 60_000;
const PREVIEW_INTERVAL_MS = 60;

export const providerLabel = (provider: string) => (provider === "openrouter" ? "OpenRouter" : "OpenAI");

// The page-wide voice store: the active dictation and a generation raised by each start.
type Listener = () => void;
const listeners = new Set<Listener>();
let activeController: DictationController | null = null;
let generation = 0;
const notify = () => [...listeners].forEach((listener) => listener());

export const voiceStore = {
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  active: () => activeController,
  generation: () => generation,
  /** Whether a dictation is running anywhere on the page (the rest of the interface stays locked). */
  busy: () => activeController !== null,
};

interface Session {
  id: string;
  requestId: string | null;
  threadKey: string;
  choice: VoiceChoice;
  phase: Phase;
  startedAt: number | null;
  recorder: Recorder | null;
  canceled: boolean;
  streaming: boolean;
  liveText: string;
  provisional: boolean;
  lastPreview: number;
  previewTimer: ReturnType<typeof setTimeout> | null;
  queue: Promise<void>;
  queuedBytes: number;
  sequence: number;
  segmenter: LiveSegmenter;
  stopListening: (() => void) | null;
  deadline: ReturnType<typeof setTimeout> | null;
}

export class DictationController {
  readonly threadKey: string;
  #choice: () => VoiceChoice;
  #hooks: DictationHooks;
  #deps: DictationDeps;
  #session: Session | null = null;
  #message: VoiceMessage | null = null;
  #dialog: VoiceDialog = null;
  #meter: LevelMeter;
  #listeners = new Set<Listener>();
  #version = 0;
  #meterListeners = new Set<Listener>();
  #meterVersion = 0;

  constructor(threadKey: string, choice: () => VoiceChoice, hooks: DictationHooks, deps: DictationDeps) {
    this.threadKey = threadKey;
    this.#choice = choice;
    this.#hooks = hooks;
    this.#deps = deps;
    this.#meter = new LevelMeter(deps.now);
  }

  /** The meter moves many times a second: it has listeners of its own. */
  subscribeMeter = (listener: Listener): (() => void) => {
    this.#meterListeners.add(listener);
    return () => this.#meterListeners.delete(listener);
  };
  meterVersion = (): number => this.#meterVersion;

  #meterChanged(): void {
    this.#meterVersion += 1;
    [...this.#meterListeners].forEach((listener) => listener());
  }

  subscribe = (listener: Listener): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };
  version = (): number => this.#version;

  #changed(): void {
    this.#version += 1;
    [...this.#listeners].forEach((listener) => listener());
    notify();
  }

  view(): VoiceView | null {
    const session = this.#session;
    if (!session) return null;
    return { phase: session.phase, threadKey: session.threadKey, provider: session.choice.provider, model: session.choice.model, startedAt: session.startedAt, mode: session.choice.mode };
  }
  message = (): VoiceMessage | null => this.#message;
  dialog = (): VoiceDialog => this.#dialog;
  level = (): number => this.#meter.level();
  bars = (): readonly number[] => this.#meter.bars();

  dismiss(): void {
    this.#message = null;
    this.#changed();
  }

  closeDialog(open: boolean): void {
    this.#dialog = null;
    this.#changed();
    if (open && this.#deps.visible()) this.#hooks.openSettings();
  }

  async start(): Promise<void> {
    if (activeController !== null || !this.#deps.visible()) return;
    const choice = this.#choice();
    this.#message = null;
    if (!this.#deps.supported()) {
      this.#message = { tone: "error", text: "Voice input isn't supported in this window.", settings: false };
      this.#changed();
      return;
    }
    const session: Session = {
      id: this.#deps.newId(), requestId: null, threadKey: this.threadKey, choice: { ...choice, model: choice.model.trim() }, phase: "preparing",
      startedAt: null, recorder: null, canceled: false, streaming: false, liveText: "", provisional: false, lastPreview: -Infinity, previewTimer: null, queue: Promise.resolve(), queuedBytes: 0, sequence: 0,
      segmenter: new LiveSegmenter(), stopListening: null, deadline: null,
    };
    this.#session = session;
    activeController = this;
    generation += 1;
    session.deadline = setTimeout(() => this.#end(session, "The microphone didn't start in time. Check for a permission prompt, then try again."), PREPARE_DEADLINE_MS);
    this.#changed();

    const current = () => this.#session === session && !session.canceled;
    const provider = providerLabel(session.choice.provider);
    try {
      const keys = await this.#deps.commands.keyStatus();
      if (!current()) return;
      const state = session.choice.provider === "openrouter" ? keys.openrouter : keys.openai;
      if (state === "missing") {
        this.#end(session, null);
        this.#dialog = { kind: "missing-key", provider };
        this.#changed();
        return;
      }
      if (state !== "saved") {
        this.#end(session, "The transcription key couldn't be read from the OS credential store. Check for a system prompt, then try again.");
        return;
      }
      if (session.choice.model === "") {
        this.#end(session, null);
        this.#dialog = { kind: "choose-model", provider };
        this.#changed();
        return;
      }
    } catch {
      if (current()) this.#end(session, "The transcription key couldn't be read from the OS credential store. Check for a system prompt, then try again.");
      return;
    }

    let context: AudioContext;
    try {
      context = this.#deps.audio.createContext(session.choice.mode === "live" ? { latencyHint: "interactive", sampleRate: LIVE_RATE } : { latencyHint: "interactive" });
    } catch {
      this.#end(session, "Voice input couldn't be prepared. Nothing was recorded.");
      return;
    }
    try {
      session.requestId = await this.#deps.commands.requestId();
    } catch {
      void context.close().catch(() => undefined);
      if (current()) this.#end(session, "Could not prepare the transcription request. Start a new recording.");
      return;
    }
    if (!current()) {
      void context.close().catch(() => undefined);
      return;
    }

    const live = session.choice.mode === "live";
    if (live) {
      try {
        session.stopListening = await this.#deps.commands.listenLive((event) => this.#liveEvent(session, event));
        session.streaming = true;
        await this.#deps.commands.liveStart(session.requestId, session.choice.provider, session.choice.model);
      } catch (error) {
        void context.close().catch(() => undefined);
        if (current()) this.#end(session, errorText(error, "Live dictation could not start. Check your connection and selected model."));
        return;
      }
      if (!current()) {
        void context.close().catch(() => undefined);
        return;
      }
    }

    const recorder = new Recorder(context, this.#deps.audio, live ? LIVE_RATE : RECORDED_RATE, live, {
      onPcm: (bytes, seconds, loud) => this.#livePcm(session, bytes, seconds, loud),
      onLevel: (value) => {
        if (this.#session === session && this.#meter.push(value)) this.#meterChanged();
      },
      onLimit: () => void this.stop(),
      onInterrupted: () => {
        if (this.#session === session && session.phase === "recording")
          this.#end(session, live ? "The microphone stopped. Text already received has been kept." : "Recording stopped because the microphone was disconnected or access was turned off. Nothing was uploaded.", live);
      },
    });
    session.recorder = recorder;
    try {
      await recorder.start(() => !current());
    } catch (error) {
      recorder.release();
      if (current()) this.#end(session, microphoneError(error, this.#deps.platform));
      return;
    }
    if (!current()) {
      recorder.release();
      return;
    }
    if (session.deadline) clearTimeout(session.deadline);
    session.phase = "recording";
    session.startedAt = this.#deps.now();
    this.#changed();
  }

  #liveEvent(session: Session, event: LiveEvent): void {
    if (this.#session !== session || event.id !== session.requestId) return;
    if (event.type === "error") {
      this.#end(session, typeof event.message === "string" ? event.message : "Live dictation stopped. Text already received has been kept.", true);
      return;
    }
    if (typeof event.text !== "string") return;
    session.liveText = event.text;
    session.provisional = event.provisional === true;
    // The draft follows at most every 60 ms; the last text always arrives.
    const wait = PREVIEW_INTERVAL_MS - (this.#deps.now() - session.lastPreview);
    if (wait <= 0) this.#pushPreview(session);
    else session.previewTimer ??= setTimeout(() => this.#pushPreview(session), wait);
  }

  #pushPreview(session: Session): void {
    session.previewTimer = null;
    if (this.#session !== session) return;
    session.lastPreview = this.#deps.now();
    if (!this.#hooks.onPreview(session.threadKey, session.id, session.liveText, session.provisional))
      this.#end(session, "Dictation stopped because the destination draft changed. Your existing draft has been kept.", true);
  }

  #livePcm(session: Session, bytes: Uint8Array, seconds: number, loud: boolean): void {
    if (this.#session !== session || session.canceled || !session.requestId) return;
    session.queuedBytes += bytes.length;
    if (session.queuedBytes > LIVE_QUEUE_LIMIT) {
      this.#end(session, "Live dictation could not keep up with the audio. Text already received has been kept.", true);
      return;
    }
    const commit = session.segmenter.push(seconds, loud);
    const sequence = session.sequence++;
    const id = session.requestId;
    session.queue = session.queue.then(async () => {
      if (session.canceled) return;
      try {
        await this.#deps.commands.liveAppend(bytes, id, sequence, commit);
      } catch (error) {
        this.#end(session, errorText(error, "Live dictation stopped. Text already received has been kept."), true);
      } finally {
        session.queuedBytes -= bytes.length;
      }
    });
  }

  /** "Done": stop the microphone and transcribe, or finish the live text. */
  async stop(): Promise<void> {
    const session = this.#session;
    if (!session || session.phase !== "recording" || !session.recorder) return;
    session.phase = "finishing";
    this.#changed();
    const result = await session.recorder.stop();
    if (this.#session !== session || session.canceled) return;
    if (session.choice.mode === "live") {
      try {
        await session.queue;
        if (this.#session !== session || session.canceled) return;
        session.phase = "transcribing";
        this.#changed();
        const text = await this.#deps.commands.liveFinish(session.requestId!);
        if (this.#session !== session || session.canceled) return;
        const final = typeof text === "string" ? text : "";
        session.liveText = final;
        if (final.trim() !== "") this.#hooks.onPreview(session.threadKey, session.id, final, false);
        this.#finish(session, final.trim() === "" ? { tone: "info", text: "No speech was recognized. Your original draft has been kept.", settings: false } : null, true);
      } catch (error) {
        if (this.#session === session) this.#end(session, errorText(error, "Transcription failed."), true);
      }
      return;
    }
    if (!result || result.seconds < MIN_SECONDS) {
      this.#finish(session, { tone: "info", text: "That recording was too short to transcribe. Nothing was uploaded.", settings: false });
      return;
    }
    if (result.silent) {
      this.#finish(session, { tone: "error", text: "No sound reached the microphone, so nothing was uploaded. Check your input device and try again.", settings: false });
      return;
    }
    session.phase = "transcribing";
    this.#changed();
    try {
      const text = await this.#deps.commands.transcribe(result.wav, session.requestId!, session.choice.provider, session.choice.model);
      if (this.#session !== session || session.canceled) return;
      if (typeof text === "string") this.#hooks.onTranscript(session.threadKey, text);
      this.#finish(session, null);
    } catch (error) {
      if (this.#session === session && !session.canceled) this.#end(session, errorText(error, "Transcription failed."));
    }
  }

  /** Cancel (no message), or an interruption with its sentence. */
  cancel(reason: string | null = null): void {
    const session = this.#session;
    if (!session) return;
    this.#end(session, reason);
  }

  /** The page was hidden while recording: recorded audio is dropped, live text is kept. */
  hidden(): void {
    const session = this.#session;
    if (!session || session.phase !== "recording") return;
    if (session.choice.mode === "live") this.#end(session, "Live dictation stopped because Tavrin Zedi was hidden. Text already received has been kept.", true);
    else this.#end(session, "Voice input discarded because Tavrin Zedi was hidden. Nothing was uploaded.");
  }

  #end(session: Session, text: string | null, keepLive = false): void {
    if (this.#session !== session) return;
    session.canceled = true;
    session.recorder?.cancel();
    const abandoned = session.requestId !== null && (session.streaming || session.phase === "transcribing" || session.phase === "finishing");
    if (abandoned) void this.#deps.commands.cancel(session.requestId!).catch(() => undefined);
    this.#finish(session, text === null ? null : { tone: "error", text, settings: text.includes(SETTINGS_PHRASE) }, keepLive);
  }

  #finish(session: Session, message: VoiceMessage | null, keepLive = false): void {
    if (this.#session !== session) return;
    if (session.deadline) clearTimeout(session.deadline);
    if (session.previewTimer) clearTimeout(session.previewTimer);
    session.stopListening?.();
    if (session.choice.mode === "live" && session.streaming) this.#hooks.onPreviewEnd(session.threadKey, session.id, keepLive && session.liveText !== "");
    this.#session = null;
    if (activeController === this) activeController = null;
    this.#message = message;
    this.#meter.reset();
    this.#meterChanged();
    this.#changed();
  }
}

function errorText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.trim() !== "") return error;
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  return fallback;
}
