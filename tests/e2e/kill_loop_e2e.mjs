// The application ended while its agents work, again and again: each round opens the real
// window, starts the Codex app server, sends a message to Claude in a new chat and, while the
// answer streams (Claude Zedi has left a child of its own in its process group by then),
// ends the application by SIGKILL, SIGTERM, SIGINT or SIGHUP. Two seconds after the
// application is gone no agent process of the round may be alive: not Claude Zedi, not the
// app server, not anything in their process groups. A termination signal runs the same
// ordered shutdown as closing the window. The first rounds use the fake Claude Zedi and the
// fake codex; the last ones the real `claude` and `codex` of tests/peers, whose turn runs a
// long Bash command.
//   TAVRIN_KILL_ROUNDS       rounds with the fakes (default 4, one per signal)
//   TAVRIN_KILL_REAL_ROUNDS  rounds with the real peers (default 2, SIGKILL and SIGTERM: the real
//                            Claude Zedi starts its Bash commands in sessions of their own, outside
//                            its process group)
// Usage: node kill_loop_e2e.mjs <application> <fake_claude> <fake_runtime> <fake_codex> <peers bin folder> <stand-in script>
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";
import { thenSkipTour } from "./window.mjs";

const [app, fakeClaude, fakeRuntime, fakeCodex, peersBin, standIn] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime || !fakeCodex || !peersBin || !standIn) {
  console.error("usage: kill_loop_e2e.mjs <application> <fake_claude> <fake_runtime> <fake_codex> <peers bin folder> <stand-in script>");
  process.exit(2);
}
const fakeRounds = Number(process.env.TAVRIN_KILL_ROUNDS ?? 4);
const realRounds = Number(process.env.TAVRIN_KILL_REAL_ROUNDS ?? 2);
const SIGNALS = ["SIGKILL", "SIGTERM", "SIGINT", "SIGHUP"];
const SIGNAL_NUMBERS = { SIGHUP: 1, SIGINT: 2, SIGKILL: 9, SIGTERM: 15 };
/** The Bash command the real Claude Zedi runs while the application is ended. */
const LONG_COMMAND = "tail -f /dev/null";

// ----- processes -----

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "latin1");
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { state: fields[0], parent: Number(fields[1]), group: Number(fields[2]) };
  } catch {
    return null;
  }
}

/** Alive and not a zombie (an orphan's zombie may wait for a reaper that never comes here). */
const alive = (pid) => {
  const found = stat(pid);
  return found !== null && found.state !== "Z";
};

/** Live processes whose environment holds `entry`, except the WebDriver and the web engine's
 * own helpers (they end by their own rules once their window is gone). */
function processesWith(entry, except) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid || except.includes(Number(name))) continue;
    try {
      if (!readFileSync(`/proc/${name}/environ`, "latin1").includes(`\0${entry}\0`)) continue;
      if (readlinkSync(`/proc/${name}/exe`).includes("WebKit")) continue;
      if (alive(Number(name))) found.push(Number(name));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

/** Live processes in any of `groups`. */
function membersOf(groups) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const member = stat(name);
    if (member && member.state !== "Z" && groups.includes(member.group)) found.push(Number(name));
  }
  return found;
}

const describe = (pids) => pids.map((pid) => {
  try {
    return `${pid}:${readFileSync(`/proc/${pid}/cmdline`, "latin1").replaceAll("\0", " ").trim()}`;
  } catch {
    return `${pid}:?`;
  }
}).join(", ");

/** The JSON lines of a log a program may be writing: an unfinished last line is left out. */
const logEntries = (file) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").flatMap((line) => {
  try {
    return line ? [JSON.parse(line)] : [];
  } catch {
    return [];
  }
}) : []);

// ----- the window -----

const waitReady = thenSkipTour(`
  for (let i = 0; i < 300; i++) {
    if (document.documentElement.classList.contains("startup-ready")) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return document.documentElement.className;`);

const invoke = (driver, name, payload = {}) => driver.run(`
  return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`, name, payload);

async function find(driver, css, text = "", ms = 30000) {
  await waitFor(async () => {
    const found = await driver.run(`
      document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
      const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0);
      if (!element) return false;
      element.setAttribute("data-e2e-target", "1");
      return true;`, css, text);
    return found ? true : undefined;
  }, ms, `${css} "${text}"`);
  return Object.values(await driver.findElement("[data-e2e-target]"))[0];
}

async function click(driver, css, text = "") {
  const element = await find(driver, css, text);
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
}

/** A new chat with Claude, and the message sent with Enter. */
async function sendToClaude(driver, message) {
  await click(driver, ".welcome-action", "Normal chat");
  await find(driver, "select[aria-label='Thread provider']");
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
  const box = await find(driver, "textarea[aria-label=Message]");
  await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `${message}\uE007` });
}

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);

