// End-to-end test of the checkpoint commands from the real page, as a new user meets them:
// a turn is bracketed by two checkpoints, its diff is shown, and the turn is undone behind a
// safety checkpoint and brought back from that safety checkpoint. Real Git, a temporary home.
// Usage: node checkpoints_e2e.mjs <application>
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, removeHome } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app] = process.argv.slice(2);
if (!app) {
  console.error("usage: checkpoints_e2e.mjs <application>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-checkpoints-"));
const project = join(home, "project");
const origin = join(home, "origin.git");
mkdirSync(project);
const gitEnvironment = {
  ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1",
  GIT_AUTHOR_NAME: "E2E", GIT_AUTHOR_EMAIL: "e2e@e2e.invalid", GIT_COMMITTER_NAME: "E2E", GIT_COMMITTER_EMAIL: "e2e@e2e.invalid",
};
const git = (...args) => execFileSync("git", args, { cwd: project, env: gitEnvironment, encoding: "utf8" }).trim();
execFileSync("git", ["init", "-q", "--bare", origin], { env: gitEnvironment });
git("init", "-q", "-b", "main");
git("remote", "add", "origin", origin);
writeFileSync(join(project, "notes.txt"), "first line\n");
git("add", "-A");
git("commit", "-q", "-m", "start");
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", GIT_CONFIG_NOSYSTEM: "1" });

