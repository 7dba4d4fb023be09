// Dotted version numbers as the runtimes report them ("0.169.0", "v2.1.288 (Claude Zedi)").

/** Compares part by part; an unreadable version counts as older than any. */
export function versionAtLeast(version: string | null | undefined, minimum: string): boolean {
  const parse = (text: string) => text.trim().replace(/^v/i, "").split(/[^0-9.]/)[0].split(".").map((part) => Number.parseInt(part, 10));
  const have = parse(version ?? "");
  if (have.some((part) => !Number.isFinite(part))) return false;
  const want = parse(minimum);
  for (let index = 0; index < want.length; index += 1) {
    const part = have[index] ?? 0;
    if (part !== want[index]) return part > want[index];
  }
  return true;
}
