// End-to-end journey of the keyboard and the first run, in the real window with real keys: a
// fresh profile opens on the tour ("Connect AI", "1 of 5"); Tab and Enter reach "Make it yours",
// a theme chosen by keyboard applies and is saved, Escape completes the tour and a restart shows
// it no more; Settings → Runtime → "Run onboarding" opens it again, "Review this look in
// Settings" opens the Interface pane with the previewed look, and closing the settings brings
// the tour back. Ctrl+K opens the palette: "git pr" shows only "Git: Pull requests" and Enter
// opens the Git tab on that view; a thread's name, ArrowDown and Enter open the second match;
// Ctrl+K closes it again, does nothing over the settings, and Escape closes it. Ctrl+, opens
// the Interface pane, Ctrl+B toggles the thread tools (its button says "Ctrl+B"), Escape closes
// them, Ctrl+F focuses the conversation search and Ctrl+N starts a new thread. The performance
// overlay, switched on in Settings → Runtime, shows its six figures and follows the page;
// "Hide performance overlay" switches it off; the thread open is listed under "Recent thread
// opens" and recorded with the launches in the audit log and the exported bundle. Each tour step
// opens with its picture, the appearance step's in the theme chosen. With LM Studio run by the real
// codex against its loopback stand-in, the overlay's "Events/s" counts the Codex events of a turn.
// Screenshots of the tour, the palette and the overlay in a dark and a light scheme go to the
// artefact folder.
// Usage: node keyboard_tour_e2e.mjs <application> <codex> <lmstudio stand-in> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { startLmStudioStandIn, useLmStudio } from "./lmstudio_window.mjs";
import { choose, click, KEY, keysHandled, press, pressWithControl, textOf, typeInto, waitDrawn, waitStarted, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: keyboard_tour_e2e.mjs <application> <codex> <lmstudio stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
// The Codex events are the real codex's: without it the journey fails.
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "keyboard-tour");
mkdirSync(artifacts, { recursive: true });
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-tour-"));
const shared = sharedModule(interfaceBuild);
const dialogs = join(home, "dialogs.jsonl");
writeFileSync(dialogs, "");
const bundle = join(home, "diagnostics.json");
// Codex keeps its home in the application's data folder, which must not lie in its temp folder.
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-tour-tmp-"));
const { server, endpoints } = await startLmStudioStandIn(standIn, join(home, "stand-in"));

const project = { id: "7c1d2e3f-4a5b-4c6d-8e7f-000000000001", name: "ledger", path: join(home, "projects", "ledger") };
mkdirSync(project.path, { recursive: true });
execFileSync("git", ["init", "-q", "-b", "main", project.path]);
const threadIds = ["8d2e3f4a-5b6c-4d7e-8f9a-000000000001", "8d2e3f4a-5b6c-4d7e-8f9a-000000000002", "8d2e3f4a-5b6c-4d7e-8f9a-000000000003"];
const threadNames = ["Palette alpha notes", "Palette beta notes", "Invoice rounding"];

async function launch(ready) {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: dialogs, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  await driver.request("POST", driver.sessionPath("/window/rect"), { width: 1380, height: 900 });
  expectEqual(await driver.run(ready), true, "start-up state");
  return driver;
}

const tourOpen = (driver) => driver.run(`return document.querySelector(".app-shell[data-tour=open]") !== null && document.querySelector(".onboarding") !== null;`);
const shellAttribute = (driver, name) => driver.run(`return document.querySelector(".app-shell").getAttribute(args[0]);`, name);
const heading = (driver) => driver.run(`return document.querySelector(".onboarding-body h2")?.textContent ?? null;`);
/** The step the tour's picture shows, once it is drawn with a size. */
const picture = (driver) => driver.run(`const svg = document.querySelector(".onboarding-body .onboarding-illustration"); const box = svg?.getBoundingClientRect(); return box && box.width > 100 && box.height > 50 ? svg.dataset.illustration : null;`);
const focusedText = (driver) => driver.run(`return (document.activeElement?.textContent || document.activeElement?.getAttribute("aria-label") || "").trim();`);
const paletteLabels = (driver) => textOf(driver, ".palette-item .palette-label");
// Once opened, the palette stays in the page hidden between openings.
const paletteShown = (driver) => driver.run(`return document.querySelector(".palette-backdrop:not([hidden]) .palette") !== null;`);
const openThread = (driver) => driver.run(`const shared = await import(args[0]); return shared.chatModels().threads.getState().openThreadId;`, shared);
const dockOpen = (driver) => driver.run(`return document.querySelector(".thread-tools")?.hasAttribute("data-open") ?? false;`);

async function until(what, probe, ms = 10000) {
  return waitFor(async () => ((await probe()) ? true : undefined), ms, what);
}

