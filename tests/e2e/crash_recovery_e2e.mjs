// End-to-end rounds of an application killed while Claude Zedi answers, taken as a user would
// meet them: a new chat with Claude is sent with Enter, the application is killed (SIGKILL) at
// a random moment within 0.7 s of the Send, and started again on the same data folder. Every
// round the conversation opens with the message that was sent whenever Claude Zedi was asked to
// start, the turn shows as stopped once, and nothing in it is still in progress; the stored
// copy says so, and still says so the next start. One more round kills the application while a
// tool step of a long turn runs. The fake Claude Zedi answers slowly.
// CRASH_ROUNDS sets the number of killed Sends (3 by default; 50 for the full run by hand).
// Usage: node crash_recovery_e2e.mjs <application> <fake_claude> <fake_runtime>
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, liveFakeProcesses, removeHome, sleep, waitFor } from "./harness.mjs";
import { click, find, typeInto, thenSkipTour } from "./window.mjs";
import { Driver } from "./webdriver.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "./claude_fake.mjs";

const [app, fakeClaude, fakeRuntime] = process.argv.slice(2);
if (!app || !fakeClaude || !fakeRuntime) {
  console.error("usage: crash_recovery_e2e.mjs <application> <fake_claude> <fake_runtime>");
  process.exit(2);
}
const ROUNDS = Math.max(1, Number.parseInt(process.env.CRASH_ROUNDS ?? "3", 10) || 3);
const KILL_WITHIN_MS = 700;

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-crash-"));
const fake = installFakeClaude("tavrin-e2e-crash", fakeClaude, fakeRuntime);

// Claude Zedi takes the prompt, thinks, starts a command and then takes its time.
const event = (inner) => ({ print: { type: "stream_event", event: inner } });
fake.play([
  { await: "initialize" },
  initAnswer,
  { await: "user" },
  { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
  event({ type: "message_start", message: { id: "msg-slow" } }),
  event({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: "Reading the build files first." } }),
  { print: { type: "assistant", message: { id: "msg-slow", content: [{ type: "tool_use", id: "tool-make", name: "Bash", input: { command: "make check", description: "Run the checks" } }] } } },
  { ignore_eof: true },
  { sleep_ms: 120000 },
  catalogueAnswer,
]);

// ----- the window -----

const waitReady = thenSkipTour(`
  for (let i = 0; i < 600; i++) {
    if (document.documentElement.classList.contains("startup-ready")) return true;
    if (window.__TAVRIN_STARTUP__?.failed()) return "failed";
    await new Promise((r) => setTimeout(r, 50));
  }
  return document.documentElement.className;`);

async function launch() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...fake.environment }));
  await driver.open(app);
  await driver.setTimeouts(30000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

/** Kills the application at once, as a crash would, and ends its driver. */
async function crash(driver) {
  process.kill(driver.appPid, "SIGKILL");
  driver.appPid = null;
  await driver.close();
}

/** The composer of a new conversation: an open thread is left for it. */
async function newThread(driver) {
  if (await driver.run(`return document.querySelector(".thread-actions") !== null;`)) await click(driver, ".thread-actions button", "New thread");
}

async function chooseClaude(driver) {
  await find(driver, "select[aria-label='Thread provider']");
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
}

/** What the open thread shows: its messages, its work pills as "state:text", and the empty notice. */
const timeline = (driver) => driver.run(`
  const visible = (css) => [...document.querySelectorAll(css)].filter((element) => element.getClientRects().length > 0);
  return {
    messages: visible(".tl-message").map((element) => element.textContent),
    pills: visible(".tl-pill").map((pill) => pill.dataset.state + ":" + pill.textContent.trim()),
    empty: visible(".tl-empty").length > 0,
    status: document.querySelector(".view-status")?.textContent ?? null,
  };`);

const invoke = (driver, command, args) => driver.run(`return await window.__TAVRIN_INTERNALS__.invoke(args[0], args[1]);`, command, args);

/**
 * The stored Claude thread whose first prompt holds `prompt`, or null. The composer may bring
 * back a draft stored before the crash before it, typed on a moment before that Send was.
 */
async function storedThread(driver, prompt) {
  const listed = await invoke(driver, "local_transcript_list", { knownThreadIds: [] });
  const record = listed.find((thread) => thread.preview.endsWith(prompt));
  return record ? await invoke(driver, "local_transcript_full_read", { provider: "claude", threadId: record.id }) : null;
}

/** The stored items of a thread still open: a turn item without an end, or a step still running. */
const openItems = (value) => [...value.messages, ...value.activities]
  .filter((item) => !["completed", "interrupted", "failed"].includes(item.turnStatus) || ["inProgress", "running", "started", "pending"].includes(item.status))
  .map((item) => item.id);

/** The turn runs Claude Zedi was started for (the model catalogue aside), as its log tells. */
const turnRuns = () => readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
  .filter((entry) => Array.isArray(entry.argv) && !entry.argv.includes("--no-session-persistence")).length;

/**
 * Whether every run of Claude Zedi the killed application started wrote its start: none still
 * between the fork and the fake (a copy of the application, or the wrapper script), and every
 * fake running logged under its own process id.
 */
function startsWritten() {
  const entry = `FAKE_CLAUDE_LOG=${fake.log}`;
  const logged = new Set(readFileSync(fake.log, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line).pid).filter(Number.isInteger));
  if (liveFakeProcesses(app, entry).length > 0 || liveFakeProcesses("/bin/sh", entry).length > 0) return false;
  return liveFakeProcesses(fakeClaude, entry).every((pid) => logged.has(pid));
}

