// What the window journeys share: the start-up wait, and finding, clicking, typing into and
// reading the visible elements of the real window through WebDriver.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "./harness.mjs";

/** Script that answers true once the page finished starting, "failed" when it could not. */
export const waitStarted = `
  for (let i = 0; i < 300; i++) {
    if (document.documentElement.classList.contains("startup-ready")) return true;
    if (window.__TAVRIN_STARTUP__?.failed()) return "failed";
    await new Promise((r) => setTimeout(r, 50));
  }
  return document.documentElement.className;`;

/**
 * Script that skips the first-run tour when a fresh profile shows it, as a user who knows the
 * application would; answers true once it is gone (or was never there).
 */
export const skipTour = `
  for (let i = 0; i < 200; i++) {
    if (!document.querySelector(".app-shell[data-tour=open]")) return true;
    document.querySelector(".onboarding [data-tour-skip]")?.click();
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;`;

/** A start-up script followed by `skipTour`: answers what the start-up answered unless that was true. */
export const thenSkipTour = (started) => `
  const started = await (async () => {${started}
  })();
  if (started !== true) return started;
  return await (async () => {${skipTour}
  })();`;

/** Script that answers true once the page finished starting (the first-run tour skipped), "failed" when it could not. */
export const waitReady = thenSkipTour(waitStarted);

/** Marks the first visible element matching `css` whose text contains `text` and answers its WebDriver id. */
export async function find(driver, css, text = "", ms = 30000) {
  let id = null;
  await waitFor(async () => {
    const found = await driver.run(`
      document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
      const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0);
      if (!element) return false;
      element.scrollIntoView({ block: "nearest" });
      element.setAttribute("data-e2e-target", "1");
      return true;`, css, text);
    if (!found) return undefined;
    // A view that drew the element again between marking and finding loses the mark: mark again.
    id = await driver.findElement("[data-e2e-target]").then((element) => Object.values(element)[0], () => null);
    return id ? true : undefined;
  }, ms, `${css} "${text}"`);
  return id;
}

/** What the pointer would hit at the centre of the marked element: null when the element itself (or a part of it). */
const coveringMarked = (driver) => driver.run(`
  const element = document.querySelector("[data-e2e-target]");
  if (!element) return null;
  const box = element.getBoundingClientRect();
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  if (!hit || element.contains(hit)) return null;
  return hit.tagName.toLowerCase() + (hit.className ? "." + String(hit.className).trim().split(/\s+/).join(".") : "") + " " + JSON.stringify(hit.textContent.trim().slice(0, 60));`);

/**
 * Clicks, as the pointer would, the element `find` answers. An element drawn anew meanwhile is
 * found again; one that something else covers for the moment (a closing popover, a menu still
 * open) is clicked once it is uncovered, as a user waits for it.
 */
export async function click(driver, css, text = "") {
  for (let attempt = 0; ; attempt++) {
    const element = await find(driver, css, text);
    try {
      await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
      return;
    } catch (error) {
      const message = String(error?.message ?? error);
      if (attempt < 2 && /stale element/.test(message)) continue;
      if (attempt >= 2 || !/click intercepted/.test(message)) throw error;
      let covering = null;
      await waitFor(async () => ((covering = await coveringMarked(driver)) === null ? true : undefined), 15000, () => `${css} "${text}" uncovered (${covering} over it)`);
    }
  }
}

