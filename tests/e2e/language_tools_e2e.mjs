// End-to-end journey through Settings › Tools & MCP › Language tools in the real window, with a
// private home and application data, as a new user takes it: the 25 tools are listed; the
// machine's real clangd is found, then verified by Refresh; the Dockerfile server is installed
// from its pinned recipe by the real npm and verified; Go needs its toolchain; Python is
// switched off; automatic setup is turned off and stays off after a restart. Screenshots go to
// the artefact folder.
// Usage: node language_tools_e2e.mjs <application> <artifact folder>
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, finish, removeHome, waitFor } from "./harness.mjs";
import { click, clickEnabled, launchWindow, openSettingsPane, quitWindow, textOf, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot] = process.argv.slice(2);
if (!app || !artifactRoot) {
  console.error("usage: language_tools_e2e.mjs <application> <artifact folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "language_tools");
mkdirSync(artifacts, { recursive: true });
const home = mkdtempSync(join(tmpdir(), "tavrin-language-tools-e2e-"));
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8" });
const settingsFile = join(home, "data", "dev.tavrin.zedi", "language-tools", "settings.json");

/** The state label of one tool's row. */
const labelOf = async (driver, id) => (await driver.run(`return document.querySelector('.language-tool[data-tool="' + args[0] + '"] [data-state-label]')?.textContent ?? null;`, id));
const waitLabel = (driver, id, label, ms = 30000) => waitFor(async () => ((await labelOf(driver, id)) === label ? true : undefined), ms, `${id} to read ${label}`);

/** Starts recording every label a tool's row shows, so a short-lived one is not missed. */
const watchLabels = (driver, id) => driver.run(`
  window.__seenLabels = [];
  const record = () => {
    const text = document.querySelector('.language-tool[data-tool="' + args[0] + '"] [data-state-label]')?.textContent;
    if (text && window.__seenLabels.at(-1) !== text) window.__seenLabels.push(text);
  };
  record();
  window.__labelWatch?.disconnect();
  window.__labelWatch = new MutationObserver(record);
  window.__labelWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;`, id);
const seenLabels = (driver) => driver.run(`return window.__seenLabels ?? [];`);

async function screenshot(driver, name) {
  writeFileSync(join(artifacts, `${name}.png`), await driver.screenshot());
}

let driver = null;
try {
  driver = await launchWindow(Driver, app, environment);
  await openSettingsPane(driver, "Tools & MCP");

  await check("the 25 curated tools are listed, the machine's clangd found but not yet verified", async () => {
    await waitFor(async () => ((await textOf(driver, ".language-tool")).length === 25 ? true : undefined), 20000, "25 tools");
    expectEqual(await labelOf(driver, "cpp"), "Not yet verified", "clangd before a refresh");
    expectTrue(existsSync("/usr/bin/clangd"), "clangd is installed on this machine");
    await screenshot(driver, "listed");
  });

  await check("Refresh checks clangd and shows it verified", async () => {
    await watchLabels(driver, "cpp");
    await clickEnabled(driver, ".settings-button", "Refresh language tools");
    await waitLabel(driver, "cpp", "Verified");
    const seen = await seenLabels(driver);
    expectTrue(seen.includes("Checking…"), `"Checking…" was shown (${seen.join(", ")})`);
  });

  await check("Install puts the Dockerfile server into private storage and verifies it", async () => {
    await watchLabels(driver, "docker");
    await clickEnabled(driver, ".language-tool[data-tool='docker'] .settings-button", "Install");
    await waitText(driver, ".settings-status", "Dockerfile is installed.", 200000);
    await waitLabel(driver, "docker", "Verified");
    const seen = await seenLabels(driver);
    expectTrue(seen.includes("Installing…"), `"Installing…" was shown (${seen.join(", ")})`);
    await screenshot(driver, "installed");
  });

  await check("Go without its toolchain needs a prerequisite", async () => {
    expectEqual(await labelOf(driver, "go"), "Prerequisite needed", "Go");
    expectEqual(await driver.run(`return document.querySelector('.language-tool[data-tool="go"] .settings-button')?.disabled;`), true, "Go's Install is disabled");
  });

  await check("switching Python off shows it disabled", async () => {
    await click(driver, ".language-tool[data-tool='python'] .settings-check", "Enabled");
    await waitText(driver, ".settings-status", "Python (Pyright) disabled.");
    await waitLabel(driver, "python", "Disabled");
  });

  await check("automatic setup turned off stays off after a restart", async () => {
    const toggle = await driver.run(`return document.querySelector("#language-tools [role=switch]")?.getAttribute("aria-checked");`);
    expectEqual(toggle, "true", "automatic setup starts on");
    await click(driver, "#language-tools [role=switch]");
    await waitText(driver, ".settings-status", "Automatic setup disabled.");
    await screenshot(driver, "settings-changed");
    await quitWindow(driver);
    driver = null;
    expectTrue(existsSync(settingsFile), "settings.json was written");
    driver = await launchWindow(Driver, app, environment);
    await openSettingsPane(driver, "Tools & MCP");
    await waitFor(async () => ((await textOf(driver, ".language-tool")).length === 25 ? true : undefined), 20000, "25 tools after the restart");
    expectEqual(await driver.run(`return document.querySelector("#language-tools [role=switch]").getAttribute("aria-checked");`), "false", "automatic setup after the restart");
    expectEqual(await labelOf(driver, "python"), "Disabled", "Python after the restart");
  });
} finally {
  if (driver) await quitWindow(driver).catch(() => driver.close().catch(() => undefined));
  await removeHome(home);
}
finish();
