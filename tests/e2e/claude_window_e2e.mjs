// End-to-end journeys of a Claude conversation in the real window, against the real core and
// the scenario-driven fake Claude Zedi (signed in, subscription), taken as a user would: a new
// chat with Claude chosen in the composer streams its answer to "Ready" and is there again
// after a restart; an inline Bash approval is allowed once; an approval of a thread not open
// is denied in the dialog that names it; a question with two parts is answered; a
// rate-limited request shows its retries; "Allow for session" in one turn answers the next
// turn's same request without asking; a steer is sent now and read; Stop ends the turn; a
// Claude Zedi that exits mid-turn fails the run; in a
// project with a prompt of its own, Claude Zedi is told the app's prompts and then the project's,
// and the thread keeps the record of it; native sub-agents start on the Claude Zedi the core reports;
// after a crash in a first turn, retries Claude Zedi refuses show its reason, later starts resume its
// session, and the conversation is stored once, without the refused prompts.
// Screenshots of the main states, in a dark and a light scheme, go to the artefact folder.
// Usage: node claude_window_e2e.mjs <application> <fake_claude> <fake_runtime> <artifact folder> <interface build folder>
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, find, quitWindow, textOf, typeInto, waitDrawn, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime || !artifactRoot || !interfaceBuild) {
  console.error("usage: claude_window_e2e.mjs <application> <fake_claude> <fake_runtime> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "claude-window");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-window-"));
const fake = installFakeClaude("tavrin-e2e-claude-window", fakeClaude, fakeRuntime);
const THEMES = ["tavrin", "light-tavrin"];
const shared = sharedModule(interfaceBuild);
/** Project folders the journeys made. */
const projects = [];

// ----- scenarios -----

/** The session every result names, as Claude Zedi's results always do. */
const SESSION = "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10";
const opening = [{ await: "initialize" }, initAnswer, { await: "user" }, { print: { type: "system", subtype: "init", claude_code_version: "2.1.328", capabilities: ["interrupt_send_now_v1"] } }];
const event = (inner) => ({ print: { type: "stream_event", event: inner } });
const text = (value) => event({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: value } });
const assistant = (id, value) => ({ print: { type: "assistant", message: { id, stop_reason: null, content: [{ type: "text", text: value }] } } });
const success = (value) => ({ print: { type: "result", subtype: "success", is_error: false, num_turns: 1, result: value, session_id: SESSION } });
const ask = (requestId, tool, input) => ({ print: { type: "control_request", request_id: requestId, request: { subtype: "can_use_tool", tool_name: tool, input } } });
const play = (steps) => fake.play([...steps, catalogueAnswer]);

const ANSWER = "The project has a README, a build script and two tests.";
const streamed = [
  ...opening,
  event({ type: "message_start", message: { id: "msg-answer" } }),
  event({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: "Looking at the files." } }),
  text("The project has a README, "),
  { sleep_ms: 9000 },
  text("a build script and two tests."),
  assistant("msg-answer", ANSWER),
  success(ANSWER),
];

/** The input lines Claude Zedi read, as JSON. */
const input = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
  .filter((entry) => "stdin" in entry).map((entry) => JSON.parse(entry.stdin));
const answersTo = (requestId) => input().filter((line) => line.type === "control_response" && line.response?.request_id === requestId).map((line) => line.response.response);

// ----- the window -----

async function launch() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(30000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

const isDisabled = (driver, css, text) => driver.run(`return [...document.querySelectorAll(args[0])].find((element) => element.textContent.includes(args[1]))?.disabled ?? null;`, css, text);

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

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);
const errorLine = async (driver) => (lastError = await driver.run(`return document.querySelector(".view-line-error")?.textContent ?? null;`));
async function waitStatus(driver, text, ms = 20000) {
  let seen = null;
  return waitFor(async () => (await errorLine(driver), (seen = await status(driver)) === text ? true : undefined), ms, () => `status "${text}" (last seen "${seen}", error "${lastError}")`);
}
let lastError = null;

