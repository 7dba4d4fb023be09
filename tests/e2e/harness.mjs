// What every end-to-end script shares: named checks with a summary and exit status, and
// comparisons of JSON values by content.

import "./display.mjs";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const results = [];
const scriptStarted = Date.now();

/** Runs one named check; a thrown error fails it and the run goes on. */
export async function check(name, body) {
  const started = Date.now();
  // How long each check took, so the slow steps of a journey show in its log.
  const took = () => `(${((Date.now() - started) / 1000).toFixed(1)} s)`;
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name} ${took()}`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name} ${took()}: ${error.message}${error.cause ? ` (${error.cause.message ?? error.cause})` : ""}`);
  }
}

/** Records a failure outside any check (the session itself broke). */
export function fail(name, error) {
  results.push({ name, ok: false });
  console.log(`FAIL ${name}: ${error.message}`);
}

/** Prints the summary and ends the process: status 0 only when every check passed. */
export function finish() {
  console.log(`${((Date.now() - scriptStarted) / 1000).toFixed(1)} s in all`);
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

/** JSON text with the keys of every object sorted, so values compare by content. */
export function canonical(value) {
  return JSON.stringify(value, (_, v) =>
    v && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : v);
}

export function expectEqual(actual, expected, what) {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export function expectTrue(value, what) {
  if (!value) throw new Error(what);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it answers something other than undefined, or fails after `ms`;
 * `what` (a text, or a function giving one when the wait fails) names what was awaited. */
export async function waitFor(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await sleep(50);
  }
}

/** Waits until the clock reads past `at` (milliseconds since the epoch), for what the application
 * does by the clock: a prompt falling due, a quiet period ending. `what` names the moment. */
export function waitUntil(at, what) {
  return waitFor(() => (Date.now() > at ? true : undefined), Math.max(0, at - Date.now()) + 10000, what);
}

/** The address of the bridge module, from the manifest of the interface build that was embedded. */
export function sharedModule(interfaceBuild) {
  const manifest = JSON.parse(readFileSync(join(interfaceBuild, ".vite", "manifest.json"), "utf8"));
  const entry = Object.values(manifest).find((item) => item.name === "shared" && item.isEntry);
  return "/" + entry.file;
}

/** The environment an application under test runs in: its own home and XDG folders under
 * `home`, no session bus (GTK would otherwise start one, and an accessibility bus, that
 * outlive the run), no inherited release-QA profile or automation switch; `overrides` last. */
export function appEnvironment(home, overrides = {}) {
  const environment = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    NO_AT_BRIDGE: "1",
    // Mesa's shader cache is written by web processes still shutting down after the
    // application has gone, which races the removal of the temporary home.
    MESA_SHADER_CACHE_DISABLE: "true",
  };
  delete environment.TAVRIN_RELEASE_QA_ROOT;
  delete environment.TAVRIN_TEST_AUTOMATION;
  return { ...environment, ...overrides };
}

/**
 * Makes `opener` (tests/fakes/fake_opener) GIO's default handler for the given MIME types in the
 * XDG folders of `home`, and answers the log it writes on each launch (pass it to the
 * application as TAVRIN_FAKE_OPENER_LOG).
 */
export function installFakeOpener(home, opener, mimeTypes) {
  mkdirSync(join(home, "data", "applications"), { recursive: true });
  mkdirSync(join(home, "config"), { recursive: true });
  writeFileSync(join(home, "data", "applications", "tavrin-test-opener.desktop"), [
    "[Desktop Entry]", "Type=Application", "Name=Test opener", `Exec=${opener} %u`, `MimeType=${mimeTypes.join(";")};`, "",
  ].join("\n"));
  writeFileSync(join(home, "config", "mimeapps.list"), ["[Default Applications]", ...mimeTypes.map((type) => `${type}=tavrin-test-opener.desktop`), ""].join("\n"));
  return join(home, "opened.txt");
}

/** Ids of the live processes (zombies aside) running `executable` with `environmentEntry`
 * ("NAME=value") in their environment: a fake of one test run, told apart from other runs'. */
export function liveFakeProcesses(executable, environmentEntry) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const command = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0")[0];
      const state = readFileSync(`/proc/${entry}/stat`, "latin1").split(") ").at(-1)?.[0];
      const environ = readFileSync(`/proc/${entry}/environ`, "latin1");
      if (command === executable && environ.includes(`${environmentEntry}\0`) && state !== "Z") found.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

/** Ids of the processes that still run with `home`, or a folder inside it, as their HOME:
 * the application under test and every helper it started (web processes, drivers) inherit
 * that environment. */
function processesOfHome(home) {
  const markers = [`\0HOME=${home}\0`, `\0HOME=${home}/`];
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environ = "\0" + readFileSync(`/proc/${entry}/environ`, "latin1");
      if (markers.some((marker) => environ.includes(marker))) found.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

/** Ends every process left running in the temporary `home`, waits for them to go, then
 * removes the folder. A folder that still cannot be removed is reported, not failed: the
 * checks are over by then. */
/**
 * A parent for folders whose parents must hold no empty ".git": Codex's sandbox mounts an empty
 * ".git" over each folder it may write (the temporary folder among them) while a sandboxed
 * command of another test runs, and leaves it behind when that command is stopped; an empty
 * ".git" above a folder rightly blocks automatic Git set-up there.
 */
export const outsideTemporaryFolder = "/var/tmp";

export async function removeHome(home) {
  const deadline = Date.now() + 5000;
  for (let left = processesOfHome(home); left.length > 0 && Date.now() < deadline; left = processesOfHome(home)) {
    for (const pid of left) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
    await sleep(50);
  }
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (error) {
    console.log(`note: the temporary folder ${home} was left behind: ${error.message}`);
  }
}
