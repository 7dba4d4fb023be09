// What the interface benchmarks share: figures (quantiles, milliseconds, ratios, the one-line
// verdict beside a floor), the wait for a window that draws its frames on time again, and the
// page-side measurement of a stream of provider events from arrival to the painted frame.

export function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}
export const ms = (value) => `${value.toFixed(1)} ms`;
export const ratio = (a, b) => `${(a / b).toFixed(2)}×`;

/** One verdict on one line: what was compared, its floor, the ratio and the goal. */
export function verdict(what, floorName, measured, floorValue, goal) {
  const value = measured / floorValue;
  // What never happened (all text never painted) meets no goal.
  const met = measured !== null && measured !== undefined && Number.isFinite(value) && value <= goal;
  return `${what} / ${floorName}: ${ratio(measured, floorValue)} (goal ≤ ${goal}×) ${met ? "met" : "MISSED"}`;
}

/** Waits until the window draws its frames on time again (20 in a row under 40 ms, 15 s at most). */
export const SETTLE = `
  const begun = performance.now();
  let last = begun;
  for (let calm = 0; calm < 20 && performance.now() - begun < 15000; ) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = performance.now();
    calm = now - last < 40 ? calm + 1 : 0;
    last = now;
  }
  return true;`;

/**
 * The page-side measurement of a stream (a script for `driver.run`; args[0] is the text length
 * expected in all, args[1] turns the per-frame trace on). A listener on the core's `single` and
 * `batched` events notes when each event arrives and how much answer text has arrived with it;
 * `textOf` (the source of a function of one relayed payload) answers its text and item, or null.
 * A frame loop notes, after every painted frame, how much of the answer the page shows:
 * `setup` (run before the loop starts) defines `bench.shown()`, and may define `bench.onText`.
 * `bench.itemStarts` maps each item to the text that had arrived before its first piece, and
 * `bench.itemFirsts` to that first piece.
 */
