// End-to-end journey through the chat shell in the real window, as a new user takes it: the
// welcome screen, "Normal chat", "Add project" through the dialog queue, a long Claude
// transcript stored through the core that is listed, opened, searched and exported, then
// archived, restored and deleted forever, the project menu's way into the settings, a saved
// draft opened in the new-thread composer, every interface size filling the window, every text
// legible in every theme, and drafts typed just before closing that are there after a restart.
// Screenshots of each main state go to the artefact folder, in the Tavrin and Light Tavrin
// themes at the window's full and smallest size.
// The journey runs whole, or as one of its two halves, each in a window of its own, which the
// test run starts side by side: "main" (every step but one) and "contrast" (every text legible in
// every theme). Both halves take the same first steps: the welcome screen, the project and the
// long transcript.
// Usage: node chat_shell_e2e.mjs <application> <artifact folder> <interface build folder> [main|contrast]
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { waitDrawn, waitReady } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, artifactRoot, interfaceBuild, part = "all"] = process.argv.slice(2);
if (!app || !artifactRoot || !interfaceBuild || !["all", "main", "contrast"].includes(part)) {
  console.error("usage: chat_shell_e2e.mjs <application> <artifact folder> <interface build folder> [main|contrast]");
  process.exit(2);
}
/** Whether this run takes the steps of the half named `half`. */
const runs = (half) => part === "all" || part === half;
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
  // The states are saved by the main half; the contrast half saves its own pictures.
  if (!runs("main")) return;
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
      await waitDrawn(driver);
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

const SCALES = [["Compact", 90], ["Default", 100], ["Comfortable", 110], ["Large", 125]];
// Each theme by the description on its card, in the catalogue's order.
const THEME_CARDS = [
  ["tavrin", "Deep graphite with luminous cyan"],
  ["light-tavrin", "Paper white with clear sky-cyan accents"],
  ["zelk", "Deep graphite with electric green"],
  ["daylight", "Paper white with a deep leaf green"],
  ["synthwave", "Deep graphite with hot neon pink"],
  ["atari", "Warm tan with deep brick-red accents"],
];
// Every pane of the settings window; the theme is chosen on Interface, which comes last.
const CONTRAST_PANES = ["Models & accounts", "Voice input", "Prompts", "Memory", "Sub-agents", "GitHub", "Tools & MCP", "Skills", "Workflows", "Scheduled tasks", "Usage", "Model pricing", "Projects", "Runtime", "Updates", "Interface"];

async function resize(driver, width, height) {
  await driver.request("POST", driver.sessionPath("/window/rect"), { width, height });
  await waitFor(async () => {
    const size = await driver.run(`return [window.innerWidth, window.innerHeight];`);
    return size[0] === width && size[1] === height ? true : undefined;
  }, 5000, `a ${width}x${height} window`);
  await settle(driver);
}

/** Waits for the page to draw what it shows, with the pointer resting in the main pane's corner. */
async function settle(driver) {
  const [width, height] = await driver.run(`return [window.innerWidth, window.innerHeight];`);
  await driver.request("POST", driver.sessionPath("/actions"), {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: width - 4, y: height - 4 }] }],
  });
  await waitDrawn(driver);
}

/** Clicks the first element matching `css` whose text contains `text` where the window draws it.
 * At an app scale other than 100 WebKit gives an element's box in the shell's own, unzoomed
 * units, and WebDriver's element click aims by that box, so the pointer is sent to the point. */
async function clickDrawn(driver, css, text = "") {
  const [x, y] = await waitFor(async () => (await driver.run(`
    const element = [...document.querySelectorAll(args[0])].find((candidate) => candidate.textContent.includes(args[1]) && candidate.getClientRects().length > 0 && !candidate.disabled);
    if (!element) return null;
    element.scrollIntoView({ block: "nearest" });
    const zoom = parseFloat(getComputedStyle(document.querySelector(".app-shell")).zoom) || 1;
    const box = element.getBoundingClientRect();
    return [Math.round((box.left + box.width / 2) * zoom), Math.round((box.top + box.height / 2) * zoom)];`, css, text)) ?? undefined, 10000, `${css} "${text}"`);
  await driver.request("POST", driver.sessionPath("/actions"), {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", duration: 0, origin: "viewport", x, y },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ] }],
  });
}

