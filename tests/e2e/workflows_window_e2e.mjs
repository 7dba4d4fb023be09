// End-to-end journey of workflows (recipes) in the real window, taken as a new user takes it:
// Settings → Workflows builds "Release readiness" with an input asked when run, a command step
// run by the real codex app server in the login shell and a Claude step run by the real Claude
// Zedi against its Messages stand-in. The input's value reaches the command as data, never as
// shell text. A failing step is retried and fails the run; Stop ends a long command and leaves no
// process; a recipe is exported through the save dialog and imported back, and a broken recipe
// shows its sentence. Screenshots in both schemes go to the artefact folder.
// Usage: node workflows_window_e2e.mjs <application> <codex> <claude> <messages stand-in> <artifact folder> <interface build folder>
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { addProject, makeRepository } from "./project_dock.mjs";
import { claudeEnvironment, claudeSignedIn, messagesRequests, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { chooseSkillsFolder, openSkills } from "./skills_window.mjs";
import { choose, click, clickEnabled, find, KEY, openSettingsPane, press, pressWithControl, saveSchemes, textOf, typeInto, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, claude, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !claude || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: workflows_window_e2e.mjs <application> <codex> <claude> <messages stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
for (const peer of [codex, claude]) {
  if (!existsSync(peer)) {
    console.error(`the real peer is missing at ${peer} (run scripts/setup.sh)`);
    process.exit(1);
  }
}
const artifacts = join(artifactRoot, "workflows-window");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-workflows-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-workflows-tmp-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
makeRepository(home, project, { "README.md": "# Orchard\n" });
signInClaude(home);
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex,
  TMPDIR: appTemp, SHELL: "/bin/bash", GIT_CONFIG_NOSYSTEM: "1", ...claudeEnvironment(claude, endpoints),
});

/** The last user text of each Messages request Claude Zedi sent. */
const promptsSent = () => messagesRequests(endpoints).filter((entry) => Array.isArray(entry.body?.messages)).map((entry) => {
  const last = entry.body.messages.filter((message) => message.role === "user").at(-1);
  const content = Array.isArray(last?.content) ? last.content : [{ type: "text", text: String(last?.content ?? "") }];
  return content.filter((part) => part.type === "text").map((part) => part.text).join("\n");
});

/** Replaces a field's text as the keyboard would: select all, then type. */
async function replaceText(driver, element, text) {
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "\uE009a\uE009\uE003" + text });
}

/** The element of a labelled field (`label.settings-field` whose caption is `caption`) inside `scope`. */
async function field(driver, scope, caption) {
  await waitFor(async () => ((await driver.run(`
    document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
    const label = [...document.querySelectorAll(args[0] + " label.settings-field")].find((item) => item.querySelector("span")?.textContent === args[1]);
    const control = label?.querySelector("input, textarea, select");
    if (!control) return false;
    control.setAttribute("data-e2e-target", "1");
    return true;`, scope, caption)) ? true : undefined), 15000, `the field "${caption}"`);
  return Object.values(await driver.findElement("[data-e2e-target]"))[0];
}

/** The n-th (from 0) visible element matching `css`. */
async function nth(driver, css, index) {
  await driver.run(`
    document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
    const list = [...document.querySelectorAll(args[0])].filter((item) => item.getClientRects().length > 0);
    list[args[1]]?.setAttribute("data-e2e-target", "1");
    return true;`, css, index);
  return Object.values(await driver.findElement("[data-e2e-target]"))[0];
}

/**
 * Builds a workflow in the editor. `steps` are {type: "agent" | "command", text, retries}; the new
 * workflow's first (agent) step is used or removed as needed.
 */
