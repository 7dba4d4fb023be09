// The Claude streaming benchmark in the real window: the fake Claude Zedi streams answers into
// new chats started from the composer, at a model's pace (tens to a few hundred text deltas a
// second, a Markdown answer with headings, lists and code) and as a flood (20,000 deltas of
// plain text as fast as it can, the stress case). Printed for each: event arrival to the frame
// that paints its text, the first text painted, frame times while streaming beside the same
// window idle and, for each frame over 50 ms, the deliveries that began in it; each beside the
// floor measured in the same run: the same events through the same core into the fastest plain
// page that shows the same text, one that appends what arrived to a text node once per frame.
// Every comparison is one line with the floor's name, the goal and the ratio. The paced streams
// run again with the page measuring itself and its performance overlay shown, beside the page
// measuring nothing (the store's silent recorder), with keys typed in the composer on both sides.
// Usage (under a display): node claude_stream_bench.mjs <application> <interface build> <fake_claude> <fake_runtime>
// BENCH_STREAMS=paced-50,paced-250,flood picks the streams (all by default); BENCH_DELTAS sets
// the flood's deltas; BENCH_MEASURING_ROUNDS the rounds of measuring on and off (0: none),
// BENCH_KEY_BLOCKS their blocks of keys, BENCH_MEASURING_ONLY=1 leaves out the rest. BENCH_TRACE=1 also prints, per frame, how much text had arrived and was
// shown and the last rows of the view, the page's commands, and every delivery.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { skipTour } from "../../tests/e2e/window.mjs";
import { ARM_KEYS, keyDetail, ms, quantile, ratio, typeKeys } from "./measure.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "../../tests/e2e/claude_fake.mjs";

