// The desktop shell's benchmark: what the shell adds over WebKitGTK itself.
// Usage: node shell_bench.mjs <application> <minimal WebKitGTK program>   (needs a display)
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome } from "../../tests/e2e/harness.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";

const [app, minimal] = process.argv.slice(2);
if (!app || !minimal) {
  console.error("usage: shell_bench.mjs <application> <minimal WebKitGTK program>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-bench-"));
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1" });

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}
// The ratio beside its floor and goal, and whether the goal is met.
function verdict(ratio, floor, relation, goal) {
  const met = relation === "<=" ? ratio <= goal : ratio >= goal;
  return `${ratio.toFixed(2)}x, floor: ${floor} (goal ${relation} ${goal}x) ${met ? "met" : "MISSED"}`;
}
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// From spawning the program: milliseconds to the request of its page's first script, and to
// its first frame that takes input — for the application the first frame that shows its
// composer (the page's "composer-ready" mark, printed under test automation), for the
// minimal program its first frame. Each run starts on a new user's first start.
async function startupOnce(program) {
  const runHome = mkdtempSync(join(tmpdir(), "tavrin-bench-start-"));
  try {
    return await new Promise((resolve, reject) => {
      const started = Date.now();
      const child = spawn(program, [], { env: appEnvironment(runHome, { TAVRIN_TEST_AUTOMATION: "1" }), stdio: ["ignore", "pipe", "pipe"] });
      let text = "";
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        reject(new Error(`${program} did not show its page`));
      }, 60000);
      const watch = (chunk) => {
        text += chunk;
        const script = /first-script unix_ms=(\d+)/.exec(text)?.[1];
        const usable = /(?:first-frame|mark=composer-ready) unix_ms=(\d+)/.exec(text)?.[1];
        if (script !== undefined && usable !== undefined) {
          clearTimeout(timer);
          child.kill("SIGTERM");
          child.once("exit", () => resolve({ script: Number(script) - started, usable: Number(usable) - started }));
        }
      };
      child.stdout.on("data", watch);
      child.stderr.on("data", watch);
    });
  } finally {
    await removeHome(runHome);
  }
}

async function startup(program, runs) {
  await startupOnce(program); // warm the caches
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await startupOnce(program));
  return { script: median(times.map((time) => time.script)), usable: median(times.map((time) => time.usable)) };
}

/**
 * Resident, anonymous and private memory of a process, in MiB, and its resident memory by
 * mapping. Private memory leaves out what the process shares copy-on-write with a child it
 * forked (the application's process keeper), so anonymous memory is printed beside it.
 */
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const kib = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? NaN);
  const executable = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
  const byMapping = new Map();
  let name = "";
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (mapping) name = mapping[1] || "[anonymous]";
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss) byMapping.set(name, (byMapping.get(name) ?? 0) + Number(rss[1]) / 1024);
  }
  return {
    resident: kib(status, "VmRSS") / 1024,
    anonymous: kib(status, "RssAnon") / 1024,
    private: (kib(rollup, "Private_Clean") + kib(rollup, "Private_Dirty")) / 1024,
    byMapping,
    executable,
  };
}

/** Where the application's resident memory exceeds the minimal program's, largest first. */
function residentDifference(app, minimal) {
  const kind = (name, executable) =>
    name.endsWith(executable.split("/").pop()) ? "own executable" : name.startsWith("/") && name.includes(".so") ? name.split("/").pop() : name;
  const sum = (use) => {
    const totals = new Map();
    for (const [name, mib] of use.byMapping) totals.set(kind(name, use.executable), (totals.get(kind(name, use.executable)) ?? 0) + mib);
    return totals;
  };
  const appTotals = sum(app);
  const minimalTotals = sum(minimal);
  return [...appTotals]
    .map(([name, mib]) => [name, mib - (minimalTotals.get(name) ?? 0)])
    .filter(([, mib]) => mib >= 0.5)
    .sort((a, b) => b[1] - a[1])
    .slice(0, 10)
    .map(([name, mib]) => `${name} +${mib.toFixed(1)}`)
    .join(", ");
}

/**
 * The program's own process (not its web process) after it has shown its page and sat idle
 * for 10 s, on a new user's first start.
 */
async function idleMemory(program, args) {
  const runHome = mkdtempSync(join(tmpdir(), "tavrin-bench-idle-"));
  const child = spawn(program, args, { env: appEnvironment(runHome, { TAVRIN_TEST_AUTOMATION: "1" }), stdio: ["ignore", "pipe", "pipe"] });
  try {
    await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error(`${program} did not show its page`)), 60000);
      const watch = (chunk) => {
        text += chunk;
        if (/(?:first-frame|mark=composer-ready) unix_ms=/.test(text)) {
          clearTimeout(timer);
          resolve();
        }
      };
      child.stdout.on("data", watch);
      child.stderr.on("data", watch);
    });
    await new Promise((resolve) => setTimeout(resolve, 10000));
    return memory(child.pid);
  } finally {
    child.kill("SIGTERM");
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
    await removeHome(runHome);
  }
}

