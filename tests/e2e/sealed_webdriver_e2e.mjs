// End-to-end test of a sealed release-QA profile driven by WebKitWebDriver: the page's
// native boxes (prompt, the leave-this-page question, a file input's chooser, print) are
// answered unseen, so the page keeps running, and test automation opens no way around the
// profile's command gate. Runs under Xvfb (scripts/test.sh); xdotool looks for native windows.
// Usage: node sealed_webdriver_e2e.mjs <application>
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app] = process.argv.slice(2);
if (!app) {
  console.error("usage: sealed_webdriver_e2e.mjs <application>");
  process.exit(2);
}

const base = mkdtempSync(join(tmpdir(), "tavrin-e2e-sealed-"));
const profile = join(base, "profile");
mkdirSync(profile, { mode: 0o700 });
chmodSync(profile, 0o700);
const profileId = randomUUID();
writeFileSync(join(profile, ".tavrin-release-qa.json"),
  JSON.stringify({ schemaVersion: 1, purpose: "tavrin-release-qa", profileId }), { mode: 0o600 });
const environment = appEnvironment(join(base, "home"), { TAVRIN_RELEASE_QA_ROOT: profile, TAVRIN_TEST_AUTOMATION: "1" });
const refusal = "This action is unavailable in the credential-free release QA profile";

/** Titles of the visible windows on the display other than the application's own. */
function foreignWindows() {
  let ids = [];
  try {
    ids = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "."], { env: environment, stdio: ["ignore", "pipe", "ignore"] })
      .toString().split("\n").filter(Boolean);
  } catch {
    return [];   // no window matched
  }
  const titles = [];
  for (const id of ids) {
    try {
      titles.push(execFileSync("xdotool", ["getwindowname", id], { env: environment, stdio: ["ignore", "pipe", "ignore"] }).toString().trim());
    } catch {
      // Gone meanwhile.
    }
  }
  return titles.filter((title) => !title.startsWith("Tavrin Zedi \u2014 Release QA"));
}

/**
 * Fails when a native box shows up for what was just done. A box is opened by the window's own
 * thread as it takes the page's request for it; two calls to the core that this thread takes
 * after that request (refused or answered alike) come back once it was opened and shown.
 */
async function expectNoNativeBox(what) {
  for (let round = 0; round < 2; round++) {
    await driver.run(`await window.__TAVRIN_INTERNALS__.invoke("plugin:app|version", {}).catch(() => undefined); return true;`);
  }
  expectEqual(foreignWindows(), [], `windows opened by ${what}`);
}

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(15000);

  await check("the sealed window opens under the driver", async () => {
    const sealed = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `Release QA ${profileId}`], { env: environment })
      .toString().split("\n").filter(Boolean);
    expectEqual(sealed.length, 1, "the sealed window on the display");
    expectTrue(driver.appPid !== null, "the application's process is known without the probe");
    expectEqual(foreignWindows(), [], "other windows before the checks");
  });

  await check("test automation's probe calls meet the release-QA gate", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const refusals = [];
      for (const [name, args] of [["__automation_echo_raw", new Uint8Array([1, 2, 3])], ["__automation_process_id", {}],
          ["__automation_close_request", {}], ["__automation_spell_checking", {}]]) {
        try { await shell.invoke(name, args); refusals.push(name + " answered"); } catch (e) { refusals.push(String(e)); }
      }
      return refusals;`);
    expectEqual(outcome, [refusal, refusal, refusal, refusal], "answers");
  });

  await check("prompt, alert and confirm return at once without a box", async () => {
    const outcome = await driver.run(`return { prompt: prompt("Name?", "given"), alert: alert("hello") ?? null, confirm: confirm("Sure?") };`);
    expectEqual(outcome, { alert: null, confirm: false, prompt: null }, "answers");
    await expectNoNativeBox("the script boxes");
  });

  await check("print() returns without a print dialog and the page keeps running", async () => {
    const outcome = await driver.run(`const before = Date.now(); print(); return { returned: true, answering: typeof Date.now() };`);
    expectEqual(outcome, { answering: "number", returned: true }, "print");
    await expectNoNativeBox("print()");
    expectEqual(await driver.run(`return 1 + 1;`), 2, "the page answers after print()");
  });

  await check("a file input's click opens no chooser and leaves the input empty", async () => {
    await driver.run(`
      const input = document.createElement("input");
      input.type = "file";
      input.id = "sealed-file";
      // WebDriver may not click a file input itself; a button hands its click on.
      const button = document.createElement("button");
      button.id = "sealed-choose";
      button.textContent = "Choose";
      button.style.cssText = "position:fixed;left:10px;top:10px;width:200px;height:40px;z-index:2147483647";
      button.addEventListener("click", () => input.click());
      document.body.append(input, button);
      return true;`);
    const element = await driver.findElement("#sealed-choose");
    const id = Object.values(element)[0];
    await driver.request("POST", driver.sessionPath(`/element/${id}/click`), {});
    await expectNoNativeBox("the file input");
    const outcome = await driver.run(`return { files: document.getElementById("sealed-file").files.length };`);
    expectEqual(outcome, { files: 0 }, "file input");
  });

  await check("the leave-this-page question is answered unseen and the page is left", async () => {
    await driver.run(`
      window.__marker = "before";
      addEventListener("beforeunload", (event) => { event.preventDefault(); event.returnValue = "stay"; });
      return true;`);
    // The question is only asked of a page the user has interacted with.
    const body = await driver.findElement("body");
    await driver.request("POST", driver.sessionPath(`/element/${Object.values(body)[0]}/click`), {});
    await driver.request("POST", driver.sessionPath("/refresh"), {});
    await expectNoNativeBox("the leave-this-page question");
    expectEqual(await driver.run(`return window.__marker ?? "reloaded";`), "reloaded", "the page after the reload");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(base);
}
finish();
