// Voice input: which provider hears the recordings, its own API key, and the model.
import { useEffect, useState, useSyncExternalStore } from "react";
import { editSettings } from "../../../features/settings/draft";
import { voiceKeys, type KeyProvider, type ProviderKey } from "../../../features/voice/keys";
import { keyCommands, listTranscriptionModels, modelMode, type TranscriptionCatalog } from "../../../features/voice/instances";
import { useSettingsWindow } from "../context";
import { Choices, Row, Section, Status } from "../parts";

const PROVIDERS = [
  { value: "openai" as const, label: "OpenAI" },
  { value: "openrouter" as const, label: "OpenRouter" },
];

function keyLabel(key: ProviderKey): string {
  switch (key.status) {
    case "saved":
      return "Stored securely on this device";
    case "missing":
      return "No key yet";
    case "unavailable":
      return "Can't check";
    default:
      return key.busy ? "Checking…" : "Not checked";
  }
}

function KeyRow({ provider }: { provider: KeyProvider }) {
  const keys = voiceKeys(keyCommands);
  const state = useSyncExternalStore(keys.subscribe, keys.getState)[provider];
  const [text, setText] = useState("");
  const name = provider === "openai" ? "OpenAI" : "OpenRouter";
  const save = async () => {
    if (await keys.save(provider, text)) setText("");
  };
  return (
    <Row id="transcription-key" title={`${name} transcription API key`} description={<span data-voice-key-status={provider}>{keyLabel(state)}</span>} control={
      <div className="settings-inline">
        <input type="password" className="settings-input" aria-label={`${name} transcription API key`} placeholder="Paste an API key" value={text} autoComplete="off" onChange={(event) => setText(event.target.value)} />
        <button type="button" className="settings-button primary" disabled={state.busy !== null || text.trim() === ""} onClick={() => void save()}>Save key</button>
        {state.status === "saved" ? <button type="button" className="settings-button" disabled={state.busy !== null} onClick={() => void keys.remove(provider)}>Remove key</button> : null}
        {provider === "openrouter" ? <button type="button" className="settings-button" disabled={state.busy !== null} onClick={() => void keys.copyFromAccounts()}>Use key from Models &amp; accounts</button> : null}
      </div>
    }>
      {state.notice ? <Status tone="success">{state.notice}</Status> : null}
      {state.error ? <Status tone="error">{state.error}</Status> : null}
    </Row>
  );
}

function ModelList({ provider, selected, onSelect }: { provider: KeyProvider; selected: string; onSelect(id: string): void }) {
  const [catalogs, setCatalogs] = useState<Partial<Record<KeyProvider, TranscriptionCatalog>>>({});
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const keys = voiceKeys(keyCommands);
  const revision = useSyncExternalStore(keys.subscribe, () => keys.getState()[provider].revision);
  const load = async (force: boolean) => {
    setLoading(true);
    setError(null);
    try {
      const catalog = await listTranscriptionModels(provider, force);
      setCatalogs((previous) => ({ ...previous, [provider]: catalog }));
    } catch (failure) {
      // The previous list stays.
      setError(typeof failure === "string" ? failure : "The model list could not be loaded.");
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load(false);
    // A new key may list other models.
  }, [provider, revision]); // eslint-disable-line react-hooks/exhaustive-deps
  const catalog = catalogs[provider];
  return (
    <Row title="Transcription model" description="Live dictation models write as you speak; the others transcribe once you finish." control={
      <button type="button" className="settings-button" disabled={loading} onClick={() => void load(true)}>Refresh the model list</button>
    }>
      <div className="voice-models" role="radiogroup" aria-label="Transcription model">
        {(catalog?.models ?? []).map((model) => (
          <label key={model.id} className="voice-model">
            <input type="radio" name={`voice-model-${provider}`} checked={selected === model.id} onChange={() => onSelect(model.id)} />
            <span className="voice-model-name">{model.name}</span>
            <span className="voice-model-mode">{modelMode(provider, model.id)}</span>
            {model.description ? <span className="settings-muted">{model.description}</span> : null}
          </label>
        ))}
      </div>
      {catalog?.notice ? <Status>{catalog.notice}</Status> : null}
      {error ? <Status tone="error">{error}</Status> : null}
    </Row>
  );
}

export function VoicePane() {
  const { draft, update } = useSettingsWindow();
  const transcription = draft.settings.transcription;
  const provider = transcription.provider;
  const keys = voiceKeys(keyCommands);
  useEffect(() => {
    void keys.refresh();
  }, [keys]);
  return (
    <>
      <Section title="Transcription provider" description="Only the selected provider receives your audio. Both keys stay saved when you switch.">
        <Row title="Transcription provider" control={
          <Choices label="Transcription provider" value={provider} choices={PROVIDERS} onChange={(value) =>
            update((state) => editSettings(state, { transcription: { ...state.settings.transcription, provider: value } }))} />
        } />
      </Section>
      <Section title="Transcription API key" description="Voice input uses its own key, separate from your chat accounts and subscriptions. Keys take effect at once.">
        <KeyRow key={provider} provider={provider} />
      </Section>
      <Section title="Transcription model">
        <ModelList provider={provider} selected={transcription.models[provider] ?? ""} onSelect={(id) =>
          update((state) => editSettings(state, { transcription: { ...state.settings.transcription, models: { ...state.settings.transcription.models, [provider]: id } } }))} />
        <p className="settings-muted">
          Recordings go once to the selected provider, which bills your key for the audio; live dictation streams audio while you speak.
          A recording stops by itself after 10 minutes. Tavrin Zedi keeps neither the audio nor the text it returns; the text goes into your draft for you to edit before sending.
        </p>
      </Section>
    </>
  );
}
