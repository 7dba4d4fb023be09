// What the two queue benchmarks share: their arguments, a home with the "meadow" project, the
// LM Studio stand-in, the application's environment and the page's notes of turn events.
import { spawn } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, sharedModule } from "../../tests/e2e/harness.mjs";
import { choose, click, find, typeInto, waitReady, waitStatus, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";

/** Sends a message from the composer, as Enter does. */
export async function send(driver, text) {
  await typeInto(driver, "textarea[aria-label=Message]", text + "\uE007");
}

/**
 * Reads the arguments of `script` and starts what both benchmarks run against. The page notes
 * turn events on its own clock, or on the wall clock (`wallClock`) to compare with due times.
 */
export async function startQueueBench(script, name, wallClock = false) {
  const [app, interfaceBuild, codex, standIn, roundsText] = process.argv.slice(2);
  if (!app || !interfaceBuild || !codex || !standIn) {
    console.error(`usage: ${script} <application> <interface build> <codex> <LM Studio stand-in> [rounds]`);
    process.exit(2);
  }
  const began = Date.now();
  const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
  const home = mkdtempSync(join(tmpdir(), `tavrin-${name}-bench-`));
  const appTemp = mkdtempSync(join(tmpdir(), `tavrin-${name}-bench-tmp-`));
  const project = join(home, "projects", "meadow");
  mkdirSync(project, { recursive: true });
  const queue = join(home, "dialogs.jsonl");
  writeFileSync(queue, "");
  const shared = sharedModule(interfaceBuild);

  const server = spawn(process.execPath, [standIn, join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
  const endpoints = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  const environment = appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash",
  });

  /** Notes the arrival of every `turn/started` and `turn/completed` event. */
  const install = (driver) => driver.run(`
  const shared = await import(args[0]);
  window.__bench = { completed: [], started: [] };
  await shared.listenCodexEvents((event) => {
    const threadId = event?.params?.threadId;
    const at = (args[1] ? performance.timeOrigin : 0) + performance.now();
    if (event?.method === "turn/completed") window.__bench.completed.push({ at, threadId });
    if (event?.method === "turn/started") window.__bench.started.push({ at, threadId });
  });
  return true;`, shared, wallClock);

  /** Starts the window on LM Studio under "Full access", adds the project and runs a first turn in it; answers its thread. */
  async function openBenchThread() {
    const driver = await Driver.start(environment);
    await driver.open(app);
    await driver.setTimeouts(120000);
    if ((await driver.run(waitReady)) !== true) throw new Error("the window did not start");
    await driver.run(`
    const shared = await import(args[0]);
    shared.saveAppSettings({ ...shared.getAppSettings(), provider: "lmstudio", model: "standin-model", lmStudioBaseUrl: args[1], permission: "full" });
    return true;`, shared, endpoints.baseUrl);
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "meadow");
    await find(driver, "select[aria-label='Thread provider']");
    if ((await choose(driver, "Thread provider", "lmstudio")) !== "lmstudio") throw new Error("LM Studio could not be chosen");
    await install(driver);
    await send(driver, "Bench thread");
    await waitStatus(driver, "Ready", 120000);
    const threadId = await driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);
    if (!threadId) throw new Error("no thread selected");
    return { driver, threadId };
  }

  return { rounds: Number(roundsText ?? 20), progress, home, appTemp, project, shared, server, openBenchThread };
}
