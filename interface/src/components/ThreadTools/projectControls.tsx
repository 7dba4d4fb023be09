// The Run button and the checks control of a project thread: the saved recipe run in the
// project's terminal, and the saved check command with its popover and result card.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { auditAppend } from "../../bridge";
import type { ChatModels } from "../../features/chat/instances";
import { samePath } from "../../features/chat/threadRecords";
import { workspaceOperations } from "../../features/git/operations";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { ageLabel, checkKey, checksBlocked, elapsedLabel, type CheckResult, type CheckTarget, type ProjectChecks } from "../../features/terminal/checks";
import { readStoredValue, writeStoredValue } from "../../features/persistence/store";
import { chatModels } from "../../features/chat/instances";
import { providerAccounts } from "../../features/providers/instances";
import { providerModelChoices, withSavedModel, type ModelChoice } from "../../features/providers/modelChoices";
import { ModelSelect } from "../ModelChoices/ModelSelect";
import { useModelSources } from "../ModelChoices/useModelSources";
import {
  DISCOVERY_KEY, DISCOVERY_PROVIDERS, PROVIDER_NAMES, checksButton, discoveryBlocked, discoverySummary, effortLabel, offeredEfforts, readDiscoveryPreferences,
  withProvider, type DiscoveryAnswer, type DiscoveryPreferences, type DiscoveryProvider, type DiscoveryPurpose, type ProjectDiscoveries,
  type ProjectStamp,
} from "../../features/terminal/discovery";
import { pageChecks, pageDiscoveries, pageTerminal } from "../../features/terminal/instances";
import {
  COMMAND_LIMIT, NO_RUN_RECIPE, OVER_LIMIT, checkCommand, checksCleared, checksSet, resultHeading,
  runLabel, runLine, runRecipe, terminalBusy,
} from "../../features/terminal/recipes";
import type { Permission } from "../../features/terminal/runner";
import { composerPermission, subscribeComposerPermissions } from "../Composer/Composer";
import { useThreadsState } from "../Sidebar/useModels";
import { dockStore } from "./dock";
import "./ThreadTools.css";

export interface ProjectControlsProps {
  models: ChatModels;
  /** The thread, or the draft key of a new conversation in `draftWorkspace`. */
  threadId: string;
  /** The project folder of a new conversation whose draft `threadId` names; it runs there. */
  draftWorkspace?: string;
  /** The status line of the view. */
  status(text: string | null): void;
  /** The error line of the view. */
  error(text: string | null): void;
  /** Hands a failed check to the agent as a review note; answers whether the note is staged. */
  askToFix?(result: CheckResult): boolean;
  /** Whether a staged note already carries this result. */
  fixRequested?(result: CheckResult): boolean;
}

let permissionStamp = 0;
const subscribePermissions = (listener: () => void) => subscribeComposerPermissions(() => {
  permissionStamp += 1;
  listener();
});

/** What the controls know of the thread's project (or the new conversation's). */
function useProjectThread(models: ChatModels, threadId: string, draftWorkspace?: string) {
  const state = useThreadsState(models.threads);
  useSyncExternalStore(subscribePermissions, () => permissionStamp);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  let project: (typeof state.projects)[number] | null;
  let cwd: string | null = null;
  if (draftWorkspace !== undefined) {
    project = state.projects.find((candidate) => samePath(candidate.path, draftWorkspace)) ?? null;
    cwd = project?.path ?? null;
  } else {
    const workspace = models.threads.workspaceOfThread(threadId);
    project = workspace && !workspace.isChat ? state.projects.find((candidate) => candidate.id === workspace.id) ?? null : null;
    cwd = project ? models.threads.executionFolder(threadId, project.path) : null;
  }
  const permission = ((composerPermission(threadId) ?? settings.permission) as Permission) || "ask";
  return { project, cwd, permission };
}

const checksContext = {
  blocked: (target: CheckTarget) => {
    const runtime = providerAccounts().openai.getState().runtime;
    const archiving = chatModels().threads.getState().archived.some((entry) => entry.id === target.threadId);
    return checksBlocked({ runtimeAvailable: runtime ? runtime.available : null, folderReserved: workspaceOperations.busy(), archiving });
  },
  busy: () => workspaceOperations.busy(),
};

