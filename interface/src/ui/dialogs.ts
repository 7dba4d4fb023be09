// The page-wide list of open dialogs. Every modal joins it while it is shown, so the window's
// shortcuts know whether something sits over the window without looking at the page. A voice
// dictation that records is noted here too: the shortcuts keep still while it runs.
import { useEffect } from "react";

const open = new Map<number, string>();
const listeners = new Set<() => void>();
let next = 0;
let dictating = false;

const notify = () => {
  for (const listener of [...listeners]) listener();
};

/** Adds a dialog; the answer removes it (once). */
export function openDialog(name: string): () => void {
  const id = ++next;
  open.set(id, name);
  notify();
  return () => {
    if (open.delete(id)) notify();
  };
}

export const dialogOpen = (): boolean => open.size > 0;
/** The names of the open dialogs, oldest first. */
export const openDialogs = (): string[] => [...open.values()];
export const dialogOpenNamed = (name: string): boolean => [...open.values()].includes(name);

export function subscribeDialogs(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Whether a voice dictation records now; set by the voice capture. */
export const dictationActive = (): boolean => dictating;
export function setDictationActive(active: boolean): void {
  dictating = active;
}

/** Joins the list while mounted (and while `shown`). */
export function useDialog(name: string, shown = true): void {
  useEffect(() => (shown ? openDialog(name) : undefined), [name, shown]);
}
