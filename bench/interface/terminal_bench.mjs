// The terminal benchmark in the real window: `seq 1 <lines>` typed into the Terminal tab of a
// project thread and run by the real codex app server, measured from the Enter key to the frame
// that paints the command's "[exit 0]" line, with the frames over 50 ms while it streams. Beside it, in the same run, the floor: a bare client speaking
// JSON-RPC to its own `codex app-server` that sends the same "command/exec" (same shell, sandbox
// and terminal size) and only decodes the streamed deltas, to the answer of the call.
// Usage (under a display): node terminal_bench.mjs <application> <interface build> <codex> [lines] [rounds]
import { spawn } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, removeHome, sharedModule, waitFor } from "../../tests/e2e/harness.mjs";
import { click, find, waitReady, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, ratio, SETTLE, verdict } from "./measure.mjs";

const [app, interfaceBuild, codex, linesText, roundsText] = process.argv.slice(2);
if (!app || !interfaceBuild || !codex) {
  console.error("usage: terminal_bench.mjs <application> <interface build> <codex> [lines] [rounds]");
  process.exit(2);
}
const LINES = Number(linesText ?? 300_000);
const ROUNDS = Number(roundsText ?? 3);
const COMMAND = `seq 1 ${LINES}`;
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);

const home = mkdtempSync(join(tmpdir(), "tavrin-terminal-bench-"));
// Codex keeps its home in the application's data folder, which must not lie in its temp folder.
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-terminal-bench-tmp-"));
const project = join(home, "projects", "meadow");
mkdirSync(project, { recursive: true });
writeFileSync(join(project, "README.md"), "# Meadow\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
const THREAD_ID = "3e8b1c52-9d4f-4a67-8e21-0f1a2b3c4d5e";
const TITLE = "Count the meadow";
const SIZE = { cols: 100, rows: 30 };

// ----- the floor: a bare client of its own app server -----

/** Starts `codex app-server` with a home of its own and answers a request function once initialized. */
async function bareClient() {
  const codexHome = join(home, "bare-codex-home");
  mkdirSync(codexHome, { recursive: true });
  const child = spawn(codex, ["app-server"], {
    stdio: ["pipe", "pipe", "ignore"],
    env: { ...process.env, HOME: home, CODEX_HOME: codexHome, TMPDIR: appTemp, SHELL: "/bin/bash" },
  });
  const waiting = new Map();
  let onDelta = () => undefined;
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if (message.method === "command/exec/outputDelta") onDelta(message.params);
    else if (message.id !== undefined && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  });
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
  });
  const initialized = await request("initialize", { clientInfo: { name: "terminal-bench", title: "Terminal bench", version: "0" }, capabilities: { experimentalApi: true } });
  if (initialized.error) throw new Error(`initialize: ${JSON.stringify(initialized.error)}`);
  child.stdin.write(`${JSON.stringify({ method: "initialized" })}\n`);
  return {
    /** The same call the window's terminal makes; the decoded characters and the time to the call's answer. */
    async run(processId) {
      const decoder = new TextDecoder();
      let characters = 0;
      onDelta = (params) => {
        if (params.processId === processId) characters += decoder.decode(Buffer.from(params.deltaBase64, "base64"), { stream: true }).length;
      };
      const start = performance.now();
      const answer = await request("command/exec", {
        command: ["/bin/bash", "-lc", COMMAND], processId, tty: true, streamStdoutStderr: true, streamStdin: true, size: SIZE, disableOutputCap: true, cwd: project, timeoutMs: 300_000,
        sandboxPolicy: { type: "workspaceWrite", writableRoots: [project], networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false },
        env: { OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null },
      });
      const time = performance.now() - start;
      if (answer.error || answer.result?.exitCode !== 0) throw new Error(`the bare run: ${JSON.stringify(answer).slice(0, 300)}`);
      return { time, characters: characters + decoder.decode().length };
    },
    stop: () => child.kill(),
  };
}

// ----- the window -----

