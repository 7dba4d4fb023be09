import { describe, expect, it } from "vitest";
import { Downsampler, pcmBytes, toInt16, wavBytes } from "./audio";
import { LiveSegmenter } from "./segmenter";

describe("downsampling", () => {
  it("averages bins of the rate ratio, across calls", () => {
    const down = new Downsampler(48_000, 16_000);
    expect(down.ratio).toBe(3);
    const first = down.push(new Float32Array([0.3, 0.3, 0.3, 0.6, 0.6]));
    expect(Array.from(first)).toEqual([toInt16(0.3)]);
    const second = down.push(new Float32Array([0.6, -1, -1, -1]));
    expect(Array.from(second)).toEqual([toInt16(0.6), -32768]);
  });

  it("handles a fractional ratio", () => {
    const down = new Downsampler(44_100, 16_000);
    const out = down.push(new Float32Array(44_100).fill(0.5));
    expect(Math.abs(out.length - 16_000)).toBeLessThanOrEqual(1);
    expect(out.every((sample) => sample === toInt16(0.5))).toBe(true);
  });

  it("clamps and scales negative and positive values apart", () => {
    expect([toInt16(2), toInt16(-2), toInt16(1), toInt16(-1), toInt16(0)]).toEqual([32767, -32768, 32767, -32768, 0]);
  });
});

describe("WAV bytes", () => {
  it("write the canonical 44-byte header before the little-endian samples", () => {
    const bytes = wavBytes([new Int16Array([1, -2]), new Int16Array([258])], 16_000);
    const view = new DataView(bytes.buffer);
    const text = (at: number) => String.fromCharCode(...bytes.slice(at, at + 4));
    expect(bytes.length).toBe(50);
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect([view.getUint32(4, true), view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([42, 16, 1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)]).toEqual([16_000, 32_000, 2, 16]);
    expect(view.getUint32(40, true)).toBe(6);
    expect(Array.from(bytes.slice(44))).toEqual([1, 0, 0xfe, 0xff, 2, 1]);
    expect(Array.from(pcmBytes(new Int16Array([-1])))).toEqual([0xff, 0xff]);
  });
});

describe("live segmentation", () => {
  it("commits the chunk that completes 0.7 s of silence after at least 1.2 s", () => {
    const segments = new LiveSegmenter();
    const commits: boolean[] = [];
    for (let i = 0; i < 6; i++) commits.push(segments.push(0.1, true)); // 0.6 s of speech
    for (let i = 0; i < 7; i++) commits.push(segments.push(0.1, false)); // 0.7 s of silence: 1.3 s in all
    expect(commits.indexOf(true)).toBe(12);
    expect(commits.filter(Boolean)).toHaveLength(1);
  });

  it("waits for 1.2 s even after a pause, and never commits silence alone", () => {
    const segments = new LiveSegmenter();
    expect(segments.push(0.2, true)).toBe(false);
    for (let i = 0; i < 9; i++) expect(segments.push(0.1, false)).toBe(false); // 1.1 s
    expect(segments.push(0.1, false)).toBe(true); // 1.2 s, 1.0 s silent
    const quiet = new LiveSegmenter();
    for (let i = 0; i < 240; i++) expect(quiet.push(0.1, false)).toBe(false);
  });

  it("commits 25 s of uninterrupted speech at 25 s", () => {
    const segments = new LiveSegmenter();
    let at = -1;
    for (let i = 0; i < 300 && at < 0; i++) if (segments.push(0.1, true)) at = i;
    expect(at).toBe(249);
  });
});
