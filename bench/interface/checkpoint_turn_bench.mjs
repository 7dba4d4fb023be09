// Run checkpoints around Claude turns in the real window, on a repository of 20,000 files of
// 10 KB (about 200 MB, as bench/git's) with the fake Claude Zedi: each round sends a prompt from
// the composer of a thread in that project, and the turn changes 10 files and adds 5 while it
// runs. Measured in the page: Send to the `claude_turn_start` command leaving for the core (the
// run's before-snapshot comes first), beside the same start in a project folder without Git,
// which the first run marks as unable to take checkpoints (nothing is snapshotted there); and the
// turn's end (its result event arriving) to the painted frame whose checkpoint card reads
// "Ready". Beside them, in the same run: `checkpoint_create` and `checkpoint_complete` called
// alone from the page with the same edit between them, and plain Git taking the same snapshot
// (a copy of the index, "add -A", "write-tree", "commit-tree", "update-ref": checkpoint_bench's
// floor). Frames over 50 ms while measuring are counted.
// Usage (under a display): node checkpoint_turn_bench.mjs <application> <interface build> <fake_claude> <fake_runtime> [rounds]
// BENCH_FILES sets the repository's files (default 20,000); BENCH_TRACE=1 prints, for every
// measured round, the commands the page sent between Send and claude_turn_start.
import { execFileSync } from "node:child_process";
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule, waitFor } from "../../tests/e2e/harness.mjs";
import { catalogueAnswer, initAnswer, installFakeClaude } from "../../tests/e2e/claude_fake.mjs";
import { click, find, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, SETTLE, verdict } from "./measure.mjs";

const [app, interfaceBuild, fakeClaude, fakeRuntime, roundsText] = process.argv.slice(2);
if (!app || !interfaceBuild || !fakeClaude || !fakeRuntime) {
  console.error("usage: checkpoint_turn_bench.mjs <application> <interface build> <fake_claude> <fake_runtime> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsText ?? 10);
const FILES = Number(process.env.BENCH_FILES ?? 20000);
const TRACE = process.env.BENCH_TRACE === "1";
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const home = mkdtempSync(join(tmpdir(), "tavrin-checkpoint-turn-bench-"));
const shared = sharedModule(interfaceBuild);
const fake = installFakeClaude("tavrin-checkpoint-turn-bench", fakeClaude, fakeRuntime);
const repo = join(home, "projects", "atlas");
const plain = join(home, "projects", "sketches");
mkdirSync(repo, { recursive: true });
mkdirSync(plain, { recursive: true });
writeFileSync(join(plain, "idea.txt"), "a first idea\n");
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");

// The repository, through fast-import: FILES files of 10 KB in folders of 100, one commit.
const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"]) delete gitEnvironment[name];
const git = (args, extra = {}) =>
  execFileSync("git", ["-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", ...args], { cwd: repo, env: { ...gitEnvironment, ...extra }, encoding: "utf8", maxBuffer: 1 << 26 }).trim();
const fileName = (index) => `part${String(Math.floor(index / 100)).padStart(3, "0")}/file${String(index).padStart(5, "0")}.txt`;
git(["init", "-q", "-b", "main"]);
{
  const stream = join(home, "history.stream");
  const body = "x".repeat(10_000);
  let text = "commit refs/heads/main\ncommitter Bench <bench@example.invalid> 1600000000 +0000\ndata 5\nstart\n";
  writeFileSync(stream, text);
  text = "";
  for (let index = 0; index < FILES; index++) {
    const content = `file ${index}\n${body}\n`;
    text += `M 644 inline ${fileName(index)}\ndata ${Buffer.byteLength(content)}\n${content}`;
    if (index % 1000 === 999) {
      appendFileSync(stream, text);
      text = "";
    }
  }
  appendFileSync(stream, `${text}\n`);
  execFileSync("sh", ["-c", `git fast-import --quiet < '${stream}' && git reset -q --hard`], { cwd: repo, env: gitEnvironment });
  rmSync(stream);
}
progress(`repository made: ${FILES} files of 10 KB`);

/** The turn's edit: 10 files changed and 5 new ones, new to each round. */
let edits = 0;
function editRepository() {
  edits += 1;
  for (let changed = 0; changed < 10; changed++) appendFileSync(join(repo, fileName((edits * 97 + changed * 1999) % FILES)), `edit ${edits}\n`);
  for (let added = 0; added < 5; added++) writeFileSync(join(repo, `added-${edits}-${added}.txt`), `added ${edits}\n`);
}

/** checkpoint_bench's floor: the index copied with its times, "add -A", "write-tree", "commit-tree", "update-ref". */
function plainSnapshot(ref) {
  const index = join(home, "floor.index");
  rmSync(index, { force: true });
  copyFileSync(join(repo, ".git", "index"), index);
  const times = statSync(join(repo, ".git", "index"));
  utimesSync(index, times.atime, times.mtime);
  git(["add", "-A", "--", "."], { GIT_INDEX_FILE: index });
  const tree = git(["write-tree"], { GIT_INDEX_FILE: index });
  const commit = git(["commit-tree", tree, "-m", "floor"]);
  git(["update-ref", ref, commit]);
  rmSync(index);
}

// The fake's turn: a short answer, after a pause in which the bench makes the turn's edit.
const stream = (event) => ({ type: "stream_event", event });
function turn(id, session) {
  const text = "Done.";
  return [
    { await: "initialize" },
    initAnswer,
    { await: "user" },
    { print: { type: "system", subtype: "init", claude_code_version: "2.1.328" } },
    { print: stream({ type: "message_start", message: { id, model: "claude-fable-5", usage: { input_tokens: 10, output_tokens: 1 } } }) },
    { print: stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } }) },
    { sleep_ms: 600 },
    { print: stream({ type: "message_delta", delta: { stop_reason: "end_turn" }, usage: { output_tokens: 5 } }) },
    { print: { type: "assistant", message: { id, model: "claude-fable-5", content: [{ type: "text", text }] } } },
    { print: { type: "result", subtype: "success", is_error: false, num_turns: 1, result: text, session_id: session, uuid: `${id}-result` } },
    catalogueAnswer,
  ];
}

