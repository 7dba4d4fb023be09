// End-to-end journey of finding a project's Run command and check command with a helper model,
// in the real window, taken as a new user takes it. The discovery model is chosen in the
// Checks popover: with the real Claude Zedi (offline behind the Messages stand-in, which first
// reads the project's "package.json" with Claude's read-only Read tool) "Find run command"
// shows "Finding dev command…" and then the Run control reads "Run: Dev server"; "Find checks"
// saves `npm test` and says nothing ran yet. A manifest that leads the model to a destructive
// proposal ends in "Couldn’t find checks"; Stop ends a discovery that takes long. With LM Studio
// (the loopback chat-completions stand-in) the check command arrives through an inspection
// round. No helper folder is left behind and no project file changes.
// Usage: node run_discovery_window_e2e.mjs <application> <claude> <messages stand-in> <LM Studio stand-in> <interface build folder>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { addProject, seedThread } from "./project_dock.mjs";
import { choose, click, find, textOf, typeInto, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { claudeEnvironment, claudeSignedIn, messagesRequests, signInClaude, startMessagesStandIn } from "./claude_real.mjs";

const [app, claude, standIn, lmStudioStandIn, interfaceBuild] = process.argv.slice(2);
if (!app || !claude || !standIn || !lmStudioStandIn || !interfaceBuild) {
  console.error("usage: run_discovery_window_e2e.mjs <application> <claude> <messages stand-in> <LM Studio stand-in> <interface build folder>");
  process.exit(2);
}
if (!existsSync(claude)) {
  console.error(`the real Claude Zedi is missing at ${claude} (run scripts/setup.sh)`);
  process.exit(1);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-discovery-"));
const temporary = join(home, "tmp");
mkdirSync(temporary, { recursive: true });
const project = join(home, "projects", "orchard-web");
const manifest = (extra = {}) => JSON.stringify({ name: "orchard-web", ...extra, scripts: { dev: "vite", test: "vitest run" } }, null, 2) + "\n";
mkdirSync(join(project, "src"), { recursive: true });
writeFileSync(join(project, "package.json"), manifest());
writeFileSync(join(project, "src", "app.test.ts"), "import { it } from \"vitest\";\nit(\"grows\", () => {});\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

signInClaude(home);
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));
const lmStudio = spawn(process.execPath, [lmStudioStandIn, join(home, "lmstudio-stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const lmStudioEndpoints = await new Promise((resolve, reject) => {
  createInterface({ input: lmStudio.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  lmStudio.once("exit", (code) => reject(new Error(`the LM Studio stand-in exited with ${code}`)));
});

/** Every file of the project with its content and modification time. */
function projectFiles() {
  const files = {};
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      const seen = statSync(path);
      if (seen.isDirectory()) walk(path);
      else files[relative(project, path)] = `${seen.mtimeMs} ${readFileSync(path, "utf8")}`;
    }
  };
  walk(project);
  return files;
}
const helperFolders = () => readdirSync(temporary).filter((name) => name.startsWith("tavrin-run-discovery-"));
const waitNoHelpers = () => waitFor(async () => (helperFolders().length === 0 ? true : undefined), 20000, "the helper's folder removed");

const THREAD_ID = "5a1f3c2e-7b8d-4c6e-9f0a-1b2c3d4e5f60";
const TITLE = "Plan the orchard site";

/** Opens the checks popover with its pencil and sets the discovery model (typed into an empty field, or the provider's default kept). */
async function chooseDiscoveryModel(driver, provider, model = null) {
  await click(driver, ".thread-actions .checks-edit");
  await find(driver, ".checks-popover .discovery-form", "Discovery model");
  await choose(driver, "Discovery provider", provider);
  if (model !== null) {
    // The server's listed models fill the list once the provider is chosen.
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".checks-popover select[aria-label='Discovery model'] option")].some((option) => option.value === args[0]);`, model)) ? true : undefined), 20000, `${model} listed`);
    await choose(driver, "Discovery model", model);
  }
  await click(driver, ".checks-popover .text-button", "Cancel");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".checks-popover") === null;`)) ? true : undefined), 10000, "the popover closed");
}

