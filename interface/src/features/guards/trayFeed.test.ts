import { describe, expect, it } from "vitest";
import { TrayFeed, trayPair, type TrayPair } from "./trayFeed";

function feed(failConfigure = false) {
  let pair: TrayPair = { working: 0, approvals: 0 };
  const sent: TrayPair[] = [];
  const configured: boolean[] = [];
  const release: Array<() => void> = [];
  const model = new TrayFeed({
    configure: (enabled) => {
      configured.push(enabled);
      if (failConfigure) return Promise.reject(new Error("No status area."));
      return new Promise((resolve) => release.push(() => resolve(null)));
    },
    status: async (next) => void sent.push(next),
    pair: () => pair,
  });
  const settle = async () => {
    for (const done of release.splice(0)) done();
    for (let i = 0; i < 3; i++) await Promise.resolve();
  };
  return { model, sent, configured, settle, set: (next: TrayPair) => void (pair = next) };
}

describe("the tray feed", () => {
  it("counts starting and running threads and every pending approval", () => {
    const task = (status: string, approvals = 0) => ({ status, approvals: Array.from({ length: approvals }) });
    expect(trayPair([task("running", 1), task("starting"), task("completed", 2), task("error"), task("idle")])).toEqual({ working: 2, approvals: 3 });
    expect(trayPair([])).toEqual({ working: 0, approvals: 0 });
  });

  it("sends nothing before the configuration to true succeeded, then the pair once and only on changes", async () => {
    const { model, sent, settle, set } = feed();
    set({ working: 1, approvals: 0 });
    model.changed();
    const configuring = model.configure(true);
    model.changed();
    expect(sent).toEqual([]);
    await settle();
    await configuring;
    expect(sent).toEqual([{ working: 1, approvals: 0 }]);
    model.changed();
    set({ working: 1, approvals: 2 });
    model.changed();
    model.changed();
    set({ working: 0, approvals: 0 });
    model.changed();
    expect(sent).toEqual([{ working: 1, approvals: 0 }, { working: 1, approvals: 2 }, { working: 0, approvals: 0 }]);
  });

  it("stops sending once switched off, and a slower earlier true does not switch it back on", async () => {
    const { model, sent, configured, settle, set } = feed();
    const on = model.configure(true);
    const off = model.configure(false);
    await settle();
    await Promise.all([on, off]);
    set({ working: 3, approvals: 0 });
    model.changed();
    expect(configured).toEqual([true, false]);
    expect(sent).toEqual([]);
  });

  it("a failed configuration sends no pair and reports the failure", async () => {
    const { model, sent } = feed(true);
    await expect(model.configure(true)).rejects.toThrow("No status area.");
    model.changed();
    expect(sent).toEqual([]);
  });
});
