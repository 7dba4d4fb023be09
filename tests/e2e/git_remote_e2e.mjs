// End-to-end journey of the Git tab's remote side in the real window, with the real core and
// Git, and a GitHub origin on disk reached through the fake ssh under its real GitHub address,
// as a new user takes it: after another writer pushed, Fetch shows the branch behind and Pull
// fast-forwards it; a commit is pushed; "Commit and push" on a new branch writes its upstream;
// offline, Push shows the network sentence; a project without origin asks to connect one.
// Then automatic publishing: switched on it publishes main, a new commit within a tick, pauses
// when the other writer force-pushed, waits with the retry text while offline, and publishes
// at the next retry once the network is back. Last, the origin becomes an HTTPS address that
// wants a sign-in (a loopback proxy whose tunnel shows a "github.com" certificate of a test
// authority and answers 401): Push fails at once without running the user's askpass program,
// and publishing, which lets that program answer, waits to retry and shows no secret.
// Usage: node git_remote_e2e.mjs <application> <fake ssh> <artifact folder> <interface build folder>
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { appEnvironment, check, expectEqual, expectTrue, fail, finish, removeHome, sharedModule, waitFor } from "./harness.mjs";
import { click, find, textOf, waitReady, waitText } from "./window.mjs";
import { Driver } from "./webdriver.mjs";

