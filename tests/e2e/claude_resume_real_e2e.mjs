// End-to-end journey with the real Claude Zedi executable in the real window, offline behind the
// loopback Messages API stand-in (tests/peers/stand_ins): a new chat with Claude is stopped at its
// first approval, before any answer text; after a restart of the application the same
// conversation takes the next message and answers it, Claude Zedi continuing its own session.
// Usage: node claude_resume_real_e2e.mjs <application> <claude> <stand-in script>
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { thenSkipTour } from "./window.mjs";

const [app, claude, standIn] = process.argv.slice(2);
if (!app || !claude || !standIn) {
  console.error("usage: claude_resume_real_e2e.mjs <application> <claude> <stand-in script>");
  process.exit(2);
}
// A peer that is not installed fails the journey instead of passing it unseen.
if (!existsSync(claude)) {
  console.error(`the real Claude Zedi is not installed at ${claude} (run scripts/setup.sh)`);
  process.exit(1);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-resume-"));
const serverFolder = join(home, "stand-in");
// A signed-in subscription, as Claude Zedi keeps it.
signInClaude(home);

const { server, endpoints } = await startMessagesStandIn(standIn, serverFolder);

const waitReady = thenSkipTour(`
  for (let i = 0; i < 300; i++) {
    if (document.documentElement.classList.contains("startup-ready")) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return document.documentElement.className;`);

async function launch() {
  const driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", TAVRIN_VAZI_CLAUDE_PATH: claude,
    HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

async function find(driver, css, text = "", ms = 30000) {
  await waitFor(async () => {
    const found = await driver.run(`
      document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
      const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0);
      if (!element) return false;
      element.scrollIntoView({ block: "nearest" });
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

async function send(driver, message) {
  const box = await find(driver, "textarea[aria-label=Message]");
  await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `${message}\uE007` });
}

const line = (driver) => driver.run(`return [document.querySelector(".view-status")?.textContent ?? null, document.querySelector(".view-line-error")?.textContent ?? null];`);
async function waitStatus(driver, text, ms) {
  let seen = [];
  await waitFor(async () => ((seen = await line(driver))[0] === text ? true : undefined), ms, () => `status "${text}" (the line read ${JSON.stringify(seen)})`);
}

const FIRST = "Please RUN_TOOL now.";
let driver;
try {
  driver = await launch();
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");

  await check("a first turn stopped at its first approval, before any answer text", async () => {
    await click(driver, ".welcome-action", "Normal chat");
    await find(driver, "select[aria-label='Thread provider']");
    await driver.run(`
      const select = document.querySelector("select[aria-label='Thread provider']");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await send(driver, FIRST);
    await find(driver, ".approval-inline", "printf hello-from-tool", 90000).catch(async (error) => {
      const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, document.querySelector(".thread-body")?.innerText.slice(0, 400)];`);
      throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
    });
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped", 60000);
  });

  await check("after a restart the stopped conversation takes the next message and Claude Zedi answers it", async () => {
    await driver.close();
    driver = await launch();
    await click(driver, ".thread-row .sidebar-row-main", FIRST);
    await find(driver, ".thread-title", FIRST);
    await send(driver, "Say hello.");
    await waitStatus(driver, "Ready", 90000);
    expectEqual((await line(driver))[1], null, "no refusal");
    // The stand-in answers the new message, or the stopped command's result Claude Zedi adds to it.
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".tl-message")].some((element) =>
      /Hello from the stand-in\\.|The command printed:/.test(element.textContent));`)) ? true : undefined), 30000, "Claude Zedi's answer");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
}

await removeHome(home);
finish();
