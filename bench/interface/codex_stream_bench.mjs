// The Codex conversation benchmark in the real window, on LM Studio threads started from the
// composer:
// 1. the fake codex's burst of 20,000 agent-message deltas over 200 items, written flat out,
//    then the real codex relaying 20,000 words from the loopback LM Studio stand-in. Printed for
//    each: events folded per second, event arrival to the frame that paints its text, frame
//    times (and for each frame over 50 ms the deliveries that began in it); beside the floor:
//    the same events through the same core into a listener that appends them to a plain element
//    once per frame, as a fast plain page would.
// 2. opening a thread of 200 turns (after a restart, as a user comes back to it) to its painted
//    first page, beside the floor: a bare script making the same two calls ("thread/turns/list"
//    and "thread/read") and painting the turns' text into a plain element.
// Both are measured in a window that has already run a short turn and draws its frames on time.
// Usage (under a display):
//   node codex_stream_bench.mjs <application> <interface build> <fake_codex> <codex> <stand-in script>
// BENCH_DELTAS, BENCH_WORDS, BENCH_TURNS and BENCH_OPENS size the runs (20,000, 20,000, 200 and 5);
// The relay is watched in the conversation, where its answer streams; the burst, whose 200 items
// follow one another every few milliseconds, in the run's window, where each one stays a step
// (in the conversation each is the newest for about a frame and is followed before its text
// ramps in). BENCH_WATCH=window or BENCH_WATCH=chat watches both there.
// BENCH_TRACE=1 also prints, per frame, how much text had arrived and was shown, the page's
// commands, and every delivery. BENCH_PARTS=open measures only the opening (its thread is still
// made by the real codex, without the streams).
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { skipTour } from "../../tests/e2e/window.mjs";
import { ms, printStreamTrace, quantile, reportStream, SETTLE, STREAM_RESULTS, streamMeasure, streamVerdicts, verdict } from "./measure.mjs";

