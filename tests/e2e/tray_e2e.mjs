// End-to-end journey of the status-bar icon on a private session bus: "Status in the menu bar"
// switched on in Settings → Runtime shows the icon, whose menu (read over the bus as a status
// area reads it) carries the status line; a running fake-Claude turn changes that line; after a
// restart the icon is back without touching the switch.
// Usage (inside dbus-run-session): node tray_e2e.mjs <application> <fake_claude> <fake_runtime> <interface build folder>
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, KEY, typeInto, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime, interfaceBuild] = process.argv.slice(2);
const bus = process.env.DBUS_SESSION_BUS_ADDRESS;
if (!app || !fakeClaude || !fakeRuntime || !interfaceBuild || !bus || bus.startsWith("disabled")) {
  console.error("usage (inside dbus-run-session): tray_e2e.mjs <application> <fake_claude> <fake_runtime> <interface build folder>");
  process.exit(2);
}
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-tray-"));
const fake = installFakeClaude("tavrin-e2e-tray", fakeClaude, fakeRuntime);
const shared = sharedModule(interfaceBuild);
const MENU = "/org/ayatana/NotificationItem/tavrin_status/Menu";

async function launch() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", DBUS_SESSION_BUS_ADDRESS: bus, ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

const gdbus = (...args) => execFileSync("gdbus", ["call", "--session", ...args], { encoding: "utf8", timeout: 5000, stdio: ["ignore", "pipe", "ignore"] });

/** The labels of the icon's menu, as the bus shows them; null while no one serves the menu. */
function menuLabels() {
  const names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames").match(/':[0-9.]+'/g) ?? [];
  for (const quoted of names) {
    try {
      const layout = gdbus("--dest", quoted.slice(1, -1), "--object-path", MENU, "--method", "com.canonical.dbusmenu.GetLayout", "0", "8", "[]");
      return [...layout.matchAll(/'label': <'([^']*)'>/g)].map((match) => match[1]);
    } catch {
      // Not this connection.
    }
  }
  return null;
}

async function waitMenu(line, ms = 15000) {
  let seen = null;
  return waitFor(async () => ((seen = menuLabels())?.includes(line) ? true : undefined), ms, () => `"${line}" in the icon's menu (seen ${JSON.stringify(seen)})`);
}

let driver;
try {
  driver = await launch();
  await waitFor(async () => (await driver.run(`
    try { await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true; }
    catch (error) { if (/Finish active/.test(String(error))) return undefined; throw error; }`)), 20000, "the billing set");
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 20000, "Claude Zedi signed in");

  await check("no icon until the switch is on; then its menu shows the status line", async () => {
    expectEqual(menuLabels(), null, "no menu before the switch");
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Runtime");
    await click(driver, "[role=switch][aria-label='Status in the menu bar']");
    await click(driver, ".settings-close");
    await waitMenu("No threads working");
  });

  await check("a running Claude turn changes the status line, and its end changes it back", async () => {
    fake.play([
      { await: "initialize" }, initAnswer, { await: "user" },
      { print: { type: "system", subtype: "init", claude_code_version: "2.1.328", capabilities: ["interrupt_send_now_v1"] } },
      { print: { type: "assistant", message: { id: "msg-work", stop_reason: null, content: [{ type: "text", text: "Reading the invoices." }] } } },
      { ignore_eof: true },
      { sleep_ms: 60000 },
      catalogueAnswer,
    ]);
    await driver.run(`
      const select = document.querySelector("select[aria-label='Thread provider']");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await typeInto(driver, "textarea[aria-label=Message]", "Group the invoices per customer" + KEY.enter);
    await waitMenu("1 thread working", 30000);
    await click(driver, "button[title^='Stop the active task']");
    await waitMenu("No threads working", 30000);
  });

  await check("after a restart the icon is back", async () => {
    await driver.run(`const shared = await import(args[0]); await shared.flushStoredWrites(); return true;`, shared);
    await driver.close();
    driver = null;
    await waitFor(async () => (menuLabels() === null ? true : undefined), 15000, "the icon gone with the application");
    driver = await launch();
    await waitMenu("No threads working");
    await waitText(driver, ".app-main", "Tavrin Zedi");
  });
} catch (error) {
  fail("status-bar icon", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}
await removeHome(fake.tools);
finish();
