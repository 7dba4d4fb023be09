// End-to-end journeys of the window's keyboard and controls, with 24 projects and 121 threads,
// against the real core and the scenario-driven fake Claude Zedi, driven with real keys: the
// settings controls whose features the application lacks are disabled and say why; "Escape
// stops the active run" and the Anthropic mark are chosen and saved; every thread shows the
// chosen mark; Tab reaches the message box in a handful of presses, each stop showing its
// focus; the arrow keys move through the thread list and a row's menu, Escape closing it; and
// in a running Claude turn Escape in the message box or in an open menu goes to those, while
// Escape elsewhere stops the turn. Screenshots of the main states, in a dark and a light
// scheme, go to the artefact folder.
// Usage: node keyboard_controls_e2e.mjs <application> <fake_claude> <fake_runtime> <artifact folder> <interface build folder>
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, find, KEY, press, textOf, typeInto, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime || !artifactRoot || !interfaceBuild) {
  console.error("usage: keyboard_controls_e2e.mjs <application> <fake_claude> <fake_runtime> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "keyboard-controls");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-keyboard-"));
const fake = installFakeClaude("tavrin-e2e-keyboard", fakeClaude, fakeRuntime);
const shared = sharedModule(interfaceBuild);
const THEMES = ["tavrin", "light-tavrin"];

const PROJECTS = Array.from({ length: 24 }, (_, index) => {
  const name = `service-${String(index + 1).padStart(2, "0")}`;
  const path = join(home, "projects", name);
  mkdirSync(path, { recursive: true });
  return { id: `0b6f3c2e-1d4a-4e5b-9c7d-${String(index + 1).padStart(12, "0")}`, name, path };
});
const THREAD_COUNT = 121;
const threadId = (index) => `5a1e2f3b-4c5d-4e6f-8a7b-${String(index + 1).padStart(12, "0")}`;
const threadName = (index) => `Question ${String(index + 1).padStart(3, "0")} about the billing service`;

/** What has the focus, and whether the user can see that it has. */
const focusState = `
  const element = document.activeElement;
  if (!element || element === document.body) return { tag: "BODY" };
  const probe = document.createElement("span");
  probe.style.color = "var(--accent)";
  document.querySelector(".app-shell").append(probe);
  const accent = getComputedStyle(probe).color;
  probe.remove();
  const style = getComputedStyle(element);
  const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1;
  // Fields drawn inside a frame show their focus on the frame.
  const frame = element.closest(".composer-frame, .search-box");
  const framed = frame !== null && getComputedStyle(frame).borderTopColor === accent;
  return {
    tag: element.tagName,
    label: (element.getAttribute("aria-label") || element.textContent || element.getAttribute("placeholder") || "").trim().slice(0, 60),
    thread: element.closest("[data-thread-id]")?.getAttribute("data-thread-id") ?? null,
    list: element.closest(".thread-list") ? "threads" : element.closest(".sidebar-projects .sidebar-list") ? "workspaces" : null,
    menuItem: element.getAttribute("role") === "menuitem",
    message: element.matches("textarea[aria-label=Message]"),
    visible: ring || framed,
  };`;
const focused = (driver) => driver.run(focusState);

// ----- the window -----

async function launch() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

/** From now on, the page's calls to the core are noted (the page reads the shell's invoke at each call). */
const recordCalls = (driver) => driver.run(`
  const shell = window.__TAVRIN_INTERNALS__;
  window.__e2eInvoke ??= shell.invoke;
  window.__e2eCalls = [];
  shell.invoke = (command, ...rest) => { window.__e2eCalls.push(command); return window.__e2eInvoke.call(shell, command, ...rest); };
  return true;`);
/**
 * The stops the page asked for since `recordCalls`, once the keys pressed meanwhile were handled
 * (a key's handler asks at once; the next frame's task runs after it); the noting ends.
 */
const callsAfterKeys = (driver) => driver.run(`
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  window.__TAVRIN_INTERNALS__.invoke = window.__e2eInvoke;
  return window.__e2eCalls.filter((command) => /kill|stop|interrupt/.test(command));`);
const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
async function waitStatus(driver, text, ms = 20000) {
  let seen = null;
  return waitFor(async () => ((seen = await status(driver)) === text ? true : undefined), ms, () => `status "${text}" (last seen "${seen}")`);
}

const setTheme = (driver, theme) => driver.run(`
  const shared = await import(args[0]);
  shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
  return true;`, shared, theme);

