// Sub-agents: the managed workflow's version, automatic archiving, the default crew with its
// limit, and reusable presets. Edits go into the draft and are stored with "Save settings".
import { useEffect, useState } from "react";
import {
  DESTINATION_PROVIDERS, destinationSummary, EFFORT_LABELS, editedPolicy, MAX_DESTINATIONS, MAX_PRESETS, newDestination, PROVIDER_LABELS, typedName,
  uniqueId, withProvider,
} from "../../../features/agents/crewEditing";
import {
  cleanGuidanceNote, DISCARD_QUESTION, firstFreeModel, formProblem, GUIDANCE_LIMIT, GUIDANCE_PROVIDER_ORDER, guidanceStates, LIMIT_NOTE as GUIDANCE_LIMIT_NOTE, NOTE_LIMIT,
  savedGuidance, type GuidanceForm,
} from "../../../features/agents/modelGuidance";
import { destinationNotReady, type ReadinessReadings } from "../../../features/agents/readiness";
import { CUSTOM_AGENTS_KEY, newCustomAgent, normalizeCustomAgents, type StoredCustomAgent } from "../../../features/agents/customAgents";
import { readStoredValue, writeStoredValue } from "../../../features/persistence/store";
import { crewLimit, DEFAULT_OPENAI_MODEL, normalizeCrew, type AppSettings, type ChildAgentCrew, type ChildAgentPreset, type ChildAgentTarget, type ModelGuidance, type Provider } from "../../../features/settings/model";
import type { DraftProject } from "../../../features/settings/draft";
import { providerAccounts } from "../../../features/providers/instances";
import { modelLabel, providerModelChoices, withSavedModel, type ModelChoice } from "../../../features/providers/modelChoices";
import { ModelSelect } from "../../ModelChoices/ModelSelect";
import { useModelSources } from "../../ModelChoices/useModelSources";
import { useSettingsWindow } from "../context";
import { Row, Section, Status, Switch } from "../parts";

const EFFORTS = ["low", "medium", "high", "xhigh", "max", "ultra"];
const REASONING: Array<{ value: ChildAgentTarget["reasoningMode"]; label: string }> = [
  { value: "inherit", label: "Inherit parent" },
  { value: "fixed", label: "You set the level" },
  { value: "agent", label: "Main agent decides" },
];

/** Nothing is known to be ready when the application gives no readings. */
const NO_READINGS: ReadinessReadings = { openAiSignedIn: false, claudeReady: false, codexRuntimeAvailable: false, openRouterReady: false, lmStudioReady: false, cursorReady: false };

interface PolicyProps {
  enabled: boolean;
  maxConcurrent: number;
  crew: ChildAgentCrew;
  readings: ReadinessReadings;
  onChange(policy: { enabled: boolean; maxConcurrent: number; crew: ChildAgentCrew }): void;
}