// The discovery model choice, shared by every project and both controls.
const preferenceListeners = new Set<() => void>();
let preferenceStamp = 0;
const subscribePreferences = (listener: () => void) => {
  preferenceListeners.add(listener);
  return () => preferenceListeners.delete(listener);
};

function useDiscoveryPreferences(): DiscoveryPreferences {
  useSyncExternalStore(subscribePreferences, () => preferenceStamp);
  return readDiscoveryPreferences(readStoredValue<unknown>(DISCOVERY_KEY, null));
}

function saveDiscoveryPreferences(preferences: DiscoveryPreferences): void {
  writeStoredValue(DISCOVERY_KEY, preferences);
  preferenceStamp += 1;
  for (const listener of preferenceListeners) listener();
}

/** The discovery provider's model choices as the page knows them now (its catalogue, else the built-in list). */
function useDiscoveryCatalogue(preferences: DiscoveryPreferences): ModelChoice[] {
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  return providerModelChoices(preferences.provider, useModelSources(settings.lmStudioBaseUrl));
}

function useDiscoveries(): ProjectDiscoveries {
  const discoveries = pageDiscoveries();
  useSyncExternalStore(discoveries.subscribe, discoveries.version);
  return discoveries;
}

/** The project's saved command of a purpose as it stands now, for judging a late answer. */
function projectStamp(models: ChatModels, projectId: string, purpose: DiscoveryPurpose): ProjectStamp {
  const project = models.threads.getState().projects.find((candidate) => candidate.id === projectId) ?? null;
  if (!project) return { projectId: null, folder: null, command: null };
  const overrides = project.overrides as Record<string, unknown> | undefined;
  const saved = overrides?.[purpose === "run" ? "run" : "check"];
  return { projectId: project.id, folder: project.path, command: saved === undefined ? null : JSON.stringify(saved) };
}

/** Starts a discovery of the thread's project; its answer is saved as the project's command. */
function startDiscovery(models: ChatModels, discoveries: ProjectDiscoveries, project: { id: string; path: string; name: string }, purpose: DiscoveryPurpose,
  preferences: DiscoveryPreferences, catalogue: readonly ModelChoice[], saved: (answer: DiscoveryAnswer) => void): void {
  discoveries.start({
    purpose,
    folder: project.path,
    preferences,
    catalogue,
    lmStudioBaseUrl: getAppSettings().lmStudioBaseUrl,
    stamp: () => projectStamp(models, project.id, purpose),
    save: (answer) => {
      if (purpose === "run") {
        models.threads.setProjectOverride(project.id, "run", {
          command: answer.command, ...(answer.setupCommand ? { setupCommand: answer.setupCommand } : {}), label: answer.label, updatedAt: Date.now(),
        });
      } else {
        models.threads.setProjectOverride(project.id, "check", { command: answer.command, updatedAt: Date.now() });
      }
      saved(answer);
    },
  });
}

