// Finds the web addresses printed in terminal output. Only plain http and https addresses of
// a well-formed host are offered; program output never opens anything else.

export interface FoundLink {
  /** Start and end offsets (code units) in the scanned text. */
  start: number;
  end: number;
  url: string;
}

const SCHEMES = ["http://", "https://"];
const BARE_HOSTS = ["localhost:", "127.0.0.1:", "[::1]:"];
const OPENING = "([（「『【《〈";
const CLOSING = ")]）」』】》〉";
const TRAILING = new Set([..."。、，．！？：；.,;:!?*'", ...CLOSING]);

const isAlphanumeric = (char: string) => /^[\p{L}\p{N}]$/u.test(char);
const isBoxDrawing = (code: number) => code >= 0x2500 && code <= 0x257f;

function ends(char: string): boolean {
  const code = char.codePointAt(0) ?? 0;
  return /\s/u.test(char) || code < 32 || (code >= 127 && code <= 159) || "\"'<>`".includes(char) || isBoxDrawing(code);
}

function count(text: string, char: string): number {
  let found = 0;
  for (const each of text) if (each === char) found += 1;
  return found;
}

/** The candidate without its trailing punctuation; a closing bracket stays while it is balanced. */
function trimTrailing(candidate: string): string {
  let text = candidate;
  while (text.length > 0) {
    const last = Array.from(text).at(-1) as string;
    if (!TRAILING.has(last)) break;
    const bracket = CLOSING.indexOf(last);
    if (bracket >= 0 && count(text, OPENING[bracket]) >= count(text, last)) break;
    text = text.slice(0, text.length - last.length);
  }
  return text;
}

const HOST = /^[A-Za-z0-9.-]+$/;
const IPV6 = /^\[[0-9A-Fa-f:.]+\]$/;

/** The address when it is one the user may open: http or https, a plain host, a port in 1..65535, no credentials. */
export function openableLink(text: string): string | null {
  const match = /^(https?):\/\/([^/?#]*)/i.exec(text);
  if (!match) return null;
  const authority = match[2];
  if (authority.includes("@")) return null;
  let host = authority;
  let port: string | null = null;
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    if (close < 0) return null;
    host = authority.slice(0, close + 1);
    const rest = authority.slice(close + 1);
    if (rest !== "") {
      if (!rest.startsWith(":")) return null;
      port = rest.slice(1);
    }
    if (!IPV6.test(host)) return null;
  } else {
    const colon = authority.lastIndexOf(":");
    if (colon >= 0) {
      host = authority.slice(0, colon);
      port = authority.slice(colon + 1);
    }
    if (!HOST.test(host)) return null;
  }
  if (port !== null) {
    if (!/^\d{1,5}$/.test(port)) return null;
    const number = Number(port);
    if (number < 1 || number > 65535) return null;
  }
  try {
    const url = new URL(text);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username !== "" || url.password !== "" || url.hostname === "") return null;
    return url.href;
  } catch {
    return null;
  }
}

/** The openable addresses in a logical line, in order. */
export function findLinks(text: string): FoundLink[] {
  const found: FoundLink[] = [];
  let from = 0;
  while (from < text.length) {
    let best: { at: number; prefix: string; bare: boolean } | null = null;
    for (const prefix of [...SCHEMES, ...BARE_HOSTS]) {
      const bare = BARE_HOSTS.includes(prefix);
      let at = from;
      for (;;) {
        at = text.toLowerCase().indexOf(prefix, at);
        if (at < 0) break;
        const before = at > 0 ? Array.from(text.slice(Math.max(0, at - 2), at)).at(-1) ?? "" : "";
        const blocked = before !== "" && (isAlphanumeric(before) || (bare ? "_.-@/:[]" : "+.-").includes(before));
        if (!blocked) break;
        at += 1;
      }
      if (at >= 0 && (best === null || at < best.at)) best = { at, prefix, bare };
    }
    if (best === null) break;
    let end = best.at + best.prefix.length;
    while (end < text.length) {
      const char = String.fromCodePoint(text.codePointAt(end) ?? 0);
      if (ends(char)) break;
      end += char.length;
    }
    const candidate = trimTrailing(text.slice(best.at, end));
    const address = best.bare ? `http://${candidate}` : candidate;
    const url = candidate.length > best.prefix.length ? openableLink(address) : null;
    if (url !== null) found.push({ start: best.at, end: best.at + candidate.length, url });
    from = Math.max(end, best.at + best.prefix.length);
  }
  return found;
}
