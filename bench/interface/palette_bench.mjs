// The command palette in the real window with 24 projects, 2,000 threads and 50 workflows:
// Ctrl+K to the first results painted, and a keystroke in its field to the results painted,
// each beside a plain list in the same page that filters the same entries by the same rule and
// draws the same first page of them as bare list items. Frames longer than 50 ms during the runs are counted.
// Usage: node palette_bench.mjs <application> <interface build> [rounds]
import { mkdtempSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule } from "../../tests/e2e/harness.mjs";
import { waitReady } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, ratio } from "./measure.mjs";

const [app, interfaceBuild, roundsText] = process.argv.slice(2);
if (!app || !interfaceBuild) {
  console.error("usage: palette_bench.mjs <application> <interface build> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsText ?? 30);
const home = mkdtempSync(join(tmpdir(), "tavrin-palette-bench-"));
const shared = sharedModule(interfaceBuild);
const QUERIES = ["service 1", "thread 12", "git pr", "run workflow"];

const PRELUDE = `
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(performance.now()); channel.port2.postMessage(null); }));
  const bench = (window.__bench ??= { gaps: [] });
  const appeared = (selector) => new Promise((resolve) => { if (document.querySelector(selector)) return resolve(); const observer = new MutationObserver(() => { if (document.querySelector(selector)) { observer.disconnect(); resolve(); } }); observer.observe(document.body, { childList: true, subtree: true, attributes: true }); });
  const setValue = (input, value) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value); input.dispatchEvent(new Event("input", { bubbles: true })); };
`;

const SEED = `
  const { chatModels, invoke, setPaletteWorkflows } = await import(args[0]);
  const { threads } = chatModels();
  const projects = Array.from({ length: 24 }, (_, index) => ({ id: "0b6f3c2e-1d4a-4e5b-9c7d-" + String(index + 1).padStart(12, "0"), name: "service-" + String(index + 1).padStart(2, "0"), path: "/srv/bench/service-" + String(index + 1).padStart(2, "0") }));
  // 2,000 saved conversations in the first project, listed when it is selected.
  const now = Math.floor(Date.now() / 1000);
  for (let start = 0; start < 2000; start += 100) {
    await Promise.all(Array.from({ length: 100 }, (_, offset) => {
      const index = start + offset;
      const thread = { id: "5a1e2f3b-4c5d-4e6f-8a7b-" + String(index + 1).padStart(12, "0"), name: "Thread " + (index + 1) + " about the billing service", preview: "Group the invoices of customer " + index, cwd: projects[0].path, updatedAt: now - index, modelProvider: "claude" };
      return invoke("local_transcript_snapshot_write", { provider: "claude", value: { thread, messages: [], activities: [] } });
    }));
  }
  threads.replaceProjects(projects);
  threads.selectProject(projects[0].id);
  for (let i = 0; i < 600 && threads.getState().list.threads.length < 2000; i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
  const workflows = Array.from({ length: 50 }, (_, index) => ({ id: "w" + index, name: "Release step " + index, enabled: true, projectName: index % 2 ? projects[index % 24].name : null, anyProject: index % 4 === 0, steps: 1 + (index % 5) }));
  setPaletteWorkflows({ list: () => workflows, run: () => undefined });
  // The frames of the whole run, for the longest one.
  let last = performance.now();
  const loop = (time) => { bench.gaps.push(time - last); last = time; if (!bench.stop) requestAnimationFrame(loop); };
  requestAnimationFrame(loop);
  return threads.getState().list.threads.length;`;

/** Ctrl+K to the first results painted, then each keystroke of the queries; Escape closes it. */
const APPLICATION = `
  const open = [];
  const keys = [];
  for (let round = 0; round < args[0]; round += 1) {
    document.body.focus();
    const started = performance.now();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, bubbles: true, cancelable: true }));
    // Once opened, the palette stays in the page, hidden between openings.
    await appeared(".palette-backdrop:not([hidden]) .palette-item");
    open.push((await painted()) - started);
    const field = document.querySelector(".palette-field");
    const query = args[1][round % args[1].length];
    for (let length = 1; length <= query.length; length += 1) {
      // The page renders an input's change before the next frame, as the plain list does.
      const typed = performance.now();
      setValue(field, query.slice(0, length));
      keys.push((await painted()) - typed);
    }
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  return { open, keys };`;

/** The same entries filtered by the same rule into a bare list, in the same page. */
const FLOOR = `
  const { chatModels, matchEntries, paletteEntries } = await import(args[2]);
  const { threads } = chatModels();
  const state = threads.getState();
  const workflows = Array.from({ length: 50 }, (_, index) => ({ id: "w" + index, name: "Release step " + index, enabled: true, projectName: null, anyProject: true, steps: 1 }));
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;inset:10% 25%;overflow:auto;background:#222;color:#eee;z-index:99";
  const input = document.createElement("input");
  const list = document.createElement("ul");
  host.append(input, list);
  let entries = [];
  // The first 60 results, as the palette draws its first page.
  const draw = () => list.replaceChildren(...matchEntries(entries, input.value).slice(0, 60).map((entry) => { const item = document.createElement("li"); item.textContent = entry.label + " " + entry.detail; return item; }));
  input.addEventListener("input", draw);
  const open = [];
  const keys = [];
  for (let round = 0; round < args[0]; round += 1) {
    const started = performance.now();
    const seen = new Map();
    for (const record of [...state.list.threads, ...state.known.values()]) if (!seen.has(record.id)) seen.set(record.id, record);
    entries = paletteEntries({ projectOpen: true, gitRoutes: true, workflows, projects: state.projects, threads: [...seen.values()] });
    input.value = "";
    document.body.append(host);
    draw();
    open.push((await painted()) - started);
    const query = args[1][round % args[1].length];
    for (let length = 1; length <= query.length; length += 1) {
      const typed = performance.now();
      setValue(input, query.slice(0, length));
      keys.push((await painted()) - typed);
    }
    host.remove();
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  return { open, keys };`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8" }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  await driver.request("POST", driver.sessionPath("/window/rect"), { width: 1380, height: 900 });
  if ((await driver.run(waitReady)) !== true) throw new Error("the window did not start");
  const threads = await driver.run(PRELUDE + SEED, shared);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  // One warm-up round each loads the palette's chunk and warms the code.
  await driver.run(PRELUDE + APPLICATION, 1, QUERIES);
  await driver.run(PRELUDE + FLOOR, 1, QUERIES, shared);
  const application = { open: [], keys: [] };
  const floor = { open: [], keys: [] };
  // Interleaved, so both see the same machine.
  for (let block = 0; block < 3; block += 1) {
    const a = await driver.run(PRELUDE + APPLICATION, Math.ceil(ROUNDS / 3), QUERIES);
    const f = await driver.run(PRELUDE + FLOOR, Math.ceil(ROUNDS / 3), QUERIES, shared);
    application.open.push(...a.open);
    application.keys.push(...a.keys);
    floor.open.push(...f.open);
    floor.keys.push(...f.keys);
  }
  const gaps = await driver.run(`window.__bench.stop = true; return window.__bench.gaps;`);
  console.log(`palette: ${threads} threads, 24 projects, 50 workflows; ${application.open.length} opens and ${application.keys.length} keystrokes each; load ${loadavg().map((value) => value.toFixed(2)).join(" ")}`);
  for (const [what, mine, plain] of [["Ctrl+K to first results painted", application.open, floor.open], ["keystroke to results painted", application.keys, floor.keys]]) {
    const p95 = quantile(mine, 0.95);
    const floorP95 = quantile(plain, 0.95);
    console.log(`${what}: p50 ${ms(quantile(mine, 0.5))}, p95 ${ms(p95)}; floor (plain list) p95 ${ms(floorP95)}; goal 1.2×; ratio ${ratio(p95, floorP95)}${p95 <= floorP95 * 1.2 ? "" : " (missed)"}`);
  }
  const longest = Math.max(...gaps.slice(5));
  console.log(`frames over 50 ms during the runs: ${gaps.filter((gap) => gap > 50).length} of ${gaps.length}; longest ${ms(longest)}; goal none`);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}