export function RunButton({ models, threadId, error }: ProjectControlsProps) {
  const { project, cwd, permission } = useProjectThread(models, threadId);
  const sessions = pageTerminal();
  useSyncExternalStore(sessions.subscribe, () => sessions.controlsState(null));
  const discoveries = useDiscoveries();
  const preferences = useDiscoveryPreferences();
  const catalogue = useDiscoveryCatalogue(preferences);
  const [cardOpen, setCardOpen] = useState(false);
  if (!project || cwd === null) return null;
  const recipe = runRecipe(project.overrides);
  if (!recipe) {
    const found = discoveries.state("run", project.path);
    const folder = project.path;
    if (found?.status === "finding") {
      return (
        <button type="button" className="toolbar-button run-button" data-state="finding" title={`Finding this project’s run command with ${found.summary}. Press to stop.`}
          onClick={() => void discoveries.stop("run", folder)}>
          Finding dev command…
        </button>
      );
    }
    if (found?.status === "failed" || found?.status === "none") {
      const current = project;
      return (
        <span className="checks-control run-control">
          <button type="button" className="toolbar-button run-button" data-state="failed" aria-expanded={cardOpen} onClick={() => setCardOpen(!cardOpen)}>
            Discovery failed — open for details
          </button>
          {cardOpen ? (
            <RunDiscoveryCard
              state={found}
              preferences={preferences}
              blocked={discoveryBlocked(preferences, catalogue)}
              onRetry={() => {
                setCardOpen(false);
                discoveries.dismiss("run", folder);
                startDiscovery(models, discoveries, current, "run", preferences, catalogue, () => undefined);
              }}
              onDismiss={() => {
                setCardOpen(false);
                discoveries.dismiss("run", folder);
              }}
            />
          ) : null}
        </span>
      );
    }
    const blocked = discoveryBlocked(preferences, catalogue);
    if (blocked) return <button type="button" className="toolbar-button run-button" disabled title={`${NO_RUN_RECIPE} ${blocked}`}>Run</button>;
    const current = project;
    return (
      <button type="button" className="toolbar-button run-button" data-state="discover"
        title={`Find and save this project’s run command with ${discoverySummary(preferences, catalogue)}. Nothing runs until you press Run.`}
        onClick={() => {
          error(null);
          setCardOpen(false);
          startDiscovery(models, discoveries, current, "run", preferences, catalogue, () => undefined);
        }}>
        Find run command
      </button>
    );
  }
  const line = runLine(recipe);
  const label = runLabel(recipe);
  const running = sessions.runningCommand(cwd);
  const ours = running === line;

  function press() {
    if (cwd === null || !recipe) return;
    if (ours) {
      void sessions.stop(cwd);
      return;
    }
    if (running !== null) {
      error(terminalBusy(running));
      return;
    }
    error(null);
    dockStore.open("terminal");
    void auditAppend("project.run", { command: line }, threadId).catch(() => undefined);
    void sessions.run(line, [], cwd, null, permission);
  }

  // The title names the exact line that runs: a label alone could hide it.
  return (
    <button type="button" className="toolbar-button run-button" data-running={ours || undefined} title={line} onClick={press}>
      {ours ? `Stop ${label}` : `Run: ${label}`}
    </button>
  );
}

function useTicker(active: boolean, ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!active) return undefined;
    const timer = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(timer);
  }, [active, ms]);
  return now;
}

function ResultCard({ checks, checkKeyValue, askToFix, fixRequested }: { checks: ProjectChecks; checkKeyValue: string; askToFix?: ProjectControlsProps["askToFix"]; fixRequested?: ProjectControlsProps["fixRequested"] }) {
  const running = checks.running(checkKeyValue);
  const result = checks.latest(checkKeyValue);
  const [outputShown, setOutputShown] = useState(false);
  const [refused, setRefused] = useState(false);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const now = useTicker(running !== null, 1000);
  const aged = useTicker(result !== null && running === null, 30_000);
  if (running) {
    return (
      <div className="checks-card" data-state="running" role="status">
        <strong>Running checks</strong>
        <span className="checks-card-meta">{elapsedLabel(now - running.startedAt)}</span>
        <code className="checks-card-command">{running.command}</code>
      </div>
    );
  }
  if (!result || dismissed === result.id) return null;
  const canFix = (result.status === "failed" || result.status === "error") && askToFix !== undefined;
  const added = fixRequested?.(result) ?? false;
  return (
    <div className="checks-card" data-state={result.status}>
      <div className="checks-card-head">
        <strong className="checks-card-title">{resultHeading(result.status, result.exitVazi)}</strong>
        <button type="button" className="icon-button close-icon" aria-label="Hide the check result" onClick={() => setDismissed(result.id)} />
      </div>
      <span className="checks-card-meta">{`Last run · ${elapsedLabel(result.finishedAt - result.startedAt)} · ${ageLabel(Math.max(now, aged) - result.finishedAt)}`}</span>
      {result.error ? <p className="checks-card-error">{result.error}</p> : null}
      <div className="checks-card-actions">
        {result.output !== "" ? (
          <button type="button" className="text-button" aria-expanded={outputShown} onClick={() => setOutputShown((shown) => !shown)}>Output</button>
        ) : null}
        {canFix ? (
          <button
            type="button"
            className="toolbar-button"
            disabled={added}
            onClick={() => setRefused(!askToFix!(result))}
          >
            {added ? "Added to feedback" : "Ask agent to fix"}
          </button>
        ) : null}
      </div>
      {refused && !added ? <p className="checks-card-error">Couldn’t add feedback. Try again, or send or remove a note if the tray is full.</p> : null}
      {outputShown ? (
        <pre className="checks-card-output">{result.outputTruncated ? `Bounded output excerpt; some lines were omitted\n${result.output}` : result.output}</pre>
      ) : null}
    </div>
  );
}

