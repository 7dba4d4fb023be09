import { describe, expect, it } from "vitest";
import { migrateStoredState, validateStartupData } from "./migrations";

function storeOf(values: Record<string, unknown>) {
  const texts = new Map<string, string>(Object.entries(values).map(([key, value]) => [key, JSON.stringify(value)]));
  const writes: string[] = [];
  return {
    read: (key: string) => texts.get(key) ?? null,
    write: (key: string, value: unknown) => {
      writes.push(key);
      texts.set(key, JSON.stringify(value));
    },
    value: (key: string) => JSON.parse(texts.get(key) ?? "null"),
    writes,
  };
}

describe("validation", () => {
  it.each([
    [{ "zelk.settings": [] }, "zelk.settings"],
    [{ "zelk.settings": { model: 42 } }, "zelk.settings"],
    [{ "zelk.costLedger": [{ cost: "1.5" }] }, "zelk.costLedger"],
    [{ "zelk.schemaVersion": null }, "zelk.schemaVersion"],
    [{ "zelk.projects": [{ path: "/p", name: "p", overrides: [] }] }, "zelk.projects"],
    [{ "zelk.knownThreads": [] , "zelk.settings": [] }, "zelk.knownThreads"],
    [{ "zelk.promptProfiles": {}, "zelk.schemaVersion": 13 }, "zelk.promptProfiles"],
  ])("%j names %s", (values, key) => {
    expect(() => validateStartupData(storeOf(values).read)).toThrow(`Saved startup data is invalid (${key}).`);
  });

  it.each([
    [{ "zelk.settings": { model: null } }],
    [{ "zelk.usageLedger": { a: 1 }, "zelk.schemaVersion": 0 }],
    [{ "zelk.promptProfiles": {}, "zelk.schemaVersion": 14 }],
    [{}],
  ])("%j passes", (values) => {
    expect(() => validateStartupData(storeOf(values).read)).not.toThrow();
  });

  it("refuses text that is not JSON", () => {
    expect(() => validateStartupData((key) => (key === "zelk.projects" ? "{" : null))).toThrow("(zelk.projects)");
  });
});

describe("migrations", () => {
  it("a fresh installation writes only the version", () => {
    const store = storeOf({});
    migrateStoredState(store.read, store.write);
    expect(store.writes).toEqual(["zelk.schemaVersion"]);
    expect(store.value("zelk.schemaVersion")).toBe(31);
  });

  it("version 0 strips context tokens from the usage ledger", () => {
    const store = storeOf({ "zelk.usageLedger": [{ usage: { input: 1, contextTokens: 5 }, cumulativeSnapshot: { contextTokens: 2, total: 3 } }, { usage: 7 }] });
    migrateStoredState(store.read, store.write);
    expect(store.value("zelk.usageLedger")).toEqual([{ usage: { input: 1 }, cumulativeSnapshot: { total: 3 } }, { usage: 7 }]);
  });

  it("version 13 retires built-in profiles and keeps both settings changes", () => {
    const store = storeOf({
      "zelk.schemaVersion": 13,
      "zelk.promptProfiles": [{ id: "concise" }, { id: "mine" }, { id: "x", builtIn: true }],
      "zelk.settings": { promptProfileId: "concise", effortSlider: "aurora", theme: "zelk" },
    });
    migrateStoredState(store.read, store.write);
    expect(store.value("zelk.promptProfiles")).toEqual([{ id: "mine" }]);
    expect(store.value("zelk.settings")).toEqual({ promptProfileId: "", effortSlider: "studio", theme: "zelk" });
    expect(store.value("zelk.schemaVersion")).toBe(31);
  });

  it("version 19 drops turns and clips previews by grapheme, ids like __proto__ included", () => {
    const family = "👨‍👩‍👧";
    const threads = JSON.parse(`{"__proto__": {"turns": [1], "preview": ${JSON.stringify(family.repeat(400))}}, "b": "odd"}`);
    const store = storeOf({ "zelk.schemaVersion": 19, "zelk.knownThreads": threads });
    migrateStoredState(store.read, store.write);
    const text = store.read("zelk.knownThreads")!;
    const result = JSON.parse(text);
    expect(Object.keys(result)).toEqual(["__proto__", "b"]);
    expect(result["__proto__"]).toEqual({ preview: family.repeat(320) });
    expect(result.b).toBe("odd");
  });

  it.each([31, 45])("version %i changes nothing", (version) => {
    const store = storeOf({ "zelk.schemaVersion": version, "zelk.settings": { effortSlider: "aurora" } });
    migrateStoredState(store.read, store.write);
    expect(store.writes).toEqual([]);
  });
});
