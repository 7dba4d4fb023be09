// End-to-end journey through the Cursor row of Settings › Models & accounts, as a new user
// takes it: with no Cursor agent installed the row says to install it; once the (fake) agent
// is on the search path and the status is refreshed it reads "Not signed in"; "Sign in"
// opens the agent's own sign-in in the (fake) terminal, which gets the agent's path as one
// argument (also a path holding quotes), and the row turns "Connected". Quitting while a
// status check hangs leaves no agent process behind. Screenshots of the row in a dark and a
// light theme go to the artefact folder.
// Usage: node cursor_status_e2e.mjs <application> <fake_cursor_agent> <fakes folder> <artifact folder> <interface build folder>
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, liveFakeProcesses, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, closeSettingsWindow, find, textOf, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeAgent, fakesDir, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeAgent || !fakesDir || !artifactRoot || !interfaceBuild) {
  console.error("usage: cursor_status_e2e.mjs <application> <fake_cursor_agent> <fakes folder> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "cursor-status");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);

const home = mkdtempSync(join(tmpdir(), "tavrin-cursor-e2e-"));
// The fake login shell counts as listed only through this list.
const shellsFile = join(home, "shells");
writeFileSync(shellsFile, `/bin/sh\n${join(fakesDir, "fake_login_shell")}\n`);
// The folders on the application's search path: the terminal's and (empty at first) the agent's.
const terminalBin = join(home, "terminal-bin");
const agentBin = join(home, "agent-bin");
const shellBin = join(home, "shell-bin");
for (const folder of [terminalBin, agentBin, shellBin]) mkdirSync(folder, { recursive: true });
copyFileSync(join(fakesDir, "fake_terminal"), join(terminalBin, "x-terminal-emulator"));
chmodSync(join(terminalBin, "x-terminal-emulator"), 0o755);
const terminalLog = join(home, "terminal.log");
const agentLog = join(home, "agent.log");

/** Copies the fake agent to `path`, executable. */
function installAgent(path) {
  mkdirSync(join(path, ".."), { recursive: true });
  copyFileSync(fakeAgent, path);
  chmodSync(path, 0o755);
  return path;
}

/** The application's environment: nothing of this machine's own agents, terminals or login shell. */
function environment(agentHome, overrides = {}) {
  mkdirSync(agentHome, { recursive: true });
  const env = appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1",
    LANG: "en_US.UTF-8",
    PATH: `${terminalBin}:${agentBin}:/usr/bin:/bin`,
    SHELL: join(fakesDir, "fake_login_shell"),
    TAVRIN_TEST_SHELLS_FILE: shellsFile,
    FAKE_SHELL_PATH: shellBin,
    FAKE_CURSOR_HOME: agentHome,
    FAKE_CURSOR_LOG: agentLog,
    FAKE_TERMINAL_LOG: terminalLog,
    ...overrides,
  });
  delete env.TAVRIN_VAZI_CURSOR_PATH;
  delete env.BRENVOLT_CURSOR_PATH;
  delete env.FAKE_CURSOR_STATUS;
  for (const [name, value] of Object.entries(overrides)) env[name] = value;
  return env;
}

