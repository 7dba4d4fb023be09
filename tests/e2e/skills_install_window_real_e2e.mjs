// End-to-end journey of installing publisher skills in the real window, as a new user takes it:
// Settings → Skills → "Download Anthropic & OpenAI skills" lists a catalogue of the journey's own
// (named by TAVRIN_TEST_OFFICIAL_SKILLS under test automation) whose files a loopback stand-in of
// GitHub's raw-file host serves; the source button opens the pinned address (a fake opener records
// it); "Install" shows "Installing…" and then "Installed"; the skill is "Distributed by Anthropic"
// and opens read-only with its source; a file changed on disk marks it "Modified locally" and
// "Install original copy" installs a second copy and switches the changed one off; a flipped byte
// fails its installation and leaves no staging folder; a removed copy comes back with "Restore skill"; "Import Markdown" brings in a loose file and
// a package through the dialog seam; and a real Claude Zedi turn naming the installed skill
// receives its instructions, with both runtime copies holding the package's files.
// Usage: node skills_install_window_real_e2e.mjs <application> <claude> <Messages stand-in> <fake opener> [artifacts] [interface build]
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { claudeEnvironment, claudeSignedIn, messagesRequests, signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, installFakeOpener, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { chooseSkillsFolder, closeSettings, newChat, openSkills } from "./skills_window.mjs";
import { click, clickEnabled, find, saveSchemes, textOf, typeInto, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, claude, standIn, opener, artifacts, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !standIn || !opener) {
  console.error("usage: skills_install_window_real_e2e.mjs <application> <claude> <Messages stand-in> <fake opener> [artifacts] [interface build]");
  process.exit(2);
}
const { startRawFiles } = await import(join(dirname(fileURLToPath(import.meta.url)), "..", "peers", "stand_ins", "raw_files_stand_in.mjs"));

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-skills-install-"));
const skills = join(home, "Skills");
mkdirSync(skills);
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shots = artifacts ? join(artifacts, "skills-install") : null;
if (shots) mkdirSync(shots, { recursive: true });
const shared = interfaceBuild ? sharedModule(interfaceBuild) : null;
signInClaude(home);
const openedLog = installFakeOpener(home, opener, ["x-scheme-handler/https"]);

// Two packages of the journey's own: one installs, the other's SKILL.md arrives with a flipped byte.
const revision = "0123456789abcdef0123456789abcdef01234567";
const sha = (text) => createHash("sha256").update(text).digest("hex");
function entry(id, title, path, files) {
  return { id, publisher: "anthropic", title, description: `${title} for this journey.`, repository: "anthropics/skills", path, revision,
    license: "Apache-2.0", notes: "A package of this journey's own.",
    files: Object.entries(files).map(([file, text]) => ({ path: file, sha256: sha(text), size: Buffer.byteLength(text), executable: file.endsWith(".py") })) };
}
const themeFiles = {
  "SKILL.md": "# Theme sample\n\nApply the DUSK-THEME-MARKER palette from [themes/dusk.md](themes/dusk.md).\n",
  "themes/dusk.md": "Dusk: deep blue.\n",
  "scripts/with_server.py": "print('serve')\n",
};
const brokenFiles = { "SKILL.md": "# Broken sample\n\nNever installed.\n", "notes.md": "Notes.\n" };
const theme = entry("anthropic-theme-sample", "Theme sample", "skills/theme-sample", themeFiles);
const broken = entry("anthropic-broken-sample", "Broken sample", "skills/broken-sample", brokenFiles);
const served = {};
for (const [item, files] of [[theme, themeFiles], [broken, brokenFiles]])
  for (const [file, text] of Object.entries(files)) served[`/${item.repository}/${revision}/${item.path}/${file}`] = text;
const raw = await startRawFiles(join(home, "raw-files"), served);
raw.flip(`/anthropics/skills/${revision}/skills/broken-sample/SKILL.md`);
raw.hold(`/anthropics/skills/${revision}/skills/theme-sample/themes/dusk.md`, 1500);
const catalogFile = join(home, "official-skills.json");
writeFileSync(catalogFile, JSON.stringify({ catalog: [theme, broken], recognized: [], download: { caFile: raw.ca, connectTo: [raw.connectTo] } }));

const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const userTexts = () => messagesRequests(endpoints).map((item) => {
  const last = (item.body?.messages ?? []).filter((message) => message.role === "user").at(-1)?.content;
  return typeof last === "string" ? last : (Array.isArray(last) ? last.map((block) => block.text ?? "").join("") : "");
});

/** The first line the fake opener wrote after `action`. */
async function opened(action) {
  rmSync(openedLog, { force: true });
  await action();
  let line;
  await waitFor(() => (existsSync(openedLog) && (line = readFileSync(openedLog, "utf8").split("\n")[0]) ? true : undefined), 10000, "the browser to open");
  return line;
}
const row = (id) => `[data-catalog-id='${id}']`;
const stagingLeft = () => readdirSync(skills).filter((name) => name.startsWith(".tavrin-skill-install-"));
const schemes = async (driver, state) => {
  if (shots && shared) await saveSchemes(driver, shared, shots, state);
};

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_TEST_OFFICIAL_SKILLS: catalogFile,
    TAVRIN_FAKE_OPENER_LOG: openedLog, ...claudeEnvironment(claude, endpoints),
    // Claude Zedi's traffic goes through the Messages stand-in's proxy; the raw-file host's through `connect_to`.
    NO_PROXY: "127.0.0.1,localhost,raw.githubusercontent.com",
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await claudeSignedIn(driver);

  await check("the catalogue lists the packages and opens a pinned source", async () => {
    await openSkills(driver);
    await chooseSkillsFolder(driver, queue, skills);
    await click(driver, ".skill-catalog-toggle");
    await waitText(driver, ".skill-catalog-count", "0 of 2 in your folder");
    expectEqual(await textOf(driver, ".skill-catalog-title"), ["Theme sample", "Broken sample"], "the entries");
    expectEqual(await opened(() => click(driver, "button[aria-label='anthropics/skills source for Theme sample']")),
      `https://github.com/anthropics/skills/tree/${revision}/skills/theme-sample`, "the address opened");
  });

  await check("Install → Installing… → Installed, distributed by Anthropic and read-only", async () => {
    await click(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Install");
    await waitText(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Installing…", 5000);
    await schemes(driver, "installing");
    await waitText(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Installed", 30000).catch(async (error) => {
      throw new Error(`${error.message}; the entry showed ${JSON.stringify(await textOf(driver, row("anthropic-theme-sample")))}; the pane ${JSON.stringify(await textOf(driver, ".skills-pane .settings-error"))}`);
    });
    await waitText(driver, ".skill-catalog-count", "1 of 2 in your folder");
    const packageFolder = join(skills, "anthropic-theme-sample");
    expectEqual(readdirSync(packageFolder).sort(), [".tavrin-official-skill.json", "SKILL.md", "scripts", "themes"], "the package");
    expectEqual(statSync(join(packageFolder, "scripts/with_server.py")).mode & 0o777, 0o700, "the script's mode");
    expectEqual(stagingLeft(), [], "staging folders");
    const gets = raw.requests.filter((request) => request.url.includes("theme-sample"));
    expectTrue(gets.every((request) => request.method === "GET" && request.userAgent === "Tavrin-Zedi official skills installer"
      && request.authorization === null && request.cookie === null && request.host === "raw.githubusercontent.com"), "plain GETs of the installer");
    await waitText(driver, ".skill-name", "@anthropic-theme-sample");
    await find(driver, ".skill-publisher[aria-label='Distributed by Anthropic']");
    await click(driver, "button[aria-label='View downloaded skill (read-only) and source details']");
    await waitText(driver, ".skill-editor h3", "View @anthropic-theme-sample");
    expectEqual(await textOf(driver, ".skill-source dt"), ["Source", "Repository", "License", "Revision"], "the details");
    expectEqual(await driver.run(`return document.querySelector("textarea[aria-label='Skill Markdown']").readOnly;`), true, "the text read-only");
    await schemes(driver, "installed");
    await click(driver, ".skill-editor button", "Close");
  });

  await check("a changed file marks it Modified locally; Install original copy adds -2 and switches the changed one off", async () => {
    writeFileSync(join(skills, "anthropic-theme-sample", "themes/dusk.md"), "Dusk: changed.\n");
    await waitText(driver, ".skill-modified", "Modified locally", 15000);
    await waitText(driver, `${row("anthropic-theme-sample")}`, "Modified locally. Installing an original copy keeps your existing files and turns the modified skill off.");
    await clickEnabled(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Install original copy");
    await waitText(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Installed", 30000);
    await waitText(driver, ".skill-name", "@anthropic-theme-sample-2");
    await find(driver, "[data-skill-path$='anthropic-theme-sample/SKILL.md'] button[aria-label='Enable anthropic-theme-sample']");
    await find(driver, "[data-skill-path$='anthropic-theme-sample-2/SKILL.md'] button[aria-label='Disable anthropic-theme-sample-2']");
    expectEqual(readFileSync(join(skills, "anthropic-theme-sample", "themes/dusk.md"), "utf8"), "Dusk: changed.\n", "the changed copy kept");
  });

  await check("a flipped byte fails the installation and leaves no staging folder", async () => {
    await clickEnabled(driver, `${row("anthropic-broken-sample")} .skill-catalog-action`, "Install");
    await waitText(driver, `${row("anthropic-broken-sample")} .settings-error`, "Publisher download integrity check failed for SKILL.md.", 30000);
    await waitText(driver, `${row("anthropic-broken-sample")} .skill-catalog-action`, "Install");
    expectEqual(stagingLeft(), [], "staging folders");
    expectTrue(!existsSync(join(skills, "anthropic-broken-sample")), "no package folder");
  });

  await check("a copy removed from Tavrin Zedi comes back with Restore skill", async () => {
    rmSync(join(skills, "anthropic-theme-sample"), { recursive: true, force: true });
    await waitFor(async () => ((await textOf(driver, ".skill-name")).includes("@anthropic-theme-sample") ? undefined : true), 15000, "the changed copy to go");
    await click(driver, "[data-skill-path$='anthropic-theme-sample-2/SKILL.md'] button[aria-label='Remove skill']");
    await click(driver, "[role=alertdialog] button", "Remove from Tavrin Zedi");
    await waitText(driver, ".skill-removed", "@anthropic-theme-sample-2");
    await clickEnabled(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Restore skill");
    await waitText(driver, `${row("anthropic-theme-sample")} .skill-catalog-action`, "Installed", 15000);
    await waitText(driver, "[aria-label='Your skills'] .skill-name", "@anthropic-theme-sample-2");
  });

  await check("Import Markdown brings in a loose file and a package", async () => {
    const outside = join(home, "Elsewhere");
    mkdirSync(join(outside, "Deploy Notes", "docs"), { recursive: true });
    writeFileSync(join(outside, "standup.md"), "# Standup\n\nSummarise yesterday.\n");
    writeFileSync(join(outside, "Deploy Notes", "SKILL.md"), "# Deploy\n\nFollow [steps](docs/steps.md).\n");
    writeFileSync(join(outside, "Deploy Notes", "docs", "steps.md"), "1. Deploy.\n");
    writeFileSync(queue, JSON.stringify([join(outside, "standup.md"), join(outside, "Deploy Notes", "SKILL.md")]) + "\n", { flag: "a" });
    await click(driver, ".skill-search .settings-button", "Import Markdown");
    await waitText(driver, ".skill-name", "@standup", 20000);
    await waitText(driver, ".skill-name", "@deploy-notes");
    expectEqual(readFileSync(join(skills, "deploy-notes", "docs", "steps.md"), "utf8"), "1. Deploy.\n", "the package's document");
    expectEqual(readFileSync(join(skills, "standup.md"), "utf8"), "# Standup\n\nSummarise yesterday.\n", "the loose file");
  });

  await check("a Claude turn naming the installed skill receives its instructions", async () => {
    await closeSettings(driver);
    await newChat(driver, "claude");
    await typeInto(driver, "textarea[aria-label=Message]", "@anthropic-theme-sample-2 restyle\uE007");
    let sent;
    await waitFor(() => ((sent = userTexts().find((text) => text.includes("<tavrin_vazi_invoked_skills>"))) ? true : undefined), 120000,
      "a request with the envelope").catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent];`))}`);
    });
    expectTrue(sent.includes("DUSK-THEME-MARKER"), "the skill's instructions in the envelope");
    // Both copies of the runtime hold the package's files.
    const runtime = join(home, "data");
    const found = [];
    const walk = (folder, depth) => {
      if (depth > 4 || !existsSync(folder)) return;
      for (const name of readdirSync(folder, { withFileTypes: true })) {
        if (!name.isDirectory()) continue;
        if (name.name === "skill-runtime") found.push(join(folder, name.name));
        else walk(join(folder, name.name), depth + 1);
      }
    };
    walk(runtime, 0);
    expectEqual(found.length, 1, "skill runtime folders");
    for (const copy of [join(found[0], "anthropic-theme-sample-2"), join(found[0], "skills", "anthropic-theme-sample-2")]) {
      expectEqual(readFileSync(join(copy, "themes/dusk.md"), "utf8"), "Dusk: deep blue.\n", `${copy}'s document`);
      expectEqual(readFileSync(join(copy, "scripts/with_server.py"), "utf8"), "print('serve')\n", `${copy}'s script`);
    }
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await raw.close();
}

await removeHome(home);
finish();
