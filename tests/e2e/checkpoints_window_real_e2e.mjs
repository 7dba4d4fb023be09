// End-to-end journey of run checkpoints, isolated worktrees and Git set-up in the real window,
// with the real Claude Zedi executable behind the loopback Messages API stand-in and real Git,
// as a new user takes it: a Claude thread in a project appends a line to notes.txt; its run
// checkpoint shows in Thread tools → Checkpoints with its statistics, previews the added line,
// restores the project to before the run behind a safety copy and reapplies the run; a deleted
// card's refs are gone. A second thread chosen as "Isolated worktree" edits only its worktree;
// Worktrees shows it "Active" with "1 changed", copies the change to the project behind a
// safety copy, refuses to delete the thread naming the branch, removes the worktree naming the
// changed file, refuses the next Send until "Continue shared". A folder without Git gets a
// repository from the empty thread's "Initialize Git repository"; with "Automatically initialize
// Git for new project threads" switched on in Settings, another gets one from its first prompt,
// whose run has its checkpoint. Screenshots of both tabs in both schemes go to the artefact folder.
// Usage: node checkpoints_window_real_e2e.mjs <application> <claude> <stand-in script> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, outsideTemporaryFolder, removeHome, sharedModule, sleep, waitFor } from "./harness.mjs";
import { click, find, textOf, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { signInClaude, startMessagesStandIn } from "./claude_real.mjs";

const [app, claude, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: checkpoints_window_real_e2e.mjs <application> <claude> <stand-in script> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "checkpoints-window");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-checkpoints-real-"));
const serverFolder = join(home, "stand-in");
signInClaude(home);

const repo = join(home, "projects", "atlas");
const plain = join(home, "projects", "sketches");
// The folder that gets its repository from automatic set-up lies outside the temporary folder.
const journalRoot = mkdtempSync(join(outsideTemporaryFolder, "tavrin-e2e-journal-"));
const journal = join(journalRoot, "journal");
mkdirSync(repo, { recursive: true });
mkdirSync(plain, { recursive: true });
mkdirSync(journal, { recursive: true });
writeFileSync(join(plain, "idea.txt"), "a first idea\n");
writeFileSync(join(journal, "notes.txt"), "journal line\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete gitEnvironment[name];
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: gitEnvironment, encoding: "utf8" }).trim();
git(repo, "init", "-q", "-b", "main");
writeFileSync(join(repo, "notes.txt"), "first line\n");
git(repo, "add", "notes.txt");
git(repo, "-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "-m", "Start the notes");
const COMMITTED = "first line\n";
const PROMPT = "RUN_TOOL:printf 'agent line\\n' >> notes.txt";
const LABEL = `Run: ${PROMPT}`;
const THEMES = ["tavrin", "light-tavrin"];

const { server, endpoints } = await startMessagesStandIn(standIn, serverFolder);

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
const errorLine = (driver) => driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`);
const notes = (folder) => readFileSync(join(folder, "notes.txt"), "utf8");

async function answerAlert(driver, accept = true) {
  const text = await waitFor(async () => {
    try {
      return await driver.request("GET", driver.sessionPath("/alert/text"));
    } catch {
      return undefined;
    }
  }, 20000, "the confirmation box");
  await driver.request("POST", driver.sessionPath(accept ? "/alert/accept" : "/alert/dismiss"), {});
  return text;
}

/** Clicks a control that opens the window's confirmation box, without waiting for the click to end. */
async function clickAsking(driver, css, text) {
  const element = await find(driver, css, text);
  const clicked = driver.request("POST", driver.sessionPath(`/element/${element}/click`), {}).catch(() => undefined);
  const question = await answerAlert(driver, true);
  await clicked;
  return question;
}

async function screenshots(driver, state) {
  for (const theme of THEMES) {
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
      return true;`, shared, theme);
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await driver.run(`
    const shared = await import(args[0]);
    shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
    return true;`, shared, THEMES[0]);
}

