// End-to-end journey of the Git tab of Thread tools in the real window, with the real core and
// Git, as a new user takes it: a project whose repository has two commits and a linked
// worktree on "feature"; the tab shows the branch, the changed files and the history; a file
// staged from its row and committed, the rest committed with an empty message; branches
// created and switched, "feature" refused with its reason; a branch switched and a commit made
// outside the application; every mutation disabled under Read only; the dock's width and tab
// kept across a restart. Screenshots in both schemes at 340 and 680 px go to the artefact folder.
// Usage: node git_tab_e2e.mjs <application> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { choosePermission } from "./project_dock.mjs";
import { click, clickEnabled, find, quitWindow, textOf, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild) {
  console.error("usage: git_tab_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "git-tab");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-git-tab-"));
const repo = join(home, "projects", "atlas");
const featureTree = join(home, "projects", "atlas-feature");
mkdirSync(repo, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

// Git as a terminal in the test's home would run it: no system configuration, no identity in
// the environment; the setup's own commits name their author on the command line.
const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete gitEnvironment[name];
const git = (...args) => execFileSync("git", args, { cwd: repo, env: gitEnvironment, encoding: "utf8" }).trim();
const gitAs = (...args) => git("-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", ...args);

git("init", "-q", "-b", "main");
writeFileSync(join(repo, "README.md"), "# Atlas\n");
gitAs("add", "README.md");
gitAs("commit", "-q", "-m", "Start the atlas");
writeFileSync(join(repo, "cache.txt"), "least recently used\n");
gitAs("add", "cache.txt");
gitAs("commit", "-q", "-m", "Describe the cache");
git("worktree", "add", "-q", "-b", "feature", featureTree);
writeFileSync(join(repo, "README.md"), "# Atlas\n\nMaps for every team.\n");
writeFileSync(join(repo, "notes.txt"), "to do\n");

const THREAD_ID = "6b2e0d4f-8c3a-4f19-8d72-4e5f6a7b8c91";
const TITLE = "Tidy the atlas";
const THEMES = ["tavrin", "light-tavrin"];
const READ_ONLY = "Switch this thread from Read only to Ask or Full access before changing Git or contacting GitHub.";

async function press(driver, ...keys) {
  const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
}

async function typeInto(driver, css, text) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "\uE009a\uE009\uE003" + text });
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

/** Chooses the open thread's permission in its composer. */
const dockWidth = (driver) => driver.run(`return document.querySelector(".thread-tools")?.style.width ?? null;`);
const rows = (driver) => driver.run(`return [...document.querySelectorAll(".git-change-row")].map((row) => row.dataset.area + " " + row.querySelector(".git-change-name").textContent);`);

async function openGitTab(driver) {
  await click(driver, ".project-row .sidebar-row-main", "atlas");
  await click(driver, ".thread-row .sidebar-row-main", TITLE);
  await waitText(driver, ".thread-title", TITLE);
  await click(driver, ".thread-actions .toolbar-button", "Thread tools");
  await find(driver, ".thread-tools[data-open]");
}

async function startApp() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1" }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

