// The revealed part of a streaming text, repainted at most 30 times a second.
import { useEffect, useRef, useState } from "react";
import { BlockSplitter } from "../Markdown";
import { TextReveal } from "./reveal";
import type { StreamCut } from "../../base/streamedText";

const FRAME_MS = 1000 / 30;

function showAtOnce(element: HTMLElement | null): boolean {
  if (typeof window === "undefined") return true;
  if (document.hidden) return true;
  const media = window.matchMedia?.bind(window);
  if (media && (media("(prefers-reduced-motion: reduce)").matches || media("(forced-colors: active)").matches)) return true;
  const selection = window.getSelection?.();
  return Boolean(element && selection && !selection.isCollapsed && selection.anchorNode && element.contains(selection.anchorNode));
}

/** Ids of answers that arrived complete while the user watched the live run: each ramps in once. */
const revealOnce = new Set<string>();

export function markRevealOnce(id: string): void {
  revealOnce.add(id);
}

/**
 * The text to show: a finished text whole, a streaming one as it ramps in. A streaming text
 * given as a cut of its stream is shown as a cut of the stream.
 */
export function useRevealedText(text: string, streaming: boolean, element: () => HTMLElement | null, id?: string): string;
export function useRevealedText(text: string | StreamCut, streaming: boolean, element: () => HTMLElement | null, id?: string): string | StreamCut;
export function useRevealedText(text: string | StreamCut, streaming: boolean, element: () => HTMLElement | null, id?: string): string | StreamCut {
  const reveal = useRef<TextReveal | null>(null);
  // Taken when the row first shows it: shown again later, the answer is there at once.
  const [once] = useState(() => !streaming && id !== undefined && revealOnce.delete(id));
  const [shown, setShown] = useState<string | StreamCut>(() => (streaming || once ? "" : text));
  const ramped = useRef(false);
  /** When the shown text was last set: it changes at most 30 times a second. */
  const painted = useRef(0);
  if (reveal.current === null) {
    const splitter = new BlockSplitter();
    reveal.current = new TextReveal({ instant: () => showAtOnce(element()), blocks: (value) => splitter.split(value) });
  }
  useEffect(() => {
    const state = reveal.current!;
    if (once && !ramped.current) {
      // The whole answer ramps in as one piece.
      ramped.current = true;
      const now = performance.now();
      state.update(text, true, now);
      state.update(text, false, now);
    }
    if (!streaming && !state.pending) {
      state.update(text, false, performance.now());
      setShown(state.end());
      return;
    }
    state.update(text, streaming, performance.now());
    let frame = 0;
    const tick = () => {
      // The page's clock, which the pieces' arrival times also read.
      const now = performance.now();
      if (now - painted.current >= FRAME_MS || state.atOnce) {
        painted.current = now;
        setShown(state.next(now));
      }
      if (state.pending) frame = requestAnimationFrame(tick);
    };
    // What can be shown already goes into the frame being drawn, not the one after it: text
    // shown at once (a backlog past the limits) would otherwise wait a whole frame, or two
    // behind the 30 a second.
    tick();
    return () => cancelAnimationFrame(frame);
  }, [text, streaming]);
  return streaming || reveal.current.pending || (once && !ramped.current) ? shown : text;
}