async function chooseClaude(driver) {
  await find(driver, "select[aria-label='Thread provider']");
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
}

/** Sends the prompt from the open composer, allows its command once and waits for "Ready". */
async function runPrompt(driver, text) {
  const box = await find(driver, "textarea[aria-label=Message]");
  await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `\uE009a\uE009\uE003${text}\uE007` });
  await find(driver, ".approval-inline", "agent line", 90000).catch(async (error) => {
    const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent];`);
    throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
  });
  await click(driver, ".approval-inline button", "Allow once");
  await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
}

/** Chooses the open composer's permission. */
async function choosePermission(driver, permission) {
  await find(driver, ".thread-composer select[aria-label='Permission']");
  await driver.run(`
    const select = document.querySelector(".thread-composer select[aria-label='Permission']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[0]);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`, permission);
}

async function openTab(driver, label) {
  if (!(await driver.run(`return document.querySelector(".thread-tools[data-open]") !== null;`))) {
    await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await find(driver, ".thread-tools[data-open]");
  }
  await click(driver, ".thread-tools-tab", label);
  await waitText(driver, ".thread-tools-title", label);
}


const environment = () => appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1", TAVRIN_VAZI_CLAUDE_PATH: claude,
    // Full access as root needs Claude Zedi's sandbox flag.
    IS_SANDBOX: "1", HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
});

async function startApp() {
  const started = await Driver.start(environment());
  await started.open(app);
  await started.setTimeouts(60000);
  expectEqual(await started.run(waitReady), true, "start-up state");
  return started;
}

