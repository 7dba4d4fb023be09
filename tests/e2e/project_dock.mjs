// Set-up shared by the journeys of a project's Thread tools: a repository made as a terminal
// in the test's home would make it, a thread seeded in the project, the project added through
// the folder dialog, and the dock opened on a tab.
import { appendFileSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { click, find, waitText } from "./window.mjs";

/** Git without system configuration or identity in the environment; the set-up's commits name their author. */
export function gitIn(home, folder) {
  const environment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
  for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete environment[name];
  const git = (...args) => execFileSync("git", args, { cwd: folder, env: environment, encoding: "utf8" }).trim();
  git.as = (...args) => git("-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", ...args);
  return git;
}

/** A repository on "main" whose first commit holds `files` ({name: text}). */
export function makeRepository(home, folder, files) {
  const git = gitIn(home, folder);
  git("init", "-q", "-b", "main");
  for (const [name, text] of Object.entries(files)) writeFileSync(join(folder, name), text);
  git.as("add", ".");
  git.as("commit", "-q", "-m", "Start");
  return git;
}

/** Writes a finished thread of `provider` in `cwd` into the local transcripts. */
export const seedThread = (driver, shared, { id, name, cwd, provider = "claude", prompt = name }) => driver.run(`
  const shared = await import(args[0]);
  await shared.invoke("local_transcript_snapshot_write", { provider: args[1].thread.modelProvider, value: args[1] });
  return true;`, shared, {
  thread: { id, name, preview: prompt, cwd, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: provider },
  messages: [{ id: `${id}-u1`, role: "user", text: prompt, turnId: "t", turnStatus: "completed", timelineOrder: 1 }],
  activities: [],
});

/** Adds the folder as a project through the folder dialog (the dialog queue answers it). */
export async function addProject(driver, queue, folder, name) {
  appendFileSync(queue, JSON.stringify(folder) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", name);
}

/** Opens the thread of the project, then Thread tools on the tab labelled `tab`. */
export async function openDockTab(driver, projectName, threadTitle, tab) {
  await click(driver, ".project-row .sidebar-row-main", projectName);
  await click(driver, ".thread-row .sidebar-row-main", threadTitle);
  await waitText(driver, ".thread-title", threadTitle);
  if (!(await driver.run(`return document.querySelector(".thread-tools[data-open]") !== null;`))) {
    await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await find(driver, ".thread-tools[data-open]");
  }
  await click(driver, ".thread-tools-tab", tab);
}

/** Sets the open thread's permission ("read-only", "ask", "full") in its composer. */
export async function choosePermission(driver, permission) {
  await find(driver, ".thread-composer select[aria-label='Permission']");
  await driver.run(`
    const select = document.querySelector(".thread-composer select[aria-label='Permission']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[0]);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`, permission);
}
