// The Git tab's "Pull requests" view: the project's pull requests on GitHub with a filter and a
// search, and the selected one with its merge state and checks. Loaded when first shown.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import { invoke } from "../../bridge/core";
import { gitLocks, workspaceOperations } from "../../features/git/operations";
import { pullRequestFolders } from "../../features/github/busyFolders";
import { githubAccount, pullRequestStore } from "../../features/github/instances";
import { threadPullRequests } from "./pullRequestLinks";
import type { ThreadPullRequests } from "../../features/github/threadPullRequests";
import {
  FILTERS, LAST_DETAILS, type PullRequestDetail, NEEDS_BRANCH, NOT_CONNECTED, NOT_READ_AGAIN, SEARCH_PLACEHOLDER, mergeStateLabel, rowTitle, scopeKey, stateLabel,
  type MutationEnv, type PrContext, type PrForm, type PullRequestRow, type PullRequestStore,
} from "../../features/github/pullRequests";

/** What the Git tab tells the view about the folder it shows. */
export interface PullRequestPlace {
  projectPath: string;
  /** The conversation the tab belongs to, which may follow a pull request of its own. */
  threadId?: string | null;
  /** Archives that conversation; the refusal to show, or null. */
  archiveThread?: () => Promise<string | null>;
  isolated: boolean;
  /** The folder's branch and head as the Git tab last read them. */
  branch: string | null;
  headOid: string | null;
  /** Why the Git tab's mutations are disabled now, or null. */
  blocked: string | null;
  blockedNow(): string | null;
  changed(): void;
}

// The scope on screen, read by a mutation that ends after the view moved on.
let shownScope = "";

function BranchQuestion({ onCreate, disabled, reason }: { onCreate(name: string): void; disabled: boolean; reason: string | null }) {
  const [name, setName] = useState("");
  return (
    <form className="pr-branch-form" onSubmit={(event) => { event.preventDefault(); if (name.trim()) onCreate(name); }}>
      <p className="pr-branch-question">{NEEDS_BRANCH}</p>
      <input className="pr-branch-name" aria-label="New branch name for a pull request" placeholder="feature/short-description" spellCheck={false} value={name} onChange={(event) => setName(event.target.value)} />
      <button type="submit" className="toolbar-button" data-git-control="createBranch" disabled={disabled || name.trim() === ""} title={reason ?? undefined}>Create branch</button>
    </form>
  );
}

function CreateForm({ store, cwd, repository, context, disabled, reason, forThread, onCreate, onCancel }: {
  store: PullRequestStore; cwd: string; repository: string; context: PrContext; disabled: boolean; reason: string | null; forThread: boolean; onCreate(form: PrForm): void; onCancel(): void;
}) {
  // Edited here and remembered in the store, so the form comes back as it was left.
  const [form, setLocal] = useState(() => store.form(cwd, repository, context));
  const set = (patch: Partial<PrForm>) => {
    const next = { ...form, ...patch };
    setLocal(next);
    store.setForm(cwd, repository, context, next);
  };
  return (
    <form className="pr-form" aria-label="New pull request" onSubmit={(event) => { event.preventDefault(); onCreate(form); }}>
      <label className="pr-field">Title
        <input className="pr-form-title" value={form.title} maxLength={256} onChange={(event) => set({ title: event.target.value, titleSource: form.titleSource })} />
      </label>
      <label className="pr-field">Description
        <textarea className="pr-form-body" value={form.body} onChange={(event) => set({ body: event.target.value })} />
      </label>
      <label className="pr-field">Base branch
        <input className="pr-form-base" value={form.base} spellCheck={false} onChange={(event) => set({ base: event.target.value })} />
      </label>
      <label className="pr-check-field"><input type="checkbox" className="pr-form-draft" checked={form.draft} onChange={(event) => set({ draft: event.target.checked })} /> Draft</label>
      {context.dirty ? (
        <>
          <label className="pr-check-field"><input type="checkbox" className="pr-form-commit-all" checked={form.commitAll} onChange={(event) => set({ commitAll: event.target.checked })} /> Commit all changes first</label>
          {form.commitAll ? (
            <label className="pr-field">Commit message
              <input className="pr-form-commit-message" placeholder="Update project files" value={form.commitMessage} onChange={(event) => set({ commitMessage: event.target.value })} />
            </label>
          ) : null}
        </>
      ) : null}
      <div className="pr-form-actions">
        <button type="submit" className="toolbar-button" data-git-control="createPullRequest" disabled={disabled || form.title.trim() === "" || form.base.trim() === ""} title={reason ?? undefined}>{forThread ? "Create and attach" : "Create pull request"}</button>
        <button type="button" className="toolbar-button" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  );
}