export function streamMeasure({ single, batched, textOf, setup }) {
  return `
  const bench = (window.__bench ??= {});
  bench.arrivals = []; bench.frames = []; bench.events = 0; bench.done = false; bench.firstArrival = null; bench.lastArrival = null;
  bench.trace = args[1] ? [] : null;
  bench.fetches = [];
  if (bench.trace && !bench.fetchPatched) {
    bench.fetchPatched = true;
    const fetch = window.fetch;
    window.fetch = function (url, ...rest) {
      const entry = [String(url).replace("ipc://localhost/", ""), performance.now()];
      (window.__bench.fetches ??= []).push(entry);
      const answer = fetch.call(this, url, ...rest);
      answer.then(() => entry.push(performance.now()), () => entry.push(-1));
      return answer;
    };
  }
  bench.expected = 0; bench.allShownAt = null; bench.firstShownAt = null; bench.frameEnds = []; bench.deliveries = [];
  bench.itemStarts = new Map(); bench.itemFirsts = new Map(); bench.onText = null; bench.total = args[0];
  const internals = window.__TAVRIN_INTERNALS__;
  // A delivery from the core is parsed before any listener runs: its arrival is that moment,
  // so the page's own listeners, which run before this one, are inside the measured time.
  bench.needle = ${JSON.stringify(`"${single}`)};
  if (!bench.parsePatched) {
    bench.parsePatched = true;
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      if (typeof text !== "string" || !text.includes(window.__bench.needle)) return parse.call(this, text, reviver);
      const bench = window.__bench;
      const begun = performance.now();
      const value = parse.call(this, text, reviver);
      const now = performance.now();
      bench.delivered = begun;
      // Each delivery: when its parse began, how long the parse took, its size, and (set by the
      // listener below, which runs after the page's own) when its last event was handled.
      bench.deliveries.push(bench.delivery = { begun, parse: now - begun, bytes: text.length, end: now });
      return value;
    };
  }
  const textOf = ${textOf};
  const onEnvelope = (envelope) => {
    bench.events += 1;
    if (bench.delivery) bench.delivery.end = performance.now();
    const now = bench.delivered ?? performance.now();
    bench.firstArrival ??= now;
    bench.lastArrival = now;
    const piece = textOf(envelope);
    if (piece && piece.text) {
      if (!bench.itemStarts.has(piece.item)) { bench.itemStarts.set(piece.item, bench.expected); bench.itemFirsts.set(piece.item, piece.text); }
      bench.expected += piece.text.length;
      bench.onText?.(piece.text, piece.item);
      bench.arrivals.push([now, bench.expected]);
    }
  };
  bench.listeners = [];
  for (const [name, isBatch] of [[${JSON.stringify(single)}, false], [${JSON.stringify(batched)}, true]]) {
    const handler = internals.transformCallback((event) => { for (const envelope of isBatch ? event.payload : [event.payload]) onEnvelope(envelope); });
    bench.listeners.push([name, await internals.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler })]);
  }
  ${setup}
  // After each frame: what the page shows, and when that frame was painted.
  let resolved = 0;
  let last = null;
  const loop = (now) => {
    if (last !== null) {
      bench.frames.push(now - last);
      bench.frameEnds.push(now);
    }
    last = now;
    const shown = bench.shown();
    if (bench.trace) bench.trace.push([Math.round(now), bench.expected, shown, bench.deliveries.length, [...document.querySelectorAll("[data-entry-id]")].map((a) => a.dataset.entryId.slice(0, 14) + ":" + a.textContent.length).slice(-4).join(" ")]);
    // The first task after this frame's rendering update. (Not a message on a new
    // MessageChannel each frame: in the web view, after a few minutes of frames those messages
    // arrived seconds late, the delay growing run after run and draining once the loop stopped.)
    setTimeout(() => {
      const painted = performance.now();
      while (resolved < bench.arrivals.length && bench.arrivals[resolved][1] - 1 <= shown) {
        bench.arrivals[resolved].push(painted - bench.arrivals[resolved][0]);
        resolved += 1;
      }
      if (shown > 0 && bench.firstShownAt === null) bench.firstShownAt = painted;
      if (bench.total && shown >= bench.total - 1 && bench.allShownAt === null) bench.allShownAt = painted;
    }, 0);
    if (!bench.done) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  return bench.listeners.map(([, id]) => id);
`;
}

/** The stream's figures once all its text is painted (60 s at most), its listeners taken away. */
export const STREAM_RESULTS = `
  const bench = window.__bench;
  for (let i = 0; i < 1200 && bench.allShownAt === null; i++) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 200));
  bench.done = true;
  for (const [name, id] of bench.listeners) await window.__TAVRIN_INTERNALS__.invoke("plugin:event|unlisten", { event: name, eventId: id });
  const latencies = bench.arrivals.filter((entry) => entry.length === 3).map((entry) => entry[2]);
  // After the last text piece arrived the answer is complete: a long frame after it is its row.
  const lastText = bench.arrivals.length > 0 ? bench.arrivals[bench.arrivals.length - 1][0] : null;
  // What the page ran during each frame over 50 ms: the deliveries that began in it.
  const long = [];
  bench.frames.forEach((length, index) => {
    if (length <= 50) return;
    const end = bench.frameEnds[index];
    const inside = bench.deliveries.filter((item) => item.begun >= end - length && item.begun < end);
    long.push({ length, completing: lastText !== null && end - length > lastText, deliveries: inside.length, bytes: inside.reduce((sum, item) => sum + item.bytes, 0),
      parse: inside.reduce((sum, item) => sum + item.parse, 0), handled: inside.reduce((sum, item) => sum + (item.end - item.begun - item.parse), 0),
      longest: Math.max(0, ...inside.map((item) => item.end - item.begun)) });
  });
  return {
    long, events: bench.events, arrivals: bench.arrivals.length, latencies, frames: bench.frames,
    trace: bench.trace, fetches: bench.fetches, firstArrival: bench.firstArrival, deliveryLog: bench.deliveries.map((d) => [Math.round(d.begun), Math.round(d.parse), Math.round(d.end - d.begun), d.bytes]),
    firstShown: bench.firstShownAt === null ? null : bench.firstShownAt - bench.firstArrival,
    lastText: lastText === null ? null : lastText - bench.firstArrival,
    span: bench.lastArrival - bench.firstArrival, total: bench.allShownAt === null ? null : bench.allShownAt - bench.firstArrival,
  };
