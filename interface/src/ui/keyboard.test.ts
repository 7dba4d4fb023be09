// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { escapeIsFree, isTextEntry, shortcutFor, shortcutKey, type ShortcutAction, type ShortcutView } from "./keyboard";

afterEach(() => {
  document.body.innerHTML = "";
});

/** Presses a key on `target` and answers what `escapeIsFree` said when the window heard it. */
function press(target: Element, init: KeyboardEventInit = {}, before?: (event: KeyboardEvent) => void): boolean {
  let free: boolean | null = null;
  const listen = (event: KeyboardEvent) => {
    free = escapeIsFree(event);
  };
  if (before) target.addEventListener("keydown", before as EventListener);
  window.addEventListener("keydown", listen);
  target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true, ...init }));
  window.removeEventListener("keydown", listen);
  return free!;
}

function make(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.querySelector<HTMLElement>("[data-target]")!;
}

describe("escape for the window", () => {
  it.each([
    ["a plain button", `<button data-target>Stop</button>`, true],
    ["the page itself", `<main data-target></main>`, true],
    ["a range slider", `<input type="range" data-target>`, true],
    ["a checkbox", `<input type="checkbox" data-target>`, true],
    ["the message box", `<textarea data-target></textarea>`, false],
    ["a search field", `<input type="search" data-target>`, false],
    ["a text field without a type", `<input data-target>`, false],
    ["a select", `<select data-target><option>a</option></select>`, false],
    ["an editable element", `<div contenteditable="true" data-target></div>`, false],
    ["an option of a list box", `<ul role="listbox"><li role="option" data-target>a</li></ul>`, false],
    ["a button inside a dialog", `<div role="dialog"><button data-target>Close</button></div>`, false],
    ["a menu item", `<ul role="menu"><li><button role="menuitem" data-target>Archive</button></li></ul>`, false],
    ["a button while a dialog is open elsewhere", `<button data-target>Stop</button><div role="alertdialog" aria-modal="true"></div>`, false],
    ["a button while a menu is open elsewhere", `<button data-target>Stop</button><ul role="menu"></ul>`, false],
  ])("from %s: %s", (_name, html, expected) => {
    const target = make(html);
    if (target instanceof HTMLElement && target.tabIndex >= -1) target.focus();
    expect(press(target)).toBe(expected);
  });

  it("is not free once a control handled it, with a modifier, or for another key", () => {
    const target = make(`<button data-target>Stop</button>`);
    expect(press(target, {}, (event) => event.preventDefault())).toBe(false);
    expect(press(target, { shiftKey: true })).toBe(false);
    expect(press(target, { key: "Enter" })).toBe(false);
  });

  it("is not free when the dialog it was pressed in closed on the same press", () => {
    const target = make(`<div role="dialog" data-target tabindex="-1"></div>`);
    target.focus();
    expect(press(target, {}, () => target.remove())).toBe(false);
  });

  it("tells text entry from other controls", () => {
    expect(isTextEntry(make(`<input type="password" data-target>`))).toBe(true);
    expect(isTextEntry(make(`<input type="radio" data-target>`))).toBe(false);
    expect(isTextEntry(null)).toBe(false);
  });
});

