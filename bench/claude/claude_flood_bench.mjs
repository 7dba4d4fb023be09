// The Claude flood benchmark in the real window: the fake Claude Zedi writes numbered text
// deltas without end, as fast as it can, into a new chat, through the core's reader and
// batcher and the page. Measured for 10 s of flood beside the same window idle with the chat
// open: the peak resident memory of the application and of its web process, the page's frame
// times (p95), and the flood's throughput (lines the page received per second) beside the
// Claude turn reader alone on the same numbered words into the event hub, with no page (given
// as the floor, from claude_reader_bench).
// The flood is measured twice, each in a window of its own: with the run's activity dialog open
// on the streaming answer, and with it closed (the thread's timeline in view, the answer folded
// into the run's pill); the figures are printed side by side. BENCH_FLOOD_DIALOG=open or =closed
// runs one of them alone.
// Usage (under a display): node claude_flood_bench.mjs <application> <fake_claude> <fake_runtime> [floor lines/s]
import { mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sleep, waitFor } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { skipTour } from "../../tests/e2e/window.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "../../tests/e2e/claude_fake.mjs";

const [app, fakeClaude, fakeRuntime, floorText] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime) {
  console.error("usage: claude_flood_bench.mjs <application> <fake_claude> <fake_runtime> [floor lines/s]");
  process.exit(2);
}
const FLOOD_MS = Number(process.env.BENCH_FLOOD_MS ?? 10000);
const MODES = { open: "dialog open", closed: "dialog closed" };
const chosen = process.env.BENCH_FLOOD_DIALOG ?? "both";
const modes = chosen === "both" ? Object.keys(MODES) : [chosen];
if (!modes.every((mode) => mode in MODES)) {
  console.error(`BENCH_FLOOD_DIALOG is open, closed or both, not ${JSON.stringify(chosen)}`);
  process.exit(2);
}
const IDLE_MS = 5000;
const PARAGRAPH = 40;
const event = (inner) => ({ print: { type: "stream_event", event: inner } });