async function createWorkflow(driver, name, steps, variables = [], options = {}) {
  await clickEnabled(driver, ".workflows-pane .settings-button", "New workflow");
  await replaceText(driver, await find(driver, ".workflow-editor input[placeholder='Release readiness']"), name);
  if (options.project) {
    const id = await driver.run(`return [...document.querySelectorAll(".workflow-editor select[aria-label='Default project'] option")].find((option) => option.textContent.startsWith(args[0]))?.value;`, options.project);
    await choose(driver, "Default project", id);
  }
  if (options.trigger) await choose(driver, "Trigger", options.trigger);
  for (const variable of variables) {
    await click(driver, ".workflow-editor .settings-button", "Variable");
    const rows = await driver.run(`return document.querySelectorAll(".workflow-variable").length;`);
    await replaceText(driver, await nth(driver, ".workflow-variable input[aria-label='Variable name']", rows - 1), variable.name);
    if (variable.ask) await click(driver, ".workflow-variable label", "Ask when run");
  }
  for (const skill of options.skills ?? []) await click(driver, ".workflow-editor [aria-label='Skills available to agent steps'] label", `@${skill}`);
  for (const step of steps) await click(driver, ".workflow-editor .settings-button", step.type === "agent" ? "Agent step" : "Command step");
  // The starting agent step goes.
  await click(driver, ".workflow-step .settings-button[aria-label='Delete Agent task']");
  for (const [index, step] of steps.entries()) {
    const box = await nth(driver, `.workflow-step textarea`, index);
    await replaceText(driver, box, step.text);
    if (step.retries !== undefined) await replaceText(driver, await nth(driver, ".workflow-step input[inputmode='numeric']", index * 2), String(step.retries));
  }
  await click(driver, ".workflow-editor .settings-button", "Save workflow");
  await waitFor(async () => {
    const refusal = await driver.run(`return document.querySelector(".workflow-editor .settings-status")?.textContent ?? null;`);
    if (refusal) throw new Error(`the editor refused the recipe: ${refusal}`);
    return (await textOf(driver, ".workflow-name")).includes(name) ? true : undefined;
  }, 20000, `the saved workflow ${name}`);
}

/** The workflow list item of `name`. */
const itemButton = (name, label) => `//li[contains(@class,'workflow-item')][.//div[@class='workflow-name' and text()='${name}']]//button[normalize-space()='${label}']`;
/** Clicks, as the pointer would, the enabled button an XPath finds. */
async function clickPath(driver, path, what) {
  await waitFor(async () => ((await driver.run(`return document.evaluate(args[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.disabled === false;`, path)) ? true : undefined), 30000, what);
  await driver.run(`document.evaluate(args[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.setAttribute("data-e2e-item", "1"); return true;`, path);
  const element = Object.values(await driver.findElement("[data-e2e-item]"))[0];
  await driver.run(`document.querySelector("[data-e2e-item]").removeAttribute("data-e2e-item"); return true;`);
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
}
const clickItem = (driver, name, label) => clickPath(driver, itemButton(name, label), `${label} of ${name}`);
const stateOf = (driver, name) => driver.run(`
  const item = [...document.querySelectorAll(".workflow-item")].find((entry) => entry.querySelector(".workflow-name")?.textContent === args[0]);
  return item?.querySelector(".workflow-state")?.textContent ?? null;`, name);
async function waitState(driver, name, state, ms = 120000) {
  let seen = null;
  await waitFor(async () => ((seen = await stateOf(driver, name)) === state ? true : undefined), ms, () => `"${state}" for ${name} (last "${seen}")`);
}

/** The audit events of a kind, newest first. */
const auditEvents = (driver, kind) => driver.run(`const shared = await import(args[0]); return shared.invoke("audit_recent", { limit: 50, kindPrefix: args[1] });`, shared, kind);

/** The rows the terminal view shows, trailing blanks removed. */
const terminalRows = (driver) => driver.run(`
  return [...document.querySelectorAll(".terminal-view .xterm-rows > div")].map((row) => row.textContent.replace(/\\s+$/, ""));`);

/** The sleep processes running in the project folder. */
function sleepsInProject() {
  return readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "sleep" && readlinkSync(`/proc/${pid}/cwd`) === project;
    } catch {
      return false;
    }
  });
}

async function launch() {
  const started = await Driver.start(environment);
  await started.open(app);
  await started.setTimeouts(60000);
  expectEqual(await started.run(waitReady), true, "start-up state");
  return started;
}

const startLines = () => (existsSync(join(project, "starts.txt")) ? readFileSync(join(project, "starts.txt"), "utf8").split("\n").filter(Boolean).length : 0);

