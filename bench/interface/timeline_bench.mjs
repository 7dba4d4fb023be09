// The interface benchmark in the real window: a long Claude thread stored through the
// transcript commands, opened, revealed whole and scrolled, and the composer typed into,
// each beside its floor in the same web view (for opening, a plain list of the same rows' HTML
// and style sheet with every row in the page and no script; for scrolling, a plain list of 300
// of those rows, about as many as a user sees at once in a few views; a plain text area).
// Usage (under a display): node timeline_bench.mjs <application> <interface build> [messages]
import { mkdtempSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, ratio, ARM_KEYS, typeKeys } from "./measure.mjs";

const [app, interfaceBuild, countText] = process.argv.slice(2);
if (!app || !interfaceBuild) {
  console.error("usage: timeline_bench.mjs <application> <interface build> [messages]");
  process.exit(2);
}
const MESSAGES = Number(countText ?? 10000);
const OPENS = Number(process.env.BENCH_OPENS ?? 20);
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const home = mkdtempSync(join(tmpdir(), "tavrin-interface-bench-"));
const shared = sharedModule(interfaceBuild);


// The page-side helpers every measurement script starts with.
const PRELUDE = `
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  // After the frame that follows now has been produced: a rAF, then a task after it.
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(performance.now()); channel.port2.postMessage(null); }));
  const bench = (window.__bench ??= {});
`;

// A deterministic thread: exchanges of a user message, some commands and file changes, and a
// final answer; message lengths log-normal, with code blocks and tables among them.
const WRITE_THREADS = `
  const { chatModels, invoke } = await import(args[0]);
  const { threads } = chatModels();
  await threads.start();
  threads.selectChat();
  const cwd = threads.getState().chat.path;
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const normal = () => Math.sqrt(-2 * Math.log(random() || 1e-9)) * Math.cos(2 * Math.PI * random());
  const words = "the timeline keeps every row it shows near the viewport while older history waits above and code moves through review".split(" ");
  const prose = (length) => { let text = ""; while (text.length < length) text += words[Math.floor(random() * words.length)] + (random() < 0.08 ? ". " : " "); return text.trim(); };
  function body(index) {
    const length = Math.max(20, Math.min(12000, Math.round(Math.exp(Math.log(260) + 1.0 * normal()))));
    let text = prose(length);
    if (index % 5 === 0) text += "\\n\\n\`\`\`ts\\nexport function step" + index + "(value: number): number {\\n  return value * 2 + " + index + ";\\n}\\n\`\`\`";
    if (index % 7 === 0) text += "\\n\\n| file | lines |\\n|---|--:|\\n| src/app/main" + index + ".ts | " + index + " |\\n| src/ui/view.tsx | 12 |";
    return text;
  }
  async function write(id, name, messages) {
    const thread = { id, name, preview: "", cwd, updatedAt: Date.now(), modelProvider: "claude" };
    const value = { thread, messages: [], activities: [] };
    let order = 0;
    for (let i = 0; i < messages / 2; i += 1) {
      const turn = id + "-t" + i;
      value.messages.push({ id: id + "-u" + i, role: "user", text: body(i).slice(0, 400), turnId: turn, timelineOrder: ++order });
      const commands = Math.floor(random() * 5);
      for (let c = 0; c < commands; c += 1) value.activities.push({ id: id + "-c" + i + "-" + c, kind: "command", title: "npm test -- step " + c, detail: "ok", status: "completed", turnId: turn, turnStatus: "completed", timelineOrder: ++order });
      if (random() < 0.5) value.activities.push({ id: id + "-f" + i, kind: "file", title: "Edited src/app/main.ts", status: "completed", turnId: turn, turnStatus: "completed", timelineOrder: ++order });
      value.messages.push({ id: id + "-a" + i, role: "assistant", phase: "final", text: body(i + 1), turnId: turn, turnStatus: "completed", turnDurationMs: 1000 + Math.floor(random() * 90000), timelineOrder: ++order });
    }
    await invoke("local_transcript_snapshot_write", { provider: "claude", value });
    threads.rememberThread(thread);
    return value.messages.at(-1).id;
  }
  const big = await write("bench-big", "Bench long thread", args[1]);
  const small = await write("bench-small", "Bench short thread", 100);
  await threads.loadThreadList();
  return { big, small };
`;

