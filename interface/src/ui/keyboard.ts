// Which key presses are left for the window's own shortcuts: not those a control already
// handled, not those typed into a field, and none while a dialog or menu is open.

const TEXT_INPUT_TYPES = new Set(["", "text", "search", "email", "url", "tel", "password", "number", "date", "datetime-local", "month", "time", "week"]);
const ENTRY_ROLES = "[role=textbox], [role=listbox], [role=combobox], [role=searchbox], [role=spinbutton]";
/** What counts as open over the window: dialogs of every kind and open menus. */
export const OVERLAY_SELECTOR = "[role=dialog], [role=alertdialog], [aria-modal=true], [role=menu]";

/** Whether the element takes typed keys: a text field, a list box or an editable element. */
export function isTextEntry(element: Element | null): boolean {
  if (!element) return false;
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  if (element instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has(element.type.toLowerCase());
  if (element instanceof HTMLElement && (element.isContentEditable || element.closest("[contenteditable]:not([contenteditable=false])"))) return true;
  return element.closest(ENTRY_ROLES) !== null;
}

/**
 * Whether an Escape press is the window's to act on: nothing handled it, it was not typed
 * into a field, and no dialog or menu is open (those take Escape first).
 */
export function escapeIsFree(event: KeyboardEvent, document: Document = window.document): boolean {
  if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return false;
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return false;
  const target = event.target instanceof Element ? event.target : null;
  if (isTextEntry(target) || isTextEntry(document.activeElement)) return false;
  // A dialog that closed on this very press is already gone from the page, but the press
  // started inside it.
  if (target?.closest(OVERLAY_SELECTOR)) return false;
  return document.querySelector(OVERLAY_SELECTOR) === null;
}

// ----- the window's shortcuts -----

/** "Mod" of the shortcuts: Control (Meta is not Mod here), labelled "Ctrl". */
export const MOD_LABEL = "Ctrl";

export type ShortcutAction = "togglePalette" | "openSearch" | "newThread" | "openSettings" | "toggleDock" | "stopRun" | "closeDock";

/** What the window knows when a key arrives. */
export interface ShortcutView {
  /** Some dialog is open (the palette included). */
  dialogOpen: boolean;
  /** The open dialog is the palette alone. */
  paletteOnly: boolean;
  dictating: boolean;
  threadOpen: boolean;
  projectOpen: boolean;
  escapeStopsRun: boolean;
  runActive: boolean;
  dockOpen: boolean;
}

const LATIN = /^[a-z]$/i;

/**
 * The key a press names for a shortcut, in lower case: its `key` when the layout gives a Latin
 * letter or sign, else the physical key, so Ctrl+K still works on a Cyrillic layout.
 */
export function shortcutKey(event: Pick<KeyboardEvent, "key" | "code">): string {
  if (LATIN.test(event.key) || event.key === ",") return event.key.toLowerCase();
  const letter = /^Key([A-Z])$/.exec(event.code);
  if (letter) return letter[1].toLowerCase();
  if (event.code === "Comma") return ",";
  return event.key;
}

const MOD_ACTIONS: Record<string, ShortcutAction> = { k: "togglePalette", f: "openSearch", n: "newThread", ",": "openSettings", b: "toggleDock" };

/**
 * The action a key press asks of the window, or null. Presses already handled, those of an
 * input method's composition and any while a dictation records are left alone.
 */
export function shortcutFor(event: KeyboardEvent, view: ShortcutView, document: Document = window.document): ShortcutAction | null {
  if (event.defaultPrevented || event.isComposing || event.keyCode === 229 || view.dictating) return null;
  if (event.key === "Escape") {
    if (view.dialogOpen || !escapeIsFree(event, document)) return null;
    if (view.escapeStopsRun && view.runActive) return "stopRun";
    return view.dockOpen ? "closeDock" : null;
  }
  if (!event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return null;
  const action = MOD_ACTIONS[shortcutKey(event)];
  if (!action) return null;
  if (action === "togglePalette") return !view.dialogOpen || view.paletteOnly ? action : null;
  if (view.dialogOpen) return null;
  if (action === "openSearch" && !view.threadOpen) return null;
  if (action === "toggleDock" && !view.projectOpen) return null;
  return action;
}
