// End-to-end journey with the real codex app server in the real window, offline, as a user
// who has saved an OpenRouter key: the key is saved in the credential store, an
// OpenRouter thread's turn runs a command that prints its environment, and the model's
// requests reach the loopback OpenRouter stand-in (tests/peers/stand_ins) through the
// application's relay with the saved key. Neither the key nor the relay's token shows in the
// page, and codex's home (its shell snapshots above all) never holds the key.
// Runs on a private Secret Service (tests/support/run_with_keyring.sh).
// Usage: node codex_openrouter_real_e2e.mjs <application> <codex> <stand-in script>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, standIn] = process.argv.slice(2);
if (!app || !codex || !standIn) {
  console.error("usage: codex_openrouter_real_e2e.mjs <application> <codex> <stand-in script>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("codex_openrouter_real_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}

// Texts no other text could hold by chance.
const unique = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
const key = `sk-or-v1-e2e${unique}keytext`;
const anthropicKey = `sk-ant-api03-e2e${unique}notforcodex`;
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-openrouter-"));
const project = join(home, "project");
mkdirSync(project);
const codexHome = join(home, "data", "dev.tavrin.zedi", "codex-home");
const serverFolder = mkdtempSync(join(tmpdir(), "tavrin-e2e-openrouter-stand-in-"));

const server = spawn(process.execPath, [standIn, serverFolder], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  // The private bus with the keyring; the harness turns the session bus off otherwise.
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  TAVRIN_VAZI_CODEX_PATH: codex,
  // Test builds only: the relay's upstream is the stand-in, under OpenRouter's own name.
  TAVRIN_TEST_SERVICES_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${endpoints.port}`,
  TAVRIN_TEST_SERVICES_CA: endpoints.ca,
  SHELL: "/bin/bash",
  // Another provider's key in the user's environment: not codex's business.
  ANTHROPIC_API_KEY: anthropicKey,
});
delete environment.OPENROUTER_API_KEY;

/** Files under `folder` whose bytes contain `text`. */
function filesHolding(folder, text) {
  const found = [];
  const needle = Buffer.from(text);
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesHolding(path, text));
    else if (entry.isFile() && statSync(path).size < 256 * 1024 * 1024 && readFileSync(path).includes(needle)) found.push(path);
  }
  return found;
}

const modelRequests = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean)
  .map((line) => JSON.parse(line)).filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses"));

const invoke = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;

/** In the page: keep every Codex message the page receives, batched or single. */
const listen = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  const internals = window.__TAVRIN_INTERNALS__;
  window.__codex = [];
  const single = internals.transformCallback((event) => window.__codex.push(event.payload));
  const batch = internals.transformCallback((event) => window.__codex.push(...event.payload));
  await internals.invoke("plugin:event|listen", { event: "codex-event", target: { kind: "Any" }, handler: single });
  await internals.invoke("plugin:event|listen", { event: "codex-events", target: { kind: "Any" }, handler: batch });
  return true;`;

let driver;
let pageText = "";
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(120000);
  const call = (name, payload = {}) => driver.run(invoke, name, payload);
  const rpc = (method, params) => call("codex_rpc", { method, params });
  const seen = async () => await driver.run("return window.__codex;");
  await driver.run(listen);

  await check("the OpenRouter key is saved", async () => {
    const saved = await call("save_openrouter_key", { apiKey: key });
    expectEqual(saved, { ok: null }, "save_openrouter_key");
    const status = await call("has_openrouter_key");
    expectEqual(status.ok, true, `has_openrouter_key (${status.error})`);
  });

  await check("an OpenRouter turn runs a command that prints its environment", async () => {
    // The page checks the OpenAI account at start; while that is out the choice is refused as busy.
    await waitFor(async () => ((await call("openai_billing_set", { billing: "subscription" })).ok === null ? true : undefined),
      30000, "the OpenAI billing choice");
    const started = await rpc("thread/start", { modelProvider: "openrouter", model: "standin-model", cwd: project });
    expectTrue(started.ok?.thread?.id, `thread/start refused: ${started.error}`);
    const turn = await rpc("turn/start", {
      threadId: started.ok.thread.id, cwd: project, input: [{ type: "text", text: "Please RUN_TOOL:env" }],
      sandboxPolicy: { type: "dangerFullAccess" }, approvalPolicy: "never",
    });
    expectTrue(turn.ok, `turn/start refused: ${turn.error}`);
    await waitFor(async () => ((await seen()).some((message) => message?.method === "turn/completed") ? true : undefined),
      90000, "turn/completed");
    pageText = JSON.stringify(await seen()) + (await driver.run("return document.body.innerText;"));
    expectTrue(pageText.includes("OPENROUTER_API_KEY=[hidden]"), "the command's output shows the variable, its value hidden");
  });

  await check("the model's requests carried the saved key, added by the relay", async () => {
    const requests = modelRequests();
    expectTrue(requests.length >= 2, `${requests.length} model requests (the command's output goes back as the second)`);
    expectEqual(requests.map((entry) => entry.headers.authorization), requests.map(() => `Bearer ${key}`), "credentials");
  });

  await check("neither the page nor codex's home holds the key, the relay's token or another provider's key", async () => {
    const config = readFileSync(join(codexHome, "config.toml"), "utf8");
    const token = /127\.0\.0\.1:\d+\/([0-9a-f]{64})/.exec(config)?.[1];
    expectTrue(token, "the relay's address in the managed configuration");
    expectTrue(!pageText.includes(key), "the page received the key");
    expectTrue(!pageText.includes(token), "the page received the relay's token");
    expectTrue(!pageText.includes(anthropicKey), "the page received the Anthropic key");
    expectEqual(filesHolding(codexHome, key), [], "files of codex's home holding the key");
    expectEqual(filesHolding(codexHome, anthropicKey), [], "files of codex's home holding the Anthropic key");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

server.kill();
await removeHome(home);
await removeHome(serverFolder);
finish();
