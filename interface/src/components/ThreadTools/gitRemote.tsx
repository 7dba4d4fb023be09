// The Git tab's remote area: the folder's GitHub repository and how far its branch is ahead or
// behind, fetch, pull and push, the switch for automatic publishing with its status line and
// Retry, and the commit-and-push buttons of the commit box.
import { useEffect, useState, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import { PUBLISH_READ_ONLY } from "../../features/git/autoPublish";
import { gitRemotePage, type GitRemotePage } from "../../features/git/remoteInstances";
import { remoteBlocked } from "../../features/git/remote";
import type { WorkspaceSnapshot } from "../../features/git/types";
import { EXAMPLE_ADDRESS } from "../../features/github/address";
import { gitRunnerFor } from "./gitRunner";
import type { TabContext } from "./registry";

export const NEW_BRANCH_PUBLISH_NOTE = "Branches from the current commit and publishes automatically.";

let context: TabContext | null = null;

export function remotePage(): GitRemotePage {
  return gitRemotePage({
    permission: () => context?.permission ?? "read-only",
    agentsWorking: (folders) => context?.agentsWorking(folders) ?? false,
    runner: gitRunnerFor(context),
  });
}

interface ConnectDraft {
  address: string;
  name: string | null;
  visibility: "private" | "public";
}

// What the user typed into each folder's connect form, for as long as the page runs.
const connectDrafts = new Map<string, ConnectDraft>();
const lastName = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? "";
/** A repository name made of the project's folder name. */
const defaultName = (path: string) => lastName(path).replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+/, "") || "project";

/** Attach an existing GitHub repository, or create one, for a folder without origin. */
function ConnectRepository({ context: tab, blocked }: { context: TabContext; blocked: string | null }) {
  const { remote } = remotePage();
  const [draft, setDraft] = useState<ConnectDraft>(() => connectDrafts.get(tab.cwd) ?? { address: "", name: null, visibility: "private" });
  useEffect(() => setDraft(connectDrafts.get(tab.cwd) ?? { address: "", name: null, visibility: "private" }), [tab.cwd]);
  const edit = (patch: Partial<ConnectDraft>) => {
    const next = { ...draft, ...patch };
    connectDrafts.set(tab.cwd, next);
    setDraft(next);
  };
  const name = draft.name ?? defaultName(tab.projectPath);
  return (
    <div className="git-connect" aria-label="Connect a GitHub repository">
      <p className="git-connect-title">Connect a GitHub repository</p>
      <form className="git-connect-row" onSubmit={(event) => { event.preventDefault(); void remote.attach(draft.address); }}>
        <input className="git-connect-address" aria-label="GitHub repository address" placeholder={EXAMPLE_ADDRESS} spellCheck={false} value={draft.address} onChange={(event) => edit({ address: event.target.value })} />
        <button type="submit" className="toolbar-button" data-git-control="attach" disabled={blocked !== null || draft.address.trim() === ""} title={blocked ?? undefined}>Attach remote</button>
      </form>
      <form className="git-connect-row" onSubmit={(event) => { event.preventDefault(); void remote.create(name, draft.visibility); }}>
        <input className="git-connect-name" aria-label="New repository name" spellCheck={false} value={name} onChange={(event) => edit({ name: event.target.value })} />
        <select className="git-connect-visibility" aria-label="Repository visibility" value={draft.visibility} onChange={(event) => edit({ visibility: event.target.value as "private" | "public" })}>
          <option value="private">Private</option>
          <option value="public">Public</option>
        </select>
        <button type="submit" className="toolbar-button" data-git-control="createRepository" disabled={blocked !== null || name.trim() === ""} title={blocked ?? undefined}>Create on GitHub</button>
      </form>
    </div>
  );
}

interface AreaProps {
  context: TabContext;
  snapshot: WorkspaceSnapshot | null;
  /** Why the tab's mutations are disabled, or null. */
  blocked: string | null;
  readRevision: number;
}

