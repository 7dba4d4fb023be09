// End-to-end test of release-QA mode: the real application in a fresh sealed profile,
// driven only as a test driver would drive it, through "request.json", and watched
// through "events.jsonl". Runs under Xvfb (scripts/test.sh); the native close prompt is
// answered with xdotool.
// Usage: node release_qa_e2e.mjs <application>
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, renameSync,
  statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, canonical, check, expectEqual, expectTrue, fail, finish, waitFor, removeHome } from "./harness.mjs";

const [app] = process.argv.slice(2);
if (!app) {
  console.error("usage: release_qa_e2e.mjs <application>");
  process.exit(2);
}

const base = mkdtempSync(join(tmpdir(), "tavrin-e2e-qa-"));
/** A fresh private profile folder with its marker. */
function makeProfile(name, id) {
  const root = join(base, name);
  mkdirSync(root, { mode: 0o700 });
  chmodSync(root, 0o700);
  writeFileSync(join(root, ".tavrin-release-qa.json"),
    JSON.stringify({ schemaVersion: 1, purpose: "tavrin-release-qa", profileId: id }), { mode: 0o600 });
  return root;
}
const profileId = randomUUID();
const profile = makeProfile("profile", profileId);
const eventLog = join(profile, "events.jsonl");
const title = `Tavrin Zedi \u2014 Release QA ${profileId}`;

const environment = appEnvironment(join(base, "home"), { TAVRIN_RELEASE_QA_ROOT: profile });
// The exit status is part of what this test checks; under the sanitizer build the leak
// report at exit (WebKit, GLib and fontconfig keep their caches until the end) would
// replace it. Memory errors and undefined behaviour still end the process.
environment.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":");

