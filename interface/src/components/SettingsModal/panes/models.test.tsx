// @vitest-environment jsdom
// Models & accounts against the faked bridge: the OpenRouter catalogue with its search and
// look-up, LM Studio's model refresh, cancelling a Claude sign-in and signing out of OpenAI.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../bridge/testing/fakeBridge";
import { providerLocks } from "../../../features/providers/providerLocks";
import { defaultAppSettings, type AppSettings } from "../../../features/settings/model";
import { resetAccounts } from "../accounts";
import type { SaveBundle, SettingsHost } from "../context";
import { SettingsModal } from "../SettingsModal";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let uninstall: () => void;

function host(patch: Partial<AppSettings> = {}): SettingsHost & { saves: SaveBundle[]; errors: string[] } {
  const settings = { ...defaultAppSettings(), ...patch };
  const saves: SaveBundle[] = [];
  const errors: string[] = [];
  return {
    saves,
    errors,
    readSettings: () => settings,
    subscribeSettings: () => () => undefined,
    readProjects: () => [],
    subscribeProjects: () => () => undefined,
    readProfiles: () => [],
    subscribeProfiles: () => () => undefined,
    save: (bundle) => (saves.push(bundle), null),
    activeProject: () => null,
    showError: (message) => void errors.push(message),
    runOnboarding: () => undefined,
    openThreadTools: () => undefined,
    now: () => new Date(2026, 0, 5, 12),
  };
}

const CATALOGUE = {
  data: [
    { id: "openai/gpt-x", name: "GPT X", context_length: 400000, supported_parameters: ["tools"] },
    { id: "anthropic/claude-y", name: "Claude Y", context_length: 200000, supported_parameters: ["tools"] },
    { id: "x-ai/grok", name: "Grok", supported_parameters: ["tools"] },
  ],
};

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.unknown = () => null;
  bridge.answer("audit_recent", []);
  bridge.answer("provider_auth_status", { openai: "missing", anthropic: "missing", openaiBilling: null, claudeBilling: null });
  resetAccounts();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  uninstall();
});

const modelField = () => screen.getByLabelText("Default model") as HTMLInputElement;
const options = () => within(screen.getByRole("listbox", { name: "OpenRouter models" })).getAllByRole("option");
const chooseProvider = (name: string) => fireEvent.click(within(screen.getByRole("radiogroup", { name: "Default provider" })).getByLabelText(new RegExp(`^${name}`)));

