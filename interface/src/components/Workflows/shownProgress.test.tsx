// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useShownProgress } from "./shownProgress";

/** The observers the hook made, so a test can scroll an element out of view and back. */
const observers: Array<{ callback: IntersectionObserverCallback; targets: Element[] }> = [];
class FakeObserver {
  entry: { callback: IntersectionObserverCallback; targets: Element[] };
  constructor(callback: IntersectionObserverCallback) {
    this.entry = { callback, targets: [] };
    observers.push(this.entry);
  }
  observe(target: Element) {
    this.entry.targets.push(target);
  }
  disconnect() {
    this.entry.targets = [];
  }
}
const seen = (inView: boolean) =>
  act(() => {
    for (const observer of observers) observer.callback(observer.targets.map((target) => ({ target, isIntersecting: inView }) as IntersectionObserverEntry), observer as unknown as IntersectionObserver);
  });
let hidden = false;

beforeEach(() => {
  observers.length = 0;
  hidden = false;
  Object.defineProperty(globalThis, "IntersectionObserver", { value: FakeObserver, configurable: true, writable: true });
  Object.defineProperty(document, "visibilityState", { get: () => (hidden ? "hidden" : "visible"), configurable: true });
});
afterEach(() => cleanup());

function Line({ text, progress }: { text: string; progress: boolean }) {
  const shown = useShownProgress<HTMLDivElement>(text, progress);
  return <div ref={shown.ref} data-testid="line">{shown.text}</div>;
}

describe("a running run's progress", () => {
  it("is drawn while seen, held while scrolled away and caught up when seen again", () => {
    const view = render(<Line text="Step 1 of 50" progress />);
    const line = () => view.getByTestId("line").textContent;
    view.rerender(<Line text="Step 2 of 50" progress />);
    expect(line()).toBe("Step 2 of 50");
    seen(false);
    view.rerender(<Line text="Step 3 of 50" progress />);
    view.rerender(<Line text="Step 4 of 50" progress />);
    expect(line()).toBe("Step 2 of 50");
    seen(true);
    expect(line()).toBe("Step 4 of 50");
  });

  it("is held while the page is hidden", () => {
    const view = render(<Line text="Step 1 of 5" progress />);
    hidden = true;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    view.rerender(<Line text="Step 2 of 5" progress />);
    expect(view.getByTestId("line").textContent).toBe("Step 1 of 5");
    hidden = false;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(view.getByTestId("line").textContent).toBe("Step 2 of 5");
  });

  it("gives way at once to the run's end or error, seen or not", () => {
    const view = render(<Line text="Step 1 of 5" progress />);
    seen(false);
    view.rerender(<Line text="Command exited with code 1." progress={false} />);
    expect(view.getByTestId("line").textContent).toBe("Command exited with code 1.");
  });
});
