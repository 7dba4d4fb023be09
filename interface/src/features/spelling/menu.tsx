// The page's own context menu: spelling corrections for the word under the pointer or caret.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { isInShell } from "../../bridge/core";
import { spellingSuggestions } from "../../bridge/commands";
import { MAX_VALUE, SpellingController, wordQualifies, type SpellingMenuRecord } from "./model";

type Field = HTMLInputElement | HTMLTextAreaElement;

export function fieldQualifies(target: EventTarget | null): target is Field {
  if (!(target instanceof HTMLTextAreaElement) && !(target instanceof HTMLInputElement)) return false;
  if (target instanceof HTMLInputElement && target.type !== "text" && target.type !== "search") return false;
  if (target.disabled || target.readOnly || !target.spellcheck || !target.isConnected) return false;
  if (target.closest("[inert], [aria-hidden='true']")) return false;
  return target.getClientRects().length > 0;
}

const controller = new SpellingController<Field>({
  ask: (word, language) => spellingSuggestions(word, language),
  stillValid: (field, value, needFocus) =>
    field.isConnected && field.value === value && (!needFocus || (document.activeElement === field && fieldQualifies(field))),
});

/** The menu record store, for the component and for tests of the page. */
export const spellingMenu = controller;

function segments(value: string): Array<{ segment: string; index: number }> {
  const Segmenter = (Intl as unknown as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (Segmenter) return [...new Segmenter(undefined, { granularity: "word" }).segment(value)].map(({ segment, index }) => ({ segment, index }));
  const result: Array<{ segment: string; index: number }> = [];
  for (const match of value.matchAll(/[\p{L}\p{M}'’ʼ-]+|[^\p{L}\p{M}'’ʼ-]+/gu)) result.push({ segment: match[0], index: match.index ?? 0 });
  return result;
}

function wordAt(value: string, offset: number): { word: string; start: number; end: number } | null {
  for (const { segment, index } of segments(value)) {
    if (offset >= index && offset <= index + segment.length && wordQualifies(segment)) return { word: segment, start: index, end: index + segment.length };
  }
  return null;
}

function wordAtCaret(field: Field): { word: string; start: number; end: number } | null {
  const { value, selectionStart, selectionEnd } = field;
  if (value.length > MAX_VALUE || selectionStart === null || selectionEnd === null) return null;
  if (selectionEnd > selectionStart) {
    const word = value.slice(selectionStart, selectionEnd);
    return wordQualifies(word) ? { word, start: selectionStart, end: selectionEnd } : null;
  }
  return wordAt(value, selectionStart);
}

const COPIED_STYLES = [
  "box-sizing", "width", "height", "padding-top", "padding-right", "padding-bottom", "padding-left",
  "border-top-width", "border-right-width", "border-bottom-width", "border-left-width", "border-style",
  "font-family", "font-size", "font-weight", "font-style", "font-variant", "font-stretch", "line-height",
  "letter-spacing", "word-spacing", "text-align", "text-transform", "text-indent", "direction", "tab-size",
  "white-space", "word-break", "overflow-wrap",
];

/** Lays an invisible copy of the field over it and asks the web view for the character under the pointer. */
function wordUnderPointer(field: Field, x: number, y: number): { word: string; start: number; end: number } | null {
  const value = field.value;
  if (value === "" || value.length > MAX_VALUE) return null;
  const box = field.getBoundingClientRect();
  const style = getComputedStyle(field);
  const zoom = field.offsetWidth > 0 ? box.width / field.offsetWidth : 1;
  const copy = document.createElement("div");
  try {
    for (const name of COPIED_STYLES) copy.style.setProperty(name, style.getPropertyValue(name));
    Object.assign(copy.style, {
      position: "fixed", left: `${box.left / zoom}px`, top: `${box.top / zoom}px`, zoom: String(zoom), opacity: "0",
      zIndex: "2147483647", overflow: "hidden", margin: "0", borderColor: "transparent", pointerEvents: "auto",
    });
    const wraps = field instanceof HTMLTextAreaElement && style.whiteSpace !== "nowrap";
    copy.style.whiteSpace = wraps ? "pre-wrap" : "pre";
    const text = document.createTextNode(value);
    copy.appendChild(text);
    document.body.appendChild(copy);
    copy.scrollTop = field.scrollTop;
    copy.scrollLeft = field.scrollLeft;
    const caret = document.caretRangeFromPoint?.(x, y);
    if (!caret || caret.startContainer !== text) return null;
    const found = wordAt(value, caret.startOffset);
    if (!found) return null;
    const range = document.createRange();
    range.setStart(text, found.start);
    range.setEnd(text, found.end);
    const hit = [...range.getClientRects()].some((rect) => x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom);
    return hit ? found : null;
  } finally {
    copy.remove();
  }
}

function openFor(field: Field, viaKeyboard: boolean, x: number, y: number): void {
  const found = viaKeyboard ? wordAtCaret(field) : wordUnderPointer(field, x, y);
  if (!found) return;
  const box = field.getBoundingClientRect();
  const maxLength = field.maxLength >= 0 ? field.maxLength : null;
  controller.request({
    editor: field, ...found, value: field.value, language: field.getAttribute("lang"), maxLength,
    x: viaKeyboard ? box.left + 12 : x, y: viaKeyboard ? box.bottom : y, viaKeyboard,
  });
}

/** Closes the menu; with `restoreFocus` the field gets the focus back. */
export function closeSpellingMenu(restoreFocus = false): void {
  const field = controller.store.get()?.editor;
  controller.close();
  if (restoreFocus && field?.isConnected) field.focus({ preventScroll: true });
}

function contextMenuRequest(target: EventTarget | null, x: number, y: number, viaKeyboard: boolean): void {
  closeSpellingMenu();
  if (!fieldQualifies(target) || !isInShell()) return;
  openFor(target, viaKeyboard, x, y);
}

let installed: (() => void) | null = null;
/** Installs the page-wide handlers; returns the function that removes them all. */
export function installSpellingMenu(): () => void {
  if (installed) return installed;
  const insideMenu = (target: EventTarget | null) => target instanceof Node && !!document.querySelector(".spelling-menu")?.contains(target);
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    const keyboard = event.clientX === 0 && event.clientY === 0;
    contextMenuRequest(keyboard ? document.activeElement : event.target, event.clientX, event.clientY, keyboard);
  };
  const onPointerDown = (event: PointerEvent) => {
    if (!insideMenu(event.target)) closeSpellingMenu();
  };
  const onInput = () => closeSpellingMenu();
  const onScroll = (event: Event) => {
    const field = controller.store.get()?.editor ?? controller.waiting;
    if (!field) return;
    if (event.target === document || (event.target instanceof Node && event.target.contains(field))) closeSpellingMenu();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      contextMenuRequest(document.activeElement, 0, 0, true);
      return;
    }
    if (event.key === "Escape") {
      if (controller.store.get()) {
        event.preventDefault();
        event.stopImmediatePropagation();
        closeSpellingMenu(true);
      } else if (controller.waiting) {
        controller.close();
      }
    }
  };
  const onBlur = () => closeSpellingMenu();
  document.addEventListener("contextmenu", onContextMenu, true);
  document.addEventListener("pointerdown", onPointerDown, true);
  document.addEventListener("input", onInput, true);
  document.addEventListener("scroll", onScroll, true);
  document.addEventListener("keydown", onKeyDown, true);
  window.addEventListener("blur", onBlur);
  window.addEventListener("resize", onBlur);
  installed = () => {
    document.removeEventListener("contextmenu", onContextMenu, true);
    document.removeEventListener("pointerdown", onPointerDown, true);
    document.removeEventListener("input", onInput, true);
    document.removeEventListener("scroll", onScroll, true);
    document.removeEventListener("keydown", onKeyDown, true);
    window.removeEventListener("blur", onBlur);
    window.removeEventListener("resize", onBlur);
    installed = null;
  };
  return installed;
}

