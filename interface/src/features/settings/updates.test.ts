import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import {
  AppUpdater,
  CODEX_RESTART_NOTE,
  RUNTIME_CHECK_FAILED,
  RUNTIME_UPDATE_UNFINISHED,
  RuntimeUpdates,
  UPDATE_SERVER_INVALID,
  UPDATE_SERVER_UNREACHABLE,
  installUpdateLoop,
  resetUpdateLoop,
  type LoopClock,
  type UpdaterDeps,
} from "./updates";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

const status = (patch: Record<string, unknown> = {}) => ({
  installed: true, currentVersion: "2.1.0", latestVersion: "2.2.0", updateAvailable: true, canUpdate: true, source: "Official installer",
  error: null, path: "/home/u/.local/bin/claude", runningPath: null, runningVersion: null, restartRequired: false, notice: null, ...patch,
});
const answer = { checkedAt: 1, claude: status(), codex: status({ currentVersion: "0.9.0", latestVersion: "0.9.0", updateAvailable: false }) };

describe("runtime updates", () => {
  it("reads both runtimes and says when one has an update", async () => {
    bridge.answer("developer_runtime_updates", answer);
    const updates = new RuntimeUpdates();
    await updates.check();
    expect(updates.getState()).toMatchObject({ stale: false, error: null, answer: { claude: { latestVersion: "2.2.0" }, codex: { updateAvailable: false } } });
    expect(updates.updateAvailable).toBe(true);
  });

  it("a failed check keeps the earlier answer, marked stale", async () => {
    bridge.answerOnce("developer_runtime_updates", answer).fail("developer_runtime_updates", "The release feed timed out.");
    const updates = new RuntimeUpdates();
    await updates.check();
    await updates.check();
    expect(updates.getState()).toMatchObject({ stale: true, error: "The release feed timed out.", answer: { claude: { currentVersion: "2.1.0" } } });
  });

  it("a failed first check says so without an answer", async () => {
    bridge.fail("developer_runtime_updates", "boom");
    const updates = new RuntimeUpdates();
    await updates.check();
    expect(updates.getState()).toMatchObject({ answer: null, stale: false, error: RUNTIME_CHECK_FAILED });
  });

  it("a failed update marks the installed version stale; a later success clears it", async () => {
    bridge.answer("developer_runtime_updates", answer);
    bridge.failOnce("developer_runtime_update", "Installer exited with 1");
    const claudeUpdated = vi.fn();
    const updates = new RuntimeUpdates({ claudeUpdated });
    await updates.check();
    await updates.update("claude");
    expect(updates.getState().installedStale.claude).toBe(RUNTIME_UPDATE_UNFINISHED);
    expect(updates.getState().messages.claude).toBe("Installer exited with 1");
    expect(claudeUpdated).not.toHaveBeenCalled();
    bridge.answer("developer_runtime_update", { status: { ...answer, claude: status({ currentVersion: "2.2.0", updateAvailable: false }) }, message: "Updated.", restartRequired: false });
    await updates.update("claude");
    expect(updates.getState().installedStale.claude).toBeUndefined();
    expect(updates.getState().answer?.claude.currentVersion).toBe("2.2.0");
    expect(claudeUpdated).toHaveBeenCalledOnce();
  });

  it("a Codex update that needs a restart says so", async () => {
    bridge.answer("developer_runtime_update", { status: answer, message: "Codex updated.", restartRequired: true });
    const updates = new RuntimeUpdates();
    await updates.update("codex");
    expect(updates.getState().messages.codex).toBe(`Codex updated. ${CODEX_RESTART_NOTE}`);
    expect(bridge.callsOf("developer_runtime_update")).toEqual([{ target: "codex" }]);
  });
});

function updater(checks: Array<unknown>, install: UpdaterDeps["downloadAndInstall"] = async () => null) {
  const deps: UpdaterDeps & { restarted: number; waits: number[] } = {
    restarted: 0,
    waits: [],
    check: vi.fn(async () => {
      const next = checks.shift();
      if (next instanceof Error) throw next.message;
      return next;
    }),
    downloadAndInstall: install,
    restart: async () => void (deps.restarted += 1),
    wait: async (ms) => void deps.waits.push(ms),
  };
  return { deps, model: new AppUpdater(deps) };
}

