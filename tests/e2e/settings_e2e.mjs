// End-to-end journey through the Settings window in the real window, as a new user takes it:
// open it from the sidebar, search, preview a theme and discard it, save one that outlives a
// restart, turn on the menu-bar status, export the diagnostic bundle through the save dialog,
// add a font file through the open dialog, read a reported page error under Recent errors,
// read the runtime updates, list LM Studio's models from a local server on the loopback address,
// and save, use and remove an Anthropic key on the private keyring.
// Screenshots of the main panes go to the artefact folder in a dark and a light theme.
// Usage (on a private keyring): run_with_keyring.sh node settings_e2e.mjs <application> <artifact folder> <interface build folder>
import { appendFileSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { closeSettingsWindow, waitDrawn, waitReady } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild) {
  console.error("usage: settings_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
const keyring = process.env.TAVRIN_TEST_PRIVATE_KEYRING === "1" && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const artifacts = join(artifactRoot, "settings");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-settings-e2e-"));
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const font = join(home, "fonts", "DejaVuSans.ttf");
mkdirSync(join(home, "fonts"), { recursive: true });
copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", font);
const bundle = join(home, "exports", "diagnostics.json");
mkdirSync(join(home, "exports"), { recursive: true });
const shared = sharedModule(interfaceBuild);
const apiKey = `sk-ant-api03-settings${Date.now().toString(36)}${Math.random().toString(36).slice(2)}_keytext`;
const SIZES = [[980, 680], [1380, 900]];
const THEMES = ["tavrin", "light-tavrin"];

const overrides = { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8" };
if (keyring) overrides.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;

async function launch() {
  const driver = await Driver.start(appEnvironment(home, overrides));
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
  await driver.close();
}

/** Clicks, as the user would, the first visible element matching `css` whose text contains `text`. */
async function click(driver, css, text = "") {
  await waitFor(async () => {
    const found = await driver.run(`
      const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0 && !candidate.disabled);
      if (!element) return null;
      element.scrollIntoView({ block: "nearest" });
      element.setAttribute("data-e2e-target", "1");
      return true;`, css, text);
    return found ? true : undefined;
  }, 15000, `${css} "${text}"`);
  const element = Object.values(await driver.findElement("[data-e2e-target]"))[0];
  await driver.run(`document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target"); return true;`);
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
}

/** Types into a field: select all, delete, then the text (WebDriver key codes allowed). */
async function typeInto(driver, css, text) {
  const element = Object.values(await driver.findElement(css))[0];
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "\uE009a\uE009\uE003" + text });
}

/** A key pressed where the focus is. */
async function press(driver, key) {
  await driver.request("POST", driver.sessionPath("/actions"), {
    actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }],
  });
}
const ESCAPE = "\uE00C";
const ENTER = "\uE007";

const textOf = (driver, css) => driver.run(`return [...document.querySelectorAll(args[0])].map((element) => element.textContent.trim());`, css);
const theme = (driver) => driver.run(`return document.querySelector(".app-shell")?.getAttribute("data-theme");`);
const windowOpen = (driver) => driver.run(`return document.querySelector(".settings-window") !== null;`);

async function waitText(driver, css, text, ms = 15000) {
  return waitFor(async () => ((await textOf(driver, css)).some((value) => value.includes(text)) ? true : undefined), ms, `"${text}" in ${css}`);
}

async function openSettings(driver, pane) {
  if (!(await windowOpen(driver))) await click(driver, ".sidebar-settings");
  await waitFor(async () => ((await windowOpen(driver)) ? true : undefined), 60000, "the settings window");
  if (pane) {
    await click(driver, ".settings-nav-item", pane);
    await waitText(driver, ".settings-pane-title", pane);
  }
}

/** Closes the window, discarding whatever the journey left unsaved. */
async function closeWindow(driver) {
  await closeSettingsWindow(driver);
}

async function resize(driver, width, height) {
  await driver.request("POST", driver.sessionPath("/window/rect"), { width, height });
  await waitFor(async () => {
    const size = await driver.run(`return [window.innerWidth, window.innerHeight];`);
    return size[0] === width && size[1] === height ? true : undefined;
  }, 5000, `a ${width}x${height} window`);
}

/** Rows and controls of the window that are cut off: text wider than its box without an ellipsis. */
const clippedText = `
  const found = [];
  for (const element of document.querySelectorAll(".settings-window *")) {
    const style = getComputedStyle(element);
    if (element.children.length > 0 || element.getClientRects().length === 0 || style.textOverflow === "ellipsis") continue;
    if (["INPUT", "SELECT", "TEXTAREA", "OPTION", "CODE"].includes(element.tagName)) continue;
    if (element.scrollWidth > element.clientWidth + 1) found.push(element.className + ": " + element.textContent.slice(0, 40));
  }
  return found;`;