let driver;
try {
  driver = await startApp();

  await check("Thread tools opens the Git tab on the checkout: main, the edited and the new file, both commits", async () => {
    await driver.run(`
      const shared = await import(args[0]);
      await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
      return true;`, shared, {
      thread: { id: THREAD_ID, name: TITLE, preview: "Tidy the atlas notes", cwd: repo, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: "claude" },
      messages: [{ id: "u-1", role: "user", text: "Tidy the atlas notes", turnId: "t", turnStatus: "completed", timelineOrder: 1 }],
      activities: [],
    });
    appendFileSync(queue, JSON.stringify(repo) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "atlas");
    await openGitTab(driver);
    await click(driver, ".thread-tools-tab", "Git");
    await waitText(driver, ".thread-tools-title", "Git workspace");
    await waitText(driver, ".git-branch-button", "main");
    await waitFor(async () => {
      const shown = await rows(driver);
      return shown.includes("unstaged README.md") && shown.includes("untracked notes.txt") ? true : undefined;
    }, 20000, "the edited and the new file");
    await click(driver, ".git-view-tab", "History");
    await waitText(driver, ".git-history-subject", "Describe the cache");
    expectEqual(await textOf(driver, ".git-history-subject"), ["Describe the cache", "Start the atlas"], "history");
    await click(driver, ".git-view-tab", "Changes");
  });

  await check("a file staged from its row and committed staged is saved under the fixed identity", async () => {
    await click(driver, ".git-change-row button[aria-label='Stage README.md']");
    await waitFor(async () => ((await rows(driver)).includes("staged README.md") ? true : undefined), 20000, "README.md staged");
    await typeInto(driver, ".git-commit-message", "Explain what the atlas is for");
    await click(driver, ".git-commit-actions .toolbar-button", "Commit staged");
    await waitText(driver, ".git-success", "“Explain what the atlas is for” was saved to this repository.");
    expectEqual(git("log", "-1", "--format=%s|%an|%cn"), "Explain what the atlas is for|Tavrin Zedi|Tavrin Zedi", "the commit");
    expectTrue(git("log", "-1", "--format=%ae").endsWith(".invalid"), "a local address of the application's own");
    expectEqual(git("status", "--porcelain"), "?? notes.txt", "the new file left out");
  });

  await check("the rest committed with an empty message is \"Update project files\"", async () => {
    // The draft is cleared once the tab shows the commit made.
    await waitFor(async () => ((await driver.run(`return document.querySelector(".git-commit-message").value;`)) === "" ? true : undefined), 20000, "the cleared draft");
    await clickEnabled(driver, ".git-commit-actions .toolbar-button", "Commit");
    await waitText(driver, ".git-success", "“Update project files” was saved to this repository.");
    expectEqual(git("log", "-1", "--format=%s"), "Update project files", "the commit");
    expectEqual(git("status", "--porcelain"), "", "a clean checkout");
  });

  await check("\"feature\" is refused with its reason; topic is created, then main switched back", async () => {
    await click(driver, ".git-branch-button");
    await waitText(driver, ".git-menu-reason", "Two checkouts cannot share one branch.");
    const reasons = await textOf(driver, ".git-menu-reason");
    expectTrue(reasons.some((text) => /^feature is checked out in .*atlas-feature\. Two checkouts cannot share one branch\.$/.test(text)), `the reason: ${JSON.stringify(reasons)}`);
    expectEqual(await driver.run(`return [...document.querySelectorAll(".git-menu-item")].find((item) => item.textContent === "feature")?.disabled ?? null;`), true, "feature disabled");
    await screenshots(driver, "branch-menu-430");
    await click(driver, ".git-menu-item", "New branch…");
    await typeInto(driver, ".git-new-branch-name", "topic");
    await click(driver, ".git-new-branch .toolbar-button", "Create branch");
    await waitText(driver, ".git-notice", "Created local branch topic. All shared threads now use it.");
    expectEqual(git("branch", "--show-current"), "topic", "the checkout");
    await click(driver, ".git-branch-button", "topic");
    await click(driver, ".git-menu-item", "main");
    await waitText(driver, ".git-notice", "Switched to local branch main. All shared threads now use it.");
    expectEqual(git("branch", "--show-current"), "main", "the checkout");
  });

  await check("a branch switched outside shows the moved notice at the next refresh", async () => {
    git("checkout", "-q", "-b", "outside");
    await waitText(driver, ".git-branch-notice", "The shared project moved from main to outside. All shared threads use this branch.", 25000);
    await waitText(driver, ".git-branch-button", "outside");
  });

  await check("a commit right after an outside commit is refused and commits nothing", async () => {
    writeFileSync(join(repo, "notes.txt"), "to do\nmore\n");
    await waitFor(async () => ((await rows(driver)).includes("unstaged notes.txt") ? true : undefined), 25000, "notes.txt changed");
    gitAs("commit", "-q", "--allow-empty", "-m", "Made outside");
    const before = git("rev-parse", "HEAD");
    await typeInto(driver, ".git-commit-message", "Too late");
    await clickEnabled(driver, ".git-commit-actions .toolbar-button", "Commit");
    await waitText(driver, ".git-error", "The repository changed since it was shown. Refresh and try again.");
    expectEqual(git("rev-parse", "HEAD"), before, "HEAD");
    expectEqual(git("status", "--porcelain"), "M notes.txt", "nothing staged");
  });

  await check("under Read only every mutation is disabled with its sentence", async () => {
    await choosePermission(driver, "read-only");
    await waitText(driver, ".git-blocked", READ_ONLY);
    const disabled = await driver.run(`
      const controls = [...document.querySelectorAll(".git-changes-actions button, .git-commit-actions button, .git-change-action")];
      return controls.map((control) => [control.textContent, control.disabled, control.title]);`);
    expectTrue(disabled.length >= 5, `controls: ${JSON.stringify(disabled)}`);
    for (const [label, isDisabled, title] of disabled) {
      expectEqual([label, isDisabled, title], [label, true, READ_ONLY], label);
    }
    await click(driver, ".git-branch-button");
    const menu = await driver.run(`return [...document.querySelectorAll(".git-menu-item")].map((item) => [item.textContent, item.disabled]);`);
    expectTrue(menu.length >= 2 && menu.every(([, isDisabled]) => isDisabled), `menu: ${JSON.stringify(menu)}`);
    await screenshots(driver, "read-only-430");
    await click(driver, ".git-branch-button");
    await choosePermission(driver, "ask");
    await waitFor(async () => ((await textOf(driver, ".git-blocked")).length === 0 ? true : undefined), 10000, "the mutations enabled again");
  });

  await check("the dock's width moves with the keys within 340 to 680 px", async () => {
    const handle = await find(driver, ".thread-tools-resize");
    await driver.request("POST", driver.sessionPath(`/element/${handle}/click`), {});
    await press(driver, "\uE011"); // Home
    await waitFor(async () => ((await dockWidth(driver)) === "340px" ? true : undefined), 5000, "340 px");
    await screenshots(driver, "git-tab-340");
    await press(driver, "\uE010"); // End
    await waitFor(async () => ((await dockWidth(driver)) === "680px" ? true : undefined), 5000, "680 px");
    await press(driver, "\uE012"); // ArrowLeft widens, and stays at the bound
    expectEqual(await dockWidth(driver), "680px", "at the bound");
    await screenshots(driver, "git-tab-680");
  });

  await check("the dock's width and tab survive a restart", async () => {
    // Closed as the user closes it: the window stores what waits to be stored first.
    await quitWindow(driver);
    driver = await startApp();
    await openGitTab(driver);
    expectEqual(await dockWidth(driver), "680px", "the width");
    expectEqual(await driver.run(`return document.querySelector(".thread-tools-tab[aria-selected=true]")?.textContent ?? null;`), "Git", "the tab");
    await waitText(driver, ".git-branch-button", "outside");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}

finish();
