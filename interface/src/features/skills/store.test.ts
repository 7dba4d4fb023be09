import { describe, expect, it } from "vitest";
import { INSTALL_RUNNING, INSTALLED_NOT_PREPARED, installKey, NO_FOLDER_FOR_INSTALL, openRequestStep, SKILL_GONE_ON_RESTORE, SKILL_NOT_LISTED_ON_OPEN, SKILLS_PANE_POLL_MS, SKILLS_VIEW_POLL_MS, SkillsStore } from "./store";

interface Harness {
  store: SkillsStore;
  calls: Array<[string, Record<string, unknown>]>;
  rpc: unknown[];
  stored: Map<string, unknown>;
  scan: { value: unknown[] };
  timers: Map<number, { run: () => void; ms: number }>;
  clock: { now: number };
  visible: { value: boolean };
  install: { gate: Promise<void> | null; failure: string | null; adds: unknown[] };
}

function harness(folder: string | null = "/skills", syncGate?: { wait: Promise<void> | null; pending: number }): Harness {
  const stored = new Map<string, unknown>(folder ? [["zelk.skillsFolder", folder]] : []);
  const calls: Array<[string, Record<string, unknown>]> = [];
  const rpc: unknown[] = [];
  const scan = { value: [{ path: "/skills/a.md", defaultName: "a", contentFingerprint: "1" }] as unknown[] };
  const timers = new Map<number, { run: () => void; ms: number }>();
  const clock = { now: 1_000 };
  const visible = { value: true };
  const install: Harness["install"] = { gate: null, failure: null, adds: [] };
  let next = 0;
  const store = new SkillsStore({
    call: async (name, args) => {
      calls.push([name, args]);
      if (name === "local_skills_scan") return scan.value;
      if (name === "local_skills_sync") {
        if (syncGate?.wait) {
          syncGate.pending += 1;
          await syncGate.wait;
        }
        return "/runtime";
      }
      if (name === "local_skills_create") return "/skills/release-check.md";
      if (name === "local_skills_install_official") {
        if (install.gate) await install.gate;
        if (install.failure) throw install.failure;
        scan.value = [...scan.value, ...install.adds];
        return "/skills/anthropic-x-2/SKILL.md";
      }
      if (name === "local_skills_import") return (args.paths as string[]).map((path) => path.replace("/outside/", "/skills/"));
      return null;
    },
    read: <T,>(key: string, fallback: T) => (stored.has(key) ? (stored.get(key) as T) : fallback),
    write: (key, value) => void stored.set(key, value),
    chooseFolder: async () => "/chosen",
    chooseFiles: async () => ["/outside/notes.md", "/outside/pkg/SKILL.md"],
    rpc: async (method, params) => void rpc.push([method, params]),
    codexAvailable: () => true,
    visible: () => visible.value,
    now: () => clock.now,
    setInterval: (run, ms) => (timers.set(++next, { run, ms }), next),
    clearInterval: (handle) => void timers.delete(handle as number),
  });
  return { store, calls, rpc, stored, scan, timers, clock, visible, install };
}

const names = (h: Harness, name: string) => h.calls.filter(([called]) => called === name);

