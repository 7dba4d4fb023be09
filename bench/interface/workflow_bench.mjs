// The workflow benchmark in the real window: a recipe of 50 command steps `true`, run from
// Settings → Workflows by the real codex app server, its wall time (from the run record) and the
// per-step p50/p95, with the frames over 50 ms while it runs. Beside it, in the same page and the
// same run, the floor: the same 50 "command/exec" calls (login shell, sandbox, environment) made
// back to back through the page's pass-through with nothing recorded or drawn.
// Usage (under a display): node workflow_bench.mjs <application> <interface build> <codex> [rounds]
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule, waitFor } from "../../tests/e2e/harness.mjs";
import { click, clickEnabled, openSettingsPane, waitReady, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, ratio, SETTLE, verdict } from "./measure.mjs";

const [app, interfaceBuild, codex, roundsText] = process.argv.slice(2);
if (!app || !interfaceBuild || !codex) {
  console.error("usage: workflow_bench.mjs <application> <interface build> <codex> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsText ?? 5);
const STEPS = 50;
const home = mkdtempSync(join(tmpdir(), "tavrin-workflow-bench-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-workflow-bench-tmp-"));
const project = join(home, "projects", "meadow");
mkdirSync(project, { recursive: true });
writeFileSync(join(project, "README.md"), "# Meadow\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

/** Page-side: frame lengths while `bench.measuring`. */
const ARM = `
  const bench = (window.__bench ??= {});
  bench.frames = []; bench.measuring = true;
  if (!bench.armed) {
    bench.armed = true;
    let last = null;
    const loop = (now) => {
      if (window.__bench.measuring && last !== null) window.__bench.frames.push(now - last);
      last = now;
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }
  return true;`;

/** Page-side floor: the same calls back to back through the pass-through. */
const FLOOR = `
  const shared = await import(args[0]);
  const start = performance.now();
  for (let step = 0; step < args[2]; step++) {
    const answer = await shared.invoke("codex_rpc", { method: "command/exec", params: {
      command: ["/bin/bash", "-lc", "true"], processId: "floor-" + step + "-" + start, cwd: args[1], timeoutMs: 1800000,
      sandboxPolicy: { type: "workspaceWrite", writableRoots: [args[1]], networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false },
      env: { OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null },
    } });
    if (answer?.exitCode !== 0) throw new Error("the floor's call: " + JSON.stringify(answer));
  }
  return performance.now() - start;`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash",
  }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  if ((await driver.run(waitReady)) !== true) throw new Error("start-up");
  appendFileSync(queue, JSON.stringify(project) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", "meadow");
  // The recipe is stored as the editor would store it, then the page reads it at a reload.
  await driver.run(`
    const shared = await import(args[0]);
    const projectId = shared.readStoredValue("zelk.projects", []).find((item) => item.path === args[1]).id;
    const now = Date.now();
    const steps = Array.from({ length: args[2] }, (_, n) => ({ id: "s" + n, type: "command", name: "Step " + (n + 1), command: "true", continueOnError: false, condition: { type: "always" }, retryCount: 0, retryDelaySeconds: 0 }));
    shared.writeStoredValue("zelk.workflows", [{ id: "bench", name: "Fifty", description: "", projectId, enabled: true, trigger: { type: "manual" }, steps, variables: [], skillNames: [],
      run: { provider: "openai", model: "", reasoningEffort: "medium", ultra: false, permission: "ask", systemPrompt: "", serviceTier: null, projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false },
      createdAt: now, updatedAt: now, nextRunAt: null, lastRunAt: null, lastThreadId: null, consecutiveFailures: 0, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false }]);
    await shared.flushStoredWrites();
    location.reload();
    return true;`, shared, project, STEPS);
  if ((await driver.run(waitReady)) !== true) throw new Error("reload");
  await openSettingsPane(driver, "Workflows");
  await waitText(driver, ".workflow-name", "Fifty");

  const windowRuns = { walls: [], steps: [], frames: [] };
  const floors = [];
  // The same page's frames while the floor's calls run: what the machine's load alone costs.
  const floorFrameList = [];
  for (let round = -1; round < ROUNDS; round++) {
    await driver.run(SETTLE);
    await driver.run(ARM);
    await clickEnabled(driver, ".workflow-item .settings-button", "Run", 120000);
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    const run = await waitFor(async () => {
      const latest = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", [])[0] ?? null;`, shared);
      return latest && latest.status !== "running" && latest.steps.length === STEPS && (round < 0 || latest.startedAt > (windowRuns.lastStart ?? 0)) ? latest : undefined;
    }, 300000, "the run's end");
    const frames = await driver.run(`window.__bench.measuring = false; return window.__bench.frames;`);
    if (run.status !== "completed") throw new Error(`the run ended ${run.status}: ${run.error}`);
    windowRuns.lastStart = run.startedAt;
    await driver.run(SETTLE);
    await driver.run(ARM);
    const floor = await driver.run(FLOOR, shared, project, STEPS);
    const floorFrames = await driver.run(`window.__bench.measuring = false; return window.__bench.frames;`);
    if (round < 0) continue;
    floorFrameList.push(...floorFrames);
    windowRuns.walls.push(run.finishedAt - run.startedAt);
    windowRuns.steps.push(...run.steps.map((step) => step.finishedAt - step.startedAt));
    windowRuns.frames.push(...frames);
    floors.push(floor);
    process.stderr.write(`round ${round + 1}: window ${ms(run.finishedAt - run.startedAt)}, floor ${ms(floor)}\n`);
  }
  const load = loadavg();
  const over = windowRuns.frames.filter((frame) => frame > 50);
  console.log(`Workflow benchmark: ${STEPS} command steps \`true\` run by the real codex, ${ROUNDS} rounds each, alternating, after a warm-up round`);
  console.log(`machine load while measuring: ${load[0].toFixed(1)} / ${load[1].toFixed(1)} / ${load[2].toFixed(1)} (1, 5, 15 min) on ${availableParallelism()} cores (figures of a loaded machine are indicative)`);
  console.log(`window run (record start to end): p50 ${ms(quantile(windowRuns.walls, 0.5))}, worst ${ms(Math.max(...windowRuns.walls))}; per step p50 ${ms(quantile(windowRuns.steps, 0.5))}, p95 ${ms(quantile(windowRuns.steps, 0.95))}`);
  console.log(`floor, the same ${STEPS} calls back to back in the page: p50 ${ms(quantile(floors, 0.5))}, worst ${ms(Math.max(...floors))}; its frames over 50 ms: ${floorFrameList.filter((frame) => frame > 50).length} of ${floorFrameList.length}`);
  console.log(verdict("window run p50", "floor p50", quantile(windowRuns.walls, 0.5), quantile(floors, 0.5), 1.3));
  console.log(`frames over 50 ms while running: ${over.length} of ${windowRuns.frames.length} (goal 0) ${over.length === 0 ? "met" : "MISSED"}; worst frame ${ms(Math.max(...windowRuns.frames))}; ratio p50 ${ratio(quantile(windowRuns.walls, 0.5), quantile(floors, 0.5))}`);
} finally {
  await driver?.close();
  await removeHome(home);
  rmSync(appTemp, { recursive: true, force: true });
}