// The page's side: frame times while `bench.measuring`, the moment each command leaves for the
// core, and the moment a Claude result event arrives (its parse begins).
const PRELUDE = `
  const bench = (window.__bench ??= {});
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(performance.now()); channel.port2.postMessage(null); }));
  if (!bench.loop) {
    bench.frames = []; bench.measuring = false; bench.sent = new Map(); bench.calls = []; bench.resultAt = null;
    let last = null;
    bench.loop = (now) => { if (bench.measuring && last !== null) bench.frames.push(now - last); last = now; requestAnimationFrame(bench.loop); };
    requestAnimationFrame(bench.loop);
    const fetch = window.fetch;
    window.fetch = function (url, ...rest) {
      const name = String(url).replace("ipc://localhost/", "").split(/[/?]/)[0];
      if (!bench.sent.has(name)) bench.sent.set(name, performance.now());
      const entry = [name, performance.now()];
      bench.calls.push(entry);
      const answer = fetch.call(this, url, ...rest);
      answer.then(() => entry.push(performance.now()), () => entry.push(-1));
      return answer;
    };
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      if (typeof text === "string" && bench.resultAt === null && text.includes('"claude-event') && text.includes('"type":"result"')) bench.resultAt = performance.now();
      return parse.call(this, text, reviver);
    };
  }
`;

// Sends the prompt from the open composer and answers Send to claude_turn_start leaving.
const SEND = `${PRELUDE}
  bench.sent = new Map(); bench.resultAt = null; bench.frames = []; bench.measuring = true;
  const input = document.querySelector(".composer-input");
  let sentAt = null;
  for (let attempt = 0; attempt < 100 && sentAt === null; attempt++) {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, args[0]);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((r) => setTimeout(r, 50));
    const send = document.querySelector(".composer-send");
    if (send && !send.disabled) { bench.sent = new Map(); bench.calls = []; sentAt = performance.now(); send.click(); }
  }
  if (sentAt === null) return "Send never became available";
  for (let i = 0; i < 6000 && !bench.sent.has("claude_turn_start"); i++) await new Promise((r) => setTimeout(r, 5));
  if (!bench.sent.has("claude_turn_start")) return "claude_turn_start was never sent: " + (document.querySelector(".view-line-error")?.textContent ?? "");
  bench.sentAt = sentAt;
  return bench.sent.get("claude_turn_start") - sentAt;`;

