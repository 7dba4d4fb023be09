// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { escapeIsFree, isTextEntry } from "./keyboard";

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
