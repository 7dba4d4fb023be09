// End-to-end test of the Codex app server from the real page, with the fake codex (which
// here does not end at the end of its input, so only the application can stop it):
// `runtime_instance` starts it and "codex-runtime" announces it, `codex_runtime_status` shows
// the running path, `performance_snapshot` counts its memory, `restart_runtime` replaces it
// and its process, and quitting leaves no fake codex behind.
// Usage: node codex_runtime_e2e.mjs <application> <fake_codex>
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, liveFakeProcesses, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeCodex] = process.argv.slice(2);
if (!app || !fakeCodex) {
  console.error("usage: codex_runtime_e2e.mjs <application> <fake_codex>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-"));
const bin = join(home, "tools", "bin");
mkdirSync(bin, { recursive: true });
const codex = join(bin, "codex");
copyFileSync(fakeCodex, codex);
chmodSync(codex, 0o755);
const scenario = join(home, "scenario.jsonl");
writeFileSync(scenario, JSON.stringify({ ignore_eof: true }) + "\n");
const log = join(home, "codex.log");
const shutdownLog = join(home, "shutdown.log");

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  TAVRIN_TEST_SHUTDOWN_LOG: shutdownLog,
  TAVRIN_VAZI_CODEX_PATH: codex,
  FAKE_CODEX_SCENARIO: scenario,
  FAKE_CODEX_LOG: log,
});

/** Live fake codex processes of this run. */
const fakeProcesses = () => liveFakeProcesses(codex, `FAKE_CODEX_LOG=${log}`);

/** The app servers the fake logged, by process id, in start order. */
function startedPids() {
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
    .filter((entry) => "pid" in entry).map((entry) => entry.pid);
}

const invoke = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;

/** In the page: collect every "codex-runtime" payload as the page would receive it. */
const listen = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  const internals = window.__TAVRIN_INTERNALS__;
  window.__codexRuntime = [];
  const handler = internals.transformCallback((event) => window.__codexRuntime.push(event.payload));
  await internals.invoke("plugin:event|listen", { event: "codex-runtime", target: { kind: "Any" }, handler });
  return true;`;

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  const call = (name, payload = {}) => driver.run(invoke, name, payload);
  const runtimeEvents = async () => await driver.run("return window.__codexRuntime;");
  await driver.run(listen);
  let first;

  await check("runtime_instance starts the app server and codex-runtime announces it", async () => {
    const instance = await call("runtime_instance");
    expectTrue(instance.ok, `runtime_instance refused: ${instance.error}`);
    first = instance.ok;
    await waitFor(async () => ((await runtimeEvents()).some((e) => e.alive === true && e.instance === first) ? true : undefined),
      10000, "codex-runtime alive for the new instance");
    expectEqual(fakeProcesses(), startedPids(), "one fake codex runs, the one that was started");
    expectEqual((await call("runtime_instance")).ok, first, "asked again, the same instance");
  });

  await check("codex_runtime_status shows the running app server", async () => {
    const status = await call("codex_runtime_status");
    expectTrue(status.ok, `codex_runtime_status refused: ${status.error}`);
    expectEqual(status.ok.runningPath, codex, "the running path");
    expectEqual(status.ok.runningVersion, "codex-cli 0.161.0", "the running version");
    expectEqual(status.ok.runtimeChanged, false, "the installed codex is the running one");
  });

  await check("performance_snapshot counts the app server's memory", async () => {
    const snapshot = await call("performance_snapshot");
    expectTrue(snapshot.ok, `performance_snapshot refused: ${snapshot.error}`);
    expectTrue(snapshot.ok.appServerResidentBytes > 0, `app server memory: ${JSON.stringify(snapshot.ok)}`);
  });

  await check("restart_runtime gives a new instance and the old process is gone", async () => {
    const [old] = startedPids();
    const restarted = await call("restart_runtime");
    expectEqual(restarted, { ok: null }, "restart_runtime");
    const instance = await call("runtime_instance");
    expectTrue(instance.ok && instance.ok !== first, `a new instance: ${JSON.stringify(instance)}`);
    const pids = startedPids();
    expectEqual(pids.length, 2, "a second app server was started");
    expectEqual(fakeProcesses(), [pids[1]], "only the new app server runs");
    expectTrue(pids[1] !== old, "the new app server is another process");
    // The event comes after the answer, with the page's next delivery.
    let events = [];
    await waitFor(async () => ((events = await runtimeEvents()).some((e) => e.alive === false && e.instance === first && e.cutoffConfirmed === true) ? true : undefined),
      10000, () => `the old instance reported gone: ${JSON.stringify(events)}`);
  });

  await check("quitting leaves no fake codex process", async () => {
    expectEqual(fakeProcesses().length, 1, "the app server runs before quitting");
    // Quit as the user does: the window's close request, which the page lets through.
    await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("__automation_close_request", {}); return true;`)
      .catch(() => undefined);
    await waitFor(async () => (existsSync(shutdownLog) && readFileSync(shutdownLog, "utf8").includes("exit-status") ? true : undefined),
      15000, "the application to exit");
    await driver.close();
    driver = undefined;
    await waitFor(async () => (fakeProcesses().length === 0 ? true : undefined), 10000, "no fake codex after quitting")
      .catch(() => undefined);
    let steps = "";
    try { steps = readFileSync(shutdownLog, "utf8"); } catch { /* none written */ }
    expectEqual(fakeProcesses(), [], `fake codex processes after quitting (shutdown steps: ${JSON.stringify(steps)})`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
finish();
