// Sub-agents: the managed workflow's version, automatic archiving, the default crew with its
// limit, and reusable presets. Edits go into the draft and are stored with "Save settings".
import { useState } from "react";
import {
  DESTINATION_PROVIDERS, destinationSummary, EFFORT_LABELS, editedPolicy, MAX_DESTINATIONS, MAX_PRESETS, newDestination, PROVIDER_LABELS, typedName,
  uniqueId, withProvider,
} from "../../../features/agents/crewEditing";
import { destinationNotReady, type ReadinessReadings } from "../../../features/agents/readiness";
import type { AppSettings, ChildAgentCrew, ChildAgentPreset, ChildAgentTarget, Provider } from "../../../features/settings/model";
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

const presetSummary = (preset: ChildAgentPreset) => {
  const providers = [...new Set(preset.policy.childAgents.targets.map((target) => PROVIDER_LABELS[target.provider]))];
  return [`${preset.policy.childAgents.targets.length} configured`, `${preset.policy.maxConcurrent} at a time`, ...(providers.length > 0 ? [providers.join(", ")] : []), ...(preset.policy.enabled ? [] : ["delegation off"])].join(" · ");
};

export function SubagentsPane({ readings }: { readings?: () => ReadinessReadings }) {
  const { draft, update, host } = useSettingsWindow();
  const settings = draft.settings;
  const known = readings?.() ?? host.readiness?.() ?? NO_READINGS;
  const [creating, setCreating] = useState<string | null>(null);
  const [expandedPreset, setExpandedPreset] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const change = (patch: Partial<AppSettings>) => update((state) => ({ ...state, settings: { ...state.settings, ...patch } }));
  const presets = settings.childAgentPresets;
  const changePreset = (id: string, policy: ChildAgentPreset["policy"]) => change({ childAgentPresets: presets.map((preset) => (preset.id === id ? { ...preset, policy } : preset)) });
  const createPreset = () => {
    const name = (creating ?? "").trim().slice(0, 60);
    if (name === "" || presets.length >= MAX_PRESETS) return;
    const id = uniqueId(name, new Set(presets.map((preset) => preset.id)), "crew-preset", Date.now());
    const policy = { enabled: settings.subagentsEnabled, maxConcurrent: settings.subagentMax, childAgents: { ...settings.childAgents, enabled: true } };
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
        <PolicyEditor
          enabled={settings.subagentsEnabled}
          maxConcurrent={settings.subagentMax}
          crew={settings.childAgents}
          readings={known}
          onChange={(policy) => change({ subagentsEnabled: policy.enabled, subagentMax: policy.maxConcurrent, childAgents: policy.crew })}
        />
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
            <p className="settings-note">Name the reusable setup before configuring it.</p>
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
                <button type="button" className="settings-button" aria-expanded={expandedPreset === preset.id} onClick={() => setExpandedPreset(expandedPreset === preset.id ? null : preset.id)}>{preset.name || "Untitled preset"}</button>
                <span className="settings-note">{presetSummary(preset)}</span>
                <button
                  type="button"
                  className="settings-button"
                  onClick={() => {
                    change({ subagentsEnabled: preset.policy.enabled, subagentMax: preset.policy.maxConcurrent, childAgents: { ...preset.policy.childAgents, enabled: true } });
                    setNotice(`${preset.name || "Preset"} is now the sub-agent setup for Chats & project defaults.`);
                  }}
                >
                  Apply
                </button>
                <button type="button" className="settings-button danger" onClick={() => change({ childAgentPresets: presets.filter((entry) => entry.id !== preset.id) })}>Delete</button>
              </div>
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