const [app, interfaceBuild, fakeClaude, fakeRuntime] = process.argv.slice(2);
if (!app || !interfaceBuild || !fakeClaude || !fakeRuntime) {
  console.error("usage: claude_stream_bench.mjs <application> <interface build> <fake_claude> <fake_runtime>");
  process.exit(2);
}
const DELTAS = Number(process.env.BENCH_DELTAS ?? 20000);
const PIECE = "abcdefghi ";
const ROUNDS = 20;
const THINKING_PER_ROUND = 100;
const TRACE = Boolean(process.env.BENCH_TRACE);
// BENCH_DIALOG=0: the run's dialog stays closed (the answer shows only once the run ended).
const DIALOG = process.env.BENCH_DIALOG !== "0";
// Rounds of the paced streams with the page's measuring on and off (0 leaves them out).
const MEASURING_ROUNDS = Number(process.env.BENCH_MEASURING_ROUNDS ?? 6);
// Keys typed in the composer with measuring on and off: blocks of 10, the side swapped every block.
const KEYS_PER_BLOCK = 10;
// BENCH_MEASURING_ONLY=1: only measuring on beside off (no streams beside their plain floor).
const MEASURING_ONLY = process.env.BENCH_MEASURING_ONLY === "1";
// BENCH_OVERLAY=0: the overlay stays hidden on both sides (the recorder alone).
const OVERLAY = process.env.BENCH_OVERLAY !== "0";
// BENCH_PERF=<folder>: `perf record` of the web process during each of those streamed runs.
const PERF = process.env.BENCH_PERF;
// BENCH_SWAP_MS: the page swaps measuring on and off every so many ms during each streamed run
// (the machine's slower spells then fall on both sides); 0 measures each side in runs of its own.
const SWAP_MS = Number(process.env.BENCH_SWAP_MS ?? 1000);
const KEY_BLOCKS = Number(process.env.BENCH_KEY_BLOCKS ?? 32);
const began = Date.now();
/** User and system CPU time of a process (all its threads) in ms; 0 once it is gone. */
function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Math.round(((Number(fields[11]) + Number(fields[12])) * 1000) / 100);
  } catch {
    return 0;
  }
}
/** The application's web process: its largest WebKitWebProcess child. */
function webProcess(appPid) {
  let best = null;
  let largest = -1;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (!stat.includes("(WebKitWebProces") || Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) !== appPid) continue;
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${entry}/status`, "utf8"))?.[1] ?? 0);
      if (rss > largest) [best, largest] = [Number(entry), rss];
    } catch {
      // Gone meanwhile.
    }
  }
  if (best === null) throw new Error("the application's web process was not found");
  return best;
}
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const home = mkdtempSync(join(tmpdir(), "tavrin-claude-stream-bench-"));
const shared = sharedModule(interfaceBuild);
const fake = installFakeClaude("tavrin-claude-stream-bench", fakeClaude, fakeRuntime);

const stream = (event) => ({ type: "stream_event", event });
const textDelta = (text) => stream({ type: "content_block_delta", index: 1, delta: { type: "text_delta", text } });
const thinkingDelta = (thinking) => stream({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking } });

/** The turn's opening and closing steps around its deltas. */
function turn(id, middle, text) {
  return [
    { await: "initialize" },
    initAnswer,
    { await: "user" },
    { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
    { print: stream({ type: "message_start", message: { id, model: "claude-fable-5", usage: { input_tokens: 10, output_tokens: 1 } } }) },
    ...middle,
    { print: stream({ type: "message_delta", delta: { stop_reason: "end_turn" }, usage: { output_tokens: 50000 } }) },
    { print: { type: "assistant", message: { id, model: "claude-fable-5", content: [{ type: "text", text }] } } },
    { print: { type: "result", subtype: "success", is_error: false, num_turns: 1, result: text, session_id: "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10", uuid: `${id}-result` } },
    // The window asks for the model catalogue on its own: catalogue runs get their own answer.
    catalogueAnswer,
  ];
}

/** The flood: the answer in rounds of thinking and text deltas, each round in one write. */
function flood(deltas = DELTAS, id = "msg-bench") {
  const text = PIECE.repeat(deltas);
  const middle = [];
  const perRound = Math.ceil(deltas / ROUNDS);
  for (let sent = 0; sent < deltas; sent += perRound) {
    middle.push({ burst: { count: THINKING_PER_ROUND, line: thinkingDelta("considering the next part ") } });
    middle.push({ burst: { count: Math.min(perRound, deltas - sent), line: textDelta(PIECE) } });
  }
  return { steps: turn(id, middle, text), length: text.length, id };
}

// A model's answer: Markdown prose in paragraphs, headings, lists, inline code and fenced code,
// in deltas of a few words. Its letters are what the page is asked to show: every letter of the
// source is drawn (Markdown's own marks are not letters), besides each code block's "Copy code".
const SENTENCES = [
  "The reader keeps each line whole until its end arrives, so a partial write never reaches the parser.",
  "When the child writes faster than the page draws, the batcher gathers the deltas and hands them over together.",
  "Nothing in this path waits on the disk, which keeps the answer moving while the transcript is saved behind it.",
  "A thread that is not on screen only gathers its text; it is drawn when the user opens it again.",
  "Errors from the runtime end the turn with their own sentence instead of a generic failure.",
  "The `flush` step runs before the next frame, so the text that arrived meanwhile is drawn in that frame.",
  "Each block is parsed once it is complete, and only the block still growing is parsed again.",
  "Long answers stay responsive because the settled part of the message is not laid out again.",
];
const CODE = ["```ts", "export function settle(queue: string[]): string {", "  const joined = queue.join(\"\");", "  queue.length = 0;", "  return joined;", "}", "```"];
function answerText(minimum) {
  const parts = [];
  let length = 0;
  for (let index = 0; length < minimum; index += 1) {
    let part;
    if (index % 9 === 0) part = `## Step ${index / 9 + 1} of the plan`;
    else if (index % 9 === 4) part = ["- read the input line by line", "- keep the **partial** line for later", "- hand complete lines to the parser", "- report *every* error with its line"].join("\n");
    else if (index % 9 === 7) part = CODE.join("\n");
    else part = Array.from({ length: 3 + (index % 3) }, (_, k) => SENTENCES[(index * 3 + k) % SENTENCES.length]).join(" ");
    parts.push(part);
    length += part.length + 2;
  }
  return parts.join("\n\n") + "\n";
}
/** The answer cut into `count` deltas of 6 to 40 characters (a fixed sequence, the same each run). */
function deltasOf(count) {
  const text = answerText(count * 24);
  const pieces = [];
  let seed = 7;
  for (let at = 0; at < text.length && pieces.length < count; ) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const size = 6 + (seed % 35);
    pieces.push(text.slice(at, at + size));
    at += size;
  }
  return pieces;
}
/** A stream at a model's pace: a little thinking, then `count` text deltas `gap` ms apart, each in its own write. */
function paced(count, gap, id) {
  const pieces = deltasOf(count);
  const middle = [];
  for (let i = 0; i < 10; i++) middle.push({ print: thinkingDelta("weighing the approach ") }, { sleep_ms: gap });
  for (const piece of pieces) middle.push({ print: textDelta(piece) }, { sleep_ms: gap });
  const text = pieces.join("");
  return { steps: turn(id, middle, text), length: letters(text), id, letters: true };
}
const letters = (text) => text.replace(/[^A-Za-z]/g, "").length;

// Each answer's message id is its own, so that a view still showing an earlier answer is never
// taken for this one.
const STREAMS = {
  "paced-50": (id = "msg-paced-50") => ({ title: "paced 50 deltas/s", ...paced(400, 20, id) }),
  "paced-250": (id = "msg-paced-250") => ({ title: "paced 250 deltas/s", ...paced(2500, 4, id) }),
  flood: (id = "msg-flood") => ({ title: `flood of ${DELTAS} deltas`, ...flood(DELTAS, id) }),
};
const chosen = (process.env.BENCH_STREAMS ?? Object.keys(STREAMS).join(",")).split(",").map((name) => {
  if (!STREAMS[name]) throw new Error(`unknown stream ${name}`);
  return { name, ...STREAMS[name]() };
});

