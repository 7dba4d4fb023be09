// The queue's drain in the real window, run by the real codex app server against the loopback
// LM Studio stand-in: a message queued during a turn starts as the next turn once the turn ends.
// Measured in the page's clock, from the arrival of the turn's `turn/completed` event to the
// arrival of the queued turn's `turn/started` (the app server took its `turn/start`), over the
// rounds; beside a bare listener in the same page that sends a `turn/start` of another text on
// the thread when the turn's `turn/completed` arrives, timed the same way. Goal: the page's p50 and p95 within 1.2× of the floor's.
// Printed: one line per quantile with the floor, the goal and the ratio, and the load.
// Usage (under a display): node queue_release_bench.mjs <application> <interface build> <codex> <LM Studio stand-in> [rounds]
import { execFileSync } from "node:child_process";
import { loadavg } from "node:os";
import { removeHome, waitFor } from "../../tests/e2e/harness.mjs";
import { waitStatus } from "../../tests/e2e/window.mjs";
import { ms, quantile } from "./measure.mjs";
import { startQueueBench } from "./queue_bench_setup.mjs";

const { rounds: ROUNDS, progress, home, appTemp, project, shared, server, openBenchThread } =
  await startQueueBench("queue_release_bench.mjs", "queue-release", true);

const counts = (driver, threadId) => driver.run(`
  const of = (list) => list.filter((entry) => entry.threadId === args[0]);
  return { started: of(window.__bench.started).length, completed: of(window.__bench.completed).length };`, threadId);

/** The `index`-th turn start of the thread, less `due`. */
const lateness = (driver, threadId, index, due) => driver.run(`
  const start = window.__bench.started.filter((entry) => entry.threadId === args[0])[args[1]];
  return start ? start.at - args[2] : null;`, threadId, index, due);

/** Puts a timed prompt into the thread's queue, due `lead` ms ahead; answers its due time. */
const schedule = (driver, threadId, text, lead) => driver.run(`
  const shared = await import(args[0]);
  const now = Date.now();
  const due = now + args[3];
  shared.chatModels().conversations.updateQueuedTurns(args[1], (turns) => [...turns,
    { id: "queued-" + crypto.randomUUID(), threadId: args[1], text: args[2], attachments: [], createdAt: now, status: "queued", deliverAt: due }]);
  return due;`, shared, threadId, text, lead);

/** The floor: a bare timer sends a turn/start of `text` at the same lead; answers its due time. */
const floorTimer = (driver, threadId, text, lead) => driver.run(`
  const shared = await import(args[0]);
  const instance = await shared.invoke("runtime_instance", {});
  // As the page starts a turn under "Full access" in the project.
  const params = {
    threadId: args[1], expectedRuntimeInstance: instance, cwd: args[4], approvalPolicy: "never", sandboxPolicy: { type: "dangerFullAccess" },
    input: [{ type: "text", text: args[2], text_elements: [] }],
  };
  const due = Date.now() + args[3];
  window.__floorError = null;
  setTimeout(() => shared.invoke("codex_rpc", { method: "turn/start", params }).catch((error) => (window.__floorError = String(error))), due - Date.now());
  return due;`, shared, threadId, text, lead, project);

const windowId = () => execFileSync("xdotool", ["search", "--onlyvisible", "--name", "Tavrin Zedi"]).toString().trim().split("\n")[0];


const LEAD = 4000;
const results = { visible: [], visibleFloor: [], hidden: [], hiddenFloor: [] };
let driver;
try {
  let threadId;
  ({ driver, threadId } = await openBenchThread());
  const id = windowId();

  /** One timed start (the page's or the floor's) in the state, its lateness in ms. */
  async function timed(hidden, start) {
    const before = await counts(driver, threadId);
    const due = await start();
    if (hidden) {
      execFileSync("xdotool", ["windowunmap", id]);
      await waitFor(async () => ((await driver.run(`return document.visibilityState;`)) === "hidden" ? true : undefined), 3000, "the page hidden");
    }
    try {
      await waitFor(async () => {
        const error = await driver.run(`return window.__floorError ?? null;`);
        if (error) throw new Error(`the floor's turn/start failed: ${error}`);
        return (await counts(driver, threadId)).completed >= before.completed + 1 ? true : undefined;
      }, LEAD + 60000, "the timed turn done");
    } finally {
      if (hidden) execFileSync("xdotool", ["windowmap", id]);
    }
    await waitStatus(driver, "Ready", 60000).catch(() => undefined);
    const late = await lateness(driver, threadId, before.started, due);
    if (typeof late !== "number") throw new Error("a timed start was not seen");
    return late;
  }

  for (const state of ["visible", "hidden"]) {
    const hidden = state === "hidden";
    for (let round = 0; round < ROUNDS; round++) {
      results[state].push(await timed(hidden, () => schedule(driver, threadId, `Timed ${state} ${round}`, LEAD)));
      results[`${state}Floor`].push(await timed(hidden, () => floorTimer(driver, threadId, `Floor ${state} ${round}`, LEAD)));
      if (hidden) await waitFor(async () => ((await driver.run(`return document.visibilityState;`)) === "visible" ? true : undefined), 5000, "the page shown");
      progress(`${state} round ${round}: ${ms(results[state].at(-1))} beside ${ms(results[`${state}Floor`].at(-1))}`);
    }
  }
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await removeHome(home);
  await removeHome(appTemp);
}

console.log(`Timed release, ${ROUNDS} releases in each state, load ${loadavg().map((value) => value.toFixed(1)).join(" ")}`);
for (const state of ["visible", "hidden"]) {
  const [p50, p95] = [quantile(results[state], 0.5), quantile(results[state], 0.95)];
  const [f50, f95] = [quantile(results[`${state}Floor`], 0.5), quantile(results[`${state}Floor`], 0.95)];
  console.log(`${state}: due to turn/started, p50 ${ms(p50)}, p95 ${ms(p95)} beside the bare timer's p50 ${ms(f50)}, p95 ${ms(f95)}; goal p95 under 250 ms ${p95 < 250 ? "(met)" : "(missed)"}`);
}
