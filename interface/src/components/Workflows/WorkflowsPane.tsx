// Settings → Workflows: the recipes with their editor, run dialog, run details and history,
// recipe import and export, the agent turn time-out, and the quick project actions.
import { memo, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { call } from "../../bridge/commands";
import { invoke } from "../../bridge/core";
import { saveDialog } from "../../bridge/dialogs";
import { errorText } from "../../bridge/errors";
import {
  DELAY_LIMIT, INTERVAL_MINIMUM, nextTriggerTime, RETRY_LIMIT, runStateText, substituteText, triggerLabel, validateWorkflow,
  type ConditionType, type Workflow, type WorkflowRun, type WorkflowStep,
} from "../../features/workflows/model";
import { skillsStore } from "../../features/skills/store";
import type { ProjectAction } from "../../features/workflows/store";
import { EXPORTED, exportRecipe, IMPORTED, importRecipe, RECIPE_BYTE_LIMIT, recipeFileName, TOO_LARGE } from "../../features/workflows/recipe";
import { useSettingsWindow } from "../SettingsModal/context";
import { Section, Status, Switch } from "../SettingsModal/parts";
import { useBookList, useWorkflowsHost, type WorkflowProjectInfo, type WorkflowsHost } from "./host";
import { useShownProgress } from "./shownProgress";
import "./Workflows.css";

const PROVIDER_LABELS: Record<string, string> = { openai: "OpenAI", claude: "Claude Zedi", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio" };
const ACCESS: Record<string, string> = { full: "Full", "read-only": "Read only", ask: "Ask" };
const providerLabel = (provider: string) => PROVIDER_LABELS[provider] ?? provider;
const steps = (n: number) => `${n} step${n === 1 ? "" : "s"}`;
const clamp = (value: string, high: number) => {
  const number = Math.floor(Number(value));
  return Number.isFinite(number) ? Math.min(high, Math.max(0, number)) : 0;
};

function latestRun(runs: readonly WorkflowRun[], workflowId: string): WorkflowRun | undefined {
  return runs.find((run) => run.workflowId === workflowId);
}

/** A modal box over the settings window; Escape and a press outside close it. */
export function Modal({ label, onClose, children, closeLabel, outsideCloses = true }: { label: string; onClose(): void; children: ReactNode; closeLabel: string; outsideCloses?: boolean }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return (
    <div className="settings-question-backdrop" data-escape-guard onMouseDown={(event) => outsideCloses && event.target === event.currentTarget && onClose()}>
      <div className="workflow-modal" role="dialog" aria-modal="true" aria-label={label}>
        <div className="workflow-modal-head">
          <h3>{label}</h3>
          <button type="button" className="icon-button close-icon" aria-label={closeLabel} onClick={onClose} />
        </div>
        {children}
      </div>
    </div>
  );
}

const NO_WORKFLOWS: Workflow[] = [];
const NO_RUNS: WorkflowRun[] = [];
const NO_ACTIONS: ProjectAction[] = [];

export function WorkflowsPane() {
  const host = useWorkflowsHost();
  if (!host) return <div className="settings-pane workflows-pane"><Status>Workflows are available once the application has started.</Status></div>;
  return <Workflows host={host} />;
}

function Workflows({ host }: { host: WorkflowsHost }) {
  const { confirm } = useSettingsWindow();
  const { book } = host;
  // The pane draws again when the recipes change; a run's progress redraws only the parts
  // that show runs (the list's rows, the history, the details), not the pane's fields.
  const workflows = useBookList(host, (list) => list.workflows(), NO_WORKFLOWS);
  const projects = host.projects();
  const [editing, setEditing] = useState<{ workflow: Workflow; isNew: boolean } | null>(null);
  const [running, setRunning] = useState<Workflow | null>(null);
  const [details, setDetails] = useState<WorkflowRun | null>(null);
  const [status, setStatus] = useState<{ tone: "success" | "error"; text: string } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const projectOf = (id: string | null) => projects.find((project) => project.id === id);
  // The rows' actions keep their identity, so a change of one run draws only that run's row.
  const current = useRef<RowActions>(null!);
  current.current = {
    toggle: (workflow, on) => toggle(workflow, on),
    stop: (workflow) => void host.stop(workflow.id).then((problem) => problem && setStatus({ tone: "error", text: problem })),
    run: (workflow) => setRunning(workflow),
    edit: (workflow) => setEditing({ workflow: structuredClone(workflow), isNew: false }),
    exportRecipe: (workflow) => void exportWorkflow(workflow),
    details: (run) => setDetails(run),
    openThread: (threadId) => host.openThread(threadId),
    remove: (workflow) => void remove(workflow),
  };
  const rowActions = useMemo<RowActions>(() => ({
    toggle: (workflow, on) => current.current.toggle(workflow, on),
    stop: (workflow) => current.current.stop(workflow),
    run: (workflow) => current.current.run(workflow),
    edit: (workflow) => current.current.edit(workflow),
    exportRecipe: (workflow) => current.current.exportRecipe(workflow),
    details: (run) => current.current.details(run),
    openThread: (threadId) => current.current.openThread(threadId),
    remove: (workflow) => current.current.remove(workflow),
  }), []);

  function newWorkflow(): Workflow {
    const now = host.now();
    return {
      id: host.uuid(), name: "", description: "", projectId: null, enabled: true, trigger: { type: "manual" },
      steps: [{ id: host.uuid(), type: "agent", name: "Agent task", prompt: "", continueOnError: false, condition: { type: "always" }, retryCount: 0, retryDelaySeconds: 0 }],
      variables: [], skillNames: [], run: host.currentRun(), createdAt: now, updatedAt: now, nextRunAt: null, lastRunAt: null, lastThreadId: null,
      consecutiveFailures: 0, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false,
    };
  }

  async function importFile(file: File) {
    setStatus(null);
    if (file.size > RECIPE_BYTE_LIMIT) {
      setStatus({ tone: "error", text: TOO_LARGE });
      return;
    }
    try {
      const workflow = importRecipe(await file.text(), { uuid: host.uuid, now: host.now, run: host.currentRun() });
      setEditing({ workflow, isNew: true });
      setStatus({ tone: "success", text: IMPORTED });
    } catch (error) {
      setStatus({ tone: "error", text: errorText(error) });
    }
  }

  async function exportWorkflow(workflow: Workflow) {
    setStatus(null);
    try {
      const contents = exportRecipe(workflow);
      const name = recipeFileName(workflow.name);
      const proposed = await invoke<string>("plugin:path|resolve_directory", { directory: "download", path: name }).catch(() => name);
      const path = await saveDialog({ title: "Export workflow recipe", defaultPath: proposed, filters: [{ name: "Workflow recipe", extensions: ["json"] }] });
      if (!path) return;
      await call("export_text_file", { path, contents });
      setStatus({ tone: "success", text: EXPORTED });
    } catch (error) {
      setStatus({ tone: "error", text: errorText(error).replace(/Diagnostics/g, "Recipes") });
    }
  }

  function toggle(workflow: Workflow, enabled: boolean) {
    const now = host.now();
    // Switching a paused recipe on again is the user's word that its earlier conversation was checked.
    const confirmed = { unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false };
    book.saveWorkflows(book.workflows().map((item) => (item.id === workflow.id ? { ...item, enabled, updatedAt: now, ...(enabled ? { nextRunAt: nextTriggerTime(item.trigger, now), ...(item.unconfirmedBaselineUnknown ? {} : confirmed) } : {}) } : item)));
  }

  async function remove(workflow: Workflow) {
    if (!(await confirm({ message: `Delete the workflow “${workflow.name}”? Its existing threads will remain available.`, confirm: "Delete", danger: true }))) return;
    book.saveWorkflows(book.workflows().filter((item) => item.id !== workflow.id));
  }

  function save(workflow: Workflow, isNew: boolean): string | null {
    const invalid = validateWorkflow(workflow);
    if (invalid) return invalid;
    const now = host.now();
    const saved: Workflow = {
      ...workflow,
      name: workflow.name.trim(),
      description: workflow.description.trim(),
      steps: workflow.steps.map((step) => ({ ...step, name: step.name.trim(), ...(step.type === "agent" ? { prompt: (step.prompt ?? "").trim() } : { command: (step.command ?? "").trim() }) })),
      nextRunAt: workflow.trigger.type === "interval" ? (workflow.nextRunAt ?? nextTriggerTime(workflow.trigger, now)) : null,
      updatedAt: now,
    };
    const list = book.workflows();
    book.saveWorkflows(isNew || !list.some((item) => item.id === saved.id) ? [saved, ...list] : list.map((item) => (item.id === saved.id ? saved : item)));
    setEditing(null);
    return null;
  }

  return (
    <div className="settings-pane workflows-pane">
      <Section title="Agent workflows">
        <div className="settings-inline">
          <button type="button" className="settings-button primary" disabled={editing !== null} onClick={() => setEditing({ workflow: newWorkflow(), isNew: true })}>New workflow</button>
          <button type="button" className="settings-button" disabled={editing !== null} onClick={() => fileInput.current?.click()}>Import recipe</button>
          <input
            ref={fileInput} type="file" accept=".json,application/json" hidden aria-label="Recipe file"
            onChange={(event) => {
              const file = event.target.files?.[0];
              event.target.value = "";
              if (file) void importFile(file);
            }}
          />
        </div>
        {status ? <Status tone={status.tone}>{status.text}</Status> : null}
        <p className="settings-muted">
          Build ordered recipes from agent prompts and deterministic commands. Reuse them in any project. Automatic runs use the saved default project. Workflows keep the saved provider and model, including Claude Zedi and Cursor.
        </p>
        <div className="settings-note">
          <strong>Transparent by design</strong> Every agent step appears as a user message in its project thread. Commands, selected skills, model settings, and permissions remain visible. Use current settings to refresh the saved run settings.
        </div>
        {projects.length === 0 ? <p className="settings-muted">You can create or import recipes now. Add a project when you are ready to run them.</p> : null}
        {editing ? <WorkflowEditor key={editing.workflow.id} initial={editing.workflow} isNew={editing.isNew} projects={projects} host={host} onSave={save} onClose={() => setEditing(null)} /> : null}
        <WorkflowList
          host={host} workflows={workflows} editing={editing !== null} canRun={projects.length > 0} actions={rowActions}
          projectName={(workflow) => (workflow.projectId === null ? "Any project" : (projectOf(workflow.projectId)?.name ?? "Choose a project when running"))}
        />
      </Section>
      <TurnTimeout host={host} />
      <RunHistory host={host} actions={rowActions} />
      <QuickActions host={host} />
      {running ? (
        <RunDialog
          workflow={running}
          projects={projects}
          onClose={() => setRunning(null)}
          onRun={(values, projectId, prompt) => {
            setRunning(null);
            void host.run(running.id, values, projectId, prompt).then((refusal) => refusal && setStatus({ tone: "error", text: refusal }));
          }}
        />
      ) : null}
      {details ? <RunDetails shown={details} host={host} onClose={() => setDetails(null)} /> : null}
    </div>
  );
}

/** The recipes' rows with each one's latest run, drawn again as runs change. */
function WorkflowList({ host, workflows, editing, canRun, projectName, actions }: {
  host: WorkflowsHost;
  workflows: Workflow[];
  editing: boolean;
  canRun: boolean;
  projectName(workflow: Workflow): string;
  actions: RowActions;
}) {
  const runs = useBookList(host, (list) => list.runs(), NO_RUNS);
  return (
    <ul className="workflow-list">
      {workflows.map((workflow) => (
        <WorkflowRow
          key={workflow.id} workflow={workflow} run={latestRun(runs, workflow.id)} active={host.running(workflow.id)} editing={editing} canRun={canRun}
          project={projectName(workflow)} actions={actions}
        />
      ))}
    </ul>
  );
}

const TurnTimeout = memo(function TurnTimeout({ host }: { host: WorkflowsHost }) {
  const [value, setValue] = useState(String(host.book.turnTimeoutMinutes()));
  return (
    <Section title="Agent step time-out" description="An agent step that runs longer is interrupted and fails. 120 minutes when left empty.">
      <label className="settings-field">
        <span>Agent step time-out (minutes)</span>
        <input
          className="settings-input" inputMode="numeric" value={value} onChange={(event) => setValue(event.target.value)}
          onBlur={() => {
            const number = Math.floor(Number(value));
            const kept = value.trim() !== "" && Number.isFinite(number) && number >= 1 ? number : null;
            host.book.setTurnTimeoutMinutes(kept);
            setValue(String(kept ?? 120));
          }}
        />
      </label>
    </Section>
  );
});

function WorkflowEditor({ initial, isNew, projects, host, onSave, onClose }: { initial: Workflow; isNew: boolean; projects: WorkflowProjectInfo[]; host: WorkflowsHost; onSave(workflow: Workflow, isNew: boolean): string | null; onClose(): void }) {
  const [draft, setDraft] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [interval, setIntervalText] = useState(String(initial.trigger.intervalMinutes ?? 60));
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  // The library's enabled skills, and any the recipe offers that left it (so they can be taken off).
  const enabledSkills = useMemo(() => {
    const names = library.skills.filter((skill) => skill.enabled).map((skill) => skill.name);
    return [...names, ...initial.skillNames.filter((name) => !names.includes(name))];
  }, [library.skills, initial.skillNames]);
  const change = (patch: Partial<Workflow>) => setDraft((current) => ({ ...current, ...patch }));
  const toggleSkill = (name: string) =>
    setDraft((current) => ({ ...current, skillNames: current.skillNames.includes(name) ? current.skillNames.filter((item) => item !== name) : [...current.skillNames, name] }));
  const changeStep = (index: number, patch: Partial<WorkflowStep>) => setDraft((current) => ({ ...current, steps: current.steps.map((step, at) => (at === index ? { ...step, ...patch } : step)) }));
  const move = (index: number, by: number) =>
    setDraft((current) => {
      const list = [...current.steps];
      const target = index + by;
      if (target < 0 || target >= list.length) return current;
      [list[index], list[target]] = [list[target]!, list[index]!];
      return { ...current, steps: list };
    });
  const addStep = (type: "agent" | "command") =>
    change({
      steps: [...draft.steps, { id: host.uuid(), type, name: type === "agent" ? "Agent task" : "Run command", ...(type === "agent" ? { prompt: "" } : { command: "" }), continueOnError: false, condition: { type: "always" }, retryCount: 0, retryDelaySeconds: 0 }],
    });
  const setTrigger = (type: Workflow["trigger"]["type"]) => {
    const trigger = type === "interval" ? { type, intervalMinutes: 60 } : { type };
    setIntervalText("60");
    change({ trigger, nextRunAt: nextTriggerTime(trigger, host.now()) });
  };
  const { run } = draft;
  return (
    <div className="workflow-editor" role="group" aria-label={isNew ? "Create workflow" : "Edit workflow"}>
      <div className="workflow-modal-head">
        <h3>{isNew ? "Create workflow" : "Edit workflow"}</h3>
        <button type="button" className="icon-button close-icon" aria-label="Close workflow editor" onClick={onClose} />
      </div>
      <label className="settings-field">
        <span>Name</span>
        <input className="settings-input wide" placeholder="Release readiness" value={draft.name} onChange={(event) => change({ name: event.target.value.trimStart() })} />
      </label>
      <label className="settings-field">
        <span>Default project</span>
        <select className="settings-select" aria-label="Default project" value={draft.projectId ?? ""} onChange={(event) => change({ projectId: event.target.value || null })}>
          <option value="">Choose when running</option>
          {projects.map((project) => <option key={project.id} value={project.id}>{`${project.name} — ${project.path}`}</option>)}
        </select>
      </label>
      <label className="settings-field">
        <span>Description</span>
        <input className="settings-input wide" placeholder="What this workflow accomplishes" value={draft.description} onChange={(event) => change({ description: event.target.value })} />
      </label>
      <label className="settings-field">
        <span>Trigger</span>
        <select className="settings-select" aria-label="Trigger" value={draft.trigger.type} onChange={(event) => setTrigger(event.target.value as Workflow["trigger"]["type"])}>
          <option value="manual">Manual</option>
          <option value="interval">Interval</option>
          <option value="app-start">When Tavrin Zedi starts</option>
        </select>
      </label>
      {draft.trigger.type === "interval" ? (
        <label className="settings-field">
          <span>Every (minutes)</span>
          <input
            className="settings-input" inputMode="numeric" value={interval} onChange={(event) => setIntervalText(event.target.value)}
            onBlur={() => {
              const number = Math.floor(Number(interval));
              const minutes = Number.isFinite(number) ? Math.max(INTERVAL_MINIMUM, number) : INTERVAL_MINIMUM;
              setIntervalText(String(minutes));
              change({ trigger: { type: "interval", intervalMinutes: minutes } });
            }}
          />
        </label>
      ) : null}
      <div className="workflow-run-line">
        <span>{`${providerLabel(run.provider)} · ${run.model || "Default model"} · ${run.reasoningEffort}${run.ultra ? " + Ultra" : ""} · ${run.permission}`}</span>
        <button type="button" className="settings-button" onClick={() => change({ run: host.currentRun() })}>Use current settings</button>
      </div>
      {enabledSkills.length > 0 ? (
        <div className="workflow-block" role="group" aria-label="Skills available to agent steps">
          <strong>Skills available to agent steps</strong>
          <div className="settings-inline workflow-skills">
            {enabledSkills.map((name) => (
              <label key={name} className="settings-inline">
                <input type="checkbox" checked={draft.skillNames.includes(name)} onChange={() => toggleSkill(name)} />
                {`@${name}`}
              </label>
            ))}
          </div>
        </div>
      ) : null}
      <div className="workflow-block">
        <div className="workflow-block-head">
          <strong>Variables</strong>
          <button type="button" className="settings-button" onClick={() => change({ variables: [...draft.variables, { name: `variable${draft.variables.length + 1}`, value: "", promptOnRun: false }] })}>Variable</button>
        </div>
        <p className="settings-muted">{"Use values in prompts and commands as ${variableName}."}</p>
        {draft.variables.map((variable, index) => {
          const set = (patch: Partial<typeof variable>) => change({ variables: draft.variables.map((item, at) => (at === index ? { ...item, ...patch } : item)) });
          return (
            <div key={index} className="workflow-variable">
              <input className="settings-input" aria-label="Variable name" placeholder="branch" value={variable.name} onChange={(event) => set({ name: event.target.value })} />
              <input className="settings-input" aria-label="Default value" placeholder="Default value" value={variable.value} onChange={(event) => set({ value: event.target.value })} />
              <label className="settings-inline">
                <input type="checkbox" checked={variable.promptOnRun === true} onChange={(event) => set({ promptOnRun: event.target.checked })} />
                Ask when run
              </label>
              <button type="button" className="settings-button" aria-label={`Delete variable ${variable.name}`} onClick={() => change({ variables: draft.variables.filter((_, at) => at !== index) })}>Delete</button>
            </div>
          );
        })}
        <p className="settings-muted">{"Built in: ${projectPath}, ${projectName}, ${workflowName}, ${date}, ${previousStepStatus}, ${previousStepOutput}, and ${previousExitVazi}."}</p>
      </div>
      <div className="workflow-block">
        <div className="workflow-block-head">
          <strong>Recipe steps</strong>
          <span className="settings-inline">
            <button type="button" className="settings-button" onClick={() => addStep("agent")}>Agent step</button>
            <button type="button" className="settings-button" onClick={() => addStep("command")}>Command step</button>
          </span>
        </div>
        <p className="settings-muted">Steps run from top to bottom in the same project and thread.</p>
        {draft.steps.map((step, index) => (
          <div key={step.id} className="workflow-step" role="group" aria-label={`Step ${index + 1}`}>
            <div className="workflow-block-head">
              <span>{`${index + 1}. ${step.type === "agent" ? "Agent prompt" : "Shell command"}`}</span>
              <span className="settings-inline">
                <button type="button" className="settings-button" aria-label={`Move ${step.name} up`} onClick={() => move(index, -1)}>↑</button>
                <button type="button" className="settings-button" aria-label={`Move ${step.name} down`} onClick={() => move(index, 1)}>↓</button>
                <button type="button" className="settings-button" aria-label={`Delete ${step.name}`} onClick={() => change({ steps: draft.steps.filter((_, at) => at !== index) })}>Delete</button>
              </span>
            </div>
            <input className="settings-input wide" aria-label="Step name" placeholder="Step name" value={step.name} onChange={(event) => changeStep(index, { name: event.target.value })} />
            {step.type === "agent" ? (
              <textarea className="settings-input wide" aria-label="Agent prompt" rows={4} placeholder="Tell the agent exactly what to accomplish and how to verify it." value={step.prompt ?? ""} onChange={(event) => changeStep(index, { prompt: event.target.value })} />
            ) : (
              <textarea className="settings-input wide" aria-label="Shell command" rows={2} placeholder="npm test" value={step.command ?? ""} onChange={(event) => changeStep(index, { command: event.target.value })} />
            )}
            <div className="settings-inline workflow-step-options">
              <label className="settings-field">
                <span>Run when</span>
                <select
                  className="settings-select" value={step.condition.type}
                  onChange={(event) => {
                    const type = event.target.value as ConditionType;
                    changeStep(index, { condition: type === "variable-equals" ? { type, variable: draft.variables[0]?.name ?? "", value: "" } : { type } });
                  }}
                >
                  <option value="always">Always</option>
                  <option value="previous-succeeded">Previous step succeeded</option>
                  <option value="previous-failed">Previous step failed</option>
                  <option value="variable-equals">Variable equals value</option>
                </select>
              </label>
              {step.condition.type === "variable-equals" ? (
                <>
                  <label className="settings-field">
                    <span>Variable</span>
                    <input className="settings-input" placeholder="branch" value={step.condition.variable ?? ""} onChange={(event) => changeStep(index, { condition: { ...step.condition, variable: event.target.value } })} />
                  </label>
                  <label className="settings-field">
                    <span>Equals</span>
                    <input className="settings-input" placeholder="main" value={step.condition.value ?? ""} onChange={(event) => changeStep(index, { condition: { ...step.condition, value: event.target.value } })} />
                  </label>
                </>
              ) : null}
              <label className="settings-field">
                <span>Retries</span>
                <input className="settings-input narrow" inputMode="numeric" value={String(step.retryCount)} onChange={(event) => changeStep(index, { retryCount: clamp(event.target.value, RETRY_LIMIT) })} />
              </label>
              <label className="settings-field">
                <span>Delay (sec)</span>
                <input className="settings-input narrow" inputMode="numeric" value={String(step.retryDelaySeconds)} onChange={(event) => changeStep(index, { retryDelaySeconds: clamp(event.target.value, DELAY_LIMIT) })} />
              </label>
              <label className="settings-inline">
                <input type="checkbox" checked={step.continueOnError} onChange={(event) => changeStep(index, { continueOnError: event.target.checked })} />
                Continue if this step fails
              </label>
            </div>
          </div>
        ))}
      </div>
      {error ? <Status tone="error">{error}</Status> : null}
      <div className="settings-inline">
        <button type="button" className="settings-button" onClick={onClose}>Cancel</button>
        <button type="button" className="settings-button primary" onClick={() => setError(onSave(draft, isNew))}>Save workflow</button>
      </div>
    </div>
  );
}

export function RunDialog({ workflow, projects, onClose, onRun, requestedProjectId = null, initialPrompt = "" }: {
  workflow: Workflow;
  projects: WorkflowProjectInfo[];
  onClose(): void;
  onRun(values: Map<string, string>, projectId: string, prompt: string): void;
  requestedProjectId?: string | null;
  initialPrompt?: string;
}) {
  const initialProject = projects.find((project) => project.id === requestedProjectId)?.id ?? projects.find((project) => project.id === workflow.projectId)?.id ?? projects[0]?.id ?? "";
  const [projectId, setProjectId] = useState(initialProject);
  const asked = workflow.variables.filter((variable) => variable.promptOnRun);
  const [values, setValues] = useState(() => new Map(asked.map((variable) => [variable.name, variable.value])));
  const [prompt, setPrompt] = useState(initialPrompt);
  const project = projects.find((item) => item.id === projectId);
  const commands = workflow.steps.filter((step) => step.type === "command");
  const shown = new Map<string, string>();
  for (const variable of workflow.variables) shown.set(variable.name, values.has(variable.name) ? values.get(variable.name)! : variable.value);
  shown.set("projectPath", project?.path ?? "");
  shown.set("projectName", project?.name ?? "");
  shown.set("workflowName", workflow.name);
  const { run } = workflow;
  return (
    <Modal label={`Run ${workflow.name}`} closeLabel="Close run workflow dialog" onClose={onClose}>
      <p className="settings-muted">{workflow.description || `Run ${workflow.steps.length} ordered step${workflow.steps.length === 1 ? "" : "s"} in a new project thread.`}</p>
      {projects.length === 0 ? <Status tone="error">Add a project before running this recipe.</Status> : null}
      <label className="settings-field">
        <span>Run in project</span>
        <select className="settings-select" value={projectId} onChange={(event) => setProjectId(event.target.value)}>
          {projects.map((item) => <option key={item.id} value={item.id}>{item.name}</option>)}
        </select>
      </label>
      {workflow.steps.some((step) => step.type === "agent") ? (
        <label className="settings-field">
          <span>Additional instructions</span>
          <textarea className="settings-input wide" rows={2} value={prompt} onChange={(event) => setPrompt(event.target.value)} />
        </label>
      ) : null}
      {asked.map((variable) => (
        <label key={variable.name} className="settings-field">
          <span>{variable.name}</span>
          <input className="settings-input wide" placeholder={variable.value || "Value for this run"} value={values.get(variable.name) ?? ""} onChange={(event) => setValues((current) => new Map(current).set(variable.name, event.target.value))} />
        </label>
      ))}
      {commands.length > 0 ? (
        <div className="workflow-block" role="group" aria-label="Shell commands included">
          <strong>Shell commands included</strong>
          <p className="settings-muted">{`Commands run in the selected project with ${run.permission} permissions. Input values are substituted literally; step-result variables resolve while running.`}</p>
          {commands.map((step) => <pre key={step.id} className="workflow-command">{substituteText(step.command ?? "", shown)}</pre>)}
        </div>
      ) : null}
      <p className="settings-muted workflow-summary">
        {`${steps(workflow.steps.length)} · ${providerLabel(run.provider)} · ${run.model || "Default model"} · ${run.reasoningEffort}${run.ultra ? " + Ultra" : ""} · Access: ${ACCESS[run.permission] ?? "Ask"}`}
      </p>
      <div className="settings-inline">
        <button type="button" className="settings-button" onClick={onClose}>Cancel</button>
        <button type="button" className="settings-button primary" disabled={!project} onClick={() => onRun(values, projectId, prompt)}>Run now</button>
      </div>
    </Modal>
  );
}

const seconds = (run: WorkflowRun) => (run.finishedAt === null ? "Running now" : `${Math.round((run.finishedAt - run.startedAt) / 1000)} sec`);
const when = (ms: number) => new Date(ms).toLocaleString();

function RunDetails({ shown, host, onClose }: { shown: WorkflowRun; host: WorkflowsHost; onClose(): void }) {
  const runs = useBookList(host, (list) => list.runs(), NO_RUNS);
  const run = runs.find((item) => item.id === shown.id) ?? shown;
  return (
    <Modal label={`Run details · ${run.workflowName}`} closeLabel="Close run details" onClose={onClose}>
      <div className={`workflow-state ${run.status}`}>{runStateText(run)}</div>
      <div className="settings-muted">{`${when(run.startedAt)} · ${seconds(run)} · ${run.source}`}</div>
      {run.error ? <Status tone="error">{run.error}</Status> : null}
      <ol className="workflow-run-steps">
        {run.steps.map((step, index) => (
          <li key={step.stepId || index}>
            <div>{`${index + 1}. ${step.name}`}</div>
            <div className="settings-muted">{`${step.type} · ${step.status} · ${step.attempts} attempt${step.attempts === 1 ? "" : "s"}`}</div>
            {step.error ? <div className="workflow-step-error">{step.error}</div> : null}
            {step.output ? <pre className="workflow-output">{step.output}</pre> : null}
          </li>
        ))}
      </ol>
      <div className="settings-inline">
        {run.threadId ? <button type="button" className="settings-button" onClick={() => host.openThread(run.threadId!)}>Open thread</button> : null}
        {run.status === "running" ? <button type="button" className="settings-button danger" onClick={() => void host.stop(run.workflowId)}>Stop workflow</button> : null}
      </div>
    </Modal>
  );
}

function RunHistory({ host, actions }: { host: WorkflowsHost; actions: RowActions }) {
  const runs = useBookList(host, (list) => list.runs(), NO_RUNS);
  if (runs.length === 0) return null;
  return (
    <Section title="Workflow run history">
      <ul className="workflow-history">
        {runs.slice(0, 12).map((run) => <HistoryRow key={run.id} run={run} actions={actions} />)}
      </ul>
    </Section>
  );
}

/** A run's state line; a running run's step progress is drawn only while the line is seen. */
function RunState({ run, className, prefix = "" }: { run: WorkflowRun; className: string; prefix?: string }) {
  const { ref, text } = useShownProgress<HTMLDivElement>(`${prefix}${runStateText(run)}`, run.status === "running");
  return <div ref={ref} className={className}>{text}</div>;
}

const HistoryRow = memo(function HistoryRow({ run, actions }: { run: WorkflowRun; actions: RowActions }) {
  return (
    <li>
      <div>
        <div>{run.workflowName}</div>
        <RunState run={run} className="settings-muted" prefix={`${when(run.startedAt)} · ${run.source} · `} />
      </div>
      <span className="settings-inline">
        <button type="button" className="settings-button" onClick={() => actions.details(run)}>Details</button>
        {run.threadId ? <button type="button" className="settings-button" onClick={() => actions.openThread(run.threadId!)}>Open</button> : null}
      </span>
    </li>
  );
});

/** What a workflow's row and a history row can ask of the pane. */
interface RowActions {
  toggle(workflow: Workflow, on: boolean): void;
  stop(workflow: Workflow): void;
  run(workflow: Workflow): void;
  edit(workflow: Workflow): void;
  exportRecipe(workflow: Workflow): void;
  details(run: WorkflowRun): void;
  openThread(threadId: string): void;
  remove(workflow: Workflow): void;
}

const WorkflowRow = memo(function WorkflowRow({ workflow, run, project, active, editing, canRun, actions }: {
  workflow: Workflow;
  run: WorkflowRun | undefined;
  project: string;
  active: boolean;
  editing: boolean;
  canRun: boolean;
  actions: RowActions;
}) {
  return (
    <li className="workflow-item">
      <div className="workflow-item-head">
        <Switch checked={workflow.enabled} label={workflow.enabled ? `Disable ${workflow.name}` : `Enable ${workflow.name}`} onChange={(on) => actions.toggle(workflow, on)} />
        <div className="workflow-item-text">
          <div className="workflow-name">{workflow.name}</div>
          <div className="settings-muted">{`${project} · ${triggerLabel(workflow.trigger)} · ${steps(workflow.steps.length)}`}</div>
          {workflow.description ? <div className="workflow-description">{workflow.description}</div> : null}
          {run ? <RunState run={run} className={`workflow-state ${run.status}`} /> : null}
        </div>
      </div>
      <div className="settings-inline workflow-actions">
        {active ? (
          <button type="button" className="settings-button" onClick={() => actions.stop(workflow)}>Stop</button>
        ) : (
          <button type="button" className="settings-button" disabled={!canRun} onClick={() => actions.run(workflow)}>Run</button>
        )}
        <button type="button" className="settings-button" disabled={editing} onClick={() => actions.edit(workflow)}>Edit</button>
        <button type="button" className="settings-button" onClick={() => actions.exportRecipe(workflow)}>Export</button>
        {run ? <button type="button" className="settings-button" onClick={() => actions.details(run)}>Details</button> : null}
        {workflow.lastThreadId ? <button type="button" className="settings-button" onClick={() => actions.openThread(workflow.lastThreadId!)}>Last thread</button> : null}
        <button type="button" className="settings-button danger" aria-label={`Delete ${workflow.name}`} onClick={() => actions.remove(workflow)}>Delete</button>
      </div>
    </li>
  );
});

const QuickActions = memo(function QuickActions({ host }: { host: WorkflowsHost }) {
  const { confirm } = useSettingsWindow();
  const [name, setName] = useState("");
  const [command, setCommand] = useState("");
  const actions = useBookList(host, (list) => list.actions(), NO_ACTIONS);
  const add = () => {
    if (name.trim() === "" || command.trim() === "") return;
    host.book.saveActions([...actions, { id: host.uuid(), name: name.trim(), command: command.trim() }]);
    setName("");
    setCommand("");
  };
  return (
    <Section title="Quick project actions" description="Keep lightweight one-click commands in Thread tools. Use an agent workflow when you need multiple ordered steps, triggers, skills, or run history.">
      <ul className="workflow-history">
        {actions.map((action) => (
          <li key={action.id}>
            <div>
              <div>{action.name}</div>
              <code>{action.command}</code>
            </div>
            <button
              type="button" className="settings-button danger" aria-label={`Delete ${action.name}`}
              onClick={() => void confirm({ message: `Delete the project action “${action.name}”?`, confirm: "Delete", danger: true }).then((yes) => yes && host.book.saveActions(host.book.actions().filter((item) => item.id !== action.id)))}
            >
              Delete
            </button>
          </li>
        ))}
      </ul>
      <div className="settings-inline">
        <input className="settings-input" aria-label="Action name" placeholder="Action name" value={name} onChange={(event) => setName(event.target.value)} />
        <input className="settings-input" aria-label="Command" placeholder="Command" value={command} onChange={(event) => setCommand(event.target.value)} />
        <button type="button" className="settings-button" disabled={name.trim() === "" || command.trim() === ""} onClick={add}>Add</button>
      </div>
    </Section>
  );
});
