// Helper-model requests with the real Claude Zedi behind the loopback Messages stand-in:
//   1. generate_thread_title from the page's call to its answer, beside the same command line,
//      environment and input run by hand (spawn, initialize, the one message, read to the exit);
//   2. run_discovery_cancel of a running title request from the page's call to its answer,
//      beside SIGKILL of the same helper's process group and its reap by hand.
// The command line and environment are the ones the application used (read from /proc while
// its helper ran); the input is the prompt the stand-in received. Times are p50 of the rounds.
// Usage: node helper_bench.mjs <application> <claude> <stand-in script> [rounds]
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, removeHome, waitFor } from "../../tests/e2e/harness.mjs";
import { waitReady } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, ratio, verdict } from "../interface/measure.mjs";
import { signInClaude, startMessagesStandIn } from "../../tests/e2e/claude_real.mjs";

const [app, claude, standIn, roundsText] = process.argv.slice(2);
if (!app || !claude || !standIn) {
  console.error("usage: helper_bench.mjs <application> <claude> <stand-in script> [rounds]");
  process.exit(2);
}
const rounds = Number(roundsText ?? 15);

const home = mkdtempSync(join(tmpdir(), "tavrin-bench-helper-"));
const temporary = join(home, "tmp");
mkdirSync(temporary);
signInClaude(home);

const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const messageRequests = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
  .filter((entry) => entry.method === "POST" && entry.url?.startsWith("/v1/messages") && !entry.url.includes("count_tokens"));
const helperFolders = () => readdirSync(temporary).filter((name) => name.startsWith("tavrin-run-discovery-"));

// Claude Zedi renames its own process, so its command line is taken at the door: the
// application starts this wrapper, which notes a helper run's arguments and environment and
// then becomes the real executable. The runs by hand start the same wrapper.
const wrapper = join(home, "claude-wrapper");
const noted = join(home, "helper-command");
writeFileSync(wrapper, `#!/bin/sh
case " $* " in *" --json-schema "*) printf '%s\\0' "$@" > "${noted}.argv"; env -0 > "${noted}.env";; esac
exec "${resolve(claude)}" "$@"
`);
chmodSync(wrapper, 0o755);

/** The helper's argument list and environment, once a helper run started. */
function helperProcess() {
  try {
    const argv = readFileSync(`${noted}.argv`, "utf8").split("\0").slice(0, -1);
    const environ = Object.fromEntries(readFileSync(`${noted}.env`, "utf8").split("\0").filter(Boolean)
      .map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]));
    return { argv: [wrapper, ...argv], environ };
  } catch {
    return null;
  }
}

/** The helper's one stream-json message, as the application writes it. */
const userLine = (prompt) => JSON.stringify({ message: { content: [{ text: prompt, type: "text" }], role: "user" }, parent_tool_use_id: null, session_id: "", type: "user" }) + "\n";

/** Starts the captured command line by hand in a fresh folder: initialize, then the message.
 * Resolves once the message is written; `exited` resolves at the exit after the output ended. */
