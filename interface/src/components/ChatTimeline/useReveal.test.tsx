// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StreamedText } from "../../base/streamedText";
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

  it("shows a long streamed answer up to a character its next piece may extend, and settles there", () => {
    function Streamed({ stream }: { stream: StreamedText }) {
      const shown = useRevealedText(stream.cut(), true, () => null);
      return <p>{typeof shown === "string" ? shown : stream.slice(0, shown.length)}</p>;
    }
    const text = "word ".repeat(12_000);
    const stream = new StreamedText(text, "ok 👩\u200d");
    const { rerender } = render(<Streamed stream={stream} />);
    // The joiner may join the next piece's person: the cluster waits for it.
    expect(shown()).toBe(`${text}ok `);
    stream.append("👧");
    act(() => rerender(<Streamed stream={stream} />));
    expect(shown()).toBe(`${text}ok 👩\u200d👧`);
  });
});
