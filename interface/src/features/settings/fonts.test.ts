import { describe, expect, it } from "vitest";
import { chatFontStack, FontLibrary, normalizeCustomFonts, type CustomFontEntry } from "./fonts";

function library(stored: unknown[] = []) {
  const calls: string[] = [];
  let saved: CustomFontEntry[] = [];
  const lib = new FontLibrary({
    importFile: async (path) => {
      calls.push(`import ${path}`);
      return { name: "Fancy", file: "0b5b7c4e-1f2a-4b3c-8d9e-0a1b2c3d4e5f.ttf" };
    },
    removeFile: async (file) => void calls.push(`remove ${file}`),
    loadFace: async () => {
      if (stored.length < 0) throw new Error("never");
    },
    removeFace: () => undefined,
    read: () => stored,
    write: (fonts) => void (saved = fonts),
    inShell: () => true,
  });
  return { lib, calls, saved: () => saved };
}

const installed = (i: number) => ({ id: `f${i}`, name: `Font ${i}`, source: "installed", family: `Family ${i}` });

describe("custom fonts", () => {
  it("drops invalid entries and keeps 24", () => {
    const fonts = normalizeCustomFonts([
      { id: "BAD", name: "x", source: "installed", family: "A" },
      { id: "a", name: " ", source: "installed", family: "A" },
      { id: "b", name: "B", source: "file", file: "not-a-uuid.ttf" },
      { id: "c", name: "C", source: "installed", family: " Fira\u0007  Code " },
      ...Array.from({ length: 30 }, (_, i) => installed(i)),
    ]);
    expect(fonts.length).toBe(24);
    expect(fonts[0]).toEqual({ id: "c", name: "C", source: "installed", family: "Fira Code" });
  });

  it("refuses a 25th font before any command is called", async () => {
    const { lib, calls } = library(Array.from({ length: 24 }, (_, i) => installed(i)));
    await expect(lib.addFromFile("/tmp/x.ttf")).rejects.toThrow("You can add up to 24 custom fonts.");
    expect(calls).toEqual([]);
  });

  it("returns the installed entry that differs only in case", () => {
    const { lib } = library([installed(1)]);
    expect(lib.addInstalled("FAMILY 1").id).toBe("f1");
    expect(() => lib.addInstalled("\u0001 ")).toThrow("Type the name of a font installed on this computer.");
  });

  it("adds an imported file and removes its file again", async () => {
    const { lib, calls, saved } = library();
    const entry = await lib.addFromFile("/fonts/fancy.ttf");
    expect(saved()).toEqual([entry]);
    await lib.remove(entry.id);
    expect(calls).toEqual(["import /fonts/fancy.ttf", "remove 0b5b7c4e-1f2a-4b3c-8d9e-0a1b2c3d4e5f.ttf"]);
    expect(saved()).toEqual([]);
  });

  it("builds the stack of a custom face and falls back for a missing one", () => {
    const fonts: CustomFontEntry[] = [{ id: "q", name: "Q", source: "installed", family: 'My "Odd" \\ Font' }];
    expect(chatFontStack("custom:q", fonts)).toBe('"My \\"Odd\\" \\\\ Font", var(--font-sans)');
    expect(chatFontStack("custom:gone", fonts)).toBe("var(--font-sans)");
    expect(chatFontStack("serif", fonts)).toMatch(/^Charter/);
  });
});
