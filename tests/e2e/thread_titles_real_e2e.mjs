// End-to-end journey of generated thread titles with the real Claude Zedi executable in the
// real window, offline behind the loopback Messages API stand-in (tests/peers/stand_ins). The
// user switches titles on in Settings with Claude as the title provider; a new chat's first
// message then gives its sidebar row the title the Claude helper run returned, and no helper
// process or workspace folder is left behind. From the page's bridge, a preference analysis
// answers the stand-in's preference, a cancel of a running request answers null, and every
// request that reached Claude sent one usage report.
// The user then points LM Studio at a local server and makes it the title provider: the next
// chat's row gets the title the server's chat-completions answer gave.
// Usage: node thread_titles_real_e2e.mjs <application> <claude> <stand-in script> <LM Studio stand-in script>
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, waitFor } from "./harness.mjs";
import { choose, click, find, KEY, typeInto, waitReady } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { signInClaude, startMessagesStandIn } from "./claude_real.mjs";

const [app, claude, standIn, lmStudioStandIn] = process.argv.slice(2);
if (!app || !claude || !standIn || !lmStudioStandIn) {
  console.error("usage: thread_titles_real_e2e.mjs <application> <claude> <stand-in script> <LM Studio stand-in script>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-titles-real-"));
const serverFolder = join(home, "stand-in");
// A signed-in subscription, as Claude Zedi keeps it.
signInClaude(home);

const { server, endpoints } = await startMessagesStandIn(standIn, serverFolder);

