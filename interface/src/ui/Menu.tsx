// A row's action menu: a small button that opens a list of actions, closed by a choice, a
// click elsewhere, Tab or Escape. Opening focuses the first action; Arrow Up and Down move
// between the actions (wrapping), Home and End go to the first and last; Escape gives the
// focus back to the button.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { ROVING_KEY } from "./roving";

export interface MenuAction {
  label: string;
  run: () => void;
  danger?: boolean;
}

export interface RowMenuProps {
  label: string;
  actions: readonly MenuAction[];
  icon?: ReactNode;
  /** The button's place in the Tab order; -1 inside a list that moves with the arrow keys. */
  tabIndex?: number;
  /** Names the button as the item of a list that moves with the arrow keys. */
  rovingKey?: string;
}

/** The index an arrow, Home or End key moves to among `count` menu items; null for other keys. */
export function menuIndex(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  if (key === "ArrowDown") return (index + 1) % count;
  if (key === "ArrowUp") return (index - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

export function RowMenu({ label, actions, icon, tabIndex, rovingKey }: RowMenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const away = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    // With the focus elsewhere Escape still closes the menu, and counts as handled.
    const escape = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("pointerdown", away);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);

  const onMenuKey = (event: ReactKeyboardEvent<HTMLUListElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    if (event.key === "Tab") {
      // The focus goes back to the button and Tab moves on from there.
      close(true);
      return;
    }
    const items = [...event.currentTarget.querySelectorAll<HTMLElement>("[role=menuitem]")];
    const next = menuIndex(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (next === null) return;
    event.preventDefault();
    event.stopPropagation();
    items[next]?.focus();
  };

  return (
    <div className="row-menu" ref={root} data-open={open}>
      <button
        ref={button}
        type="button"
        className="icon-button row-menu-button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        tabIndex={tabIndex}
        {...(rovingKey !== undefined ? { [ROVING_KEY]: rovingKey } : {})}
        onPointerDown={(event) => event.stopPropagation()}
        onClick={(event) => {
          event.stopPropagation();
          setOpen((value) => !value);
        }}
      >
        {icon ?? <span aria-hidden="true" className="dots-icon" />}
      </button>
      {open ? (
        <ul className="popover-menu" role="menu" aria-label={label} ref={list} onKeyDown={onMenuKey}>
          {actions.map((action) => (
            <li key={action.label} role="none">
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                className={action.danger ? "popover-menu-item danger" : "popover-menu-item"}
                onClick={(event) => {
                  event.stopPropagation();
                  close(true);
                  action.run();
                }}
              >
                {action.label}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