/** Page-side: frame lengths while measuring, when Enter was pressed in the input row, and the frame that painted "[exit 0]". */
const ARM = `
  const bench = (window.__bench ??= {});
  bench.frames = []; bench.enterAt = null; bench.doneAt = null; bench.measuring = true; bench.sawRunning = false; bench.answeredAt = null;
  bench.deltas = 0; bench.lastDeltaAt = null;
  if (!bench.armed) {
    bench.armed = true;
    // When the relay handed the page each output delta (a listener of its own beside the page's).
    const internals = window.__TAVRIN_INTERNALS__;
    const seen = (message) => {
      const bench = window.__bench;
      if (bench.measuring && message?.method === "command/exec/outputDelta") {
        bench.deltas += 1;
        bench.lastDeltaAt = performance.now();
      }
    };
    await internals.invoke("plugin:event|listen", { event: "codex-event", target: { kind: "Any" }, handler: internals.transformCallback((event) => seen(event.payload)) });
    await internals.invoke("plugin:event|listen", { event: "codex-events", target: { kind: "Any" }, handler: internals.transformCallback((event) => event.payload.forEach(seen)) });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && event.target.closest?.(".terminal-input") && window.__bench.enterAt === null) window.__bench.enterAt = performance.now();
    }, true);
    let last = null;
    const loop = (now) => {
      const bench = window.__bench;
      if (bench.measuring && last !== null) bench.frames.push(now - last);
      last = now;
      // The page learns the command ended (all its output is in the store) when the status reads "ready" again.
      if (bench.measuring && bench.enterAt !== null && bench.answeredAt === null) {
        const status = document.querySelector(".terminal-status-text")?.dataset.terminalStatus;
        if (status === "running") bench.sawRunning = true;
        else if (status === "ready" && bench.sawRunning) bench.answeredAt = now;
      }
      if (bench.measuring && bench.enterAt !== null && bench.doneAt === null) {
        const rows = [...document.querySelectorAll(".terminal-view .xterm-rows > div")].map((row) => row.textContent.trim());
        const at = rows.indexOf("[exit 0]");
        if (at > 0) {
          bench.doneAt = now;
          // Whether the row above it is the command's last line, as it should be.
          bench.lastRow = rows[at - 1];
        }
      }
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }
  return true;`;


