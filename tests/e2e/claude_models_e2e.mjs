// End-to-end test of the Claude model catalogue and a finished turn's receipt from the real
// page: `claude_models` lists the models the fake Claude Zedi answers, and the receipt of a
// turn is there until the page acknowledges it.
// Usage: node claude_models_e2e.mjs <application> <fake_claude> <fake_runtime>
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime) {
  console.error("usage: claude_models_e2e.mjs <application> <fake_claude> <fake_runtime>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-models-"));
const project = join(home, "project");
mkdirSync(project, { recursive: true });
const fake = installFakeClaude("tavrin-e2e-models", fakeClaude, fakeRuntime);
const account = { subscriptionType: "max", tokenSource: "claude.ai" };
const answer = (response) => ({
  print: { type: "control_response", response: { subtype: "success", request_id: "$request_id", response } },
});
const models = {
  models: [
    { value: "default", displayName: "Default (recommended)", description: "Sonnet 5.5", supportedEffortLevels: ["low", "medium", "high"] },
    { value: "opus", displayName: "Opus", description: "For hard problems", isDisabled: false },
  ],
};
const turn = [
  { await: "initialize" },
  answer({ claude_code_version: "2.1.328", account }),
  { await: "user" },
  { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
  // The page is asking for the receipt by the time the turn ends.
  { sleep_ms: 300 },
  { print: { type: "assistant", message: { id: "msg-1", stop_reason: "end_turn", content: [{ type: "text", text: "Done." }] } } },
  { print: { type: "result", subtype: "success", is_error: false, num_turns: 1, result: "Done.", session_id: "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } },
];
const catalogue = [{ await: "initialize" }, answer({ account }), { await: "list_models" }, answer(models)];
fake.play([...turn, { catalogue }]);

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1",
  ...fake.environment,
});

// Page scripts start once the shell's bridge is there.
const bridgeReady = "for (let i = 0; i < 200 && !window.__TAVRIN_INTERNALS__; i++) await new Promise((r) => setTimeout(r, 50));";
const invoke = `
  ${bridgeReady}
  return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;

// Starts a turn and asks for its receipt, from inside the page, until there is one. The page
// acknowledges a turn's receipt itself as soon as it has folded the turn's end. So the page is
// held busy while the fake ends the turn (the turn's end waits to be delivered to it), and the
// receipt is asked for, twice at once, before the page is let go.
const startAndReadReceipt = `
  ${bridgeReady}
  const internals = window.__TAVRIN_INTERNALS__;
  const call = (name, payload) => internals.invoke(name, payload).then((ok) => ({ ok }), (error) => ({ error: String(error) }));
  const started = await call("claude_turn_start", args[0]);
  if (!started.ok) return { started };
  const ids = { threadId: args[0].options.threadId, turnId: started.ok.turnId };
  const held = performance.now() + args[2];
  while (performance.now() < held) {}
  const until = performance.now() + args[1];
  while (performance.now() < until) {
    const [first, again] = await Promise.all([call("claude_turn_terminal_receipt", ids), call("claude_turn_terminal_receipt", ids)]);
    if (first.error || first.ok) return { started, ids, first, again };
  }
  return { started, ids, first: null, again: null };`;

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  const call = (name, payload = {}) => driver.run(invoke, name, payload);
  await call("claude_billing_set", { billing: "subscription" });

  await check("claude_models lists the models Claude Zedi reports", async () => {
    const listed = await call("claude_models");
    expectTrue(listed.ok, `claude_models refused: ${listed.error}`);
    expectEqual(listed.ok, models, "the catalogue as Claude Zedi answered it");
  });

  await check("a finished turn leaves its receipt until the page acknowledges it", async () => {
    const options = {
      threadId: "thread-models", startRequestId: null, cwd: project, prompt: "Hello", model: "claude-sonnet-5-5", effort: "medium",
      permission: "ask", interactive: true, systemPrompt: "", resume: false, attachments: [], subagentMax: 0, customAgents: [],
      nativeSubagents: false,
    };
    const { started, ids, first, again } = await driver.run(startAndReadReceipt, { options }, 15000, 1500);
    expectTrue(started.ok, `claude_turn_start refused: ${started.error}`);
    expectTrue(first?.ok, first?.error ?? "timed out waiting for the receipt");
    const receipt = first.ok;
    expectEqual(receipt.type, "result", "the receipt is the final result");
    expectEqual(again.ok, receipt, "asking again answers the same receipt");
    expectEqual((await call("claude_turn_terminal_receipt_ack", ids)).ok, null, "the acknowledgement");
    expectEqual((await call("claude_turn_terminal_receipt", ids)).ok, null, "no receipt after the acknowledgement");
    const usage = await call("claude_thread_context_usage", ids);
    expectEqual(usage.ok?.status, "unavailable", "no context summary of a finished, never-read turn");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
}

await removeHome(home);
await removeHome(fake.tools);
finish();
