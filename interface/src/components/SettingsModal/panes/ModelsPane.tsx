// Models & accounts: one expandable row per provider with its sign-in, keys and billing, and
// the defaults for new threads.
import { useEffect, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { call } from "../../../bridge/commands";
import { errorText } from "../../../bridge/errors";
import { billingQuestion, keyStateText, removeKeyQuestion, type BillingProvider } from "../../../features/settings/billing";
import { changeProvider, chooseModel, editSettings } from "../../../features/settings/draft";
import { PROVIDERS, type Provider } from "../../../features/settings/model";
import { routeConnectionHooks } from "../../../features/providers/instances";
import { searchOpenRouterModels } from "../../../features/providers/serviceCatalogues";
import { contextText } from "../../../features/providers/catalogues";
import { catalogueChoices, hiddenClaudeModel } from "../../../features/providers/modelChoices";
import { accounts, connectionText, refreshAccounts, subscribeOpenAi } from "../accounts";
import { ProviderMark } from "../../ProviderMark/ProviderMark";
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
function useAccounts() {
  const { connections, panels } = accounts();
  const connectionState = useSyncExternalStore(connections.subscribe.bind(connections), connections.getState.bind(connections));
  const authState = useSyncExternalStore(panels.subscribe, panels.getState);
  useSyncExternalStore(subscribeOpenAi, () => accounts().openaiVersion);
  return { connectionState, authState, openai: accounts().openai.getState() };
}

function useCatalogues() {
  const { catalogues } = accounts();
  return useSyncExternalStore(catalogues.subscribe, catalogues.getState);
}

/** The draft's LM Studio address with its listed models; a refresh fills an empty LM Studio default with the first one. */
function useLmStudio() {
  const { draft, update } = useSettingsWindow();
  const state = useCatalogues().lmstudio;
  const { catalogues } = accounts();
  const baseUrl = draft.settings.lmStudioBaseUrl;
  const models = catalogues.lmStudioModelsFor(baseUrl);
  const refresh = async () => {
    const listed = await catalogues.loadLmStudio(baseUrl);
    const first = listed?.[0]?.id;
    if (first) update((current) => (current.settings.provider === "lmstudio" && current.settings.model === "" && current.settings.lmStudioBaseUrl === baseUrl ? editSettings(current, { model: first }) : current));
  };
  const current = catalogues.lmStudioIsFor(baseUrl);
  return { models, loading: current && state.loading, error: current ? state.error : null, refresh };
}

function LmStudioModelsStatus({ buttonLabel }: { buttonLabel: string }) {
  const { models, loading, error, refresh } = useLmStudio();
  return (
    <>
      <div className="settings-inline">
        <button type="button" className="settings-button" disabled={loading} onClick={() => void refresh()}>{buttonLabel}</button>
        {loading ? <span className="settings-muted" role="status">Loading LM Studio models…</span> : !error && models.length > 0 ? <span className="settings-muted">{models.length === 1 ? "1 model available" : `${models.length} models available`}</span> : null}
      </div>
      {error ? <Status tone="error">{error}</Status> : null}
    </>
  );
}

const MAX_LISTED_MODELS = 50;

/** The OpenRouter default: the model id as typed (an unknown owner/model id is looked up) and the catalogue with its search. */
function OpenRouterModels() {
  const { draft, update } = useSettingsWindow();
  const { catalogues } = accounts();
  const { openrouter } = useCatalogues();
  const [query, setQuery] = useState("");
  const model = draft.settings.model;
  useEffect(() => {
    const { models, loading, error } = catalogues.getState().openrouter;
    if (models === null && !loading && error === null) void catalogues.loadOpenRouter();
  }, [catalogues]);
  const matches = searchOpenRouterModels(openrouter.models ?? [], query);
  const shown = matches.slice(0, MAX_LISTED_MODELS);
  const choose = (id: string) => update((state) => chooseModel(state, id));
  const lookUp = () => void catalogues.lookUpOpenRouter(model);
  const lookup = openrouter.lookup && openrouter.lookup.id === model.trim() ? openrouter.lookup : null;
  return (
    <div className="openrouter-models">
      <input
        className="settings-input wide"
        aria-label="Default model"
        value={model}
        placeholder="vendor/model"
        spellCheck={false}
        onChange={(event) => update((state) => chooseModel(state, event.target.value))}
        onBlur={lookUp}
        onKeyDown={(event) => event.key === "Enter" && lookUp()}
      />
      {lookup?.state === "checking" ? <Status>Looking up {lookup.id} on OpenRouter…</Status> : null}
      {lookup?.state === "added" ? <Status tone="success">Found {lookup.id} on OpenRouter.</Status> : null}
      {lookup?.state === "failed" ? <Status tone="error">{lookup.error}</Status> : null}
      <div className="settings-inline">
        <input
          className="settings-input wide"
          type="search"
          aria-label="Search OpenRouter models"
          placeholder="Search OpenRouter models"
          value={query}
          disabled={openrouter.models === null}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && matches.length === 1) choose(matches[0].id);
            if (event.key === "Escape" && query !== "") {
              event.stopPropagation();
              setQuery("");
            }
          }}
        />
        <button type="button" className="settings-button" disabled={openrouter.loading} onClick={() => void catalogues.loadOpenRouter()}>Refresh models</button>
      </div>
      {openrouter.loading ? <Status>Loading OpenRouter models…</Status> : null}
      {openrouter.error ? <Status tone="error">{openrouter.error}</Status> : null}
      {openrouter.models !== null && matches.length === 0 && query.trim() !== "" ? <p className="settings-no-results">No OpenRouter model matches “{query.trim()}”.</p> : null}
      {shown.length > 0 ? (
        <ul className="model-list" role="listbox" aria-label="OpenRouter models">
          {shown.map((entry) => (
            <li
              key={entry.id}
              role="option"
              aria-selected={entry.id === model}
              className={`model-option${entry.id === model ? " selected" : ""}`}
              tabIndex={0}
              onClick={() => choose(entry.id)}
              onKeyDown={(event) => {
                if (event.key !== "Enter" && event.key !== " ") return;
                event.preventDefault();
                choose(entry.id);
              }}
            >
              <span className="model-option-name">{entry.name}</span>
              <span className="model-option-id">{[entry.id, contextText(entry.context_length)].filter(Boolean).join(" · ")}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {matches.length > shown.length ? <p className="settings-note">Showing {shown.length} of {matches.length} models. Type more to narrow the list.</p> : null}
    </div>
  );
}

/** The LM Studio default: the listed models of the server address, else the id as typed. */
function LmStudioDefault() {
  const { draft, update } = useSettingsWindow();
  const { models } = useLmStudio();
  const model = draft.settings.model;
  const listed = models.some((entry) => entry.id === model);
  return (
    <>
      {models.length > 0 ? (
        <select className="settings-select" aria-label="Default model" value={model} onChange={(event) => update((state) => chooseModel(state, event.target.value))}>
          {!listed ? <option value={model}>{model === "" ? "Choose a model" : `${model} — Current saved model`}</option> : null}
          {models.map((entry) => (
            <option key={entry.id} value={entry.id}>{entry.name === entry.id ? entry.id : `${entry.name} · ${entry.id}`}</option>
          ))}
        </select>
      ) : (
        <>
          <input className="settings-input" aria-label="Default model" value={model} placeholder="Model id" spellCheck={false} onChange={(event) => update((state) => chooseModel(state, event.target.value))} />
          <p className="settings-note">Refresh LM Studio’s models to choose from the ones its server lists.</p>
        </>
      )}
      <LmStudioModelsStatus buttonLabel="Refresh LM Studio models" />
    </>
  );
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

function AccountRow({ id, provider, name, state, children }: { id: string; provider: Provider; name: string; state: string; children: ReactNode }) {
  const { expandedAccount, setExpandedAccount } = useSettingsWindow();
  const open = expandedAccount === id;
  return (
    <div className={`account-row${open ? " open" : ""}`} id={id}>
      <button type="button" className="account-row-head" aria-expanded={open} onClick={() => setExpandedAccount(open ? null : id)}>
        <span className="account-row-name">
          <ProviderMark provider={provider} />
          {name}
        </span>
        <span className="account-row-state">{state}</span>
      </button>
      {open ? <div className="account-row-body">{children}</div> : null}
    </div>
  );
}

function ServiceKey({ command, label, saveLabel, savedText, removedText }: { command: "save_openrouter_key" | "save_lmstudio_key"; label: string; saveLabel: string; savedText: string; removedText?: string }) {
  const [message, setMessage] = useState<{ tone: "success" | "error"; text: string; note?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const send = async (apiKey: string) => {
    setBusy(true);
    try {
      const answer = await call(command, { apiKey });
      const note = answer?.restartFailure ? `Codex was not restarted with it: ${answer.restartFailure}` : undefined;
      setMessage({ tone: "success", text: apiKey === "" && removedText ? removedText : savedText, note });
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
      {message?.note ? <Status>{message.note}</Status> : null}
    </>
  );
}

function OpenRouterCatalogueStatus() {
  const { catalogues } = accounts();
  const { openrouter } = useCatalogues();
  const count = openrouter.models?.length ?? 0;
  return (
    <>
      <div className="settings-inline">
        <button type="button" className="settings-button" disabled={openrouter.loading} onClick={() => void catalogues.loadOpenRouter()}>Refresh models</button>
        {openrouter.loading ? <span className="settings-muted" role="status">Loading OpenRouter models…</span> : openrouter.models !== null ? <span className="settings-muted">{count === 1 ? "1 model in the catalog" : `${count} models in the catalog`}</span> : null}
      </div>
      {openrouter.error ? <Status tone="error">{openrouter.error}</Status> : null}
    </>
  );
}

/** Whether a provider can answer now: OpenAI signed in, Claude and Cursor ready, an OpenRouter key saved, LM Studio unless its last read failed. */
export function useProviderConnected(provider: Provider): boolean {
  const { connectionState, openai } = useAccounts();
  const catalogues = useCatalogues();
  switch (provider) {
    case "openai": return openai.account !== null;
    case "claude": return connectionState.claude?.available === true && connectionState.claude.loggedIn === true;
    case "cursor": return connectionState.cursor?.available === true && connectionState.cursor.loggedIn === true;
    case "openrouter": return connectionState.savedKeys.openrouter === true;
    case "lmstudio": return !catalogues.lmstudio.error;
  }
}

/** The model choices of a provider as the accounts know them now (none for OpenRouter and LM Studio, which take an id). */
export function useProviderModels(provider: Provider): Array<{ id: string; label: string }> {
  const { connectionState, openai } = useAccounts();
  if (provider === "openrouter" || provider === "lmstudio") return [];
  const catalogue = provider === "openai" ? openai.catalogue?.models : provider === "claude" ? connectionState.claudeCatalogue?.models : connectionState.cursorCatalogue?.models;
  return modelChoices(provider, catalogue).list;
}

/** A provider's choices for the default model; the built-in Claude list says why it shows. */
function modelChoices(provider: Provider, catalogue: unknown[] | null | undefined): { list: Array<{ id: string; label: string }>; note?: string } {
  const { choices, builtIn } = catalogueChoices(provider, { [provider]: catalogue });
  const list = choices.map(({ id, label }) => ({ id, label }));
  return provider === "claude" && builtIn ? { list, note: "Showing Tavrin Zedi’s built-in Claude list because the Claude Zedi catalog could not be read." } : { list };
}

function Defaults() {
  const { draft, update } = useSettingsWindow();
  const { connectionState, openai } = useAccounts();
  const settings = draft.settings;
  const catalogue = settings.provider === "openai" ? openai.catalogue?.models : settings.provider === "claude" ? connectionState.claudeCatalogue?.models : settings.provider === "cursor" ? connectionState.cursorCatalogue?.models : null;
  const { list, note } = modelChoices(settings.provider, catalogue);
  const known = list.some((entry) => entry.id === settings.model);
  const lmstudio = useLmStudio();
  const chooseProvider = (provider: Provider) => {
    update((state) => changeProvider(state, provider, lmstudio.models.map((entry) => entry.id)));
    // Without a list yet, LM Studio's first model arrives with it.
    if (provider === "lmstudio" && lmstudio.models.length === 0) void lmstudio.refresh();
  };
  // A saved Claude model the catalogue hides has been superseded; a provider default is kept as chosen.
  const hidden = settings.provider === "claude" && hiddenClaudeModel(catalogue, settings.model);
  const providerDefault = settings.provider === "claude" && /^(claude[-_ ])?default$/i.test(settings.model);
  const savedLabel = providerDefault ? "Provider default (saved)" : hidden ? `${settings.model} — Superseded Claude model` : `${settings.model} — Current saved model`;
  return (
    <Section title="Defaults for new threads">
      <Row title="Default provider">
        <Choices label="Default provider" value={settings.provider} choices={PROVIDERS.map((provider) => ({ value: provider, label: PROVIDER_NAMES[provider], detail: PROVIDER_DETAILS[provider], icon: <ProviderMark provider={provider} /> }))} onChange={chooseProvider} />
      </Row>
      <Row title="Default model">
        {settings.provider === "openrouter" ? (
          <OpenRouterModels />
        ) : settings.provider === "lmstudio" ? (
          <LmStudioDefault />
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
  const { draft, update, host } = useSettingsWindow();
  const { connectionState, openai } = useAccounts();
  const { connections, openai: openaiModel } = accounts();
  const [message, setMessage] = useState<string | null>(null);
  // While the pane shows, the account models' failures (sign-in, sign-out, checks) show here and in the application's banner.
  useEffect(
    () =>
      routeConnectionHooks({
        showError: (text) => {
          setMessage(text);
          host.showError(text);
        },
        openSettings: (_section, error) => setMessage(error),
      }),
    [host],
  );
  const run = (work: () => Promise<unknown>) => void work().catch((error: unknown) => setMessage(errorText(error)));
  const claude = connectionState.claude;
  const cursor = connectionState.cursor;
  return (
    <div className="settings-pane models-pane">
      <Section title="Accounts & connections" description="Select a provider to connect or manage its account. This does not change your defaults.">
        <AccountRow id="openai-api-key" provider="openai" name="OpenAI" state={connectionText(openai.status, openai.account !== null)}>
          <div className="settings-inline">
            {openai.account ? (
              <button type="button" className="settings-button" onClick={() => run(async () => { await openaiModel.signOut(); await refreshAccounts(); })}>Sign out</button>
            ) : (
              <button type="button" className="settings-button primary" onClick={() => run(() => openaiModel.signIn())}>Sign in with ChatGPT</button>
            )}
            <button type="button" className="settings-button" onClick={() => run(refreshAccounts)}>Refresh</button>
          </div>
          <BillingPanel provider="openai" />
        </AccountRow>
        <AccountRow id="claude-billing" provider="claude" name="Claude" state={connectionText(connectionState.status.claude, !!claude?.loggedIn)}>
          <div className="settings-inline">
            {connectionState.claudeSignInRunning ? (
              <button type="button" className="settings-button" title="Finish signing in in your browser, or cancel" onClick={() => run(() => connections.cancelClaudeSignIn())}>Cancel sign-in</button>
            ) : claude && !claude.available ? (
              <span className="settings-note">Claude Zedi is not installed. Install it from Updates, then refresh.</span>
            ) : claude?.loggedIn ? null : (
              <button type="button" className="settings-button primary" onClick={() => run(() => connections.signInClaude())}>Sign in</button>
            )}
            <button type="button" className="settings-button" onClick={() => run(() => connections.checkClaude("own"))}>Refresh</button>
            <button type="button" className="settings-button" onClick={() => run(() => connections.loadClaudeCatalogue(true))}>Refresh models</button>
          </div>
          <BillingPanel provider="anthropic" />
        </AccountRow>
        <AccountRow id="cursor-account" provider="cursor" name="Cursor" state={connectionText(connectionState.status.cursor, !!cursor?.loggedIn)}>
          <div className="settings-inline">
            {cursor && !cursor.available ? (
              <span className="settings-note">Install Cursor Agent, then refresh its status.</span>
            ) : cursor?.loggedIn ? null : (
              <button type="button" className="settings-button primary" onClick={() => run(() => connections.signInCursor())}>Sign in</button>
            )}
            <button type="button" className="settings-button" onClick={() => run(() => connections.checkCursor("own"))}>Refresh Cursor status</button>
          </div>
        </AccountRow>
        <AccountRow id="openrouter-key" provider="openrouter" name="OpenRouter" state={connectionState.savedKeys.openrouter ? "Key saved" : "No key saved"}>
          <ServiceKey command="save_openrouter_key" label="OpenRouter API key" saveLabel="Save key" savedText="API key stored securely." />
          <OpenRouterCatalogueStatus />
        </AccountRow>
        <AccountRow id="lmstudio-server" provider="lmstudio" name="LM Studio" state={connectionState.savedKeys.lmstudio ? "Token saved" : "Local server"}>
          <Row title="Server address">
            <input className="settings-input wide" aria-label="LM Studio server address" value={draft.settings.lmStudioBaseUrl} onChange={(event) => update((state) => editSettings(state, { lmStudioBaseUrl: event.target.value }))} />
          </Row>
          <ServiceKey command="save_lmstudio_key" label="LM Studio API token" saveLabel="Save token" savedText="API token stored securely." removedText="API token removed." />
          <LmStudioModelsStatus buttonLabel="Refresh models" />
        </AccountRow>
        <p className="settings-footnote">Other providers are not offered: Tavrin Zedi connects only to agents it can run on this computer through their own official tools and sign-in.</p>
        {message ? <Status tone="error">{message}</Status> : null}
      </Section>
      <Defaults />
    </div>
  );
}
