// The Codex runtime benchmark in the real window, run by the real codex app server against the
// loopback LM Studio stand-in. Three measures, each beside its floor in the same page and run:
//   - refresh: a message sent (Enter in the composer) on a loaded thread whose capabilities
//     changed, to the frame that paints the first delta of its answer; the floor is a bare
//     script making the same calls (`reserve_runtime_restart`, `restart_runtime_reserved`,
//     `release_runtime_restart`, `thread/resume`, `turn/start`, with the page's own parameters)
//     and painting the first delta into a plain element;
//   - reconnect: the app server killed by its pid, to the frame that paints "Ready", less the
//     fixed 1,500 ms the page waits before it probes; the floor is a bare `model/list` after
//     the same kill;
//   - stop: Stop clicked during a slow answer, to the frame that paints "Stopped"; the floor is
//     a bare `turn/interrupt` round trip on another slow answer, then "Stopped" painted into a
//     plain element, timed to its frame as the page's status is.
// Printed: one line per measure with its floor, its goal and the ratio of the medians.
// Usage (under a display): node codex_runtime_bench.mjs <application> <interface build> <codex> <LM Studio stand-in> [rounds]
import { spawn } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, removeHome, sharedModule, sleep, waitFor } from "../../tests/e2e/harness.mjs";
import { click, find, typeInto, waitReady, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";

const [app, interfaceBuild, codex, standIn, roundsText] = process.argv.slice(2);
if (!app || !interfaceBuild || !codex || !standIn) {
  console.error("usage: codex_runtime_bench.mjs <application> <interface build> <codex> <LM Studio stand-in> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsText ?? 5);
const RECONNECT_WATCH_MS = 1500;
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const home = mkdtempSync(join(tmpdir(), "tavrin-codex-runtime-bench-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-codex-runtime-bench-tmp-"));
const project = join(home, "projects", "meadow");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}
const ms = (value) => `${value.toFixed(1)} ms`;

// The real codex behind a wrapper that keeps a copy of what its app server reads: the floor
// sends the parameters the page sent.
const serverInput = join(home, "app-server-input.jsonl");
const wrapper = join(home, "bin", "codex");
mkdirSync(join(home, "bin"));
writeFileSync(wrapper, [
  "#!/bin/bash",
  `if [ "$1" = app-server ]; then exec ${JSON.stringify(codex)} "$@" < <(tee -a ${JSON.stringify(serverInput)}); fi`,
  `exec ${JSON.stringify(codex)} "$@"`,
].join("\n") + "\n");
chmodSync(wrapper, 0o755);
/** The parameters of the last request of this method the app servers read. */
const lastParams = (method) => (existsSync(serverInput) ? readFileSync(serverInput, "utf8").split("\n") : []).flatMap((line) => {
  try {
    const message = JSON.parse(line);
    return message.method === method ? [message.params] : [];
  } catch {
    return [];
  }
}).at(-1);

const server = spawn(process.execPath, [standIn, join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

/** The live codex app servers of this run's application. */
function codexServers() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const command = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0");
      const environ = "\0" + readFileSync(`/proc/${entry}/environ`, "latin1");
      const state = readFileSync(`/proc/${entry}/stat`, "latin1").split(") ").at(-1)?.[0];
      if (state !== "Z" && command.includes("app-server") && environ.includes(`\0HOME=${home}\0`)) found.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: wrapper, TMPDIR: appTemp, SHELL: "/bin/bash",
});
delete environment.OPENROUTER_API_KEY;

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
async function waitStatus(driver, text, ms = 60000) {
  let seen = null;
  let error = null;
  return waitFor(async () => ((seen = await status(driver)) === text ? true : undefined), ms, () => `status "${text}" (last seen "${seen}", error "${error}")`)
    .catch(async (failure) => {
      error = await driver.run(`return document.querySelector(".view-line-error")?.textContent ?? document.body.innerText.slice(-400);`).catch(() => null);
      throw new Error(`${failure.message} (the window showed ${JSON.stringify(error)})`);
    });
}
const clearMessage = (driver) => driver.run(`
  const box = document.querySelector("textarea[aria-label=Message]");
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
  box.dispatchEvent(new Event("input", { bubbles: true }));
  return true;`);
/** The page's clock, on the same scale as Date.now(). */
const PAGE_NOW = "performance.timeOrigin + performance.now()";

/**
 * Arms the page to time the next sent message: from the Enter key's press to the frame that
 * paints a "Reply <n>" numbered above every one shown so far.
 */
const armFirstDelta = (driver) => driver.run(`
  const highest = () => Math.max(0, ...[...document.body.textContent.matchAll(/Reply (\\d+)/g)].map((match) => Number(match[1])));
  const before = highest();
  window.__benchResult = null;
  const box = document.querySelector("textarea[aria-label=Message]");
  box.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    const start = performance.now();
    const poll = () => {
      if (highest() > before) requestAnimationFrame(() => (window.__benchResult = performance.now() - start));
      else requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);
  }, { capture: true, once: true });
  return before;`);

/** The floor of the refresh: the same five calls in a bare script, the first delta painted into a plain element. */
const floorRefresh = (driver, text) => driver.run(`
  const shared = await import(args[0]);
  const params = args[2];
  const plain = document.createElement("div");
  plain.style.cssText = "position:fixed;left:0;bottom:0;font:12px monospace;z-index:9999";
  document.body.append(plain);
  const start = performance.now();
  let painted;
  const done = new Promise((resolve) => (painted = resolve));
  let first = true;
  const stop = await shared.listenCodexEvents((event) => {
    if (!first || event?.method !== "item/agentMessage/delta" || event.params?.threadId !== params["turn/start"].threadId) return;
    first = false;
    plain.textContent = event.params.delta;
    requestAnimationFrame(() => painted(performance.now() - start));
  });
  const reservation = await shared.invoke("reserve_runtime_restart", {});
  try {
    await shared.invoke("restart_runtime_reserved", { token: reservation.token });
  } finally {
    await shared.invoke("release_runtime_restart", { token: reservation.token });
  }
  const instance = await shared.invoke("runtime_instance", {});
  await shared.invoke("codex_rpc", { method: "thread/resume", params: params["thread/resume"] });
  const turn = { ...params["turn/start"], expectedRuntimeInstance: instance, input: [{ type: "text", text: args[1], text_elements: [] }] };
  await shared.invoke("codex_rpc", { method: "turn/start", params: turn });
  const elapsed = await done;
  stop();
  plain.remove();
  return elapsed;`, shared, text, { "thread/resume": lastParams("thread/resume"), "turn/start": lastParams("turn/start") });

/** The frame that paints a status, from the page's clock; armed before the action. */
const armStatus = (driver, text, after = null) => driver.run(`
  window.__benchPainted = null;
  let seenAfter = args[1] === null;
  const poll = () => {
    const shown = document.querySelector(".view-status")?.textContent ?? null;
    if (!seenAfter && shown === args[1]) seenAfter = true;
    if (seenAfter && shown === args[0]) requestAnimationFrame(() => (window.__benchPainted = ${PAGE_NOW}));
    else requestAnimationFrame(poll);
  };
  requestAnimationFrame(poll);
  return true;`, text, after);
const painted = (driver) => waitFor(async () => (await driver.run(`return window.__benchPainted;`)) ?? undefined, 90000, "the painted status");

const selectedThread = (driver) => driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);

let driver;
const results = { refresh: [], refreshFloor: [], reconnect: [], reconnectFloor: [], stop: [], stopFloor: [] };
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(120000);
  if ((await driver.run(waitReady)) !== true) throw new Error("the window did not start");
  // LM Studio at the stand-in, its model the default, Tavrin Zedi sub-agents on (their limit is
  // the capability changed between rounds).
  await driver.run(`
    const shared = await import(args[0]);
    shared.saveAppSettings({ ...shared.getAppSettings(), provider: "lmstudio", model: "standin-model", lmStudioBaseUrl: args[1], subagentsEnabled: true, subagentMax: 2, permission: "full" });
    return true;`, shared, endpoints.baseUrl);
  appendFileSync(queue, JSON.stringify(project) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", "meadow");
  await find(driver, "select[aria-label='Thread provider']");
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "lmstudio");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
  await typeInto(driver, "textarea[aria-label=Message]", "Start the meadow notes\uE007");
  await waitStatus(driver, "Ready", 90000);
  progress("thread ready");

  // A warm-up send (resumes the thread, keeps the page's parameters for the floor).
  await clearMessage(driver);
  await typeInto(driver, "textarea[aria-label=Message]", "Warm up\uE007");
  await waitStatus(driver, "Ready", 90000);

  for (let round = 0; round < ROUNDS; round++) {
    // The page: another sub-agent limit makes the loaded thread's capabilities differ.
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), subagentMax: args[1] });
      return true;`, shared, round % 2 === 0 ? 3 : 2);
    await clearMessage(driver);
    await typeInto(driver, "textarea[aria-label=Message]", `Refresh round ${round}`);
    await armFirstDelta(driver);
    await typeInto(driver, "textarea[aria-label=Message]", "\uE007");
    results.refresh.push(await waitFor(async () => (await driver.run(`return window.__benchResult;`)) ?? undefined, 90000, "the first painted delta"));
    await waitStatus(driver, "Ready", 90000);
    // The floor, on the same thread, with the parameters the page sent.
    results.refreshFloor.push(await floorRefresh(driver, `Floor round ${round}`));
    await sleep(1500);
    progress(`refresh round ${round}: ${ms(results.refresh.at(-1))} beside ${ms(results.refreshFloor.at(-1))}`);
  }
  // The floor left the thread on an instance the page did not see resume it; a message mends that.
  await clearMessage(driver);
  await typeInto(driver, "textarea[aria-label=Message]", "Settle after the floor\uE007");
  await waitStatus(driver, "Ready", 90000);
  // That message refreshed the runtime; for 3 s after a refresh it asked for, the page does not
  // probe a disconnect, so the first kill waits them out.
  await sleep(3500);

  for (let round = 0; round < ROUNDS; round++) {
    // The page: killed, reconnecting, then Ready painted.
    await armStatus(driver, "Ready", "Runtime disconnected — reconnecting");
    const servers = codexServers();
    if (servers.length === 0) throw new Error("no codex app server runs");
    const killedAt = Date.now();
    for (const pid of servers) process.kill(pid, "SIGKILL");
    const readyAt = await painted(driver);
    results.reconnect.push(readyAt - killedAt - RECONNECT_WATCH_MS);
    await sleep(2000);
    // The floor: a bare model/list after the same kill, tried again until the runtime answers.
    const floorServers = codexServers();
    const floorKilledAt = Date.now();
    for (const pid of floorServers) process.kill(pid, "SIGKILL");
    const answeredAt = await driver.run(`
      const shared = await import(args[0]);
      for (;;) {
        try {
          await shared.invoke("codex_rpc", { method: "model/list", params: { limit: 1 } });
          return ${PAGE_NOW};
        } catch {
          await new Promise((resolve) => setTimeout(resolve, 10));
        }
      }`, shared);
    results.reconnectFloor.push(answeredAt - floorKilledAt);
    await sleep(3000);
    progress(`reconnect round ${round}: ${ms(results.reconnect.at(-1))} beside ${ms(results.reconnectFloor.at(-1))}`);
  }

  // The reconnect left the thread unloaded; the next message resumes it.
  for (let round = 0; round < ROUNDS; round++) {
    await clearMessage(driver);
    await typeInto(driver, "textarea[aria-label=Message]", `Stop round ${round} SLOW_REPLY\uE007`);
    await waitStatus(driver, "Working", 90000);
    await sleep(700);
    await armStatus(driver, "Stopped");
    const stopButton = await find(driver, ".composer-button", "Stop");
    // From the click as the page receives it, not from the WebDriver request.
    await driver.run(`
      window.__benchClicked = null;
      document.addEventListener("click", () => (window.__benchClicked = ${PAGE_NOW}), { capture: true, once: true });
      return true;`);
    await driver.request("POST", driver.sessionPath(`/element/${stopButton}/click`), {});
    const stoppedAt = await painted(driver);
    results.stop.push(stoppedAt - (await driver.run(`return window.__benchClicked;`)));
    await sleep(500);
    // The floor: a bare interrupt of another slow answer.
    await clearMessage(driver);
    await typeInto(driver, "textarea[aria-label=Message]", `Floor stop ${round} SLOW_REPLY\uE007`);
    await waitStatus(driver, "Working", 90000);
    await sleep(700);
    const threadId = await selectedThread(driver);
    // Painted as the page's status is: the frame after the one that first shows it.
    results.stopFloor.push(await driver.run(`
      const shared = await import(args[0]);
      const turnId = shared.chatModels().conversations.task(args[1])?.activeTurnId;
      const plain = document.createElement("div");
      plain.style.cssText = "position:fixed;left:0;bottom:0;font:12px monospace;z-index:9999";
      document.body.append(plain);
      const start = performance.now();
      await shared.invoke("codex_rpc", { method: "turn/interrupt", params: { threadId: args[1], turnId } });
      plain.textContent = "Stopped";
      const elapsed = await new Promise((resolve) => {
        const poll = () => {
          if (plain.textContent === "Stopped") requestAnimationFrame(() => resolve(performance.now() - start));
          else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      });
      plain.remove();
      return elapsed;`, shared, threadId));
    await waitStatus(driver, "Stopped", 30000).catch(() => undefined);
    await sleep(500);
    progress(`stop round ${round}: ${ms(results.stop.at(-1))} beside ${ms(results.stopFloor.at(-1))}`);
  }
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await removeHome(home);
  await removeHome(appTemp);
}

const line = (name, goal, values, floors) => {
  const [p50, floor] = [quantile(values, 0.5), quantile(floors, 0.5)];
  const ratio = p50 / floor;
  console.log(`${name}: p50 ${ms(p50)} (max ${ms(Math.max(...values))}) beside floor p50 ${ms(floor)}; goal ${goal}×, ratio ${ratio.toFixed(2)}× ${ratio <= goal ? "(met)" : "(missed)"}`);
};
console.log(`Codex runtime, ${ROUNDS} rounds each, load ${loadavg().map((value) => value.toFixed(1)).join(" ")}`);
line("refresh send to first painted delta", 1.2, results.refresh, results.refreshFloor);
line("killed server to painted Ready (less the 1,500 ms watch)", 1.3, results.reconnect, results.reconnectFloor);
line("Stop to painted Stopped", 1.5, results.stop, results.stopFloor);
