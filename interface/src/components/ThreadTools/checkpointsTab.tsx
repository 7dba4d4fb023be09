// The Checkpoints tab: "Save current state", the note, and one card per checkpoint of the
// thread's folders with its state, statistics, lineage and actions.
import { useState, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import { samePath } from "../../features/chat/threadRecords";
import type { ProjectCheckpoints } from "../../features/checkpoints/projectCheckpoints";
import { restorable, shownState, statistics, type Checkpoint } from "../../features/checkpoints/records";
import { registerDockTab, type TabContext } from "./registry";

export const CHECKPOINTS_NOTE = "Every model run is protected automatically.";
export const CHECKPOINTS_RESTORE_NOTE =
  "Restore moves the complete source worktree to that point. Tavrin Zedi saves the current state first, while Git commits and ignored files remain unchanged. Accept only marks a run as reviewed here; it does not commit, merge, or push anything.";
const OVERLAP_WARNING = "Another thread was editing this shared worktree during the run, so this snapshot can include both threads’ changes.";
const ACCEPT_TITLE = "Mark this run as reviewed. Nothing is committed, merged, or pushed.";

const timeOf = (checkpoint: Checkpoint) => new Date(checkpoint.completedAt ?? checkpoint.createdAt).toLocaleString();

function CheckpointCard({ checkpoint, checkpoints }: { checkpoint: Checkpoint; checkpoints: ProjectCheckpoints }) {
  const head = checkpoint.workspacePath ? checkpoints.head(checkpoint.workspacePath) : undefined;
  const position = head?.checkpointId === checkpoint.id ? ` · current ${head.position} state` : "";
  const busy = checkpoints.busy() !== null;
  const running = checkpoint.status === "running";
  const diff = checkpoints.diff(checkpoint.id);
  const parent = checkpoint.parentId ? checkpoints.get(checkpoint.parentId) : undefined;
  const stats = statistics(checkpoint);
  const marker = !checkpoint.workspacePath || checkpoint.status === "legacy" || !checkpoint.beforeCommit;
  const label = inRunOrder(checkpoint.label);
  return (
    <li className="checkpoint-card" data-status={checkpoint.status} data-checkpoint={checkpoint.id}>
      <div className="checkpoint-head">
        <span className="checkpoint-icon" data-state={running || busy ? "busy" : checkpoint.accepted ? "accepted" : "plain"} aria-hidden="true" />
        <strong className="checkpoint-label">{label}</strong>
      </div>
      <p className="checkpoint-state">{shownState(checkpoint)}{position}</p>
      <p className="checkpoint-meta">{timeOf(checkpoint)}</p>
      {checkpoint.threadLabel ? <p className="checkpoint-meta">{inRunOrder(checkpoint.threadLabel)}</p> : null}
      {checkpoint.provider ? <p className="checkpoint-meta">{[checkpoint.provider, checkpoint.model].filter(Boolean).join(" · ")}</p> : null}
      {checkpoint.branch ? <p className="checkpoint-meta">{inRunOrder(checkpoint.branch)}</p> : null}
      {stats ? <p className="checkpoint-stats">{stats}</p> : null}
      {checkpoint.parentId ? (
        <p className="checkpoint-meta">Continues from {parent ? inRunOrder(parent.label) : "an earlier saved state"} · {checkpoint.parentPosition}</p>
      ) : null}
      {checkpoint.status === "safety" && checkpoint.restoredFromId ? <p className="checkpoint-meta">Safety copy created before a restore</p> : null}
      {checkpoint.overlappingRun ? <p className="checkpoint-warning">{OVERLAP_WARNING}</p> : null}
      {checkpoint.error ? <p className="git-error">{checkpoint.error}</p> : null}
      {marker ? null : (
        <div className="checkpoint-actions">
          {checkpoint.afterCommit ? (
            <button type="button" className="toolbar-button" disabled={busy} onClick={() => void checkpoints.previewCheckpoint(checkpoint.id)}>{diff !== undefined ? "Hide changes" : "Preview"}</button>
          ) : null}
          {checkpoint.status === "safety" ? (
            <button type="button" className="toolbar-button" disabled={busy || running || !restorable(checkpoint, "after")} onClick={() => void checkpoints.restoreCheckpoint(checkpoint.id, "after")}>Restore safety copy</button>
          ) : (
            <>
              <button type="button" className="toolbar-button" disabled={busy || running} onClick={() => void checkpoints.restoreCheckpoint(checkpoint.id, "before")}>Restore before</button>
              <button type="button" className="toolbar-button" disabled={busy || running || !restorable(checkpoint, "after")} onClick={() => void checkpoints.restoreCheckpoint(checkpoint.id, "after")}>
                {checkpoint.status === "restored-before" ? "Reapply run" : "Restore result"}
              </button>
            </>
          )}
          <button type="button" className="toolbar-button" disabled={busy || running} title={ACCEPT_TITLE} onClick={() => checkpoints.toggleCheckpointAccepted(checkpoint.id)}>
            {checkpoint.accepted ? "Undo accept" : "Accept"}
          </button>
          <button type="button" className="icon-button checkpoint-delete" disabled={busy || running} aria-label={`Delete ${label}`} title={`Delete ${label}`} onClick={() => void checkpoints.removeCheckpoint(checkpoint.id)}>
            ×
          </button>
        </div>
      )}
      {diff !== undefined ? (
        <pre className="git-preview-text checkpoint-diff" aria-label={`Changes of ${label}`}>{diff.trim() === "" ? "No source changes were recorded in this run." : diff}</pre>
      ) : null}
    </li>
  );
}

export function CheckpointsTab({ context }: { context: TabContext }) {
  const checkpoints = context.tools?.checkpoints;
  useSyncExternalStore(checkpoints?.subscribe ?? (() => () => undefined), checkpoints?.version ?? (() => 0));
  const [saving, setSaving] = useState(false);
  if (!checkpoints) return null;
  const folders = context.isolated ? [context.cwd, context.projectPath] : [context.projectPath];
  const shown = checkpoints.list().filter((checkpoint) => checkpoint.workspacePath !== null && folders.some((folder) => samePath(folder, checkpoint.workspacePath!)));
  const threadId = context.threadId;

  async function save() {
    if (!threadId || !checkpoints) return;
    setSaving(true);
    try {
      await checkpoints.createCheckpoint(threadId, context.cwd);
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="checkpoints-tab">
      <button type="button" className="toolbar-button" disabled={!threadId || saving || checkpoints.busy() !== null} onClick={() => void save()}>
        {saving ? "Saving current state…" : "Save current state"}
      </button>
      <p className="git-note">{CHECKPOINTS_NOTE}</p>
      <p className="git-note">{CHECKPOINTS_RESTORE_NOTE}</p>
      {shown.length === 0 ? (
        <div className="checkpoints-empty">
          <strong>No checkpoints yet</strong>
          <p className="git-note">The first project run will automatically create a restorable checkpoint.</p>
        </div>
      ) : (
        <ul className="checkpoint-list" aria-label="Checkpoints">
          {shown.map((checkpoint) => <CheckpointCard key={checkpoint.id} checkpoint={checkpoint} checkpoints={checkpoints} />)}
        </ul>
      )}
    </div>
  );
}

registerDockTab({
  id: "checkpoints",
  subtitle: () => "Automatic, reversible project snapshots",
  render: (context) => <CheckpointsTab context={context} />,
});
