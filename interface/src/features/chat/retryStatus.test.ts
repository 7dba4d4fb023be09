import { describe, expect, it } from "vitest";
import { ClaudeEventFolder } from "./claudeEventFolder";
import { ConversationStore } from "./conversationStore";
import { claudeRetryStatus, codexRetryStatus } from "./retryStatus";

// As the real claude prints it while the model service refuses a request.
const claudeRetry = (fields: Record<string, unknown>) => ({ type: "system", subtype: "api_retry", max_retries: 10, retry_delay_ms: 512, session_id: "s", uuid: "u", ...fields });
const codexError = (error: Record<string, unknown>, willRetry: unknown = true) => ({ method: "error", params: { threadId: "t", turnId: "u", willRetry, error }, runtimeInstance: "i" });

describe("retry status lines", () => {
  it.each([
    ["a rate limit", claudeRetry({ attempt: 3, error_status: 429, error: "rate_limit" }), "Retrying after a rate limit, attempt 3"],
    ["an overloaded service", claudeRetry({ attempt: 1, error_status: 529, error: "overloaded" }), "Retrying after the model service was overloaded, attempt 1"],
    ["a server error", claudeRetry({ attempt: 2, error_status: 500, error: "server_error" }), "Retrying after a server error, attempt 2"],
    ["a status without a named error", claudeRetry({ attempt: 4, error_status: 503, error: "unknown" }), "Retrying after a server error, attempt 4"],
    ["no answer at all", claudeRetry({ attempt: 5, error_status: null, error: "unknown" }), "Retrying after a connection error, attempt 5"],
    ["a refused key", claudeRetry({ attempt: 1, error_status: 401, error: "authentication_failed" }), "Retrying after an authentication error, attempt 1"],
    ["another client error", claudeRetry({ attempt: 1, error_status: 409, error: "unknown" }), "Retrying after an API error, attempt 1"],
    ["a missing attempt", claudeRetry({ error_status: 429, error: "rate_limit" }), "Retrying after a rate limit"],
    ["an attempt that is no count", claudeRetry({ attempt: "3", error_status: 429 }), "Retrying after a rate limit"],
    ["another system message", { type: "system", subtype: "status", status: null }, null],
    ["a result", { type: "result", subtype: "api_retry" }, null],
  ])("claude: %s", (_case, message, expected) => {
    expect(claudeRetryStatus(message)).toBe(expected);
  });

  it.each([
    ["a reconnect", codexError({ message: "Reconnecting... 2/5", codexErrorInfo: { responseStreamDisconnected: { httpStatusCode: null } } }), "Retrying after a connection error, attempt 2"],
    ["a rate limit by status", codexError({ message: "Reconnecting... 3/5 (429 Too Many Requests)", codexErrorInfo: { responseStreamConnectionFailed: { httpStatusCode: 429 } } }), "Retrying after a rate limit, attempt 3"],
    ["a rate limit by text", codexError({ message: "exceeded retry limit, last status: 429 Too Many Requests; retrying 1/4" }), "Retrying after a rate limit, attempt 1"],
    ["a server error", codexError({ message: "Reconnecting... 1/5", codexErrorInfo: "internalServerError" }), "Retrying after a server error, attempt 1"],
    ["a rate limit by kind", codexError({ message: "Reconnecting... 2/5", codexErrorInfo: "rateLimitExceeded" }), "Retrying after a rate limit, attempt 2"],
    ["an overloaded service", codexError({ message: "Reconnecting... 1/5", codexErrorInfo: "serverOverloaded" }), "Retrying after the model service was overloaded, attempt 1"],
    ["a server status", codexError({ message: "retrying 4/5", codexErrorInfo: { httpConnectionFailed: { httpStatusCode: 502 } } }), "Retrying after a server error, attempt 4"],
    ["no attempt in the text", codexError({ message: "stream disconnected", codexErrorInfo: "other" }), "Retrying after an API error"],
    ["an error it will not retry", codexError({ message: "Reconnecting... 5/5" }, false), null],
    ["a warning", { method: "warning", params: { willRetry: true, message: "x" } }, null],
  ])("codex: %s", (_case, message, expected) => {
    expect(codexRetryStatus(message)).toBe(expected);
  });
});

describe("Claude folding of retries", () => {
  function harness() {
    const store = new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
    store.setActiveThread("thread-1");
    const statuses: string[] = [];
    const folder = new ClaudeEventFolder(store, { onStatus: (_t, text) => statuses.push(text) }, { uuid: () => "u", now: () => 1_000_000 });
    const play = (lines: unknown[]) => lines.forEach((message) => folder.fold({ threadId: "thread-1", turnId: "turn-1", message }));
    return { statuses, play, store };
  }

  it("shows each retry and gives way to Working once the request streams", () => {
    const { statuses, play } = harness();
    play([
      { type: "system", subtype: "init" },
      claudeRetry({ attempt: 1, error_status: 429, error: "rate_limit" }),
      claudeRetry({ attempt: 2, error_status: 429, error: "rate_limit" }),
      { type: "stream_event", event: { type: "message_start", message: { id: "m", model: "claude-fable-5" } } },
    ]);
    expect(statuses).toEqual(["Working", "Retrying after a rate limit, attempt 1", "Retrying after a rate limit, attempt 2", "Working"]);
  });

  it("shows nothing for a thread that is not on screen", () => {
    const { statuses, play, store } = harness();
    store.setActiveThread("another");
    play([{ type: "system", subtype: "init" }, claudeRetry({ attempt: 1, error_status: 529, error: "overloaded" })]);
    expect(statuses).toEqual([]);
  });
});