/** Ends the fake Claude Zedi runs the killed application left behind (this test's own). */
async function endLeftRuns() {
  for (const pid of fake.processes()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
  await waitFor(() => (fake.processes().length === 0 ? true : undefined), 10000, "the left Claude Zedi runs gone");
}

/**
 * Opens the thread of `prompt` after a restart and checks what a user meets there: the message,
 * one stopped run, nothing still working; then that the stored copy says the same.
 */
async function expectEnded(driver, prompt, what) {
  await click(driver, ".thread-row .sidebar-row-main", prompt);
  let seen = null;
  await waitFor(async () => {
    seen = await timeline(driver);
    return seen.messages.some((text) => text.includes(prompt)) && seen.pills.some((pill) => pill.startsWith("interrupted:")) ? true : undefined;
  }, 15000, () => `${what}: the message and a stopped run (seen ${JSON.stringify(seen)})`);
  expectEqual(seen.pills.filter((pill) => pill.startsWith("interrupted:")).length, 1, `${what}: stopped runs (${JSON.stringify(seen.pills)})`);
  expectEqual(seen.pills.filter((pill) => pill.startsWith("running:")), [], `${what}: runs still working`);
  expectTrue(seen.status !== "Working", `${what}: the status line reads "${seen.status}"`);
  let open = null;
  await waitFor(async () => ((open = openItems(await storedThread(driver, prompt))).length === 0 ? true : undefined), 10000, () => `${what}: stored items still open ${JSON.stringify(open)}`);
}

const figures = { rounds: 0, started: 0, notStarted: 0, lost: 0, emptyThreads: 0, endedOnce: 0, notEnded: 0 };

let driver;
try {
  driver = await launch();
  await invoke(driver, "claude_billing_set", { billing: "subscription" });
  await waitFor(async () => ((await invoke(driver, "claude_runtime_status", {}))?.loggedIn === true ? true : undefined), 20000, "Claude Zedi signed in");
  await click(driver, ".welcome-action", "Normal chat");
  await waitFor(async () => (await driver.run(`return document.querySelector(".search-box input")?.placeholder;`)) === "Search chats…" || undefined, 10000, "the chats");

  /** The prompt of the round before, once it was found ended, for the check at the next start. */
  let ended = null;
  for (let round = 1; round <= ROUNDS; round += 1) {
    const prompt = `Crash round ${round}: list the build targets`;
    const delay = Math.floor(Math.random() * KILL_WITHIN_MS);
    await check(`round ${round}: killed ${delay} ms after Send, the message is kept and its turn ends once`, async () => {
      await newThread(driver);
      await chooseClaude(driver);
      const runsBefore = turnRuns();
      await typeInto(driver, "textarea[aria-label=Message]", prompt + "\uE007");
      // The moment of the kill, at random within the first seconds after Send.
      await sleep(delay);
      await crash(driver);
      // Claude Zedi writes its start to the log first thing; a start still on its way is seen here.
      await waitFor(() => (startsWritten() ? true : undefined), 20000, "the runs the killed window started to log their start");
      const started = turnRuns() > runsBefore;
      await endLeftRuns();
      driver = await launch();
      figures.rounds += 1;
      if (ended !== null) {
        // The turn ended at the start before stays ended, told once.
        await expectEnded(driver, ended, "the round before, a start later");
        ended = null;
      }
      const stored = await storedThread(driver, prompt);
      const kept = stored !== null && stored.messages.some((message) => message.role === "user" && message.text.endsWith(prompt));
      if (started) figures.started += 1;
      else figures.notStarted += 1;
      if (stored !== null && !kept) figures.emptyThreads += 1;
      console.log(`     round ${round}: kill at ${delay} ms, Claude Zedi ${started ? "started" : "not started"}, ${kept ? "message stored" : stored ? "thread without the message" : "no thread"}`);
      if (started && !kept) {
        figures.lost += 1;
        throw new Error("Claude Zedi was started for a message the restarted application does not have");
      }
      if (!kept) return;
      try {
        await expectEnded(driver, prompt, "after the restart");
        figures.endedOnce += 1;
        ended = prompt;
      } catch (error) {
        figures.notEnded += 1;
        throw error;
      }
    });
  }

  await check("a crash while a long turn runs a step ends that turn once, its step stopped", async () => {
    const prompt = "Run the checks and wait for them";
    await newThread(driver);
    await chooseClaude(driver);
    await typeInto(driver, "textarea[aria-label=Message]", prompt + "\uE007");
    await waitFor(async () => ((await timeline(driver)).pills.some((pill) => pill.startsWith("running:")) ? true : undefined), 30000, "the live run");
    // The running step reaches the stored copy with the next save.
    let value = null;
    await waitFor(async () => ((value = await storedThread(driver, prompt))?.activities.some((item) => item.status === "inProgress") ? true : undefined), 20000,
      () => `the running step stored (${JSON.stringify(value?.activities ?? null)})`);
    await crash(driver);
    await endLeftRuns();
    driver = await launch();
    await expectEnded(driver, prompt, "after the restart");
    await click(driver, ".tl-pill", "Work Stopped");
    await find(driver, "[role=dialog]", "make check");
    const dialog = await driver.run(`return document.querySelector("[role=dialog]").textContent;`);
    expectTrue(dialog.includes("Stopped"), `the step reads as stopped: ${dialog}`);
    await click(driver, "[role=dialog] button", "Close");
    await driver.close();
    driver = await launch();
    await expectEnded(driver, prompt, "a start later");
  });
} catch (error) {
  fail("the crash rounds", error);
} finally {
  console.log(`     figures: ${JSON.stringify(figures)}`);
  if (driver) await driver.close().catch(() => undefined);
}

await endLeftRuns().catch(() => undefined);
await removeHome(home);
await removeHome(fake.tools);
finish();
