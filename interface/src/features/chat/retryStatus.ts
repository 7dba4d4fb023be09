// The status line of a model request that the runtime is retrying on its own. Without it a
// rate-limited or overloaded model shows nothing but "Working" for minutes before the error.
type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown): number | null => (typeof value === "number" && Number.isInteger(value) && value > 0 ? value : null);

type RetryCause = "rateLimit" | "overloaded" | "server" | "connection" | "authentication" | "other";

const CAUSES: Record<RetryCause, string> = {
  rateLimit: "Retrying after a rate limit",
  overloaded: "Retrying after the model service was overloaded",
  server: "Retrying after a server error",
  connection: "Retrying after a connection error",
  authentication: "Retrying after an authentication error",
  other: "Retrying after an API error",
};

function line(cause: RetryCause, attempt: number | null): string {
  return attempt === null ? CAUSES[cause] : `${CAUSES[cause]}, attempt ${attempt}`;
}

function causeOfStatus(status: number | null): RetryCause | null {
  if (status === 429) return "rateLimit";
  if (status === 529) return "overloaded";
  if (status === 401 || status === 403) return "authentication";
  if (status !== null && status >= 500) return "server";
  return null;
}

/**
 * Claude Zedi's `system` message of subtype "api_retry" ({attempt, max_retries, retry_delay_ms,
 * error_status, error}) as a status line; null for any other message.
 */
export function claudeRetryStatus(message: unknown): string | null {
  const record = obj(message);
  if (record.type !== "system" || record.subtype !== "api_retry") return null;
  const error = str(record.error);
  const status = typeof record.error_status === "number" ? record.error_status : null;
  const named: Record<string, RetryCause> = { rate_limit: "rateLimit", overloaded: "overloaded", server_error: "server", authentication_failed: "authentication" };
  const cause = named[error] ?? causeOfStatus(status) ?? (status === null ? "connection" : "other");
  return line(cause, count(record.attempt));
}

/**
 * The Codex app server's `error` notification that it will retry ({error {message,
 * codexErrorInfo}, willRetry true}) as a status line; null for any other message. The
 * attempt is the first "n/m" of the message ("Reconnecting... 2/5").
 */
export function codexRetryStatus(message: unknown): string | null {
  const record = obj(message);
  const params = obj(record.params);
  if (record.method !== "error" || params.willRetry !== true) return null;
  const error = obj(params.error);
  const text = str(error.message);
  const info = error.codexErrorInfo;
  const variant = typeof info === "string" ? info : Object.keys(obj(info))[0] ?? "";
  const statusCode = obj(obj(info)[variant]).httpStatusCode;
  const status = typeof statusCode === "number" ? statusCode : null;
  const named: Record<string, RetryCause> = {
    usageLimitExceeded: "rateLimit",
    rateLimitExceeded: "rateLimit",
    serverOverloaded: "overloaded",
    internalServerError: "server",
    unauthorized: "authentication",
    httpConnectionFailed: "connection",
    responseStreamConnectionFailed: "connection",
    responseStreamDisconnected: "connection",
  };
  const cause = causeOfStatus(status) ?? named[variant] ?? (/\b429\b|rate limit/i.test(text) ? "rateLimit" : /reconnecting/i.test(text) ? "connection" : "other");
  const attempt = /(\d+)\s*\/\s*\d+/.exec(text);
  return line(cause, attempt ? count(Number(attempt[1])) : null);
}
