import { describe, expect, it } from "vitest";
import { previewDependencies, PREVIEW_FOLDER_CHANGED, PREVIEW_INVALID } from "./preview";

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
