// The Cursor streaming benchmark in the real window: the fake Cursor agent streams a 200 KB
// answer as 20,000 `agent_message_chunk` updates, with a thought every 100 chunks and 200 tool
// calls between them, flat out, into a new chat started from the composer with Cursor chosen,
// watched in the run's window. Printed: events folded per second, event arrival to the frame
// that paints its text, frame times (and for each frame over 50 ms the deliveries that began in
// it); beside the floor in the same run: the same events through the same core into a listener
// that appends the text to a plain element once per frame.
// Usage (under a display): node cursor_stream_bench.mjs <application> <interface build> <fake_cursor_agent>
// BENCH_CHUNKS sizes the stream (20,000); BENCH_TRACE=1 also prints the per-frame trace.
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { printStreamTrace, reportStream, SETTLE, STREAM_RESULTS, streamMeasure, streamVerdicts } from "./measure.mjs";

const [app, interfaceBuild, fakeAgent] = process.argv.slice(2);
if (!app || !interfaceBuild || !fakeAgent) {
  console.error("usage: cursor_stream_bench.mjs <application> <interface build> <fake_cursor_agent>");
  process.exit(2);
}
const CHUNKS = Number(process.env.BENCH_CHUNKS ?? 20000);
const PIECE = "abcdefghi ";
const TOOLS = 200;
const TRACE = Boolean(process.env.BENCH_TRACE);
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const shared = sharedModule(interfaceBuild);
const home = mkdtempSync(join(tmpdir(), "tavrin-cursor-stream-bench-"));

// The fake agent, signed in, with the stream as its prompt's answer.
const agentHome = join(home, "cursor-home");
mkdirSync(agentHome, { recursive: true });
writeFileSync(join(agentHome, "signed-in"), "");
const agent = join(home, "agent-bin", "agent");
mkdirSync(join(home, "agent-bin"));
copyFileSync(fakeAgent, agent);
chmodSync(agent, 0o755);
const scenario = join(home, "scenario.jsonl");
const play = (chunks) => writeFileSync(scenario, JSON.stringify({
  on: "session/prompt", updates: chunks, chunk_text: PIECE, thought_every: 100, tool_every: Math.max(1, Math.floor(chunks / TOOLS)), result: { stopReason: "end_turn" },
}) + "\n");

// A Cursor answer chunk: its text, the segment it grows being the one since the last tool call.
const TEXT_OF = `(envelope) => {
  const update = envelope.message?.params?.update;
  if (!update) return null;
  if (update.sessionUpdate === "tool_call") { window.__bench.segment = (window.__bench.segment ?? 0) + 1; return null; }
  return update.sessionUpdate === "agent_message_chunk" && typeof update.content?.text === "string" ? { text: update.content.text, item: window.__bench.segment ?? 0 } : null;
}`;
const measure = (setup) => streamMeasure({ single: "cursor-event", batched: "cursor-events", textOf: TEXT_OF, setup });
// While the turn runs its answer is painted in the run's window, one step per segment: what it
// shows is the text of every segment's step (the thinking step excluded, the user's too). The
// window draws only the newest steps of a long run (the older ones come back when scrolled to):
// the segments older than the drawn steps count as shown with their whole text, as held by the
// page, and each drawn step with the most of its text ever painted there. A step's text is drawn
// without the space that ends it: its letters count, each piece's letters standing for the
// whole piece.
const APPLICATION_SHOWN = `bench.segment = 0; bench.painted = new Map(); bench.shown = () => {
    const drawn = [];
    for (const step of document.querySelectorAll("[role=dialog] [data-step]")) {
      const message = step.querySelector(".ad-message");
      if (!message) continue;
      const title = message.querySelector(".ad-step-title")?.textContent ?? "";
      if (title === "You" || /think/i.test(title)) continue;
      const letters = (message.querySelector(".ad-text")?.textContent ?? "").replace(/\\s/g, "").length;
      const at = step.getAttribute("data-step");
      bench.painted.set(at, Math.max(bench.painted.get(at) ?? 0, Math.round(letters * ${PIECE.length} / ${PIECE.trim().length})));
      drawn.push(at);
    }
    const task = window.__benchConversations?.task(window.__benchThread);
    const segments = (task?.messages ?? []).filter((item) => item.role === "assistant" && item.id.startsWith("cursor-"));
    let shown = 0;
    for (const segment of segments.slice(0, Math.max(0, segments.length - drawn.length))) shown += segment.text.length;
    for (const at of drawn) shown += bench.painted.get(at);
    return shown;
  };`;
const OPEN_RUN = `
  for (let i = 0; i < 1500 && !document.querySelector("[role=dialog]"); i++) {
    document.querySelector(".tl-pill[data-state=running]")?.click();
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }`;
const FLOOR_SHOWN = `
  document.querySelector("#bench-floor")?.remove();
  const floor = document.createElement("div");
  floor.id = "bench-floor";
  Object.assign(floor.style, { position: "fixed", inset: "0", zIndex: 1000, background: "white", color: "black", overflow: "auto", whiteSpace: "pre-wrap", font: "14px sans-serif" });
  document.body.appendChild(floor);
  const node = floor.appendChild(document.createTextNode(""));
  let pending = "";
  let scheduled = false;
  let count = 0;
  bench.segment = 0;
  bench.onText = (piece) => {
    pending += piece;
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(() => { scheduled = false; node.appendData(pending); count += pending.length; pending = ""; floor.scrollTop = floor.scrollHeight; });
    }
  };
  bench.shown = () => count;`;

