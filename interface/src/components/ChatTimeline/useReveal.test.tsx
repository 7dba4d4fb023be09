// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useRevealedText } from "./useReveal";

function Shown({ text, streaming }: { text: string; streaming: boolean }) {
  return <p>{useRevealedText(text, streaming, () => null)}</p>;
}

describe("revealed text", () => {
  let frames: FrameRequestCallback[];
  beforeEach(() => {
    // Frames come only when a test draws one.
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });
  const shown = () => document.querySelector("p")!.textContent;

  it("shows a backlog past the limits in the same update, before any frame", () => {
    const { rerender } = render(<Shown text="" streaming />);
    const backlog = "word ".repeat(2_000);
    act(() => rerender(<Shown text={backlog} streaming />));
    expect(shown()).toBe(backlog);
  });

  it("still ramps a short piece in over the following frames", async () => {
    const { rerender } = render(<Shown text="" streaming />);
    act(() => rerender(<Shown text="Hello there" streaming />));
    expect(shown()).toBe("");
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      frames.splice(0).forEach((run) => run(performance.now()));
    });
    expect(shown()).toBe("Hello there");
  });
});
