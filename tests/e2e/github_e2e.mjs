// End-to-end journey of GitHub in the real window, with the real core, the real GitHub CLI and
// Git, and the stand-in of GitHub's API, as a new user takes it: Settings › GitHub says the
// account needs attention; Sign in opens the terminal (a fake one that records its arguments
// and signs gh in as the user would there) and the pane connects; a repository is cloned over
// ssh into a parent folder chosen in the folder dialog and opens as a project; a project without
// origin creates its GitHub repository privately (origin in the SSH form gh is set up for); the
// Pull requests view lists, filters, searches and shows a pull request with its checks, and
// "Open on GitHub" reaches the browser; on its default branch the cloned project creates a topic
// branch, then (after an edit) a pull request with commit all, finds it again, squash-merges it,
// marks a draft ready, is refused a merge after GitHub's head moved, and disables every action
// under Read only; the conversation attaches a pull request by its address, creates and follows
// its own, shows it again when the window reopens, and is archived once it is merged; Settings › Projects says the title model's provider is not connected and
// gives a project its own model, theme and a custom chat font.
// Usage: node github_e2e.mjs <application> <fake ssh> <fake opener> <GitHub stand-in> <artifact folder> <interface build folder>
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, liveFakeProcesses, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { ghEnvironment, installTestBrowser, startGitHubStandIn, withoutOutsideGitHub } from "./github_world.mjs";
import { choosePermission, gitIn, makeRepository, openDockTab, seedThread } from "./project_dock.mjs";
import { choose, click, clickEnabled, find, launchWindow, openSettingsPane, quitWindow, textOf, typeInto, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeSsh, opener, standInScript, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeSsh || !opener || !standInScript || !artifactRoot || !interfaceBuild) {
  console.error("usage: github_e2e.mjs <application> <fake ssh> <fake opener> <GitHub stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "github");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-github-"));
// gh caches some answers under the temporary folder; this run keeps its own.
mkdirSync(join(home, "tmp"));
const shared = sharedModule(interfaceBuild);
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");

// GitHub's side: the API stand-in, and the repositories it serves over ssh (through the fake ssh).
const served = join(home, "github");
const fixtures = {
  tokens: { gho_journey: { login: "octocat", name: "The Octocat", email: "octocat@example.invalid", html_url: "https://github.com/octocat" } },
  repositories: {
    "octo/demo": {
      default_branch: "main", permissions: { admin: true, maintain: true, push: true, triage: true, pull: true },
      allow_squash_merge: true, allow_merge_commit: true, allow_rebase_merge: false, allow_auto_merge: false,
      pulls: [
        { number: 1, title: "Add the widget", state: "OPEN", headRefName: "widget", baseRefName: "main", author: "octocat", headRefOid: "1".repeat(40),
          mergeable: "MERGEABLE", mergeStateStatus: "CLEAN", reviewDecision: "APPROVED", body: "Adds the widget.", updatedAt: "2026-12-01T10:00:00Z",
          checks: [{ __typename: "CheckRun", name: "build", status: "COMPLETED", conclusion: "SUCCESS", detailsUrl: "https://ci.example.invalid/1" }] },
        { number: 2, title: "Old fix", state: "MERGED", headRefName: "fix", baseRefName: "main", author: "hubot", updatedAt: "2026-11-01T10:00:00Z" },
        { number: 3, title: "Dropped idea", state: "CLOSED", headRefName: "idea", baseRefName: "main", author: "octocat" },
        { number: 4, title: "Their draft", state: "OPEN", isDraft: true, headRefName: "draft", baseRefName: "main", author: "mona", headRefOid: "4".repeat(40),
          mergeable: "MERGEABLE", mergeStateStatus: "DRAFT" },
      ],
    },
  },
};
const origin = join(served, "octo", "demo.git");
// The stand-in reads the heads of open pull requests from the origin on disk, as GitHub would.
fixtures.repositories["octo/demo"].origin = origin;
const standIn = await startGitHubStandIn(standInScript, join(home, "stand-in"), fixtures);
mkdirSync(origin, { recursive: true });
gitIn(home, origin)("init", "-q", "--bare", "-b", "main");
const seed = join(home, "seed");
mkdirSync(seed);
makeRepository(home, seed, { "README.md": "# Demo\n" })("push", "-q", origin, "main");

