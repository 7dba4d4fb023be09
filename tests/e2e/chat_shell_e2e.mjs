// End-to-end journey through the chat shell in the real window, as a new user takes it: the
// welcome screen, "Normal chat", "Add project" through the dialog queue, a long Claude
// transcript stored through the core that is listed, opened, searched and exported, then
// archived, restored and deleted forever, the project menu's way into the settings, a saved
// draft opened in the new-thread composer, and drafts typed just before closing that are
// there after a restart. Screenshots of each main state go to the artefact folder, in the
// Tavrin and Light Tavrin themes at the window's full and smallest size.
// Usage: node chat_shell_e2e.mjs <application> <artifact folder> <interface build folder>
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, sleep, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild) {
  console.error("usage: chat_shell_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "chat-shell");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-chat-shell-e2e-"));
const project = join(home, "projects", "atlas");
mkdirSync(project, { recursive: true });
mkdirSync(join(home, "exports"), { recursive: true });
const exported = join(home, "exports", "Atlas refactor.md");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

const THREAD_ID = "7d3c2a10-58f4-4a43-9a34-2f1e8b6c9d01";
const TITLE = "Atlas refactor";
const SIZES = [[1380, 900], [980, 680]];
const OTHER_THREADS = [
  ["2b9e0c4d-1f7a-4c1e-9d3b-5a6c7e8f9012", "Tidy the build scripts", "Make the build scripts share one helper", 2 * 3600],
  ["3c0f1d5e-2a8b-4d2f-8e4c-6b7d8f9a0123", "Explain the cache layer", "How does the cache layer decide what to evict?", 26 * 3600],
  ["4d1a2e6f-3b9c-4e3a-9f5d-7c8e9a0b1234", "Add a health check endpoint", "Add /health that reports the database state", 3 * 86400],
];
const THEMES = ["tavrin", "light-tavrin"];

/** 2,000 messages in 1,000 turns; the newest turn ran ten commands and changed two files. */
function longTranscript() {
  const messages = [];
  const activities = [];
  let order = 0;
  const markdown = [
    "Here is the plan for `src/atlas/router.ts`:",
    "",
    "| Step | File | State |",
    "| --- | --- | --- |",
    "| Split routes | `src/atlas/routes.ts` | done |",
    "| Move guards | `src/atlas/guards.ts` | done |",
    "",
    "```ts",
    "export function route(path: string): Handler {",
    "  return table.get(path) ?? notFound;",
    "}",
    "```",
    "",
    "Both files now build on their own.",
  ].join("\n");
  for (let turn = 0; turn < 1000; turn += 1) {
    const turnId = `turn-${turn}`;
    const last = turn === 999;
    messages.push({ id: `u-${turn}`, role: "user", text: last ? "Finish splitting the router" : `Question number ${turn}`, turnId, turnStatus: "completed", timelineOrder: ++order });
    if (last) {
      for (let i = 0; i < 10; i += 1) activities.push({ id: `cmd-${i}`, kind: "command", title: `npm run check --step ${i}`, status: "completed", turnId, turnStatus: "completed", timelineOrder: ++order });
      for (const file of ["src/atlas/routes.ts", "src/atlas/guards.ts"]) activities.push({ id: `file-${file}`, kind: "file", title: file, status: "completed", turnId, turnStatus: "completed", timelineOrder: ++order });
    }
    messages.push({ id: `a-${turn}`, role: "assistant", text: last ? markdown : `Answer number ${turn}`, turnId, turnStatus: "completed", phase: "final", turnDurationMs: 4200, timelineOrder: ++order });
  }
  const thread = { id: THREAD_ID, name: TITLE, preview: "Question number 0", cwd: project, updatedAt: Math.floor(Date.now() / 1000) - 90, modelProvider: "claude" };
  return { thread, messages, activities };
}

const waitReady = `
  for (let i = 0; i < 300; i++) {
    if (document.documentElement.classList.contains("startup-ready")) return true;
    if (window.__TAVRIN_STARTUP__?.failed()) return "failed";
    await new Promise((r) => setTimeout(r, 50));
  }
  return document.documentElement.className;`;