const [app, interfaceBuild, fakeCodex, codex, standIn] = process.argv.slice(2);
if (!app || !interfaceBuild || !fakeCodex || !codex || !standIn) {
  console.error("usage: codex_stream_bench.mjs <application> <interface build> <fake_codex> <codex> <stand-in script>");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const DELTAS = Number(process.env.BENCH_DELTAS ?? 20000);
const ITEMS = 200;
const WORDS = Number(process.env.BENCH_WORDS ?? 20000);
const TURNS = Number(process.env.BENCH_TURNS ?? 200);
const OPENS = Number(process.env.BENCH_OPENS ?? 5);
const TRACE = Boolean(process.env.BENCH_TRACE);
const WATCH = process.env.BENCH_WATCH;
const STREAMS = (process.env.BENCH_PARTS ?? "streams,open").split(",").includes("streams");
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const shared = sharedModule(interfaceBuild);
const homes = [];
const made = (prefix) => {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  homes.push(folder);
  return folder;
};

// The stand-in lists LM Studio's one model for both parts and answers the real codex's requests.
const server = spawn(process.execPath, [standIn, made("tavrin-codex-bench-stand-in-")], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

// ----- the fake codex's burst -----

// The text the burst's delta number `at` carries (as the fake writes it).
const burstPiece = (at) => `chunk ${at} of the answer`;
const EVERY = Math.ceil(DELTAS / ITEMS);
const threadRecord = (id) => ({ id, preview: "", modelProvider: "lmstudio_brenvolt", createdAt: 1765000000, updatedAt: 1765000000 });

/** The rules of one burst turn: answered and started, the deltas, each item completed, the turn completed. */
function burstTurn(threadId, turnId, item, count) {
  const turn = { id: turnId, status: "inProgress", items: [] };
  const completed = [];
  for (let first = 0; first < count; first += EVERY) {
    let text = "";
    for (let at = first; at < Math.min(count, first + EVERY); at++) text += burstPiece(at);
    completed.push(JSON.stringify({ method: "item/completed", params: { threadId, turnId, item: { type: "agentMessage", id: `${item}-${first / EVERY}`, text, phase: "final_answer" } } }));
  }
  completed.push(JSON.stringify({ method: "turn/completed", params: { threadId, turn: { ...turn, status: "completed" } } }));
  return {
    on: "turn/start",
    before: [{ id: "$id", result: { turn } }, { method: "turn/started", params: { threadId, turn } }],
    burst: { count, threadId, turnId, itemId: item, items_every: EVERY },
    raw: completed,
    silent: true,
  };
}
let burstLength = 0;
for (let at = 0; at < DELTAS; at++) burstLength += burstPiece(at).length;

const wordsText = Array.from({ length: WORDS }, (_, i) => `word${i + 1}`).join(" ");

// ----- the window -----

async function launch(home, codexPath, extra = {}) {
  const driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codexPath, SHELL: "/bin/bash",
    // Codex keeps its home in the data folder, which must not lie in the application's temp folder.
    TMPDIR: made("tavrin-codex-bench-tmp-"), ...extra,
  }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  await driver.run(`for (let i = 0; i < 300 && !document.documentElement.classList.contains("startup-ready"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);
  // A fresh profile opens the first-run tour a moment after start-up; its dialog would be taken for the run's.
  await driver.run(`for (let i = 0; i < 40 && !document.querySelector(".onboarding"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);
  if ((await driver.run(skipTour)) !== true) throw new Error("the first-run tour did not close");
  // The runtime found, as the page's own check at start-up finds it.
  const runtime = await driver.run(`
    let answer = null;
    for (let i = 0; i < 300; i++) {
      answer = await window.__TAVRIN_INTERNALS__.invoke("codex_runtime_status", {}).catch((error) => String(error));
      if (answer?.available === true) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return JSON.stringify(answer);`);
  if (runtime !== true) throw new Error(`the Codex runtime was not found: ${runtime}`);
  // LM Studio on the stand-in is the default, as Settings leaves it.
  await driver.run(`
    const settings = await import(args[0]);
    settings.saveAppSettings({ ...settings.getAppSettings(), lmStudioBaseUrl: args[1], provider: "lmstudio", model: "standin-model" });
    return true;`, shared, endpoints.baseUrl);
  return driver;
}

/** A new chat from the composer with LM Studio chosen, `prompt` sent as the user sends it; answers its chat folder. */
const NEW_CHAT = `
  const { chatModels } = await import(args[0]);
  const { threads } = chatModels();
  threads.selectChat();
  const pick = (selector) => document.querySelector(selector);
  // A chat that opens on its last thread gets a new one from the thread's own button.
  for (let i = 0; i < 10 && !pick(".thread-actions"); i++) await new Promise((r) => setTimeout(r, 50));
  if (pick(".thread-actions")) [...document.querySelectorAll(".thread-actions .toolbar-button")].find((button) => button.textContent.includes("New thread"))?.click();
  for (let i = 0; i < 200 && (pick(".thread-actions") || !pick('select[aria-label="Thread provider"]')); i++) await new Promise((r) => setTimeout(r, 50));
  const select = pick('select[aria-label="Thread provider"]');
  if (!select) return "no provider choice in the composer";
  if (select.value !== "lmstudio") {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "lmstudio");
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }
  return threads.getState().chat?.path ?? true;`;

/** Types args[0] into the composer and sends it; `sent` tells whether it was. */
const TYPE_AND_SEND = `
  const input = document.querySelector(".composer-input");
  let sent = false;
  for (let attempt = 0; attempt < 200 && !sent; attempt++) {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, args[0]);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((r) => setTimeout(r, 50));
    const send = document.querySelector(".composer-send");
    if (send && !send.disabled) { send.click(); sent = true; }
  }`;
const SEND = `${TYPE_AND_SEND}
  return sent ? true : "the composer did not offer to send";`;

/** Waits for the open thread to finish its turn with `text` shown; answers its id, or what went wrong. */
const TURN_DONE = `
  const { chatModels } = await import(args[0]);
  const shows = () => [...document.querySelectorAll(".tl-message")].some((message) => message.textContent.includes(args[1]));
  for (let i = 0; i < 1200 && !(shows() && /Ready/.test(document.querySelector(".view-status")?.textContent ?? "")); i++) await new Promise((r) => setTimeout(r, 50));
  if (!shows()) return { error: document.querySelector(".view-line-error, [role=alert]")?.textContent ?? "the answer did not show" };
  return { threadId: chatModels().threads.getState().openThreadId };`;

async function newTurn(driver, prompt, shows) {
  const chat = await driver.run(NEW_CHAT, shared);
  if (typeof chat !== "string" || chat.startsWith("no ")) throw new Error(`no chat folder: ${chat}`);
  const sent = await driver.run(SEND, prompt);
  if (sent !== true) throw new Error(sent);
  const done = await driver.run(TURN_DONE, shared, shows);
  if (done.error) throw new Error(`the turn "${prompt}" did not finish: ${done.error}`);
  return { threadId: done.threadId, cwd: chat };
}

// A Codex agent-message delta, its item the message it grows.
const TEXT_OF = `(envelope) => envelope.method === "item/agentMessage/delta" && typeof envelope.params?.delta === "string"
  ? { text: envelope.params.delta, item: envelope.params.itemId } : null`;
const measure = (setup) => streamMeasure({ single: "codex-event", batched: "codex-events", textOf: TEXT_OF, setup });
// While a Codex turn runs, the conversation shows the answers being written (its final messages,
// or the newest without a phase) after the run's pill, and the run's window, opened from the pill,
// every message: what is shown is the text of every item before the newest one shown, and that
// one's text. An item is known by its first piece.
const APPLICATION_SHOWN = `bench.shown = () => {
    // The answer streams in the conversation, and in the run's window when that is open. A new
    // row that has not begun to show its text yet leaves the one before it the newest shown.
    let shown = 0;
    for (const css of ["[role=dialog] .ad-message .ad-text", ".tl-message .md"]) {
      const texts = document.querySelectorAll(css);
      for (let at = texts.length - 1; at >= Math.max(0, texts.length - 4); at--) {
        const text = texts[at].textContent;
        let found = false;
        for (const [item, first] of bench.itemFirsts)
          if (text !== "" && text.startsWith(first.trimStart())) {
            found = true;
            shown = Math.max(shown, bench.itemStarts.get(item) + text.length + (first.length - first.trimStart().length));
          }
        if (found) break;
      }
    }
    return shown;
  };`;
/**
 * Opens the running turn's window from its pill, as a user watching the answer does; a turn that
 * already ended (a fast machine ends the relay in under two seconds) is opened from its last pill.
 */
const OPEN_RUN = `
  for (let i = 0; i < 1500 && !document.querySelector("[role=dialog]"); i++) {
    (document.querySelector(".tl-pill[data-state=running]") ?? (i > 20 ? [...document.querySelectorAll(".tl-pill")].at(-1) : null))?.click();
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }`;
// The floor: a plain element over the window, a paragraph per item, the text that arrived
// appended once per frame.
const FLOOR_ELEMENT = `
  document.querySelector("#bench-floor")?.remove();
  const floor = document.createElement("div");
  floor.id = "bench-floor";
  Object.assign(floor.style, { position: "fixed", inset: "0", zIndex: 1000, background: "white", color: "black", overflow: "auto", whiteSpace: "pre-wrap", font: "14px sans-serif" });
  document.body.appendChild(floor);
  return true;`;
const FLOOR_SHOWN = `
  const floor = document.querySelector("#bench-floor");
  let pending = [];
  let scheduled = false;
  let count = 0;
  let node = null;
  let item;
  const flush = () => {
    scheduled = false;
    let text = "";
    const append = () => { if (text !== "") { node.appendData(text); count += text.length; text = ""; } };
    for (const [piece, pieceItem] of pending) {
      if (node === null || pieceItem !== item) {
        append();
        node = floor.appendChild(document.createElement("p")).appendChild(document.createTextNode(""));
        item = pieceItem;
      }
      text += piece;
    }
    append();
    pending = [];
    floor.scrollTop = floor.scrollHeight;
  };
  bench.onText = (piece, pieceItem) => {
    pending.push([piece, pieceItem]);
    if (!scheduled) { scheduled = true; requestAnimationFrame(flush); }
  };
  bench.shown = () => count;`;

/** Takes away the page's own Codex listeners (those made before the bench's own `mine`). */
const UNLISTEN_PAGE = `
  for (let i = 0; i < 200 && !/Ready/.test(document.querySelector(".view-status")?.textContent ?? ""); i++) await new Promise((r) => setTimeout(r, 50));
  [...document.querySelectorAll("[role=dialog] button")].find((button) => button.textContent === "Close")?.click();
  const lowest = Math.min(...args[0]);
  for (let id = 0; id < lowest; id++)
    for (const name of ["codex-event", "codex-events"]) await window.__TAVRIN_INTERNALS__.invoke("plugin:event|unlisten", { event: name, eventId: id });
  return true;`;

const startTurn = (driver, threadId, cwd, text) => driver.run(`
  try {
    await window.__TAVRIN_INTERNALS__.invoke("codex_rpc", { method: "turn/start", params: { threadId: args[0], cwd: args[1], approvalPolicy: "never", sandboxPolicy: { type: "readOnly", networkAccess: false }, input: [{ type: "text", text: args[2], text_elements: [] }] } });
    return true;
  } catch (error) { return String(error); }`, threadId, cwd, text);

/** One stream measured in the application, then in the floor; answers both results. */
async function streamPair(driver, { title, prompt, length, floorThread, floorPrompt, waitFor, inWindow }) {
  const chat = await driver.run(NEW_CHAT, shared);
  await driver.run(SETTLE);
  await driver.run(measure(APPLICATION_SHOWN), length, TRACE);
  const sent = await driver.run(`${TYPE_AND_SEND}
    if (!sent) return "the composer did not offer to send";
    if (args[1]) {
      ${OPEN_RUN}
      if (!document.querySelector("[role=dialog]")) return "the running turn's window did not open";
    }
    for (let i = 0; i < 600 && window.__bench.events === 0; i++) await new Promise((r) => setTimeout(r, 50));
    return window.__bench.events > 0 ? true : (document.querySelector("[role=alert], .status-error, .view-line-error")?.textContent ?? "no event arrived");`, prompt, WATCH === undefined ? inWindow : WATCH === "window");
  if (sent !== true) throw new Error(`the turn did not start: ${sent}`);
  const application = await driver.run(STREAM_RESULTS);
  progress("application measured");
  console.log(`${title} (watched in the ${(WATCH === undefined ? inWindow : WATCH === "window") ? "run's window" : "conversation"})`);
  reportStream("application", application);
  const threadId = floorThread ?? (await driver.run(TURN_DONE, shared, waitFor)).threadId;
  if (application.firstShown === null) {
    console.log("rows in the view:", await driver.run(`return [...document.querySelectorAll("[data-entry-id]")].slice(-6).map((row) => row.dataset.entryId + " " + row.tagName + " " + row.textContent.length + " " + row.innerHTML.slice(0, 300));`));
  }
  // The chat's folder (the fake codex makes none).
  const cwd = await driver.run(`const { chatModels } = await import(args[0]); return chatModels().threads.getState().known.get(args[1])?.cwd ?? args[2];`, shared, threadId, chat);
  mkdirSync(cwd, { recursive: true });
  const mine = await driver.run(`return window.__bench.listeners.map(([, id]) => id);`);
  await driver.run(UNLISTEN_PAGE, mine);
  await driver.run(SETTLE);
  await driver.run(FLOOR_ELEMENT);
  await driver.run(measure(FLOOR_SHOWN), length, TRACE);
  const started = await startTurn(driver, threadId, cwd, floorPrompt);
  if (started !== true) throw new Error(`the floor's turn did not start: ${started}`);
  const floor = await driver.run(STREAM_RESULTS);
  await driver.run(`document.querySelector("#bench-floor")?.remove(); return true;`);
  progress("floor measured");
  return { application, floor, threadId };
}

const FLOOR = "floor (plain element, appends per frame)";

function printPair(title, floorName, { application, floor }) {
  reportStream(floorName, floor);
  if (TRACE) printStreamTrace([["application", application], ["floor", floor]]);
  streamVerdicts(title.split(":")[0], floorName, application, floor);
}

/** Runs `count` more turns in a thread through the app server, each to its end. */
const MORE_TURNS = `
  const internals = window.__TAVRIN_INTERNALS__;
  let ended = null;
  const listeners = [];
  for (const [name, isBatch] of [["codex-event", false], ["codex-events", true]]) {
    const handler = internals.transformCallback((event) => {
      for (const envelope of isBatch ? event.payload : [event.payload])
        if (envelope.method === "turn/completed" && envelope.params?.threadId === args[0]) ended?.();
    });
    listeners.push([name, await internals.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler })]);
  }
  try {
    for (let number = args[1]; number < args[1] + args[2]; number++) {
      const end = new Promise((resolve, reject) => { ended = resolve; setTimeout(() => reject(new Error("turn " + number + " did not end")), 60000); });
      await internals.invoke("codex_rpc", { method: "turn/start", params: { threadId: args[0], cwd: args[3], approvalPolicy: "never", sandboxPolicy: { type: "readOnly", networkAccess: false }, input: [{ type: "text", text: "Note " + number + " of the long thread", text_elements: [] }] } });
      await end;
    }
    return true;
  } catch (error) {
    return String(error);
  } finally {
    for (const [name, id] of listeners) await internals.invoke("plugin:event|unlisten", { event: name, eventId: id });
  }`;

// Opening the thread from its row in the sidebar, to the frame that paints its newest answer.
const OPEN_IN_APPLICATION = `
  const { chatModels } = await import(args[0]);
  const { threads } = chatModels();
  threads.selectChat();
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  // Called in a frame's callbacks: the message comes once that frame is painted.
  const painted = () => new Promise((resolve) => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(performance.now()); channel.port2.postMessage(null); });
  // From the chat with no thread open (the chat keeps the last one open otherwise, and a click on
  // its row would only read it again).
  threads.closeThread();
  for (let i = 0; i < 200 && document.querySelector(".thread-row.selected") !== null; i++) await frame();
  const row = () => document.querySelector('.thread-row[data-thread-id="' + args[1] + '"] .sidebar-row-main');
  for (let i = 0; i < 600 && !row(); i++) await new Promise((r) => setTimeout(r, 50));
  if (!row()) return "the thread's row is not in the sidebar";
  ${SETTLE.replace("return true;", "")}
  const shows = () => [...document.querySelectorAll(".tl-message")].some((message) => message.textContent.includes(args[2]));
  // The commands the page sends meanwhile, and the frames it draws.
  const commands = [];
  const fetch = window.fetch;
  window.fetch = function (url, ...rest) {
    const entry = [String(url).replace("ipc://localhost/", ""), performance.now()];
    commands.push(entry);
    const answer = fetch.call(this, url, ...rest);
    answer.then(() => entry.push(performance.now()), () => entry.push(-1));
    return answer;
  };
  const frames = [];
  // With tracing, the spans in which the page's script thread was busy (gaps over 4 ms between
  // messages it posts itself back to back).
  const busy = [];
  let probing = args[3];
  if (probing) {
    const channel = new MessageChannel();
    let last = performance.now();
    channel.port1.onmessage = () => {
      const now = performance.now();
      if (now - last > 4) busy.push([last - start, now - start]);
      last = now;
      if (probing) channel.port2.postMessage(null);
    };
    channel.port2.postMessage(null);
  }
  // With tracing, the moments the main pane's elements changed (the commits that show the thread).
  const commits = [];
  const watcher = probing ? new MutationObserver(() => commits.push(performance.now() - start)) : null;
  watcher?.observe(document.querySelector(".app-main"), { childList: true, subtree: true });
  const start = performance.now();
  try {
    row().click();
    for (let i = 0; i < 1200; i++) {
      await frame();
      frames.push(performance.now() - start);
      if (shows()) {
        const time = (await painted()) - start;
        probing = false;
        return { time, commits, commands: commands.map(([name, sent, answered]) => [name, sent - start, answered === undefined ? null : answered - start]), frames, busy };
      }
    }
  } finally {
    window.fetch = fetch;
    watcher?.disconnect();
  }
  return "the newest answer was never painted";`;

// The floor: the same two calls, their turns' text painted into a plain element.
const OPEN_IN_FLOOR = `
  const invoke = window.__TAVRIN_INTERNALS__.invoke;
  document.querySelector("#bench-floor")?.remove();
  const floor = document.createElement("div");
  floor.id = "bench-floor";
  Object.assign(floor.style, { position: "fixed", inset: "0", zIndex: 1000, background: "white", color: "black", overflow: "auto", whiteSpace: "pre-wrap", font: "14px sans-serif" });
  document.body.appendChild(floor);
  ${SETTLE.replace("return true;", "")}
  const start = performance.now();
  const answered = [];
  const timed = (call) => call.then((value) => { answered.push(performance.now() - start); return value; });
  const [page] = await Promise.all([
    timed(invoke("codex_rpc", { method: "thread/turns/list", params: { threadId: args[0], limit: 10, sortDirection: "desc", itemsView: "full" } })),
    timed(invoke("codex_rpc", { method: "thread/read", params: { threadId: args[0], includeTurns: false } })),
  ]);
  const texts = [];
  for (const turn of [...(page?.data ?? [])].reverse())
    for (const item of turn.items ?? []) {
      if (item.type === "agentMessage") texts.push(item.text ?? "");
      else if (item.type === "userMessage") texts.push((item.content ?? []).map((part) => part.text ?? "").join(""));
    }
  for (const text of texts) floor.appendChild(document.createElement("p")).textContent = text;
  const painted = await new Promise((resolve) => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(performance.now()); requestAnimationFrame(() => channel.port2.postMessage(null)); });
  const shown = floor.textContent.includes(args[1]);
  floor.remove();
  if (!shown) return "the floor did not paint the newest answer";
  return args[2] ? { time: painted - start, answered } : painted - start;`;

let driver;
try {
  // 1a. The fake codex's burst.
  if (STREAMS) {
    const fakeHome = made("tavrin-codex-bench-fake-");
    const bin = join(fakeHome, "bin");
    mkdirSync(bin);
    const fakePath = join(bin, "codex");
    copyFileSync(fakeCodex, fakePath);
    chmodSync(fakePath, 0o755);
    const scenario = join(fakeHome, "codex-scenario.jsonl");
    writeFileSync(scenario, [
      { version: "codex-cli 0.169.0" },
      { on: "thread/start", result: { thread: threadRecord("bench-warm-up"), model: "standin-model" } },
      { on: "thread/start", result: { thread: threadRecord("bench-burst"), model: "standin-model" } },
      burstTurn("bench-warm-up", "turn-warm-up", "warm", 2 * EVERY),
      burstTurn("bench-burst", "turn-burst", "item", DELTAS),
      burstTurn("bench-burst", "turn-floor", "floor", DELTAS),
    ].map((line) => JSON.stringify(line)).join("\n") + "\n");
    driver = await launch(fakeHome, fakePath, { FAKE_CODEX_SCENARIO: scenario });
    await newTurn(driver, "A short answer first.", burstPiece(2 * EVERY - 1));
    progress("fake codex: warm-up turn done");
    console.log(`Codex conversation benchmark (load average ${loadavg().map((value) => value.toFixed(2)).join(", ")})`);
    const burstTitle = `Codex burst: the fake codex's ${DELTAS} deltas over ${ITEMS} items (${(burstLength / 1000).toFixed(0)} KB)`;
    const burst = await streamPair(driver, { title: burstTitle, prompt: "Write the long answer.", length: burstLength, floorThread: "bench-burst", floorPrompt: "Write the long answer.", inWindow: true });
    printPair(burstTitle, FLOOR, burst);
    await driver.close();
    driver = null;
  }

  // 1b. The real codex relaying the stand-in's words; its first thread becomes the long one.
  const realHome = made("tavrin-codex-bench-real-");
  driver = await launch(realHome, codex);
  const { threadId: longThread, cwd: longCwd } = await newTurn(driver, "Start the long thread", "from the stand-in.");
  progress(`real codex: warm-up turn done in ${longThread}`);
  const prompt = `Write the long answer WORDS:${WORDS}`;
  const relayTitle = `Codex relay: the real codex relaying ${WORDS} stand-in words (${(wordsText.length / 1000).toFixed(0)} KB)`;
  if (STREAMS) {
    const relay = await streamPair(driver, { title: relayTitle, prompt, length: wordsText.length, floorPrompt: prompt, waitFor: `word${WORDS}`, inWindow: false });
    printPair(relayTitle, FLOOR, relay);
  }

  // 2. The thread of 200 turns, opened after a restart.
  for (let number = 2; number <= TURNS; number += 50) {
    const done = await driver.run(MORE_TURNS, longThread, number, Math.min(50, TURNS + 1 - number), longCwd);
    if (done !== true) throw new Error(`the long thread: ${done}`);
    progress(`long thread: ${Math.min(TURNS, number + 49)} turns`);
  }
  await driver.close();
  driver = await launch(realHome, codex);
  const newest = await driver.run(`
    for (let i = 0; i < 200; i++) {
      try {
        const page = await window.__TAVRIN_INTERNALS__.invoke("codex_rpc", { method: "thread/turns/list", params: { threadId: args[0], limit: 1, sortDirection: "desc", itemsView: "full" } });
        const answer = (page?.data?.[0]?.items ?? []).filter((item) => item.type === "agentMessage").at(-1)?.text;
        if (answer) return answer;
      } catch { /* the app server is starting */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;`, longThread);
  if (!newest) throw new Error("the long thread's newest answer could not be read");
  // A first opening of each kind, not counted: code run for the first time.
  const opened = { application: [], floor: [] };
  let lastOpen = null;
  for (let round = 0; round <= OPENS; round++) {
    for (const [kind, script, values] of [["application", OPEN_IN_APPLICATION, [shared, longThread, newest, TRACE]], ["floor", OPEN_IN_FLOOR, [longThread, newest, TRACE]]]) {
      const answer = await driver.run(script, ...values);
      const time = typeof answer === "object" && answer !== null ? answer.time : answer;
      if (typeof time !== "number") throw new Error(`opening the long thread (${kind}): ${time}`);
      if (round > 0) opened[kind].push(time);
      if (kind === "application" && round === OPENS) lastOpen = answer;
      if (TRACE && kind === "floor" && round > 0) console.log(`  floor opening ${round}: painted at ${time.toFixed(0)}, answers at ${answer.answered.map((at) => at.toFixed(0)).join(", ")}`);
      if (TRACE && kind === "application" && round > 0) console.log(`  application opening ${round}: painted at ${time.toFixed(0)}, answers at ${answer.commands.map(([, , at]) => (at ?? NaN).toFixed(0)).join(", ")}; busy ${answer.busy.map(([from, to]) => `${from.toFixed(0)}–${to.toFixed(0)}`).join(" ")}; main pane changed at ${answer.commits.map((at) => at.toFixed(0)).join(", ")}`);
    }
  }
  progress("openings measured");

  console.log(`(load average ${loadavg().map((value) => value.toFixed(2)).join(", ")})`);
  console.log(`Opening a ${TURNS}-turn thread to its painted first page, ${OPENS} times each: application p50 ${ms(quantile(opened.application, 0.5))}, worst ${ms(Math.max(...opened.application))}; `
    + `floor p50 ${ms(quantile(opened.floor, 0.5))}, worst ${ms(Math.max(...opened.floor))}`);
  console.log(`  the last opening in the application: painted at ${ms(lastOpen.time)}; commands (sent, answered): ${lastOpen.commands.map(([name, sent, answered]) => `${name} ${sent.toFixed(0)}–${answered === null ? "?" : answered.toFixed(0)}`).join(", ")}; frames ended at ${lastOpen.frames.map((at) => at.toFixed(0)).join(" ")}`);
  if (TRACE) {
    console.log(`  busy script thread (from, to): ${lastOpen.busy.map(([from, to]) => `${from.toFixed(0)}–${to.toFixed(0)}`).join(", ")}`);
  }
  console.log(verdict("Codex open p50", "floor (bare script: the same two calls, text painted)", quantile(opened.application, 0.5), quantile(opened.floor, 0.5), 1.3));
} finally {
  await driver?.close();
  server.kill();
  for (const home of homes) await removeHome(home);
}
