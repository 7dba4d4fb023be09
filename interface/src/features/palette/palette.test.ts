import { describe, expect, it } from "vitest";
import { matchEntries, moveSelection, paletteEntries, wordsOf, type PaletteSources } from "./palette";

const sources = (extra: Partial<PaletteSources> = {}): PaletteSources => ({
  projectOpen: true,
  gitRoutes: true,
  workflows: [
    { id: "w1", name: "Release notes", enabled: true, projectName: "atlas", anyProject: false, steps: 3 },
    { id: "w2", name: "Old sweep", enabled: false, projectName: null, anyProject: true, steps: 1 },
    { id: "w3", name: "Triage", enabled: true, projectName: null, anyProject: true, steps: 1 },
  ],
  projects: [{ id: "p1", name: "atlas", path: "/work/atlas" }, { id: "p2", name: "Café 2", path: "/work/cafe-2" }],
  threads: [{ id: "t1", name: "Fix the pull queue", preview: "The queue drops items" }, { id: "t2", name: null, preview: "" }, { id: "t3", name: null, preview: "Résumé parser crash in v2" }],
  ...extra,
});

const labels = (query: string, given = sources()) => matchEntries(paletteEntries(given), query).map((entry) => entry.label);

describe("palette entries", () => {
  it("lists commands, tools, Git views, enabled workflows, projects and threads in that order", () => {
    const entries = paletteEntries(sources());
    expect([...new Set(entries.map((entry) => entry.group))]).toEqual(["Commands", "Git", "Workflows", "Projects", "Threads"]);
    expect(entries.filter((entry) => entry.group === "Workflows").map((entry) => [entry.label, entry.detail])).toEqual([
      ["Run workflow: Release notes", "atlas · 3 steps"],
      ["Run workflow: Triage", "Any project · 1 step"],
    ]);
    expect(entries.filter((entry) => entry.group === "Threads").map((entry) => [entry.label, entry.detail])).toEqual([
      ["Fix the pull queue", "The queue drops items"],
      ["Untitled thread", "Open thread"],
      ["Résumé parser crash in v2", "Résumé parser crash in v2"],
    ]);
  });

  it.each<[string, Partial<PaletteSources>, number, number]>([
    ["no project open: only the two commands", { projectOpen: false }, 2, 0],
    ["a project without the Git tab: tools but no Git views", { gitRoutes: false }, 11, 0],
    ["a project with the Git tab", {}, 11, 8],
  ])("%s", (_name, extra, commands, git) => {
    const entries = paletteEntries(sources(extra));
    expect(entries.filter((entry) => entry.group === "Commands")).toHaveLength(commands);
    expect(entries.filter((entry) => entry.group === "Git")).toHaveLength(git);
  });
});

describe("palette matching", () => {
  it.each<[string, string[]]>([
    ["git pr", ["Git: Pull requests"]],
    ["pr git", ["Git: Pull requests"]],
    ["git pull requests", ["Git: Pull requests"]],
    ["git pull", ["Git: Pull (fast-forward)…"]],
    ["GIT: history", ["Git: History"]],
    ["pull", ["Open Git workspace", "Git: Pull (fast-forward)…", "Git: Pull requests", "Fix the pull queue"]],
    ["café", ["Café 2"]],
    ["résumé", ["Résumé parser crash in v2"]],
    ["v2", ["Résumé parser crash in v2"]],
    ["2", ["Café 2", "Résumé parser crash in v2"]],
    ["zzz", []],
  ])("%s", (query, expected) => {
    expect(labels(query)).toEqual(expected);
  });

  it("shows every entry, grouped, for an empty query or one of only signs", () => {
    const all = paletteEntries(sources()).map((entry) => entry.label);
    expect(labels("")).toEqual(all);
    expect(labels("  ·· ")).toEqual(all);
  });

  it("keeps labels as text, splitting words only at signs", () => {
    expect(wordsOf("<b>Fix</b> café-2")).toEqual(["b", "fix", "b", "café", "2"]);
    expect(labels("<img src=x onerror=alert(1)>", sources({ threads: [{ id: "t9", name: "<img src=x onerror=alert(1)>", preview: "" }] }))).toEqual(["<img src=x onerror=alert(1)>"]);
  });
});

describe("palette selection", () => {
  it.each<[number, string, number, number]>([
    [0, "ArrowDown", 3, 1],
    [2, "ArrowDown", 3, 2],
    [0, "ArrowUp", 3, 0],
    [2, "ArrowUp", 3, 1],
    [0, "ArrowDown", 0, 0],
    [1, "Enter", 3, 1],
  ])("from %i, %s among %i results goes to %i", (from, key, count, to) => {
    expect(moveSelection(from, key, count)).toBe(to);
  });
});