// The user's machine: gh not signed in yet, a project without origin, and a parent folder for clones.
const ghConfig = join(home, "gh-config");
mkdirSync(ghConfig);
const widget = join(home, "projects", "widget");
mkdirSync(widget, { recursive: true });
const widgetGit = makeRepository(home, widget, { "widget.txt": "widget\n" });
const parent = join(home, "code");
mkdirSync(parent);
const demo = join(parent, "demo");

// The desktop's terminal: records how it was started, and signs gh in as the user would there
// (the browser sign-in ends with gh's own hosts file, set up for ssh).
const bin = join(home, "bin");
mkdirSync(bin);
const terminalLog = join(home, "terminal.log");
writeFileSync(join(bin, "x-terminal-emulator"), [
  "#!/bin/sh",
  `printf '%s\\n' "$@" > '${terminalLog}'`,
  `printf 'github.com:\\n    oauth_token: gho_journey\\n    user: octocat\\n    git_protocol: ssh\\n' > '${join(ghConfig, "hosts.yml")}'`,
  "",
].join("\n"));
chmodSync(join(bin, "x-terminal-emulator"), 0o755);

const browser = installTestBrowser(home, opener);
const environment = withoutOutsideGitHub(appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1",
  PATH: `${bin}:${process.env.PATH}`, GIT_SSH_COMMAND: `${fakeSsh} ${served}`, TMPDIR: join(home, "tmp"),
  ...ghEnvironment(standIn, ghConfig), ...browser,
}));

const WIDGET_THREAD = { id: "4b1f6c2e-8a3d-4e59-9c71-0d2e3f4a5b6c", name: "Widget work", cwd: widget };
const DEMO_THREAD = { id: "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b", name: "Demo review", cwd: demo };

