// End-to-end journey of LM Studio conversations in the real window, run by the real codex app
// server against the loopback LM Studio stand-in (tests/peers/stand_ins), taken as a new user
// takes it: Settings points LM Studio at the local server and makes it the default; a new chat
// in a project streams its answer live to "Ready" and is listed in the project, the app server
// offering the tools of the app's bridge it started for the thread; under "Ask to act" a command
// that asks to leave the sandbox is allowed once inline and writes its file; the agent's read of
// the project's Terminal through the bridge is asked about, answered, and its record reaches
// the model; the
// same request from a thread not open waits in the dialog that names that thread and is denied,
// writing nothing; a slow answer is steered, another stopped; OpenRouter without a key and OpenAI
// signed out stop at their sentences. After twelve turns and a restart on the same data the
// thread opens with its commands, loads its earlier messages, is renamed and exported, and a new
// message resumes the thread in the app server before its turn starts (a wrapper in front of
// codex keeps a copy of what its app server reads).
// Screenshots of the main states, in a dark and a light scheme, go to the artefact folder.
// Usage: node codex_window_e2e.mjs <application> <codex> <stand-in script> <artifact folder> <interface build folder>
import { spawn } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, find, textOf, typeInto, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, codex, standIn, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !codex || !standIn || !artifactRoot || !interfaceBuild) {
  console.error("usage: codex_window_e2e.mjs <application> <codex> <stand-in script> <artifact folder> <interface build folder>");
  process.exit(2);
}
// The journey proves what only the real codex does: without it the journey fails.
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "codex-window");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-window-"));
// Codex keeps its home in the application's data folder, which must not lie in its temp folder:
// the application gets a temp folder of its own beside the test home.
const appTemp = mkdtempSync(join(tmpdir(), "tavrin-e2e-codex-window-tmp-"));
const project = join(home, "projects", "garden");
mkdirSync(project, { recursive: true });
mkdirSync(join(home, "exports"), { recursive: true });
const exported = join(home, "exports", "Garden notes.md");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);
const THEMES = ["tavrin", "light-tavrin"];

// The real codex runs unchanged; a wrapper in front of it keeps a copy of what its app server
// reads, so the journey can tell which methods the page asked for.
const serverInput = join(home, "app-server-input.jsonl");
const wrapper = join(home, "bin", "codex");
mkdirSync(join(home, "bin"));
writeFileSync(wrapper, [
  "#!/bin/bash",
  `if [ "$1" = app-server ]; then exec ${JSON.stringify(codex)} "$@" < <(tee -a ${JSON.stringify(serverInput)}); fi`,
  `exec ${JSON.stringify(codex)} "$@"`,
].join("\n") + "\n");
chmodSync(wrapper, 0o755);

const server = spawn(process.execPath, [standIn, join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});

/** The model requests codex sent the stand-in, in order. */
const modelRequests = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
  .filter((entry) => entry.method === "POST" && entry.url.endsWith("/responses"));
/** The user texts of a model request, in order. */
const userTexts = (request) => (request.body?.input ?? []).filter((item) => item.type === "message" && item.role === "user")
  .flatMap((item) => (Array.isArray(item.content) ? item.content : [{ text: item.content }])).map((part) => String(part.text ?? ""));

// ----- the window -----

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CODEX_PATH: wrapper,
  TMPDIR: appTemp, SHELL: "/bin/bash",
});
// No OpenRouter key anywhere: OpenRouter must stop at its sentence.
delete environment.OPENROUTER_API_KEY;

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
    // The pointer rests in a corner, so no row shows its hover state.
    await driver.request("POST", driver.sessionPath("/actions"), {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: 2, y: 2 }] }],
    });
    await waitDrawn(driver);
    writeFileSync(join(artifacts, `${state}-${theme}.png`), await driver.screenshot());
  }
  await setTheme(driver, THEMES[0]);
}