const OPEN = `
  ${PRELUDE}
  const { chatModels } = await import(args[0]);
  const { threads } = chatModels();
  const [id, name, newest] = [args[1], args[2], args[3]];
  const row = [...document.querySelectorAll("button")].find((button) => button.textContent.includes(name) && button.closest("nav, aside"));
  const shown = new Promise((resolve) => {
    const seen = () => document.querySelector('[data-entry="' + newest + '"]');
    if (seen()) return resolve();
    const observer = new MutationObserver(() => { if (seen()) { observer.disconnect(); resolve(); } });
    observer.observe(document.body, { childList: true, subtree: true });
  });
  const start = performance.now();
  if (row) row.click(); else void threads.openThread(id);
  await shown;
  const end = await painted();
  await frame();
  return { ms: end - start, clicked: Boolean(row) };
`;

// Loads every older page and shows every entry.
const REVEAL_WHOLE = `
  ${PRELUDE}
  const { chatModels } = await import(args[0]);
  const { threads, conversations } = chatModels();
  const id = args[1];
  while (conversations.task(id)?.history.hasMore) {
    const error = await threads.loadOlderHistory(id);
    if (error) throw new Error(error);
  }
  await frame();
  for (let guard = 0; guard < 100000; guard += 1) {
    const more = [...document.querySelectorAll(".tl-more")].find((button) => /^Show \\d+ earlier messages$/.test(button.textContent));
    if (!more) break;
    more.click();
    await frame();
  }
  return { messages: conversations.task(id).messages.length, activities: conversations.task(id).activities.length };
`;

// Scrolls an element and records the time between frames and how far it went (a view that
// undid part of the scrolling would pass fewer rows); collects the rows it passed. It also
// counts the frames drawn with rows missing from the view (the padding that stands for rows
// not in the page showing in it), and how much of the view they left empty. The scroll
// position is set in a frame callback, so what is read just after it is what that frame draws.
// A list too short for the whole scroll starts again from its end when it reaches the top.
const SCROLL = `
  ${PRELUDE}
  const [selector, pattern, collecting] = [args[0], args[1], args[2]];
  const doc = document;
  const element = doc.querySelector(selector);
  const rows = (bench.rows ??= new Map());
  const collect = () => { for (const row of doc.querySelectorAll(".tl-row[data-entry]")) if (!rows.has(row.dataset.entry)) rows.set(row.dataset.entry, row.outerHTML); };
  const times = [];
  const blank = { frames: 0, px: 0, largest: 0, over: 0, view: element.clientHeight };
  // Read as the frame is about to be drawn, after the scroll: the page is laid out for it then.
  const missing = () => {
    const box = element.querySelector(".tl-rows");
    if (!box?.firstElementChild) return 0;
    const view = element.getBoundingClientRect();
    const style = getComputedStyle(box);
    const above = parseFloat(style.paddingTop) > 0 ? box.firstElementChild.getBoundingClientRect().top - view.top : 0;
    const below = parseFloat(style.paddingBottom) > 0 ? view.bottom - box.lastElementChild.getBoundingClientRect().bottom : 0;
    return Math.max(0, Math.min(view.height, above)) + Math.max(0, Math.min(view.height, below));
  };
  element.scrollTop = element.scrollHeight;
  await frame(); await frame();
  const from = element.scrollTop;
  let last = await frame();
  let wrapped = 0;
  const step = async (by) => {
    if (element.scrollTop + by < 0) {
      const end = element.scrollHeight - element.clientHeight;
      wrapped += end - element.scrollTop;
      element.scrollTop = end;
    }
    element.scrollTop += by;
    const empty = missing();
    if (empty > 0) {
      blank.frames += 1;
      blank.px += empty;
      blank.largest = Math.max(blank.largest, empty);
      if (empty > blank.view / 10) blank.over += 1;
    }
    const now = await frame();
    times.push(now - last);
    last = now;
    if (collecting) collect();
  };
  if (pattern === "steady") {
    for (let i = 0; i < 240; i += 1) await step(-24);
  } else {
    for (let flick = 0; flick < 12; flick += 1) {
      for (let i = 0; i < 10; i += 1) await step(-600);
      for (let i = 0; i < 10; i += 1) await step(0);
    }
  }
  return { times, travelled: Math.round(from - element.scrollTop + wrapped), blank };
`;

