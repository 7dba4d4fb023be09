// End-to-end journey of scheduled tasks in the real window: Settings → Scheduled tasks creates an
// LM Studio task every 5 minutes in a new thread each time (the real codex app server against the
// LM Studio stand-in); a daily task with "09:00" twice cannot be saved; "Convert to a project
// workflow" puts a disabled workflow first; and with its next run stored in the past, a reloaded
// window starts a thread with the prompt within the 30-second check and lists the run as Started.
// Usage: node schedules_window_e2e.mjs <application> <codex> <lmstudio stand-in> <artifact folder> <interface build folder>
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { addProject, makeRepository } from "./project_dock.mjs";
import { lmStudioRequests, lmStudioUserTexts, startLmStudioStandIn, useLmStudio } from "./lmstudio_window.mjs";
import { choose, click, clickEnabled, find, openSettingsPane, saveSchemes, textOf, typeInto, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: schedules_window_e2e.mjs <application> <codex> <lmstudio stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real peer is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "schedules-window");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-schedules-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-schedules-tmp-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
makeRepository(home, project, { "README.md": "# Orchard\n" });
const { server, endpoints } = await startLmStudioStandIn(standIn, join(home, "stand-in"));
const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash", GIT_CONFIG_NOSYSTEM: "1",
});
const PROMPT = "Report the orchard's status in one line";

/** Sets an input's value as typing would, for fields WebKitGTK's driver cannot type into (time fields). */
const setValue = (driver, css, value) => driver.run(`
  const input = document.querySelector(args[0]);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, args[1]);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  return input.value;`, css, value);

