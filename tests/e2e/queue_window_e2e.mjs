// End-to-end journey of queued and timed prompts in the real window, run by the real codex app
// server against the loopback LM Studio stand-in, taken as a new user takes it: messages sent
// during a slow answer wait under "Next turns"; the second is steered into the running turn, the
// first starts once the answer ends and its command waits for "Allow once" inline; Stop with one
// queued leaves it waiting, it is edited in place, then started with "Start this queued turn
// now"; a prompt scheduled in the open thread for the next whole minute is sent when due, also
// while the window is minimised; a prompt scheduled from a project draft starts its own thread
// with the model and permission it was scheduled with, counted on the project row while it
// waits, and another one started at once with "Start now"; a prompt due while the application
// is closed is shown as missed after the restart, never reaches the model, and starts once
// rescheduled.
// Screenshots of the queued list, the schedule popover and the missed item, in a dark and a
// light scheme, go to the artefact folder.
// Usage: node queue_window_e2e.mjs <application> <codex> <stand-in script> <artifact folder> <interface build folder>
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor, waitUntil } from "./harness.mjs";
import { click, find, textOf, typeInto, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: queue_window_e2e.mjs <application> <codex> <stand-in script> <artifact folder> <interface build folder>");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "queue-window");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-queue-window-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-queue-window-tmp-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const dialogs = join(home, "dialogs.jsonl");
writeFileSync(dialogs, "");
const shared = sharedModule(interfaceBuild);
const THEMES = ["tavrin", "light-tavrin"];

const server = spawn(process.execPath, [standIn, join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

/** The user texts codex sent the stand-in, over all model requests. */
const userTextsSent = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).flatMap((line) => {
  // The stand-in may be writing the last line as it is read.
  try {
    return [JSON.parse(line)];
  } catch {
    return [];
  }
}).filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses"))
  .map((entry) => JSON.stringify(entry.body?.input?.filter((item) => item.type === "message" && item.role === "user").at(-1) ?? {}));
/** Lets the stand-in's answer held under `name` (HOLD_REPLY:<name>) go on to its end. */
const release = (name) => writeFileSync(join(home, "stand-in", `release-${name}`), "");
const reachedModel = (text) => userTextsSent().some((said) => said.includes(text));
/** The user messages of the open thread's timeline that hold `text`. */
const userMessages = async (driver, text) => (await textOf(driver, ".tl-message.tl-user")).filter((shown) => shown.includes(text));

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: dialogs, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex,
  TMPDIR: appTemp, SHELL: "/bin/bash",
});