async function startByHand(helper, prompt) {
  const folder = mkdtempSync(join(temporary, "by-hand-"));
  const child = spawn(helper.argv[0], helper.argv.slice(1), { cwd: folder, env: helper.environ, detached: true, stdio: ["pipe", "pipe", "pipe"] });
  child.stderr.resume();
  const lines = createInterface({ input: child.stdout });
  let initialized;
  const answered = new Promise((resolve) => { initialized = resolve; });
  let result = null;
  const lastLines = [];
  lines.on("line", (line) => {
    if (line.includes('"control_response"')) initialized();
    if (result === null && /^\{.*"type":"result"/.test(line) && JSON.parse(line).type === "result") result = line;
    lastLines.push(line.slice(0, 300));
  });
  const outputEnded = new Promise((resolve) => child.stdout.once("end", resolve));
  const exited = Promise.all([outputEnded, new Promise((resolve) => child.once("exit", resolve))]).then(() => {
    rmSync(folder, { recursive: true, force: true });
    if (result === null && process.env.BENCH_DEBUG) console.error(lastLines.slice(-6).join("\n"));
    return result;
  });
  child.stdin.write(JSON.stringify({ type: "control_request", request_id: "bench-initialize", request: { subtype: "initialize" } }) + "\n");
  await answered;
  child.stdin.end(userLine(prompt));
  return { child, exited };
}

const invoke = `return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;
/** The command timed in the page, from the call to its answer. */
const timed = `const begun = performance.now();
  const answer = await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));
  return { answer, ms: performance.now() - begun };`;
const options = (requestId) => ({ requestId, cwd: "", provider: "claude", model: "claude-sonnet-5-5", effort: "low", fast: false });

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", TAVRIN_VAZI_CLAUDE_PATH: wrapper, TMPDIR: temporary,
    HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
  }));
  await driver.open(app);
  await driver.setTimeouts(120000);
  if ((await driver.run(waitReady)) !== true) throw new Error("the window did not start");
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");

  // Warm-up, which also captures the helper's command line and the prompt it is given.
  const request = "TITLE:Bench the helper title\nThe nightly build is slow.";
  const warm = driver.run(invoke, "generate_thread_title", { options: options("warm-up"), prompt: request + " HELPER_DELAY_MS:1500" });
  let helper = null;
  await waitFor(async () => ((helper = helperProcess()) ? true : undefined), 30000, "the helper process");
  const warmed = await warm;
  if (warmed.ok !== "Bench the helper title") throw new Error(`warm-up: ${JSON.stringify(warmed)}`);
  // The prompt is the user text part that quotes the request (Claude Zedi adds reminders beside it).
  const texts = messageRequests().at(-1).body.messages.filter((message) => message.role === "user")
    .flatMap((message) => (Array.isArray(message.content) ? message.content : [{ type: "text", text: message.content }]))
    .filter((part) => part.type === "text").map((part) => part.text);
  const prompt = texts.find((text) => text.includes("TITLE:Bench the helper title")).replace(" HELPER_DELAY_MS:1500", "");
  {
    const { exited } = await startByHand(helper, prompt);
    const got = await exited;
    if (!got?.includes("Bench the helper title")) throw new Error(`the command line run by hand gave no title: ${got?.slice(0, 400)}; prompt ${prompt.slice(0, 200)}`);
  }

  // 1. A title, from the command to its answer.
  const titles = [];
  const byHand = [];
  for (let round = 0; round < rounds; round++) {
    const measured = await driver.run(timed, "generate_thread_title", { options: options(`title-${round}`), prompt: request });
    if (measured.answer.ok !== "Bench the helper title") throw new Error(`title ${round}: ${JSON.stringify(measured.answer)}`);
    titles.push(measured.ms);
    const begun = performance.now();
    const { exited } = await startByHand(helper, prompt);
    await exited;
    byHand.push(performance.now() - begun);
  }

  // 2. A cancel of a running title request, from the command to its answer.
  const cancels = [];
  const kills = [];
  const held = prompt.replace("TITLE:Bench the helper title", "TITLE:Held HELPER_DELAY_MS:60000");
  for (let round = 0; round < rounds; round++) {
    const seen = messageRequests().length;
    const running = driver.run(invoke, "generate_thread_title", { options: options(`held-${round}`), prompt: request.replace("TITLE:Bench the helper title", "TITLE:Held HELPER_DELAY_MS:60000") });
    await waitFor(async () => (messageRequests().length > seen ? true : undefined), 30000, "the held request at the stand-in");
    const measured = await driver.run(timed, "run_discovery_cancel", { requestId: `held-${round}` });
    if (measured.answer.ok !== null) throw new Error(`cancel ${round}: ${JSON.stringify(measured.answer)}`);
    cancels.push(measured.ms);
    await running;

    const before = messageRequests().length;
    const { child, exited } = await startByHand(helper, held);
    await waitFor(async () => (messageRequests().length > before ? true : undefined), 30000, "the held request by hand");
    const begun = performance.now();
    process.kill(-child.pid, "SIGKILL");
    await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once("exit", resolve)));
    kills.push(performance.now() - begun);
    await exited;
  }
  if (helperFolders().length !== 0) throw new Error(`workspaces left: ${helperFolders().join(", ")}`);

  const load = readFileSync("/proc/loadavg", "utf8").trim();
  const p50 = (values) => quantile(values, 0.5);
  console.log(`load ${load}; ${rounds} rounds each`);
  console.log(`generate_thread_title, command to answer: p50 ${ms(p50(titles))}, p90 ${ms(quantile(titles, 0.9))}`);
  console.log(`floor: the same command line and input by hand, spawn to exit: p50 ${ms(p50(byHand))}, p90 ${ms(quantile(byHand, 0.9))}`);
  console.log(verdict("title", "by hand", p50(titles), p50(byHand), 1.1));
  console.log(`run_discovery_cancel of a running title, command to answer: p50 ${ms(p50(cancels))}, p90 ${ms(quantile(cancels, 0.9))}`);
  console.log(`floor: SIGKILL of the same group and its reap by hand: p50 ${ms(p50(kills))}, p90 ${ms(quantile(kills, 0.9))}`);
  console.log(verdict("cancel", "kill and reap", p50(cancels), p50(kills), 1.5));
  console.log(`ratios: title ${ratio(p50(titles), p50(byHand))}, cancel ${ratio(p50(cancels), p50(kills))}`);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await removeHome(home);
}