/** Screenshots of a pane in both themes and sizes, opened afresh in each theme. */
async function screenshots(driver, state, pane, prepare = async () => undefined) {
  for (const name of THEMES) {
    await closeWindow(driver);
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
      return true;`, shared, name);
    await openSettings(driver, pane);
    for (const [width, height] of SIZES) {
      await resize(driver, width, height);
      await prepare();
      await driver.request("POST", driver.sessionPath("/actions"), {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: 2, y: height - 2 }] }],
      });
      await waitDrawn(driver);
      if (width === 980) expectEqual(await driver.run(clippedText), [], `clipped text in ${state} (${name})`);
      writeFileSync(join(artifacts, `${state}-${name}-${width}x${height}.png`), await driver.screenshot());
    }
  }
  await resize(driver, SIZES[1][0], SIZES[1][1]);
}

let driver;
try {
  driver = await launch();

  await check("the settings button opens the window, and max warn finds and highlights its row", async () => {
    await openSettings(driver);
    await waitText(driver, ".settings-pane-title", "Interface");
    await typeInto(driver, ".settings-search", "max warn");
    await waitText(driver, ".settings-result-label", "Warn before using Max reasoning");
    expectEqual(await textOf(driver, ".settings-result-label"), ["Warn before using Max reasoning"], "search results");
    await typeInto(driver, ".settings-search", "max warn" + ENTER);
    await waitFor(async () => (await driver.run(`
      const row = document.querySelector(".settings-highlight");
      return row?.querySelector(".settings-row-title")?.textContent ?? null;`)) === "Warn before using Max reasoning" || undefined, 5000, "the highlighted row");
    await screenshots(driver, "search-result", "", async () => {
      await typeInto(driver, ".settings-search", "max warn");
      await waitText(driver, ".settings-result-label", "Warn before using Max reasoning");
    });
    await typeInto(driver, ".settings-search", "warn zebra");
    await waitText(driver, ".settings-no-results", "Nothing matches “warn zebra”.");
    await press(driver, ESCAPE);
    await waitFor(async () => (await driver.run(`return document.querySelector(".settings-search").value;`)) === "" || undefined, 5000, "the search to clear");
    expectTrue(await windowOpen(driver), "the window stays open after Escape clears the search");
  });

  await check("a theme previews at once; Escape asks, keeps the window when dismissed and restores the theme when accepted", async () => {
    await openSettings(driver, "Interface");
    expectEqual(await theme(driver), "light-tavrin", "saved theme from the screenshots");
    await click(driver, ".theme-card", "Tavrin");
    await waitFor(async () => ((await theme(driver)) === "tavrin" ? true : undefined), 5000, "the preview");
    await driver.run(`document.querySelector(".settings-nav-item.active")?.focus(); return true;`);
    await press(driver, ESCAPE);
    await waitText(driver, ".settings-question-text", "Discard unsaved settings changes?");
    await screenshots(driver, "discard-question", "", async () => {
      if (!(await driver.run(`return document.querySelector(".settings-question") !== null;`))) {
        await click(driver, ".theme-card", "Atari");
        await press(driver, ESCAPE);
        await waitText(driver, ".settings-question-text", "Discard unsaved settings changes?");
      }
    });
    await click(driver, ".settings-question .settings-button", "Keep editing");
    expectTrue(await windowOpen(driver), "the window stays after Keep editing");
    const before = await theme(driver);
    expectTrue(before !== "light-tavrin", "the preview still shows");
    await press(driver, ESCAPE);
    await click(driver, ".settings-question .settings-button", "Discard");
    await waitFor(async () => ((await windowOpen(driver)) ? undefined : true), 5000, "the window to close");
    expectEqual(await theme(driver), "light-tavrin", "theme after discarding");
  });

  await check("a saved theme outlives a restart", async () => {
    await openSettings(driver, "Interface");
    await click(driver, ".theme-card", "Synthwave");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await windowOpen(driver)) ? undefined : true), 5000, "the window to close");
    expectEqual(await theme(driver), "synthwave", "theme after saving");
    await quit(driver);
    driver = null;
    driver = await launch();
    expectEqual(await theme(driver), "synthwave", "theme after a restart");
  });

  await check("Status in the menu bar is saved at once", async () => {
    await driver.run(`const shared = await import(args[0]); shared.reportInterfaceError(new Error("Settings journey: a reported page error")); return true;`, shared);
    await waitFor(async () => (await driver.run(`
      const shared = await import(args[0]);
      const events = await shared.invoke("audit_recent", { limit: 20, kindPrefix: "ui.error" });
      return JSON.stringify(events).includes("Settings journey");`, shared)) || undefined, 10000, "the reported error in the audit log");
    await openSettings(driver, "Runtime");
    await click(driver, "[role=switch][aria-label='Status in the menu bar']");
    await waitFor(async () => (await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.trayStatus", false);`, shared)) === true || undefined, 5000, "the stored tray flag");
    await click(driver, "[role=switch][aria-label='Status in the menu bar']");
  });

  await check("Export JSON writes the diagnostic bundle through the save dialog", async () => {
    appendFileSync(queue, JSON.stringify(bundle) + "\n");
    await click(driver, ".settings-button", "Export JSON");
    await waitText(driver, ".settings-status", "Diagnostic bundle exported.", 30000);
    const parsed = JSON.parse(readFileSync(bundle, "utf8"));
    expectTrue(typeof parsed === "object" && parsed !== null, "the bundle is a JSON object");
  });

  await check("Recent errors shows the error the page reported", async () => {
    await waitText(driver, ".recent-error-message", "Settings journey: a reported page error");
  });

  await check("a font file added through the open dialog is listed and selectable", async () => {
    await openSettings(driver, "Interface");
    appendFileSync(queue, JSON.stringify(font) + "\n");
    await click(driver, ".settings-button", "Add font file…");
    const outcome = await waitFor(async () => {
      const names = await textOf(driver, ".font-library-name");
      if (names.some((name) => name.includes("DejaVuSans"))) return "listed";
      const errors = await textOf(driver, ".font-library .settings-status.error");
      return errors.length > 0 ? errors.join(" ") : undefined;
    }, 30000, "the added font");
    expectEqual(outcome, "listed", "adding the font file");
    await click(driver, ".font-choice", "DejaVuSans");
    const chosen = await driver.run(`return document.querySelector(".app-shell").getAttribute("data-chat-font");`);
    expectTrue(/^custom:[a-z0-9-]+$/.test(chosen ?? ""), `chat font ${chosen}`);
    await screenshots(driver, "interface", "Interface", async () => {
      await driver.run(`document.querySelector(".slider-cards")?.scrollIntoView({ block: "start" }); return true;`);
    });
  });

  await check("Updates lists Claude Zedi and Codex from the runtime check", async () => {
    await openSettings(driver, "Updates");
    await waitFor(async () => (await driver.run(`return document.querySelectorAll(".updates-pane .settings-row-title").length;`)) >= 3 || undefined, 10000, "the update rows");
    expectEqual((await textOf(driver, ".updates-pane .settings-row-title")).slice(1), ["Claude Zedi", "Codex"], "runtime rows");
    await waitFor(async () => ((await textOf(driver, ".settings-status")).some((text) => text.includes("Checking runtime updates")) ? undefined : true), 60000, "the runtime check to end");
    const shown = await driver.run(`return [...document.querySelectorAll(".updates-pane .runtime-facts dd")].map((element) => element.textContent);`);
    expectTrue(shown.length >= 4 && !shown.includes("Not checked yet") || (await textOf(driver, ".updates-pane .settings-status.error")).length > 0, `runtime facts ${JSON.stringify(shown)}`);
    await screenshots(driver, "updates", "Updates");
  });

  await check("Runtime and Models & accounts look finished", async () => {
    await screenshots(driver, "runtime", "Runtime");
    await screenshots(driver, "models", "Models & accounts", async () => {
      if (!(await driver.run(`return document.querySelector("#claude-billing.open") !== null;`))) await click(driver, "#claude-billing .account-row-head");
      await waitText(driver, "[data-testid=anthropic-key-state]", keyring ? "No key saved" : "");
    });
  });

  await check("LM Studio's models come from its local server, and choosing LM Studio takes the first one", async () => {
    // LM Studio's native model list, as its local server answers it.
    const lmstudio = createServer((request, response) => {
      if (request.url !== "/api/v1/models") {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({
        models: [
          { type: "llm", key: "qwen3-8b", display_name: "Qwen 3 8B", publisher: "qwen", max_context_length: 32768 },
          { type: "llm", key: "gemma-3-4b", display_name: "Gemma 3 4B", publisher: "google", capabilities: { trained_for_tool_use: true } },
          { type: "embedding", key: "nomic-embed-text" },
        ],
      }));
    });
    await new Promise((resolve) => lmstudio.listen(0, "127.0.0.1", resolve));
    const address = `http://127.0.0.1:${lmstudio.address().port}/v1`;
    const listModels = async () => {
      if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
      await typeInto(driver, "input[aria-label='LM Studio server address']", address);
      await click(driver, "#lmstudio-server .settings-button", "Refresh models");
      await waitText(driver, "#lmstudio-server .settings-muted", "2 models available", 30000);
      await click(driver, ".settings-choice", "LM Studio");
      await waitFor(async () => (await driver.run(`return document.querySelector("select[aria-label='Default model']")?.value ?? null;`)) === "gemma-3-4b" || undefined, 10000, "the first LM Studio model as the default");
    };
    try {
      await openSettings(driver, "Models & accounts");
      await listModels();
      expectEqual(await driver.run(`return [...document.querySelectorAll("select[aria-label='Default model'] option")].map((option) => option.textContent);`), ["Gemma 3 4B · gemma-3-4b", "Qwen 3 8B · qwen3-8b"], "LM Studio models");
      await screenshots(driver, "models-lmstudio", "Models & accounts", listModels);
      await closeWindow(driver);
    } finally {
      lmstudio.close();
    }
  });

  if (keyring) {
    await check("an Anthropic key is saved, put in use and removed on the keyring", async () => {
      await openSettings(driver, "Models & accounts");
      if (!(await driver.run(`return document.querySelector("#claude-billing.open") !== null;`))) await click(driver, "#claude-billing .account-row-head");
      await waitText(driver, "[data-testid=anthropic-key-state]", "No key saved");
      await typeInto(driver, "input[aria-label='Anthropic API key']", apiKey);
      await click(driver, "#claude-billing .billing-panel .settings-button", "Save key");
      await waitText(driver, "[data-testid=anthropic-key-state]", "Saved on this device · not in use", 30000);
      expectEqual(await driver.run(`return document.querySelector("input[aria-label='Anthropic API key']").value;`), "", "the key field after saving");
      await click(driver, "#claude-billing .settings-choice", "API key");
      await waitText(driver, ".settings-question-text", "Use Anthropic API billing?");
      await click(driver, ".settings-question .settings-button", "Select API key");
      await waitText(driver, "[data-testid=anthropic-key-state]", "In use · Claude turns bill this key", 30000);
      await click(driver, "#claude-billing .settings-button", "Remove key");
      await waitText(driver, ".settings-question-text", "Remove the Anthropic API key?");
      await click(driver, ".settings-question .settings-button", "Remove key");
      await waitText(driver, "[data-testid=anthropic-key-state]", "No key saved", 30000);
      await click(driver, "#claude-billing .settings-choice", "Subscription");
      await closeWindow(driver);
      const local = await driver.run(`return JSON.stringify(Object.entries(localStorage));`);
      expectTrue(!local.includes(apiKey.slice(10)), "no key in local storage");
    });

    await check("an OpenRouter key saved without a Codex runtime reads as saved, the restart told apart", async () => {
      await openSettings(driver, "Models & accounts");
      if (!(await driver.run(`return document.querySelector("#openrouter-key.open") !== null;`))) await click(driver, "#openrouter-key .account-row-head");
      await typeInto(driver, "input[aria-label='OpenRouter API key']", `${apiKey}-openrouter`);
      await click(driver, "#openrouter-key .settings-button", "Save key");
      await waitText(driver, "#openrouter-key .settings-status.success", "API key stored securely.", 30000);
      // No Codex runtime is installed for this home: the key is kept and the restart's absence is a note, not an error.
      await waitText(driver, "#openrouter-key .settings-status.info", "Codex was not restarted with it:", 10000);
      expectEqual(await driver.run(`return document.querySelector("#openrouter-key [role=alert]")?.textContent ?? null;`), null, "no error beside the saved key");
      await closeWindow(driver);
    });
  }
} catch (error) {
  fail("settings session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  // The key must not reach any file of the home (state database, audit log, local storage).
  if (keyring) {
    const leaks = [];
    const walk = (folder) => {
      for (const entry of readdirSync(folder)) {
        const path = join(folder, entry);
        const stat = statSync(path, { throwIfNoEntry: false });
        if (!stat) continue;
        if (stat.isDirectory()) walk(path);
        else if (stat.size < 64 * 1024 * 1024 && readFileSync(path).includes(apiKey.slice(10))) leaks.push(path);
      }
    };
    try {
      walk(home);
      expectEqual(leaks, [], "files holding the key");
    } catch (error) {
      fail("key leak check", error);
    }
  }
  await removeHome(home);
}
if (!existsSync(join(artifacts, "interface-tavrin-980x680.png"))) console.log("no interface screenshots were saved");
finish();
