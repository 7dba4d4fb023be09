// End-to-end journey of a Cursor conversation in the real window, with the fake Cursor agent
// for what real agents never do on demand (questions, plans, todos, exits, slow starts). A new
// chat with Cursor in a project streams its answer with a tool activity between two answers
// and the plan, under "Ask to act" a permission is allowed inline; a question is answered in
// the dialog; "Deny" sends the reject option; Stop reads "Stopped", also during a slow start
// (the agent then gone); the agent exiting mid-turn ends "Task failed"; quitting mid-turn
// leaves no agent. The model picker lists the agent's models after "Auto" and the chosen one
// reaches the agent; two steers reach it in the order sent; a turn keeps streaming into the same
// message after its thread was left and opened again, and goes on with its answer after the
// window reloaded; a turn that ended while the window reloaded is closed as finished while away.
// Screenshots in both schemes go to the artefact folder.
// Usage: node cursor_window_e2e.mjs <application> <fake_cursor_agent> <artifact folder> <interface build folder>
import { appendFileSync, chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, liveFakeProcesses, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { choose, click, find, quitWindow, saveSchemes, textOf, typeInto, waitReady, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeAgent, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeAgent || !artifactRoot || !interfaceBuild) {
  console.error("usage: cursor_window_e2e.mjs <application> <fake_cursor_agent> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "cursor-window");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-cursor-window-"));
const project = join(home, "projects", "orchard");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
// The fake agent, signed in, under a path of its own so its processes can be told apart.
const agentHome = join(home, "cursor-home");
mkdirSync(agentHome, { recursive: true });
writeFileSync(join(agentHome, "signed-in"), "");
const agent = join(home, "agent-bin", "agent");
mkdirSync(join(home, "agent-bin"));
copyFileSync(fakeAgent, agent);
chmodSync(agent, 0o755);
const scenario = join(home, "scenario.jsonl");
const acpLog = join(home, "acp.jsonl");
const marker = `FAKE_CURSOR_HOME=${agentHome}`;

// The agent's models: every agent started (the model list's own included) offers them.
const MODELS = { on: "cursor/list_available_models", result: { models: [{ value: "fast-lane", name: "Fast Lane" }, { value: "deep-thought", name: "Deep Thought" }, { value: " ", name: "Blank" }] } };
/** The rules the next agent follows (every turn starts an agent of its own). */
const nextTurn = (...rules) => writeFileSync(scenario, [...rules, MODELS].map((rule) => JSON.stringify(rule)).join("\n") + "\n");
nextTurn();
const update = (fields) => ({ jsonrpc: "2.0", method: "session/update", params: { sessionId: "fake-session", update: fields } });
const say = (text) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
const notify = (method, params) => ({ jsonrpc: "2.0", method, params: { sessionId: "fake-session", ...params } });
const OPTIONS = [
  { optionId: "allow-once", name: "Allow", kind: "allow_once" },
  { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
  { optionId: "reject-once", name: "Reject", kind: "reject_once" },
];
const permission = (id, title, command) => ({
  jsonrpc: "2.0", id, method: "session/request_permission",
  params: { sessionId: "fake-session", toolCall: { toolCallId: `call-${id}`, title, kind: "execute", rawInput: { command } }, options: OPTIONS },
});

/** What the agents read, in order: the answers the page sent to their requests among them. */
const agentInput = () => (existsSync(acpLog) ? readFileSync(acpLog, "utf8").split("\n").filter(Boolean) : [])
  .map((line) => JSON.parse(line)).filter((entry) => typeof entry.stdin === "string").map((entry) => JSON.parse(entry.stdin));
const answerTo = (id) => agentInput().find((message) => message.id === id && "result" in message && !("method" in message));

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8",
  TAVRIN_VAZI_CURSOR_PATH: agent, FAKE_CURSOR_HOME: agentHome, FAKE_CURSOR_ACP_SCENARIO: scenario, FAKE_CURSOR_ACP_LOG: acpLog,
  FAKE_CURSOR_LOG: join(home, "agent.log"),
});

