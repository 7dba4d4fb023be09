// Voice input's audio arithmetic in the real window: 600 seconds of a 48 kHz microphone in the
// worklet's batches of 4,096 samples, averaged down to 16 kHz and written as the WAV a recorded
// dictation uploads, beside a plain loop in the same page that averages the same batches by
// threes straight into the WAV's bytes. Median of five alternating rounds each.
// Usage: node downsampling_bench.mjs <application> <interface build>
import { mkdtempSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { waitReady } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, verdict } from "../interface/measure.mjs";

const [app, interfaceBuild] = process.argv.slice(2);
if (!app || !interfaceBuild) {
  console.error("usage: downsampling_bench.mjs <application> <interface build>");
  process.exit(2);
}
const home = mkdtempSync(join(tmpdir(), "tavrin-downsampling-bench-"));
const shared = sharedModule(interfaceBuild);

const SETUP = `
  const bench = (window.__voiceBench = {});
  bench.module = await import(args[0]);
  const total = 48000 * 600;
  bench.batches = [];
  for (let at = 0; at < total; at += 4096) {
    const batch = new Float32Array(Math.min(4096, total - at));
    for (let i = 0; i < batch.length; i++) batch[i] = 0.3 * Math.sin((at + i) / 17) + 0.05 * Math.sin((at + i) / 3);
    bench.batches.push(batch);
  }
  // The WAV header apart, so that nothing of the hot loop below is held by a closure.
  bench.header = (bytes, view, samples) => {
    const text = (at, value) => { for (let i = 0; i < value.length; i++) bytes[at + i] = value.charCodeAt(i); };
    text(0, "RIFF"); view.setUint32(4, 36 + samples * 2, true); text(8, "WAVE"); text(12, "fmt ");
    view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true); view.setUint32(24, 16000, true);
    view.setUint32(28, 32000, true); view.setUint16(32, 2, true); view.setUint16(34, 16, true); text(36, "data"); view.setUint32(40, samples * 2, true);
  };
  // The floor is made once, like the page's own functions, so that both are compiled alike.
  bench.floor = (batches) => {
    let samples = 0;
    for (const batch of batches) samples += batch.length;
    samples = Math.floor(samples / 3);
    const bytes = new Uint8Array(44 + samples * 2);
    const view = new DataView(bytes.buffer);
    bench.header(bytes, view, samples);
    let sum = 0, count = 0, at = 44;
    for (const batch of batches) {
      for (let i = 0; i < batch.length; i++) {
        sum += batch[i];
        if (++count === 3) {
          const value = Math.max(-1, Math.min(1, sum / 3));
          view.setInt16(at, value < 0 ? Math.round(value * 32768) : Math.round(value * 32767), true);
          at += 2; sum = 0; count = 0;
        }
      }
    }
    return bytes;
  };
  return bench.batches.length;`;

const OURS = `
  const { module, batches } = window.__voiceBench;
  const started = performance.now();
  const downsampler = new module.Downsampler(48000, 16000);
  const chunks = [];
  for (const batch of batches) chunks.push(downsampler.push(batch));
  const wav = module.wavBytes(chunks, 16000);
  return [performance.now() - started, wav.length, wav[44 + 2000] + wav[wav.length - 1]];`;

const FLOOR = `
  const started = performance.now();
  const bytes = window.__voiceBench.floor(window.__voiceBench.batches);
  return [performance.now() - started, bytes.length, bytes[44 + 2000] + bytes[bytes.length - 1]];`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1" }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  if ((await driver.run(waitReady)) !== true) throw new Error("the window did not start");
  const batches = await driver.run(SETUP, shared);
  const ours = [];
  const floor = [];
  let wavLength = 0;
  for (let round = 0; round < 6; round += 1) {
    const a = await driver.run(OURS);
    const f = await driver.run(FLOOR);
    if (a[1] !== f[1] || a[2] !== f[2]) throw new Error(`the two WAVs differ: ${a.slice(1)} and ${f.slice(1)}`);
    wavLength = a[1];
    // The first round of each warms the page's compiler.
    if (round > 0) {
      ours.push(a[0]);
      floor.push(f[0]);
    }
  }
  console.log(`downsampling and WAV writing of 600 s at 48 kHz (${batches} batches, a WAV of ${wavLength} bytes): `
    + `median ${ms(quantile(ours, 0.5))} (all ${ours.map((v) => v.toFixed(0)).join(", ")}); `
    + `floor plain loop ${ms(quantile(floor, 0.5))} (all ${floor.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(verdict("downsampling and WAV", "plain loop", quantile(ours, 0.5), quantile(floor, 0.5), 1.3));
  console.log(`load ${loadavg().map((v) => v.toFixed(2)).join(" ")}`);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}