// The plain list: the same rows' HTML under the same style sheet and theme, every row in the
// page and no script of its own, in place of the application's view and in a box of the same
// size; the time from putting it in the page to its first painted frame. Its rows are those
// seen while scrolling, in the order first seen, repeated when more are asked for.
const FLOOR = `
  ${PRELUDE}
  const count = args[0];
  const rows = [...(bench.rows ?? new Map()).values()];
  const shell = document.querySelector(".app-shell:not(#bench-floor)");
  const view = shell.querySelector(".tl-scroll").getBoundingClientRect();
  const list = [];
  for (let i = 0; i < count; i += 1) list.push(rows[i % rows.length]);
  const html = "<div class='tl-root'><div class='tl-scroll'><div class='tl-rows'>" + list.join("") + "</div></div></div>";
  document.querySelector("#bench-floor")?.remove();
  const floor = document.createElement("main");
  for (const attribute of shell.attributes) floor.setAttribute(attribute.name, attribute.value);
  floor.id = "bench-floor";
  floor.setAttribute("style", (shell.getAttribute("style") ?? "") + ";position:fixed;display:block;z-index:1000;background:var(--bg)");
  Object.assign(floor.style, { left: view.left + "px", top: view.top + "px", width: view.width + "px", height: view.height + "px" });
  // The shell is hidden from the round before: the list itself must be seen, or nothing is painted.
  floor.style.visibility = "visible";
  shell.style.visibility = "hidden";
  await frame();
  const start = performance.now();
  floor.innerHTML = html;
  document.body.appendChild(floor);
  const end = await painted();
  return { ms: end - start, rows: list.length, distinct: rows.length, bytes: html.length };
`;

const REMOVE_FLOOR = `document.querySelector("#bench-floor")?.remove(); document.querySelector(".app-shell").style.visibility = ""; return true;`;

const PLAIN_TEXTAREA = `
  document.querySelector("#bench-plain")?.remove();
  const area = document.createElement("textarea");
  area.id = "bench-plain";
  Object.assign(area.style, { position: "fixed", left: "40%", bottom: "16px", width: "40%", height: "68px", zIndex: 1000 });
  document.body.appendChild(area);
  return true;
`;

const STREAM = `
  const { chatModels } = await import(args[0]);
  const { conversations } = chatModels();
  const [id, on] = [args[1], args[2]];
  const bench = (window.__bench ??= {});
  clearInterval(bench.stream);
  if (!on) { conversations.completeTurn(id, "bench-turn", "completed"); conversations.setTaskStatus(id, "idle"); return true; }
  conversations.setTaskStatus(id, "running");
  conversations.setActiveTurn(id, "bench-turn");
  conversations.startAssistantMessage(id, { id: "bench-stream", text: "", streaming: true, turnId: "bench-turn", phase: "final" });
  let n = 0;
  bench.stream = setInterval(() => conversations.queueAssistantDelta(id, "bench-stream", "word" + (n++ % 10) + " ", "bench-turn"), 20);
  // The longest time between frames in the first second of the run: the page's first running
  // state draws what it has not drawn before (the spinning mark), which keys typed into it
  // would otherwise all wait for.
  let longest = 0;
  let last = performance.now();
  const until = last + 1000;
  while (last < until) {
    const now = await new Promise((resolve) => requestAnimationFrame(resolve));
    longest = Math.max(longest, now - last);
    last = now;
  }
  return longest;
`;

/** The rows of the plain list the scroll rounds are measured against. */
const SCROLL_FLOOR_ROWS = 300;

