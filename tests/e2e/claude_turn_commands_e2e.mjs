// End-to-end test of the page's commands on a running Claude Zedi turn: from the real page a
// relayed question is answered with `claude_permission_respond`, a steer lands in the
// running turn through `claude_turn_steer` and is sent at once with
// `claude_turn_deliver_steer_now`, and `claude_turn_kill` stops the turn, after
// which `claude_turn_active` answers false and no Claude Zedi process is left.
// Claude Zedi is the scenario-driven fake (turns) with the account fake (account checks).
// Usage: node claude_turn_commands_e2e.mjs <application> <fake_claude> <fake_runtime>
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime) {
  console.error("usage: claude_turn_commands_e2e.mjs <application> <fake_claude> <fake_runtime>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-claude-commands-"));
const project = join(home, "project");
mkdirSync(project, { recursive: true });
const fake = installFakeClaude("tavrin-e2e-claude-commands", fakeClaude, fakeRuntime);
const log = fake.log;
const assistant = (text) => ({
  print: { type: "assistant", message: { id: `msg-${text}`, stop_reason: null, content: [{ type: "text", text }] } },
});
// Asks a question, takes the answer, then a steer and its send-now, and works on until it is stopped.
const steps = [
  { await: "initialize" },
  initAnswer,
  { await: "user" },
  { print: { type: "system", subtype: "init", claude_code_version: "2.1.328", capabilities: ["interrupt_send_now_v1"] } },
  { print: { type: "control_request", request_id: "ask-1",
    request: { subtype: "can_use_tool", tool_name: "AskUserQuestion", input: { questions: [{ question: "Which colour?" }] } } } },
  { await: "control_response" },
  assistant("Answer taken."),
  { await: "user" },
  { await: "interrupt" },
  { print: { type: "control_response", response: { subtype: "success", request_id: "$request_id" } } },
  { lifecycle: "started" },
  assistant("Steered."),
  { ignore_eof: true },
  { sleep_ms: 60000 },
];
// The window asks for the model catalogue on its own: catalogue runs get their own answer.
fake.play([...steps, catalogueAnswer]);

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  ...fake.environment,
});

const options = {
  threadId: "thread-commands", startRequestId: "start-1", cwd: project, prompt: "Hello", model: "claude-sonnet-5-5",
  effort: "medium", permission: "ask", interactive: true, systemPrompt: "", resume: false, attachments: [], subagentMax: 0,
  customAgents: [], nativeSubagents: false,
};

/** In the page: start a turn, answer its question, steer it, then stop it; every answer on the way. */
const driveTurnInPage = `
  for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
  const internals = window.__TAVRIN_INTERNALS__;
  const options = args[0];
  const threadId = options.threadId;
  const records = [];
  for (const [name, batched] of [["claude-event", false], ["claude-events", true]]) {
    const handler = internals.transformCallback((event) => {
      for (const record of batched ? event.payload : [event.payload]) records.push(record.message);
    });
    await internals.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler });
  }
  const call = (name, body) => internals.invoke(name, body).then((ok) => ({ ok }), (error) => ({ error: String(error) }));
  const until = async (probe) => {
    for (let i = 0; i < 400; i++) {
      const found = records.find(probe);
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    return undefined;
  };
  const out = {};
  out.start = await call("claude_turn_start", { options });
  if (out.start.error) return out;
  const turnId = out.start.ok.turnId;
  out.question = await until((m) => m.type === "control_request" && m.request_id === "ask-1");
  const decision = { behavior: "allow", updatedInput: { questions: [{ question: "Which colour?" }], answers: { "Which colour?": "Blue" } } };
  out.answer = await call("claude_permission_respond", { threadId, requestId: "ask-1", result: decision });
  out.answerAgain = await call("claude_permission_respond", { threadId, requestId: "ask-1", result: decision });
  out.taken = await until((m) => m.type === "assistant" && m.message.id === "msg-Answer taken.");
  out.steer = await call("claude_turn_steer", { threadId, prompt: "Also the border", attachments: [], expectedTurnId: turnId });
  if (typeof out.steer.ok === "string")
    out.sendNow = await call("claude_turn_deliver_steer_now", { threadId, expectedTurnId: turnId, expectedSteerId: out.steer.ok });
  out.steered = await until((m) => m.type === "assistant" && m.message.id === "msg-Steered.");
  out.activeBefore = await call("claude_turn_active", { threadId });
  out.staleStop = await call("claude_turn_kill", { threadId, expectedTurnId: turnId, expectedStartRequestId: "start-0" });
  out.stop = await call("claude_turn_kill", { threadId, expectedTurnId: turnId, expectedStartRequestId: "start-1" });
  out.activeAfter = await call("claude_turn_active", { threadId });
  out.steerAfter = await call("claude_turn_steer", { threadId, prompt: "Too late", attachments: [], expectedTurnId: turnId });
  out.decision = decision;
  return out;`;

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(90000);
  await driver.run(`
    for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));
    await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" });`);

  await check("from the page a question is answered, a steer is sent now and a stop ends the turn", async () => {
    const out = await driver.run(driveTurnInPage, options);
    expectTrue(out.start.ok, `claude_turn_start refused: ${out.start.error}`);
    expectTrue(out.question, "the relayed question reached the page");
    expectEqual(out.answer, { ok: null }, "the answer");
    expectEqual(out.answerAgain, { error: "This Claude turn is no longer waiting for that request" }, "a second answer");
    expectTrue(out.taken, "Claude Zedi went on after the answer");
    expectTrue(typeof out.steer.ok === "string", `the steer: ${JSON.stringify(out.steer)}`);
    expectEqual(out.sendNow, { ok: null }, "the send-now");
    expectTrue(out.steered, "Claude Zedi answered the steer");
    expectEqual(out.activeBefore, { ok: true }, "active while running");
    expectEqual(out.staleStop,
      { error: "The Stop request belongs to an older Claude turn; the current turn was preserved." }, "a stale stop");
    expectEqual(out.stop, { ok: null }, "the stop");
    expectEqual(out.activeAfter, { ok: false }, "active after the stop");
    expectEqual(out.steerAfter, { error: "Claude is not currently running in this thread" }, "a steer after the stop");

    const input = readFileSync(log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => "stdin" in entry).map((entry) => JSON.parse(entry.stdin));
    const answers = input.filter((line) => line.type === "control_response");
    expectEqual(answers, [{ type: "control_response", response: { subtype: "success", request_id: "ask-1", response: out.decision } }],
      "the one answer Claude Zedi read");
    const steer = input.filter((line) => line.type === "user").at(1);
    expectEqual(steer?.uuid, out.steer.ok, "the steer's id");
    expectEqual(steer?.message?.content?.[0]?.text, "Also the border", "the steer's text");
    const sendNow = input.filter((line) => line.type === "control_request" && line.request?.subtype === "interrupt");
    expectEqual(sendNow.map((line) => line.request), [{ subtype: "interrupt", send_now: true, message_uuid: out.steer.ok }],
      "the one send-now request Claude Zedi read");
    await waitFor(async () => (fake.processes().length === 0 ? true : undefined), 10000, "no fake Claude Zedi process after the stop");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
await removeHome(fake.tools);
finish();