async function launch() {
  const driver = await Driver.start(appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8" }));
  await driver.open(app);
  await driver.setTimeouts(30000);
  expectEqual(await driver.run(waitReady), true, "start-up state");
  return driver;
}

/** Clicks the first element matching `css` whose text contains `text`, as the user would. */
async function click(driver, css, text = "") {
  const id = await waitFor(async () => {
    const found = await driver.run(`
      const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0);
      if (!element) return null;
      element.scrollIntoView({ block: "nearest" });
      element.setAttribute("data-e2e-target", "1");
      element.closest(".sidebar-row")?.setAttribute("data-e2e-row", "1");
      return true;`, css, text);
    return found ? true : undefined;
  }, 10000, `${css} "${text}"`);
  expectTrue(id, "target found");
  const element = Object.values(await driver.findElement("[data-e2e-target]"))[0];
  // A row shows its menu button while the pointer is over it, so the pointer goes there first.
  const row = await driver.run(`return document.querySelector("[data-e2e-row]") !== null;`);
  if (row) await hover(driver, Object.values(await driver.findElement("[data-e2e-row]"))[0]);
  await driver.run(`for (const name of ["data-e2e-target", "data-e2e-row"]) document.querySelector("[" + name + "]")?.removeAttribute(name); return true;`);
  await driver.request("POST", driver.sessionPath(`/element/${element}/click`), {});
}

async function hover(driver, element) {
  await driver.request("POST", driver.sessionPath("/actions"), {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: { "element-6066-11e4-a52e-4f735466cecf": element }, x: 0, y: 0 }] }],
  });
}

/** Replaces a field's text by typing: select all, delete, then the new text. */
async function typeInto(driver, css, text) {
  const element = Object.values(await driver.findElement(css))[0];
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "\uE009a\uE009\uE003" + text });
}

const textOf = (driver, css) => driver.run(`return [...document.querySelectorAll(args[0])].map((element) => element.textContent.trim());`, css);

async function waitText(driver, css, text, ms = 15000) {
  return waitFor(async () => ((await textOf(driver, css)).some((value) => value.includes(text)) ? true : undefined), ms, `"${text}" in ${css}`);
}

async function answerAlert(driver, accept) {
  const text = await waitFor(async () => {
    try {
      return await driver.request("GET", driver.sessionPath("/alert/text"));
    } catch {
      return undefined;
    }
  }, 10000, "the confirmation box");
  await driver.request("POST", driver.sessionPath(accept ? "/alert/accept" : "/alert/dismiss"), {});
  return text;
}

/** Saves the window in each theme and size under `<state>-<theme>-<width>x<height>.png`. */
async function screenshots(driver, state, prepare = async () => undefined) {
  for (const theme of THEMES) {
    await driver.run(`
      const shared = await import(args[0]);
      shared.saveAppSettings({ ...shared.getAppSettings(), theme: args[1] });
      return true;`, shared, theme);
    for (const [width, height] of SIZES) {
      await driver.request("POST", driver.sessionPath("/window/rect"), { width, height });
      await waitFor(async () => {
        const size = await driver.run(`return [window.innerWidth, window.innerHeight];`);
        return size[0] === width && size[1] === height ? true : undefined;
      }, 5000, `a ${width}x${height} window`);
      await prepare();
      // The pointer rests in the corner of the main pane, so no row shows its hover state.
      await driver.request("POST", driver.sessionPath("/actions"), {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: width - 4, y: height - 4 }] }],
      });
      // The first frames after a resize may still show the old size; wait until two have passed.
      await driver.run(`for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;`);
      await sleep(400);
      await driver.screenshot();
      writeFileSync(join(artifacts, `${state}-${theme}-${width}x${height}.png`), await driver.screenshot());
    }
  }
  await driver.request("POST", driver.sessionPath("/window/rect"), { width: SIZES[0][0], height: SIZES[0][1] });
}