// Waits for the turn's end and then for the frame that shows its card "Ready" (args[0]: the
// cards before the turn; args[1]: whether the folder takes checkpoints at all).
const FINISH = `${PRELUDE}
  const cards = () => document.querySelectorAll(".checkpoint-card").length;
  const ready = () => cards() === args[0] + 1 && document.querySelector(".checkpoint-card[data-status=running]") === null
    && [...document.querySelectorAll(".checkpoint-state")].some((state) => state.textContent.startsWith("Ready"));
  const idle = () => document.querySelector(".view-status")?.textContent === "Ready";
  for (let i = 0; i < 6000 && bench.resultAt === null; i++) await new Promise((r) => setTimeout(r, 5));
  if (bench.resultAt === null) return "the turn never ended; status: " + (document.querySelector(".view-status")?.textContent ?? "none") + ", error: " + (document.querySelector(".view-line-error")?.textContent ?? "none") + ", title: " + (document.querySelector(".thread-title")?.textContent ?? "none") + ", rows: " + [...document.querySelectorAll(".thread-row .row-title")].map((row) => row.textContent).join(" | ");
  for (;;) {
    const at = await painted();
    if (args[1] ? ready() : idle()) {
      // The status line settles too before the next round.
      for (let i = 0; i < 2000 && !idle(); i++) await new Promise((r) => setTimeout(r, 5));
      bench.measuring = false;
      return [at - bench.resultAt, bench.frames];
    }
    if (at - bench.resultAt > 120000) return "the card never read Ready: " + [...document.querySelectorAll(".checkpoint-state")].map((state) => state.textContent).join(" | ");
  }`;

// The floor in the page: checkpoint_create, the edit (made by the bench meanwhile), checkpoint_complete.
const CREATE_ALONE = `
  const { invoke } = await import(args[0]);
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  const id = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
  const start = performance.now();
  await invoke("checkpoint_create", { id, cwd: args[1], label: "Bench · before" });
  return [id, performance.now() - start];`;
const COMPLETE_ALONE = `
  const { invoke } = await import(args[0]);
  const start = performance.now();
  await invoke("checkpoint_complete", { id: args[2], cwd: args[1], label: "Bench · completed" });
  const took = performance.now() - start;
  await invoke("checkpoint_delete", { id: args[2], cwd: args[1] });
  return took;`;

/**
 * Opens a project's thread from the sidebar by its id: an unnamed thread is listed under its
 * latest prompt, so its title changes with every round.
 */