const lmStudio = spawn(process.execPath, [lmStudioStandIn, join(home, "lmstudio-stand-in")], { stdio: ["ignore", "pipe", "inherit"] });
const lmStudioEndpoints = await new Promise((resolve, reject) => {
  createInterface({ input: lmStudio.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  lmStudio.once("exit", (code) => reject(new Error(`the LM Studio stand-in exited with ${code}`)));
});

const status = (driver) => driver.run(`return document.querySelector(".view-status")?.textContent ?? null;`);

const TITLE = "Fix the flaky login test";

const temporary = join(home, "tmp");
mkdirSync(temporary, { recursive: true });
const helperFolders = () => readdirSync(temporary).filter((name) => name.startsWith("tavrin-run-discovery-"));

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", TAVRIN_VAZI_CLAUDE_PATH: claude, TMPDIR: temporary,
    HTTPS_PROXY: endpoints.proxy, NO_PROXY: "127.0.0.1,localhost", NODE_EXTRA_CA_CERTS: endpoints.ca,
  }));
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" }); return true;`);
  await waitFor(async () => ((await driver.run(`return (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn === true;`)) ? true : undefined), 60000, "Claude Zedi signed in");

  await check("Settings offers the models the installed Claude Zedi lists, not the built-in list", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    const saved = await driver.run(`return document.querySelector("[role=radiogroup][aria-label='Default provider'] .settings-choice.selected")?.textContent ?? "";`);
    await click(driver, "[role=radiogroup][aria-label='Default provider'] .settings-choice", "Claude");
    const builtIn = ["claude-fable-5", "claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5"];
    const offered = await waitFor(async () => {
      const values = await driver.run(`return [...document.querySelectorAll("select[aria-label='Default model'] option")].map((option) => option.value);`);
      return values.some((value) => !builtIn.includes(value)) ? values : undefined;
    }, 60000, "the Claude Zedi catalogue in the model picker").catch(async (error) => {
      const shown = await driver.run(`return [[...document.querySelectorAll("select[aria-label='Default model'] option")].map((option) => option.textContent), document.querySelector(".settings-note")?.textContent ?? null];`);
      throw new Error(`${error.message}; the picker showed ${JSON.stringify(shown)}`);
    });
    expectTrue(offered.length > 0, "models offered");
    expectEqual(await driver.run(`return [...document.querySelectorAll(".settings-note")].some((note) => note.textContent.includes("built-in Claude list"));`), false, "the built-in list's note");
    // Back to the saved provider: the window then closes on Escape without asking.
    if (saved !== "") await click(driver, "[role=radiogroup][aria-label='Default provider'] .settings-choice", saved);
    await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: KEY.escape }, { type: "keyUp", value: KEY.escape }] }] });
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
  });

  await check("titles are switched on in Settings with Claude naming new threads", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Projects");
    await click(driver, "button[role=switch][aria-label='Automatic thread titles']");
    await find(driver, "select[aria-label='Title provider']");
    await choose(driver, "Title provider", "claude");
    const model = await find(driver, "input[aria-label='Title model']");
    await driver.request("POST", driver.sessionPath(`/element/${model}/value`), { text: "claude-sonnet-5-5" });
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
  });

  await check("a new chat's first message gives its sidebar row the helper's title", async () => {
    await click(driver, ".welcome-action", "Normal chat");
    await find(driver, "select[aria-label='Thread provider']");
    await choose(driver, "Thread provider", "claude");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: `TITLE:${TITLE}\uE007` });
    await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
    await find(driver, ".thread-row", TITLE, 90000).catch(async (error) => {
      const rows = await driver.run(`return [...document.querySelectorAll(".thread-row")].map((row) => row.textContent);`);
      throw new Error(`${error.message}; the sidebar showed ${JSON.stringify(rows)}`);
    });
  });

  await check("archiving a chat while its title runs cancels the request and keeps its name", async () => {
    await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, "select[aria-label='Thread provider']");
    await choose(driver, "Thread provider", "claude");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "TITLE:Never applied HELPER_DELAY_MS:60000\uE007" });
    await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
    // The title request is running: its workspace exists while the helper waits for its answer.
    await waitFor(async () => (helperFolders().length === 1 ? true : undefined), 30000, "the running title request");
    await driver.run(`
      document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target");
      const row = [...document.querySelectorAll(".thread-row")].find((candidate) => candidate.textContent.includes("Never applied"));
      row?.querySelector(".row-menu-button")?.setAttribute("data-e2e-target", "1");
      return true;`);
    const menu = Object.values(await driver.findElement("[data-e2e-target]"))[0];
    await driver.request("POST", driver.sessionPath(`/element/${menu}/click`), {});
    await click(driver, ".popover-menu-item", "Archive");
    await waitFor(async () => (helperFolders().length === 0 ? true : undefined), 15000, "the cancelled request's workspace removed");
    const rows = await driver.run(`return [...document.querySelectorAll(".thread-row, .archived-row")].map((row) => row.textContent);`);
    expectEqual(rows.some((text) => text.includes("Never applied") && !text.includes("TITLE:")), false, "a title applied after the cancel");
  });

  await check("with LM Studio chosen as the title provider, a new chat's row gets the server's title", async () => {
    await click(driver, ".sidebar-settings");
    await click(driver, ".settings-nav-item", "Models & accounts");
    if (!(await driver.run(`return document.querySelector("#lmstudio-server.open") !== null;`))) await click(driver, "#lmstudio-server .account-row-head");
    await typeInto(driver, "input[aria-label='LM Studio server address']", "\uE009a\uE009\uE003" + lmStudioEndpoints.baseUrl);
    await click(driver, ".settings-nav-item", "Projects");
    await find(driver, "select[aria-label='Title provider']");
    await choose(driver, "Title provider", "lmstudio");
    await typeInto(driver, "input[aria-label='Title model']", "\uE009a\uE009\uE003standin-model");
    await click(driver, ".settings-footer .settings-button", "Save settings");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 15000, "the settings window to close");
    // After the archive the window may show its welcome page instead of a thread.
    const welcome = await driver.run(`return [...document.querySelectorAll(".welcome-action")].some((action) => action.textContent.includes("Normal chat"));`);
    if (welcome) await click(driver, ".welcome-action", "Normal chat");
    else await click(driver, ".thread-actions .toolbar-button", "New thread");
    await find(driver, "select[aria-label='Thread provider']");
    await choose(driver, "Thread provider", "claude");
    const box = await find(driver, "textarea[aria-label=Message]");
    await driver.request("POST", driver.sessionPath(`/element/${box}/value`), { text: "TITLE:Water the tomato seedlings\uE007" });
    await waitFor(async () => ((await status(driver)) === "Ready" ? true : undefined), 90000, "Ready");
    await find(driver, ".thread-row", "Water the tomato seedlings", 30000);
    const asked = readFileSync(lmStudioEndpoints.requestsLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((entry) => entry.method === "POST" && entry.url === "/v1/chat/completions");
    expectEqual(asked.length, 1, "chat-completions requests");
    expectEqual(asked[0].body.model, "standin-model", "the title model");
    expectTrue(asked[0].body.messages[0].content.includes("TITLE:Water the tomato seedlings"), "the request in the title prompt");
  });

  await check("a preference analysis and a cancel from the page's bridge, one usage report per run", async () => {
    const invoke = `return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]).then((ok) => ({ ok }), (error) => ({ error: String(error) }));`;
    const options = (requestId) => ({ requestId, cwd: "", provider: "claude", model: "claude-sonnet-5-5", effort: "low", fast: false });
    await driver.run(`
      const internals = window.__TAVRIN_INTERNALS__;
      window.__usage = [];
      const handler = internals.transformCallback((event) => window.__usage.push(event.payload));
      await internals.invoke("plugin:event|listen", { event: "background-helper-usage", target: { kind: "Any" }, handler });
      return true;`);
    const payload = JSON.stringify({ previousMarkdown: "", messages: [
      { id: "m-user", role: "user", text: "PREFER:Answer in British English\nPlease always write colour, not color." },
      { id: "m-assistant", role: "assistant", text: "Understood." }] });
    expectEqual(await driver.run(invoke, "analyze_user_preferences", { options: options("prefs-1"), payload }),
      { ok: { preferences: [{ instruction: "Answer in British English", evidenceIds: ["m-user"], replaces: [] }] } }, "the learned preferences");
    // A title request held back by the stand-in, cancelled while Claude runs.
    const running = driver.run(invoke, "generate_thread_title", { options: options("title-held"), prompt: "TITLE:Never used HELPER_DELAY_MS:60000" });
    await waitFor(async () => (helperFolders().length === 1 ? true : undefined), 30000, "the running title request");
    // Claude runs once its request is at the stand-in, which holds the answer back.
    await waitFor(() => (readFileSync(endpoints.requestsLog, "utf8").includes("TITLE:Never used") ? true : undefined), 60000, "the held title request at the stand-in");
    expectEqual(await driver.run(invoke, "run_discovery_cancel", { requestId: "title-held" }), { ok: null }, "the cancel");
    expectEqual(await running, { error: "Could not generate the thread title. The existing title was kept." }, "the cancelled title");
    let reports = [];
    await waitFor(async () => ((reports = await driver.run("return window.__usage;")).length >= 2 ? true : undefined), 15000, "the usage reports");
    // A third report would have come with the two: both helpers have ended.
    await waitFor(async () => (helperFolders().length === 0 ? true : undefined), 30000, "the helpers ended");
    reports = await driver.run("return window.__usage;");
    expectEqual(reports.map((report) => [report.provider, report.purpose, report.outcome]),
      [["claude", "preference-learning", "completed"], ["claude", "thread-title", "cancelled"]], "the usage reports");
    expectEqual(reports[0].model, "claude-sonnet-5-5", "the reported model");
  });

  await check("no helper workspace is left behind", async () => {
    await waitFor(async () => (helperFolders().length === 0 ? true : undefined), 15000, "no helper workspace");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  lmStudio.kill();
}

expectEqual(helperFolders(), [], "helper workspaces after quitting");
await removeHome(home);
finish();