const [app, fakeSsh, artifactRoot, interfaceBuild] = process.argv.slice(2);
if (!app || !fakeSsh || !artifactRoot || !interfaceBuild) {
  console.error("usage: git_remote_e2e.mjs <application> <fake ssh> <artifact folder> <interface build folder>");
  process.exit(2);
}
const artifacts = join(artifactRoot, "git-remote");
mkdirSync(artifacts, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "tavrin-e2e-git-remote-"));
const remoteRoot = join(home, "github");
const origin = join(remoteRoot, "acme", "widget.git");
const repo = join(home, "projects", "widget");
const plain = join(home, "projects", "plain");
const other = join(home, "other");
mkdirSync(repo, { recursive: true });
mkdirSync(plain, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");
const shared = sharedModule(interfaceBuild);

const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete gitEnvironment[name];
const gitIn = (cwd, ...args) => execFileSync("git", args, { cwd, env: gitEnvironment, encoding: "utf8" }).trim();
const identity = ["-c", "user.name=Setup", "-c", "user.email=setup@example.invalid"];
const git = (...args) => gitIn(repo, ...args);
const otherGit = (...args) => gitIn(other, ...identity, ...args);
const originHead = (branch = "main") => gitIn(origin, "rev-parse", `refs/heads/${branch}`);
const offline = (on) => (on ? writeFileSync(join(remoteRoot, "OFFLINE"), "") : rmSync(join(remoteRoot, "OFFLINE"), { force: true }));

mkdirSync(origin, { recursive: true });
gitIn(origin, "init", "-q", "--bare", "-b", "main");
git("init", "-q", "-b", "main");
git("config", "remote.origin.url", "git@github.com:acme/widget.git");
git("config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*");
git("config", "core.sshCommand", `${fakeSsh} ${remoteRoot}`);
git("config", "ssh.variant", "simple");
writeFileSync(join(repo, "README.md"), "# Widget\n");
git(...identity, "add", "README.md");
git(...identity, "commit", "-q", "-m", "Start the widget");
git("push", "-q", "-u", "origin", "main");
gitIn(home, "clone", "-q", origin, other);
gitIn(plain, "init", "-q", "-b", "main");
writeFileSync(join(plain, "notes.txt"), "plain\n");
gitIn(plain, ...identity, "add", "notes.txt");
gitIn(plain, ...identity, "commit", "-q", "-m", "Plain start");

const THREAD_ID = "1c7a9e52-3d84-4b6f-9a10-2e3f4d5c6b7a";
const PLAIN_THREAD_ID = "8d2f4a61-7b95-4c03-8e21-5f6a7b8c9d0e";
const TITLE = "Ship the widget";
const PLAIN_TITLE = "Plain notes";

const outputText = async (driver) => (await textOf(driver, ".git-output")).join("\n");

async function typeInto(driver, css, text) {
  const element = await find(driver, css);
  await driver.request("POST", driver.sessionPath(`/element/${element}/value`), { text: "\uE009a\uE009\uE003" + text });
}

async function addProject(driver, folder, name, threadId, title) {
  await driver.run(`
    const shared = await import(args[0]);
    await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
    return true;`, shared, {
    thread: { id: threadId, name: title, preview: title, cwd: folder, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: "claude" },
    messages: [{ id: `u-${threadId}`, role: "user", text: title, turnId: "t", turnStatus: "completed", timelineOrder: 1 }],
    activities: [],
  });
  appendFileSync(queue, JSON.stringify(folder) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", name);
}

async function openThread(driver, project, title) {
  await click(driver, ".project-row .sidebar-row-main", project);
  await click(driver, ".thread-row .sidebar-row-main", title);
  await waitText(driver, ".thread-title", title);
  const open = await driver.run(`return document.querySelector(".thread-tools[data-open]") !== null;`);
  if (!open) await click(driver, ".thread-actions .toolbar-button", "Thread tools");
  await find(driver, ".thread-tools[data-open]");
  await click(driver, ".thread-tools-tab", "Git");
  await waitText(driver, ".thread-tools-title", "Git workspace");
}

/** Clicks a remote control once it is enabled. */
async function clickEnabled(driver, control) {
  await waitFor(async () => (await driver.run(`return document.querySelector(args[0])?.disabled === false;`, `.git-tab [data-git-control='${control}']`)) || undefined, 20000, `${control} enabled`);
  await click(driver, `.git-tab [data-git-control='${control}']`);
}

async function commitFile(driver, name, text, message, button = "Commit") {
  writeFileSync(join(repo, name), text);
  await waitFor(async () => ((await textOf(driver, ".git-change-name")).includes(name) ? true : undefined), 25000, `${name} listed`);
  await typeInto(driver, ".git-commit-message", message);
  await click(driver, ".git-commit-actions .toolbar-button", button);
  await waitText(driver, ".git-success", `“${message}” was saved to this repository.`, 30000);
  // The tab reads the checkout again after the commit; its controls act on what it shows.
  await waitFor(async () => (!(await textOf(driver, ".git-change-name")).includes(name) ? true : undefined), 25000, `${name} committed`);
}

/** A loopback stand-in for github.com over HTTPS behind a proxy: the proxy's CONNECT tunnels lead to a TLS
 * server with a "github.com" certificate of a test authority made here, which answers every request 401. */
async function startSignInFront(folder) {
  mkdirSync(folder, { recursive: true });
  const file = (name) => join(folder, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  const key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...key, "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Tavrin Test Authority");
  openssl("req", ...key, "-keyout", file("github.key"), "-out", file("github.csr"), "-subj", "/CN=github.com");
  writeFileSync(file("github.ext"), "subjectAltName=DNS:github.com\nbasicConstraints=CA:FALSE\n");
  openssl("x509", "-req", "-in", file("github.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial", "-out", file("github.pem"), "-days", "2", "-extfile", file("github.ext"));
  const tunnels = [];
  const requests = [];
  const site = createHttpsServer({ key: readFileSync(file("github.key")), cert: readFileSync(file("github.pem")) }, (request, response) => {
    requests.push({ url: request.url, authorization: request.headers.authorization ?? "" });
    response.writeHead(401, { "WWW-Authenticate": 'Basic realm="GitHub"', "Content-Length": "0" });
    response.end();
  });
  const proxy = createHttpServer((request, response) => {
    response.writeHead(405, { "Content-Length": "0" });
    response.end();
  });
  proxy.on("connect", (request, client, head) => {
    tunnels.push(request.url);
    const upstream = connect(site.address().port, "127.0.0.1", () => {
      client.write("HTTP/1.1 200 Connection established\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  return {
    proxyUrl: `http://127.0.0.1:${proxy.address().port}`,
    authority: file("ca.pem"),
    tunnels,
    requests,
    close() {
      proxy.close();
      site.close();
      site.closeAllConnections();
    },
  };
}

/** What the tab shows when a wait fails: its errors, notices, publishing line and output. */
async function shown(driver) {
  return JSON.stringify(await driver.run(`return [".git-error", ".git-notice", ".git-publish", ".git-output"].map((css) => [css, [...document.querySelectorAll(css)].map((e) => e.textContent)]);`));
}

/** The check's body, its failure carrying what the tab showed. */
async function explained(driver, body) {
  try {
    await body();
  } catch (error) {
    throw new Error(`${error instanceof Error ? error.message : String(error)}; the tab showed ${await shown(driver)}`);
  }
}

/**
 * Turns automatic publishing on or off as a user does: once the switch takes clicks (it is
 * disabled while the tab is busy), and again only if a click did not take.
 */
async function setPublishing(driver, on) {
  const state = () => driver.run(`const input = document.querySelector(".git-publish-switch input"); return input ? { disabled: input.disabled, checked: input.checked } : null;`);
  for (let attempt = 0; attempt < 3; attempt++) {
    const now = await waitFor(async () => {
      const read = await state();
      return read && (!read.disabled || read.checked === on) ? read : undefined;
    }, 30000, "the publishing switch enabled");
    if (now.checked === on) return;
    await click(driver, ".git-publish-switch input");
    const taken = await waitFor(async () => ((await state())?.checked === on ? true : undefined), 15000, "the switch").then(() => true, () => false);
    if (taken) return;
  }
  throw new Error(`automatic publishing did not turn ${on ? "on" : "off"}`);
}

// The user's askpass program, as a desktop session may name one; it logs each question and answers a token.
const askpassLog = join(home, "askpass.log");
const SECRET = "gho_windowAskpassSecret77";
const environment = appEnvironment(home, {
  TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1",
  GIT_ASKPASS: join(dirname(fakeSsh), "fake_askpass"), TAVRIN_FAKE_ASKPASS_LOG: askpassLog, TAVRIN_FAKE_ASKPASS_SECRET: SECRET,
});
// Git trusts the test authority through the repository's own configuration, which this variable would override.
for (const name of ["GIT_SSL_CAINFO", "GIT_SSL_NO_VERIFY", "no_proxy", "NO_PROXY", "SSH_ASKPASS"]) delete environment[name];

let driver;
let front;
try {
  driver = await Driver.start(environment);
  await driver.open(app);
  await driver.setTimeouts(60000);
  expectEqual(await driver.run(waitReady), true, "start-up state");

  await check("a project without origin asks to connect a GitHub repository before pushing", async () => {
    await addProject(driver, plain, "plain", PLAIN_THREAD_ID, PLAIN_TITLE);
    await openThread(driver, "plain", PLAIN_TITLE);
    await waitText(driver, ".git-remote-note", "Connect a GitHub repository before pushing commits. Use Connect a GitHub repository above.");
    const push = await driver.run(`const b = document.querySelector(".git-tab [data-git-control='push']"); return [b.disabled, b.title];`);
    expectEqual(push, [true, "Connect a GitHub repository before pushing commits. Use Connect a GitHub repository above."], "the push control");
  });

  await check("after another writer pushed, Fetch shows the branch one behind and Pull fast-forwards it", async () => {
    await addProject(driver, repo, "widget", THREAD_ID, TITLE);
    await openThread(driver, "widget", TITLE);
    await waitText(driver, ".git-remote-repository", "acme/widget");
    writeFileSync(join(other, "CHANGES.md"), "theirs\n");
    otherGit("add", "CHANGES.md");
    otherGit("commit", "-q", "-m", "Their change");
    otherGit("push", "-q", "origin", "main");
    await clickEnabled(driver, "fetch");
    await waitText(driver, ".git-notice", "Remote status refreshed. Your working files are unchanged.");
    await waitText(driver, ".git-remote-counts", "1 behind");
    await clickEnabled(driver, "pull");
    await waitFor(async () => ((await outputText(driver)).includes("Fast-forwarded main from its tracked branch.") ? true : undefined), 30000, "the pull's output");
    expectEqual(git("rev-parse", "HEAD"), originHead(), "HEAD at the origin's main");
    await waitText(driver, ".git-remote-counts", "0 behind");
  });

  await check("a commit pushed from the tab is on the origin", () => explained(driver, async () => {
    await commitFile(driver, "widget.txt", "one\n", "Add the widget");
    await waitText(driver, ".git-success", "“Add the widget” was saved to this repository.");
    await clickEnabled(driver, "push");
    const head = git("rev-parse", "HEAD");
    await waitFor(async () => ((await outputText(driver)).includes(`Pushed saved commit ${head.slice(0, 7)} from main:`) ? true : undefined), 30000, "the push's output");
    expectTrue((await outputText(driver)).includes("[exit 0]"), "the exit line");
    expectEqual(originHead(), head, "the origin's main");
    writeFileSync(join(artifacts, "pushed.png"), await driver.screenshot());
  }));

  await check("\"Commit and push\" on a new branch pushes it and writes its upstream", async () => {
    await click(driver, ".git-branch-button");
    await click(driver, ".git-menu-item", "New branch…");
    await typeInto(driver, ".git-new-branch-name", "topic");
    await click(driver, ".git-new-branch .toolbar-button", "Create branch");
    await waitText(driver, ".git-notice", "Created local branch topic.");
    await commitFile(driver, "topic.txt", "topic\n", "Start the topic", "Commit and push");
    await waitFor(async () => ((await outputText(driver)).includes("from topic:") ? true : undefined), 30000, "the push's output");
    expectEqual(originHead("topic"), git("rev-parse", "HEAD"), "the origin's topic");
    expectEqual([git("config", "branch.topic.remote"), git("config", "branch.topic.merge")], ["origin", "refs/heads/topic"], "the upstream");
  });

  await check("offline, Push shows the network sentence and pushes nothing", async () => {
    await click(driver, ".git-branch-button", "topic");
    await click(driver, ".git-menu-item", "main");
    await waitText(driver, ".git-notice", "Switched to local branch main.");
    await commitFile(driver, "offline.txt", "offline\n", "Work offline");
    await waitText(driver, ".git-success", "“Work offline” was saved to this repository.");
    const before = originHead();
    offline(true);
    await clickEnabled(driver, "push");
    await waitText(driver, ".git-error", "ssh: Could not resolve hostname github.com: Temporary failure in name resolution", 30000);
    expectEqual(originHead(), before, "the origin's main");
    offline(false);
  });

  await check("automatic publishing switched on publishes main, then a new commit within a tick", () => explained(driver, async () => {
    await setPublishing(driver, true);
    await waitText(driver, ".git-publish-status", "Published main.", 30000);
    expectEqual(originHead(), git("rev-parse", "HEAD"), "the origin's main");
    await click(driver, ".git-branch-button", "main");
    await waitText(driver, ".git-menu-reason", "Branches from the current commit and publishes automatically.");
    await click(driver, ".git-branch-button", "main");
    git(...identity, "commit", "-q", "--allow-empty", "-m", "Made after switching on");
    const head = git("rev-parse", "HEAD");
    await waitFor(async () => (originHead() === head ? true : undefined), 40000, "the new commit on the origin");
    await waitText(driver, ".git-publish-status", "Published main.");
  }));

  let published;
  await check("after the other writer force-pushed, the next publication pauses with Retry", () => explained(driver, async () => {
    published = originHead();
    otherGit("fetch", "-q", "origin");
    otherGit("reset", "-q", "--hard", "origin/main~1");
    otherGit("commit", "-q", "--allow-empty", "-m", "Rewritten elsewhere");
    otherGit("push", "-q", "--force", "origin", "HEAD:main");
    git(...identity, "commit", "-q", "--allow-empty", "-m", "After the force-push");
    await waitText(driver, ".git-publish-status", "The remote branch changed since the last successful publication.", 40000);
    await find(driver, ".git-publish button", "Retry");
    writeFileSync(join(artifacts, "paused.png"), await driver.screenshot());
  }));

  await check("offline, Retry waits with the retry text; back online it publishes at the next retry", () => explained(driver, async () => {
    otherGit("push", "-q", "--force", "origin", `${published}:refs/heads/main`);
    offline(true);
    await click(driver, ".git-publish button", "Retry");
    await waitText(driver, ".git-publish-status", "ssh: Could not resolve hostname github.com", 30000);
    expectEqual(await driver.run(`return document.querySelector(".git-publish-status").dataset.status;`), "waiting", "the status");
    offline(false);
    await waitText(driver, ".git-publish-status", "Published main.", 40000);
    expectEqual(originHead(), git("rev-parse", "HEAD"), "the origin's main");
  }));

  await check("over HTTPS that wants a sign-in, Push fails at once without asking for credentials", () => explained(driver, async () => {
    await setPublishing(driver, false);
    front = await startSignInFront(join(home, "front"));
    git("config", "remote.origin.url", "https://github.com/acme/widget.git");
    git("config", "http.proxy", front.proxyUrl);
    git("config", "http.sslCAInfo", front.authority);
    const before = originHead();
    await commitFile(driver, "signin.txt", "sign in\n", "Needs a sign-in");
    // The tab reads the remote's address again after the commit; a push sent before that read is refused as stale.
    await waitFor(async () => {
      await clickEnabled(driver, "push");
      const errors = await waitFor(async () => {
        const shownErrors = await textOf(driver, ".git-error");
        return shownErrors.length ? shownErrors.join("\n") : undefined;
      }, 30000, "the push's error");
      return errors.includes("fatal: could not read Username for 'https://github.com': terminal prompts disabled") ? true : undefined;
    }, 45000, "the sign-in refusal");
    expectEqual(existsSync(askpassLog), false, "the askpass program ran");
    expectTrue(front.tunnels.length > 0 && front.tunnels.every((target) => target === "github.com:443"), `tunnels ${JSON.stringify(front.tunnels)}`);
    expectTrue(front.requests.length > 0 && front.requests.every((request) => request.authorization === ""), `requests ${JSON.stringify(front.requests)}`);
    expectEqual(originHead(), before, "the origin's main");
  }));

  await check("publishing to that address lets the askpass program answer, waits to retry, and shows no secret", () => explained(driver, async () => {
    await setPublishing(driver, true);
    await waitText(driver, ".git-publish-status", "Authentication failed for 'https://github.com/acme/widget.git/'", 40000);
    expectEqual(await driver.run(`return document.querySelector(".git-publish-status").dataset.status;`), "waiting", "the status");
    // Each attempt asks for the user name, then for that user's password (a retry may have begun since).
    const asked = readFileSync(askpassLog, "utf8");
    expectTrue(asked.startsWith("Username for 'https://github.com': \nPassword for 'https://x-access-token@github.com': \n"), `the askpass questions ${JSON.stringify(asked)}`);
    const basic = `Basic ${Buffer.from(`x-access-token:${SECRET}`).toString("base64")}`;
    expectTrue(front.requests.some((request) => request.authorization === basic), "the askpass answer sent");
    const kept = await driver.run(`return document.body.innerText + JSON.stringify(Object.entries(localStorage));`);
    expectEqual(kept.includes(SECRET), false, "the secret in the page or its stored state");
    writeFileSync(join(artifacts, "sign-in-retry.png"), await driver.screenshot());
  }));
} catch (error) {
  fail("session", error);
} finally {
  offline(false);
  front?.close();
  if (driver) await driver.close().catch(() => undefined);
  await removeHome(home);
}

finish();
