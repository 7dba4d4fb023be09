// Records what the real codex app server sends the page, for the page's unit tests of the
// Codex event folding. A tool, not a test: run it by hand when codex or the way the application
// relays its events changes, look at the files it writes, and commit them.
//
//   node tests/peers/record_codex_events.mjs <application> [<codex>] [<fixtures folder>]
//
// <codex> defaults to tests/peers/node_modules/.bin/codex, the folder to
// interface/src/features/codex/fixtures. It needs a display (run it under xvfb-run) and
// WebKitWebDriver, as the window tests do.
//
// The application runs under WebDriver with the real codex and the LM Studio stand-in
// (stand_ins/lmstudio_stand_in.mjs). A script in the page listens to the "codex-event" and
// "codex-events" events, as the page's own listener does, and drives one LM Studio thread per
// scene through `codex_rpc` and `codex_respond`:
//   answer.json     a turn answered with text
//   approval.json   "ask" permission: a command that asks to run outside the sandbox, allowed once
//   steer.json      a slow answer steered mid-stream with `turn/steer`
//   interrupt.json  a slow answer stopped mid-stream with `turn/interrupt`
// Each file holds {scene, codex, calls, events}: the calls the page made with their answers or
// errors (in order), and every event payload relayed while the scene ran, as the page received it
// (a batch is spread into its payloads). The test home's path reads "/home/tester" and each
// server-made id keeps its text, so the files replay as one consistent session.

import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { appEnvironment, removeHome, sleep, waitFor } from "../e2e/harness.mjs";
import { Driver } from "../e2e/webdriver.mjs";
import { waitReady } from "../e2e/window.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [app, codexArgument, folderArgument] = process.argv.slice(2);
if (!app) {
  console.error("usage: record_codex_events.mjs <application> [<codex>] [<fixtures folder>]");
  process.exit(2);
}
const codex = resolve(codexArgument ?? join(here, "node_modules", ".bin", "codex"));
const fixtures = resolve(folderArgument ?? join(here, "..", "..", "interface", "src", "features", "codex", "fixtures"));
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const codexVersion = execFileSync(codex, ["--version"], { encoding: "utf8" }).trim();