/** Opens the window on a fresh home with `overrides`, signed in to Claude with the subscription. */
async function launch(home, overrides) {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...overrides }));
  try {
    await driver.open(app);
    await driver.setTimeouts(60000);
    expectEqual(await driver.run(waitReady), true, "start-up state");
    await invoke(driver, "claude_billing_set", { billing: "subscription" });
    await waitFor(async () => ((await invoke(driver, "claude_runtime_status")).ok?.loggedIn === true ? true : undefined), 60000, "Claude Zedi signed in");
  } catch (error) {
    await driver.close().catch(() => undefined);
    throw error;
  }
  return driver;
}

/**
 * Ends the application by `signal` and checks what is left once it died: no process of the
 * round (`marker` in its environment) and nothing in the groups of `agents`, waited for while
 * they go.
 */
async function endAndCheck(driver, signal, marker, agents, shutdownLog) {
  const application = driver.appPid;
  expectTrue(application && alive(application), "the application runs");
  const groups = [...new Set(agents.map((pid) => stat(pid)?.group).filter((group) => group > 1))];
  process.kill(application, signal);
  await waitFor(async () => (alive(application) ? undefined : true), 20000, `the application to end by ${signal}`);
  let left = [];
  let inGroups = [];
  await waitFor(() => {
    left = processesWith(marker, [driver.child.pid]);
    inGroups = membersOf(groups);
    return left.length === 0 && inGroups.length === 0 ? true : undefined;
  }, 20000, "the round's processes to end").catch(() => undefined);
  driver.appPid = null;
  expectEqual(describe(left), "", `processes of the round after the application ended by ${signal}`);
  expectEqual(describe(inGroups), "", `members of the agents' process groups after the application ended by ${signal}`);
  if (signal !== "SIGKILL") {
    const steps = existsSync(shutdownLog) ? readFileSync(shutdownLog, "utf8").trim().split("\n") : [];
    expectEqual(steps.slice(0, 2).concat(steps.slice(-1)), ["codex", "claude", `exit-status ${128 + SIGNAL_NUMBERS[signal]}`],
      `the ordered shutdown after ${signal} (steps: ${steps.join(", ")})`);
  }
}

// ----- the fakes -----

