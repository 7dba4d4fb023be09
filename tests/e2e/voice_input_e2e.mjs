// Voice input as a new user meets it, in the real window with a real microphone path: a
// private PulseAudio daemon is the microphone (tests/e2e/voice_microphone.mjs), espeak-ng
// speaks, and the transcription stand-in answers under OpenAI's and OpenRouter's own names.
// The key goes through Settings › Voice input into a private Secret Service.
// Usage (under tests/support/run_with_keyring.sh):
//   node voice_input_e2e.mjs <application> <stand-in program> <artifact folder> <interface build>
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { bestCorrelation, envelope, feed, silence, speech, SOURCE_RATE, startMicrophone, startTranscriptionStandIn } from "./voice_microphone.mjs";
import { click, clickEnabled, launchWindow, openSettingsPane, quitWindow, saveSchemes, textOf, typeInto, waitText } from "./window.mjs";

const [app, standInProgram, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !standInProgram || !artifactRoot || !interfaceBuild) {
  console.error("usage: voice_input_e2e.mjs <application> <stand-in program> <artifact folder> <interface build>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("voice_input_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}

const artifacts = join(artifactRoot, "voice_input");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-voice-"));
const work = mkdtempSync(join(tmpdir(), "tavrin-e2e-voice-audio-"));
const key = "sk-stand-in-key";
const standInFolder = mkdtempSync(join(tmpdir(), "tavrin-e2e-voice-stand-in-"));
const standIn = await startTranscriptionStandIn(standInProgram, standInFolder);
standIn.script({ key, transcript: "Hello from the stand-in." });
const microphone = await startMicrophone(work);
const spoken = Buffer.concat([silence(0.4), speech(work, "Please add a release checklist to the plan.", "first"), silence(0.6)]);
/** The uploads the stand-in had when the window closing canceled a recording. */
let uploadsAtClose = null;

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  PULSE_SERVER: microphone.server,
  TAVRIN_TEST_SERVICES_CONNECT_TO: `api.openai.com:443:127.0.0.1:${standIn.port},openrouter.ai:443:127.0.0.1:${standIn.port}`,
  TAVRIN_TEST_SERVICES_CA: standIn.ca,
});

/** Starts a dictation and waits for the microphone; a message instead says why not. */
async function startRecording(driver) {
  await click(driver, "button[aria-label='Start voice input']");
  let panel = [];
  await waitFor(async () => {
    panel = await textOf(driver, ".voice-panel");
    return panel.some((text) => text.includes("Recording")) ? true : undefined;
  }, 30000, () => `"Recording" in the voice panel (it read ${JSON.stringify(panel)})`);
}

const draft = async (driver) => (await driver.run(`return document.querySelector("textarea[aria-label='Message']")?.value ?? null;`));
const uploads = () => standIn.requests().filter((line) => line.kind === "http" && line.method === "POST");

