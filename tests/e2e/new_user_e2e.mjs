// End-to-end steps of the first minutes in the real window, as a new user takes them: on a
// fresh profile without the model runtime, Send opens the settings at Runtime, and a provider
// that is not set up opens Models & accounts; the refusal's line goes when another workspace is
// selected; selecting a workspace shows its own last thread or its new thread, under a header
// naming the thread's own workspace; the effort slider offers only the levels the chosen
// Claude model lists in its catalogue, and a level it lacks falls to the nearest it has.
// Screenshots of each state go to the artefact folder.
// Usage: node new_user_e2e.mjs <application> <fake_claude> <fake_runtime> <artifact folder> <interface build folder>
import { appendFileSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, find, textOf, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime || !artifactRoot || !interfaceBuild) {
  console.error("usage: new_user_e2e.mjs <application> <fake_claude> <fake_runtime> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "new-user");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-new-user-"));
const atlas = join(home, "projects", "atlas");
const billing = join(home, "projects", "billing-api");
for (const folder of [atlas, billing]) mkdirSync(folder, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
// Claude Zedi is there and signed in; its catalogue lists the levels of one model only.
const fake = installFakeClaude("tavrin-e2e-new-user", fakeClaude, fakeRuntime);
const catalogue = {
  models: [
    { value: "claude-fable-5", displayName: "Fable 5" },
    { value: "claude-sonnet-5", displayName: "Sonnet 5", supportedEffortLevels: ["low", "medium", "high"] },
  ],
};
fake.play([{
  catalogue: [
    { await: "initialize" }, initAnswer, { await: "list_models" },
    { print: { type: "control_response", response: { subtype: "success", request_id: "$request_id", response: catalogue } } },
  ],
}]);

const THREAD_ID = "5a1d9c3e-7b2f-4e08-9c61-3d4e5f6a7b80";
const TITLE = "Explain the cache layer";
const THEMES = ["tavrin", "light-tavrin"];

/** Types into a field as the keyboard would, after selecting what it holds. */
async function typeInto(driver, css, text) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "\uE009a\uE009\uE003" + text });
}

/** Presses keys on whatever has the focus. */
async function press(driver, ...keys) {
  const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
}

const errorLine = (driver) => driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`);

async function waitGone(driver, css, what, ms = 10000) {
  await waitFor(async () => ((await driver.run(`return document.querySelector(args[0]) === null;`, css)) ? true : undefined), ms, what);
}

/** Chooses a provider in the new conversation's provider control. */
async function chooseProvider(driver, provider) {
  await find(driver, "select[aria-label='Thread provider']");
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[0]);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`, provider);
}

