// Turning failures into the texts the interface shows, and recording interface errors.
import { auditAppend } from "./commands";

export const CLIP_LIMIT = 16_384;

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}
function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

function omissionMarker(count: number, label: string): string {
  return `\n[${count.toLocaleString("en-US")} characters of ${label} omitted]\n`;
}

/** Keeps a quarter of the budget from the head and the rest from the tail, cut at line breaks nearby. */
export function clipText(text: string, label: string): string {
  if (text.length <= CLIP_LIMIT) return text;
  const budget = CLIP_LIMIT - omissionMarker(text.length, label).length;
  let head = Math.floor(budget * 0.25);
  let tail = text.length - (budget - head);
  const headBreak = text.lastIndexOf("\n", head);
  if (headBreak > 0 && head - headBreak < 512) head = headBreak;
  const tailBreak = text.indexOf("\n", tail);
  if (tailBreak >= 0 && tailBreak - tail < 512) tail = tailBreak + 1;
  // Never cut inside a surrogate pair: a lone half would be refused by the core forever.
  if (head > 0 && isHighSurrogate(text.charCodeAt(head - 1)) && isLowSurrogate(text.charCodeAt(head))) head -= 1;
  if (tail < text.length && tail > 0 && isLowSurrogate(text.charCodeAt(tail)) && isHighSurrogate(text.charCodeAt(tail - 1))) tail += 1;
  return text.slice(0, head) + omissionMarker(tail - head, label) + text.slice(tail);
}

function rawErrorText(value: unknown, fallback: string): string {
  try {
    if (value === null || value === undefined) return fallback;
    if (value instanceof Error) return value.message;
    if (typeof value === "string") return value;
    return String(value);
  } catch {
    return fallback;
  }
}

export function errorText(value: unknown, fallback = "Unknown error"): string {
  return clipText(rawErrorText(value, fallback), "error output");
}

function prefixedErrorText(value: unknown, empty: string, label: string): string {
  const text = rawErrorText(value, "").replace(/^error: /i, "").trim();
  return text === "" ? empty : clipText(text, label);
}

export function gitErrorText(value: unknown): string {
  return prefixedErrorText(value, "The Git operation failed without details. Refresh and inspect the repository before trying again.", "Git output");
}

export function skillFileErrorText(value: unknown): string {
  return prefixedErrorText(
    value,
    "The skill file operation failed without details. Rescan and inspect the skills folder before trying again.",
    "file-operation output",
  );
}

/**
 * A failure of a skill a turn depends on; its text is shown as it stands. `systemMentions` names
 * the skills, mentioned in the system prompt, that the failing references were reached from.
 */
export class SkillDependencyError extends Error {
  readonly systemMentions: readonly string[];

  constructor(message: string, systemMentions: readonly string[] = []) {
    super(message);
    this.name = "SkillDependencyError";
    this.systemMentions = systemMentions;
  }
}

const HUMANIZED: Array<[RegExp, string]> = [
  [/runtimeWorkspaceRoots requires experimentalApi capability/i, "Tavrin Zedi needs to reconnect before it can reopen this project thread. Restart the runtime and try again."],
  [/could not start[\s\S]*codex app-server|codex[\s\S]*not[\s\S]*path/i, "The Codex runtime could not be found. Install the official Codex CLI, then try again."],
  [/unauthori[sz]ed|status\s*401|authentication required|not signed in/i, "Your account is not connected. Sign in from Models & accounts in Settings, then try again."],
  [/timed out|time out|timeout/i, "The runtime took too long to respond. Check that it is running, then try again."],
  [/connection[\s\S]*closed|broken pipe|server[\s\S]*stopped|runtime[\s\S]*stopped/i, "The local runtime connection stopped unexpectedly. Restart it and try again."],
  [/not a git repository/i, "Git tools are unavailable because this project folder is not a Git repository."],
  [/permission denied|operation not permitted/i, "Tavrin Zedi does not have permission to complete that action. Check the project folder and permission mode."],
];

// Serde's refusal of an unknown name lists every accepted one (kilobytes of method names); the
// list is cut before matching, so none of its names can pick a rule.
const ACCEPTED_NAMES = /, expected one of `[\s\S]*$/;

export function humanizeError(value: unknown): string {
  if (value instanceof SkillDependencyError) return errorText(value);
  const text = clipText(rawErrorText(value, "Unknown error").replace(ACCEPTED_NAMES, ""), "error output");
  for (const [pattern, message] of HUMANIZED) if (pattern.test(text)) return message;
  const stripped = text
    .replace(/^error: */i, "")
    .replace(/^TAVRIN_NOT_DISPATCHED: */, "")
    .replace(/^app server error: */i, "")
    .replace(/^rpc +[^:]+: */i, "")
    .trim();
  return stripped === "" ? "Something went wrong. Try again, or export diagnostics from Settings if it keeps happening." : stripped;
}

const AUTH_FAILURE =
  /\b401\b|unauthori[sz]ed|refresh_token_(reused|expired|invalidated)|(token|authentication|sign.in)[\s\S]*(expired|invalid|revoked|required)|sign in again|log in again/i;

export function isAuthenticationFailure(value: unknown): boolean {
  return AUTH_FAILURE.test(errorText(value, ""));
}

/** The recent reports, newest last, for diagnostics. */
export const recentInterfaceErrors: Array<{ message: string; at: number }> = [];
let lastReport: { message: string; at: number } | null = null;
let reportClock: () => number = () => Date.now();
let reportSink: (message: string) => Promise<unknown> = (message) => auditAppend("ui.error", { message });

/** Replaces the clock and the audit call (tests). */
export function setInterfaceErrorSeams(clock: () => number, sink: (message: string) => Promise<unknown>): void {
  reportClock = clock;
  reportSink = sink;
  lastReport = null;
  recentInterfaceErrors.length = 0;
}

/** Records an interface error as a "ui.error" audit event; the same message within 2 s counts once. Never throws. */
export function reportInterfaceError(value: unknown): void {
  try {
    const message = errorText(value, "");
    if (message === "") return;
    const now = reportClock();
    if (lastReport && lastReport.message === message && now - lastReport.at < 2000) return;
    lastReport = { message, at: now };
    recentInterfaceErrors.push(lastReport);
    if (recentInterfaceErrors.length > 50) recentInterfaceErrors.shift();
    Promise.resolve()
      .then(() => reportSink(message))
      .catch(() => undefined);
  } catch {
    // Reporting must never become a failure of its own.
  }
}

let reportersInstalled = false;
/** Reports uncaught errors and unhandled rejections of the page; installed once. */
export function installErrorReporters(): void {
  if (reportersInstalled || typeof window === "undefined") return;
  reportersInstalled = true;
  window.addEventListener("error", (event) => {
    reportInterfaceError("Uncaught: " + errorText(event.error ?? event.message, "unknown error"));
  });
  window.addEventListener("unhandledrejection", (event) => {
    reportInterfaceError("Unhandled rejection: " + errorText(event.reason, "unknown reason"));
  });
}
