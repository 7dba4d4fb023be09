import { describe, expect, it } from "vitest";
import { deriveLibrary, librarySignature, readScan, skillNameOf, type ScannedSkill } from "./library";

const skill = (path: string, defaultName: string, fingerprint = "0"): ScannedSkill => ({
  path, relativePath: path.slice(1), fileName: path.split("/").at(-1)!, defaultName, description: "", supportingMarkdownCount: 0, contentFingerprint: fingerprint,
});

describe("skill names", () => {
  it.each([
    ["  Release Check ", "release-check"],
    ["PDF -- Tools!", "pdf-tools"],
    ["Déjà vu", "d-j-vu"],
    ["!!!", ""],
    ["a".repeat(70), "a".repeat(64)],
    [`${"a".repeat(63)} b`, "a".repeat(63)],
  ])("%j becomes %j", (typed, name) => expect(skillNameOf(typed)).toBe(name));
});

describe("library derivation", () => {
  const scan = [skill("/s/a.md", "review"), skill("/s/b.md", "Review"), skill("/s/c.md", ""), skill("/s/d.md", "gone")];

  it("names from aliases or default names, unique within each list", () => {
    const { skills, removed } = deriveLibrary(scan, { aliases: { "/s/c.md": "Review" }, disabled: ["/s/b.md"], removed: ["/s/d.md"] });
    expect(skills.map((entry) => [entry.name, entry.enabled])).toEqual([["review", true], ["review-2", false], ["review-3", true]]);
    expect(removed.map((entry) => entry.name)).toEqual(["gone"]);
  });

  it("keeps a numbered name within 64 characters", () => {
    const long = "x".repeat(64);
    const { skills } = deriveLibrary([skill("/s/1.md", long), skill("/s/2.md", long)], { aliases: {}, disabled: [], removed: [] });
    expect(skills[1].name).toBe(`${"x".repeat(62)}-2`);
    expect(deriveLibrary([skill("/s/1.md", "")], { aliases: {}, disabled: [], removed: [] }).skills[0].name).toBe("skill");
  });

  it("changes its signature with a name, a switch or the content", () => {
    const none = { aliases: {}, disabled: [], removed: [] };
    const base = librarySignature("/s", deriveLibrary(scan, none).skills);
    expect(librarySignature("/s", deriveLibrary(scan, none).skills)).toBe(base);
    expect(librarySignature("/s", deriveLibrary(scan, { ...none, disabled: ["/s/a.md"] }).skills)).not.toBe(base);
    expect(librarySignature("/s", deriveLibrary([skill("/s/a.md", "review", "1"), ...scan.slice(1)], none).skills)).not.toBe(base);
    expect(librarySignature("/t", deriveLibrary(scan, none).skills)).not.toBe(base);
  });

  it("reads only well-formed scan records", () => {
    expect(readScan([{ path: "" }, { path: "/s/a.md", defaultName: 3 }, "x"]).map((entry) => [entry.path, entry.defaultName, entry.relativePath])).toEqual([["/s/a.md", "", "/s/a.md"]]);
    expect(readScan(null)).toEqual([]);
    const source = { catalogId: "anthropic-theme-factory", publisher: "anthropic", repository: "anthropics/skills", url: "https://github.com/x", revision: "r", license: "Apache-2.0", modified: true };
    expect(readScan([{ path: "/s/t/SKILL.md", source }, { path: "/s/b.md", source: null }]).map((entry) => entry.source)).toEqual([source, null]);
  });
});
