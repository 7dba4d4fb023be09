// End-to-end journey of the Skills library with the real Claude Zedi in the real window, offline
// behind the loopback Messages API stand-in, as a new user takes it: Settings → Skills, a folder
// chosen through the dialog, a skill added and edited, then "@rel" in a new chat offers it and the
// model's request carries the skill in its envelope, as does a Codex turn (the real codex app server
// against the loopback LM Studio stand-in); a skill linking a missing document blocks the
// turn before anything is sent, and its notice opens the skill in the editor, which marks mentions
// and previews dependencies as the draft changes; the folder and a source file shown in the file
// manager (a fake opener); the official catalogue listed and a package's pinned source opened; renaming, switching off, removing, restoring and deleting.
// Usage: node skills_window_real_e2e.mjs <application> <claude> <stand-in script> <artifacts> <interface build> <fake opener>
//        <codex> <LM Studio stand-in script>
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { claudeEnvironment, claudeSignedIn, messagesRequests, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, installFakeOpener, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, clickEnabled, find, keysHandled, saveSchemes, textOf, typeInto, waitReady, waitStatus, waitText } from "./window.mjs";
import { lmStudioRequests, lmStudioUserTexts, startLmStudioStandIn, useLmStudio } from "./lmstudio_window.mjs";
import { chooseSkillsFolder, closeSettings, newChat, openSkills } from "./skills_window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, claude, standIn, artifacts, interfaceBuild, opener, codex, lmStandIn] = process.argv.slice(2);
if (!app || !claude || !standIn || !opener || !codex || !lmStandIn) {
  console.error("usage: skills_window_real_e2e.mjs <application> <claude> <stand-in script> <artifacts> <interface build> <fake opener> <codex> <LM Studio stand-in>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-skills-"));
const skills = join(home, "Skills");
mkdirSync(skills);
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shots = artifacts ? join(artifacts, "skills") : null;
if (shots) mkdirSync(shots, { recursive: true });
const shared = interfaceBuild ? sharedModule(interfaceBuild) : null;
signInClaude(home);
// The file manager: without a session bus a shown item opens its folder with the default handler.
const openedLog = installFakeOpener(home, opener, ["inode/directory", "x-scheme-handler/https"]);
/** The first line the fake opener wrote after `action`. */
async function opened(action) {
  rmSync(openedLog, { force: true });
  await action();
  let line;
  await waitFor(() => (existsSync(openedLog) && (line = readFileSync(openedLog, "utf8").split("\n")[0]) ? true : undefined), 10000, "the file manager to open").catch(async (error) => {
    throw new Error(`${error.message}; the pane said ${JSON.stringify(await textOf(driver, ".skills-pane .settings-error"))}`);
  });
  return line;
}
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
// Codex turns: the real codex app server with LM Studio as its model provider. Codex keeps its
// home in the application's data folder, which must not lie in the application's temp folder.
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const lm = await startLmStudioStandIn(lmStandIn, join(home, "lm-stand-in"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-skills-tmp-"));

const skillFile = join(skills, "release-check.md");

async function schemes(driver, state) {
  if (shots && shared) await saveSchemes(driver, shared, shots, state);
}

/** Replaces a field's whole text as the keyboard would: Ctrl+A, Backspace, then the text (a line break as Enter). */
async function replaceText(driver, css, text) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: `\uE009a\uE009\uE003${text.replaceAll("\n", "\uE007")}` });
}

const newClaudeChat = (driver) => newChat(driver, "claude");

