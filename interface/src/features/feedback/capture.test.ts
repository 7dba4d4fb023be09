import { describe, expect, it } from "vitest";
import { EDGE, placeFloating, replyQuote, unzoomed } from "./capture";

const view = { width: 1000, height: 700 };
const size = { width: 120, height: 40 };

describe("placing a floating element beside its place", () => {
  it.each([
    ["below, aligned to the end", { left: 300, top: 100, right: 500, bottom: 120 }, "below", "end", { left: 380, top: 128, side: "below" }],
    ["below, aligned to the start", { left: 300, top: 100, right: 500, bottom: 120 }, "below", "start", { left: 300, top: 128, side: "below" }],
    ["above when below does not fit", { left: 300, top: 640, right: 500, bottom: 660 }, "below", "end", { left: 380, top: 592, side: "above" }],
    ["above as preferred", { left: 300, top: 300, right: 500, bottom: 320 }, "above", "end", { left: 380, top: 252, side: "above" }],
    ["below when above does not fit", { left: 300, top: 20, right: 500, bottom: 40 }, "above", "end", { left: 380, top: 48, side: "below" }],
    ["clamped into the window when neither side fits", { left: 300, top: 20, right: 500, bottom: 690 }, "below", "end", { left: 380, top: 700 - EDGE - 40, side: "below" }],
    ["kept from the left edge", { left: 0, top: 100, right: 50, bottom: 120 }, "below", "end", { left: EDGE, top: 128, side: "below" }],
    ["kept from the right edge", { left: 950, top: 100, right: 1000, bottom: 120 }, "below", "start", { left: 1000 - EDGE - 120, top: 128, side: "below" }],
  ] as const)("%s", (_name, anchor, prefer, align, expected) => {
    expect(placeFloating(anchor, size, view, prefer, align)).toEqual(expected);
  });

  it("takes the page zoom out of screen coordinates", () => {
    expect(unzoomed({ left: 250, top: 125, right: 500, bottom: 150 }, 1.25)).toEqual({ left: 200, top: 100, right: 400, bottom: 120 });
  });
});

describe("the quote a reply selection keeps", () => {
  it.each([
    ["  a\u200bb  ", "ab"],
    ["one\n\n\n\ntwo", "one\n\ntwo"],
    ["x".repeat(1_001), "x".repeat(1_000)],
    [`${"x".repeat(999)}😀z`, `${"x".repeat(999)}😀`],
    [" \u200b\n ", ""],
  ])("%j → %j", (visible, quote) => {
    expect(replyQuote(visible)).toBe(quote);
  });
});
