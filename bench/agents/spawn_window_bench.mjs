// The crew's two window measures, with the real Claude Zedi offline behind the Messages
// stand-in, timed by the page's own clock where its command calls leave it (its requests to
// "ipc://localhost/<command>"):
// - a spawn: from the page taking up the parent's `spawn_tavrin_agent` (its first command for
//   the request, `child_agent_request_active`) to the child's `claude_turn_start`, beside a
//   new conversation started from the composer's new-thread view: from the Enter key to its
//   `claude_turn_start`; the two alternate round by round;
// - a `collect_agent` of a finished child, from the page taking it up to its answer
//   (`child_agent_respond`), beside a relayed call answered at once (`read_project_terminal`).
// Usage: node spawn_window_bench.mjs <application> <claude> <stand-in script> [rounds]
import { appendFileSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, waitFor } from "../../tests/e2e/harness.mjs";
import { choose, click, find, typeInto, waitReady, waitStatus, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { claudeEnvironment, claudeSignedIn, signInClaude, startMessagesStandIn } from "../../tests/e2e/claude_real.mjs";

const [app, claude, standIn, roundsText] = process.argv.slice(2);
if (!app || !claude || !standIn) {
  console.error("usage: spawn_window_bench.mjs <application> <claude> <stand-in script> [rounds]");
  process.exit(2);
}
const rounds = Number(roundsText ?? 5);
const timedCalls = 4;
const home = mkdtempSync(join(tmpdir(), "tavrin-bench-spawn-"));
signInClaude(home);
const project = join(home, "projects", "harbour");
mkdirSync(project, { recursive: true });
writeFileSync(join(project, "README.md"), "harbour\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const summary = (label, values) => `${label}: p50 ${percentile(values, 50).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms (n=${values.length})`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", ...claudeEnvironment(claude, endpoints) }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  if ((await driver.run(waitReady)) !== true) throw new Error("the window did not start");
  await claudeSignedIn(driver);
  // The page's command calls, timed by its own clock where they leave the page (its fetch of
  // "ipc://localhost/<command>").
  const resetTimings = () => driver.run(`window.__benchCalls = []; window.__benchKeys = [];
    if (!window.__benchWrapped) {
      window.__benchWrapped = true;
      const original = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const address = String(input);
        if (address.startsWith("ipc://localhost/")) window.__benchCalls.push([decodeURIComponent(address.slice("ipc://localhost/".length)), performance.now()]);
        return original(input, init);
      };
      document.addEventListener("keydown", (event) => { if (event.key === "Enter") window.__benchKeys.push(performance.now()); }, true);
    }
    return true;`);
  const calls = () => driver.run(`return window.__benchCalls;`);

  // The default crew: one Claude destination "reviewer", spawning on.
  await click(driver, ".sidebar-settings");
  await click(driver, ".settings-nav-item", "Sub-agents");
  await click(driver, ".settings-button", "Edit defaults");
  await typeInto(driver, "input[aria-label='Sub-agent name']", "reviewer");
  await click(driver, ".settings-button", "Add sub-agent");
  await click(driver, "button[role=switch][aria-label='Allow sub-agent spawning']");
  await click(driver, ".settings-footer .settings-button", "Save settings");
  await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window closed");
  appendFileSync(queue, JSON.stringify(project) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", "harbour");

  const send = async (text) => {
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `${text}\uE007` });
  };
  /** Waits for "Ready" with every tool call allowed once. */
  const finishAllowing = () => waitFor(async () => {
    const allow = await driver.run(`return [...document.querySelectorAll(".approval-inline button")].some((button) => button.textContent.includes("Allow once") && button.getClientRects().length > 0);`);
    if (allow) {
      await click(driver, ".approval-inline button", "Allow once");
      return undefined;
    }
    const [status, busy] = await driver.run(`return [document.querySelector(".view-status")?.textContent ?? null, document.querySelector(".approval-inline") !== null];`);
    return status === "Ready" && !busy ? true : undefined;
  }, 180000, "the turn to end with its tools allowed");

  /** The Enter key's time and the first claude_turn_start after it. */
  const startTime = async () => {
    const key = (await driver.run(`return window.__benchKeys[0] ?? null;`));
    const start = (await calls()).find(([name, at]) => name === "claude_turn_start" && at >= key);
    if (key === null || !start) throw new Error("the direct start was not timed");
    return start[1] - key;
  };
  /** A new conversation from the composer's new-thread view, timed from its Enter key. */
  const newConversation = async (text) => {
    if (await driver.run(`return document.querySelector(".thread-actions") !== null;`)) await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, "select[aria-label='Thread provider']");
    await choose(driver, "Thread provider", "claude");
    await resetTimings();
    await send(text);
    await waitStatus(driver, "Ready", 90000);
    return startTime();
  };

  // The parent: a new conversation (also the first, untimed, start), with sub-agents on.
  await newConversation("The parent.");
  const parent = await driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);
  if (!parent) throw new Error("the parent thread is not selected");
  await click(driver, ".subagents-button");
  await click(driver, ".subagents-panel input[role=switch][aria-label='Allow sub-agent spawning']");
  await click(driver, ".subagents-button");
  // The two starts alternate, so that both meet the same load: a new conversation from the
  // composer (the floor), then the parent's spawn of a child conversation.
  const direct = [];
  const spawned = [];
  const collected = [];
  const relayed = [];
  for (let round = 0; round < rounds; round += 1) {
    direct.push(await newConversation(`Direct round ${round}.`));
    await click(driver, `.thread-row[data-thread-id='${parent}'] .sidebar-row-main`);
    await find(driver, `.thread-row.selected[data-thread-id='${parent}']`);
    await resetTimings();
    const spawn = { target: "reviewer", prompt: `Review round ${round}.`, title: `Review ${round}` };
    // The spawn, a collect that waits for the child, then the timed calls: collects of the
    // finished child and relayed calls answered at once (the page's clock counts whole
    // milliseconds, so each round times several).
    const collect = `CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":40}`;
    await send(`Round ${round}. CALL_TOOL:spawn_tavrin_agent ${JSON.stringify(spawn)} ${collect} `
      + `${Array(timedCalls).fill(collect).join(" ")} ${Array(timedCalls).fill(`CALL_TOOL:read_project_terminal {"maxCharacters":100}`).join(" ")}`);
    await finishAllowing();
    const seen = await calls();
    const taken = seen.filter(([name]) => name === "child_agent_request_active").map(([, at]) => at);
    const after = (name, at) => seen.find(([each, when]) => each === name && when > at)?.[1];
    if (taken.length < 2 + 2 * timedCalls) {
      const shown = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, (document.querySelector(".thread-body")?.innerText ?? "").slice(-600)];`);
      throw new Error(`round ${round}: ${taken.length} relayed requests were timed; the calls ${JSON.stringify([...new Set(seen.map(([name]) => name))])}; the thread ${JSON.stringify(shown)}`);
    }
    spawned.push(after("claude_turn_start", taken[0]) - taken[0]);
    for (let call = 0; call < timedCalls; call += 1) {
      collected.push(after("child_agent_respond", taken[2 + call]) - taken[2 + call]);
      relayed.push(after("child_agent_respond", taken[2 + timedCalls + call]) - taken[2 + timedCalls + call]);
    }
  }
  const ratio = (values, floor) => (percentile(values, 50) / percentile(floor, 50)).toFixed(2);
  console.log(summary("new conversation, Enter to claude_turn_start (floor)", direct));
  console.log(summary("spawn taken up to the child's claude_turn_start", spawned), `→ ${ratio(spawned, direct)}× the floor (goal 1.3×)`);
  console.log(summary("relayed call answered at once (floor)", relayed));
  console.log(summary("collect_agent of a finished child", collected), `→ ${ratio(collected, relayed)}× the floor (goal 1.2×)`);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await removeHome(home);
}