`;

/** The figures of one measured stream, each line led by `name`. */
export function reportStream(name, result) {
  const long = result.frames.filter((t) => t > 16.7).length;
  const worst = Math.max(...result.frames);
  console.log(`${name}: ${result.events} events in ${ms(result.span)} (${Math.round(result.events / (result.span / 1000))} events per second); `
    + `all text painted ${result.total === null ? "never" : ms(result.total)} after the first event`);
  // Text shown only once it has all arrived has an event to paint of at least the stream's own length.
  console.log(`${name}: first text painted ${result.firstShown === null ? "never" : ms(result.firstShown)} after the first event; the last text event arrived after ${result.lastText === null ? "none" : ms(result.lastText)}`);
  console.log(`${name}: event to paint p50 ${ms(quantile(result.latencies, 0.5))}, p95 ${ms(quantile(result.latencies, 0.95))} (${result.latencies.length} of ${result.arrivals} text events)`);
  console.log(`${name}: frames p50 ${ms(quantile(result.frames, 0.5))}, p95 ${ms(quantile(result.frames, 0.95))}, worst ${ms(worst)}, ${long} of ${result.frames.length} over 16.7 ms, ${result.frames.filter((t) => t > 50).length} over 50 ms`);
  // The longest of them (a busy machine can give thousands).
  const longest = [...result.long].sort((a, b) => b.length - a.length).slice(0, 12);
  if (result.long.length > longest.length) console.log(`${name}:   the ${longest.length} longest of ${result.long.length} frames over 50 ms (${result.long.filter((frame) => frame.completing).length} of them after the last text delta):`);
  for (const frame of longest) {
    console.log(`${name}:   a frame of ${ms(frame.length)}${frame.completing ? " after the last text delta" : ""}: ${frame.deliveries === 0 ? "no delivery began in it"
      : `${frame.deliveries} deliveries (${(frame.bytes / 1024).toFixed(0)} KB) parsed in ${ms(frame.parse)} and handled in ${ms(frame.handled)}, the longest ${ms(frame.longest)}`}`);
  }
}

/** The per-frame trace, commands and deliveries of measured streams (BENCH_TRACE). */
export function printStreamTrace(results) {
  for (const [name, result] of results) {
    console.log(`trace ${name}: frame end, text arrived, text shown, deliveries so far (ms from first event)`);
    for (const [at, expected, shown, count, rows] of result.trace) if (at >= result.firstArrival - 50) console.log(`  ${(at - result.firstArrival).toFixed(0)} ${expected} ${shown} ${count} ${rows}`);
    console.log(`trace ${name}: commands: name, sent, answered`);
    for (const [what, sent, answered] of result.fetches ?? []) console.log(`  ${what} ${(sent - result.firstArrival).toFixed(0)} ${answered === undefined ? "-" : (answered - result.firstArrival).toFixed(0)}`);
    console.log(`trace ${name}: deliveries: begun, parse, parse + handled, bytes`);
    for (const [begun, parse, busy, bytes] of result.deliveryLog) console.log(`  ${(begun - result.firstArrival).toFixed(0)} ${parse} ${busy} ${bytes}`);
  }
}

/** The three stream verdicts of an application beside its floor, each on one line. */
export function streamVerdicts(what, floorName, application, floor) {
  console.log(verdict(`${what} total time`, floorName, application.total, floor.total, 1.25));
  console.log(verdict(`${what} event to paint p95`, floorName, quantile(application.latencies, 0.95), quantile(floor.latencies, 0.95), 1.5));
  const over = application.frames.filter((t) => t > 50).length;
  console.log(`${what} frames over 50 ms: ${over} (goal 0; ${floorName}: ${floor.frames.filter((t) => t > 50).length}), `
    + `of them ${application.long.filter((frame) => frame.completing).length} after the last text delta ${over === 0 ? "met" : "MISSED"}`);
}

// Key event to painted character, for keys the driver types into the focused field: from
// `performance.now()` in a keydown listener on the window's capture phase (the first script to
// see the key) to the task after the next animation frame's callbacks (the frame that draws the
// character). The key event's own `timeStamp` is noted beside it, on the same clock, and
// where the time went: keydown to input, input to frame, frame to after paint.
export const ARM_KEYS = `
  const target = document.querySelector(args[0]);
  const bench = (window.__bench ??= {});
  bench.keys = [];
  bench.keyDetail = [];
  bench.stopKeys?.();
  let pending = null;
  const down = (event) => {
    if (event.target !== target) return;
    pending = { down: performance.now(), stamp: event.timeStamp };
  };
  const input = () => {
    if (pending === null) return;
    const key = pending;
    pending = null;
    key.input = performance.now();
    requestAnimationFrame((frameTime) => {
      key.frame = performance.now();
      key.frameTime = frameTime;
      setTimeout(() => {
        const painted = performance.now();
        bench.keys.push(painted - key.down);
        bench.keyDetail.push([key.down - key.stamp, key.input - key.down, key.frame - key.input, painted - key.frame]);
      }, 0);
    });
  };
  window.addEventListener("keydown", down, true);
  target.addEventListener("input", input);
  bench.stopKeys = () => { window.removeEventListener("keydown", down, true); target.removeEventListener("input", input); };
  target.focus();
  return document.activeElement === target;
`;

export async function typeKeys(driver, count) {
  const actions = [];
  for (let i = 0; i < count; i += 1) {
    const key = "abcdefghij"[i % 10];
    actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "pause", duration: 80 });
  }
  await driver.request("POST", driver.sessionPath("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
  await driver.request("DELETE", driver.sessionPath("/actions"));
  await new Promise((resolve) => setTimeout(resolve, 300));
  return await driver.run(`const keys = window.__bench.keys; window.__bench.stopKeys(); return keys;`);
}

/** Where the last typed keys' time went, per key: [keydown seen − key's timeStamp, keydown → input, input → frame, frame → after paint]. */
export async function keyDetail(driver) {
  return await driver.run(`return window.__bench.keyDetail ?? [];`);
}