const event = (inner) => ({ print: { type: "stream_event", event: inner } });
const text = (value) => event({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: value } });
/** An answer that streams a word every 300 ms for minutes, with a child left in the group. */
const streaming = [
  { await: "initialize" }, initAnswer, { await: "user" },
  { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
  event({ type: "message_start", message: { id: "msg-long" } }),
  text("The answer streams "),
  { grandchild: true },
  ...Array.from({ length: 600 }, () => [{ sleep_ms: 300 }, text("on ")]).flat(),
  { ignore_eof: true },
];

async function fakeRound(round, signal) {
  const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-kill-"));
  const fake = installFakeClaude("tavrin-e2e-kill", fakeClaude, fakeRuntime);
  const codex = join(fake.tools, "codex");
  copyFileSync(fakeCodex, codex);
  chmodSync(codex, 0o755);
  const codexScenario = join(fake.tools, "codex-scenario.jsonl");
  writeFileSync(codexScenario, JSON.stringify({ ignore_eof: true }) + "\n");
  const codexLog = join(fake.tools, "codex.log");
  const shutdownLog = join(home, "shutdown.log");
  const marker = `TAVRIN_TEST_KILL_ROUND=${randomUUID()}`;
  fake.play([...streaming, catalogueAnswer]);
  let driver;
  try {
    await check(`round ${round}: ${signal} while the fake Claude Zedi streams and the app server runs`, async () => {
      driver = await launch(home, {
        ...fake.environment, TAVRIN_VAZI_CODEX_PATH: codex, FAKE_CODEX_SCENARIO: codexScenario, FAKE_CODEX_LOG: codexLog,
        TAVRIN_TEST_SHUTDOWN_LOG: shutdownLog, [marker.split("=")[0]]: marker.split("=")[1],
      });
      const instance = await invoke(driver, "runtime_instance");
      expectTrue(instance.ok, `the app server started: ${JSON.stringify(instance)}`);
      const codexPid = await waitFor(() => logEntries(codexLog).find((entry) => "pid" in entry)?.pid, 15000, "the app server's process");
      await sendToClaude(driver, "Tell me a long story.");
      const grandchild = await waitFor(() => logEntries(fake.log).find((entry) => "grandchild" in entry)?.grandchild, 30000, "Claude Zedi's own child");
      let seen = null;
      await waitFor(async () => ((seen = await status(driver)) === "Working" ? true : undefined), 15000,
        () => `the turn working (status "${seen}")`);
      // Claude Zedi and its child, a fork of the same program.
      const claudes = fake.processes();
      expectTrue(claudes.length > 0, "Claude Zedi runs");
      expectTrue(alive(codexPid) && alive(grandchild), "the app server and Claude Zedi's child run");
      await endAndCheck(driver, signal, marker, [...claudes, codexPid, grandchild], shutdownLog);
    });
  } finally {
    if (driver) await driver.close().catch(() => undefined);
    await removeHome(home);
    await removeHome(fake.tools);
  }
}

// ----- the real peers -----

const claudeReal = join(peersBin, "claude");
const codexReal = join(peersBin, "codex");

async function realRound(round, signal) {
  const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-kill-real-"));
  // A signed-in subscription, as Claude Zedi keeps it.
  mkdirSync(join(home, ".claude"), { recursive: true });
  const credentials = join(home, ".claude", ".credentials.json");
  writeFileSync(credentials, JSON.stringify({
    claudeAiOauth: {
      accessToken: "sk-ant-oat01-test", refreshToken: "sk-ant-ort01-test", expiresAt: Date.now() + 365 * 86400_000,
      scopes: ["user:inference", "user:profile", "user:sessions:claude_code"], subscriptionType: "max", rateLimitTier: "default_claude_max_20x",
    },
  }));
  chmodSync(credentials, 0o600);
  const server = spawn(process.execPath, [standIn, join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
  const shutdownLog = join(home, "shutdown.log");
  const marker = `TAVRIN_TEST_KILL_ROUND=${randomUUID()}`;
  let driver;
  try {
    await check(`round ${round}: ${signal} while the real Claude Zedi runs a Bash command and the real app server runs`, async () => {
      expectTrue(existsSync(claudeReal) && existsSync(codexReal), `the real peers are installed in ${peersBin}`);
      const endpoints = await new Promise((resolve, reject) => {
        createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
        server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
      });
      driver = await launch(home, {
        TAVRIN_VAZI_CLAUDE_PATH: claudeReal, TAVRIN_VAZI_CODEX_PATH: codexReal,
        HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
        TAVRIN_TEST_SHUTDOWN_LOG: shutdownLog, [marker.split("=")[0]]: marker.split("=")[1],
      });
      const instance = await invoke(driver, "runtime_instance");
      expectTrue(instance.ok, `the app server started: ${JSON.stringify(instance)}`);
      const codexExe = realpathSync(codexReal);
      const running = (exe) => processesWith(marker, [driver.child.pid]).filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "latin1").includes(exe) || readlinkSync(`/proc/${pid}/exe`).includes(exe);
        } catch {
          return false;
        }
      });
      await sendToClaude(driver, `Please RUN_TOOL:${LONG_COMMAND}`);
      // The command may ask first; allowed once, it runs until the application ends.
      const command = await waitFor(async () => {
        const found = running(LONG_COMMAND.split(" ")[0]).filter((pid) => readFileSync(`/proc/${pid}/cmdline`, "latin1").replaceAll("\0", " ").includes(LONG_COMMAND));
        if (found.length > 0) return found;
        const allow = await driver.run(`return [...document.querySelectorAll(".approval-inline button")].some((button) => button.textContent.includes("Allow once"));`);
        if (allow) await click(driver, ".approval-inline button", "Allow once").catch(() => undefined);
        return undefined;
      }, 120000, `"${LONG_COMMAND}" running`).catch(async (error) => {
        const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, document.querySelector(".thread-body")?.innerText.slice(0, 400)];`);
        throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
      });
      const claudes = processesWith(marker, [driver.child.pid]).filter((pid) => {
        const line = readFileSync(`/proc/${pid}/cmdline`, "latin1");
        return line.includes("claude") && !line.includes(LONG_COMMAND);
      });
      const servers = running(codexExe).concat(running("app-server"));
      expectTrue(claudes.length > 0, "the real Claude Zedi runs");
      expectTrue(servers.length > 0, `the real app server runs (${describe(processesWith(marker, [driver.child.pid]))})`);
      await endAndCheck(driver, signal, marker, [...claudes, ...servers, ...command], shutdownLog);
    });
  } finally {
    if (driver) await driver.close().catch(() => undefined);
    server.kill();
    await removeHome(home);
  }
}

try {
  for (let round = 1; round <= fakeRounds; round++) await fakeRound(round, SIGNALS[(round - 1) % SIGNALS.length]);
  for (let round = 1; round <= realRounds; round++) await realRound(fakeRounds + round, SIGNALS[(round - 1) % SIGNALS.length]);
} catch (error) {
  fail("session", error);
}
finish();