async function launch(env) {
  const driver = await Driver.start(env);
  await driver.open(app);
  await driver.setTimeouts(30000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

async function quit(driver) {
  await driver.run(`window.__TAVRIN_INTERNALS__.invoke("__automation_close_request", {}); return true;`);
  await waitFor(async () => {
    try {
      await driver.title();
      return undefined;
    } catch {
      return true;
    }
  }, 15000, "the window to close");
  await driver.close().catch(() => undefined);
}

const windowOpen = (driver) => driver.run(`return document.querySelector(".settings-window") !== null;`);

/** Opens Settings › Models & accounts and the Cursor row. */
async function openCursorRow(driver) {
  if (!(await windowOpen(driver))) await click(driver, ".sidebar-settings");
  await waitFor(async () => ((await windowOpen(driver)) ? true : undefined), 60000, "the settings window");
  await click(driver, ".settings-nav-item", "Models & accounts");
  await waitText(driver, ".settings-pane-title", "Models & accounts");
  const open = await driver.run(`return document.querySelector("#cursor-account")?.classList.contains("open") ?? false;`);
  if (!open) await click(driver, "#cursor-account .account-row-head", "Cursor");
  await find(driver, "#cursor-account.open .settings-inline");
}

const rowState = async (driver) => (await textOf(driver, "#cursor-account .account-row-state"))[0];

async function waitState(driver, text, ms = 20000) {
  return waitFor(async () => ((await rowState(driver)) === text ? true : undefined), ms, `the Cursor row to read "${text}"`);
}

/** Closes the settings window, discarding whatever is unsaved. */
async function closeWindow(driver) {
  await closeSettingsWindow(driver);
}

/** The Cursor row in both themes, saved as pictures; the window is opened afresh in each. */
async function screenshots(driver, state) {
  for (const theme of ["tavrin", "light-tavrin"]) {
    await closeWindow(driver);
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
      return true;`, shared, theme);
    await waitFor(async () => ((await driver.run(`return document.querySelector(".app-shell")?.getAttribute("data-theme");`)) === theme ? true : undefined), 5000, `the ${theme} theme`);
    await openCursorRow(driver);
    await driver.run(`document.querySelector("#cursor-account")?.scrollIntoView({ block: "center" }); return true;`);
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
}

/** The argument lists the fake terminal was started with so far. */
function terminalRuns() {
  if (!existsSync(terminalLog)) return [];
  return readFileSync(terminalLog, "utf8").split("---\n").slice(1).map((run) => run.replace(/\n$/, "").split("\n"));
}

/** Signs in from the row and waits for it to read "Connected"; answers the terminal's arguments. */
async function signIn(driver, agentPath, agentHome) {
  const before = terminalRuns().length;
  await click(driver, "#cursor-account .settings-button", "Sign in");
  const run = await waitFor(async () => terminalRuns()[before], 15000, "the terminal to start");
  expectEqual(run, ["-e", agentPath, "login"], "the terminal's arguments");
  await waitFor(async () => (existsSync(join(agentHome, "signed-in")) ? true : undefined), 10000, "the agent's sign-in to run in the terminal");
  // The page asks every few seconds whether the sign-in in the terminal has finished.
  await waitState(driver, "Connected", 30000);
}

let driver;
try {
  const plainHome = join(home, "cursor-plain");
  driver = await launch(environment(plainHome));

  await check("without Cursor Agent the row says to install it", async () => {
    await openCursorRow(driver);
    await waitText(driver, "#cursor-account .settings-note", "Install Cursor Agent, then refresh its status.");
    expectEqual(await textOf(driver, "#cursor-account .settings-button.primary"), [], "no Sign in button");
    await screenshots(driver, "not-installed");
  });

  const plainAgent = join(agentBin, "agent");
  await check("once the agent is installed, refreshing its status reads Not signed in", async () => {
    installAgent(plainAgent);
    await openCursorRow(driver);
    await click(driver, "#cursor-account .settings-button", "Refresh Cursor status");
    await waitState(driver, "Not signed in");
    await find(driver, "#cursor-account .settings-button.primary", "Sign in");
    await screenshots(driver, "signed-out");
  });

  await check("Sign in opens the agent's login in the terminal and the row turns Connected", async () => {
    await openCursorRow(driver);
    await signIn(driver, plainAgent, plainHome);
    expectEqual(await textOf(driver, "#cursor-account .settings-button.primary"), [], "no Sign in button once connected");
    await screenshots(driver, "connected");
  });
  await quit(driver);
  driver = undefined;

  await check("an agent path holding quotes reaches the terminal as one argument", async () => {
    const quotedHome = join(home, "cursor-quoted");
    const quotedAgent = installAgent(join(home, `it's "quoted" $(touch pwned); x`, "agent"));
    driver = await launch(environment(quotedHome, { TAVRIN_VAZI_CURSOR_PATH: quotedAgent }));
    await openCursorRow(driver);
    await waitState(driver, "Not signed in");
    await signIn(driver, quotedAgent, quotedHome);
    expectTrue(!existsSync(join(home, "pwned")), "no shell read the path");
    await quit(driver);
    driver = undefined;
  });

  await check("quitting during a status check leaves no agent process", async () => {
    const hangHome = join(home, "cursor-hang");
    const hangingAgent = join(agentBin, "agent");
    const marker = `FAKE_CURSOR_HOME=${hangHome}`;
    driver = await launch(environment(hangHome, { FAKE_CURSOR_STATUS: "hang" }));
    await openCursorRow(driver);
    // The window asks for the status as it starts; ask once more, as a user waiting would.
    await click(driver, "#cursor-account .settings-button", "Refresh Cursor status");
    await waitFor(async () => (liveFakeProcesses(hangingAgent, marker).length > 0 ? true : undefined), 15000, "the status check to run");
    expectEqual(await rowState(driver), "Checking…", "the row while the check runs");
    await quit(driver);
    driver = undefined;
    await waitFor(async () => (liveFakeProcesses(hangingAgent, marker).length === 0 ? true : undefined), 5000,
      () => `the agent processes ${liveFakeProcesses(hangingAgent, marker).join(", ")} to end`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
finish();
