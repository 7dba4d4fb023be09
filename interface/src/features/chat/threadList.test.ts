import { describe, expect, it } from "vitest";
import {
  buildThreadList,
  clampPaneSizes,
  dropTarget,
  kindCounts,
  matchesQuery,
  orderThreads,
  projectCounters,
  reorderProjects,
  splitRatioForKey,
  splitRatioRange,
  type Project,
} from "./threadList";
import { knownThreadsToStored, normalizeWorkspacePath, readKnownThreads, readThreadReasoning, type ThreadRecord } from "./threadRecords";

const NOW = 1_800_000_000;
const thread = (id: string, extra: Partial<ThreadRecord> = {}): ThreadRecord =>
  ({ id, name: null, preview: id, cwd: "/w", updatedAt: NOW - 1000, modelProvider: "openai", ...extra });

describe("the thread list of a workspace", () => {
  const list = (known: ThreadRecord[], options: { given?: ThreadRecord[]; complete?: boolean; bindings?: Map<string, string> } = {}) =>
    buildThreadList({
      workspacePath: "/w/",
      given: options.given ?? [],
      known: new Map(known.map((record) => [record.id, record])),
      bindings: options.bindings ?? new Map(),
      indexComplete: options.complete ?? true,
      runtimeDataFolder: "/home/u/.codex",
      nowSeconds: NOW,
    }).map((record) => record.id);

  it("keeps a Codex thread the complete listing did not return for 120 seconds after its update", () => {
    expect(list([thread("fresh", { updatedAt: NOW - 120 })])).toEqual(["fresh"]);
    expect(list([thread("old", { updatedAt: NOW - 121 })])).toEqual([]);
    expect(list([thread("old", { updatedAt: NOW - 121 })], { complete: false })).toEqual(["old"]);
  });

  it("always shows local threads and threads bound away from their folder, never rollouts outside the runtime's folder", () => {
    const known = [
      thread("claude", { modelProvider: "Claude" }),
      thread("moved", { cwd: "/elsewhere" }),
      thread("foreign", { path: "/tmp/rollout.jsonl", updatedAt: NOW }),
      thread("other-workspace", { cwd: "/x", modelProvider: "cursor" }),
    ];
    expect(list(known, { bindings: new Map([["moved", "/w"]]) }).sort()).toEqual(["claude", "moved"]);
  });

  it("sorts newest first and shows every given thread of the workspace", () => {
    expect(list([thread("a", { updatedAt: NOW - 500 })], { given: [thread("a", { updatedAt: NOW - 500 }), thread("b", { updatedAt: NOW - 10 }), thread("c", { cwd: "/z" })] })).toEqual(["b", "a"]);
  });

  it("puts pinned threads first in pin order", () => {
    const records = [thread("a", { updatedAt: 3 }), thread("b", { updatedAt: 2 }), thread("c", { updatedAt: 1 })];
    expect(orderThreads(records, ["c", "b"]).map((record) => record.id)).toEqual(["c", "b", "a"]);
  });

  it("counts kinds and matches name, preview and parent titles", () => {
    const records = [thread("a"), thread("b", { parentThreadId: "a" }), thread("c", { threadSource: "subagent" }), thread("d", { parentThreadId: "d" })];
    expect(kindCounts(records, { managedChildren: new Set(["a"]) })).toEqual({ main: 1, subagents: 3 });
    expect(matchesQuery(thread("x", { name: "Fix LOGIN" }), "login")).toBe(true);
    expect(matchesQuery(thread("x", { preview: "other" }), "login", ["Login flow"])).toBe(true);
    expect(matchesQuery(thread("x"), "nothing")).toBe(false);
  });
});

