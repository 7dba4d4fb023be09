// Settings → Scheduled tasks: recurring prompts with their switch, editor dialog, conversion to
// a workflow and the recent runs. Every change is stored at once.
import { useState } from "react";
import {
  dailyTimesSavable, intervalMinutesOf, modelForProvider, nextRunAt, taskModelChoices, normalizeDailyTimes, scheduleLabel, UNIT_MINIMUM, SCHEDULE_PROVIDERS,
  type IntervalUnit, type Schedule, type ScheduleRun,
} from "../../features/schedules/model";
import { workflowFromSchedule } from "../../features/workflows/model";
import type { ChoiceProvider } from "../../features/providers/modelChoices";
import { ModelSelect } from "../ModelChoices/ModelSelect";
import { useModelSources } from "../ModelChoices/useModelSources";
import { useSettingsWindow } from "../SettingsModal/context";
import { Section, Status, Switch } from "../SettingsModal/parts";
import { useBookList, useWorkflowsHost, type WorkflowProjectInfo, type WorkflowsHost } from "./host";
import { Modal } from "./WorkflowsPane";

const PROVIDER_LABELS: Record<string, string> = { openai: "OpenAI", openrouter: "OpenRouter", lmstudio: "LM Studio", claude: "Claude Zedi", cursor: "Cursor" };
const zone = () => Intl.DateTimeFormat().resolvedOptions().timeZone;
const when = (ms: number) => new Date(ms).toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
const shortTime = (time: string) => {
  const [hour, minute] = time.split(":").map(Number) as [number, number];
  return new Date(2000, 0, 1, hour, minute).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
};

const NO_TASKS: Schedule[] = [];
const NO_TASK_RUNS: ScheduleRun[] = [];

export function ScheduledTasksPane() {
  const host = useWorkflowsHost();
  if (!host) return <div className="settings-pane scheduled-pane"><Status>Scheduled tasks are available once the application has started.</Status></div>;
  return <ScheduledTasks host={host} />;
}

