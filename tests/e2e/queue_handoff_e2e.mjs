// End-to-end journey of a provider hand-off in the real window, taken as a new user takes it on a
// private keyring: a finished LM Studio conversation (the real codex at the loopback LM Studio
// stand-in) is handed off to OpenRouter (the real codex through the application's relay at the
// loopback stand-in of the hosted services, TLS with a CA made for this run). The confirmation is
// accepted, the new thread's composer holds the bounded copy for review, and once sent the new
// thread says where it came from and its first model request carries the copy.
// Screenshots of the prepared hand-off and of the new thread, in a dark and a light scheme, go to
// the artefact folder.
// Runs on a private Secret Service (tests/support/run_with_keyring.sh).
// Usage: node queue_handoff_e2e.mjs <application> <codex> <LM Studio stand-in> <services stand-in> <artifact folder> <interface build folder>
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { choose, click, saveSchemes, typeInto, waitReady, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, lmStudioStandIn, servicesStandIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !lmStudioStandIn || !servicesStandIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: queue_handoff_e2e.mjs <application> <codex> <LM Studio stand-in> <services stand-in> <artifact folder> <interface build folder>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("queue_handoff_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "queue-handoff");
mkdirSync(artifacts, { recursive: true });

const unique = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
const openrouterKey = `sk-or-v1-e2e${unique}handoff`;
const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-queue-handoff-"));
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-queue-handoff-tmp-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const dialogs = join(home, "dialogs.jsonl");
writeFileSync(dialogs, "");
const shared = sharedModule(interfaceBuild);

/** Starts a stand-in and answers the endpoints line it prints. */
function startStandIn(script, folder) {
  const child = spawn(process.execPath, [script, folder], { stdio: ["ignore", "pipe", "inherit"] });
  const ready = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`the stand-in ${script} exited with ${code}`)));
  });
  return { child, ready };
}
const lmStudio = startStandIn(lmStudioStandIn, join(home, "lmstudio-stand-in"));
const services = startStandIn(servicesStandIn, join(home, "services-stand-in"));
const [lmStudioEnd, servicesEnd] = await Promise.all([lmStudio.ready, services.ready]);