const updated = (row: PullRequestRow) => {
  const time = Date.parse(row.updatedAt);
  return Number.isNaN(time) ? "Update time not reported" : `Updated on GitHub ${new Date(time).toLocaleString()}`;
};

/** The pull request the conversation follows, or the ways to give it one. */
function ConversationPullRequest({ links, threadId, cwd, repository, canCreate, shown, mergeDisabled, reason, canArchive, onShow, onCreate, onMerge }: {
  links: ThreadPullRequests; threadId: string; cwd: string; repository: string; canCreate: boolean;
  /** The detail the view shows now, when it is of the followed pull request. */
  shown: PullRequestDetail | null; mergeDisabled: boolean; reason: string | null; canArchive: boolean;
  onShow(number: number): void; onCreate(): void; onMerge(detail: PullRequestDetail, archive: boolean): void;
}) {
  const view = useSyncExternalStore(links.subscribe, () => links.view(threadId));
  const [reference, setReference] = useState("");
  const [archive, setArchive] = useState(false);
  const { link } = view;
  useEffect(() => {
    if (link) void links.refresh(threadId, cwd);
  }, [links, threadId, cwd, link]);
  const status = link?.status ?? null;
  const label = status ? stateLabel(status) ?? (status.state === "OPEN" ? "Open" : null) : null;
  return (
    <section className="pr-thread" aria-label="This conversation's pull request">
      <p className="pr-section-title">This conversation</p>
      {link ? (
        <>
          <p className="pr-thread-link">
            <span className="pr-thread-number">{rowTitle(link)}</span>
            {status ? <span className="pr-thread-title"> {inRunOrder(status.title || "Untitled pull request")}</span> : null}
          </p>
          {label ? <p className="pr-thread-state" data-state={status?.state}>{label}{status?.state === "OPEN" && mergeStateLabel(status.mergeStateStatus) ? ` · ${mergeStateLabel(status.mergeStateStatus)}` : ""}</p> : null}
          <p className="pr-thread-read">{view.action === "read" ? "Reading its status on GitHub…" : link.readAt ? `Status read ${new Date(link.readAt).toLocaleString()}` : "Status not read yet"}</p>
          <div className="pr-thread-actions">
            {link.repository.toLowerCase() === repository.toLowerCase() ? <button type="button" className="toolbar-button pr-thread-show" onClick={() => onShow(link.number)}>Show details</button> : null}
            <button type="button" className="toolbar-button pr-thread-refresh" disabled={view.action !== ""} onClick={() => void links.refresh(threadId, cwd, true)}>Refresh status</button>
            <button type="button" className="toolbar-button pr-thread-detach" disabled={view.action !== ""} onClick={() => links.detach(threadId)}>Detach</button>
          </div>
          {shown && shown.state === "OPEN" && !shown.isDraft ? (
            <div className="pr-thread-merge-row">
              {canArchive ? (
                <label className="pr-check-field"><input type="checkbox" className="pr-thread-archive" checked={archive} onChange={(event) => setArchive(event.target.checked)} /> Archive this conversation after the merge</label>
              ) : null}
              <button type="button" className="toolbar-button pr-thread-merge" data-git-control="mergeThreadPullRequest" disabled={mergeDisabled || view.action !== ""} title={reason ?? undefined}
                onClick={() => onMerge(shown, archive && canArchive)}>{shown.canMerge || !shown.autoMergeAllowed ? "Merge" : "Merge when ready"}</button>
            </div>
          ) : null}
        </>
      ) : (
        <>
          <form className="pr-thread-attach" onSubmit={(event) => { event.preventDefault(); void links.attach(threadId, cwd, repository, reference).then((ok) => ok && setReference("")); }}>
            <input className="pr-thread-reference" aria-label="Pull request to attach" placeholder="Pull request URL or number" spellCheck={false} value={reference} onChange={(event) => setReference(event.target.value)} />
            <button type="submit" className="toolbar-button pr-thread-attach-button" disabled={view.action !== "" || reference.trim() === ""}>Attach</button>
          </form>
          <button type="button" className="toolbar-button pr-thread-create" disabled={!canCreate || view.action !== ""} onClick={onCreate}>Create and attach…</button>
        </>
      )}
      {view.action === "attach" ? <p className="pr-operation" role="status">Reading the pull request on GitHub…</p> : null}
      {view.error ? <p className="git-error pr-thread-error" role="alert">{inRunOrder(view.error)}</p> : null}
      {view.notice ? <p className="git-notice pr-thread-notice" role="status">{inRunOrder(view.notice)}</p> : null}
    </section>
  );
}

