// The Claude streaming benchmark in the real window: the fake Claude Zedi streams a 200 KB
// answer as 20,000 text deltas with thinking, as fast as it can, into a new chat started from
// the composer. Printed: events folded per second, event arrival to the frame that paints its
// text, frame times while streaming and, for each frame over 50 ms, the deliveries that began
// in it (their size, parse time and time in the listeners); and, in the same run, the floor:
// the same events through the same core into a listener that appends the text to a plain
// element. Both are measured in a window that has already streamed a short answer and draws
// its frames on time.
// Usage (under a display): node claude_stream_bench.mjs <application> <interface build> <fake_claude> <fake_runtime>
// BENCH_TRACE=1 also prints, per frame, how much text had arrived and was shown and the last
// rows of the view, the page's commands, and every delivery.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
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
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const home = mkdtempSync(join(tmpdir(), "tavrin-claude-stream-bench-"));
const shared = sharedModule(interfaceBuild);
const fake = installFakeClaude("tavrin-claude-stream-bench", fakeClaude, fakeRuntime);

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}
const ms = (value) => `${value.toFixed(1)} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)}×`;

/** The turn the fake plays: the answer in rounds of thinking and text deltas, then the message and the result. */
function scenario(deltas = DELTAS, id = "msg-bench") {
  const text = PIECE.repeat(deltas);
  const stream = (event) => ({ type: "stream_event", event });
  const steps = [
    { await: "initialize" },
    initAnswer,
    { await: "user" },
    { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
    { print: stream({ type: "message_start", message: { id, model: "claude-fable-5", usage: { input_tokens: 10, output_tokens: 1 } } }) },
  ];
  const perRound = Math.ceil(deltas / ROUNDS);
  for (let sent = 0; sent < deltas; sent += perRound) {
    steps.push({ burst: { count: THINKING_PER_ROUND, line: stream({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: "considering the next part " } }) } });
    steps.push({ burst: { count: Math.min(perRound, deltas - sent), line: stream({ type: "content_block_delta", index: 1, delta: { type: "text_delta", text: PIECE } }) } });
  }
  steps.push({ print: stream({ type: "message_delta", delta: { stop_reason: "end_turn" }, usage: { output_tokens: 50000 } }) });
  steps.push({ print: { type: "assistant", message: { id, model: "claude-fable-5", content: [{ type: "text", text }] } } });
  steps.push({ print: { type: "result", subtype: "success", is_error: false, num_turns: 1, result: text, uuid: "bench-result" } });
  // The window asks for the model catalogue on its own: catalogue runs get their own answer.
  steps.push(catalogueAnswer);
  return { steps, length: text.length };
}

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
  const onEnvelope = (envelope) => {
    bench.events += 1;
    if (bench.delivery) bench.delivery.end = performance.now();
    const now = bench.delivered ?? performance.now();
    bench.firstArrival ??= now;
    bench.lastArrival = now;
    const message = envelope.message ?? {};
    if (message.type === "stream_event" && message.event?.delta?.type === "text_delta") {
      bench.expected += message.event.delta.text.length;
      bench.onText?.(message.event.delta.text);
      bench.arrivals.push([now, bench.expected]);
    }
  };
  bench.listeners = [];
  for (const [name, batched] of [["claude-event", false], ["claude-events", true]]) {
    const handler = internals.transformCallback((event) => { for (const envelope of batched ? event.payload : [event.payload]) onEnvelope(envelope); });
    bench.listeners.push([name, await internals.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler })]);
  }
  // After each frame: what the page shows, and when that frame was painted.
  let resolved = 0;
  let last = null;
  const loop = (now) => {
    if (last !== null) {
      bench.frames.push(now - last);
      bench.frameEnds.push(now);
    }
    last = now;
    const shown = bench.shown();
    if (bench.trace) bench.trace.push([Math.round(now), bench.expected, shown, bench.deliveries.length, [...document.querySelectorAll("[data-entry-id]")].map((a) => a.dataset.entryId.slice(0, 14) + ":" + a.textContent.length).slice(-4).join(" ")]);
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      const painted = performance.now();
      while (resolved < bench.arrivals.length && bench.arrivals[resolved][1] - 1 <= shown) {
        bench.arrivals[resolved].push(painted - bench.arrivals[resolved][0]);
        resolved += 1;
      }
      if (shown > 0 && bench.firstShownAt === null) bench.firstShownAt = painted;
      if (bench.total && shown >= bench.total - 1 && bench.allShownAt === null) bench.allShownAt = painted;
    };
    channel.port2.postMessage(null);
    if (!bench.done) requestAnimationFrame(loop);
  };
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
    long.push({ length, completing: lastText !== null && end - length > lastText, deliveries: inside.length, bytes: inside.reduce((sum, item) => sum + item.bytes, 0),
      parse: inside.reduce((sum, item) => sum + item.parse, 0), handled: inside.reduce((sum, item) => sum + (item.end - item.begun - item.parse), 0),
      longest: Math.max(0, ...inside.map((item) => item.end - item.begun)) });
  });
  return {
    long, events: bench.events, arrivals: bench.arrivals.length, latencies, frames: streaming,
    trace: bench.trace, fetches: bench.fetches, firstArrival: bench.firstArrival, deliveryLog: bench.deliveries.map((d) => [Math.round(d.begun), Math.round(d.parse), Math.round(d.end - d.begun), d.bytes]),
    firstShown: bench.firstShownAt === null ? null : bench.firstShownAt - bench.firstArrival,
    lastText: lastText === null ? null : lastText - bench.firstArrival,
    span: bench.lastArrival - bench.firstArrival, total: bench.allShownAt === null ? null : bench.allShownAt - bench.firstArrival,
  };
