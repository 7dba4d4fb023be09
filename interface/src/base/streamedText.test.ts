import { describe, expect, it } from "vitest";
import { StreamedText } from "./streamedText";

describe("a streamed text", () => {
  const pieces = ["ab", "", "😀c", "d", "👩‍👩‍👧 ef", "g"];
  const text = pieces.join("");
  const stream = new StreamedText(...pieces);

  it("reads any part of it as the joined text does, across and inside pieces", () => {
    expect(stream.length).toBe(text.length);
    for (let from = 0; from <= text.length; from += 1) {
      for (let to = from; to <= text.length + 1; to += 1) expect(stream.slice(from, to)).toBe(text.slice(from, to));
    }
    expect(String(stream)).toBe(text);
    expect(new StreamedText().slice(0)).toBe("");
  });

  it("gives the same cut while its length is the same", () => {
    const growing = new StreamedText("one ");
    const first = growing.cut();
    expect(growing.cut()).toBe(first);
    growing.append("two");
    const second = growing.cut();
    expect(second).not.toBe(first);
    expect(second).toEqual({ stream: growing, length: 7 });
    expect(growing.cut(4)).toEqual({ stream: growing, length: 4 });
    // Two readers at two lengths, in turn, each keep their cut.
    expect(growing.cut()).toBe(second);
    expect(growing.cut(4)).toBe(growing.cut(4));
  });
});