const openOnGitHub = (url: string) => void invoke("plugin:opener|open_url", { url }).catch((error: unknown) => console.error(error));

export default function PullRequestsView({ cwd, repository, place }: { cwd: string; repository: string | null; place?: PullRequestPlace }) {
  const account = githubAccount();
  const accountView = useSyncExternalStore(account.subscribe, account.view);
  const store = pullRequestStore();
  const scope = useSyncExternalStore(store.subscribe, () => store.view(cwd, repository ?? ""));
  const connected = accountView.status?.authenticated === true;

  useEffect(() => {
    if (!accountView.status && !accountView.loading) void account.refresh();
  }, [account, accountView.status, accountView.loading]);
  useEffect(() => {
    if (connected && repository) void store.ensure(cwd, repository);
  }, [store, connected, cwd, repository]);
  const branch = place?.branch ?? null;
  const headOid = place?.headOid ?? null;
  useEffect(() => {
    if (connected && repository) void store.ensureContext(cwd, repository, branch, headOid);
  }, [store, connected, cwd, repository, branch, headOid]);
  const links = threadPullRequests();
  const threadId = place?.threadId ?? null;
  const followed = useSyncExternalStore(links.subscribe, () => (threadId ? links.link(threadId) : null));
  const [formOpen, setFormOpen] = useState(false);
  // A form opened from the conversation's section makes the pull request the conversation follows.
  const [forThread, setForThread] = useState(false);
  const scopeRef = useRef("");
  scopeRef.current = repository ? scopeKey(cwd, repository) : "";
  shownScope = scopeRef.current;

  if (!cwd) return <p className="git-empty">Open a project folder to browse its pull requests.</p>;
  if (!repository) return <p className="git-empty pr-empty">Pull requests need a GitHub repository</p>;
  if (!accountView.status) return <p className="git-empty">Checking GitHub…</p>;
  if (!connected) return <p className="git-empty pr-empty">Connect your GitHub account to see pull requests</p>;

  const items = scope.items ?? [];
  const detail = scope.detail && scope.selected?.number === scope.detail.number ? scope.detail : null;
  const reason = !connected ? NOT_CONNECTED : place?.blocked ?? null;
  const disabled = reason !== null || scope.busy || !place;
  const env: MutationEnv = {
    cwd, projectPath: place?.projectPath ?? cwd, repository, isolated: place?.isolated ?? false, connected,
    shownScope: () => shownScope,
    blocked: () => place?.blocked ?? place?.blockedNow() ?? null,
    reserve: () => gitLocks.take([cwd, place?.projectPath ?? cwd]),
    begin: () => {
      const end = workspaceOperations.begin("pull-request");
      const unmark = pullRequestFolders.mark([cwd, place?.projectPath ?? cwd]);
      return () => {
        unmark();
        end();
      };
    },
    changed: () => place?.changed(),
    threadWorkflow: followed !== null,
  };
  const create = (form: PrForm) => {
    if (!(forThread && threadId)) {
      void store.createPullRequest(env, form).then((ok) => ok && setFormOpen(false));
      return;
    }
    void links.createAndAttach(threadId, async () => {
      let made: PullRequestDetail | null = null;
      const ok = await store.createPullRequest({ ...env, threadWorkflow: links.link(threadId) !== null }, form, (pull) => { made = pull; });
      return ok ? made : null;
    }).then((ok) => ok && setFormOpen(false));
  };
  // The context of another branch or head than the folder's is not shown: it loads again.
  const context = store.contextFresh(cwd, repository, branch, headOid);
  const onDefault = context !== null && context.branch === context.defaultBranch;
  return (
    <div className="pr-view">
      {threadId ? (
        <ConversationPullRequest links={links} threadId={threadId} cwd={cwd} repository={repository} canCreate={!disabled && context !== null}
          shown={followed && detail && detail.number === followed.number && followed.repository.toLowerCase() === repository.toLowerCase() ? detail : null}
          mergeDisabled={disabled} reason={reason} canArchive={place?.archiveThread !== undefined}
          onShow={(number) => void store.select(cwd, repository, number)} onCreate={() => { setForThread(true); setFormOpen(true); }}
          onMerge={(shownDetail, archive) => void links.merge(threadId, () => store.merge(env, shownDetail.number, shownDetail.headOid), archive ? place?.archiveThread : undefined)} />
      ) : null}
      <section className="pr-branch" aria-label="This branch">
        <p className="pr-section-title">This branch</p>
        {context ? (
          <>
            <p className="pr-branch-name-line"><span className="pr-branch-current">{inRunOrder(context.branch)}</span> · {place?.isolated ? "Isolated worktree" : "Shared folder"}{context.dirty ? " · Uncommitted changes" : ""}</p>
            <p className="pr-branch-divergence">{`${context.ahead} ahead · ${context.behind} behind of ${inRunOrder(context.defaultBranch)}`}</p>
            {scope.branchPr ? (
              <button type="button" className="text-button pr-branch-pr" onClick={() => void store.select(cwd, repository, scope.branchPr!.number)}>{`Pull request #${scope.branchPr.number}`}</button>
            ) : null}
          </>
        ) : scope.contextError ? (
          <p className="git-error" role="alert">{inRunOrder(scope.contextError)} <button type="button" className="text-button" onClick={() => void store.loadContext(cwd, repository, branch, headOid)}>Retry</button></p>
        ) : (
          <p className="git-empty">Loading this branch…</p>
        )}
        {!formOpen ? (
          <button type="button" className="toolbar-button pr-open-form" data-git-control="openPullRequestForm" disabled={disabled || context === null} title={reason ?? undefined} onClick={() => { setForThread(false); setFormOpen(true); }}>New pull request</button>
        ) : context && onDefault ? (
          <BranchQuestion disabled={disabled} reason={reason} onCreate={(name) => void store.createBranch(env, name).then((ok) => ok && setFormOpen(false))} />
        ) : context ? (
          <CreateForm key={`${context.branch}\n${context.headOid}`} store={store} cwd={cwd} repository={repository} context={context} disabled={disabled} reason={reason}
            forThread={forThread} onCancel={() => setFormOpen(false)} onCreate={create} />
        ) : null}
        {scope.busy && scope.operation ? <p className="pr-operation" role="status">{scope.operation}</p> : null}
        {scope.error ? <p className="git-error pr-error" role="alert">{inRunOrder(scope.error)}</p> : null}
        {scope.notice ? <p className="git-notice pr-notice" role="status">{inRunOrder(scope.notice)}</p> : null}
      </section>
      <div className="pr-toolbar">
        <input
          className="pr-search"
          data-git-control="pullRequestSearch"
          aria-label="Search pull requests"
          placeholder={SEARCH_PLACEHOLDER}
          spellCheck={false}
          value={scope.query}
          onChange={(event) => store.setQuery(cwd, repository, event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") void store.search(cwd, repository);
          }}
        />
        <div className="pr-filters" role="radiogroup" aria-label="Pull request filter">
          {FILTERS.map((filter) => (
            <button key={filter.id} type="button" role="radio" aria-checked={scope.filter === filter.id} className="pr-filter" onClick={() => void store.setFilter(cwd, repository, filter.id)}>
              {filter.label}
            </button>
          ))}
        </div>
        <button type="button" className="toolbar-button" onClick={() => void store.refresh(cwd, repository)}>Refresh pull requests</button>
      </div>
      {scope.listError ? (
        <p className="git-error pr-list-error" role="alert">
          {inRunOrder(scope.listError)} <button type="button" className="text-button" onClick={() => void store.loadList(cwd, repository)}>Retry</button>
        </p>
      ) : null}
      {scope.listLoading && scope.items === null ? <p className="git-empty">Loading pull requests…</p> : null}
      {scope.items !== null && items.length === 0 && !scope.listError ? <p className="git-empty">No pull requests match this search.</p> : null}
      <ul className="pr-list">
        {items.map((row) => {
          const label = stateLabel(row);
          return (
            <li key={row.number} className="pr-row" aria-selected={scope.selected?.number === row.number}>
              <button type="button" className="pr-row-main" onClick={() => void store.select(cwd, repository, row.number)}>
                <span className="pr-row-number">{rowTitle(row)}</span>
                <span className="pr-row-title">{inRunOrder(row.title || "Untitled pull request")}</span>
                {label ? <span className="pr-row-state" data-state={row.state}>{label}</span> : null}
                <span className="pr-row-branches">{inRunOrder(`${row.headRefName} into ${row.baseRefName}`)}</span>
                <span className="pr-row-meta">{row.authorLogin ? `${inRunOrder(row.authorLogin)} · ` : ""}{updated(row)}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {scope.selected ? (
        <div className="pr-detail" aria-label="Pull request details">
          {scope.detailError ? (
            <p className="git-error" role="alert">
              {NOT_READ_AGAIN} {inRunOrder(scope.detailError)}{detail ? ` ${LAST_DETAILS}` : ""}{" "}
              <button type="button" className="text-button" onClick={() => void store.loadDetail(cwd, repository)}>Retry</button>
            </p>
          ) : null}
          {!detail && scope.detailLoading ? <p className="git-empty">Loading pull request…</p> : null}
          {detail ? (
            <>
              <p className="pr-detail-title">{inRunOrder(detail.title || "Untitled pull request")}</p>
              <p className="pr-detail-number">{rowTitle(detail)} · {inRunOrder(`${detail.headRefName} into ${detail.baseRefName}`)}</p>
              {stateLabel(detail) ? <p className="pr-detail-state">{stateLabel(detail)}</p> : null}
              {detail.state === "OPEN" && mergeStateLabel(detail.mergeStateStatus) ? <p className="pr-merge-state" data-state={detail.mergeStateStatus}>{mergeStateLabel(detail.mergeStateStatus)}</p> : null}
              {detail.checks.length > 0 ? (
                <ul className="pr-checks" aria-label="Checks">
                  {detail.checks.map((check, index) => (
                    <li key={`${check.name}-${index}`} className="pr-check" data-state={check.state}>
                      <span className="pr-check-name">{inRunOrder(check.name)}</span>
                      <span className="pr-check-state">{check.state}</span>
                    </li>
                  ))}
                </ul>
              ) : null}
              {detail.body ? <pre className="pr-detail-body">{detail.body}</pre> : null}
              <div className="pr-detail-actions">
                <button type="button" className="toolbar-button" disabled={!detail.url} onClick={() => openOnGitHub(detail.url)}>Open on GitHub</button>
                {detail.state === "OPEN" && !detail.isDraft ? (
                  <button type="button" className="toolbar-button pr-merge" data-git-control="mergePullRequest" disabled={disabled} title={reason ?? undefined}
                    onClick={() => void store.merge(env, detail.number, detail.headOid)}>{detail.canMerge || !detail.autoMergeAllowed ? "Merge" : "Merge when ready"}</button>
                ) : null}
                {detail.state === "OPEN" && detail.isDraft ? (
                  <button type="button" className="toolbar-button pr-ready" data-git-control="markReady" disabled={disabled} title={reason ?? undefined}
                    onClick={() => void store.markReady(env, detail.number, detail.headOid)}>Mark ready for review</button>
                ) : null}
              </div>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