const report = [];
try {
  const appStart = await startup(app, 5);
  const minimalStart = await startup(minimal, 5);
  const appIdle = await idleMemory(app, []);
  const minimalIdle = await idleMemory(minimal, ["--stay"]);

  const driver = await Driver.start(environment);
  try {
    await driver.open(app);
    await driver.setTimeouts(600000);
    await driver.run(`
      for (let i = 0; i < 400 && !document.documentElement.classList.contains("startup-ready"); i++) await new Promise((r) => setTimeout(r, 25));
      return true;`);

    const roundTrip = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const calls = [];
      for (let i = 0; i < 200; i++) await shell.invoke("plugin:app|version", {});
      const callsStart = performance.now();
      for (let i = 0; i < 10000; i++) {
        const t = performance.now();
        await shell.invoke("plugin:app|version", {});
        calls.push(performance.now() - t);
      }
      const load = (n) => new Promise((resolve, reject) => { const img = new Image(); img.onload = resolve; img.onerror = reject; img.src = "/tavrin-zedi-glyph.svg?n=" + n; });
      const callsTotal = performance.now() - callsStart;
      const files = [];
      for (let i = 0; i < 200; i++) await load("w" + i);
      const filesStart = performance.now();
      for (let i = 0; i < 10000; i++) {
        const t = performance.now();
        await load(i);
        files.push(performance.now() - t);
      }
      const filesTotal = performance.now() - filesStart;
      return { calls, files, callsMean: callsTotal / 10000, filesMean: filesTotal / 10000 };`);

    const events = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const total = 100000;
      let count = 0;
      let finish;
      const finished = new Promise((r) => finish = r);
      const handler = shell.transformCallback(() => { if (++count === total) finish(); });
      await shell.invoke("plugin:event|listen", { event: "bench", target: { kind: "Any" }, handler });
      const t = performance.now();
      await shell.invoke("__automation_emit", { event: "bench", count: total, size: 1000 });
      await finished;
      const eventsMs = performance.now() - t;
      const t2 = performance.now();
      const bytes = await shell.invoke("__automation_bytes", { length: total * 1024 });
      const oneCallMs = performance.now() - t2;
      return { eventsMs, oneCallMs, bytes: bytes.byteLength };`);

    const calls = roundTrip.calls.sort((a, b) => a - b);
    const files = roundTrip.files.sort((a, b) => a - b);
    // NOTE: the web view rounds performance.now() to whole milliseconds, so the mean of the
    // whole run is printed beside the percentiles.
    report.push(["command round trip (10,000 no-op calls)", `p50 ${percentile(calls, 50).toFixed(1)} ms, p99 ${percentile(calls, 99).toFixed(1)} ms, mean ${roundTrip.callsMean.toFixed(3)} ms`]);
    report.push(["static file from the page scheme (10,000 loads)", `p50 ${percentile(files, 50).toFixed(1)} ms, p99 ${percentile(files, 99).toFixed(1)} ms, mean ${roundTrip.filesMean.toFixed(3)} ms`]);
    report.push(["  round trip / static file (mean)", verdict(roundTrip.callsMean / roundTrip.filesMean, "static file from the page scheme", "<=", 0.25)]);
    const mib = (100000 * 1024) / (1024 * 1024);
    report.push(["event delivery (100,000 events of 1 KiB)", `${Math.round(100000 / (events.eventsMs / 1000))} events/s, ${(mib / (events.eventsMs / 1000)).toFixed(1)} MiB/s (${events.eventsMs.toFixed(0)} ms)`]);
    report.push(["same bytes in one call", `${(mib / (events.oneCallMs / 1000)).toFixed(1)} MiB/s (${events.oneCallMs.toFixed(0)} ms, ${events.bytes} bytes)`]);
    report.push(["  event throughput / one call", verdict(events.oneCallMs / events.eventsMs, "the same bytes in one call", ">=", 3)]);
  } finally {
    await driver.close();
  }
  report.push(["process start to first script: application", `${appStart.script} ms (median of 5)`]);
  report.push(["process start to first script: minimal WebKitGTK", `${minimalStart.script} ms (median of 5)`]);
  report.push(["process start to the first frame with the composer: application", `${appStart.usable} ms (median of 5, a new user's first start)`]);
  report.push(["process start to first frame: minimal WebKitGTK", `${minimalStart.usable} ms (median of 5)`]);
  const idleLine = (use) => `${use.resident.toFixed(1)} MiB resident, ${use.anonymous.toFixed(1)} MiB anonymous, ${use.private.toFixed(1)} MiB private`;
  report.push(["idle after start, application process", idleLine(appIdle)]);
  report.push(["idle after start, minimal WebKitGTK process", idleLine(minimalIdle)]);
  report.push(["  resident beyond the minimal program (MiB)", residentDifference(appIdle, minimalIdle)]);
  report.push(["  idle resident / minimal", verdict(appIdle.resident / minimalIdle.resident, "minimal WebKitGTK program's process", "<=", 1.1)]);
  report.push(["  usable window / minimal first frame", verdict(appStart.usable / minimalStart.usable, "minimal WebKitGTK program's first frame", "<=", 1.3)]);
} finally {
  await removeHome(home);
}
const width = Math.max(...report.map(([name]) => name.length));
for (const [name, value] of report) console.log(`${name.padEnd(width)}  ${value}`);
