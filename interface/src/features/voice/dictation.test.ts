import { describe, expect, it, vi } from "vitest";
import { DictationController, voiceStore, type LiveEvent, type VoiceChoice, type VoiceCommands } from "./dictation";
import type { AudioFactory } from "./recorder";

// A microphone and audio graph that the test drives by hand.
function fakeAudio(contextRate = 48_000) {
  const ended: Array<() => void> = [];
  let port: { onmessage: ((event: { data: unknown }) => void) | null; postMessage(message: unknown): void; close(): void } | null = null;
  const node = () => ({ connect: () => undefined, disconnect: () => undefined });
  const audio: AudioFactory = {
    getUserMedia: async () => ({
      getAudioTracks: () => [{ readyState: "live", addEventListener: (_: string, listener: () => void) => ended.push(listener) }],
      getTracks: () => [{ stop: () => undefined }],
    }) as unknown as MediaStream,
    createContext: () => ({
      sampleRate: contextRate, state: "running", destination: {},
      audioWorklet: { addModule: async () => undefined },
      createMediaStreamSource: node, createGain: () => ({ ...node(), gain: { value: 1 } }),
      addEventListener: () => undefined, resume: async () => undefined, close: async () => undefined,
    }) as unknown as AudioContext,
    createWorkletNode: () => {
      port = {
        onmessage: null,
        postMessage(message: unknown) {
          if (message === "flush") queueMicrotask(() => port?.onmessage?.({ data: { type: "flushed" } }));
        },
        close: () => undefined,
      };
      return { ...node(), port } as unknown as AudioWorkletNode;
    },
  };
  return {
    audio,
    speak(seconds: number, amplitude: number) {
      const frames = Math.round(seconds * contextRate);
      for (let at = 0; at < frames; at += 4096) {
        const samples = new Float32Array(Math.min(4096, frames - at)).map((_, i) => amplitude * Math.sin((at + i) / 10));
        port?.onmessage?.({ data: { type: "audio", samples } });
      }
    },
    unplug: () => ended.forEach((listener) => listener()),
  };
}

function fakeCommands(overrides: Partial<VoiceCommands> = {}) {
  let listener: ((event: LiveEvent) => void) | null = null;
  const commands = {
    keyStatus: vi.fn(async () => ({ openai: "saved", openrouter: "missing" })),
    requestId: vi.fn(async () => "request-1"),
    transcribe: vi.fn(async () => "Hello there."),
    liveStart: vi.fn(async () => null),
    liveAppend: vi.fn(async () => null),
    liveFinish: vi.fn(async () => "First. Second."),
    cancel: vi.fn(async () => null),
    listenLive: vi.fn(async (handler: (event: LiveEvent) => void) => {
      listener = handler;
      return () => (listener = null);
    }),
    ...overrides,
  };
  return { commands, emit: (event: LiveEvent) => listener?.(event) };
}

function controller(choice: VoiceChoice, commands: VoiceCommands, audio: AudioFactory) {
  const hooks = { onTranscript: vi.fn(), onPreview: vi.fn(() => true), onPreviewEnd: vi.fn(), openSettings: vi.fn() };
  const dictation = new DictationController("thread-1", () => choice, hooks, {
    commands, audio, now: () => 0, platform: "linux", newId: () => "dictation-1", visible: () => true, supported: () => true,
  });
  return { dictation, hooks };
}

const recorded: VoiceChoice = { provider: "openai", model: "gpt-transcribe", mode: "recorded" };
const live: VoiceChoice = { provider: "openai", model: "gpt-live-transcribe", mode: "live" };

