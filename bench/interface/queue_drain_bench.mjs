// The queue's drain in the real window, run by the real codex app server against the loopback
// LM Studio stand-in: a message queued during a turn starts as the next turn once the turn ends.
// Measured in the page's clock, from the arrival of the turn's `turn/completed` event to the
// arrival of the queued turn's `turn/started` (the app server took its `turn/start`), over the
// rounds; beside a bare listener in the same page that sends a `turn/start` of another text on
// the thread when the turn's `turn/completed` arrives, timed the same way. Goal: the page's p50 and p95 within 1.2× of the floor's.
// Printed: one line per quantile with the floor, the goal and the ratio, and the load.
// Usage (under a display): node queue_drain_bench.mjs <application> <interface build> <codex> <LM Studio stand-in> [rounds]
import { loadavg } from "node:os";
import { removeHome, waitFor } from "../../tests/e2e/harness.mjs";
import { click, typeInto, waitStatus } from "../../tests/e2e/window.mjs";
import { ms, quantile } from "./measure.mjs";
import { send, startQueueBench } from "./queue_bench_setup.mjs";

const { rounds: ROUNDS, progress, home, appTemp, project, shared, server, openBenchThread } =
  await startQueueBench("queue_drain_bench.mjs", "queue-drain");

/** The thread's counts of started and completed turns so far. */
const counts = (driver, threadId) => driver.run(`
  const of = (list) => list.filter((entry) => entry.threadId === args[0]);
  return { started: of(window.__bench.started).length, completed: of(window.__bench.completed).length };`, threadId);

/** From the `completed`-th turn end to the `started`-th turn start of the thread (both counted from 0). */
const gap = (driver, threadId, completed, started) => driver.run(`
  const of = (list) => list.filter((entry) => entry.threadId === args[0]);
  const end = of(window.__bench.completed)[args[1]];
  const start = of(window.__bench.started)[args[2]];
  return end && start ? start.at - end.at : null;`, threadId, completed, started);

/** Arms the floor: on the thread's next turn/completed, a bare turn/start with `text`. */
const armFloor = (driver, threadId, text) => driver.run(`
  const shared = await import(args[0]);
  const instance = await shared.invoke("runtime_instance", {});
  // As the page starts a turn under "Full access" in the project.
  const params = {
    threadId: args[1], expectedRuntimeInstance: instance, cwd: args[3], approvalPolicy: "never", sandboxPolicy: { type: "dangerFullAccess" },
    input: [{ type: "text", text: args[2], text_elements: [] }],
  };
  window.__floorError = null;
  let armed = true;
  const stop = await shared.listenCodexEvents((event) => {
    if (!armed || event?.method !== "turn/completed" || event.params?.threadId !== args[1]) return;
    armed = false;
    shared.invoke("codex_rpc", { method: "turn/start", params }).catch((error) => (window.__floorError = String(error)));
    stop();
  });
  return true;`, shared, threadId, text, project);


const results = { page: [], floor: [] };
let driver;
try {
  let threadId;
  ({ driver, threadId } = await openBenchThread());

  for (let round = 0; round < ROUNDS; round++) {
    // The page: a message queued during a turn the stand-in answers late.
    let before = await counts(driver, threadId);
    await send(driver, `Drain round ${round} WAIT:1500`);
    await waitStatus(driver, "Working", 60000);
    await typeInto(driver, "textarea[aria-label=Message]", `Queued round ${round}`);
    await click(driver, ".composer-send", "Queue");
    await waitFor(async () => ((await counts(driver, threadId)).completed >= before.completed + 2 ? true : undefined), 60000, `the queued round ${round} done`);
    await waitStatus(driver, "Ready", 60000);
    const latency = await gap(driver, threadId, before.completed, before.started + 1);
    // The floor: the same start sent by a bare listener when the turn ends.
    before = await counts(driver, threadId);
    await send(driver, `Floor round ${round} WAIT:1500`);
    await waitStatus(driver, "Working", 60000);
    await armFloor(driver, threadId, `Floor queued ${round}`);
    await waitFor(async () => {
      const error = await driver.run(`return window.__floorError;`);
      if (error) throw new Error(`the floor's turn/start failed: ${error}`);
      return (await counts(driver, threadId)).completed >= before.completed + 2 ? true : undefined;
    }, 60000, `the floor round ${round} done`);
    await waitStatus(driver, "Ready", 60000).catch(() => undefined);
    const floor = await gap(driver, threadId, before.completed, before.started + 1);
    if (typeof latency !== "number" || typeof floor !== "number") throw new Error(`round ${round} was not timed (${latency}, ${floor})`);
    results.page.push(latency);
    results.floor.push(floor);
    progress(`round ${round}: ${ms(latency)} beside ${ms(floor)}`);
  }
} finally {
  if (driver) await driver.close().catch(() => undefined);
  server.kill();
  await removeHome(home);
  await removeHome(appTemp);
}

console.log(`Queue drain, ${ROUNDS} turns, load ${loadavg().map((value) => value.toFixed(1)).join(" ")}`);
for (const [name, q] of [["p50", 0.5], ["p95", 0.95]]) {
  const [page, floor] = [quantile(results.page, q), quantile(results.floor, q)];
  const ratio = page / floor;
  console.log(`turn/completed to the queued turn's turn/started, ${name}: ${ms(page)} beside the bare listener's ${ms(floor)}; goal 1.2×, ratio ${ratio.toFixed(2)}× ${ratio <= 1.2 ? "(met)" : "(missed)"}`);
}
