// Lists that take one Tab stop: only one item of the list is in the Tab order (the one last
// focused, else the list's current one, else its first); Arrow Up and Down, Home and End move
// between the items, and Arrow Right and Left between an item and its row's menu button.
import { useState, type FocusEvent, type KeyboardEvent } from "react";

/** The attribute that marks a list item and names it. */
export const ROVING_KEY = "data-roving-key";
const ITEM = `[${ROVING_KEY}]`;
const ROW_MENU_BUTTON = ".row-menu-button";

/** The index a key moves to from `index` among `count` items; null for other keys. */
export function rovingIndex(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, index + 1);
    case "ArrowUp":
      return Math.max(0, index - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

export interface RovingFocus {
  /** The tab index of the item named `key`: 0 for the one in the Tab order, -1 for the others. */
  tabIndex(key: string): 0 | -1;
  /** Handlers for the element that holds the items. */
  listProps: {
    onFocus(event: FocusEvent<HTMLElement>): void;
    onKeyDown(event: KeyboardEvent<HTMLElement>): void;
  };
}

/** The item a focused element belongs to: itself, or the item of its row. */
function itemOf(element: Element, list: Element): HTMLElement | null {
  const own = element.closest<HTMLElement>(ITEM);
  if (own && list.contains(own)) return own;
  const row = element.closest("li");
  return row && list.contains(row) ? row.querySelector<HTMLElement>(ITEM) : null;
}

/**
 * One Tab stop for the items of a list, named by `keys` in their order; `current` is the
 * item that takes Tab until the user focused one (the selected row).
 */
export function useRovingFocus(keys: readonly string[], current: string | null): RovingFocus {
  const [focused, setFocused] = useState<string | null>(null);
  const active = focused !== null && keys.includes(focused) ? focused : current !== null && keys.includes(current) ? current : (keys[0] ?? null);
  return {
    tabIndex: (key) => (key === active ? 0 : -1),
    listProps: {
      onFocus(event) {
        const item = itemOf(event.target, event.currentTarget);
        const key = item?.getAttribute(ROVING_KEY);
        if (key != null && key !== focused) setFocused(key);
      },
      onKeyDown(event) {
        if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
        const target = event.target as HTMLElement;
        // An open menu moves with its own keys.
        if (target.closest("[role=menu]")) return;
        const list = event.currentTarget;
        const item = itemOf(target, list);
        if (!item) return;
        if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
          const menuButton = item.closest("li")?.querySelector<HTMLElement>(ROW_MENU_BUTTON) ?? null;
          const next = event.key === "ArrowRight" ? menuButton : item;
          if (!next || next === target) return;
          event.preventDefault();
          next.focus();
          return;
        }
        const items = [...list.querySelectorAll<HTMLElement>(ITEM)];
        const index = rovingIndex(event.key, items.indexOf(item), items.length);
        if (index === null) return;
        event.preventDefault();
        items[index]?.focus();
      },
    },
  };
}
