// End-to-end journey of a Cursor conversation in the real window with a real agent of the
// same protocol (claude-agent-acp from tests/peers, behind the Messages API stand-in), tried as
// a new user would: a new chat with Cursor in a project asks for a command under "Ask to act",
// while the approval waits more instructions go in with Steer, "Allow once" inline runs the
// command, the answer shows its output and the turn ends "Ready"; the agent's read of the
// project's Terminal through the app's bridge is allowed once and answered; after a restart the
// thread reopens with the same messages once, and a follow-up resumes the agent's conversation in
// a new agent without showing its replay. Fails when the agent is missing.
// Usage: node cursor_window_real_e2e.mjs <application> <peers folder> <artifact folder> <interface build folder>
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { choose, click, saveSchemes, typeInto, waitReady, waitStatus, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, peers, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !peers || !artifactRoot || !interfaceBuild) {
  console.error("usage: cursor_window_real_e2e.mjs <application> <peers folder> <artifact folder> <interface build folder>");
  process.exit(2);
}
const agent = join(peers, "cursor_agent");
const realAgent = join(peers, "node_modules", "@zed-industries", "claude-agent-acp", "dist", "index.js");
if (!existsSync(agent) || !existsSync(realAgent)) {
  console.error(`the real agent is missing at ${realAgent} (run scripts/setup.sh)`);
  process.exit(1);
}
const artifacts = join(artifactRoot, "cursor-window-real");
mkdirSync(artifacts, { recursive: true });
const shared = sharedModule(interfaceBuild);

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-cursor-real-"));
const project = join(home, "projects", "meadow");
mkdirSync(project, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");

const server = spawn(process.execPath, [join(peers, "stand_ins", "messages_stand_in.mjs"), join(home, "stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const endpoints = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error(`the stand-in exited with ${code}`)));
});
/** The user texts of every model request the agent made, request by request. */
const modelRequests = () => readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
  .filter((entry) => entry.method === "POST" && /\/v1\/messages/.test(entry.url))
  .map((entry) => (entry.body?.messages ?? []).filter((message) => message.role === "user")
    .flatMap((message) => (Array.isArray(message.content) ? message.content : [{ type: "text", text: message.content }]))
    .filter((part) => part.type === "text").map((part) => String(part.text)));

const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8",
  TAVRIN_VAZI_CURSOR_PATH: agent, ACP_PEER: "claude", ACP_INPUT_LOG: join(home, "agent-input.jsonl"), ANTHROPIC_API_KEY: "sk-ant-api03-window-journey",
  HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca, SSL_CERT_FILE: endpoints.ca,
  ...(process.getuid?.() === 0 ? { IS_SANDBOX: "1" } : {}),
});
delete environment.HTTP_PROXY;
delete environment.ALL_PROXY;
delete environment.CLAUDE_CONFIG_DIR;

