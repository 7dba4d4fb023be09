import { useState, useSyncExternalStore } from "react";
import { ACCEPT_TITLE, CHILD_NOTE, LOCKED_NOTE, SETUP_UPDATED, STATUS_LABEL, type SubagentActions } from "../../features/agents/subagentPanel";
import "./Subagents.css";

/** The composer's "Sub-agents: …" button and the thread's panel under it. */
export function SubagentsButton({ threadId, actions }: { threadId: string; actions: SubagentActions }) {
  const [open, setOpen] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [details, setDetails] = useState<string | null>(null);
  // The panel reads the actions as they are whenever a child or the switch changes.
  const version = useSyncExternalStore(actions.subscribe, () => JSON.stringify([actions.enabled(threadId), actions.locked(threadId), actions.children(threadId)]));
  void version;
  const child = actions.isChild(threadId);
  const enabled = !child && actions.enabled(threadId);
  const locked = actions.locked(threadId);
  const children = actions.children(threadId);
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
              {locked ? <p className="subagents-note">{LOCKED_NOTE}</p> : null}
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
