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
import { printStreamTrace, reportStream, SETTLE, STREAM_RESULTS, streamMeasure, streamVerdicts } from "./measure.mjs";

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

// A text delta of the answer; the content block's index is its item.
const TEXT_OF = `(envelope) => {
  const message = envelope.message ?? {};
  return message.type === "stream_event" && message.event?.delta?.type === "text_delta" ? { text: message.event.delta.text, item: message.event.index ?? 0 } : null;
}`;
const measure = (setup) => streamMeasure({ single: "claude-event", batched: "claude-events", textOf: TEXT_OF, setup });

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
  await driver.run(measure(`bench.shown = () => { const body = document.querySelector('article[data-entry-id="msg-bench"] > div'); return body ? body.textContent.length : 0; };`), length, TRACE);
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
  const application = await driver.run(STREAM_RESULTS);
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
    return true;`);
  await driver.run(measure(`const node = document.querySelector("#bench-floor").firstChild; bench.onText = (text) => node.appendData(text); bench.shown = () => node.length;`), length, TRACE);
  const started = await driver.run(`
    try {
      await window.__TAVRIN_INTERNALS__.invoke("claude_turn_start", { options: {
        threadId: "bench-floor-thread", startRequestId: null, cwd: args[0], prompt: "Write the long answer.", model: "claude-fable-5", effort: "medium",
        permission: "ask", systemPrompt: "", resume: false, attachments: [], subagentMax: 1, customAgents: [], nativeSubagents: false } });
      return true;
    } catch (error) { return String(error); }`, chat);
  if (started !== true) throw new Error(`the floor's turn did not start: ${started}`);
  const floor = await driver.run(STREAM_RESULTS);
  progress("floor measured");

  console.log(`Claude streaming benchmark: ${DELTAS} text deltas (${(length / 1000).toFixed(0)} KB) with ${ROUNDS * THINKING_PER_ROUND} thinking deltas`);
  reportStream("application", application);
  reportStream("floor (plain element)", floor);
  if (TRACE) printStreamTrace([["application", application], ["floor", floor]]);
  streamVerdicts("Claude streaming", "floor (plain element)", application, floor);
} finally {
  await driver?.close();
  await removeHome(home);
  await removeHome(fake.tools);
}
