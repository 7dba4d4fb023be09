// The real codex app server reaching OpenAI's hosts offline, as the application starts it for a
// user with a saved OpenAI key and API-key billing: the application's environment names the
// stand-in's CONNECT proxy and this run's CA (tests/peers/stand_ins/responses_stand_in.mjs), so
// codex talks to api.openai.com and chatgpt.com at the stand-in. A turn whose model asks the
// user questions (request_user_input, offered to OpenAI threads and sent non-blocking) gets
// its answers through codex_respond, and the answers reach the model. Every request carried
// the saved key; the WebSocket attempt ends at the stand-in's 426 without retries.
// A thread title, a preference analysis and a check discovery (read-only, in the project)
// asked of the page's bridge run `codex exec` once each, signed in by the same key, in a
// private workspace that is gone afterwards, and each sends one usage report.
// Runs on a private Secret Service (tests/support/run_with_keyring.sh): codex keeps the key
// in the keyring.
// Usage: node codex_openai_real_e2e.mjs <application> <codex> <stand-in script>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, standIn] = process.argv.slice(2);
if (!app || !codex || !standIn) {
  console.error("usage: codex_openai_real_e2e.mjs <application> <codex> <stand-in script>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("codex_openai_real_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}

// A key no other text could hold by chance; compared, never printed.
const key = `sk-proj-e2e${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-openai-"));
const project = join(home, "project");
mkdirSync(project);
const serverFolder = mkdtempSync(join(tmpdir(), "tavrin-e2e-openai-stand-in-"));
// The application's own temporary folder, where helper requests make their workspaces.
const temporary = join(home, "tmp");
mkdirSync(temporary);
const helperFolders = () => readdirSync(temporary).filter((name) => name.startsWith("tavrin-run-discovery-"));

const server = spawn(process.execPath, [standIn, serverFolder], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  TAVRIN_VAZI_CODEX_PATH: codex,
  SHELL: "/bin/bash",
  HTTPS_PROXY: `http://127.0.0.1:${endpoints.proxyPort}`,
  NO_PROXY: "127.0.0.1,localhost",
  CODEX_CA_CERTIFICATE: endpoints.ca,
  TMPDIR: temporary,
});
delete environment.OPENAI_API_KEY;
delete environment.https_proxy;
delete environment.no_proxy;

