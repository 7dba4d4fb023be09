import { describe, expect, it, vi } from "vitest";
import { StreamedText } from "../../base/streamedText";
import { cutAtGrapheme, cutStreamAtGrapheme, TextReveal } from "./reveal";

const boundaries = (text: string) => {
  const set = new Set([0]);
  for (const part of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) set.add(part.index + part.segment.length);
  return set;
};

// Family (ZWJ sequence), flag pair, skin tone, keycap, combining accents, Hangul jamo.
const SAMPLES = [
  "Hi 👩‍👩‍👧‍👦 and 🇳🇴🇸🇪 then 👍🏽 or 1️⃣ done",
  "cafe\u0301 nai\u0308ve \u1100\u1161\u11a8 ok",
  "🏳️‍🌈🏳️‍🌈🏳️‍🌈 tail",
];

describe("streaming reveal", () => {
  it.each(SAMPLES)("never shows %s cut inside a character, whatever the pieces", (text) => {
    const valid = boundaries(text);
    // Pieces cut at every code unit position in turn, so pieces end inside surrogate pairs
    // and between the parts of an emoji sequence.
    for (const size of [1, 2, 3, 5]) {
      const reveal = new TextReveal();
      let now = 0;
      let sent = 0;
      while (sent < text.length) {
        sent = Math.min(text.length, sent + size);
        reveal.update(text.slice(0, sent), sent < text.length, now);
        for (let tick = 0; tick < 3; tick += 1) {
          now += 7;
          const shown = reveal.frame(now);
          expect(text.startsWith(shown)).toBe(true);
          expect(valid.has(shown.length), `cut at ${shown.length} of ${JSON.stringify(text)}`).toBe(true);
        }
      }
      now += 10_000;
      expect(reveal.frame(now)).toBe(text);
    }
  });

  it("holds back a cluster the next piece may extend", () => {
    expect(cutAtGrapheme("ok 👩\u200d", 5, 0, true)).toBe(3);
    expect(cutAtGrapheme("ok 🇳", 5, 0, true)).toBe(3);
    expect(cutAtGrapheme("ok 🇳", 5, 0, false)).toBe(5);
  });

  it("ramps each piece in over 240 ms", () => {
    const reveal = new TextReveal();
    reveal.update("", true, 0);
    reveal.update("a".repeat(100), true, 0);
    expect(reveal.frame(120).length).toBe(50);
    reveal.update("a".repeat(200), true, 120);
    expect(reveal.frame(240).length).toBe(150);
    expect(reveal.frame(360).length).toBe(200);
  });

  const instantCases: Array<[string, string[], boolean]> = [
    ["more than 2,048 waiting characters", ["x".repeat(3000)], false],
    ["more than 64 queued pieces", Array.from({ length: 70 }, (_, i) => "x".repeat(i + 1)), false],
    ["a text over 48,000 characters", ["x".repeat(48_001)], false],
    ["reduced motion", ["x".repeat(10)], true],
  ];
  it.each(instantCases)("shows everything at once with %s", (_name, texts, instant) => {
    const reveal = new TextReveal({ instant: () => instant });
    reveal.update("", true, 0);
    for (const text of texts) reveal.update(text, true, 0);
    expect(reveal.frame(1)).toBe(texts.at(-1));
  });

  it("replaces a text that does not extend the previous one at once", () => {
    const reveal = new TextReveal();
    reveal.update("", true, 0);
    reveal.update("hello world", true, 0);
    reveal.update("goodbye", true, 10);
    expect(reveal.frame(11)).toBe("goodbye");
  });

  describe("a text of several Markdown blocks", () => {
    const blocks = (text: string) => text.split("\n\n");
    const grow = (reveal: TextReveal, texts: string[], at: number) => texts.forEach((text) => reveal.update(text, true, at));

    it("ramps with the block limits: 3,000 waiting characters still ramp in", () => {
      const reveal = new TextReveal({ blocks });
      reveal.update("", true, 0);
      const text = "intro\n\n" + "y".repeat(3000);
      reveal.update(text, true, 0);
      expect(reveal.frame(120).length).toBeLessThan(text.length);
      const plain = new TextReveal();
      plain.update("", true, 0);
      plain.update("y".repeat(3000), true, 0);
      expect(plain.frame(120)).toBe("y".repeat(3000));
    });

    it.each([
      [100, false],
      [129, true],
    ])("with %i queued pieces shows everything at once: %s", (count, whole) => {
      const reveal = new TextReveal({ blocks });
      reveal.update("", true, 0);
      grow(reveal, Array.from({ length: count }, (_, i) => "a\n\n" + "x".repeat(i + 1)), 0);
      expect(reveal.frame(1) === "a\n\n" + "x".repeat(count)).toBe(whole);
    });

    it("splits a text only when a frame needs its limits: never for a finished text, once a frame while it streams", () => {
      const split = vi.fn(blocks);
      const finished = new TextReveal({ blocks: split });
      finished.update("done\n\n" + "z".repeat(20_000), false, 0);
      expect(finished.pending).toBe(false);
      expect(finished.finish()).toBe("done\n\n" + "z".repeat(20_000));
      expect(split).not.toHaveBeenCalled();

      const streaming = new TextReveal({ blocks: split });
      streaming.update("", true, 0);
      grow(streaming, ["a\n\nb", "a\n\nbc", "a\n\nbcd"], 0);
      expect(split).not.toHaveBeenCalled();
      streaming.frame(120);
      expect(split.mock.calls.map(([text]) => text)).toEqual(["a\n\nbcd"]);
    });
  });

  describe("a long text given as its stream's cuts", () => {
    // Past 48,000 characters, with emoji sequences and a long run without blanks near the cuts.
    const text = `${"word 👩‍👩‍👧 ".repeat(5_000)}${"🇳🇴".repeat(3_000)} cafe\u0301 ${"x👍🏽".repeat(2_000)}`;

    it("shows at each frame what the whole text shows, cut at the same place", () => {
      const stream = new StreamedText();
      const cuts = new TextReveal();
      const whole = new TextReveal();
      cuts.update(stream.cut(), true, 0);
      whole.update("", true, 0);
      let now = 0;
      for (let sent = 0, step = 0; sent < text.length; step += 1) {
        sent = Math.min(text.length, sent + 1 + ((step * 7_919) % 9_000));
        stream.append(text.slice(stream.length, sent));
        cuts.update(stream.cut(), sent < text.length, now);
        whole.update(text.slice(0, sent), sent < text.length, now);
        now += 40;
        const shown = cuts.next(now);
        const expected = whole.frame(now);
        expect(typeof shown === "string" ? shown : shown.stream.slice(0, shown.length)).toBe(expected);
      }
      expect(cuts.pending).toBe(false);
      // The answer ends: given whole, it is shown whole.
      cuts.update(text, false, now);
      expect(cuts.finish()).toBe(text);
    });

    it.each([
      ["at the end, growing", text.length, 0, true],
      ["at the end, finished", text.length, 0, false],
      ["inside the flags", 30_001, 0, true],
      ["after a shown part", 70_000, 69_990, true],
      ["far from any blank", text.length - 3_001, 0, true],
    ])("cuts where the whole text cuts: %s", (_name, limit, from, growing) => {
      const stream = new StreamedText(...Array.from({ length: Math.ceil(text.length / 997) }, (_, i) => text.slice(i * 997, (i + 1) * 997)));
      expect(cutStreamAtGrapheme(stream, text.length, limit, from, growing)).toBe(cutAtGrapheme(text, limit, from, growing));
    });
  });
});
