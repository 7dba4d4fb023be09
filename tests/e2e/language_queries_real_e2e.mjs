// End-to-end journey of agents' language queries with the real Claude Zedi in the real window,
// offline behind the loopback Messages stand-in, with a private home and application data, as
// a new user takes it: in a TypeScript project with Full access and automatic setup on, the
// first message of a new conversation shows "Checking language tools…" while the pinned
// TypeScript recipe installs (the real npm registry is reached, as for users); Claude Zedi is
// started with --plugin-dir naming typescript-0; the model asks language_tool_query for the
// definition at a call site and the answer, naming "src/util.ts" with one-based ranges, comes
// back to the model and into the timeline; Tools & MCP then shows TypeScript verified; the
// model's language_tools_status lists the project's tools. No language server stays behind.
// Usage: node language_queries_real_e2e.mjs <application> <claude> <stand-in script>
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, finish, removeHome, waitFor } from "./harness.mjs";
import { choose, click, find, openSettingsPane, waitReady, waitStatus } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { chooseProvider, claudeEnvironment, claudeSignedIn, messagesRequests, signInClaude, startMessagesStandIn } from "./claude_real.mjs";

const [app, claude, standIn] = process.argv.slice(2);
if (!app || !claude || !standIn) {
  console.error("usage: language_queries_real_e2e.mjs <application> <claude> <stand-in script>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-language-queries-"));
signInClaude(home);
const project = join(home, "projects", "shapes");
mkdirSync(join(project, "src"), { recursive: true });
writeFileSync(join(project, "src", "util.ts"), "export function area(width: number, height: number): number {\n  return width * height;\n}\n");
writeFileSync(join(project, "src", "main.ts"), "import { area } from \"./util\";\nconsole.log(area(2, 3));\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const storage = join(home, "data", "dev.tavrin.zedi", "language-tools");

const QUERY = { operation: "definition", path: "src/main.ts", line: 2, column: 13 };
const FIRST = `Where is area defined? CALL_TOOL:language_tool_query ${JSON.stringify(QUERY)}`;
const SECOND = "Which language tools does this project have? CALL_TOOL:language_tools_status {}";

const { server, endpoints } = await startMessagesStandIn(standIn, join(home, "stand-in"));

/** Command lines of the live processes that hold `marker`. */
function commandLines(marker) {
  const found = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (line.some((part) => part.includes(marker))) found.push(line);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** Records every status line the window shows from now on. */
const watchStatus = (driver) => driver.run(`
  window.__seenStatus = [];
  const record = () => {
    const text = document.querySelector(".view-status")?.textContent;
    if (text && window.__seenStatus.at(-1) !== text) window.__seenStatus.push(text);
  };
  record();
  window.__statusWatch?.disconnect();
  window.__statusWatch = new MutationObserver(record);
  window.__statusWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;`);

/** Types a message into the composer and sends it with Enter. */
async function send(driver, text) {
  const box = await find(driver, "textarea[aria-label=Message]");
  await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `${text}\uE007` });
}

const body = (driver) => driver.run(`return document.querySelector(".thread-body")?.innerText ?? "";`);