// The page-side measurement: a listener that notes when each event arrives and how much answer
// text has arrived with it, and a frame loop that notes, after every painted frame, how much of
// the answer the page shows. `shown()` is the text on screen.
const MEASURE = `
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const bench = (window.__bench ??= {});
  bench.arrivals = []; bench.frames = []; bench.events = 0; bench.done = false; bench.firstArrival = null; bench.lastArrival = null;
  bench.trace = args[1] ? [] : null;
  bench.fetches = [];
  if (bench.trace && !bench.fetchPatched) {
    bench.fetchPatched = true;
    const fetch = window.fetch;
    window.fetch = function (url, ...rest) {
      const entry = [String(url).replace("ipc://localhost/", ""), performance.now()];
      (window.__bench.fetches ??= []).push(entry);
      const answer = fetch.call(this, url, ...rest);
      answer.then(() => entry.push(performance.now()), () => entry.push(-1));
      return answer;
    };
  }
  // Plain text is counted in characters; a Markdown answer in letters, which its marks are not.
  bench.count = args[2] ? (text) => text.replace(/[^A-Za-z]/g, "").length : (text) => text.length;
  bench.expected = 0; bench.allShownAt = null; bench.firstShownAt = null; bench.frameEnds = []; bench.deliveries = [];
  const internals = window.__TAVRIN_INTERNALS__;
  // A delivery from the core is parsed before any listener runs: its arrival is that moment,
  // so the page's own listeners, which run before this one, are inside the measured time.
  if (!bench.parsePatched) {
    bench.parsePatched = true;
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      if (typeof text !== "string" || !text.includes('"claude-event')) return parse.call(this, text, reviver);
      const begun = performance.now();
      const value = parse.call(this, text, reviver);
      const now = performance.now();
      bench.delivered = begun;
      // Each delivery: when its parse began, how long the parse took, its size, and (set by the
      // listener below, which runs after the page's own) when its last event was handled.
      bench.deliveries.push(bench.delivery = { begun, parse: now - begun, bytes: text.length, end: now });
      return value;
    };
  }
  // The time the page's own animation-frame callbacks take (the store's flush of the text that
  // arrived and the render it causes): a frame's rest is delivery, style, layout and paint.
  if (!bench.framePatched) {
    bench.framePatched = true;
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => request((now) => {
      const begun = performance.now();
      // React renders what the callback changed in a microtask queued meanwhile, run before this one.
      try { callback(now); } finally { if (!callback.benchOwn) queueMicrotask(() => { window.__bench.callbacks += performance.now() - begun; }); }
    });
  }
  bench.callbacks = 0; bench.callbackTimes = [];
  const onEnvelope = (envelope) => {
    bench.events += 1;
    if (bench.delivery) bench.delivery.end = performance.now();
    const now = bench.delivered ?? performance.now();
    bench.firstArrival ??= now;
    bench.lastArrival = now;
    const message = envelope.message ?? {};
    if (message.type === "stream_event" && message.event?.delta?.type === "text_delta") {
      bench.expected += bench.count(message.event.delta.text);
      bench.onText?.(message.event.delta.text);
      bench.arrivals.push([now, bench.expected]);
      bench.arrivalSides?.push(bench.side);
    }
  };
  bench.listeners = [];
  for (const [name, batched] of [["claude-event", false], ["claude-events", true]]) {
    const handler = internals.transformCallback((event) => { for (const envelope of batched ? event.payload : [event.payload]) onEnvelope(envelope); });
    bench.listeners.push([name, await internals.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler })]);
  }
  // After each frame: what the page shows, and when that frame was painted. What it shows is
  // read once the frame is painted, so text drawn by animation-frame callbacks that run after
  // this loop's counts in the frame that drew it.
  let resolved = 0;
  let last = null;
  const loop = (now) => {
    if (last !== null) {
      bench.frames.push(now - last);
      bench.frameSides?.push(bench.side);
      bench.frameSwaps?.push(bench.swapped);
      bench.swapped = false;
      bench.frameEnds.push(now);
      bench.callbackTimes.push(bench.callbacks);
    }
    bench.callbacks = 0;
    last = now;
    bench.beforeFrame?.();
    // The first task after this frame's rendering update. (Not a message on a new
    // MessageChannel each frame: in the web view, after a few minutes of frames those messages
    // arrived seconds late, the delay growing run after run and draining once the loop stopped.)
    setTimeout(() => {
      const painted = performance.now();
      const shown = bench.shown();
      if (bench.trace) bench.trace.push([Math.round(now), bench.expected, shown, bench.deliveries.length, [...document.querySelectorAll("[data-entry-id]")].map((a) => a.dataset.entryId.slice(0, 14) + ":" + a.textContent.length).slice(-4).join(" ")]);
      while (resolved < bench.arrivals.length && bench.arrivals[resolved][1] - 1 <= shown) {
        bench.arrivals[resolved].push(painted - bench.arrivals[resolved][0]);
        resolved += 1;
      }
      if (shown > 0 && bench.firstShownAt === null) bench.firstShownAt = painted;
      if (bench.total && shown >= bench.total - 1 && bench.allShownAt === null) bench.allShownAt = painted;
    }, 0);
    if (!bench.done) requestAnimationFrame(loop);
  };
  loop.benchOwn = true;
  requestAnimationFrame(loop);
  return bench.listeners.map(([, id]) => id);
`;

