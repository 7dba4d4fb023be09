// End-to-end test of the workspace Git commands from the real page, as a new user meets
// them: a fresh project folder is put under Git automatically, and an empty folder is made
// ready for isolated worktrees. Real Git, a temporary home.
// Usage: node workspace_git_e2e.mjs <application>
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, outsideTemporaryFolder, removeHome } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app] = process.argv.slice(2);
if (!app) {
  console.error("usage: workspace_git_e2e.mjs <application>");
  process.exit(2);
}

// Automatic Git set-up runs here: the home lies outside the temporary folder.
const home = mkdtempSync(join(outsideTemporaryFolder, "tavrin-e2e-git-"));
const fresh = join(home, "fresh project");
const empty = join(home, "empty project");
mkdirSync(fresh);
mkdirSync(empty);
writeFileSync(join(fresh, "notes.txt"), "hello\n");
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", GIT_CONFIG_NOSYSTEM: "1" });

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);

  await check("automatic initialisation makes a fresh folder a repository without a commit, once", async () => {
    const outcome = await driver.run(`
      for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
      const invoke = window.__TAVRIN_INTERNALS__.invoke;
      const first = await invoke("workspace_git_auto_initialize", { cwd: args[0], enabled: true });
      const second = await invoke("workspace_git_auto_initialize", { cwd: args[0], enabled: true });
      const info = await invoke("workspace_git_info", { cwd: args[0] });
      return { first, second, info };`, fresh);
    expectEqual(outcome.first, { initialized: true }, "first call");
    expectEqual(outcome.second, { initialized: false }, "second call");
    expectEqual(
      { isRepo: outcome.info.isRepo, isRoot: outcome.info.isRoot, hasCommit: outcome.info.hasCommit, head: outcome.info.head },
      { isRepo: true, isRoot: true, hasCommit: false, head: null }, "information");
  });

  await check("initialising an empty folder gives a root with a commit; the information then shows it", async () => {
    const outcome = await driver.run(`
      const invoke = window.__TAVRIN_INTERNALS__.invoke;
      const before = await invoke("workspace_git_info", { cwd: args[0] });
      const initialization = await invoke("workspace_git_initialize", { cwd: args[0] });
      const after = await invoke("workspace_git_info", { cwd: args[0] });
      let refused = null;
      try { await invoke("workspace_git_initialize", { cwd: args[1] }); } catch (error) { refused = String(error); }
      return { before, initialization, after, refused };`, empty, join(empty, "missing"));
    expectEqual(outcome.before, { isRepo: false, isRoot: false, hasCommit: false, branch: null, head: null, error: null },
      "before");
    const { info, ...flags } = outcome.initialization;
    expectEqual(flags, { initialized: true, createdCommit: true, trackedFiles: 0 }, "initialisation");
    expectEqual(outcome.after, info, "information afterwards");
    if (!(info.isRoot && info.hasCommit && /^[0-9a-f]{40}$/.test(info.head))) throw new Error(`not ready: ${JSON.stringify(info)}`);
    expectEqual(outcome.refused, "Could not open the project folder: No such file or directory", "missing folder");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}

finish();
