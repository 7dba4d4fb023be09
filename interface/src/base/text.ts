// Cutting texts without splitting a character.

/** The first `limit` code points of a text. */
export function cutCodePoints(text: string, limit: number): string {
  let count = 0;
  let index = 0;
  while (index < text.length && count < limit) {
    const code = text.charCodeAt(index);
    index += code >= 0xd800 && code <= 0xdbff && index + 1 < text.length && (text.charCodeAt(index + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
    count += 1;
  }
  return text.slice(0, index);
}

/** A preview of at most 320 grapheme clusters (code points where segmentation is missing). */
export function clipToGraphemes(text: string, limit = 320): string {
  if (text.length <= limit) return text;
  const Segmenter = (Intl as unknown as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (!Segmenter) return cutCodePoints(text, limit);
  let end = 0;
  let count = 0;
  for (const part of new Segmenter(undefined, { granularity: "grapheme" }).segment(text)) {
    if (count === limit) break;
    end = part.index + part.segment.length;
    count += 1;
  }
  return text.slice(0, end);
}

export const isPlainRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
