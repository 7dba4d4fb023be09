// What the two queue benchmarks share: their arguments, a home with the "meadow" project, the
// LM Studio stand-in, the application's environment and the page's notes of turn events.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, sharedModule } from "../../tests/e2e/harness.mjs";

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

  return { app, interfaceBuild, codex, standIn, rounds: Number(roundsText ?? 20), progress, home, appTemp, project, queue, shared, server, endpoints, environment, install };
}
