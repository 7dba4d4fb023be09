// One pointer drag of a handle: moves are reported from where it started, the release commits,
// and Escape during the drag puts back the value it started with.

export interface DragCallbacks {
  move(dx: number, dy: number): void;
  commit(): void;
  cancel(): void;
}

/** Follows the pointer from a pointerdown until release or Escape; answers a stop function. */
export function followPointer(start: { clientX: number; clientY: number }, callbacks: DragCallbacks, target: Document = document): () => void {
  const onMove = (event: PointerEvent) => callbacks.move(event.clientX - start.clientX, event.clientY - start.clientY);
  const stop = () => {
    target.removeEventListener("pointermove", onMove);
    target.removeEventListener("pointerup", onUp);
    target.removeEventListener("pointercancel", onCancel);
    target.removeEventListener("keydown", onKey, true);
  };
  const onUp = () => {
    stop();
    callbacks.commit();
  };
  const onCancel = () => {
    stop();
    callbacks.cancel();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    onCancel();
  };
  target.addEventListener("pointermove", onMove);
  target.addEventListener("pointerup", onUp);
  target.addEventListener("pointercancel", onCancel);
  target.addEventListener("keydown", onKey, true);
  return stop;
}
