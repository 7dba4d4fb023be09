import { describe, expect, it } from "vitest";
import { StoredState, type KeyValueStorage, type StateBackend } from "./store";

class MemoryStorage implements KeyValueStorage {
  items = new Map<string, string>();
  full = false;
  broken = false;
  getItem(key: string) {
    if (this.broken) throw new Error("SecurityError");
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.broken || (this.full && !key.startsWith("zelk.nativePending."))) throw new Error("QuotaExceededError");
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

class FakeCore implements StateBackend {
  rows = new Map<string, unknown>();
  writes: Array<[string, unknown]> = [];
  deletes: string[] = [];
  failing = new Set<string>();
  gate: Promise<void> | null = null;
  /** Writes of one key held until the promise settles. */
  keyGates = new Map<string, Promise<void>>();
  shell = true;
  inShell() {
    return this.shell;
  }
  async write(key: string, value: unknown) {
    this.writes.push([key, value]);
    if (this.gate) await this.gate;
    const keyed = this.keyGates.get(key);
    if (keyed) await keyed;
    if (this.failing.has(key)) throw new Error("disk I/O error");
    this.rows.set(key, value);
  }
  async remove(key: string) {
    this.deletes.push(key);
    this.rows.delete(key);
  }
  async read(key: string) {
    if (this.damaged.has(key)) throw new Error("malformed JSON");
    return this.rows.has(key) ? this.rows.get(key) : null;
  }
  async readRaw(key: string) {
    if (this.damaged.has(key)) return this.damaged.get(key)!;
    return this.rows.has(key) ? JSON.stringify(this.rows.get(key)) : null;
  }
  /** Rows whose stored text is no longer what the page wrote (a torn or foreign write). */
  damaged = new Map<string, string>();
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("writing", () => {
  it("sends only the running and the newest value of a burst to a slow core", async () => {
    const storage = new MemoryStorage();
    const core = new FakeCore();
    const gate = deferred();
    core.gate = gate.promise;
    const store = new StoredState(() => storage, core);
    store.writeStoredValue("zelk.settings", { n: 1 });
    await settle();
    store.writeStoredValue("zelk.settings", { n: 2 });
    store.writeStoredValue("zelk.settings", { n: 3 });
    expect(store.readStoredValue("zelk.settings", null)).toEqual({ n: 3 });
    gate.resolve();
    await store.flushStoredWrites();
    expect(core.writes).toEqual([["zelk.settings", { n: 1 }], ["zelk.settings", { n: 3 }]]);
    expect(storage.items.has("zelk.nativePending.zelk.settings")).toBe(false);
  });

  it("keeps a refused value in memory, still reaches the core, and tells requireCache callers", async () => {
    const storage = new MemoryStorage();
    storage.items.set("zelk.drafts", '"old"');
    storage.full = true;
    const core = new FakeCore();
    const store = new StoredState(() => storage, core);
    expect(() => store.writeStoredValue("zelk.drafts", "new", { requireCache: true })).toThrow("The local browser copy could not be replaced.");
    expect(store.readStoredValue("zelk.drafts", null)).toBe("new");
    expect(storage.items.has("zelk.nativePending.zelk.drafts")).toBe(false);
    await store.flushStoredWrites();
    expect(core.rows.get("zelk.drafts")).toBe("new");
    // Another writer replacing the local copy wins over the overlay.
    storage.items.set("zelk.drafts", '"elsewhere"');
    expect(store.readStoredValue("zelk.drafts", null)).toBe("elsewhere");
  });

  it("a failing write fails the flush with its key, and the next flush tries it once more", async () => {
    const core = new FakeCore();
    core.failing.add("zelk.projects");
    const store = new StoredState(() => new MemoryStorage(), core);
    store.writeStoredValue("zelk.projects", []);
    await expect(store.flushStoredWrites()).rejects.toThrow("Pending changes could not be saved (zelk.projects).");
    const before = core.writes.length;
    await expect(store.flushStoredWrites()).rejects.toThrow("(zelk.projects)");
    expect(core.writes.length).toBe(before + 1);
    core.failing.clear();
    await store.flushStoredWrites();
  });

  it("a flush of some keys waits for their writes alone and names the one the core refused", async () => {
    const core = new FakeCore();
    const slow = deferred();
    core.keyGates.set("zelk.settings", slow.promise);
    const store = new StoredState(() => new MemoryStorage(), core);
    store.writeStoredValue("zelk.settings", { n: 1 });
    store.writeStoredValue("zelk.knownThreads", { a: 1 });
    await store.flushStoredKeys(["zelk.knownThreads", "zelk.threadProjects"]);
    expect([...core.rows.keys()]).toEqual(["zelk.knownThreads"]);
    core.failing.add("zelk.threadProjects");
    store.writeStoredValue("zelk.threadProjects", { a: "/w" });
    await expect(store.flushStoredKeys(["zelk.knownThreads", "zelk.threadProjects"])).rejects.toThrow("Pending changes could not be saved (zelk.threadProjects).");
    // Tried once more before giving up.
    expect(core.writes.filter(([key]) => key === "zelk.threadProjects")).toHaveLength(2);
    slow.resolve();
    core.failing.clear();
    await store.flushStoredWrites();
    expect(core.rows.get("zelk.threadProjects")).toEqual({ a: "/w" });
  });

  it("outside the shell drops failed writes", async () => {
    const core = new FakeCore();
    core.shell = false;
    core.failing.add("zelk.drafts");
    const store = new StoredState(() => new MemoryStorage(), core);
    store.writeStoredValue("zelk.drafts", {});
    await expect(store.flushStoredWrites()).resolves.toBeUndefined();
  });
});

describe("hydration", () => {
  it("takes the core's value without a marker and sends a value only the page has", async () => {
    const storage = new MemoryStorage();
    storage.items.set("zelk.settings", '{"theme":"old"}');
    storage.items.set("zelk.drafts", '{"a":"local"}');
    const core = new FakeCore();
    core.rows.set("zelk.settings", { theme: "zelk" });
    const store = new StoredState(() => storage, core);
    await store.hydrateStoredState();
    expect(storage.items.get("zelk.settings")).toBe('{"theme":"zelk"}');
    expect(core.rows.get("zelk.drafts")).toEqual({ a: "local" });
    expect(core.rows.get("zelk.schemaVersion")).toBe(31);
  });

  it("a marker left by an ended page sends the local value, or deletes a missing one", async () => {
    const storage = new MemoryStorage();
    storage.items.set("zelk.settings", '{"theme":"new"}');
    storage.items.set("zelk.nativePending.zelk.settings", "1-1");
    storage.items.set("zelk.nativePending.zelk.drafts", "1-2");
    const core = new FakeCore();
    core.rows.set("zelk.settings", { theme: "old" });
    core.rows.set("zelk.drafts", { a: 1 });
    const store = new StoredState(() => storage, core);
    await store.hydrateStoredState();
    expect(core.rows.get("zelk.settings")).toEqual({ theme: "new" });
    expect(core.rows.has("zelk.drafts")).toBe(false);
    await store.flushStoredWrites();
    expect([...storage.items.keys()].filter((key) => key.startsWith("zelk.nativePending."))).toEqual([]);
  });

  it("a write made while hydration runs is not overwritten", async () => {
    const storage = new MemoryStorage();
    const core = new FakeCore();
    core.rows.set("zelk.drafts", { a: "core" });
    const store = new StoredState(() => storage, core);
    const running = store.hydrateStoredState(["zelk.drafts"]);
    store.writeStoredValue("zelk.drafts", { a: "typed" });
    await running;
    await store.flushStoredWrites();
    expect(store.readStoredValue("zelk.drafts", null)).toEqual({ a: "typed" });
    expect(core.rows.get("zelk.drafts")).toEqual({ a: "typed" });
  });

  it("refuses invalid start-up data without changing anything", async () => {
    const storage = new MemoryStorage();
    const core = new FakeCore();
    core.rows.set("zelk.settings", ["not", "a", "record"]);
    storage.items.set("zelk.drafts", '"only local"');
    const store = new StoredState(() => storage, core);
    await expect(store.hydrateStoredState()).rejects.toThrow("Saved startup data is invalid (zelk.settings).");
    await store.flushStoredWrites();
    expect(core.writes).toEqual([]);
  });

  describe("a refused start leaves the good local copies as they were", () => {
    const goodSettings = '{"theme":"zelk","model":"gpt-5"}';
    const cases: Array<{ name: string; damage: (core: FakeCore) => void; message: string }> = [
      {
        name: "settings row cut short",
        damage: (core) => core.damaged.set("zelk.settings", '{"theme":"zel'),
        message: "Saved startup data is invalid (zelk.settings).",
      },
      {
        name: "settings row holding a list",
        damage: (core) => core.damaged.set("zelk.settings", '["not","a","record"]'),
        message: "Saved startup data is invalid (zelk.settings).",
      },
      {
        name: "projects row that is not JSON",
        damage: (core) => core.damaged.set("zelk.projects", "\u0000\u0000garbage"),
        message: "Saved startup data is invalid (zelk.projects).",
      },
      {
        name: "usage ledger row the core cannot read",
        damage: (core) => {
          const readRaw = core.readRaw.bind(core);
          core.readRaw = async (key: string) => {
            if (key === "zelk.usageLedger") throw new Error("database disk image is malformed");
            return readRaw(key);
          };
        },
        message: "Saved startup data could not be read (zelk.usageLedger).",
      },
    ];

    it.each(cases)("$name", async ({ damage, message }) => {
      const storage = new MemoryStorage();
      storage.items.set("zelk.settings", goodSettings);
      storage.items.set("zelk.projects", '[{"path":"/home/me/app","name":"app"}]');
      storage.items.set("zelk.knownThreads", '{"t1":{"title":"local"}}');
      storage.items.set("zelk.drafts", '{"a":"local"}');
      storage.items.set("zelk.schemaVersion", "31");
      const core = new FakeCore();
      // Valid core rows that differ from the local copies: a start that goes ahead would take them.
      core.rows.set("zelk.settings", { theme: "studio" });
      core.rows.set("zelk.knownThreads", { t1: { title: "core" } });
      core.rows.set("zelk.drafts", { a: "core" });
      core.rows.set("zelk.schemaVersion", 31);
      damage(core);
      const damagedBefore = new Map(core.damaged);
      const localBefore = new Map(storage.items);
      const store = new StoredState(() => storage, core);

      await expect(store.hydrateStoredState()).rejects.toThrow(message);
      await store.flushStoredWrites();

      expect(storage.items).toEqual(localBefore);
      expect(store.readStoredText("zelk.settings")).toBe(goodSettings);
      expect(core.writes).toEqual([]);
      expect(core.deletes).toEqual([]);
      // The damaged row stays where it is for the core to deal with; the page neither repairs nor copies it.
      expect(core.damaged).toEqual(damagedBefore);
    });
  });

  it("reports a critical key the core cannot read", async () => {
    const core = new FakeCore();
    core.readRaw = async (key: string) => {
      if (key === "zelk.projects") throw new Error("database is locked");
      return null;
    };
    const store = new StoredState(() => new MemoryStorage(), core);
    await expect(store.hydrateStoredState()).rejects.toThrow("Saved startup data could not be read (zelk.projects).");
  });

  it("with unreadable local storage runs on the core's values in memory", async () => {
    const storage = new MemoryStorage();
    storage.broken = true;
    const core = new FakeCore();
    core.rows.set("zelk.settings", { theme: "atari" });
    core.rows.set("zelk.schemaVersion", 31);
    const store = new StoredState(() => storage, core);
    await store.hydrateStoredState();
    expect(store.readStoredValue("zelk.settings", null)).toEqual({ theme: "atari" });
    store.writeStoredValue("zelk.settings", { theme: "zelk" });
    expect(store.readStoredValue("zelk.settings", null)).toEqual({ theme: "zelk" });
    await store.flushStoredWrites();
    expect(core.rows.get("zelk.settings")).toEqual({ theme: "zelk" });
  });
});