const NEW_CHAT = `
  const { chatModels } = await import(args[0]);
  const { threads, conversations } = chatModels();
  window.__benchConversations = conversations;
  threads.selectChat();
  const pick = (selector) => document.querySelector(selector);
  for (let i = 0; i < 10 && !pick(".thread-actions"); i++) await new Promise((r) => setTimeout(r, 50));
  if (pick(".thread-actions")) [...document.querySelectorAll(".thread-actions .toolbar-button")].find((button) => button.textContent.includes("New thread"))?.click();
  for (let i = 0; i < 200 && (pick(".thread-actions") || !pick('select[aria-label="Thread provider"]')); i++) await new Promise((r) => setTimeout(r, 50));
  const select = pick('select[aria-label="Thread provider"]');
  if (!select) return "no provider choice in the composer";
  if (select.value !== "cursor") {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "cursor");
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }
  return threads.getState().chat?.path ?? "no chat folder";`;
const SEND = `
  const input = document.querySelector(".composer-input");
  let sent = false;
  for (let attempt = 0; attempt < 200 && !sent; attempt++) {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, args[0]);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((r) => setTimeout(r, 50));
    const send = document.querySelector(".composer-send");
    if (send && !send.disabled) { send.click(); sent = true; }
  }`;
const READY = `for (let i = 0; i < 2400 && !/Ready/.test(document.querySelector(".view-status")?.textContent ?? ""); i++) await new Promise((r) => setTimeout(r, 50)); return true;`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", TAVRIN_VAZI_CURSOR_PATH: agent, FAKE_CURSOR_HOME: agentHome, FAKE_CURSOR_ACP_SCENARIO: scenario,
  }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  await driver.run(`for (let i = 0; i < 300 && !document.documentElement.classList.contains("startup-ready"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);

  // A short turn first, so neither side measures the window's first turn.
  play(200);
  const warm = await driver.run(NEW_CHAT, shared);
  if (warm.startsWith("no ")) throw new Error(warm);
  await driver.run(`${SEND} return sent;`, "A short answer first.");
  await driver.run(READY);
  progress("warm-up turn done");

  // 1. The application: a new chat with Cursor, the answer watched in the run's window.
  play(CHUNKS);
  const chat = await driver.run(NEW_CHAT, shared);
  await driver.run(SETTLE);
  const length = PIECE.length * CHUNKS;
  await driver.run(measure(APPLICATION_SHOWN), length, TRACE);
  const sent = await driver.run(`${SEND}
    if (!sent) return "the composer did not offer to send";
    ${OPEN_RUN}
    if (!document.querySelector("[role=dialog]")) return "the running turn's window did not open";
    window.__benchThread = window.__benchConversations.getState?.().activeThreadId ?? null;
    return true;`, "Write the long answer.");
  if (sent !== true) throw new Error(`the turn did not start: ${sent}`);
  const application = await driver.run(STREAM_RESULTS);
  progress("application measured");
  await driver.run(READY);
  const mine = await driver.run(`return window.__bench.listeners.map(([, id]) => id);`);

  // 2. The floor: the page's own Cursor listeners taken away, the same stream through the same core.
  await driver.run(`
    [...document.querySelectorAll("[role=dialog] button")].find((button) => button.textContent === "Close")?.click();
    const lowest = Math.min(...args[0]);
    for (let id = 0; id < lowest; id++)
      for (const name of ["cursor-event", "cursor-events"]) await window.__TAVRIN_INTERNALS__.invoke("plugin:event|unlisten", { event: name, eventId: id });
    return true;`, mine);
  await driver.run(SETTLE);
  await driver.run(measure(FLOOR_SHOWN), length, TRACE);
  const started = await driver.run(`
    try {
      await window.__TAVRIN_INTERNALS__.invoke("cursor_turn_start", { options: {
        threadId: "bench-floor-thread", startRequestId: null, cwd: args[0], prompt: "Write the long answer.", model: "auto", effort: "medium",
        permission: "ask", systemPrompt: "", resumeSessionId: null, attachments: [], childAgentBridge: null } });
      return true;
    } catch (error) { return String(error); }`, chat);
  if (started !== true) throw new Error(`the floor's turn did not start: ${started}`);
  const floor = await driver.run(STREAM_RESULTS);
  progress("floor measured");

  const title = `Cursor stream: ${CHUNKS} chunks (${(length / 1000).toFixed(0)} KB) with thoughts and ${TOOLS} tool calls, flat out`;
  const floorName = "floor (plain element, appends per frame)";
  console.log(title);
  reportStream("application", application);
  reportStream(floorName, floor);
  if (TRACE) printStreamTrace([["application", application], ["floor", floor]]);
  streamVerdicts("Cursor stream", floorName, application, floor);
} finally {
  await driver?.close();
  await removeHome(home);
}