async function launch() {
  const driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

const send = (driver, text) => typeInto(driver, "textarea[aria-label=Message]", text + "\uE007");
const agentsLeft = () => liveFakeProcesses(agent, marker);
const pills = (driver) => driver.run(`return [...document.querySelectorAll(".tl-pill")].map((pill) => pill.textContent).join(" | ");`);

/**
 * Opens the newest turn's pill (a running turn's steps and streamed text are drawn in it) and
 * answers the dialog's text once it holds `text`; the pill is drawn anew as events arrive, so a
 * click that missed is tried again.
 */
async function openNewestPill(driver, text) {
  let seen = "";
  await waitFor(async () => {
    if (!(await driver.run(`return document.querySelector("[role=dialog]") !== null;`))) {
      const marked = await driver.run(`
        document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
        const pill = [...document.querySelectorAll(".tl-pill")].at(-1);
        pill?.setAttribute("data-e2e-target", "1");
        return pill !== undefined;`);
      if (!marked) return undefined;
      try {
        const element = Object.values(await driver.findElement("[data-e2e-target]"))[0];
        await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
      } catch {
        return undefined;
      }
    }
    seen = (await textOf(driver, "[role=dialog]")).join(" ");
    return seen.includes(text) ? true : undefined;
  }, 30000, () => `"${text}" in the turn's steps (they showed ${JSON.stringify(seen.slice(-400))})`);
  return seen;
}
const closeDialog = (driver) => click(driver, "[role=dialog] button", "Close");

/** The open thread's id, or null. */
const openThreadId = (driver) => driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);

/**
 * The text a thread (the open one when `threadId` is null) holds after its last message with
 * `prompt`: as the page's conversation store has it, or (`saved`) as the page last saved it.
 */
const answerAfter = (driver, prompt, saved = false, threadId = null) => driver.run(`
  const threadId = args[3] ?? document.querySelector(".thread-row.selected")?.dataset.threadId;
  if (!threadId) return "";
  let messages = [];
  if (args[1]) {
    messages = (await window.__TAVRIN_INTERNALS__.invoke("local_transcript_full_read", { provider: "cursor", threadId }).catch(() => null))?.messages ?? [];
  } else {
    const { chatModels } = await import(args[2]);
    messages = chatModels().conversations.task(threadId)?.messages ?? [];
  }
  const at = messages.findLastIndex((message) => String(message.text ?? "").includes(args[0]));
  return at < 0 ? "" : messages.slice(at + 1).map((message) => String(message.text ?? "")).join("");`, prompt, saved, shared, threadId);

/** Waits until the answer to `prompt` holds its part `part` (chunk `part`), in the page or (`saved`) in what it saved. */
const waitAnswered = (driver, prompt, part, saved = false, threadId = null) => {
  let seen = "";
  return waitFor(async () => ((seen = await answerAfter(driver, prompt, saved, threadId)).includes(`chunk ${part}`) ? true : undefined), 60000,
    () => `chunk ${part} of the answer to "${prompt}"${saved ? " saved" : ""} (it held ${JSON.stringify(seen.slice(-80))})`);
};

let driver;
let failures = 0;
/** A named check whose failure also saves the window as it was. */
const step = (name, body) => check(name, async () => {
  try {
    await body();
  } catch (error) {
    failures += 1;
    await driver?.screenshot().then((png) => writeFileSync(join(artifacts, `failed-${failures}.png`), png), () => undefined);
    throw error;
  }
});