async function send(driver, message) {
  await typeInto(driver, "textarea[aria-label=Message]", message + "\uE007");
}

/** Chooses Claude in the new conversation's provider control. */
async function chooseClaude(driver) {
  await find(driver, "select[aria-label='Thread provider']");
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
}

async function openThread(driver, title) {
  await click(driver, ".thread-row .sidebar-row-main", title);
  await waitText(driver, ".thread-title", title);
}

let driver;
try {
  play(streamed);
  driver = await launch();
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  // Signed in with the subscription before the first prompt, as a user who set Claude up earlier.
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 20000, "Claude Zedi signed in");

  await check("a new chat with Claude streams its answer and ends Ready", async () => {
    await click(driver, ".welcome-action", "Normal chat");
    await waitFor(async () => (await driver.run(`return document.querySelector(".search-box input")?.placeholder;`)) === "Search chats…" || undefined, 10000, "the chats");
    await chooseClaude(driver);
    expectEqual(await driver.run(`return document.querySelector("select[aria-label='Thread provider']").value;`), "claude", "provider chosen");
    await send(driver, "What is in this project?");
    // Claude Zedi pauses in the middle of its answer: the run is live and the text so far shows.
    let rows = "";
    await waitFor(async () => {
      rows = await driver.run(`return [...document.querySelectorAll(".tl-pill")].map((pill) => pill.dataset.state + ":" + pill.textContent).join(" | ");`);
      return rows.includes("running:") ? true : undefined;
    }, 8000, () => `the live pill (pills: ${rows})`);
    await waitText(driver, ".tl-author", "You", 5000);
    // Claude Zedi pauses for seconds here: the line reads "Working" within that pause.
    await waitStatus(driver, "Working", 5000);
    // A message written now waits for the turn: the send button reads "Queue" (disabled while
    // the composer is empty).
    expectEqual(await isDisabled(driver, ".composer-send", "Queue"), true, "Queue while working, nothing written");
    expectTrue((await textOf(driver, ".composer-button")).includes("Stop"), "Stop offered while working");
    // The live run holds the text streamed so far.
    await click(driver, ".tl-pill");
    await waitText(driver, "[role=dialog]", "The project has a README,", 6000);
    await screenshots(driver, "streaming");
    await click(driver, "[role=dialog] button", "Close");
    await waitStatus(driver, "Ready", 30000);
    await waitText(driver, ".tl-message", ANSWER);
    await waitText(driver, ".tl-pill", "Work completed · Worked for");
    await waitText(driver, ".thread-row .row-title", "What is in this project?");
    const turn = input().filter((line) => line.type === "user");
    expectEqual(turn.map((line) => line.message?.content?.[0]?.text ?? line.message?.content), ["What is in this project?"], "the prompt Claude Zedi read");
  });

  await check("after a restart the conversation opens with the same text", async () => {
    await quitWindow(driver);
    driver = await launch();
    await openThread(driver, "What is in this project?");
    await waitText(driver, ".tl-message", ANSWER);
    await waitText(driver, ".tl-message", "What is in this project?");
  });

  await check("an inline Bash approval allowed once runs the command", async () => {
    play([
      ...opening,
      ask("perm-ls", "Bash", { command: "ls", description: "List the files" }),
      { await: "control_response" },
      { print: { type: "assistant", message: { id: "msg-tool", content: [{ type: "tool_use", id: "tool-ls", name: "Bash", input: { command: "ls", description: "List the files" } }] } } },
      { print: { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "tool-ls", content: "README.md\nbuild.sh" }] } } },
      assistant("msg-files", "Two files: README.md and build.sh."),
      success("Two files: README.md and build.sh."),
    ]);
    await send(driver, "List the files");
    // The thread's row takes its newest prompt with the header, not at the next listing.
    await waitText(driver, ".thread-title", "List the files");
    await waitText(driver, ".thread-row .sidebar-row-main", "List the files", 2000);
    await waitText(driver, ".approval-inline h3", "Allow Bash?");
    await waitText(driver, ".approval-inline .approval-command", "ls");
    expectEqual(await driver.run(`return document.querySelector(".approval-modal") === null;`), true, "no dialog for the open thread");
    await screenshots(driver, "inline-approval");
    await click(driver, ".approval-inline button", "Allow once");
    await waitFor(async () => (answersTo("perm-ls").length > 0 ? true : undefined), 15000, "the answer in Claude Zedi's input");
    expectEqual(answersTo("perm-ls"), [{ behavior: "allow", updatedInput: { command: "ls", description: "List the files" } }], "the answer Claude Zedi read");
    await waitStatus(driver, "Ready");
    await waitText(driver, ".tl-pill", "1 command");
    await click(driver, ".tl-pill", "1 command");
    await waitText(driver, "[role=dialog]", "Done");
    await click(driver, "[role=dialog] button", "Close");
  });

  await check("an approval of a thread not open waits in the dialog, is denied there", async () => {
    play([
      ...opening,
      { sleep_ms: 4000 },
      ask("perm-rm", "Bash", { command: "rm -rf build" }),
      ask("perm-write", "Write", { file_path: "notes.md", content: "draft" }),
      { await: "control_response" },
      { await: "control_response" },
      success("Nothing was changed."),
    ]);
    await click(driver, ".thread-actions button", "New thread");
    await chooseClaude(driver);
    await send(driver, "Clean the build folder");
    await waitText(driver, ".thread-title", "Clean the build folder");
    // Back to the first conversation before the request arrives; its row shows its latest prompt.
    await openThread(driver, "List the files");
    await waitText(driver, ".approval-modal", "Requested by Clean the build folder", 20000);
    await waitText(driver, ".approval-modal", "1 more approval waiting");
    await waitText(driver, ".approval-modal .approval-command", "rm -rf build");
    await screenshots(driver, "approval-modal");
    await waitFor(async () => ((await isDisabled(driver, ".approval-modal button", "Deny")) === false ? true : undefined), 5000, "Deny unlocked");
    await click(driver, ".approval-modal button", "Deny");
    await waitFor(async () => (answersTo("perm-rm").length > 0 ? true : undefined), 15000, "the denial in Claude Zedi's input");
    expectEqual(answersTo("perm-rm"), [{ behavior: "deny", message: "The user denied this action." }], "the answer Claude Zedi read");
    await waitText(driver, ".approval-modal h2", "Allow Write?");
    await waitFor(async () => ((await isDisabled(driver, ".approval-modal button", "Deny")) === false ? true : undefined), 5000, "Deny unlocked");
    await click(driver, ".approval-modal button", "Deny");
    await waitFor(async () => (await driver.run(`return document.querySelector(".approval-modal") === null;`)) || undefined, 15000, "the dialog gone");
  });

  await check("a question in two parts is answered only once both are, keyed by question", async () => {
    const questions = [
      { question: "Which colour?", options: [{ label: "Blue" }, { label: "Green" }] },
      { question: "Which size?", options: [{ label: "Small" }, { label: "Large" }] },
    ];
    play([...opening, ask("ask-style", "AskUserQuestion", { questions }), { await: "control_response" }, assistant("msg-style", "Blue and large it is."), success("Blue and large it is.")]);
    await send(driver, "Style the header");
    await waitText(driver, ".approval-modal h2", "The agent needs your input");
    await screenshots(driver, "question-dialog");
    await click(driver, ".approval-modal label", "Blue");
    expectEqual(await isDisabled(driver, ".approval-modal button", "Continue"), true, "Continue with one answer");
    await click(driver, ".approval-modal label", "Large");
    expectEqual(await isDisabled(driver, ".approval-modal button", "Continue"), false, "Continue with both answers");
    await click(driver, ".approval-modal button", "Continue");
    await waitFor(async () => (answersTo("ask-style").length > 0 ? true : undefined), 15000, "the answers in Claude Zedi's input");
    expectEqual(answersTo("ask-style"), [{ behavior: "allow", updatedInput: { questions, answers: { "Which colour?": "Blue", "Which size?": "Large" } } }], "the answers Claude Zedi read");
    await waitStatus(driver, "Ready");
  });

  await check("a rate-limited request shows Claude Zedi's retries in the status line until the answer streams", async () => {
    // As the real claude prints them while the model service answers 429.
    const retry = (attempt) => ({ print: { type: "system", subtype: "api_retry", attempt, max_retries: 10, retry_delay_ms: 600, error_status: 429, error: "rate_limit", session_id: "s", uuid: `retry-${attempt}` } });
    play([
      ...opening,
      retry(1),
      { sleep_ms: 1500 },
      retry(2),
      { sleep_ms: 6000 },
      event({ type: "message_start", message: { id: "msg-retried" } }),
      text("Answered after the wait."),
      assistant("msg-retried", "Answered after the wait."),
      success("Answered after the wait."),
    ]);
    await send(driver, "Summarise the changes");
    await waitStatus(driver, "Retrying after a rate limit, attempt 2", 15000);
    await screenshots(driver, "retrying");
    await waitStatus(driver, "Ready", 30000);
    await waitText(driver, ".tl-message", "Answered after the wait.");
  });

  await check("Allow for session in one turn lets the next turn run the same command without asking", async () => {
    // Each turn is a Claude Zedi process of its own: the allowance has to outlive the first one.
    const suggestions = [{ type: "addRules", behavior: "allow", destination: "session", rules: [{ toolName: "Bash", ruleContent: "make check:*" }] }];
    const command = { command: "make check", description: "Run the checks" };
    const checks = (requestId) => ({ print: { type: "control_request", request_id: requestId, request: { subtype: "can_use_tool", tool_name: "Bash", input: command, permission_suggestions: suggestions } } });
    const allowed = [{ behavior: "allow", updatedInput: command, updatedPermissions: suggestions }];
    play([...opening, checks("perm-check-1"), { await: "control_response" }, assistant("msg-check-1", "The checks pass."), success("The checks pass.")]);
    await send(driver, "Run the checks");
    await waitText(driver, ".approval-inline h3", "Allow Bash?");
    await click(driver, ".approval-inline button", "Allow for session");
    await waitFor(async () => (answersTo("perm-check-1").length > 0 ? true : undefined), 15000, "the answer in Claude Zedi's input");
    expectEqual(answersTo("perm-check-1"), allowed, "the answer Claude Zedi read");
    await waitStatus(driver, "Ready");

    play([...opening, checks("perm-check-2"), { await: "control_response" }, assistant("msg-check-2", "They still pass."), success("They still pass.")]);
    await send(driver, "Run the checks again");
    await waitText(driver, ".tl-message", "They still pass.");
    await waitStatus(driver, "Ready");
    expectEqual(answersTo("perm-check-2"), allowed, "the second turn's request answered as the user did");
    expectEqual(await driver.run(`return document.querySelector(".approval-inline, .approval-modal") === null;`), true, "nothing asked");
  });

  await check("a steer is sent now and read, then Stop ends the turn", async () => {
    play([
      ...opening,
      assistant("msg-work", "Working on the header."),
      { await: "user" },
      { lifecycle: "queued", uuid: "$uuid_2" },
      { await: "interrupt" },
      { print: { type: "control_response", response: { subtype: "success", request_id: "$request_id" } } },
      { lifecycle: "started", uuid: "$uuid_2" },
      assistant("msg-steered", "Adding the border too."),
      { ignore_eof: true },
      { sleep_ms: 60000 },
    ]);
    await send(driver, "Rework the header");
    await waitStatus(driver, "Working");
    await typeInto(driver, "textarea[aria-label=Message]", "Also the border");
    await click(driver, ".composer-button", "Steer");
    await waitText(driver, ".tl-steer", "Waiting for Claude's next step");
    await click(driver, ".tl-steer button", "Send now");
    await waitText(driver, ".tl-steer", "Read by Claude");
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped");
    await waitText(driver, ".tl-pill", "Work Stopped");
    await waitFor(async () => (fake.processes().length === 0 ? true : undefined), 15000, "no Claude Zedi left after Stop");
  });

  await check("a Claude Zedi that exits mid-turn fails the run", async () => {
    play([...opening, assistant("msg-partial", "Starting on it"), { sleep_ms: 300 }, { exit: 3 }]);
    await send(driver, "Break something");
    await waitStatus(driver, "Task failed");
    expectTrue((await errorLine(driver))?.length > 0, "the error line tells why");
    // The error stands in the view's one-line status strip under the composer, not as a box of its own.
    const placed = await driver.run(`const line = document.querySelector(".view-line").getBoundingClientRect();
      const composer = document.querySelector(".composer").getBoundingClientRect();
      return { line: line.height, below: line.top >= composer.bottom - 1, bottom: Math.round(window.innerHeight - line.bottom) };`);
    expectTrue(placed.line <= 40 && placed.below && placed.bottom <= 1, `the error line sits under the composer at the window's foot (${JSON.stringify(placed)})`);
    await waitText(driver, ".tl-pill", "Run failed");
    await click(driver, ".tl-pill", "Run failed");
    await waitText(driver, "[role=dialog]", "Claude Zedi stopped unexpectedly");
    await screenshots(driver, "failed-run");
  });

  await check("a project's own prompt follows the app's prompts in what Claude Zedi is told", async () => {
    const project = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-shop-"));
    writeFileSync(join(project, "Makefile"), "check:\n\ttrue\n");
    projects.push(project);
    await driver.run(`
      const shared = await import(args[0]);
      shared.writeStoredValue("zelk.projects", [{ id: "e2e-shop", name: "shop", path: args[1], overrides: { systemPrompt: "Shop rules: run make check.", systemPromptMode: "append" } }]);
      shared.writeStoredValue("zelk.workspaceMode", "project");
      shared.saveAppSettings({ ...shared.getAppSettings(), systemPrompt: "Answer in English.", claudeSystemPrompt: "Prefer small diffs.", codexSystemPrompt: "Codex only." });
      await shared.flushStoredWrites();
      return true;`, shared, project);
    await driver.close();
    driver = await launch();
    play([...opening, assistant("msg-shop", "The check passes."), success("The check passes.")]);
    await chooseClaude(driver);
    const runs = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((entry) => Array.isArray(entry.argv)).length;
    const before = runs();
    await send(driver, "Run the shop's checks");
    await waitStatus(driver, "Ready", 30000);
    const turns = readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((entry) => Array.isArray(entry.argv)).slice(before)
      .map((entry) => entry.argv).filter((argv) => argv.includes("--append-system-prompt"));
    expectEqual(turns.length, 1, "one turn run with a system prompt");
    const told = turns[0][turns[0].indexOf("--append-system-prompt") + 1];
    expectTrue(told.startsWith("Answer in English.\n\nPrefer small diffs.\n\nShop rules: run make check.\n\nCurrent learned-preference layer for this turn;"), `the prompt Claude Zedi was told: ${JSON.stringify(told.slice(0, 200))}`);
    expectTrue(!told.includes("Codex only."), "no Codex prompt in a Claude turn");
    // Recording is on by default: the thread keeps the record of what Claude Zedi was told.
    const receipts = await driver.run(`return (await import(args[0])).readStoredValue("zelk.turnContextReceipts", {});`, shared);
    const kept = Object.values(receipts).filter((receipt) => receipt.instructions === told);
    expectEqual(kept.length, 1, "the turn's instruction record");
    expectEqual(kept[0].layers.map((layer) => layer.label), ["Your instructions", "Memory", "Project files"], "the record's layers");
  });

  await check("native sub-agents start on a Claude Zedi the core reports new enough", async () => {
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), subagentsEnabled: true, subagentEngine: "native", nativeSubagentMax: 3 });
      return true;`, shared);
    play([...opening, assistant("msg-native", "No helpers needed."), success("No helpers needed.")]);
    await click(driver, ".thread-actions button", "New thread");
    await chooseClaude(driver);
    const runs = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((entry) => Array.isArray(entry.argv)).map((entry) => entry.argv);
    const before = runs().length;
    await send(driver, "Split the work if it helps");
    await waitStatus(driver, "Ready", 30000);
    expectEqual(await errorLine(driver), null, "no refusal");
    const turn = runs().slice(before).find((argv) => argv.includes("--append-system-prompt"));
    expectTrue(turn !== undefined, "a turn run");
    expectTrue(turn[turn.indexOf("--tools") + 1].split(",").includes("Agent"), "Claude Zedi may use its own agents");
    expectTrue(turn[turn.indexOf("--append-system-prompt") + 1].includes("Provider-native sub-agent delegation is enabled for this conversation."), "told that delegation is native");
  });

  await check("after Claude Zedi crashed in a first turn, a retry it refuses says why, retries resume its session, and the conversation is kept once", async () => {
    const runs = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((entry) => Array.isArray(entry.argv)).map((entry) => entry.argv);
    play([...opening, { sleep_ms: 300 }, { exit: 3 }]);
    await click(driver, ".thread-actions button", "New thread");
    await chooseClaude(driver);
    await send(driver, "Break it first");
    await waitStatus(driver, "Task failed");
    // A refused prompt goes back to the composer: each message is typed into an empty one.
    const sendAfresh = async (message) => {
      await driver.run(`
        const box = document.querySelector("textarea[aria-label=Message]");
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
        box.dispatchEvent(new Event("input", { bubbles: true }));
        return true;`);
      await send(driver, message);
    };
    for (const attempt of [1, 2]) {
      // Claude Zedi refuses only after a while, long enough for the prompt to be saved meanwhile.
      play([{ sleep_ms: 1500 }, { stderr: "Error: Session ID 5b3f is already in use." }, { exit: 1 }]);
      const before = runs().length;
      await sendAfresh(`Retry ${attempt}`);
      // The start clears the line before Claude Zedi is launched.
      const turn = await waitFor(async () => runs().slice(before).find((argv) => argv.includes("--append-system-prompt")), 20000, "the retry's launch");
      expectTrue(turn.some((argument) => argument.startsWith("--resume=")), `the retry resumes the session Claude Zedi reported (${JSON.stringify(turn)})`);
      await waitFor(async () => ((await errorLine(driver))?.includes("Session ID") ? true : undefined), 20000, () => `the refusal (the line read "${lastError}")`);
      expectEqual(await errorLine(driver), "Claude Zedi could not start: Session ID 5b3f is already in use. Your message was not sent.", "Claude Zedi's own reason");
    }
    play([...opening, assistant("msg-again", "Fixed now."), success("Fixed now.")]);
    await sendAfresh("Try once more");
    await waitStatus(driver, "Ready", 30000);
    await quitWindow(driver);
    driver = await launch();
    await openThread(driver, "Try once more");
    await waitText(driver, ".tl-message", "Fixed now.");
    const shown = await textOf(driver, ".tl-message");
    expectEqual(shown.filter((value) => value.includes("Break it first")).length, 1, `the crashed turn once (${JSON.stringify(shown)})`);
    expectEqual(shown.filter((value) => value.includes("Retry")).length, 0, `no refused prompt (${JSON.stringify(shown)})`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
await removeHome(fake.tools);
for (const project of projects) await removeHome(project);
finish();