let lastError = null;
const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
const errorLine = async (driver) => (lastError = await driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`));
async function waitStatus(driver, text, ms = 30000) {
  let seen = null;
  return waitFor(async () => (await errorLine(driver), (seen = await status(driver)) === text ? true : undefined), ms,
    () => `status "${text}" (last seen "${seen}", error "${lastError}")`);
}
/** The window's visible text. */
const pageText = (driver) => driver.run(`return document.body.innerText;`);
async function waitPageText(driver, text, ms = 30000) {
  let seen = "";
  return waitFor(async () => ((seen = await pageText(driver)).includes(text) ? true : undefined), ms,
    () => `"${text}" in the window (it showed ${JSON.stringify(seen.slice(-600))})`);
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

/** Empties the composer (a refused prompt goes back into it), then sends. */
async function sendAfresh(driver, message) {
  await driver.run(`
    const box = document.querySelector("textarea[aria-label=Message]");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
    box.dispatchEvent(new Event("input", { bubbles: true }));
    return true;`);
  await send(driver, message);
}

/** The new-thread composer: from an open thread through its "New thread" button. */
async function newThread(driver) {
  if (await driver.run(`return document.querySelector(".thread-actions") !== null;`)) await click(driver, ".thread-actions .toolbar-button", "New thread");
  await find(driver, "select[aria-label='Thread provider']");
}

/** The settings window the page opened on Models & accounts for a provider not ready, closed. */
async function closeModelsSettings(driver) {
  await waitText(driver, ".settings-pane-title", "Models & accounts", 15000);
  await click(driver, ".settings-close");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}

/** Settings → Models & accounts → LM Studio → "Refresh models", as after a restart. */
async function refreshLmStudio(driver) {
  await click(driver, ".sidebar-settings");
  await click(driver, ".settings-nav-item", "Models & accounts");
  await waitText(driver, ".settings-pane-title", "Models & accounts");
  if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
  await click(driver, "#lmstudio-server .settings-button", "Refresh models");
  await waitText(driver, "#lmstudio-server .settings-muted", "1 model available", 30000);
  await click(driver, ".settings-close");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
}

const isDisabled = (driver, css, text) => driver.run(`return [...document.querySelectorAll(args[0])].find((element) => element.textContent.includes(args[1]))?.disabled ?? null;`, css, text);

/** The requests the app servers read, in order, from the wrapper's copy of their input. */
const serverRequests = () => (existsSync(serverInput) ? readFileSync(serverInput, "utf8").split("\n") : []).flatMap((line) => {
  try {
    const message = JSON.parse(line);
    return typeof message.method === "string" && "id" in message ? [message] : [];
  } catch {
    return [];
  }
});

let failures = 0;
/** A named check whose failure also saves the window as it was, as `failed-<n>.png`. */
const step = (name, body) => check(name, async () => {
  try {
    await body();
  } catch (error) {
    failures += 1;
    await driver?.screenshot().then((png) => writeFileSync(join(artifacts, `failed-${failures}.png`), png), () => undefined);
    throw error;
  }
});

/** Opens a thread from its row in the sidebar; rows show the thread's newest prompt, so by id. */
async function openThreadById(driver, id) {
  await clickSteady(driver, `.thread-row[data-thread-id='${id}'] .sidebar-row-main`);
  await waitFor(async () => ((await driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId === args[0] && document.querySelector(".thread-body")?.getAttribute("aria-busy") !== "true";`, id)) ? true : undefined),
    30000, `thread ${id} open`);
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
const closeDialog = (driver) => click(driver, "[role=dialog] button", "Close");

/** Clicks as `click` does, again while the element found is drawn anew before the click lands. */
async function clickSteady(driver, css, text = "") {
  await waitFor(async () => {
    try {
      await click(driver, css, text);
      return true;
    } catch (error) {
      if (/stale element|no such element|click intercepted/.test(error.message)) return undefined;
      throw error;
    }
  }, 20000, `a steady ${css} "${text}"`);
}

