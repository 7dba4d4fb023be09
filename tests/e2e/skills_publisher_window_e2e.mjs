// End-to-end journey of an installed publisher skill in the real window: a skills folder holding
// a package with its install receipt, matched against a catalogue of the test's own (named by
// TAVRIN_TEST_OFFICIAL_SKILLS under test automation). The pane marks the skill "Distributed by
// Anthropic"; it opens read-only with its source details and its repository opens on GitHub (a
// fake opener records it); a file changed on disk marks it "Modified locally".
// Usage: node skills_publisher_window_e2e.mjs <application> <fake opener> [artifacts] [interface build]
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, fail, finish, installFakeOpener, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { chooseSkillsFolder, openSkills } from "./skills_window.mjs";
import { click, find, saveSchemes, textOf, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, opener, artifacts, interfaceBuild] = process.argv.slice(2);
if (!app || !opener) {
  console.error("usage: skills_publisher_window_e2e.mjs <application> <fake opener> [artifacts] [interface build]");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-skills-publisher-"));
const skills = join(home, "Skills");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shots = artifacts ? join(artifacts, "skills-publisher") : null;
if (shots) mkdirSync(shots, { recursive: true });
const shared = interfaceBuild ? sharedModule(interfaceBuild) : null;
const openedLog = installFakeOpener(home, opener, ["x-scheme-handler/https"]);

// The package as an installation leaves it: its files (0600) and the compact receipt.
const revision = "0123456789abcdef0123456789abcdef01234567";
const files = { "SKILL.md": "# Theme sample\n\nApply the theme in [themes/dusk.md](themes/dusk.md).\n", "themes/dusk.md": "Dusk: deep blue.\n" };
const manifest = Object.entries(files).map(([path, text]) => ({ path, sha256: createHash("sha256").update(text).digest("hex"), size: Buffer.byteLength(text), executable: false }));
const entry = { id: "anthropic-theme-sample", publisher: "anthropic", title: "Theme sample", description: "A sample theme.", repository: "anthropics/skills",
  path: "skills/theme-sample", revision, license: "Apache-2.0", notes: "A package of this journey's own.", files: manifest };
const catalogFile = join(home, "official-skills.json");
writeFileSync(catalogFile, JSON.stringify({ catalog: [entry], recognized: [] }));
const packageFolder = join(skills, "theme-sample");
mkdirSync(join(packageFolder, "themes"), { recursive: true });
for (const [path, text] of Object.entries(files)) writeFileSync(join(packageFolder, path), text, { mode: 0o600 });
writeFileSync(join(packageFolder, ".tavrin-official-skill.json"), JSON.stringify({ schema: 1, catalogId: entry.id, publisher: entry.publisher,
  repository: entry.repository, path: entry.path, revision, files: manifest }));

/** The first line the fake opener wrote after `action`. */
async function opened(driver, action) {
  rmSync(openedLog, { force: true });
  await action();
  let line;
  await waitFor(() => (existsSync(openedLog) && (line = readFileSync(openedLog, "utf8").split("\n")[0]) ? true : undefined), 10000, "the browser to open");
  return line;
}

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_TEST_OFFICIAL_SKILLS: catalogFile,
    TAVRIN_FAKE_OPENER_LOG: openedLog,
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");

  await check("the installed package is listed as distributed by its publisher", async () => {
    await openSkills(driver);
    await chooseSkillsFolder(driver, queue, skills);
    await waitText(driver, ".skill-name", "@theme-sample");
    await find(driver, ".skill-publisher[aria-label='Distributed by Anthropic']");
    expectEqual((await textOf(driver, ".skill-modified")).length, 0, "modified marks");
    await find(driver, "button[aria-label='View downloaded skill (read-only) and source details']");
    expectEqual(await driver.run(`return document.querySelector("button[aria-label='Edit skill Markdown in Tavrin Zedi']");`), null, "an edit button");
  });

  await check("it opens read-only with its source details, and its repository on GitHub", async () => {
    await click(driver, "button[aria-label='View downloaded skill (read-only) and source details']");
    await waitText(driver, ".skill-editor h3", "View @theme-sample");
    await waitText(driver, ".skill-editor", "Downloaded package · read-only preview.");
    const details = (await textOf(driver, ".skill-source dt, .skill-source dd"));
    expectEqual(details, ["Source", "Anthropic", "Repository", "anthropics/skills", "License", "Apache-2.0", "Revision", revision], "the details");
    expectEqual(await driver.run(`return document.querySelector("textarea[aria-label='Skill Markdown']").readOnly;`), true, "the text read-only");
    expectEqual(await driver.run(`return [...document.querySelectorAll(".skill-editor button")].some((button) => button.textContent === "Save skill");`), false, "a save button");
    if (shots && shared) await saveSchemes(driver, shared, shots, "view");
    expectEqual(await opened(driver, () => click(driver, ".skill-source button", "anthropics/skills")),
      `https://github.com/anthropics/skills/tree/${revision}/skills/theme-sample`, "the address opened");
    await click(driver, ".skill-editor button", "Close");
  });

  await check("a file changed on disk marks it modified locally", async () => {
    writeFileSync(join(packageFolder, "themes/dusk.md"), "Dusk: changed.\n");
    // The pane rescans every 2 seconds.
    await waitText(driver, ".skill-modified", "Modified locally", 15000);
    await click(driver, "button[aria-label='View downloaded skill (read-only) and source details']");
    await waitText(driver, ".skill-source", "This installed package has been modified locally.");
    await click(driver, ".skill-editor button", "Close");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
finish();