const RESULTS = `
  const bench = window.__bench;
  for (let i = 0; i < 1200 && bench.allShownAt === null; i++) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 200));
  bench.done = true;
  for (const [name, id] of bench.listeners) await window.__TAVRIN_INTERNALS__.invoke("plugin:event|unlisten", { event: name, eventId: id });
  const latencies = bench.arrivals.filter((entry) => entry.length === 3).map((entry) => entry[2]);
  const streaming = bench.frames;
  // After the last text delta arrived the answer is complete: a long frame after it is its row.
  const lastText = bench.arrivals.length > 0 ? bench.arrivals[bench.arrivals.length - 1][0] : null;
  // What the page ran during each frame over 50 ms: the deliveries that began in it.
  const long = [];
  bench.frames.forEach((length, index) => {
    if (length <= 50) return;
    const end = bench.frameEnds[index];
    const inside = bench.deliveries.filter((item) => item.begun >= end - length && item.begun < end);
    long.push({ callbacks: bench.callbackTimes[index] ?? 0, length, completing: lastText !== null && end - length > lastText, deliveries: inside.length, bytes: inside.reduce((sum, item) => sum + item.bytes, 0),
      parse: inside.reduce((sum, item) => sum + item.parse, 0), handled: inside.reduce((sum, item) => sum + (item.end - item.begun - item.parse), 0),
      longest: Math.max(0, ...inside.map((item) => item.end - item.begun)) });
  });
  // As text: the driver's own reading of a large answer object failed now and then.
  return JSON.stringify({
    long, events: bench.events, arrivals: bench.arrivals.length, latencies, frames: streaming,
    // With measuring swapped during the run: the side in effect when each painted event arrived, and at each frame's end.
    latencySides: bench.arrivalSides ? bench.arrivals.map((entry, index) => [entry.length === 3, bench.arrivalSides[index]]).filter(([painted]) => painted).map(([, side]) => side) : null,
    frameSides: bench.frameSides ?? null, frameSwaps: bench.frameSwaps ?? null,
    trace: bench.trace, fetches: bench.fetches, firstArrival: bench.firstArrival, deliveryLog: bench.deliveries.map((d) => [Math.round(d.begun), Math.round(d.parse), Math.round(d.end - d.begun), d.bytes]),
    firstShown: bench.firstShownAt === null ? null : bench.firstShownAt - bench.firstArrival,
    lastText: lastText === null ? null : lastText - bench.firstArrival,
    span: bench.lastArrival - bench.firstArrival, total: bench.allShownAt === null ? null : bench.allShownAt - bench.firstArrival,
  });
`;

function details(name, result) {
  const long = result.frames.filter((t) => t > 16.7).length;
  console.log(`  ${name}: ${result.events} events in ${ms(result.span)} (${Math.round(result.events / (result.span / 1000))} events per second); `
    + `all text painted ${result.total === null ? "never" : ms(result.total)} after the first event; the last text event arrived after ${result.lastText === null ? "none" : ms(result.lastText)}`);
  console.log(`  ${name}: event to paint p50 ${ms(quantile(result.latencies, 0.5))}, p95 ${ms(quantile(result.latencies, 0.95))} (${result.latencies.length} of ${result.arrivals} text events); `
    + `frames p50 ${ms(quantile(result.frames, 0.5))}, p95 ${ms(quantile(result.frames, 0.95))}, worst ${ms(Math.max(...result.frames))}, ${long} of ${result.frames.length} over 16.7 ms, ${result.frames.filter((t) => t > 50).length} over 50 ms`);
  for (const frame of result.long) {
    console.log(`  ${name}:   a frame of ${ms(frame.length)}${frame.completing ? " after the last text delta" : ""} (the page's frame callbacks ${ms(frame.callbacks)}): ${frame.deliveries === 0 ? "no delivery began in it"
      : `${frame.deliveries} deliveries (${(frame.bytes / 1024).toFixed(0)} KB) parsed in ${ms(frame.parse)} and handled in ${ms(frame.handled)}, the longest ${ms(frame.longest)}`}`);
  }
}

const FLOOR = "plain page, appends batched per frame";
/** One comparison on one line: the stream, the figure, the application's value, the floor's, the goal and the ratio. */
function line(stream, what, value, floorName, floorValue, goal) {
  console.log(`${stream.padEnd(20)} ${what.padEnd(30)} application ${ms(value).padStart(10)}  floor (${floorName}) ${ms(floorValue).padStart(10)}  goal ${goal.padEnd(20)} ratio ${ratio(value, floorValue)}`);
}

function report(stream, application, floor) {
  console.log(`${stream.title}: ${stream.letters ? `${stream.length} letters of Markdown` : `${(stream.length / 1000).toFixed(0)} KB of plain text`}`);
  details("application", application);
  details(`floor (${FLOOR})`, floor);
  const worst = (result) => Math.max(...result.frames);
  line(stream.title, "first text painted", application.firstShown ?? NaN, FLOOR, floor.firstShown ?? NaN, "≤ 50 ms");
  line(stream.title, "worst frame", worst(application), FLOOR, worst(floor), "≤ 50 ms");
  line(stream.title, "frame p95", quantile(application.frames, 0.95), "same window idle", quantile(application.idle, 0.95), "≤ 1.5× idle");
  line(stream.title, "frame p95", quantile(application.frames, 0.95), FLOOR, quantile(floor.frames, 0.95), "—");
  line(stream.title, "event to paint p95", quantile(application.latencies, 0.95), FLOOR, quantile(floor.latencies, 0.95), "— (240 ms ramp)");
  line(stream.title, "all text painted", application.total ?? NaN, FLOOR, floor.total ?? NaN, "—");
  console.log(`${stream.title.padEnd(20)} application frames over 50 ms: ${application.frames.filter((t) => t > 50).length} (goal 0), of them ${application.long.filter((frame) => frame.completing).length} after the last text delta`);
}

/** The window's frame times for 1.5 s with nothing happening. */
const IDLE = `
  const frames = [];
  let last = null;
  const until = performance.now() + 1500;
  while (performance.now() < until) {
    const now = await new Promise((resolve) => requestAnimationFrame(resolve));
    if (last !== null) frames.push(now - last);
    last = now;
  }
  return frames;`;