async function launch() {
  const driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

const setTheme = (driver, theme) => driver.run(`
  const shared = await import(args[0]);
  shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
  return true;`, shared, theme);

async function screenshots(driver, state) {
  for (const theme of THEMES) {
    await setTheme(driver, theme);
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await setTheme(driver, THEMES[0]);
}

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
const pageText = (driver) => driver.run(`return document.body.innerText;`);
async function waitPageText(driver, text, ms = 30000) {
  let seen = "";
  return waitFor(async () => ((seen = await pageText(driver)).includes(text) ? true : undefined), ms,
    () => `"${text}" in the window (it showed ${JSON.stringify(seen.slice(-600))})`);
}
async function waitStatus(driver, text, ms = 30000) {
  let seen = null;
  return waitFor(async () => ((seen = await status(driver)) === text ? true : undefined), ms, () => `status "${text}" (last seen "${seen}")`);
}
const choose = (driver, label, value) => driver.run(`
  const select = document.querySelector("select[aria-label='" + args[0] + "']");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[1]);
  select.dispatchEvent(new Event("change", { bubbles: true }));
  return select.value;`, label, value);
/** Fills a date or time field as the user's choice would (WebKitGTK's pickers are not drivable). */
const fill = (driver, css, value) => driver.run(`
  const input = document.querySelector(args[0]);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, args[1]);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  return input.value;`, css, value);

const pad = (value) => String(value).padStart(2, "0");
/** The next whole minute at least `lead` ms away, and its picker fields in local time. */
function nextMinute(lead) {
  const at = Math.ceil((Date.now() + lead) / 60000) * 60000;
  const local = new Date(at);
  return { at, date: `${local.getFullYear()}-${pad(local.getMonth() + 1)}-${pad(local.getDate())}`, time: `${pad(local.getHours())}:${pad(local.getMinutes())}` };
}

/** Types a prompt and schedules it through the composer's popover for `when`. */
async function schedule(driver, text, when, shots = null) {
  await typeInto(driver, "textarea[aria-label=Message]", text);
  await click(driver, ".composer-button", "Schedule prompt");
  await find(driver, ".schedule-picker");
  await fill(driver, ".schedule-picker input[type=date]", when.date);
  await fill(driver, ".schedule-picker input[type=time]", when.time);
  if (shots) await screenshots(driver, shots);
  await click(driver, ".schedule-picker .composer-send", "Schedule");
  await waitFor(async () => ((await status(driver))?.startsWith("Scheduled for ") ? true : undefined), 10000, "the Scheduled for status");
}

const windowId = () => execFileSync("xdotool", ["search", "--onlyvisible", "--name", "Tavrin Zedi"], { env: process.env }).toString().trim().split("\n")[0];

let driver;
try {
  driver = await launch();

  await check("LM Studio at the local server is the default", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    await waitText(driver, ".settings-pane-title", "Models & accounts");
    if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
    await typeInto(driver, "input[aria-label='LM Studio server address']", "\uE009a\uE009\uE003" + endpoints.baseUrl);
    await click(driver, "#lmstudio-server .settings-button", "Refresh models");
    await waitText(driver, "#lmstudio-server .settings-muted", "1 model available", 30000);
    await click(driver, ".settings-choice", "LM Studio");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
  });

  await check("messages sent during a slow answer wait under Next turns; one is steered in, the next asks its approval inline", async () => {
    appendFileSync(dialogs, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "orchard");
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    await typeInto(driver, "textarea[aria-label=Message]", "Plan the orchard HOLD_REPLY:plan\uE007");
    await waitStatus(driver, "Working", 90000);
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await typeInto(driver, "textarea[aria-label=Message]", "Then record it ESCALATE:queued.txt");
    await click(driver, ".composer-send", "Queue");
    await waitText(driver, ".queued-turns h3", "Next turns");
    await waitText(driver, ".queued-turns-count", "1 queued");
    await waitText(driver, ".queued-turn-state", "Runs after the active turn");
    expectEqual(await status(driver), "Message queued for the next turn", "the status line");
    await typeInto(driver, "textarea[aria-label=Message]", "Steered note about pears");
    await click(driver, ".composer-send", "Queue");
    await waitText(driver, ".queued-turns-count", "2 queued");
    expectTrue(!reachedModel("ESCALATE:queued.txt") && !reachedModel("Steered note about pears"), "a queued prompt reached the model during the turn");
    await screenshots(driver, "queued-list");
    // The second one goes into the running turn; the first keeps waiting for the next turn.
    await click(driver, ".queued-turn:nth-child(2) button[aria-label='Send this into the active turn now']");
    await waitText(driver, ".queued-turns-count", "1 queued", 30000);
    // The answer held so far ends; the steer goes to the model with the turn's next request.
    release("plan");
    await waitFor(async () => (reachedModel("Steered note about pears") ? true : undefined), 60000, "the steered note at the model");
    expectTrue(!reachedModel("ESCALATE:queued.txt"), "the queued prompt reached the model with the steer");
    // After the turn the queued prompt starts, leaves the list, and its approval shows inline.
    await waitText(driver, ".approval-inline h3", "Allow this action?", 90000);
    expectEqual(await driver.run(`return document.querySelector(".queued-turns") === null;`), true, "the list gone once its prompt started");
    await waitText(driver, ".tl-message", "Then record it ESCALATE:queued.txt");
    await waitText(driver, ".approval-inline .approval-command", "printf escalated > queued.txt");
    expectTrue(!existsSync(join(project, "queued.txt")), "the file before the answer");
    await click(driver, ".approval-inline button", "Allow once");
    await waitStatus(driver, "Ready", 60000);
    expectEqual(readFileSync(join(project, "queued.txt"), "utf8"), "escalated", "the file the allowed command wrote");
  });

  await check("Stop with one queued leaves it waiting, edited, until it is started by hand", async () => {
    await typeInto(driver, "textarea[aria-label=Message]", "Describe the soil HOLD_REPLY:soil\uE007");
    await waitStatus(driver, "Working", 90000);
    await typeInto(driver, "textarea[aria-label=Message]", "Waiting follow-up");
    await click(driver, ".composer-send", "Queue");
    await waitText(driver, ".queued-turns-count", "1 queued");
    await click(driver, ".composer-button", "Stop");
    await waitText(driver, ".queued-turn-state", "Waiting — start it now or remove it", 30000);
    expectTrue(!reachedModel("Waiting follow-up"), "the queued prompt started by itself after Stop");
    // Edited in place before it starts: the saved text is what the model reads.
    await click(driver, "button[aria-label='Edit queued message']");
    await find(driver, "textarea[aria-label='Edit queued message 1']");
    await waitText(driver, ".queued-turn-state", "Paused while editing");
    await typeInto(driver, "textarea[aria-label='Edit queued message 1']", "\uE009a\uE009\uE003Waiting follow-up about the loam");
    await click(driver, ".queued-turn-actions .composer-send", "Save");
    await waitText(driver, ".queued-turn-text", "Waiting follow-up about the loam");
    await click(driver, "button[aria-label='Start this queued turn now']");
    await waitFor(async () => (reachedModel("Waiting follow-up about the loam") ? true : undefined), 60000, "the edited prompt at the model");
    await waitStatus(driver, "Ready", 60000);
    // Had the prompt started by itself after Stop, its first text would have reached the model before the edit.
    expectTrue(!userTextsSent().some((said) => said.includes("Waiting follow-up") && !said.includes("about the loam")), "the queued prompt started by itself after Stop");
    expectEqual((await userMessages(driver, "Waiting follow-up")).length, 1, "the follow-up's turns");
  });

  await check("a prompt scheduled in the open thread is sent when due", async () => {
    const when = nextMinute(20000);
    await schedule(driver, "Timed visible prompt", when, "schedule-popover");
    await waitText(driver, ".queued-turn-state", "Scheduled for");
    expectTrue(!reachedModel("Timed visible prompt"), "sent before its time");
    await waitFor(async () => (reachedModel("Timed visible prompt") ? true : undefined), when.at - Date.now() + 30000, "the timed prompt at the model");
    expectTrue(!(await pageText(driver)).includes("Missed"), "the timed prompt shown as missed");
    await waitStatus(driver, "Ready", 60000);
  });

  await check("a prompt scheduled while the window is minimised is sent when due", async () => {
    const when = nextMinute(20000);
    await schedule(driver, "Timed hidden prompt", when);
    const id = windowId();
    // Unmapped as a desktop hides a minimised window (this display has no window manager to iconify it).
    execFileSync("xdotool", ["windowunmap", id]);
    await waitFor(async () => ((await driver.run(`return document.visibilityState;`)) === "hidden" ? true : undefined), 10000, "the page hidden");
    await waitFor(async () => (reachedModel("Timed hidden prompt") ? true : undefined), when.at - Date.now() + 30000, "the hidden timed prompt at the model");
    execFileSync("xdotool", ["windowmap", id]);
    expectTrue(!(await pageText(driver)).includes("Missed"), "the hidden timed prompt shown as missed");
  });

  await check("a prompt scheduled from a project draft starts its own thread when due, with the settings it was scheduled with", async () => {
    await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, "select[aria-label='Thread provider']");
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    await click(driver, ".thread-composer button[aria-label='Model']");
    await typeInto(driver, ".model-picker-search", "standin\uE007");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".model-picker-popover") === null;`)) ? true : undefined), 10000, "the model chosen");
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    const when = nextMinute(20000);
    await schedule(driver, "Survey the orchard ESCALATE:survey.txt", when);
    await waitText(driver, ".queued-turns[aria-label='Scheduled new threads'] .queued-turn-state", "Scheduled for");
    await find(driver, ".project-row .count-badge[title='1 scheduled']");
    // The composer goes back to the provider default meanwhile: the prompt keeps what it was scheduled with.
    await choose(driver, "Permission", "full");
    expectTrue(!reachedModel("Survey the orchard"), "sent before its time");
    await waitFor(async () => (reachedModel("Survey the orchard") ? true : undefined), when.at - Date.now() + 30000, "the scheduled new thread's prompt at the model");
    // Under "Ask" the command that leaves the sandbox waits for the user.
    await waitFor(async () => ((await driver.run(`return document.querySelector(".approval-inline, .approval-modal") !== null;`)) ? true : undefined), 60000, "the approval of the scheduled thread");
    expectTrue(!existsSync(join(project, "survey.txt")), "the file before the answer");
    // Inline when the new thread is on screen, else in the dialog, whose buttons unlock after a moment.
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".approval-inline button, .approval-modal button")].some((button) => button.textContent.includes("Allow once") && !button.disabled);`)) ? true : undefined), 10000, "Allow once unlocked");
    await click(driver, ".approval-inline button, .approval-modal button", "Allow once");
    await waitFor(async () => (existsSync(join(project, "survey.txt")) ? true : undefined), 60000, "the file the allowed command wrote");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".approval-modal") === null;`)) ? true : undefined), 10000, "the dialog gone");
    await waitText(driver, ".thread-row .row-title", "Survey the orchard", 30000);
    const bodies = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).flatMap((line) => {
      try {
        return [JSON.parse(line)];
      } catch {
        return [];
      }
    }).filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses") && JSON.stringify(entry.body?.input ?? []).includes("Survey the orchard"));
    expectTrue(bodies.length > 0 && bodies.every((entry) => entry.body?.model === "standin-model"), "the scheduled thread's requests name the chosen model");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".project-row .count-badge[title$='scheduled']") === null;`)) ? true : undefined), 10000, "the project row's count gone");
  });

  await check("\"Start now\" starts a project's scheduled first prompt at once, in its own thread", async () => {
    if (await driver.run(`return document.querySelector(".thread-actions") !== null;`)) await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, "select[aria-label='Thread provider']");
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    await schedule(driver, "Count the pear crates", nextMinute(3_600_000));
    await find(driver, ".project-row .count-badge[title='1 scheduled']");
    await click(driver, ".queued-turns[aria-label='Scheduled new threads'] .queued-turn-actions .composer-button", "Start now");
    await waitFor(async () => (reachedModel("Count the pear crates") ? true : undefined), 60000, "the started prompt at the model");
    await waitText(driver, ".thread-row .row-title", "Count the pear crates", 30000);
    await waitFor(async () => ((await driver.run(`return document.querySelector(".queued-turns[aria-label='Scheduled new threads']") === null && document.querySelector(".project-row .count-badge[title$='scheduled']") === null;`)) ? true : undefined), 10000, "the list and the project row's count gone");
    expectEqual(await driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`), null, "the error line");
  });

  await check("a prompt due while the application is closed is missed, never sent, and can be rescheduled", async () => {
    await click(driver, ".thread-row .sidebar-row-main", "Plan the orchard");
    await waitText(driver, ".thread-title", "Plan the orchard", 30000);
    const when = nextMinute(20000);
    await schedule(driver, "Timed while closed", when);
    await driver.close();
    driver = null;
    // The application starts again once the prompt's time has passed.
    await waitUntil(when.at, "the prompt's time to pass");
    driver = await launch();
    // As after every restart in these journeys: the LM Studio list is read again (this waits for the runtime check).
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    await waitText(driver, ".settings-pane-title", "Models & accounts");
    if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
    await click(driver, "#lmstudio-server .settings-button", "Refresh models");
    await waitText(driver, "#lmstudio-server .settings-muted", "1 model available", 30000);
    await click(driver, ".settings-close");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
    await click(driver, ".project-row .sidebar-row-main", "orchard");
    await click(driver, ".thread-row .sidebar-row-main", "Plan the orchard");
    await waitPageText(driver, "not sent automatically.", 30000);
    const missed = (await textOf(driver, ".queued-turn-state")).join(" ");
    expectTrue(/^Missed .+ — not sent automatically\. Queue it now, reschedule, or remove it\./.test(missed), `the missed sentence (${missed})`);
    await screenshots(driver, "missed-item");
    expectTrue(!reachedModel("Timed while closed"), "the missed prompt reached the model");
    await click(driver, ".queued-turn-actions .composer-button", "Reschedule");
    const again = nextMinute(20000);
    await fill(driver, ".schedule-picker input[type=date]", again.date);
    await fill(driver, ".schedule-picker input[type=time]", again.time);
    await click(driver, ".schedule-picker .composer-send", "Reschedule");
    await waitFor(async () => ((await status(driver))?.startsWith("Rescheduled for ") ? true : undefined), 10000, "the Rescheduled for status");
    let shown = null;
    await waitFor(async () => {
      if (reachedModel("Timed while closed")) return true;
      shown = [await textOf(driver, ".queued-turns"), await driver.run(`return [document.querySelector(".view-status")?.textContent ?? null, document.querySelector(".view-line-error")?.textContent ?? null];`),
        await driver.run(`const shared = await import(args[0]); const m = shared.chatModels(); const st = m.threads.getState(); let rt = null; try { rt = await shared.invoke("codex_runtime_status", {}); } catch (e) { rt = String(e); }
          return { open: st.openThreadId, known: [...st.known.values()].map((r) => [r.id, r.modelProvider]), rt };`, shared)];
      return undefined;
    }, again.at - Date.now() + 30000, () => `the rescheduled prompt at the model (the list and the line showed ${JSON.stringify(shown)})`);
    // Sent once, when rescheduled: a send of the missed prompt after the restart would be a turn of its own.
    await waitStatus(driver, "Ready", 60000);
    expectEqual((await userMessages(driver, "Timed while closed")).length, 1, "the turns of the missed prompt");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
}

await removeHome(home);
await removeHome(appTemp);
finish();
