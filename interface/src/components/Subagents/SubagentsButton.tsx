import { useState, useSyncExternalStore } from "react";
import {
  ACCEPT_TITLE, CHILD_NOTE, LIMIT_LOCKED, LIMIT_NOTE, NATIVE_EFFORTS, nativeEngine, noNativeAgents, SETUP_UPDATED, STATUS_LABEL, TAVRIN_ENGINE, typedTokens,
  type NativeChildOptions, type NativeProvider, type SubagentActions,
} from "../../features/agents/subagentPanel";
import { providerModelChoices, withSavedModel } from "../../features/providers/modelChoices";
import { getAppSettings } from "../../features/settings/store";
import { useModelSources } from "../ModelChoices/useModelSources";
import "./Subagents.css";

/** The composer's "Sub-agents: …" button and the thread's panel under it. */
export function SubagentsButton({ threadId, actions }: { threadId: string; actions: SubagentActions }) {
  const [open, setOpen] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [details, setDetails] = useState<string | null>(null);
  // The panel reads the actions as they are whenever a child or the switch changes.
  const version = useSyncExternalStore(actions.subscribe, () => JSON.stringify([actions.enabled(threadId), actions.locked(threadId), actions.lockNote(threadId), actions.children(threadId), actions.setup(threadId)]));
  void version;
  const child = actions.isChild(threadId);
  const enabled = !child && actions.enabled(threadId);
  const locked = actions.locked(threadId);
  const lockNote = actions.lockNote(threadId);
  const children = actions.children(threadId);
  const setup = actions.setup(threadId);
  const native = nativeEngine(setup.providerLabel);
  const limit = setup.engine === "native" ? setup.nativeMaxConcurrent : setup.maxConcurrent;
  const ceiling = setup.engine === "native" ? 24 : setup.ceiling;
  const changed = () => setNotice(SETUP_UPDATED);
  return (
    <span className="subagents">
      <button type="button" className="composer-button subagents-button" title="Manage sub-agents for this thread" aria-expanded={open} onClick={() => setOpen(!open)}>
        Sub-agents: {child ? "Sub-agent" : enabled ? "On" : "Off"}
      </button>
      {open ? (
        <div className="subagents-panel" role="dialog" aria-label="Sub-agents">
          {child ? (
            <p className="subagents-note">{CHILD_NOTE}</p>
          ) : (
            <>
              <div className="subagents-engines" role="radiogroup" aria-label="Sub-agent engine">
                <label className="subagents-engine">
                  <input type="radio" name={`engine-${threadId}`} checked={setup.engine === "tavrin"} disabled={locked} onChange={() => { actions.setEngine(threadId, "tavrin"); changed(); }} />
                  <span>{TAVRIN_ENGINE.label}</span> <span className="subagents-note">{TAVRIN_ENGINE.detail}</span>
                </label>
                <label className="subagents-engine">
                  <input type="radio" name={`engine-${threadId}`} checked={setup.engine === "native"} disabled={locked || !setup.nativeAvailable} onChange={() => { actions.setEngine(threadId, "native"); changed(); }} />
                  <span>{native.label}</span> <span className="subagents-note">{setup.nativeAvailable ? native.detail : noNativeAgents(setup.providerLabel)}</span>
                </label>
              </div>
              <label className="subagents-switch">
                <input
                  type="checkbox"
                  role="switch"
                  checked={enabled}
                  disabled={locked}
                  aria-label="Allow sub-agent spawning"
                  onChange={(event) => {
                    actions.setEnabled(threadId, event.target.checked);
                    setNotice(SETUP_UPDATED);
                  }}
                />
                Allow sub-agent spawning
              </label>
              <div className="subagents-limit-row">
                <span>Max running at once</span>
                <button type="button" className="text-button" aria-label="Fewer at once" disabled={locked || !enabled || limit <= 1} onClick={() => { actions.setLimit(threadId, limit - 1); changed(); }}>−</button>
                <span className="subagents-limit" aria-label="Max running at once">{limit}</span>
                <button type="button" className="text-button" aria-label="More at once" disabled={locked || !enabled || limit >= ceiling} onClick={() => { actions.setLimit(threadId, limit + 1); changed(); }}>+</button>
              </div>
              <p className="subagents-note">{locked ? LIMIT_LOCKED : LIMIT_NOTE}</p>
              {setup.engine === "native" ? (
                <>
                  {setup.native ? (
                    <NativeChildFields provider={setup.native.provider} options={setup.native.options} locked={locked}
                      onChange={(change) => { actions.setNativeOptions(threadId, change); changed(); }} />
                  ) : null}
                  {setup.nativeRefusal ? <p className="subagents-note subagents-warning" role="alert">{setup.nativeRefusal}</p> : null}
                </>
              ) : (
                <ul className="subagents-crew" aria-label="Crew">
                  {setup.crew.length === 0 ? <li className="subagents-note">No sub-agents configured. Add destinations in Settings › Sub-agents.</li> : null}
                  {setup.crew.map((tile) => (
                    <li key={tile.id} className="subagents-tile" data-destination={tile.id}>
                      <span className="subagents-title">{tile.id}</span>
                      <span className="subagents-model">{tile.summary}</span>
                      <span className="subagents-note">{tile.compaction}</span>
                      {tile.notReady ? <span className="subagents-note subagents-warning">{tile.notReady}</span> : null}
                    </li>
                  ))}
                </ul>
              )}
              {locked && lockNote ? <p className="subagents-note subagents-lock">{lockNote}</p> : null}
              {notice ? <p className="subagents-note" role="status">{notice}</p> : null}
            </>
          )}
          <h3 className="subagents-heading">Live sub-agents</h3>
          {children.length === 0 ? <p className="subagents-note">No sub-agents in this thread yet.</p> : null}
          <ul className="subagents-list" aria-label="Live sub-agents">
            {children.map((entry) => (
              <li key={entry.childId} className="subagents-row" data-child={entry.childId}>
                <span className="subagents-title">{entry.title}</span>
                <span className="subagents-status">{STATUS_LABEL[entry.status] ?? entry.status}</span>
                <span className="subagents-model">{entry.provider} / {entry.model || "provider default"}</span>
                {entry.badges.map((badge) => <span key={badge} className="subagents-badge" data-badge={badge}>{badge}</span>)}
                {entry.latestMessage ? <span className="subagents-message">{entry.latestMessage}</span> : null}
                {entry.result ? <span className="subagents-result">{entry.result}</span> : null}
                <button type="button" className="text-button" aria-expanded={details === entry.childId} onClick={() => setDetails(details === entry.childId ? null : entry.childId)}>Details</button>
                <button type="button" className="text-button" onClick={() => actions.open(entry.childId)}>Open</button>
                {entry.canAccept ? <button type="button" className="text-button" title={ACCEPT_TITLE} onClick={() => actions.accept(entry.childId)}>Accept</button> : null}
                {entry.status === "running" || entry.status === "unknown" ? (
                  <button type="button" className="text-button" title="Stop it and ask the root agent to restart the same task with another approved destination" onClick={() => actions.replace(entry.childId)}>Replace</button>
                ) : null}
                {entry.status === "running" || entry.status === "unknown" ? (
                  <button type="button" className="text-button danger" onClick={() => actions.stop(entry.childId)}>Stop</button>
                ) : null}
                {details === entry.childId ? (
                  <ul className="subagents-details" aria-label={`Messages of ${entry.title}`}>
                    {entry.messages.length === 0 ? <li className="subagents-note">No messages between this sub-agent and its parent.</li> : null}
                    {entry.messages.map((message) => (
                      <li key={message.id} className="subagents-detail" data-direction={message.direction}>
                        {message.direction === "toParent" ? "To parent" : "To sub-agent"} · {message.kind} · {message.state}: {message.text}
                      </li>
                    ))}
                  </ul>
                ) : null}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </span>
  );
}

const EFFORT_NAMES: Record<string, string> = { low: "Low", medium: "Medium", high: "High", xhigh: "Extra high", max: "Maximum", ultra: "Ultra" };

/** The native children's model, reasoning (Codex) and auto-compaction window of the thread. */
function NativeChildFields({ provider, options, locked, onChange }: {
  provider: NativeProvider; options: NativeChildOptions; locked: boolean; onChange(change: Partial<NativeChildOptions>): void;
}) {
  const sources = useModelSources(getAppSettings().lmStudioBaseUrl);
  const catalogueProvider = provider === "claude" ? "claude" : "openai";
  const choices = withSavedModel(catalogueProvider, providerModelChoices(catalogueProvider, sources), options.model, sources);
  const [tokens, setTokens] = useState(options.autoCompactTokens === null ? "" : String(options.autoCompactTokens));
  return (
    <div className="subagents-native" aria-label="Native sub-agent options">
      <label className="subagents-field">
        <span>Child model</span>
        <select aria-label="Child model" value={options.model} disabled={locked} onChange={(event) => onChange({ model: event.target.value })}>
          <option value="">Same as parent</option>
          {choices.map((choice) => <option key={choice.id} value={choice.id}>{choice.detail && choice.detail !== choice.label ? `${choice.label} · ${choice.detail}` : choice.label}</option>)}
        </select>
      </label>
      {provider === "codex" ? (
        <label className="subagents-field">
          <span>Child reasoning</span>
          <select aria-label="Child reasoning" value={options.reasoningEffort} disabled={locked} onChange={(event) => onChange({ reasoningEffort: event.target.value })}>
            <option value="">Parent's level</option>
            {NATIVE_EFFORTS.map((effort) => <option key={effort} value={effort}>{EFFORT_NAMES[effort]}</option>)}
          </select>
        </label>
      ) : null}
      <label className="subagents-field">
        <span>Child auto-compaction</span>
        <input type="text" inputMode="numeric" aria-label="Child auto-compaction" placeholder="Provider default" value={tokens} disabled={locked}
          onChange={(event) => setTokens(event.target.value)}
          onBlur={() => {
            const value = typedTokens(tokens);
            if (value !== options.autoCompactTokens) onChange({ autoCompactTokens: value });
          }} />
      </label>
    </div>
  );
}
