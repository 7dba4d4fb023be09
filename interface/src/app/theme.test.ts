// The style sheet's themes follow the catalogue: each theme's swatches are its background,
// surface and accent, its colour scheme matches, and every chat font has its variable.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CHAT_FONTS, colorScheme, THEMES } from "../features/settings/model";

const css = readFileSync(new URL("./theme.css", import.meta.url), "utf8");

/** The declarations of the rule whose selector is exactly `selector`. */
function declarations(selector: string): Map<string, string> {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const match = new RegExp(`(?:^|\\n)${escaped}\\s*\\{([^}]*)\\}`).exec(css);
  if (!match) return new Map();
  return new Map(match[1].split(";").map((line) => line.split(/:(.*)/s).map((part) => part.trim())).filter(([name]) => name?.startsWith("--")).map(([name, value]) => [name, value.toLowerCase()]));
}

describe("themes", () => {
  it.each(THEMES.map((theme) => [theme.id, theme] as const))("%s takes its colours from its swatches", (id, theme) => {
    const own = declarations(`.app-shell[data-theme="${id}"]`);
    const scheme = declarations(`.app-shell[data-color-scheme="${theme.scheme}"]`);
    const value = (name: string) => own.get(name) ?? scheme.get(name);
    const [background, surface, accent] = theme.swatches;
    expect(colorScheme(id)).toBe(theme.scheme);
    expect(value("--bg")).toBe(background);
    expect(value("--surface")).toBe(surface);
    expect(value("--accent")).toBe(accent);
    for (const name of ["--text", "--text-muted", "--text-faint", "--accent-text", "--border", "--bg-sidebar", "--accent-contrast", "--danger", "--hover"]) expect(value(name), `${id} ${name}`).toBeTruthy();
  });

  it("defines a variable for every built-in chat font and selects it by the data attribute", () => {
    const root = declarations(":root");
    expect(root.get("--font-sans")).toMatch(/sans-serif$/);
    expect(root.get("--font-mono")).toMatch(/monospace$/);
    for (const font of CHAT_FONTS) {
      expect(root.get(`--chat-font-${font.id}`), font.id).toBe(font.stack.toLowerCase());
      if (font.id !== "system") expect(declarations(`.app-shell[data-chat-font="${font.id}"]`).get("--chat-font")).toBe(`var(--chat-font-${font.id})`);
    }
  });

  it("stops animations and transitions under reduced motion", () => {
    expect(css).toMatch(/@media \(prefers-reduced-motion: reduce\)\s*\{[^@]*animation: none !important;[^@]*transition: none !important;/);
  });
});