/** Whatever the page shows that is cut off: text overflowing a fixed box without an ellipsis. */
const clippedText = `
  const found = [];
  for (const element of document.querySelectorAll(".app-shell *")) {
    const style = getComputedStyle(element);
    if (element.children.length > 0 || element.getClientRects().length === 0 || style.textOverflow === "ellipsis") continue;
    if (style.overflow === "visible" || element.closest("[class*='scroll'], .sidebar-list, .thread-body")) continue;
    if (element.scrollWidth > element.clientWidth + 1) found.push(element.className + ": " + element.textContent.slice(0, 40));
  }
  return found;`;

let driver;
try {
  driver = await launch();

  await check("a new user sees the welcome screen", async () => {
    await waitText(driver, ".welcome h1", "Tavrin Zedi");
    expectEqual(await textOf(driver, ".welcome-action-title"), ["Open a folder", "Normal chat"], "welcome actions");
    expectEqual(await driver.run(clippedText), [], "clipped text");
    await screenshots(driver, "welcome");
  });

  await check("Normal chat selects the chat workspace", async () => {
    await click(driver, ".welcome-action", "Normal chat");
    await waitFor(async () => (await driver.run(`return document.querySelector(".search-box input")?.placeholder;`)) === "Search chats…" || undefined, 10000, "the chats' search box");
    expectEqual(await textOf(driver, ".sidebar-row[class*=selected] .row-title"), ["Chats"], "selected workspace");
  });

  await check("Add project takes the folder from the picker", async () => {
    appendFileSync(queue, JSON.stringify(project) + "\n");
    await click(driver, ".sidebar-projects .text-button", "Add project");
    await waitText(driver, ".project-row.selected .row-title", "atlas");
    expectEqual(await driver.run(`return document.querySelector(".search-box input").placeholder;`), "Search atlas…", "search placeholder");
  });

  await check("Project settings opens the settings window on the Projects pane", async () => {
    await click(driver, ".project-row .row-menu-button");
    await click(driver, ".popover-menu-item", "Project settings");
    await waitText(driver, ".settings-pane-title", "Projects");
    await waitText(driver, ".settings-nav-item[aria-current=page]", "Projects");
    await click(driver, ".settings-close");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 5000, "the settings window to close");
  });

  await check("a 2,000-message Claude transcript is listed and opens on its newest page", async () => {
    const written = await driver.run(`
      const shared = await import(args[0]);
      const position = await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
      return typeof position.generation;`, shared, longTranscript());
    expectEqual(written, "number", "write position");
    await driver.run(`
      const shared = await import(args[0]);
      for (const value of args[1]) await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value });
      return true;`, shared, OTHER_THREADS.map(([id, name, preview, ageSeconds]) => ({
      thread: { id, name, preview, cwd: project, updatedAt: Math.floor(Date.now() / 1000) - ageSeconds, modelProvider: "claude" },
      messages: [{ id: `${id}-u`, role: "user", text: preview, turnId: "t", timelineOrder: 1 }, { id: `${id}-a`, role: "assistant", text: "Done.", turnId: "t", timelineOrder: 2 }],
      activities: [],
    })));
    await click(driver, ".project-row .sidebar-row-main", "atlas");
    await waitText(driver, ".thread-row .row-title", "Add a health check endpoint");
    expectEqual(await textOf(driver, ".thread-row .row-title"), [TITLE, "Tidy the build scripts", "Explain the cache layer", "Add a health check endpoint"], "newest first");
    await click(driver, `.thread-row[data-thread-id='${OTHER_THREADS[1][0]}'] .row-menu-button`);
    await click(driver, ".popover-menu-item", "Pin thread");
    await waitFor(async () => ((await textOf(driver, ".thread-row .row-title"))[0] === "Explain the cache layer" ? true : undefined), 5000, "the pinned thread first");
    expectEqual(await driver.run(clippedText), [], "clipped text");
    await screenshots(driver, "project-with-threads");
    await click(driver, ".thread-row .sidebar-row-main", TITLE);
    await waitText(driver, ".thread-title", TITLE);
    const shown = await driver.run(`
      await new Promise((r) => setTimeout(r, 500));
      const { chatModels } = await import(args[0]);
      const task = chatModels().conversations.task(args[1]);
      return { messages: task?.messages.length ?? 0, newest: task?.messages.at(-1)?.id, hasMore: task?.history.hasMore };`, shared, THREAD_ID);
    expectEqual(shown.newest, "a-999", "newest message");
    expectTrue(shown.messages > 0 && shown.messages < 2000 && shown.hasMore, `first page only: ${JSON.stringify(shown)}`);
    await waitText(driver, ".thread-body", "Both files now build on their own.");
    expectEqual(await driver.run(`return document.querySelector(".thread-body").textContent.includes("Answer number 0");`), false, "oldest answer in the page");
    await screenshots(driver, "thread-with-markdown");
  });

  await check("the newest run folds into one pill whose activity dialog lists its steps", async () => {
    await waitText(driver, ".tl-pill", "Work completed");
    const pill = (await textOf(driver, ".tl-pill")).find((text) => text.includes("Work completed"));
    expectTrue(/10 commands · 2 file changes/.test(pill), `pill text: ${pill}`);
    await click(driver, ".tl-pill", "Work completed");
    await waitText(driver, "[role=dialog]", "npm run check --step 9");
    await screenshots(driver, "activity-dialog");
    await driver.run(`document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;`);
    await waitFor(async () => ((await driver.run(`return document.querySelector("[role=dialog]") === null;`)) ? true : undefined), 5000, "the dialog to close");
  });

  await check("files added through the picker show as chips in the composer", async () => {
    const files = [join(project, "README.md"), join(project, "routes-diagram.png")];
    writeFileSync(files[0], "# Atlas\n");
    writeFileSync(files[1], Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64"));
    appendFileSync(queue, JSON.stringify(files) + "\n");
    await click(driver, ".thread-composer button[aria-label='Add context files or images']");
    await waitText(driver, ".composer-chip-name", "routes-diagram.png");
    expectEqual((await textOf(driver, ".composer-chip-name")).length, 2, "chips");
    await typeInto(driver, ".thread-composer textarea", "Compare the diagram with the README");
    // The focused field is marked by its frame's border alone, not by a second ring inside it.
    const focus = await driver.run(`
      const field = document.querySelector(".thread-composer textarea");
      field.focus();
      const probe = document.createElement("span");
      probe.style.color = "var(--accent)";
      document.querySelector(".app-shell").append(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      return { active: document.activeElement === field, outline: getComputedStyle(field).outlineStyle,
        frame: getComputedStyle(field.closest(".composer-frame")).borderTopColor, accent };`);
    expectTrue(focus.active, "the composer's field has the focus");
    expectEqual(focus.outline, "none", "outline of the focused composer field");
    expectEqual(focus.frame, focus.accent, "the focused composer's frame border");
    await screenshots(driver, "composer-with-chips");
    for (const name of ["README.md", "routes-diagram.png"]) await click(driver, `.composer-chip-remove[aria-label='Remove attachment ${name}']`);
    await typeInto(driver, ".thread-composer textarea", "");
  });

  await check("choosing Max asks first", async () => {
    // The slider moved to its last level as a drag or the End key leaves it.
    await driver.run(`
      const slider = document.querySelector(".thread-composer input.effort-slider[aria-label='Reasoning effort']");
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider, slider.max);
      slider.dispatchEvent(new Event("input", { bubbles: true }));
      return true;`);
    await waitText(driver, "[role=alertdialog]", "Are you sure?");
    await screenshots(driver, "max-warning");
    await click(driver, "[role=alertdialog] button", "No, keep current level");
    await waitFor(async () => ((await driver.run(`return document.querySelector("[role=alertdialog]") === null;`)) ? true : undefined), 5000, "the warning to close");
  });

  await check("scrolling back shows the earlier messages, then loads the older page", async () => {
    const count = () => driver.run(`
      const { chatModels } = await import(args[0]);
      return chatModels().conversations.task(args[1]).messages.length;`, shared, THREAD_ID);
    const before = await count();
    // Each time the view reaches the top the earlier messages come in above it, and at the top
    // of what is loaded the older page.
    await waitFor(async () => {
      await driver.run(`const scroll = document.querySelector(".tl-scroll"); scroll.scrollTop = 0; scroll.dispatchEvent(new Event("scroll")); return true;`);
      return (await count()) > before ? true : undefined;
    }, 30000, "older messages in the thread");
  });

  await check("search keeps the matching thread and says when nothing matches", async () => {
    await typeInto(driver, ".search-box input", "refactor");
    expectEqual(await driver.run(`const field = document.querySelector(".search-box input"); field.focus();
      return document.activeElement === field ? getComputedStyle(field).outlineStyle : "not focused";`), "none", "outline of the focused search field");
    await waitFor(async () => ((await textOf(driver, ".thread-row .row-title")).join("|") === TITLE ? true : undefined), 5000, "only the matching thread");
    // Words only inside the conversation: the core's transcript search finds it, with a snippet.
    await typeInto(driver, ".search-box input", "Answer number 512");
    await waitText(driver, ".thread-row .row-snippet", "512", 10000);
    expectEqual(await textOf(driver, ".thread-row .row-title"), [TITLE], "content match");
    await typeInto(driver, ".search-box input", "nothing like this");
    await waitText(driver, ".sidebar-empty", "No threads match your search.");
    await typeInto(driver, ".search-box input", "");
    await waitText(driver, ".thread-row .row-title", TITLE);
  });

  await check("the app scale enlarges the shell without spilling out of the smallest window", async () => {
    await driver.request("POST", driver.sessionPath("/window/rect"), { width: 980, height: 680 });
    await waitFor(async () => ((await driver.run(`return window.innerWidth;`)) === 980 ? true : undefined), 5000, "the small window");
    const sizes = await driver.run(`
      const shared = await import(args[0]);
      const measure = async (uiScale) => {
        shared.saveAppSettings({ ...shared.getAppSettings(), uiScale });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const root = document.scrollingElement;
        // 300 px from the left lies past the 260 px sidebar, but inside it when drawn half as large again.
        return { sidebarAt300: document.elementFromPoint(300, 300)?.closest(".sidebar") != null, scrollWidth: root.scrollWidth, scrollHeight: root.scrollHeight };
      };
      const large = await measure(150);
      const normal = await measure(100);
      return { large, normal };`, shared);
    expectTrue(sizes.large.sidebarAt300 && !sizes.normal.sidebarAt300, `sidebar grows: ${JSON.stringify(sizes)}`);
    for (const size of [sizes.large, sizes.normal]) expectTrue(size.scrollWidth <= 980 && size.scrollHeight <= 680, `page fits the window: ${JSON.stringify(sizes)}`);
    await driver.request("POST", driver.sessionPath("/window/rect"), { width: 1380, height: 900 });
  });

  await check("export writes the whole conversation to the chosen file", async () => {
    appendFileSync(queue, JSON.stringify(exported) + "\n");
    await click(driver, ".thread-actions .toolbar-button", "Export");
    await waitText(driver, ".notice-text", "Transcript exported", 30000);
    const text = readFileSync(exported, "utf8");
    expectTrue(text.startsWith(`# ${TITLE}\n`), `document start: ${text.slice(0, 40)}`);
    expectTrue(text.includes("Question number 0") && text.includes("Both files now build on their own."), "oldest and newest messages exported");
    await click(driver, ".notice-bar .icon-button");
  });

  await check("a saved draft opens in the new-thread composer, and the draft it replaced is kept", async () => {
    await click(driver, ".thread-actions .toolbar-button", "New thread");
    await waitText(driver, ".welcome h1", "Tavrin Zedi");
    await typeInto(driver, ".thread-composer textarea", "Sketch the release checklist");
    // A new-thread draft saved earlier in this project.
    await driver.run(`
      const { chatModels } = await import(args[0]);
      const key = "new-draft:" + JSON.stringify([args[1], "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"]);
      chatModels().drafts.set(key, args[2]);
      chatModels().drafts.saveWorkspaceDraft(args[1], key);
      return true;`, shared, project, "Plan the router rename");
    await click(driver, ".draft-row .sidebar-row-main", "Plan the router rename");
    await waitFor(async () => ((await driver.run(`return document.querySelector(".thread-composer textarea")?.value;`)) === "Plan the router rename" ? true : undefined), 5000, "the saved draft in the composer");
    await waitText(driver, ".draft-row .row-title", "Sketch the release checklist");
    expectEqual(await textOf(driver, ".draft-row.selected .row-title"), ["Plan the router rename"], "the draft being edited");
    expectEqual(await driver.run(clippedText), [], "clipped text");
    await screenshots(driver, "saved-drafts");
    await click(driver, ".thread-row .sidebar-row-main", TITLE);
    await waitText(driver, ".thread-title", TITLE);
  });

  await check("a draft typed just before closing is there after a restart, with the thread", async () => {
    const composer = ".thread-composer textarea";
    const typed = "Remember to rename the router";
    const inComposer = await driver.run(`return document.querySelector(args[0]) !== null;`, composer);
    if (inComposer) {
      await typeInto(driver, composer, typed);
    } else {
      // Without the composer the draft goes in as the composer would put it.
      await driver.run(`
        const { chatModels } = await import(args[0]);
        chatModels().drafts.set(args[1], args[2]);
        return true;`, shared, THREAD_ID, typed);
    }
    // The window's close button: the page stores what waits and lets the window close.
    await driver.run(`window.__TAVRIN_INTERNALS__.invoke("__automation_close_request", {}); return true;`);
    await waitFor(async () => {
      try {
        await driver.title();
        return undefined;
      } catch {
        return true;
      }
    }, 15000, "the window to close");
    await driver.close();
    driver = null;
    driver = await launch();
    await waitText(driver, ".project-row.selected .row-title", "atlas");
    // The saved drafts of the project are still listed.
    await waitText(driver, ".draft-row .row-title", "Sketch the release checklist");
    await waitText(driver, ".draft-row .row-title", "Plan the router rename");
    await click(driver, ".thread-row .sidebar-row-main", TITLE);
    await waitText(driver, ".thread-title", TITLE);
    const text = inComposer
      ? await waitFor(async () => (await driver.run(`return document.querySelector(args[0])?.value;`, composer)) || undefined, 10000, "the composer's draft")
      : await driver.run(`
          const { chatModels } = await import(args[0]);
          return chatModels().drafts.get(args[1]);`, shared, THREAD_ID);
    expectEqual(text, typed, "draft after restart");
  });

  await check("archive moves the thread to the archived section, restore brings it back", async () => {
    await click(driver, ".thread-actions .row-menu-button");
    await click(driver, ".popover-menu-item", "Archive");
    await waitText(driver, ".welcome h1", "Tavrin Zedi");
    await waitText(driver, ".archived-section .disclosure", "Archived");
    await click(driver, ".archived-section .disclosure", "Archived");
    await waitText(driver, ".archived-row .row-title", TITLE);
    expectEqual((await textOf(driver, ".thread-row .row-title")).includes(TITLE), false, "archived thread in the list");
    await screenshots(driver, "archived-list");
    await click(driver, ".archived-row .row-menu-button");
    await click(driver, ".popover-menu-item", "Restore");
    await waitText(driver, ".thread-row .row-title", TITLE);
  });

  await check("delete forever asks, then removes the transcript", async () => {
    await click(driver, `.thread-row[data-thread-id='${THREAD_ID}'] .row-menu-button`);
    // The confirmation box blocks the page, so the click is sent without waiting for it to finish.
    const item = Object.values(await driver.findElement(".popover-menu-item.danger"))[0];
    const clicked = driver.request("POST", driver.sessionPath(`/element/${item}/click`), {}).catch(() => undefined);
    expectEqual(await answerAlert(driver, true), `Permanently delete “${TITLE}”?\n\nThis removes the conversation from Tavrin Zedi and cannot be undone.`, "question");
    await clicked;
    await waitFor(async () => (!(await textOf(driver, ".thread-row .row-title")).includes(TITLE) ? true : undefined), 10000, "the row to go");
    const left = await driver.run(`
      const shared = await import(args[0]);
      return (await shared.invoke("local_transcript_list", { knownThreadIds: [] })).map((thread) => thread.id).sort();`, shared);
    expectEqual(left, OTHER_THREADS.map(([id]) => id).sort(), "stored transcripts");
  });

} catch (error) {
  fail("chat shell session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}
if (!existsSync(join(artifacts, "welcome-tavrin-1380x900.png"))) console.log("no screenshots were saved");
finish();