// Every process this test starts leads its own group and is killed by its id at the end.
const started = [];
function startApp(args = [], env = environment) {
  const child = spawn(app, args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  started.push(child.pid);
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.stdout.on("data", () => undefined);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { pid: child.pid, exited, stderr: () => stderr };
}
async function exitOf(run, ms, what) {
  let outcome;
  void run.exited.then((value) => (outcome = value));
  await waitFor(() => outcome, ms, what).catch(() => {
    throw new Error(`${what} did not exit within ${ms} ms; stderr: ${run.stderr()}`);
  });
  return outcome;
}

const lines = (log = eventLog) => (existsSync(log) ? readFileSync(log, "utf8") : "");
const records = (log = eventLog) => lines(log).split("\n").filter(Boolean).map((line) => JSON.parse(line));
/** The first record of `kind` at or after index `from`, waited for. */
async function record(kind, from, ms = 30000, log = eventLog) {
  return await waitFor(() => {
    const all = records(log);
    const index = all.findIndex((r, i) => i >= from && r.kind === kind);
    return index < 0 ? undefined : { ...all[index], index };
  }, ms, () => `the record "${kind}"; the log has ${records(log).map((r) => r.kind).join(", ")}`);
}

function writeRequest(action, nonce, extra = {}) {
  const temporary = join(profile, ".request.json.tmp");
  writeFileSync(temporary, JSON.stringify({ schemaVersion: 1, action, profileId, nonce, ...extra }), { mode: 0o600 });
  renameSync(temporary, join(profile, "request.json"));
}

/**
 * Writes the request and waits until the application has read it and is done with that read:
 * it polls the file, one read at a time, and a file's first read after it was written moves its
 * access time past its change time; once a copy written after that read was read too, the first
 * read's handling is over.
 */
async function writeRequestRead(action, nonce) {
  for (let copy = 0; copy < 2; copy++) {
    writeRequest(action, nonce);
    const path = join(profile, "request.json");
    await waitFor(() => {
      const status = statSync(path);
      return status.atimeMs > status.ctimeMs ? true : undefined;
    }, 30000, "the application to read its request file");
  }
}

function xdotool(args) {
  return execFileSync("xdotool", args, { env: environment, stdio: ["ignore", "pipe", "ignore"] }).toString().trim();
}
/** Chooses "Close without saving" (the second button) in the native close prompt. */
async function closeWithoutSaving() {
  const window = await waitFor(() => {
    try {
      return xdotool(["search", "--name", "Close Tavrin Zedi"]).split("\n")[0] || undefined;
    } catch {
      return undefined;
    }
  }, 15000, "the close prompt");
  xdotool(["windowfocus", "--sync", window]);
  await waitFor(() => (xdotool(["getwindowfocus"]) === window ? true : undefined), 15000, "the close prompt focused");
  xdotool(["key", "--clearmodifiers", "Tab", "Return"]);
}

// The id of a profile's web-view store, made as the application makes it.
function storeIdOf(root, id) {
  const digest = createHash("sha256")
    .update(Buffer.concat([Buffer.from("tavrin-release-qa-webview-v1\0"), Buffer.from(realpathSync(root)), Buffer.from([0]),
      Buffer.from(id.replaceAll("-", ""), "hex")]))
    .digest();
  const bytes = digest.subarray(0, 16);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = bytes.toString("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
function makePrivate(path) {
  const directory = statSync(path).isDirectory();
  chmodSync(path, directory ? 0o700 : 0o600);
  if (directory) for (const name of readdirSync(path)) makePrivate(join(path, name));
}

const storeFolders = () => {
  const folder = join(profile, "webview");
  return existsSync(folder) ? readdirSync(folder).filter((name) => /^[0-9a-f]{8}-[0-9a-f]{4}-/.test(name)) : [];
};

try {
  let storeId;
  let firstRunId;
  // A request written before the start must never be performed.
  writeRequest("close", randomUUID());
  const first = startApp();

  await check("the first start opens the profile, the window and the channel", async () => {
    const ready = await record("control-ready", 0);
    const storage = await record("renderer-storage", 0);
    const all = records();
    const open = all[0];
    expectEqual(open.kind, "profile-open", "first record");
    storeId = open.details.webviewStoreId;
    firstRunId = open.runId;
    expectEqual(open, {
      details: { closeFailureVersion: 1, contractVersion: 1, persistentWebview: true, providers: "blocked", webviewStoreId: storeId },
      kind: "profile-open", pid: first.pid, profileId, runId: firstRunId, schemaVersion: 1,
    }, "profile-open");
    expectEqual(all[1].kind, "window-constructed", "second record");
    expectEqual(all[1].details, { label: "main" }, "window-constructed");
    expectTrue(ready.index > 1, "control-ready follows the window");
    expectEqual(ready.details, {}, "control-ready");
    expectEqual(storage.details, { current: profileId, previous: null }, "a fresh store has no previous profile");
    const rendered = await record("render-ready", 0);
    expectEqual(rendered.details.label, "main", "render-ready");
    expectTrue(Number.isInteger(rendered.details.elapsedMs), "render-ready carries its elapsed time");
    // Every line is compact JSON with its keys in byte order, ended by a line break.
    for (const line of lines().split("\n").filter(Boolean)) expectEqual(line, canonical(JSON.parse(line)), "record bytes");
    expectTrue(lines().endsWith("\n"), "the last record ends its line");
  });

  await check("a second process on the same profile is refused with status 78", async () => {
    const second = startApp();
    const outcome = await exitOf(second, 30000, "the second process");
    expectEqual(outcome.code, 78, "exit status");
    expectEqual(second.stderr(), "tavrin.release-qa rejected: QA profile is already in use\n", "standard error");
    expectTrue(records().every((r) => r.runId === firstRunId), "the refused process wrote nothing");
  });

  await check("focus: the window is checked, shown and focused, once per nonce", async () => {
    const nonce = randomUUID();
    const from = records().length;
    writeRequest("focus", nonce);
    const focused = await record("window-focused", from);
    expectEqual(focused.details, { label: "main", title }, "window-focused");
    await writeRequestRead("focus", nonce);   // the same request again
    const kinds = records().slice(from).map((r) => r.kind);
    expectEqual(kinds, ["focus-request", "window-focused"], "records of one focus request");
    expectEqual(records()[from].details, { nonce }, "focus-request");
    expectTrue(!records().some((r) => r.kind === "close-request"), "the request from before the start was not performed");
  });

  await check("close with a save failure once: the prompt is answered and the window closes", async () => {
    const nonce = randomUUID();
    const from = records().length;
    writeRequest("close-save-failure-once", nonce);
    const prompt = await record("close-prompt", from);
    await closeWithoutSaving();
    await record("exit", from);
    const outcome = await exitOf(first, 30000, "the application");
    expectEqual(outcome.code, 0, "exit status");
    const all = records().slice(from);
    expectEqual(all.map((r) => r.kind), ["close-request", "qa-close-fault-armed", "qa-close-fault-applied", "close-finish",
      "close-prompt", "close-prompt-answer", "exit"], "records of the close");
    const [request, armed, applied, finished, , answer] = all;
    expectEqual(request.details, { nonce }, "close-request");
    const faultNonce = armed.details.nonce;
    expectTrue(faultNonce !== nonce && /^[0-9a-f-]{36}$/.test(faultNonce), "a fresh fault nonce");
    expectEqual(applied.details.originalResult, "saved", "the page saved");
    expectEqual(applied.details.result, "failed", "the fault turned it into a failure");
    expectEqual(finished.details.faultNonce, faultNonce, "close-finish names the fault");
    expectEqual(prompt.details.reason, "SaveFailed", "prompt reason");
    expectEqual(answer.details, { accepted: true, choice: "other", confirmed: true, label: "main", requestId: prompt.details.requestId },
      "close-prompt-answer");
  });

  const second = startApp();
  await check("a restart on the same root finds the previous profile in its store", async () => {
    const from = records().findIndex((r) => r.kind === "profile-open" && r.runId !== firstRunId);
    const open = await record("profile-open", Math.max(from, 1));
    expectTrue(open.runId !== firstRunId, "a new run id");
    expectEqual(open.details.webviewStoreId, storeId, "the same store id");
    const storage = await record("renderer-storage", open.index);
    expectEqual(storage.details, { current: profileId, previous: profileId }, "renderer-storage");
    await record("control-ready", open.index);
    // The window has drawn before the next step asks it to close (its record would come between).
    await record("render-ready", open.index);
    expectEqual(storeFolders(), [storeId], "the profile's store is on disk");
  });

  await check("a store that holds another profile ends the run with status 78", async () => {
    const otherId = randomUUID();
    const other = makeProfile("other", otherId);
    expectEqual(storeIdOf(profile, profileId), storeId, "the store id derivation");
    // The other profile's store starts as a copy of this profile's store.
    const otherStore = join(other, "webview", storeIdOf(other, otherId));
    cpSync(join(profile, "webview", storeId), otherStore, { recursive: true });
    makePrivate(join(other, "webview"));
    const run = startApp([], { ...environment, TAVRIN_RELEASE_QA_ROOT: other });
    const outcome = await exitOf(run, 30000, "the application on the other profile");
    expectEqual(outcome.code, 78, "exit status");
    const failed = await record("renderer-storage-failed", 0, 1000, join(other, "events.jsonl"));
    expectEqual(failed.details, { error: null, foreignIdentity: true }, "renderer-storage-failed");
  });

  await check("close-and-dispose closes and defers the disposal", async () => {
    const from = records().length;
    writeRequest("close-and-dispose", randomUUID());
    await record("exit", from);
    const outcome = await exitOf(second, 30000, "the application");
    expectEqual(outcome.code, 0, "exit status");
    const all = records().slice(from);
    expectEqual(all.map((r) => r.kind), ["close-request", "close-finish", "webview-dispose-deferred", "exit"], "records");
    expectEqual(all[1].details.accepted, true, "the page's save was accepted");
    expectEqual(all[2].details, { maintenancePassRequired: true, rootRemovalRequired: true, webviewStoreId: storeId },
      "webview-dispose-deferred");
  });

  await check("the disposal start removes the store and verifies it is gone", async () => {
    const from = records().length;
    const dispose = startApp(["--release-qa-dispose-store"]);
    const outcome = await exitOf(dispose, 30000, "the disposal");
    expectEqual(outcome.code, 0, `exit status (stderr: ${dispose.stderr()})`);
    const all = records().slice(from);
    expectEqual(all.map((r) => r.kind), ["profile-open", "webview-dispose-started", "webview-maintenance-initialized",
      "webview-dispose-complete", "exit"], "records");
    expectEqual(all[1].details, { headless: true, webviewStoreId: storeId }, "webview-dispose-started");
    expectEqual(all[2].details, { mainThread: true, persistent: false, url: "about:blank" }, "maintenance window");
    expectEqual(all[3].details, { message: "", stage: "complete", verifiedAbsent: true, webviewStoreId: storeId },
      "webview-dispose-complete");
    expectEqual(storeFolders(), [], "no store folder is left");
  });
} catch (error) {
  fail("session", error);
} finally {
  for (const pid of started) {
    try {
      process.kill(-pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  await removeHome(base);
}
finish();
