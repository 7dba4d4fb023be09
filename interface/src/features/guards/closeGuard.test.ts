import { afterEach, describe, expect, it } from "vitest";
import type { ShellInternals } from "../../bridge/core";
import { flushStoredWrites, writeStoredValue } from "../persistence/store";
import { CLOSE_CANCELLED_EVENT, CLOSE_REQUESTED_EVENT, installCloseGuard, watchCloseRequests, type CloseGuardHandle } from "./closeGuard";
import { flushPendingSaves, registerPendingSave } from "./pendingSaves";

type Callback = (data: unknown) => void;

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * A stand-in for the shell's script and the core's close guard: claims are answered from a
 * queue the test fills (a value or a deferred answer), every command is recorded.
 */
function fakeShell(options: { failListen?: string; answer?: (cmd: string, args: Record<string, unknown>) => unknown } = {}) {
  const callbacks = new Map<number, Callback>();
  const listeners = new Map<string, number>();
  const claims: Array<unknown> = [];
  const log: string[] = [];
  let next = 1;
  const shell: ShellInternals = {
    metadata: { currentWindow: { label: "main" }, currentWebview: { windowLabel: "main", label: "main" } },
    invoke: async (cmd, rawArgs) => {
      const args = (rawArgs ?? {}) as Record<string, unknown>;
      if (cmd === "plugin:event|listen") {
        const event = args.event as string;
        log.push(`listen ${event}`);
        if (event === options.failListen) throw "The event plugin refused the listener.";
        expect(args.target).toEqual({ kind: "Window", label: "main" });
        listeners.set(event, args.handler as number);
        return next++;
      }
      if (cmd === "plugin:event|unlisten") {
        log.push(`unlisten ${args.event as string}`);
        listeners.delete(args.event as string);
        return null;
      }
      if (cmd === "close_guard_claim") {
        log.push("claim");
        const answer = claims.length > 0 ? claims.shift() : null;
        return answer && typeof answer === "object" && "promise" in answer ? await (answer as Deferred<unknown>).promise : answer;
      }
      if (cmd === "close_guard_finish") {
        log.push(`finish ${JSON.stringify(args)}`);
        return options.answer ? options.answer(cmd, args) : true;
      }
      return options.answer ? options.answer(cmd, args) : null;
    },
    transformCallback: (callback) => {
      const id = next++;
      callbacks.set(id, (data) => callback?.(data));
      return id;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
    runCallback: (id, data) => callbacks.get(id)?.(data),
    deliver: () => undefined,
    convertFileSrc: (path) => path,
  };
  (globalThis as unknown as { window: unknown }).window = { __TAVRIN_INTERNALS__: shell };
  const emit = (event: string, payload: unknown) => {
    const handler = listeners.get(event);
    if (handler === undefined) throw new Error(`no listener for ${event}`);
    callbacks.get(handler)?.({ event, id: 0, payload });
  };
  return { claims, log, listeners, emit };
}

/** A flush the test completes by hand; each call is recorded. */
function manualFlush() {
  const runs: Array<Deferred<string | null>> = [];
  return {
    runs,
    flush: () => {
      const run = deferred<string | null>();
      runs.push(run);
      return run.promise;
    },
  };
}

let handle: CloseGuardHandle | null = null;
afterEach(() => {
  handle?.stop();
  handle = null;
  delete (globalThis as unknown as { window?: unknown }).window;
});

function install(flush: () => Promise<string | null>, reports: string[] = [], doc: EventTarget & { hidden: boolean } | null = null) {
  handle = installCloseGuard({ flush, report: (message) => reports.push(message), doc });
  return handle;
}

describe("close guard (page side)", () => {
  it("registers the cancellation listener, then the close listener, then claims once", async () => {
    const shell = fakeShell();
    shell.claims.push({ requestId: 3 });
    expect(await install(async () => null).ready).toBe(true);
    await settle();
    expect(shell.log).toEqual([
      `listen ${CLOSE_CANCELLED_EVENT}`,
      `listen ${CLOSE_REQUESTED_EVENT}`,
      "claim",
      `finish {"requestId":3,"result":"saved","error":null}`,
    ]);
  });

  it("claims, flushes and reports the outcome on each close request", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    const reports: string[] = [];
    await install(flush.flush, reports).ready;
    await settle();
    expect(shell.log.at(-1)).toBe("claim");

    shell.claims.push({ requestId: 1 });
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(flush.runs).toHaveLength(1);
    expect(shell.log.filter((entry) => entry.startsWith("finish"))).toEqual([]);
    flush.runs[0].resolve(null);
    await settle();
    expect(shell.log.at(-1)).toBe(`finish {"requestId":1,"result":"saved","error":null}`);

    shell.claims.push({ requestId: 2 });
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    flush.runs[1].resolve("Pending changes could not be saved (zelk.settings).; A transcript could not be saved.");
    await settle();
    expect(shell.log.at(-1)).toBe(
      `finish {"requestId":2,"result":"failed","error":"Pending changes could not be saved (zelk.settings).; A transcript could not be saved."}`,
    );
    expect(reports).toEqual(["Could not save pending changes: Pending changes could not be saved (zelk.settings).; A transcript could not be saved."]);
  });

  it("ends the claim without flushing when the core has no close request waiting", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    await install(flush.flush).ready;
    await settle();
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(shell.log.filter((entry) => entry === "claim")).toHaveLength(2);
    expect(flush.runs).toHaveLength(0);
  });

  it("drops a claim the core cancelled and claims again at once", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    await install(flush.flush).ready;
    await settle();

    shell.claims.push({ requestId: 4 });
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(flush.runs).toHaveLength(1);

    // Request 4 ended (for example after the native prompt's "Keep open") and the user asked
    // to close again: the waiting request 5 is claimed without another close event.
    shell.claims.push({ requestId: 5 });
    shell.emit(CLOSE_CANCELLED_EVENT, { requestId: 4 });
    await settle();
    expect(flush.runs).toHaveLength(2);
    flush.runs[0].resolve(null);
    flush.runs[1].resolve(null);
    await settle();
    expect(shell.log.filter((entry) => entry.startsWith("finish"))).toEqual([`finish {"requestId":5,"result":"saved","error":null}`]);
  });

  it("ignores a claim answer at or below the cancelled watermark", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    await install(flush.flush).ready;
    await settle();
    shell.emit(CLOSE_CANCELLED_EVENT, { requestId: 7 });
    await settle();
    shell.claims.push({ requestId: 7 });
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(flush.runs).toHaveLength(0);
    expect(shell.log.filter((entry) => entry.startsWith("finish"))).toEqual([]);
  });

  it("claims a close request that arrives while a claim waits for its answer after that claim", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    const answer = deferred<unknown>();
    shell.claims.push(answer);
    const ready = install(flush.flush).ready;
    await ready;
    await settle();
    expect(shell.log.filter((entry) => entry === "claim")).toHaveLength(1);

    // Two more requests while the start-up claim is unanswered: one claim follows, not two at once.
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(shell.log.filter((entry) => entry === "claim")).toHaveLength(1);

    shell.claims.push({ requestId: 9 });
    answer.resolve(null);
    await settle();
    expect(shell.log.filter((entry) => entry === "claim")).toHaveLength(2);
    flush.runs[0].resolve(null);
    await settle();
    expect(shell.log.at(-1)).toBe(`finish {"requestId":9,"result":"saved","error":null}`);
    expect(shell.log.filter((entry) => entry === "claim")).toHaveLength(2);
  });

  it("tells the close watchers of each close request before claiming, and closes even when one fails", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    const reports: string[] = [];
    const seen: string[] = [];
    const stopFirst = watchCloseRequests(() => {
      seen.push(`watcher after ${shell.log.filter((entry) => entry === "claim").length} claims`);
    });
    const stopBroken = watchCloseRequests(() => {
      throw new Error("the microphone would not let go");
    });
    try {
      await install(flush.flush, reports).ready;
      await settle();
      expect(seen).toEqual([]);
      shell.claims.push({ requestId: 3 });
      shell.emit(CLOSE_REQUESTED_EVENT, null);
      await settle();
      expect(seen).toEqual(["watcher after 1 claims"]);
      expect(reports).toEqual(["Could not prepare for closing: the microphone would not let go"]);
      flush.runs[0].resolve(null);
      await settle();
      expect(shell.log.at(-1)).toBe(`finish {"requestId":3,"result":"saved","error":null}`);
    } finally {
      stopFirst();
      stopBroken();
    }
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(seen).toHaveLength(1);
  });

  it("serves a repeated close request of a claim in progress with that claim", async () => {
    const shell = fakeShell();
    const flush = manualFlush();
    await install(flush.flush).ready;
    await settle();
    shell.claims.push({ requestId: 2 });
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    await settle();
    shell.emit(CLOSE_REQUESTED_EVENT, null);
    flush.runs[0].resolve(null);
    await settle();
    expect(shell.log.filter((entry) => entry === "claim")).toHaveLength(2);
    expect(shell.log.filter((entry) => entry.startsWith("finish"))).toHaveLength(1);
  });

  it("reports failing commands and a failed registration with their sentences", async () => {
    const shell = fakeShell({
      answer: (cmd) => {
        if (cmd === "close_guard_finish") throw "Command close_guard_finish not found";
        return null;
      },
    });
    const reports: string[] = [];
    shell.claims.push({ requestId: 1 });
    await install(async () => null, reports).ready;
    await settle();
    expect(reports).toEqual(["Could not complete the close request: Command close_guard_finish not found"]);

    handle!.stop();
    fakeShell({ failListen: CLOSE_REQUESTED_EVENT });
    const failed: string[] = [];
    const second = install(async () => null, failed);
    expect(await second.ready).toBe(false);
    expect(failed).toEqual(["Could not register close handling: The event plugin refused the listener."]);
  });

  it("removes the cancellation listener again when the close listener cannot be registered", async () => {
    const shell = fakeShell({ failListen: CLOSE_REQUESTED_EVENT });
    await install(async () => null).ready;
    await settle();
    expect(shell.log).toEqual([`listen ${CLOSE_CANCELLED_EVENT}`, `listen ${CLOSE_REQUESTED_EVENT}`, `unlisten ${CLOSE_CANCELLED_EVENT}`]);
  });

  it("flushes in the background when the page is hidden", async () => {
    fakeShell();
    const doc = Object.assign(new EventTarget(), { hidden: false });
    let flushes = 0;
    await install(async () => {
      flushes += 1;
      return null;
    }, [], doc).ready;
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(flushes).toBe(0);
    doc.hidden = true;
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(flushes).toBe(1);
    handle!.stop();
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(flushes).toBe(1);
  });

  it("does nothing outside the desktop shell", async () => {
    const doc = Object.assign(new EventTarget(), { hidden: true });
    let flushes = 0;
    const outside = install(async () => {
      flushes += 1;
      return null;
    }, [], doc);
    expect(await outside.ready).toBe(false);
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(flushes).toBe(0);
  });
});

