// Where a text mentions a known skill as "@name", by the same grammar the core applies to
// messages: the "@" at the start or after white space, a run of ASCII letters, digits and "-"
// of 1 to 64 characters beginning with a letter or digit, and an acceptable character after it.

const NAME_CHARACTER = /[A-Za-z0-9-]/;
const NAME_START = /[A-Za-z0-9]/;
const WHITE_SPACE = /[\u0009-\u000D\u0020\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]/u;
const REFUSED_AFTER = /[/\\_]|[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/u;
const NAME_LIMIT = 64;

export interface MentionRange {
  /** Index of the "@". */
  start: number;
  /** Index just after the name. */
  end: number;
  name: string;
}

function acceptedAfter(text: string, at: number): boolean {
  if (at >= text.length) return true;
  const next = String.fromCodePoint(text.codePointAt(at)!);
  if (WHITE_SPACE.test(next)) return true;
  if (next === ".") return at + 1 >= text.length || WHITE_SPACE.test(String.fromCodePoint(text.codePointAt(at + 1)!));
  return !REFUSED_AFTER.test(next);
}

/** The mentions of names in `known` (lower case), in text order; every occurrence is listed. */
export function mentionRanges(text: string, known: ReadonlySet<string>): MentionRange[] {
  const ranges: MentionRange[] = [];
  for (let at = text.indexOf("@"); at >= 0; at = text.indexOf("@", at + 1)) {
    if (at > 0) {
      // The character before, taken whole (a surrogate pair is never white space).
      const before = text.charCodeAt(at - 1);
      if (before >= 0xdc00 && before <= 0xdfff) continue;
      if (!WHITE_SPACE.test(text[at - 1])) continue;
    }
    let end = at + 1;
    while (end < text.length && NAME_CHARACTER.test(text[end])) end += 1;
    const name = text.slice(at + 1, end);
    if (name.length >= 1 && name.length <= NAME_LIMIT && NAME_START.test(name[0]) && acceptedAfter(text, end)) {
      const lower = name.toLowerCase();
      if (known.has(lower)) ranges.push({ start: at, end, name: lower });
    }
    at = end - 1;
  }
  return ranges;
}
