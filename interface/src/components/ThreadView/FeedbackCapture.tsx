// The capture layer of review notes: a selection in a finished reply or in the review tab's diff
// lines offers a floating "Feedback" button beside it, which opens the card that adds the note.
// The button follows the selection made with the pointer or with Shift and the arrow keys, and
// goes away when the selection does, when the page is scrolled or resized, or on Escape.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { placeOf } from "../../features/feedback/block";
import {
  SCROLL_KEYS, SELECTION_KEYS, WHEEL_SCROLL_MS, diffSelectionAnchor, diffSurfaces, placeFloating, replyQuote, selectionSurface, typingTarget, unzoomed, type Box,
} from "../../features/feedback/capture";
import { fingerprint, type FeedbackAnchor } from "../../features/feedback/notes";
import { FULL_TRAY, type FeedbackStore } from "../../features/feedback/store";
import { getAppearancePreview, subscribeAppearancePreview } from "../../features/settings/preview";

const SURFACES = "[data-feedback-message], [data-feedback-diff]";
const ACTIVE_SECTION = "data-feedback-selection-active";

interface Captured {
  anchor: FeedbackAnchor;
  /** The end of the selection on screen. */
  box: Box;
  surface: Element;
  /** Made with the keyboard: the button takes focus. */
  keyboard: boolean;
  /** Restarts the card for each new selection. */
  key: number;
}

const pageZoom = () => parseFloat(getComputedStyle(document.documentElement).zoom || "1") || 1;

/** The visible text of a reply selection: its buttons and excluded parts left out. */
function visibleText(range: Range): string {
  const fragment = range.cloneContents();
  for (const element of fragment.querySelectorAll("button, [data-feedback-exclude]")) element.remove();
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:-10000px;top:0;width:600px;white-space:normal";
  host.append(fragment);
  document.body.append(host);
  // Laid out, the copy reads as the page shows it; without layout its plain text stands in.
  const text = typeof host.innerText === "string" ? host.innerText : host.textContent ?? "";
  host.remove();
  return text;
}

const NO_BOX = { left: 0, top: 0, right: 0, bottom: 0 };

/** Where a selection ends on screen (the whole selection's box when its end has none). */
function selectionEnd(range: Range): Box {
  if (typeof range.getBoundingClientRect !== "function") return NO_BOX;
  const end = range.cloneRange();
  end.collapse(false);
  let rect = end.getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0) rect = range.getBoundingClientRect();
  return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
}

/** The place of the current selection, or null when it lies outside every surface or names nothing. */
function readSelection(replyText: (messageId: string) => string | null, key: number, keyboard: boolean): Captured | null {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0 || selection.toString().trim() === "") return null;
  const found = selectionSurface(selection.getRangeAt(0), SURFACES);
  if (!found) return null;
  const { surface, range } = found;
  let anchor: FeedbackAnchor | null = null;
  const messageId = surface.getAttribute("data-feedback-message");
  if (messageId) {
    const whole = replyText(messageId);
    const quote = whole === null ? "" : replyQuote(visibleText(range));
    if (whole !== null && quote !== "") anchor = { kind: "assistant", messageId, quote, messageFingerprint: fingerprint(whole) };
  } else {
    const registered = diffSurfaces.get(surface);
    anchor = registered ? diffSelectionAnchor(registered, range) : null;
  }
  if (!anchor) return null;
  const rect = selectionEnd(range);
  return { anchor, box: rect, surface, keyboard, key };
}

/** Places a floating element beside a box once its size is known. */
function useFloating(box: Box | null, align: "start" | "end") {
  const element = useRef<HTMLDivElement | HTMLButtonElement | null>(null);
  const [style, setStyle] = useState<{ left: number; top: number; visibility?: "hidden" }>({ left: 0, top: 0, visibility: "hidden" });
  useLayoutEffect(() => {
    const node = element.current;
    if (!node || !box) return;
    const zoom = pageZoom();
    const place = placeFloating(unzoomed(box, zoom), { width: node.offsetWidth, height: node.offsetHeight }, { width: window.innerWidth / zoom, height: window.innerHeight / zoom }, "below", align);
    setStyle({ left: place.left, top: place.top });
  }, [box, align]);
  return { element, style };
}

