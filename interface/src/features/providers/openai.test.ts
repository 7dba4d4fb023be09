import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { CHECK_UNAVAILABLE, SIGN_IN_REQUIRED } from "./connections";
import { OpenAiConnection } from "./openai";
import { ProviderLock } from "./providerLocks";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

function connection(instance = "rt-1", answers: Record<string, unknown> = {}) {
  const log: string[] = [];
  const calls: string[] = [];
  const model = new OpenAiConnection({
    hooks: { showError: (text) => log.push(`error:${text}`), openSignIn: () => log.push("sign-in"), openRuntimeSetup: () => log.push("setup"), rateLimits: (scope) => log.push(`limits:${scope}`), openUrl: async (url) => void log.push(`open:${url}`), closeSignIn: () => log.push("close") },
    currentInstance: () => instance,
    retired: (id) => id === "rt-0",
    rpc: async (method) => {
      calls.push(method);
      const answer = answers[method];
      if (answer instanceof Error) throw answer.message;
      return typeof answer === "function" ? (answer as () => unknown)() : answer;
    },
  });
  return { model, log, calls };
}

const account = (patch: Record<string, unknown> = {}) => ({ runtimeInstance: "rt-1", account: { type: "chatgpt", email: "Ann@Example.com" }, billing: null, workspaceRouting: { chatgptAccountId: "ws-1" }, ...patch });

describe("OpenAI account check", () => {
  it("a join check keys the account, scopes it by workspace, loads the catalogue and reads limits", async () => {
    const { model, log } = connection("rt-1", { "account/read": account(), "model/list": { data: [{ id: "gpt" }], nextCursor: null } });
    await model.checkAccount("join");
    expect(model.getState()).toMatchObject({ status: "", label: "Ready", accountKey: "openai:email:ann@example.com", scope: "openai:email:ann@example.com:workspace:ws-1", catalogue: { models: [{ id: "gpt" }] } });
    expect(log).toEqual(["limits:openai:email:ann@example.com:workspace:ws-1"]);
  });

  it("an answer from a retired runtime changes nothing but the status", async () => {
    const { model } = connection("rt-1", { "account/read": account({ runtimeInstance: "rt-0" }) });
    await model.checkAccount("own");
    expect(model.getState()).toMatchObject({ status: CHECK_UNAVAILABLE, account: null, accountKey: "" });
  });

  it("an authentication failure resets the account and opens the sign-in prompt", async () => {
    const { model, log } = connection("rt-1", { "account/read": new Error("401 Unauthorized") });
    await model.checkAccount("own");
    expect(model.getState()).toMatchObject({ status: SIGN_IN_REQUIRED, label: "Sign-in required" });
    expect(log).toContain("sign-in");
  });

  it("an answer begun before a sign-in is dropped", async () => {
    let release!: (value: unknown) => void;
    const { model } = connection("rt-1", { "account/read": () => new Promise((resolve) => (release = resolve)) });
    const checking = model.checkAccount("own");
    model.authenticationChanged();
    release(account());
    expect(await checking).toBeNull();
    expect(model.getState().accountKey).toBe("");
  });

  it("without an account the status asks for sign-in", async () => {
    const { model } = connection("rt-1", { "account/read": account({ account: null }) });
    await model.checkAccount("own");
    expect(model.getState()).toMatchObject({ status: SIGN_IN_REQUIRED, accountKey: "" });
  });
});

describe("Codex runtime check", () => {
  it("a failure keeps the unavailable record and opens the set-up when asked", async () => {
    bridge.fail("codex_runtime_status", "Could not look for the Codex runtime.");
    const { model, log } = connection();
    const record = await model.checkRuntime(true);
    expect(record).toEqual({ available: false, source: null, path: null, version: null, compatible: false, warning: null });
    expect(model.getState().label).toBe("Setup required");
    expect(log).toEqual(["error:Could not look for the Codex runtime.", "setup"]);
  });
});

