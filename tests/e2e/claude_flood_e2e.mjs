// End-to-end test of a Claude Zedi that writes text deltas without end, as fast as it can, into
// a new chat in the real window: while the answer floods in, the window answers a click on the
// live run and the page's commands, Stop ends the run, and the answer shown is the stream's
// words from the first, in order, with none missing.
// Usage: node claude_flood_e2e.mjs <application> <fake_claude> <fake_runtime>
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { waitReady } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime) {
  console.error("usage: claude_flood_e2e.mjs <application> <fake_claude> <fake_runtime>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-flood-"));
const fake = installFakeClaude("tavrin-e2e-claude-flood", fakeClaude, fakeRuntime);
const event = (inner) => ({ print: { type: "stream_event", event: inner } });
fake.play([
  { await: "initialize" },
  initAnswer,
  { await: "user" },
  { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
  event({ type: "message_start", message: { id: "msg-flood" } }),
  { numbered: { paragraph: 40 } },
  catalogueAnswer,
]);

/** Marks the first visible element matching `css` whose text contains `text` and answers its WebDriver id. */
async function find(driver, css, text = "", ms = 20000) {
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

async function typeInto(driver, css, keys) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: keys });
}

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
const errorLine = (driver) => driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`);
async function waitStatus(driver, text, ms = 30000) {
  let seen = null;
  let error = null;
  return waitFor(async () => ((seen = await status(driver)) === text ? true : ((error = await errorLine(driver)), undefined)), ms,
    () => `status "${text}" (last seen "${seen}", error "${error}")`);
}

/** The numbers of the words the open run dialog shows, in order. */
const shownWords = (driver) => driver.run(`
  const dialog = document.querySelector("[role=dialog]");
  return dialog ? [...dialog.textContent.matchAll(/w(\\d+)/g)].map((match) => Number(match[1])) : [];`);

/** Where the words stop being the stream's from the first, in order: -1 when they are. */
const outOfPlace = (words) => words.findIndex((number, index) => number !== index);

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 20000, "Claude Zedi signed in");

  await check("a flooding Claude Zedi leaves the window answering, Stop ends it, and the answer is the stream's start", async () => {
    await click(driver, ".welcome-action", "Normal chat");
    await find(driver, "select[aria-label='Thread provider']");
    await driver.run(`
      const select = document.querySelector("select[aria-label='Thread provider']");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await typeInto(driver, "textarea[aria-label=Message]", "Write forever\uE007");
    await waitStatus(driver, "Working");
    // The live run opens its dialog while the answer floods in, and shows the stream's start.
    await click(driver, ".tl-pill", "Working");
    await waitFor(async () => ((await shownWords(driver)).length > 1000 ? true : undefined), 60000, "the answer flooding in");
    const early = await shownWords(driver);
    expectEqual(outOfPlace(early), -1, "the words shown while flooding are the stream's from the first, in order");
    await click(driver, "[role=dialog] button", "Close");
    await waitFor(async () => ((await driver.run(`return document.querySelector("[role=dialog]") === null;`)) || undefined), 20000, "the dialog closed");
    // A command answers meanwhile.
    const answered = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}).then((status) => typeof status, (error) => "refused: " + error);`);
    expectEqual(answered, "object", "a command answers during the flood");
    // The flood goes on for a while longer: the live run shows twice the words it showed early.
    await click(driver, ".tl-pill", "Working");
    let grown = [];
    await waitFor(async () => ((grown = await shownWords(driver)).length >= 2 * early.length ? true : undefined), 60000,
      () => `the answer to grow past ${2 * early.length} words (it showed ${grown.length})`);
    await click(driver, "[role=dialog] button", "Close");
    await waitFor(async () => ((await driver.run(`return document.querySelector("[role=dialog]") === null;`)) || undefined), 20000, "the dialog closed");
    expectEqual(await status(driver), "Working", "still working");

    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped");
    await waitFor(async () => (fake.processes().length === 0 ? true : undefined), 15000, "no Claude Zedi left after Stop");
    await click(driver, ".tl-pill", "Stopped");
    await waitFor(async () => ((await shownWords(driver)).length > 0 ? true : undefined), 20000, "the stopped run's answer");
    const shown = await shownWords(driver);
    expectTrue(shown.length > early.length, `the answer went on growing (${early.length} words, then ${shown.length})`);
    const gap = outOfPlace(shown);
    expectEqual(gap, -1, `the answer is the stream's words from the first, in order (first out of place at ${gap}: ${shown.slice(Math.max(0, gap - 2), gap + 3)})`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
await removeHome(fake.tools);
finish();