const send = (driver, text) => typeInto(driver, "textarea[aria-label=Message]", text + "\uE007");

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");

  await check("a new Cursor chat in a project runs a command allowed once inline and ends Ready", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "meadow");
    expectEqual(await choose(driver, "Thread provider", "cursor"), "cursor", "provider chosen");
    expectEqual(await choose(driver, "Permission", "ask"), "ask", "permission chosen");
    await send(driver, "Please RUN_TOOL now.");
    await waitText(driver, ".approval-inline .approval-command", "hello-from-tool", 120000);
    await saveSchemes(driver, shared, artifacts, "permission");
    // More instructions while the approval waits go into the running turn.
    await typeInto(driver, "textarea[aria-label=Message]", "Also say hello.");
    await click(driver, ".composer-button", "Steer");
    await waitStatus(driver, "Steer accepted by the active turn", 60000);
    await waitText(driver, ".tl-message", "Also say hello.");
    await click(driver, ".approval-inline button", "Allow once");
    await waitText(driver, ".tl-message", "The command printed: hello-from-tool", 120000);
    await waitStatus(driver, "Ready", 60000);
    expectEqual(readFileSync(join(project, "tool-output.txt"), "utf8"), "hello-from-tool", "the file the command wrote");
    const agentPrompts = () => (existsSync(join(home, "agent-input.jsonl")) ? readFileSync(join(home, "agent-input.jsonl"), "utf8") : "").split("\n").filter(Boolean)
      .map((line) => JSON.parse(line)).filter((message) => message.method === "session/prompt").map((message) => message.params.prompt.map((part) => part.text).join(" "));
    // The agent hands a prompt queued behind a running one to the model with the work under
    // way (beside the tool's result), not always as a message of its own.
    const bodies = readFileSync(endpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => entry.method === "POST" && /\/v1\/messages/.test(entry.url)).map((entry) => JSON.stringify(entry.body ?? null));
    const steered = bodies.findIndex((body) => body.includes("Also say hello."));
    expectTrue(steered > 0, `the steer reached the model after the first request (the agent read ${JSON.stringify(agentPrompts().map((text) => text.slice(-40)))}; ` +
      `the model was asked ${bodies.length} times, the steer in request ${steered})`);
    await saveSchemes(driver, shared, artifacts, "answered");
  });

  await check("the agent reads the project's Terminal through the app's bridge, allowed once inline", async () => {
    await send(driver, `What did the terminal show? CALL_TOOL:read_project_terminal {"maxCharacters":500}`);
    await waitText(driver, ".approval-inline", "read_project_terminal", 120000);
    await click(driver, ".approval-inline button", "Allow once");
    await waitText(driver, ".tl-message", "No Terminal output is retained for this execution folder in the current app session.", 120000);
    await waitStatus(driver, "Ready", 60000);
  });

  const messageTexts = () => driver.run(`return [...document.querySelectorAll(".tl-message")].map((element) => element.textContent);`);
  const count = (texts, text) => texts.filter((shown) => shown.includes(text)).length;
  /** The messages shown before the restart. */
  let beforeRestart = [];

  await check("after a restart the thread reopens with the same messages, once", async () => {
    beforeRestart = await messageTexts();
    await driver.close().catch(() => undefined);
    driver = await Driver.start(environment);
    await driver.open(app);
    await driver.setTimeouts(60000);
    expectEqual(await driver.run(waitReady), true, "start-up state after the restart");
    await waitText(driver, ".thread-row .sidebar-row-main", "Please RUN_TOOL now.", 30000).catch(() => undefined);
    await click(driver, ".thread-row .sidebar-row-main");
    await waitText(driver, ".tl-message", "The command printed: hello-from-tool", 30000);
    const after = await messageTexts();
    for (const text of ["Please RUN_TOOL now.", "Also say hello.", "The command printed: hello-from-tool"]) {
      expectEqual(count(after, text), count(beforeRestart, text), `"${text}" shown as often as before the restart`);
    }
    expectEqual(count(after, "Please RUN_TOOL now."), 1, "the first prompt once");
  });

  await check("a follow-up in the same thread resumes the agent's conversation", async () => {
    const before = modelRequests().length;
    const shown = async () => (await driver.run(`return document.querySelectorAll(".tl-message").length;`));
    const messages = await shown();
    await send(driver, "And what did it print?");
    // The user's message and the agent's answer, then the turn's end.
    await waitFor(async () => ((await shown()) >= messages + 2 ? true : undefined), 120000, "the follow-up's answer");
    await waitStatus(driver, "Ready", 120000);
    const requests = modelRequests().slice(before);
    const followUp = requests.find((texts) => texts.some((text) => text.includes("And what did it print?")));
    expectTrue(followUp !== undefined, "the follow-up reached the model");
    expectTrue(followUp.some((text) => text.includes("Please RUN_TOOL now.")), `the first prompt in the resumed conversation (${JSON.stringify(followUp)})`);
    const input = readFileSync(join(home, "agent-input.jsonl"), "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    const load = input.filter((message) => message.method === "session/load").at(-1);
    const created = input.filter((message) => message.method === "session/prompt")[0]?.params?.sessionId;
    expectTrue(load !== undefined && load.params.sessionId === created, `the new agent loaded the first session (${JSON.stringify(load)})`);
    // The agent replays the conversation it loads; the window shows none of it again.
    const shownNow = await messageTexts();
    expectEqual(count(shownNow, "Please RUN_TOOL now."), 1, "the first prompt once after the follow-up");
    expectEqual(count(shownNow, "The command printed: hello-from-tool"), count(beforeRestart, "The command printed: hello-from-tool"), "the first answer as often as before");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
}

await removeHome(home);
finish();