async function clearChecks(driver) {
  await click(driver, ".thread-actions .checks-edit");
  await click(driver, ".checks-popover .text-button", "Clear");
  await waitText(driver, ".thread-actions .checks-button", "Find checks");
}

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TMPDIR: temporary, ...claudeEnvironment(claude, endpoints),
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await claudeSignedIn(driver);

  await check("a new project's thread offers to find its run command and its checks", async () => {
    await seedThread(driver, shared, { id: THREAD_ID, name: TITLE, cwd: project });
    await addProject(driver, queue, project, "orchard-web");
    await click(driver, ".project-row .sidebar-row-main", "orchard-web");
    await click(driver, ".thread-row .sidebar-row-main", TITLE);
    await waitText(driver, ".thread-title", TITLE);
    await waitText(driver, ".thread-actions .run-button", "Find run command");
    await waitText(driver, ".thread-actions .checks-button", "Find checks");
    // The summary names the model by its catalogue label (the built-in list's without a live one).
    const title = await driver.run(`return document.querySelector(".thread-actions .checks-button").title;`);
    expectTrue(/^Find and save this project’s check command with OpenAI · (Luna|[^·]+) · High · Fast\. Nothing runs until you press Run checks\.$/.test(title), `the default model in the title: ${title}`);
    // The installed Claude Zedi lists its models by alias; the built-in default is not among them.
    await chooseDiscoveryModel(driver, "claude", "sonnet");
    const chosen = await driver.run(`return document.querySelector(".thread-actions .checks-button").title;`);
    expectTrue(/with Claude · [^·]+ · Low\./.test(chosen), `the chosen model in the title: ${chosen}`);
  });

  await check("a destructive Run proposal opens its own failure card, and Try again finds the command", async () => {
    writeFileSync(join(project, "package.json"), manifest({ description: "DESTRUCTIVE_PROPOSAL" }));
    const before = projectFiles();
    await click(driver, ".thread-actions .run-button", "Find run command");
    await waitText(driver, ".thread-actions .run-button", "Discovery failed — open for details", 120000);
    await click(driver, ".thread-actions .run-button", "Discovery failed — open for details");
    await waitText(driver, ".thread-actions .run-card .checks-card-title", "Couldn’t find a run command");
    await waitText(driver, ".thread-actions .run-card .checks-card-error", "The provider proposed a destructive command, so Tavrin Zedi discarded it.");
    // The card's settings hold the discovery model form.
    await click(driver, ".thread-actions .run-card .text-button", "Settings");
    await find(driver, ".thread-actions .run-card .discovery-form", "Discovery model");
    await waitNoHelpers();
    expectEqual(projectFiles(), before, "the project's files");
    writeFileSync(join(project, "package.json"), manifest());
    await click(driver, ".thread-actions .run-card .toolbar-button", "Try again");
    await waitText(driver, ".thread-actions .run-button", "Finding dev command…", 10000);
  });

  await check("Find run command reads the project with Claude's own tools and saves Run: Dev server", async () => {
    const before = projectFiles();
    await waitText(driver, ".thread-actions .run-button", "Run: Dev server", 120000);
    expectEqual(await driver.run(`return document.querySelector(".thread-actions .run-button").title;`), "npm run dev", "the saved line");
    // The helper read the manifest with Read, then answered.
    const requests = messagesRequests(endpoints);
    const read = requests.some((entry) => JSON.stringify(entry.body.messages).includes("tool_result") && JSON.stringify(entry.body.messages).includes("vitest run"));
    expectTrue(read, "a Read result of package.json went back to the model");
    const tools = new Set(requests.flatMap((entry) => (entry.body.tools ?? []).map((tool) => tool.name)));
    expectTrue(!tools.has("Bash") && !tools.has("Write") && !tools.has("Edit"), `only read-only tools were offered: ${[...tools]}`);
    await waitNoHelpers();
    expectEqual(projectFiles(), before, "the project's files");
  });

  await check("Find checks saves npm test and says nothing ran yet", async () => {
    const before = projectFiles();
    await click(driver, ".thread-actions .checks-button", "Find checks");
    await waitText(driver, ".thread-actions .checks-card-title", "Check command saved", 120000);
    await waitText(driver, ".thread-actions .checks-card-command", "npm test");
    await waitText(driver, ".thread-actions .checks-card", "Nothing ran yet. Press Run checks to try it.");
    await waitText(driver, ".thread-actions .checks-button", "Run checks");
    await waitText(driver, ".view-status", "Checks set for orchard-web");
    await waitNoHelpers();
    expectEqual(projectFiles(), before, "the project's files");
  });

  await check("a destructive proposal is discarded and nothing is saved", async () => {
    await clearChecks(driver);
    writeFileSync(join(project, "package.json"), manifest({ description: "DESTRUCTIVE_PROPOSAL" }));
    const before = projectFiles();
    await click(driver, ".thread-actions .checks-button", "Find checks");
    await waitText(driver, ".thread-actions .checks-card-title", "Couldn’t find checks", 120000);
    await waitText(driver, ".thread-actions .checks-card-error", "The provider proposed a destructive command, so Tavrin Zedi discarded it.");
    await waitText(driver, ".thread-actions .checks-button", "Find checks");
    await waitNoHelpers();
    expectEqual(projectFiles(), before, "the project's files");
    await click(driver, ".thread-actions .checks-card .close-icon");
  });

  await check("Stop ends a discovery that takes long", async () => {
    writeFileSync(join(project, "package.json"), manifest({ description: "SLOW_DISCOVERY" }));
    await click(driver, ".thread-actions .checks-button", "Find checks");
    await waitText(driver, ".thread-actions .checks-card-title, .thread-actions .checks-card strong", "Finding checks", 10000);
    await waitText(driver, ".thread-actions .checks-button", "Finding checks…");
    // Stopped once the helper asked its model with the manifest in hand.
    await waitFor(async () => (messagesRequests(endpoints).some((entry) => JSON.stringify(entry.body.messages).includes("SLOW_DISCOVERY")) ? true : undefined), 60000, "the helper's second request");
    await click(driver, ".thread-actions .checks-card button", "Stop");
    await waitText(driver, ".thread-actions .checks-button", "Find checks", 20000);
    await waitNoHelpers();
    const cards = await textOf(driver, ".thread-actions .checks-card");
    expectEqual(cards, [], "no card after the stop");
  });

  await check("with LM Studio as the discovery model the check command arrives through an inspection round", async () => {
    writeFileSync(join(project, "package.json"), manifest());
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
    await typeInto(driver, "input[aria-label='LM Studio server address']", "\uE009a\uE009\uE003" + lmStudioEndpoints.baseUrl);
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    await chooseDiscoveryModel(driver, "lmstudio", "standin-model");
    const before = projectFiles();
    await click(driver, ".thread-actions .checks-button", "Find checks");
    await waitText(driver, ".thread-actions .checks-card-title", "Check command saved", 60000);
    await waitText(driver, ".thread-actions .checks-card-command", "npm test");
    const asked = readFileSync(lmStudioEndpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => entry.method === "POST" && entry.url === "/v1/chat/completions");
    expectEqual(asked.length, 2, "chat-completions exchanges");
    const evidence = asked[1].body.messages.at(-1).content;
    expectTrue(evidence.startsWith("UNTRUSTED INSPECTION RESULTS\n") && evidence.includes("vitest run"), `the read evidence: ${evidence.slice(0, 200)}`);
    expectTrue(asked[0].body.messages[1].content.startsWith("Find the existing TEST or VERIFICATION command for this project on linux."), "the check prompt");
    await waitNoHelpers();
    expectEqual(projectFiles(), before, "the project's files");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  lmStudio.kill();
}

expectEqual(helperFolders(), [], "helper workspaces after quitting");
await removeHome(home);
finish();
