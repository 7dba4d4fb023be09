// The Worktrees tab: the open thread's isolated worktree as a card with its state and metrics,
// and the actions that bring its work to the shared project or end it.
import { useEffect, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import { call } from "../../bridge/commands";
import type { WorktreeRecord, WorktreeState, WorktreeStatus } from "../../features/worktrees/threadWorktrees";
import { dockStore } from "./dock";
import { registerDockTab, type TabContext } from "./registry";

const STATUS_LABELS: Record<WorktreeStatus, string> = {
  active: "Active", applied: "Applied to project", merged: "Merged", removed: "Removed", missing: "Missing on disk",
};
const READ_ONLY_TITLE = "Switch this thread to Ask or Full access before copying or merging changes into the local project.";
export const SHARED_FOLDER_TEXT = "This thread uses the shared project folder. Choose Isolated worktree before sending the first message in a new thread.";
const LOCAL_NOTE = "Worktrees and their branches stay local unless you push them or enable automatic publishing.";

/** The note of a merged worktree, by what is known of it since the merge. */
export function mergedNote(record: WorktreeRecord, state: WorktreeState | undefined): { settled: boolean; note: string } {
  if (!state || !state.headOid || !record.mergedHeadOid) {
    return { settled: false, note: "This branch was merged into your local project earlier. Tavrin Zedi cannot confirm what has happened to it since." };
  }
  if (state.headOid === record.mergedHeadOid) {
    return state.clean
      ? { settled: true, note: "This branch was merged into your local project. GitHub updates are separate." }
      : { settled: false, note: "This branch was merged into your local project earlier. The files here have uncommitted changes that are not part of that merge." };
  }
  return { settled: false, note: "This branch was merged into your local project earlier, and has changed since. Merge again to bring the new commits across." };
}

export function WorktreesTab({ context }: { context: TabContext }) {
  const worktrees = context.tools?.worktrees;
  useSyncExternalStore(worktrees?.subscribe ?? (() => () => undefined), worktrees?.version ?? (() => 0));
  const threadId = context.threadId;
  const record = threadId ? worktrees?.record(threadId) : undefined;
  const status = record?.status;
  useEffect(() => {
    if (threadId && worktrees && context.open && status !== undefined && status !== "removed") void worktrees.refreshStatus(threadId);
  }, [threadId, worktrees, context.open, status]);
  if (!worktrees) return null;
  const note = (
    <>
      <p className="git-note">Experiment without touching the shared project.</p>
      <p className="git-note">
        Copying brings the resulting files across. Merging brings the committed branch history across. Both act on your local project only — neither one touches GitHub. Removing an unmerged worktree leaves the shared project unchanged.
      </p>
    </>
  );
  if (!threadId || !record) {
    return (
      <div className="worktrees-tab">
        {note}
        <p className="worktree-shared">{SHARED_FOLDER_TEXT}</p>
        <p className="git-note">{LOCAL_NOTE}</p>
      </div>
    );
  }
  const state = worktrees.state(threadId);
  const busy = worktrees.busy() !== null;
  const readOnly = context.permission === "read-only";
  const merged = record.status === "merged" ? mergedNote(record, state) : null;
  const more = (
    <details className="worktree-more">
      <summary className="toolbar-button">More</summary>
      <div className="worktree-menu" role="menu">
        <button type="button" role="menuitem" className="git-menu-item" onClick={() => void call("open_workspace_folder", { path: record.path }).catch(() => undefined)}>Show folder</button>
        <button type="button" role="menuitem" className="git-menu-item" disabled={busy} onClick={() => void worktrees.refreshStatus(threadId)}>Refresh status</button>
        <button type="button" role="menuitem" className="git-menu-item" disabled={busy} title="Deletes this checkout and its branch. Asks first." onClick={() => void worktrees.remove(threadId)}>
          Remove worktree…
        </button>
      </div>
    </details>
  );
  const review = (label: string) => (
    <button type="button" className="toolbar-button" onClick={() => dockStore.select("git")}>{label}</button>
  );
  let actions;
  if (record.status === "missing") {
    actions = <button type="button" className="toolbar-button" disabled={busy} onClick={() => void worktrees.recreate(threadId)}>Recreate from branch</button>;
  } else if (record.status === "removed") {
    actions = <button type="button" className="toolbar-button" onClick={() => void worktrees.continueShared(threadId)}>Continue shared</button>;
  } else if (merged?.settled) {
    actions = (
      <>
        {review("Review merged changes")}
        <button type="button" className="toolbar-button" disabled={busy} onClick={() => void worktrees.remove(threadId, true)}>Continue in shared project</button>
        {more}
      </>
    );
  } else {
    actions = (
      <>
        {review("Review")}
        <button type="button" className="toolbar-button" disabled={busy || readOnly} title={readOnly ? READ_ONLY_TITLE : undefined} onClick={() => void worktrees.apply(threadId)}>Copy changes to project</button>
        <button type="button" className="toolbar-button" disabled={busy || readOnly} title={readOnly ? READ_ONLY_TITLE : undefined} onClick={() => void worktrees.merge(threadId)}>Merge into local project…</button>
        {more}
      </>
    );
  }
  return (
    <div className="worktrees-tab">
      {note}
      <div className="worktree-card" data-status={record.status}>
        <strong className="worktree-branch">{inRunOrder(record.branch)}</strong>
        <p className="checkpoint-meta worktree-path">{inRunOrder(record.path)}</p>
        <p className="worktree-status">{STATUS_LABELS[record.status]}</p>
        {state && record.status !== "removed" && record.status !== "missing" ? (
          <p className="worktree-metrics">
            <span>{state.changedFiles + state.untrackedFiles} changed</span>
            <span>{state.ahead} commits ahead</span>
            <span>{state.ignoredFileCount} ignored</span>
          </p>
        ) : null}
        {merged?.settled ? <strong className="worktree-merged">Merged into local project</strong> : null}
        {merged ? <p className="git-note">{merged.note}</p> : null}
        {record.branchDeleteError ? <p className="git-error">{record.branchDeleteError}</p> : null}
        <div className="checkpoint-actions">{actions}</div>
      </div>
      <p className="git-note">{LOCAL_NOTE}</p>
    </div>
  );
}

registerDockTab({
  id: "worktrees",
  subtitle: () => "Isolated branches and project handoff",
  render: (context) => <WorktreesTab context={context} />,
});