function AddCard({ captured, onAdd, onClose, comment, setComment }: {
  captured: Captured;
  onAdd(comment: string): string | null;
  onClose(): void;
  comment: string;
  setComment(text: string): void;
}) {
  const [error, setError] = useState<string | null>(null);
  const { element, style } = useFloating(captured.box, "end");
  const place = placeOf(captured.anchor);
  // The note's field takes focus, caret at the end, once the card shows.
  const field = useRef<HTMLTextAreaElement | null>(null);
  const placed = style.visibility !== "hidden";
  useEffect(() => {
    const node = field.current;
    if (!placed || !node) return;
    node.focus({ preventScroll: true });
    node.setSelectionRange(node.value.length, node.value.length);
  }, [placed]);
  const submit = () => {
    if (comment.trim() !== "") setError(onAdd(comment.trim()));
  };
  return (
    <div ref={element as RefObject<HTMLDivElement>} className="feedback-editor feedback-float feedback-card" role="dialog" aria-label="Add feedback" style={style}>
      <div className="feedback-editor-head" title={place.title}>
        <strong>{place.place}</strong>
        {place.detail ? <span className="feedback-detail">{place.detail}</span> : null}
      </div>
      {captured.anchor.kind === "assistant" ? <p className="feedback-quote">{captured.anchor.quote}</p> : captured.anchor.kind === "diff" ? <pre className="feedback-quote">{captured.anchor.quote}</pre> : null}
      <textarea
        aria-label="Feedback note"
        placeholder="What should change?"
        rows={2}
        maxLength={4000}
        ref={field}
        value={comment}
        onChange={(event) => setComment(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            submit();
          }
        }}
      />
      {error ? <p className="checks-card-error" role="alert">{error}</p> : null}
      <div className="feedback-editor-actions">
        <button type="button" className="text-button" onClick={onClose}>Cancel</button>
        <button type="button" className="toolbar-button" disabled={comment.trim() === ""} onClick={submit}>Add</button>
      </div>
    </div>
  );
}

function FloatingButton({ captured, onOpen, onDismiss }: { captured: Captured; onOpen(): void; onDismiss(): void }) {
  const { element, style } = useFloating(captured.box, "end");
  const placed = style.visibility !== "hidden";
  // A keyboard selection hands focus to the button once it shows; Escape gives it back.
  const returnTo = useRef<Element | null>(null);
  useEffect(() => {
    if (!captured.keyboard || !placed || returnTo.current !== null) return;
    returnTo.current = document.activeElement;
    (element.current as HTMLButtonElement | null)?.focus({ preventScroll: true });
  }, [captured, element, placed]);
  return (
    <button
      ref={element as RefObject<HTMLButtonElement>}
      type="button"
      className="toolbar-button feedback-float"
      aria-label="Add feedback on the selection"
      style={style}
      onMouseDown={(event) => event.preventDefault()}
      onClick={onOpen}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        const back = returnTo.current;
        onDismiss();
        if (back instanceof HTMLElement) back.focus({ preventScroll: true });
      }}
    >
      Feedback
    </button>
  );
}

/** Whether one of the page's drop-down lists is open (Escape is its own then). */
const dropDownOpen = () => document.querySelector("[role='listbox']:not([hidden]), [role='menu']:not([hidden])") !== null;

