// Memory: the learned preferences of each scope (the app, or one project), switched on and
// edited here and saved at once, and the analysis of recent past conversations.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { learner, learningCatalogue as liveCatalogue, type HistoryProgress } from "../../../features/preferences/learner";
import {
  LEARNING_PROVIDERS,
  MEMORY_TEXTS,
  preferenceRegistry,
  providerName,
  resolveLearningModel,
  saveErrorText,
  type LearningProvider,
} from "../../../features/preferences/registry";
import { useSettingsWindow } from "../context";
import { Row, Section, Status, Switch } from "../parts";
import "./PromptsPane.css";

function useRegistry() {
  const [, setTick] = useState(0);
  useEffect(() => preferenceRegistry.subscribe(() => setTick((value) => value + 1)), []);
  return preferenceRegistry;
}

function useProgress(): HistoryProgress | null {
  return useSyncExternalStore((listener) => learner.subscribe(listener), () => learner.progress);
}

/** Scopes beyond this many can be searched. */
const SCOPE_SEARCH_ABOVE = 8;

const nameOf = (project: { id: string; [key: string]: unknown }) => (typeof project.name === "string" ? project.name : project.id);

export function MemoryPane() {
  const { host, confirm } = useSettingsWindow();
  const registry = useRegistry();
  const progress = useProgress();
  const projects = host.readProjects();
  const [scopeKey, setScopeKey] = useState("app");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [catalogue, setCatalogue] = useState<string[]>([]);
  const [edit, setEdit] = useState<{ text: string; revision: number; base: string } | null>(null);
  const [undo, setUndo] = useState<{ key: string; revision: number; markdown: string } | null>(null);
  const [details, setDetails] = useState(false);
  const [scopeQuery, setScopeQuery] = useState("");

  useEffect(() => {
    registry.load().catch(() => setLoadError(MEMORY_TEXTS.loadFailed));
  }, []);

  const removed = [...registry.scopes.keys()].filter((key) => key.startsWith("project:") && !projects.some((project) => `project:${project.id}` === key));
  const scopes = [
    { key: "app", label: "App", detail: "All projects and chats" },
    ...projects.map((project) => ({ key: `project:${project.id}`, label: nameOf(project), detail: "Only this project's chats" })),
    ...removed.map((key) => ({ key, label: `Removed project · ${key.slice("project:".length)}`, detail: "Saved preferences · project no longer listed" })),
  ];
  const selected = scopes.find((entry) => entry.key === scopeKey) ?? scopes[0];
  const scope = registry.scope(selected.key);
  const isRemoved = removed.includes(selected.key);
  const label = selected.key === "app" ? "App" : selected.label;
  // A long list of scopes can be searched; the chosen one always stays in it.
  const searchable = scopes.length > SCOPE_SEARCH_ABOVE;
  const query = searchable ? scopeQuery.trim().toLowerCase() : "";
  const listed = scopes.filter((entry) => entry.key === selected.key || query === "" || `${entry.label} ${entry.detail}`.toLowerCase().includes(query));

  useEffect(() => {
    let live = true;
    setCatalogue([]);
    liveCatalogue(scope.provider).then((ids) => live && setCatalogue(ids)).catch(() => undefined);
    return () => {
      live = false;
    };
  }, [scope.provider]);

  // An edit follows the stored revision while the text it started from is unchanged.
  useEffect(() => {
    if (edit && scope.revision !== edit.revision && scope.markdown === edit.base) setEdit({ ...edit, revision: scope.revision });
  }, [scope.revision]);

  const model = useMemo(() => resolveLearningModel(scope.provider, scope.model, catalogue), [scope.provider, scope.model, catalogue]);
  const stale = edit !== null && scope.revision !== edit.revision;

  async function act(work: () => Promise<string | null>) {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      setNotice(await work());
    } catch (failure) {
      setError(saveErrorText(failure));
    } finally {
      setBusy(false);
    }
  }

  const text = edit?.text ?? scope.markdown;
  const showDocument = scope.enabled || scope.markdown !== "" || edit !== null || undo?.key === selected.key || isRemoved;
  const historyRunning = progress !== null && progress.running;
  const canAnalyze = registry.loaded && scope.enabled && model !== null && !isRemoved && !historyRunning && !learner.historyBlocked(selected.key);

  return (
    <div className="settings-pane memory-pane">
      <Section title="Learned preferences" description="Saves automatically">
        <p className="settings-note">Experimental feature. Designed to be low-risk: learning adds a separate system prompt for the app or selected project. It does not overwrite your existing prompts or edit project files. Learned instructions can still affect answers; review or disable them at any time. Analyzing chats shares selected text with your chosen provider and uses quota or credits.</p>
        <p className="settings-note">Learn how you like to work from finished conversations. Learned instructions are added as their own layer; your prompts are never edited. You get a notification whenever they change.</p>
        <Row
          title="Scope"
          control={
            <div className="settings-inline">
              {searchable ? (
                <input type="search" className="settings-input" aria-label="Search scopes" placeholder="Search scopes" disabled={busy} value={scopeQuery} onChange={(event) => setScopeQuery(event.target.value)} />
              ) : null}
              <select className="settings-select" aria-label="Scope" disabled={busy} value={selected.key} onChange={(event) => {
                setScopeKey(event.target.value);
                setEdit(null);
              }}>
                {listed.map((entry) => <option key={entry.key} value={entry.key}>{`${entry.label} — ${entry.detail}`}</option>)}
              </select>
            </div>
          }
        />
        {isRemoved ? <p className="settings-note">This project is no longer in your project list. Automatic learning and history analysis are unavailable. You can review its saved preferences or forget them.</p> : null}
        <p className="settings-note">
          {`${providerName(scope.provider)} receives conversation content from this scope and it uses your quota or credits. `}
          <button type="button" className="settings-link" onClick={() => setDetails(!details)}>Details</button>
        </p>
        {details ? (
          <p className="settings-note">What learning sends: Learning sends selected conversation messages and your existing learned preferences to the chosen provider, using your account’s quota or API credits. App scope includes chats across projects; project scope includes only that project’s chats. Learning is off by default and starts with new completed conversations. Past conversations are included only when you choose to analyze them.</p>
        ) : null}
        <Row title="Automatically learn preferences" description="Changes are saved immediately, independently of Save settings." control={
          <Switch label="Automatically learn preferences" checked={scope.enabled} disabled={busy || isRemoved || !registry.loaded || (!scope.enabled && model === null)} onChange={(checked) =>
            void act(async () => {
              await registry.setEnabled(selected.key, checked);
              if (!checked) learner.cancelScope(selected.key);
              return checked ? `Preference learning enabled for ${label}.` : `Preference learning disabled for ${label}.`;
            })}
          />
        } />
        <Row title="Learning provider" description="The account used to learn preferences." control={
          <select className="settings-select" aria-label="Learning provider" disabled={busy || isRemoved} value={scope.provider} onChange={(event) =>
            void act(async () => {
              learner.cancelScope(selected.key);
              await registry.setProvider(selected.key, event.target.value as LearningProvider);
              return null;
            })}>
            {LEARNING_PROVIDERS.map((provider) => <option key={provider} value={provider}>{providerName(provider)}</option>)}
          </select>
        } />
        <Row title="Learning model" control={
          <select className="settings-select" aria-label="Learning model" disabled={busy || isRemoved} value={scope.model} onChange={(event) =>
            void act(async () => {
              await registry.setModel(selected.key, event.target.value);
              return null;
            })}>
            {scope.provider === "openai" ? <option value="">{`Automatic · latest GPT-6 Luna`}</option> : <option value="">Choose a model</option>}
            {scope.model !== "" && !catalogue.includes(scope.model) ? <option value={scope.model}>{`${scope.model} — Saved model · not in current catalog`}</option> : null}
            {catalogue.map((id) => <option key={id} value={id}>{id}</option>)}
          </select>
        }>
          {catalogue.length === 0 ? <p className="settings-note">No live models available. Refresh this provider's catalog in Models & accounts.</p> : null}
          {scope.model !== "" && catalogue.length > 0 && !catalogue.includes(scope.model) ? <p className="settings-note">The saved model is absent from this live catalog; its exact ID is preserved.</p> : null}
          {model === null ? (
            <p className="settings-note">{scope.provider === "openai" ? "Automatic learning is waiting for GPT-6 Luna in the live model catalog. Choose an available model or refresh Models & accounts." : "Choose a learning model before enabling."}</p>
          ) : (
            <p className="settings-note">{scope.provider === "openai" ? "Automatic follows the newest available GPT-6 Luna." : "Choose from this provider's live catalog."}</p>
          )}
        </Row>
        {showDocument ? (
          <Row title="Learned instructions" description="Added as a separate system prompt layer. Your global, provider, project, and profile prompts stay as you wrote them. Disabling this scope stops learning and applying its layer.">
            <textarea
              className="settings-input"
              aria-label="Learned instructions"
              rows={7}
              maxLength={8000}
              placeholder="No learned preferences yet"
              value={text}
              onChange={(event) => setEdit({ text: event.target.value, revision: edit?.revision ?? scope.revision, base: edit?.base ?? scope.markdown })}
            />
            {stale ? <Status tone="error">Preferences changed while you were editing. Copy your draft if needed, then load the latest preferences before saving.</Status> : null}
            <div className="settings-inline">
              <button type="button" className="settings-button primary" disabled={busy || edit === null || stale || edit.text === scope.markdown} onClick={() =>
                void act(async () => {
                  await registry.saveDocument(selected.key, edit!.text, edit!.revision);
                  setEdit(null);
                  setUndo(null);
                  return `Learned preferences updated for ${label}.`;
                })}>Save learned instructions</button>
              {edit !== null ? (
                <button type="button" className="settings-button" disabled={busy} onClick={() => setEdit(null)}>{stale ? "Load latest preferences" : "Discard edits"}</button>
              ) : null}
              {scope.markdown !== "" && edit === null ? (
                <button type="button" className="settings-button danger" disabled={busy} onClick={() =>
                  void (async () => {
                    if (!(await confirm({ message: `Clear the learned preferences for ${label}?\n\nAuthored prompts and conversations are preserved. You can undo this clear while this panel remains open.`, confirm: "Clear preferences", danger: true }))) return;
                    await act(async () => {
                      const made = await registry.clear(selected.key, scope.revision);
                      setUndo({ key: selected.key, ...made });
                      return `Learned preferences cleared for ${label}.`;
                    });
                  })()}>Clear learned preferences</button>
              ) : null}
              {undo?.key === selected.key && scope.revision === undo.revision ? (
                <button type="button" className="settings-button" disabled={busy} onClick={() =>
                  void act(async () => {
                    await registry.undoClear(selected.key, undo);
                    setUndo(null);
                    return `Learned preferences restored for ${label}.`;
                  })}>Undo clear</button>
              ) : null}
              {isRemoved ? (
                <button type="button" className="settings-button danger" disabled={busy} onClick={() =>
                  void (async () => {
                    if (!(await confirm({ message: `Forget the saved preferences for ${label}?\n\nThis removes only this project's learned preferences and learning metadata. Conversations and authored prompts are preserved. This cannot be undone.`, confirm: "Forget preferences", danger: true }))) return;
                    await act(async () => {
                      await registry.forget(selected.key, scope.revision);
                      setScopeKey("app");
                      return `Saved preferences forgotten for ${label}.`;
                    });
                  })()}>Forget removed project preferences</button>
              ) : null}
            </div>
          </Row>
        ) : null}
        <HistorySection scopeKey={selected.key} provider={scope.provider} model={model} enabled={scope.enabled} removed={isRemoved} canAnalyze={canAnalyze} />
        {!registry.loaded && loadError === null ? <p className="settings-note">Loading learned preferences…</p> : null}
        {busy ? <p className="settings-note">Saving…</p> : null}
        {scope.updatedAt > 0 ? <p className="settings-note">{`Last updated ${new Date(scope.updatedAt).toLocaleString()}.`}</p> : null}
        {notice ? <Status tone="success">{notice}</Status> : null}
        {error ? <Status tone="error">{error}</Status> : null}
        {loadError ? <Status tone="error">{loadError}</Status> : null}
      </Section>
    </div>
  );
}