describe("stored records", () => {
  it("pushes out the least recently updated record with the 501st", () => {
    const stored: Record<string, unknown> = {};
    for (let index = 0; index < 501; index += 1) stored[`t${index}`] = thread(`t${index}`, { updatedAt: 1000 + index });
    const known = readKnownThreads(stored);
    expect(known.size).toBe(500);
    expect(known.has("t0")).toBe(false);
    expect(known.has("t500")).toBe(true);
  });

  it("drops records of the wrong shape and fills defaults", () => {
    const known = readKnownThreads({
      ok: { cwd: "/w", updatedAt: 1, modelProvider: "claude", turns: [1], preview: "p".repeat(400) },
      badCwd: { cwd: 3, updatedAt: 1, modelProvider: "claude" },
      badTime: { cwd: "/w", updatedAt: "1", modelProvider: "claude" },
    });
    expect([...known.keys()]).toEqual(["ok"]);
    expect(known.get("ok")).toEqual({ id: "ok", name: null, preview: "p".repeat(320), cwd: "/w", updatedAt: 1, modelProvider: "claude" });
  });

  it("keeps that Claude reported a thread's session, and only as true", () => {
    const known = readKnownThreads({
      begun: { cwd: "/w", updatedAt: 1, modelProvider: "claude", claudeSessionStarted: true },
      odd: { cwd: "/w", updatedAt: 1, modelProvider: "claude", claudeSessionStarted: "yes" },
    });
    expect(known.get("begun")?.claudeSessionStarted).toBe(true);
    expect(known.get("odd")).not.toHaveProperty("claudeSessionStarted");
  });

  it("keeps a thread whose id is an object member name as a plain record", () => {
    const known = readKnownThreads(JSON.parse('{"__proto__": {"cwd": "/w", "updatedAt": 1, "modelProvider": "claude"}}'));
    expect(known.get("__proto__")?.cwd).toBe("/w");
    const stored = knownThreadsToStored(known);
    expect(Object.getPrototypeOf(stored)).toBeNull();
    expect(JSON.parse(JSON.stringify(stored))).toEqual(JSON.parse('{"__proto__": {"id": "__proto__", "name": null, "preview": "", "cwd": "/w", "updatedAt": 1, "modelProvider": "claude"}}'));
  });

  it.each([
    [{ reasoningEffort: "ultra", ultra: true }, { reasoningEffort: "max", ultra: false }],
    [{ reasoningEffort: "high", ultra: true }, { reasoningEffort: "high", ultra: false }],
    [{ reasoningEffort: "extreme" }, undefined],
  ])("reads the reasoning %j back as %j", (stored, read) => {
    expect(readThreadReasoning({ t: stored }).get("t")).toEqual(read);
  });

  it.each([
    ["C:\\Work\\app\\", "c:/Work/app"],
    ["/home/u/app//", "/home/u/app"],
    ["", "/"],
    ["/", "/"],
  ])("normalises the workspace path %j", (path, normalized) => {
    expect(normalizeWorkspacePath(path)).toBe(normalized);
  });
});

describe("reordering projects", () => {
  const projects: Project[] = [
    { id: "p1", name: "p1", path: "/p1", pinned: true },
    { id: "p2", name: "p2", path: "/p2", pinned: true },
    { id: "u1", name: "u1", path: "/u1" },
    { id: "u2", name: "u2", path: "/u2" },
    { id: "u3", name: "u3", path: "/u3" },
  ];
  const rows = projects.map((project, index) => ({ id: project.id, top: index * 30, height: 30 }));
  const ids = (list: Project[]) => list.map((project) => project.id);

  it.each([
    ["an unpinned project dragged above the pinned group lands first among the unpinned", "u3", 5, ["p1", "p2", "u3", "u1", "u2"]],
    ["the upper half of a row drops before it", "u1", 125, ["p1", "p2", "u2", "u1", "u3"]],
    ["the lower half of a row drops after it", "u1", 140, ["p1", "p2", "u2", "u3", "u1"]],
    ["a pinned project stays among the pinned, even below the list", "p1", 500, ["p2", "p1", "u1", "u2", "u3"]],
  ])("%s", (_name, dragged, pointerY, expected) => {
    const target = dropTarget(projects, rows, dragged as string, pointerY as number)!;
    expect(ids(reorderProjects(projects, dragged as string, target))).toEqual(expected);
  });

  it("never moves a project into the other group", () => {
    expect(ids(reorderProjects(projects, "u1", { id: "p1", place: "before" }))).toEqual(ids(projects));
  });
});

describe("pane sizes", () => {
  it.each([
    [{}, { sidebar: 260, dock: 430 }],
    [{ sidebar: 100, dock: 9999 }, { sidebar: 230, dock: 680 }],
    [{ sidebar: "wide", dock: 400 }, { sidebar: 260, dock: 400 }],
  ])("keeps %j as %j", (stored, sizes) => {
    expect(clampPaneSizes(stored)).toEqual(sizes);
  });

  it.each([
    [undefined, 0.15, 0.75],
    [1000, 0.104, 0.8],
    [200, 0.45, 0.45],
    [400, 0.26, 0.63],
  ])("at height %s the split ratio ranges from %s to %s", (height, min, max) => {
    const range = splitRatioRange(height);
    expect(range.min).toBeCloseTo(min);
    expect(range.max).toBeCloseTo(max);
  });

  it("moves the split by key within the range", () => {
    expect(splitRatioForKey("ArrowDown", 0.3, 1000)).toBeCloseTo(0.335);
    expect(splitRatioForKey("ArrowUp", 0.11, 1000)).toBeCloseTo(0.104);
    expect(splitRatioForKey("End", 0.3, 1000)).toBeCloseTo(0.8);
    expect(splitRatioForKey("x", 0.3, 1000)).toBeNull();
  });
});

describe("project counters", () => {
  it("counts working and workflow-driven threads of the project and its scheduled prompts", () => {
    const known = new Map([
      ["a", thread("a", { cwd: "/p" })],
      ["b", thread("b", { cwd: "/other" })],
      ["c", thread("c", { cwd: "/p" })],
      ["d", thread("d", { cwd: "/elsewhere" })],
    ]);
    const counters = projectCounters({
      project: { id: "p", name: "p", path: "/p/" },
      known,
      bindings: new Map([["b", "/p"], ["d", "/x"]]),
      working: new Set(["a", "b", "d"]),
      workflowOwners: new Set(["c"]),
      scheduledCount: (id) => (id === "c" ? 2 : 0),
    });
    expect(counters).toEqual({ working: 3, scheduled: 2 });
  });
});
