// The revealed part of a streaming text, repainted at most 30 times a second.
import { useEffect, useRef, useState } from "react";
import { TextReveal } from "./reveal";

const FRAME_MS = 1000 / 30;

function showAtOnce(element: HTMLElement | null): boolean {
  if (typeof window === "undefined") return true;
  if (document.hidden) return true;
  const media = window.matchMedia?.bind(window);
  if (media && (media("(prefers-reduced-motion: reduce)").matches || media("(forced-colors: active)").matches)) return true;
  const selection = window.getSelection?.();
  return Boolean(element && selection && !selection.isCollapsed && selection.anchorNode && element.contains(selection.anchorNode));
}

/** The text to show: a finished text whole, a streaming one as it ramps in. */
export function useRevealedText(text: string, streaming: boolean, element: () => HTMLElement | null): string {
  const reveal = useRef<TextReveal | null>(null);
  const [shown, setShown] = useState(() => (streaming ? "" : text));
  reveal.current ??= new TextReveal({ instant: () => showAtOnce(element()) });
  useEffect(() => {
    const state = reveal.current!;
    if (!streaming && !state.pending) {
      state.update(text, false, performance.now());
      setShown(state.finish());
      return;
    }
    state.update(text, streaming, performance.now());
    let frame = 0;
    let last = 0;
    const tick = (now: number) => {
      if (now - last >= FRAME_MS) {
        last = now;
        setShown(state.frame(now));
      }
      if (state.pending) frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [text, streaming]);
  return streaming || reveal.current.pending ? shown : text;
}
