// End-to-end test of an Anthropic API key from the real page: Claude is set to API-key
// billing, a key is saved in the OS credential store, Claude's account check sees it, and
// after a restart the saved key is still reported. The key's text must never show: not in
// an answer, not in the application's output, not anywhere in its temporary home.
// Runs on a private Secret Service (tests/support/run_with_keyring.sh starts the bus and an
// unlocked gnome-keyring-daemon; the keyring's own files live outside the home).
// Usage: node provider_keys_e2e.mjs <application> [<fake claude script>]
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeClaude] = process.argv.slice(2);
if (!app) {
  console.error("usage: provider_keys_e2e.mjs <application> [<fake claude script>]");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("provider_keys_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}

// A key no other text in the home could hold by chance.
const apiKey = `sk-ant-api03-e2e${Date.now().toString(36)}${Math.random().toString(36).slice(2)}_keytext`;
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-keys-"));
const overrides = {
  TAVRIN_TEST_AUTOMATION: "1",
  // The private bus with the keyring; the harness turns the session bus off otherwise.
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
};
// The fake claude records its environment beside itself, so it lives outside the home.
let tools;
if (fakeClaude) {
  tools = mkdtempSync(join(tmpdir(), "tavrin-e2e-keys-claude-"));
  copyFileSync(fakeClaude, join(tools, "claude"));
  writeFileSync(join(tools, "claude.version"), "2.1.0 (Claude Code)\n");
  overrides.TAVRIN_VAZI_CLAUDE_PATH = join(tools, "claude");
}
const environment = appEnvironment(home, overrides);

let output = "";
const answers = [];

async function startApp() {
  const driver = await Driver.start(environment);
  driver.child.stderr.on("data", (chunk) => (output += chunk));
  await driver.open(app);
  await driver.setTimeouts(60000);
  return driver;
}

/** Calls commands in the page; each answer or refusal is kept for the final search. */
async function invokeAll(driver, calls) {
  const outcome = await driver.run(`
    for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
    const invoke = window.__TAVRIN_INTERNALS__.invoke;
    const answers = [];
    for (const [name, values] of args[0]) {
      try { answers.push({ ok: await invoke(name, values) }); } catch (error) { answers.push({ error: String(error) }); }
    }
    return answers;`, calls);
  answers.push(...outcome);
  return outcome;
}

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

let driver;
try {
  driver = await startApp();

  await check("Claude set to API-key billing and a key saved", async () => {
    const [billing, saved, status] = await invokeAll(driver, [
      ["claude_billing_set", { billing: "apiKey" }],
      ["provider_api_key_save", { provider: "anthropic", apiKey: `  ${apiKey}\n` }],
      ["provider_auth_status", {}],
    ]);
    expectEqual(billing, { ok: null }, "billing");
    expectEqual(saved, { ok: null }, "save");
    expectEqual(status, { ok: { openai: "missing", anthropic: "saved", openaiBilling: "subscription", claudeBilling: "apiKey" } },
      "status");
  });

  if (fakeClaude) {
    await check("Claude's account check reports the key sign-in", async () => {
      const [status] = await invokeAll(driver, [["claude_runtime_status", {}]]);
      expectTrue(status.ok, `claude_runtime_status refused: ${status.error}`);
      expectEqual({ loggedIn: status.ok.loggedIn, billing: status.ok.billing }, { loggedIn: true, billing: "apiKey" },
        "account check");
    });
  }

  await driver.close();
  driver = undefined;
  driver = await startApp();

  await check("after a restart the key is still saved", async () => {
    const [status] = await invokeAll(driver, [["provider_auth_status", {}]]);
    expectEqual(status, { ok: { openai: "missing", anthropic: "saved", openaiBilling: "subscription", claudeBilling: "apiKey" } },
      "status");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await check("the key's text is in no answer, no output and no file of the home", async () => {
  expectTrue(answers.length > 0, "no answers were recorded");
  expectTrue(!JSON.stringify(answers).includes(apiKey), "an answer holds the key");
  expectTrue(!output.includes(apiKey), "the application's output holds the key");
  const holding = filesHolding(home, apiKey);
  expectEqual(holding, [], "files holding the key");
});

await removeHome(home);
if (tools) await removeHome(tools);
finish();
