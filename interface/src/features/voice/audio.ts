// The audio arithmetic of voice input: the microphone's float samples averaged down to the
// target rate as 16-bit PCM, and the WAV file a recorded dictation uploads.

/** Recorded dictations are uploaded at 16 kHz, live ones stream at 24 kHz. */
export const RECORDED_RATE = 16_000;
export const LIVE_RATE = 24_000;
export const MAX_SECONDS = 600;
export const MIN_SECONDS = 0.5;
export const SILENCE_PEAK = 0.005;

/**
 * Averages consecutive bins of (context rate ÷ output rate) input samples, carrying a partial
 * bin over to the next call; each average becomes a signed 16-bit sample.
 */
export class Downsampler {
  readonly ratio: number;
  #sum = 0;
  #count = 0;
  #position = 0;
  #boundary: number;

  constructor(contextRate: number, outputRate: number) {
    this.ratio = contextRate / outputRate;
    this.#boundary = this.ratio;
  }

  push(input: Float32Array): Int16Array {
    const out = new Int16Array(Math.ceil((input.length + this.#count) / this.ratio) + 1);
    let written = 0;
    for (let i = 0; i < input.length; i++) {
      this.#sum += input[i];
      this.#count += 1;
      this.#position += 1;
      if (this.#position >= this.#boundary - 1e-9) {
        out[written++] = toInt16(this.#sum / this.#count);
        this.#sum = 0;
        this.#count = 0;
        this.#boundary += this.ratio;
      }
    }
    return out.subarray(0, written);
  }
}

export function toInt16(value: number): number {
  const clamped = Math.max(-1, Math.min(1, value));
  return clamped < 0 ? Math.round(clamped * 32768) : Math.round(clamped * 32767);
}

/** The samples as little-endian bytes. */
export function pcmBytes(samples: Int16Array): Uint8Array {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) view.setInt16(i * 2, samples[i], true);
  return bytes;
}

/** A canonical mono 16-bit WAV file of the chunks. */
export function wavBytes(chunks: readonly Int16Array[], rate: number): Uint8Array {
  const samples = chunks.reduce((total, chunk) => total + chunk.length, 0);
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => {
    for (let i = 0; i < value.length; i++) bytes[at + i] = value.charCodeAt(i);
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  let at = 44;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++, at += 2) view.setInt16(at, chunk[i], true);
  }
  return bytes;
}

/** The meter's level: min(1, 4 × root mean square). */
export function level(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.min(1, 4 * Math.sqrt(sum / samples.length));
}

export function peak(samples: Float32Array): number {
  let most = 0;
  for (let i = 0; i < samples.length; i++) most = Math.max(most, Math.abs(samples[i]));
  return most;
}
