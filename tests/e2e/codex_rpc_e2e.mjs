// End-to-end test of the Codex pass-through from the real page, with the fake codex, as a user
// who has not chosen how OpenAI is billed: `account/read` answers "billing": null and a thread
// start is refused; after choosing subscription a thread starts, its turn streams deltas as
// "codex-event" / "codex-events", the server's approval question is answered once with
// `codex_respond`, and signing out then in reaches the app server.
// Usage: node codex_rpc_e2e.mjs <application> <fake_codex>
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeCodex] = process.argv.slice(2);
if (!app || !fakeCodex) {
  console.error("usage: codex_rpc_e2e.mjs <application> <fake_codex>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-rpc-"));
const bin = join(home, "tools", "bin");
mkdirSync(bin, { recursive: true });
const codex = join(bin, "codex");
copyFileSync(fakeCodex, codex);
chmodSync(codex, 0o755);
const project = join(home, "project");
mkdirSync(project);
const log = join(home, "codex.log");

// No OpenAI billing choice on this device yet.
const dataFolder = join(home, "data", "dev.tavrin.zedi");
mkdirSync(dataFolder, { recursive: true });
writeFileSync(join(dataFolder, "provider-billing.json"), JSON.stringify({ openai: null, claude: null }));

const deltaCount = 40;
const approval = {
  id: 901,
  method: "item/commandExecution/requestApproval",
  params: { threadId: "T1", turnId: "U1", itemId: "I2", command: "ls" },
};
const authUrl = "https://auth.example/sign-in";
const scenario = join(home, "scenario.jsonl");
writeFileSync(scenario, [
  { ignore_eof: true },
  { on: "account/read", result: { account: { type: "chatgpt", email: "new@user.example" } } },
  { on: "thread/start", result: { thread: { id: "T1", modelProvider: "openai" } } },
  {
    on: "turn/start",
    before: [{ method: "turn/started", params: { threadId: "T1", turn: { id: "U1" } } }, approval],
    burst: { count: deltaCount, threadId: "T1", turnId: "U1", itemId: "I1" },
    raw: [JSON.stringify({ method: "turn/completed", params: { threadId: "T1", turn: { id: "U1", status: "completed" } } })],
    result: { turn: { id: "U1" } },
  },
  { on: "account/login/start", result: { type: "chatgpt", loginId: "L1", authUrl } },
].map((rule) => JSON.stringify(rule)).join("\n") + "\n");

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  TAVRIN_VAZI_CODEX_PATH: codex,
  FAKE_CODEX_SCENARIO: scenario,
  FAKE_CODEX_LOG: log,
});

/** Every entry of the fake's log that parses (the fake may still be writing its last line). */
function logEntries() {
  if (!existsSync(log)) return [];
  const entries = [];
  for (const line of readFileSync(log, "utf8").split("\n")) {
    try {
      if (line) entries.push(JSON.parse(line));
    } catch {
      // A line still being written.
    }
  }
  return entries;
}

/** The messages the app servers read, in order. */
const received = () => logEntries().filter((entry) => "stdin" in entry).map((entry) => JSON.parse(entry.stdin));
/** The methods of the requests that reached the app servers, handshakes left out. */
const methods = () => received().map((message) => message.method)
  .filter((method) => method && method !== "initialize" && method !== "initialized");
const processes = () => logEntries().filter((entry) => "pid" in entry).length;

const invoke = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;

/** In the page: keep every "codex-event" payload and every member of a "codex-events" batch,
 * in the order the page receives them, with the event that carried it. */