const logged = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));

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
  window.__usage = [];
  const usage = internals.transformCallback((event) => window.__usage.push(event.payload));
  await internals.invoke("plugin:event|listen", { event: "background-helper-usage", target: { kind: "Any" }, handler: usage });
  return true;`;

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(120000);
  const call = (name, payload = {}) => driver.run(invoke, name, payload);
  const rpc = (method, params) => call("codex_rpc", { method, params });
  const seen = async () => await driver.run("return window.__codex;");
  await driver.run(listen);

  await check("the OpenAI key is saved, API-key billing chosen and codex signed in with it", async () => {
    expectEqual(await call("provider_api_key_save", { provider: "openai", apiKey: key }), { ok: null }, "the key saved");
    // The page checks the OpenAI account at start; while that is out the choice is refused as busy.
    await waitFor(async () => ((await call("openai_billing_set", { billing: "apiKey" })).ok === null ? true : undefined),
      30000, "the API-key billing choice");
    expectEqual(await call("openai_api_key_use"), { ok: null }, "codex signed in with the key");
    const account = await rpc("account/read", {});
    expectEqual(account.ok?.account, { type: "apiKey" }, `the account codex reads (${account.error})`);
  });

  await check("a question from the model is answered and the answers reach it", async () => {
    const started = await rpc("thread/start", { modelProvider: "openai", model: "gpt-5.4", cwd: project,
      config: { features: { default_mode_request_user_input: true } } });
    expectTrue(started.ok?.thread?.id, `thread/start refused: ${started.error}`);
    const threadId = started.ok.thread.id;
    const turn = await rpc("turn/start", { threadId, cwd: project, input: [{ type: "text", text: "Please ASK_QUESTION" }],
      sandboxPolicy: { type: "dangerFullAccess" }, approvalPolicy: "never" });
    expectTrue(turn.ok, `turn/start refused: ${turn.error}`);
    let question;
    await waitFor(async () => ((question = (await seen()).find((message) => message?.method === "item/tool/requestUserInput")) ? true : undefined),
      90000, "the question");
    expectEqual(question.params.isBlocking, false, "the question blocks the turn");
    expectEqual(question.params.questions.map((each) => [each.id, each.options.map((option) => option.label)]),
      [["colour", ["Blue (Recommended)", "Green"]], ["size", ["Short (Recommended)", "Long"]]], "the questions");
    const { threadId: asked, turnId, itemId } = question.params;
    const answered = await call("codex_respond", { id: question.id,
      result: { answers: { colour: { answers: ["Green"] }, size: { answers: ["Long"] } } },
      expected: { method: question.method, threadId: asked, turnId, itemId } });
    expectEqual(answered, { ok: null }, "the answers sent");
    let messages = [];
    await waitFor(async () => ((messages = await seen()).some((message) => message?.method === "item/completed"
      && message.params?.item?.text === "You answered: colour: Green; size: Long") ? true : undefined), 60000,
    () => `the model's reply to the answers (${messages.filter((message) => JSON.stringify(message).includes("You answered")).map((message) => JSON.stringify(message).slice(0, 300)).join(" | ")})`);
    await waitFor(async () => ((await seen()).some((message) => message?.method === "turn/completed") ? true : undefined), 60000, "turn/completed");
  });

  await check("codex reached OpenAI's hosts only through the proxy, every request with the saved key", async () => {
    const entries = logged();
    const models = entries.filter((entry) => entry.method === "POST" && entry.url === "/v1/responses");
    expectEqual(models.map((entry) => entry.host), ["api.openai.com", "api.openai.com"], "the model requests (the question, then its answers)");
    expectTrue(models[0].body?.tools?.some((tool) => tool.name === "request_user_input"), "the question tool offered");
    const keyed = entries.filter((entry) => entry.authorized);
    expectTrue(keyed.length >= 2 && keyed.every((entry) => entry.headers.authorization === `Bearer ${key}`), "requests carrying another credential");
    const tunnels = entries.filter((entry) => entry.method === "CONNECT" && entry.routed).map((entry) => entry.url);
    expectTrue(tunnels.includes("api.openai.com:443"), `tunnels: ${tunnels.join(", ")}`);
    // One WebSocket attempt, answered 426, then plain requests.
    const upgrades = entries.filter((entry) => entry.headers?.upgrade?.toLowerCase() === "websocket");
    expectEqual(upgrades.length, 1, "WebSocket attempts");
  });

  await check("a thread title and a preference analysis come from codex exec signed in by the key", async () => {
    const options = (requestId) => ({ requestId, cwd: "", provider: "openai", model: "gpt-5.4", effort: "low", fast: false });
    const title = await call("generate_thread_title", { options: options("title-codex"),
      prompt: "TITLE:Speed up the nightly build\nIt takes an hour." });
    expectEqual(title, { ok: "Speed up the nightly build" }, "the title");
    const payload = JSON.stringify({ previousMarkdown: "", messages: [{ id: "u1", role: "user", text: "Always answer briefly." }] });
    const learned = await call("analyze_user_preferences", { options: options("prefs-codex"), payload });
    expectEqual(learned, { ok: { preferences: [] } }, "the preferences");
    const helperRequests = logged().filter((entry) => entry.method === "POST" && entry.url === "/v1/responses" && entry.body?.text?.format?.type === "json_schema");
    expectEqual(helperRequests.length, 2, "helper requests that asked for a JSON answer");
    expectTrue(helperRequests.every((entry) => entry.headers.authorization === `Bearer ${key}`), "helper requests carrying another credential");
    // Neither run offered the model a shell or a patch tool.
    for (const entry of helperRequests) {
      const names = (entry.body?.tools ?? []).map((tool) => tool.name ?? tool.type);
      expectTrue(!names.includes("exec_command") && !names.includes("apply_patch") && !names.includes("shell"), `tools offered: ${names.join(", ")}`);
    }
    let reports = [];
    await waitFor(async () => ((reports = await driver.run("return window.__usage;")).length >= 2 ? true : undefined), 15000, "the usage reports");
    expectEqual(reports.map((report) => [report.provider, report.purpose, report.outcome]),
      [["openai", "thread-title", "completed"], ["openai", "preference-learning", "completed"]], "the usage reports");
    expectEqual(helperFolders(), [], "helper workspaces left");
  });

  await check("a check discovery runs codex exec read-only in the project and answers its test command", async () => {
    const folder = join(home, "projects", "checked");
    mkdirSync(join(folder, "src"), { recursive: true });
    writeFileSync(join(folder, "package.json"), JSON.stringify({ name: "checked", scripts: { test: "vitest run" } }));
    writeFileSync(join(folder, "src", "sum.test.ts"), "it('adds', () => {});\n");
    const found = await call("run_discovery_start", { options: { requestId: "checks-codex", cwd: folder, provider: "openai", model: "gpt-5.4",
      effort: "low", fast: false, purpose: "checks" } });
    expectEqual(found, { ok: { command: "npm test", label: "Tests", explanation: "package.json defines the test script." } }, "the check command");
    const asked = logged().filter((entry) => entry.method === "POST" && entry.url === "/v1/responses" && entry.body?.text?.format?.type === "json_schema").at(-1);
    expectTrue(JSON.stringify(asked?.body?.input ?? "").includes("Find the existing TEST or VERIFICATION command for this project on linux."), "the check prompt");
    expectTrue(asked.headers.authorization === `Bearer ${key}`, "the discovery request carried another credential");
    expectEqual(readdirSync(folder).sort(), ["package.json", "src"], "the project's files");
    expectEqual(helperFolders(), [], "helper workspaces left");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

expectEqual(helperFolders(), [], "helper workspaces after quitting");
server.kill();
await removeHome(home);
await removeHome(serverFolder);
finish();
