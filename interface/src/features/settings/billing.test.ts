import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { ProviderLock } from "../providers/providerLocks";
import { KEY_SAVED_CONNECTED, keyStateText, parseAuthStatus, ProviderAuthPanels, STORE_ABSENT, STORE_SILENT } from "./billing";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

describe("key states", () => {
  it.each([
    [{ openai: "saved", anthropic: "saved", openaiBilling: "apiKey", claudeBilling: "apiKey" }, "In use · Codex bills this key per token", "In use · Claude turns bill this key"],
    [{ openai: "saved", anthropic: "saved", openaiBilling: "subscription", claudeBilling: null }, "Saved on this device · ChatGPT is in use", "Saved on this device · not in use"],
    [{ openai: "missing", anthropic: "unavailable", openaiBilling: null, claudeBilling: null }, "No key saved", STORE_SILENT],
    ["garbage", STORE_SILENT, STORE_SILENT],
    [{ openai: "noStore", anthropic: "noStore", openaiBilling: null, claudeBilling: null }, STORE_ABSENT, STORE_ABSENT],
  ])("%j reads as %j / %j", (answer, openai, anthropic) => {
    const status = parseAuthStatus(answer);
    expect(keyStateText("openai", status)).toBe(openai);
    expect(keyStateText("anthropic", status)).toBe(anthropic);
  });

  it("shows both as unavailable when the status read fails", async () => {
    bridge.fail("provider_auth_status", "store locked");
    const panels = new ProviderAuthPanels();
    await panels.refresh();
    expect(keyStateText("openai", panels.getState().status)).toBe(STORE_SILENT);
    expect(keyStateText("anthropic", panels.getState().status)).toBe(STORE_SILENT);
  });

  it("says Checking… before the first answer", () => {
    expect(keyStateText("openai", null)).toBe("Checking…");
  });
});

describe("panel actions", () => {
  it("runs one action at a time per panel and refreshes after it", async () => {
    bridge.answer("provider_auth_status", { openai: "saved", anthropic: "missing", openaiBilling: "apiKey", claudeBilling: null });
    bridge.answer("openai_billing_set", null, 20);
    bridge.answer("claude_billing_set", null);
    let refreshed = 0;
    const panels = new ProviderAuthPanels({ accountsChanged: () => (refreshed += 1) });
    const first = panels.setBilling("openai", "apiKey");
    expect(await panels.setBilling("openai", "subscription")).toBe(false);
    expect(await panels.setBilling("anthropic", "apiKey")).toBe(true);
    expect(await first).toBe(true);
    expect(bridge.callsOf("openai_billing_set")).toEqual([{ billing: "apiKey" }]);
    expect(bridge.callsOf("provider_auth_status")).toHaveLength(2);
    expect(refreshed).toBe(2);
  });

  it("saves and connects an OpenAI key, and keeps the key out of its state", async () => {
    bridge.answer("provider_auth_status", { openai: "saved", anthropic: "missing", openaiBilling: "apiKey", claudeBilling: null });
    bridge.answer("provider_api_key_save", null).answer("openai_api_key_use", null);
    const panels = new ProviderAuthPanels();
    await panels.saveKey("openai", "sk-secret-123", true);
    expect(bridge.callsOf("provider_api_key_save")).toEqual([{ provider: "openai", apiKey: "sk-secret-123" }]);
    expect(panels.getState().notice.openai).toBe(KEY_SAVED_CONNECTED);
    expect(JSON.stringify(panels.getState())).not.toContain("sk-secret-123");
  });

  it("shows the core's sentence when a key cannot be saved", async () => {
    bridge.answer("provider_auth_status", { openai: "missing", anthropic: "missing" });
    bridge.fail("provider_api_key_save", "The OS credential store refused the key.");
    const panels = new ProviderAuthPanels();
    expect(await panels.saveKey("anthropic", "sk-ant-x")).toBe(false);
    expect(panels.getState().error.anthropic).toBe("The OS credential store refused the key.");
  });

  it.each([
    ["a billing choice", "anthropic" as const, (panels: ProviderAuthPanels) => panels.setBilling("anthropic", "apiKey"), "claude_billing_set", "Claude"],
    ["a key save", "openai" as const, (panels: ProviderAuthPanels) => panels.saveKey("openai", "sk-secret-123", true), "provider_api_key_save", "OpenAI"],
    ["a key removal", "anthropic" as const, (panels: ProviderAuthPanels) => panels.removeKey("anthropic"), "provider_api_key_remove", "Claude"],
  ])("%s waits for the provider's turn starts, and holds them off while it runs", async (_name, provider, change, command, display) => {
    bridge.answer("provider_auth_status", { openai: "saved", anthropic: "saved", openaiBilling: "subscription", claudeBilling: "subscription" });
    let finish!: () => void;
    bridge.answer(command, () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    bridge.answer("openai_api_key_use", null);
    const locks = { openai: new ProviderLock("openai"), anthropic: new ProviderLock("anthropic") };
    const panels = new ProviderAuthPanels({}, locks);
    const start = locks[provider].takeUse();
    expect(await change(panels)).toBe(false);
    expect(bridge.callsOf(command)).toEqual([]);
    expect(panels.getState().error[provider]).toBe(`Wait for ${display} prompts to finish preparing before changing billing or credentials.`);
    if (start.ok) start.release();
    const running = change(panels);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.callsOf(command)).toHaveLength(1);
    expect(locks[provider].takeUse()).toEqual({ ok: false, error: `${display} billing or credentials are changing. Wait for that operation to finish before sending.` });
    finish();
    expect(await running).toBe(true);
    expect(panels.getState().error[provider]).toBeUndefined();
    expect(locks[provider].takeUse().ok).toBe(true);
  });

  it("asks before removing only the key in use", async () => {
    bridge.answer("provider_auth_status", { openai: "saved", anthropic: "saved", openaiBilling: "subscription", claudeBilling: "apiKey" });
    const panels = new ProviderAuthPanels();
    await panels.refresh();
    expect(panels.keyInUse("openai")).toBe(false);
    expect(panels.keyInUse("anthropic")).toBe(true);
  });
});