export function ChecksControl(props: ProjectControlsProps) {
  const { models, threadId, status, error } = props;
  const { project, cwd, permission } = useProjectThread(models, threadId, props.draftWorkspace);
  const checks = pageChecks(checksContext);
  useSyncExternalStore(checks.subscribe, checks.version);
  const discoveries = useDiscoveries();
  const preferences = useDiscoveryPreferences();
  const catalogue = useDiscoveryCatalogue(preferences);
  const [editing, setEditing] = useState(false);
  if (!project || cwd === null) return null;
  const saved = checkCommand(project.overrides);
  const key = saved ? checkKey({ projectId: project.id, threadId, cwd, command: saved.command, updatedAt: saved.updatedAt }) : null;
  const running = key ? checks.running(key) : null;
  const discovery = discoveries.state("checks", project.path);
  const finding = discovery?.status === "finding";
  const blocked = discoveryBlocked(preferences, catalogue);
  const summary = discoverySummary(preferences, catalogue);
  const current = project;

  function find() {
    error(null);
    startDiscovery(models, discoveries, current, "checks", preferences, catalogue, () => status(checksSet(current.name)));
  }

  function press() {
    if (finding) {
      void discoveries.stop("checks", current.path);
      return;
    }
    if (!saved || key === null || cwd === null) {
      if (!saved && blocked === null) find();
      else setEditing(true);
      return;
    }
    if (running) {
      void checks.stop(key);
      return;
    }
    checks.setCurrent(key);
    discoveries.dismiss("checks", current.path);
    void checks.start({ projectId: current.id, threadId, cwd, command: saved.command, updatedAt: saved.updatedAt, permission }).then((refusal) => {
      if (refusal) error(refusal);
    });
  }

  function save(command: string | null) {
    discoveries.dismiss("checks", current.path);
    models.threads.setProjectOverride(current.id, "check", command === null ? null : { command, updatedAt: Date.now() });
    status(command === null ? checksCleared(current.name) : checksSet(current.name));
    setEditing(false);
  }

  const { state, label, title } = checksButton({ running: running !== null, command: saved?.command ?? null, finding, blocked, summary });
  return (
    <div className="checks-control">
      <div className="checks-buttons">
        <button type="button" className="toolbar-button checks-button" data-state={state} title={title} onClick={press}>{label}</button>
        <button type="button" className="icon-button checks-edit" aria-label="Edit the check command or the discovery model" title="Edit the check command or the discovery model" onClick={() => setEditing((open) => !open)}>
          <span aria-hidden="true">✎</span>
        </button>
      </div>
      {editing ? <ChecksPopover saved={saved?.command ?? ""} preferences={preferences} onSave={save} onClose={() => setEditing(false)} /> : null}
      {discovery && !running && !(key && checks.latest(key)) && !(discovery.status === "saved" && discovery.answer.command !== saved?.command) ? (
        <DiscoveryCard
          state={discovery}
          summary={summary}
          onStop={() => void discoveries.stop("checks", current.path)}
          onRetry={find}
          onSettings={() => setEditing(true)}
          onDismiss={() => discoveries.dismiss("checks", current.path)}
        />
      ) : null}
      {key ? <ResultCard checks={checks} checkKeyValue={key} askToFix={props.askToFix} fixRequested={props.fixRequested} /> : null}
    </div>
  );
}