async function openSettingsPane(driver, pane) {
  if (!(await driver.run(`return document.querySelector(".settings-window") !== null;`))) await clickDrawn(driver, ".sidebar-settings");
  await clickDrawn(driver, ".settings-nav-item", pane);
  await waitText(driver, ".settings-pane-title", pane);
}

/** Where the shell is drawn against the window, how far the page scrolls, what the window's
 * bottom-right corner shows, and the controls at the window's edges (the thread's actions, Send,
 * Settings) that are not drawn wholly inside it. Boxes are read in the shell's own units and
 * turned into the window's by the shell's zoom. */
const shellFit = `
  const zoom = parseFloat(getComputedStyle(document.querySelector(".app-shell")).zoom) || 1;
  const box = (element) => {
    const { left, top, width, height } = element.getBoundingClientRect();
    return { left: left * zoom, top: top * zoom, width: width * zoom, height: height * zoom, right: (left + width) * zoom, bottom: (top + height) * zoom };
  };
  const shell = box(document.querySelector(".app-shell"));
  const outside = [];
  for (const element of document.querySelectorAll(".thread-actions > *, .thread-composer .composer-send, .sidebar-settings")) {
    const { left, top, right, bottom } = box(element);
    if (left < 0 || top < 0 || right > innerWidth + 0.5 || bottom > innerHeight + 0.5) outside.push(element.className + " " + element.textContent.trim());
  }
  const round = (value) => Math.round(value * 10) / 10;
  return {
    shell: [shell.left, shell.top, shell.width, shell.height].map(round),
    page: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
    corner: document.elementFromPoint(innerWidth - 2, innerHeight - 2)?.closest(".app-shell") ? "shell" : "page",
    outside,
    sidebar: round(box(document.querySelector(".sidebar")).width),
  };`;

/** The texts inside args[0] whose contrast with what is drawn behind them is below WCAG's
 * 4.5:1 (3:1 for large text: 24 px, or 18.66 px and bold). The colour behind a text is its
 * element's background, composed up the ancestors to the first opaque one; a field's text is its
 * value, or its placeholder when empty. Disabled controls are exempt, as WCAG has it. */
