// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { LIGHT_THEME, themeFor } from "./terminalView";

describe("the terminal's colours", () => {
  it.each([
    ["light", LIGHT_THEME.background, LIGHT_THEME.foreground],
    ["dark", "#15171b", "#cbd5df"],
    [null, "#15171b", "#cbd5df"],
  ])("in a %s scheme", (scheme, background, foreground) => {
    const shell = document.createElement("div");
    if (scheme) shell.setAttribute("data-color-scheme", scheme);
    const view = shell.appendChild(document.createElement("div"));
    expect(themeFor(view)).toMatchObject({ background, foreground });
  });
});
