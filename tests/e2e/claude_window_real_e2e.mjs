// End-to-end journey with the real Claude Zedi executable in the real window, offline: its
// traffic goes through the loopback Messages API stand-in (tests/peers/stand_ins). A new chat
// with Claude chosen asks for a command, the Bash approval is allowed in the window, and the
// answer with the command's output ends the turn "Ready".
// Usage: node claude_window_real_e2e.mjs <application> <claude> <stand-in script>
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { thenSkipTour } from "./window.mjs";

const [app, claude, standIn] = process.argv.slice(2);
if (!app || !claude || !standIn) {
  console.error("usage: claude_window_real_e2e.mjs <application> <claude> <stand-in script>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-real-"));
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

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", TAVRIN_VAZI_CLAUDE_PATH: claude,
    HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");

  await check("with the real Claude Zedi a new chat runs a Bash command allowed in the window", async () => {
    await click(driver, ".welcome-action", "Normal chat");
    await find(driver, "select[aria-label='Thread provider']");
    await driver.run(`
      const select = document.querySelector("select[aria-label='Thread provider']");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "Please RUN_TOOL now.\uE007" });
    await find(driver, ".approval-inline", "printf hello-from-tool", 90000).catch(async (error) => {
      const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, document.querySelector(".thread-body")?.innerText.slice(0, 400)];`);
      throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
    });
    await click(driver, ".approval-inline button", "Allow once");
    await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
    await find(driver, ".tl-message", "The command printed: hello-from-tool");
    await find(driver, ".tl-pill", "1 command");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
}

await removeHome(home);
finish();