let driver;
try {
  driver = await launch();
  await claudeSignedIn(driver);
  // The user works with Claude Zedi: the settings' provider is the one a new recipe keeps.
  await driver.run(`const shared = await import(args[0]); shared.saveAppSettings({ ...shared.getAppSettings(), provider: "claude", model: "" }); return true;`, shared);
  await addProject(driver, queue, project, "orchard");

  await check("a recipe with an input, a command step and a Claude step runs to the end; the input never runs as shell text", async () => {
    await openSettingsPane(driver, "Workflows");
    await createWorkflow(driver, "Release readiness", [
      { type: "command", text: "printf '%s\\n' \"${projectName}\" > wf.txt; echo ${note}" },
      { type: "agent", text: "Summarise wf.txt" },
    ], [{ name: "note", ask: true }]);
    await waitText(driver, ".workflow-item .settings-muted", "Any project · Manual · 2 steps");
    await clickItem(driver, "Release readiness", "Run");
    await find(driver, ".workflow-modal[aria-label='Run Release readiness']");
    await waitText(driver, ".workflow-modal [aria-label='Shell commands included'] pre", "printf '%s\\n' \"orchard\" > wf.txt; echo");
    await replaceText(driver, await field(driver, ".workflow-modal", "note"), "x; touch pwned");
    await waitText(driver, ".workflow-modal [aria-label='Shell commands included'] pre", "echo x; touch pwned");
    await saveSchemes(driver, shared, artifacts, "run-dialog");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitState(driver, "Release readiness", "Completed", 180000);
    expectEqual(readFileSync(join(project, "wf.txt"), "utf8"), "orchard\n", "wf.txt");
    expectTrue(!existsSync(join(project, "pwned")), "no file named pwned");
    const prompts = promptsSent();
    expectTrue(prompts.some((text) => text.includes("[Workflow: Release readiness · Step 2/2: Agent task]") && text.includes("Summarise wf.txt")), `the stand-in's prompts: ${JSON.stringify(prompts).slice(0, 600)}`);
    await clickItem(driver, "Release readiness", "Details");
    await find(driver, ".workflow-modal[aria-label='Run details · Release readiness']");
    await waitText(driver, ".workflow-modal .workflow-output", "x; touch pwned");
    await waitText(driver, ".workflow-modal .workflow-run-steps", "command · completed · 1 attempt");
    await saveSchemes(driver, shared, artifacts, "run-details");
    await click(driver, ".workflow-modal button[aria-label='Close run details']");
    await click(driver, ".settings-close");
    await waitText(driver, ".thread-row .row-title", "Workflow: Release readiness");
  });

  await check("a recipe's offered skill reaches Claude with its instructions; switched off in the library, the run stops before its first step", async () => {
    const skills = join(home, "skills");
    mkdirSync(skills, { recursive: true });
    writeFileSync(join(skills, "checklist.md"), "# Checklist\n\nEnd every answer with ORCHARD-CHECKLIST.\n");
    await openSkills(driver);
    await chooseSkillsFolder(driver, queue, skills);
    await waitText(driver, ".skill-list[aria-label='Your skills']", "@checklist", 30000);
    await openSettingsPane(driver, "Workflows");
    await createWorkflow(driver, "Skilled", [{ type: "agent", text: "Follow the checklist" }], [], { skills: ["checklist"] });
    await clickItem(driver, "Skilled", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitState(driver, "Skilled", "Completed", 180000);
    const prompts = promptsSent();
    expectTrue(prompts.some((text) => text.includes("Follow the checklist") && text.includes("ORCHARD-CHECKLIST")), `the skill's text went with the step: ${JSON.stringify(prompts.at(-1)).slice(0, 600)}`);
    await openSkills(driver);
    await click(driver, "button[aria-label='Disable checklist']");
    await find(driver, "button[aria-label='Enable checklist']");
    const before = promptsSent().length;
    await openSettingsPane(driver, "Workflows");
    await clickItem(driver, "Skilled", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitState(driver, "Skilled", "The skill @checklist is not in the Skills library or is switched off. Enable it, or remove it from this recipe, before running it.", 60000);
    expectEqual(promptsSent().length, before, "requests at the stand-in after the refused run");
    const runs = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", []);`, shared);
    expectEqual([runs[0].status, runs[0].threadId, runs[0].steps.map((step) => step.status)], ["failed", null, ["pending"]], "the refused run");
  });

  await check("a failing step with one retry is attempted twice and fails the run", async () => {
    await openSettingsPane(driver, "Workflows");
    await createWorkflow(driver, "Always false", [{ type: "command", text: "false", retries: 1 }]);
    await clickItem(driver, "Always false", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitState(driver, "Always false", "Command exited with code 1.", 60000);
    await clickItem(driver, "Always false", "Details");
    await waitText(driver, ".workflow-modal .workflow-run-steps", "command · failed · 2 attempts");
    await waitText(driver, ".workflow-modal .workflow-step-error", "Command exited with code 1.");
    await click(driver, ".workflow-modal button[aria-label='Close run details']");
    const failed = await auditEvents(driver, "workflow.failed");
    expectTrue(JSON.stringify(failed).includes("Command exited with code 1."), `the audit log: ${JSON.stringify(failed).slice(0, 300)}`);
    // A recipe of commands only runs in a conversation of its own.
    const runs = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", []);`, shared);
    expectTrue(typeof runs[0].threadId === "string" && runs[0].workflowName === "Always false", `the run's conversation: ${JSON.stringify(runs[0]).slice(0, 300)}`);
    await waitText(driver, ".thread-row .row-title", "Workflow: Always false");
  });

  await check("Stop during a long command ends the run Stopped and leaves no process", async () => {
    await createWorkflow(driver, "Sleeper", [{ type: "command", text: "sleep 60" }]);
    await clickItem(driver, "Sleeper", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitState(driver, "Sleeper", "Step 1 of 1", 30000);
    await waitFor(async () => (sleepsInProject().length > 0 ? true : undefined), 30000, "the sleep in the project");
    await saveSchemes(driver, shared, artifacts, "running");
    await clickItem(driver, "Sleeper", "Stop");
    await waitState(driver, "Sleeper", "Stopped", 30000);
    await waitFor(async () => (sleepsInProject().length === 0 ? true : undefined), 15000, "no sleep left in the project");
  });

  await check("a recipe exports to the chosen file and imports back for review; a broken one shows its sentence", async () => {
    const exported = join(home, "release.tavrin-workflow.json");
    appendFileSync(queue, JSON.stringify(exported) + "\n");
    await clickItem(driver, "Release readiness", "Export");
    await waitText(driver, ".workflows-pane .settings-status", "Recipe exported.");
    const text = readFileSync(exported, "utf8");
    expectTrue(text.startsWith('{\n  "format": "tavrin-workflow",\n  "version": 1,') && text.endsWith("}\n"), `the recipe file: ${text.slice(0, 120)}`);
    const recipe = JSON.parse(text);
    expectEqual(recipe.steps.map((step) => step.type), ["command", "agent"], "the exported steps");
    const input = await find(driver, ".workflows-pane input[type='file']").catch(() => null)
      ?? Object.values(await driver.findElement(".workflows-pane input[type='file']"))[0];
    await driver.request("POST", driver.sessionPath(`/element/${input}/value`), { text: exported });
    await waitText(driver, ".workflows-pane .settings-status", "Recipe imported for review. Check its steps and inputs, then save.");
    const name = await driver.run(`return document.querySelector(".workflow-editor input[placeholder='Release readiness']")?.value;`);
    expectEqual(name, "Release readiness", "the imported recipe's name in the editor");
    await click(driver, ".workflow-editor .settings-button", "Cancel");
    const broken = join(home, "broken.json");
    writeFileSync(broken, JSON.stringify({ ...recipe, steps: [{ ...recipe.steps[0], retryCount: 6 }] }));
    await driver.request("POST", driver.sessionPath(`/element/${input}/value`), { text: broken });
    await waitText(driver, ".workflows-pane .settings-status", "Invalid recipe: retry settings are out of range.");
    await saveSchemes(driver, shared, artifacts, "workflows-pane");
  });

  await check("a quick action runs in the Terminal from the Tools tab; the Tools tab runs and stops a workflow", async () => {
    await typeInto(driver, ".workflows-pane input[aria-label='Action name']", "List files");
    await typeInto(driver, ".workflows-pane input[aria-label='Command']", "ls");
    await clickEnabled(driver, ".workflows-pane .settings-button", "Add");
    await waitText(driver, ".workflows-pane code", "ls");
    await click(driver, ".settings-close");
    await click(driver, ".thread-row .sidebar-row-main", "Workflow: Release readiness");
    if (!(await driver.run(`return document.querySelector(".thread-tools[data-open]") !== null;`))) await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await click(driver, ".thread-tools-tab", "Tools");
    await waitText(driver, ".tools-section[aria-label='Agent workflows']", "Release readiness");
    await click(driver, ".tools-section[aria-label='Project actions'] button[aria-label='Run List files in orchard']");
    let rows = [];
    await waitFor(async () => ((rows = await terminalRows(driver)).includes("[exit 0]") ? true : undefined), 30000, () => `[exit 0] in the terminal (${JSON.stringify(rows.filter(Boolean))})`);
    expectTrue(rows.includes("$ ls") && rows.includes("wf.txt"), `the action's output: ${JSON.stringify(rows.filter(Boolean))}`);
    const completed = await auditEvents(driver, "action.completed");
    expectTrue(JSON.stringify(completed).includes('"command":"ls"'), `the audit log: ${JSON.stringify(completed).slice(0, 300)}`);
    await click(driver, ".thread-tools-tab", "Tools");
    const row = "//section[@aria-label='Agent workflows']//li[.//span[text()='Sleeper']]";
    await clickPath(driver, `${row}//button[text()='Run']`, "Run of Sleeper in the Tools tab");
    await waitFor(async () => ((await driver.run(`return document.evaluate(args[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.textContent ?? "";`, row)).includes("step 1 of 1") ? true : undefined), 30000, "Sleeper running in the Tools tab");
    await saveSchemes(driver, shared, artifacts, "tools-tab");
    await clickPath(driver, `${row}//button[text()='Stop workflow']`, "Stop workflow of Sleeper");
    await waitFor(async () => ((await driver.run(`return document.evaluate(args[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.textContent ?? "";`, row)).includes("Stopped") ? true : undefined), 30000, "Sleeper stopped in the Tools tab");
    await waitFor(async () => (sleepsInProject().length === 0 ? true : undefined), 15000, "no sleep left in the project");
  });

  await check("\"!rel\" in the composer puts the recipe on a chip whose send runs it through its run dialog", async () => {
    await click(driver, ".thread-row .sidebar-row-main", "Workflow: Release readiness");
    const box = await find(driver, "textarea.composer-input");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "!rel" });
    await waitText(driver, ".composer-menu .composer-menu-item", "Release readiness");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "\uE007" });
    await waitText(driver, ".composer-recipe-chip", "Release readiness");
    await waitText(driver, ".composer-send", "Run workflow Release readiness");
    expectEqual(await driver.run(`return document.querySelector("textarea.composer-input").value;`), "", "the typed trigger is removed");
    await saveSchemes(driver, shared, artifacts, "recipe-chip");
    const runs = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", []).length;`, shared);
    await clickEnabled(driver, ".composer-send", "Run workflow Release readiness");
    await find(driver, ".workflow-modal[aria-label='Run Release readiness']");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitFor(async () => ((await driver.run(`const shared = await import(args[0]); const list = shared.readStoredValue("zelk.workflowRuns", []); return list.length > args[1] && list[0].status === "completed";`, shared, runs)) ? true : undefined), 120000, "the recipe run from the chip completed");
  });

  await check("Ctrl+K offers \"Run workflow: Always false\", and Enter runs it in the open project", async () => {
    const runs = await driver.run(`const shared = await import(args[0]); return shared.readStoredValue("zelk.workflowRuns", []).length;`, shared);
    await click(driver, ".sidebar-brand .brand-name");
    await pressWithControl(driver, "k");
    await find(driver, ".palette");
    await typeInto(driver, ".palette-field", "always false");
    await waitText(driver, ".palette", "Run workflow: Always false");
    await press(driver, KEY.enter);
    await waitFor(async () => ((await driver.run(`const shared = await import(args[0]); const list = shared.readStoredValue("zelk.workflowRuns", []); return list.length > args[1] && list[0].status === "failed";`, shared, runs)) ? true : undefined),
      60000, "the run started from the palette failed as its command does");
  });

  await check("after a crash during an agent step the run reads back interrupted and Run is refused; a start workflow runs once after the restart", async () => {
    await openSettingsPane(driver, "Workflows");
    await createWorkflow(driver, "At start", [{ type: "command", text: "echo started >> starts.txt" }], [], { project: "orchard", trigger: "app-start" });
    await createWorkflow(driver, "Held", [{ type: "agent", text: "DELAY_MS:120000 Wait here" }]);
    await clickItem(driver, "Held", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitFor(async () => (promptsSent().some((text) => text.includes("Wait here")) ? true : undefined), 60000, "the held prompt at the stand-in");
    const before = startLines();
    process.kill(driver.appPid, "SIGKILL");
    driver.appPid = null;
    await driver.close().catch(() => undefined);
    driver = await launch();
    await waitFor(async () => (startLines() === before + 1 ? true : undefined), 60000, () => `one more start line (before ${before}, now ${startLines()})`);
    await openSettingsPane(driver, "Workflows");
    await waitState(driver, "Held", "Stopped", 30000);
    await clickItem(driver, "Held", "Details");
    await waitText(driver, ".workflow-modal .settings-status", "Tavrin Zedi closed before this workflow finished.");
    await waitText(driver, ".workflow-modal .workflow-run-steps", "Interrupted when Tavrin Zedi closed.");
    await click(driver, ".workflow-modal button[aria-label='Close run details']");
    expectEqual(await driver.run(`return document.evaluate(args[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.getAttribute("aria-label");`,
      `//li[contains(@class,'workflow-item')][.//div[@class='workflow-name' and text()='Held']]//button[@role='switch']`), "Enable Held", "the paused recipe's switch");
    await clickItem(driver, "Held", "Run");
    await clickEnabled(driver, ".workflow-modal .settings-button", "Run now");
    await waitText(driver, ".workflows-pane .settings-status", "The previous workflow delivery is still unconfirmed. Inspect or stop its conversation before starting another run.");
    expectEqual(startLines(), before + 1, "the start workflow ran once after the restart");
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
