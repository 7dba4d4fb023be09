import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { CHECK_UNAVAILABLE, SIGN_IN_REQUIRED } from "./connections";
import { OpenAiConnection } from "./openai";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

function connection(instance = "rt-1", answers: Record<string, unknown> = {}) {
  const log: string[] = [];
  const calls: string[] = [];
  const model = new OpenAiConnection({
    hooks: { showError: (text) => log.push(`error:${text}`), openSignIn: () => log.push("sign-in"), openRuntimeSetup: () => log.push("setup"), rateLimits: (scope) => log.push(`limits:${scope}`) },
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
