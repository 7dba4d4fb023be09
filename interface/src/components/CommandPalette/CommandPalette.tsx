// The command palette: one search field over the entries it is given; the arrow keys move the
// selection (without wrapping), Enter runs it, Escape or a click beside it closes. Its code
// loads on demand, the first time it opens; after that it stays drawn, hidden, between openings,
// with its query cleared, so that opening it again shows it at once.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { GROUPS, matchEntries, moveSelection, NO_MATCH, PALETTE_PLACEHOLDER, type PaletteEntry } from "../../features/palette/palette";
import { useDialog } from "../../ui/dialogs";
import "./CommandPalette.css";

export interface CommandPaletteProps {
  entries: readonly PaletteEntry[];
  /** Shown; hidden otherwise (out of sight, out of the keyboard's reach and of the accessibility tree). */
  open: boolean;
  onRun(entry: PaletteEntry): void;
  onClose(): void;
}

/** Results are drawn a page at a time; more follow as the selection or the scroll nears the end. */
const PAGE = 60;

export default function CommandPalette({ entries, open, onRun, onClose }: CommandPaletteProps) {
  useDialog("palette", open);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [drawn, setDrawn] = useState(PAGE);
  const results = useMemo(() => matchEntries(entries, query), [entries, query]);
  const list = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);

  const shell = useRef<HTMLDivElement>(null);

  // The list follows the selection the arrow keys move; a new query shows the list from its top.
  // Both only when there is something to scroll: asking the page where things are forces its
  // layout before the frame that would do it anyway.
  const follow = useRef(false);
  const scrolled = useRef(false);

  // Closing clears the query while hidden, and gives the focus back to the page as unmounting
  // would; opening focuses the field, on a list shown from its top.
  useLayoutEffect(() => {
    if (!open) {
      if (shell.current?.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
      setQuery("");
      setSelected(0);
      setDrawn(PAGE);
      return;
    }
    field.current?.focus();
    if (scrolled.current) list.current?.scrollTo?.(0, 0);
    scrolled.current = false;
  }, [open]);
  useEffect(() => {
    if (!follow.current) return;
    follow.current = false;
    list.current?.querySelector<HTMLElement>(`[data-index="${selected}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [selected]);
  useEffect(() => {
    if (!scrolled.current) return;
    scrolled.current = false;
    list.current?.scrollTo?.(0, 0);
  }, [results]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    onRun(entry);
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      follow.current = true;
      setSelected((index) => {
        const next = moveSelection(index, event.key, results.length);
        if (next >= drawn - 5) setDrawn((count) => Math.max(count, next + PAGE));
        return next;
      });
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(results[selected]);
    } else if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    }
  };

  const visible = results.slice(0, drawn);
  let index = -1;
  return (
    <div className="palette-backdrop" ref={shell} hidden={!open} onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      {/* Hidden, it is no dialog: the window's shortcuts look for open ones in the page. */}
      <div className="palette" role={open ? "dialog" : undefined} aria-modal={open ? true : undefined} aria-label="Command palette" onKeyDown={onKeyDown}>
        <input
          ref={field}
          className="palette-field"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-results"
          aria-activedescendant={results.length > 0 ? `palette-item-${selected}` : undefined}
          aria-label={PALETTE_PLACEHOLDER}
          placeholder={PALETTE_PLACEHOLDER}
          spellCheck={false}
          value={query}
          onChange={(event) => {
            setQuery(event.target.value);
            setSelected(0);
            setDrawn(PAGE);
          }}
        />
        <div
          className="palette-results"
          id="palette-results"
          role="listbox"
          aria-label="Results"
          ref={list}
          onScroll={(event) => {
            const box = event.currentTarget;
            scrolled.current = box.scrollTop > 0;
            if (drawn < results.length && box.scrollTop + box.clientHeight > box.scrollHeight - 80) setDrawn((count) => count + PAGE);
          }}
        >
          {results.length === 0 ? <p className="palette-empty">{NO_MATCH}</p> : null}
          {GROUPS.map((group) => {
            const members = visible.filter((entry) => entry.group === group);
            if (members.length === 0) return null;
            return (
              <div key={group} className="palette-group" role="group" aria-label={group}>
                <div className="palette-group-title" aria-hidden="true">{group}</div>
                {members.map((entry) => {
                  const at = ++index;
                  return (
                    <div
                      key={entry.id}
                      id={`palette-item-${at}`}
                      data-index={at}
                      data-entry={entry.id}
                      role="option"
                      aria-selected={at === selected}
                      className={`palette-item${at === selected ? " selected" : ""}`}
                      onMouseMove={() => at !== selected && setSelected(at)}
                      onClick={() => run(entry)}
                    >
                      <span className={`palette-icon palette-icon-${entry.icon}`} aria-hidden="true" />
                      <span className="palette-label">{entry.label}</span>
                      <span className="palette-detail">{entry.detail}</span>
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
        <div className="palette-footer" aria-hidden="true">
          <span><kbd>↑↓</kbd> Navigate</span>
          <span><kbd>↵</kbd> Open</span>
          <span><kbd>esc</kbd> Close</span>
        </div>
      </div>
    </div>
  );
}