/** Clicks a button once it is enabled, as a user waits for it before clicking. */
export async function clickEnabled(driver, css, text = "", ms = 30000) {
  await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0)?.disabled === false;`, css, text)) ? true : undefined), ms, `${css} "${text}" enabled`);
  await click(driver, css, text);
}

/** Types into a field as the keyboard would; "\uE007" is Enter. */
export async function typeInto(driver, css, keys) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: keys });
}

/** The trimmed texts of the visible elements matching `css`. */
export const textOf = (driver, css) => driver.run(`return [...document.querySelectorAll(args[0])].filter((element) => element.getClientRects().length > 0).map((element) => element.textContent.trim());`, css);

/** Waits until a visible element matching `css` holds `text`. */
export async function waitText(driver, css, text, ms = 30000) {
  return waitFor(async () => ((await textOf(driver, css)).some((value) => value.includes(text)) ? true : undefined), ms, `"${text}" in ${css}`);
}

/** Sets a select as the user's choice would (WebKitGTK's option popups are not drivable); answers the value it took. */
export const choose = (driver, label, value) => driver.run(`
  const select = document.querySelector("select[aria-label='" + args[0] + "']");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[1]);
  select.dispatchEvent(new Event("change", { bubbles: true }));
  return select.value;`, label, value);

/** The status line and the error line of the active view. */
export const viewLine = (driver) => driver.run(`return [document.querySelector(".view-status")?.textContent ?? null, document.querySelector(".view-line-error")?.textContent ?? null];`);

/** Waits for the status line to read `text`; the failure says what it read last, and the error line. */
export async function waitStatus(driver, text, ms = 30000) {
  let seen = [null, null];
  return waitFor(async () => ((seen = await viewLine(driver))[0] === text ? true : undefined), ms,
    () => `status "${text}" (last seen "${seen[0]}", error "${seen[1]}")`);
}

/**
 * Waits until the window shows what its page holds: a frame drawn since the last change asked
 * for, the fonts loaded, no transition or finite animation running, and two frames drawn since.
 * A spinner that turns for ever is no reason to wait.
 */
export async function waitDrawn(driver, ms = 30000) {
  let moving = [];
  await waitFor(async () => ((moving = await driver.run(`
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const running = () => document.getAnimations().filter((animation) => animation.playState === "running" && animation.effect?.getComputedTiming().endTime !== Infinity)
      .map((animation) => animation.animationName ?? animation.transitionProperty ?? "animation");
    await frames();
    await document.fonts.ready;
    if (running().length > 0) return running();
    await frames();
    return running();`)).length === 0 ? true : undefined), ms, () => `the window drawn (still moving: ${moving.join(", ")})`);
}

/** Saves the window in the dark and the light scheme as `<state>-<theme>.png` in `folder`, then puts the dark one back. */
export async function saveSchemes(driver, sharedModuleUrl, folder, state, themes = ["tavrin", "light-tavrin"]) {
  const setTheme = (theme) => driver.run(`
    const shared = await import(args[0]);
    shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
    return true;`, sharedModuleUrl, theme);
  for (const theme of themes) {
    await setTheme(theme);
    // The pointer rests in a corner, so no row shows its hover state.
    await driver.request("POST", driver.sessionPath("/actions"), {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: 2, y: 2 }] }],
    });
    await waitDrawn(driver);
    writeFileSync(join(folder, `${state}-${theme}.png`), await driver.screenshot());
  }
  await setTheme(themes[0]);
}

/** Starts the application in a new WebDriver session and waits for its page. */
export async function launchWindow(Driver, app, environment) {
  const driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(30000);
  const ready = await driver.run(waitReady);
  if (ready !== true) throw new Error(`the window did not start: ${ready}`);
  return driver;
}

/**
 * Closes the window as the user would (its close request: the page stores what waits first)
 * and ends the session. The bound is for a loaded machine; alone a close takes under a second.
 */
export async function quitWindow(driver) {
  await driver.run(`window.__TAVRIN_INTERNALS__.invoke("__automation_close_request", {}); return true;`);
  await waitFor(async () => {
    try {
      await driver.title();
      return undefined;
    } catch {
      return true;
    }
  }, 60000, "the window to close");
  await driver.close();
}

/** Opens the settings window from the sidebar, on `pane` when given. */
export async function openSettingsPane(driver, pane) {
  if (!(await driver.run(`return document.querySelector(".settings-window") !== null;`))) await click(driver, ".sidebar-settings");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") !== null;`)) ? true : undefined), 60000, "the settings window");
  if (pane) {
    await click(driver, ".settings-nav-item", pane);
    await waitText(driver, ".settings-pane-title", pane);
  }
}

/**
 * Closes the settings window with its Cancel button, discarding whatever is unsaved when the
 * window asks. Each click is followed by a wait for what it does (the window gone, or its
 * question shown) before the next one.
 */
export async function closeSettingsWindow(driver, ms = 20000) {
  const shown = () => driver.run(`return document.querySelector(".settings-window") === null ? "closed" : document.querySelector(".settings-question") !== null ? "question" : "open";`);
  for (let attempt = 0; attempt < 4; attempt += 1) {
    const before = await shown();
    if (before === "closed") return;
    if (before === "question") await click(driver, ".settings-question .settings-button", "Discard");
    else await click(driver, ".settings-footer .settings-button", "Cancel");
    let after = before;
    await waitFor(async () => ((after = await shown()) !== before ? true : undefined), ms, "the settings window to answer Cancel").catch(() => undefined);
    if (after === "closed") return;
  }
  await waitFor(async () => ((await shown()) === "closed" ? true : undefined), ms, "the settings window to close");
}

// ----- keys -----

/** WebDriver's codes of the keys the journeys press. */
export const KEY = { tab: "\uE004", enter: "\uE007", escape: "\uE00C", shift: "\uE008", control: "\uE009", up: "\uE013", down: "\uE015", left: "\uE012", right: "\uE014", home: "\uE011", end: "\uE010" };

/**
 * Waits until the page has handled the keys pressed so far and drawn what they changed: a key's
 * handler runs as it arrives, and a task queued after the next frame runs after what it queued.
 */
export const keysHandled = (driver) => driver.run(`await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return true;`);

/** Presses each key in turn, as the keyboard would. */
export async function press(driver, ...keys) {
  const actions = keys.flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]);
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
}

/** Presses `key` while holding Control, as Ctrl+K is pressed. */
export async function pressWithControl(driver, key) {
  const actions = [{ type: "keyDown", value: KEY.control }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: KEY.control }];
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
}
