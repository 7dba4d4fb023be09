import { describe, expect, it } from "vitest";
import { mentionRanges } from "./highlight";

const known = new Set(["review", "rc", "a"]);
const names = (text: string) => mentionRanges(text, known).map((range) => text.slice(range.start, range.end));

describe("skill mention ranges", () => {
  it.each([
    ["@review please", ["@review"]],
    ["ask @Review, then @rc.", ["@Review", "@rc"]],
    ["mail me@review and @unknown", []],
    ["@review.md @review/x @review_x @reviewé @review1", []],
    ["@rc. next @rc! @rc)", ["@rc", "@rc", "@rc"]],
    ["@a@review", ["@a"]],
    ["tab\t@review\u3000@rc", ["@review", "@rc"]],
    ["@-review", []],
  ])("%j", (text, expected) => {
    expect(names(text)).toEqual(expected);
  });

  it("gives each occurrence with its place", () => {
    expect(mentionRanges("@rc and @rc", known)).toEqual([{ start: 0, end: 3, name: "rc" }, { start: 8, end: 11, name: "rc" }]);
  });
});
