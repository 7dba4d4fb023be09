// The custom chat-font library: fonts imported from files (kept by the core) or already installed.
import { customFontImport, customFontRead, customFontRemove } from "../../bridge/commands";
import { isInShell } from "../../bridge/core";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { isPlainRecord } from "../../base/text";
import { CHAT_FONTS, cutText } from "./model";

export const CUSTOM_FONTS_KEY = "zelk.customFonts";
export const MAX_CUSTOM_FONTS = 24;
const ID = /^[a-z0-9-]{1,64}$/;
const FILE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.(ttf|otf|woff|woff2)$/;

export type CustomFontEntry =
  | { id: string; name: string; source: "file"; file: string }
  | { id: string; name: string; source: "installed"; family: string };

export function cleanFamily(value: unknown): string {
  if (typeof value !== "string") return "";
  return cutText(value.replace(/[\u0000-\u001f\u007f]/g, " ").replace(/\s+/g, " ").trim(), 80);
}

/** Drops every entry that breaks a rule and keeps at most 24. */
export function normalizeCustomFonts(value: unknown): CustomFontEntry[] {
  const fonts: CustomFontEntry[] = [];
  const ids = new Set<string>();
  const files = new Set<string>();
  for (const raw of Array.isArray(value) ? value : []) {
    if (fonts.length === MAX_CUSTOM_FONTS) break;
    if (!isPlainRecord(raw) || typeof raw.id !== "string" || !ID.test(raw.id) || ids.has(raw.id)) continue;
    const name = typeof raw.name === "string" ? cutText(raw.name.trim(), 60) : "";
    if (name === "") continue;
    if (raw.source === "file") {
      if (typeof raw.file !== "string" || !FILE.test(raw.file) || files.has(raw.file)) continue;
      files.add(raw.file);
      fonts.push({ id: raw.id, name, source: "file", file: raw.file });
    } else if (raw.source === "installed") {
      const family = cleanFamily(raw.family);
      if (family === "") continue;
      fonts.push({ id: raw.id, name, source: "installed", family });
    } else {
      continue;
    }
    ids.add(raw.id);
  }
  return fonts;
}

export const faceName = (entry: CustomFontEntry): string => (entry.source === "file" ? `Tavrin Custom ${entry.id}` : entry.family);

/** The font stack of a chat-font value; a missing custom entry falls back to the system stack. */
export function chatFontStack(chatFont: string, fonts: readonly CustomFontEntry[]): string {
  if (chatFont.startsWith("custom:")) {
    const entry = fonts.find((font) => font.id === chatFont.slice(7));
    if (!entry) return CHAT_FONTS[0].stack;
    return `"${faceName(entry).replace(/["\\]/g, (c) => `\\${c}`)}", var(--font-sans)`;
  }
  return (CHAT_FONTS.find((font) => font.id === chatFont) ?? CHAT_FONTS[0]).stack;
}

function newFontId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return uuid.toLowerCase();
  return `${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`;
}

export interface FontLibraryDeps {
  importFile(path: string): Promise<{ name: string; file: string }>;
  removeFile(file: string): Promise<unknown>;
  loadFace(entry: CustomFontEntry): Promise<void>;
  removeFace(entry: CustomFontEntry): void;
  read(): unknown;
  write(fonts: CustomFontEntry[]): void;
  inShell(): boolean;
}

export class FontLibrary {
  #fonts: CustomFontEntry[] | null = null;
  #adding = 0;
  #listeners = new Set<() => void>();
  constructor(private readonly deps: FontLibraryDeps) {}

  list(): CustomFontEntry[] {
    if (!this.#fonts) this.#fonts = normalizeCustomFonts(this.deps.read());
    return this.#fonts;
  }
  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }
  #save(fonts: CustomFontEntry[]): void {
    this.#fonts = fonts;
    this.deps.write(fonts);
    for (const listener of [...this.#listeners]) listener();
  }

  async addFromFile(path: string): Promise<CustomFontEntry> {
    if (this.list().length + this.#adding >= MAX_CUSTOM_FONTS) throw new Error("You can add up to 24 custom fonts.");
    this.#adding += 1;
    try {
      const imported = await this.deps.importFile(path);
      const entry: CustomFontEntry = { id: newFontId(), name: cutText(imported.name.trim(), 60) || "Custom font", source: "file", file: imported.file };
      try {
        await this.deps.loadFace(entry);
      } catch (error) {
        this.deps.removeFace(entry);
        await this.deps.removeFile(entry.file).catch(() => undefined);
        throw new Error(`That font file could not be loaded: ${error instanceof Error ? error.message : String(error)}`);
      }
      this.#save([...this.list(), entry]);
      return entry;
    } finally {
      this.#adding -= 1;
    }
  }

  addInstalled(family: string): CustomFontEntry {
    const cleaned = cleanFamily(family);
    if (cleaned === "") throw new Error("Type the name of a font installed on this computer.");
    const existing = this.list().find((font) => font.source === "installed" && font.family.toLowerCase() === cleaned.toLowerCase());
    if (existing) return existing;
    if (this.list().length + this.#adding >= MAX_CUSTOM_FONTS) throw new Error("You can add up to 24 custom fonts.");
    const entry: CustomFontEntry = { id: newFontId(), name: cutText(cleaned, 60), source: "installed", family: cleaned };
    this.#save([...this.list(), entry]);
    return entry;
  }

  async remove(id: string): Promise<void> {
    const entry = this.list().find((font) => font.id === id);
    if (!entry) return;
    if (entry.source === "file" && this.deps.inShell()) await this.deps.removeFile(entry.file);
    this.#save(this.list().filter((font) => font.id !== id));
    this.deps.removeFace(entry);
  }
}

const faces = new Map<string, { file: string; face: FontFace }>();
function announce(): void {
  document.dispatchEvent(new Event("tavrin-custom-fonts-changed"));
}

export const fontLibrary = new FontLibrary({
  importFile: customFontImport,
  removeFile: customFontRemove,
  async loadFace(entry) {
    if (entry.source !== "file" || !isInShell()) return;
    const known = faces.get(entry.id);
    if (known?.file === entry.file) return;
    if (known) document.fonts.delete(known.face);
    const bytes = (await customFontRead(entry.file)) as ArrayBuffer;
    const face = new FontFace(faceName(entry), bytes, { display: "swap" });
    faces.set(entry.id, { file: entry.file, face });
    try {
      await face.load();
      document.fonts.add(face);
      announce();
    } catch (error) {
      faces.delete(entry.id);
      announce();
      throw error;
    }
  },
  removeFace(entry) {
    const known = faces.get(entry.id);
    if (!known) return;
    faces.delete(entry.id);
    document.fonts.delete(known.face);
    announce();
  },
  read: () => readStoredValue<unknown>(CUSTOM_FONTS_KEY, []),
  write: (fonts) => void writeStoredValue(CUSTOM_FONTS_KEY, fonts),
  inShell: isInShell,
});

/** Compares drawn widths of a sample with and without the family placed first. */
export function isFontInstalled(family: string): boolean {
  const name = cleanFamily(family);
  if (name === "" || typeof document === "undefined") return false;
  const context = document.createElement("canvas").getContext("2d");
  if (!context) return false;
  const sample = "mmmmmmmmmmlliWW@#0123";
  const quoted = `"${name.replace(/["\\]/g, (c) => `\\${c}`)}"`;
  return ["monospace", "serif"].some((generic) => {
    context.font = `32px ${generic}`;
    const base = context.measureText(sample).width;
    context.font = `32px ${quoted}, ${generic}`;
    return Math.abs(context.measureText(sample).width - base) > 0.5;
  });
}
