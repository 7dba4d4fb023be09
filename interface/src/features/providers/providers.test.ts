import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { deriveAccountKey, openAiRateLimitScope } from "./accountKeys";
import { CheckCoordinator } from "./checkCoordinator";
import { CHECK_UNAVAILABLE, CLAUDE_SIGN_IN_CANCELLED, ProviderConnections, SIGN_IN_REQUIRED, UNVERIFIED, isCursorAuthFailure } from "./connections";
import { ProviderLock } from "./providerLocks";

let bridge: FakeBridge;
let uninstall: () => void;

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
});
afterEach(() => {
  uninstall();
  vi.useRealTimers();
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const claude = (patch: Record<string, unknown> = {}) => ({
  available: true, path: "/usr/bin/claude", version: "2.1.0", loggedIn: true, authVerified: true, authMethod: "claude.ai",
  email: "Ann@Example.com ", subscriptionType: "max", billing: "subscription", warning: null, ...patch,
});

function connections() {
  const errors: string[] = [];
  const settings: string[] = [];
  const lock = new ProviderLock("anthropic");
  const model = new ProviderConnections({ showError: (message) => errors.push(message), openSettings: (_section, error) => settings.push(error) }, lock);
  return { model, errors, settings, lock };
}

describe("account keys", () => {
  it.each([
    ["api-key billing gets a numbered key", "", { apiKeyBilling: true }, "claude:api-key:7"],
    ["api-key billing keeps its key across checks", "claude:api-key:2", { apiKeyBilling: true, email: "a@b.c" }, "claude:api-key:2"],
    ["an e-mail in lower case, trimmed", "claude:api-key:2", { apiKeyBilling: false, email: "  Ann@Example.COM " }, "claude:email:ann@example.com"],
    ["a session without an e-mail is numbered", "claude:email:a@b.c", { apiKeyBilling: false, email: " " }, "claude:session:7"],
    ["a session keeps its key", "claude:session:3", { apiKeyBilling: false }, "claude:session:3"],
    ["another provider's session key is not kept", "cursor:session:3", { apiKeyBilling: false }, "claude:session:7"],
  ])("%s", (_name, previous, identity, expected) => {
    expect(deriveAccountKey("claude", previous, 7, identity)).toBe(expected);
  });

  it("scopes OpenAI rate limits by workspace, else by runtime and sign-in generation", () => {
    expect(openAiRateLimitScope("openai:email:a@b.c", { chatgptAccountId: "ws-1", runtimeInstance: 4, authGeneration: 2 })).toBe("openai:email:a@b.c:workspace:ws-1");
    expect(openAiRateLimitScope("openai:email:a@b.c", { chatgptAccountId: null, runtimeInstance: 4, authGeneration: 2 })).toBe("openai:email:a@b.c:runtime:4:auth:2");
  });
});

describe("check coordination", () => {
  it("an own check voids the older one; a join shares the pending one", async () => {
    const checks = new CheckCoordinator<string>();
    const first = deferred<string>();
    const seen: Array<[number, boolean]> = [];
    const a = checks.run("own", (request) => first.promise.then((value) => (seen.push([request, checks.isCurrent(request)]), value)));
    const joined = checks.run("join", async () => "never");
    expect(joined).toBe(a);
    const b = checks.run("own", async (request) => (seen.push([request, checks.isCurrent(request)]), "second"));
    first.resolve("first");
    await Promise.all([a, b]);
    expect(seen).toEqual([[2, true], [1, false]]);
  });

  it("forced joins queue one follow-up after the pending check", async () => {
    const checks = new CheckCoordinator<number>();
    const first = deferred<number>();
    const runs: boolean[] = [];
    void checks.run("own", (_request, force) => (runs.push(force), first.promise));
    const f1 = checks.run("join", async (_request, force) => (runs.push(force), 2), true);
    const f2 = checks.run("join", async () => 3, true);
    expect(f2).toBe(f1);
    expect(runs).toEqual([false]);
    first.resolve(1);
    expect(await f1).toBe(2);
    expect(runs).toEqual([false, true]);
  });
});

describe("provider locks", () => {
  it("turn starts and credential changes refuse each other with the display name", () => {
    const lock = new ProviderLock("anthropic");
    const use = lock.takeUse();
    expect(use.ok).toBe(true);
    expect(lock.takeChange()).toEqual({ ok: false, error: "Wait for Claude prompts to finish preparing before changing billing or credentials." });
    if (use.ok) {
      use.release();
      use.release();
    }
    const change = lock.takeChange();
    expect(change.ok).toBe(true);
    expect(new ProviderLock("openai").takeChange().ok).toBe(true);
    expect(lock.takeChange()).toEqual({ ok: false, error: "Claude billing or credentials are already changing. Try again when that operation finishes." });
    expect(lock.takeUse()).toEqual({ ok: false, error: "Claude billing or credentials are changing. Wait for that operation to finish before sending." });
    if (change.ok) change.release();
    expect(lock.takeUse().ok).toBe(true);
  });
});

describe("Claude check", () => {
  it("a signed-in subscription keys the account by e-mail, reads usage and loads the catalogue", async () => {
    bridge.answer("claude_runtime_status", claude()).answer("claude_usage", { fiveHour: 12 }).answer("claude_models", { models: [{ value: "fable" }] });
    const { model } = connections();
    const record = await model.checkClaude("own");
    await flush();
    const state = model.getState();
    expect(record?.loggedIn).toBe(true);
    expect(state.status.claude).toBe("");
    expect(state.accountKeys.claude).toBe("claude:email:ann@example.com");
    expect(bridge.callsOf("claude_usage")).toEqual([{ accountKey: "claude:email:ann@example.com", runtimePath: "/usr/bin/claude" }]);
    expect(state.claudeUsage).toEqual({ accountKey: "claude:email:ann@example.com", reading: { fiveHour: 12 } });
    expect(state.claudeCatalogue).toEqual({ accountKey: "claude:email:ann@example.com", models: [{ value: "fable" }] });
  });

  it.each([
    ["signed out", claude({ loggedIn: false, email: null }), SIGN_IN_REQUIRED, ""],
    ["api-key billing", claude({ billing: "apiKey" }), "", "claude:api-key:1"],
  ])("%s", async (_name, answer, status, key) => {
    bridge.answer("claude_runtime_status", answer).answer("claude_usage", {}).answer("claude_models", [{ value: "m" }]);
    const { model } = connections();
    await model.checkClaude("own");
    expect(model.getState().status.claude).toBe(status);
    expect(model.getState().accountKeys.claude).toBe(key);
    expect(bridge.callsOf("claude_usage")).toEqual([]);
  });

  it("a join check does not read usage", async () => {
    bridge.answer("claude_runtime_status", claude()).answer("claude_models", [{ value: "m" }]);
    const { model } = connections();
    await model.checkClaude("join");
    expect(bridge.callsOf("claude_usage")).toEqual([]);
  });

  it("an unverified subscription keeps the known account, marked unverified", async () => {
    bridge.answer("claude_usage", {}).answer("claude_models", [{ value: "m" }]);
    bridge.answerOnce("claude_runtime_status", claude());
    const { model } = connections();
    await model.checkClaude("own");
    bridge.answerOnce("claude_runtime_status", claude({ authVerified: false, loggedIn: false, email: null }));
    expect(await model.checkClaude("own")).toBeNull();
    const state = model.getState();
    expect(state.claude).toMatchObject({ loggedIn: true, authVerified: false, email: "Ann@Example.com " });
    expect(state.accountKeys.claude).toBe("claude:email:ann@example.com");
    expect(state.status.claude).toBe(CHECK_UNAVAILABLE);
  });

  it("an unverified api-key account is signed out and reset", async () => {
    bridge.answer("claude_models", [{ value: "m" }]);
    bridge.answerOnce("claude_runtime_status", claude({ billing: "apiKey" }));
    const { model } = connections();
    await model.checkClaude("own");
    bridge.answerOnce("claude_runtime_status", claude({ billing: "apiKey", authVerified: false }));
    await model.checkClaude("own");
    expect(model.getState().claude?.loggedIn).toBe(false);
    expect(model.getState().accountKeys.claude).toBe("");
    expect(model.getState().claudeCatalogue).toBeNull();
  });

  it("an answer overtaken by a newer check is dropped", async () => {
    const slow = deferred<unknown>();
    bridge.answerOnce("claude_runtime_status", () => slow.promise);
    bridge.answer("claude_runtime_status", claude({ loggedIn: false, email: null }));
    const { model } = connections();
    const first = model.checkClaude("own");
    await model.checkClaude("own");
    slow.resolve(claude());
    expect(await first).toBeNull();
    expect(model.getState().claude?.loggedIn).toBe(false);
    expect(model.getState().accountKeys.claude).toBe("");
  });

  it("a failure shows its error unless the check joined, and a subscription loses its sign-in", async () => {
    bridge.answer("claude_usage", {}).answer("claude_models", [{ value: "m" }]);
    bridge.answerOnce("claude_runtime_status", claude());
    const { model, errors } = connections();
    await model.checkClaude("own");
    bridge.failOnce("claude_runtime_status", "Claude Zedi did not answer its status check.");
    await model.checkClaude("join");
    expect(errors).toEqual([]);
    expect(model.getState().claude).toMatchObject({ loggedIn: false, authVerified: false });
    expect(model.getState().status.claude).toBe(CHECK_UNAVAILABLE);
    bridge.failOnce("claude_runtime_status", "Claude Zedi did not answer its status check.");
    await model.checkClaude("own");
    expect(errors).toEqual(["Claude Zedi did not answer its status check."]);
  });

  it("an empty catalogue reads as an error on a manual load", async () => {
    bridge.answer("claude_runtime_status", claude({ billing: "apiKey" })).answer("claude_models", { models: [] });
    const { model, errors } = connections();
    await model.checkClaude("own");
    await flush();
    await expect(model.loadClaudeCatalogue()).rejects.toBe("Claude Zedi returned no models.");
    expect(errors).toEqual(["Claude Zedi returned no models."]);
  });
});

describe("Claude sign-in", () => {
  it("signs in, checks and reads Ready, holding the credential lock meanwhile", async () => {
    const login = deferred<null>();
    bridge.answer("claude_runtime_status", claude({ loggedIn: false, email: null })).answer("claude_models", [{ value: "m" }]).answer("claude_usage", {});
    bridge.answer("claude_login", () => login.promise);
    const { model, lock } = connections();
    await model.checkClaude("own");
    const signing = model.signInClaude();
    await flush();
    expect(model.getState()).toMatchObject({ label: "Finish Claude sign-in in your browser", claudeSignInRunning: true, status: { claude: "Waiting for sign-in…" } });
    expect(lock.takeUse().ok).toBe(false);
    bridge.answer("claude_runtime_status", claude());
    login.resolve(null);
    await signing;
    expect(model.getState().label).toBe("Ready");
    expect(lock.changing).toBe(false);
  });

  it("a cancelled sign-in shows no error and checks again", async () => {
    bridge.answer("claude_runtime_status", claude({ loggedIn: false, email: null }));
    bridge.fail("claude_login", CLAUDE_SIGN_IN_CANCELLED).fail("claude_login_cancel", "No Claude sign-in is running.");
    const { model, errors, lock } = connections();
    await model.checkClaude("own");
    await model.cancelClaudeSignIn();
    await model.signInClaude();
    await flush();
    expect(errors).toEqual([]);
    expect(model.getState().label).toBe("Setup required");
    expect(bridge.callsOf("claude_runtime_status")).toHaveLength(2);
    expect(lock.changing).toBe(false);
  });

  it("without Claude Zedi installed, opens the settings with the install sentence", async () => {
    bridge.answer("claude_runtime_status", claude({ available: false, loggedIn: false }));
    const { model, settings } = connections();
    await model.checkClaude("own");
    await model.signInClaude();
    expect(settings).toEqual(["Install Claude Zedi first, then return here to sign in."]);
    expect(bridge.callsOf("claude_login")).toEqual([]);
  });

  it("is refused while a Claude turn start holds the lock", async () => {
    bridge.answer("claude_runtime_status", claude({ loggedIn: false, email: null }));
    const { model, errors, lock } = connections();
    await model.checkClaude("own");
    lock.takeUse();
    await model.signInClaude();
    expect(errors).toEqual(["Wait for Claude prompts to finish preparing before changing billing or credentials."]);
    expect(bridge.callsOf("claude_login")).toEqual([]);
  });
});

const cursor = (patch: Record<string, unknown> = {}) => ({
  available: true, path: "/usr/bin/cursor-agent", version: "1.0", loggedIn: true, authVerified: true, email: null, subscriptionType: null, warning: null, ...patch,
});

describe("Cursor check", () => {
  it.each([
    ["signed in", cursor(), ""],
    ["unverified and signed out", cursor({ authVerified: false, loggedIn: false }), UNVERIFIED],
    ["unverified, then a catalogue loads", cursor({ authVerified: false }), ""],
    ["signed out", cursor({ loggedIn: false }), SIGN_IN_REQUIRED],
    ["not installed", cursor({ available: false, loggedIn: false, path: null }), CHECK_UNAVAILABLE],
    ["no answer", null, CHECK_UNAVAILABLE],
  ])("%s", async (_name, answer, status) => {
    bridge.answer("cursor_runtime_status", answer).answer("cursor_models", [{ id: "auto" }]);
    const { model, errors } = connections();
    await model.checkCursor("own");
    await flush();
    expect(model.getState().status.cursor).toBe(status);
    expect(model.getState().cursorCatalogue !== null).toBe(status === "" );
    expect(errors).toEqual(answer === null ? ["Cursor did not return its connection status."] : []);
  });

  it("a catalogue refused for authentication marks the account unverified", async () => {
    bridge.answer("cursor_runtime_status", cursor()).fail("cursor_models", "Error: Not signed-in. Run cursor-agent login.");
    const { model } = connections();
    await model.checkCursor("own");
    await flush();
    expect(model.getState().status.cursor).toBe(UNVERIFIED);
    expect(model.getState().cursor?.authVerified).toBe(false);
  });

  it.each(["auth required", "You are NOT LOGGED IN", "signin required", "not sign-in", "HTTP 401"])("%s counts as an authentication failure", (text) => {
    expect(isCursorAuthFailure(text)).toBe(true);
  });

  it("a sign-in never finished stops polling after 10 minutes and checks again", async () => {
    vi.useFakeTimers();
    bridge.answer("cursor_runtime_status", cursor({ loggedIn: false })).answer("cursor_login", null);
    const { model } = connections();
    await model.checkCursor("own");
    const signing = model.signInCursor();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getState().label).toBe("Finish sign-in in Terminal");
    await vi.advanceTimersByTimeAsync(10 * 60_000 + 5_000);
    await signing;
    const polls = bridge.callsOf("cursor_runtime_status").length;
    expect(polls).toBeGreaterThanOrEqual(150);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(bridge.callsOf("cursor_runtime_status").length).toBe(polls);
    expect(model.getState().status.cursor).toBe(SIGN_IN_REQUIRED);
    expect(model.getState().label).toBe("Finish sign-in in Terminal");
  });

  it("a finished sign-in reads Ready", async () => {
    vi.useFakeTimers();
    bridge.answer("cursor_runtime_status", cursor({ loggedIn: false })).answer("cursor_login", null).answer("cursor_models", [{ id: "auto" }]);
    const { model } = connections();
    await model.checkCursor("own");
    const signing = model.signInCursor();
    await vi.advanceTimersByTimeAsync(4_000);
    bridge.answer("cursor_runtime_status", cursor());
    await vi.advanceTimersByTimeAsync(4_000);
    await signing;
    expect(model.getState().label).toBe("Ready");
    expect(model.getState().status.cursor).toBe("");
  });
});

describe("saved keys", () => {
  it("a failed read counts as no key", async () => {
    bridge.answer("has_openrouter_key", true).fail("has_lmstudio_key", "Could not read the key store.");
    const { model } = connections();
    await model.readSavedKeys();
    expect(model.getState().savedKeys).toEqual({ openrouter: true, lmstudio: false });
  });
});
