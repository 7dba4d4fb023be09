// End-to-end journey of the project terminal in the real window, run by the real codex app
// server with real Git and bash, taken as a new user takes it: the Terminal tab of Thread tools
// runs a line and shows its UTF-8 output and exit, a program reading its input is answered by
// typing into the view, Stop ends a long command, the application's model-service keys never
// reach a project command, and a printed local address opens in the browser (GIO's default
// handler, here a fake opener that records it) while one carrying a password opens nothing.
// Screenshots in both schemes go to the artefact folder.
// Usage: node terminal_window_e2e.mjs <application> <codex> <fake opener> <artifact folder> <interface build folder>
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, sleep, waitFor } from "./harness.mjs";
import { addProject, makeRepository, openDockTab, seedThread } from "./project_dock.mjs";
import { click, find, saveSchemes, textOf, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, opener, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !opener || !artifactRoot || !interfaceBuild) {
  console.error("usage: terminal_window_e2e.mjs <application> <codex> <fake opener> <artifact folder> <interface build folder>");
  process.exit(2);
}
// Every command runs through the real codex: without it the journey fails.
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "terminal-window");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-terminal-"));
// Codex keeps its home in the application's data folder, which must not lie in its temp folder.
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-terminal-tmp-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
makeRepository(home, project, { "README.md": "# Orchard\n" });

// The browser is GIO's default handler for web addresses: a desktop entry running the fake opener.
const openedLog = join(home, "opened.txt");
mkdirSync(join(home, "data", "applications"), { recursive: true });
mkdirSync(join(home, "config"), { recursive: true });
writeFileSync(join(home, "data", "applications", "tavrin-test-browser.desktop"), [
  "[Desktop Entry]", "Type=Application", "Name=Test browser", `Exec=${opener} %u`, "MimeType=x-scheme-handler/http;x-scheme-handler/https;", "",
].join("\n"));
writeFileSync(join(home, "config", "mimeapps.list"), [
  "[Default Applications]", "x-scheme-handler/http=tavrin-test-browser.desktop", "x-scheme-handler/https=tavrin-test-browser.desktop", "",
].join("\n"));

const THREAD_ID = "0f3c8a61-2b7d-4e59-9a14-6c5d7e8f9a0b";
const TITLE = "Prune the orchard";

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex,
  TMPDIR: appTemp, SHELL: "/bin/bash", GIT_CONFIG_NOSYSTEM: "1", TAVRIN_FAKE_OPENER_LOG: openedLog,
  // A key in the application's own environment, as a user's shell profile might export it.
  OPENROUTER_API_KEY: "sk-or-journey-secret",
});

/** The rows the terminal view shows, trailing blanks removed. */
const terminalRows = (driver) => driver.run(`
  return [...document.querySelectorAll(".terminal-view .xterm-rows > div")].map((row) => row.textContent.replace(/\\s+$/, ""));`);

async function waitTerminal(driver, text, ms = 30000) {
  let rows = [];
  return waitFor(async () => ((rows = await terminalRows(driver)).some((row) => row.includes(text)) ? true : undefined), ms,
    () => `"${text}" in the terminal (rows: ${JSON.stringify(rows.filter(Boolean))})`);
}

/** Types a line into "Run a command" and presses Enter. */
async function runLine(driver, line) {
  await waitFor(async () => ((await driver.run(`return document.querySelector(".terminal-input input")?.disabled === false;`)) ? true : undefined), 30000, "the input row ready");
  const field = await find(driver, ".terminal-input input");
  await driver.request("POST", driver.sessionPath(`/element/${field}/value`), { text: line + "\uE007" });
}

async function clearOutput(driver) {
  if (await driver.run(`return document.querySelector(".terminal-status button")?.disabled === false;`)) await click(driver, ".terminal-status button", "Clear output");
}

/** The viewport centre of the first occurrence of `text` in the terminal's rows. */
const textPosition = (driver, text) => driver.run(`
  for (const row of document.querySelectorAll(".terminal-view .xterm-rows > div")) {
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    let offset = 0, node, nodes = [];
    while ((node = walker.nextNode())) nodes.push([node, offset, offset += node.data.length]);
    const at = row.textContent.indexOf(args[0]);
    if (at < 0) continue;
    const [start, base] = nodes.find(([, from, to]) => at >= from && at < to);
    const range = document.createRange();
    range.setStart(start, at - base);
    range.setEnd(start, at - base + 1);
    const rect = range.getBoundingClientRect();
    return { x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2) };
  }
  return null;`, text);

