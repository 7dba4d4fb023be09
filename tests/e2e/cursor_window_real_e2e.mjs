// End-to-end journey of a Cursor conversation in the real window with a real agent of the
// same protocol (claude-agent-acp from tests/peers, behind the Messages API stand-in), tried as
// a new user would: a new chat with Cursor in a project asks for a command under "Ask to act",
// "Allow once" inline runs it, the answer shows its output and the turn ends "Ready"; a
// follow-up in the same thread resumes the agent's conversation. Fails when the agent is missing.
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
  TAVRIN_VAZI_CURSOR_PATH: agent, ACP_PEER: "claude", ANTHROPIC_API_KEY: "sk-ant-api03-window-journey",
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
    await click(driver, ".approval-inline button", "Allow once");
    await waitText(driver, ".tl-message", "The command printed: hello-from-tool", 120000);
    await waitStatus(driver, "Ready", 60000);
    expectEqual(readFileSync(join(project, "tool-output.txt"), "utf8"), "hello-from-tool", "the file the command wrote");
    await saveSchemes(driver, shared, artifacts, "answered");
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
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
}

await removeHome(home);
finish();
