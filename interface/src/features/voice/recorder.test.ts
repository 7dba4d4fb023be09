import { afterEach, describe, expect, it, vi } from "vitest";
import { PROCESSOR_FRAMES, processorFlushWait, Recorder, type AudioFactory } from "./recorder";

afterEach(() => vi.useRealTimers());

// A window without audio worklets: the context offers only the script processor.
function scriptProcessorWindow(contextRate: number) {
  const connections: string[] = [];
  const node = (name: string) => ({ connect: (to: { name?: string }) => connections.push(`${name}->${to.name ?? "?"}`), disconnect: () => undefined, name });
  let processor: (ReturnType<typeof node> & { onaudioprocess: ((event: { inputBuffer: AudioBuffer }) => void) | null; shape: number[] }) | null = null;
  const context = {
    sampleRate: contextRate, state: "running", destination: { name: "speakers" },
    createMediaStreamSource: () => node("microphone"),
    createGain: () => ({ ...node("mute"), gain: { value: 1 } }),
    createScriptProcessor: (frames: number, inputs: number, outputs: number) => {
      processor = { ...node("processor"), onaudioprocess: null, shape: [frames, inputs, outputs] };
      return processor;
    },
    addEventListener: () => undefined, resume: async () => undefined, close: async () => undefined,
  } as unknown as AudioContext;
  const audio: AudioFactory = {
    getUserMedia: async () => ({
      getAudioTracks: () => [{ readyState: "live", addEventListener: () => undefined }],
      getTracks: () => [{ stop: () => undefined }],
    }) as unknown as MediaStream,
    createContext: () => context,
    createWorkletNode: null,
  };
  /** One buffer of the processor, each channel at its own constant value. */
  const deliver = (...channels: number[]) => {
    const data = channels.map((value) => new Float32Array(PROCESSOR_FRAMES).fill(value));
    processor?.onaudioprocess?.({ inputBuffer: { numberOfChannels: channels.length, length: PROCESSOR_FRAMES, getChannelData: (index: number) => data[index] } as unknown as AudioBuffer });
  };
  return { context, audio, deliver, connections, processor: () => processor };
}

describe("the script-processor fallback", () => {
  it("records without audio worklets, mixing channels, and keeps the buffer that answers the stop", async () => {
    const window = scriptProcessorWindow(48_000);
    const recorder = new Recorder(window.context, window.audio, 16_000, false, {});
    await recorder.start(() => false);
    expect(window.processor()?.shape).toEqual([PROCESSOR_FRAMES, 1, 1]);
    expect(window.connections).toEqual(["microphone->processor", "processor->mute", "mute->speakers"]);
    for (let i = 0; i < 11; i++) window.deliver(0.5, 0.3);
    const stopping = recorder.stop();
    window.deliver(-0.2, -0.2);
    const result = await stopping;
    expect(result?.silent).toBe(false);
    const samples = (12 * PROCESSOR_FRAMES) / 3;
    expect(result?.seconds).toBeCloseTo(samples / 16_000, 3);
    const wav = new DataView(result!.wav.buffer);
    expect(wav.getUint32(24, true)).toBe(16_000);
    expect(wav.getUint32(40, true)).toBe(samples * 2);
    expect(wav.getInt16(44, true)).toBe(Math.round(0.4 * 32767));
    expect(wav.getInt16(44 + (samples - 1) * 2, true)).toBe(Math.round(-0.2 * 32768));
    // Released: later buffers are not taken.
    expect(window.processor()?.onaudioprocess).toBeNull();
  });

  it.each([
    [48_000, 400],
    [8_000, 612],
    [3_000, 1000],
  ])("at %i Hz a stop waits at most %i ms for the next buffer", async (rate, wait) => {
    expect(processorFlushWait(rate)).toBe(wait);
    vi.useFakeTimers();
    const window = scriptProcessorWindow(rate);
    const recorder = new Recorder(window.context, window.audio, 16_000, false, {});
    await recorder.start(() => false);
    window.deliver(0.5);
    let result: unknown = "waiting";
    void recorder.stop().then((value) => (result = value));
    await vi.advanceTimersByTimeAsync(wait - 1);
    expect(result).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toMatchObject({ silent: false });
  });
});