export function FeedbackCapture({ scope, store, replyText }: { scope: string; store: FeedbackStore; replyText(messageId: string): string | null }) {
  const settingsOpen = useSyncExternalStore(subscribeAppearancePreview, () => getAppearancePreview().settingsOpen);
  const enabled = !settingsOpen;
  const [captured, setCaptured] = useState<Captured | null>(null);
  const [editing, setEditing] = useState(false);
  const [comment, setComment] = useState("");
  const [announced, setAnnounced] = useState("");
  const layer = useRef<HTMLDivElement | null>(null);
  const state = useRef({ editing, comment, replyText, key: 0 });
  state.current.editing = editing;
  state.current.comment = comment;
  state.current.replyText = replyText;

  const close = () => {
    setCaptured(null);
    setEditing(false);
    setComment("");
  };

  // Another thread or folder starts afresh.
  useEffect(close, [scope]);
  useEffect(() => {
    if (!enabled) close();
  }, [enabled]);

  // The diff section of a pending selection is marked meanwhile.
  useEffect(() => {
    const section = captured?.anchor.kind === "diff" ? captured.surface.closest(".review-section") : null;
    section?.setAttribute(ACTIVE_SECTION, "");
    return () => section?.removeAttribute(ACTIVE_SECTION);
  }, [captured]);

  useEffect(() => {
    if (!enabled) return undefined;
    let pressedInSurface = false;
    let shiftChanged = false;
    let wheelAt = Number.NEGATIVE_INFINITY;
    let timer = 0;
    const inLayer = (target: EventTarget | null) => target instanceof Node && (layer.current?.contains(target) ?? false);
    const inSurface = (target: EventTarget | null) => target instanceof Element && target.closest(SURFACES) !== null;
    /** Reads the selection once the current event is done; not while the card is open. */
    const read = (keyboard: boolean) => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        if (state.current.editing) return;
        state.current.key += 1;
        const next = readSelection(state.current.replyText, state.current.key, keyboard);
        // An earlier read's button took focus, which moved the selection: that place stays.
        if (next === null && inLayer(document.activeElement)) return;
        setCaptured(next);
      }, 0);
    };
    const hideButton = () => {
      if (!state.current.editing) setCaptured(null);
    };
    const onPointerDown = (event: PointerEvent) => {
      if (inLayer(event.target)) return;
      pressedInSurface = inSurface(event.target);
      if (!state.current.editing) setCaptured(null);
      else if (state.current.comment.trim() === "") close();
    };
    const onPointerUp = (event: PointerEvent) => {
      const pressed = pressedInSurface;
      pressedInSurface = false;
      if (inLayer(event.target)) return;
      if (pressed || inSurface(event.target)) read(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        if (dropDownOpen() || inLayer(event.target)) {
          if (inLayer(event.target) && state.current.editing && !dropDownOpen()) close();
          return;
        }
        if (!state.current.editing) setCaptured(null);
        return;
      }
      if (typingTarget(event.target)) return;
      if (event.shiftKey && SELECTION_KEYS.has(event.key)) shiftChanged = true;
      else if (SCROLL_KEYS.has(event.key) && !inLayer(event.target)) hideButton();
    };
    const onKeyUp = (event: KeyboardEvent) => {
      // Releasing Shift ends the selection it made, wherever it comes up: a later Shift alone
      // (Shift+Tab) must not read it again.
      const changed = event.key === "Shift" && shiftChanged;
      if (event.key === "Shift") shiftChanged = false;
      // Keys released on the button itself (it took focus mid-way) read nothing again.
      if (typingTarget(event.target) || inLayer(event.target)) return;
      if (changed || (event.shiftKey && SELECTION_KEYS.has(event.key))) read(true);
    };
    const onWheel = () => {
      wheelAt = performance.now();
    };
    const onScroll = (event: Event) => {
      if (!inLayer(event.target) && performance.now() - wheelAt <= WHEEL_SCROLL_MS) hideButton();
    };
    const onSelectionChange = () => {
      // Focus handed to the button may move the page's selection; the captured place stays.
      if (inLayer(document.activeElement)) return;
      const selection = window.getSelection();
      if (!selection || selection.isCollapsed) hideButton();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("pointerup", onPointerUp, true);
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("keyup", onKeyUp, true);
    document.addEventListener("wheel", onWheel, { capture: true, passive: true });
    document.addEventListener("scroll", onScroll, true);
    document.addEventListener("touchmove", hideButton, { capture: true, passive: true });
    document.addEventListener("selectionchange", onSelectionChange);
    window.addEventListener("resize", hideButton);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("pointerup", onPointerUp, true);
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("keyup", onKeyUp, true);
      document.removeEventListener("wheel", onWheel, true);
      document.removeEventListener("scroll", onScroll, true);
      document.removeEventListener("touchmove", hideButton, true);
      document.removeEventListener("selectionchange", onSelectionChange);
      window.removeEventListener("resize", hideButton);
    };
  }, [enabled]);

  const add = (text: string): string | null => {
    if (!captured || !store.addNote(scope, captured.anchor, text)) return FULL_TRAY;
    window.getSelection()?.removeAllRanges();
    close();
    setAnnounced("Feedback added to the composer.");
    return null;
  };

  return (
    <div ref={layer} className="feedback-capture" data-feedback-exclude>
      {captured && editing ? (
        <AddCard key={captured.key} captured={captured} comment={comment} setComment={setComment} onAdd={add} onClose={close} />
      ) : captured ? (
        <FloatingButton key={captured.key} captured={captured} onOpen={() => setEditing(true)} onDismiss={() => setCaptured(null)} />
      ) : null}
      <span className="visually-hidden" aria-live="polite">{announced}</span>
    </div>
  );
}
