// Addresses that come from outside the app (a sign-in page, a server's request) open only
// when they are safe to hand to the browser.

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

/**
 * The address and the host to show on its button, when it is https (or http to this
 * computer) and carries no user name or password; null otherwise.
 */
export function safeExternalAddress(text: unknown): { url: string; host: string } | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.username !== "" || url.password !== "") return null;
  const loopback = LOOPBACK.has(url.hostname) || /^127\.\d+\.\d+\.\d+$/.test(url.hostname);
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopback)) return null;
  if (url.hostname === "") return null;
  return { url: url.href, host: url.host };
}