/** Sends a message and waits until its answer from the stand-in shows and the thread is Ready. */
async function turn(driver, message) {
  await send(driver, message);
  await waitText(driver, ".tl-message", message, 15000);
  // The answer follows the prompt. Only the rows near the view are in the page, so answers are
  // looked for after the prompt rather than counted.
  await waitFor(async () => {
    const texts = await textOf(driver, ".tl-message");
    const at = texts.findLastIndex((text) => text.includes(message));
    return at >= 0 && texts.slice(at + 1).some((text) => text.includes("from the stand-in.")) ? true : undefined;
  }, 60000, `the answer to "${message}"`);
  await waitStatus(driver, "Ready", 30000);
}

const FIRST = "Plan the garden beds SLOW_REPLY";
const FIRST_TITLE = "Plan the garden beds";
const SECOND = "Other garden thread WAIT:5000 ESCALATE:denied.txt";
const RENAMED = "Garden notes";

let driver;
/** The first conversation's id. */
let threadA = null;
try {
  driver = await launch();

  await step("Settings points LM Studio at the local server and makes it the default", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    await waitText(driver, ".settings-pane-title", "Models & accounts");
    if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
    await typeInto(driver, "input[aria-label='LM Studio server address']", "\uE009a\uE009\uE003" + endpoints.baseUrl);
    await click(driver, "#lmstudio-server .settings-button", "Refresh models");
    await waitText(driver, "#lmstudio-server .settings-muted", "1 model available", 30000);
    await click(driver, ".settings-choice", "LM Studio");
    await waitFor(async () => (await driver.run(`return document.querySelector("select[aria-label='Default model']")?.value ?? null;`)) === "standin-model" || undefined,
      10000, "the stand-in's model as the default");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window to close");
    const models = await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("list_lmstudio_models", { baseUrl: args[0] }));`, endpoints.baseUrl);
    expectEqual(models?.data?.map((model) => [model.id, model.context_length]), [["standin-model", 32768]], "the listed model and its context length");
  });

  await step("a new LM Studio chat in a project streams its answer live, ends Ready and is listed in the project", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "garden");
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    await send(driver, FIRST);
    await waitText(driver, ".tl-author", "You", 15000);
    let pills = "";
    await waitFor(async () => {
      pills = await driver.run(`return [...document.querySelectorAll(".tl-pill")].map((pill) => pill.dataset.state + ":" + pill.textContent).join(" | ");`);
      return pills.includes("running:") ? true : undefined;
    }, 30000, () => `the live pill (pills: ${pills}; error "${lastError}")`);
    await waitStatus(driver, "Working", 15000);
    expectTrue((await textOf(driver, ".composer-button")).includes("Stop"), "Stop offered while working");
    // The answer comes one word at a time and shows in the conversation as it streams, after the
    // live run's pill, well before the turn ends.
    let inChat = "";
    await waitFor(async () => {
      inChat = await driver.run(`return [...document.querySelectorAll(".tl-message.tl-assistant")].at(-1)?.textContent ?? "";`);
      return inChat.includes("word3") ? true : undefined;
    }, 30000, () => `the answer streaming in the conversation (it showed ${JSON.stringify(inChat.slice(-200))})`);
    expectTrue(!inChat.includes("word40."), `the answer in the conversation while it streams, not whole (${inChat.slice(-80)})`);
    expectEqual(await status(driver), "Working", "the turn still running while its answer shows");
    expectEqual(await driver.run(`
      const rows = [...document.querySelectorAll(".tl-pill[data-state=running], .tl-message.tl-assistant")];
      return rows.map((row) => row.classList.contains("tl-pill") ? "pill" : "answer").join(",");`), "pill,answer", "the streaming answer after the live run's pill");
    await screenshots(driver, "streaming-in-chat");
    // The live run's window holds the part streamed so far too.
    const partial = await waitStreamed(driver, "word3");
    expectTrue(!partial.includes("word40."), "the whole answer before it was streamed");
    await screenshots(driver, "streaming");
    await closeDialog(driver);
    await waitStatus(driver, "Ready", 60000);
    await waitText(driver, ".tl-message", "word40.");
    await waitText(driver, ".project-row.selected .row-title", "garden");
    await waitText(driver, ".thread-row .row-title", FIRST_TITLE);
    threadA = await driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);
    expectTrue(threadA, "the new thread's row selected");
    const requests = modelRequests();
    expectTrue(requests.length >= 1 && requests.every((request) => request.body?.model === "standin-model"), "the model requests name the chosen model");
    // In a project the app server starts the app's bridge for the thread, and offers its tools.
    const offered = JSON.stringify(requests.at(-1)?.body?.tools ?? null);
    expectTrue(offered.includes("propose_agent_settings") && offered.includes("read_project_terminal"), `the bridge's tools offered: ${offered.slice(0, 600)}`);
  });

  await step("under Ask to act, a command that asks to leave the sandbox is allowed once inline and runs", async () => {
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await send(driver, "Record the result ESCALATE:allowed.txt");
    await waitText(driver, ".approval-inline h3", "Allow this action?", 60000);
    await waitText(driver, ".approval-inline .approval-reason", "Write allowed.txt outside the sandbox to record the result");
    await waitText(driver, ".approval-inline .approval-command", "printf escalated > allowed.txt");
    expectEqual(await driver.run(`return document.querySelector(".approval-modal") === null;`), true, "no dialog for the open thread");
    expectTrue(!existsSync(join(project, "allowed.txt")), "the file before the answer");
    await screenshots(driver, "inline-approval");
    await click(driver, ".approval-inline button", "Allow once");
    await waitStatus(driver, "Ready", 60000);
    expectEqual(readFileSync(join(project, "allowed.txt"), "utf8"), "escalated", "the file the command wrote");
    await waitText(driver, ".tl-message", "The command printed: escalated");
    await waitText(driver, ".tl-pill", "1 command");
  });

  await step("the agent reads the project's Terminal through the app's bridge: the MCP question is answered and the record reaches the model", async () => {
    await send(driver, `What did the terminal show? CALL_TOOL:read_project_terminal {"maxCharacters":500}`);
    const note = "No Terminal output is retained for this execution folder in the current app session.";
    let asked = false;
    await waitFor(async () => {
      const submit = await driver.run(`return [...document.querySelectorAll(".approval-actions button.primary")].some((button) => button.textContent.includes("Submit") && button.getClientRects().length > 0);`);
      if (submit) {
        asked = true;
        await click(driver, ".approval-actions button.primary", "Submit");
        return undefined;
      }
      return (await driver.run(`return document.querySelector(".thread-body")?.innerText ?? "";`)).includes(note) ? true : undefined;
    }, 90000, async () => `the Terminal record in the answer (the window shows: ${(await driver.run(`return document.querySelector(".thread-body")?.innerText ?? "";`)).slice(-800)}; error "${lastError}")`);
    await waitStatus(driver, "Ready", 60000);
    const last = modelRequests().at(-1);
    const output = JSON.stringify(last?.body?.input?.at(-1) ?? null);
    expectTrue(output.includes("function_call_output") && output.includes('\\"available\\":false'), `the tool's output the model got: ${output.slice(0, 600)}`);
    expectTrue(asked, "under Ask to act the bridge's tool call was asked about first");
  });

  await step("the same request from a thread not open waits in the dialog naming it and is denied", async () => {
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "lmstudio"), "lmstudio", "provider chosen");
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await send(driver, SECOND);
    await waitText(driver, ".thread-title", "Other garden thread");
    // Back to the first conversation before the model asks (the stand-in waits five seconds).
    await openThreadById(driver, threadA);
    await waitText(driver, ".approval-modal", "Requested by Other garden thread", 60000);
    await waitText(driver, ".approval-modal .approval-command", "printf escalated > denied.txt");
    await screenshots(driver, "approval-modal");
    await waitFor(async () => ((await isDisabled(driver, ".approval-modal button", "Deny")) === false ? true : undefined), 5000, "Deny unlocked");
    await click(driver, ".approval-modal button", "Deny");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".approval-modal") === null;`)) ? true : undefined), 30000, "the dialog gone");
    // Codex tells the model the command was refused; the turn ends without the file.
    await waitFor(async () => (modelRequests().some((request) => JSON.stringify(request.body?.input?.at(-1) ?? {}).includes("call_lmstudio")
      && request.body.input.at(-1).type === "function_call_output") ? true : undefined), 30000, "the refusal back at the model");
    // A command that ran would have written its file before its output went back to the model.
    expectTrue(!existsSync(join(project, "denied.txt")), "a denied command wrote its file");
  });

  await step("a slow answer is steered, and the steer is accepted by the running turn", async () => {
    await send(driver, "Describe each bed SLOW_REPLY");
    await waitStatus(driver, "Working", 30000);
    await waitStreamed(driver, "word3");
    await closeDialog(driver);
    await typeInto(driver, "textarea[aria-label=Message]", "Keep it to one line");
    // The status line says so only until the next status: under load the answer to the steer
    // may end the turn before a poll reads the window, so every text the line shows is kept.
    await driver.run(`
      window.__statusTexts = [];
      const note = () => { const text = document.querySelector(".view-status")?.textContent; if (text) window.__statusTexts.push(text); };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;`);
    await click(driver, ".composer-button", "Steer");
    await waitFor(async () => ((await driver.run(`return window.__statusTexts.includes("Steer accepted by the active turn");`)) ? true : undefined), 30000,
      () => `the status "Steer accepted by the active turn"`);
    await screenshots(driver, "steered");
    await waitStatus(driver, "Ready", 60000);
    // The steer reached the model inside the same turn: its request holds both texts.
    const steered = modelRequests().find((request) => userTexts(request).some((text) => text.includes("Keep it to one line")));
    expectTrue(steered && userTexts(steered).some((text) => text.includes("Describe each bed")), "the steer in the turn's model request");
  });

  await step("Stop ends a slow answer mid-stream", async () => {
    await send(driver, "List every plant SLOW_REPLY");
    await waitStatus(driver, "Working", 30000);
    await waitStreamed(driver, "word3");
    await closeDialog(driver);
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped", 30000);
    await screenshots(driver, "stopped");
    expectTrue(!(await textOf(driver, ".composer-button")).includes("Stop"), "Stop still offered");
  });

  await step("OpenRouter without a key stops at its sentence, before anything is sent", async () => {
    const before = modelRequests().length;
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "openrouter"), "openrouter", "provider chosen");
    await sendAfresh(driver, "Route this through OpenRouter");
    await waitPageText(driver, "Add an OpenRouter API key before using OpenRouter.", 30000);
    await closeModelsSettings(driver);
    expectEqual(modelRequests().length, before, "model requests");
  });

  await step("OpenAI signed out stops at its sentence, before anything is sent", async () => {
    const before = modelRequests().length;
    await newThread(driver);
    expectEqual(await choose(driver, "Thread provider", "openai"), "openai", "provider chosen");
    await sendAfresh(driver, "Ask OpenAI instead");
    await waitPageText(driver, "Sign in to ChatGPT or use an OpenAI API key before starting this prompt.", 30000);
    // The page opens the OpenAI sign-in where the accounts are.
    await closeModelsSettings(driver);
    expectEqual(modelRequests().length, before, "model requests");
  });

  await step("twelve turns in the first thread, the last one running a command", async () => {
    await openThreadById(driver, threadA);
    // Four turns so far: the slow answer, the allowed command, the steered and the stopped one.
    for (let number = 5; number <= 11; number += 1) await turn(driver, `Note number ${number}`);
    await send(driver, "Check the soil RUN_TOOL:echo soil-is-fine");
    await waitText(driver, ".tl-message", "The command printed: soil-is-fine", 60000);
    await waitStatus(driver, "Ready", 30000);
  });

  await step("after a restart the thread opens with its commands and loads its earlier messages", async () => {
    await driver.close();
    driver = await launch();
    await clickSteady(driver, ".project-row .sidebar-row-main", "garden");
    await openThreadById(driver, threadA);
    await waitText(driver, ".tl-message", "The command printed: soil-is-fine", 30000);
    await waitText(driver, ".tl-pill", "1 command");
    expectTrue(!(await pageText(driver)).includes("word40."), "the oldest turn on the first page");
    await waitText(driver, ".tl-more", "Load earlier messages");
    await screenshots(driver, "reopened");
    // Bringing the button into view scrolls the timeline to its top, and a reader scrolling up
    // there is given the older page without asking: the button is clicked while it is still
    // offered, and either way the oldest turn comes in.
    await waitFor(async () => {
      if ((await textOf(driver, ".tl-message")).some((text) => text.includes("word40."))) return true;
      const offered = await driver.run(`return [...document.querySelectorAll(".tl-more")].some((button) => button.textContent === "Load earlier messages" && !button.disabled);`);
      if (offered) {
        try {
          const button = await find(driver, ".tl-more", "Load earlier messages", 2000);
          await driver.request("POST", driver.sessionPath(`/element/${button}/click`), {});
        } catch (error) {
          if (!/stale element|no such element|timed out waiting/.test(error.message)) throw error;
        }
      }
      return undefined;
    }, 30000, "the oldest turn after the older page");
    await waitText(driver, ".tl-message", "The command printed: escalated");
  });

  await step("the reopened thread is renamed and exported whole", async () => {
    // The window offers no rename control of its own: the page's thread model renames, as
    // generated titles do.
    const refused = await driver.run(`
      const { chatModels } = await import(args[0]);
      const id = chatModels().threads.getState().openThreadId;
      return await chatModels().threads.renameThread(id, args[1]);`, shared, RENAMED);
    expectEqual(refused, null, "rename refusal");
    await waitText(driver, ".thread-title", RENAMED);
    await waitText(driver, ".thread-row .row-title", RENAMED);
    // A restarted application reads its dialog answers from the queue's start again.
    writeFileSync(queue, JSON.stringify(exported) + "\n");
    await click(driver, ".thread-actions .toolbar-button", "Export");
    await waitText(driver, ".notice-text", "Transcript exported", 30000);
    const text = readFileSync(exported, "utf8");
    expectTrue(text.startsWith(`# ${RENAMED}\n`), `document start: ${text.slice(0, 40)}`);
    expectTrue(text.includes(FIRST_TITLE) && text.includes("soil-is-fine"), "oldest and newest turns exported");
    await click(driver, ".notice-bar .icon-button");
  });

  await step("a message in the reopened thread resumes it in the app server, then starts its turn", async () => {
    // The page reads LM Studio's models when asked to: after a restart, from Settings.
    await refreshLmStudio(driver);
    await waitText(driver, ".thread-title", RENAMED);
    const sent = serverRequests().length;
    const before = modelRequests().length;
    await turn(driver, "One more note after the restart");
    const requests = serverRequests().slice(sent).filter((request) => ["thread/start", "thread/resume", "turn/start"].includes(request.method));
    expectEqual(requests.map((request) => request.method), ["thread/resume", "turn/start"], "the thread's methods in order");
    expectEqual(requests[0].params.threadId, requests[1].params.threadId, "the resumed thread is the one whose turn starts");
    // The resumed thread's history went to the model with the new message.
    const request = modelRequests().slice(before)[0];
    expectTrue(request && userTexts(request).some((text) => text.includes("Plan the garden beds")), "the first prompt in the resumed turn's request");
    // After the restart the same thread name comes back from the app server.
    await driver.close();
    driver = await launch();
    await click(driver, ".project-row .sidebar-row-main", "garden");
    await waitText(driver, ".thread-row .row-title", RENAMED, 30000);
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
