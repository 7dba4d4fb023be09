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
