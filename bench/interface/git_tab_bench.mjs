// The Git tab benchmark in the real window: a project on a repository of a few thousand files
// with a few hundred changes and some branches, its Git tab open on Changes; in each round a
// new file is written and the window's focus event starts the tab's refresh, measured to the
// frame that paints the new file's row. Beside it, in the same page, the floor: a bare script
// that invokes the same two commands the refresh runs (the workspace snapshot, then the Changes
// list) back to back and waits for the next frame, with nothing drawn. Printed: wall times, the
// Git processes each round starts (a counting "git" first on the application's PATH) and the
// frames over 50 ms while measuring.
// Usage (under a display): node git_tab_bench.mjs <application> <interface build> [rounds]
// BENCH_FILES, BENCH_CHANGED and BENCH_BRANCHES size the repository (default 4,000, 300, 30).
import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { appEnvironment, removeHome, sharedModule, waitFor } from "../../tests/e2e/harness.mjs";
import { click, find, waitReady, waitText } from "../../tests/e2e/window.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { ms, quantile, ratio, SETTLE } from "./measure.mjs";

const [app, interfaceBuild, roundsText] = process.argv.slice(2);
if (!app || !interfaceBuild) {
  console.error("usage: git_tab_bench.mjs <application> <interface build> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsText ?? 20);
const FILES = Number(process.env.BENCH_FILES ?? 4000);
const CHANGED = Number(process.env.BENCH_CHANGED ?? 300);
const BRANCHES = Number(process.env.BENCH_BRANCHES ?? 30);
// The Changes view's own limit.
const CHANGES_LIMIT = 500;
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
const home = mkdtempSync(join(tmpdir(), "tavrin-git-tab-bench-"));
const shared = sharedModule(interfaceBuild);
const repo = join(home, "projects", "atlas");
mkdirSync(repo, { recursive: true });
const queue = join(home, "dialogs.jsonl");
writeFileSync(queue, "");


// Every Git process the application starts writes its arguments to the log first.
const realGit = execFileSync("sh", ["-c", "command -v git"], { encoding: "utf8" }).trim();
const countingBin = join(home, "counting-bin");
const gitLog = join(home, "git-starts.log");
mkdirSync(countingBin);
writeFileSync(join(countingBin, "git"), `#!/bin/sh\necho "$*" >> '${gitLog}'\nexec '${realGit}' "$@"\n`);
chmodSync(join(countingBin, "git"), 0o755);
writeFileSync(gitLog, "");
const gitStarts = () => readFileSync(gitLog, "utf8").split("\n").filter(Boolean);

// The repository, made with the real Git (not counted): FILES files in folders of 100 over one
// commit, CHANGED of them changed (a third staged, the rest not) plus a tenth as many new files,
// BRANCHES branches.
const gitEnvironment = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: "1" };
for (const name of ["GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"]) delete gitEnvironment[name];
const git = (...args) => execFileSync(realGit, ["-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", ...args], { cwd: repo, env: gitEnvironment, encoding: "utf8", maxBuffer: 1 << 26 }).trim();
const fileName = (index) => join(`part${String(Math.floor(index / 100)).padStart(3, "0")}`, `file${String(index).padStart(5, "0")}.ts`);
git("init", "-q", "-b", "main");
for (let index = 0; index < FILES; index++) {
  if (index % 100 === 0) mkdirSync(join(repo, `part${String(index / 100).padStart(3, "0")}`));
  writeFileSync(join(repo, fileName(index)), `export const value${index} = ${index};\n`.repeat(20));
}
git("add", "--all");
git("commit", "-q", "-m", "Start the atlas");
for (let branch = 0; branch < BRANCHES; branch++) git("branch", `topic-${String(branch).padStart(2, "0")}`);
const step = Math.max(1, Math.floor(FILES / CHANGED));
const staged = [];
for (let changed = 0; changed < CHANGED; changed++) {
  const name = fileName((changed * step) % FILES);
  appendFileSync(join(repo, name), `export const changed${changed} = true;\n`);
  if (changed % 3 === 0) staged.push(name);
}
git("add", "--", ...staged);
for (let index = 0; index < Math.floor(CHANGED / 10); index++) writeFileSync(join(repo, `notes-${index}.txt`), `note ${index}\n`);
progress(`repository made: ${FILES} files, ${CHANGED} changed (${staged.length} staged), ${Math.floor(CHANGED / 10)} new, ${BRANCHES} branches`);

const THREAD_ID = "6b2e0d4f-8c3a-4f19-8d72-4e5f6a7b8c91";
const TITLE = "Tidy the atlas";

// The page-side helpers: frame times from requestAnimationFrame while `bench.measuring`, and the
// moment after the next frame has been produced (a frame, then a task after it).
const PRELUDE = `
  const bench = (window.__bench ??= {});
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(performance.now()); channel.port2.postMessage(null); }));
  if (!bench.loop) {
    bench.frames = []; bench.measuring = false;
    let last = null;
    bench.loop = (now) => { if (bench.measuring && last !== null) bench.frames.push([now - last, now]); last = now; requestAnimationFrame(bench.loop); };
    requestAnimationFrame(bench.loop);
    // The page's commands, each with when it was sent and answered.
    bench.commands = [];
    const fetch = window.fetch;
    window.fetch = function (url, ...rest) {
      const entry = [String(url).replace("ipc://localhost/", ""), performance.now()];
      if (bench.measuring) bench.commands.push(entry);
      const answer = fetch.call(this, url, ...rest);
      answer.then(() => entry.push(performance.now()), () => entry.push(-1));
      return answer;
    };
  }
`;

// One round of the tab: the focus event, then frames until one paints the new file's row.
const TAB_ROUND = `${PRELUDE}
  const shows = () => [...document.querySelectorAll(".git-change-row .git-change-name")].some((name) => name.textContent === args[0]);
  const start = performance.now();
  window.dispatchEvent(new Event("focus"));
  for (;;) {
    const at = await painted();
    if (shows()) return [at - start, bench.commands.map(([name, sent, answered]) => [name, sent - start, answered === undefined ? null : answered - start])];
    if (at - start > 60000) return "the new file's row never appeared";
  }`;

// One round of the floor: the two commands back to back, then the next frame, nothing drawn.
const FLOOR_ROUND = `${PRELUDE}
  const { invoke } = await import(args[1]);
  const start = performance.now();
  await invoke("git_workspace_snapshot", { cwd: args[2] });
  const changes = await invoke("git_project_changes", { cwd: args[2], limit: args[3] });
  const at = await painted();
  if (!JSON.stringify(changes).includes(args[0])) return "the new file is not in the Changes list";
  return [at - start, bench.commands.map(([name, sent, answered]) => [name, sent - start, answered === undefined ? null : answered - start])];`;

let driver;
try {
  driver = await Driver.start(appEnvironment(home, {
    TAVRIN_TEST_AUTOMATION: "1", TAVRIN_TEST_DIALOG_QUEUE: queue, LANG: "en_US.UTF-8", GIT_CONFIG_NOSYSTEM: "1",
    PATH: `${countingBin}:${process.env.PATH}`,
  }));
  await driver.open(app);
  await driver.setTimeouts(600000);
  const ready = await driver.run(waitReady);
  if (ready !== true) throw new Error(`start-up: ${ready}`);
  await driver.run(`
    const shared = await import(args[0]);
    await shared.invoke("local_transcript_snapshot_write", { provider: "claude", value: args[1] });
    return true;`, shared, {
    thread: { id: THREAD_ID, name: TITLE, preview: "Tidy the atlas notes", cwd: repo, updatedAt: Math.floor(Date.now() / 1000) - 60, modelProvider: "claude" },
    messages: [{ id: "u-1", role: "user", text: "Tidy the atlas notes", turnId: "t", turnStatus: "completed", timelineOrder: 1 }],
    activities: [],
  });
  appendFileSync(queue, JSON.stringify(repo) + "\n");
  await click(driver, ".sidebar-projects .text-button", "Add project");
  await waitText(driver, ".project-row.selected .row-title", "atlas");
  await click(driver, ".project-row .sidebar-row-main", "atlas");
  await click(driver, ".thread-row .sidebar-row-main", TITLE);
  await waitText(driver, ".thread-title", TITLE);
  await click(driver, ".thread-actions .toolbar-button", "Thread tools");
  await find(driver, ".thread-tools[data-open]");
  await click(driver, ".thread-tools-tab", "Git");
  await waitText(driver, ".git-branch-button", "main", 60000);
  await waitFor(async () => (await driver.run(`return document.querySelectorAll(".git-change-row").length;`)) > 0 ? true : undefined, 60000, "the Changes list");
  const shownRows = await driver.run(`return document.querySelectorAll(".git-change-row").length;`);
  progress(`Git tab open with ${shownRows} rows`);

  // The page's 10-second refresh reads only while the page is visible: the page is told it is
  // hidden while measuring, so that only the focus event starts reads.
  await driver.run(`Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" }); return true;`);

  const phases = { tab: { times: [], frames: [], starts: [], steps: {} }, floor: { times: [], frames: [], starts: [], steps: {} } };
  let sampleRound = { tab: [], floor: [] };
  // A warm-up round of each, then the rounds alternating, each on a file new to the folder.
  for (let round = -1; round < ROUNDS; round++) {
    for (const phase of ["tab", "floor"]) {
      const name = `round-${phase}-${round + 1}.txt`;
      writeFileSync(join(repo, name), `${phase} ${round}\n`);
      await driver.run(SETTLE);
      await driver.run(`${PRELUDE} bench.frames = []; bench.commands = []; bench.measuring = true; return true;`);
      const before = gitStarts().length;
      const answer = phase === "tab" ? await driver.run(TAB_ROUND, name) : await driver.run(FLOOR_ROUND, name, shared, repo, CHANGES_LIMIT);
      // The tab reloads Changes once the snapshot is shown: wait for anything it still runs.
      await driver.run(`await new Promise((r) => setTimeout(r, 300)); return true;`);
      // Each frame's length, and the last command answered before it ended.
      const frames = await driver.run(`${PRELUDE} bench.measuring = false;
        return bench.frames.map(([length, end]) => [length, bench.commands.filter((entry) => entry.length === 3 && entry[2] > 0 && entry[2] <= end).map((entry) => entry[0]).pop() ?? "none"]);`);
      const runs = gitStarts().slice(before);
      if (!Array.isArray(answer)) throw new Error(`${phase} round ${round + 1}: ${answer}`);
      if (round < 0) continue;
      const [time, commands] = answer;
      phases[phase].times.push(time);
      // When each of the two commands was sent and answered, from the start of the round.
      for (const [command, sent, answered] of commands) {
        if (answered === null) continue;
        const steps = (phases[phase].steps[command] ??= { sent: [], answered: [] });
        steps.sent.push(sent);
        steps.answered.push(answered);
      }
      phases[phase].frames.push(...frames);
      phases[phase].starts.push(runs.length);
      if (round === 0) sampleRound[phase] = runs;
    }
    if (round >= 0 && (round + 1) % 5 === 0) progress(`${round + 1} rounds`);
  }

  const load = loadavg();
  console.log(`Git tab benchmark: ${FILES} files, ${CHANGED} changed (${staged.length} staged), ${Math.floor(CHANGED / 10)} new, ${BRANCHES} branches; ${ROUNDS} rounds each, alternating, after a warm-up round`);
  console.log(`machine load while measuring: ${load[0].toFixed(1)} / ${load[1].toFixed(1)} / ${load[2].toFixed(1)} (1, 5, 15 min) on ${availableParallelism()} cores (figures of a loaded machine are indicative)`);
  for (const [phase, label] of [["tab", "tab refresh from focus to the painted row"], ["floor", "floor: the two commands, nothing drawn"]]) {
    const { times, starts } = phases[phase];
    const frames = phases[phase].frames.map(([length]) => length);
    console.log(`${label}: p50 ${ms(quantile(times, 0.5))}, p95 ${ms(quantile(times, 0.95))}, worst ${ms(Math.max(...times))}; `
      + `Git processes per round p50 ${quantile(starts, 0.5)}, max ${Math.max(...starts)}; `
      + `frames p50 ${ms(quantile(frames, 0.5))}, worst ${ms(Math.max(...frames))}, ${frames.filter((t) => t > 50).length} of ${frames.length} over 50 ms`);
    console.log(`  commands (p50 from the start of the round): ${Object.entries(phases[phase].steps).map(([command, steps]) => `${command} sent at ${ms(quantile(steps.sent, 0.5))}, answered at ${ms(quantile(steps.answered, 0.5))}`).join("; ")}`);
    const after = new Map();
    for (const [length, command] of phases[phase].frames) if (length > 50) after.set(command, (after.get(command) ?? 0) + 1);
    if (after.size > 0) console.log(`  frames over 50 ms by the last command answered before them: ${[...after].map(([command, count]) => `${count} after ${command}`).join(", ")}`);
    console.log(`  Git runs of the first round: ${sampleRound[phase].map((line) => line.split(" ").filter((word) => !word.startsWith("-") && !word.includes("=")).slice(0, 2).join(" ")).join("; ")}`);
  }
  const over = phases.tab.frames.filter(([length]) => length > 50).length;
  console.log(`refresh p50 tab / floor: ${ratio(quantile(phases.tab.times, 0.5), quantile(phases.floor.times, 0.5))} (goal ≤ 1.2×); `
    + `p95: ${ratio(quantile(phases.tab.times, 0.95), quantile(phases.floor.times, 0.95))}; tab frames over 50 ms: ${over} (goal 0)`);
} finally {
  await driver?.close();
  await removeHome(home);
}