const logged = (file) => readFileSync(file, "utf8").split("\n").filter(Boolean).flatMap((line) => {
  // The stand-in may be writing the last line as it is read.
  try {
    return [JSON.parse(line)];
  } catch {
    return [];
  }
});
/** The user texts of each OpenRouter model request, in order. */
const openRouterUserTexts = () => logged(servicesEnd.requestsLog)
  .filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses") && entry.host === "openrouter.ai")
  .map((entry) => (entry.body?.input ?? []).filter((item) => item.type === "message" && item.role === "user")
    .flatMap((item) => (Array.isArray(item.content) ? item.content : [{ text: item.content }])).map((part) => String(part.text ?? "")));

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: dialogs, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: codex,
  TMPDIR: appTemp, SHELL: "/bin/bash",
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  // Test builds only: the relay's upstream and the OpenRouter catalogue reach the stand-in under
  // OpenRouter's own name, trusting this run's CA.
  TAVRIN_TEST_SERVICES_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${servicesEnd.port}`,
  TAVRIN_TEST_SERVICES_CA: servicesEnd.ca,
});
delete environment.OPENROUTER_API_KEY;
delete environment.OPENAI_API_KEY;

async function answerAlert(driver, accept) {
  const text = await waitFor(async () => {
    try {
      return await driver.request("GET", driver.sessionPath("/alert/text"));
    } catch {
      return undefined;
    }
  }, 10000, "the confirmation box");
  await driver.request("POST", driver.sessionPath(accept ? "/alert/accept" : "/alert/dismiss"), {});
  return text;
}

const SOURCE = "Plan the pear rows";
const composerText = (driver) => driver.run(`return document.querySelector("textarea[aria-label=Message]")?.value ?? null;`);

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");

  await check("LM Studio's server and an OpenRouter key with a catalogue model are set in Settings", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    await waitText(driver, ".settings-pane-title", "Models & accounts");
    if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
    await typeInto(driver, "input[aria-label='LM Studio server address']", "\uE009a\uE009\uE003" + lmStudioEnd.baseUrl);
    await click(driver, "#lmstudio-server .settings-button", "Refresh models");
    await waitText(driver, "#lmstudio-server .settings-muted", "1 model available", 30000);
    if (!(await driver.run(`return document.querySelector("#openrouter-key.open") !== null;`))) await click(driver, "#openrouter-key .account-row-head");
    await typeInto(driver, "input[aria-label='OpenRouter API key']", openrouterKey);
    await click(driver, "#openrouter-key .settings-button", "Save key");
    await waitText(driver, "#openrouter-key .settings-status.success", "API key stored securely.", 30000);
    await click(driver, ".settings-choice", "OpenRouter");
    await waitText(driver, "[role=listbox][aria-label='OpenRouter models']", "33K context", 30000);
    await click(driver, "[role=listbox][aria-label='OpenRouter models'] [role=option]", "Stand-in: Compact");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
  });

  await check("a finished LM Studio thread is handed off to OpenRouter with a bounded copy for review", async () => {
    appendFileSync(dialogs, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "orchard");
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    await typeInto(driver, "textarea[aria-label=Message]", SOURCE + "\uE007");
    await waitText(driver, ".tl-message", "from the stand-in.", 60000);
    await waitStatus(driver, "Ready", 60000);
    await waitText(driver, ".thread-title", SOURCE, 30000);
    // The open thread's provider control offers the hand-off to each other provider.
    const offered = await driver.run(`return [...document.querySelector("select[aria-label='Thread provider']").options].map((option) => option.textContent);`);
    expectTrue(offered.includes("Hand off to OpenRouter") && offered.includes("LM Studio"), `the provider control's choices (${offered})`);
    // The choice asks for a confirmation box; the call returns while the box is open.
    await choose(driver, "Thread provider", "openrouter").catch(() => undefined);
    const question = await answerAlert(driver, true);
    expectTrue(question.startsWith("Hand off the current thread to OpenRouter?\n\nTavrin Zedi will start a separate provider thread"), `the question (${question})`);
    await waitStatus(driver, "Provider handoff ready", 30000);
    expectEqual(await driver.run(`return document.querySelector("select[aria-label='Thread provider']")?.value ?? null;`), "openrouter", "the target provider chosen");
    const prompt = await composerText(driver);
    expectTrue(prompt?.startsWith(`Continue “${SOURCE}” from a provider handoff.\n\n`), `the prompt in the composer (${JSON.stringify(prompt?.slice(0, 120))})`);
    expectTrue(prompt.includes("- Source provider: LM Studio") && prompt.includes("### User\n" + SOURCE) && prompt.includes("### Assistant\nReply 1 from the stand-in."), "the copied conversation");
    expectEqual(openRouterUserTexts().length, 0, "OpenRouter asked before the user sent");
    await saveSchemes(driver, shared, artifacts, "handoff-ready");
  });

  await check("sent, the new OpenRouter thread says where it came from and its first request carries the copy", async () => {
    await click(driver, ".composer-send", "Send");
    await waitText(driver, ".thread-handoff-link", `From ${SOURCE}`, 60000);
    await waitFor(async () => (openRouterUserTexts().length > 0 ? true : undefined), 60000, "the first OpenRouter request");
    const first = openRouterUserTexts()[0];
    expectTrue(first.at(-1)?.startsWith("Continue “"), `the first request's message (${JSON.stringify(first.at(-1)?.slice(0, 80))})`);
    await waitStatus(driver, "Ready", 60000);
    await saveSchemes(driver, shared, artifacts, "handoff-thread");
    // The link leads back to the source conversation.
    await click(driver, ".thread-handoff-link", `From ${SOURCE}`);
    await waitText(driver, ".thread-title", SOURCE, 30000);
    await waitText(driver, ".thread-subtitle .provider-tag", "LM Studio");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  lmStudio.child.kill();
  services.child.kill();
  for (const child of [lmStudio.child, services.child])
    await waitFor(() => (child.exitCode !== null || child.signalCode !== null ? true : undefined), 10000, "the stand-in to end").catch(() => undefined);
}

await removeHome(home);
await removeHome(appTemp);
finish();