let driver;
try {
  driver = await launchWindow(Driver, app, environment);
  await seedThread(driver, shared, WIDGET_THREAD);
  await seedThread(driver, shared, DEMO_THREAD);

  await check("Settings › GitHub shows that the account needs attention", async () => {
    await openSettingsPane(driver, "GitHub");
    await waitText(driver, ".settings-row-title", "GitHub account needs attention");
    await waitText(driver, ".settings-row-description", "gh: Requires authentication (HTTP 401)");
    await waitText(driver, ".github-command", "gh auth login --hostname github.com --git-protocol https --web");
  });

  await check("Sign in opens the terminal with gh's sign-in, and the pane connects", async () => {
    await clickEnabled(driver, ".github-pane .settings-button", "Sign in");
    await waitText(driver, ".settings-status", "GitHub connected as @octocat", 40000);
    await waitText(driver, ".github-connected", "Connected");
    await waitText(driver, ".settings-row-description", "@octocat · octocat@example.invalid");
    const started = readFileSync(terminalLog, "utf8").trim().split("\n");
    expectEqual(started, ["-e", started[1], "auth", "login", "--hostname", "github.com", "--git-protocol", "https", "--web"], "the terminal's arguments");
    expectTrue(started[1].endsWith("/gh"), `the program ${started[1]}`);
    writeFileSync(join(artifacts, "connected.png"), await driver.screenshot());
  });

  await check("a repository cloned into a chosen parent folder is added and opened", async () => {
    await typeInto(driver, ".github-clone-url", "git@github.com:octo/demo.git");
    appendFileSync(queue, JSON.stringify(parent) + "\n");
    await click(driver, ".github-pane .settings-button", "Choose parent folder…");
    await waitText(driver, ".github-clone-destination", `Clone into ${demo}`);
    await clickEnabled(driver, ".github-pane .settings-button", "Clone repository");
    await waitText(driver, ".settings-status", "GitHub repository cloned and added", 60000);
    expectEqual(readFileSync(join(demo, "README.md"), "utf8"), "# Demo\n", "the clone's README");
    expectEqual(gitIn(home, demo)("remote", "get-url", "origin"), "git@github.com:octo/demo.git", "the clone's origin");
    await click(driver, ".settings-close");
    await waitText(driver, ".project-row.selected .row-title", "demo");
  });

  await check("a project without origin creates its GitHub repository privately, attached over ssh", async () => {
    appendFileSync(queue, JSON.stringify(widget) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "widget");
    await openDockTab(driver, "widget", WIDGET_THREAD.name, "Git");
    await waitText(driver, ".git-connect-title", "Connect a GitHub repository");
    const named = await driver.run(`return [document.querySelector(".git-connect-name").value, document.querySelector(".git-connect-visibility").value];`);
    expectEqual(named, ["widget", "private"], "the form's defaults");
    await clickEnabled(driver, ".git-tab [data-git-control='createRepository']");
    await waitText(driver, ".git-notice", "Private GitHub repository created", 60000);
    await waitText(driver, ".git-remote-repository", "octocat/widget");
    expectEqual(widgetGit("remote", "get-url", "origin"), "git@github.com:octocat/widget.git", "the origin");
    const state = await standIn.state();
    expectEqual(state["octocat/widget"]?.private, true, "created privately on GitHub");
  });

  await check("the Pull requests view lists, filters, searches and shows a pull request", async () => {
    await openDockTab(driver, "demo", DEMO_THREAD.name, "Git");
    await click(driver, ".git-view-tab", "Pull requests");
    await waitText(driver, ".pr-row-title", "Add the widget", 30000);
    expectEqual(await textOf(driver, ".pr-row-number"), ["octo/demo#1", "octo/demo#4"], "the open pull requests");
    await waitText(driver, ".pr-row-state", "Draft");
    await click(driver, ".pr-filter", "Merged");
    await waitFor(async () => (JSON.stringify(await textOf(driver, ".pr-row-number")) === JSON.stringify(["octo/demo#2"]) ? true : undefined), 30000, "the merged list");
    await waitText(driver, ".pr-row-state", "Merged");
    await click(driver, ".pr-filter", "All");
    await typeInto(driver, ".pr-search", "author:octocat\uE007");
    await waitFor(async () => (JSON.stringify(await textOf(driver, ".pr-row-number")) === JSON.stringify(["octo/demo#1", "octo/demo#3"]) ? true : undefined), 30000, "the search's list");
    await waitText(driver, ".pr-row-state", "Closed without merging");
    await click(driver, ".pr-row-main", "Add the widget");
    await waitText(driver, ".pr-merge-state", "Ready to merge", 30000);
    await waitText(driver, ".pr-check-name", "build");
    await waitText(driver, ".pr-check-state", "SUCCESS");
    writeFileSync(join(artifacts, "pull-requests.png"), await driver.screenshot());
    await click(driver, ".pr-detail .toolbar-button", "Open on GitHub");
    await waitFor(async () => (existsSync(browser.TAVRIN_FAKE_OPENER_LOG) ? true : undefined), 20000, "the browser to open");
    expectEqual(readFileSync(browser.TAVRIN_FAKE_OPENER_LOG, "utf8").split("\n")[0], "https://github.com/octo/demo/pull/1", "the address opened");
    const asked = readFileSync(standIn.requestsLog, "utf8").trim().split("\n").map((line) => JSON.parse(line));
    expectTrue(asked.some((request) => request.operation === "PullRequestSearch" && request.variables.q === "author:octocat repo:octo/demo type:pr"), "the search sent");
  });
  const READ_ONLY = "Switch this thread from Read only to Ask or Full access before changing Git or contacting GitHub.";
  const demoGit = gitIn(home, demo);
  const operationsSent = async () => readFileSync(standIn.requestsLog, "utf8").trim().split("\n").map((line) => JSON.parse(line).operation);

  await check("on the default branch a pull request first needs its own branch, and creating it moves the folder", async () => {
    await waitText(driver, ".pr-branch-current", "main", 30000);
    await waitText(driver, ".pr-branch-divergence", "0 ahead · 0 behind of main");
    await waitText(driver, ".pr-branch-name-line", "Shared folder");
    await clickEnabled(driver, ".pr-open-form");
    await waitText(driver, ".pr-branch-question", "A pull request needs its own branch.");
    await typeInto(driver, ".pr-branch-name", "feature/login");
    await clickEnabled(driver, "[data-git-control='createBranch']");
    await waitText(driver, ".pr-notice", "Created branch feature/login. Every thread using this folder moves to it too.", 30000);
    expectEqual(demoGit("symbolic-ref", "--short", "HEAD"), "feature/login", "the folder's branch");
    await waitText(driver, ".pr-branch-current", "feature/login", 30000);
  });

  await check("after an edit, the form titled from the branch commits all, pushes and creates the pull request", async () => {
    writeFileSync(join(demo, "login.txt"), "login\n");
    await click(driver, ".pr-toolbar .toolbar-button", "Refresh pull requests");
    await waitText(driver, ".pr-branch-name-line", "Uncommitted changes", 30000);
    await clickEnabled(driver, ".pr-open-form");
    await find(driver, ".pr-form-title");
    expectEqual(await driver.run(`return [document.querySelector(".pr-form-title").value, document.querySelector(".pr-form-base").value, document.querySelector(".pr-form-commit-all").checked];`),
      ["Login", "main", true], "the form as it opens");
    await typeInto(driver, ".pr-form-commit-message", "Add the login page");
    await clickEnabled(driver, "[data-git-control='createPullRequest']");
    await waitText(driver, ".pr-notice", "Created pull request #5. It is not attached to any conversation.", 60000);
    const pushed = demoGit("rev-parse", "HEAD");
    expectEqual(demoGit("log", "-1", "--format=%s"), "Add the login page", "the commit");
    expectEqual(gitIn(home, origin)("rev-parse", "refs/heads/feature/login"), pushed, "the origin's branch");
    expectEqual(demoGit("rev-parse", "refs/remotes/origin/feature/login"), pushed, "the tracking ref");
    await waitText(driver, ".pr-detail-title", "Login", 30000);
    writeFileSync(join(artifacts, "created.png"), await driver.screenshot());
  });

  await check("creating it again finds the open one and changes nothing", async () => {
    const before = demoGit("rev-parse", "HEAD");
    await clickEnabled(driver, ".pr-open-form");
    await clickEnabled(driver, "[data-git-control='createPullRequest']");
    await waitText(driver, ".pr-notice", "Found existing pull request #5. Nothing was committed or pushed. It is not attached to any conversation.", 60000);
    expectEqual(demoGit("rev-parse", "HEAD"), before, "HEAD");
  });

  await check("a squash merge on GitHub leaves the folder unchanged", async () => {
    await clickEnabled(driver, ".pr-merge", "Merge");
    await waitText(driver, ".pr-notice", "Pull request #5 merged on GitHub. Your local folder is unchanged.", 60000);
    const state = await standIn.state();
    const merged = state["octo/demo"].pulls.find((pull) => pull.number === 5);
    expectEqual([merged.state, merged.mergeMethod], ["MERGED", "SQUASH"], "merged on GitHub");
    expectEqual(demoGit("symbolic-ref", "--short", "HEAD"), "feature/login", "the folder's branch");
  });

  await check("a draft is marked ready for review", async () => {
    await typeInto(driver, ".pr-search", "\uE009a\uE009\uE017\uE007");
    await click(driver, ".pr-row-main", "Their draft");
    await waitText(driver, ".pr-detail-state", "Draft", 30000);
    await clickEnabled(driver, ".pr-ready", "Mark ready for review");
    await waitText(driver, ".pr-notice", "Pull request #4 is ready for review.", 60000);
  });

  await check("a merge after GitHub's head moved is refused before gh merges", async () => {
    await click(driver, ".pr-row-main", "Add the widget");
    await waitText(driver, ".pr-merge-state", "Ready to merge", 30000);
    await standIn.changePull("octo/demo", 1, { headRefOid: "9".repeat(40) });
    const merges = (await operationsSent()).filter((operation) => operation === "PullRequestMerge").length;
    await clickEnabled(driver, ".pr-merge", "Merge");
    await waitText(driver, ".pr-error", "The pull request head changed. Refresh and review the new commit before merging.", 60000);
    expectEqual((await operationsSent()).filter((operation) => operation === "PullRequestMerge").length, merges, "merges sent to GitHub");
  });

  await check("under Read only every pull-request action is disabled", async () => {
    await choosePermission(driver, "read-only");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".pr-open-form")?.disabled === true;`)) ? true : undefined), 15000, "New pull request disabled");
    const controls = await driver.run(`return [...document.querySelectorAll(".pr-open-form, .pr-merge, .pr-ready")].map((control) => [control.textContent, control.disabled, control.title]);`);
    expectTrue(controls.length >= 2, `controls: ${JSON.stringify(controls)}`);
    for (const [label, disabled, title] of controls) expectEqual([label, disabled, title], [label, true, READ_ONLY], label);
    writeFileSync(join(artifacts, "read-only.png"), await driver.screenshot());
    await choosePermission(driver, "ask");
  });

  await check("the conversation attaches a pull request by its address, and then creates only through its own workflow", async () => {
    await waitText(driver, ".pr-thread .pr-section-title", "This conversation");
    await typeInto(driver, ".pr-thread-reference", "https://github.com/octo/other/pull/1");
    await clickEnabled(driver, ".pr-thread-attach-button", "Attach");
    await waitText(driver, ".pr-thread-error", "Enter a GitHub pull request URL or a number for this repository.");
    await typeInto(driver, ".pr-thread-reference", "\uE009a\uE009\uE017https://github.com/octo/demo/pull/1");
    await clickEnabled(driver, ".pr-thread-attach-button", "Attach");
    await waitText(driver, ".pr-thread-notice", "Attached pull request #1.", 30000);
    await waitText(driver, ".pr-thread-number", "octo/demo#1");
    await waitText(driver, ".pr-thread-title", "Add the widget");
    await clickEnabled(driver, ".pr-open-form");
    await clickEnabled(driver, "[data-git-control='createPullRequest']");
    await waitText(driver, ".pr-error", "Use this conversation's pull request workflow to create its pull request.");
    await click(driver, ".pr-form-actions .toolbar-button", "Cancel");
    await click(driver, ".pr-thread-detach", "Detach");
    await waitText(driver, ".pr-thread-notice", "Pull request detached.");
  });

  await check("after an edit the conversation creates its own pull request and follows it", async () => {
    writeFileSync(join(demo, "logout.txt"), "logout\n");
    await click(driver, ".pr-toolbar .toolbar-button", "Refresh pull requests");
    await waitText(driver, ".pr-branch-name-line", "Uncommitted changes", 30000);
    await clickEnabled(driver, ".pr-thread-create", "Create and attach…");
    await typeInto(driver, ".pr-form-title", "\uE009a\uE009\uE017Add the logout page");
    await typeInto(driver, ".pr-form-commit-message", "Add the logout page");
    await clickEnabled(driver, "[data-git-control='createPullRequest']", "Create and attach");
    await waitText(driver, ".pr-notice", "Created and attached pull request #6.", 60000);
    await waitText(driver, ".pr-thread-number", "octo/demo#6");
    await waitText(driver, ".pr-thread-title", "Add the logout page");
    expectEqual(gitIn(home, origin)("log", "-1", "--format=%s", "refs/heads/feature/login"), "Add the logout page", "the origin's branch");
    const stored = await driver.run(`return JSON.parse(localStorage.getItem("zelk.threadPullRequests") ?? "{}")[args[0]] ?? null;`, DEMO_THREAD.id);
    expectEqual([stored?.repository, stored?.number, stored?.status?.title], ["octo/demo", 6, "Add the logout page"], "the stored link");
  });

  await check("reopened, the conversation shows its pull request at once and reads it again", async () => {
    await quitWindow(driver);
    driver = undefined;
    // GitHub moves on while the application is closed.
    await standIn.changePull("octo/demo", 6, { title: "Add the logout page and its tests" });
    driver = await launchWindow(Driver, app, environment);
    await openDockTab(driver, "demo", DEMO_THREAD.name, "Git");
    await click(driver, ".git-view-tab", "Pull requests");
    await waitText(driver, ".pr-thread-number", "octo/demo#6", 30000);
    await click(driver, ".pr-thread-refresh", "Refresh status");
    await waitText(driver, ".pr-thread-title", "Add the logout page and its tests", 30000);
    await click(driver, ".pr-thread-show", "Show details");
    await waitText(driver, ".pr-detail-title", "Add the logout page and its tests", 30000);
    writeFileSync(join(artifacts, "conversation-pull-request.png"), await driver.screenshot());
  });

  await check("merging the conversation's pull request archives the conversation once GitHub reports it merged", async () => {
    await click(driver, ".pr-thread-archive");
    await clickEnabled(driver, ".pr-thread-merge", "Merge");
    await waitText(driver, ".pr-notice", "Pull request #6 merged on GitHub. Your local folder is unchanged.", 60000);
    const state = await standIn.state();
    expectEqual(state["octo/demo"].pulls.find((pull) => pull.number === 6)?.state, "MERGED", "merged on GitHub");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".thread-row .sidebar-row-main")].some((row) => row.textContent.includes(args[0]));`, DEMO_THREAD.name)) ? undefined : true),
      30000, "the conversation to leave the thread list");
    const archived = await driver.run(`return JSON.parse(localStorage.getItem("zelk.archivedThreads") ?? "[]").some((entry) => (entry.id ?? entry) === args[0]);`, DEMO_THREAD.id);
    expectTrue(archived, "the conversation is archived");
  });

  await check("Settings › Projects gives the open project its own model and theme, previewed and saved", async () => {
    await click(driver, ".project-row .sidebar-row-main", "widget");
    await waitText(driver, ".project-row.selected .row-title", "widget");
    await openSettingsPane(driver, "Projects");
    await waitText(driver, ".settings-row-description", "OpenAI is not connected yet, so new threads keep their usual names until it is.");
    await click(driver, ".settings-button", "Open Models & accounts");
    await waitText(driver, ".settings-section-title, h2, h3", "Accounts & connections");
    // A font of the computer joins the custom font library, for the project to use.
    await openSettingsPane(driver, "Interface");
    await typeInto(driver, "input[aria-label='Installed font name']", "DejaVu Serif");
    await click(driver, ".settings-button", "Add installed font");
    await waitText(driver, ".settings-status", "Added DejaVu Serif.");
    await openSettingsPane(driver, "Projects");
    await waitText(driver, ".settings-row-title", "No projects override the global defaults yet");
    const widgetId = await driver.run(`return [...document.querySelectorAll("select[aria-label='Project to override global defaults'] option")].find((option) => option.textContent === "widget")?.value ?? null;`);
    expectTrue(typeof widgetId === "string" && widgetId !== "", "widget offered");
    await choose(driver, "Project to override global defaults", widgetId);
    await clickEnabled(driver, ".settings-button", "Set defaults");
    await waitText(driver, ".settings-row-title", "widget");
    await choose(driver, "Provider of widget", "openrouter");
    await typeInto(driver, "input[aria-label='Model of widget']", "vendor/widget-model");
    await choose(driver, "App theme of widget", "synthwave");
    const customFont = await driver.run(`return [...document.querySelectorAll("select[aria-label='Chat font of widget'] option")].find((option) => option.textContent === "DejaVu Serif")?.value ?? null;`);
    expectTrue(typeof customFont === "string" && customFont.startsWith("custom:"), `the custom font offered: ${customFont}`);
    await choose(driver, "Chat font of widget", customFont);
    await waitFor(async () => ((await driver.run(`return document.querySelector(".app-shell").getAttribute("data-theme");`)) === "synthwave" ? true : undefined), 10000, "the theme previewed");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    expectEqual(await driver.run(`return document.querySelector(".app-shell").getAttribute("data-theme");`), "synthwave", "the open project's theme after saving");
    const stored = await driver.run(`return JSON.parse(localStorage.getItem("zelk.projects") ?? "[]").find((project) => project.name === "widget")?.overrides?.defaults ?? null;`);
    expectEqual(stored, { provider: "openrouter", model: "vendor/widget-model", theme: "synthwave", chatFont: customFont }, "the stored defaults");
    expectEqual(await driver.run(`return document.querySelector(".app-shell").getAttribute("data-chat-font");`), customFont, "the open project's chat font");
    await click(driver, ".project-row .sidebar-row-main", "demo");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".app-shell").getAttribute("data-theme");`)) === "tavrin" ? true : undefined), 10000, "the global theme in another project");
    writeFileSync(join(artifacts, "project-defaults.png"), await driver.screenshot());
  });
  await check("no gh or git process of the journey outlives its command", async () => {
    const left = () => [...liveFakeProcesses("/usr/bin/gh", `GH_CONFIG_DIR=${ghConfig}`), ...liveFakeProcesses("/usr/bin/git", `GH_CONFIG_DIR=${ghConfig}`)];
    await waitFor(async () => (left().length === 0 ? true : undefined), 10000, "no gh or git left running");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  standIn.stop();
  await removeHome(home);
}

finish();
