// End-to-end test of a Claude Zedi turn from the real page: the page starts a turn with
// `claude_turn_start`, listens to "claude-event" and "claude-events", and sees Claude
// Zedi's records in the order it printed them up to the final result; a second message
// starts a new turn; quitting while a turn runs leaves no Claude Zedi process behind.
// Claude Zedi is the scenario-driven fake (turns) with the account fake (account checks).
// Usage: node claude_turn_e2e.mjs <application> <fake_claude> <fake_runtime>
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime) {
  console.error("usage: claude_turn_e2e.mjs <application> <fake_claude> <fake_runtime>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-"));
const project = join(home, "project");
mkdirSync(project, { recursive: true });
const fake = installFakeClaude("tavrin-e2e-claude", fakeClaude, fakeRuntime);
// The window asks for the model catalogue on its own: catalogue runs get their own answer.
const play = (steps) => fake.play([...steps, catalogueAnswer]);

const delta = (text) => ({ type: "stream_event", event: { type: "content_block_delta", delta: { type: "text_delta", text } } });
function answeredTurn(text) {
  return [
    { await: "initialize" },
    { print: { type: "system", subtype: "status", status: "before-answer" } },
    initAnswer,
    { await: "user" },
    { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
    { burst: { count: 40, line: delta("x") } },
    { print: { type: "assistant", message: { id: "msg-1", stop_reason: "end_turn", content: [{ type: "text", text }] } } },
    { print: { type: "result", subtype: "success", is_error: false, num_turns: 1, result: text, session_id: "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } },
  ];
}

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  ...fake.environment,
  TAVRIN_TEST_SHUTDOWN_LOG: join(fake.tools, "shutdown.log"),
});

const options = (threadId, prompt) => ({
  threadId, startRequestId: null, cwd: project, prompt, model: "claude-sonnet-5-5", effort: "medium", permission: "ask",
  interactive: true, systemPrompt: "", resume: false, attachments: [], subagentMax: 0, customAgents: [], nativeSubagents: false,
});

/** In the page: listen as the page does, start a turn, and collect its records until the final result. */
const runTurnInPage = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  const internals = window.__TAVRIN_INTERNALS__;
  const records = [];
  const listeners = [];
  for (const [name, batched] of [["claude-event", false], ["claude-events", true]]) {
    const handler = internals.transformCallback((event) => {
      for (const record of batched ? event.payload : [event.payload]) records.push({ batched, record });
    });
    listeners.push(await internals.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler }));
  }
  let answer;
  try { answer = { ok: await internals.invoke("claude_turn_start", { options: args[0] }) }; }
  catch (error) { return { error: String(error) }; }
  for (let i = 0; i < 300 && !records.some((r) => r.record.message.type === "result"); i++)
    await new Promise((r) => setTimeout(r, 50));
  for (const [index, name] of ["claude-event", "claude-events"].entries())
    await internals.invoke("plugin:event|unlisten", { event: name, eventId: listeners[index] });
  return { answer, records };`;

function checkTurn(outcome, text) {
  expectTrue(outcome.answer, `claude_turn_start refused: ${outcome.error}`);
  const turnId = outcome.answer.ok.turnId;
  expectTrue(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(turnId), `turn id ${turnId}`);
  const types = outcome.records.map((r) => r.record.message.type);
  for (const record of outcome.records) {
    expectEqual(record.record.threadId, outcome.records[0].record.threadId, "thread id");
    expectEqual(record.record.turnId, turnId, "turn id of every record");
  }
  // Claude Zedi's order: the line before the initialize answer, the answer, init, deltas, the assistant, the result.
  const expected = ["system", "control_response", "system", ...Array(40).fill("stream_event"), "assistant", "result"];
  expectEqual(types, expected, "record order");
  expectTrue(outcome.records.some((r) => r.batched), "stream deltas come in batches");
  expectEqual(outcome.records.at(-1).record.message.result, text, "final result");
  return turnId;
}

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  await driver.run(`
    for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
    await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" });`);

  let first;
  await check("a turn started from the page reaches its final result in order", async () => {
    play(answeredTurn("First answer."));
    first = checkTurn(await driver.run(runTurnInPage, options("thread-e2e", "Hello")), "First answer.");
  });

  await check("a second message starts a new turn", async () => {
    play(answeredTurn("Second answer."));
    let outcome;
    await waitFor(async () => {
      outcome = await driver.run(runTurnInPage, options("thread-e2e", "Again"));
      return outcome.error?.includes("already working") ? undefined : true;
    }, 10000, "the first turn to end");
    const second = checkTurn(outcome, "Second answer.");
    expectTrue(second !== first, "a new turn id");
  });

  await check("quitting while a turn runs leaves no Claude Zedi process", async () => {
    play([{ await: "initialize" }, initAnswer, { await: "user" }, { ignore_eof: true }, { sleep_ms: 60000 }]);
    const outcome = await driver.run(`
      return await window.__TAVRIN_INTERNALS__.invoke("claude_turn_start", { options: args[0] }).then(
        (ok) => ({ ok }), (error) => ({ error: String(error) }));`, options("thread-quit", "Keep working"));
    expectTrue(outcome.ok, `claude_turn_start refused: ${outcome.error}`);
    expectTrue(fake.processes().length > 0, "the fake runs before quitting");
    // Quit as the user does: the window's close request, which the page lets through.
    await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("__automation_close_request", {}); return true;`)
      .catch(() => undefined);
    const shutdownLog = join(fake.tools, "shutdown.log");
    await waitFor(async () => (existsSync(shutdownLog) && readFileSync(shutdownLog, "utf8").includes("exit-status") ? true : undefined),
      15000, "the application to exit");
    await driver.close();
    driver = undefined;
    // The application stops its turns while it exits; give it the time its bounded waits take.
    await waitFor(async () => (fake.processes().length === 0 ? true : undefined), 10000, "no fake Claude Zedi process after quitting")
      .catch(() => undefined);
    let steps = "";
    try { steps = readFileSync(shutdownLog, "utf8"); } catch { /* none written */ }
    expectEqual(fake.processes(), [], `fake Claude Zedi processes after quitting (shutdown steps: ${JSON.stringify(steps)})`);
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
await removeHome(fake.tools);
finish();
