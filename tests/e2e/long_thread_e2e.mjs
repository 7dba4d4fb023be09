// End-to-end: a long Claude conversation read back towards its start in the real window. The
// reader scrolls up with the keys; at the top of what is loaded the older page comes
// in by itself, and the message that was first in view stays where it was on the screen in every
// frame drawn. The "Load earlier messages" button still loads a page from the keyboard.
// Screenshots of each state go to the artefact folder.
// Usage: node long_thread_e2e.mjs <application> <artifact folder> <interface build folder>
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { skipTour } from "./window.mjs";

const [app, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild) {
  console.error("usage: long_thread_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "long-thread");
mkdirSync(artifacts, { recursive: true });
const home = mkdtempSync(join(tmpdir(), "tavrin-long-thread-e2e-"));
const shared = sharedModule(interfaceBuild);

const THREAD_ID = "5e2f8a41-7c3d-4b9e-8f10-2a6b4c8d0e13";
const TITLE = "Long router history";
const TURNS = 1500;
const KEYS = { pageUp: "\uE00E", home: "\uE011", tab: "\uE004", enter: "\uE007" };

/** 3,000 messages in 1,500 turns, of a few lines each, stored in the chat workspace. */
const SEED = `
  const { chatModels, invoke } = await import(args[0]);
  const { threads } = chatModels();
  const cwd = threads.getState().chat.path;
  const messages = [];
  let order = 0;
  for (let turn = 0; turn < args[3]; turn += 1) {
    const turnId = "turn-" + turn;
    messages.push({ id: "u-" + turn, role: "user", text: "Question number " + turn + ": where does the router send this path?", turnId, turnStatus: "completed", timelineOrder: ++order });
    messages.push({ id: "a-" + turn, role: "assistant", phase: "final", text: "Answer number " + turn + ".\\n\\nThe router hands it to the handler of step " + turn + ", which checks the guard first and then answers.", turnId, turnStatus: "completed", turnDurationMs: 1200, timelineOrder: ++order });
  }
  const thread = { id: args[1], name: args[2], preview: messages[0].text, cwd, updatedAt: Math.floor(Date.now() / 1000), modelProvider: "claude" };
  const position = await invoke("local_transcript_snapshot_write", { provider: "claude", value: { thread, messages, activities: [] } });
  return typeof position.generation;`;

/**
 * Records, at every frame, how many messages the thread holds, the timeline's scroll position,
 * and the first rows in its view with their distance from the view's top edge.
 */
const RECORD = `
  const { chatModels } = await import(args[0]);
  const { conversations } = chatModels();
  const state = (window.__longThread = { frames: [], on: true });
  const tick = () => {
    if (!state.on) return;
    const view = document.querySelector(".tl-scroll");
    const box = view?.getBoundingClientRect();
    const rows = [];
    for (const row of box ? view.querySelectorAll(".tl-row[data-entry]") : []) {
      const { top, bottom } = row.getBoundingClientRect();
      if (bottom > box.top + 1 && top < box.bottom && rows.length < 6) rows.push({ id: row.dataset.entry, top: top - box.top });
    }
    state.frames.push({ count: conversations.task(args[1])?.messages.length ?? 0, scroll: view?.scrollTop ?? 0, rows });
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;`;

const messageCount = (driver) => driver.run(`
  const { chatModels } = await import(args[0]);
  return chatModels().conversations.task(args[1])?.messages.length ?? 0;`, shared, THREAD_ID);

/** The frames recorded since RECORD, and stops recording. */
const recorded = (driver) => driver.run(`window.__longThread.on = false; return window.__longThread.frames;`);

/**
 * The frame in which the older page's entries came in above the view (the scroll position grows
 * by their height), the row first in view in the frame before it, and every frame from then on
 * in which that row is out of view or more than a few pixels from where it was (the reader's own
 * scroll may still be easing out): none when the reading position held.
 */
function jumps(frames, before) {
  const arrived = frames.findIndex((frame) => frame.count > before);
  const revealed = frames.findIndex((frame, index) => index > 0 && index >= arrived && frame.scroll - frames[index - 1].scroll > 1000);
  if (arrived < 0 || revealed < 0) return { revealed, held: null, moved: [] };
  const held = frames[revealed - 1].rows[0];
  const moved = [];
  for (const frame of frames.slice(revealed)) {
    const row = frame.rows.find((candidate) => candidate.id === held?.id);
    if (!row || Math.abs(row.top - held.top) > 4) moved.push(frame);
  }
  return { revealed, held, moved };
}

async function keys(driver, ...values) {
  const actions = values.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
  await driver.request("DELETE", driver.sessionPath("/actions"));
}

/** Waits until the timeline's scroll position has not changed for a few frames. */
const settled = (driver) => driver.run(`
  const view = document.querySelector(".tl-scroll");
  let last = -1;
  for (let same = 0, i = 0; same < 6 && i < 600; i += 1) {
    await new Promise((r) => requestAnimationFrame(r));
    same = view.scrollTop === last ? same + 1 : 0;
    last = view.scrollTop;
  }
  return true;`);

async function clickElement(driver, css) {
  const element = Object.values(await driver.findElement(css))[0];
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
  return element;
}

/** A click on the author line of a message in view puts the keyboard focus in the timeline. */
async function focusTimeline(driver) {
  await driver.run(`
    document.querySelector("[data-e2e]")?.removeAttribute("data-e2e");
    const view = document.querySelector(".tl-scroll").getBoundingClientRect();
    const author = [...document.querySelectorAll(".tl-row .tl-author")].reverse().find((element) => { const box = element.getBoundingClientRect(); return box.top > view.top && box.bottom < view.bottom; });
    author.setAttribute("data-e2e", "1");
    return true;`);
  await clickElement(driver, ".tl-author[data-e2e]");
  expectEqual(await driver.run(`return document.activeElement?.getAttribute("aria-label");`), "Conversation", "focus");
}

async function saveScreenshot(driver, name) {
  await driver.run(`for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;`);
  writeFileSync(join(artifacts, `${name}.png`), await driver.screenshot());
}

/** Scrolls up with `scrollUp` until the older page arrives, then checks every frame since. */
async function scrollUntilOlderPage(driver, scrollUp, what) {
  const before = await messageCount(driver);
  await driver.run(RECORD, shared, THREAD_ID);
  let count = before;
  for (let round = 0; round < 80 && count === before; round += 1) {
    await scrollUp();
    await settled(driver);
    count = await messageCount(driver);
  }
  expectTrue(count > before, `${what} loaded no older page: still ${count} messages`);
  await settled(driver);
  // Frames enough after the view settled to see a late jump.
  await driver.run(`
    const start = window.__longThread.frames.length;
    for (let i = 0; i < 600 && window.__longThread.frames.length < start + 18; i++) await new Promise((r) => requestAnimationFrame(r));
    return true;`);
  const frames = await recorded(driver);
  const { revealed, held, moved } = jumps(frames, before);
  expectTrue(revealed > 0 && held, `the older page's entries came in above the view: ${JSON.stringify(frames.slice(-3))}`);
  expectEqual(moved.slice(0, 3), [], `frames after the older page arrived where ${held.id} (at ${held.top.toFixed(1)} px) moved`);
  return count;
}

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8" }));
  await driver.open(app);
  await driver.setTimeouts(30000);
  await driver.request("POST", driver.sessionPath("/window/rect"), { width: 1380, height: 900 });
  expectEqual(await driver.run(`
    for (let i = 0; i < 300; i++) {
      if (document.documentElement.classList.contains("startup-ready")) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return document.documentElement.className;`), true, "start-up state");
  expectEqual(await driver.run(skipTour), true, "first-run tour skipped");

  await check("a long thread opens on its newest page", async () => {
    expectEqual(await driver.run(SEED, shared, THREAD_ID, TITLE, TURNS), "number", "write position");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".welcome-action")].some((b) => b.textContent.includes("Normal chat"));`)) ? true : undefined), 10000, "the welcome actions");
    await driver.run(`[...document.querySelectorAll(".welcome-action")].find((b) => b.textContent.includes("Normal chat")).setAttribute("data-e2e", "1"); return true;`);
    await clickElement(driver, ".welcome-action[data-e2e]");
    await driver.run(`document.querySelector("[data-e2e]")?.removeAttribute("data-e2e"); return true;`);
    await waitFor(async () => ((await driver.run(`return document.querySelector("[data-thread-id='${THREAD_ID}'] .sidebar-row-main") !== null;`)) ? true : undefined), 10000, "the thread in the list");
    await clickElement(driver, `[data-thread-id='${THREAD_ID}'] .sidebar-row-main`);
    await waitFor(async () => ((await driver.run(`return document.querySelector(".tl-scroll")?.textContent.includes("Answer number ${TURNS - 1}.") ?? false;`)) ? true : undefined), 15000, "the newest answer");
    const count = await messageCount(driver);
    expectTrue(count > 0 && count < 2 * TURNS, `only the newest page is loaded: ${count} messages`);
    await saveScreenshot(driver, "newest-page");
  });

  await check("scrolling up with the keys loads the older page by itself, the message in view staying in place", async () => {
    await focusTimeline(driver);
    await scrollUntilOlderPage(driver, () => keys(driver, KEYS.pageUp, KEYS.pageUp), "Page Up");
    await saveScreenshot(driver, "older-page-by-keys");
  });

  await check("Home at the top of what is loaded brings the next older page the same way", async () => {
    await scrollUntilOlderPage(driver, () => keys(driver, KEYS.home), "Home");
    await saveScreenshot(driver, "older-page-by-home");
  });

  await check("the earlier-messages button still loads a page from the keyboard", async () => {
    const before = await messageCount(driver);
    // From the thread's title, Tab goes to the timeline and then to its first control: the
    // button above the messages.
    await clickElement(driver, ".thread-title");
    for (let press = 0; press < 20 && !(await driver.run(`return document.activeElement?.classList.contains("tl-more");`)); press += 1) await keys(driver, KEYS.tab);
    expectTrue(await driver.run(`return document.activeElement?.classList.contains("tl-more");`), "the button has the focus");
    let label = "";
    for (let press = 0; press < 60; press += 1) {
      label = await driver.run(`return document.querySelector(".tl-more")?.textContent ?? "";`);
      if (label === "Load earlier messages") break;
      await keys(driver, KEYS.enter);
      await settled(driver);
    }
    expectEqual(label, "Load earlier messages", "the button once every loaded message is shown");
    await keys(driver, KEYS.enter);
    await waitFor(async () => ((await messageCount(driver)) > before ? true : undefined), 15000, "the older page");
    await saveScreenshot(driver, "older-page-by-button");
  });
} catch (error) {
  fail("long thread session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}
finish();