function ScheduledTasks({ host }: { host: WorkflowsHost }) {
  const { confirm } = useSettingsWindow();
  const { book } = host;
  // The tasks and their runs: a workflow's progress does not concern this pane.
  const tasks = useBookList(host, (list) => list.schedules(), NO_TASKS);
  const runs = useBookList(host, (list) => list.scheduleRuns(), NO_TASK_RUNS);
  const projects = host.projects();
  const [editing, setEditing] = useState<{ task: Schedule; isNew: boolean } | null>(null);
  const [showRuns, setShowRuns] = useState(true);
  const [status, setStatus] = useState<string | null>(null);
  const projectOf = (id: string | null) => projects.find((project) => project.id === id);
  const active = tasks.filter((task) => task.enabled).length;

  const toggle = (task: Schedule, enabled: boolean) =>
    book.saveSchedules(book.schedules().map((item) => (item.id === task.id ? { ...item, enabled, ...(enabled ? { nextRunAt: nextRunAt(item, host.now(), zone()) } : {}) } : item)));

  const convert = (task: Schedule) => {
    try {
      const workflow = workflowFromSchedule(task, { uuid: host.uuid, now: host.now, run: { ...host.currentRun(), ...(task.run ? { provider: task.run.provider, model: task.run.model, reasoningEffort: task.run.reasoningEffort, permission: task.run.permission } : {}) } });
      book.saveWorkflows([workflow, ...book.workflows()]);
      setStatus(`“${task.name}” was added to Workflows, switched off.`);
    } catch (error) {
      setStatus(error instanceof Error ? error.message : String(error));
    }
  };

  const remove = async (task: Schedule) => {
    if (!(await confirm({ message: `Delete the scheduled task “${task.name}”? It will stop running.`, confirm: "Delete", danger: true }))) return;
    book.saveSchedules(book.schedules().filter((item) => item.id !== task.id));
  };

  function newTask(): Schedule {
    const run = host.currentRun();
    const provider = SCHEDULE_PROVIDERS.includes(run.provider as never) ? run.provider : "openai";
    return {
      id: host.uuid(), name: "", prompt: "", projectId: null, enabled: true, scheduleMode: "interval", intervalMinutes: 60, intervalValue: 60, intervalUnit: "minutes",
      dailyTimes: ["09:00"], dailyTimeZone: zone(), threadMode: "new",
      run: { provider, model: provider === run.provider ? run.model : provider === "openai" ? "gpt-5.6-sol" : "", reasoningEffort: run.reasoningEffort, ultra: run.ultra, permission: run.permission, serviceTier: run.serviceTier },
      nextRunAt: null, lastRunAt: null, lastThreadId: null, unconfirmedThreadId: null, unconfirmedCompletedTurnId: null, unconfirmedBaselineUnknown: false,
    };
  }

  return (
    <div className="settings-pane scheduled-pane">
      <Section title="Scheduled tasks" description={tasks.length > 0 ? `${active} active · ${tasks.length - active} inactive` : undefined}>
        <p className="settings-muted">Recurring prompts for your chats and projects. Tasks run while Tavrin Zedi is open; changes here are saved immediately.</p>
        {status ? <Status>{status}</Status> : null}
        {tasks.length === 0 ? (
          <div className="workflow-block">
            <strong>No scheduled tasks exist</strong>
            <span className="settings-muted">Add a task to have a prompt run on a regular schedule.</span>
          </div>
        ) : null}
        <ul className="workflow-list">
          {tasks.map((task) => {
            const gone = task.projectId !== null && !projectOf(task.projectId);
            const line = gone
              ? "Choose an available project before enabling this task."
              : task.unconfirmedThreadId !== null
                ? "Waiting for confirmation of the previous run"
                : `${task.enabled ? (task.nextRunAt === null ? "Not scheduled" : `Next run: ${when(task.nextRunAt)}`) : "Not running until enabled"}${task.lastRunAt ? ` · Last started: ${when(task.lastRunAt)}` : ""}`;
            const convertTitle = task.scheduleMode === "daily" ? "Daily times are supported in scheduled tasks, not workflows" : "Convert to a project workflow";
            return (
              <li key={task.id} className="workflow-item scheduled-item">
                <div className="workflow-item-head">
                  <Switch checked={task.enabled} label={`${task.name} active`} disabled={gone && !task.enabled} onChange={(on) => toggle(task, on)} />
                  <div className="workflow-item-text">
                    <div className="workflow-name">{task.name}</div>
                    <div className="settings-muted">{`${task.enabled ? "Active" : "Inactive"} · ${scheduleLabel(task, shortTime)} · ${task.projectId === null ? "Chats" : (projectOf(task.projectId)?.name ?? "Missing project")}`}</div>
                    <div className="workflow-description">{task.prompt}</div>
                    <div className="settings-muted">{`${PROVIDER_LABELS[task.run?.provider ?? "openai"] ?? task.run?.provider} · ${task.run?.model || "Default model"} · ${task.threadMode === "reuse" ? "Continue the same thread" : "New thread each time"}`}</div>
                    <div className="workflow-state">{line}</div>
                  </div>
                </div>
                <div className="settings-inline workflow-actions">
                  <button type="button" className="settings-button" onClick={() => setEditing({ task: structuredClone(task), isNew: false })}>Edit</button>
                  <button type="button" className="settings-button" title={convertTitle} aria-label={convertTitle} disabled={task.projectId === null || gone || task.scheduleMode === "daily"} onClick={() => convert(task)}>Convert</button>
                  <button type="button" className="settings-button danger" aria-label={`Delete ${task.name}`} onClick={() => void remove(task)}>Delete</button>
                </div>
              </li>
            );
          })}
        </ul>
        <div className="settings-inline">
          <button type="button" className="settings-button primary" onClick={() => setEditing({ task: newTask(), isNew: true })}>Add a task</button>
        </div>
      </Section>
      {runs.length > 0 ? (
        <Section title={`Recent runs (${Math.min(10, runs.length)})`}>
          <button type="button" className="settings-button" aria-expanded={showRuns} onClick={() => setShowRuns(!showRuns)}>{showRuns ? "Hide recent runs" : "Show recent runs"}</button>
          {showRuns ? (
            <ul className="workflow-history">
              {runs.slice(0, 10).map((run) => (
                <li key={run.id}>
                  <div>
                    <div>{`${run.scheduleName} · ${run.status === "started" ? "Started" : "Failed"}`}</div>
                    <div className="settings-muted">{when(run.at)}</div>
                    {run.error ? <div className="workflow-step-error">{run.error}</div> : null}
                  </div>
                  {run.threadId ? <button type="button" className="settings-button" aria-label={`Open run thread for ${run.scheduleName}`} onClick={() => host.openThread(run.threadId!)}>Open</button> : null}
                </li>
              ))}
            </ul>
          ) : null}
        </Section>
      ) : null}
      {editing ? <TaskDialog initial={editing.task} isNew={editing.isNew} projects={projects} host={host} onClose={() => setEditing(null)} /> : null}
    </div>
  );
}