/** The switch, the limit and the crew of one setup. */
function PolicyEditor({ enabled, maxConcurrent, crew, readings, onChange }: PolicyProps) {
  const [expanded, setExpanded] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [provider, setProvider] = useState<Provider>("claude");
  const enabledCount = crew.targets.filter((target) => target.enabled).length;
  const ceiling = Math.max(1, enabledCount);
  const changeCrew = (targets: ChildAgentTarget[]) => {
    const edited = editedPolicy({ ...crew, targets }, maxConcurrent);
    onChange({ enabled, maxConcurrent: edited.maxConcurrent, crew: edited.crew });
  };
  const changeTarget = (id: string, change: (target: ChildAgentTarget) => ChildAgentTarget) => changeCrew(crew.targets.map((target) => (target.id === id ? change(target) : target)));
  const add = () => {
    const target = newDestination(provider, name, new Set(crew.targets.map((entry) => entry.id)), Date.now());
    changeCrew([...crew.targets, target]);
    setExpanded(target.id);
    setName("");
  };
  const full = crew.targets.length >= MAX_DESTINATIONS;
  return (
    <div className="subagent-policy">
      <Row
        title="Allow sub-agent spawning"
        description={enabled ? "The model may split a turn across parallel sub-agents." : "Sub-agents are off for this setup."}
        control={<Switch checked={enabled} label="Allow sub-agent spawning" onChange={(checked) => onChange({ enabled: checked, maxConcurrent, crew })} />}
      />
      <Row
        title="Max running at once"
        description={enabledCount > 0 ? `Choose from ${enabledCount} enabled sub-agent${enabledCount === 1 ? "" : "s"} below; only this many may run simultaneously.` : "Maximum simultaneous runs after sub-agents are added below."}
        control={
          <span className="settings-inline">
            <button type="button" className="settings-button" aria-label="Fewer at once" disabled={!enabled || maxConcurrent <= 1} onClick={() => onChange({ enabled, crew, maxConcurrent: maxConcurrent - 1 })}>−</button>
            <span className="subagent-limit" aria-label="Max running at once">{maxConcurrent}</span>
            <button type="button" className="settings-button" aria-label="More at once" disabled={!enabled || maxConcurrent >= ceiling} onClick={() => onChange({ enabled, crew, maxConcurrent: maxConcurrent + 1 })}>+</button>
          </span>
        }
      />
      <div className="subagent-crew">
        <div className="settings-row-title">Sub-agents <span className="settings-note">{crew.targets.length} of {MAX_DESTINATIONS}</span></div>
        <p className="settings-note">Each one is a named choice the model can delegate to.</p>
        {crew.targets.length === 0 ? <p className="settings-note">No sub-agents yet. Add one below to let the model delegate across providers.</p> : null}
        <ul className="subagent-destinations" aria-label="Sub-agent destinations">
          {crew.targets.map((target) => {
            const problem = target.enabled ? destinationNotReady(target, readings) : null;
            return (
              <li key={target.id} className="subagent-destination" data-destination={target.id}>
                <div className="settings-inline">
                  <span className="subagent-destination-id">{target.id}</span>
                  <span className="settings-note">{destinationSummary(target)}</span>
                  <button type="button" className="settings-button" aria-expanded={expanded === target.id} onClick={() => setExpanded(expanded === target.id ? null : target.id)}>Configure {target.id}</button>
                  <Switch checked={target.enabled} label={`Enable ${target.id}`} onChange={(checked) => changeTarget(target.id, (entry) => ({ ...entry, enabled: checked }))} />
                </div>
                {problem ? <p className="settings-note subagent-not-ready">{problem}</p> : null}
                {expanded === target.id ? (
                  <div className="subagent-destination-form">
                    <label>
                      Provider
                      <select className="settings-input" aria-label="Provider" value={target.provider} onChange={(event) => changeTarget(target.id, (entry) => withProvider(entry, event.target.value as Provider))}>
                        {DESTINATION_PROVIDERS.map((each) => <option key={each} value={each}>{PROVIDER_LABELS[each]}</option>)}
                      </select>
                    </label>
                    <label>
                      Model
                      <input className="settings-input" aria-label="Model" placeholder="Provider default" value={target.model} maxLength={128} onChange={(event) => changeTarget(target.id, (entry) => ({ ...entry, model: event.target.value }))} />
                    </label>
                    <label>
                      Reasoning
                      <select className="settings-input" aria-label="Reasoning" value={target.reasoningMode} onChange={(event) => changeTarget(target.id, (entry) => ({ ...entry, reasoningMode: event.target.value as ChildAgentTarget["reasoningMode"] }))}>
                        {REASONING.map((each) => <option key={each.value} value={each.value}>{each.label}</option>)}
                      </select>
                    </label>
                    {target.reasoningMode !== "inherit" ? (
                      <label>
                        {target.reasoningMode === "fixed" ? "Level" : "Ceiling"}
                        <select
                          className="settings-input"
                          aria-label={target.reasoningMode === "fixed" ? "Level" : "Ceiling"}
                          value={target.reasoningMode === "fixed" ? target.reasoningEffort : target.reasoningMaxEffort}
                          onChange={(event) => changeTarget(target.id, (entry) => (entry.reasoningMode === "fixed" ? { ...entry, reasoningEffort: event.target.value } : { ...entry, reasoningMaxEffort: event.target.value }))}
                        >
                          {EFFORTS.map((each) => <option key={each} value={each}>{EFFORT_LABELS[each]}</option>)}
                        </select>
                      </label>
                    ) : null}
                    <label>
                      When to use
                      <textarea className="settings-input" aria-label="When to use" maxLength={400} placeholder="How the model should decide to use this sub-agent" value={target.description} onChange={(event) => changeTarget(target.id, (entry) => ({ ...entry, description: event.target.value }))} />
                    </label>
                    <button type="button" className="settings-button danger" onClick={() => changeCrew(crew.targets.filter((entry) => entry.id !== target.id))}>Remove sub-agent</button>
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
        <form
          className="settings-inline"
          onSubmit={(event) => {
            event.preventDefault();
            if (!full) add();
          }}
        >
          <input className="settings-input" aria-label="Sub-agent name" placeholder="Name, e.g. reviewer" value={name} maxLength={40} disabled={full} onChange={(event) => setName(typedName(event.target.value))} />
          <select className="settings-input" aria-label="Sub-agent provider" value={provider} disabled={full} onChange={(event) => setProvider(event.target.value as Provider)}>
            {DESTINATION_PROVIDERS.map((each) => <option key={each} value={each}>{PROVIDER_LABELS[each]}</option>)}
          </select>
          <button type="submit" className="settings-button" disabled={full}>Add sub-agent</button>
        </form>
        {full ? <p className="settings-note">This preset has reached its 24-sub-agent limit.</p> : null}
      </div>
      <ul className="settings-note subagent-boundaries">
        <li>Inherits your permission mode</li>
        <li>Runs in the thread’s own folder</li>
        <li>Sub-agents cannot delegate further</li>
        <li>Frozen when a thread starts</li>
      </ul>
    </div>
  );
}

/** The default model of a provider, for a guidance entry when the provider lists none. */
const DEFAULT_MODELS: Record<Provider, string> = { openai: DEFAULT_OPENAI_MODEL, openrouter: "", lmstudio: "", claude: "claude-fable-5", cursor: "auto" };

/** Notes that tell parent agents when to use each model; one entry is edited at a time. */
function ModelGuidanceEditor({ entries, onChange, onDirty, choices, lmStudioBaseUrl }: {
  entries: ModelGuidance[]; onChange(entries: ModelGuidance[]): void; onDirty(dirty: boolean): void;
  /** The provider's model choices (its catalogue, else the built-in list). */
  choices: (provider: Provider) => ModelChoice[];
  lmStudioBaseUrl: string;
}) {
  const { confirm } = useSettingsWindow();
  const [form, setForm] = useState<{ value: GuidanceForm; editing: { index: number; entry: ModelGuidance } | null; attempted: boolean; dirty: boolean } | null>(null);
  const states = guidanceStates(entries);
  const begin = async (value: GuidanceForm, editing: { index: number; entry: ModelGuidance } | null) => {
    if (form?.dirty && !(await confirm({ message: DISCARD_QUESTION, confirm: "Discard changes", cancel: "Keep editing" }))) return;
    setForm({ value, editing, attempted: false, dirty: false });
    onDirty(false);
  };
  const edit = (change: Partial<GuidanceForm>) => {
    if (!form) return;
    setForm({ ...form, value: { ...form.value, ...change }, dirty: true });
    onDirty(true);
  };
  const problem = form ? formProblem(form.value, entries, form.editing?.index ?? null) : null;
  const close = () => {
    setForm(null);
    onDirty(false);
  };
  const save = () => {
    if (!form || !problem || problem.now) return;
    if (problem.onSave) {
      setForm({ ...form, attempted: true });
      return;
    }
    onChange(savedGuidance(entries, form.value, form.editing));
    close();
  };
  // A provider's models: its choices, else its default model.
  const providerModels = (provider: Provider) => {
    const listed = choices(provider).map((choice) => choice.id);
    return listed.length > 0 ? listed : DEFAULT_MODELS[provider] ? [DEFAULT_MODELS[provider]] : [];
  };
  const label = (provider: Provider, model: string) => modelLabel(choices(provider), model);
  const formProvider = form?.value.provider;
  // OpenRouter's and LM Studio's lists load when the form turns to them.
  useEffect(() => {
    const { catalogues } = providerAccounts();
    if (formProvider === "lmstudio" && !catalogues.lmStudioIsFor(lmStudioBaseUrl)) void catalogues.loadLmStudio(lmStudioBaseUrl);
    if (formProvider === "openrouter" && catalogues.getState().openrouter.models === null && !catalogues.getState().openrouter.loading) void catalogues.loadOpenRouter();
  }, [formProvider, lmStudioBaseUrl]);
  const taken = (model: string) => (form && entries.some((entry, at) => at !== form.editing?.index && entry.provider === form.value.provider && entry.model.trim() === model) ? "Already has guidance" : null);
  return (
    <div className="subagent-guidance">
      <div className="settings-inline">
        <span className="settings-note">Notes for parent agents · {entries.length} of {GUIDANCE_LIMIT}</span>
        <button type="button" className="settings-button" disabled={entries.length >= GUIDANCE_LIMIT} title={entries.length >= GUIDANCE_LIMIT ? GUIDANCE_LIMIT_NOTE : undefined}
          onClick={() => void begin({ ...firstFreeModel(entries, providerModels), note: "" }, null)}>Add model</button>
      </div>
      {entries.length >= GUIDANCE_LIMIT ? <p className="settings-note">{GUIDANCE_LIMIT_NOTE}</p> : null}
      {entries.length === 0 ? <p className="settings-note">No model guidance yet. Parent agents use their own judgment for every model.</p> : null}
      <ul className="subagent-guidance-list" aria-label="Model guidance entries">
        {entries.map((entry, index) => (
          <li key={`${entry.provider}-${entry.model}-${index}`} className="subagent-guidance-entry" data-model={entry.model}>
            <strong>{entry.model ? label(entry.provider, entry.model) : "No model"}</strong> <span className="settings-note">{PROVIDER_LABELS[entry.provider]}</span>
            {entry.model && label(entry.provider, entry.model) !== entry.model ? <span className="settings-note">{entry.model}</span> : null}
            {states[index] ? <span className="settings-note subagent-warning">{states[index]}</span> : null}
            <span className="settings-note">{entry.note || "No instructions"}</span>
            <button type="button" className="settings-button" onClick={() => void begin({ ...entry }, { index, entry })}>Edit</button>
            <button type="button" className="settings-button danger" onClick={() => {
              onChange(entries.filter((_entry, at) => at !== index));
              // An edit of another entry stays on its entry.
              if (form?.editing && form.editing.index > index) setForm({ ...form, editing: { ...form.editing, index: form.editing.index - 1 } });
              else if (form?.editing?.index === index) close();
            }}>Remove</button>
          </li>
        ))}
      </ul>
      {form ? (
        <form className="subagent-guidance-form" aria-label="Model guidance form" onSubmit={(event) => {
          event.preventDefault();
          save();
        }}>
          <p className="settings-note">{form.editing ? `Edit guidance for ${PROVIDER_LABELS[form.editing.entry.provider]} ${label(form.editing.entry.provider, form.editing.entry.model)}` : "New model guidance"}</p>
          <select className="settings-input" aria-label="Guidance provider" value={form.value.provider} onChange={(event) => {
            const provider = event.target.value as Provider;
            const free = providerModels(provider).find((model) => !entries.some((entry, at) => at !== form.editing?.index && entry.provider === provider && entry.model === model));
            edit({ provider, model: free ?? providerModels(provider)[0] ?? "" });
          }}>
            {GUIDANCE_PROVIDER_ORDER.map((provider) => <option key={provider} value={provider}>{PROVIDER_LABELS[provider]}</option>)}
          </select>
          <ModelSelect className="settings-input" provider={form.value.provider} label="Guidance model" value={form.value.model} unavailable={taken}
            choices={withSavedModel(form.value.provider, choices(form.value.provider), form.value.model)} onChoose={(model) => edit({ model })} />
          <textarea className="settings-input" aria-label="When and how to use it" rows={3} maxLength={NOTE_LIMIT}
            placeholder="For example: use for careful code review and test plans; avoid for quick mechanical edits." value={form.value.note} onChange={(event) => edit({ note: event.target.value })} />
          <p className="settings-note">Save stages this entry. Save settings applies it; closing Settings without saving discards it.</p>
          {problem?.now ? <p className="settings-note subagent-warning" role="alert">{problem.now}</p> : null}
          {form.attempted && problem?.onSave ? <p className="settings-note subagent-warning" role="alert">{problem.onSave}</p> : null}
          <button type="button" className="settings-button" onClick={close}>Cancel</button>
          <button type="submit" className="settings-button primary" disabled={problem?.now !== null}>Save</button>
        </form>
      ) : null}
    </div>
  );
}

type ProjectPolicy = { enabled?: unknown; maxConcurrent?: unknown; childAgents?: unknown };
const projectName = (project: DraftProject) => (typeof project.name === "string" && project.name ? project.name : typeof project.path === "string" ? project.path : project.id);
const overridesOf = (project: DraftProject) => (typeof project.overrides === "object" && project.overrides !== null ? project.overrides as Record<string, unknown> : {});
const ownSetup = (project: DraftProject): ProjectPolicy | null => {
  const setup = overridesOf(project).subagents;
  return typeof setup === "object" && setup !== null ? setup as ProjectPolicy : null;
};

/** Custom agent profiles: stored at once, not with "Save settings". */
function CustomAgentProfiles() {
  const { confirm } = useSettingsWindow();
  const [agents, setAgents] = useState<StoredCustomAgent[]>(() => normalizeCustomAgents(readStoredValue<unknown>(CUSTOM_AGENTS_KEY, [])));
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const [instructions, setInstructions] = useState("");
  const store = (next: StoredCustomAgent[]) => {
    setAgents(next);
    writeStoredValue(CUSTOM_AGENTS_KEY, next);
  };
  const added = newCustomAgent(name, instructions, "");
  return (
    <div className="subagent-custom-agents">
      <button type="button" className="settings-button" aria-expanded={open} onClick={() => setOpen(!open)}>Custom agent profiles</button>
      <p className="settings-note">Optional specialist instructions that can be exposed alongside your sub-agent presets.</p>
      {open ? (
        <>
          <ul className="subagent-custom-list" aria-label="Custom agent profiles">
            {agents.map((agent) => (
              <li key={agent.id} className="subagent-custom-agent" data-agent={agent.name}>
                <Switch checked={agent.enabled} label={`${agent.enabled ? "Disable" : "Enable"} ${agent.name}`} onChange={(checked) => store(agents.map((entry) => (entry.id === agent.id ? { ...entry, enabled: checked } : entry)))} />
                <strong>{agent.name}</strong>
                <span className="settings-note">{agent.instructions}</span>
                <button type="button" className="settings-button danger" onClick={async () => {
                  if (await confirm({ message: `Delete the custom agent “${agent.name}” and its instructions? This cannot be undone.`, confirm: "Delete", danger: true })) {
                    store(agents.filter((entry) => entry.id !== agent.id));
                  }
                }}>Delete</button>
              </li>
            ))}
          </ul>
          <input className="settings-input" aria-label="Agent name" placeholder="Agent name (for example: reviewer)" value={name} onChange={(event) => setName(event.target.value)} />
          <textarea className="settings-input" aria-label="Specialist instructions" placeholder="Specialist instructions" rows={3} value={instructions} onChange={(event) => setInstructions(event.target.value)} />
          <button type="button" className="settings-button" disabled={added === null} onClick={() => {
            const agent = newCustomAgent(name, instructions, crypto.randomUUID());
            if (!agent) return;
            store([...agents, agent]);
            setName("");
            setInstructions("");
          }}>Add custom agent</button>
        </>
      ) : null}
    </div>
  );
}

const presetSummary = (preset: ChildAgentPreset) => {
  const providers = [...new Set(preset.policy.childAgents.targets.map((target) => PROVIDER_LABELS[target.provider]))];
  return [`${preset.policy.childAgents.targets.length} configured`, `${preset.policy.maxConcurrent} at a time`, ...(providers.length > 0 ? [providers.join(", ")] : []), ...(preset.policy.enabled ? [] : ["delegation off"])].join(" · ");
};

export function SubagentsPane({ readings }: { readings?: () => ReadinessReadings }) {
  const { draft, update, host } = useSettingsWindow();
  const settings = draft.settings;
  const sources = useModelSources(settings.lmStudioBaseUrl);
  const known = readings?.() ?? host.readiness?.() ?? NO_READINGS;
  const [creating, setCreating] = useState<string | null>(null);
  const [expandedPreset, setExpandedPreset] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [editingDefaults, setEditingDefaults] = useState(false);
  const [scope, setScope] = useState<string>("app");
  const change = (patch: Partial<AppSettings>) => update((state) => ({ ...state, settings: { ...state.settings, ...patch } }));
  const projects = draft.projects;
  const scoped = scope === "app" ? null : projects.find((project) => project.id === scope) ?? null;
  const setProject = (projectId: string, setup: ProjectPolicy | null) => update((state) => ({
    ...state,
    projects: state.projects.map((project) => {
      if (project.id !== projectId) return project;
      const overrides = { ...overridesOf(project) };
      if (setup === null) delete overrides.subagents;
      else overrides.subagents = setup;
      const { overrides: _old, ...rest } = project;
      return Object.keys(overrides).length > 0 ? { ...rest, overrides } : rest;
    }),
  }));
  const scopedSetup = scoped ? ownSetup(scoped) : null;
  const scopedCrew = scopedSetup ? normalizeCrew(scopedSetup.childAgents) : settings.childAgents;
  const scopedPolicy = scoped && scopedSetup
    ? { enabled: scopedSetup.enabled === true, crew: scopedCrew, maxConcurrent: crewLimit(scopedSetup.maxConcurrent, scopedCrew) }
    : { enabled: settings.subagentsEnabled, crew: settings.childAgents, maxConcurrent: settings.subagentMax };
  const presets = settings.childAgentPresets;
  const changePreset = (id: string, policy: ChildAgentPreset["policy"]) => change({ childAgentPresets: presets.map((preset) => (preset.id === id ? { ...preset, policy } : preset)) });
  const [applying, setApplying] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  // A new preset starts as a copy of the setup the active project uses: its own, else the defaults.
  const active = host.activeProject();
  const activeOwn = active ? ownSetup(projects.find((project) => project.id === active.id) ?? active) : null;
  const copyScope = active && activeOwn ? projectName(active) : "Chats & project defaults";
  const applyPreset = (preset: ChildAgentPreset, projectId: string | null) => {
    const crew = normalizeCrew({ ...preset.policy.childAgents, enabled: true });
    const policy = { enabled: preset.policy.enabled, maxConcurrent: crewLimit(preset.policy.maxConcurrent, crew), childAgents: { ...crew, enabled: true } };
    const project = projectId === null ? null : projects.find((entry) => entry.id === projectId) ?? null;
    if (project) setProject(project.id, policy);
    else change({ subagentsEnabled: policy.enabled, subagentMax: policy.maxConcurrent, childAgents: policy.childAgents });
    setNotice(`${preset.name || "Preset"} is now the sub-agent setup for ${project ? projectName(project) : "Chats & project defaults"}.`);
    setApplying(null);
  };
  const createPreset = () => {
    const name = (creating ?? "").trim().slice(0, 60);
    if (name === "" || presets.length >= MAX_PRESETS) return;
    const id = uniqueId(name, new Set(presets.map((preset) => preset.id)), "crew-preset", Date.now());
    const ownCrew = activeOwn ? normalizeCrew(activeOwn.childAgents) : null;
    const policy = activeOwn && ownCrew
      ? { enabled: activeOwn.enabled === true, maxConcurrent: crewLimit(activeOwn.maxConcurrent, ownCrew), childAgents: { ...ownCrew, enabled: true } }
      : { enabled: settings.subagentsEnabled, maxConcurrent: settings.subagentMax, childAgents: { ...settings.childAgents, enabled: true } };
    change({ childAgentPresets: [...presets, { id, name, policy }] });
    setCreating(null);
    setExpandedPreset(id);
    setNotice(null);
  };
  return (
    <div className="settings-pane subagents-pane">
      <Section title="Sub-agent workflow">
        <Row
          title="Tavrin Zedi sub-agents V2 (Preview)"
          description="Lets parents and sub-agents message each other while work continues. Native Claude Zedi and Codex sub-agents aren’t affected."
          control={<Switch checked={settings.managedSubagentV2} label="Tavrin Zedi sub-agents V2" onChange={(checked) => change({ managedSubagentV2: checked })} />}
        />
        <Row
          title="Archive sub-agent threads automatically"
          description="Move settled sub-agent threads to Archived once their parent finishes. V2 assignments also need explicit parent or user sign-off; active work and pending guidance stay visible."
          control={<Switch checked={settings.autoArchiveSubagentThreads} label="Archive sub-agent threads automatically" onChange={(checked) => change({ autoArchiveSubagentThreads: checked })} />}
        />
      </Section>
      <Section
        title="Reusable sub-agent setup"
        description="Every new thread starts with sub-agents off. Enable spawning in that thread's composer when needed. Saved crews and limits remain available; existing thread opt-ins are kept."
      >
        <div className="settings-inline">
          <button type="button" className="settings-button" aria-expanded={editingDefaults} onClick={() => setEditingDefaults(!editingDefaults)}>{editingDefaults ? "Done editing" : "Edit defaults"}</button>
        </div>
        {editingDefaults ? (
          <>
            <p className="settings-note">The saved switch below applies to older threads that still use defaults. It does not enable spawning in new threads.</p>
            <label className="settings-inline">
              <span>Edit defaults for</span>
              <select className="settings-input" aria-label="Edit defaults for" value={scoped ? scope : "app"} onChange={(event) => setScope(event.target.value)}>
                <option value="app">App defaults — Chats and projects without an override</option>
                {projects.map((project) => <option key={project.id} value={project.id}>{projectName(project)} — This project only</option>)}
              </select>
            </label>
            {scoped && scopedSetup ? (
              <button type="button" className="settings-button" onClick={() => {
                setProject(scoped.id, null);
                setNotice(`${projectName(scoped)} now uses Chats & project defaults.`);
              }}>Use app defaults for this project</button>
            ) : null}
            <PolicyEditor
              enabled={scopedPolicy.enabled}
              maxConcurrent={scopedPolicy.maxConcurrent}
              crew={scopedPolicy.crew}
              readings={known}
              onChange={(policy) => {
                if (scoped) setProject(scoped.id, { ...(scopedSetup ?? {}), enabled: policy.enabled, maxConcurrent: policy.maxConcurrent, childAgents: policy.crew });
                else change({ subagentsEnabled: policy.enabled, subagentMax: policy.maxConcurrent, childAgents: policy.crew });
              }}
            />
          </>
        ) : null}
      </Section>
      <Section
        title="Model guidance"
        description="Tell parent agents when to use each model in their crew. Notes are suggestions only; they never add sub-agents or affect native Claude Zedi and Codex sub-agents."
      >
        <ModelGuidanceEditor
          entries={settings.subagentModelGuidance}
          choices={(provider) => providerModelChoices(provider, sources)}
          lmStudioBaseUrl={settings.lmStudioBaseUrl}
          onChange={(entries) => change({ subagentModelGuidance: entries.map((entry) => ({ ...entry, note: cleanGuidanceNote(entry.note) })) })}
          onDirty={(dirty) => update((state) => (state.unsavedGuidance === dirty ? state : { ...state, unsavedGuidance: dirty }))}
        />
      </Section>
      <Section title="Custom agents">
        <CustomAgentProfiles />
      </Section>
      <Section title="Sub-agent presets" description="Save providers, models, reasoning, and concurrency as one reusable setup.">
        <div className="settings-inline">
          <span className="settings-note">{presets.length} of {MAX_PRESETS}</span>
          <button type="button" className="settings-button" disabled={presets.length >= MAX_PRESETS || creating !== null} onClick={() => setCreating("")}>Create preset</button>
        </div>
        {creating !== null ? (
          <form
            className="subagent-preset-form"
            onSubmit={(event) => {
              event.preventDefault();
              createPreset();
            }}
          >
            <p className="settings-note">Create a preset. Name the reusable setup before configuring it.</p>
            <p className="settings-note">Starts as a copy of the setup currently used by {copyScope}. Editing this preset will not change that setup until you apply it.</p>
            <input className="settings-input" aria-label="Preset name" placeholder="For example, Zedi review sub-agents" maxLength={60} value={creating} onChange={(event) => setCreating(event.target.value)} />
            <button type="button" className="settings-button" onClick={() => setCreating(null)}>Cancel</button>
            <button type="submit" className="settings-button primary" disabled={creating.trim() === ""}>Create and configure</button>
          </form>
        ) : null}
        {presets.length === 0 && creating === null ? <p className="settings-note">No presets yet. Create one to configure a reusable group of sub-agents, then apply it wherever you need it.</p> : null}
        <ul className="subagent-presets" aria-label="Sub-agent presets">
          {presets.map((preset) => (
            <li key={preset.id} className="subagent-preset" data-preset={preset.id}>
              <div className="settings-inline">
                {renaming === preset.id ? (
                  <input
                    className="settings-input" aria-label="Rename preset" placeholder="Name this preset" maxLength={60} autoFocus value={preset.name}
                    onChange={(event) => change({ childAgentPresets: presets.map((entry) => (entry.id === preset.id ? { ...entry, name: event.target.value } : entry)) })}
                    onBlur={() => setRenaming(null)}
                    onKeyDown={(event) => {
                      if (event.key === "Enter" || event.key === "Escape") {
                        event.preventDefault();
                        event.stopPropagation();
                        setRenaming(null);
                      }
                    }}
                  />
                ) : (
                  <button type="button" className="settings-button" aria-expanded={expandedPreset === preset.id} onClick={() => setExpandedPreset(expandedPreset === preset.id ? null : preset.id)}>{preset.name || "Untitled preset"}</button>
                )}
                <span className="settings-note">{presetSummary(preset)}</span>
                <button type="button" className="settings-button" onClick={() => setRenaming(preset.id)}>Rename preset</button>
                <button type="button" className="settings-button" aria-expanded={applying === preset.id} onClick={() => setApplying(applying === preset.id ? null : preset.id)}>Apply</button>
                <button type="button" className="settings-button danger" onClick={() => change({ childAgentPresets: presets.filter((entry) => entry.id !== preset.id) })}>Delete</button>
              </div>
              {applying === preset.id ? (
                <ul className="subagent-apply" aria-label={`Apply ${preset.name || "Untitled preset"}`}>
                  <li>
                    <button type="button" className="settings-button" title="Use this preset for chats and projects without their own setup" onClick={() => applyPreset(preset, null)}>Chats & project defaults</button>
                  </li>
                  {projects.map((project) => (
                    <li key={project.id}>
                      <button type="button" className="settings-button" title={ownSetup(project) ? "Replace this project's custom sub-agent setup" : "Give this project its own sub-agent setup"} onClick={() => applyPreset(preset, project.id)}>{projectName(project)}</button>
                    </li>
                  ))}
                  {projects.filter((project) => ownSetup(project) !== null).map((project) => (
                    <li key={`reset-${project.id}`}>
                      <button type="button" className="settings-button" title="Remove its custom sub-agent setup" onClick={() => {
                        setProject(project.id, null);
                        setNotice(`${projectName(project)} now uses Chats & project defaults.`);
                        setApplying(null);
                      }}>Reset {projectName(project)} to chat defaults</button>
                    </li>
                  ))}
                </ul>
              ) : null}
              {expandedPreset === preset.id ? (
                <PolicyEditor
                  enabled={preset.policy.enabled}
                  maxConcurrent={preset.policy.maxConcurrent}
                  crew={preset.policy.childAgents}
                  readings={known}
                  onChange={(policy) => changePreset(preset.id, { enabled: policy.enabled, maxConcurrent: policy.maxConcurrent, childAgents: policy.crew })}
                />
              ) : null}
            </li>
          ))}
        </ul>
        {notice ? <Status tone="success">{notice}</Status> : null}
      </Section>
    </div>
  );
}