/** Saves the window in both schemes under `<state>-<theme>.png`, keeping the focus where it is. */
async function screenshots(driver, state) {
  for (const theme of THEMES) {
    await setTheme(driver, theme);
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await setTheme(driver, THEMES[0]);
}

/** Closes the settings window if a check left it open, discarding what it held. */
async function closeSettings(driver) {
  if (!(await driver.run(`return document.querySelector(".settings-window") !== null;`))) return;
  await click(driver, ".settings-close");
  if (await driver.run(`return document.querySelector(".settings-question") !== null;`)) await click(driver, ".settings-question button", "Discard");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 5000, "the settings window to close");
}

/** Puts the start of the Tab order at the top of the window, as a click on the sidebar's name does. */
async function startAtTop(driver) {
  await closeSettings(driver);
  await click(driver, ".sidebar-brand .brand-name");
}

/** Presses Tab until `until` holds for the focus; answers the stops passed, the last one included. */
async function tabUntil(driver, until, limit) {
  const stops = [];
  for (let count = 0; count < limit; count += 1) {
    await press(driver, KEY.tab);
    const state = await focused(driver);
    stops.push(state);
    if (until(state)) return stops;
  }
  throw new Error(`not reached in ${limit} presses of Tab; the stops were: ${stops.slice(0, 40).map((stop) => stop.label).join(" | ")}…`);
}

