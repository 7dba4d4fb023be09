// Short texts the sidebar rows show.

/** "now", "5m", "3h", "2d", or the day for older times; `seconds` is a Unix time. */
export function shortAge(seconds: number, nowMs: number): string {
  const elapsed = Math.max(0, Math.floor(nowMs / 1000 - seconds));
  if (elapsed < 60) return "now";
  if (elapsed < 3600) return `${Math.floor(elapsed / 60)}m`;
  if (elapsed < 86_400) return `${Math.floor(elapsed / 3600)}h`;
  if (elapsed < 7 * 86_400) return `${Math.floor(elapsed / 86_400)}d`;
  return new Date(seconds * 1000).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

/** The provider family's name as a row shows it. */
export function providerLabel(provider: string): string {
  const lower = provider.toLowerCase();
  if (lower === "claude") return "Claude";
  if (lower === "cursor") return "Cursor";
  if (lower === "openrouter") return "OpenRouter";
  if (lower.startsWith("lmstudio")) return "LM Studio";
  return "Codex";
}

/** The first line of a draft, for its row. */
export const firstLine = (text: string): string => text.trim().split("\n", 1)[0] ?? "";