describe("OpenAI sign-in", () => {
  async function ready(authUrl: unknown) {
    bridge.answer("codex_runtime_status", { available: true });
    const h = connection("rt-1", { "account/login/start": { authUrl }, "account/read": account({ account: null }) });
    await h.model.checkRuntime();
    return h;
  }

  it("opens a safe sign-in address while holding the OpenAI lock", async () => {
    const { model, log } = await ready("https://auth.openai.com/oauth/authorize?state=1");
    const lock = new ProviderLock("openai");
    await model.signIn(lock);
    expect(log).toEqual(["close", "open:https://auth.openai.com/oauth/authorize?state=1"]);
    expect(model.getState().label).toBe("Waiting for sign-in");
    expect(lock.changing).toBe(false);
  });

  it.each([
    ["", "Codex did not return a ChatGPT sign-in URL."],
    ["http://evil.example/login", "Codex returned a sign-in address that Tavrin Zedi will not open."],
    ["https://user:pw@auth.openai.com/", "Codex returned a sign-in address that Tavrin Zedi will not open."],
  ])("%j is not opened", async (url, error) => {
    const { model, log } = await ready(url);
    await model.signIn(new ProviderLock("openai"));
    expect(log.filter((entry) => entry.startsWith("open:"))).toEqual([]);
    expect(log).toEqual(expect.arrayContaining([`error:${error}`, "sign-in"]));
  });
});

describe("OpenAI sign-out and the runtime's authentication reports", () => {
  function signedIn(answers: Record<string, unknown> = {}) {
    let clock = 100_000;
    const lock = new ProviderLock("openai");
    const log: string[] = [];
    const calls: string[] = [];
    const model = new OpenAiConnection({
      hooks: { showError: (text) => log.push(`error:${text}`), openSignIn: () => log.push("sign-in"), closeSignIn: () => log.push("close") },
      currentInstance: () => "rt-1",
      rpc: async (method) => {
        calls.push(method);
        const answer = answers[method];
        if (answer instanceof Error) throw answer.message;
        return typeof answer === "function" ? (answer as () => unknown)() : answer;
      },
      now: () => clock,
      lock,
    });
    return { model, log, calls, lock, advance: (ms: number) => void (clock += ms) };
  }

  it("signs out under the OpenAI lock and forgets the account", async () => {
    let during: string | null = null;
    const h = signedIn({ "account/read": account(), "account/logout": () => ((during = h.lock.takeUse().ok ? "use allowed" : "use refused"), null) });
    await h.model.checkAccount("own");
    await h.model.signOut();
    expect(during).toBe("use refused");
    expect(h.model.getState()).toMatchObject({ account: null, accountKey: "", scope: "", catalogue: null, status: SIGN_IN_REQUIRED, label: "Signed out of OpenAI" });
    expect(h.log).toEqual(["close"]);
    expect(h.lock.changing).toBe(false);
  });

  it("is refused while a turn start holds the lock", async () => {
    const h = signedIn();
    h.lock.takeUse();
    await h.model.signOut();
    expect(h.calls).toEqual([]);
    expect(h.log).toEqual(["error:Wait for OpenAI prompts to finish preparing before changing billing or credentials."]);
  });

  it("a failed sign-out shows the error and checks the account again", async () => {
    const h = signedIn({ "account/read": account(), "account/logout": new Error("Codex is not running.") });
    await h.model.signOut();
    expect(h.calls).toEqual(["account/logout", "account/read"]);
    expect(h.log[0]).toContain("Codex is not running.");
    expect(h.model.getState().account).not.toBeNull();
  });

  it("a sign-in requirement right after a sign-out, or during a credential change, opens no prompt", async () => {
    const h = signedIn({ "account/read": account(), "account/logout": null });
    await h.model.signOut();
    h.advance(4_999);
    h.model.authenticationRequired();
    expect(h.log).toEqual(["close"]);
    h.advance(1);
    h.model.authenticationRequired();
    expect(h.log).toEqual(["close", "sign-in"]);
    const change = h.lock.takeChange();
    h.model.authenticationRequired();
    expect(h.log).toEqual(["close", "sign-in"]);
    if (change.ok) change.release();
  });

  it("a suspected authentication problem checks at most once per ten seconds", async () => {
    const h = signedIn({ "account/read": account() });
    await h.model.authenticationSuspected();
    expect(h.model.authenticationSuspected()).toBeNull();
    h.advance(9_999);
    expect(h.model.authenticationSuspected()).toBeNull();
    h.advance(1);
    await h.model.authenticationSuspected();
    expect(h.calls).toEqual(["account/read", "account/read"]);
  });
});