try {
  driver = await launch();

  await step("a new Cursor chat in a project streams text, a tool between two answers and the plan; a permission is allowed inline", async () => {
    nextTurn({
      on: "session/prompt",
      before: [
        say("Let me look at the trees."),
        update({ sessionUpdate: "tool_call", toolCallId: "call-ls", title: "List the rows", kind: "execute", status: "in_progress", rawInput: { command: "ls rows" } }),
        notify("cursor/create_plan", { name: "Orchard plan", plan: "1. Prune\n2. Water" }),
        notify("cursor/update_todos", { todos: [{ status: "in_progress", content: "Prune" }, { status: "pending", content: "Water" }] }),
        permission(0, "Run ls rows", "ls rows"),
      ],
      await_answers: 1,
      then: [
        update({ sessionUpdate: "tool_call_update", toolCallId: "call-ls", status: "completed", rawOutput: "north\nsouth" }),
        say("Both rows need water."),
        notify("cursor/update_todos", { todos: [{ status: "completed", content: "Prune" }, { status: "completed", content: "Water" }] }),
      ],
      result: { stopReason: "end_turn" },
    });
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "orchard");
    expectEqual(await choose(driver, "Thread provider", "cursor"), "cursor", "provider chosen");
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await send(driver, "Plan the orchard");
    await waitText(driver, ".approval-inline .approval-reason", "Run ls rows", 60000);
    await waitText(driver, ".approval-inline .approval-command", "ls rows");
    await waitStatus(driver, "Working");
    await saveSchemes(driver, shared, artifacts, "permission");
    await click(driver, ".approval-inline button", "Allow once");
    await waitStatus(driver, "Ready", 30000);
    expectEqual(answerTo(0)?.result, { outcome: { outcome: "selected", optionId: "allow-once" } }, "the answer the agent read (its id 0 as a number)");
    await waitText(driver, ".tl-message", "Both rows need water.");
    await waitFor(async () => ((await pills(driver)).includes("1 command") ? true : undefined), 10000, "the tool among the turn's steps");
    // The first answer, the tool and the plan, in the order they came, before the last answer.
    const steps = await openNewestPill(driver, "Let me look at the trees.");
    const at = (text) => steps.indexOf(text);
    expectTrue(at("Let me look at the trees.") < at("List the rows") && at("List the rows") >= 0, `the tool after the first answer (${JSON.stringify(steps)})`);
    expectTrue(/Cursor planDone/.test(steps), `the plan done (${JSON.stringify(steps)})`);
    await closeDialog(driver);
    const body = await driver.run(`return document.querySelector(".thread-body")?.innerText ?? "";`);
    expectTrue(!body.includes("Let me look at the trees.Both rows"), "the two answers apart");
    await saveSchemes(driver, shared, artifacts, "answered");
  });

  await step("the plan is shown, and a tool call streams until it completes", async () => {
    nextTurn({
      on: "session/prompt",
      before: [
        notify("cursor/create_plan", { name: "Watering plan", plan: "1. North row\n2. South row" }),
        update({ sessionUpdate: "tool_call", toolCallId: "call-water", title: "Water the north row", kind: "execute", status: "in_progress", rawInput: { command: "water north" } }),
        say("Watering now."),
      ],
      delay_ms: 6000,
      result: { stopReason: "end_turn" },
    });
    await send(driver, "Water the rows");
    await waitStatus(driver, "Working", 30000);
    const steps = await openNewestPill(driver, "Water the north row");
    expectTrue(steps.includes("Watering plan"), `the plan among the steps (${JSON.stringify(steps)})`);
    await saveSchemes(driver, shared, artifacts, "tool-streaming");
    await closeDialog(driver);
    await waitStatus(driver, "Ready", 30000);
    await waitText(driver, ".tl-message", "Watering now.");
  });

  await step("a question is answered in the dialog", async () => {
    nextTurn({
      on: "session/prompt",
      before: [{ jsonrpc: "2.0", id: "q-1", method: "cursor/ask_question", params: { questions: [{ id: "fruit", prompt: "Which fruit first?", options: [{ label: "Apples" }, { label: "Pears", description: "ripe sooner" }] }] } }],
      await_answers: 1,
      then: [say("Pears it is.")],
      result: { stopReason: "end_turn" },
    });
    await send(driver, "Ask me which fruit");
    await waitText(driver, ".approval-modal", "Which fruit first?", 60000);
    await click(driver, ".approval-modal .agent-question-option label", "Pears");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".approval-modal button[type=submit]")?.disabled === false;`)) ? true : undefined), 10000, "the answer button unlocked");
    await click(driver, ".approval-modal button[type=submit]");
    await waitStatus(driver, "Ready", 30000);
    await waitText(driver, ".tl-message", "Pears it is.");
    expectEqual(answerTo("q-1")?.result, { answers: { fruit: { answers: ["Pears"] } } }, "the answers the agent read");
  });

  await step("Deny sends the reject option", async () => {
    nextTurn({
      on: "session/prompt",
      before: [permission(1, "Remove the south row", "rm -r south")],
      await_answers: 1,
      then: [say("Understood, the south row stays.")],
      result: { stopReason: "end_turn" },
    });
    await send(driver, "Clear the south row");
    await waitText(driver, ".approval-inline .approval-command", "rm -r south", 60000);
    await click(driver, ".approval-inline button", "Deny");
    await waitStatus(driver, "Ready", 30000);
    expectEqual(answerTo(1)?.result, { outcome: { outcome: "selected", optionId: "reject-once" } }, "the answer the agent read");
    await waitText(driver, ".tl-message", "Understood, the south row stays.");
  });

  await step("Stop ends a running turn: Stopped, and no agent is left", async () => {
    nextTurn({ on: "session/prompt", before: [say("Counting every apple")], silent: true });
    await send(driver, "Count the apples");
    await waitStatus(driver, "Working", 30000);
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped", 30000);
    await waitFor(async () => (agentsLeft().length === 0 ? true : undefined), 15000, () => `the agents ${agentsLeft().join(", ")} to end`);
    expectTrue(!(await textOf(driver, ".composer-button")).includes("Stop"), "Stop still offered");
  });

  await step("Stop during a slow start: Stopped, and the agent is gone", async () => {
    // A thread that already has a session resumes it: that is the slow step.
    nextTurn({ on: "session/new", delay_ms: 20000 }, { on: "session/load", delay_ms: 20000 });
    await send(driver, "Start slowly");
    await waitFor(async () => (agentsLeft().length > 0 ? true : undefined), 30000, "the agent to start");
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped", 30000);
    await waitFor(async () => (agentsLeft().length === 0 ? true : undefined), 15000, () => `the agents ${agentsLeft().join(", ")} to end`);
  });

  await step("the agent exiting mid-turn ends Task failed", async () => {
    nextTurn({ on: "session/prompt", before: [say("Half an answer")], delay_ms: 500, exit: 1 });
    await send(driver, "Finish the survey");
    await waitStatus(driver, "Task failed", 30000);
    await waitText(driver, ".view-line-error", "Cursor Agent exited before completing the turn.");
    await waitFor(async () => ((await pills(driver)).includes("Run failed") ? true : undefined), 10000, "the failed run");
    await saveSchemes(driver, shared, artifacts, "failed");
    const steps = await openNewestPill(driver, "Cursor Agent stopped");
    expectTrue(steps.includes("Half an answer"), `the text before the exit (${JSON.stringify(steps)})`);
    await closeDialog(driver);
  });

  await step("the picker lists the agent's models after Auto, and the chosen one reaches the agent", async () => {
    await click(driver, ".model-picker-button");
    let labels = [];
    await waitFor(async () => {
      labels = await textOf(driver, ".model-picker-option .model-picker-label");
      return labels.join("|") === "Auto|Deep Thought|Fast Lane" ? true : undefined;
    }, 30000, () => `the agent's models in the picker (it showed ${JSON.stringify(labels)})`);
    await saveSchemes(driver, shared, artifacts, "picker");
    await click(driver, ".model-picker-option", "Fast Lane");
    await waitText(driver, ".model-picker-button", "Fast Lane");
    nextTurn({ on: "session/prompt", before: [say("Fast answer.")], result: { stopReason: "end_turn" } });
    await send(driver, "Answer quickly");
    await waitStatus(driver, "Ready", 30000);
    await waitText(driver, ".tl-message", "Fast answer.");
    const chosen = agentInput().filter((message) => message.method === "session/set_model" || message.method === "session/set_config_option").at(-1);
    expectEqual(chosen?.params?.modelId ?? chosen?.params?.value, "fast-lane", "the model the agent was asked to use");
  });

  await step("two steers while a turn works reach the agent in the order they were sent", async () => {
    nextTurn(
      { on: "session/prompt", before: [say("Counting rows.")], hold: true },
      { on: "session/prompt", hold: true },
      { on: "session/prompt", release_held: true, before: [say(" All rows counted.")] },
    );
    const prompts = () => agentInput().filter((message) => message.method === "session/prompt").map((message) => message.params.prompt[0].text);
    const before = prompts().length;
    await send(driver, "Count the rows");
    await waitStatus(driver, "Working", 30000);
    await waitFor(async () => (prompts().length > before ? true : undefined), 30000, "the first prompt to reach the agent");
    for (const [index, text] of ["Also the north row.", "And the south row."].entries()) {
      await typeInto(driver, "textarea[aria-label=Message]", text);
      await click(driver, ".composer-button", "Steer");
      if (index === 0) {
        await waitStatus(driver, "Steer accepted by the active turn", 30000);
        await waitText(driver, ".tl-message", text);
        await saveSchemes(driver, shared, artifacts, "steered");
      }
      // The composer empties once the steer went in; typing before that would add to the old text.
      await waitFor(async () => ((await driver.run(`return document.querySelector("textarea[aria-label=Message]")?.value;`)) === "" ? true : undefined), 30000, "the composer emptied after the steer");
    }
    await waitStatus(driver, "Ready", 30000);
    expectEqual(prompts().slice(before + 1), ["Also the north row.", "And the south row."], "the steers the agent read, in order");
    await waitText(driver, ".tl-message", "And the south row.");
  });

  const ANSWER = Array.from({ length: 60 }, (_, at) => `chunk ${at}`).join("");
  /**
   * Runs a slow streamed turn and does `away` while it streams; answers the messages that show
   * the answer (after the prompt's), having checked that together they hold it whole, once. A
   * reloaded window never hears what the agent said while it was gone (`gap`): then the answer
   * shown must run in order to its end, each part at most once. `streaming` waits for how far
   * the turn got before `away`; `pace` is the agent's time between two parts (µs).
   */
  const slowTurn = async (prompt, away, { gap = false, streaming = () => waitAnswered(driver, prompt, 5), pace = 150000 } = {}) => {
    nextTurn({ on: "session/prompt", updates: 60, update_gap_us: pace, result: { stopReason: "end_turn" } });
    await send(driver, prompt);
    await waitStatus(driver, "Working", 30000);
    await streaming();
    await away();
    await waitStatus(driver, "Ready", 60000);
    const messages = await driver.run(`return [...document.querySelectorAll(".tl-message")].map((element) => element.textContent);`);
    const asked = messages.findLastIndex((text) => text.includes(prompt));
    const answer = messages.slice(asked + 1).filter((text) => text.includes("chunk "));
    const shown = JSON.stringify(answer.map((text) => text.slice(0, 40) + "…" + text.slice(-20)));
    if (!gap) {
      expectTrue(answer.join("").includes(ANSWER), `the whole answer, in order (${shown})`);
      expectEqual(answer.join("").split("chunk 0chunk 1").length - 1, 1, "the answer's start shown once");
      return answer;
    }
    const parts = [...answer.join("").matchAll(/chunk (\d+)/g)].map((match) => Number(match[1]));
    expectTrue(parts.every((part, at) => at === 0 || part > parts[at - 1]), `the answer in order, each part once (${shown})`);
    expectEqual(parts.at(-1), 59, `the answer to its end (${shown})`);
    return answer;
  };
  const openThread = async () => {
    await click(driver, ".thread-row .sidebar-row-main");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".thread-row.selected") !== null && document.querySelector(".thread-body")?.getAttribute("aria-busy") !== "true";`)) ? true : undefined), 20000, "the thread open");
  };
  await step("a thread left while it streams and opened again goes on in the same message", async () => {
    const answer = await slowTurn("Walk the rows", async () => {
      const left = await openThreadId(driver);
      await click(driver, ".thread-actions button", "New thread");
      await find(driver, "select[aria-label='Thread provider']");
      // Away while the answer goes on.
      await waitAnswered(driver, "Walk the rows", 12, false, left);
      await openThread();
    });
    expectEqual(answer.length, 1, "one message");
  });

  const reload = async () => {
    await driver.request("POST", driver.sessionPath("/refresh"), {});
    expectEqual(await driver.run(waitReady), true, "the reloaded window ready");
  };
  const openIfClosed = async () => {
    if (!(await driver.run(`return document.querySelector(".thread-row.selected") !== null;`))) await openThread();
  };

  await step("the window reloaded while a slow turn runs goes on with the same answer", async () => {
    // The reloaded page knows the answer so far from the saved conversation (saved within five
    // seconds while it streams), no longer streaming: the rest goes into the turn's next message.
    const answer = await slowTurn("Walk the rows again", async () => {
      await reload();
      await openIfClosed();
    }, { gap: true, streaming: () => waitAnswered(driver, "Walk the rows again", 1, true), pace: 250000 });
    expectTrue(answer.length <= 2, `the answer in at most two messages (${answer.length})`);
    // The part saved before the reload is the turn's earlier message, among its steps.
    if (!answer.join("").includes("chunk 0chunk 1")) {
      await openNewestPill(driver, "chunk 0chunk 1chunk 2");
      await closeDialog(driver);
    }
  });

  await step("a turn that ended while the window reloaded is closed as finished while away", async () => {
    nextTurn({ on: "session/prompt", updates: 40, update_gap_us: 200000, result: { stopReason: "end_turn" } });
    await send(driver, "One more walk");
    await waitStatus(driver, "Working", 30000);
    // Once the running turn was saved, the window shows no page until the turn has ended (a
    // reload that takes long), then the application's again.
    await waitAnswered(driver, "One more walk", 1, true);
    const running = agentsLeft();
    const url = await driver.request("GET", driver.sessionPath("/url"));
    await driver.request("POST", driver.sessionPath("/url"), { url: "about:blank" });
    await waitFor(async () => (agentsLeft().length === 0 ? true : undefined), 30000, "the turn's agent to end");
    // The core has taken the agent's end once it collected its exit: the process is gone from the table.
    await waitFor(async () => (running.every((pid) => !existsSync(`/proc/${pid}`)) ? true : undefined), 30000, "the core to collect the agent's exit");
    await driver.request("POST", driver.sessionPath("/url"), { url });
    expectEqual(await driver.run(waitReady), true, "the reloaded window ready");
    await openIfClosed();
    await waitText(driver, ".view-line-error", "Cursor finished while this view was disconnected.", 30000);
    expectTrue(!(await textOf(driver, ".composer-button")).includes("Stop"), "Stop still offered");
  });

  await step("quitting mid-turn leaves no agent", async () => {
    nextTurn({ on: "session/prompt", before: [say("Still thinking")], silent: true });
    await send(driver, "Think for a long time");
    await waitStatus(driver, "Working", 30000);
    expectTrue(agentsLeft().length > 0, "the agent runs");
    // Quitting first settles the running turn and stops its agent.
    await quitWindow(driver);
    driver = undefined;
    await waitFor(async () => (agentsLeft().length === 0 ? true : undefined), 10000, () => `the agents ${agentsLeft().join(", ")} to end`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
finish();
