// The Git tab: the watched folder's branch and sync state, the branch menu, the Changes and
// History views, the commit box and the output of the last operation.
import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import { gitPage, type GitPage } from "../../features/git/instances";
import { READ_ONLY_GIT, WAIT_AGENTS } from "../../features/git/actions";
import { gitChanged } from "../../features/git/changes";
import { gitLocks, workspaceOperations } from "../../features/git/operations";
import { ISOLATED_MENU, NEW_BRANCH_NOTE, PREVIEW_CUT_NOTE, SYNC_LABELS, branchChoices, exactName, mutationBlocked, rowLabel, syncState } from "../../features/git/tab";
import { NO_CHANGES_LIST, NO_HISTORY } from "../../features/git/views";
import { commitWithSuggestion, REGENERATE } from "../../features/git/suggestions";
import { REVERT_ALL_DESCRIPTION, discardLabel, useSuggestedDraft } from "./gitRevert";
import { CommitPushButtons, GitRemoteArea, NEW_BRANCH_PUBLISH_NOTE, remotePage, usePublishingEnabled } from "./gitRemote";
import { gitRunnerFor } from "./gitRunner";
import { registerDockTab, type DockContext, type TabContext } from "./registry";

// The context of the tab on screen, read by the page's Git actions when they run.
let current: DockContext | null = null;

function page(): GitPage {
  return gitPage({
    permission: () => current?.permission ?? "read-only",
    agentsWorking: (folders) => current?.agentsWorking(folders) ?? false,
    runner: gitRunnerFor(current),
  });
}

/** The page's Git workspace acting for the tab on screen (the Review tab hands its path actions here). */
export function gitPageFor(context: DockContext): GitPage {
  current = context;
  return page();
}

type View = "changes" | "history" | "pulls";

// The pull-request view is loaded the first time it is shown.
const PullRequestsView = lazy(() => import("./pullRequestsView"));

function PullRequestsPanel({ context, snapshot, blocked }: { context: TabContext; snapshot: { branch: string | null; headOid: string | null } | null; blocked: string | null }) {
  const { status } = remotePage();
  const repo = useSyncExternalStore(status.subscribe, () => status.view(context.cwd));
  const place = {
    projectPath: context.projectPath,
    threadId: context.threadId,
    archiveThread: context.threadId && context.tools?.archiveThread ? () => context.tools!.archiveThread!(context.threadId!) : undefined,
    isolated: context.isolated,
    branch: snapshot?.branch ?? null,
    headOid: snapshot?.headOid ?? null,
    blocked,
    // Asked again when a mutation starts: agents may have started meanwhile.
    blockedNow: () => (context.permission === "read-only" ? READ_ONLY_GIT : context.agentsWorking([context.cwd, context.projectPath]) ? WAIT_AGENTS : null),
    changed: () => {
      for (const listener of [...gitChanged]) listener();
      void page().state.refresh();
    },
  };
  return (
    <Suspense fallback={<p className="git-empty">Loading pull requests…</p>}>
      <PullRequestsView cwd={context.cwd} repository={repo.status?.repository ?? null} place={place} />
    </Suspense>
  );
}

const REGENERATE_BUSY = "An agent is working in this folder. Regenerate once it is idle.";

/** Asks the open thread's agent for a fresh suggestion: for a thread that may change files, while no agent works in its folder. */
function RegenerateButton({ context }: { context: TabContext }) {
  const { threadId, tools, permission, cwd } = context;
  if (!threadId || !tools?.regenerateSuggestion || permission === "read-only") return null;
  const busy = context.agentsWorking([cwd]);
  const regenerate = tools.regenerateSuggestion.bind(tools);
  return (
    <button type="button" className="toolbar-button" data-git-control="regenerate" disabled={busy} title={busy ? REGENERATE_BUSY : undefined} onClick={() => void regenerate(threadId)}>
      {REGENERATE}
    </button>
  );
}

const UNAVAILABLE_CONTROL = "This Git control is unavailable here. Check the current checkout and GitHub connection, or choose another Git view.";

function useStore<T>(subscribe: (listener: () => void) => () => void, read: () => T): T {
  return useSyncExternalStore(subscribe, read);
}