function HistorySection({ scopeKey, provider, model, enabled, removed, canAnalyze }: {
  scopeKey: string;
  provider: LearningProvider;
  model: string | null;
  enabled: boolean;
  removed: boolean;
  canAnalyze: boolean;
}) {
  const progress = useProgress();
  const mine = progress?.scopeKey === scopeKey ? progress : null;
  const [open, setOpen] = useState(false);
  const expanded = open || (mine?.running ?? false);
  const stateLine = progress?.running && !mine
    ? "Another history analysis is running. Select that scope to view its progress."
    : removed ? "History analysis is unavailable for this removed project." : enabled ? "Ready to analyze recent conversations." : "Enable this scope to analyze recent conversations.";
  return (
    <Row title="Learn from past conversations">
      <button type="button" className="settings-button" aria-expanded={expanded} onClick={() => setOpen(!open)}>{expanded ? "Hide" : "Show"}</button>
      {expanded ? (
        <div className="memory-history">
          <p className="settings-note">Analyze a bounded selection of recent conversations in this scope: up to eight chats and three pages per chat in one pass, not all history. The chosen provider receives those older messages, using additional quota or credits. Older conversations may contain unmarked automated input, so review what is learned.</p>
          {!mine?.running ? <p className="settings-note">{stateLine}</p> : null}
          {mine?.running ? (
            <>
              <p className="settings-note" role="status">{mine.phaseText}</p>
              <p className="settings-note">{`${providerName(provider)} · ${model ?? "No available learning model"}`}</p>
            </>
          ) : null}
          {mine && !mine.running && mine.resultText ? <p className="settings-note memory-history-result" role="status">{mine.resultText}</p> : null}
          {mine && !mine.running && mine.limited ? <p className="settings-note">This bounded history pass does not cover all history.</p> : null}
          {mine ? (
            <p className="settings-note">
              {`${mine.threads} conversation attempt${mine.threads === 1 ? "" : "s"} · ${mine.pages} page attempt${mine.pages === 1 ? "" : "s"} · ${mine.messages} authored message${mine.messages === 1 ? "" : "s"} · ${mine.skipped} skipped item${mine.skipped === 1 ? "" : "s"}${mine.limited ? " · Limited to a bounded selection of recent history" : ""}`}
            </p>
          ) : null}
          {mine?.message ? <p className="settings-note">{mine.message}</p> : null}
          <div className="settings-inline">
            <button type="button" className="settings-button primary" disabled={!canAnalyze} onClick={() => void learner.requestHistory(scopeKey)}>Analyze recent past conversations</button>
            {mine?.running ? (
              <button type="button" className="settings-button" disabled={mine.phase === "saving"} onClick={() => learner.cancelScope(scopeKey)}>{mine.phase === "saving" ? "Finishing save…" : "Cancel preference learning"}</button>
            ) : null}
          </div>
        </div>
      ) : null}
    </Row>
  );
}
