// What the window journeys share: the start-up wait, and finding, clicking, typing into and
// reading the visible elements of the real window through WebDriver.

import { waitFor } from "./harness.mjs";

/** Script that answers true once the page finished starting, "failed" when it could not. */
export const waitReady = `
  for (let i = 0; i < 300; i++) {
    if (document.documentElement.classList.contains("startup-ready")) return true;
    if (window.__TAVRIN_STARTUP__?.failed()) return "failed";
    await new Promise((r) => setTimeout(r, 50));
  }
  return document.documentElement.className;`;

/** Marks the first visible element matching `css` whose text contains `text` and answers its WebDriver id. */
export async function find(driver, css, text = "", ms = 15000) {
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

/** Clicks, as the pointer would, the element `find` answers. */
export async function click(driver, css, text = "") {
  const element = await find(driver, css, text);
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
}

/** Types into a field as the keyboard would; "\uE007" is Enter. */
export async function typeInto(driver, css, keys) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: keys });
}

/** The trimmed texts of the visible elements matching `css`. */
export const textOf = (driver, css) => driver.run(`return [...document.querySelectorAll(args[0])].filter((element) => element.getClientRects().length > 0).map((element) => element.textContent.trim());`, css);

/** Waits until a visible element matching `css` holds `text`. */
export async function waitText(driver, css, text, ms = 20000) {
  return waitFor(async () => ((await textOf(driver, css)).some((value) => value.includes(text)) ? true : undefined), ms, `"${text}" in ${css}`);
}