function frameLine(name, { times, travelled, blank }) {
  const long = times.filter((t) => t > 16.7).length;
  const share = (px) => `${Math.round((100 * px) / blank.view)}% of the ${blank.view} px view`;
  const empty = blank.frames > 0
    ? `${blank.frames} frames with blank area (${blank.over} over 10% of the view), largest ${Math.round(blank.largest)} px (${share(blank.largest)}), ${Math.round(blank.px / blank.frames)} px on average`
    : "no frame with blank area";
  return `${name}: ${times.length} frames, p50 ${ms(quantile(times, 0.5))}, p95 ${ms(quantile(times, 0.95))}, p99 ${ms(quantile(times, 0.99))}, ${long} over 16.7 ms; ${travelled} px scrolled; ${empty}`;
}

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8" }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  await driver.run(`for (let i = 0; i < 300 && !document.documentElement.classList.contains("startup-ready"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);
  const written = Date.now();
  const newest = await driver.run(WRITE_THREADS, shared, MESSAGES);
  console.log(`interface benchmark: ${MESSAGES} messages and 100 messages stored through the transcript commands in ${Date.now() - written} ms`);

  // 1. Open to first paint: the click on the thread's row to the painted frame showing its newest entry.
  // The page's first open of any thread also compiles and first runs the code every open uses:
  // it is taken, and shown on its own, before the timed rounds, so that it does not count
  // against whichever thread happens to be opened first.
  const opens = { big: [], small: [] };
  const cold = {};
  let clicked = true;
  for (let round = -1; round < OPENS; round += 1) {
    for (const [key, id, name] of [["big", "bench-big", "Bench long thread"], ["small", "bench-small", "Bench short thread"]]) {
      const result = await driver.run(OPEN, shared, id, name, newest[key]);
      if (round < 0) cold[key] = result.ms;
      else opens[key].push(result.ms);
      clicked &&= result.clicked;
    }
  }
  progress("opens measured");
  // Leave the long thread open, revealed whole.
  await driver.run(OPEN, shared, "bench-big", "Bench long thread", newest.big);
  const revealed = await driver.run(REVEAL_WHOLE, shared, "bench-big");
  const rendered = await driver.run(`return document.querySelectorAll(".tl-row").length;`);

  progress("thread revealed whole");
  // 2. Scrolling the revealed thread, then the plain list of the rows it showed.
  const steady = await driver.run(SCROLL, ".app-shell:not(#bench-floor) .tl-scroll", "steady", true);
  const flicks = await driver.run(SCROLL, ".app-shell:not(#bench-floor) .tl-scroll", "flick", true);
  const entries = await driver.run(`return document.querySelector(".tl-scroll") ? (window.__bench.rows?.size ?? 0) : 0;`);
  progress("timeline scrolled");
  progress(frameLine("steady scroll, timeline", steady));
  progress(frameLine("flicks, timeline", flicks));
  const scrollFloor = await driver.run(FLOOR, SCROLL_FLOOR_ROWS);
  const floorSteady = await driver.run(SCROLL, "#bench-floor .tl-scroll", "steady", false);
  const floorFlicks = await driver.run(SCROLL, "#bench-floor .tl-scroll", "flick", false);
  progress("plain list scrolled");
  progress(frameLine("steady scroll, plain list", floorSteady));
  progress(frameLine("flicks, plain list", floorFlicks));
  const floorOpens = [];
  let floor = null;
  for (let round = 0; round < 3; round += 1) {
    floor = await driver.run(FLOOR, MESSAGES + 5000);
    floorOpens.push(floor.ms);
  }
  progress("plain list shown");
  await driver.run(REMOVE_FLOOR);
  // The plain list's 15,000 rows are garbage now: let the page collect them before keys are timed.
  await new Promise((resolve) => setTimeout(resolve, 3000));

  // 3. Keystroke to paint in the composer and in a plain text area, idle and while streaming.
  await driver.run(PLAIN_TEXTAREA);
  const keys = {};
  let settling = NaN;
  for (const streaming of [false, true]) {
    const started = await driver.run(STREAM, shared, "bench-big", streaming);
    if (streaming) settling = started;
    for (const [name, selector] of [["composer", ".composer-input"], ["textarea", "#bench-plain"]]) {
      const armed = await driver.run(ARM_KEYS, selector);
      if (!armed) throw new Error(`could not focus ${selector}`);
      keys[`${name}-${streaming ? "streaming" : "idle"}`] = await typeKeys(driver, 40);
    }
  }
  await driver.run(STREAM, shared, "bench-big", false);

  const p = (values, q) => quantile(values, q);
  console.log(`thread: ${revealed.messages} messages and ${revealed.activities} activities revealed whole; ${rendered} rows in the page at the end; rows seen while scrolling ${entries}${clicked ? "" : " (rows opened through the threads model: no sidebar row found)"}`);
  console.log(`open to first paint, ${MESSAGES} messages: p50 ${ms(p(opens.big, 0.5))}, p95 ${ms(p(opens.big, 0.95))} (${OPENS} opens)`);
  console.log(`open to first paint, 100 messages: p50 ${ms(p(opens.small, 0.5))}, p95 ${ms(p(opens.small, 0.95))}; long/short p95 ${ratio(p(opens.big, 0.95), p(opens.small, 0.95))} (goal ≤ 1.2×)`);
  console.log(`first opens after the page started, not timed above: ${MESSAGES} messages ${ms(cold.big)}, then 100 messages ${ms(cold.small)}`);
  console.log(`plain list of ${floor.rows} rows (${floor.distinct} distinct rendered rows, ${(floor.bytes / 1e6).toFixed(1)} MB): first paint p50 ${ms(p(floorOpens, 0.5))}; long thread p95 / plain list p50 ${ratio(p(opens.big, 0.95), p(floorOpens, 0.5))} (goal < 0.10×)`);
  console.log(`scroll floor: a plain list of ${scrollFloor.rows} of the rows seen, every row in the page (${(scrollFloor.bytes / 1e6).toFixed(2)} MB), in a box the size of the timeline's view; scrolled 24 px a frame (steady) and in flicks of ten frames of 600 px`);
  console.log(frameLine("steady scroll, timeline", steady));
  console.log(frameLine("steady scroll, plain list", floorSteady));
  console.log(frameLine("flicks, timeline", flicks));
  console.log(frameLine("flicks, plain list", floorFlicks));
  console.log(`scroll p95 timeline / plain list: steady ${ratio(p(steady.times, 0.95), p(floorSteady.times, 0.95))}, flicks ${ratio(p(flicks.times, 0.95), p(floorFlicks.times, 0.95))} (goal ≤ 1.25×)`);
  console.log(`timeline frames over 10% blank: steady ${steady.blank.over}, flicks ${flicks.blank.over} (goal 0)`);
  console.log(`machine load while measuring: ${loadavg()[0].toFixed(1)} runnable on ${availableParallelism()} cores (frame times of a loaded machine say little beside their floor)`);
  for (const mode of ["idle", "streaming"]) {
    const composer = keys[`composer-${mode}`];
    const plain = keys[`textarea-${mode}`];
    console.log(`keystroke to paint, ${mode}: composer p50 ${ms(p(composer, 0.5))}, p95 ${ms(p(composer, 0.95))} (${composer.length} keys); plain text area p50 ${ms(p(plain, 0.5))}, p95 ${ms(p(plain, 0.95))}`);
  }
  console.log(`keys while streaming timed after the run's first second, whose longest frame took ${ms(settling)}`);
  console.log(`keystroke p95 composer / plain text area idle: ${ratio(p(keys["composer-idle"], 0.95), p(keys["textarea-idle"], 0.95))} (goal ≤ 1.2×); streaming composer / idle text area: ${ratio(p(keys["composer-streaming"], 0.95), p(keys["textarea-idle"], 0.95))} (goal ≤ 1.5×)`);
} finally {
  await driver?.close();
  await removeHome(home);
}