interface DiscoveryCardProps {
  state: NonNullable<ReturnType<ProjectDiscoveries["state"]>>;
  summary: string;
  onStop(): void;
  onRetry(): void;
  onSettings(): void;
  onDismiss(): void;
}

function DiscoveryCard({ state, summary, onStop, onRetry, onSettings, onDismiss }: DiscoveryCardProps) {
  const close = <button type="button" className="icon-button close-icon" aria-label="Hide the discovery result" onClick={onDismiss} />;
  switch (state.status) {
    case "finding":
      return (
        <div className="checks-card" data-state="finding" role="status">
          <strong>Finding checks</strong>
          <span className="checks-card-meta">{summary}</span>
          <div className="checks-card-actions">
            <button type="button" className="toolbar-button" onClick={onStop}>Stop</button>
          </div>
        </div>
      );
    case "saved":
      return (
        <div className="checks-card" data-state="saved">
          <div className="checks-card-head">
            <strong className="checks-card-title">Check command saved</strong>
            {close}
          </div>
          <code className="checks-card-command">{state.answer.command}</code>
          <p className="checks-card-meta">{state.answer.explanation}</p>
          {state.answer.warning ? <p className="checks-card-error">{state.answer.warning}</p> : null}
          <p className="checks-card-meta">Nothing ran yet. Press Run checks to try it.</p>
        </div>
      );
    case "none":
      return (
        <div className="checks-card" data-state="none">
          <div className="checks-card-head">
            <strong className="checks-card-title">No check command found</strong>
            {close}
          </div>
          <p className="checks-card-meta">{state.explanation || state.message}</p>
          <div className="checks-card-actions">
            <button type="button" className="text-button" onClick={onSettings}>Set one manually</button>
          </div>
        </div>
      );
    default:
      return (
        <div className="checks-card" data-state="failed" role="alert">
          <div className="checks-card-head">
            <strong className="checks-card-title">Couldn’t find checks</strong>
            {close}
          </div>
          <p className="checks-card-error">{state.error}</p>
          <div className="checks-card-actions">
            <button type="button" className="text-button" onClick={onSettings}>Settings</button>
            <button type="button" className="toolbar-button" onClick={onRetry}>Try again</button>
          </div>
        </div>
      );
  }
}

/** What a Run command discovery that found nothing says, with another try and the model it asks. */
function RunDiscoveryCard({ state, preferences, blocked, onRetry, onDismiss }: {
  state: Extract<NonNullable<ReturnType<ProjectDiscoveries["state"]>>, { status: "failed" | "none" }>; preferences: DiscoveryPreferences; blocked: string | null;
  onRetry(): void; onDismiss(): void;
}) {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const close = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    onDismiss();
  };
  return (
    <div className="checks-card run-card" data-state={state.status} role="alert" onKeyDown={close}>
      <div className="checks-card-head">
        <strong className="checks-card-title">{state.status === "failed" ? "Couldn’t find a run command" : "No run command found"}</strong>
        <button type="button" className="icon-button close-icon" aria-label="Hide the discovery result" onClick={onDismiss} />
      </div>
      {state.status === "failed" ? <p className="checks-card-error">{state.error}</p> : (
        <>
          <p className="checks-card-meta">{state.message}</p>
          {state.explanation ? <p className="checks-card-meta">{state.explanation}</p> : null}
        </>
      )}
      <div className="checks-card-actions">
        <button type="button" className="text-button" aria-expanded={settingsOpen} onClick={() => setSettingsOpen(!settingsOpen)}>Settings</button>
        <button type="button" className="toolbar-button" disabled={blocked !== null} title={blocked ?? undefined} onClick={onRetry}>Try again</button>
      </div>
      {settingsOpen ? <DiscoveryForm preferences={preferences} /> : null}
    </div>
  );
}

