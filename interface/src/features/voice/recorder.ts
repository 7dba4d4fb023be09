// One dictation's microphone: the capture worklet on an audio context (a script processor where
// the window has no audio worklets), mono samples averaged down to the target rate, kept for a
// WAV (recorded) or handed on as PCM (live).
import { Downsampler, level, MAX_SECONDS, pcmBytes, peak, SILENCE_PEAK, wavBytes } from "./audio";

export const WORKLET_URL = "/voice-capture-worklet.js";
const FLUSH_WAIT_MS = 400;
export const PROCESSOR_FRAMES = 4096;

/** How long a stop waits for the script processor's next buffer: one buffer and a margin. */
export const processorFlushWait = (contextRate: number): number =>
  Math.min(1000, Math.max(FLUSH_WAIT_MS, Math.ceil((PROCESSOR_FRAMES * 1000) / contextRate) + 100));

/** What the recorder needs of the browser; tests pass their own. */
export interface AudioFactory {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createContext(options: AudioContextOptions): AudioContext;
  /** Null where the window offers no audio worklets. */
  createWorkletNode: ((context: AudioContext, name: string, options: AudioWorkletNodeOptions) => AudioWorkletNode) | null;
}

export const browserAudio: AudioFactory = {
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
  createContext: (options) => new AudioContext(options),
  createWorkletNode: typeof AudioWorkletNode === "function" ? (context, name, options) => new AudioWorkletNode(context, name, options) : null,
};

export interface RecorderResult {
  wav: Uint8Array;
  seconds: number;
  silent: boolean;
}

export interface RecorderHooks {
  /** Live mode: each chunk as little-endian PCM, its length and whether it was loud. */
  onPcm?(bytes: Uint8Array, seconds: number, loud: boolean): void;
  onLevel?(level: number): void;
  onLimit?(): void;
  /** The microphone or the context stopped while recording. */
  onInterrupted?(): void;
}

/** The sentence of a failed start, from the browser's error name. */
export function microphoneError(error: unknown, platform: string): string {
  const name = error instanceof Error || (typeof error === "object" && error !== null && "name" in error) ? String((error as { name: unknown }).name) : "";
  if (["NotAllowedError", "SecurityError", "PermissionDeniedError"].includes(name))
    return platform === "macos"
      ? "Microphone access is off for Tavrin Zedi. Turn it on in System Settings › Privacy & Security › Microphone, then try again."
      : "Microphone access was denied. Allow microphone access for Tavrin Zedi, then try again.";
  if (["NotFoundError", "DevicesNotFoundError", "OverconstrainedError"].includes(name)) return "No microphone was found. Connect one and try again.";
  if (["NotReadableError", "TrackStartError", "AbortError"].includes(name)) return "The microphone couldn't be started. Another app may be using it.";
  if (error instanceof Error && error.message.startsWith("Recording was canceled")) return error.message;
  if (error instanceof Error && /^(No microphone|The microphone|This audio device)/.test(error.message)) return error.message;
  return "The microphone couldn't be started.";
}

