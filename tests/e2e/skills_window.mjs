// The Skills pane for window journeys: opening it and choosing the skills folder through the
// dialog seam, as a user does.
import { appendFileSync } from "node:fs";
import { waitFor } from "./harness.mjs";
import { choose, click, find, waitText } from "./window.mjs";

const settingsOpen = (driver) => driver.run(`return document.querySelector(".settings-window") !== null;`);

/** Settings → Skills. */
export async function openSkills(driver) {
  if (!(await settingsOpen(driver))) await click(driver, ".sidebar-settings");
  await click(driver, ".settings-nav-item", "Skills");
  await waitText(driver, ".settings-pane-title", "Skills");
}

/** "Choose folder" with `folder` queued as the dialog's answer. */
export async function chooseSkillsFolder(driver, queue, folder) {
  appendFileSync(queue, JSON.stringify(folder) + "\n");
  await click(driver, ".settings-button", "Choose folder");
  await waitText(driver, ".settings-row-description", folder);
}

/** Closes the settings window with its Cancel button, once the click was seen to close it. */
export async function closeSettings(driver) {
  await driver.run(`document.activeElement?.blur(); return true;`);
  for (let attempt = 0; attempt < 4 && (await settingsOpen(driver)); attempt += 1) {
    await click(driver, ".settings-footer .settings-button", "Cancel");
    // Another click only once this one is known to have missed: the window still open, and no question over it.
    await waitFor(async () => ((await settingsOpen(driver)) ? undefined : true), 10000, "the settings window to close").catch(() => undefined);
    const question = await driver.run(`return document.querySelector(".settings-question")?.textContent ?? null;`);
    if (question !== null) throw new Error(`Cancel asked: ${question}`);
  }
  await waitFor(async () => ((await settingsOpen(driver)) ? undefined : true), 10000, "the settings window to close");
}

/** A new chat with `provider`: from the welcome view, or from an open thread through its "New thread" button. */
export async function newChat(driver, provider) {
  if (await driver.run(`return document.querySelector(".thread-actions") !== null;`)) await click(driver, ".thread-actions .toolbar-button", "New thread");
  else await click(driver, ".welcome-action", "Normal chat");
  await find(driver, "select[aria-label='Thread provider']");
  const chosen = await choose(driver, "Thread provider", provider);
  if (chosen !== provider) throw new Error(`the provider is ${chosen}, not ${provider}`);
}
