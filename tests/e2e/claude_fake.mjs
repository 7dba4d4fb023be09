// The fake Claude Zedi of the end-to-end tests: a private folder holding a `claude` that
// sends every print-mode run (turns, the catalogue) to the scenario-driven fake and every
// other run (account checks) to the account fake, signed in with a subscription.
import { chmodSync, copyFileSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { liveFakeProcesses } from "./harness.mjs";

/** Claude Zedi's accepted answer to the initialize request, as a scenario step. */
export const initAnswer = {
  print: {
    type: "control_response",
    response: { subtype: "success", request_id: "$request_id",
      response: { claude_code_version: "2.1.328", account: { subscriptionType: "max", tokenSource: "claude.ai" } } },
  },
};

/**
 * The steps a run as the model catalogue plays instead of the scenario's others: the window
 * asks for the catalogue on its own once it checked Claude Zedi, whatever a test plays.
 */
export const catalogueAnswer = {
  catalogue: [
    { await: "initialize" },
    initAnswer,
    { await: "list_models" },
    { print: { type: "control_response", response: { subtype: "success", request_id: "$request_id", response: { models: [{ value: "default", displayName: "Default" }] } } } },
  ],
};

/** Installs the fake in a new temporary folder named after `prefix`. */
export function installFakeClaude(prefix, fakeClaude, fakeRuntime) {
  const tools = mkdtempSync(join(tmpdir(), `${prefix}-bin-`));
  copyFileSync(fakeRuntime, join(tools, "claude-account"));
  chmodSync(join(tools, "claude-account"), 0o755);
  writeFileSync(join(tools, "claude-account.version"), "2.1.328 (Claude Zedi)\n");
  writeFileSync(join(tools, "claude-account.signed-in"), "");
  writeFileSync(join(tools, "claude"),
    `#!/bin/sh\nfor a in "$@"; do if [ "$a" = "-p" ]; then exec '${fakeClaude}' "$@"; fi; done\n` +
    `exec '${join(tools, "claude-account")}' "$@"\n`);
  chmodSync(join(tools, "claude"), 0o755);
  const scenario = join(tools, "scenario.jsonl");
  const log = join(tools, "log.jsonl");
  return {
    tools,
    scenario,
    log,
    /** The application's environment for the fake. */
    environment: { TAVRIN_VAZI_CLAUDE_PATH: join(tools, "claude"), FAKE_CLAUDE_SCENARIO: scenario, FAKE_CLAUDE_LOG: log },
    /** The scenario the next Claude Zedi runs play. */
    play: (steps) => writeFileSync(scenario, steps.map((step) => JSON.stringify(step)).join("\n") + "\n"),
    /** Processes still running this fake (zombies aside). */
    processes: () => liveFakeProcesses(fakeClaude, `FAKE_CLAUDE_LOG=${log}`),
  };
}
