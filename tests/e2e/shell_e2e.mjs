// End-to-end tests of the desktop shell: the real application under WebKitWebDriver (run
// under Xvfb by scripts/test.sh).
// Usage: node shell_e2e.mjs <application> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, sharedModule, removeHome, waitFor } from "./harness.mjs";
import { Driver } from "./webdriver.mjs";
import { skipTour } from "./window.mjs";

const [app, artifacts, interfaceBuild] = process.argv.slice(2);
if (!app || !artifacts || !interfaceBuild) {
  console.error("usage: shell_e2e.mjs <application> <artifact folder> <interface build folder>");
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-"));
const dataHome = join(home, "data");
const appData = join(dataHome, "dev.tavrin.zedi");
const images = join(appData, "message-images");
mkdirSync(images, { recursive: true });
mkdirSync(join(home, "outside"), { recursive: true });
// One pixel PNG.
const png = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cf0000000301010018dd8db00000000049454e44ae426082",
  "hex",
);
writeFileSync(join(images, "inside.png"), png);
writeFileSync(join(home, "outside", "secret.png"), png);
symlinkSync(join(home, "outside", "secret.png"), join(images, "link-out.png"));
// A link planted at the scope folder nothing writes, and a picture folder on "another disk".
symlinkSync(join(home, "outside"), join(appData, "pasted-images"));
mkdirSync(join(home, "disk", "Pictures"), { recursive: true });
writeFileSync(join(home, "disk", "Pictures", "holiday.png"), png);
symlinkSync(join(home, "disk", "Pictures"), join(home, "Pictures"));

const environment = appEnvironment(home, { TAVRIN_TEST_AUTOMATION: "1" });

/** The pixels of an 8-bit RGB or RGBA PNG without interlacing (what WebDriver answers). */
function decodePng(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = png[25] === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        predicted = a <= b && a <= c ? left : b <= c ? up : corner;
      }
      pixels[y * stride + x] = (raw[y * (stride + 1) + 1 + x] + predicted) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

/** How many clearly red pixels (the engine's spelling marker) lie inside a rectangle. */
function redPixelsIn(image, { x, y, width, height }) {
  let count = 0;
  for (let row = Math.max(0, y); row < Math.min(image.height, y + height); row++) {
    for (let column = Math.max(0, x); column < Math.min(image.width, x + width); column++) {
      const at = (row * image.width + column) * image.channels;
      if (image.pixels[at] > 160 && image.pixels[at + 1] < 110 && image.pixels[at + 2] < 110) count++;
    }
  }
  return count;
}

