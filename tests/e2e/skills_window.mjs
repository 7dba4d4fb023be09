// The Skills pane for window journeys: opening it and choosing the skills folder through the
// dialog seam, as a user does.
import { appendFileSync } from "node:fs";
import { click, waitText } from "./window.mjs";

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