describe("pending saves", () => {
  it("waits for every save and joins the failures in order", async () => {
    const finished: string[] = [];
    const slow = deferred<void>();
    const outcome = flushPendingSaves([
      async () => {
        throw new Error("Pending changes could not be saved (zelk.settings).");
      },
      async () => {
        await slow.promise;
        finished.push("slow");
      },
      () => {
        throw "A global instruction file needs attention.";
      },
    ]);
    await settle();
    expect(finished).toEqual([]);
    slow.resolve();
    expect(await outcome).toBe("Pending changes could not be saved (zelk.settings).; A global instruction file needs attention.");
    expect(finished).toEqual(["slow"]);
  });

  it("includes the stored state's pending writes and what other modules register", async () => {
    let writable = false;
    const shell = fakeShell({
      answer: (cmd) => {
        if (cmd === "state_write" && !writable) throw "The state database is locked.";
        return null;
      },
    });
    writeStoredValue("zelk.closeGuardTest", 1);
    const unregister = registerPendingSave(async () => {
      throw new Error("A transcript could not be saved.");
    });
    try {
      shell.claims.push({ requestId: 6 });
      await install(() => flushPendingSaves()).ready;
      await settle();
      await settle();
      expect(shell.log.at(-1)).toBe(
        `finish {"requestId":6,"result":"failed","error":"Pending changes could not be saved (zelk.closeGuardTest).; A transcript could not be saved."}`,
      );
    } finally {
      unregister();
      writable = true;
      await flushStoredWrites();
    }
    expect(await flushPendingSaves()).toBeNull();
  });
});