describe("the application update", () => {
  it("retries a failed send once after 1.5 s, then names the update server", async () => {
    const { deps, model } = updater([new Error("error sending request for url (https://x): timeout"), new Error("error sending request for url (https://x): timeout")]);
    await model.check();
    expect(deps.waits).toEqual([1500]);
    expect(model.getState()).toMatchObject({ phase: "error", error: UPDATE_SERVER_UNREACHABLE });
  });

  it("a retry that succeeds finds the update", async () => {
    const { model } = updater([new Error("error sending request for url (https://x)"), { rid: 3, version: "1.40.0", body: "Notes" }]);
    await model.check();
    expect(model.getState()).toMatchObject({ phase: "available", availableVersion: "1.40.0", notes: "Notes" });
    expect(AppUpdater.describe(model.getState())).toBe("Version 1.40.0 is available.");
  });

  it("an invalid feed answer is worded without naming a host; other errors keep their text", async () => {
    const { model } = updater([new Error("The update feed did not return valid update information."), new Error("No update feed is configured.")]);
    await model.check();
    expect(model.getState().error).toBe(UPDATE_SERVER_INVALID);
    await model.check();
    expect(model.getState().error).toBe("No update feed is configured.");
  });

  it("downloads with progress, installs and restarts", async () => {
    const seen: string[] = [];
    const { deps, model } = updater([{ rid: 7, version: "1.40.0" }], async (rid, onEvent) => {
      expect(rid).toBe(7);
      onEvent({ event: "Started", data: { contentLength: 200 } });
      onEvent({ event: "Progress", data: { chunkLength: 50 } });
      seen.push(AppUpdater.describe(model.getState()));
      onEvent({ event: "Finished" });
      seen.push(AppUpdater.describe(model.getState()));
      return null;
    });
    await model.check();
    await model.install();
    expect(seen).toEqual(["Downloading the signed update… 25%", "Verifying and installing the update…"]);
    expect(AppUpdater.describe(model.getState())).toBe("Update installed. Restarting Tavrin Zedi…");
    expect(deps.restarted).toBe(1);
  });

  it("a failed install does not restart", async () => {
    const { deps, model } = updater([{ rid: 7, version: "1.40.0" }], async () => {
      throw "signature mismatch";
    });
    await model.check();
    await model.install();
    expect(model.getState()).toMatchObject({ phase: "error", error: "The update could not be completed. signature mismatch" });
    expect(deps.restarted).toBe(0);
  });

  it("no update reads as current", async () => {
    const { model } = updater([null]);
    await model.check();
    expect(AppUpdater.describe(model.getState())).toBe("You have the newest available version.");
  });
});

/** A clock whose timers run when the test moves time on. */
function fakeClock(startedAgo = 0) {
  let now = startedAgo;
  let next = 0;
  const timers = new Map<number, { at: number; run: () => void; every?: number }>();
  const clock: LoopClock & { advance(ms: number): Promise<void> } = {
    sincePageStart: () => now,
    setTimeout: (run, ms) => (timers.set(++next, { at: now + ms, run }), next),
    clearTimeout: (handle) => void timers.delete(handle as number),
    setInterval: (run, ms) => (timers.set(++next, { at: now + ms, run, every: ms }), next),
    clearInterval: (handle) => void timers.delete(handle as number),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else timers.delete(id);
        timer.run();
        await Promise.resolve();
      }
      now = end;
      for (let i = 0; i < 5; i++) await Promise.resolve();
    },
  };
  return clock;
}

describe("the update loop", () => {
  beforeEach(() => resetUpdateLoop());

  it("checks 3.5 s after the page started, once per page however often the shell mounts, then every 6 hours", async () => {
    const { deps, model } = updater([null, null, null, null]);
    const check = vi.spyOn(deps, "check");
    const clock = fakeClock(1_000);
    const first = installUpdateLoop(model, clock);
    await clock.advance(2_499);
    expect(check).not.toHaveBeenCalled();
    await clock.advance(1);
    expect(check).toHaveBeenCalledTimes(1);
    expect(model.getState().phase).toBe("current");
    first();
    // The shell mounts again: no second start-up check.
    const second = installUpdateLoop(model, clock);
    await clock.advance(10_000);
    expect(check).toHaveBeenCalledTimes(1);
    await clock.advance(6 * 60 * 60 * 1000);
    expect(check).toHaveBeenCalledTimes(2);
    second();
    await clock.advance(7 * 60 * 60 * 1000);
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("a shell gone before 3.5 s leaves the first check to the next mount", async () => {
    const { deps, model } = updater([null]);
    const check = vi.spyOn(deps, "check");
    const clock = fakeClock();
    installUpdateLoop(model, clock)();
    await clock.advance(5_000);
    expect(check).not.toHaveBeenCalled();
    installUpdateLoop(model, clock);
    await clock.advance(0);
    expect(check).toHaveBeenCalledTimes(1);
  });

  it("an automatic check shows nothing while it runs and only logs its failure, after one retry of a failed send", async () => {
    const logged: string[] = [];
    const { deps, model } = updater([new Error("error sending request for url (https://feed): dns"), new Error("error sending request for url (https://feed): dns")]);
    deps.log = (message) => logged.push(message);
    const phases: string[] = [];
    model.subscribe(() => phases.push(model.getState().phase));
    await model.checkAutomatically();
    expect(deps.waits).toEqual([1500]);
    expect(phases).toEqual([]);
    expect(model.getState()).toMatchObject({ phase: "idle", error: null });
    expect(logged).toEqual(["Automatic update check failed: error sending request for url (https://feed): dns"]);
  });

  it("an automatic check offers a found update and installs nothing", async () => {
    const install = vi.fn(async () => null);
    const { model } = updater([{ rid: 4, version: "1.32.0", body: "Faster" }], install);
    await model.checkAutomatically();
    expect(model.getState()).toMatchObject({ phase: "available", availableVersion: "1.32.0" });
    expect(install).not.toHaveBeenCalled();
  });

  it("skips while an update downloads", async () => {
    let finish: () => void = () => undefined;
    const { deps, model } = updater([{ rid: 4, version: "1.32.0" }], () => new Promise((resolve) => (finish = () => resolve(null))));
    await model.check();
    const installing = model.install();
    const check = vi.spyOn(deps, "check");
    await model.checkAutomatically();
    expect(check).not.toHaveBeenCalled();
    finish();
    await installing;
  });

  it("a user's failed check is logged and shown", async () => {
    const logged: string[] = [];
    const { deps, model } = updater([new Error("The update feed did not return valid update information.")]);
    deps.log = (message) => logged.push(message);
    await model.check();
    expect(model.getState().phase).toBe("error");
    expect(logged).toEqual(["Update check failed: The update feed did not return valid update information."]);
  });
});
