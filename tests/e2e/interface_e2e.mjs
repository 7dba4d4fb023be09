// End-to-end tests of the interface foundation: start-up outcome, saved state across a
// restart of the application, and the spelling menu with the real spell checker.
// Usage: node interface_e2e.mjs <application> <artifact folder> <interface build folder>
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, sharedModule, removeHome } from "./harness.mjs";
import { waitReady } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifacts, interfaceBuild] = process.argv.slice(2);
if (!app || !artifacts || !interfaceBuild) {
  console.error("usage: interface_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-iface-e2e-"));
const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", LANG: "en_US.UTF-8" });

async function launch() {
  const driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(30000);
  return driver;
}

let driver;
try {
  driver = await launch();

  await check("the application starts and the page reports ready once", async () => {
    expectEqual(await driver.run(waitReady), true, "start-up state");
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const original = shell.invoke;
      const calls = [];
      shell.invoke = (cmd, args, options) => { calls.push(cmd); return original.call(shell, cmd, args, options); };
      const surface = window.__TAVRIN_STARTUP__;
      surface.ready();
      surface.registerNotifier((command) => calls.push("late:" + command));
      // Whatever the registration hands over is queued before a task queued after it, a frame later.
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      shell.invoke = original;
      return { calls, hidden: document.getElementById("startup-status").hidden, platform: document.documentElement.dataset.platform, failed: surface.failed() };`);
    expectEqual(outcome.calls, [], "outcomes sent after ready");
    expectEqual(outcome.hidden, true, "status card hidden");
    expectEqual(outcome.platform, "other", "platform attribute");
    expectEqual(outcome.failed, false, "start-up failed");
  });

  await check("the page may post desktop notifications", async () => {
    expectEqual(await driver.run(`return Notification.permission;`), "granted", "notification permission");
  });

  await check("the saved-state layout is at version 31 after the first start", async () => {
    const version = await driver.run(`return localStorage.getItem("zelk.schemaVersion");`);
    expectEqual(version, "31", "local copy");
    const core = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.schemaVersion" });`);
    expectEqual(core, 31, "core copy");
  });

  await check("a setting saved in the page is written to both copies", async () => {
    const outcome = await driver.run(`
      const shared = await import(args[0]);
      const settings = shared.getAppSettings();
      shared.saveAppSettings({ ...settings, theme: "synthwave", uiScale: 120 });
      shared.writeStoredValue("zelk.studioTab", "git");
      await shared.flushStoredWrites();
      const core = await window.__TAVRIN_INTERNALS__.invoke("state_read", { key: "zelk.settings" });
      return { core: core.theme, marker: localStorage.getItem("zelk.nativePending.zelk.settings") };`, sharedModule(interfaceBuild));
    expectEqual(outcome, { core: "synthwave", marker: null }, "saved setting");
  });

  await driver.close();
  driver = await launch();

  await check("the setting and the local copy survive a restart of the application", async () => {
    expectEqual(await driver.run(waitReady), true, "start-up state after restart");
    const outcome = await driver.run(`
      const shared = await import(args[0]);
      const settings = shared.getAppSettings();
      return { theme: settings.theme, uiScale: settings.uiScale, studioTab: localStorage.getItem("zelk.studioTab") };`, sharedModule(interfaceBuild));
    expectEqual(outcome.theme, "synthwave", "theme after restart");
    expectEqual(outcome.uiScale, 120, "scale after restart");
    // Written through but never hydrated: only a persistent local storage keeps it.
    expectEqual(outcome.studioTab, '"git"', "local storage of the page's origin after restart");
  });

  await check("the spelling menu offers suggestions for a misspelt word", async () => {
    const outcome = await driver.run(`
      const shared = await import(args[0]);
      const field = document.createElement("textarea");
      field.spellcheck = true;
      field.style.cssText = "position:fixed;left:40px;top:40px;width:400px;height:80px;font:16px monospace;z-index:10";
      field.value = "This sentense is wrong";
      document.body.appendChild(field);
      field.focus();
      field.setSelectionRange(7, 7);
      const waitMenu = async () => {
        for (let i = 0; i < 100; i++) {
          const menu = document.querySelector(".spelling-menu[data-open='true']");
          if (menu) return menu;
          await new Promise((r) => setTimeout(r, 50));
        }
        return null;
      };
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true }));
      const menu = await waitMenu();
      if (!menu) return { error: "no menu from the keyboard", record: shared.spellingMenu.store.get() };
      const items = [...menu.querySelectorAll("[role='menuitem']")].map((item) => item.textContent);
      const label = menu.getAttribute("aria-label");
      // The menu moves focus to its first entry once it is laid out; give it a few frames.
      for (let i = 0; i < 20 && document.activeElement !== menu.querySelector("[role='menuitem']"); i++)
        await new Promise((r) => setTimeout(r, 50));
      const focused = document.activeElement === menu.querySelector("[role='menuitem']");
      const chosen = [...menu.querySelectorAll("[role='menuitem']")].find((item) => item.textContent === "sentence");
      chosen?.click();
      const replaced = field.value;
      // A correctly spelled word opens nothing: the next menu to open is the one of a misspelt
      // word asked for after it.
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      for (let i = 0; i < 100 && document.querySelector(".spelling-menu[data-open='true']"); i++) await new Promise((r) => setTimeout(r, 50));
      const opened = [];
      const watch = new MutationObserver(() => {
        const open = document.querySelector(".spelling-menu[data-open='true']");
        if (open && opened.at(-1) !== open.getAttribute("aria-label")) opened.push(open.getAttribute("aria-label"));
      });
      watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-open", "aria-label"] });
      field.setSelectionRange(2, 2);
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true }));
      field.value = "This sentence is wrnog";
      field.setSelectionRange(19, 19);
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true }));
      for (let i = 0; i < 100 && opened.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      watch.disconnect();
      const none = opened[0] === "Spelling suggestions for wrnog";
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      field.remove();
      return { items, label, focused, replaced, none };`, sharedModule(interfaceBuild));
    expectTrue(!outcome.error, `${outcome.error} ${JSON.stringify(outcome.record)}`);
    expectTrue(outcome.items.includes("sentence"), `suggestions: ${outcome.items}`);
    expectTrue(outcome.items.length <= 6, "at most six suggestions");
    expectEqual(outcome.label, "Spelling suggestions for sentense", "menu name");
    expectEqual(outcome.focused, true, "first suggestion focused from the keyboard");
    expectEqual(outcome.replaced, "This sentence is wrong", "suggestion applied");
    expectEqual(outcome.none, true, "no menu for a correct word");
  });

  await check("a right click on a misspelt word opens the menu at the pointer", async () => {
    const outcome = await driver.run(`
      const field = document.createElement("input");
      field.type = "text";
      field.spellcheck = true;
      field.style.cssText = "position:fixed;left:40px;top:200px;width:400px;height:30px;font:16px monospace;padding:0;border:0;z-index:10";
      field.value = "recieve it";
      document.body.appendChild(field);
      field.focus();
      const box = field.getBoundingClientRect();
      const x = box.left + 20, y = box.top + box.height / 2;
      const event = new MouseEvent("contextmenu", { clientX: x, clientY: y, bubbles: true, cancelable: true, button: 2 });
      field.dispatchEvent(event);
      let menu = null;
      for (let i = 0; i < 100 && !menu; i++) {
        menu = document.querySelector(".spelling-menu[data-open='true']");
        await new Promise((r) => setTimeout(r, 50));
      }
      const result = { prevented: event.defaultPrevented, word: menu?.querySelector(".spelling-menu-word")?.textContent ?? null,
        items: menu ? [...menu.querySelectorAll("[role='menuitem']")].map((item) => item.textContent) : [] };
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      for (let i = 0; i < 100 && document.querySelector(".spelling-menu[data-open='true']"); i++) await new Promise((r) => setTimeout(r, 50));
      result.closed = document.querySelector(".spelling-menu[data-open='true']") === null;
      result.focusBack = document.activeElement === field;
      field.remove();
      return result;`);
    expectEqual(outcome.prevented, true, "native menu suppressed");
    expectEqual(outcome.word, "recieve", "word under the pointer");
    expectTrue(outcome.items.includes("receive"), `suggestions: ${outcome.items}`);
    expectEqual([outcome.closed, outcome.focusBack], [true, true], "Escape closes and returns the focus");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}

finish();