let driver;
try {
  driver = await startApp();
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");

  let checkpointId = null;
  await check("a Claude run in a project is bracketed by a checkpoint the Checkpoints tab shows", async () => {
    appendFileSync(queue, JSON.stringify(repo) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "atlas");
    await chooseClaude(driver);
    await runPrompt(driver, PROMPT);
    expectEqual(notes(repo), `${COMMITTED}agent line\n`, "notes.txt after the run");
    await openTab(driver, "Checkpoints");
    await waitText(driver, ".checkpoint-label", LABEL, 30000);
    await waitText(driver, ".checkpoint-state", "Ready · current after state", 30000);
    await waitText(driver, ".checkpoint-stats", "1 file · +1 −0");
    checkpointId = await driver.run(`return document.querySelector(".checkpoint-card")?.dataset.checkpoint ?? null;`);
    expectTrue(checkpointId !== null, "the card names its checkpoint");
    await click(driver, ".checkpoint-card .toolbar-button", "Preview");
    await waitText(driver, ".checkpoint-diff", "+agent line");
    await screenshots(driver, "checkpoints-tab");
  });

  await check("Restore before asks, restores the committed notes behind a safety copy, and Reapply run brings the line back", async () => {
    const question = await clickAsking(driver, ".checkpoint-card .toolbar-button", "Restore before");
    expectEqual(question, `Are you sure you want to restore the project to before “${LABEL}”?\n\nThe complete project source state will move to that point. Later work will leave the active folder, but Tavrin Zedi will save the current state as a new safety checkpoint first. Git commits and ignored files are not changed.`, "question");
    await waitFor(async () => ((await status(driver)) === "Restored before run" ? true : undefined), 30000, "Restored before run");
    expectEqual(notes(repo), COMMITTED, "notes.txt restored");
    await waitText(driver, ".checkpoint-state", "Safety copy");
    await waitText(driver, ".checkpoint-label", `Safety copy before restoring ${LABEL}`);
    await clickAsking(driver, `.checkpoint-card[data-checkpoint='${checkpointId}'] .toolbar-button`, "Reapply run");
    await waitFor(async () => ((await status(driver)) === "Completed state restored" ? true : undefined), 30000, "Completed state restored");
    expectEqual(notes(repo), `${COMMITTED}agent line\n`, "notes.txt reapplied");
  });

  await check("a deleted card's refs are gone from the repository", async () => {
    expectTrue(git(repo, "for-each-ref", `refs/brenvolt/checkpoints/${checkpointId}`).includes(checkpointId), "the refs before");
    const question = await clickAsking(driver, `.checkpoint-card[data-checkpoint='${checkpointId}'] .checkpoint-delete`, "");
    expectEqual(question, `Delete “${LABEL}”?\n\nIts saved file states will no longer be restorable. Your current files and Git history will not change.`, "question");
    await waitFor(async () => ((await status(driver)) === "Checkpoint deleted" ? true : undefined), 30000, "Checkpoint deleted");
    expectEqual(git(repo, "for-each-ref", `refs/brenvolt/checkpoints/${checkpointId}`), "", "the refs after");
  });

  await check("while a thread runs a command in the project, a second thread's start asks the overlap question and Cancel starts nothing", async () => {
    await choosePermission(driver, "full");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "\uE009a\uE009\uE003RUN_TOOL:sleep 20\uE007" });
    await find(driver, ".thread-composer button", "Stop", 60000);
    const threadsBefore = (await textOf(driver, ".thread-row .row-title")).length;
    await click(driver, ".thread-actions .toolbar-button", "New thread");
    await chooseClaude(driver);
    const second = await find(driver, "textarea[aria-label=Message]");
    const sent = driver.request("POST", driver.sessionPath(`/element/${second}/value`), { text: "\uE009a\uE009\uE003Hello from beside\uE007" }).catch(() => undefined);
    const question = await answerAlert(driver, false);
    await sent;
    expectEqual(question, "Another thread is already working in this shared project folder.\n\nBoth models can edit the same files at the same time. Continue anyway, or cancel and start this as an isolated worktree instead?", "question");
    expectEqual((await textOf(driver, ".thread-row .row-title")).length, threadsBefore, "no thread started");
    await click(driver, ".thread-row .sidebar-row-main", "RUN_TOOL");
    await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
    // A start the answer let through would have shown its thread by the time the first one's command ended.
    expectEqual((await textOf(driver, ".thread-row .row-title")).length, threadsBefore, "no thread started while the first ran");
    await choosePermission(driver, "ask");
  });

  let worktreePath = null;
  await check("an isolated thread edits its worktree only; Worktrees copies the change to the project behind a safety copy", async () => {
    git(repo, "checkout", "-q", "--", "notes.txt");
    git(repo, "-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "--allow-empty", "-m", "Keep the notes");
    await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, ".new-thread-choice", "Isolated worktree");
    await click(driver, ".new-thread-choice", "Isolated worktree");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".new-thread-choice")].find((b) => b.textContent.includes("Isolated worktree"))?.getAttribute("aria-pressed");`)) === "true" ? true : undefined), 10000, "the choice pressed");
    await chooseClaude(driver);
    await runPrompt(driver, PROMPT);
    expectEqual(notes(repo), COMMITTED, "the project untouched");
    await openTab(driver, "Worktrees");
    await waitText(driver, ".worktree-status", "Active", 30000);
    await waitText(driver, ".worktree-metrics", "1 changed", 30000);
    worktreePath = (await textOf(driver, ".worktree-path"))[0];
    expectEqual(notes(worktreePath), `${COMMITTED}agent line\n`, "the worktree's notes");
    await screenshots(driver, "worktrees-tab");
    const question = await clickAsking(driver, ".worktree-card .toolbar-button", "Copy changes to project");
    expectTrue(question.startsWith("Apply all changes from “"), `the apply question: ${question}`);
    await waitFor(async () => ((await status(driver)) === "Isolated changes applied to project" ? true : undefined), 30000, "applied");
    expectEqual(notes(repo), `${COMMITTED}agent line\n`, "the project after the copy");
    await waitText(driver, ".worktree-status", "Applied to project");
    await openTab(driver, "Checkpoints");
    await waitText(driver, ".checkpoint-label", "Safety copy before applying");
  });

  await check("Delete forever is refused while the thread keeps its worktree, naming the branch", async () => {
    const branch = git(worktreePath, "symbolic-ref", "--short", "HEAD");
    expectTrue(branch.startsWith("tavrin/"), `the worktree's branch: ${branch}`);
    const threadsBefore = (await textOf(driver, ".thread-row .row-title")).length;
    await click(driver, ".thread-actions .row-menu-button");
    await click(driver, ".popover-menu-item.danger", "Delete forever");
    await waitText(driver, ".notice-bar .notice-text", `Remove “${branch}” from the Worktrees workspace tab before permanently deleting this thread.`);
    expectEqual((await textOf(driver, ".thread-row .row-title")).length, threadsBefore, "the thread is still listed");
    expectTrue(existsSync(worktreePath), "the worktree is kept");
    await click(driver, ".notice-bar .close-icon");
  });

  await check("Remove worktree names the changed file; the next Send is refused until Continue shared", async () => {
    await openTab(driver, "Worktrees");
    await click(driver, ".worktree-more summary", "More");
    const question = await clickAsking(driver, ".worktree-menu .git-menu-item", "Remove worktree…");
    expectTrue(question.includes("1 changed or untracked file"), `the removal question: ${question}`);
    await waitFor(async () => ((await status(driver)) === "Isolated worktree removed" ? true : undefined), 30000, "removed");
    expectTrue(!existsSync(worktreePath), "the worktree folder is gone");
    await waitText(driver, ".worktree-status", "Removed");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "\uE009a\uE009\uE003Hello again\uE007" });
    await waitFor(async () => ((await errorLine(driver)) === "This thread's isolated worktree is unavailable. Recreate it or explicitly continue in the shared project before sending another message." ? true : undefined), 20000, "the refusal");
    await clickAsking(driver, ".worktree-card .toolbar-button", "Continue shared");
    await waitFor(async () => ((await status(driver)) === "Thread now uses shared project" ? true : undefined), 20000, "shared");
    await waitText(driver, ".worktree-shared", "This thread uses the shared project folder.");
  });

  await check("a folder without Git gets a repository from the empty thread", async () => {
    appendFileSync(queue, JSON.stringify(plain) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "sketches");
    await click(driver, ".new-thread-choice", "Initialize Git repository");
    await waitFor(async () => ((await status(driver)) === "Git repository created for sketches. Isolated worktrees are ready." ? true : undefined), 30000, "the repository");
    expectTrue(existsSync(join(plain, ".git")), "a repository in the folder");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".new-thread-choice")].find((b) => b.textContent.includes("Isolated worktree"))?.disabled;`)) === false ? true : undefined), 20000, "Isolated worktree offered");
  });

  await check("with automatic Git set-up switched on, a first prompt in a folder without Git makes a repository and a checkpoint card", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Projects");
    await waitText(driver, ".settings-pane-title", "Projects");
    await click(driver, "[role=switch][aria-label='Automatically initialize Git for new project threads']");
    await waitFor(async () => ((await driver.run(`return document.querySelector("[role=switch][aria-label='Automatically initialize Git for new project threads']")?.getAttribute("aria-checked");`)) === "true" ? true : undefined), 5000, "the switch on");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    appendFileSync(queue, JSON.stringify(journal) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "journal");
    expectTrue(!existsSync(join(journal, ".git")), "no repository before the prompt");
    await chooseClaude(driver);
    await choosePermission(driver, "ask");
    await runPrompt(driver, PROMPT);
    expectEqual(git(journal, "rev-parse", "--show-toplevel"), realpathSync(journal), "the folder's own repository");
    expectEqual(notes(journal), "journal line\nagent line\n", "notes.txt after the run");
    await openTab(driver, "Checkpoints");
    await waitText(driver, ".checkpoint-label", LABEL, 30000);
    const id = await driver.run(`return document.querySelector(".checkpoint-card")?.dataset.checkpoint ?? null;`);
    expectTrue(id !== null && git(journal, "for-each-ref", `refs/brenvolt/checkpoints/${id}`).includes(id), "the card's refs in the new repository");
  });

  await check("in a clean project, an isolated run that commits merges with Merge into local project", async () => {
    git(repo, "-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "-am", "Keep the copied line");
    await click(driver, ".project-row .sidebar-row-main", "atlas");
    if (await driver.run(`return document.querySelector(".thread-actions") !== null;`)) await click(driver, ".thread-actions .toolbar-button", "New thread");
    await click(driver, ".new-thread-choice", "Isolated worktree");
    await chooseClaude(driver);
    await choosePermission(driver, "full");
    const box = await find(driver, "textarea[aria-label=Message]");
    const command = "printf 'merged line\\n' >> notes.txt && git -c user.name=Agent -c user.email=agent@example.invalid commit -qam 'Add the merged line'";
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `\uE009a\uE009\uE003RUN_TOOL:${command}\uE007` });
    await find(driver, ".thread-composer button", "Stop", 60000).catch(() => undefined);
    await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
    await openTab(driver, "Worktrees");
    await waitText(driver, ".worktree-metrics", "1 commits ahead", 30000).catch(async (error) => {
      writeFileSync(join(artifacts, "merge-failure.png"), await driver.screenshot());
      const seen = await driver.run(`return [document.querySelector(".view-line-error")?.textContent, document.querySelector(".worktrees-tab")?.innerText, document.querySelector(".thread-body")?.innerText.slice(-600)];`);
      throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
    });
    const question = await clickAsking(driver, ".worktree-card .toolbar-button", "Merge into local project…");
    expectTrue(/^Merge “[^”]+” into local branch “main” in the shared project\?\n\nBoth working folders must be clean/.test(question), `the merge question: ${question}`);
    await waitFor(async () => ((await status(driver)) === "Isolated branch merged" ? true : undefined), 30000, "merged");
    expectEqual(notes(repo), `${COMMITTED}agent line\nmerged line\n`, "the project's notes after the merge");
    expectTrue(git(repo, "log", "--format=%s", "-3").split("\n").includes("Add the merged line"), "the merged commit in the project's history");
    await waitText(driver, ".worktree-merged", "Merged into local project", 30000);
  });

  await check("the application killed during a run shows its checkpoint recovered after the restart", async () => {
    await click(driver, ".project-row .sidebar-row-main", "atlas");
    await click(driver, ".thread-row .sidebar-row-main", "RUN_TOOL");
    await choosePermission(driver, "full");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "\uE009a\uE009\uE003RUN_TOOL:sleep 40\uE007" });
    await find(driver, ".thread-composer button", "Stop", 60000);
    await openTab(driver, "Checkpoints");
    await waitText(driver, ".checkpoint-label", "Run: RUN_TOOL:sleep 40", 30000).catch(async (error) => {
      writeFileSync(join(artifacts, "recovery-failure.png"), await driver.screenshot());
      const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, [...document.querySelectorAll(".checkpoint-label")].map((e) => e.textContent), document.querySelector(".thread-title")?.textContent];`);
      throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
    });
    // The record with its before-snapshot reaches the core's store before the crash.
    await waitFor(async () => ((await driver.run(`
      const shared = await import(args[0]);
      const stored = await shared.invoke("state_read", { key: "zelk.checkpoints" });
      return Array.isArray(stored) && stored.some((entry) => entry.status === "running" && typeof entry.beforeCommit === "string");`, shared)) ? true : undefined), 20000, "the stored running checkpoint");
    process.kill(driver.appPid, "SIGKILL");
    driver.appPid = null;
    await driver.close();
    driver = await startApp();
    await click(driver, ".project-row .sidebar-row-main", "atlas");
    await click(driver, ".thread-row .sidebar-row-main", "RUN_TOOL");
    await openTab(driver, "Checkpoints");
    await waitText(driver, ".checkpoint-state", "Recovered after restart", 30000);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
}

await removeHome(home);
rmSync(journalRoot, { recursive: true, force: true });
finish();
