// A row's action menu: a small button that opens a list of actions, closed by a choice, a
// click elsewhere or Escape.
import { useEffect, useRef, useState, type ReactNode } from "react";

export interface MenuAction {
  label: string;
  run: () => void;
  danger?: boolean;
}

export interface RowMenuProps {
  label: string;
  actions: readonly MenuAction[];
  icon?: ReactNode;
}

export function RowMenu({ label, actions, icon }: RowMenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("pointerdown", away);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);
  return (
    <div className="row-menu" ref={root} data-open={open}>
      <button
        type="button"
        className="icon-button row-menu-button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onPointerDown={(event) => event.stopPropagation()}
        onClick={(event) => {
          event.stopPropagation();
          setOpen((value) => !value);
        }}
      >
        {icon ?? <span aria-hidden="true" className="dots-icon" />}
      </button>
      {open ? (
        <ul className="popover-menu" role="menu" aria-label={label}>
          {actions.map((action) => (
            <li key={action.label} role="none">
              <button
                type="button"
                role="menuitem"
                className={action.danger ? "popover-menu-item danger" : "popover-menu-item"}
                onClick={(event) => {
                  event.stopPropagation();
                  setOpen(false);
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