describe("recorded dictation", () => {
  it("uploads one 16 kHz WAV and hands its text to the draft", async () => {
    const mic = fakeAudio();
    const { commands } = fakeCommands();
    const { dictation, hooks } = controller(recorded, commands, mic.audio);
    await dictation.start();
    expect(dictation.view()?.phase).toBe("recording");
    mic.speak(1, 0.5);
    await dictation.stop();
    expect(commands.transcribe).toHaveBeenCalledTimes(1);
    const [wav, id, provider, model] = vi.mocked(commands.transcribe).mock.calls[0] as unknown as [Uint8Array, string, string, string];
    expect([id, provider, model]).toEqual(["request-1", "openai", "gpt-transcribe"]);
    expect(new DataView(wav.buffer).getUint32(24, true)).toBe(16_000);
    expect(Math.abs(wav.length - 44 - 32_000)).toBeLessThanOrEqual(4);
    expect(hooks.onTranscript).toHaveBeenCalledWith("thread-1", "Hello there.");
    expect(dictation.view()).toBeNull();
    expect(voiceStore.busy()).toBe(false);
  });

  it.each([
    ["a short recording", 0.4, 0.5, "That recording was too short to transcribe. Nothing was uploaded."],
    ["a silent recording", 1, 0.004, "No sound reached the microphone, so nothing was uploaded. Check your input device and try again."],
  ])("uploads nothing for %s", async (_name, seconds, amplitude, sentence) => {
    const mic = fakeAudio();
    const { commands } = fakeCommands();
    const { dictation } = controller(recorded, commands, mic.audio);
    await dictation.start();
    mic.speak(seconds, amplitude);
    await dictation.stop();
    expect(commands.transcribe).not.toHaveBeenCalled();
    expect(dictation.message()?.text).toBe(sentence);
  });

  it("offers the settings for a missing key and for a settings sentence", async () => {
    const mic = fakeAudio();
    const { commands } = fakeCommands();
    const { dictation, hooks } = controller({ ...recorded, provider: "openrouter" }, commands, mic.audio);
    await dictation.start();
    expect(dictation.dialog()).toEqual({ kind: "missing-key", provider: "OpenRouter" });
    dictation.closeDialog(true);
    expect(hooks.openSettings).toHaveBeenCalled();

    const rejected = fakeCommands({ transcribe: vi.fn(async () => Promise.reject("OpenAI rejected the transcription API key. Replace it in Settings › Voice input.")) });
    const second = controller(recorded, rejected.commands, mic.audio);
    await second.dictation.start();
    mic.speak(1, 0.5);
    await second.dictation.stop();
    expect(second.dictation.message()).toEqual({ tone: "error", text: "OpenAI rejected the transcription API key. Replace it in Settings › Voice input.", settings: true });
  });

  it("holds the one dictation of the page: a second start elsewhere is ignored", async () => {
    const mic = fakeAudio();
    const { commands } = fakeCommands();
    const first = controller(recorded, commands, mic.audio);
    const other = controller(recorded, commands, mic.audio);
    await first.dictation.start();
    await other.dictation.start();
    expect(other.dictation.view()).toBeNull();
    expect(voiceStore.active()).toBe(first.dictation);
    first.dictation.cancel();
    expect(voiceStore.busy()).toBe(false);
    expect(commands.cancel).not.toHaveBeenCalled();
  });

  it("stops when the microphone goes away, uploading nothing", async () => {
    const mic = fakeAudio();
    const { commands } = fakeCommands();
    const { dictation } = controller(recorded, commands, mic.audio);
    await dictation.start();
    mic.speak(1, 0.5);
    mic.unplug();
    expect(dictation.message()?.text).toBe("Recording stopped because the microphone was disconnected or access was turned off. Nothing was uploaded.");
    await dictation.stop();
    expect(commands.transcribe).not.toHaveBeenCalled();
  });
});

