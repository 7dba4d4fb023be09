// The workflow benchmark in the real window: a recipe of 50 command steps `true`, run from
// Settings → Workflows by the real codex app server, its wall time (from the run record) and the
// per-step p50/p95, with the frames over 50 ms while it runs. Beside it, in the same page and the
// same run, the floor: the same 50 "command/exec" calls (login shell, sandbox, environment) made
// back to back through the page's pass-through with nothing recorded or drawn.
// Usage (under a display): node workflow_bench.mjs <application> <interface build> <codex> [rounds]
import { appendFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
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
  bench.frames = []; bench.frameEnds = []; bench.measuring = true;
  if (!bench.armed) {
    bench.armed = true;
    let last = null;
    const loop = (now) => {
      if (window.__bench.measuring && last !== null) {
        window.__bench.frames.push(now - last);
        window.__bench.frameEnds.push(now);
      }
      last = now;
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }
  return true;`;

/**
 * Page-side probe: every call to the core while `bench.measuring`, with when it left and when
 * its answer came ("codex_rpc" calls named by their method), to split a step's time into the
 * call itself and the page's work between calls.
 */
const PROBE = `
  const bench = (window.__bench ??= {});
  bench.calls = [];
  if (!bench.probed) {
    bench.probed = true;
    const original = window.fetch.bind(window);
    window.fetch = (url, init) => {
      const address = String(url);
      if (!window.__bench.measuring || !address.startsWith("ipc://localhost/")) return original(url, init);
      let name = decodeURIComponent(address.slice("ipc://localhost/".length));
      if (name === "codex_rpc") try { name += ":" + JSON.parse(init.body).method; } catch {}
      const entry = { name, start: performance.now(), end: 0 };
      window.__bench.calls.push(entry);
      const answer = original(url, init);
      answer.then(() => (entry.end = performance.now()), () => (entry.end = performance.now()));
      return answer;
    };
  }
  return true;`;

/**
 * Page-side probe: the DOM changes while `bench.measuring`, each counted by its kind and where it
 * happened (the changed element's tag and first class), to show which parts of the window a run
 * redraws.
 */
const MUTATIONS = `
  const bench = (window.__bench ??= {});
  bench.mutations = new Map();
  bench.changeTimes = [];
  bench.observer?.disconnect();
  const describe = (node) => {
    const element = node.nodeType === 1 ? node : node.parentElement;
    if (!element) return "?";
    const owner = element.closest("[class]");
    return element.tagName.toLowerCase() + (owner ? "." + String(owner.className).split(" ")[0] : "");
  };
  bench.observer = new MutationObserver((records) => {
    if (!window.__bench.measuring) return;
    window.__bench.changeTimes.push(performance.now());
    for (const record of records) {
      const key = record.type + (record.attributeName ? "[" + record.attributeName + "]" : "") + " " + describe(record.target);
      window.__bench.mutations.set(key, (window.__bench.mutations.get(key) ?? 0) + 1);
    }
  });
  bench.observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  return true;`;

/** What the probe saw: the exec calls' own times, the page's time between them, the other calls. */
function probeSummary(calls) {
  const execs = calls.filter((call) => call.name === "codex_rpc:command/exec");
  const gaps = execs.slice(1).map((call, index) => call.start - execs[index].end);
  const others = {};
  for (const call of calls) if (call.name !== "codex_rpc:command/exec") others[call.name] = (others[call.name] ?? 0) + 1;
  return { exec: execs.map((call) => call.end - call.start), gaps, others };
}

/** The ids of the web content processes whose parent is this application. */
function* webContentProcesses(application) {
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const status = readFileSync(`/proc/${pid}/status`, "utf8");
      if (!/^Name:\s+WebKitWebProces/m.test(status)) continue;
      const parent = status.match(/^PPid:\s+(\d+)/m)?.[1];
      if (!parent || readlinkSync(`/proc/${parent}/exe`) !== application) continue;
    } catch {
      // A process that ended meanwhile.
      continue;
    }
    yield pid;
  }
}

/**
 * CPU time (ms) the window's web content processes have used so far: those whose parent is this
 * application. With no GPU, their compositing runs in software on every core and competes with
 * the commands for the CPU.
 */
function webContentCpu(application) {
  let ticks = 0;
  for (const pid of webContentProcesses(application)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return ticks * 10;
}

/** The same processes' CPU time (ms) by thread name (llvmpipe-0… are Mesa's software GL). */
function webContentThreads(application) {
  const byName = new Map();
  for (const pid of webContentProcesses(application)) {
    try {
      for (const task of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/\d+$/, "N");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        byName.set(name, (byName.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) * 10);
      }
    } catch {
      // A process or thread that ended meanwhile.
    }
  }
  return byName;
}

/** What `after` has used beyond `before`, by thread name. */
function threadsSince(before, after, into) {
  for (const [name, value] of after) into.set(name, (into.get(name) ?? 0) + value - (before.get(name) ?? 0));
}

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
  const dialogFrameList = [];
  const application = realpathSync(app);
  const webCpu = { run: [], floor: [] };
  const mutations = new Map();
  const threadCpu = { dialog: new Map(), run: new Map(), floor: new Map() };
  const probes = { run: { exec: [], gaps: [], others: {} }, floor: { exec: [], gaps: [], others: {} } };
  const gather = (into, calls) => {
    const summary = probeSummary(calls);
    into.exec.push(...summary.exec);
    into.gaps.push(...summary.gaps);
    for (const [name, count] of Object.entries(summary.others)) into.others[name] = (into.others[name] ?? 0) + count;
  };
  for (let round = -1; round < ROUNDS; round++) {
    await driver.run(SETTLE);
    await driver.run(ARM);
    await driver.run(PROBE);
    await driver.run(MUTATIONS);
    const runCpuBefore = webContentCpu(application);
    const runThreadsBefore = webContentThreads(application);
    await clickEnabled(driver, ".workflow-item .settings-button", "Run", 120000);
    // When the run dialog goes: the frames that close it are told apart from the run's own.
    await driver.run(`window.__bench.runNowAt = performance.now(); return true;`);
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    const runThreadsStarted = webContentThreads(application);
    const run = await waitFor(async () => {
      const latest = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", [])[0] ?? null;`, shared);
      return latest && latest.status !== "running" && latest.steps.length === STEPS && (round < 0 || latest.startedAt > (windowRuns.lastStart ?? 0)) ? latest : undefined;
    }, 300000, "the run's end");
    const frames = await driver.run(`window.__bench.measuring = false; return window.__bench.frames;`);
    // Which long frames came right after the page changed the DOM (a change within the frame).
    const longAfterChange = await driver.run(`
      const bench = window.__bench;
      let count = 0;
      bench.frames.forEach((length, index) => {
        const end = bench.frameEnds[index];
        if (length > 50 && bench.changeTimes.some((time) => time <= end && time >= end - length - 17)) count += 1;
      });
      return count;`);
    // Long frames ending within 400 ms of the click on "Run now": the run dialog closing with the run's first drawing.
    const longAtClose = await driver.run(`
      const bench = window.__bench;
      return bench.frames.filter((length, index) => length > 50 && bench.frameEnds[index] >= bench.runNowAt && bench.frameEnds[index] <= bench.runNowAt + 400).length;`);
    const runCpu = webContentCpu(application) - runCpuBefore;
    const runThreadsAfter = webContentThreads(application);
    const runCalls = await driver.run(`return window.__bench.calls;`);
    const runMutations = await driver.run(`window.__bench.observer.disconnect(); return [...window.__bench.mutations];`);
    if (run.status !== "completed") throw new Error(`the run ended ${run.status}: ${run.error}`);
    windowRuns.lastStart = run.startedAt;
    await driver.run(SETTLE);
    await driver.run(ARM);
    await driver.run(PROBE);
    const floorCpuBefore = webContentCpu(application);
    const floorThreadsBefore = webContentThreads(application);
    const floor = await driver.run(FLOOR, shared, project, STEPS);
    const floorCpu = webContentCpu(application) - floorCpuBefore;
    const floorThreadsAfter = webContentThreads(application);
    const floorFrames = await driver.run(`window.__bench.measuring = false; return window.__bench.frames;`);
    const floorCalls = await driver.run(`return window.__bench.calls;`);
    // The run dialog opened and closed with no run: what closing it costs by itself.
    await driver.run(SETTLE);
    await driver.run(ARM);
    await clickEnabled(driver, ".workflow-item .settings-button", "Run", 120000);
    await clickEnabled(driver, ".workflow-modal .settings-button", "Cancel");
    await driver.run(SETTLE);
    const dialogFrames = await driver.run(`window.__bench.measuring = false; return window.__bench.frames;`);
    if (round < 0) continue;
    dialogFrameList.push(...dialogFrames);
    gather(probes.run, runCalls);
    for (const [key, count] of runMutations) mutations.set(key, (mutations.get(key) ?? 0) + count);
    webCpu.run.push(runCpu);
    threadsSince(runThreadsBefore, runThreadsStarted, threadCpu.dialog);
    threadsSince(runThreadsStarted, runThreadsAfter, threadCpu.run);
    threadsSince(floorThreadsBefore, floorThreadsAfter, threadCpu.floor);
    webCpu.floor.push(floorCpu);
    gather(probes.floor, floorCalls);
    floorFrameList.push(...floorFrames);
    windowRuns.walls.push(run.finishedAt - run.startedAt);
    windowRuns.steps.push(...run.steps.map((step) => step.finishedAt - step.startedAt));
    windowRuns.frames.push(...frames);
    windowRuns.longAfterChange = (windowRuns.longAfterChange ?? 0) + longAfterChange;
    windowRuns.longAtClose = (windowRuns.longAtClose ?? 0) + longAtClose;
    floors.push(floor);
    process.stderr.write(`round ${round + 1}: window ${ms(run.finishedAt - run.startedAt)}, floor ${ms(floor)}\n`);
  }
  const load = loadavg();
  const over = windowRuns.frames.filter((frame) => frame > 50);
  console.log(`Workflow benchmark: ${STEPS} command steps \`true\` run by the real codex, ${ROUNDS} rounds each, alternating, after a warm-up round`);
  console.log(`machine load while measuring: ${load[0].toFixed(1)} / ${load[1].toFixed(1)} / ${load[2].toFixed(1)} (1, 5, 15 min) on ${availableParallelism()} cores (figures of a loaded machine are indicative)`);
  console.log(`window run (record start to end): p50 ${ms(quantile(windowRuns.walls, 0.5))}, worst ${ms(Math.max(...windowRuns.walls))}; per step p50 ${ms(quantile(windowRuns.steps, 0.5))}, p95 ${ms(quantile(windowRuns.steps, 0.95))}`);
  console.log(`floor, the same ${STEPS} calls back to back in the page: p50 ${ms(quantile(floors, 0.5))}, worst ${ms(Math.max(...floors))}; its frames over 50 ms: ${floorFrameList.filter((frame) => frame > 50).length} of ${floorFrameList.length}`);
  const perRound = (count) => (count / ROUNDS).toFixed(1);
  console.log(`calls to the core: the run's "command/exec" p50 ${ms(quantile(probes.run.exec, 0.5))} (floor's ${ms(quantile(probes.floor.exec, 0.5))}); page time between two of them p50 ${ms(quantile(probes.run.gaps, 0.5))}, p95 ${ms(quantile(probes.run.gaps, 0.95))} (floor's ${ms(quantile(probes.floor.gaps, 0.5))})`);
  console.log(`CPU of the web content process: p50 ${ms(quantile(webCpu.run, 0.5))} a run (from the click on Run to the record's end), ${ms(quantile(webCpu.floor, 0.5))} during the floor's calls`);
  console.log(`other calls a run makes (per run): ${Object.entries(probes.run.others).map(([name, count]) => `${name} ${perRound(count)}`).join(", ") || "none"}`);
  const threadLine = (map) => [...map].filter(([, value]) => value > 0).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([name, value]) => `${name} ${perRound(value).replace(/\.0$/, "")} ms`).join(", ");
  console.log(`its threads: from Run to Run now (the run dialog) ${threadLine(threadCpu.dialog)}; from Run now to the run's end ${threadLine(threadCpu.run)}; during the floor ${threadLine(threadCpu.floor)}`);
  const changed = [...mutations].sort((a, b) => b[1] - a[1]);
  const total = changed.reduce((sum, [, count]) => sum + count, 0);
  console.log(`DOM changes a run: ${perRound(total)}; most: ${changed.slice(0, 8).map(([key, count]) => `${key} ${perRound(count)}`).join(", ") || "none"}`);
  console.log(verdict("window run p50", "floor p50", quantile(windowRuns.walls, 0.5), quantile(floors, 0.5), 1.3));
  console.log(`the run dialog opened and closed with Cancel, no run: frames over 50 ms ${dialogFrameList.filter((frame) => frame > 50).length} of ${dialogFrameList.length}`);
  console.log(`frames over 50 ms while running: ${over.length} of ${windowRuns.frames.length} (goal 0) ${over.length === 0 ? "met" : "MISSED"}, ${windowRuns.longAfterChange} of them drawing a DOM change, ${windowRuns.longAtClose} within 400 ms of the click on "Run now" (the run dialog closing); worst frame ${ms(Math.max(...windowRuns.frames))}; ratio p50 ${ratio(quantile(windowRuns.walls, 0.5), quantile(floors, 0.5))}`);
} finally {
  await driver?.close();
  await removeHome(home);
  rmSync(appTemp, { recursive: true, force: true });
}