`;

function report(name, result) {
  const long = result.frames.filter((t) => t > 16.7).length;
  const worst = Math.max(...result.frames);
  console.log(`${name}: ${result.events} events in ${ms(result.span)} (${Math.round(result.events / (result.span / 1000))} events per second); `
    + `all text painted ${result.total === null ? "never" : ms(result.total)} after the first event`);
  // Text shown only once it has all arrived has an event to paint of at least the stream's own length.
  console.log(`${name}: first text painted ${result.firstShown === null ? "never" : ms(result.firstShown)} after the first event; the last text event arrived after ${result.lastText === null ? "none" : ms(result.lastText)}`);
  console.log(`${name}: event to paint p50 ${ms(quantile(result.latencies, 0.5))}, p95 ${ms(quantile(result.latencies, 0.95))} (${result.latencies.length} of ${result.arrivals} text events)`);
  console.log(`${name}: frames p50 ${ms(quantile(result.frames, 0.5))}, p95 ${ms(quantile(result.frames, 0.95))}, worst ${ms(worst)}, ${long} of ${result.frames.length} over 16.7 ms, ${result.frames.filter((t) => t > 50).length} over 50 ms`);
  for (const frame of result.long) {
    console.log(`${name}:   a frame of ${ms(frame.length)}${frame.completing ? " after the last text delta" : ""}: ${frame.deliveries === 0 ? "no delivery began in it"
      : `${frame.deliveries} deliveries (${(frame.bytes / 1024).toFixed(0)} KB) parsed in ${ms(frame.parse)} and handled in ${ms(frame.handled)}, the longest ${ms(frame.longest)}`}`);
  }
}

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
  // A first short answer in another new chat: the window's first turn since start-up (its code
  // run for the first time, the thread view and its fonts drawn for the first time) is not
  // streaming, and the floor, measured afterwards, runs in a window that has had it too.
  fake.play(scenario(200, "msg-warm-up").steps);
  const warm = await driver.run(`
    await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" });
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
    return pick('article[data-entry-id="msg-warm-up"]') ? true : "the warm-up answer did not arrive";`, shared);
  if (warm !== true) throw new Error(warm);
  progress("warm-up turn done");
  const { steps, length } = scenario();
  fake.play(steps);
  const chat = await driver.run(`
    const { chatModels } = await import(args[0]);
    const { threads } = chatModels();
    threads.selectChat();
    return threads.getState().chat.path;`, shared);

  // 1. The application: a new chat with Claude chosen in the composer, sent as the user sends it.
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
  await driver.run(SETTLE);
  await driver.run(`
    ${MEASURE.replace("return bench.listeners", "bench.shown = () => { const body = document.querySelector('article[data-entry-id=\"msg-bench\"] > div'); return body ? body.textContent.length : 0; }; bench.total = args[0]; return bench.listeners")}
  `, length, TRACE);
  const sent = await driver.run(`
    const input = document.querySelector(".composer-input");
    for (let attempt = 0; attempt < 100; attempt++) {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, "Write the long answer.");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => setTimeout(r, 50));
      const send = document.querySelector(".composer-send");
      if (send && !send.disabled) { send.click(); break; }
    }
    for (let i = 0; i < 200 && window.__bench.events === 0; i++) await new Promise((r) => setTimeout(r, 50));
    return window.__bench.events > 0 ? true : (document.querySelector("[role=alert], .status-error, .view-line-error")?.textContent ?? "no event arrived");`);
  if (sent !== true) throw new Error(`the turn did not start: ${sent}`);
  const application = await driver.run(RESULTS);
  progress("application run measured");
  const mine = await driver.run(`return window.__bench.listeners.map(([, id]) => id);`);

  // 2. The floor: the page's own Claude listeners taken away, the same events into a plain element.
  await driver.run(`
    for (let i = 0; i < 200 && !/Ready/.test(document.body.textContent); i++) await new Promise((r) => setTimeout(r, 50));
    const lowest = Math.min(...args[0]);
    for (let id = 0; id < lowest; id++)
      for (const name of ["claude-event", "claude-events"]) await window.__TAVRIN_INTERNALS__.invoke("plugin:event|unlisten", { event: name, eventId: id });
    return true;`, mine);
  fake.play(steps);
  await driver.run(SETTLE);
  await driver.run(`
    document.querySelector("#bench-floor")?.remove();
    const floor = document.createElement("div");
    floor.id = "bench-floor";
    Object.assign(floor.style, { position: "fixed", inset: "0", zIndex: 1000, background: "white", color: "black", overflow: "auto", whiteSpace: "pre-wrap", font: "14px sans-serif" });
    const node = document.createTextNode("");
    floor.appendChild(node);
    document.body.appendChild(floor);
    ${MEASURE.replace("return bench.listeners", "bench.onText = (text) => node.appendData(text); bench.shown = () => node.length; bench.total = args[0]; return bench.listeners")}
  `, length, TRACE);
  const started = await driver.run(`
    try {
      await window.__TAVRIN_INTERNALS__.invoke("claude_turn_start", { options: {
        threadId: "bench-floor-thread", startRequestId: null, cwd: args[0], prompt: "Write the long answer.", model: "claude-fable-5", effort: "medium",
        permission: "ask", systemPrompt: "", resume: false, attachments: [], subagentMax: 1, customAgents: [], nativeSubagents: false } });
      return true;
    } catch (error) { return String(error); }`, chat);
  if (started !== true) throw new Error(`the floor's turn did not start: ${started}`);
  const floor = await driver.run(RESULTS);
  progress("floor measured");

  console.log(`Claude streaming benchmark: ${DELTAS} text deltas (${(length / 1000).toFixed(0)} KB) with ${ROUNDS * THINKING_PER_ROUND} thinking deltas`);
  report("application", application);
  report("floor (plain element)", floor);
  if (TRACE) {
    for (const [name, result] of [["application", application], ["floor", floor]]) {
      console.log(`trace ${name}: frame end, text arrived, text shown, deliveries so far (ms from first event)`);
      for (const [at, expected, shown, count, rows] of result.trace) if (at >= result.firstArrival - 50) console.log(`  ${(at - result.firstArrival).toFixed(0)} ${expected} ${shown} ${count} ${rows}`);
      console.log(`trace ${name}: commands: name, sent, answered`);
      for (const [what, sent, answered] of result.fetches ?? []) console.log(`  ${what} ${(sent - result.firstArrival).toFixed(0)} ${answered === undefined ? "-" : (answered - result.firstArrival).toFixed(0)}`);
      console.log(`trace ${name}: deliveries: begun, parse, parse + handled, bytes`);
      for (const [begun, parse, busy, bytes] of result.deliveryLog) console.log(`  ${(begun - result.firstArrival).toFixed(0)} ${parse} ${busy} ${bytes}`);
    }
  }
  console.log(`total time application / floor: ${ratio(application.total, floor.total)} (goal ≤ 1.25×); `
    + `event to paint p95 application / floor: ${ratio(quantile(application.latencies, 0.95), quantile(floor.latencies, 0.95))} (goal ≤ 1.5×); `
    + `application frames over 50 ms: ${application.frames.filter((t) => t > 50).length} (goal 0), `
    + `of them ${application.long.filter((frame) => frame.completing).length} after the last text delta`);
} finally {
  await driver?.close();
  await removeHome(home);
  await removeHome(fake.tools);
}