const invokeScript = (body) => `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  const invoke = window.__TAVRIN_INTERNALS__.invoke;
  const attempt = async (name, args) => { try { return await invoke(name, args); } catch (error) { return { refused: String(error) }; } };
  ${body}`;

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);

  let created;
  await check("a turn starts with a checkpoint of the project", async () => {
    // The key order is read in the page: the driver's transport does not keep it.
    const outcome = await driver.run(invokeScript(`
      const answer = await attempt("checkpoint_create", { id: "turn-1", cwd: args[0], label: "Turn 1" });
      return { answer, keys: Object.keys(answer) };`), project);
    created = outcome.answer;
    expectEqual(outcome.keys, ["commit", "repoRoot", "fileCount", "branch", "head"], "keys");
    expectEqual({ fileCount: created.fileCount, branch: created.branch, head: created.head },
      { fileCount: 1, branch: "main", head: git("rev-parse", "HEAD") }, "snapshot");
  });

  writeFileSync(join(project, "notes.txt"), "first line\nsecond line\n");
  mkdirSync(join(project, "docs"));
  writeFileSync(join(project, "docs", "plan.md"), "# Plan\n");

  await check("the turn ends with a count of its changes and a diff", async () => {
    const outcome = await driver.run(invokeScript(`
      const completed = await attempt("checkpoint_complete", { id: "turn-1", cwd: args[0], label: "Turn 1" });
      const diff = await attempt("checkpoint_diff", { id: "turn-1", cwd: args[0] });
      return { completed, diff };`), project);
    expectEqual({ changedFiles: outcome.completed.changedFiles, additions: outcome.completed.additions,
      deletions: outcome.completed.deletions, fileCount: outcome.completed.snapshot.fileCount },
      { changedFiles: 2, additions: 2, deletions: 0, fileCount: 2 }, "counts");
    if (!outcome.diff.includes("+second line") || !outcome.diff.includes("+# Plan")) throw new Error(`diff: ${outcome.diff}`);
  });

  await check("restoring the turn's start needs a current safety checkpoint, then undoes the turn", async () => {
    const outcome = await driver.run(invokeScript(`
      const refused = await attempt("checkpoint_restore", { id: "turn-1", cwd: args[0], target: "before", safetyId: "safety-1" });
      await attempt("checkpoint_create", { id: "safety-1", cwd: args[0], label: "Before restore" });
      await attempt("checkpoint_complete", { id: "safety-1", cwd: args[0], label: "Before restore" });
      const restored = await attempt("checkpoint_restore", { id: "turn-1", cwd: args[0], target: "before", safetyId: "safety-1" });
      return { refused, restored };`), project);
    expectEqual(outcome.refused, { refused: "A current safety checkpoint is required before restoring" }, "without safety");
    expectEqual(outcome.restored.commit, created.commit, "restored commit");
    expectEqual(outcome.restored.fileCount, 1, "restored files");
    expectEqual(readFileSync(join(project, "notes.txt"), "utf8"), "first line\n", "notes");
    expectEqual(existsSync(join(project, "docs")), false, "added folder removed");
  });

  await check("the safety checkpoint brings the turn back; a folder outside Git is unsupported", async () => {
    const outcome = await driver.run(invokeScript(`
      await attempt("checkpoint_create", { id: "safety-2", cwd: args[0], label: "Before restore" });
      await attempt("checkpoint_complete", { id: "safety-2", cwd: args[0], label: "Before restore" });
      const back = await attempt("checkpoint_restore", { id: "safety-1", cwd: args[0], target: "after", safetyId: "safety-2" });
      const deleted = await attempt("checkpoint_delete", { id: "turn-1", cwd: args[0] });
      const outside = await attempt("checkpoint_create", { id: "x", cwd: args[1], label: "x" });
      return { back, deleted, outside };`), project, home);
    expectEqual(outcome.back.fileCount, 2, "files back");
    expectEqual(readFileSync(join(project, "docs", "plan.md"), "utf8"), "# Plan\n", "plan back");
    expectEqual(outcome.deleted, null, "deleted");
    expectEqual(outcome.outside, { refused: "Checkpoints require a Git repository" }, "outside");
    expectEqual(git("status", "--porcelain"), "M notes.txt\n?? docs/", "status");
  });

  // Names Git keeps as bytes: not UTF-8, a line break, a leading dash. The page lists them
  // in a readable form with their exact bytes beside it, and a restore brings them back.
  const awkward = [Buffer.from("bad\xff.txt", "latin1"), Buffer.from("line\nbreak.txt"), Buffer.from("-dash.txt")];
  const awkwardPath = (name) => Buffer.concat([Buffer.from(project + "/"), name]);
  awkward.forEach((name, at) => writeFileSync(awkwardPath(name), `awkward ${at}\n`));
  await check("awkward file names are listed by their bytes and restored after they are deleted", async () => {
    const listed = await driver.run(invokeScript(`
      const saved = await attempt("checkpoint_create", { id: "names", cwd: args[0], label: "Names" });
      const changes = await attempt("git_project_changes", { cwd: args[0] });
      return { saved, changes };`), project);
    expectEqual(listed.saved.fileCount, 5, "files with the awkward names");
    const rows = listed.changes.rows.filter((row) => row.area === "untracked" && row.path !== "docs/plan.md");
    const listedBytes = rows.map((row) => Buffer.from(row.pathBytes, "base64").toString("hex")).sort();
    expectEqual(listedBytes, awkward.map((name) => name.toString("hex")).sort(), "exact bytes");
    expectEqual(rows.map((row) => row.path).sort(), ["\"bad\\377.txt\"", "\"line\\nbreak.txt\"", "-dash.txt"].sort(),
      "readable forms");
    awkward.forEach((name) => rmSync(awkwardPath(name)));
    const restored = await driver.run(invokeScript(`
      await attempt("checkpoint_create", { id: "safety-3", cwd: args[0], label: "Before restore" });
      await attempt("checkpoint_complete", { id: "safety-3", cwd: args[0], label: "Before restore" });
      return await attempt("checkpoint_restore", { id: "names", cwd: args[0], target: "before", safetyId: "safety-3" });`),
      project);
    expectEqual(restored.fileCount, 5, "restored files");
    awkward.forEach((name, at) => expectEqual(readFileSync(awkwardPath(name), "utf8"), `awkward ${at}\n`, "content"));
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}

finish();