let driver;
try {
  driver = await launchWindow(Driver, app, environment);

  await check("Settings › Voice input takes a pasted key and lists the transcription models", async () => {
    await openSettingsPane(driver, "Voice input");
    await waitText(driver, "[data-voice-key-status='openai']", "No key yet");
    await typeInto(driver, "input[aria-label='OpenAI transcription API key']", `  ${key}  `);
    await clickEnabled(driver, "button", "Save key");
    await waitText(driver, "[data-voice-key-status='openai']", "Stored securely on this device");
    await clickEnabled(driver, "button", "Refresh the model list");
    await waitText(driver, ".voice-model", "GPT Live Transcribe");
    const models = await textOf(driver, ".voice-model");
    expectTrue(models.some((text) => text.includes("GPT Transcribe") && text.includes("After recording")), `GPT Transcribe after recording (${models})`);
    expectTrue(models.some((text) => text.includes("GPT Live Transcribe") && text.includes("Live dictation")), `GPT Live Transcribe live (${models})`);
    expectTrue(!models.some((text) => text.includes("tts-1")), "no speech model listed");
    await saveSchemes(driver, shared, artifacts, "voice-settings");
    await click(driver, "button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
  });

  await check("a recorded dictation lands in the draft after one 16 kHz upload that follows the speech", async () => {
    await startRecording(driver);
    const speaking = feed(microphone.fifo, spoken);
    // The meter's 30 bars rise with the voice; screen readers were told the phase.
    let heights = [];
    await waitFor(async () => {
      heights = await driver.run(`return [...document.querySelectorAll(".voice-meter-bar")].map((bar) => parseFloat(bar.style.height));`);
      return heights.length === 30 && heights.some((height) => height > 15) ? true : undefined;
    }, 15000, () => `the meter moving with the speech (bars ${JSON.stringify(heights)})`);
    expectEqual(await textOf(driver, ".voice-announcement"), ["Recording"], "the announcement");
    await saveSchemes(driver, shared, artifacts, "voice-recording");
    await speaking;
    await click(driver, "button", "Done");
    await waitFor(async () => ((await draft(driver))?.includes("Hello from the stand-in.") ? true : undefined), 30000, "the transcript in the draft");
    const sent = uploads();
    expectEqual(sent.length, 1, "uploads");
    expectEqual([sent[0].target, sent[0].sampleRate, sent[0].channels, sent[0].bitsPerSample, sent[0].multipartExact, sent[0].boundaryOk, sent[0].authorized],
      ["/v1/audio/transcriptions", 16000, 1, 16, true, true, true], "the upload");
    const recording = readFileSync(sent[0].saved);
    const correlation = bestCorrelation(envelope(spoken, SOURCE_RATE, 0.05), envelope(recording.subarray(44), 16000, 0.05));
    expectTrue(correlation >= 0.8, `the recording's loudness follows the speech (correlation ${correlation.toFixed(2)})`);
  });

  await check("a rejected key says so and opens the voice settings", async () => {
    // The stand-in reads its script at each request.
    standIn.script({ key, uploadStatus: 401 });
    await startRecording(driver);
    await feed(microphone.fifo, spoken);
    await click(driver, "button", "Done");
    await waitText(driver, ".voice-message", "OpenAI rejected the transcription API key. Replace it in Settings › Voice input.", 30000);
    await saveSchemes(driver, shared, artifacts, "voice-error");
    await click(driver, "button", "Voice input settings");
    await waitText(driver, ".settings-pane-title", "Voice input");
  });

  await check("with no sound reaching the microphone nothing is uploaded", async () => {
    standIn.script({ key });
    await click(driver, "button[aria-label='Close settings']");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    const before = uploads().length;
    await startRecording(driver);
    await feed(microphone.fifo, silence(1.5));
    await click(driver, "button", "Done");
    await waitText(driver, ".voice-message", "No sound reached the microphone", 30000);
    expectEqual(uploads().length, before, "uploads");
  });

  await check("a window without audio worklets records through the script processor", async () => {
    // What a web view without AudioWorklet offers: the page falls back to a script processor.
    await driver.run(`
      window.__voiceWorklet = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, "audioWorklet");
      Object.defineProperty(BaseAudioContext.prototype, "audioWorklet", { configurable: true, get: () => undefined });
      return true;`);
    try {
      const before = uploads().length;
      await startRecording(driver);
      await feed(microphone.fifo, spoken);
      await click(driver, "button", "Done");
      await waitFor(async () => (uploads().length > before ? true : undefined), 30000, "the upload");
      const sent = uploads().at(-1);
      expectEqual([sent.sampleRate, sent.channels, sent.multipartExact], [16000, 1, true], "the upload");
      const recording = readFileSync(sent.saved);
      const correlation = bestCorrelation(envelope(spoken, SOURCE_RATE, 0.05), envelope(recording.subarray(44), 16000, 0.05));
      expectTrue(correlation >= 0.8, `the recording's loudness follows the speech (correlation ${correlation.toFixed(2)})`);
    } finally {
      await driver.run(`Object.defineProperty(BaseAudioContext.prototype, "audioWorklet", window.__voiceWorklet); return true;`);
    }
  });

  await check("live dictation writes as the user speaks and keeps the spoken order", async () => {
    standIn.script({ key, completionsOutOfOrder: true, liveTexts: ["First sentence.", "Second sentence."] });
    await openSettingsPane(driver, "Voice input");
    await click(driver, ".voice-model", "GPT Live Transcribe");
    await click(driver, "button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    await driver.run(`const box = document.querySelector("textarea[aria-label='Message']"); Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, ""); box.dispatchEvent(new Event("input", { bubbles: true })); return true;`);
    await click(driver, "button[aria-label='Start voice input']");
    let panel = [];
    await waitFor(async () => {
      panel = await textOf(driver, ".voice-panel");
      return panel.some((text) => text.includes("Listening") && text.includes("Live")) ? true : undefined;
    }, 30000, () => `"Listening" and "Live" in the voice panel (it read ${JSON.stringify(panel)})`);
    const speaking = feed(microphone.fifo, Buffer.concat([
      silence(0.3), speech(work, "The first sentence is here.", "live-one"), silence(1.5), speech(work, "And then the second one.", "live-two"), silence(1.2),
    ]));
    // The first stretch's words appear while the user still speaks, not yet final.
    await waitFor(async () => ((await draft(driver))?.includes("First") ? true : undefined), 30000, "provisional words in the draft");
    await speaking;
    await waitFor(async () => (standIn.requests().filter((line) => line.type === "input_audio_buffer.commit").length >= 2 ? true : undefined), 15000, "two commits");
    await saveSchemes(driver, shared, artifacts, "voice-live");
    await click(driver, "button", "Done");
    await waitFor(async () => ((await draft(driver)) === "First sentence. Second sentence." ? true : undefined), 30000, "both sentences in spoken order");
    // The live text can read so before the finish answers: the dictation ends after it.
    await waitFor(async () => ((await driver.run(`return document.querySelector(".voice-panel[data-phase]") === null;`)) ? true : undefined), 30000, "the dictation to end");
    expectEqual(await draft(driver), "First sentence. Second sentence.", "the final text");
    const configuration = standIn.requests().find((line) => line.type === "session.update");
    expectEqual(configuration?.message?.session?.audio?.input?.format, { rate: 24000, type: "audio/pcm" }, "the audio format");
  });

  await check("without a key the microphone button offers the transcription settings", async () => {
    await openSettingsPane(driver, "Voice input");
    await clickEnabled(driver, "button", "Remove key");
    await waitText(driver, "[data-voice-key-status='openai']", "No key yet");
    await click(driver, "button[aria-label='Close settings']");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    await click(driver, "button[aria-label='Start voice input']");
    await waitText(driver, ".voice-panel", "No transcription API key");
    await click(driver, "button", "Open transcription settings");
    await waitText(driver, ".settings-pane-title", "Voice input");
    await click(driver, "button[aria-label='Close settings']");
  });

  await check("OpenRouter can reuse the account key, saved apart, and uploads with the product's title", async () => {
    const accountKey = "sk-or-v1-stand-in-account-key";
    standIn.script({ key: accountKey, transcript: "Routed through OpenRouter." });
    // The account key as Models & accounts saves it (its own account in the keyring).
    await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("save_openrouter_key", { apiKey: args[0] }).catch(() => null); return true;`, accountKey);
    await openSettingsPane(driver, "Voice input");
    await click(driver, "label", "OpenRouter");
    await clickEnabled(driver, "button", "Use key from Models & accounts");
    await waitText(driver, ".settings-window", "Copied from Models & accounts and saved separately for voice input.");
    await waitText(driver, ".voice-model", "Whisper Large V3");
    await click(driver, ".voice-model", "Whisper Large V3");
    await click(driver, "button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    await driver.run(`const box = document.querySelector("textarea[aria-label='Message']"); Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, ""); box.dispatchEvent(new Event("input", { bubbles: true })); return true;`);
    await startRecording(driver);
    await feed(microphone.fifo, spoken);
    await click(driver, "button", "Done");
    await waitFor(async () => ((await draft(driver))?.includes("Routed through OpenRouter.") ? true : undefined), 30000, "the OpenRouter transcript in the draft");
    const upload = uploads().at(-1);
    expectEqual([upload.target, upload.xTitle, upload.authorized, upload.model], ["/api/v1/audio/transcriptions", "Tavrin Zedi", true, "openai/whisper-large-v3"], "the OpenRouter upload");
  });

  await check("closing the window while recording cancels the dictation and says why", async () => {
    // A save that fails keeps the window open (the close then asks the user natively), so
    // that what the panel says can be read.
    await driver.run(`const shared = await import(args[0]); shared.registerPendingSave(() => Promise.reject(new Error("kept open for the test"))); return true;`, shared);
    const before = uploads().length;
    await startRecording(driver);
    await feed(microphone.fifo, spoken);
    await driver.run(`window.__TAVRIN_INTERNALS__.invoke("__automation_close_request", {}); return true;`);
    await waitText(driver, ".voice-message", "Voice input canceled because the window is closing.", 30000);
    expectEqual(uploads().length, before, "uploads");
    uploadsAtClose = before;
  });

  await check("with no sound server there is no microphone", async () => {
    // The window above waits on its close prompt: the session ends it. Nothing of the canceled
    // recording was uploaded until it was gone.
    await driver.close();
    if (uploadsAtClose !== null) expectEqual(uploads().length, uploadsAtClose, "uploads of the canceled recording");
    driver = await launchWindow(Driver, app, { ...environment, PULSE_SERVER: `unix:${join(work, "no-such.sock")}` });
    await click(driver, "button[aria-label='Start voice input']");
    let panel = [];
    await waitFor(async () => {
      panel = await textOf(driver, ".voice-panel");
      return panel.some((text) => text.includes("No microphone was found. Connect one and try again.")) ? true : undefined;
    }, 30000, () => `the missing microphone (the panel read ${JSON.stringify(panel)})`);
  });
} finally {
  if (driver) await quitWindow(driver).catch(() => undefined);
  microphone.stop();
  standIn.stop();
  await removeHome(home);
  for (const folder of [work, standInFolder]) rmSync(folder, { recursive: true, force: true });
}
finish();