/** The helper model that finds Run and check commands, saved for all projects. */
function DiscoveryForm({ preferences }: { preferences: DiscoveryPreferences }) {
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const sources = useModelSources(settings.lmStudioBaseUrl);
  const { provider } = preferences;
  const listed = providerModelChoices(provider, sources);
  const choices = withSavedModel(provider, listed, preferences.model, sources);
  const lmStudioModel = provider === "lmstudio" ? sources.lmstudio?.find((model) => model.id === preferences.model) : undefined;
  const efforts = offeredEfforts(provider, lmStudioModel?.reasoningEfforts);
  const blocked = discoveryBlocked(preferences, listed);
  // OpenRouter's and LM Studio's lists load when their provider is chosen.
  useEffect(() => {
    const { catalogues } = providerAccounts();
    if (provider === "lmstudio" && !catalogues.lmStudioIsFor(settings.lmStudioBaseUrl)) void catalogues.loadLmStudio(settings.lmStudioBaseUrl);
    if (provider === "openrouter" && catalogues.getState().openrouter.models === null && !catalogues.getState().openrouter.loading) void catalogues.loadOpenRouter();
  }, [provider, settings.lmStudioBaseUrl]);
  const update = (next: DiscoveryPreferences) => saveDiscoveryPreferences(next);
  return (
    <fieldset className="discovery-form">
      <legend>Discovery model</legend>
      <p className="git-note">{`${discoverySummary(preferences, listed)} — saved for all projects`}</p>
      <label className="checks-field">
        <span>Provider</span>
        <select aria-label="Discovery provider" value={provider} onChange={(event) => update(withProvider(preferences, event.target.value as DiscoveryProvider))}>
          {DISCOVERY_PROVIDERS.map((entry) => <option key={entry} value={entry}>{PROVIDER_NAMES[entry]}</option>)}
        </select>
      </label>
      <label className="checks-field">
        <span>Model</span>
        <ModelSelect provider={provider} choices={choices} value={preferences.model} label="Discovery model"
          onChoose={(model) => update({ ...preferences, model, models: { ...preferences.models, [provider]: model } })} />
      </label>
      {blocked ? <p className="checks-card-error">{blocked}</p> : null}
      {efforts.length > 0 ? (
        <label className="checks-field">
          <span>Reasoning</span>
          <select aria-label="Discovery reasoning" value={preferences.effort}
            onChange={(event) => update({ ...preferences, effort: event.target.value, efforts: { ...preferences.efforts, [provider]: event.target.value } })}>
            {(efforts.includes(preferences.effort) ? efforts : [preferences.effort, ...efforts]).map((effort) => <option key={effort} value={effort}>{effortLabel(effort)}</option>)}
          </select>
        </label>
      ) : null}
      {provider === "openai" ? (
        <label className="discovery-fast">
          <input type="checkbox" checked={preferences.fast} onChange={(event) => update({ ...preferences, fast: event.target.checked })} />
          <span>Fast</span>
        </label>
      ) : null}
    </fieldset>
  );
}

function ChecksPopover({ saved, preferences, onSave, onClose }: { saved: string; preferences: DiscoveryPreferences; onSave(command: string | null): void; onClose(): void }) {
  const [value, setValue] = useState(saved);
  const root = useRef<HTMLDivElement>(null);
  const changed = value.trim() !== saved;
  const over = Array.from(value.trim()).length > COMMAND_LIMIT;
  useEffect(() => {
    const press = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node) && !changed) onClose();
    };
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [changed, onClose]);
  const key = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onClose();
    }
  };
  return (
    <div className="checks-popover" role="dialog" aria-label="Run checks" ref={root} onKeyDown={key}>
      <strong>Run checks</strong>
      <p className="git-note">Saved for this project. Runs only when you press Run checks.</p>
      <label className="checks-field">
        <span>Check command</span>
        <input type="text" value={value} placeholder="npm test" autoFocus spellCheck={false} onChange={(event) => setValue(event.target.value)} />
      </label>
      {over ? <p className="checks-card-error">{OVER_LIMIT}</p> : null}
      <DiscoveryForm preferences={preferences} />
      <div className="checks-popover-actions">
        <button type="button" className="text-button" disabled={saved === ""} onClick={() => onSave(null)}>Clear</button>
        <button type="button" className="text-button" onClick={onClose}>Cancel</button>
        <button type="button" className="toolbar-button" disabled={!changed || value.trim() === "" || over} onClick={() => onSave(value.trim())}>Save</button>
      </div>
    </div>
  );
}
