// End-to-end journey of the Git tab's reverts in the real window, with the real core and Git,
// as a new user takes it: a repository with a staged edit of "notes.txt", an unstaged edit of
// "a.txt", "b.txt" renamed to "c.txt" with Git's move command, and an untracked "new.txt".
// One path's changes discarded after its question; a rename's destination kept as a new file;
// a file that moved while its question was open left as it is, with the refusal shown; an
// untracked file refused; then Revert all asked with its counts, keeping the new files.
// Usage: node git_revert_e2e.mjs <application> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, removeHome, sharedModule, sleep, waitFor } from "./harness.mjs";
import { click, find, textOf, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild) {
  console.error("usage: git_revert_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "git-revert");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-git-revert-"));
const repo = join(home, "projects", "ledger");
mkdirSync(repo, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete gitEnvironment[name];
const git = (...args) => execFileSync("git", args, { cwd: repo, env: gitEnvironment, encoding: "utf8" }).replace(/\s+$/, "");
const gitAs = (...args) => git("-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", ...args);
const file = (name) => readFileSync(join(repo, name), "utf8");

git("init", "-q", "-b", "main");
writeFileSync(join(repo, "notes.txt"), "notes\n");
writeFileSync(join(repo, "a.txt"), "alpha\n");
writeFileSync(join(repo, "b.txt"), "beta\n");
gitAs("add", "--all");
gitAs("commit", "-q", "-m", "Start the ledger");
writeFileSync(join(repo, "notes.txt"), "notes\nstaged line\n");
git("add", "notes.txt");
writeFileSync(join(repo, "a.txt"), "alpha\nedited\n");
git("mv", "b.txt", "c.txt");
writeFileSync(join(repo, "new.txt"), "brand new\n");

const THREAD_ID = "2f6c1b7a-0d4e-4c55-9a3e-7b8d9e0f1a2b";
const TITLE = "Tidy the ledger";
const CHANGED = "The repository or file changed during confirmation. Nothing was reverted; refresh and confirm again.";
const UNTRACKED = "This file is not tracked by Git. Revert does not delete untracked files.";

const rows = (driver) => driver.run(`return [...document.querySelectorAll(".git-change-row")].map((row) => row.dataset.area + " " + row.querySelector(".git-change-name").textContent);`);

async function startApp() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1" }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

/** The question of the confirmation box, once it shows. */
async function question(driver) {
  return waitFor(async () => {
    try {
      return await driver.request("GET", driver.sessionPath("/alert/text"));
    } catch {
      return undefined;
    }
  }, 20000, "the confirmation box");
}

/** Clicks a control that opens a confirmation box and waits until the box shows. The click is
 *  not awaited (the box blocks the page). The tab disables its controls while it reads the
 *  repository again and refuses a click while another Git run holds the folder, so a click can be
 *  lost: one that leaves the control enabled and no box for 5 s is made again, as a user would. */
async function clickAsking(driver, css) {
  const boxShown = () => driver.request("GET", driver.sessionPath("/alert/text")).then(() => true, () => false);
  const enabled = () => driver.run(`return document.querySelector(args[0])?.disabled === false;`, css).catch(() => false);
  const deadline = Date.now() + 60000;
  for (;;) {
    await waitFor(async () => ((await enabled()) ? true : undefined), 25000, `${css} enabled`);
    const element = await find(driver, css);
    driver.request("POST", driver.sessionPath(`/element/${element}/click`), {}).catch(() => undefined);
    let quietSince = Date.now();
    for (;;) {
      if (await boxShown()) return;
      if (Date.now() > deadline) throw new Error(`no confirmation box after clicking ${css}`);
      // A taken click keeps the control disabled until the box is answered.
      if (!(await enabled())) quietSince = Date.now();
      else if (Date.now() - quietSince > 5000) break;
      await sleep(100);
    }
  }
}

async function waitRows(driver, expected, what) {
  await waitFor(async () => {
    const shown = (await rows(driver)).sort();
    return JSON.stringify(shown) === JSON.stringify([...expected].sort()) ? true : undefined;
  }, 25000, what);
}

const discard = (path) => `.git-change-row button[aria-label='Discard changes to ${path}…']`;

let driver;
try {
  driver = await startApp();

  await check("the Git tab lists the staged edit, the unstaged edit, the rename and the new file", async () => {
    await driver.run(`
      const shared = await import(args[0]);
      await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
      return true;`, shared, {
      thread: { id: THREAD_ID, name: TITLE, preview: "Tidy the ledger", cwd: repo, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: "claude" },
      messages: [{ id: "u-1", role: "user", text: "Tidy the ledger", turnId: "t", turnStatus: "completed", timelineOrder: 1 }],
      activities: [],
    });
    appendFileSync(queue, JSON.stringify(repo) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "ledger");
    await click(driver, ".thread-row .sidebar-row-main", TITLE);
    await waitText(driver, ".thread-title", TITLE);
    await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await find(driver, ".thread-tools[data-open]");
    await click(driver, ".thread-tools-tab", "Git");
    await waitText(driver, ".git-branch-button", "main");
    await waitRows(driver, ["staged notes.txt", "unstaged a.txt", "staged b.txt → c.txt", "untracked new.txt"], "the four changes");
    writeFileSync(join(artifacts, "changes.png"), await driver.screenshot());
  });

  await check("\"Discard changes to notes.txt…\" asks, then restores the file and its index entry", async () => {
    const clicked = await clickAsking(driver, discard("notes.txt"));
    expectEqual(await question(driver),
      "Revert changes to \"notes.txt\"?\n\nThis restores the committed content of \"notes.txt\" and discards its staged and working edits. "
      + "New edits made while this confirmation is open will cause the operation to be refused.", "the question");
    await driver.request("POST", driver.sessionPath("/alert/accept"), {});
    await clicked;
    await waitText(driver, ".git-output", "Reverted notes.txt");
    expectEqual(file("notes.txt"), "notes\n", "the working file");
    expectEqual(git("status", "--porcelain", "--", "notes.txt"), "", "the file and its index entry equal HEAD");
  });

  await check("discarding c.txt names both sides of the rename, restores b.txt and keeps c.txt as a new file", async () => {
    const clicked = await clickAsking(driver, discard("c.txt"));
    expectEqual(await question(driver),
      "Revert changes to \"b.txt\" and \"c.txt\"?\n\nThis restores the committed content of \"b.txt\" and discards its staged and working edits. "
      + "\"c.txt\" will be unstaged and kept as a new untracked file with its current contents. "
      + "New edits made while this confirmation is open will cause the operation to be refused.", "the question");
    await driver.request("POST", driver.sessionPath("/alert/accept"), {});
    await clicked;
    await waitText(driver, ".git-output", "Reverted c.txt");
    expectEqual(git("status", "--porcelain", "--", "b.txt", "c.txt"), "?? c.txt", "b.txt restored, c.txt untracked");
    expectEqual(file("c.txt"), "beta\n", "the kept contents");
    await waitRows(driver, ["unstaged a.txt", "untracked c.txt", "untracked new.txt"], "the rows after two reverts");
  });

  await check("a.txt appended to while its question is open is refused and keeps both edits", async () => {
    const clicked = await clickAsking(driver, discard("a.txt"));
    await question(driver);
    appendFileSync(join(repo, "a.txt"), "appended while asked\n");
    await driver.request("POST", driver.sessionPath("/alert/accept"), {});
    await clicked;
    await waitText(driver, ".git-error", CHANGED);
    expectEqual(file("a.txt"), "alpha\nedited\nappended while asked\n", "both edits stay");
    writeFileSync(join(artifacts, "refused.png"), await driver.screenshot());
  });

  await check("discarding new.txt is refused: revert does not delete untracked files", async () => {
    await click(driver, discard("new.txt"));
    await waitText(driver, ".git-error", UNTRACKED);
    expectEqual(file("new.txt"), "brand new\n", "the new file");
  });

  await check("\"Revert all changes…\" asks with the counts, restores a.txt and keeps the new files", async () => {
    await waitFor(async () => ((await driver.run(`return document.querySelector(".git-changes-actions [data-git-control=revert]")?.disabled === false;`)) ? true : undefined), 20000, "Revert all enabled");
    const clicked = await clickAsking(driver, ".git-changes-actions [data-git-control=revert]");
    expectEqual(await question(driver),
      "Restore 1 committed file path and unstage all changes? 2 added, untracked, or renamed destination paths will be kept as new files. "
      + "If anything changes while this confirmation is open, nothing will be reverted.", "the question");
    await driver.request("POST", driver.sessionPath("/alert/accept"), {});
    await clicked;
    await waitText(driver, ".git-output", "Restored committed files and unstaged changes. New file contents were kept.");
    expectEqual(file("a.txt"), "alpha\n", "a.txt restored");
    expectEqual(git("status", "--porcelain"), "?? c.txt\n?? new.txt", "the new files kept");
    await waitRows(driver, ["untracked c.txt", "untracked new.txt"], "the rows after Revert all");
    expectEqual((await textOf(driver, ".git-error")).length, 0, "no error left");
    await waitDrawn(driver);
    writeFileSync(join(artifacts, "reverted-all.png"), await driver.screenshot());
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}

finish();