async function pointer(driver, x, y, press) {
  const actions = [{ type: "pointerMove", duration: 0, origin: "viewport", x, y }, { type: "pause", duration: 150 }, { type: "pointerMove", duration: 50, origin: "viewport", x: x + 1, y }];
  if (press) actions.push({ type: "pause", duration: 300 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
  await driver.request("DELETE", driver.sessionPath("/actions"));
}

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");

  await check("the Terminal tab of a new project's thread is ready in the thread's folder with bash", async () => {
    await seedThread(driver, shared, { id: THREAD_ID, name: TITLE, cwd: project });
    await addProject(driver, queue, project, "orchard");
    await openDockTab(driver, "orchard", TITLE, "Terminal");
    await waitText(driver, ".thread-tools-title", "Terminal");
    await waitText(driver, ".thread-tools-subtitle", "orchard");
    await waitText(driver, ".terminal-ready", `Tavrin Zedi terminal ready — ${project} (bash)`);
    await waitText(driver, ".terminal-status-text", "Ready bash");
  });

  await check("a line runs in the login shell and shows its UTF-8 output and exit", async () => {
    await runLine(driver, "printf 'h\\303\\251llo\\n'");
    await waitTerminal(driver, "[exit 0]");
    const rows = await terminalRows(driver);
    expectTrue(rows.includes("$ printf 'h\\303\\251llo\\n'"), `the command line: ${JSON.stringify(rows)}`);
    expectTrue(rows.includes("héllo"), `the output: ${JSON.stringify(rows)}`);
    await saveSchemes(driver, shared, artifacts, "terminal-output");
  });

  await check("a program reading its input is answered by typing into the view", async () => {
    await clearOutput(driver);
    await runLine(driver, "read -r name; echo \"hello, $name\"");
    await waitText(driver, ".terminal-status-text", "Running in");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".terminal-input input")?.placeholder;`)) === "Type into the terminal above" ? true : undefined), 10000, "the input row's hint");
    const view = await find(driver, ".terminal-view .xterm-helper-textarea");
    await sleep(500);
    await driver.request("POST", driver.sessionPath(`/element/${view}/value`), { text: "Ada\uE007" });
    await waitTerminal(driver, "hello, Ada");
    await waitTerminal(driver, "[exit 0]");
    await waitText(driver, ".terminal-status-text", "Ready bash");
  });

  await check("Stop ends a long command and the terminal is ready again", async () => {
    await clearOutput(driver);
    await runLine(driver, "sleep 60");
    await waitText(driver, ".terminal-status-text", `Running in ${project} · sleep 60`);
    await saveSchemes(driver, shared, artifacts, "terminal-running");
    await click(driver, ".terminal-input button", "Stop");
    await waitText(driver, ".terminal-status-text", "Ready bash", 20000);
    const rows = await terminalRows(driver);
    expectTrue(rows.some((row) => /^\[exit \d+\]$/.test(row) && row !== "[exit 0]"), `a non-zero exit: ${JSON.stringify(rows)}`);
  });

  await check("the application's model-service keys never reach a project command", async () => {
    await clearOutput(driver);
    await runLine(driver, "echo \"keys: ${OPENROUTER_API_KEY:-none} ${LMSTUDIO_API_KEY:-none}\"");
    await waitTerminal(driver, "[exit 0]");
    const rows = await terminalRows(driver);
    expectTrue(rows.includes("keys: none none"), `the keys: ${JSON.stringify(rows)}`);
  });

  await check("a printed local address opens in the browser; one with a password opens nothing", async () => {
    await clearOutput(driver);
    await runLine(driver, "echo '(see http://localhost:5173/x)'; echo 'http://user:pw@localhost:5173/y'");
    await waitTerminal(driver, "[exit 0]");
    const refused = await textPosition(driver, "user:pw");
    await pointer(driver, refused.x, refused.y, true);
    await sleep(1500);
    expectEqual(existsSync(openedLog), false, "nothing opened for the address with a password");
    expectEqual((await textOf(driver, ".terminal-links"))[0], "Click a link to open it in your browser", "the link strip");
    const link = await textPosition(driver, "localhost:5173/x");
    await pointer(driver, link.x, link.y, false);
    await waitText(driver, ".terminal-links", "Click to open http://localhost:5173/x", 10000);
    await pointer(driver, link.x, link.y, true);
    await waitFor(async () => (existsSync(openedLog) ? true : undefined), 15000, "the browser opened");
    expectEqual(readFileSync(openedLog, "utf8").split("\n")[0], "http://localhost:5173/x", "the address opened");
    rmSync(openedLog);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
  rmSync(appTemp, { recursive: true, force: true });
}

finish();