describe("skills store", () => {
  it("mirrors the library once and a quiet refresh of the same scan stops after the scan", async () => {
    const h = harness();
    await h.store.refresh();
    expect(names(h, "local_skills_sync")).toEqual([["local_skills_sync", { folder: "/skills", skills: [{ sourcePath: "/skills/a.md", name: "a", enabled: true }] }]]);
    expect(h.rpc).toEqual([["skills/extraRoots/set", { extraRoots: ["/runtime"] }]]);
    expect(h.store.getState()).toMatchObject({ runtimeRoot: "/runtime", busy: false, error: null });
    await h.store.refresh({ quiet: true });
    expect(names(h, "local_skills_scan")).toHaveLength(2);
    expect(names(h, "local_skills_sync")).toHaveLength(1);
    // A changed file changes the fingerprint: mirrored again.
    h.scan.value = [{ path: "/skills/a.md", defaultName: "a", contentFingerprint: "2" }];
    await h.store.refresh({ quiet: true });
    expect(names(h, "local_skills_sync")).toHaveLength(2);
  });

  it("drops the answer of an overtaken refresh", async () => {
    const h = harness();
    const first = h.store.refresh();
    const second = h.store.refresh();
    await Promise.all([first, second]);
    expect(names(h, "local_skills_sync")).toHaveLength(1);
  });

  it("polls at the shortest asked interval, only while visible and not right after a refresh", async () => {
    const h = harness();
    h.store.setPoll("tools", SKILLS_VIEW_POLL_MS);
    h.store.setPoll("pane", SKILLS_PANE_POLL_MS);
    expect([...h.timers.values()].map((timer) => timer.ms)).toEqual([SKILLS_PANE_POLL_MS]);
    const tick = () => [...h.timers.values()][0].run();
    tick();
    expect(names(h, "local_skills_scan")).toHaveLength(1);
    await Promise.resolve();
    h.clock.now += 100;
    tick();
    expect(names(h, "local_skills_scan")).toHaveLength(1);
    h.clock.now += 5_000;
    h.visible.value = false;
    tick();
    expect(names(h, "local_skills_scan")).toHaveLength(1);
    h.store.setPoll("pane", null);
    expect([...h.timers.values()].map((timer) => timer.ms)).toEqual([SKILLS_VIEW_POLL_MS]);
    h.store.setPoll("tools", null);
    expect(h.timers.size).toBe(0);
  });

  it("renames, switches off, removes and restores by source path", async () => {
    const h = harness();
    await h.store.refresh();
    expect(h.store.rename("/skills/a.md", "  ")).toBe("Skill names need at least one letter or number.");
    expect(h.store.rename("/skills/a.md", "RC")).toBeNull();
    expect(h.store.getState().skills[0].name).toBe("rc");
    h.store.toggle("/skills/a.md");
    expect(h.store.getState().skills[0].enabled).toBe(false);
    await h.store.remove("/skills/a.md", false);
    expect(h.store.getState()).toMatchObject({ skills: [], removed: [{ name: "rc", enabled: false }] });
    expect(await h.store.restore("/skills/a.md")).toBeNull();
    expect(h.store.getState().skills[0]).toMatchObject({ name: "rc", enabled: false });
    h.scan.value = [];
    await h.store.remove("/skills/a.md", false);
    expect(await h.store.restore("/skills/a.md")).toBe(SKILL_GONE_ON_RESTORE);
    // Deleting the file forgets its name and switch.
    h.scan.value = [{ path: "/skills/a.md", defaultName: "a", contentFingerprint: "1" }];
    expect(await h.store.remove("/skills/a.md", true)).toBeNull();
    expect(names(h, "local_skills_delete")).toEqual([["local_skills_delete", { folder: "/skills", path: "/skills/a.md" }]]);
    expect(h.stored.get("zelk.skillAliases")).toEqual({});
    expect(h.stored.get("zelk.disabledSkills")).toEqual([]);
  });

  it("chooses a folder, creates a skill there, and clears the runtime without one", async () => {
    const h = harness(null);
    await h.store.refresh();
    // Nothing was registered yet: nothing to withdraw.
    expect(h.rpc).toEqual([]);
    await h.store.chooseFolder();
    expect(h.stored.get("zelk.skillsFolder")).toBe("/chosen");
    expect(await h.store.create("Release Check", "Run the checks.")).toEqual({ ok: true, path: "/skills/release-check.md" });
    expect(names(h, "local_skills_create").at(-1)).toEqual(["local_skills_create", { folder: "/chosen", name: "Release Check", instructions: "Run the checks." }]);
    expect(h.rpc.at(-1)).toEqual(["skills/extraRoots/set", { extraRoots: ["/runtime"] }]);
  });
});