/** What the application shows of the answer (args[2]: counted in letters; args[3]: its message id). */
const APPLICATION_SHOWN = `
      bench.shown = () => {
        // While the run goes on its answer shows in the run's dialog, opened from its pill; once
        // it ended, in the conversation too. The more of the two.
        const count = (body) => (!body ? 0 : args[2] ? bench.count(body.textContent) - 8 * body.querySelectorAll('.md-copy').length : body.textContent.length);
        const steps = [...document.querySelectorAll('[role=dialog] .ad-message')].filter((step) => step.querySelector('.ad-step-title')?.textContent !== 'You');
        return Math.max(count(steps.at(-1)?.querySelector('.ad-text')), count(document.querySelector('article[data-entry-id="' + args[3] + '"] > div')));
      };`;

/** Waits until the window draws its frames on time again (20 in a row under 40 ms, 15 s at most). */
const SETTLE = `
  const begun = performance.now();
  let last = begun;
  for (let calm = 0; calm < 20 && performance.now() - begun < 15000; ) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = performance.now();
    calm = now - last < 40 ? calm + 1 : 0;
    last = now;
  }
  return true;`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  await driver.run(`for (let i = 0; i < 300 && !document.documentElement.classList.contains("startup-ready"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);
  // A fresh profile opens on the first-run tour, a dialog over the window: the run's dialog
  // would never be opened beside it, and its text never be found.
  if ((await driver.run(skipTour)) !== true) throw new Error("the first-run tour did not close");
  // A first short answer in another new chat: the window's first turn since start-up (its code
  // run for the first time, the thread view and its fonts drawn for the first time) is not
  // streaming, and the floor, measured afterwards, runs in a window that has had it too.
  fake.play(flood(200, "msg-warm-up").steps);
  const warm = await driver.run(`
    // Refused while the page's own start-up account requests run: tried again once they ended.
    for (let attempt = 0; ; attempt++) {
      try {
        await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" });
        break;
      } catch (error) {
        if (attempt >= 100) throw error;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    // Signed in with the subscription before the first prompt, as a user who set Claude up earlier.
    for (let i = 0; i < 400 && (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn !== true; i++) await new Promise((r) => setTimeout(r, 50));
    const { chatModels } = await import(args[0]);
    chatModels().threads.selectChat();
    const pick = (selector) => document.querySelector(selector);
    for (let i = 0; i < 200 && !pick('select[aria-label="Thread provider"]'); i++) await new Promise((r) => setTimeout(r, 50));
    const select = pick('select[aria-label="Thread provider"]');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    const input = pick(".composer-input");
    let sent = false;
    for (let attempt = 0; attempt < 100 && !sent; attempt++) {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, "A short answer first.");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => setTimeout(r, 50));
      const send = pick(".composer-send");
      if (send && !send.disabled) { send.click(); sent = true; }
    }
    for (let i = 0; i < 400 && !pick('article[data-entry-id="msg-warm-up"]'); i++) await new Promise((r) => setTimeout(r, 50));
    for (let i = 0; i < 200 && !/Ready/.test(document.body.textContent); i++) await new Promise((r) => setTimeout(r, 50));
    return pick('article[data-entry-id="msg-warm-up"]') ? true : "the warm-up answer did not arrive: " + (pick(".view-line-error, [role=alert]")?.textContent ?? "") + " | " + (pick(".view-status")?.textContent ?? "") + " | sent " + sent;`, shared);
  if (warm !== true) throw new Error(`${warm}\n${(() => { try { return readFileSync(fake.log, "utf8").slice(-3000); } catch { return "no log"; } })()}`);
  progress("warm-up turn done");

  // 1. The application: each stream in a new chat with Claude chosen in the composer, sent as the user sends it.
  const applications = [];
  let chat = null;
  // Where each run's wall time went (the driver's side): set-up, settling, sending to the first
  // event, and the stream to all text painted.
  let phases = {};
  const applicationRun = async (stream, armed = null) => {
    let mark = Date.now();
    const phase = (name) => { const at = Date.now(); phases[name] = at - mark; mark = at; };
    phases = {};
    fake.play(stream.steps);
    chat = await driver.run(`
      const { chatModels } = await import(args[0]);
      const { threads } = chatModels();
      for (let i = 0; i < 200 && !/Ready/.test(document.body.textContent); i++) await new Promise((r) => setTimeout(r, 50));
      threads.selectChat();
      return threads.getState().chat.path;`, shared);
    await driver.run(`
      const pick = (selector) => document.querySelector(selector);
      // After the warm-up chat the composer may keep Claude without asking again.
      for (let i = 0; i < 40 && !pick('select[aria-label="Thread provider"]'); i++) await new Promise((r) => setTimeout(r, 50));
      const select = pick('select[aria-label="Thread provider"]');
      if (select && select.value !== "claude") {
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
        select.dispatchEvent(new Event("change", { bubbles: true }));
      }
      return true;`);
    phase("new chat");
    await driver.run(SETTLE);
    phase("settle");
    const idle = await driver.run(IDLE);
    await driver.run(`
      ${MEASURE.replace("return bench.listeners", `${APPLICATION_SHOWN} bench.total = args[0]; return bench.listeners`)}
    `, stream.length, TRACE, Boolean(stream.letters), stream.id);
    if (armed) await armed();
    const sent = await driver.run(`
      const input = document.querySelector(".composer-input");
      for (let attempt = 0; attempt < 100; attempt++) {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, "Write the long answer.");
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 50));
        const send = document.querySelector(".composer-send");
        if (send && !send.disabled) { send.click(); break; }
      }
      // A user watching the answer come opens the run's dialog from its pill once the run
      // started (its thinking comes first).
      for (let i = 0; i < 4000 && window.__bench.events === 0; i++) await new Promise((r) => setTimeout(r, 5));
      for (let i = 0; i < 400 && args[0] && !document.querySelector('[role=dialog]'); i++) {
        const pill = [...document.querySelectorAll(".tl-pill")].at(-1);
        if (pill && pill.dataset.state === "running") pill.click();
        await new Promise((r) => setTimeout(r, 5));
      }
      return window.__bench.events > 0 ? true : (document.querySelector("[role=alert], .status-error, .view-line-error")?.textContent ?? "no event arrived");`, DIALOG);
    if (sent !== true) throw new Error(`the turn did not start: ${sent}`);
    phase("send to first event");
    const result = { ...(JSON.parse(await driver.run(RESULTS))), idle };
    phase("stream");
    await driver.run(`for (const button of document.querySelectorAll("[role=dialog] button")) if (button.textContent === "Close") button.click(); return true;`);
    return result;
  };
  for (const stream of MEASURING_ONLY ? [] : chosen) {
    applications.push(await applicationRun(stream));
    progress(`application measured: ${stream.title}`);
  }

  // 1b. The page measuring itself with its performance overlay shown, beside the page measuring
  //     nothing (the store's silent recorder): the paced streams in new chats, the two sides
  //     taking turns (on-off, off-on, ...) so that both see the same machine; the web process's
  //     and the core's CPU time of each run beside its figures. Then keys typed in the composer
  //     in short blocks, the sides swapped every block (on-off-off-on ...): a disturbance of the
  //     machine lasting seconds falls on both sides instead of on one side's keys.
  const measuring = { on: { latencies: [], frames: [], swapFrames: [], keys: [], cpu: [], runs: [] }, off: { latencies: [], frames: [], swapFrames: [], keys: [], cpu: [], runs: [] } };
  const pacedStreams = chosen.filter((stream) => stream.letters);
  if (MEASURING_ROUNDS > 0 && pacedStreams.length > 0) {
    const side = async (on) => {
      await driver.run(`const shared = await import(args[0]); shared.setMeasuring(args[1]); shared.setOverlayShown(args[2]);
        // The overlay's code loads on demand: wait until it shows (or is gone).
        for (let i = 0; i < 200 && Boolean(document.querySelector(".performance-overlay")) !== args[2]; i++) await new Promise((r) => setTimeout(r, 25));
        return true;`, shared, on, on && OVERLAY);
    };
    const web = webProcess(driver.appPid);
    const runLine = (label, result, cpu) => progress(`  ${label}: event to paint p50 ${ms(quantile(result.latencies, 0.5))} p95 ${ms(quantile(result.latencies, 0.95))} max ${ms(Math.max(...result.latencies))} (${result.latencies.length} of ${result.arrivals}); `
      + `first painted ${ms(result.firstShown ?? NaN)}, span ${ms(result.span)}, all painted ${ms(result.total ?? NaN)}; frames ${result.frames.length}, over 50 ms ${result.frames.filter((t) => t > 50).length}, worst ${ms(Math.max(...result.frames))}; `
      + `CPU web ${cpu[0]} ms, core ${cpu[1]} ms; wall ${Object.entries(phases).map(([name, value]) => `${name} ${value}`).join(", ")} ms`);
    const measured = async (stream, id, label, armed) => {
      const before = [cpuMs(web), cpuMs(driver.appPid)];
      const profile = PERF ? spawn("perf", ["record", "-q", "-F", "499", "-g", "-p", String(web), "-o", join(PERF, `${id}.data`)], { stdio: "ignore" }) : null;
      const result = await applicationRun(STREAMS[stream.name](id), armed);
      const cpu = [cpuMs(web) - before[0], cpuMs(driver.appPid) - before[1]];
      if (profile) {
        profile.kill("SIGINT");
        await new Promise((resolve) => profile.on("exit", resolve));
      }
      runLine(label, result, cpu);
      return { result, cpu };
    };
    for (let round = 0; round < MEASURING_ROUNDS; round += 1) {
      if (SWAP_MS > 0) {
        // Each run with both sides: swapped every SWAP_MS by the page itself, the side that
        // begins taking turns from round to round; each event counts for the side in effect
        // when it arrived, each frame for the side at its end.
        for (const stream of pacedStreams) {
          const first = round % 2 === 0;
          await side(first);
          const { result } = await measured(stream, `${stream.id}-swapped-${round}`, `swapped ${stream.name}`, () => driver.run(`
            const shared = await import(args[0]);
            const bench = window.__bench;
            bench.side = args[1]; bench.arrivalSides = []; bench.frameSides = []; bench.frameSwaps = []; bench.swapped = false;
            clearInterval(bench.swapper);
            bench.swapper = setInterval(() => {
              if (bench.done) return clearInterval(bench.swapper);
              bench.side = !bench.side;
              bench.swapped = true;
              shared.setMeasuring(bench.side);
              shared.setOverlayShown(bench.side && args[2]);
            }, args[3]);
            return true;`, shared, first, OVERLAY, SWAP_MS));
          await driver.run(`clearInterval(window.__bench.swapper); return true;`);
          const split = { on: [], off: [] };
          result.latencies.forEach((value, index) => split[result.latencySides[index] ? "on" : "off"].push(value));
          for (const which of ["on", "off"]) {
            measuring[which].latencies.push(...split[which]);
            measuring[which].frames.push(...result.frames.filter((_, index) => result.frameSides[index] === (which === "on")));
            measuring[which].swapFrames.push(...result.frames.filter((_, index) => result.frameSides[index] === (which === "on") && result.frameSwaps[index]));
          }
          measuring.on.runs.push(quantile(split.on, 0.95));
          measuring.off.runs.push(quantile(split.off, 0.95));
          progress(`    on p95 ${ms(quantile(split.on, 0.95))} (${split.on.length} events), off p95 ${ms(quantile(split.off, 0.95))} (${split.off.length} events)`);
        }
        continue;
      }
      for (const on of round % 2 === 0 ? [true, false] : [false, true]) {
        await side(on);
        const figures = measuring[on ? "on" : "off"];
        for (const stream of pacedStreams) {
          const { result, cpu } = await measured(stream, `${stream.id}-${on ? "on" : "off"}-${round}`, `${on ? "on " : "off"} ${stream.name}`, null);
          figures.latencies.push(...result.latencies);
          figures.frames.push(...result.frames);
          figures.cpu.push(cpu);
          figures.runs.push(quantile(result.latencies, 0.95));
        }
      }
    }
    // The composer of a new chat, its text cleared after each block.
    await driver.run(`const { chatModels } = await import(args[0]); chatModels().threads.selectChat(); return true;`, shared);
    for (let block = 0; block < KEY_BLOCKS; block += 1) {
      const on = [true, false, false, true][block % 4];
      await side(on);
      await driver.run(SETTLE);
      if (!(await driver.run(ARM_KEYS, ".composer-input"))) throw new Error("could not focus the composer");
      const before = [cpuMs(web), cpuMs(driver.appPid), Date.now()];
      const keys = await typeKeys(driver, KEYS_PER_BLOCK);
      const busy = `web process ${cpuMs(web) - before[0]} ms and core ${cpuMs(driver.appPid) - before[1]} ms of CPU in ${Date.now() - before[2]} ms, load ${loadavg()[0].toFixed(1)}`;
      measuring[on ? "on" : "off"].keys.push(...keys);
      const detail = await keyDetail(driver);
      await driver.run(`const input = document.querySelector(".composer-input"); Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, ""); input.dispatchEvent(new Event("input", { bubbles: true })); return true;`);
      const slowest = detail.map((entry, index) => [keys[index], entry]).sort((a, b) => b[0] - a[0]).slice(0, 2);
      if (TRACE || keys.length !== KEYS_PER_BLOCK || Math.max(...keys) > 150) progress(`  ${on ? "on " : "off"} keys (block ${block + 1} of ${KEY_BLOCKS}): ${keys.length} of ${KEYS_PER_BLOCK}, p50 ${ms(quantile(keys, 0.5))} p95 ${ms(quantile(keys, 0.95))}; slowest [total: timeStamp lag, down→input, input→frame, frame→after paint] ${slowest.map(([total, parts]) => `${ms(total)}: ${parts.map((v) => v.toFixed(1)).join(" ")}`).join("; ")}; ${busy}`);
    }
    await side(true);
    await driver.run(`const shared = await import(args[0]); shared.setOverlayShown(false); return true;`, shared);
  }
  const mine = await driver.run(`return window.__bench.listeners.map(([, id]) => id);`);

  // 2. The floor: the page's own Claude listeners taken away, the same events into a text node
  //    that gets what arrived once per frame, before the frame is drawn.
  await driver.run(`
    for (let i = 0; i < 200 && !/Ready/.test(document.body.textContent); i++) await new Promise((r) => setTimeout(r, 50));
    const lowest = Math.min(...args[0]);
    for (let id = 0; id < lowest; id++)
      for (const name of ["claude-event", "claude-events"]) await window.__TAVRIN_INTERNALS__.invoke("plugin:event|unlisten", { event: name, eventId: id });
    return true;`, mine);
  const floors = [];
  for (const [index, stream] of (MEASURING_ONLY ? [] : chosen).entries()) {
    fake.play(stream.steps);
    await driver.run(SETTLE);
    await driver.run(`
      document.querySelector("#bench-floor")?.remove();
      const floor = document.createElement("div");
      floor.id = "bench-floor";
      Object.assign(floor.style, { position: "fixed", inset: "0", zIndex: 1000, background: "white", color: "black", overflow: "auto", whiteSpace: "pre-wrap", font: "14px sans-serif" });
      const node = document.createTextNode("");
      floor.appendChild(node);
      document.body.appendChild(floor);
      let pending = "";
      let shown = 0;
      ${MEASURE.replace("return bench.listeners", `bench.onText = (text) => { pending += text; };
        bench.beforeFrame = () => { if (pending === "") return; node.appendData(pending); shown += bench.count(pending); pending = ""; };
        bench.shown = () => shown; bench.total = args[0]; return bench.listeners`)}
    `, stream.length, TRACE, Boolean(stream.letters));
    const started = await driver.run(`
      try {
        await window.__TAVRIN_INTERNALS__.invoke("claude_turn_start", { options: {
          threadId: "bench-floor-thread-" + args[1], startRequestId: null, cwd: args[0], prompt: "Write the long answer.", model: "claude-fable-5", effort: "medium",
          permission: "ask", systemPrompt: "", resume: false, attachments: [], subagentMax: 1, customAgents: [], nativeSubagents: false } });
        return true;
      } catch (error) { return String(error); }`, chat, index);
    if (started !== true) throw new Error(`the floor's turn did not start: ${started}`);
    floors.push(JSON.parse(await driver.run(RESULTS)));
    progress(`floor measured: ${stream.title}`);
  }

  console.log(`Claude streaming benchmark: ${chosen.map((stream) => stream.title).join(", ")}; each beside the floor in the same run; load ${loadavg().map((value) => value.toFixed(2)).join(" ")}`);
  if (measuring.on.latencies.length > 0) {
    const { on, off } = measuring;
    console.log(`measuring on (the page's recorder and its overlay) beside measuring off (the silent recorder): ${pacedStreams.map((stream) => stream.title).join(", ")}, ${MEASURING_ROUNDS} rounds each, ${SWAP_MS > 0 ? `the side swapped every ${SWAP_MS} ms during each run` : "each side in runs of its own"}; ${KEY_BLOCKS} blocks of ${KEYS_PER_BLOCK} keys typed in the composer, the side swapped every block`);
    for (const [what, mine, silent] of [["event to paint p95", on.latencies, off.latencies], ["keystroke to paint p95", on.keys, off.keys]]) {
      const p95 = quantile(mine, 0.95);
      const floorP95 = quantile(silent, 0.95);
      console.log(`${"measuring".padEnd(20)} ${what.padEnd(30)} on ${ms(p95).padStart(10)}  off (silent recorder) ${ms(floorP95).padStart(10)}  goal ≤ 1.05×${" ".repeat(9)}ratio ${ratio(p95, floorP95)}${p95 <= floorP95 * 1.05 ? "" : " (missed)"}  (${mine.length} / ${silent.length} samples)`);
    }
    console.log(`${"measuring".padEnd(20)} ${"event to paint p50".padEnd(30)} on ${ms(quantile(on.latencies, 0.5)).padStart(10)}  off ${ms(quantile(off.latencies, 0.5)).padStart(10)}  ratio ${ratio(quantile(on.latencies, 0.5), quantile(off.latencies, 0.5))}`);
    console.log(`${"measuring".padEnd(20)} ${"keystroke to paint p50".padEnd(30)} on ${ms(quantile(on.keys, 0.5)).padStart(10)}  off ${ms(quantile(off.keys, 0.5)).padStart(10)}  ratio ${ratio(quantile(on.keys, 0.5), quantile(off.keys, 0.5))}`);
    // Each run's p95 beside the other side's run of the same stream in the same round.
    const pairs = on.runs.map((value, index) => value / off.runs[index]);
    console.log(`${"measuring".padEnd(20)} event to paint p95 run by run, on / off (${SWAP_MS > 0 ? "the two sides of each run" : "each run beside the other side's run of the same stream"}): ${pairs.map((value) => value.toFixed(2)).join(" ")} (median ${quantile(pairs, 0.5).toFixed(2)}×)`);
    const sum = (list, index) => list.reduce((total, entry) => total + entry[index], 0);
    if (on.cpu.length > 0) console.log(`${"measuring".padEnd(20)} CPU of the streamed runs: web process on ${sum(on.cpu, 0)} ms, off ${sum(off.cpu, 0)} ms (${ratio(sum(on.cpu, 0), sum(off.cpu, 0))}); core on ${sum(on.cpu, 1)} ms, off ${sum(off.cpu, 1)} ms`);
    console.log(`${"measuring".padEnd(20)} frames over 50 ms while streaming: on ${on.frames.filter((t) => t > 50).length} of ${on.frames.length} (worst ${ms(Math.max(...on.frames))}), off ${off.frames.filter((t) => t > 50).length} of ${off.frames.length} (worst ${ms(Math.max(...off.frames))}); goal none`
      + (SWAP_MS > 0 ? `; of them in the frame of a swap: on ${on.swapFrames.filter((t) => t > 50).length} of ${on.swapFrames.length}, off ${off.swapFrames.filter((t) => t > 50).length} of ${off.swapFrames.length}` : ""));
  }
  for (const [index, stream] of (MEASURING_ONLY ? [] : chosen).entries()) {
    report(stream, applications[index], floors[index]);
    if (TRACE) {
      for (const [name, result] of [["application", applications[index]], ["floor", floors[index]]]) {
        console.log(`trace ${name}: frame end, text arrived, text shown, deliveries so far (ms from first event)`);
        for (const [at, expected, shown, count, rows] of result.trace) if (at >= result.firstArrival - 50) console.log(`  ${(at - result.firstArrival).toFixed(0)} ${expected} ${shown} ${count} ${rows}`);
        console.log(`trace ${name}: commands: name, sent, answered`);
        for (const [what, sent, answered] of result.fetches ?? []) console.log(`  ${what} ${(sent - result.firstArrival).toFixed(0)} ${answered === undefined ? "-" : (answered - result.firstArrival).toFixed(0)}`);
        console.log(`trace ${name}: deliveries: begun, parse, parse + handled, bytes`);
        for (const [begun, parse, busy, bytes] of result.deliveryLog) console.log(`  ${(begun - result.firstArrival).toFixed(0)} ${parse} ${busy} ${bytes}`);
      }
    }
  }
} finally {
  await driver?.close();
  await removeHome(home);
  await removeHome(fake.tools);
}