const listen = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  const internals = window.__TAVRIN_INTERNALS__;
  window.__codex = [];
  const single = internals.transformCallback((event) => window.__codex.push({ via: "codex-event", message: event.payload }));
  const batch = internals.transformCallback((event) => {
    window.__codex.push({ via: "codex-events", batch: event.payload.length });
    for (const message of event.payload) window.__codex.push({ via: "codex-events", message });
  });
  await internals.invoke("plugin:event|listen", { event: "codex-event", target: { kind: "Any" }, handler: single });
  await internals.invoke("plugin:event|listen", { event: "codex-events", target: { kind: "Any" }, handler: batch });
  return true;`;

const billingSentence = "TAVRIN_NOT_DISPATCHED: Tavrin Zedi could not read the billing choices on this device. "
  + "Choose Subscription or API key again in Settings \u203a Models & accounts.";
const threadStart = { cwd: project, modelProvider: "openai", sandbox: "read-only" };
const turnStart = { threadId: "T1", cwd: project, input: [{ type: "text", text: "hello" }], sandboxPolicy: { type: "readOnly" } };

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  const call = (name, payload = {}) => driver.run(invoke, name, payload);
  const rpc = (method, params) => call("codex_rpc", { method, params });
  const seen = async () => await driver.run("return window.__codex;");
  await driver.run(listen);

  await check("with no billing choice, account/read answers billing null", async () => {
    const status = await call("provider_auth_status");
    expectEqual(status.ok?.openaiBilling, null, "no OpenAI choice stored");
    const account = await rpc("account/read", { refreshToken: false });
    expectTrue(account.ok, `account/read refused: ${account.error}`);
    expectEqual(account.ok.billing, null, "billing");
    // An account that does not agree with a stored choice is not shown.
    expectEqual(account.ok.account, null, "account");
  });

  await check("with no billing choice, thread/start is refused and never reaches the app server", async () => {
    const refused = await rpc("thread/start", threadStart);
    expectEqual(refused, { error: billingSentence }, "thread/start");
    expectTrue(!methods().includes("thread/start"), `requests that reached the fake: ${JSON.stringify(methods())}`);
  });

  await check("choosing subscription is stored", async () => {
    // The page checks the OpenAI account once at start; while that request is still out (a slow,
    // loaded machine) the change is refused as busy, and is asked again.
    const busy = "Finish or stop active Codex work (turns, commands, sub-agents or requests) before changing how OpenAI is billed.";
    const chosen = await waitFor(async () => {
      const answer = await call("openai_billing_set", { billing: "subscription" });
      return answer.error === busy ? undefined : answer;
    }, 15000, "no Codex request in flight");
    expectEqual(chosen, { ok: null }, "openai_billing_set");
    expectEqual((await call("provider_auth_status")).ok?.openaiBilling, "subscription", "stored choice");
    const account = await rpc("account/read", { refreshToken: false });
    expectEqual(account.ok?.billing, "subscription", "billing");
    expectEqual(account.ok?.account, { type: "chatgpt", email: "new@user.example" }, "account");
  });

  await check("after choosing subscription, thread/start then turn/start stream the turn to the page", async () => {
    const thread = await rpc("thread/start", threadStart);
    expectEqual(thread.ok?.thread, { id: "T1", modelProvider: "openai" }, `thread/start (${thread.error})`);
    const instance = thread.ok.runtimeInstance;
    expectTrue(typeof instance === "string" && instance.length > 0, "thread/start names the runtime instance");
    const turn = await rpc("turn/start", turnStart);
    expectEqual(turn, { ok: { turn: { id: "U1" }, runtimeInstance: instance } }, "turn/start");
    const completed = (entry) => entry.message?.method === "turn/completed" && entry.message.params?.threadId === "T1";
    const events = await waitFor(async () => {
      const all = await seen();
      return all.some(completed) ? all : undefined;
    }, 15000, "turn/completed to reach the page");
    const deltas = events.filter((e) => e.message?.method === "item/agentMessage/delta" && e.message.params?.threadId === "T1");
    expectEqual(deltas.map((e) => e.message.params.delta),
      Array.from({ length: deltaCount }, (_, at) => `chunk ${at} of the answer`), "the deltas, each once and in order");
    expectTrue(deltas.every((e) => e.message.runtimeInstance === instance), "each delta names its runtime instance");
    expectTrue(events.some((e) => e.via === "codex-events" && e.batch > 1), `deltas batched as codex-events: ${JSON.stringify(events.map((e) => e.via))}`);
    expectTrue(events.some((e) => e.via === "codex-event" && e.message?.id === approval.id && e.message.method === approval.method),
      "the approval question reached the page");
    const sent = received().find((message) => message.method === "turn/start");
    expectEqual(sent?.params?.threadId, "T1", "turn/start reached the fake");
  });

  await check("the server's question is answered with codex_respond, once", async () => {
    const expected = { method: approval.method, threadId: "T1", turnId: "U1", itemId: "I2" };
    const answered = await call("codex_respond", { id: approval.id, result: { decision: "accept" }, expected });
    expectEqual(answered, { ok: null }, "codex_respond");
    const again = await call("codex_respond", { id: approval.id, result: { decision: "decline" }, expected });
    expectEqual(again, { error: "This Codex request is no longer pending and can no longer be answered." }, "a second answer");
    const answers = await waitFor(async () => {
      const found = received().filter((message) => !("method" in message) && message.id === approval.id);
      return found.length > 0 ? found : undefined;
    }, 10000, "the answer to reach the fake");
    expectEqual(answers, [{ id: approval.id, result: { decision: "accept" } }], "what the fake read");
    await waitFor(async () => ((await seen()).some((e) => e.message?.method === "serverRequest/resolved"
      && e.message.params?.requestId === approval.id) ? true : undefined), 10000, "serverRequest/resolved on the page");
  });

  await check("signing out then in reaches the app server", async () => {
    const before = processes();
    const out = await rpc("account/logout", {});
    expectTrue(out.ok, `account/logout refused: ${out.error}`);
    const signIn = await rpc("account/login/start", { type: "chatgpt" });
    expectEqual([signIn.ok?.type, signIn.ok?.loginId, signIn.ok?.authUrl], ["chatgpt", "L1", authUrl], `account/login/start (${signIn.error})`);
    const sent = methods();
    expectEqual(sent.slice(-4), ["account/read", "account/logout", "account/read", "account/login/start"],
      "each change reads the account first");
    expectEqual(processes(), before, "a ChatGPT app server is kept");
    // The change lock is released: work that needs OpenAI is admitted again.
    const again = await rpc("thread/start", threadStart);
    expectTrue(again.ok, `thread/start after signing in: ${again.error}`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
finish();