function TaskDialog({ initial, isNew, projects, host, onClose }: { initial: Schedule; isNew: boolean; projects: WorkflowProjectInfo[]; host: WorkflowsHost; onClose(): void }) {
  const [task, setTask] = useState(initial);
  const [value, setValue] = useState(String(initial.intervalValue ?? initial.intervalMinutes));
  const [error, setError] = useState<string | null>(null);
  const change = (patch: Partial<Schedule>) => setTask((current) => ({ ...current, ...patch }));
  const unit: IntervalUnit = task.intervalUnit ?? "minutes";
  const provider = task.run?.provider ?? "openai";
  const supported = SCHEDULE_PROVIDERS.includes(provider as never);
  const { draft } = useSettingsWindow();
  const sources = useModelSources(draft.settings.lmStudioBaseUrl);
  const models = taskModelChoices(provider as ChoiceProvider, sources, task.run?.model ?? "");
  const locationGone = task.projectId !== null && !projects.some((project) => project.id === task.projectId);
  const whole = /^\d+$/.test(value.trim()) ? Number(value.trim()) : Number.NaN;
  // The next run must stay within the dates a clock can show.
  const intervalValid = Number.isInteger(whole) && whole >= UNIT_MINIMUM[unit] && host.now() + intervalMinutesOf(whole, unit) * 60_000 <= 8.64e15;
  const dailyValid = dailyTimesSavable(task.dailyTimes);
  const savable = task.name.trim() !== "" && task.prompt.trim() !== "" && (task.run?.model ?? "").trim() !== "" && !locationGone && supported && (task.scheduleMode === "daily" ? dailyValid : intervalValid);

  function save() {
    const book = host.book;
    const list = book.schedules();
    const before = list.find((item) => item.id === task.id);
    if (!isNew && !before) {
      setError("This task no longer exists. Close this window and create a new task instead.");
      return;
    }
    const now = host.now();
    const minutes = intervalMinutesOf(whole, unit);
    const saved: Schedule = {
      ...task,
      name: task.name.trim(),
      prompt: task.prompt.trim(),
      intervalValue: Math.max(UNIT_MINIMUM[unit], Math.floor(whole || UNIT_MINIMUM[unit])),
      intervalUnit: unit,
      intervalMinutes: task.scheduleMode === "daily" ? task.intervalMinutes : minutes,
      ...(task.scheduleMode === "daily" ? { dailyTimes: normalizeDailyTimes(task.dailyTimes), dailyTimeZone: zone() } : {}),
    };
    if (isNew) {
      book.saveSchedules([...list, { ...saved, nextRunAt: nextRunAt(saved, now, zone()) }]);
    } else {
      const movedTarget = before!.projectId !== saved.projectId || before!.run?.provider !== saved.run?.provider;
      const recompute = movedTarget || before!.scheduleMode !== saved.scheduleMode || (!before!.enabled && saved.enabled)
        || (saved.scheduleMode === "daily" ? before!.dailyTimeZone !== saved.dailyTimeZone || before!.dailyTimes.join() !== saved.dailyTimes.join() : before!.intervalMinutes !== saved.intervalMinutes);
      const next = { ...saved, nextRunAt: recompute ? nextRunAt(saved, now, zone()) : before!.nextRunAt, ...(movedTarget ? { lastThreadId: null } : {}) };
      book.saveSchedules(list.map((item) => (item.id === task.id ? next : item)));
    }
    onClose();
  }

  return (
    <Modal label={isNew ? "Create a scheduled task" : "Edit scheduled task"} closeLabel="Close task editor" onClose={onClose}>
      <p className="settings-muted">{isNew ? "Tell Tavrin Zedi what to do and how often." : "Update the details of your recurring prompt."}</p>
      <label className="settings-field">
        <span>Task name</span>
        <input className="settings-input wide" autoFocus placeholder="Daily code review" value={task.name} onChange={(event) => change({ name: event.target.value })} />
      </label>
      <label className="settings-field">
        <span>Run in</span>
        <select className="settings-select" aria-label="Run in" value={task.projectId ?? ""} onChange={(event) => change({ projectId: event.target.value || null })}>
          <option value="">Chats</option>
          {projects.map((project) => <option key={project.id} value={project.id}>{project.name}</option>)}
          {locationGone ? <option value={task.projectId!}>Missing project</option> : null}
        </select>
      </label>
      {locationGone ? <Status tone="error">This project is no longer available. Choose Chats or another project.</Status> : null}
      <label className="settings-field">
        <span>Schedule</span>
        <select className="settings-select" aria-label="Schedule" value={task.scheduleMode} onChange={(event) => change({ scheduleMode: event.target.value === "daily" ? "daily" : "interval" })}>
          <option value="interval">Every X minutes / hours</option>
          <option value="daily">At specific times</option>
        </select>
      </label>
      {task.scheduleMode === "interval" ? (
        <div className="settings-inline">
          <label className="settings-field">
            <span>Run every</span>
            <input className="settings-input narrow" inputMode="numeric" value={value} onChange={(event) => setValue(event.target.value)} />
          </label>
          <select className="settings-select" aria-label="Interval unit" value={unit} onChange={(event) => change({ intervalUnit: event.target.value as IntervalUnit })}>
            <option value="minutes">Minutes</option>
            <option value="hours">Hours</option>
            <option value="days">Days</option>
          </select>
          <span className="settings-muted">Minimum 5 minutes.</span>
        </div>
      ) : (
        <div className="workflow-block" role="group" aria-label="Daily times">
          {task.dailyTimes.map((time, index) => (
            <div key={index} className="settings-inline">
              <input className="settings-input" type="time" step={60} aria-label={`Daily time ${index + 1}`} value={time} onChange={(event) => change({ dailyTimes: task.dailyTimes.map((item, at) => (at === index ? event.target.value : item)) })} />
              {task.dailyTimes.length > 1 ? <button type="button" className="settings-button" aria-label={`Remove daily time ${index + 1}`} onClick={() => change({ dailyTimes: task.dailyTimes.filter((_, at) => at !== index) })}>Remove</button> : null}
            </div>
          ))}
          <button type="button" className="settings-button" onClick={() => change({ dailyTimes: [...task.dailyTimes, ""] })}>Add a time</button>
          <p className="settings-muted">Every day in your device’s local time zone. Tavrin Zedi must be open. Missed times run once when available, not all at once.</p>
          {!dailyValid ? <Status tone="error">Choose a different, valid time for each entry.</Status> : null}
        </div>
      )}
      <label className="settings-field">
        <span>Provider</span>
        <select
          className="settings-select" aria-label="Provider" value={provider}
          onChange={(event) => {
            const next = event.target.value;
            const current = host.currentRun();
            change({ run: { provider: next, model: modelForProvider(next, current, sources), reasoningEffort: current.reasoningEffort, ultra: current.ultra, permission: current.permission, serviceTier: current.serviceTier } });
          }}
        >
          {SCHEDULE_PROVIDERS.map((item) => <option key={item} value={item}>{PROVIDER_LABELS[item]}</option>)}
          {!supported ? <option value={provider}>{`${PROVIDER_LABELS[provider] ?? provider} — Not supported for scheduled tasks`}</option> : null}
        </select>
      </label>
      {!supported ? <Status tone="error">Choose OpenAI, OpenRouter, or LM Studio for scheduled tasks.</Status> : null}
      <div className="settings-field">
        <span>Model</span>
        {supported ? (
          <ModelSelect
            className="settings-select" provider={provider as ChoiceProvider} label="Model" value={task.run?.model ?? ""} choices={models}
            placeholder="Choose a model…" emptyText={provider === "lmstudio" ? "No LM Studio models available" : "No models available"} searchable={provider === "openrouter" || models.length > 8}
            onChoose={(model) => change({ run: { ...(task.run ?? { provider, reasoningEffort: "medium", ultra: false, permission: "ask", serviceTier: null }), model } })}
          />
        ) : <span className="settings-muted">{task.run?.model || "Default model"}</span>}
      </div>
      <label className="settings-field">
        <span>Each run</span>
        <select className="settings-select" aria-label="Each run" value={task.threadMode} onChange={(event) => change({ threadMode: event.target.value === "reuse" ? "reuse" : "new" })}>
          <option value="new">New thread each time</option>
          <option value="reuse">Continue the same thread</option>
        </select>
      </label>
      <label className="settings-field">
        <span>Prompt</span>
        <textarea className="settings-input wide" rows={5} placeholder="What should the model do?" value={task.prompt} onChange={(event) => change({ prompt: event.target.value })} />
      </label>
      <label className="settings-inline">
        <input type="checkbox" checked={task.enabled} onChange={(event) => change({ enabled: event.target.checked })} />
        Task is active
      </label>
      <p className="settings-muted">
        {!task.enabled ? "Save it without running it until you enable it." : task.scheduleMode === "daily" ? "Its first run is at the next chosen time." : "Its first run is scheduled after the chosen interval."}
      </p>
      <p className="settings-muted">Tavrin Zedi must be open. Scheduled runs use this task’s saved settings and do not ask for approvals.</p>
      {error ? <Status tone="error">{error}</Status> : null}
      <div className="settings-inline">
        <button type="button" className="settings-button" onClick={onClose}>Cancel</button>
        <button type="button" className="settings-button primary" disabled={!savable} onClick={save}>{isNew ? "Create task" : "Save changes"}</button>
      </div>
    </Modal>
  );
}