/** Replaces the word by a suggestion so that undo restores it. */
export function applySuggestion(menu: SpellingMenuRecord<Field>, suggestion: string): void {
  if (controller.store.get() !== menu || !menu.suggestions.includes(suggestion)) return;
  const field = menu.editor;
  const fits = field.maxLength < 0 || field.value.length - (menu.end - menu.start) + suggestion.length <= field.maxLength;
  const intact = field.isConnected && fieldQualifies(field) && field.value === menu.originalValue && field.value.slice(menu.start, menu.end) === menu.word;
  closeSpellingMenu();
  if (!intact || !fits) return;
  field.focus({ preventScroll: true });
  field.setSelectionRange(menu.start, menu.end);
  let done = false;
  try {
    done = document.execCommand("insertText", false, suggestion);
  } catch {
    done = false;
  }
  if (!done) {
    field.setRangeText(suggestion, menu.start, menu.end, "end");
    field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertReplacementText", data: suggestion }));
  }
}

/** Rendered once at the application root; `scope` summarises the open views and dialogs. */
export function SpellingMenu({ scope }: { scope: unknown }) {
  const menu = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  const [shown, setShown] = useState<SpellingMenuRecord<Field> | null>(null);
  const [active, setActive] = useState(-1);
  const [placement, setPlacement] = useState<{ left: number; top: number; side: "above" | "below" }>({ left: 0, top: 0, side: "below" });
  const element = useRef<HTMLDivElement>(null);

  useEffect(() => () => closeSpellingMenu(), [scope]);
  useEffect(() => {
    if (menu) {
      setShown(menu);
      setActive(menu.viaKeyboard && menu.suggestions.length > 0 ? 0 : -1);
      return;
    }
    const node = element.current;
    if (!node || getComputedStyle(node).animationName === "none") {
      setShown(null);
      return;
    }
    const timer = setTimeout(() => setShown(null), 600);
    return () => clearTimeout(timer);
  }, [menu]);

  useLayoutEffect(() => {
    const node = element.current;
    if (!node || !menu || shown !== menu) return;
    try {
      node.showPopover?.();
    } catch {
      // Already shown.
    }
    const zoom = parseFloat(getComputedStyle(document.documentElement).zoom || "1") || 1;
    const width = node.offsetWidth;
    const height = node.offsetHeight;
    const viewWidth = window.innerWidth / zoom;
    const viewHeight = window.innerHeight / zoom;
    const x = menu.x / zoom;
    const y = menu.y / zoom;
    const left = Math.max(8, Math.min(x, viewWidth - width - 8));
    let top = y;
    let side: "above" | "below" = "below";
    if (y + height + 8 > viewHeight && y - height >= 8) {
      top = y - height;
      side = "above";
    } else {
      top = Math.max(8, Math.min(y, viewHeight - height - 8));
    }
    setPlacement({ left, top, side });
    const first = node.querySelector<HTMLElement>("[role='menuitem']");
    if (menu.viaKeyboard && first) first.focus({ preventScroll: true });
    else node.focus({ preventScroll: true });
    // `shown` too: the menu's element only exists once the render after `menu` changed
    // has shown it.
  }, [menu, shown]);

  if (!shown) return null;
  const open = menu === shown;
  const items = shown.suggestions;
  const focusItem = (index: number) => {
    setActive(index);
    element.current?.querySelectorAll<HTMLElement>("[role='menuitem']")[index]?.focus({ preventScroll: true });
  };
  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === "Tab") {
      event.preventDefault();
      closeSpellingMenu(true);
    } else if (items.length > 0 && (event.key === "ArrowDown" || event.key === "ArrowUp" || event.key === "Home" || event.key === "End")) {
      event.preventDefault();
      const last = items.length - 1;
      const next = event.key === "Home" ? 0 : event.key === "End" ? last
        : event.key === "ArrowDown" ? (active < 0 || active === last ? 0 : active + 1)
        : active <= 0 ? last : active - 1;
      focusItem(next);
    }
  };
  return (
    <div
      ref={element}
      className="spelling-menu"
      popover="manual"
      role="menu"
      tabIndex={-1}
      aria-label={`Spelling suggestions for ${shown.word}`}
      data-placement={placement.side}
      data-open={open ? "true" : "false"}
      inert={!open}
      aria-hidden={open ? undefined : true}
      style={{ position: "fixed", left: placement.left, top: placement.top, margin: 0 }}
      onKeyDown={onKeyDown}
      onAnimationEnd={() => (!open ? setShown(null) : undefined)}
    >
      <div className="spelling-menu-heading">
        <span aria-hidden="true">✓</span> Spelling
      </div>
      <div className="spelling-menu-word">{shown.word}</div>
      {items.length === 0 ? (
        <div className="spelling-menu-empty">No suggestions found</div>
      ) : (
        items.map((suggestion, index) => (
          <button
            key={suggestion}
            type="button"
            role="menuitem"
            className={index === active ? "spelling-menu-item active" : "spelling-menu-item"}
            onPointerEnter={() => setActive(index)}
            onPointerLeave={() => setActive(-1)}
            onFocus={() => setActive(index)}
            onClick={() => applySuggestion(shown, suggestion)}
          >
            {suggestion}
          </button>
        ))
      )}
    </div>
  );
}