let driver;
const launches = new Set();
const watcher = setInterval(() => {
  for (const line of commandLines("--plugin-dir")) launches.add(JSON.stringify(line));
}, 100);
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", IS_SANDBOX: "1", ...claudeEnvironment(claude, endpoints),
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await claudeSignedIn(driver);

  await check("the first message installs the project's TypeScript server and the model's query is answered from it", async () => {
    writeFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await find(driver, ".project-row.selected .row-title", "shapes");
    await chooseProvider(driver, "claude");
    await find(driver, "select[aria-label='Permission']");
    expectEqual(await choose(driver, "Permission", "full"), "full", "Full access");
    await watchStatus(driver);
    await send(driver, FIRST);
    await waitFor(async () => ((await driver.run(`return window.__seenStatus;`)).includes("Checking language tools…") ? true : undefined), 60000,
      "Checking language tools…");
    await waitStatus(driver, "Ready", 240000);
    const settings = JSON.parse(readFileSync(join(storage, "settings.json"), "utf8"));
    expectTrue(typeof settings.installations?.typescript === "string", `typescript installed (${JSON.stringify(settings)})`);
    expectTrue(existsSync(join(storage, "tools", "typescript", settings.installations.typescript)), "its private folder");

    // Claude Zedi was started with the plug-in folder naming the verified server.
    // Among Claude Zedi's launches (a helper's run may come first, with the skills runtime's plug-in folder
    // alone), the turn's carries the language tools' plug-in folder beside any other.
    const claudeLaunches = [...launches].map((line) => JSON.parse(line)).filter((line) => line.some((part) => part.includes(claude) || part.endsWith("/claude") || part.includes("cli.js")));
    const foldersOf = (line) => line.flatMap((part, index) => (part === "--plugin-dir" ? [line[index + 1]] : []));
    const folder = claudeLaunches.flatMap(foldersOf).find((candidate) => candidate.startsWith(join(storage, "plugins")));
    expectTrue(folder !== undefined, `the language tools' plug-in folder among the launches' ${claudeLaunches.map((line) => foldersOf(line).join(", ")).join(" | ")}`);
    const table = JSON.parse(readFileSync(join(folder, ".lsp.json"), "utf8"));
    expectEqual(Object.keys(table), ["typescript-0"], "the plug-in's servers");

    // The query's answer reached the model (its next request carries the tool result) and the timeline.
    const results = messagesRequests(endpoints).flatMap((request) => (request.body?.messages ?? []).flatMap((message) => (Array.isArray(message.content) ? message.content : [])))
      .filter((part) => part.type === "tool_result");
    const text = JSON.stringify(results);
    expectTrue(text.includes("src/util.ts"), `the tool result names src/util.ts (${text.slice(0, 400)})`);
    const shown = await waitFor(async () => {
      const seen = await body(driver);
      return seen.includes("src/util.ts") ? seen : undefined;
    }, 20000, "src/util.ts in the timeline");
    expectTrue(/"line":\s*1/.test(shown) && /"column":\s*17/.test(shown), `one-based ranges in the timeline (${shown.slice(-600)})`);
    expectTrue(shown.includes("The command printed:"), "the model's answer follows the tool's result");
    expectEqual(commandLines(join(storage, "tools")).length, 0, "no language server left after the query");
  });

  await check("Tools & MCP shows TypeScript verified", async () => {
    await openSettingsPane(driver, "Tools & MCP");
    await waitFor(async () => ((await driver.run(`return document.querySelector('.language-tool[data-tool="typescript"] [data-state-label]')?.textContent ?? null;`)) === "Verified" ? true : undefined),
      30000, "TypeScript verified");
    await driver.run(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;`);
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 10000, "the settings window closed");
  });

  await check("the model's language_tools_status lists the project's tools", async () => {
    // The thread keeps the permission its first message went with.
    const shownPermission = await driver.run(`return document.querySelector(".thread-composer select[aria-label='Permission']")?.value ?? null;`);
    expectEqual(shownPermission, "full", "the thread's composer after its first turn");
    await send(driver, SECOND);
    // Claude Zedi may ask before this tool call; the user allows it once.
    const asked = await find(driver, ".approval-inline", "Language Tools Status", 15000).then(() => true, () => false);
    if (asked) await click(driver, ".approval-inline button", "Allow once");
    await waitStatus(driver, "Ready", 120000).catch(async (error) => {
      const last = messagesRequests(endpoints).slice(-2).map((request) => JSON.stringify(request.body?.messages?.at(-1)).slice(0, 800));
      throw new Error(`${error.message}; the timeline ended ${JSON.stringify((await body(driver)).slice(-800))}; the last requests ended ${last.join(" | ")}`);
    });
    const shown = await waitFor(async () => {
      const seen = await body(driver);
      return seen.includes("languageTools") ? seen : undefined;
    }, 20000, "the status in the timeline");
    const tail = shown.slice(shown.lastIndexOf("CALL_TOOL:language_tools_status"));
    expectTrue(/"id":\s*"typescript"/.test(tail) && /"threadPermission":\s*"full"/.test(tail), `TypeScript and the permission listed (${JSON.stringify(tail.slice(0, 1500))})`);
  });
} finally {
  clearInterval(watcher);
  await driver?.close().catch(() => {});
  server.kill();
  removeHome(home);
}
finish();