const createDisabled = (driver) => driver.run(`return [...document.querySelectorAll(".workflow-modal .settings-button")].find((button) => button.textContent === "Create task")?.disabled ?? null;`);

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await useLmStudio(driver, endpoints.baseUrl);
  await addProject(driver, queue, project, "orchard");

  await check("a task every 5 minutes on LM Studio is created in the project", async () => {
    await openSettingsPane(driver, "Scheduled tasks");
    await waitText(driver, ".scheduled-pane", "No scheduled tasks exist");
    await click(driver, ".scheduled-pane .settings-button", "Add a task");
    await find(driver, ".workflow-modal[aria-label='Create a scheduled task']");
    await typeInto(driver, ".workflow-modal input[placeholder='Daily code review']", "Orchard check");
    const projectId = await driver.run(`return [...document.querySelectorAll(".workflow-modal select[aria-label='Run in'] option")].find((option) => option.textContent === "orchard")?.value;`);
    await choose(driver, "Run in", projectId);
    await typeInto(driver, ".workflow-modal input[inputmode='numeric']", "\uE009a\uE009\uE0035");
    expectEqual(await driver.run(`return document.querySelector(".workflow-modal select[aria-label='Provider']").value;`), "lmstudio", "the provider of the current settings");
    expectEqual(await driver.run(`return document.querySelector(".workflow-modal select[aria-label='Model']").value;`), "standin-model", "the model of the current settings");
    // The picker lists the LM Studio server's models; OpenAI offers its own, starting from Sol without a catalogue.
    const listed = await driver.run(`return [...document.querySelectorAll(".workflow-modal select[aria-label='Model'] option")].map((option) => option.value);`);
    expectTrue(listed.includes("standin-model"), `the LM Studio models offered: ${JSON.stringify(listed)}`);
    await choose(driver, "Provider", "openai");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".workflow-modal select[aria-label='Model']")?.value;`)) === "gpt-5.6-sol" ? true : undefined), 5000, "Sol for OpenAI");
    await choose(driver, "Provider", "lmstudio");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".workflow-modal select[aria-label='Model']")?.value;`)) === "standin-model" ? true : undefined), 5000, "the LM Studio model again");
    await typeInto(driver, ".workflow-modal textarea[placeholder='What should the model do?']", PROMPT);
    await saveSchemes(driver, shared, artifacts, "task-dialog");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Create task");
    await waitText(driver, ".scheduled-item .workflow-name", "Orchard check");
    await waitText(driver, ".scheduled-item", "Active · Every 5 minutes · orchard");
    await waitText(driver, ".scheduled-item .workflow-state", "Next run:");
  });

  await check("a daily task with 09:00 twice cannot be saved", async () => {
    await click(driver, ".scheduled-pane .settings-button", "Add a task");
    await typeInto(driver, ".workflow-modal input[placeholder='Daily code review']", "Twice");
    await typeInto(driver, ".workflow-modal textarea[placeholder='What should the model do?']", "x");
    await choose(driver, "Schedule", "daily");
    await click(driver, ".workflow-modal .settings-button", "Add a time");
    await setValue(driver, ".workflow-modal input[aria-label='Daily time 2']", "09:00");
    await waitText(driver, ".workflow-modal .settings-status", "Choose a different, valid time for each entry.");
    expectEqual(await createDisabled(driver), true, "Create task while 09:00 is repeated");
    await setValue(driver, ".workflow-modal input[aria-label='Daily time 2']", "18:30");
    await waitFor(async () => ((await createDisabled(driver)) === false ? true : undefined), 5000, "Create task enabled with distinct times");
    await click(driver, ".workflow-modal .settings-button", "Cancel");
  });

  await check("Convert to a project workflow puts a disabled workflow first", async () => {
    await click(driver, ".scheduled-item .settings-button[aria-label='Convert to a project workflow']");
    await click(driver, ".settings-nav-item", "Workflows");
    await waitText(driver, ".settings-pane-title", "Workflows");
    const first = await textOf(driver, ".workflow-item .workflow-name");
    expectEqual(first[0], "Orchard check", "the first workflow");
    await waitText(driver, ".workflow-item .settings-muted", "orchard · Every 5 min · 1 step");
    expectTrue(await driver.run(`return document.querySelector(".workflow-item .settings-switch")?.getAttribute("aria-label") === "Enable Orchard check";`), "the converted workflow is switched off");
    await click(driver, ".settings-close");
  });

  await check("a task whose next run is stored in the past starts a thread with its prompt within 30 seconds", async () => {
    await driver.run(`
      const shared = await import(args[0]);
      const tasks = shared.readStoredValue("zelk.scheduledTasks", []);
      shared.writeStoredValue("zelk.scheduledTasks", tasks.map((task) => ({ ...task, nextRunAt: Date.now() - 60000 })));
      await shared.flushStoredWrites();
      return true;`, shared);
    const before = lmStudioRequests(endpoints).length;
    await driver.run(`location.reload(); return true;`);
    expectEqual(await driver.run(waitReady), true, "the reloaded page");
    const started = Date.now();
    await waitFor(async () => (lmStudioRequests(endpoints).slice(before).some((request) => lmStudioUserTexts(request).some((text) => text.includes(PROMPT))) ? true : undefined), 45000, "the prompt at the stand-in")
      .catch(async (error) => {
        const state = await driver.run(`const shared = await import(args[0]); return [shared.readStoredValue("zelk.scheduledTasks", []), shared.readStoredValue("zelk.scheduleRuns", [])];`, shared);
        throw new Error(`${error.message}; stored: ${JSON.stringify(state).slice(0, 800)}`);
      });
    expectTrue(Date.now() - started < 40000, `the run began within the check (${Date.now() - started} ms)`);
    await openSettingsPane(driver, "Scheduled tasks");
    await waitText(driver, ".scheduled-pane .workflow-history", "Orchard check · Started", 30000);
    await saveSchemes(driver, shared, artifacts, "scheduled-tasks");
    const tasks = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.scheduledTasks", []);`, shared);
    expectTrue(tasks[0].nextRunAt > Date.now() + 4 * 60_000 && tasks[0].lastThreadId, `the next run and the thread: ${JSON.stringify(tasks[0]).slice(0, 300)}`);
  });

  await check("the converted workflow run by hand starts a Codex thread named after it, and its step reaches the stand-in", async () => {
    await openSettingsPane(driver, "Workflows");
    await click(driver, ".workflow-item .settings-button", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    const header = "[Workflow: Orchard check · Step 1/1: Run prompt]";
    await waitFor(async () => (lmStudioRequests(endpoints).some((request) => lmStudioUserTexts(request).some((text) => text.includes(header))) ? true : undefined), 60000, "the workflow's step at the stand-in");
    let run = null;
    await waitFor(async () => ((run = (await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", [])[0] ?? null;`, shared))) && run.status === "completed" ? true : undefined),
      120000, () => `the run completed (${JSON.stringify(run).slice(0, 400)})`);
    const thread = await driver.run(`const shared = await import(args[0]); return (await shared.invoke("codex_rpc", { method: "thread/read", params: { threadId: args[1], includeTurns: false } })).thread;`, shared, run.threadId);
    expectEqual(thread?.name, "Workflow: Orchard check", "the runtime's name of the workflow's thread");
    await click(driver, ".settings-close");
    await waitText(driver, ".thread-row .row-title", "Workflow: Orchard check");
  });
} catch (error) {
  fail("journey", error);
} finally {
  await driver?.close().catch(() => undefined);
  server.kill();
  await removeHome(home);
  await removeHome(appTemp);
}
finish();
