// A microphone for voice journeys: a private PulseAudio daemon whose default source is a FIFO
// the journey writes speech into at real-time pace (a burst loses most of it), and the
// transcription stand-in the window's traffic goes to.
import { spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { sleep, waitFor } from "./harness.mjs";

export const SOURCE_RATE = 22_050;

/** Starts the daemon with its socket in `folder`; answers its PULSE_SERVER and a stop. */
export async function startMicrophone(folder) {
  // The pipe source makes its FIFO itself (and refuses one that exists).
  const fifo = join(folder, "microphone.fifo");
  const socket = join(folder, "pulse.sock");
  const script = join(folder, "default.pa");
  writeFileSync(script, [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    "load-module module-null-sink sink_name=silence",
    `load-module module-pipe-source source_name=microphone file=${fifo} format=s16le rate=${SOURCE_RATE} channels=1`,
    "set-default-source microphone",
    "set-default-sink silence",
    "",
  ].join("\n"));
  const daemon = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", `--file=${script}`, "--log-target=stderr"], {
    stdio: ["ignore", "ignore", "pipe"],
    env: { ...process.env, HOME: folder, XDG_RUNTIME_DIR: folder, PULSE_RUNTIME_PATH: folder },
  });
  let log = "";
  daemon.stderr.on("data", (chunk) => (log += chunk));
  await waitFor(async () => (existsSync(socket) && existsSync(fifo) ? true : undefined), 15000, () => `the PulseAudio socket and FIFO (${log.slice(-400)})`);
  return {
    server: `unix:${socket}`,
    fifo,
    stop: () => daemon.kill("SIGTERM"),
  };
}

/** The samples of a sentence spoken by espeak-ng (16-bit mono at 22,050 Hz). */
export function speech(folder, sentence, name) {
  const file = join(folder, `${name}.wav`);
  const made = spawnSync("espeak-ng", ["-w", file, sentence]);
  if (made.status !== 0) throw new Error(`espeak-ng failed: ${made.stderr}`);
  const bytes = readFileSync(file);
  const data = bytes.indexOf("data");
  return bytes.subarray(data + 8, data + 8 + bytes.readUInt32LE(data + 4));
}

export const silence = (seconds) => Buffer.alloc(Math.round(seconds * SOURCE_RATE) * 2);

/** Writes the samples into the FIFO in 20 ms pieces at real-time pace. */
export async function feed(fifo, samples) {
  const handle = openSync(fifo, "w");
  try {
    const piece = Math.round(SOURCE_RATE * 0.02) * 2;
    const started = Date.now();
    for (let at = 0, index = 0; at < samples.length; at += piece, index++) {
      writeSync(handle, samples.subarray(at, at + piece));
      const due = started + (index + 1) * 20;
      const wait = due - Date.now();
      if (wait > 0) await sleep(wait);
    }
  } finally {
    closeSync(handle);
  }
}

/** The loudness envelope of 16-bit samples in windows of `seconds`. */
export function envelope(samples, rate, seconds) {
  const window = Math.max(1, Math.round(rate * seconds));
  const values = [];
  for (let at = 0; at + 1 < samples.length; at += window * 2) {
    let sum = 0;
    let count = 0;
    for (let i = at; i + 1 < Math.min(samples.length, at + window * 2); i += 2, count++) sum += Math.abs(samples.readInt16LE(i));
    values.push(count ? sum / count : 0);
  }
  return values;
}

/** The best Pearson correlation of two envelopes over small shifts. */
export function bestCorrelation(a, b, most = 40) {
  let best = -1;
  for (let shift = -most; shift <= most; shift++) {
    const pairs = [];
    for (let i = 0; i < a.length; i++) if (i + shift >= 0 && i + shift < b.length) pairs.push([a[i], b[i + shift]]);
    if (pairs.length < 10) continue;
    const mean = (k) => pairs.reduce((s, p) => s + p[k], 0) / pairs.length;
    const [ma, mb] = [mean(0), mean(1)];
    let sab = 0, saa = 0, sbb = 0;
    for (const [x, y] of pairs) {
      sab += (x - ma) * (y - mb);
      saa += (x - ma) ** 2;
      sbb += (y - mb) ** 2;
    }
    if (saa > 0 && sbb > 0) best = Math.max(best, sab / Math.sqrt(saa * sbb));
  }
  return best;
}

/** Starts the transcription stand-in program; answers its port, CA file, log and folder. */
export async function startTranscriptionStandIn(program, folder) {
  const child = spawn(program, [folder], { stdio: ["ignore", "pipe", "inherit"] });
  const endpoints = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  return {
    ...endpoints,
    folder,
    requests: () => (existsSync(endpoints.log) ? readFileSync(endpoints.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)) : []),
    script: (value) => writeFileSync(join(folder, "script.json"), JSON.stringify(value)),
    stop: () => child.kill("SIGTERM"),
  };
}