describe("OpenRouter default model", () => {
  it("loads the catalogue once chosen, searches it and saves the picked model", async () => {
    bridge.answer("list_openrouter_models", CATALOGUE, 20);
    const h = host();
    render(<SettingsModal host={h} onClose={() => undefined} pane="models" />);
    chooseProvider("OpenRouter");
    expect(await screen.findByText("Loading OpenRouter models…")).toBeTruthy();
    await waitFor(() => expect(options().map((option) => option.textContent)).toEqual(["Claude Yanthropic/claude-y · 200K context", "GPT Xopenai/gpt-x · 400K context", "Grokx-ai/grok"]));

    const search = screen.getByLabelText("Search OpenRouter models");
    fireEvent.change(search, { target: { value: "nothing like it" } });
    expect(screen.getByText("No OpenRouter model matches “nothing like it”.")).toBeTruthy();
    fireEvent.change(search, { target: { value: "x GROK" } });
    expect(options()).toHaveLength(1);
    fireEvent.keyDown(search, { key: "Enter" });
    expect(modelField().value).toBe("x-ai/grok");
    expect(options()[0].getAttribute("aria-selected")).toBe("true");

    // Escape clears the search and leaves the window open.
    fireEvent.keyDown(search, { key: "Escape" });
    expect((search as HTMLInputElement).value).toBe("");
    expect(screen.queryByText("Discard unsaved settings changes?")).toBeNull();

    fireEvent.click(options().find((option) => option.textContent?.startsWith("Claude Y"))!);
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(h.saves[0].settings).toMatchObject({ provider: "openrouter", model: "anthropic/claude-y", defaultModelExplicit: true });
    expect(bridge.callsOf("list_openrouter_models")).toHaveLength(1);
  });

  it("a typed owner/model id the catalogue lacks is looked up when the field is left, joins the list chosen, and a failure says why", async () => {
    bridge.answer("list_openrouter_models", CATALOGUE).answer("openrouter_model", (args: Record<string, unknown>) => {
      if (args.slug === "meta/nope") throw "OpenRouter does not know the model meta/nope.";
      return { data: { id: "meta/llama-4", name: "Llama 4", endpoints: [{ context_length: 128000 }] } };
    });
    render(<SettingsModal host={host({ provider: "openrouter", model: "openai/gpt-x" })} onClose={() => undefined} pane="models" />);
    await waitFor(() => expect(options()).toHaveLength(3));

    // A listed id (case aside) and a plain word are not looked up.
    fireEvent.change(modelField(), { target: { value: "OpenAI/GPT-X" } });
    fireEvent.blur(modelField());
    fireEvent.change(modelField(), { target: { value: "llama" } });
    fireEvent.keyDown(modelField(), { key: "Enter" });
    expect(bridge.callsOf("openrouter_model")).toEqual([]);

    fireEvent.change(modelField(), { target: { value: "meta/llama-4" } });
    fireEvent.blur(modelField());
    expect(await screen.findByText("Found meta/llama-4 on OpenRouter.")).toBeTruthy();
    expect(bridge.callsOf("openrouter_model")).toEqual([{ slug: "meta/llama-4" }]);
    const added = options().find((option) => option.textContent?.startsWith("Llama 4"))!;
    expect(added.textContent).toBe("Llama 4meta/llama-4 · 128K context");
    expect(added.getAttribute("aria-selected")).toBe("true");

    fireEvent.change(modelField(), { target: { value: "meta/nope" } });
    fireEvent.keyDown(modelField(), { key: "Enter" });
    expect((await screen.findByRole("alert")).textContent).toBe("OpenRouter does not know the model meta/nope.");
    expect(options()).toHaveLength(4);
  });

  it("a catalogue that cannot be read shows the reason, keeps the typed model and loads on Refresh models", async () => {
    bridge.failOnce("list_openrouter_models", "Could not reach the OpenRouter model catalog: connection refused").answer("list_openrouter_models", CATALOGUE);
    const h = host({ provider: "openrouter", model: "custom/model" });
    render(<SettingsModal host={h} onClose={() => undefined} pane="models" />);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not reach the OpenRouter model catalog: connection refused");
    expect(modelField().value).toBe("custom/model");
    expect((screen.getByLabelText("Search OpenRouter models") as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Refresh models" }));
    await waitFor(() => expect(options()).toHaveLength(3));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the OpenRouter account row refreshes the same catalogue and counts it", async () => {
    bridge.answer("list_openrouter_models", CATALOGUE);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^OpenRouter/ }));
    const row = document.getElementById("openrouter-key")!;
    fireEvent.click(within(row).getByRole("button", { name: "Refresh models" }));
    expect(await within(row).findByText("3 models in the catalog")).toBeTruthy();
    chooseProvider("OpenRouter");
    expect(options()).toHaveLength(3);
    expect(bridge.callsOf("list_openrouter_models")).toHaveLength(1);
  });
});

describe("OpenRouter key", () => {
  it("a key saved while Codex could not be restarted reads as saved, with the restart's reason apart", async () => {
    bridge.answerOnce("save_openrouter_key", { restartFailure: "Tavrin Zedi could not find the Codex runtime." }).answer("save_openrouter_key", null);
    bridge.answer("has_openrouter_key", true);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^OpenRouter/ }));
    const row = document.getElementById("openrouter-key")!;
    const save = async (key: string) => {
      fireEvent.change(within(row).getByLabelText("OpenRouter API key"), { target: { value: key } });
      fireEvent.click(within(row).getByRole("button", { name: "Save key" }));
      await within(row).findByText("API key stored securely.");
    };
    await save("sk-or-1");
    expect(within(row).queryByRole("alert")).toBeNull();
    expect(within(row).getByText("Codex was not restarted with it: Tavrin Zedi could not find the Codex runtime.")).toBeTruthy();
    await save("sk-or-2");
    await waitFor(() => expect(within(row).queryByText(/Codex was not restarted/)).toBeNull());
    expect(bridge.callsOf("save_openrouter_key")).toEqual([{ apiKey: "sk-or-1" }, { apiKey: "sk-or-2" }]);
  });
});

