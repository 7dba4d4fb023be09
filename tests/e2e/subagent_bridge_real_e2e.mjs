// End-to-end journey of the app's bridge with the real Claude Zedi in the real window, offline
// behind the loopback Messages stand-in. In a saved project the model calls the bridge's
// propose_agent_settings; the user allows the tool call, "Update this project's sub-agents?"
// shows the proposed crew, "Apply to project" saves it for the project and the notice says so;
// the next message spawns the approved "reviewer" (a reload while a spawn waits for the page retires
// it at the end: no child conversation, no provider turn): the child runs in its own conversation,
// listed under "Sub-agents" and in the thread's "Live sub-agents", and the parent collects its
// answer; Stop during a slow child's run stops both; with V2 on, a child's question shows a
// "Question" badge, the parent answers it (a follow-up turn of the child), collects and accepts
// it; the panel's native mode offers Claude's models for the children and refuses a window
// that is not a number; a second approved crew with a Cursor destination waits on the thread's
// policy until the next message, whose spawn runs the child through the Cursor runtime with a
// real agent of its protocol (claude-agent-acp from tests/peers) and is collected; with an OpenAI
// key saved in Settings, the same crew's Codex destination runs the real codex, which reaches
// OpenAI's hosts at the Responses stand-in, and the parent collects it; deleting the
// thread removes its bridge session's folder; the agent starts the bridge program installed beside the application. In a
// Git project the agent edits a
// file and drafts its commit message through the bridge: after "Ready" the Git tab's commit box
// holds it and Commit saves it; the next suggestion, once the files moved on, is refused. The
// agent's terminal read gets the project's Terminal record (nothing retained yet).
// Runs on a private Secret Service (tests/support/run_with_keyring.sh): codex keeps the OpenAI key
// in the keyring.
// Usage: node subagent_bridge_real_e2e.mjs <application> <claude> <stand-in script> <codex> <Responses stand-in script>
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { choose, click, clickEnabled, find, typeInto, viewLine, waitDrawn, waitReady, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { signInClaude, startMessagesStandIn } from "./claude_real.mjs";
import { saveOpenAiKey, startResponsesStandIn } from "./openai_account.mjs";

const [app, claude, standIn, codex, responsesStandIn] = process.argv.slice(2);
if (!app || !claude || !standIn || !codex || !responsesStandIn) {
  console.error("usage: subagent_bridge_real_e2e.mjs <application> <claude> <stand-in script> <codex> <Responses stand-in script>");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS || process.env.TAVRIN_TEST_PRIVATE_KEYRING !== "1") {
  console.error("subagent_bridge_real_e2e.mjs runs only on a private keyring (tests/support/run_with_keyring.sh)");
  process.exit(2);
}
if (!existsSync(codex)) {
  console.error(`the real codex is missing at ${codex} (run scripts/setup.sh)`);
  process.exit(1);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-bridge-real-"));
const serverFolder = join(home, "stand-in");
signInClaude(home);
const project = join(home, "projects", "harbour");
mkdirSync(project, { recursive: true });
writeFileSync(join(project, "README.md"), "harbour\n");
const repo = join(home, "projects", "atlas");
mkdirSync(repo, { recursive: true });
const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete gitEnvironment[name];
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: gitEnvironment, encoding: "utf8" }).trim();
git(repo, "init", "-q", "-b", "main");
git(repo, "config", "user.name", "Atlas Keeper");
git(repo, "config", "user.email", "keeper@example.invalid");
writeFileSync(join(repo, "map.txt"), "north\n");
git(repo, "add", "map.txt");
git(repo, "commit", "-q", "-m", "Start the map");
const DRAFT = (title) => `CALL_TOOL:get_commit_message_context {} CALL_TOOL:set_commit_message {"message":"${title}","token":"{{result.token}}"}`;
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");

const PROPOSAL = {
  reason: "Add a reviewer for the tests.", enabled: true, maxConcurrent: 2,
  targets: [{ id: "reviewer", provider: "claude", model: "claude-opus-5", label: "Reviewer", reasoningMode: "fixed", reasoningEffort: "high" }],
};
const PROMPT = `Please add a reviewer sub-agent. CALL_TOOL:propose_agent_settings ${JSON.stringify(PROPOSAL)}`;

