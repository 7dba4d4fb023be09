// End-to-end test of start-up and closing: the real application under WebKitWebDriver
// (run under Xvfb by scripts/test.sh). The page serves the close exchange itself; the test
// holds its save open to look at the core's side through the command channel.
// Usage: node setup_e2e.mjs <application> <interface build folder>
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, sharedModule, removeHome } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, interfaceBuild] = process.argv.slice(2);
if (!app || !interfaceBuild) {
  console.error("usage: setup_e2e.mjs <application> <interface build folder>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-setup-"));
const shutdownLog = join(home, "shutdown.log");
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_SHUTDOWN_LOG: shutdownLog });

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(30000);

  await check("the page reports ready and the database handle is there", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      for (let i = 0; i < 200 && !shell; i++) await new Promise((r) => setTimeout(r, 50));
      const ready = await window.__TAVRIN_INTERNALS__.invoke("startup_ready", {});
      const again = await window.__TAVRIN_INTERNALS__.invoke("startup_ready", {});
      await window.__TAVRIN_INTERNALS__.invoke("state_write", { key: "zelk.e2e", value: 1 });
      const stored = await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.e2e" });
      const claim = await window.__TAVRIN_INTERNALS__.invoke("close_guard_claim", {});
      return { ready, again, stored, claim };`);
    expectEqual(outcome, { ready: null, again: null, stored: 1, claim: null }, "answers");
  });

  await check("a close request is claimed by the page, which saves and confirms; the window closes", async () => {
    // The page claims and finishes by itself. A save registered here holds the page's flush
    // open, so the core's side can be examined while the page is saving.
    const outcome = await driver.run(`
      const shared = await import(args[0]);
      const shell = window.__TAVRIN_INTERNALS__;
      let started = false;
      const held = new Promise((resolve) => { window.__e2eReleaseSave = resolve; });
      shared.registerPendingSave(async () => {
        started = true;
        await held;
        await shell.invoke("state_write", { key: "zelk.e2e", value: 2 });
      });
      const requests = [];
      const handler = shell.transformCallback((e) => requests.push(e.event));
      await shell.invoke("plugin:event|listen", { event: "tavrin://close-requested", target: { kind: "Window", label: "main" }, handler });
      await shell.invoke("__automation_close_request", {});
      for (let i = 0; i < 100 && !(requests.length > 0 && started); i++) await new Promise((r) => setTimeout(r, 20));
      // The page's claim is in progress: the request waits for it and a report with another id is refused.
      const claim = await shell.invoke("close_guard_claim", {});
      const stale = await shell.invoke("close_guard_finish", { requestId: claim.requestId + 1, result: "saved" });
      const windows = await shell.invoke("plugin:window|get_all_windows", {});
      return { requests, started, claim, stale, windows };`, sharedModule(interfaceBuild));
    expectEqual(outcome, { requests: ["tavrin://close-requested"], started: true, claim: { requestId: 1 }, stale: false, windows: ["main"] },
      "close exchange");
    // Only the page's own finish of request 1 closes the window now.
    await driver.run(`window.__e2eReleaseSave(); return true;`).catch(() => undefined);
    const deadline = Date.now() + 30000;
    let gone = false;
    while (!gone && Date.now() < deadline) {
      try {
        await driver.title();
        await new Promise((r) => setTimeout(r, 100));
      } catch {
        gone = true;
      }
    }
    if (!gone) throw new Error("the window stayed open");
  });

  await check("the process shut down in order and exited with status 0", async () => {
    const deadline = Date.now() + 30000;
    let lines = [];
    while (Date.now() < deadline) {
      lines = existsSync(shutdownLog) ? readFileSync(shutdownLog, "utf8").trim().split("\n") : [];
      if (lines.at(-1)?.startsWith("exit-status")) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const pass = ["codex", "claude", "cursor", "bridge-sessions", "helper-requests"];
    expectEqual(lines, [...pass, ...pass, "exit-status 0"], "shutdown steps");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}

finish();