describe("LM Studio models", () => {
  const LISTED = { data: [{ id: "qwen3-8b", name: "Qwen 3 8B", owned_by: "qwen" }], models: [{ type: "llm", key: "gemma-3", display_name: "Gemma 3" }, { type: "embedding", key: "nomic" }] };

  it("Refresh models asks the address in the draft; an unreachable server says why, and a retry lists the models", async () => {
    bridge.failOnce("list_lmstudio_models", "Could not reach LM Studio. Start its local server and check the URL: connection refused").answer("list_lmstudio_models", LISTED, 20);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^LM Studio/ }));
    const row = document.getElementById("lmstudio-server")!;
    fireEvent.change(within(row).getByLabelText("LM Studio server address"), { target: { value: "http://127.0.0.1:4321/v1" } });
    const refresh = within(row).getByRole("button", { name: "Refresh models" });
    fireEvent.click(refresh);
    expect((await within(row).findByRole("alert")).textContent).toBe("Could not reach LM Studio. Start its local server and check the URL: connection refused");
    fireEvent.click(refresh);
    expect(within(row).getByText("Loading LM Studio models…")).toBeTruthy();
    expect((refresh as HTMLButtonElement).disabled).toBe(true);
    expect(await within(row).findByText("2 models available")).toBeTruthy();
    expect(within(row).queryByRole("alert")).toBeNull();
    expect(bridge.callsOf("list_lmstudio_models")).toEqual([{ baseUrl: "http://127.0.0.1:4321/v1" }, { baseUrl: "http://127.0.0.1:4321/v1" }]);
  });

  it("choosing LM Studio takes the first listed model, and the default lists the server's models", async () => {
    bridge.answer("list_lmstudio_models", LISTED);
    const h = host();
    render(<SettingsModal host={h} onClose={() => undefined} pane="models" />);
    chooseProvider("LM Studio");
    await waitFor(() => expect((screen.getByLabelText("Default model") as HTMLSelectElement).value).toBe("gemma-3"));
    const select = screen.getByLabelText("Default model") as HTMLSelectElement;
    expect([...select.options].map((option) => option.textContent)).toEqual(["Gemma 3 · gemma-3", "Qwen 3 8B · qwen3-8b"]);
    expect(bridge.callsOf("list_lmstudio_models")).toEqual([{ baseUrl: defaultAppSettings().lmStudioBaseUrl }]);
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(h.saves[0].settings).toMatchObject({ provider: "lmstudio", model: "gemma-3", defaultModelExplicit: false });
  });

  it("a saved model the server no longer lists stays selectable as the current saved model", async () => {
    bridge.answer("list_lmstudio_models", LISTED);
    render(<SettingsModal host={host({ provider: "lmstudio", model: "old-model" })} onClose={() => undefined} pane="models" />);
    expect(modelField().tagName).toBe("INPUT");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Refresh LM Studio models" }));
    });
    const select = screen.getByLabelText("Default model") as HTMLSelectElement;
    expect(select.value).toBe("old-model");
    expect(select.options[0].textContent).toBe("old-model — Current saved model");
  });
});

describe("Claude sign-in", () => {
  it("while the browser sign-in runs the row offers Cancel sign-in, which ends it without an error", async () => {
    let cancel: (() => void) | null = null;
    bridge
      .answer("claude_runtime_status", { available: true, loggedIn: false, authVerified: true, billing: "subscription", path: "/bin/claude" })
      .answer("claude_login", () => new Promise((_resolve, reject) => (cancel = () => reject("Claude sign-in was cancelled."))))
      .answer("claude_login_cancel", () => (cancel?.(), null));
    render(<SettingsModal host={host()} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^Claude/ }));
    const row = document.getElementById("claude-billing")!;
    fireEvent.click(await within(row).findByRole("button", { name: "Sign in" }));
    const stop = await within(row).findByRole("button", { name: "Cancel sign-in" });
    expect(stop.title).toBe("Finish signing in in your browser, or cancel");
    fireEvent.click(stop);
    expect(await within(row).findByRole("button", { name: "Sign in" })).toBeTruthy();
    expect(bridge.callsOf("claude_login_cancel")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("OpenAI sign-out", () => {
  it("waits for the credential lock: refused while a prompt prepares, then signs out", async () => {
    let signedIn = true;
    bridge.answer("codex_runtime_status", { available: true, path: "/bin/codex" }).answer("codex_rpc", (args: Record<string, unknown>) => {
      if (args.method === "account/read") return { account: signedIn ? { type: "chatgpt", email: "a@b.c" } : null };
      if (args.method === "account/logout") signedIn = false;
      if (args.method === "model/list") return { data: [{ id: "gpt-6-astra" }] };
      return {};
    });
    const h = host();
    render(<SettingsModal host={h} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^OpenAI/ }));
    const row = document.getElementById("openai-api-key")!;
    const signOut = await within(row).findByRole("button", { name: "Sign out" });

    const preparing = providerLocks.openai.takeUse();
    try {
      await act(async () => fireEvent.click(signOut));
      const refusal = "Wait for OpenAI prompts to finish preparing before changing billing or credentials.";
      expect((await screen.findByRole("alert")).textContent).toBe(refusal);
      expect(h.errors).toEqual([refusal]);
      expect(bridge.callsOf("codex_rpc").filter((call) => call.method === "account/logout")).toEqual([]);
    } finally {
      if (preparing.ok) preparing.release();
    }

    await act(async () => fireEvent.click(within(row).getByRole("button", { name: "Sign out" })));
    expect(await within(row).findByRole("button", { name: "Sign in with ChatGPT" })).toBeTruthy();
    expect(bridge.callsOf("codex_rpc").filter((call) => call.method === "account/logout")).toHaveLength(1);
    expect(providerLocks.openai.changing).toBe(false);
  });
});