let driver;
let bare;
try {
  bare = await bareClient();
  progress("bare client ready");
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash",
  }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  const ready = await driver.run(waitReady);
  if (ready !== true) throw new Error(`start-up: ${ready}`);
  await driver.run(`
    const shared = await import(args[0]);
    await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
    return true;`, shared, {
    thread: { id: THREAD_ID, name: TITLE, preview: TITLE, cwd: project, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: "claude" },
    messages: [{ id: "u-1", role: "user", text: TITLE, turnId: "t", turnStatus: "completed", timelineOrder: 1 }],
    activities: [],
  });
  appendFileSync(queue, JSON.stringify(project) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", "meadow");
  await click(driver, ".project-row .sidebar-row-main", "meadow");
  await click(driver, ".thread-row .sidebar-row-main", TITLE);
  await waitText(driver, ".thread-title", TITLE);
  await click(driver, ".thread-actions .toolbar-button", "Thread tools");
  await find(driver, ".thread-tools[data-open]");
  await click(driver, ".thread-tools-tab", "Terminal");
  await waitText(driver, ".terminal-status-text", "Ready bash", 60000);
  progress("terminal ready");

  const window_ = { times: [], frames: [] };
  const floor = { times: [], characters: [] };
  // A warm-up round of each, then the rounds alternating.
  for (let round = -1; round < ROUNDS; round++) {
    if (await driver.run(`return document.querySelector(".terminal-status button")?.disabled === false;`)) await click(driver, ".terminal-status button", "Clear output");
    await driver.run(SETTLE);
    await driver.run(ARM, String(LINES));
    const field = await find(driver, ".terminal-input input");
    await driver.request("POST", driver.sessionPath(`/element/${field}/value`), { text: `${COMMAND}\uE007` });
    let seen = null;
    await waitFor(async () => ((seen = await driver.run(`return [window.__bench.doneAt !== null, document.querySelector(".terminal-status-text")?.textContent, [...document.querySelectorAll(".terminal-view .xterm-rows > div")].map((row) => row.textContent.trim()).filter(Boolean).slice(-3)];`))[0] ? true : undefined),
      Number(process.env.BENCH_WAIT_MS ?? 300000), () => `the last line painted (status and last rows: ${JSON.stringify(seen?.slice(1))})`);
    const [time, frames, lastRow, answered, relayed, deltas] = await driver.run(`const bench = window.__bench; bench.measuring = false; return [bench.doneAt - bench.enterAt, bench.frames, bench.lastRow, (bench.answeredAt ?? bench.doneAt) - bench.enterAt, (bench.lastDeltaAt ?? bench.enterAt) - bench.enterAt, bench.deltas];`);
    if (lastRow !== String(LINES)) progress(`round ${round + 1}: the row above "[exit 0]" reads ${JSON.stringify(lastRow)}, not ${LINES}`);
    window_.lastRows = [...(window_.lastRows ?? []), lastRow];
    await waitText(driver, ".terminal-status-text", "Ready bash", 60000);
    const bareRun = await bare.run(`bench-${round + 1}`);
    if (round < 0) continue;
    window_.times.push(time);
    window_.answered = [...(window_.answered ?? []), answered];
    window_.relayed = [...(window_.relayed ?? []), relayed];
    window_.deltas = [...(window_.deltas ?? []), deltas];
    window_.frames.push(...frames);
    floor.times.push(bareRun.time);
    floor.characters.push(bareRun.characters);
    progress(`round ${round + 1}: window ${ms(time)}, bare ${ms(bareRun.time)}`);
  }

  const load = loadavg();
  const over = window_.frames.filter((frame) => frame > 50);
  console.log(`Terminal benchmark: \`${COMMAND}\` (${floor.characters[0]} characters decoded by the bare client), ${ROUNDS} rounds each, alternating, after a warm-up round`);
  console.log(`machine load while measuring: ${load[0].toFixed(1)} / ${load[1].toFixed(1)} / ${load[2].toFixed(1)} (1, 5, 15 min) on ${availableParallelism()} cores (figures of a loaded machine are indicative)`);
  console.log(`window, Enter to the painted "[exit 0]": p50 ${ms(quantile(window_.times, 0.5))}, worst ${ms(Math.max(...window_.times))}; frames p50 ${ms(quantile(window_.frames, 0.5))}, worst ${ms(Math.max(...window_.frames))}, ${over.length} of ${window_.frames.length} over 50 ms`);
  const answeredP50 = quantile(window_.answered, 0.5);
  console.log(`breakdown (p50): Enter to the last output delta handed to the page by the relay ${ms(quantile(window_.relayed, 0.5))} (${window_.deltas.join(", ")} deltas a round)`);
  console.log(`breakdown (p50): Enter to the page holding the whole output (relay, decoding and store, beside the emulator's parsing) ${ms(answeredP50)}; then to the painted "[exit 0]" (the emulator's backlog) ${ms(quantile(window_.times.map((time, i) => time - window_.answered[i]), 0.5))}`);
  console.log(`rows above the painted "[exit 0]": ${window_.lastRows.slice(1).map((row) => JSON.stringify(row)).join(", ")} (expected "${LINES}")`);
  console.log(`floor, bare client decoding the same run's deltas: p50 ${ms(quantile(floor.times, 0.5))}, worst ${ms(Math.max(...floor.times))}`);
  console.log(verdict("window p50", "bare client p50", quantile(window_.times, 0.5), quantile(floor.times, 0.5), 1.5));
  console.log(`frames over 50 ms: ${over.length} (goal 0) ${over.length === 0 ? "met" : "MISSED"}; ratio p50 ${ratio(quantile(window_.times, 0.5), quantile(floor.times, 0.5))}`);
} finally {
  bare?.stop();
  await driver?.close();
  await removeHome(home);
  rmSync(appTemp, { recursive: true, force: true });
}
