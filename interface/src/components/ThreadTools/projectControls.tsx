// The Run button and the checks control of a project thread: the saved recipe run in the
// project's terminal, and the saved check command with its popover and result card.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { auditAppend } from "../../bridge";
import type { ChatModels } from "../../features/chat/instances";
import { workspaceOperations } from "../../features/git/operations";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { ageLabel, checkKey, checksBlocked, elapsedLabel, type CheckResult, type CheckTarget, type ProjectChecks } from "../../features/terminal/checks";
import { chatModels } from "../../features/chat/instances";
import { providerAccounts } from "../../features/providers/instances";
import { pageChecks, pageTerminal } from "../../features/terminal/instances";
import {
  CHECKS_ONLY_IN_PROJECT, CHECKS_UNSET_TITLE, COMMAND_LIMIT, NO_RUN_RECIPE, OVER_LIMIT, checkCommand, checksCleared, checksSet, resultHeading,
  runLabel, runLine, runRecipe, terminalBusy,
} from "../../features/terminal/recipes";
import type { Permission } from "../../features/terminal/runner";
import { composerPermission, subscribeComposerPermissions } from "../Composer/Composer";
import { useThreadsState } from "../Sidebar/useModels";
import { dockStore } from "./dock";
import "./ThreadTools.css";

export interface ProjectControlsProps {
  models: ChatModels;
  threadId: string;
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

/** What the controls know of the thread's project. */
function useProjectThread(models: ChatModels, threadId: string) {
  const state = useThreadsState(models.threads);
  useSyncExternalStore(subscribePermissions, () => permissionStamp);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const workspace = models.threads.workspaceOfThread(threadId);
  const project = workspace && !workspace.isChat ? state.projects.find((candidate) => candidate.id === workspace.id) ?? null : null;
  const cwd = project ? models.threads.executionFolder(threadId, project.path) : null;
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

export function RunButton({ models, threadId, error }: ProjectControlsProps) {
  const { project, cwd, permission } = useProjectThread(models, threadId);
  const sessions = pageTerminal();
  useSyncExternalStore(sessions.subscribe, () => sessions.controlsState(null));
  if (!project || cwd === null) return null;
  const recipe = runRecipe(project.overrides);
  // The Run and Find states of command discovery take this place when it is offered.
  if (!recipe) return <button type="button" className="toolbar-button run-button" disabled title={NO_RUN_RECIPE}>Run</button>;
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
  const { project, cwd, permission } = useProjectThread(models, threadId);
  const checks = pageChecks(checksContext);
  useSyncExternalStore(checks.subscribe, checks.version);
  const [editing, setEditing] = useState(false);
  if (!project || cwd === null) return null;
  const saved = checkCommand(project.overrides);
  const key = saved ? checkKey({ projectId: project.id, threadId, cwd, command: saved.command, updatedAt: saved.updatedAt }) : null;
  const running = key ? checks.running(key) : null;

  function press() {
    if (!saved || key === null || cwd === null || !project) {
      setEditing(true);
      return;
    }
    if (running) {
      void checks.stop(key);
      return;
    }
    checks.setCurrent(key);
    void checks.start({ projectId: project.id, threadId, cwd, command: saved.command, updatedAt: saved.updatedAt, permission }).then((refusal) => {
      if (refusal) error(refusal);
    });
  }

  function save(command: string | null) {
    if (!project) {
      error(CHECKS_ONLY_IN_PROJECT);
      return;
    }
    models.threads.setProjectOverride(project.id, "check", command === null ? null : { command, updatedAt: Date.now() });
    status(command === null ? checksCleared(project.name) : checksSet(project.name));
    setEditing(false);
  }

  const label = running ? "Stop checks" : saved ? "Run checks" : "Set up checks";
  const title = running ? `Stop ${saved?.command ?? ""}` : saved ? `Run ${saved.command}` : CHECKS_UNSET_TITLE;
  return (
    <div className="checks-control">
      <div className="checks-buttons">
        <button type="button" className="toolbar-button checks-button" data-state={running ? "running" : saved ? "ready" : "unset"} title={title} onClick={press}>{label}</button>
        <button type="button" className="icon-button checks-edit" aria-label="Edit the check command or the discovery model" title="Edit the check command or the discovery model" onClick={() => setEditing((open) => !open)}>
          <span aria-hidden="true">✎</span>
        </button>
      </div>
      {editing ? <ChecksPopover saved={saved?.command ?? ""} onSave={save} onClose={() => setEditing(false)} /> : null}
      {key ? <ResultCard checks={checks} checkKeyValue={key} askToFix={props.askToFix} fixRequested={props.fixRequested} /> : null}
    </div>
  );
}

function ChecksPopover({ saved, onSave, onClose }: { saved: string; onSave(command: string | null): void; onClose(): void }) {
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
      <div className="checks-popover-actions">
        <button type="button" className="text-button" disabled={saved === ""} onClick={() => onSave(null)}>Clear</button>
        <button type="button" className="text-button" onClick={onClose}>Cancel</button>
        <button type="button" className="toolbar-button" disabled={!changed || value.trim() === "" || over} onClick={() => onSave(value.trim())}>Save</button>
      </div>
    </div>
  );
}