let driver;
try {
  driver = await launch();
  // Refused while the page's start-up account reads of Anthropic run: asked again until taken.
  await waitFor(async () => (await driver.run(`
    try { await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true; }
    catch (error) { if (/Finish active/.test(String(error))) return undefined; throw error; }`)), 20000, "the billing set");
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 20000, "Claude Zedi signed in");

  // 24 projects, and 121 Claude conversations in the first, as a long-time user has them.
  const now = Math.floor(Date.now() / 1000);
  await driver.run(`
    const shared = await import(args[0]);
    for (const value of args[1]) await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value });
    shared.chatModels().threads.replaceProjects(args[2]);
    return true;`, shared, Array.from({ length: THREAD_COUNT }, (_, index) => ({
    thread: { id: threadId(index), name: threadName(index), preview: threadName(index), cwd: PROJECTS[0].path, updatedAt: now - 60 * (index + 1), modelProvider: "claude" },
    messages: [
      { id: `${threadId(index)}-u`, role: "user", text: threadName(index), turnId: "t", timelineOrder: 1 },
      { id: `${threadId(index)}-a`, role: "assistant", text: "The invoices are grouped per customer.", turnId: "t", timelineOrder: 2 },
    ],
    activities: [],
  })), PROJECTS);
  await click(driver, ".project-row .sidebar-row-main", PROJECTS[0].name);
  await waitFor(async () => ((await driver.run(`return document.querySelectorAll(".thread-row").length;`)) === THREAD_COUNT ? true : undefined), 30000, `${THREAD_COUNT} thread rows`);
  expectEqual(await driver.run(`return document.querySelectorAll(".project-row").length;`), PROJECTS.length, "project rows");

  await check("settings controls whose feature is missing are disabled and say why; the guided setup and the overlay are there", async () => {
    await click(driver, ".sidebar-settings");
    await waitText(driver, ".settings-title", "Settings");
    await click(driver, ".settings-nav-item", "Runtime");
    await waitText(driver, ".settings-pane-title", "Runtime");
    const runtime = await driver.run(`
      const button = [...document.querySelectorAll(".settings-button")].find((element) => element.textContent.trim() === "Run onboarding");
      const overlay = document.querySelector("[role=switch][aria-label='Performance overlay']");
      return { onboarding: button.disabled, overlay: overlay.disabled, notes: [...document.querySelectorAll(".settings-pane-body .settings-note")].map((note) => note.textContent) };`);
    expectEqual(runtime.onboarding, false, "Run onboarding enabled");
    expectEqual(runtime.overlay, false, "Performance overlay enabled");
    expectTrue(!runtime.notes.includes("The guided setup is not available in this version yet."), `no onboarding reason in ${JSON.stringify(runtime.notes)}`);
    expectTrue(!runtime.notes.includes("The performance overlay is not available in this version yet."), `no overlay reason in ${JSON.stringify(runtime.notes)}`);
    await screenshots(driver, "runtime-pane");
    await click(driver, ".settings-nav-item", "Tools & MCP");
    await waitText(driver, ".settings-pane-title", "Tools & MCP");
    const tools = await driver.run(`
      const button = [...document.querySelectorAll(".settings-button")].find((element) => element.textContent.trim() === "Open Thread tools");
      return { disabled: button.disabled, notes: [...document.querySelectorAll(".settings-pane-body .settings-note")].map((note) => note.textContent) };`);
    expectEqual(tools.disabled, true, "Open Thread tools disabled with a project open");
    expectTrue(tools.notes.includes("Thread tools are not available in this version yet."), `thread tools reason in ${JSON.stringify(tools.notes)}`);
    expectTrue(await driver.run(`return document.querySelector(".settings-window") !== null;`), "the settings window stays open");
  });

  await check("the Anthropic mark and Escape stopping the run are chosen and saved", async () => {
    await click(driver, ".settings-nav-item", "Interface");
    await waitText(driver, ".settings-pane-title", "Interface");
    await click(driver, "[role=switch][aria-label='Escape stops the active run']");
    await click(driver, ".settings-choice", "Anthropic mark");
    const marks = await driver.run(`return [...document.querySelectorAll(".mark-choices .provider-mark")].map((mark) => mark.dataset.mark);`);
    expectEqual(marks, ["openai", "codex", "claude", "anthropic", "cube", "app-dark"], "each mark choice shows its mark");
    await screenshots(driver, "interface-pane-marks");
    await click(driver, ".settings-button.primary", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 5000, "the settings window to close");
    const saved = await driver.run(`const shared = await import(args[0]); const { escapeStopsRun, claudeLogo } = shared.getAppSettings(); return { escapeStopsRun, claudeLogo };`, shared);
    expectEqual(saved, { escapeStopsRun: true, claudeLogo: "anthropic" }, "saved settings");
  });

  await check("every thread shows the chosen Claude mark", async () => {
    await closeSettings(driver);
    const rows = await driver.run(`
      const marks = [...document.querySelectorAll(".thread-row .provider-tag")].map((tag) => tag.querySelector(".provider-mark"));
      const first = marks[0];
      const style = first ? getComputedStyle(first) : null;
      return { count: marks.length, anthropic: marks.filter((mark) => mark?.dataset.mark === "anthropic").length,
        image: style ? (style.webkitMaskImage || style.maskImage || "") : "", width: first?.getBoundingClientRect().width ?? 0 };`);
    expectEqual(rows.count, THREAD_COUNT, "rows with a provider tag");
    expectEqual(rows.anthropic, THREAD_COUNT, "rows with the Anthropic mark");
    expectTrue(rows.image.includes("svg") && rows.width >= 8, `the mark is drawn: ${JSON.stringify(rows)}`);
    await click(driver, ".thread-row .sidebar-row-main", threadName(0));
    await waitText(driver, ".thread-title", threadName(0));
    expectEqual(await driver.run(`return [...document.querySelectorAll(".thread-header .provider-mark, .thread-composer .provider-mark")].map((mark) => mark.dataset.mark);`), ["anthropic", "anthropic"], "marks of the header and the composer");
    await screenshots(driver, "thread-marks");
  });

  let listStop = -1;
  await check("Tab reaches the message box in a handful of presses, each stop showing its focus", async () => {
    await startAtTop(driver);
    const stops = await tabUntil(driver, (state) => state.message, 60);
    listStop = stops.findIndex((stop) => stop.list === "threads");
    writeFileSync(join(artifacts, "tab-stops.json"), JSON.stringify(stops, null, 2));
    // The thread's header carries its Run, Checks and quota controls among these.
    expectTrue(stops.length <= 24, `${stops.length} presses of Tab: ${stops.map((stop) => stop.label).join(" | ")}`);
    expectEqual(stops.filter((stop) => stop.list === "threads").length, 1, "stops in the thread list");
    expectEqual(stops.filter((stop) => stop.list === "workspaces").length, 1, "stops in the workspace list");
    // The thread list's stop is the open thread's row.
    expectEqual(stops[listStop].thread, threadId(0), "the thread list's stop");
    const hidden = stops.filter((stop) => !stop.visible).map((stop) => stop.label);
    expectEqual(hidden, [], "stops whose focus does not show");
  });

  await check("the arrow keys move through the thread list and a row's menu; Escape closes the menu", async () => {
    expectTrue(listStop >= 0, "the thread list was among the stops");
    await startAtTop(driver);
    for (let count = 0; count <= listStop; count += 1) await press(driver, KEY.tab);
    expectEqual((await focused(driver)).thread, threadId(0), "focus on the open thread's row");
    await press(driver, KEY.down);
    expectEqual((await focused(driver)).thread, threadId(1), "Arrow Down");
    await press(driver, KEY.end);
    const last = await focused(driver);
    expectEqual([last.thread, last.visible], [threadId(THREAD_COUNT - 1), true], "End");
    await press(driver, KEY.home);
    expectEqual((await focused(driver)).thread, threadId(0), "Home");
    await press(driver, KEY.down, KEY.down, KEY.up);
    expectEqual((await focused(driver)).thread, threadId(1), "Arrow Down twice, then Up");
    await press(driver, KEY.right);
    const menuButton = await focused(driver);
    expectEqual([menuButton.label, menuButton.visible], [`Actions for ${threadName(1)}`, true], "Arrow Right to the row's menu button");
    await press(driver, KEY.enter);
    const first = await focused(driver);
    expectEqual([first.menuItem, first.label, first.visible], [true, "Pin thread", true], "the menu opens on its first action");
    await press(driver, KEY.down);
    expectEqual((await focused(driver)).label, "Export", "Arrow Down in the menu");
    await press(driver, KEY.up, KEY.up);
    expectEqual((await focused(driver)).label, "Delete forever", "Arrow Up wraps to the last action");
    await screenshots(driver, "row-menu-keyboard");
    await press(driver, KEY.escape);
    expectEqual(await driver.run(`return document.querySelector("[role=menu]") === null;`), true, "Escape closes the menu");
    expectEqual((await focused(driver)).label, `Actions for ${threadName(1)}`, "the focus back on the menu button");
    await press(driver, KEY.left);
    expectEqual((await focused(driver)).thread, threadId(1), "Arrow Left back to the row");
    // Tab leaves the list, and Shift+Tab comes back to the row last focused.
    await press(driver, KEY.tab);
    expectEqual((await focused(driver)).list, null, "Tab leaves the list");
    await driver.request("POST", driver.sessionPath("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: KEY.shift }, { type: "keyDown", value: KEY.tab }, { type: "keyUp", value: KEY.tab }, { type: "keyUp", value: KEY.shift }] }],
    });
    expectEqual((await focused(driver)).thread, threadId(1), "Shift+Tab back on the row last focused");
    await press(driver, KEY.enter);
    await waitText(driver, ".thread-title", threadName(1));
  });

  await check("Escape stops a running Claude turn, after the message box and an open menu had it", async () => {
    fake.play([
      { await: "initialize" }, initAnswer, { await: "user" },
      { print: { type: "system", subtype: "init", claude_code_version: "2.1.328", capabilities: ["interrupt_send_now_v1"] } },
      { print: { type: "assistant", message: { id: "msg-work", stop_reason: null, content: [{ type: "text", text: "Reading the invoices." }] } } },
      { ignore_eof: true },
      { sleep_ms: 60000 },
      catalogueAnswer,
    ]);
    await closeSettings(driver);
    // The setting is on whether or not the settings window saved it.
    await driver.run(`const shared = await import(args[0]); shared.saveAppSettings({ ...shared.getAppSettings(), escapeStopsRun: true }); return true;`, shared);
    await click(driver, ".sidebar-row-main", "Chats");
    await waitFor(async () => (await driver.run(`return document.querySelector(".search-box input")?.placeholder;`)) === "Search chats…" || undefined, 10000, "the chats");
    // A thread of the project may still be open: a new thread starts from its header.
    if (await driver.run(`return document.querySelector(".thread-view") !== null;`)) await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, "select[aria-label='Thread provider']");
    await driver.run(`
      const select = document.querySelector("select[aria-label='Thread provider']");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await typeInto(driver, "textarea[aria-label=Message]", "Group the invoices per customer" + KEY.enter);
    await waitStatus(driver, "Working");
    await waitText(driver, ".thread-title", "Group the invoices per customer");
    // In the message box Escape is the field's own.
    await driver.run(`document.querySelector("textarea[aria-label=Message]").focus(); return true;`);
    await recordCalls(driver);
    await press(driver, KEY.escape);
    expectEqual(await callsAfterKeys(driver), [], "the stops asked after Escape in the message box");
    expectEqual(await status(driver), "Working", "after Escape in the message box");
    // An open menu takes Escape first.
    await click(driver, ".thread-actions .row-menu-button");
    await waitFor(async () => ((await focused(driver)).menuItem ? true : undefined), 5000, "the menu's first action focused");
    await recordCalls(driver);
    await press(driver, KEY.escape);
    expectEqual(await driver.run(`return document.querySelector("[role=menu]") === null;`), true, "Escape closed the menu");
    expectEqual(await callsAfterKeys(driver), [], "the stops asked after Escape in the menu");
    expectEqual(await status(driver), "Working", "after Escape in the menu");
    await screenshots(driver, "running-before-escape");
    await press(driver, KEY.escape);
    await waitStatus(driver, "Stopped");
    await waitText(driver, ".tl-pill", "Work Stopped");
    await waitFor(async () => (fake.processes().length === 0 ? true : undefined), 15000, "no Claude Zedi left after Escape");
    await screenshots(driver, "stopped-by-escape");
  });
} catch (error) {
  fail("keyboard and controls session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}
await removeHome(fake.tools);
finish();