/** Resident memory in KiB of a process, and of its web process (the largest WebKitWebProcess child). */
function resident(pid) {
  const rss = (id) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${id}/status`, "utf8"))?.[1] ?? 0);
  let web = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === pid && stat.includes("(WebKitWebProces")) web = Math.max(web, rss(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return { core: rss(pid), web };
}

/** Samples memory every 100 ms for `ms`; answers the peaks. */
async function peaks(pid, ms) {
  const peak = { core: 0, web: 0 };
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const now = resident(pid);
    peak.core = Math.max(peak.core, now.core);
    peak.web = Math.max(peak.web, now.web);
    await sleep(100);
  }
  return peak;
}

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

// The page's frame loop: every frame's time since the one before, and the highest word number received.
const FRAMES = `
  const bench = (window.__flood ??= { frames: [], last: performance.now(), running: false });
  bench.frames = [];
  if (!bench.running) {
    bench.running = true;
    const loop = (now) => { bench.frames.push(now - bench.last); bench.last = now; requestAnimationFrame(loop); };
    requestAnimationFrame((now) => { bench.last = now; requestAnimationFrame(loop); });
  }
  return true;`;
const TAKE_FRAMES = `const frames = window.__flood.frames; window.__flood.frames = []; return frames;`;
const LAST_WORD = `
  const answer = document.querySelector("[role=dialog]");
  const words = answer ? [...answer.textContent.matchAll(/w(\\d+)/g)] : [];
  return words.length ? Number(words.at(-1)[1]) : -1;`;

async function click(driver, css, text = "") {
  // The element is marked, then found: a re-render in between drops the mark, and the pair is tried again.
  const element = await waitFor(async () => {
    const marked = await driver.run(`
      document.querySelector("[data-bench-target]")?.removeAttribute("data-bench-target");
      const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0);
      element?.setAttribute("data-bench-target", "1");
      return Boolean(element);`, css, text);
    if (!marked) return undefined;
    return Object.values(await driver.findElement("[data-bench-target]").catch(() => ({})))[0];
  }, 60000, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {}).catch(async (error) => {
    if (error.webdriver?.error !== "element click intercepted") throw error;
    // Something laid over the window took the pointer (named here): the element is clicked in the page.
    const over = await driver.run(`const box = document.querySelector("[data-bench-target]").getBoundingClientRect();
      const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      document.querySelector("[data-bench-target]").click();
      return top ? top.outerHTML.slice(0, 200) : "nothing";`);
    console.error(`(a click went to the page: ${over})`);
  });
}

/**
 * One flood in a window of its own, in a fresh profile: the idle window, then FLOOD_MS of flood
 * with the run's dialog open (`open`) or closed (`closed`). Answers its figures.
 */
async function measure(mode) {
  const home = mkdtempSync(join(tmpdir(), "tavrin-claude-flood-bench-"));
  const fake = installFakeClaude("tavrin-claude-flood-bench", fakeClaude, fakeRuntime);
  fake.play([
    { await: "initialize" },
    initAnswer,
    { await: "user" },
    { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
    event({ type: "message_start", message: { id: "msg-flood" } }),
    { numbered: { paragraph: PARAGRAPH } },
    catalogueAnswer,
  ]);
  let driver;
  try {
    driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...fake.environment }));
    await driver.open(app);
    await driver.setTimeouts(60000);
    await waitFor(async () => (await driver.run(`return document.documentElement.classList.contains("startup-ready") || undefined;`)), 30000, "start-up");
    // A fresh profile opens the first-run tour over the window, a moment after start-up: it is skipped.
    await driver.run(`for (let i = 0; i < 40 && !document.querySelector(".onboarding"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);
    if ((await driver.run(skipTour)) !== true) throw new Error("the first-run tour did not close");
    await driver.run(`for (let i = 0; i < 100 && document.querySelector(".onboarding"); i++) { document.querySelector(".onboarding [data-tour-skip]")?.click(); await new Promise((r) => setTimeout(r, 50)); } return true;`);
    await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
    await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) || undefined), 20000, "signed in");
    await click(driver, ".welcome-action", "Normal chat");
    await waitFor(async () => (await driver.run(`return Boolean(document.querySelector("select[aria-label='Thread provider']")) || undefined;`)), 20000, "the composer");
    await driver.run(`
      const select = document.querySelector("select[aria-label='Thread provider']");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    const pid = driver.appPid;

    // Idle: the chat open, nothing streaming.
    await sleep(2000);
    await driver.run(FRAMES);
    const idle = await peaks(pid, IDLE_MS);
    const idleFrames = await driver.run(TAKE_FRAMES);

    // The flood, from the first word on screen for FLOOD_MS.
    const textarea = Object.values(await driver.findElement("textarea[aria-label=Message]"))[0];
    await driver.request("POST", driver.sessionPath(`/element/${textarea}/value`), { text: "Write forever\uE007" });
    // The run starts (a refusal is shown with its reason), and its dialog shows the answer as it streams.
    let seen = null;
    await waitFor(async () => ((seen = await driver.run(`return [document.querySelector(".view-status")?.textContent ?? null, document.querySelector(".view-line-error")?.textContent ?? null];`))[0] === "Working" || undefined),
      60000, () => `the run working (status ${JSON.stringify(seen)})`);
    await click(driver, ".tl-pill", "Working");
    await waitFor(async () => ((await driver.run(LAST_WORD)) >= 0 || undefined), 30000, "the first words");
    const firstWord = await driver.run(LAST_WORD);
    if (mode === "closed") {
      // The timeline is in view for the flood: the dialog, opened to see the first words, closes.
      await click(driver, "[role=dialog] button", "Close");
      await waitFor(async () => ((await driver.run(`return !document.querySelector("[role=dialog]");`)) || undefined), 10000, "the dialog closed");
    }
    await driver.run(TAKE_FRAMES);
    const began = Date.now();
    const flood = await peaks(pid, FLOOD_MS);
    const floodFrames = await driver.run(TAKE_FRAMES);
    let lastWord = mode === "open" ? await driver.run(LAST_WORD) : -1;
    const seconds = (Date.now() - began) / 1000;
    if (mode === "open") await click(driver, "[role=dialog] button", "Close");
    await click(driver, ".composer-button", "Stop");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".view-status")?.textContent;`)) === "Stopped" || undefined), 60000, "Stopped");
    if (mode === "closed") {
      // Nothing showed the words meanwhile: the stopped answer's last word is read in its dialog.
      // (It counts the words that came between the end of the measure and the stop too.)
      await click(driver, ".tl-pill", "");
      let previous = -2;
      await waitFor(async () => {
        const now = await driver.run(LAST_WORD);
        const settled = now >= 0 && now === previous;
        previous = now;
        if (!settled) await sleep(500);
        return settled || undefined;
      }, 120000, "the stopped answer in its dialog");
      lastWord = previous;
    }
    return { idle, flood, idleFrames, floodFrames, seconds, words: lastWord - firstWord, lastWord };
  } finally {
    if (driver) await driver.close().catch(() => undefined);
    await removeHome(home);
    await removeHome(fake.tools);
  }
}

