// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useMemo } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { CLOSE_REQUESTED_EVENT, installCloseGuard, type CloseGuardHandle } from "../../features/guards/closeGuard";
import type { TranscriptionSettings } from "../../features/settings/model";
import { useDictation, VoiceButton, VoicePanel } from "./VoiceInput";

// The window's microphone: a 48 kHz context without audio worklets, whose script processor
// the test feeds by hand.
let processors: Array<{ onaudioprocess: ((event: { inputBuffer: AudioBuffer }) => void) | null }> = [];
class FakeAudioContext {
  sampleRate = 48_000;
  state = "running";
  destination = {};
  createMediaStreamSource = () => ({ connect: () => undefined, disconnect: () => undefined });
  createGain = () => ({ connect: () => undefined, disconnect: () => undefined, gain: { value: 1 } });
  createScriptProcessor = () => {
    const processor = { connect: () => undefined, disconnect: () => undefined, onaudioprocess: null };
    processors.push(processor);
    return processor;
  };
  addEventListener = () => undefined;
  resume = async () => undefined;
  close = async () => {
    this.state = "closed";
  };
}

function speak(amplitude: number) {
  const data = new Float32Array(4096).map((_, i) => amplitude * Math.sin(i / 10));
  processors.at(-1)?.onaudioprocess?.({ inputBuffer: { numberOfChannels: 1, length: 4096, getChannelData: () => data } as unknown as AudioBuffer });
}

let bridge: FakeBridge;
let uninstall: () => void;
let guard: CloseGuardHandle | null = null;
let reducedMotion = false;

beforeEach(() => {
  vi.useFakeTimers();
  processors = [];
  reducedMotion = false;
  ({ bridge, uninstall } = installFakeBridge());
  bridge
    .answer("transcription_key_status", { openai: "saved", openrouter: "missing" })
    .answer("transcription_request_id", "request-1")
    .answer("transcription_transcribe", "Hello.")
    .answer("transcription_cancel", null)
    .answer("close_guard_claim", null);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: reducedMotion && query.includes("reduced-motion") }));
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: async () => ({
        getAudioTracks: () => [{ readyState: "live", addEventListener: () => undefined }],
        getTracks: () => [{ stop: () => undefined }],
      }),
    },
  });
});
afterEach(() => {
  cleanup();
  guard?.stop();
  guard = null;
  uninstall();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const settings: TranscriptionSettings = { provider: "openai", models: { openai: "gpt-transcribe" } };

function Composer() {
  const drafts = useMemo(() => {
    let text = "";
    return { get: () => text, set: (_key: string, value: string) => void (text = value) };
  }, []);
  const dictation = useDictation("thread-1", drafts, settings);
  return (
    <>
      <VoicePanel controller={dictation} onClosed={() => undefined} />
      <VoiceButton controller={dictation} />
    </>
  );
}

/** Lets the dictation's awaits and the timers of `ms` run. */
const pass = (ms = 0) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

async function startRecording() {
  render(<Composer />);
  fireEvent.click(screen.getByRole("button", { name: "Start voice input" }));
  for (let i = 0; i < 5 && screen.queryByText("Recording") === null; i++) await pass();
  expect(screen.getByText("Recording")).toBeTruthy();
}

const barHeights = () => [...document.querySelectorAll<HTMLElement>(".voice-meter-bar")].map((bar) => bar.style.height);

describe("the voice panel", () => {
  it("tells screen readers the phase 60 ms after it changes", async () => {
    await startRecording();
    const status = screen.getByRole("status");
    expect(status.textContent).toBe("");
    await pass(59);
    expect(status.textContent).toBe("");
    await pass(1);
    expect(status.textContent).toBe("Recording");
  });

  it("draws 30 bars that move with the microphone, and stay flat with reduced motion", async () => {
    await startRecording();
    expect(barHeights()).toEqual(new Array(30).fill("10%"));
    for (let i = 0; i < 3; i++) {
      await pass(55);
      act(() => speak(0.3));
    }
    const moving = barHeights();
    expect(moving).toHaveLength(30);
    expect(moving.slice(0, 27)).toEqual(new Array(27).fill("10%"));
    expect(moving.slice(27).every((height) => parseFloat(height) > 50)).toBe(true);
    const level = Number(document.querySelector<HTMLElement>(".voice-meter")!.style.getPropertyValue("--voice-level"));
    expect(level).toBeGreaterThan(0.5);
    cleanup();
    fireEvent.keyDown(window, { key: "Escape" });

    reducedMotion = true;
    await startRecording();
    for (let i = 0; i < 3; i++) {
      await pass(55);
      act(() => speak(0.3));
    }
    expect(barHeights()).toEqual(new Array(30).fill("10%"));
  });

  it("a close request of the window cancels the dictation with its sentence and uploads nothing", async () => {
    guard = installCloseGuard();
    await pass();
    await startRecording();
    act(() => speak(0.3));
    act(() => bridge.emit(CLOSE_REQUESTED_EVENT, null));
    await pass();
    expect(screen.getByText("Voice input canceled because the window is closing.")).toBeTruthy();
    expect(screen.queryByText("Recording")).toBeNull();
    expect(bridge.callsOf("transcription_transcribe")).toEqual([]);
    expect(bridge.callsOf("close_guard_claim")).toHaveLength(2);
  });
});
