import { describe, expect, it } from "vitest";
import { previewAnnouncement, previewDependencies, PREVIEW_FOLDER_CHANGED, PREVIEW_INVALID, type DependencyPreview } from "./preview";

const skills = [
  { path: "/s/a.md", relativePath: "a.md", fileName: "a.md", defaultName: "a", description: "", supportingMarkdownCount: 0, contentFingerprint: "", name: "a", enabled: true },
  { path: "/s/b.md", relativePath: "b.md", fileName: "b.md", defaultName: "b", description: "", supportingMarkdownCount: 0, contentFingerprint: "", name: "b", enabled: false },
];

describe("skill dependency preview", () => {
  it("asks nothing without an @ and sends only enabled skills", async () => {
    const asked: unknown[] = [];
    const analyze = async (args: Record<string, unknown>) => (asked.push(args), { issues: [] });
    expect(await previewDependencies({ folder: "/s", message: "hello", systemPrompt: "", skills, currentFolder: () => "/s" }, analyze)).toEqual({ state: "none" });
    expect(asked).toEqual([]);
    expect(await previewDependencies({ folder: "/s", message: "@a go", systemPrompt: "", skills, currentFolder: () => "/s" }, analyze)).toEqual({ state: "ready" });
    expect(asked).toEqual([{ folder: "/s", message: "@a go", systemPrompt: "", skills: [{ sourcePath: "/s/a.md", name: "a", enabled: true }], mentionSource: null }]);
  });

  it.each([
    ["a report with issues blocks", { issues: [{ vazi: "missing-file", message: "gone", chain: ["@a", "notes.md"], sourcePath: "/s/a.md", reference: "notes.md" }] },
      { state: "blocked", issues: [{ code: "missing-file", message: "gone", chain: ["@a", "notes.md"], sourcePath: "/s/a.md", reference: "notes.md" }] }],
    ["a wrong shape is unavailable", { issues: "x" }, { state: "unavailable", error: PREVIEW_INVALID }],
  ])("%s", async (_name, report, expected) => {
    expect(await previewDependencies({ folder: "/s", message: "@a", systemPrompt: "", skills, currentFolder: () => "/s" }, async () => report)).toEqual(expected);
  });

  it("reports a failed request and a folder changed meanwhile", async () => {
    expect(await previewDependencies({ folder: "/s", message: "@a", systemPrompt: "", skills, currentFolder: () => "/s" }, async () => Promise.reject("boom"))).toEqual({ state: "unavailable", error: "boom" });
    expect(await previewDependencies({ folder: "/s", message: "@a", systemPrompt: "", skills, currentFolder: () => "/t" }, async () => ({ issues: [] }))).toEqual({ state: "unavailable", error: PREVIEW_FOLDER_CHANGED });
  });
});

describe("skill dependency announcement", () => {
  const issue = (message: string, chain: string[] = []) => ({ code: "missing-file", message, chain, reference: null, sourcePath: null });
  it.each([
    ["failure", { state: "none" }, { state: "unavailable", error: "boom" }, "Skill dependency preview unavailable: boom"],
    ["blocked", { state: "none" }, { state: "blocked", issues: [issue("gone", ["@a", "notes.md"])] }, "Turn blocked by skill dependencies. gone @a to notes.md"],
    ["more than three", { state: "none" }, { state: "blocked", issues: [issue("1"), issue("2"), issue("3"), issue("4"), issue("5")] }, "Turn blocked by skill dependencies. 1. 2. 3. 2 more errors; inspect the dependency notice."],
    ["cleared", { state: "blocked", issues: [issue("1")] }, { state: "ready" }, "Skill dependencies ready."],
    ["cleared to none", { state: "blocked", issues: [issue("1")] }, { state: "none" }, "Skill dependencies ready."],
    ["ready after none", { state: "none" }, { state: "ready" }, null],
  ] as const)("%s", (_name, previous, next, expected) => {
    expect(previewAnnouncement(previous as DependencyPreview, next as DependencyPreview)).toBe(expected);
  });

  it("cuts a long issue to 200 characters", () => {
    const said = previewAnnouncement({ state: "none" }, { state: "blocked", issues: [issue("x".repeat(250))] })!;
    expect(said).toBe(`Turn blocked by skill dependencies. ${"x".repeat(200)}…`);
  });

  it("previews a root skill even without an @, configured while switched off", async () => {
    const asked: Array<Record<string, unknown>> = [];
    const preview = await previewDependencies(
      { folder: "/s", message: "", systemPrompt: "", skills, currentFolder: () => "/s", root: { path: "/s/b.md", content: "# B" } },
      async (args) => (asked.push(args), { issues: [] }),
    );
    expect(preview).toEqual({ state: "ready" });
    expect(asked[0]).toMatchObject({ rootSkillPath: "/s/b.md", rootSkillContent: "# B", skills: [{ sourcePath: "/s/a.md", name: "a", enabled: true }, { sourcePath: "/s/b.md", name: "b", enabled: false }] });
  });
});