async function openProjectThread(id) {
  await click(driver, `.thread-row[data-thread-id="${id}"] .sidebar-row-main`);
  await waitFor(async () => (await driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId === args[0] && document.querySelector(".thread-title") !== null;`, id)) || undefined,
    20000, `thread ${id} open`);
}

/** The open thread's Checkpoints tab, the dock opened first when it is closed. */
async function openCheckpoints() {
  if (!(await driver.run(`return document.querySelector(".thread-tools[data-open]") !== null;`))) {
    await click(driver, ".thread-actions .toolbar-button", "Thread tools");
    await find(driver, ".thread-tools[data-open]");
  }
  await click(driver, ".thread-tools-tab", "Checkpoints");
  await waitText(driver, ".thread-tools-title", "Checkpoints");
}

async function addProject(folder, name) {
  appendFileSync(queue, JSON.stringify(folder) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", name);
  await driver.run(`
    const select = document.querySelector("select[aria-label='Thread provider']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "claude");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
}

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1", ...fake.environment,
  }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  await driver.run(`for (let i = 0; i < 300 && !document.documentElement.classList.contains("startup-ready"); i++) await new Promise((r) => setTimeout(r, 50)); return true;`);
  await driver.run(`
    await window.__TAVRIN_INTERNALS__.invoke("claude_billing_set", { billing: "subscription" });
    for (let i = 0; i < 400 && (await window.__TAVRIN_INTERNALS__.invoke("claude_runtime_status", {}))?.loggedIn !== true; i++) await new Promise((r) => setTimeout(r, 50));
    return true;`);

  // The two threads, each from its project's first prompt (the folder without Git is marked then).
  const threads = { atlas: "Tidy the atlas", sketches: "Tidy the sketches" };
  const ids = {};
  let turns = 0;
  // Each project's thread is its own Claude session.
  const sessions = { atlas: "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10", sketches: "9a1d2c3e-4b5f-4a6b-8c7d-0e1f2a3b4c5d" };
  const play = (name) => fake.play(turn(`msg-${++turns}`, sessions[name]));
  for (const [name, folder] of [["atlas", repo], ["sketches", plain]]) {
    await addProject(folder, name);
    play(name);
    const first = await driver.run(SEND, threads[name]);
    if (typeof first !== "number") throw new Error(`${name}: ${first}`);
    const finished = await driver.run(FINISH, 0, false);
    if (!Array.isArray(finished)) throw new Error(`${name}: ${finished}`);
    await waitText(driver, ".thread-title", threads[name]);
    ids[name] = await driver.run(`return document.querySelector(".thread-row.selected")?.dataset.threadId ?? null;`);
    if (!ids[name]) throw new Error(`${name}: the new thread is not selected in the sidebar`);
  }
  progress("both threads made; measuring");

  const figures = { checkpointed: [], unsupported: [], ready: [], create: [], complete: [], plain: [] };
  const frames = { checkpointed: [], unsupported: [] };
  // A warm-up round, then the rounds, each phase in turn.
  for (let round = -1; round < ROUNDS; round++) {
    const keep = round >= 0;
    for (const [name, folder] of [["atlas", repo], ["sketches", plain]]) {
      await click(driver, ".project-row .sidebar-row-main", name);
      await openProjectThread(ids[name]);
      if (folder === repo) await openCheckpoints();
      const cards = await driver.run(`return document.querySelectorAll(".checkpoint-card").length;`);
      await driver.run(SETTLE);
      play(name);
      const start = await driver.run(SEND, `Round ${round + 1} in ${name}`);
      if (typeof start !== "number") throw new Error(`round ${round + 1}, ${name}: ${start}`);
      if (folder === repo) editRepository();
      if (TRACE && keep) {
        // The commands between Send and claude_turn_start: name, sent and answered, from Send.
        const calls = await driver.run(`const b = window.__bench; const end = b.sent.get("claude_turn_start"); return b.calls.filter((c) => c[1] <= end).map(([name, sent, answered]) => [name, sent - b.sentAt, answered === undefined ? null : answered - b.sentAt]);`);
        console.log(`trace round ${round + 1} ${name}: ${calls.map(([what, sent, answered]) => `${what} ${sent.toFixed(0)}→${answered === null ? "-" : answered.toFixed(0)}`).join(", ")}`);
      }
      const finished = await driver.run(FINISH, cards, folder === repo);
      if (!Array.isArray(finished)) throw new Error(`round ${round + 1}, ${name}: ${finished}`);
      if (!keep) continue;
      const phase = folder === repo ? "checkpointed" : "unsupported";
      figures[phase].push(start);
      frames[phase].push(...finished[1]);
      if (folder === repo) figures.ready.push(finished[0]);
    }
    // The floors: the two commands alone with the same edit between them, then plain Git.
    const [id, create] = await driver.run(CREATE_ALONE, shared, repo);
    editRepository();
    const complete = await driver.run(COMPLETE_ALONE, shared, repo, id);
    const plainStart = performance.now();
    plainSnapshot(`refs/floor/${round + 1}`);
    const plainTime = performance.now() - plainStart;
    if (keep) {
      figures.create.push(create);
      figures.complete.push(complete);
      figures.plain.push(plainTime);
    }
    if (round >= 0 && (round + 1) % 5 === 0) progress(`${round + 1} rounds`);
  }

  const load = loadavg();
  const p50 = (values) => quantile(values, 0.5);
  console.log(`Run checkpoints in the window: ${FILES} files of 10 KB, 10 changed and 5 new files per turn; ${ROUNDS} rounds after a warm-up round`);
  console.log(`machine load while measuring: ${load[0].toFixed(1)} / ${load[1].toFixed(1)} / ${load[2].toFixed(1)} (1, 5, 15 min) on ${availableParallelism()} cores (figures of a loaded machine are indicative)`);
  for (const [key, label] of [
    ["checkpointed", "Send to claude_turn_start, with the run checkpoint"], ["unsupported", "Send to claude_turn_start, folder without checkpoints"],
    ["create", "checkpoint_create alone"], ["plain", "plain Git snapshot (index copy, add -A, write-tree, commit-tree, update-ref)"],
    ["ready", "turn's end to its card painted Ready"], ["complete", "checkpoint_complete alone"],
  ]) {
    const values = figures[key];
    console.log(`${label}: p50 ${ms(p50(values))}, p95 ${ms(quantile(values, 0.95))}, worst ${ms(Math.max(...values))}`);
  }
  const added = p50(figures.checkpointed) - p50(figures.unsupported);
  console.log(`start delay the checkpoint adds (p50 with minus p50 without): ${ms(added)}`);
  console.log(verdict("added start delay", "checkpoint_create alone", added, p50(figures.create), 1.15));
  console.log(verdict("added start delay", "plain Git snapshot", added, p50(figures.plain), 1.5));
  console.log(`turn's end to Ready card / checkpoint_complete alone: ${(p50(figures.ready) / p50(figures.complete)).toFixed(2)}× (no goal set)`);
  for (const phase of ["checkpointed", "unsupported"]) {
    const over = frames[phase].filter((length) => length > 50);
    console.log(`frames over 50 ms (${phase}): ${over.length} of ${frames[phase].length}${over.length > 0 ? `, worst ${ms(Math.max(...over))}` : ""} (goal 0)`);
  }
} finally {
  await driver?.close();
  await removeHome(home);
  rmSync(fake.tools, { recursive: true, force: true });
}