export function GitRemoteArea({ context: tab, snapshot, blocked, readRevision }: AreaProps) {
  context = tab;
  const { status, remote, publisher } = remotePage();
  const repo = useSyncExternalStore(status.subscribe, () => status.view(tab.cwd));
  const publishing = useSyncExternalStore(publisher.subscribe, () => publisher.view(tab.projectPath));
  const { cwd, open } = tab;
  useEffect(() => {
    if (open) void status.refresh(cwd);
  }, [status, cwd, open, readRevision]);

  const reason = (action: "fetch" | "pull" | "push") => blocked ?? remoteBlocked(action, repo, snapshot);
  const fetchReason = reason("fetch");
  const pullReason = reason("pull");
  const pushReason = reason("push");
  const counts = repo.status?.upstream ? `${repo.status.ahead} ahead, ${repo.status.behind} behind` : "";
  const readOnly = tab.permission === "read-only";
  const [switchError, setSwitchError] = useState("");
  const toggle = async () => {
    setSwitchError("");
    const refused = publishing?.enabled ? publisher.disable(tab.projectPath, tab.permission) : await publisher.enable(tab.projectPath, tab.permission);
    if (refused) setSwitchError(inRunOrder(refused));
  };

  return (
    <div className="git-remote" aria-label="GitHub remote">
      <div className="git-remote-line">
        <span className="git-remote-repository">{repo.status?.repository ? inRunOrder(repo.status.repository) : "No GitHub repository"}</span>
        {counts ? <span className="git-remote-counts">{counts}</span> : null}
      </div>
      <div className="git-remote-actions">
        <button type="button" className="toolbar-button" data-git-control="fetch" disabled={fetchReason !== null} title={fetchReason ?? undefined} onClick={() => void remote.fetch()}>Fetch</button>
        <button type="button" className="toolbar-button" data-git-control="pull" disabled={pullReason !== null} title={pullReason ?? undefined} onClick={() => void remote.pull()}>Pull</button>
        <button type="button" className="toolbar-button" data-git-control="push" disabled={pushReason !== null} title={pushReason ?? undefined} onClick={() => void remote.push()}>Push</button>
      </div>
      {repo.status?.isRepo && !repo.status.remoteUrl ? <ConnectRepository context={tab} blocked={blocked} /> : null}
      {repo.error ? <p className="git-read-error" role="alert">{repo.error}</p> : null}
      {!blocked && pushReason && !repo.status?.repository ? <p className="git-remote-note">{pushReason}</p> : null}
      <div className="git-publish">
        <label className="git-publish-switch" title={readOnly ? PUBLISH_READ_ONLY : undefined}>
          <input
            type="checkbox"
            role="switch"
            aria-checked={publishing?.enabled ?? false}
            checked={publishing?.enabled ?? false}
            disabled={readOnly || (!publishing?.enabled && !repo.status?.repository)}
            onChange={() => void toggle()}
          />
          Publish commits automatically
        </label>
        {switchError ? <p className="git-error" role="alert">{switchError}</p> : null}
        {publishing?.message ? <p className="git-publish-status" role="status" data-status={publishing.status}>{inRunOrder(publishing.message)}</p> : null}
        {publishing?.enabled && publishing.status === "paused" ? (
          <button type="button" className="toolbar-button" disabled={readOnly} title={readOnly ? PUBLISH_READ_ONLY : undefined} onClick={() => publisher.retry(tab.projectPath, tab.permission)}>Retry</button>
        ) : null}
      </div>
    </div>
  );
}

interface CommitPushProps {
  context: TabContext;
  blocked: string | null;
  message: string;
  /** After a saved commit, with the message used. */
  committed(message: string): void;
}

export function CommitPushButtons({ context: tab, blocked, message, committed }: CommitPushProps) {
  context = tab;
  const { status, remote } = remotePage();
  const repo = useSyncExternalStore(status.subscribe, () => status.view(tab.cwd));
  const reason = blocked ?? (repo.status?.repository ? null : remoteBlocked("push", repo, null));
  const run = (kind: "commitPush" | "commitStagedPush") => {
    const used = message;
    void remote.commitPush(kind, used).then((saved) => {
      if (saved) committed(used);
    });
  };
  return (
    <>
      <button type="button" className="toolbar-button" disabled={reason !== null} title={reason ?? undefined} data-git-control="commitPush" onClick={() => run("commitPush")}>Commit and push</button>
      <button type="button" className="toolbar-button" disabled={reason !== null} title={reason ?? undefined} data-git-control="commitStagedPush" onClick={() => run("commitStagedPush")}>Commit staged and push</button>
    </>
  );
}

/** The publishing state of the project, for the branch menu's note. */
export function usePublishingEnabled(projectPath: string): boolean {
  const { publisher } = remotePage();
  return useSyncExternalStore(publisher.subscribe, () => publisher.view(projectPath)?.enabled ?? false);
}