describe("live dictation", () => {
  it("streams numbered packets in order, previews the text and finishes with it", async () => {
    const mic = fakeAudio(24_000);
    const { commands, emit } = fakeCommands();
    const { dictation, hooks } = controller(live, commands, mic.audio);
    await dictation.start();
    expect(commands.liveStart).toHaveBeenCalledWith("request-1", "openai", "gpt-live-transcribe");
    mic.speak(1.5, 0.5);
    mic.speak(0.9, 0);
    emit({ id: "other-request", type: "transcript", text: "not ours", provisional: true });
    emit({ id: "request-1", type: "transcript", text: "First", provisional: true });
    await dictation.stop();
    const sequences = vi.mocked(commands.liveAppend).mock.calls.map((call) => call[2]);
    expect(sequences).toEqual(sequences.map((_: number, index: number) => index));
    expect(vi.mocked(commands.liveAppend).mock.calls.some((call) => call[3] === true)).toBe(true);
    expect(hooks.onPreview).toHaveBeenCalledWith("thread-1", "dictation-1", "First", true);
    expect(hooks.onPreview).not.toHaveBeenCalledWith("thread-1", "dictation-1", "not ours", true);
    expect(hooks.onPreview).toHaveBeenLastCalledWith("thread-1", "dictation-1", "First. Second.", false);
    expect(hooks.onPreviewEnd).toHaveBeenCalledWith("thread-1", "dictation-1", true);
  });

  it("pushes the preview at most every 60 ms, always ending on the latest text", async () => {
    vi.useFakeTimers();
    try {
      const mic = fakeAudio(24_000);
      const { commands, emit } = fakeCommands();
      const { dictation, hooks } = controller(live, commands, mic.audio);
      await dictation.start();
      emit({ id: "request-1", type: "transcript", text: "One", provisional: true });
      emit({ id: "request-1", type: "transcript", text: "One two", provisional: true });
      emit({ id: "request-1", type: "transcript", text: "One two three", provisional: true });
      expect(hooks.onPreview).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(60);
      expect(hooks.onPreview).toHaveBeenCalledTimes(2);
      expect(hooks.onPreview).toHaveBeenLastCalledWith("thread-1", "dictation-1", "One two three", true);
      dictation.cancel();
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the text received when the microphone stops, and abandons the request", async () => {
    const mic = fakeAudio(24_000);
    const { commands, emit } = fakeCommands();
    const { dictation, hooks } = controller(live, commands, mic.audio);
    await dictation.start();
    emit({ id: "request-1", type: "transcript", text: "Kept words", provisional: true });
    mic.unplug();
    expect(dictation.message()?.text).toBe("The microphone stopped. Text already received has been kept.");
    expect(hooks.onPreviewEnd).toHaveBeenCalledWith("thread-1", "dictation-1", true);
    expect(commands.cancel).toHaveBeenCalledWith("request-1");
  });

  it("hiding the window stops a live dictation and keeps its text, but discards a recording", async () => {
    const liveMic = fakeAudio(24_000);
    const liveCommands = fakeCommands();
    const streaming = controller(live, liveCommands.commands, liveMic.audio);
    await streaming.dictation.start();
    liveCommands.emit({ id: "request-1", type: "transcript", text: "So far", provisional: true });
    streaming.dictation.hidden();
    expect(streaming.dictation.message()?.text).toBe("Live dictation stopped because Tavrin Zedi was hidden. Text already received has been kept.");
    expect(streaming.hooks.onPreviewEnd).toHaveBeenCalledWith("thread-1", "dictation-1", true);

    const mic = fakeAudio();
    const { commands } = fakeCommands();
    const recording = controller(recorded, commands, mic.audio);
    await recording.dictation.start();
    mic.speak(1, 0.5);
    recording.dictation.hidden();
    expect(recording.dictation.message()?.text).toBe("Voice input discarded because Tavrin Zedi was hidden. Nothing was uploaded.");
    expect(commands.transcribe).not.toHaveBeenCalled();
  });

  it("refuses a microphone that cannot give 24 kHz", async () => {
    const mic = fakeAudio(16_000);
    const { commands } = fakeCommands();
    const { dictation } = controller(live, commands, mic.audio);
    await dictation.start();
    expect(dictation.message()?.text).toBe("This audio device cannot provide the sample rate for live dictation. Choose an After recording model.");
  });
});
