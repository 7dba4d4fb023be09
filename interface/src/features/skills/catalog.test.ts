import { describe, expect, it } from "vitest";
import { catalogEntryState, catalogMatches, readCatalog, removedCopy, sourceUrl } from "./catalog";

const answer = [
  { id: "anthropic-frontend-design", publisher: "anthropic", title: "Frontend design", description: "Design interfaces.", repository: "anthropics/skills", path: "skills/frontend-design", revision: "9d2f1ae187231d8199c64b5b762e1bdf2244733d", license: "Apache-2.0", notes: "Any model." },
  { id: "openai-wrangler", publisher: "openai", title: "Cloudflare Wrangler", description: "Workers.", repository: "openai/plugins", path: "plugins/cloudflare/skills/wrangler", revision: "3fdeeb4970a1fa176ccabf873ae64fd6053cb2b0", license: "Apache-2.0", notes: "Cloudflare.", requirements: "Requires Node.js and Wrangler CLI v4 or later." },
  { publisher: "openai" },
];

describe("official skill catalogue", () => {
  it("reads entries, requirements only where given", () => {
    const entries = readCatalog(answer);
    expect(entries.map((entry) => [entry.id, entry.requirements])).toEqual([["anthropic-frontend-design", null], ["openai-wrangler", "Requires Node.js and Wrangler CLI v4 or later."]]);
    expect(readCatalog("not a list")).toEqual([]);
  });

  it("opens the pinned folder on GitHub", () => {
    expect(sourceUrl(readCatalog(answer)[1])).toBe("https://github.com/openai/plugins/tree/3fdeeb4970a1fa176ccabf873ae64fd6053cb2b0/plugins/cloudflare/skills/wrangler");
  });

  it.each([
    ["FRONTEND", ["anthropic-frontend-design"]],
    ["anthropic", ["anthropic-frontend-design"]],
    ["openai", ["openai-wrangler"]],
    ["wrangler cli", ["openai-wrangler"]],
    ["", ["anthropic-frontend-design", "openai-wrangler"]],
    ["nothing like it", []],
  ])("searches %j", (query, ids) => {
    expect(readCatalog(answer).filter((entry) => catalogMatches(entry, query)).map((entry) => entry.id)).toEqual(ids);
  });

  const copy = (path: string, catalogId: string, modified: boolean) => ({ path, source: { catalogId, modified } });
  it.each([
    ["no copy", [], [], false, "available"],
    ["a clean copy listed", [copy("/s/a/SKILL.md", "x", false)], [], false, "installed"],
    ["a clean copy beside a changed one", [copy("/s/a/SKILL.md", "x", true), copy("/s/a-2/SKILL.md", "x", false)], [], false, "installed"],
    ["only a changed copy", [copy("/s/a/SKILL.md", "x", true)], [], false, "modified"],
    ["a changed copy hidden", [], [copy("/s/a/SKILL.md", "x", true)], false, "modified"],
    ["a clean copy hidden", [], [copy("/s/a/SKILL.md", "x", false)], false, "removed"],
    ["another entry's copy", [copy("/s/b/SKILL.md", "y", false)], [], false, "available"],
    ["an installation running", [copy("/s/a/SKILL.md", "x", false)], [], true, "installing"],
  ] as const)("an entry with %s is %s", (_, skills, removed, installing, state) => {
    expect(catalogEntryState("x", skills, removed, installing)).toBe(state);
  });

  it("restores the clean hidden copy", () => {
    expect(removedCopy("x", [copy("/s/a/SKILL.md", "x", true), copy("/s/a-2/SKILL.md", "x", false)])).toBe("/s/a-2/SKILL.md");
    expect(removedCopy("x", [copy("/s/a/SKILL.md", "x", true)])).toBe(null);
  });
});
