import { readFileSync } from "node:fs";
import { join } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it, vi } from "vitest";
import { fallbackSurface, platformName } from "./startApplication";
import type { StartupSurface } from "./startup";

// Runs "/bootstrap.js" against a small stand-in for the document.
function loadSurface() {
  const classes = new Set<string>();
  const elements = new Map<string, { textContent: string; hidden: boolean }>();
  for (const id of ["startup-status", "startup-title", "startup-description", "startup-stage"]) elements.set(id, { textContent: "", hidden: false });
  const windowListeners: Array<(event: { target: unknown }) => void> = [];
  const window: Record<string, unknown> = {
    addEventListener: (type: string, listener: (event: { target: unknown }) => void) => {
      if (type === "error") windowListeners.push(listener);
    },
  };
  const document = {
    documentElement: { classList: { add: (...names: string[]) => names.forEach((n) => classes.add(n)), remove: (...names: string[]) => names.forEach((n) => classes.delete(n)) } },
    getElementById: (id: string) => elements.get(id) ?? null,
    addEventListener: () => undefined,
  };
  const source = readFileSync(join(__dirname, "..", "..", "public", "bootstrap.js"), "utf8");
  runInNewContext(source, { window, document, setTimeout, clearTimeout });
  const surface = window.__TAVRIN_STARTUP__ as StartupSurface;
  const sent: Array<[string, string | undefined]> = [];
  const notify = (command: string, stage?: string) => void sent.push([command, stage]);
  const raiseError = (target: unknown) => windowListeners.forEach((listener) => listener({ target }));
  return { surface, sent, notify, classes, elements, window, raiseError };
}

describe("start-up surface", () => {
  it("a normal start sends one startup_ready and never shows the card", () => {
    const { surface, sent, notify, classes } = loadSurface();
    surface.registerNotifier(notify);
    surface.stage("hydration");
    surface.ready();
    surface.ready();
    surface.fail("render");
    expect(sent).toEqual([["startup_ready", undefined]]);
    expect(classes.has("startup-ready")).toBe(false);
    expect(surface.failed()).toBe(true);
  });

  it("a failure before the notifier is registered is sent once when it arrives", () => {
    const { surface, sent, notify, elements } = loadSurface();
    surface.stage("hydration");
    surface.fail();
    surface.fail("mount");
    surface.registerNotifier(notify);
    surface.registerNotifier(notify);
    expect(sent).toEqual([["startup_failed", "hydration"]]);
    expect(elements.get("startup-stage")!.textContent).toBe("Startup stage: hydration");
    expect(elements.get("startup-description")!.textContent).toMatch(/couldn’t load your saved app data safely/);
  });

  it("a crash after ready shows the card at render and sends nothing more", () => {
    const { surface, sent, notify, elements } = loadSurface();
    surface.registerNotifier(notify);
    surface.ready();
    surface.fail("render");
    expect(sent).toEqual([["startup_ready", undefined]]);
    expect(elements.get("startup-status")!.hidden).toBe(false);
    expect(elements.get("startup-stage")!.textContent).toBe("Startup stage: render");
  });

  it("a throwing notifier is not retried, unknown stages are ignored", () => {
    const { surface } = loadSurface();
    const notifier = vi.fn(() => {
      throw new Error("Command startup_ready not found");
    });
    surface.stage("nonsense");
    surface.registerNotifier(notifier);
    surface.ready();
    surface.fail();
    expect(notifier).toHaveBeenCalledTimes(1);
  });

  it("script errors fail the start only during bootstrap and entry", () => {
    const first = loadSurface();
    first.surface.registerNotifier(first.notify);
    first.raiseError({ tagName: "IMG" });
    expect(first.sent).toEqual([]);
    first.surface.stage("entry");
    first.raiseError({ tagName: "SCRIPT" });
    expect(first.sent).toEqual([["startup_failed", "entry"]]);
    const later = loadSurface();
    later.surface.registerNotifier(later.notify);
    later.surface.stage("hydration");
    later.raiseError(later.window);
    expect(later.sent).toEqual([]);
  });

  it("shows the waiting text after 10 seconds and hides it at ready", () => {
    vi.useFakeTimers();
    try {
      const { surface, classes, elements } = loadSurface();
      surface.stage("hydration");
      vi.advanceTimersByTime(10_000);
      expect(classes.has("startup-pending")).toBe(false);
      expect(elements.get("startup-title")!.textContent).toBe("Tavrin Zedi is still starting");
      surface.ready();
      expect(classes.has("startup-ready")).toBe(true);
      expect(elements.get("startup-status")!.hidden).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("fallback without the surface", () => {
  it("sends exactly one outcome and nothing after a failure", () => {
    const sent: Array<[string, string | undefined]> = [];
    const surface = fallbackSurface((command, stage) => void sent.push([command, stage]), null);
    surface.fail();
    surface.ready();
    surface.fail("mount");
    expect(sent).toEqual([["startup_failed", "render"]]);
    expect(surface.failed()).toBe(true);
  });
});

it.each([
  ["Win32", "windows"],
  ["MacIntel", "mac"],
  ["iPad", "mac"],
  ["Linux x86_64", "other"],
])("platform %s → %s", (platform, expected) => {
  expect(platformName(platform)).toBe(expected);
});