/** Tabs until the focused control's text holds `text`. */
async function tabTo(driver, text, limit = 30) {
  for (let count = 0; count < limit; count += 1) {
    await press(driver, KEY.tab);
    if ((await focusedText(driver)).includes(text)) return;
  }
  throw new Error(`"${text}" not reached in ${limit} presses of Tab`);
}

/** Saves the window in both schemes under `<state>-<scheme>.png`, then puts the saved theme back. */
async function screenshots(driver, state) {
  const saved = await driver.run(`const shared = await import(args[0]); return shared.getAppSettings().theme;`, shared);
  for (const theme of ["tavrin", "light-tavrin"]) {
    await driver.run(`const shared = await import(args[0]); shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] }); return true;`, shared, theme);
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await driver.run(`const shared = await import(args[0]); shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] }); return true;`, shared, saved);
}

async function closeSettings(driver) {
  await click(driver, ".settings-close");
  if (await driver.run(`return document.querySelector(".settings-question") !== null;`)) await click(driver, ".settings-question button", "Discard");
  await until("the settings window to close", () => driver.run(`return document.querySelector(".settings-window") === null;`));
}

let driver;
try {
  driver = await launch(waitStarted);

  await check("a fresh profile opens on the tour's first step", async () => {
    await until("the tour", () => tourOpen(driver));
    await waitText(driver, ".onboarding-body h2", "Connect AI");
    await waitText(driver, ".onboarding-count", "1 of 5");
    expectEqual(await picture(driver), "connect", "the first step's picture");
    await screenshots(driver, "tour-connect");
  });

  await check("Tab and Enter reach Make it yours; a theme chosen by keyboard applies and is saved", async () => {
    await tabTo(driver, "Make it yours");
    await press(driver, KEY.enter);
    await until("the appearance step", async () => (await heading(driver)) === "Make it yours");
    await tabTo(driver, "Light Tavrin");
    await press(driver, KEY.enter);
    await until("the light theme on the window", async () => (await shellAttribute(driver, "data-theme")) === "light-tavrin");
    expectEqual(await picture(driver), "personalize", "the appearance step's picture");
    expectEqual(await driver.run(`return getComputedStyle(document.querySelector(".onboarding-illustration .ill-window")).fill;`), "rgb(231, 232, 235)", "the picture's window in the chosen theme");
    expectEqual(await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.settings", {}).theme;`, shared), "light-tavrin", "saved theme");
    await screenshots(driver, "tour-personalize");
  });

  await check("Escape completes the tour, and a restart shows it no more", async () => {
    await press(driver, KEY.escape);
    await until("the tour gone", async () => !(await tourOpen(driver)) && (await driver.run(`return document.querySelector(".onboarding") === null;`)));
    expectEqual(await driver.run(`const shared = await import(args[0]); await shared.flushStoredWrites(); return shared.readStoredValue("zelk.onboardingVersion", 0);`, shared), 1, "stored onboarding version");
    await driver.close();
    driver = await launch(waitStarted);
    // The tour is offered from the stored state the page starts with, the theme's too.
    await until("the stored theme applied", async () => (await shellAttribute(driver, "data-theme")) === "light-tavrin");
    await keysHandled(driver);
    expectEqual(await tourOpen(driver), false, "no tour after the restart");
    expectEqual(await shellAttribute(driver, "data-theme"), "light-tavrin", "theme after the restart");
  });

  // A project with three conversations.
  await driver.run(`
    const shared = await import(args[0]);
    const now = Math.floor(Date.now() / 1000);
    for (const [index, id] of args[2].entries()) {
      await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: {
        thread: { id, name: args[3][index], preview: args[3][index], cwd: args[1].path, updatedAt: now - 60 * (index + 1), modelProvider: "claude" },
        messages: [{ id: id + "-u", role: "user", text: args[3][index], turnId: "t", timelineOrder: 1 }],
        activities: [],
      } });
    }
    shared.chatModels().threads.replaceProjects([args[1]]);
    return true;`, shared, project, threadIds, threadNames);
  await click(driver, ".project-row .sidebar-row-main", project.name);
  await until("the project's threads", async () => (await driver.run(`return document.querySelectorAll(".thread-row").length;`)) === threadIds.length, 20000);

  await check("Run onboarding opens the tour; its look opens in Settings and closing them brings the tour back", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Runtime");
    await click(driver, ".settings-button", "Run onboarding");
    await until("the tour again", () => tourOpen(driver));
    expectEqual(await heading(driver), "Connect AI", "a fresh tour");
    await click(driver, ".onboarding-step", "Make it yours");
    await click(driver, "button[aria-label='Next slider style']");
    const slider = await shellAttribute(driver, "data-onboarding-effort-slider");
    expectTrue(slider !== null && slider !== "studio", `the tour's slider style on the window (${slider})`);
    await click(driver, ".onboarding-link", "Review this look in Settings");
    await waitText(driver, ".settings-pane-title", "Interface");
    expectEqual(await tourOpen(driver), false, "the tour waits behind the settings");
    expectEqual(await shellAttribute(driver, "data-effort-slider"), slider, "the previewed slider style as the draft");
    await closeSettings(driver);
    await until("the tour back", () => tourOpen(driver));
    await press(driver, KEY.escape);
    await until("the tour completed", async () => !(await tourOpen(driver)));
  });

  await check("Ctrl+K: git pr shows only Pull requests, and Enter opens the Git tab there", async () => {
    await click(driver, ".sidebar-brand .brand-name");
    await pressWithControl(driver, "k");
    await until("the palette", () => paletteShown(driver));
    expectEqual(await driver.run(`return document.querySelector(".palette-field").placeholder;`), "Search commands, projects, and threads…", "placeholder");
    expectTrue((await paletteLabels(driver)).includes("Git: Pull requests"), "the Git views are offered");
    await typeInto(driver, ".palette-field", "git pr");
    await until("only Pull requests", async () => JSON.stringify(await paletteLabels(driver)) === JSON.stringify(["Git: Pull requests"]));
    await screenshots(driver, "palette-git-pr");
    await press(driver, KEY.enter);
    await until("the Git tab on Pull requests", async () => (await dockOpen(driver)) && (await textOf(driver, ".thread-tools-title")).includes("Git workspace") && (await textOf(driver, ".git-view-tab[aria-selected=true]")).includes("Pull requests"));
    expectEqual(await paletteShown(driver), false, "the palette closed");
  });

  await check("a thread's name, ArrowDown and Enter open the second match", async () => {
    await pressWithControl(driver, "k");
    await until("the palette", () => paletteShown(driver));
    await typeInto(driver, ".palette-field", "palette notes");
    await until("two threads", async () => JSON.stringify(await paletteLabels(driver)) === JSON.stringify(threadNames.slice(0, 2)));
    await press(driver, KEY.down, KEY.enter);
    await until("the second thread open", async () => (await openThread(driver)) === threadIds[1]);
  });

  await check("Ctrl+K closes the palette, does nothing over the settings, and Escape closes it", async () => {
    await pressWithControl(driver, "k");
    await until("the palette", () => paletteShown(driver));
    await pressWithControl(driver, "k");
    await until("the palette closed", async () => !(await paletteShown(driver)));
    await pressWithControl(driver, ",");
    await waitText(driver, ".settings-pane-title", "Interface");
    await pressWithControl(driver, "k");
    await keysHandled(driver);
    expectEqual(await paletteShown(driver), false, "no palette over the settings");
    await press(driver, KEY.escape);
    await until("the settings closed", () => driver.run(`return document.querySelector(".settings-window") === null;`));
    await pressWithControl(driver, "k");
    await until("the palette", () => paletteShown(driver));
    await press(driver, KEY.escape);
    await until("the palette closed by Escape", async () => !(await paletteShown(driver)));
  });

  await check("Ctrl+B toggles the thread tools, Escape closes them, Ctrl+F focuses the search, Ctrl+N starts a new thread", async () => {
    expectTrue((await driver.run(`return [...document.querySelectorAll(".toolbar-button")].find((button) => button.textContent.trim() === "Thread tools")?.title ?? "";`)).includes("Ctrl+B"), "the button names Ctrl+B");
    const before = await dockOpen(driver);
    await click(driver, ".sidebar-brand .brand-name");
    await pressWithControl(driver, "b");
    await until("the dock toggled", async () => (await dockOpen(driver)) !== before);
    if (!(await dockOpen(driver))) {
      await pressWithControl(driver, "b");
      await until("the dock open", () => dockOpen(driver));
    }
    await click(driver, ".sidebar-brand .brand-name");
    await press(driver, KEY.escape);
    await until("the dock closed by Escape", async () => !(await dockOpen(driver)));
    await pressWithControl(driver, "f");
    await until("the search focused", () => driver.run(`return document.activeElement === document.querySelector(".sidebar-threads .search-box input");`));
    await click(driver, ".sidebar-brand .brand-name");
    await pressWithControl(driver, "n");
    await until("a new thread", async () => (await openThread(driver)) === null && (await driver.run(`return document.querySelector(".new-thread") !== null;`)));
  });

  await check("the performance overlay shows six figures that follow the page, and its close button switches it off", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Runtime");
    await click(driver, "[role=switch][aria-label='Performance overlay']");
    await closeSettings(driver);
    await until("the overlay", () => driver.run(`return document.querySelector(".performance-overlay") !== null;`));
    const figure = (label) => driver.run(`return document.querySelector(".performance-figure[data-figure='" + args[0] + "'] dd")?.textContent ?? null;`, label);
    await until("six figures", async () => JSON.stringify(await textOf(driver, ".performance-figure dt")) === JSON.stringify(["FPS", "Worst frame", "Long tasks 5s", "Events/s", "Heap", "DOM nodes"]));
    await until("the frame rate measured", async () => /^\d+$/.test((await figure("FPS")) ?? ""));
    const nodes = Number(await figure("DOM nodes"));
    await click(driver, ".sidebar-brand .brand-name");
    await pressWithControl(driver, "k");
    await until("the palette", () => paletteShown(driver));
    await typeInto(driver, ".palette-field", "zzz");
    await until("the DOM count to follow the palette's results", async () => Number(await figure("DOM nodes")) < nodes, 3000);
    await screenshots(driver, "performance-overlay");
    await press(driver, KEY.escape);
    await click(driver, "button[aria-label='Hide performance overlay']");
    await until("the overlay hidden", () => driver.run(`return document.querySelector(".performance-overlay") === null;`));
    expectEqual(await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.performanceOverlay", true);`, shared), false, "the stored switch");
  });

  await check("the thread open is recorded, listed under Recent thread opens, and exported with the launches", async () => {
    const events = async (kind) => driver.run(`const shared = await import(args[0]); return await shared.invoke("audit_recent", { limit: 50, kindPrefix: args[1] });`, shared, kind);
    await until("a thread-open event", async () => (await events("performance.threadOpen")).some((event) => event.threadId === threadIds[1] && event.payload.schemaVersion === 2), 15000);
    const open = (await events("performance.threadOpen")).find((event) => event.threadId === threadIds[1]);
    expectEqual(open.payload.provider, "claude", "provider");
    // Its milestones come from the store and the timeline that drew the thread.
    expectEqual(open.payload.outcome, "completed", "outcome");
    const { historyHydrated, timelineCommit, timelinePaintOpportunity } = open.payload.durationMs;
    expectTrue(historyHydrated !== null && timelineCommit >= historyHydrated && timelinePaintOpportunity >= timelineCommit, `milestones in order: ${JSON.stringify(open.payload.durationMs)}`);
    expectTrue(open.payload.render.rows > 0 && open.payload.render.timelineDomNodes > open.payload.render.rows && open.payload.render.totalDomNodes > open.payload.render.timelineDomNodes, `what the timeline drew: ${JSON.stringify(open.payload.render)}`);
    expectEqual(open.payload.history.messages, 1, "the history's messages");
    expectTrue(!JSON.stringify(open.payload).includes("Palette beta"), "no conversation text in the event");
    expectEqual((await events("performance.rendererLaunch")).length, 2, "one launch event per launch");
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Runtime");
    await waitText(driver, ".recent-thread-opens .recent-error-message", "claude · timeline");
    appendFileSync(dialogs, JSON.stringify(bundle) + "\n");
    await click(driver, ".settings-button", "Export JSON");
    await waitText(driver, ".settings-status", "Diagnostic bundle exported.", 30000);
    const kinds = JSON.parse(readFileSync(bundle, "utf8")).auditEvents.map((event) => event.kind);
    expectTrue(kinds.includes("performance.threadOpen") && kinds.includes("performance.rendererLaunch"), `the bundle's events: ${[...new Set(kinds)].join(", ")}`);
    await closeSettings(driver);
  });

  await check("the overlay's Events/s counts the Codex events of an LM Studio turn", async () => {
    await useLmStudio(driver, endpoints.baseUrl);
    await click(driver, ".project-row .sidebar-row-main", project.name);
    await click(driver, ".sidebar-brand .brand-name");
    await pressWithControl(driver, "n");
    await until("a new thread", async () => (await openThread(driver)) === null && (await driver.run(`return document.querySelector(".new-thread") !== null;`)));
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Runtime");
    await click(driver, "[role=switch][aria-label='Performance overlay']");
    await closeSettings(driver);
    await until("the overlay", () => driver.run(`return document.querySelector(".performance-figure[data-figure='Events/s'] dd") !== null;`));
    // Every value the figure shows from here on.
    await driver.run(`
      const figure = document.querySelector(".performance-figure[data-figure='Events/s'] dd");
      window.__eventRates = [figure.textContent];
      new MutationObserver(() => window.__eventRates.push(figure.textContent)).observe(figure, { childList: true, characterData: true, subtree: true });
      return true;`);
    await typeInto(driver, "textarea[aria-label=Message]", "Name three pears\uE007");
    await until("a rate counted from the turn's events", async () => (await driver.run(`return window.__eventRates;`)).some((value) => Number(value) > 0), 60000);
    await waitStatus(driver, "Ready", 60000);
    await click(driver, "button[aria-label='Hide performance overlay']");
  });
} catch (error) {
  fail("keyboard and first run", error);
} finally {
  if (driver) await driver.close();
  server.kill();
  await removeHome(home);
  await removeHome(appTemp);
}
finish();
