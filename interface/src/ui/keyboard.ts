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