// Claude Zedi's hosts are served by the Messages stand-in; its proxy passes OpenAI's on to the
// Responses stand-in's, so the one proxy setting of the application serves codex too.
const { server: openAi, endpoints: openAiEndpoints } = await startResponsesStandIn(responsesStandIn, join(home, "openai-stand-in"));
const { server, endpoints } = await startMessagesStandIn(standIn, serverFolder, `http://127.0.0.1:${openAiEndpoints.proxyPort}`);
// A key no other text could hold by chance; compared, never printed.
const openAiKey = `sk-proj-crew${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
// The Cursor agent's stand-in script beside the stand-ins, running the real ACP agent.
const peers = dirname(dirname(standIn));
const cursorAgent = join(peers, "cursor_agent");
const acpAgent = join(peers, "node_modules", "@zed-industries", "claude-agent-acp", "dist", "index.js");
if (!existsSync(cursorAgent) || !existsSync(acpAgent)) {
  console.error(`the real ACP agent is missing at ${acpAgent} (run scripts/setup.sh)`);
  process.exit(1);
}
const acpInput = join(home, "acp-input.jsonl");

/** The bridge session folders of the running application (child-agents/<pid>/<session>). */
function sessionFolders() {
  const root = join(home, "data");
  const found = [];
  const walk = (folder, depth) => {
    if (depth > 4 || !existsSync(folder)) return;
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      const path = join(folder, entry.name);
      if (entry.name === "child-agents") {
        for (const pid of readdirSync(path)) for (const session of readdirSync(join(path, pid))) found.push(join(path, pid, session));
      } else walk(path, depth + 1);
    }
  };
  walk(root, 0);
  return found;
}

async function answerAlert(driver) {
  const text = await waitFor(async () => {
    try {
      return await driver.request("GET", driver.sessionPath("/alert/text"));
    } catch {
      return undefined;
    }
  }, 20000, "the confirmation box");
  await driver.request("POST", driver.sessionPath("/alert/accept"), {});
  return text;
}

let driver;
/** What the window shows now: status, error, the commit box and the timeline's end. */
const shown = () => driver.run(`return [document.querySelector(".view-status")?.textContent ?? null, document.querySelector(".view-line-error")?.textContent ?? null,
  document.querySelector(".git-commit-message")?.value ?? null, document.querySelector(".git-error")?.textContent ?? null, (document.querySelector(".thread-body")?.innerText ?? "").slice(-1200)];`);
try {
  const environment = appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", TAVRIN_VAZI_CLAUDE_PATH: claude,
    HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
    // A Cursor destination runs through the Cursor runtime with a real agent of its protocol
    // (claude-agent-acp behind the same stand-in); Claude Zedi's own launches drop the key.
    TAVRIN_VAZI_CURSOR_PATH: cursorAgent, ACP_PEER: "claude", ACP_INPUT_LOG: acpInput, ANTHROPIC_API_KEY: "sk-ant-api03-crew-journey",
    // As root the agent's bundled CLI opens no session without it.
    ...(process.getuid?.() === 0 ? { IS_SANDBOX: "1" } : {}),
    // An OpenAI destination runs the real codex, which trusts this run's OpenAI CA; the key lives
    // on the private keyring.
    TAVRIN_VAZI_CODEX_PATH: codex, CODEX_CA_CERTIFICATE: openAiEndpoints.ca, SHELL: "/bin/bash",
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  });
  delete environment.OPENAI_API_KEY;
  delete environment.https_proxy;
  delete environment.no_proxy;
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");
  await check("an OpenAI key is saved with API-key billing in Settings", () => saveOpenAiKey(driver, openAiKey));

  await check("in a saved project the agent proposes a crew; Apply to project saves it and the notice says so", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "harbour");
    await find(driver, "select[aria-label='Thread provider']");
    await choose(driver, "Thread provider", "claude");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `${PROMPT}\uE007` });
    // Claude asks before it calls the bridge's tool.
    await find(driver, ".approval-inline", "Propose Agent Settings", 90000).catch(async (error) => {
      const seen = await driver.run(`return [document.querySelector(".view-status")?.textContent, document.querySelector(".view-line-error")?.textContent, document.querySelector(".thread-body")?.innerText.slice(0, 600)];`);
      throw new Error(`${error.message}; the window showed ${JSON.stringify(seen)}`);
    });
    expectEqual(sessionFolders().length, 1, "one bridge session folder while the turn runs");
    const config = JSON.parse(readFileSync(join(sessionFolders()[0], "mcp.json"), "utf8"));
    expectEqual(config.mcpServers.tavrin_agents.command, join(realpathSync(dirname(app)), "tavrin-agent-bridge"), "the bridge program beside the application serves the agent");
    await click(driver, ".approval-inline button", "Allow once");
    await waitText(driver, ".approval-inline", "Update this project's sub-agents?", 60000);
    await waitText(driver, ".approval-inline", "Reviewer: claude / claude-opus-5 / high / default compaction");
    await waitText(driver, ".approval-inline", "Add a reviewer for the tests.");
    await waitStatus(driver, "Ready", 90000);
    await find(driver, ".tl-message", "awaiting_user").catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    await click(driver, ".approval-inline button", "Apply to project");
    await waitStatus(driver, "Sub-agent settings updated. The current turn keeps the crew it started with. Your next message runs with the approved settings.");
    const savedSettings = async () => {
      const projects = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.projects" });`);
      return (Array.isArray(projects) ? projects : []).find((each) => each.path === project)?.overrides?.subagents ?? null;
    };
    const saved = await waitFor(async () => (await savedSettings()) ?? undefined, 20000, "the project's saved sub-agent settings");
    expectTrue(saved !== null, "the project's sub-agent settings were saved");
    expectEqual(saved.enabled, true, "the switch");
    expectEqual(saved.maxConcurrent, 2, "the limit");
    expectEqual(saved.childAgents.targets.map((target) => [target.id, target.provider, target.model, target.reasoningEffort]), [["reviewer", "claude", "claude-opus-5", "high"]], "the crew");
  });

  /** Opens or closes the thread's sub-agent panel; a failure says what covered the button. */
  async function togglePanel(text = "") {
    await click(driver, ".subagents-button", text).catch(async (error) => {
      const cover = await driver.run(`const button = document.querySelector(".subagents-button"); if (!button) return "no button"; const box = button.getBoundingClientRect();
        const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2); return [JSON.stringify(box), top?.className ?? null, top?.textContent?.slice(0, 80) ?? null];`);
      throw new Error(`${error.message}; the button: ${JSON.stringify(cover)}`);
    });
  }

  await check("with the approved crew the agent spawns reviewer; the child runs under Sub-agents and the parent collects its answer", async () => {
    const SPAWN = { target: "reviewer", prompt: "Review the greeting.", title: "Greeting review" };
    await runAllowing(`Ask the reviewer. CALL_TOOL:spawn_tavrin_agent ${JSON.stringify(SPAWN)} CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":40}`);
    // The parent's last answer quotes what collect_agent returned: the child's own final text.
    await find(driver, ".tl-message", "Hello from the stand-in.", 30000).catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    const collected = await driver.run(`return [...document.querySelectorAll(".tl-message")].map((node) => node.textContent).filter((text) => text.includes("Hello from the stand-in.")).at(-1) ?? "";`);
    expectTrue(collected.includes("completed") && collected.includes("Greeting review"), `the collected answer: ${collected.slice(0, 400)}`);
    // The child ran on the destination's model, not the parent's.
    const childRequests = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((request) => JSON.stringify(request.body?.messages ?? []).includes("Review the greeting.") && !JSON.stringify(request.body?.messages ?? []).includes("CALL_TOOL"));
    expectTrue(childRequests.length > 0, "the child's requests reached the stand-in");
    expectEqual([...new Set(childRequests.map((request) => request.body?.model))], ["claude-opus-5"], "the child's model");
    await togglePanel("Sub-agents: On");
    await waitText(driver, ".subagents-row", "Greeting review", 20000);
    await waitText(driver, ".subagents-row", "Completed", 20000);
    await waitText(driver, ".subagents-row", "Hello from the stand-in.");
    // The child is listed under "Sub-agents", below its parent.
    await click(driver, ".segmented-option[data-kind=subagents]");
    await waitText(driver, ".thread-list .thread-row .row-title", "Greeting review", 20000);
    await click(driver, ".segmented-option[data-kind=main]");
    await togglePanel();
  });

  await check("Stop during a child's run stops the parent and the child", async () => {
    // The child's prompt holds the stand-in's delay; escaped here so the parent's own answers are not held back.
    const SLOW = '{"target":"reviewer","prompt":"Review the tests slowly. \\u0044ELAY_MS:60000","title":"Slow review"}';
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `Ask again. CALL_TOOL:spawn_tavrin_agent ${SLOW} CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":45}\uE007` });
    // Both bridge calls are allowed once; then the parent waits on its slow child.
    let allowed = 0;
    await waitFor(async () => {
      const allow = await driver.run(`return [...document.querySelectorAll(".approval-inline button")].some((button) => button.textContent.includes("Allow once") && button.getClientRects().length > 0);`);
      if (allow) {
        await click(driver, ".approval-inline button", "Allow once");
        allowed += 1;
      }
      return allowed >= 2 ? true : undefined;
    }, 120000, "both bridge calls allowed");
    await togglePanel("Sub-agents: On");
    await waitFor(async () => ((await driver.run(`return [...document.querySelectorAll(".subagents-row")].find((row) => row.textContent.includes("Slow review"))?.textContent ?? "";`)).includes("Running") ? true : undefined), 30000, "the slow child running");
    await click(driver, ".composer-button", "Stop");
    await waitStatus(driver, "Stopped", 60000);
    let row = "";
    let line = [];
    await waitFor(async () => {
      row = await driver.run(`return [...document.querySelectorAll(".subagents-row")].find((each) => each.textContent.includes("Slow review"))?.textContent ?? "";`);
      line = await viewLine(driver);
      return row.includes("Stopped") ? true : undefined;
    }, 60000, () => `the slow child stopped (its row "${row}", the view line ${JSON.stringify(line)})`);
    const error = await driver.run(`return document.querySelector(".view-line-error")?.textContent ?? "";`);
    expectTrue(!error.includes("Stop could not confirm every cutoff"), `no unconfirmed cutoff: ${error}`);
    await togglePanel();
  });

  await check("the Sub-agents settings pane adds a destination and saves the default crew and its limit", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Sub-agents");
    await waitText(driver, ".settings-pane-title", "Sub-agents");
    await click(driver, ".settings-button", "Edit defaults");
    await typeInto(driver, "input[aria-label='Sub-agent name']", "Helper One");
    await click(driver, ".settings-button", "Add sub-agent");
    await find(driver, ".subagent-destination[data-destination='helper-one']");
    await click(driver, "button[role=switch][aria-label='Allow sub-agent spawning']");
    // A note for parent agents on when to use a model, chosen from OpenAI's model list.
    await click(driver, ".settings-button", "Add model");
    const offered = await driver.run(`return [...document.querySelectorAll("select[aria-label='Guidance model'] option")].map((option) => option.value);`);
    expectTrue(offered.length > 1, `the OpenAI models offered: ${offered}`);
    await choose(driver, "Guidance model", offered[1]);
    await typeInto(driver, "textarea[aria-label='When and how to use it']", "Use for careful reviews.");
    await click(driver, ".subagent-guidance-form button[type=submit]", "Save");
    await waitText(driver, ".subagent-guidance-entry", "Use for careful reviews.");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    const saved = await waitFor(async () => {
      const settings = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.settings" });`);
      return settings?.childAgents?.targets?.some((target) => target.id === "helper-one") ? settings : undefined;
    }, 20000, "the saved default crew");
    expectEqual(saved.subagentsEnabled, true, "the default switch");
    expectEqual(saved.subagentModelGuidance, [{ provider: "openai", model: offered[1], note: "Use for careful reviews." }], "the model guidance");
    expectEqual(saved.subagentMax, 1, "the limit within one destination");
    expectEqual(saved.childAgents.targets.map((target) => [target.id, target.provider, target.label]), [["helper-one", "claude", "helper-one"]], "the default crew");
    await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keys", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }] });
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window closed");
  });

  await check("with V2 on, the child's question shows a Question badge; the parent answers it, collects the follow-up and signs it off", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Sub-agents");
    await click(driver, "button[role=switch][aria-label='Tavrin Zedi sub-agents V2']");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.settings" }))?.managedSubagentV2 === true;`)) ? true : undefined), 20000, "V2 saved");
    await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keys", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }] });
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window closed");

    // The child's own prompt asks its parent a question through the bridge (allowed without a prompt).
    const ASK = { target: "reviewer", prompt: 'Check the greeting. CALL_TOOL:message_parent {"kind":"question","message":"Which file holds the greeting?"}', title: "Question review" };
    await runAllowing(`Ask the reviewer. CALL_TOOL:spawn_tavrin_agent ${JSON.stringify(ASK)} CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":40}`);
    await find(driver, ".tl-message", "Which file holds the greeting?", 30000).catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    await togglePanel("Sub-agents: On");
    /** The row's status and badges. */
    const row = (title) => driver.run(`const row = [...document.querySelectorAll(".subagents-row")].find((each) => each.textContent.includes(${JSON.stringify(title)}));
      return row ? [row.querySelector(".subagents-status")?.textContent ?? "", ...[...row.querySelectorAll(".subagents-badge")].map((badge) => badge.textContent)].join("|") : "";`);
    let seen = "";
    await waitFor(async () => {
      seen = await row("Question review");
      return seen === "Awaiting review|Question" ? true : undefined;
    }, 60000, () => `the Question badge on the finished child (its row "${seen}")`);
    const childId = await driver.run(`return [...document.querySelectorAll(".subagents-row")].find((each) => each.textContent.includes("Question review"))?.dataset.child ?? "";`);
    expectTrue(childId !== "", "the child's id in its row");
    await togglePanel();

    const ANSWER = { childId, message: "README.md holds it.", replyTo: "m1" };
    await runAllowing(`Answer the reviewer. CALL_TOOL:send_agent_message ${JSON.stringify(ANSWER)} CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":40} CALL_TOOL:accept_agent {"childId":"{{result.childId}}","reviewToken":"{{result.reviewToken}}"}`);
    await find(driver, ".tl-message", "Accepted. This sub-agent is done and can no longer be re-prompted", 30000).catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    // The answer reached the child as a follow-up turn on its own conversation.
    const followUps = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((request) => JSON.stringify(request.body?.messages ?? []).includes("README.md holds it.") && !JSON.stringify(request.body?.messages ?? []).includes("CALL_TOOL:send_agent_message"));
    expectTrue(followUps.length > 0, "the child's follow-up reached the stand-in");
    await togglePanel("Sub-agents: On");
    await waitFor(async () => {
      seen = await row("Question review");
      return seen === "Accepted" ? true : undefined;
    }, 30000, () => `the child accepted and its question answered (its row "${seen}")`);
    // With everyone idle the panel edits the setup: the crew's tile, its limit, the engine.
    // One destination: the crew's limit stays at 1.
    await waitText(driver, ".subagents-tile[data-destination=reviewer]", "Claude · claude-opus-5 · High");
    await waitText(driver, ".subagents-limit", "1");
    expectEqual(await driver.run(`return document.querySelector(".subagents-panel button[aria-label='More at once']").disabled;`), true, "the limit cannot pass the crew");
    // Native Claude Zedi sub-agents have their own limit, from 6 by default.
    await click(driver, ".subagents-engine", "Native Claude Zedi");
    await waitText(driver, ".subagents-limit", "6");
    expectEqual(await driver.run(`return document.querySelector(".subagents-tile") === null;`), true, "no crew tiles in native mode");
    await click(driver, ".subagents-panel button[aria-label='Fewer at once']");
    await waitText(driver, ".subagents-limit", "5");
    await waitText(driver, ".subagents-note[role=status]", "Sub-agent setup updated for this thread · applies next message");
    let stored = null;
    await waitFor(async () => {
      stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.threadSubagentSettings" });`);
      return Object.values(stored ?? {}).some((entry) => entry.engine === "native" && entry.nativeMaxConcurrent === 5) ? true : undefined;
    }, 20000, () => `the thread's native setup saved (${JSON.stringify(stored)})`);
    // The native children's model comes from Claude's model list; a window that is not a number is refused.
    const childModels = await driver.run(`return [...document.querySelectorAll(".subagents-panel select[aria-label='Child model'] option")].map((option) => option.value);`);
    expectTrue(childModels[0] === "" && childModels.length > 2, `the child models offered: ${childModels}`);
    await choose(driver, "Child model", childModels[2]);
    await typeInto(driver, ".subagents-panel input[aria-label='Child auto-compaction']", "lots");
    await click(driver, ".subagents-heading", "Live sub-agents");
    await waitText(driver, ".subagents-panel [role=alert]", "Native auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.");
    await typeInto(driver, ".subagents-panel input[aria-label='Child auto-compaction']", "\uE009a\uE009\uE003");
    await click(driver, ".subagents-heading", "Live sub-agents");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".subagents-panel [role=alert]") === null;`)) ? true : undefined), 10000, "the refusal gone with the window cleared");
    await waitFor(async () => {
      stored = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.threadSubagentSettings" });`);
      return Object.values(stored ?? {}).some((entry) => JSON.stringify(entry.nativeOptions?.claude) === JSON.stringify({ model: childModels[2] })) ? true : undefined;
    }, 20000, () => `the thread's native child model saved (${JSON.stringify(stored)})`);
    await click(driver, ".subagents-engine", "Tavrin Zedi");
    await waitText(driver, ".subagents-limit", "1");
    await togglePanel();
  });

  await check("an approved crew with a Cursor destination applies from the next message; its child runs through the Cursor runtime and the parent collects it", () => cursorCrew().catch(async (error) => {
    // A question box left open says what asked it.
    const asked = await driver.request("GET", driver.sessionPath("/alert/text")).catch(() => null);
    if (asked !== null) await driver.request("POST", driver.sessionPath("/alert/dismiss"), {}).catch(() => undefined);
    throw new Error(`${error.message}${asked !== null ? `; the window asked: ${asked}` : ""}`);
  }));

  async function cursorCrew() {
    const CURSOR_CREW = {
      reason: "Add a Cursor helper.", enabled: true, maxConcurrent: 2,
      targets: [...PROPOSAL.targets, { id: "cursor-helper", provider: "cursor", model: "auto", label: "Cursor helper", reasoningMode: "inherit" },
        { id: "codex-helper", provider: "openai", model: "gpt-5.4", label: "Codex helper", reasoningMode: "inherit" }],
    };
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `Add Cursor. CALL_TOOL:propose_agent_settings ${JSON.stringify(CURSOR_CREW)}\uE007` });
    await find(driver, ".approval-inline", "Propose Agent Settings", 90000);
    await click(driver, ".approval-inline button", "Allow once");
    await waitText(driver, ".approval-inline", "Cursor helper: cursor / auto", 60000);
    await waitText(driver, ".approval-inline", "Codex helper: openai / gpt-5.4");
    await waitStatus(driver, "Ready", 90000);
    await click(driver, ".approval-inline button", "Apply to project");
    await waitStatus(driver, "Sub-agent settings updated. The current turn keeps the crew it started with. Your next message runs with the approved settings.");
    // The change waits on the thread's crew policy for its next turn.
    let policies = null;
    await waitFor(async () => {
      policies = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.childAgentPolicies" });`);
      return Object.values(policies ?? {}).some((policy) => (policy.pendingRecapture?.targets ?? []).some((target) => target.id === "cursor-helper")) ? true : undefined;
    }, 20000, () => `the approved crew waiting on the policy (${JSON.stringify(policies)})`);
    const SPAWN = { target: "cursor-helper", prompt: "Tidy the harbour notes with Cursor.", title: "Cursor tidy" };
    const spawnBox = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${spawnBox}/value`),
      { text: `Ask Cursor. CALL_TOOL:spawn_tavrin_agent ${JSON.stringify(SPAWN)} CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":40}\uE007` });
    await waitFor(async () => {
      const asked = await driver.request("GET", driver.sessionPath("/alert/text")).catch(() => null);
      if (asked !== null) throw new Error(`the window asked: ${asked}`);
      const [state] = await driver.run(`return [document.querySelector(".view-status")?.textContent ?? null];`);
      const allow = await driver.run(`return [...document.querySelectorAll(".approval-inline button")].some((button) => button.textContent.includes("Allow once") && button.getClientRects().length > 0);`);
      if (allow) {
        await click(driver, ".approval-inline button", "Allow once");
        return undefined;
      }
      const busy = await driver.run(`return document.querySelector(".approval-inline") !== null;`);
      return state === "Ready" && !busy ? true : undefined;
    }, 120000, "the spawn and collect turn to end").catch(async (error) => {
      const sent = existsSync(acpInput) ? readFileSync(acpInput, "utf8").split("\n").filter(Boolean).slice(-4).map((line) => line.slice(0, 700)) : [];
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown().catch(() => null))}; the agent was sent ${JSON.stringify(sent)}`);
    });
    await waitFor(async () => {
      const texts = await driver.run(`return [...document.querySelectorAll(".tl-message")].map((node) => node.textContent).filter((text) => text.includes("Cursor tidy"));`);
      return texts.find((text) => text.includes("Hello from the stand-in.")) ?? undefined;
    }, 60000, "the parent's answer quoting the Cursor child's result").catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    // The child's prompt went to the ACP agent, which asked the stand-in.
    const prompts = readFileSync(acpInput, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((message) => message.method === "session/prompt");
    expectTrue(prompts.some((message) => JSON.stringify(message.params).includes("Tidy the harbour notes with Cursor.")), "the child's prompt reached the agent");
    // The approved crew was taken up by this turn and no longer waits.
    policies = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.childAgentPolicies" });`);
    expectTrue(Object.values(policies ?? {}).every((policy) => policy.pendingRecapture === undefined), `no change waits any more: ${JSON.stringify(policies)}`);
    await togglePanel("Sub-agents: On");
    await waitText(driver, ".subagents-row", "Cursor tidy", 20000);
    await waitText(driver, ".subagents-row[data-child] .subagents-model", "cursor / auto");
    await togglePanel();
  }

  await check("the crew's Codex destination runs the real codex against OpenAI's hosts and the parent collects it", async () => {
    const SPAWN = { target: "codex-helper", prompt: "Sum up the harbour notes with Codex.", title: "Codex summary" };
    await runAllowing(`Ask Codex. CALL_TOOL:spawn_tavrin_agent ${JSON.stringify(SPAWN)} CALL_TOOL:collect_agent {"childId":"{{result.childId}}","timeoutSeconds":40}`);
    // The parent's last answer quotes the child's own final text, written by the Responses stand-in.
    await waitFor(async () => {
      const texts = await driver.run(`return [...document.querySelectorAll(".tl-message")].map((node) => node.textContent).filter((text) => text.includes("Codex summary"));`);
      return texts.find((text) => /Reply \d+ from the stand-in\./.test(text)) ?? undefined;
    }, 60000, "the parent's answer quoting the Codex child's result").catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    // The child's turn reached api.openai.com through the proxy, on the destination's model and with the saved key.
    const asked = readFileSync(openAiEndpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => entry.method === "POST" && entry.url === "/v1/responses" && JSON.stringify(entry.body?.input ?? []).includes("Sum up the harbour notes with Codex."));
    expectTrue(asked.length > 0, "the child's request reached the OpenAI stand-in");
    expectEqual([...new Set(asked.map((entry) => [entry.host, entry.body?.model].join(" ")))], ["api.openai.com gpt-5.4"], "the child's host and model");
    expectTrue(asked.every((entry) => entry.headers.authorization === `Bearer ${openAiKey}`), "the child's requests carried another credential");
    await togglePanel("Sub-agents: On");
    await waitText(driver, ".subagents-row", "Codex summary", 20000);
    await waitText(driver, ".subagents-row[data-child] .subagents-model", "openai / gpt-5.4");
    await togglePanel();
  });

  await check("deleting the thread removes its bridge session folder", async () => {
    expectEqual(sessionFolders().length, 1, "the session folder before the deletion");
    await click(driver, ".thread-actions .row-menu-button");
    const clicked = find(driver, ".popover-menu-item.danger", "Delete forever").then((element) =>
      driver.request("POST", driver.sessionPath(`/element/${element}/click`), {}).catch(() => undefined));
    const question = await answerAlert(driver);
    await clicked;
    expectTrue(question.startsWith("Permanently delete"), `the question: ${question}`);
    await waitFor(async () => (sessionFolders().length === 0 ? true : undefined), 20000, "the session folder removed");
  });

  /** Sends a prompt from the open composer, allows each tool call once and waits for "Ready". */
  async function runAllowing(text) {
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `${text}\uE007` });
    await waitFor(async () => {
      const [state] = await driver.run(`return [document.querySelector(".view-status")?.textContent ?? null];`);
      const allow = await driver.run(`return [...document.querySelectorAll(".approval-inline button")].some((button) => button.textContent.includes("Allow once") && button.getClientRects().length > 0);`);
      if (allow) {
        await click(driver, ".approval-inline button", "Allow once");
        return undefined;
      }
      const busy = await driver.run(`return document.querySelector(".approval-inline") !== null;`);
      return state === "Ready" && !busy ? true : undefined;
    }, 120000, "the turn to end with its tools allowed");
  }

  await check("in a Git project the agent's commit-message draft fills the commit box after Ready and Commit saves it", async () => {
    appendFileSync(queue, JSON.stringify(repo) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "atlas");
    await find(driver, "select[aria-label='Thread provider']");
    await choose(driver, "Thread provider", "claude");
    await runAllowing(`Extend the map. RUN_TOOL:printf 'south\\n' >> map.txt ${DRAFT("Extend the map southwards")}`);
    expectEqual(readFileSync(join(repo, "map.txt"), "utf8"), "north\nsouth\n", "the agent's edit");
    await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await find(driver, ".thread-tools[data-open]");
    await click(driver, ".thread-tools-tab", "Git");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".git-commit-message")?.value ?? null;`)) === "Extend the map southwards" ? true : undefined), 30000, "the suggested message in the commit box").catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
    // The commit box sits below the changes list, which the tab reads after the checkout that
    // brought the draft: Commit is clicked once the list shows the change, where it stays.
    await waitText(driver, ".git-change-row .git-change-name", "map.txt", 30000);
    await waitDrawn(driver);
    await click(driver, ".git-commit-actions .toolbar-button", "Commit");
    await waitText(driver, ".git-success", "“Extend the map southwards” was saved to this repository.", 30000);
    expectEqual(git(repo, "log", "-1", "--format=%s"), "Extend the map southwards", "the commit's subject");
  });

  await check("a suggestion whose changes moved on is refused and nothing is committed; Regenerate asks the agent again", async () => {
    await runAllowing(`Mark the east. RUN_TOOL:printf 'east\\n' >> map.txt ${DRAFT("Mark the east")}`);
    await waitFor(async () => ((await driver.run(`return document.querySelector(".git-commit-message")?.value ?? null;`)) === "Mark the east" ? true : undefined), 30000, "the second suggestion");
    writeFileSync(join(repo, "notes.txt"), "a note the agent never saw\n");
    const before = git(repo, "rev-parse", "HEAD");
    await clickEnabled(driver, ".git-commit-actions .toolbar-button", "Commit");
    await waitText(driver, ".git-error", "The changes have moved on since this suggestion. Regenerate it or edit the message before committing.", 30000);
    expectEqual(git(repo, "rev-parse", "HEAD"), before, "nothing committed");
    expectEqual(git(repo, "status", "--porcelain"), "M map.txt\n?? notes.txt", "the changes kept");
    await click(driver, ".git-commit-actions .toolbar-button", "Regenerate");
    await find(driver, ".tl-message", "Refresh the commit-message suggestion for this checkout", 30000);
    await waitStatus(driver, "Ready", 90000);
  });

  await check("the agent's terminal read gets this project's Terminal record, checked in the core: nothing retained yet", async () => {
    await runAllowing(`What did the terminal show? CALL_TOOL:read_project_terminal {"maxCharacters":500}`);
    await find(driver, ".tl-message", "No Terminal output is retained for this execution folder in the current app session.", 30000).catch(async (error) => {
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}`);
    });
  });
  await check("a reload while the parent's spawn waits for the page retires it: no child conversation and no provider turn of it", async () => {
    await togglePanel("Sub-agents: Off");
    await click(driver, ".subagents-panel input[role=switch][aria-label='Allow sub-agent spawning']");
    await togglePanel();
    const SPAWN = { target: "helper-one", prompt: "Review after the reload.", title: "Reload review" };
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `Spawn during a reload. CALL_TOOL:spawn_tavrin_agent ${JSON.stringify(SPAWN)}\uE007` });
    await find(driver, ".approval-inline button", "Allow once", 90000);
    // The page takes the spawn in and reloads before handling it: its own listener is put aside
    // for one that only keeps what arrives, so the spawn is known to have reached the page (and
    // so the core) before the reload, however slow the agent is to make it.
    const caught = await driver.run(`const internals = window.__TAVRIN_INTERNALS__;
      window.__heldChildRequests = [];
      const handler = internals.transformCallback((event) => { window.__heldChildRequests.push(event.payload); });
      const mine = await internals.invoke("plugin:event|listen", { event: "child-agent-request", target: { kind: "Any" }, handler });
      const others = [];
      for (let id = 0; id < mine; id += 1) others.push(internals.invoke("plugin:event|unlisten", { event: "child-agent-request", eventId: id }).catch(() => undefined));
      await Promise.all(others);
      return mine > 0;`);
    expectEqual(caught, true, "the page's spawn requests kept aside");
    await click(driver, ".approval-inline button", "Allow once");
    await waitFor(async () => ((await driver.run(`return JSON.stringify(window.__heldChildRequests ?? []);`)).includes("Review after the reload.") ? true : undefined),
      90000, "the spawn reached the page");
    await driver.run(`location.reload(); return true;`);
    // Leaving the page may ask first (a save still pending); the reload goes ahead.
    await waitFor(async () => {
      const asked = await driver.request("GET", driver.sessionPath("/alert/text")).catch(() => null);
      if (asked !== null) {
        console.error(`reload question: ${asked}`);
        await driver.request("POST", driver.sessionPath("/alert/accept"), {}).catch(() => undefined);
      }
      try {
        return (await driver.run(`return document.readyState;`)) ? true : undefined;
      } catch {
        return undefined;
      }
    }, 20000, "the page reloaded");
    expectEqual(await driver.run(waitReady), true, "start-up state after the reload");
    const answered = () => readFileSync(endpoints.requestsLog, "utf8").includes("The renderer restarted before this initial spawn was dispatched.");
    await waitFor(async () => (answered() ? true : undefined), 60000, "the agent told that its spawn was retired by the reload").catch(async (error) => {
      const tail = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).slice(-2).map((line) => line.slice(-600));
      throw new Error(`${error.message}; the window showed ${JSON.stringify(await shown())}; the stand-in's last requests ${JSON.stringify(tail)}`);
    });
    const links = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.childAgentLinks" });`);
    expectTrue(!Object.values(links ?? {}).some((link) => link.title === "Reload review"), "no child link of the retired spawn");
    const childTurns = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((request) => JSON.stringify(request.body?.messages ?? []).includes("Review after the reload.") && !JSON.stringify(request.body?.messages ?? []).includes("CALL_TOOL"));
    expectEqual(childTurns.length, 0, "provider requests of the retired spawn's child");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  openAi.kill();
  // What the agent's tools answered, as the stand-in saw it (shown when the journey fails).
  {
    try {
      for (const line of readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean)) {
        const request = JSON.parse(line);
        const last = request.body?.messages?.at?.(-1);
        const results = Array.isArray(last?.content) ? last.content.filter((block) => block?.type === "tool_result") : [];
        for (const result of results) console.error("tool result:", JSON.stringify(result.content).slice(0, 600));
      }
    } catch { /* no log */ }
  }
}

await removeHome(home);
finish();