/** Saves the window in both schemes under `<state>-<theme>.png`, then puts the dark one back. */
async function screenshots(driver, state) {
  for (const theme of THEMES) {
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
      return true;`, shared, theme);
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await driver.run(`
    const shared = await import(args[0]);
    shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
    return true;`, shared, THEMES[0]);
}

async function closeSettings(driver) {
  await click(driver, ".settings-close");
  await waitGone(driver, ".settings-window", "the settings window to close");
}

const slider = (driver) => driver.run(`
  const slider = document.querySelector(".thread-composer input.effort-slider[aria-label='Reasoning effort']");
  return slider ? { max: slider.max, value: slider.value, text: slider.getAttribute("aria-valuetext"), name: document.querySelector(".thread-composer .composer-effort-name")?.textContent } : null;`);

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(30000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  // Claude Zedi was set up earlier, on the subscription.
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);

  await check("on a fresh profile without the model runtime, Send opens the settings at Runtime", async () => {
    await waitText(driver, ".welcome h1", "Tavrin Zedi");
    expectEqual(await driver.run(`return document.querySelector("select[aria-label='Thread provider']")?.value;`), "openai", "the default provider");
    await typeInto(driver, ".thread-composer textarea", "Set up a release checklist");
    await click(driver, ".thread-composer .composer-send", "Send");
    await waitText(driver, ".view-line-error", "Set up the model runtime before starting this prompt.");
    await waitText(driver, ".settings-pane-title", "Runtime");
    await waitText(driver, ".settings-nav-item[aria-current=page]", "Runtime");
    await screenshots(driver, "first-send-runtime-pane");
    await closeSettings(driver);
    expectEqual(await errorLine(driver), "Set up the model runtime before starting this prompt.", "the refusal's line");
  });

  await check("the refusal's line goes when another workspace is selected", async () => {
    appendFileSync(queue, JSON.stringify(atlas) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "atlas");
    await waitGone(driver, ".view-line-error", "the refusal's line to go");
  });

  await check("a provider that is not set up opens Models & accounts", async () => {
    await chooseProvider(driver, "cursor");
    await typeInto(driver, ".thread-composer textarea", "Tidy the build scripts");
    await click(driver, ".thread-composer .composer-send", "Send");
    await waitText(driver, ".view-line-error", "Install Cursor Agent, then sign in before using the Cursor provider.");
    await waitText(driver, ".settings-pane-title", "Models & accounts");
    await screenshots(driver, "cursor-send-models-pane");
    await closeSettings(driver);
    await click(driver, ".sidebar-projects .sidebar-row-main", "Chats");
    await waitGone(driver, ".view-line-error", "the refusal's line to go");
    await chooseProvider(driver, "openai");
  });

  await check("selecting another workspace shows that workspace, and the thread's own workspace names its header", async () => {
    await driver.run(`
      const shared = await import(args[0]);
      await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
      return true;`, shared, {
      thread: { id: THREAD_ID, name: TITLE, preview: "How does the cache layer decide what to evict?", cwd: atlas, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: "claude" },
      messages: [
        { id: "u-1", role: "user", text: "How does the cache layer decide what to evict?", turnId: "t", turnStatus: "completed", timelineOrder: 1 },
        { id: "a-1", role: "assistant", text: "It evicts the least recently used entry first.", turnId: "t", turnStatus: "completed", phase: "final", timelineOrder: 2 },
      ],
      activities: [],
    });
    appendFileSync(queue, JSON.stringify(billing) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "billing-api");
    await click(driver, ".project-row .sidebar-row-main", "atlas");
    await click(driver, ".thread-row .sidebar-row-main", TITLE);
    await waitText(driver, ".thread-title", TITLE);
    expectEqual(await textOf(driver, ".thread-header .thread-workspace"), ["atlas"], "the header's workspace");

    await click(driver, ".project-row .sidebar-row-main", "billing-api");
    await waitText(driver, ".project-row.selected .row-title", "billing-api");
    await waitText(driver, ".welcome h1", "Tavrin Zedi");
    expectEqual(await textOf(driver, ".thread-title"), [], "a thread left open");
    await screenshots(driver, "other-workspace-selected");

    await click(driver, ".sidebar-projects .sidebar-row-main", "Chats");
    await waitText(driver, ".welcome h1", "Tavrin Zedi");
    await click(driver, ".project-row .sidebar-row-main", "atlas");
    await waitText(driver, ".thread-title", TITLE);
    await waitText(driver, ".thread-body", "It evicts the least recently used entry first.");
    expectEqual(await textOf(driver, ".thread-header .thread-workspace"), ["atlas"], "the header's workspace");
    await screenshots(driver, "last-thread-shown-again");
  });

  await check("the effort slider offers the chosen model's levels, and a level it lacks falls to the nearest", async () => {
    await waitText(driver, ".thread-title", TITLE);
    // Fable 5 lists no levels of its own: all five are offered.
    const before = await waitFor(async () => {
      const state = await slider(driver);
      return state?.max === "4" ? state : undefined;
    }, 10000, "the slider");
    expectEqual(before.max, "4", "levels of Fable 5");
    // The End key moves the slider to its last level; Max asks first.
    await click(driver, ".thread-composer input.effort-slider");
    await press(driver, "\uE010");
    await waitText(driver, "[role=alertdialog]", "Are you sure?");
    await click(driver, "[role=alertdialog] button", "Yes, use Max");
    await waitGone(driver, "[role=alertdialog]", "the warning to close");
    expectEqual((await slider(driver)).text, "Maximum", "the chosen level");

    await click(driver, ".thread-composer button[aria-label='Model']");
    await click(driver, ".model-picker-option", "Sonnet 5");
    let seen = null;
    await waitFor(async () => ((seen = await slider(driver))?.max === "2" ? true : undefined), 20000, () => `three levels for Sonnet 5 (slider ${JSON.stringify(seen)})`);
    expectEqual(await slider(driver), { max: "2", value: "2", text: "High", name: "High" }, "the slider for Sonnet 5");
    const stored = await driver.run(`
      const { chatModels } = await import(args[0]);
      return chatModels().threads.getState().reasoning.get(args[1])?.reasoningEffort ?? null;`, shared, THREAD_ID);
    expectEqual(stored, "high", "the thread's stored level");
    await screenshots(driver, "effort-levels-of-the-model");
    // Home goes to the lowest level the model offers.
    await click(driver, ".thread-composer input.effort-slider");
    await press(driver, "\uE011");
    await waitFor(async () => ((await slider(driver)).text === "Light" ? true : undefined), 5000, "the lowest level");
  });
} catch (error) {
  fail("new user session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
  await removeHome(fake.tools);
}
finish();