// Codex keeps its home in the application's data folder, which must not lie in its temp folder.
const home = mkdtempSync(join(tmpdir(), "tavrin-record-codex-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-record-codex-tmp-"));
const project = join(home, "project");
mkdirSync(project);
const standIn = spawn(process.execPath, [join(here, "stand_ins", "lmstudio_stand_in.mjs"), join(home, "stand-in")],
  { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolvePort, reject) => {
  createInterface({ input: standIn.stdout }).once("line", (line) => resolvePort(JSON.parse(line)));
  standIn.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

const listen = `
  const internals = window.__TAVRIN_INTERNALS__;
  window.__recorded = [];
  const single = internals.transformCallback((event) => window.__recorded.push(event.payload));
  const batch = internals.transformCallback((event) => window.__recorded.push(...event.payload));
  await internals.invoke("plugin:event|listen", { event: "codex-event", target: { kind: "Any" }, handler: single });
  await internals.invoke("plugin:event|listen", { event: "codex-events", target: { kind: "Any" }, handler: batch });
  return true;`;
const invoke = `return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;

// The LM Studio thread as the page starts it (provider key "lmstudio_brenvolt", the server's
// "/v1" address, "responses" wire format); `ask` gives on-request approvals in a writable sandbox.
const config = {
  model_providers: { lmstudio_brenvolt: { name: "LM Studio", base_url: endpoints.baseUrl, env_key: "LMSTUDIO_API_KEY",
    env_key_instructions: "Configure the optional LM Studio API token in Tavrin Zedi Settings.", wire_api: "responses" } },
  project_doc_max_bytes: 0, project_doc_fallback_filenames: [], model_context_window: 32768,
  features: { multi_agent: false, multi_agent_v2: false, apps: false, remote_plugin: false },
};
const threadStart = (ask) => ({ cwd: project, runtimeWorkspaceRoots: [project], model: "standin-model",
  modelProvider: "lmstudio_brenvolt", sandbox: ask ? "workspace-write" : "read-only",
  approvalPolicy: ask ? "on-request" : "never", baseInstructions: "", config, serviceName: "Tavrin Zedi" });
const turnStart = (threadId, text, ask) => ({ threadId, cwd: project, runtimeWorkspaceRoots: [project],
  input: [{ type: "text", text, text_elements: [] }], model: "standin-model", approvalPolicy: ask ? "on-request" : "never",
  sandboxPolicy: ask ? { type: "workspaceWrite", writableRoots: [project], networkAccess: true, excludeTmpdirEnvVar: false,
    excludeSlashTmp: false } : { type: "readOnly", networkAccess: false } });

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_VAZI_CODEX_PATH: codex,
    TMPDIR: appTemp, SHELL: "/bin/bash" }));
  await driver.open(app);
  await driver.setTimeouts(120000);
  if ((await driver.run(waitReady)) !== true) throw new Error("the page did not start");
  await driver.run(listen);

  const recorded = async () => await driver.run("return window.__recorded;");
  const eventsSince = async (from) => (await recorded()).slice(from);
  const has = (events, method, test = () => true) => events.find((event) => event?.method === method && test(event));

  /** One scene: `body` makes calls through `call`; every event from its start is kept. */
  async function scene(name, body) {
    const from = (await recorded()).length;
    const calls = [];
    const call = async (command, args) => {
      const answer = await driver.run(invoke, command, args);
      calls.push({ command, args, ...answer });
      return answer;
    };
    const rpc = async (method, params) => {
      const answer = await call("codex_rpc", { method, params });
      if (answer.error !== undefined) throw new Error(`${method}: ${answer.error}`);
      return answer.ok;
    };
    const waitEvent = (method, test, ms = 60000) => waitFor(async () => has(await eventsSince(from), method, test), ms, `${name}: ${method}`);
    await body({ rpc, call, waitEvent, eventsSince: () => eventsSince(from) });
    // The last notifications of the turn follow its completion closely.
    await sleep(500);
    const file = join(fixtures, `${name}.json`);
    const text = JSON.stringify({ scene: name, codex: codexVersion, calls, events: await eventsSince(from) }, null, 1)
      .replaceAll(realpathSync(home), "/home/tester").replaceAll(home, "/home/tester")
      .replaceAll(endpoints.baseUrl, "http://127.0.0.1:1234/v1");
    mkdirSync(fixtures, { recursive: true });
    writeFileSync(file, text + "\n");
    console.log(`wrote ${file}`);
  }

  const completedIn = (threadId) => (event) => event.params?.threadId === threadId;

  await scene("answer", async ({ rpc, waitEvent }) => {
    const { thread } = await rpc("thread/start", threadStart(false));
    await rpc("turn/start", turnStart(thread.id, "Say hello.", false));
    await waitEvent("turn/completed", completedIn(thread.id));
  });

  await scene("approval", async ({ rpc, call, waitEvent }) => {
    const { thread } = await rpc("thread/start", threadStart(true));
    await rpc("turn/start", turnStart(thread.id, "Please ESCALATE:approved.txt", true));
    const request = await waitEvent("item/commandExecution/requestApproval", completedIn(thread.id));
    const { threadId, turnId, itemId } = request.params;
    const answered = await call("codex_respond", { id: request.id, result: { decision: "accept" },
      expected: { method: request.method, threadId, turnId, itemId } });
    if (answered.error !== undefined) throw new Error(`codex_respond: ${answered.error}`);
    await waitEvent("turn/completed", completedIn(thread.id));
    if (readFileSync(join(project, "approved.txt"), "utf8") !== "escalated") throw new Error("the allowed command wrote nothing");
  });

  const deltasOf = (events, threadId) => events.filter((event) => event?.method === "item/agentMessage/delta"
    && event.params?.threadId === threadId).length;

  await scene("steer", async ({ rpc, waitEvent, eventsSince: since }) => {
    const { thread } = await rpc("thread/start", threadStart(false));
    const { turn } = await rpc("turn/start", turnStart(thread.id, "Please SLOW_REPLY.", false));
    await waitFor(async () => (deltasOf(await since(), thread.id) >= 5 ? true : undefined), 60000, "steer: deltas");
    await rpc("turn/steer", { threadId: thread.id, expectedTurnId: turn.id,
      input: [{ type: "text", text: "Keep it short instead.", text_elements: [] }] });
    await waitEvent("turn/completed", completedIn(thread.id));
  });

  await scene("interrupt", async ({ rpc, waitEvent, eventsSince: since }) => {
    const { thread } = await rpc("thread/start", threadStart(false));
    const { turn } = await rpc("turn/start", turnStart(thread.id, "Please SLOW_REPLY.", false));
    await waitFor(async () => (deltasOf(await since(), thread.id) >= 5 ? true : undefined), 60000, "interrupt: deltas");
    await rpc("turn/interrupt", { threadId: thread.id, turnId: turn.id });
    await waitEvent("turn/completed", completedIn(thread.id));
  });
} catch (error) {
  console.error(`recording failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  if (driver) await driver.close().catch(() => undefined);
  standIn.kill();
}
await removeHome(home);
await removeHome(appTemp);
