// End-to-end journey of instructions and learned preferences with the real Claude Zedi in the real
// window, offline behind the loopback Messages API stand-in, as a new user takes it: Settings →
// Prompts (every-provider text kept as a profile, the global CLAUDE.md edited in place with its
// mode and ACL kept, an outside change caught, reloaded and used for Claude, project CLAUDE.md on),
// a chat in a project whose request carries every layer, then Settings → Memory (learning on, a
// learned instruction saved, cleared and restored, recent conversations analysed), all kept after
// a restart.
// Usage: node instructions_window_real_e2e.mjs <application> <claude> <stand-in script> [artifacts] [interface build]
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { claudeEnvironment, claudeSignedIn, messagesRequests, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { addProject } from "./project_dock.mjs";
import { choose, click, clickEnabled, find, launchWindow, openSettingsPane, quitWindow, saveSchemes, textOf, typeInto, waitStatus, waitText } from "./window.mjs";
import { chooseSkillsFolder, openSkills } from "./skills_window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, claude, standIn, artifacts, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !standIn) {
  console.error("usage: instructions_window_real_e2e.mjs <application> <claude> <stand-in script> [artifacts] [interface build]");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-instructions-"));
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shots = artifacts ? join(artifacts, "instructions") : null;
if (shots) mkdirSync(shots, { recursive: true });
const shared = interfaceBuild ? sharedModule(interfaceBuild) : null;
signInClaude(home);
const globalFile = join(home, ".claude", "CLAUDE.md");
writeFileSync(globalFile, "GLOBAL-RULE: keep functions small.");
chmodSync(globalFile, 0o640);
execFileSync("setfacl", ["-m", "u:nobody:r", globalFile]);
const aclBefore = execFileSync("getfacl", ["-c", globalFile], { encoding: "utf8" });
const project = join(home, "Shop");
mkdirSync(project);
writeFileSync(join(project, "CLAUDE.md"), "PROJECT-RULE: run make check before finishing.");
// A skills folder with one skill; the instructions will mention another it does not hold.
const skills = join(home, "skills");
mkdirSync(skills);
writeFileSync(join(skills, "release.md"), "# Release\n\nTag the version and push it.\n");
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", ...claudeEnvironment(claude, endpoints) });

const systemOf = (entry) => {
  const system = entry.body?.system;
  return typeof system === "string" ? system : Array.isArray(system) ? system.map((block) => block.text ?? "").join("\n") : "";
};
/** The system text of the newest chat request (helper runs ask with a StructuredOutput tool). */
const chatSystems = () => messagesRequests(endpoints).filter((entry) => !(entry.body?.tools ?? []).some((tool) => tool?.name === "StructuredOutput")).map(systemOf);
const fieldValue = (driver, label) => driver.run(`return document.querySelector("textarea[aria-label='" + args[0] + "']")?.value ?? null;`, label);

async function schemes(driver, state) {
  if (shots && shared) await saveSchemes(driver, shared, shots, state);
}

async function answerQuestion(driver, button) {
  await click(driver, "[role=alertdialog] button", button);
}

async function sendInProject(driver, text) {
  const before = chatSystems().length;
  await typeInto(driver, "textarea[aria-label=Message]", `${text}\uE007`);
  await waitFor(() => (chatSystems().length > before ? true : undefined), 120000, "the chat request");
  await waitStatus(driver, "Ready", 120000);
  return chatSystems().at(-1);
}

let driver;
try {
  driver = await launchWindow(Driver, app, environment);
  await driver.setTimeouts(60000);
  await claudeSignedIn(driver);

  await check("Prompts: every-provider text kept as the profile Work", async () => {
    await openSettingsPane(driver, "Prompts");
    await typeInto(driver, "textarea[aria-label='Global Tavrin Zedi prompt']", "EVERY-PROVIDER-RULE: explain risky changes.");
    await click(driver, ".settings-button", "Save as profile");
    await typeInto(driver, "input[aria-label='Profile name']", "Work");
    await clickEnabled(driver, ".settings-button", "Save all three layers");
    await waitFor(async () => ((await driver.run(`return document.querySelector("select[aria-label='Prompt profile']").selectedOptions[0]?.textContent;`))?.startsWith("Work") ? true : undefined), 10000, "Work chosen");
  });

  await check("the Claude tab lists the global CLAUDE.md as a preset; its editor saves to the file, mode and ACL kept", async () => {
    await click(driver, "[role=tab]", "Claude");
    await waitText(driver, ".global-file", "Your global CLAUDE.md");
    await waitText(driver, ".global-file", "Available as a local preset");
    await schemes(driver, "prompts");
    await click(driver, ".global-file .settings-button", "Edit original file");
    await find(driver, "textarea[aria-label='Edit original Claude CLAUDE.md']");
    await typeInto(driver, "textarea[aria-label='Edit original Claude CLAUDE.md']", " EDITED-IN-APP");
    await waitText(driver, ".global-file-status", "Saved to file");
    expectEqual(readFileSync(globalFile, "utf8"), "GLOBAL-RULE: keep functions small. EDITED-IN-APP", "the saved file");
    expectEqual(statSync(globalFile).mode & 0o777, 0o640, "the file's mode");
    expectEqual(execFileSync("getfacl", ["-c", globalFile], { encoding: "utf8" }), aclBefore, "the file's ACL");
    expectEqual(readdirSync(join(home, ".claude")).filter((name) => name.startsWith(".tavrin-instructions-")), [], "temporary files");
  });

  await check("an outside change is caught, the draft kept; Reload from disk takes the file", async () => {
    writeFileSync(globalFile, "GLOBAL-RULE: keep functions small. CHANGED-OUTSIDE");
    await typeInto(driver, "textarea[aria-label='Edit original Claude CLAUDE.md']", " MORE");
    await waitText(driver, ".global-file", "The file changed outside this editor.", 15000);
    expectEqual(await fieldValue(driver, "Edit original Claude CLAUDE.md"), "GLOBAL-RULE: keep functions small. EDITED-IN-APP MORE", "the kept draft");
    expectEqual(readFileSync(globalFile, "utf8"), "GLOBAL-RULE: keep functions small. CHANGED-OUTSIDE", "the outside text kept");
    await schemes(driver, "prompts-conflict");
    await click(driver, ".global-file .settings-button", "Reload from disk");
    await answerQuestion(driver, "Reload from disk");
    await waitFor(async () => ((await fieldValue(driver, "Edit original Claude CLAUDE.md")) === "GLOBAL-RULE: keep functions small. CHANGED-OUTSIDE" ? true : undefined), 15000, "the reloaded text");
  });

  await check("Use for Claude marks it In use; project CLAUDE.md on; Save settings", async () => {
    await click(driver, ".global-files .settings-button", "Refresh files");
    await clickEnabled(driver, ".global-file .settings-button", "Use for Claude");
    await answerQuestion(driver, "Use for Claude");
    await waitText(driver, ".global-file", "In use");
    await click(driver, "[aria-label='CLAUDE.md']");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the window to close");
  });

  let system = "";
  await check("a Claude chat in the project: every layer reaches the request", async () => {
    await addProject(driver, queue, project, "Shop");
    await find(driver, "select[aria-label='Thread provider']");
    expectEqual(await choose(driver, "Thread provider", "claude"), "claude", "provider");
    system = await sendInProject(driver, "PREFER:Answer in British English");
    expectTrue(system.includes("EVERY-PROVIDER-RULE: explain risky changes."), "the every-provider text");
    expectTrue(system.includes("CHANGED-OUTSIDE"), "the global file's text");
    expectTrue(system.includes(`Project CLAUDE.md (${JSON.stringify(join(project, "CLAUDE.md"))}):\nPROJECT-RULE: run make check before finishing.`), "the project file");
    expectTrue(system.includes("No learned instructions are active."), "the empty learned layer");
  });

  await check("a skill the instructions mention but the folder lacks blocks the turn; the error leads to the mention", async () => {
    await openSkills(driver);
    await chooseSkillsFolder(driver, queue, skills);
    await click(driver, ".settings-nav-item", "Prompts");
    await waitText(driver, ".settings-pane-title", "Prompts");
    await typeInto(driver, "textarea[aria-label='Global Tavrin Zedi prompt']", " Follow @house-style.");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the window to close");
    const before = chatSystems().length;
    await typeInto(driver, "textarea[aria-label=Message]", "Tidy the cart\uE007");
    await waitText(driver, ".view-line-error", "Turn blocked by skill dependencies: Unknown skill `house-style`.", 60000);
    expectEqual(chatSystems().length, before, "requests sent");
    await schemes(driver, "mention-error");
    await click(driver, ".view-line-action", "Show @house-style in Prompts");
    await waitText(driver, ".settings-pane-title", "Prompts");
    await waitText(driver, "[role=tab][aria-selected=true]", "Every provider");
    await waitFor(async () => ((await driver.run(`
      const field = document.activeElement;
      return field?.getAttribute("aria-label") === "Global Tavrin Zedi prompt" ? field.value.slice(field.selectionStart, field.selectionEnd) : null;`)) === "@house-style" ? true : undefined), 10000, "the mention selected in its editor");
    await schemes(driver, "mention-selected");
    // Typing over the selected mention mends the instructions; saving them clears the error.
    await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions: [..."the house style"].flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]) }] });
    await driver.request("DELETE", driver.sessionPath("/actions"));
    await waitFor(async () => ((await fieldValue(driver, "Global Tavrin Zedi prompt"))?.endsWith(" Follow the house style.") ? true : undefined), 10000, "the mended text");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null && document.querySelector(".view-line-error") === null;`)) ? true : undefined), 15000, "the error cleared");
    expectEqual(await driver.run(`return document.querySelector("textarea[aria-label=Message]").value;`), "Tidy the cart", "the refused message kept");
    await typeInto(driver, "textarea[aria-label=Message]", "\uE007");
    await waitFor(() => (chatSystems().length > before ? true : undefined), 120000, "the chat request");
    await waitStatus(driver, "Ready", 120000);
    expectTrue(chatSystems().at(-1).includes("EVERY-PROVIDER-RULE: explain risky changes. Follow the house style."), "the mended instructions sent");
  });

  await check("Memory: learning on for App; a saved instruction reaches the next turn; clear and undo", async () => {
    await openSettingsPane(driver, "Memory");
    await waitFor(async () => ((await driver.run(`return document.querySelector("select[aria-label='Learning model']")?.options.length ?? 0;`)) > 1 ? true : undefined), 60000, "the Claude catalogue").catch(async (error) => {
      const listed = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("claude_models", {}).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`);
      throw new Error(`${error.message}; claude_models answered ${JSON.stringify(listed).slice(0, 600)}`);
    });
    const models = await driver.run(`return [...document.querySelector("select[aria-label='Learning model']").options].map((option) => option.value).filter((value) => value !== "");`);
    const model = models.find((value) => value !== "default") ?? models[0];
    await choose(driver, "Learning model", model);
    await waitFor(async () => ((await driver.run(`return document.querySelector("select[aria-label='Learning model']").value;`)) === model ? true : undefined), 15000, `the learning model ${model}`);
    await clickEnabled(driver, "[aria-label='Automatically learn preferences']");
    await waitText(driver, ".memory-pane", "Preference learning enabled for App.");
    await typeInto(driver, "textarea[aria-label='Learned instructions']", "- Use pnpm.");
    await clickEnabled(driver, ".settings-button", "Save learned instructions");
    await waitText(driver, ".memory-pane", "Learned preferences updated for App.");
    await schemes(driver, "memory");
    await click(driver, ".settings-button", "Clear learned preferences");
    await answerQuestion(driver, "Clear preferences");
    await waitText(driver, ".memory-pane", "Learned preferences cleared for App.");
    expectEqual(await fieldValue(driver, "Learned instructions"), "", "the cleared document");
    await clickEnabled(driver, ".settings-button", "Undo clear");
    await waitText(driver, ".memory-pane", "Learned preferences restored for App.");
    expectEqual(await fieldValue(driver, "Learned instructions"), "- Use pnpm.", "the restored document");
  });

  await check("Analyze recent past conversations learns the helper model's bullet; the next turn carries the layer", async () => {
    await click(driver, ".memory-pane .settings-button[aria-expanded]", "Show");
    await clickEnabled(driver, ".settings-button", "Analyze recent past conversations", 30000);
    await waitText(driver, ".memory-history-result", "Learning complete — preferences updated", 120000).catch(async (error) => {
      throw new Error(`${error.message}; the pane showed ${JSON.stringify(await textOf(driver, ".memory-history"))}`);
    });
    let shown = null;
    await waitFor(async () => ((shown = await fieldValue(driver, "Learned instructions")) === "- Use pnpm.\n- Answer in British English" ? true : undefined), 15000, () => `the learned bullet (shown ${JSON.stringify(shown)})`);
    await schemes(driver, "memory-history");
    await click(driver, ".settings-footer .settings-button", "Cancel");
    const system = await sendInProject(driver, "And once more.");
    expectTrue(/<learned-preferences>\nApplication preferences:\n- Use pnpm.\n- Answer in British English\n<\/learned-preferences>/.test(system), `the learned layer in ${JSON.stringify(system.slice(-900))}`);
  });

  await check("everything is kept after a restart; the private storage is owner-only", async () => {
    await quitWindow(driver);
    driver = await launchWindow(Driver, app, environment);
    await openSettingsPane(driver, "Memory");
    await waitFor(async () => ((await fieldValue(driver, "Learned instructions")) === "- Use pnpm.\n- Answer in British English" ? true : undefined), 20000, "the kept document");
    await click(driver, ".settings-nav-item", "Prompts");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll("select[aria-label='Prompt profile'] option")].map((option) => option.textContent);`)).some((text) => text.startsWith("Work")) ? true : undefined), 10000, "the kept profile");
    const storage = join(home, "data", "dev.tavrin.zedi", "private-preferences");
    expectEqual(statSync(storage).mode & 0o777, 0o700, "the storage folder's mode");
    for (const name of readdirSync(storage)) expectEqual(statSync(join(storage, name)).mode & 0o777, 0o600, `${name}'s mode`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await waitFor(() => (server.exitCode !== null || server.signalCode !== null ? true : undefined), 10000, "the stand-in to end").catch(() => undefined);
}

await removeHome(home);
finish();