export function GitTab({ context }: { context: TabContext }) {
  current = context;
  const { state, views, actions, drafts, suggestions } = page();
  const { open, route } = context;
  const view = useStore(state.subscribe, state.view);
  useStore(views.subscribe, () => views.changes(context.cwd));
  useStore(views.subscribe, () => views.history(context.cwd));
  useStore(actions.subscribe, () => actions.output(context.cwd));
  const operationRunning = useStore(workspaceOperations.subscribe, () => workspaceOperations.busy());
  const lockHeld = useStore(gitLocks.subscribe, () => gitLocks.anyHeld());
  const working = operationRunning || lockHeld;
  const [shown, setShown] = useState<View>("changes");
  const [menuOpen, setMenuOpen] = useState(false);
  const [newBranch, setNewBranch] = useState<string | null>(null);
  const [message, setMessage] = useState(() => drafts.get(context.cwd).message);
  const [routeNotice, setRouteNotice] = useState("");
  const publishesAutomatically = usePublishingEnabled(context.projectPath);

  const { cwd, projectPath, isolated } = context;
  useEffect(() => {
    state.watch(open ? { cwd, projectPath, isolated } : null);
  }, [state, open, cwd, projectPath, isolated]);
  useEffect(() => () => state.watch(null), [state]);
  useEffect(() => setMessage(drafts.get(cwd).message), [drafts, cwd]);

  const snapshot = view.snapshot;
  // The changes list follows the checkout: a new read, head, branch or staged and unstaged counts.
  const changesKey = `${view.readRevision}|${snapshot?.headOid}|${snapshot?.branch}|${snapshot?.stagedFiles}|${snapshot?.unstagedFiles}`;
  useEffect(() => {
    if (shown === "changes" && open && view.readRevision > 0 && !working) void views.reloadChanges(cwd);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [changesKey, shown, open, cwd]);
  useEffect(() => {
    if (shown === "history" && open) void views.loadHistory(cwd);
  }, [views, shown, open, cwd]);

  // A Git route shows its view, then focuses its control, or says why it cannot.
  useEffect(() => {
    setRouteNotice("");
    if (!route) return undefined;
    setShown(route.view);
    if (!route.control) return undefined;
    let frames = 0;
    let handle = 0;
    const look = () => {
      const control = document.querySelector<HTMLButtonElement>(`.git-tab [data-git-control="${route.control}"]`);
      if (control) {
        if (control.disabled) setRouteNotice(control.title || UNAVAILABLE_CONTROL);
        else control.focus();
        return;
      }
      if (++frames >= 40) return setRouteNotice(UNAVAILABLE_CONTROL);
      handle = requestAnimationFrame(look);
    };
    handle = requestAnimationFrame(look);
    return () => cancelAnimationFrame(handle);
  }, [route]);

  const blocked = mutationBlocked({ permission: context.permission, snapshot, readError: view.readError, working: working || view.busy });
  const changes = views.changes(cwd);
  const history = views.history(cwd);
  const output = actions.output(cwd);
  const sync = syncState(snapshot, view.readError);

  const writeMessage = (text: string) => {
    setMessage(text);
    drafts.set(cwd, text);
  };
  useSuggestedDraft({ suggestions, drafts, cwd, snapshot, setMessage });
  const commit = (kind: "commit" | "commitStaged") => {
    const used = message;
    void commitWithSuggestion({ kind, cwd, message: used, state, drafts, suggestions, actions }).then((saved) => {
      if (!saved) return;
      drafts.committed(cwd, used);
      setMessage(drafts.get(cwd).message);
    });
  };
  const switchBranch = (name: string, create: boolean) => {
    setMenuOpen(false);
    setNewBranch(null);
    void actions.branch(name, create);
  };

  return (
    <div className="git-tab">
      <div className="git-branch-bar">
        <div className="git-branch-menu">
          <button type="button" className="git-branch-button" data-git-control="branch" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
            {snapshot ? (snapshot.branch !== null ? inRunOrder(snapshot.branch) : "Detached checkout") : "No branch"}
          </button>
          {menuOpen ? (
            <div className="git-menu" role="menu" aria-label="Branches">
              {isolated ? (
                <p className="git-menu-note">{ISOLATED_MENU}</p>
              ) : (
                <>
                  {branchChoices(snapshot).map((choice) => {
                    const reason = choice.disabledReason ?? blocked;
                    return (
                      <div key={choice.name} className="git-menu-entry">
                        <button type="button" role="menuitem" className="git-menu-item" aria-disabled={reason ? true : undefined} disabled={reason !== null} title={reason ?? undefined} onClick={() => switchBranch(choice.name, false)}>
                          {choice.label}
                        </button>
                        {choice.disabledReason ? <span className="git-menu-reason">{choice.disabledReason}</span> : null}
                      </div>
                    );
                  })}
                  <div className="git-menu-entry">
                    <button type="button" role="menuitem" className="git-menu-item" disabled={blocked !== null} title={blocked ?? undefined} onClick={() => { setMenuOpen(false); setNewBranch(""); }}>
                      New branch…
                    </button>
                    <span className="git-menu-reason">{publishesAutomatically ? NEW_BRANCH_PUBLISH_NOTE : NEW_BRANCH_NOTE}</span>
                  </div>
                </>
              )}
            </div>
          ) : null}
        </div>
        <span className="git-sync" data-state={sync}>{SYNC_LABELS[sync]}</span>
        <button type="button" className="toolbar-button" onClick={() => void state.refresh()}>Refresh</button>
      </div>
      {newBranch !== null ? (
        <form className="git-new-branch" onSubmit={(event) => { event.preventDefault(); switchBranch(newBranch, true); }}>
          <input className="git-new-branch-name" aria-label="New branch name" value={newBranch} autoFocus onChange={(event) => setNewBranch(event.target.value)} />
          <button type="submit" className="toolbar-button" disabled={blocked !== null || newBranch.trim() === ""} title={blocked ?? undefined}>Create branch</button>
          <button type="button" className="toolbar-button" onClick={() => setNewBranch(null)}>Cancel</button>
        </form>
      ) : null}
      {view.branchNotice ? <p className="git-branch-notice" role="status">{view.branchNotice}</p> : null}
      {view.notice ? <p className="git-notice" role="status">{view.notice}</p> : null}
      {view.error ? <p className="git-error" role="alert">{view.error}</p> : null}
      {view.readError ? <p className="git-read-error" role="alert">{view.readError}</p> : null}
      {blocked ? <p className="git-blocked">{blocked}</p> : null}
      {routeNotice ? <p className="git-route-notice" role="status">{routeNotice}</p> : null}
      <GitRemoteArea context={context} snapshot={snapshot} blocked={blocked} readRevision={view.readRevision} />

      <div className="git-views" role="tablist" aria-label="Git views">
        <button type="button" role="tab" aria-selected={shown === "changes"} className="git-view-tab" onClick={() => setShown("changes")}>Changes</button>
        <button type="button" role="tab" aria-selected={shown === "history"} className="git-view-tab" onClick={() => setShown("history")}>History</button>
        <button type="button" role="tab" aria-selected={shown === "pulls"} className="git-view-tab" onClick={() => setShown("pulls")}>Pull requests</button>
      </div>

      {shown === "changes" ? (
        <div className="git-changes">
          <div className="git-changes-actions">
            <button type="button" className="toolbar-button" disabled={blocked !== null} title={blocked ?? undefined} data-git-control="stage" onClick={() => void actions.stageAll(false)}>Stage all</button>
            <button type="button" className="toolbar-button" disabled={blocked !== null} title={blocked ?? undefined} data-git-control="unstage" onClick={() => void actions.stageAll(true)}>Unstage all</button>
            <button type="button" className="toolbar-button" disabled={blocked !== null} title={blocked ?? REVERT_ALL_DESCRIPTION} data-git-control="revert" onClick={() => void actions.revertAll()}>Revert all changes…</button>
          </div>
          {snapshot?.changesError ? <p className="git-error">{inRunOrder(snapshot.changesError)}</p> : null}
          {changes.error ? (
            <p className="git-error" role="alert">
              {changes.error} <button type="button" className="text-button" onClick={() => void views.reloadChanges(cwd)}>Retry</button>
            </p>
          ) : null}
          {changes.changes && changes.changes.rows.length === 0 ? <p className="git-empty">No changes in this folder.</p> : null}
          {!changes.changes && !changes.error && !changes.loading && view.readRevision > 0 ? <p className="git-empty">{NO_CHANGES_LIST}</p> : null}
          <ul className="git-change-list">
            {(changes.changes?.rows ?? []).map((row) => {
              const unstage = row.area === "staged";
              const selected = changes.selection?.path === row.path && changes.selection.area === row.area;
              const label = rowLabel(row);
              return (
                <li key={`${row.area}\n${row.path}`} className="git-change-row" data-area={row.area} aria-selected={selected}>
                  <button type="button" className="git-change-name" title={label} onClick={() => void views.select(cwd, { path: row.path, area: row.area })}>{label}</button>
                  <span className="git-change-status" data-area={row.area}>{row.status}</span>
                  <button
                    type="button"
                    className="toolbar-button git-change-action"
                    disabled={blocked !== null || !exactName(row.path, row.pathBytes)}
                    title={blocked ?? undefined}
                    aria-label={`${unstage ? "Unstage" : "Stage"} ${label}`}
                    onClick={() => void actions.stagePath(row.path, unstage)}
                  >
                    {unstage ? "Unstage" : "Stage"}
                  </button>
                  <button
                    type="button"
                    className="toolbar-button git-change-action git-change-discard"
                    disabled={blocked !== null || !exactName(row.path, row.pathBytes)}
                    title={blocked ?? discardLabel(row)}
                    aria-label={discardLabel(row)}
                    onClick={() => void actions.revertPath(row.path)}
                  >
                    Discard…
                  </button>
                </li>
              );
            })}
          </ul>
          {changes.selection ? (
            <div className="git-preview">
              {changes.previewError ? <p className="git-error">{changes.previewError}</p> : null}
              {changes.preview ? <pre className="git-preview-text">{changes.preview.binary ? "Binary file" : changes.preview.text}</pre> : null}
              {changes.preview?.cut ? <p className="git-note">{PREVIEW_CUT_NOTE}</p> : null}
            </div>
          ) : null}
        </div>
      ) : shown === "pulls" ? (
        <PullRequestsPanel context={context} snapshot={snapshot ?? null} blocked={blocked} />
      ) : (
        <div className="git-history">
          {history.error ? (
            <p className="git-error" role="alert">
              {history.error} <button type="button" className="text-button" onClick={() => void views.retryHistory(cwd)}>Retry</button>
            </p>
          ) : null}
          {history.loaded && !history.error && history.entries.length === 0 ? <p className="git-empty">{NO_HISTORY}</p> : null}
          <ol className="git-history-list">
            {history.entries.map((entry) => (
              <li key={entry.oid} className="git-history-entry">
                <code className="git-history-oid">{entry.shortOid}</code>
                <span className="git-history-subject">{inRunOrder(entry.subject)}</span>
                <span className="git-history-author">{inRunOrder(entry.authorName)}</span>
              </li>
            ))}
          </ol>
          {history.hasMore ? <button type="button" className="toolbar-button" disabled={history.loading} onClick={() => void views.moreHistory(cwd)}>Load more</button> : null}
        </div>
      )}

      <div className="git-commit-box">
        <textarea className="git-commit-message" aria-label="Commit message" placeholder="Update project files" value={message} onChange={(event) => writeMessage(event.target.value)} />
        <div className="git-commit-actions">
          <button type="button" className="toolbar-button" disabled={blocked !== null} title={blocked ?? undefined} data-git-control="commit" onClick={() => commit("commit")}>Commit</button>
          <button type="button" className="toolbar-button" disabled={blocked !== null} title={blocked ?? undefined} data-git-control="commitStaged" onClick={() => commit("commitStaged")}>Commit staged</button>
          <CommitPushButtons context={context} blocked={blocked} message={message} committed={(used) => { drafts.committed(cwd, used); setMessage(drafts.get(cwd).message); }} />
          <RegenerateButton context={context} />
        </div>
      </div>
      <div className="git-inspect" role="group" aria-label="Inspect this folder">
        <button type="button" className="toolbar-button" data-git-control="status" title="Run git status in this folder" onClick={() => void actions.inspect("status")}>Status</button>
        <button type="button" className="toolbar-button" data-git-control="diff" title="Show the diff against HEAD in this folder" onClick={() => void actions.inspect("diff")}>Diff</button>
      </div>
      {output.success ? <p className="git-success" role="status">{output.success}</p> : null}
      {output.output ? <pre className="git-output" aria-label="Git output">{output.output}</pre> : null}
    </div>
  );
}

registerDockTab({
  id: "git",
  subtitle: () => "Changes, pull requests, and history for this folder",
  render: (context) => <GitTab context={context} />,
});
