// End-to-end check of the test seam the chat journeys build on: under test automation the
// open and save dialogs answer from a queue file, confirmation boxes are answered through
// WebDriver's alert commands, and without a queue the real dialog is shown.
// Usage: node chat_seam_e2e.mjs <application> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { waitReady } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifacts, interfaceBuild] = process.argv.slice(2);
if (!app || !artifacts || !interfaceBuild) {
  console.error("usage: chat_seam_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-chat-seam-e2e-"));
const project = join(home, "projects", "demo");
mkdirSync(project, { recursive: true });
const exported = join(home, "exports", "Demo thread.md");
mkdirSync(join(home, "exports"), { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

async function launch(overrides) {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8", ...overrides }));
  await driver.open(app);
  await driver.setTimeouts(30000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

let driver;
try {
  driver = await launch({ TAVRIN_TEST_DIALOG_QUEUE: queue });

  await check("a queued folder answers the project picker", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    const added = await driver.run(`
      const { chatModels } = await import(args[0]);
      const { threads } = chatModels();
      const added = await threads.addProject();
      return { added, mode: threads.getState().workspaceMode };`, shared);
    expectEqual(added.added.path, project, "project folder");
    expectEqual(added.added.name, "demo", "project name");
    expectEqual(added.mode, "project", "workspace mode");
  });

  await check("a queued save path receives the exported conversation", async () => {
    appendFileSync(queue, JSON.stringify(exported) + "\n");
    const outcome = await driver.run(`
      const { exportConversation } = await import(args[0]);
      return await exportConversation({
        record: { id: "t1", name: "Demo thread", preview: "", cwd: args[1], updatedAt: 1, modelProvider: "claude" },
        messages: [{ id: "m1", role: "user", text: "Hello", timelineOrder: 1 }, { id: "m2", role: "assistant", text: "Hi there", timelineOrder: 2 }],
        activities: [],
        hasOlderHistory: false,
        readWholeHistory: async () => null,
        missingHistoryText: "",
      });`, shared, project);
    expectEqual(outcome, { ok: true, message: "Transcript exported" }, "export outcome");
    const text = readFileSync(exported, "utf8");
    expectTrue(text.startsWith("# Demo thread\n\n_Exported from Tavrin Zedi on "), `document start: ${text.slice(0, 60)}`);
    expectTrue(text.endsWith("## You\n\nHello\n\n## Assistant\n\nHi there\n"), `document end: ${text.slice(-60)}`);
  });

  await check("a cancelled dialog answers null and an empty queue fails", async () => {
    appendFileSync(queue, "null\n");
    const answers = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const cancelled = await shell.invoke("plugin:dialog|save", { options: { title: "Export conversation" } });
      let empty;
      try { await shell.invoke("plugin:dialog|open", { options: {} }); } catch (error) { empty = String(error); }
      return { cancelled, empty };`);
    expectEqual(answers, { cancelled: null, empty: "The test dialog queue is empty." }, "answers");
  });

  await check("a confirmation box is answered through the alert commands", async () => {
    // A synchronous script returns before its timer opens the box, so no script is left waiting on it.
    const ask = (text) => driver.request("POST", driver.sessionPath("/execute/sync"), {
      script: "window.__answer = undefined; setTimeout(() => { window.__answer = confirm(arguments[0]); }, 0); return true;",
      args: [text],
    });
    await ask("Permanently delete “Demo”?");
    const text = await waitFor(async () => {
      try {
        return await driver.request("GET", driver.sessionPath("/alert/text"));
      } catch {
        return undefined;
      }
    }, 10000, "the confirmation box");
    expectEqual(text, "Permanently delete “Demo”?", "box text");
    await driver.request("POST", driver.sessionPath("/alert/accept"), {});
    expectEqual(await driver.run(`return window.__answer;`), true, "accepted answer");
    await ask("Archive all?");
    await waitFor(async () => {
      try {
        return await driver.request("GET", driver.sessionPath("/alert/text"));
      } catch {
        return undefined;
      }
    }, 10000, "the second box");
    await driver.request("POST", driver.sessionPath("/alert/dismiss"), {});
    expectEqual(await driver.run(`return window.__answer;`), false, "dismissed answer");
  });
  await driver.close();
  driver = null;

  driver = await launch({});
  await check("without a queue the real dialog is shown and the page waits for it", async () => {
    await driver.run(`
      window.__dialog = "pending";
      window.__TAVRIN_INTERNALS__.invoke("plugin:dialog|open", { options: { title: "Choose a project folder", directory: true } })
        .then((answer) => { window.__dialog = answer; }, (error) => { window.__dialog = "failed: " + error; });
      return true;`);
    // The dialog's own window on the display: the page's call waits while it is open.
    await waitFor(() => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Choose a project folder$"], { env: process.env, stdio: ["ignore", "pipe", "ignore"] }).toString().trim() ? true : undefined;
      } catch {
        return undefined;
      }
    }, 30000, "the folder dialog on the display");
    expectEqual(await driver.run(`return window.__dialog;`), "pending", "dialog state");
  });
} catch (error) {
  fail("chat seam session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}
finish();