describe("skills store races", () => {
  it("a restore while the removal still mirrors shows the skill again", async () => {
    const gate: { wait: Promise<void> | null; pending: number } = { wait: null, pending: 0 };
    const h = harness("/skills", gate);
    await h.store.refresh();
    h.store.toggle("/skills/a.md");
    await new Promise((resolve) => setTimeout(resolve, 0));
    let open!: () => void;
    gate.wait = new Promise((resolve) => (open = resolve));
    const removal = h.store.remove("/skills/a.md", false);
    while (gate.pending === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    // The removal's mirroring is still running when the user restores.
    const restored = h.store.restore("/skills/a.md");
    await new Promise((resolve) => setTimeout(resolve, 0));
    open();
    await Promise.all([removal, restored]);
    expect(h.store.getState().skills.map((skill) => [skill.name, skill.enabled])).toEqual([["a", false]]);
    expect(h.store.getState().removed).toEqual([]);
  });
});

describe("requests to open a skill", () => {
  const listed = [{ path: "/skills/a.md" }] as never[];
  it.each([
    ["waits while the first scan runs", { scanning: true, skills: [] }, null, "wait"],
    ["refuses a path not listed", { scanning: false, skills: listed }, null, { error: SKILL_NOT_LISTED_ON_OPEN }],
    ["focuses the editor that shows it", { scanning: false, skills: listed }, "/skills/a.md", "focus"],
    ["opens it, even over another skill", { scanning: true, skills: listed }, "/skills/b.md", "open"],
  ] as const)("%s", (_name, state, editing, expected) => {
    const path = _name.startsWith("refuses") || _name.startsWith("waits") ? "/skills/z.md" : "/skills/a.md";
    expect(openRequestStep(path, state as never, editing)).toEqual(expected);
  });

  it("keeps the newest request until the pane takes it", () => {
    const { store } = harness();
    store.requestOpen("/skills/a.md");
    const first = store.getState().openRequest!;
    store.requestOpen("/skills/b.md");
    store.finishOpenRequest(first.serial);
    expect(store.getState().openRequest?.path).toBe("/skills/b.md");
    store.finishOpenRequest(store.getState().openRequest!.serial);
    expect(store.getState().openRequest).toBeNull();
  });

  const copy = (path: string, modified: boolean) => ({ path, defaultName: "x", contentFingerprint: path, source: { catalogId: "anthropic-x", publisher: "anthropic", modified } });

  it("installs an entry: the new copy is listed and switched on, a changed copy of it switched off", async () => {
    const h = harness();
    h.scan.value = [copy("/skills/anthropic-x/SKILL.md", true)];
    h.stored.set("zelk.disabledSkills", ["/skills/anthropic-x-2/SKILL.md"]);
    h.stored.set("zelk.removedSkills", ["/skills/anthropic-x-2/SKILL.md"]);
    await h.store.refresh();
    h.install.adds = [copy("/skills/anthropic-x-2/SKILL.md", false)];
    expect(await h.store.installOfficial("anthropic-x")).toBe(null);
    expect(names(h, "local_skills_install_official")).toEqual([["local_skills_install_official", { folder: "/skills", id: "anthropic-x" }]]);
    expect(h.stored.get("zelk.disabledSkills")).toEqual(["/skills/anthropic-x/SKILL.md"]);
    expect(h.stored.get("zelk.removedSkills")).toEqual([]);
    const listed = h.store.getState().skills.map((skill) => [skill.path, skill.enabled]);
    expect(listed).toEqual([["/skills/anthropic-x/SKILL.md", false], ["/skills/anthropic-x-2/SKILL.md", true]]);
    expect(h.store.getState().installing).toBe(null);
  });

  it("runs one installation per folder and remembers a failure with its entry", async () => {
    const h = harness();
    await h.store.refresh();
    let open = () => undefined as void;
    h.install.gate = new Promise<void>((resolve) => (open = resolve));
    h.install.failure = "Publisher download integrity check failed for SKILL.md.";
    const first = h.store.installOfficial("anthropic-x");
    expect(h.store.getState().installing).toEqual({ folder: "/skills", id: "anthropic-x" });
    expect(await h.store.installOfficial("anthropic-y")).toBe(INSTALL_RUNNING);
    open();
    expect(await first).toBe("Publisher download integrity check failed for SKILL.md.");
    expect(h.store.getState().installFailures).toEqual({ [installKey("/skills", "anthropic-x")]: "Publisher download integrity check failed for SKILL.md." });
    expect(await harness(null).store.installOfficial("anthropic-x")).toBe(NO_FOLDER_FOR_INSTALL);
  });

  it("says so when the installed skill could not be prepared, and remembers it", async () => {
    const h = harness();
    await h.store.refresh();
    // Installed, but the rescan does not list it.
    expect(await h.store.installOfficial("anthropic-x")).toBe(INSTALLED_NOT_PREPARED);
    expect(h.store.getState().installFailures[installKey("/skills", "anthropic-x")]).toBe(INSTALLED_NOT_PREPARED);
  });

  it("imports the chosen files and brings hidden ones back", async () => {
    const h = harness();
    h.stored.set("zelk.removedSkills", ["/skills/notes.md", "/skills/other.md"]);
    expect(await h.store.importFiles()).toBe(null);
    expect(names(h, "local_skills_import")).toEqual([["local_skills_import", { folder: "/skills", paths: ["/outside/notes.md", "/outside/pkg/SKILL.md"] }]]);
    expect(h.stored.get("zelk.removedSkills")).toEqual(["/skills/other.md"]);
    expect(names(h, "local_skills_scan").length).toBeGreaterThan(0);
  });
});
