// A running workflow's step progress is drawn only where someone can see it: while its element is
// in view (not scrolled away, not in a closed panel) and the page is shown. Without a GPU every
// drawn change repaints the whole window, so a quick recipe's steps would otherwise cost more than
// its commands. Any other text (the run's start, end or error) is drawn at once.
import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";

function subscribePage(listener: () => void): () => void {
  document.addEventListener("visibilitychange", listener);
  return () => document.removeEventListener("visibilitychange", listener);
}

const pageShown = () => document.visibilityState !== "hidden";

/**
 * The text to draw for `text`: while `progress` (the run is under way) and the element behind
 * `ref` is out of view or the page hidden, the text last drawn; it catches up when seen again.
 */
export function useShownProgress<T extends Element>(text: string, progress: boolean): { ref: RefObject<T | null>; text: string } {
  const ref = useRef<T>(null);
  const [inView, setInView] = useState(true);
  const shown = useSyncExternalStore(subscribePage, pageShown, () => true);
  const drawn = useRef(text);
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) setInView(last.isIntersecting);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  if (!progress || (inView && shown)) drawn.current = text;
  return { ref, text: drawn.current };
}
