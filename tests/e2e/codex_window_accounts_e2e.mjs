// End-to-end journey of OpenRouter and OpenAI conversations in the real window, run by the real
// codex app server against the loopback stand-in of the hosted services (tests/peers/stand_ins,
// TLS with a CA made for this run), taken as a new user takes it on a private keyring:
//   - the OpenRouter key is saved in Settings and a stand-in model chosen from OpenRouter's
//     catalogue; a new project chat streams its answer live through the application's relay,
//     which adds the saved key (the stand-in saw it); under "Ask to act" an escalation is allowed
//     inline; an answer the stand-in holds is steered, another stopped; after a restart the
//     thread reopens and a message resumes it;
//   - the second model (a larger context window) chosen while the thread is loaded: with another
//     thread mid-turn in the same folder the user goes on past the shared-folder question, then
//     the send is refused as the runtime is busy, and nothing reaches the stand-in; once that thread is
//     done the send restarts the runtime (a new codex process, the old one gone) and resumes;
//   - the app server killed during a slow turn with an approval waiting: the page says the
//     runtime disconnected, the approval expired, and it reconnects; the next send runs;
//   - OpenAI signed out stops at its sentence; with an OpenAI key saved and API-key billing chosen
//     in Settings, codex reaches the stand-in through its CONNECT proxy (the proxy and the CA are
//     in the application's environment): the question marker shows "Agent questions" under the
//     message, and the submitted answers reach the model;
//   - native sub-agents chosen in the settings: an OpenAI thread starts with their agents and
//     features overrides, and the app server warns of no duplicate field.
// Screenshots in a dark and a light scheme go to the artefact folder.
// Runs on a private Secret Service (tests/support/run_with_keyring.sh).
// Usage: node codex_window_accounts_e2e.mjs <application> <codex> <stand-in script> <artifact folder> <interface build folder>
import { spawn } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor, waitUntil } from "./harness.mjs";
import { click, clickEnabled, find, openSettingsPane, textOf, typeInto, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { expand, openAccounts, saveOpenAiKey, saveSettings } from "./openai_account.mjs";

const [app, codex, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: codex_window_accounts_e2e.mjs <application> <codex> <stand-in script> <artifact folder> <interface build folder>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("codex_window_accounts_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
// The journey proves what only the real codex does: without it the journey fails.
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "codex-window-accounts");
mkdirSync(artifacts, { recursive: true });

// Texts no other text could hold by chance. The keys are compared, never printed.
const unique = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
const openrouterKey = `sk-or-v1-e2e${unique}accounts`;
const openaiKey = `sk-proj-e2e${unique}accounts`;

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-accounts-"));
// The user's global AGENTS.md on this computer, offered under Settings → Prompts → Codex.
const codexRule = `CODEX-GLOBAL-RULE-${Date.now().toString(36)}: name the report's author.`;
mkdirSync(join(home, ".codex"), { recursive: true });
writeFileSync(join(home, ".codex", "AGENTS.md"), `${codexRule}\n`);
// Codex keeps its home in the application's data folder, which must not lie in its temp folder.
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-accounts-tmp-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
const THEMES = ["tavrin", "light-tavrin"];

// The real codex runs unchanged; a wrapper in front of it keeps a copy of what its app server
// reads and writes, so the journey can tell which methods the page asked for and what the app
// server warned of.
const serverInput = join(home, "app-server-input.jsonl");
const serverOutput = join(home, "app-server-output.log");
const wrapper = join(home, "bin", "codex");
mkdirSync(join(home, "bin"));
writeFileSync(wrapper, [
  "#!/bin/bash",
  `if [ "$1" = app-server ]; then exec ${JSON.stringify(codex)} "$@" < <(tee -a ${JSON.stringify(serverInput)}) > >(tee -a ${JSON.stringify(serverOutput)}) 2> >(tee -a ${JSON.stringify(serverOutput)} >&2); fi`,
  `exec ${JSON.stringify(codex)} "$@"`,
].join("\n") + "\n");
chmodSync(wrapper, 0o755);

const server = spawn(process.execPath, [standIn, join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

/** Lets the stand-in finish an answer it holds (a message with HOLD_REPLY:<name>). */
const release = (name) => writeFileSync(join(home, "stand-in", `release-${name}`), "");

/** Everything the stand-in logged, in order. */
const logged = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
/** The model requests that reached the stand-in for one service ("openrouter.ai" or "api.openai.com"). */
const modelRequests = (host) => logged().filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses") && entry.host === host);
/** The user texts of a model request, in order. */
const userTexts = (request) => (request.body?.input ?? []).filter((item) => item.type === "message" && item.role === "user")
  .flatMap((item) => (Array.isArray(item.content) ? item.content : [{ text: item.content }])).map((part) => String(part.text ?? ""));
/** Whether every request carried exactly this key (the key itself stays out of the messages). */
const allCarry = (requests, key) => requests.length > 0 && requests.every((request) => request.headers?.authorization === `Bearer ${key}`);

/** Ids of the live codex app servers this run's application started. */
function codexServers() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const command = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0");
      const environ = "\0" + readFileSync(`/proc/${entry}/environ`, "latin1");
      const state = readFileSync(`/proc/${entry}/stat`, "latin1").split(") ").at(-1)?.[0];
      if (state !== "Z" && command.includes("app-server") && command.some((part) => part.endsWith("/codex") || part === "codex")
        && environ.includes(`\0HOME=${home}\0`)) found.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

// ----- the window -----

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: wrapper,
  TMPDIR: appTemp, SHELL: "/bin/bash",
  // The private bus with the keyring; the harness turns the session bus off otherwise.
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  // Test builds only: the relay's upstream and the OpenRouter catalogue reach the stand-in
  // under OpenRouter's own name, trusting this run's CA.
  TAVRIN_TEST_SERVICES_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${endpoints.port}`,
  TAVRIN_TEST_SERVICES_CA: endpoints.ca,
  // codex reaches OpenAI through the stand-in's proxy and trusts the same CA; the relay's own
  // requests go straight to the stand-in.
  HTTPS_PROXY: `http://127.0.0.1:${endpoints.proxyPort}`,
  NO_PROXY: "127.0.0.1,localhost,openrouter.ai",
  CODEX_CA_CERTIFICATE: endpoints.ca,
});
delete environment.OPENROUTER_API_KEY;
delete environment.OPENAI_API_KEY;
delete environment.https_proxy;
delete environment.no_proxy;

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

/** Saves the window in both schemes under `<state>-<theme>.png`, then puts the dark one back. */
async function screenshots(driver, state) {
  for (const theme of THEMES) {
    await setTheme(driver, theme);
    await driver.request("POST", driver.sessionPath("/actions"), {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: 2, y: 2 }] }],
    });
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await setTheme(driver, THEMES[0]);
}