const userTexts = () => messagesRequests(endpoints).map((entry) => {
  const users = (entry.body?.messages ?? []).filter((message) => message.role === "user");
  const last = users.at(-1)?.content;
  return typeof last === "string" ? last : (Array.isArray(last) ? last.map((block) => block.text ?? "").join("") : "");
});

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", ...claudeEnvironment(claude, endpoints), TAVRIN_FAKE_OPENER_LOG: openedLog,
    TAVRIN_VAZI_CODEX_PATH: codex, TMPDIR: appTemp, SHELL: "/bin/bash",
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await claudeSignedIn(driver);

  await check("Settings → Skills: a folder chosen through the dialog, empty at first", async () => {
    await openSkills(driver);
    await waitText(driver, ".settings-row-title", "Choose a skills folder");
    await chooseSkillsFolder(driver, queue, skills);
    await waitText(driver, ".skill-empty", "No skills in this folder yet");
    // Shown in the file manager: the folder that holds the skills folder opens.
    expectEqual(await opened(() => click(driver, ".settings-button", "Show folder")), home, "the folder shown");
  });

  await check("\"Download Anthropic & OpenAI skills\" lists the reviewed packages and opens a pinned source", async () => {
    await click(driver, ".skill-catalog-toggle");
    await waitText(driver, ".skill-catalog-count", "0 of 9 in your folder");
    const titles = await textOf(driver, ".skill-catalog-title");
    expectEqual(titles.length, 9, "entries listed");
    expectEqual([titles[0], titles[8]], ["Frontend design", "Cloudflare Wrangler"], "first and last entry");
    await typeInto(driver, "input[aria-label='Search Anthropic and OpenAI skills']", "wrangler");
    await waitText(driver, ".skill-catalog-count", "1 of 9 shown");
    await click(driver, "summary[aria-label='Requirements for Cloudflare Wrangler']");
    expectEqual(await driver.run(`return document.querySelector(".skill-catalog-requirements").open;`), true, "the requirements shown");
    await waitText(driver, ".skill-catalog-popover", "Requires Node.js and Wrangler CLI v4 or later.");
    await schemes(driver, "catalogue");
    expectEqual(await opened(() => click(driver, "button[aria-label='openai/plugins source for Cloudflare Wrangler']")),
      "https://github.com/openai/plugins/tree/3fdeeb4970a1fa176ccabf873ae64fd6053cb2b0/plugins/cloudflare/skills/wrangler", "the source opened");
    await click(driver, "button[aria-label='Clear downloadable skill search']");
    await click(driver, ".skill-catalog-toggle");
  });

  await check("\"Add a new skill\" writes Release Check into the folder", async () => {
    await click(driver, ".settings-button", "Add a new skill");
    await typeInto(driver, ".skill-form input", "Release Check");
    await waitText(driver, ".skill-form", "Invoked as @release-check");
    await typeInto(driver, ".skill-form textarea", "Run the release checklist.");
    await clickEnabled(driver, ".skill-form button", "Create skill");
    await waitText(driver, ".settings-status", "Created “Release Check” in your skills folder.");
    await waitText(driver, ".skill-name", "@release-check");
    expectEqual(readFileSync(skillFile, "utf8"), "# Release Check\n\nRun the release checklist.\n", "the new file");
    expectEqual(statSync(skillFile).mode & 0o777, 0o600, "the new file's mode");
    await schemes(driver, "pane");
    expectEqual(await opened(() => click(driver, "button[aria-label='Show source file']")), skills, "the source file's folder shown");
  });

  await check("a search marks what it matched", async () => {
    await typeInto(driver, "input[aria-label='Search skills']", "CHECK");
    await waitText(driver, ".skill-search-mark", "check");
    await waitText(driver, ".settings-section-description, .settings-row-description", "1 of 1 matching");
    await click(driver, "button[aria-label='Clear skill search']");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".skill-search-mark") === null;`)) ? true : undefined), 5000, "the marks to go");
  });

  await check("the editor saves the new text over the file, its mode kept", async () => {
    await click(driver, "button[aria-label='Edit skill Markdown in Tavrin Zedi']");
    await find(driver, "textarea[aria-label='Skill Markdown']");
    await waitFor(async () => ((await driver.run(`return document.querySelector("textarea[aria-label='Skill Markdown']").value;`)).includes("Run the release checklist.") ? true : undefined), 10000, "the loaded text");
    // A draft that mentions a skill and links a missing document: the mention is marked, the
    // preview blocks it and a screen reader hears why.
    await replaceText(driver, "textarea[aria-label='Skill Markdown']", "# Release Check\n\nAsk @release-check. See [notes](docs/notes.md).\n");
    await waitText(driver, ".skill-editor .mention-field-mark", "@release-check");
    await waitText(driver, ".skill-editor [aria-label='Skill dependency errors']", "Turn blocked by skill dependencies", 20000);
    await waitText(driver, ".skill-editor [aria-label='Skill dependency errors']", "notes.md");
    await waitText(driver, ".skill-editor .skill-dependencies-announcer", "Turn blocked by skill dependencies.");
    await schemes(driver, "editor-blocked");
    await replaceText(driver, "textarea[aria-label='Skill Markdown']", "# Release Check\n\nRun the release checklist, then tag EDITED-RELEASE.\n");
    await waitText(driver, ".skill-editor .skill-dependencies-announcer", "Skill dependencies ready.", 20000);
    await schemes(driver, "editor");
    await clickEnabled(driver, ".skill-editor button", "Save skill");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".skill-editor") === null;`)) ? true : undefined), 10000, "the editor to close");
    expectEqual(readFileSync(skillFile, "utf8"), "# Release Check\n\nRun the release checklist, then tag EDITED-RELEASE.\n", "the saved file");
    expectEqual(statSync(skillFile).mode & 0o777, 0o600, "the saved file's mode");
  });

  await check("in a new chat \"@rel\" offers the skill and the model receives it in the envelope", async () => {
    await closeSettings(driver);
    await newClaudeChat(driver);
    await typeInto(driver, "textarea[aria-label=Message]", "@rel");
    await click(driver, ".composer-menu-item[title='Use @release-check']");
    await waitFor(async () => ((await driver.run(`return document.querySelector("textarea[aria-label=Message]").value;`)) === "@release-check " ? true : undefined), 5000, "the inserted mention");
    await typeInto(driver, "textarea[aria-label=Message]", "please\uE007");
    let sent;
    await waitFor(() => ((sent = userTexts().find((text) => text.includes("<tavrin_vazi_invoked_skills>"))) ? true : undefined), 120000, "a request with the envelope");
    await waitText(driver, ".thread-body", "Hello from the stand-in", 60000);
    // The timeline shows the text as typed, not the envelope.
    await waitText(driver, ".tl-user", "@release-check please", 30000).catch(async (error) => {
      throw new Error(`${error.message}; the thread showed ${JSON.stringify(await textOf(driver, ".thread-body"))}`);
    });
    expectTrue(sent.includes("EDITED-RELEASE"), "the edited instructions in the envelope");
    expectTrue(sent.includes("\"userMessage\":\"@release-check please\""), "the typed text in the envelope");
  });

  await check("a Codex turn carries the same envelope", async () => {
    await useLmStudio(driver, lm.endpoints.baseUrl);
    await newChat(driver, "lmstudio");
    await typeInto(driver, "textarea[aria-label=Message]", "@release-check through codex\uE007");
    let sent;
    await waitFor(() => ((sent = lmStudioRequests(lm.endpoints).flatMap(lmStudioUserTexts).find((text) => text.includes("<tavrin_vazi_invoked_skills>"))) ? true : undefined),
      120000, "a Codex model request with the envelope").catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent];`))}`);
    });
    expectTrue(sent.includes("EDITED-RELEASE"), "the edited instructions in the envelope");
    expectTrue(sent.includes("\"userMessage\":\"@release-check through codex\""), "the typed text in the envelope");
    await waitText(driver, ".tl-user", "@release-check through codex", 30000);
    await waitStatus(driver, "Ready", 60000);
    // Back to the Claude chat of the first send, where the next checks type.
    await newClaudeChat(driver);
  });

  await check("a link to a missing notes.md blocks the turn and nothing is sent", async () => {
    writeFileSync(skillFile, "# Release Check\n\nRun the release checklist, then tag EDITED-RELEASE. See [notes](docs/notes.md).\n");
    const before = messagesRequests(endpoints).length;
    await typeInto(driver, "textarea[aria-label=Message]", "@release-check again");
    await waitText(driver, "[aria-label='Skill dependency errors']", "Turn blocked by skill dependencies", 20000);
    await waitText(driver, "[aria-label='Skill dependency errors']", "notes.md");
    expectEqual(await driver.run(`return document.querySelector(".composer-send").disabled;`), true, "the send button");
    await typeInto(driver, "textarea[aria-label=Message]", "\uE007");
    await keysHandled(driver);
    expectEqual(messagesRequests(endpoints).length, before, "requests after the blocked send");
    await schemes(driver, "blocked-preview");
    await waitText(driver, ".composer .skill-dependencies-announcer", "Turn blocked by skill dependencies.");
    // The skill that holds the broken link opens in the editor of the Skills pane.
    await click(driver, ".composer .skill-dependencies-open");
    await find(driver, ".skill-editor textarea[aria-label='Skill Markdown']");
    await waitText(driver, ".skill-editor h3", "Edit @release-check");
    await waitFor(async () => ((await driver.run(`return document.querySelector("textarea[aria-label='Skill Markdown']").value;`)).includes("docs/notes.md") ? true : undefined), 10000, "the skill's text");
    await click(driver, ".skill-editor button", "Cancel");
    await closeSettings(driver);
    writeFileSync(skillFile, "# Release Check\n\nRun the release checklist, then tag EDITED-RELEASE.\n");
    await replaceText(driver, "textarea[aria-label=Message]", "");
  });

  await check("renamed @rc resolves; switched off, removed and restored keep name and switch; delete removes only the file", async () => {
    await openSkills(driver);
    await click(driver, "button[aria-label='Change the app-only invocation name']");
    await replaceText(driver, "input[aria-label='Invocation name for release-check.md']", "rc");
    await click(driver, ".skill-rename button", "Save skill name");
    await waitText(driver, ".skill-name", "@rc");
    await click(driver, "button[aria-label='Disable rc']");
    await waitText(driver, ".skill-name", "Off");
    await click(driver, "button[aria-label='Remove skill']");
    await click(driver, "[role=alertdialog] button", "Remove from Tavrin Zedi");
    await waitText(driver, ".skill-removed", "@rc");
    expectTrue(existsSync(skillFile), "the file kept on disk");
    await click(driver, ".skill-removed button", "Restore");
    await waitText(driver, "[aria-label='Your skills'] .skill-name", "@rc").catch(async (error) => {
      throw new Error(`${error.message}; the pane showed ${JSON.stringify(await textOf(driver, ".skills-pane"))}`);
    });
    await waitText(driver, "[aria-label='Your skills'] .skill-name", "Off");
    await click(driver, "button[aria-label='Enable rc']");
    await waitFor(async () => ((await textOf(driver, "[aria-label='Your skills'] .skill-name")).some((text) => text === "@rc") ? true : undefined), 10000, "@rc switched on");
    await closeSettings(driver);
    // The Claude chat opened after the Codex turn is still open: its next message.
    await typeInto(driver, "textarea[aria-label=Message]", "@rc ship it\uE007");
    await waitFor(() => (userTexts().some((text) => text.includes("\"userMessage\":\"@rc ship it\"") && text.includes("EDITED-RELEASE")) ? true : undefined), 60000, "the renamed skill resolved").catch(async (error) => {
      const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, document.querySelector("textarea[aria-label=Message]")?.value, document.querySelector(".thread-body")?.innerText.slice(-600)];`);
      throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}; sent ${JSON.stringify(userTexts().map((text) => text.slice(-300)))}`);
    });
    await waitStatus(driver, "Ready", 120000);
    // The send blocked before never went out: the message sent after it did.
    expectTrue(!userTexts().some((text) => text.includes("@release-check again")), "the blocked message reached the model");

    writeFileSync(join(skills, "keep.md"), "# Keep\n\nStays.\n");
    await openSkills(driver);
    await click(driver, "[data-skill-path$='release-check.md'] button[aria-label='Remove skill']");
    await click(driver, "[role=alertdialog] button", "Delete source file too");
    await waitFor(async () => (existsSync(skillFile) ? undefined : true), 10000, "the deleted file");
    expectTrue(existsSync(join(skills, "keep.md")), "the other skill's file");
    await waitText(driver, ".skill-name", "@keep");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  lm.server.kill();
}

await removeHome(home);
await removeHome(appTemp);
finish();