describe("the window's shortcuts", () => {
  const calm: ShortcutView = { dialogOpen: false, paletteOnly: false, dictating: false, threadOpen: true, projectOpen: true, escapeStopsRun: false, runActive: false, dockOpen: false };

  /** The action a press on `target` asks for, as the window hears it. */
  function action(init: KeyboardEventInit, view: Partial<ShortcutView> = {}, html = `<button data-target>x</button>`, before?: (event: KeyboardEvent) => void): ShortcutAction | null {
    const target = make(html);
    target.focus();
    let asked: ShortcutAction | null = null;
    const listen = (event: KeyboardEvent) => {
      asked = shortcutFor(event, { ...calm, ...view });
    };
    if (before) target.addEventListener("keydown", before as EventListener);
    window.addEventListener("keydown", listen);
    target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    window.removeEventListener("keydown", listen);
    return asked;
  }

  const ROWS: Array<[string, KeyboardEventInit, ShortcutAction, keyof ShortcutView | null]> = [
    ["Ctrl+K", { key: "k", code: "KeyK", ctrlKey: true }, "togglePalette", null],
    ["Ctrl+F", { key: "f", code: "KeyF", ctrlKey: true }, "openSearch", "threadOpen"],
    ["Ctrl+N", { key: "n", code: "KeyN", ctrlKey: true }, "newThread", null],
    ["Ctrl+,", { key: ",", code: "Comma", ctrlKey: true }, "openSettings", null],
    ["Ctrl+B", { key: "b", code: "KeyB", ctrlKey: true }, "toggleDock", "projectOpen"],
  ];

  it.each(ROWS)("%s acts when nothing is open, from a text field too", (_name, init, expected) => {
    expect(action(init)).toBe(expected);
    expect(action(init, {}, `<textarea data-target></textarea>`)).toBe(expected);
    expect(action(init, {}, `<div contenteditable="true" data-target></div>`)).toBe(expected);
    expect(action(init, {}, `<ul role="listbox" tabindex="0" data-target></ul>`)).toBe(expected);
  });

  it.each(ROWS)("%s keeps still while a dialog is open, a dictation records, or a control handled it", (_name, init, expected, needs) => {
    expect(action(init, { dialogOpen: true })).toBe(null);
    expect(action(init, { dictating: true })).toBe(null);
    expect(action(init, {}, undefined, (event) => event.preventDefault())).toBe(null);
    expect(action({ ...init, isComposing: true })).toBe(null);
    expect(action({ ...init, metaKey: true, ctrlKey: false })).toBe(null);
    expect(action({ ...init, shiftKey: true })).toBe(null);
    if (needs) expect(action(init, { [needs]: false })).toBe(null);
    else expect(action(init, { threadOpen: false, projectOpen: false })).toBe(expected);
  });

  it("Ctrl+K closes the palette when it is the open dialog, but not over the settings", () => {
    expect(action({ key: "k", ctrlKey: true }, { dialogOpen: true, paletteOnly: true })).toBe("togglePalette");
    expect(action({ key: "k", ctrlKey: true }, { dialogOpen: true, paletteOnly: false })).toBe(null);
  });

  it("reads the physical key when the layout gives no Latin letter", () => {
    expect(shortcutKey({ key: "л", code: "KeyK" })).toBe("k");
    expect(shortcutKey({ key: "б", code: "Comma" })).toBe(",");
    expect(shortcutKey({ key: "K", code: "KeyK" })).toBe("k");
    expect(action({ key: "л", code: "KeyK", ctrlKey: true })).toBe("togglePalette");
    // A Latin key wins over the physical one (a Dvorak "k" sits on "KeyV").
    expect(action({ key: "k", code: "KeyV", ctrlKey: true })).toBe("togglePalette");
  });

  it.each<[string, Partial<ShortcutView>, string, ShortcutAction | null]>([
    ["stops the run with the setting on", { escapeStopsRun: true, runActive: true, dockOpen: true }, `<button data-target>x</button>`, "stopRun"],
    ["closes the dock when the setting is off", { escapeStopsRun: false, runActive: true, dockOpen: true }, `<button data-target>x</button>`, "closeDock"],
    ["closes the dock with no run", { escapeStopsRun: true, dockOpen: true }, `<button data-target>x</button>`, "closeDock"],
    ["does nothing with neither", { escapeStopsRun: true }, `<button data-target>x</button>`, null],
    ["goes to the message box, not the run", { escapeStopsRun: true, runActive: true, dockOpen: true }, `<textarea data-target></textarea>`, null],
    ["goes to an open dialog", { escapeStopsRun: true, runActive: true, dialogOpen: true }, `<button data-target>x</button>`, null],
    ["keeps still while a dictation records", { escapeStopsRun: true, runActive: true, dictating: true }, `<button data-target>x</button>`, null],
  ])("Escape %s", (_name, view, html, expected) => {
    expect(action({ key: "Escape" }, view, html)).toBe(expected);
  });
});