const lowContrast = `
  const channels = (value) => {
    const match = /^rgba?\\(([^)]*)\\)$/.exec(value) ?? /^color\\(srgb ([^)]*)\\)$/.exec(value);
    if (!match) return null;
    const parts = match[1].split(/[\\s,/]+/).filter(Boolean).map(Number);
    const unit = value.startsWith("color(") ? 255 : 1;
    return [parts[0] * unit, parts[1] * unit, parts[2] * unit, parts.length > 3 ? parts[3] : 1];
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const luminance = (colour) => {
    const [r, g, b] = colour.slice(0, 3).map((c) => (c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const css = (colour) => "rgb(" + colour.slice(0, 3).map(Math.round).join(" ") + ")";
  // The backgrounds from the element up to the first opaque one, and the opacity on the way.
  const behind = (element) => {
    const layers = [];
    let opacity = 1;
    for (let node = element; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.backgroundImage.includes("gradient(")) return null;
      const colour = channels(style.backgroundColor);
      if (colour && colour[3] > 0) layers.push(colour);
      if (colour && colour[3] >= 1) break;
      opacity *= Number(style.opacity);
    }
    return { colour: layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]), opacity };
  };
  // A colour as the element would resolve it (names, variables), read back from a probe.
  const resolve = (element, value) => {
    const probe = document.createElement("span");
    probe.style.color = value;
    element.parentElement.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  };
  const placeholderColour = (field) => {
    let colour = "darkgray";
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (!rule.selectorText?.includes("::placeholder") || !rule.style.color) continue;
        // ".frame ::placeholder" is the placeholder of any field inside the frame.
        const fields = rule.selectorText.split(",").filter((selector) => selector.includes("::placeholder")).map((selector) => selector.replace(/::placeholder/g, "").replace(/(^|[\\s>+~])\\s*$/, "$1*").trim());
        if (fields.some((selector) => field.matches(selector))) colour = rule.style.color;
      }
    }
    return resolve(field, colour);
  };
  const name = (element) => {
    const classes = (element.getAttribute("class") ?? "").trim().split(/\\s+/).filter(Boolean).slice(0, 2);
    return element.tagName.toLowerCase() + classes.map((c) => "." + c).join("");
  };
  const found = new Map();
  const examine = (element, text, colour) => {
    const style = getComputedStyle(element);
    const background = behind(element);
    if (!colour) return;
    const key = name(element) + " " + style.color;
    if (!background) {
      found.set(key, name(element) + " “" + text.slice(0, 32) + "” stands on a background image");
      return;
    }
    const alpha = colour[3] * background.opacity;
    if (alpha === 0) return;
    const shown = over([...colour.slice(0, 3), alpha], background.colour);
    const large = parseFloat(style.fontSize) >= 24 || (parseFloat(style.fontSize) >= 18.66 && Number(style.fontWeight) >= 700);
    const needed = large ? 3 : 4.5;
    const measured = ratio(shown, background.colour);
    if (measured < needed && !found.has(key)) found.set(key, name(element) + " “" + text.slice(0, 32) + "” " + measured.toFixed(2) + ":1, needs " + needed + ":1 (" + css(shown) + " on " + css(background.colour) + ")");
  };
  const exempt = (element) => element.closest(":disabled, [aria-disabled='true']") !== null || element.closest("label")?.control?.disabled === true;
  const shown = (element) => {
    const box = element.getBoundingClientRect();
    return box.width > 1 && box.height > 1 && getComputedStyle(element).visibility === "visible";
  };
  const root = document.querySelector(args[0]);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const element = node.parentElement;
    if (!text || !element || element.closest("select, textarea, style, script") || exempt(element) || !shown(element)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    if (![...range.getClientRects()].some((box) => box.width > 1 && box.height > 1)) continue;
    examine(element, text, channels(getComputedStyle(element).color));
  }
  for (const field of root.querySelectorAll("input, textarea, select")) {
    if (["checkbox", "radio", "range", "color", "file", "hidden"].includes(field.type) || exempt(field) || !shown(field)) continue;
    const value = field.tagName === "SELECT" ? field.selectedOptions[0]?.textContent ?? "" : field.value;
    if (value) examine(field, value, channels(getComputedStyle(field).color));
    else if (field.placeholder) examine(field, field.placeholder, channels(placeholderColour(field)));
  }
  return [...found.values()];`;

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

  if (runs("main")) await check("Project settings opens the settings window on the Projects pane", async () => {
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
    // The first page is in once its newest answer shows.
    await waitText(driver, ".thread-body", "Both files now build on their own.");
    const shown = await driver.run(`
      const { chatModels } = await import(args[0]);
      const task = chatModels().conversations.task(args[1]);
      return { messages: task?.messages.length ?? 0, newest: task?.messages.at(-1)?.id, hasMore: task?.history.hasMore };`, shared, THREAD_ID);
    expectEqual(shown.newest, "a-999", "newest message");
    expectTrue(shown.messages > 0 && shown.messages < 2000 && shown.hasMore, `first page only: ${JSON.stringify(shown)}`);
    expectEqual(await driver.run(`return document.querySelector(".thread-body").textContent.includes("Answer number 0");`), false, "oldest answer in the page");
    await screenshots(driver, "thread-with-markdown");
  });

  if (runs("main")) await check("the newest run folds into one pill whose activity dialog lists its steps", async () => {
    await waitText(driver, ".tl-pill", "Work completed");
    const pill = (await textOf(driver, ".tl-pill")).find((text) => text.includes("Work completed"));
    expectTrue(/10 commands · 2 file changes/.test(pill), `pill text: ${pill}`);
    await click(driver, ".tl-pill", "Work completed");
    await waitText(driver, "[role=dialog]", "npm run check --step 9");
    await screenshots(driver, "activity-dialog");
    await driver.run(`document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;`);
    await waitFor(async () => ((await driver.run(`return document.querySelector("[role=dialog]") === null;`)) ? true : undefined), 5000, "the dialog to close");
  });

  if (runs("main")) await check("files added through the picker show as chips in the composer", async () => {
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

  if (runs("main")) await check("choosing Max asks first", async () => {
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

  if (runs("main")) await check("scrolling back shows the earlier messages, then loads the older page", async () => {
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

  if (runs("main")) await check("search keeps the matching thread and says when nothing matches", async () => {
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

  if (runs("main")) await check("at every interface size the shell fills the window exactly, in the largest and the smallest window", async () => {
    const misfits = [];
    const sidebars = {};
    for (const [label, scale] of [...SCALES, ["Default", 100]]) {
      // As the user does it: Settings, Interface, the size, Save.
      await openSettingsPane(driver, "Interface");
      await clickDrawn(driver, ".settings-choice", `${label}${scale}%`);
      await clickDrawn(driver, ".settings-footer .settings-button", "Save settings");
      await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 5000, "the settings window to close");
      if (sidebars[scale] !== undefined) break;
      for (const [width, height] of SIZES) {
        await resize(driver, width, height);
        const fit = await driver.run(shellFit);
        const [left, top, shellWidth, shellHeight] = fit.shell;
        const exact = Math.abs(left) <= 0.5 && Math.abs(top) <= 0.5 && Math.abs(shellWidth - width) <= 1 && Math.abs(shellHeight - height) <= 1;
        if (!exact || fit.page[0] > width || fit.page[1] > height || fit.corner !== "shell" || fit.outside.length > 0) misfits.push(`${scale}% in ${width}x${height}: ${JSON.stringify(fit)}`);
        if (width === SIZES[0][0]) sidebars[scale] = fit.sidebar;
        writeFileSync(join(artifacts, `scale-${scale}-${width}x${height}.png`), await driver.screenshot());
      }
      await resize(driver, SIZES[0][0], SIZES[0][1]);
    }
    expectEqual(misfits, [], "the shell against the window");
    // The size does take effect: the sidebar is drawn larger or smaller in proportion.
    for (const [, scale] of SCALES) expectTrue(Math.abs(sidebars[scale] / sidebars[100] - scale / 100) < 0.02, `sidebar widths ${JSON.stringify(sidebars)}`);
  });

  if (runs("contrast")) await check("every text of the sidebar, thread, composer and settings window is legible in every theme", async () => {
    const offenders = [];
    for (const [id, description] of THEME_CARDS) {
      // The settings window previews the theme at once: its own panes are measured in it, then it is saved.
      await openSettingsPane(driver, "Interface");
      await clickDrawn(driver, ".theme-card", description);
      await waitFor(async () => ((await driver.run(`return document.querySelector(".app-shell").getAttribute("data-theme");`)) === id ? true : undefined), 5000, `the ${id} theme`);
      for (const pane of CONTRAST_PANES) {
        await clickDrawn(driver, ".settings-nav-item", pane);
        await waitText(driver, ".settings-pane-title", pane);
        await driver.run(`for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;`);
        for (const offender of await driver.run(lowContrast, ".settings-window")) if (!offenders.some((seen) => seen.startsWith(`${id}, settings`) && seen.endsWith(offender))) offenders.push(`${id}, settings ${pane}: ${offender}`);
        if (pane === "Interface") writeFileSync(join(artifacts, `contrast-settings-${id}.png`), await driver.screenshot());
      }
      await clickDrawn(driver, ".settings-footer .settings-button", "Save settings");
      await waitFor(async () => ((await driver.run(`return document.querySelector(".settings-window") === null;`)) ? true : undefined), 5000, "the settings window to close");
      await settle(driver);
      for (const offender of await driver.run(lowContrast, ".app-shell")) offenders.push(`${id}, shell: ${offender}`);
      writeFileSync(join(artifacts, `contrast-shell-${id}.png`), await driver.screenshot());
    }
    expectEqual(offenders, [], "texts below the contrast they need");
  });

  if (runs("main")) await check("export writes the whole conversation to the chosen file", async () => {
    appendFileSync(queue, JSON.stringify(exported) + "\n");
    await click(driver, ".thread-actions .toolbar-button", "Export");
    await waitText(driver, ".notice-text", "Transcript exported", 30000);
    const text = readFileSync(exported, "utf8");
    expectTrue(text.startsWith(`# ${TITLE}\n`), `document start: ${text.slice(0, 40)}`);
    expectTrue(text.includes("Question number 0") && text.includes("Both files now build on their own."), "oldest and newest messages exported");
    await click(driver, ".notice-bar .icon-button");
  });

  if (runs("main")) await check("a saved draft opens in the new-thread composer, and the draft it replaced is kept", async () => {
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

  if (runs("main")) await check("a draft typed just before closing is there after a restart, with the thread", async () => {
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

  if (runs("main")) await check("archive moves the thread to the archived section, restore brings it back", async () => {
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

  if (runs("main")) await check("delete forever asks, then removes the transcript", async () => {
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
if (runs("main") && !existsSync(join(artifacts, "welcome-tavrin-1380x900.png"))) console.log("no screenshots were saved");
finish();
