// Models & accounts: one expandable row per provider with its sign-in, keys and billing, and
// the defaults for new threads.
import { useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { call } from "../../../bridge/commands";
import { errorText } from "../../../bridge/errors";
import { billingQuestion, keyStateText, removeKeyQuestion, type BillingProvider } from "../../../features/settings/billing";
import { changeProvider, chooseModel, editSettings } from "../../../features/settings/draft";
import { PROVIDERS, type Provider } from "../../../features/settings/model";
import { accounts, connectionText, refreshAccounts, subscribeOpenAi } from "../accounts";
import { useSettingsWindow } from "../context";
import { Choices, Row, Section, Status } from "../parts";

const PROVIDER_NAMES: Record<Provider, string> = { openai: "OpenAI", claude: "Claude", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio" };
const PROVIDER_DETAILS: Record<Provider, string> = {
  openai: "Codex · subscription or API key",
  claude: "Claude Zedi · subscription or API key",
  cursor: "Cursor subscription",
  openrouter: "API model routing",
  lmstudio: "Local models",
};
const BUILT_IN_CLAUDE = [
  { id: "claude-fable-5", label: "Fable 5" },
  { id: "claude-opus-5", label: "Opus 5" },
  { id: "claude-sonnet-5", label: "Sonnet 5" },
  { id: "claude-haiku-4-5", label: "Haiku 4.5" },
];
const BUILT_IN_OPENAI = [
  { id: "gpt-6-astra", label: "Astra" },
  { id: "gpt-5.6-sol", label: "Sol" },
  { id: "gpt-5.6-terra", label: "Terra" },
  { id: "gpt-5.6-luna", label: "Luna" },
];

function useAccounts() {
  const { connections, panels } = accounts();
  const connectionState = useSyncExternalStore(connections.subscribe.bind(connections), connections.getState.bind(connections));
  const authState = useSyncExternalStore(panels.subscribe, panels.getState);
  useSyncExternalStore(subscribeOpenAi, () => accounts().openaiVersion);
  return { connectionState, authState, openai: accounts().openai.getState() };
}

/** A key field that forgets what was typed once the key is handed over. */
function KeyField({ label, placeholder, submit, buttons, disabled }: { label: string; placeholder: string; submit(key: string, which: string): Promise<unknown>; buttons: Array<{ id: string; label: string }>; disabled?: boolean }) {
  const [key, setKey] = useState("");
  const send = async (which: string, event?: FormEvent) => {
    event?.preventDefault();
    const value = key.trim();
    if (value === "") return;
    setKey("");
    await submit(value, which);
  };
  return (
    <form className="settings-inline" onSubmit={(event) => void send(buttons[0].id, event)}>
      <input className="settings-input" type="password" autoComplete="off" spellCheck={false} aria-label={label} placeholder={placeholder} value={key} disabled={disabled} onChange={(event) => setKey(event.target.value)} />
      {buttons.map((button, index) => (
        <button key={button.id} type={index === 0 ? "submit" : "button"} className={`settings-button${index === 0 ? " primary" : ""}`} disabled={disabled || key.trim() === ""} onClick={index === 0 ? undefined : () => void send(button.id)}>
          {button.label}
        </button>
      ))}
    </form>
  );
}

function BillingPanel({ provider }: { provider: BillingProvider }) {
  const { confirm } = useSettingsWindow();
  const { authState, openai } = useAccounts();
  const { panels } = accounts();
  const status = authState.status;
  const billing = status ? (provider === "openai" ? status.openaiBilling : status.claudeBilling) : null;
  const saved = status?.[provider] === "saved";
  const busy = panels.isBusy(provider);
  const login = provider === "openai" ? "ChatGPT" : "Claude Zedi login";
  const runtimeReady = provider === "openai" && openai.runtime?.available === true;

  async function choose(next: "subscription" | "apiKey") {
    if (next === billing) return;
    if (next === "apiKey" && !(await confirm({ message: billingQuestion(provider), confirm: "Select API key" }))) return;
    await panels.setBilling(provider, next);
  }

  async function remove() {
    if (panels.keyInUse(provider) && !(await confirm({ message: removeKeyQuestion(provider), confirm: "Remove key", danger: true }))) return;
    await panels.removeKey(provider);
  }

  const buttons = provider === "openai" && billing === "apiKey" && runtimeReady ? [{ id: "connect", label: "Save and connect" }, { id: "save", label: "Save key" }] : [{ id: "save", label: "Save key" }];
  return (
    <div className="billing-panel" aria-busy={busy}>
      <Choices
        label={`${PROVIDER_NAMES[provider === "openai" ? "openai" : "claude"]} billing`}
        value={billing}
        disabled={busy || !status}
        choices={[
          { value: "subscription", label: "Subscription", detail: `${login} · plan limits` },
          { value: "apiKey", label: "API key", detail: "API billing · credits or pay per token" },
        ]}
        onChange={(value) => value && void choose(value)}
      />
      <p className="settings-note">Only the selected method is allowed. Tavrin Zedi never switches automatically if sign-in fails, limits are reached, or API credits run out. Change this choice yourself to switch.</p>
      <div className="key-state" data-testid={`${provider}-key-state`}>{keyStateText(provider, status)}</div>
      <KeyField
        label={provider === "openai" ? "OpenAI API key" : "Anthropic API key"}
        placeholder={saved ? "Paste a new key to replace the saved one" : "Paste an API key"}
        disabled={busy}
        buttons={buttons}
        submit={(key, which) => panels.saveKey(provider, key, which === "connect")}
      />
      <div className="settings-inline">
        {provider === "openai" && saved && billing === "apiKey" && runtimeReady ? (
          <button type="button" className="settings-button" disabled={busy} onClick={() => void panels.connectSavedKey()}>Connect saved key</button>
        ) : null}
        {saved ? <button type="button" className="settings-button danger" disabled={busy} onClick={() => void remove()}>Remove key</button> : null}
      </div>
      {authState.notice[provider] ? <Status tone="success">{authState.notice[provider]}</Status> : null}
      {authState.error[provider] ? <Status tone="error">{authState.error[provider]}</Status> : null}
    </div>
  );
}

function AccountRow({ id, name, state, children }: { id: string; name: string; state: string; children: ReactNode }) {
  const { expandedAccount, setExpandedAccount } = useSettingsWindow();
  const open = expandedAccount === id;
  return (
    <div className={`account-row${open ? " open" : ""}`} id={id}>
      <button type="button" className="account-row-head" aria-expanded={open} onClick={() => setExpandedAccount(open ? null : id)}>
        <span className="account-row-name">{name}</span>
        <span className="account-row-state">{state}</span>
      </button>
      {open ? <div className="account-row-body">{children}</div> : null}
    </div>
  );
}

function ServiceKey({ command, label, saveLabel, savedText, removedText }: { command: "save_openrouter_key" | "save_lmstudio_key"; label: string; saveLabel: string; savedText: string; removedText?: string }) {
  const [message, setMessage] = useState<{ tone: "success" | "error"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const send = async (apiKey: string) => {
    setBusy(true);
    try {
      await call(command, { apiKey });
      setMessage({ tone: "success", text: apiKey === "" && removedText ? removedText : savedText });
      await accounts().connections.readSavedKeys();
    } catch (error) {
      setMessage({ tone: "error", text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <KeyField label={label} placeholder="Paste a key" disabled={busy} buttons={[{ id: "save", label: saveLabel }]} submit={(key) => send(key)} />
      {removedText ? <button type="button" className="settings-button" disabled={busy} onClick={() => void send("")}>Remove token</button> : null}
      {message ? <Status tone={message.tone}>{message.text}</Status> : null}
    </>
  );
}

function modelChoices(provider: Provider, catalogue: unknown[] | null | undefined): { list: Array<{ id: string; label: string }>; note?: string } {
  const entries = (catalogue ?? []).flatMap((entry) => {
    if (typeof entry !== "object" || entry === null) return [];
    const raw = entry as Record<string, unknown>;
    const id = typeof raw.model === "string" ? raw.model : typeof raw.id === "string" ? raw.id : "";
    if (id === "" || raw.hidden === true) return [];
    return [{ id, label: typeof raw.displayName === "string" ? raw.displayName : typeof raw.label === "string" ? raw.label : id }];
  });
  if (provider === "claude") {
    const filtered = entries.filter((entry) => !/^(claude[-_ ])?default$/i.test(entry.id) && !/^((claude|provider)\s+)?default\b/i.test(entry.label));
    return filtered.length > 0 ? { list: filtered } : { list: BUILT_IN_CLAUDE, note: "Showing Tavrin Zedi’s built-in Claude list because the Claude Zedi catalog could not be read." };
  }
  if (provider === "openai") return { list: entries.length > 0 ? entries : BUILT_IN_OPENAI };
  if (provider === "cursor") return { list: entries.length > 0 ? entries : [{ id: "auto", label: "Auto" }] };
  return { list: entries };
}

function Defaults() {
  const { draft, update } = useSettingsWindow();
  const { connectionState, openai } = useAccounts();
  const settings = draft.settings;
  const catalogue = settings.provider === "openai" ? openai.catalogue?.models : settings.provider === "claude" ? connectionState.claudeCatalogue?.models : settings.provider === "cursor" ? connectionState.cursorCatalogue?.models : null;
  const { list, note } = modelChoices(settings.provider, catalogue);
  const known = list.some((entry) => entry.id === settings.model);
  const freeText = settings.provider === "openrouter" || settings.provider === "lmstudio";
  // A saved Claude model the catalogue hides has been superseded; a provider default is kept as chosen.
  const hidden = settings.provider === "claude" && (catalogue ?? []).some((entry) => typeof entry === "object" && entry !== null && (entry as Record<string, unknown>).hidden === true && ((entry as Record<string, unknown>).id === settings.model || (entry as Record<string, unknown>).model === settings.model));
  const providerDefault = settings.provider === "claude" && /^(claude[-_ ])?default$/i.test(settings.model);
  const savedLabel = providerDefault ? "Provider default (saved)" : hidden ? `${settings.model} — Superseded Claude model` : `${settings.model} — Current saved model`;
  return (
    <Section title="Defaults for new threads">
      <Row title="Default provider">
        <Choices label="Default provider" value={settings.provider} choices={PROVIDERS.map((provider) => ({ value: provider, label: PROVIDER_NAMES[provider], detail: PROVIDER_DETAILS[provider] }))} onChange={(provider) => update((state) => changeProvider(state, provider))} />
      </Row>
      <Row title="Default model">
        {freeText ? (
          <input className="settings-input" aria-label="Default model" value={settings.model} placeholder={settings.provider === "openrouter" ? "vendor/model" : "Model id"} onChange={(event) => update((state) => chooseModel(state, event.target.value))} />
        ) : (
          <select className="settings-select" aria-label="Default model" value={settings.model} onChange={(event) => update((state) => chooseModel(state, event.target.value))}>
            {!known && settings.model !== "" ? <option value={settings.model}>{savedLabel}</option> : null}
            {list.map((entry) => (
              <option key={entry.id} value={entry.id}>{entry.label === entry.id ? entry.id : `${entry.label} · ${entry.id}`}</option>
            ))}
          </select>
        )}
        {note ? <p className="settings-note">{note}</p> : null}
        {hidden && !known ? <p className="settings-status error">Choose a current model before saving</p> : null}
      </Row>
    </Section>
  );
}

export function ModelsPane() {
  const { draft, update } = useSettingsWindow();
  const { connectionState, openai } = useAccounts();
  const { connections, openai: openaiModel } = accounts();
  const [message, setMessage] = useState<string | null>(null);
  const run = (work: () => Promise<unknown>) => void work().catch((error: unknown) => setMessage(errorText(error)));
  const claude = connectionState.claude;
  const cursor = connectionState.cursor;
  return (
    <div className="settings-pane models-pane">
      <Section title="Accounts & connections" description="Select a provider to connect or manage its account. This does not change your defaults.">
        <AccountRow id="openai-api-key" name="OpenAI" state={connectionText(openai.status, openai.account !== null)}>
          <div className="settings-inline">
            {openai.account ? (
              <button type="button" className="settings-button" onClick={() => run(async () => { await call("codex_rpc", { method: "account/logout", params: {} }); openaiModel.authenticationChanged(); await refreshAccounts(); })}>Sign out</button>
            ) : (
              <button type="button" className="settings-button primary" onClick={() => run(() => openaiModel.signIn())}>Sign in with ChatGPT</button>
            )}
            <button type="button" className="settings-button" onClick={() => run(refreshAccounts)}>Refresh</button>
          </div>
          <BillingPanel provider="openai" />
        </AccountRow>
        <AccountRow id="claude-billing" name="Claude" state={connectionText(connectionState.status.claude, !!claude?.loggedIn)}>
          <div className="settings-inline">
            {claude && !claude.available ? (
              <span className="settings-note">Claude Zedi is not installed. Install it from Updates, then refresh.</span>
            ) : claude?.loggedIn ? null : (
              <button type="button" className="settings-button primary" onClick={() => run(() => connections.signInClaude())}>Sign in</button>
            )}
            <button type="button" className="settings-button" onClick={() => run(() => connections.checkClaude("own"))}>Refresh</button>
            <button type="button" className="settings-button" onClick={() => run(() => connections.loadClaudeCatalogue(true))}>Refresh models</button>
          </div>
          <BillingPanel provider="anthropic" />
        </AccountRow>
        <AccountRow id="cursor-account" name="Cursor" state={connectionText(connectionState.status.cursor, !!cursor?.loggedIn)}>
          <div className="settings-inline">
            {cursor && !cursor.available ? (
              <span className="settings-note">Install Cursor Agent, then refresh its status.</span>
            ) : cursor?.loggedIn ? null : (
              <button type="button" className="settings-button primary" onClick={() => run(() => connections.signInCursor())}>Sign in</button>
            )}
            <button type="button" className="settings-button" onClick={() => run(() => connections.checkCursor("own"))}>Refresh Cursor status</button>
          </div>
        </AccountRow>
        <AccountRow id="openrouter-key" name="OpenRouter" state={connectionState.savedKeys.openrouter ? "Key saved" : "No key saved"}>
          <ServiceKey command="save_openrouter_key" label="OpenRouter API key" saveLabel="Save key" savedText="API key stored securely." />
        </AccountRow>
        <AccountRow id="lmstudio-server" name="LM Studio" state={connectionState.savedKeys.lmstudio ? "Token saved" : "Local server"}>
          <Row title="Server address">
            <input className="settings-input wide" aria-label="LM Studio server address" value={draft.settings.lmStudioBaseUrl} onChange={(event) => update((state) => editSettings(state, { lmStudioBaseUrl: event.target.value }))} />
          </Row>
          <ServiceKey command="save_lmstudio_key" label="LM Studio API token" saveLabel="Save token" savedText="API token stored securely." removedText="API token removed." />
        </AccountRow>
        <p className="settings-footnote">Other providers are not offered: Tavrin Zedi connects only to agents it can run on this computer through their own official tools and sign-in.</p>
        {message ? <Status tone="error">{message}</Status> : null}
      </Section>
      <Defaults />
    </div>
  );
}