export class Recorder {
  readonly rate: number;
  #requested: number;
  #context: AudioContext;
  #audio: AudioFactory;
  #hooks: RecorderHooks;
  #live: boolean;
  #stream: MediaStream | null = null;
  #node: AudioWorkletNode | null = null;
  #processor: ScriptProcessorNode | null = null;
  #nodes: AudioNode[] = [];
  #downsampler: Downsampler;
  #chunks: Int16Array[] = [];
  #samples = 0;
  #peak = 0;
  #budget: number;
  #limitReported = false;
  #stopped = false;
  #flushed: (() => void) | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(context: AudioContext, audio: AudioFactory, requestedRate: number, live: boolean, hooks: RecorderHooks) {
    this.#context = context;
    this.#audio = audio;
    this.#live = live;
    this.#hooks = hooks;
    this.#requested = requestedRate;
    this.rate = Math.min(requestedRate, Math.round(context.sampleRate));
    this.#downsampler = new Downsampler(context.sampleRate, this.rate);
    this.#budget = this.rate * MAX_SECONDS;
  }

  async start(canceled: () => boolean): Promise<void> {
    if (this.#live && Math.round(this.#context.sampleRate) < this.#requested)
      throw new Error("This audio device cannot provide the sample rate for live dictation. Choose an After recording model.");
    const stream = await this.#audio.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true }, video: false });
    this.#stream = stream;
    if (canceled()) throw new Error("Recording was canceled.");
    const track = stream.getAudioTracks()[0];
    if (!track) throw new Error("No microphone was found. Connect one and try again.");
    if (track.readyState !== "live") throw new Error("The microphone was disconnected. Connect it and try again.");
    const createWorklet = this.#audio.createWorkletNode;
    const worklets = createWorklet !== null && typeof this.#context.audioWorklet?.addModule === "function";
    if (worklets) {
      await this.#context.audioWorklet.addModule(WORKLET_URL);
      if (canceled()) throw new Error("Recording was canceled.");
    }
    const source = this.#context.createMediaStreamSource(stream);
    const mute = this.#context.createGain();
    mute.gain.value = 0;
    let capture: AudioNode;
    if (worklets) {
      const node = createWorklet(this.#context, "tavrin-voice-capture", {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: "explicit", channelInterpretation: "speakers",
        processorOptions: { maxSeconds: MAX_SECONDS },
      });
      node.port.onmessage = (event: MessageEvent) => this.#message(event.data);
      node.onprocessorerror = () => this.#interrupt();
      this.#node = node;
      capture = node;
    } else {
      const processor = this.#context.createScriptProcessor(PROCESSOR_FRAMES, 1, 1);
      processor.onaudioprocess = (event: AudioProcessingEvent) => this.#processed(event.inputBuffer);
      this.#processor = processor;
      capture = processor;
    }
    source.connect(capture);
    capture.connect(mute);
    mute.connect(this.#context.destination);
    this.#nodes = [source, capture, mute];
    track.addEventListener("ended", () => this.#interrupt());
    this.#context.addEventListener("statechange", () => {
      if (this.#context.state !== "running") this.#interrupt();
    });
    if (this.#context.state !== "running") await this.#context.resume();
    if (canceled()) throw new Error("Recording was canceled.");
    if (track.readyState !== "live" || this.#context.state !== "running") throw new Error("The microphone stopped before recording could start. Try again.");
    this.#timer = setTimeout(() => this.#reportLimit(), (MAX_SECONDS + 1) * 1000);
  }

  #message(data: { type?: string; samples?: Float32Array }): void {
    if (data?.type === "audio" && data.samples) this.accept(data.samples);
    else if (data?.type === "limit") this.#reportLimit();
    else if (data?.type === "flushed") this.#flushed?.();
  }

  /** One buffer of the script processor: its channels mixed into one, then a pending stop answered. */
  #processed(buffer: AudioBuffer): void {
    if (this.#stopped) return;
    const channels = buffer.numberOfChannels;
    const samples = new Float32Array(buffer.length);
    for (let channel = 0; channel < channels; channel++) {
      const data = buffer.getChannelData(channel);
      for (let i = 0; i < samples.length; i++) samples[i] += data[i];
    }
    if (channels > 1) for (let i = 0; i < samples.length; i++) samples[i] /= channels;
    if (samples.length > 0) this.accept(samples);
    this.#flushed?.();
  }

  #interrupt(): void {
    if (!this.#stopped) this.#hooks.onInterrupted?.();
  }

  #reportLimit(): void {
    if (this.#limitReported) return;
    this.#limitReported = true;
    this.#hooks.onLimit?.();
  }

  /** One batch of samples from the worklet. */
  accept(samples: Float32Array): void {
    this.#hooks.onLevel?.(level(samples));
    if (this.#samples >= this.#budget) return;
    this.#peak = Math.max(this.#peak, peak(samples));
    let pcm = this.#downsampler.push(samples);
    if (this.#samples + pcm.length > this.#budget) pcm = pcm.subarray(0, this.#budget - this.#samples);
    this.#samples += pcm.length;
    if (this.#live) this.#hooks.onPcm?.(pcmBytes(pcm), pcm.length / this.rate, peak(samples) > SILENCE_PEAK);
    else this.#chunks.push(pcm);
    if (this.#samples >= this.#budget) this.#reportLimit();
  }

  /** Flushes the worklet, releases everything, and answers what was captured. */
  async stop(): Promise<RecorderResult | null> {
    if (this.#stopped) return null;
    if (this.#timer) clearTimeout(this.#timer);
    // The worklet answers a flush; the script processor's next buffer ends the recording.
    const wait = this.#processor ? processorFlushWait(this.#context.sampleRate) : FLUSH_WAIT_MS;
    const flushed = new Promise<void>((resolve) => {
      this.#flushed = resolve;
      setTimeout(resolve, wait);
    });
    this.#node?.port.postMessage("flush");
    await flushed;
    this.#stopped = true;
    this.release();
    if (this.#samples === 0) return null;
    return { wav: this.#live ? new Uint8Array(0) : wavBytes(this.#chunks, this.rate), seconds: this.#samples / this.rate, silent: this.#peak < SILENCE_PEAK };
  }

  cancel(): void {
    this.#stopped = true;
    this.#chunks = [];
    this.release();
  }

  release(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#stream?.getTracks().forEach((track) => track.stop());
    try {
      this.#node?.port.postMessage("stop");
      this.#node?.port.close();
    } catch {
      // Already gone.
    }
    if (this.#processor) this.#processor.onaudioprocess = null;
    for (const node of this.#nodes) {
      try {
        node.disconnect();
      } catch {
        // Already disconnected.
      }
    }
    this.#nodes = [];
    if (this.#context.state !== "closed") void this.#context.close().catch(() => undefined);
  }
}