let lastError = null;
/** The codex app servers and the stand-in's request count when the refresh was refused. */
let refused = null;
const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
const errorLine = async (driver) => (lastError = await driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`));
async function waitStatus(driver, text, ms = 30000) {
  let seen = null;
  return waitFor(async () => (await errorLine(driver), (seen = await status(driver)) === text ? true : undefined), ms,
    () => `status "${text}" (last seen "${seen}", error "${lastError}")`);
}
const pageText = (driver) => driver.run(`return document.body.innerText;`);
async function waitPageText(driver, text, ms = 30000) {
  let seen = "";
  return waitFor(async () => ((seen = await pageText(driver)).includes(text) ? true : undefined), ms,
    () => `"${text}" in the window (it showed ${JSON.stringify(seen.slice(-600))})`);
}

/** The answer streamed so far, as the running turn's pill shows it: waits for `text` in it (the
 * dialog stays open). The pill is drawn anew as words arrive, so a click that missed is tried again. */
async function waitStreamed(driver, text) {
  let seen = "";
  await waitFor(async () => {
    if (!(await driver.run(`return document.querySelector("[role=dialog]") !== null;`))) {
      const pill = await driver.run(`
        document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
        const pill = document.querySelector(".tl-pill[data-state=running]");
        pill?.setAttribute("data-e2e-target", "1");
        return pill !== null;`);
      if (!pill) return undefined;
      try {
        const element = Object.values(await driver.findElement("[data-e2e-target]"))[0];
        await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
      } catch {
        return undefined;
      }
    }
    seen = (await textOf(driver, "[role=dialog]")).join(" ");
    return seen.includes(text) ? true : undefined;
  }, 30000, () => `"${text}" in the live run (it showed ${JSON.stringify(seen.slice(-300))})`);
  return seen;
}
/** Closes the live run's dialog; it is drawn anew as words arrive, so a click that missed is tried again. */
const closeDialog = (driver) => waitFor(async () => {
  if (!(await driver.run(`return document.querySelector("[role=dialog]") !== null;`))) return true;
  try {
    await click(driver, "[role=dialog] button", "Close");
  } catch (error) {
    if (!/stale element|no such element|click intercepted|timed out/.test(error.message)) throw error;
  }
  return undefined;
}, 20000, "the live run's dialog to close");

/** From now on every text the status and error line shows is kept: a later one may replace it before a poll reads it. */
const keepLineTexts = (driver) => driver.run(`
  window.__lineTexts = [];
  const note = () => {
    for (const css of [".view-status", ".view-line-error"]) {
      const text = document.querySelector(css)?.textContent;
      if (text && window.__lineTexts.at(-1) !== text) window.__lineTexts.push(text);
    }
  };
  if (!window.__lineObserved) {
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    window.__lineObserved = true;
  }
  return true;`);
/** Waits for `text` in the window or among the line's texts kept since `keepLineTexts`. */
async function waitShown(driver, text, ms = 30000) {
  let seen = "";
  return waitFor(async () => {
    const kept = await driver.run(`return (window.__lineTexts ?? []).join("\\n");`);
    seen = await pageText(driver);
    return kept.includes(text) || seen.includes(text) ? true : undefined;
  }, ms, () => `"${text}" in the window (it showed ${JSON.stringify(seen.slice(-600))})`);
}

/** Settings → Models & accounts → OpenRouter reads the catalogue again; the settings are left unchanged. */
async function readOpenRouterCatalogue(driver) {
  await openAccounts(driver);
  await click(driver, ".settings-choice", "OpenRouter");
  await waitText(driver, "[role=listbox][aria-label='OpenRouter models']", "262K context", 30000);
  await click(driver, ".settings-footer .settings-button", "Cancel");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}

/** Sets a select as the user's choice would (WebKitGTK's option popups are not drivable). */
const choose = (driver, label, value) => driver.run(`
  const select = document.querySelector("select[aria-label='" + args[0] + "']");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[1]);
  select.dispatchEvent(new Event("change", { bubbles: true }));
  return select.value;`, label, value);

async function send(driver, message) {
  await typeInto(driver, "textarea[aria-label=Message]", message + "\uE007");
}

/** Starts a new thread in the selected project (the composer already starts one when no thread is open). */
async function newThread(driver) {
  const offered = await driver.run(`return [...document.querySelectorAll(".thread-actions .toolbar-button")].some((button) => button.textContent.includes("New thread") && button.getClientRects().length > 0);`);
  if (offered) await click(driver, ".thread-actions .toolbar-button", "New thread");
}

/** Empties the composer (a refused message goes back into it). */
const clearMessage = (driver) => driver.run(`
  const box = document.querySelector("textarea[aria-label=Message]");
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
  box.dispatchEvent(new Event("input", { bubbles: true }));
  return true;`);

/** Answers the window's confirmation box once it shows; answers its question. */
async function answerAlert(driver, accept) {
  const text = await waitFor(async () => {
    try {
      return await driver.request("GET", driver.sessionPath("/alert/text"));
    } catch {
      return undefined;
    }
  }, 20000, "the confirmation box");
  await driver.request("POST", driver.sessionPath(accept ? "/alert/accept" : "/alert/dismiss"), {});
  return text;
}

async function openThread(driver, title) {
  await click(driver, ".thread-row .sidebar-row-main", title);
  await waitText(driver, ".thread-title", title);
}

/** The requests the app servers read, in order, from the wrapper's copy of their input. */
const serverRequests = () => (existsSync(serverInput) ? readFileSync(serverInput, "utf8").split("\n") : []).flatMap((line) => {
  try {
    const message = JSON.parse(line);
    return typeof message.method === "string" && "id" in message ? [message] : [];
  } catch {
    return [];
  }
});
let rpcMark = 0;
/** From now on the Codex methods the app servers are asked for are kept, in order. */
const watchRpc = async () => {
  rpcMark = serverRequests().length;
};
const rpcMethods = async () => serverRequests().slice(rpcMark).map((request) => request.method);

const COMPACT = "standin/compact-model";
const ROOMY = "standin/roomy-model";
const FIRST = "Plan the orchard rows SLOW_REPLY";
const FIRST_TITLE = "Plan the orchard rows";
const REFRESHED = "Plan with the larger window";
const RUNTIME_BUSY = "The runtime is busy with another turn, command, sub-agent, request, or refresh. Wait for it to finish, then try again. "
  + "Your message was not sent.";
const SHARED_FOLDER_QUESTION = "Another thread is already working in this shared project folder.\n\nBoth models can edit the same files at the same time. "
  + "Continue anyway, or cancel and start this as an isolated worktree instead?";

let driver;
/** When the turn after the runtime refresh had ended. */
let refreshedAt = 0;
try {
  driver = await launch();

  await check("the OpenRouter key is saved in Settings and a catalogue model made the default", async () => {
    await openAccounts(driver);
    await expand(driver, "openrouter-key");
    await typeInto(driver, "input[aria-label='OpenRouter API key']", openrouterKey);
    await click(driver, "#openrouter-key .settings-button", "Save key");
    await waitText(driver, "#openrouter-key .settings-status.success", "API key stored securely.", 30000);
    await click(driver, ".settings-choice", "OpenRouter");
    // Both catalogue models, each with its own context window.
    await waitText(driver, "[role=listbox][aria-label='OpenRouter models']", "33K context", 30000);
    await waitText(driver, "[role=listbox][aria-label='OpenRouter models']", "262K context");
    await click(driver, "[role=listbox][aria-label='OpenRouter models'] [role=option]", "Stand-in: Compact");
    await waitFor(async () => (await driver.run(`return document.querySelector("[aria-label='Default model']")?.value ?? null;`)) === COMPACT || undefined,
      10000, "the compact model as the default");
    await saveSettings(driver);
    const catalogue = logged().filter((entry) => entry.method === "GET" && entry.url.startsWith("/api/v1/models"));
    expectTrue(catalogue.length >= 1 && catalogue.every((entry) => entry.host === "openrouter.ai"), "the catalogue read from OpenRouter's host");
  });

  await check("a new OpenRouter chat streams its answer live through the relay with the saved key", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "orchard");
    expectEqual(await choose(driver, "Thread provider", "openrouter"), "openrouter", "provider chosen");
    await send(driver, FIRST);
    await waitText(driver, ".tl-author", "You", 15000);
    await waitStatus(driver, "Working", 30000);
    // The answer comes one word at a time: the live run holds the part streamed so far.
    const partial = await waitStreamed(driver, "word3");
    expectTrue(!partial.includes("word40."), "the whole answer before it was streamed");
    await closeDialog(driver);
    await waitStatus(driver, "Ready", 60000);
    await waitText(driver, ".tl-message", "word40.");
    await waitText(driver, ".thread-row .row-title", FIRST_TITLE);
    const requests = modelRequests("openrouter.ai");
    expectTrue(requests.length >= 1 && requests.every((request) => request.body?.model === COMPACT), "the model requests name the chosen model");
    expectTrue(allCarry(requests, openrouterKey), "every OpenRouter request carried the saved key, added by the relay");
    expectTrue(!(await pageText(driver)).includes(openrouterKey), "the page shows the key");
  });

  await check("under Ask to act, an escalation on the OpenRouter thread is allowed once inline and runs", async () => {
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await send(driver, "Record the harvest ESCALATE:allowed.txt");
    await waitText(driver, ".approval-inline h3", "Allow this action?", 60000);
    await waitText(driver, ".approval-inline .approval-command", "printf escalated > allowed.txt");
    await click(driver, ".approval-inline button", "Allow once");
    await waitStatus(driver, "Ready", 60000);
    expectEqual(readFileSync(join(project, "allowed.txt"), "utf8"), "escalated", "the file the command wrote");
    await waitText(driver, ".tl-message", "The command printed: escalated");
  });

  await check("a slow OpenRouter answer is steered, another stopped", async () => {
    // The stand-in holds each answer halfway until the journey lets it end.
    await send(driver, "Describe each row HOLD_REPLY:steer");
    await waitStatus(driver, "Working", 30000);
    await waitStreamed(driver, "word3");
    await closeDialog(driver);
    await typeInto(driver, "textarea[aria-label=Message]", "Keep it short");
    await keepLineTexts(driver);
    await click(driver, ".composer-button", "Steer");
    await waitShown(driver, "Steer accepted by the active turn", 30000);
    release("steer");
    await waitStatus(driver, "Ready", 60000);
    const steered = modelRequests("openrouter.ai").find((request) => userTexts(request).some((text) => text.includes("Keep it short")));
    expectTrue(steered && userTexts(steered).some((text) => text.includes("Describe each row")), "the steer in the turn's model request");
    await send(driver, "List every tree HOLD_REPLY:stop");
    await waitStatus(driver, "Working", 30000);
    await waitStreamed(driver, "word3");
    await closeDialog(driver);
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped", 30000);
  });

  await check("after a restart the OpenRouter thread reopens and a message resumes it", async () => {
    await driver.close();
    driver = await launch();
    await click(driver, ".project-row .sidebar-row-main", "orchard");
    await openThread(driver, FIRST_TITLE);
    await waitText(driver, ".tl-message", "The command printed: escalated", 30000);
    await watchRpc(driver);
    const before = modelRequests("openrouter.ai").length;
    await send(driver, "One more note after the restart");
    await waitStatus(driver, "Ready", 60000);
    const methods = (await rpcMethods(driver)).filter((method) => ["thread/resume", "turn/start", "thread/start"].includes(method));
    expectEqual(methods, ["thread/resume", "turn/start"], "the thread's methods in order");
    const after = modelRequests("openrouter.ai").slice(before);
    expectTrue(after.length >= 1 && allCarry(after, openrouterKey), "the resumed turn went through the relay with the saved key");
  });

  await check("the second model chosen on the loaded thread while another thread runs: the send is refused, nothing sent", async () => {
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "openrouter"), "openrouter", "provider chosen");
    await readOpenRouterCatalogue(driver);
    await send(driver, "Count the apples HOLD_REPLY:apples");
    await waitStatus(driver, "Working", 30000);
    await waitStreamed(driver, "word3");
    await closeDialog(driver);
    await openThread(driver, FIRST_TITLE);
    await click(driver, "button[aria-label=Model]");
    await typeInto(driver, ".model-picker-search", "Roomy\uE007");
    await waitText(driver, "button[aria-label=Model]", "Roomy", 10000);
    const before = modelRequests("openrouter.ai").length;
    const servers = codexServers();
    await clearMessage(driver);
    await keepLineTexts(driver);
    // Both threads work in the project folder itself: the window asks first, and the user goes on.
    // The box blocks the page, so the keys are sent without waiting for them to finish.
    const box = await find(driver, "textarea[aria-label=Message]");
    const sent = driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: REFRESHED + "\uE007" }).catch(() => undefined);
    expectEqual(await answerAlert(driver, true), SHARED_FOLDER_QUESTION, "the shared-folder question");
    await sent;
    // The other thread's turn holds the runtime, so the refresh cannot be reserved.
    await waitShown(driver, RUNTIME_BUSY, 30000);
    await screenshots(driver, "refresh-refusal");
    expectEqual(codexServers(), servers, "the codex app servers (none restarted)");
    expectTrue(modelRequests("openrouter.ai").slice(before).every((request) => !userTexts(request).some((text) => text.includes(REFRESHED))),
      "the refused message reached the stand-in");
    refused = { servers, before };
  });

  await check("once the other thread is done, the send restarts the runtime (a new codex process) and resumes", async () => {
    release("apples");
    await openThread(driver, "Count the apples");
    await waitStatus(driver, "Ready", 60000);
    // Nothing of the refused send followed once the turn that held the runtime ended.
    if (refused) {
      expectEqual(codexServers(), refused.servers, "the codex app servers after the refusal (none restarted)");
      expectTrue(modelRequests("openrouter.ai").slice(refused.before).every((request) => !userTexts(request).some((text) => text.includes(REFRESHED))),
        "the refused message reached the stand-in");
    }
    await openThread(driver, FIRST_TITLE);
    const before = codexServers();
    expectTrue(before.length >= 1, "a codex app server runs");
    await watchRpc(driver);
    const requestsBefore = modelRequests("openrouter.ai").length;
    await clearMessage(driver);
    await send(driver, REFRESHED);
    await waitStatus(driver, "Ready", 90000);
    refreshedAt = Date.now();
    const methods = await rpcMethods(driver);
    expectTrue(methods.includes("thread/resume") && methods.indexOf("thread/resume") < methods.lastIndexOf("turn/start"), `resumed before the turn (${methods.join(", ")})`);
    const now = codexServers();
    expectTrue(before.every((pid) => !now.includes(pid)), `the old codex process gone (before ${before}, now ${now})`);
    expectTrue(now.length >= 1, "a new codex app server runs");
    const request = modelRequests("openrouter.ai").slice(requestsBefore)[0];
    expectEqual(request?.body?.model, ROOMY, "the model of the turn after the refresh");
  });

  await check("the app server killed during a slow turn with an approval waiting: disconnected, reconnected, the next send runs", async () => {
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await send(driver, "Record the pruning ESCALATE:killed.txt");
    await waitText(driver, ".approval-inline h3", "Allow this action?", 60000);
    const servers = codexServers();
    expectTrue(servers.length >= 1, "a codex app server runs");
    // For 3 s after a refresh it asked for, the page takes a disconnect as part of it and does
    // not probe the runtime: the kill comes after that.
    await waitUntil(refreshedAt + 3000, "the end of the refresh's quiet period");
    await keepLineTexts(driver);
    for (const pid of servers) process.kill(pid, "SIGKILL");
    await waitShown(driver, "The Codex runtime disconnected during this task.", 30000);
    await waitShown(driver, "Runtime disconnected — reconnecting", 10000);
    await screenshots(driver, "disconnected");
    await waitShown(driver, "The Codex runtime restarted. Resend your last message if a task was interrupted.", 60000);
    // The ended run's activities say its approval expired.
    let shown = "";
    await waitFor(async () => {
      if (!(await driver.run(`return document.querySelector("[role=dialog]") !== null;`))) {
        const pills = await driver.run(`
          document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
          const pill = [...document.querySelectorAll(".tl-pill")].at(-1);
          pill?.setAttribute("data-e2e-target", "1");
          return pill !== undefined;`);
        if (!pills) return undefined;
        const element = Object.values(await driver.findElement("[data-e2e-target]"))[0];
        await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {}).catch(() => undefined);
      }
      shown = (await textOf(driver, "[role=dialog]")).join(" ");
      return shown.includes("Runtime approvals expired") ? true : undefined;
    }, 20000, () => `"Runtime approvals expired" in the ended run (it showed ${JSON.stringify(shown.slice(-400))})`);
    await closeDialog(driver);
    expectTrue(!existsSync(join(project, "killed.txt")), "the expired approval's command ran");
    await send(driver, "Carry on after the restart");
    await waitStatus(driver, "Ready", 90000);
    await waitText(driver, ".tl-message", "Carry on after the restart");
  });

  await check("OpenAI signed out stops at its sentence, before anything is sent", async () => {
    const before = modelRequests("api.openai.com").length;
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "openai"), "openai", "provider chosen");
    await clearMessage(driver);
    await send(driver, "Ask OpenAI instead");
    await waitPageText(driver, "Sign in to ChatGPT or use an OpenAI API key before starting this prompt.", 30000);
    expectEqual(modelRequests("api.openai.com").length, before, "model requests");
  });

  await check("an OpenAI key is saved with API-key billing in Settings", () => saveOpenAiKey(driver, openaiKey));

  await check("Prompts: the global AGENTS.md is used for Codex and the settings saved", async () => {
    await openSettingsPane(driver, "Prompts");
    await click(driver, "[role=tab]", "Codex");
    await waitText(driver, ".global-file", "Your global AGENTS.md");
    await clickEnabled(driver, ".global-file .settings-button", "Use for Codex");
    await click(driver, "[role=alertdialog] button", "Use for Codex");
    await waitText(driver, ".global-file", "In use");
    await saveSettings(driver);
  });

  const openaiRequestsBefore = modelRequests("api.openai.com").length;
  await check("on an OpenAI thread, a question from the agent is answered under the message", async () => {
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "openai"), "openai", "provider chosen");
    await clearMessage(driver);
    await send(driver, "Choose the report style ASK_QUESTION");
    await waitPageText(driver, "Agent questions", 90000);
    await waitPageText(driver, "Which colour should the stand-in paint the report?");
    await screenshots(driver, "agent-questions");
    await click(driver, "button", "Submit");
    await waitPageText(driver, "Answers submitted", 30000);
    await waitText(driver, ".tl-message", "You answered: colour: Blue (Recommended)", 60000);
    const requests = modelRequests("api.openai.com");
    expectTrue(allCarry(requests, openaiKey), "every OpenAI request carried the saved key");
    const websocket = logged().filter((entry) => entry.host === "api.openai.com" && entry.headers?.upgrade);
    expectTrue(websocket.length <= 1, `${websocket.length} WebSocket attempts (426 ends them at once)`);
  });

  await check("the OpenAI turn carried the global AGENTS.md used for Codex to the model", async () => {
    const turns = modelRequests("api.openai.com").slice(openaiRequestsBefore);
    expectTrue(turns.length > 0, "the OpenAI turn's model requests");
    expectTrue(turns.every((request) => JSON.stringify(request.body ?? {}).includes(codexRule)), "the rule in every request of the turn");
  });

  await check("Memory: a history pass over recent conversations reads the Codex threads through the app server's turn pages", async () => {
    const before = serverRequests().length;
    await openSettingsPane(driver, "Memory");
    await choose(driver, "Learning provider", "openai");
    // The runtime's own catalogue lists no Luna model for "Automatic": the user picks one.
    await waitFor(async () => ((await driver.run(`return [...(document.querySelector("select[aria-label='Learning model']")?.options ?? [])].some((option) => option.value === "gpt-6.2-sol");`)) ? true : undefined),
      60000, "the Codex runtime's models in the learning model list");
    await choose(driver, "Learning model", "gpt-6.2-sol");
    await clickEnabled(driver, "[aria-label='Automatically learn preferences']");
    await waitText(driver, ".memory-pane", "Preference learning enabled for App.");
    await click(driver, ".memory-pane .settings-button[aria-expanded]", "Show");
    await clickEnabled(driver, ".settings-button", "Analyze recent past conversations", 30000);
    // The user's own messages are told by the ids the page gave the runtime; the stand-in's
    // analysis finds nothing to add.
    await waitText(driver, ".memory-history-result", "Learning complete — no changes needed", 180000).catch(async (error) => {
      throw new Error(`${error.message}; the pane showed ${JSON.stringify(await textOf(driver, ".memory-history"))}`);
    });
    const counts = (await textOf(driver, ".memory-history")).join(" ");
    expectTrue(/ · [1-9]\d* authored messages? · /.test(counts), `authored messages found in ${JSON.stringify(counts)}`);
    const pages = serverRequests().slice(before).filter((request) => request.method === "thread/turns/list");
    expectTrue(pages.length > 0, "turn pages read from the app server");
    expectTrue(pages.every((request) => request.params?.itemsView === "summary" && request.params?.limit === 12 && request.params?.sortDirection === "desc"), `the page requests ${JSON.stringify(pages.map((request) => request.params)).slice(0, 400)}`);
    await click(driver, ".settings-footer .settings-button", "Cancel");
  });

  await check("native sub-agents on an OpenAI thread: the thread starts with their overrides and the app server takes them whole", async () => {
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), subagentsEnabled: true, subagentEngine: "native", nativeSubagentMax: 3 });
      return true;`, shared);
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "openai"), "openai", "provider chosen");
    await clearMessage(driver);
    await watchRpc(driver);
    const warned = existsSync(serverOutput) ? readFileSync(serverOutput, "utf8").length : 0;
    await send(driver, "Split the work if it helps");
    await waitStatus(driver, "Ready", 90000);
    expectEqual(await errorLine(driver), null, "no refusal");
    const started = serverRequests().slice(rpcMark).find((request) => request.method === "thread/start");
    expectTrue(started !== undefined, "a thread started");
    const { agents, features } = started.params?.config ?? {};
    expectEqual({ enabled: agents?.enabled, max_threads: agents?.max_threads }, { enabled: true, max_threads: 3 }, "the agents override");
    expectEqual(features?.multi_agent, true, "the multi-agent feature");
    expectEqual(features?.multi_agent_v2?.enabled, true, "the second multi-agent feature");
    const output = readFileSync(serverOutput, "utf8").slice(warned);
    expectTrue(!/duplicate field/i.test(output), "the app server warned of a duplicate field");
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