let driver;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);

  await check("the page loads from the embedded table and reports ready", async () => {
    const ready = await driver.run(`
      for (let i = 0; i < 200; i++) {
        if (document.documentElement.classList.contains("startup-ready")) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return document.documentElement.className;`);
    expectEqual(ready, true, "start-up state");
    expectEqual(await driver.run(skipTour), true, "first-run tour skipped");
    expectEqual(await driver.title(), "Tavrin Zedi", "title");
    expectTrue((await driver.url()).startsWith("tavrin://localhost/"), "page origin");
    const shown = await driver.run(`return document.querySelector(".app-main h1")?.textContent ?? null;`);
    expectEqual(shown, "Tavrin Zedi", "mounted application");
  });

  await check("the window opens at 1380 x 900", async () => {
    const size = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("plugin:window|inner_size", {});`);
    expectEqual(size, { width: 1380, height: 900 }, "inner size");
  });

  await check("unknown paths fall back to index.html", async () => {
    // The policy allows the page no fetch of its own files, so the fallback is seen by
    // navigating to a path that matches no file.
    await driver.request("POST", driver.sessionPath("/url"), { url: "tavrin://localhost/settings/deep" });
    const ready = await driver.run(`
      for (let i = 0; i < 200; i++) {
        if (document.documentElement.classList.contains("startup-ready")) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;`);
    expectEqual(ready, true, "start document started");
    expectEqual(await driver.url(), "tavrin://localhost/settings/deep", "address");
    expectEqual(await driver.title(), "Tavrin Zedi", "title");
  });

  await check("the page's own fetches are limited to the command channel and the price lists", async () => {
    const outcome = await driver.run(`
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      let failed = false;
      try { await fetch("/index.html"); } catch { failed = true; }
      // The report is an event of its own, queued after the refusal.
      for (const deadline = Date.now() + 20000; violations.length === 0 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      return { failed, violations };`);
    expectEqual(outcome.failed, true, "fetch failed");
    expectTrue(outcome.violations.some((d) => d.startsWith("connect-src")), `violations: ${outcome.violations}`);
  });

  await check("an inline script is blocked by the policy", async () => {
    const outcome = await driver.run(`
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.body.appendChild(script);
      for (const deadline = Date.now() + 20000; violations.length === 0 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      return { ran: window.__inlineRan === true, violations };`);
    expectEqual(outcome.ran, false, "inline script ran");
    expectTrue(outcome.violations.some((d) => d.startsWith("script-src")), `violations: ${outcome.violations}`);
  });

  await check("a fetch to a foreign origin is blocked by the policy", async () => {
    const outcome = await driver.run(`
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      let failed = false;
      try { await fetch("https://example.invalid/steal"); } catch { failed = true; }
      for (const deadline = Date.now() + 20000; violations.length === 0 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      return { failed, violations };`);
    expectEqual(outcome.failed, true, "fetch failed");
    expectTrue(outcome.violations.some((d) => d.startsWith("connect-src")), `violations: ${outcome.violations}`);
  });

  await check("invoke round trips: JSON, raw body with headers, raw bytes, errors", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const version = await shell.invoke("plugin:app|version", {});
      const joined = await shell.invoke("plugin:path|join", { paths: ["/a", "b c", "d.txt"] });
      const body = new Uint8Array([1, 2, 3, 250]);
      const raw = await shell.invoke("__automation_echo_raw", body, { headers: {
        "tavrin-transcription-id": "req-1", "TAVRIN-AUDIO-SEQUENCE": "7", "Tavrin-Audio-Commit": "1" } });
      const bytes = new Uint8Array(await shell.invoke("__automation_bytes", { length: 300 }));
      let error = null;
      try { await shell.invoke("__automation_error", { message: "Could not do it. Try again." }); } catch (e) { error = e; }
      let missing = null;
      try { await shell.invoke("state_reed", {}); } catch (e) { missing = e; }
      let badArgs = null;
      try { await shell.invoke("plugin:app|version", "not an object"); } catch (e) { badArgs = e; }
      return { version, joined, raw, bytesLength: bytes.length, byte299: bytes[299], error, missing };`);
    expectEqual(outcome.version, "1.31.5", "version");
    expectEqual(outcome.joined, "/a/b c/d.txt", "join");
    expectEqual(outcome.raw, { headers: { "Tavrin-Audio-Commit": "1", "Tavrin-Audio-Sequence": "7", "Tavrin-Transcription-Id": "req-1" }, length: 4, sum: 256 }, "raw body");
    expectEqual([outcome.bytesLength, outcome.byte299], [300, 299 % 251], "raw bytes");
    expectEqual(outcome.error, "Could not do it. Try again.", "error sentence");
    expectEqual(outcome.missing, "Command state_reed not found", "unknown command");
  });

  await check("shell operations answer arguments of the wrong shape and the application keeps answering", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const answers = [];
      for (const [operation, args] of [
        ["plugin:resources|close", [1]],
        ["plugin:resources|close", "7"],
        ["plugin:resources|close", { rid: "7" }],
        ["plugin:dialog|open", { options: { multiple: "yes" } }],
        ["plugin:dialog|save", [1]],
        ["plugin:event|listen", { event: 5, handler: "x" }],
        ["plugin:path|join", { paths: [1, null] }],
      ]) {
        try { answers.push({ answered: await shell.invoke(operation, args) }); } catch (e) { answers.push({ error: e }); }
      }
      const version = await shell.invoke("plugin:app|version", {});
      return { answers, version };`);
    for (const answer of outcome.answers)
      expectTrue(typeof answer.error === "string" && answer.error.length > 0, `refused with a sentence: ${JSON.stringify(answer)}`);
    expectEqual(outcome.version, "1.31.5", "still answering");
  });

  await check("shell operations are checked against the window's grants", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const attempt = async (cmd, args) => { try { return { ok: await shell.invoke(cmd, args) }; } catch (e) { return { error: e }; } };
      return {
        resize: await attempt("plugin:window|set_size", { size: { width: 10, height: 10 } }),
        file: await attempt("plugin:opener|open_url", { url: "file:///etc/passwd" }),
        focused: await attempt("plugin:window|is_focused", {}),
        windows: await attempt("plugin:window|get_all_windows", {}),
      };`);
    expectEqual(outcome.resize, { error: "Command plugin:window|set_size not allowed by ACL" }, "resize refused");
    expectEqual(outcome.file, { error: "Not allowed to open url file:///etc/passwd" }, "file URL refused");
    expectTrue(typeof outcome.focused.ok === "boolean", "focus query allowed");
    expectEqual(outcome.windows, { ok: ["main"] }, "windows");
  });

  await check("events arrive in emit order, from the page and from other threads", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      const seen = [];
      const until = async (done) => {
        for (const deadline = Date.now() + 30000; !done() && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      };
      const handler = shell.transformCallback((e) => seen.push(e.payload.index));
      const eventId = await shell.invoke("plugin:event|listen", { event: "e2e-order", target: { kind: "Any" }, handler });
      // All five are sent before the first is answered.
      const emitted = [];
      for (let i = 0; i < 5; i++) emitted.push(shell.invoke("plugin:event|emit", { event: "e2e-order", payload: { index: i } }));
      await Promise.all(emitted);
      await until(() => seen.length >= 5);
      const fromPage = seen.splice(0);
      await shell.invoke("__automation_emit", { event: "e2e-order", count: 2000, size: 16 });
      await until(() => seen.length >= 2000);
      await shell.invoke("plugin:event|unlisten", { event: "e2e-order", eventId });
      // Emissions of one thread keep their order: once a later one of another event arrived,
      // the three after the unlisten would have arrived before it.
      let marked = false;
      const marker = shell.transformCallback(() => (marked = true));
      const markerId = await shell.invoke("plugin:event|listen", { event: "e2e-order-marker", target: { kind: "Any" }, handler: marker });
      await shell.invoke("__automation_emit", { event: "e2e-order", count: 3, size: 0 });
      await shell.invoke("__automation_emit", { event: "e2e-order-marker", count: 1, size: 0 });
      await until(() => marked);
      await shell.invoke("plugin:event|unlisten", { event: "e2e-order-marker", eventId: markerId });
      return { fromPage, marked, count: seen.length, ordered: seen.every((v, i) => v === i) };`);
    expectEqual(outcome.fromPage, [0, 1, 2, 3, 4], "page emissions");
    expectTrue(outcome.marked, "the event emitted after the unlisten arrived");
    expectEqual(outcome.count, 2000, "events after unlisten");
    expectTrue(outcome.ordered, "off-thread emissions in order");
  });

  await check("events reach the page one batch a frame, not one call per emission", async () => {
    const outcome = await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      let seen = 0;
      let batches = 0;
      let inBatch = false;
      // Events of one batch are handed over in one task: a microtask runs only after its last.
      const handler = shell.transformCallback(() => {
        seen += 1;
        if (inBatch) return;
        inBatch = true;
        batches += 1;
        queueMicrotask(() => (inBatch = false));
      });
      const eventId = await shell.invoke("plugin:event|listen", { event: "e2e-batches", target: { kind: "Any" }, handler });
      let frames = 0;
      let counting = true;
      const count = () => { frames += 1; if (counting) requestAnimationFrame(count); };
      requestAnimationFrame(count);
      await shell.invoke("__automation_emit", { event: "e2e-batches", count: 5000, size: 200 });
      for (const deadline = Date.now() + 30000; seen < 5000 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 25));
      counting = false;
      await shell.invoke("plugin:event|unlisten", { event: "e2e-batches", eventId });
      return { seen, batches, frames };`);
    expectEqual(outcome.seen, 5000, "events seen");
    // One call at a time, each answered once the page drew: at most one batch a frame.
    expectTrue(outcome.batches <= outcome.frames + 1, `${outcome.batches} batches in ${outcome.frames} frames`);
  });

  await check("channel messages sent 1, 0, 2 arrive as 0, 1, 2", async () => {
    const outcome = await driver.run(`
      // The bridge module, found among the scripts the page loaded.
      const module = await import(args[0]);
      const Channel = module.Channel;
      const received = [];
      const channel = new Channel((message) => received.push(message));
      await window.__TAVRIN_INTERNALS__.invoke("__automation_channel", { channel, order: [1, 0, 2] });
      for (const deadline = Date.now() + 20000; received.length < 3 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      return received;`, sharedModule(interfaceBuild));
    expectEqual(outcome, [0, 1, 2], "channel order");
  });

  await check("the asset scheme serves the scope and refuses the rest", async () => {
    const outcome = await driver.run(`
      const [images, outside, pastedImages] = args;
      const convert = (p) => window.__TAVRIN_INTERNALS__.convertFileSrc(p);
      const load = (src) => new Promise((resolve) => { const img = new Image(); img.onload = () => resolve("loaded"); img.onerror = () => resolve("refused"); img.src = src; });
      return {
        inside: await load(convert(images + "/inside.png")),
        outside: await load(convert(outside + "/secret.png")),
        link: await load(convert(images + "/link-out.png")),
        dotdot: await load(convert(images + "/../../../outside/secret.png")),
        missing: await load(convert(images + "/missing.png")),
        badEncoding: await load("asset://localhost/%2Fx%zz"),
        planted: await load(convert(pastedImages + "/secret.png")),
      };`, images, join(home, "outside"), join(appData, "pasted-images"));
    expectEqual(outcome.inside, "loaded", "image inside the scope");
    expectEqual(outcome.outside, "refused", "image outside the scope");
    expectEqual(outcome.link, "refused", "link leading out of the scope");
    expectEqual(outcome.dotdot, "refused", "dot-dot path");
    expectEqual(outcome.missing, "refused", "missing file");
    expectEqual(outcome.badEncoding, "refused", "bad encoding");
    expectEqual(outcome.planted, "refused", "link planted at a scope folder");
  });

  await check("an image granted in a linked folder loads by the path the page granted", async () => {
    const outcome = await driver.run(`
      const [path] = args;
      const shell = window.__TAVRIN_INTERNALS__;
      const load = (src) => new Promise((resolve) => { const img = new Image(); img.onload = () => resolve("loaded"); img.onerror = () => resolve("refused"); img.src = src; });
      const before = await load(shell.convertFileSrc(path) + "?before");
      await shell.invoke("prepare_image_preview", { path });
      return { before, after: await load(shell.convertFileSrc(path)) };`, join(home, "Pictures", "holiday.png"));
    expectEqual(outcome.before, "refused", "before the grant");
    expectEqual(outcome.after, "loaded", "after the grant");
  });

  await check("a call from a foreign frame is refused before dispatch", async () => {
    await driver.run(`
      const shell = window.__TAVRIN_INTERNALS__;
      window.__foreignSeen = [];
      const handler = shell.transformCallback((e) => window.__foreignSeen.push(e.payload));
      await shell.invoke("plugin:event|listen", { event: "e2e-foreign", target: { kind: "Any" }, handler });
      const frame = document.createElement("iframe");
      frame.id = "foreign";
      frame.setAttribute("sandbox", "allow-scripts");
      frame.srcdoc = "<p>foreign</p>";
      document.body.appendChild(frame);
      await new Promise((r) => frame.onload = r);
      return true;`);
    const frame = await driver.findElement("#foreign");
    await driver.switchToFrame(frame);
    const attempt = await driver.run(`
      try {
        const response = await fetch("ipc://localhost/" + encodeURIComponent("plugin:event|emit"), { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ event: "e2e-foreign", payload: "from the frame" }) });
        return "status " + response.status;
      } catch (e) { return "failed"; }`);
    await driver.switchToFrame(null);
    // The page's own emission after the attempt arrives after anything the attempt emitted.
    const seen = await driver.run(`
      await window.__TAVRIN_INTERNALS__.invoke("plugin:event|emit", { event: "e2e-foreign", payload: "from the page" });
      for (const deadline = Date.now() + 20000; !window.__foreignSeen.includes("from the page") && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      return window.__foreignSeen;`);
    expectTrue(attempt !== "status 200", `foreign call answered: ${attempt}`);
    expectEqual(seen, ["from the page"], "foreign emission delivered");
  });

  await check("the page cannot navigate away from its origin", async () => {
    // The navigation starts in a task queued before the next timer's, and asks the window before
    // it loads; a call to the core sent after it travels behind that question, so its answer
    // comes once the window decided.
    await driver.run(`
      location.href = "https://example.invalid/";
      await new Promise((r) => setTimeout(r, 0));
      await window.__TAVRIN_INTERNALS__.invoke("plugin:app|version", {});
      return true;`);
    expectTrue((await driver.url()).startsWith("tavrin://localhost/"), "still on the page origin");
  });

  await check("editors mark a misspelt word as the user types, with the installed dictionary", async () => {
    // The same misspelt words typed into two text areas: the engine underlines them in red
    // in the one that is checked, and not in the one that opts out.
    const areas = await driver.run(`
      const rects = {};
      for (const [id, checked] of [["spelled", "true"], ["unchecked", "false"]]) {
        const area = document.createElement("textarea");
        area.id = id;
        area.setAttribute("spellcheck", checked);
        area.style.cssText = "position:fixed;left:10px;top:" + (id === "spelled" ? 10 : 80) + "px;width:300px;height:50px;" +
          "z-index:2147483647;font:20px sans-serif;color:#000;background:#fff;border:0;outline:0";
        document.body.append(area);
        const r = area.getBoundingClientRect();
        const scale = window.devicePixelRatio;
        rects[id] = { x: Math.round(r.x * scale), y: Math.round(r.y * scale), width: Math.round(r.width * scale), height: Math.round(r.height * scale) };
      }
      return rects;`);
    // The first keys pressed in the window come from the display, as a person's do (the
    // driver's keys reach the page without passing the window): the dictionaries are loaded
    // at that first key, and the words typed with it are checked.
    const before = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("__automation_spell_checking", {});`);
    expectEqual(before.enabled, false, "spell checking before the first key");
    await driver.run(`document.getElementById("spelled").focus(); return true;`);
    const [windowId] = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(driver.appPid), "--name", "."], { env: environment })
      .toString().split("\n").filter(Boolean);
    execFileSync("xdotool", ["mousemove", "--window", windowId, "200", "200"], { env: environment });
    execFileSync("xdotool", ["type", "--delay", "20", "Thsi wrnog speling "], { env: environment });
    let typed = null;
    await waitFor(async () => ((typed = await driver.run(`return document.getElementById("spelled").value;`)) === "Thsi wrnog speling " ? true : undefined), 20000,
      () => `the typed text (it read ${JSON.stringify(typed)})`);
    const element = Object.values(await driver.findElement("#unchecked"))[0];
    await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "Thsi wrnog speling " });
    // The checker marks the words once the engine checked them: until the checked area shows red.
    let red = {};
    await waitFor(async () => {
      const image = decodePng(await driver.screenshot());
      red = { spelled: redPixelsIn(image, areas.spelled), unchecked: redPixelsIn(image, areas.unchecked) };
      return red.spelled > 0 ? true : undefined;
    }, 20000, () => `red marker pixels in the checked area (${JSON.stringify(red)})`).catch(() => undefined);
    expectTrue(red.spelled > 0 && red.unchecked === 0, `red marker pixels: ${JSON.stringify(red)}`);
    const state = await driver.run(`return await window.__TAVRIN_INTERNALS__.invoke("__automation_spell_checking", {});`);
    expectEqual(state.enabled, true, "spell checking of the window's web context");
    expectEqual(state.languages.length, 1, `dictionaries: ${state.languages}`);
    await driver.run(`document.getElementById("spelled").remove(); document.getElementById("unchecked").remove(); return true;`);
  });

  await check("a screenshot of the window is saved", async () => {
    const image = await driver.screenshot();
    expectTrue(image.subarray(1, 4).toString() === "PNG", "PNG data");
    writeFileSync(join(artifacts, "main-window.png"), image);
  });

  await check("a close request reaches a listening page, which then closes the window", async () => {
    // The page's own close handling would finish the request and let the core close the
    // window; a save held open here keeps that out of the way of the shell's destroy call.
    const outcome = await driver.run(`
      const shared = await import(args[0]);
      shared.registerPendingSave(() => new Promise(() => undefined));
      const shell = window.__TAVRIN_INTERNALS__;
      const requests = [];
      const handler = shell.transformCallback((e) => requests.push(e.event));
      await shell.invoke("plugin:event|listen", { event: "tavrin://close-requested", target: { kind: "Window", label: "main" }, handler });
      await shell.invoke("__automation_close_request", {});
      for (const deadline = Date.now() + 20000; requests.length === 0 && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 20));
      const windows = await shell.invoke("plugin:window|get_all_windows", {});
      return { requests, windows };`, sharedModule(interfaceBuild));
    expectEqual(outcome.requests, ["tavrin://close-requested"], "close request delivered");
    expectEqual(outcome.windows, ["main"], "window kept open");
    // The page closes the window itself; the last window closing ends the application.
    await driver.run(`window.__TAVRIN_INTERNALS__.invoke("plugin:window|destroy", {}); return true;`).catch(() => undefined);
    const deadline = Date.now() + 30000;
    let gone = false;
    while (!gone && Date.now() < deadline) {
      try {
        await driver.title();
        await new Promise((r) => setTimeout(r, 100));
      } catch {
        gone = true;
      }
    }
    expectTrue(gone, "the window was destroyed");
  });
} catch (error) {
  fail("session", error);
} finally {
  if (driver) await driver.close();
  await removeHome(home);
}

finish();
