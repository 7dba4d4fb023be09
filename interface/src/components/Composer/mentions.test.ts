import { describe, expect, it } from "vitest";
import { matchRecipes, typedRecipe } from "./mentions";

describe("the recipe trigger", () => {
  it.each<[string, number | undefined, { start: number; query: string } | null]>([
    ["!rel", undefined, { start: 0, query: "rel" }],
    ["run !re-l_1", undefined, { start: 4, query: "re-l_1" }],
    ["a!rel", undefined, null],
    ["!rel now", undefined, null],
    ["!rel now", 4, { start: 0, query: "rel" }],
  ])("%j at %s", (text, caret, expected) => {
    expect(typedRecipe(text, caret ?? text.length)).toEqual(expected);
  });

  it("lists prefix matches first, then by name, at most eight", () => {
    const flows = [
      { id: "1", name: "Nightly release", description: "" },
      { id: "2", name: "Release readiness", description: "" },
      { id: "3", name: "Audit", description: "before a release" },
      ...Array.from({ length: 8 }, (_, n) => ({ id: `x${n}`, name: `zz release ${n}`, description: "" })),
    ];
    const found = matchRecipes(flows, "rel");
    expect(found.slice(0, 3).map((result) => result.label)).toEqual(["Release readiness", "Audit", "Nightly release"]);
    expect(found).toHaveLength(8);
    expect(found[0]).toMatchObject({ kind: "workflow", value: "2" });
  });
});