const results = {};
for (const mode of modes) results[mode] = await measure(mode);

const floor = Number(floorText);
const ratio = (value, base) => `${(value / base).toFixed(2)}×`;
const cell = (text) => String(text).padStart(24);
const row = (what, goal, figure) => console.log(`${what.padEnd(40)} ${goal.padEnd(7)}${modes.map((mode) => cell(figure(results[mode]))).join("")}`);
console.log(`flood of numbered text deltas for ${(FLOOD_MS / 1000).toFixed(0)} s (a blank line every ${PARAGRAPH} words); floor = the same window idle, before the run; each column its own window`);
console.log(`${"".padEnd(40)} ${"goal".padEnd(7)}${modes.map((mode) => cell(MODES[mode])).join("")}`);
const mib = (kib) => (kib / 1024).toFixed(1);
row("application peak resident memory (MiB)", "< 2×", (r) => `${mib(r.flood.core)} / ${mib(r.idle.core)} = ${ratio(r.flood.core, r.idle.core)}`);
row("web process peak resident memory (MiB)", "< 2×", (r) => `${mib(r.flood.web)} / ${mib(r.idle.web)} = ${ratio(r.flood.web, r.idle.web)}`);
row("page frame time p95 (ms)", "≤ 1.5×", (r) => {
  const flood = quantile(r.floodFrames, 0.95);
  const idle = quantile(r.idleFrames, 0.95);
  return `${flood.toFixed(1)} / ${idle.toFixed(1)} = ${ratio(flood, idle)}`;
});
row("page frame time p50 / max (ms)", "", (r) => `${quantile(r.floodFrames, 0.5).toFixed(1)} / ${Math.max(...r.floodFrames).toFixed(1)}`);
row("frames during the flood / idle", "", (r) => `${r.floodFrames.length} / ${r.idleFrames.length}`);
row("throughput to the page (k lines/s)", "—", (r) => {
  const lines = r.words / r.seconds / 1000;
  return Number.isFinite(floor) && floor > 0 ? `${lines.toFixed(1)} / ${(floor / 1000).toFixed(1)} = ${ratio(lines * 1000, floor)}` : `${lines.toFixed(1)} (no floor)`;
});
console.log("(throughput: dialog open, the words the dialog showed; dialog closed, the words the page held at the stop, read after it;");
console.log(` the floor, the turn reader alone into the event hub; ${modes.map((mode) => `${MODES[mode]}: ${results[mode].lastWord + 1} words`).join(", ")})`);
