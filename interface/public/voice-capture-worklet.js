// The capture processor of voice input: mixes the microphone's channels into one, posts the
// samples in batches of 4096 frames, stops at the recording's frame budget, and answers a
// flush with what it still holds.
const BATCH = 4096;

class VoiceCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const maxSeconds = options && options.processorOptions ? options.processorOptions.maxSeconds : undefined;
    const budget = Math.ceil(sampleRate * maxSeconds);
    if (typeof maxSeconds !== "number" || !Number.isFinite(maxSeconds) || maxSeconds <= 0 || !Number.isSafeInteger(budget)) {
      throw new Error("A finite recording limit is required.");
    }
    this.budget = budget;
    this.batch = new Float32Array(BATCH);
    this.filled = 0;
    this.capturing = true;
    this.port.onmessage = (event) => {
      if (event.data === "flush") {
        this.capturing = false;
        this.post();
        this.port.postMessage({ type: "flushed" });
      } else if (event.data === "stop") {
        this.capturing = false;
        this.filled = 0;
      }
    };
  }

  post() {
    if (this.filled === 0) return;
    const samples = this.batch.slice(0, this.filled);
    this.port.postMessage({ type: "audio", samples }, [samples.buffer]);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (!this.capturing || !input || input.length === 0) return true;
    const frames = input[0].length;
    for (let frame = 0; frame < frames && this.capturing; frame++) {
      let sum = 0;
      for (let channel = 0; channel < input.length; channel++) sum += input[channel][frame];
      this.batch[this.filled++] = sum / input.length;
      this.budget -= 1;
      if (this.filled === BATCH) this.post();
      if (this.budget <= 0) {
        this.post();
        this.port.postMessage({ type: "limit" });
        this.capturing = false;
      }
    }
    return true;
  }
}

registerProcessor("tavrin-voice-capture", VoiceCapture);
