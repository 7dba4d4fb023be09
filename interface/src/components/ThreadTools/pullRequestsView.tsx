// The Git tab's "Pull requests" view: the project's pull requests on GitHub with a filter and a
// search, and the selected one with its merge state and checks. Loaded when first shown.
import { useEffect, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import { invoke } from "../../bridge/core";
import { githubAccount, pullRequestStore } from "../../features/github/instances";
import {
  FILTERS, LAST_DETAILS, NOT_READ_AGAIN, SEARCH_PLACEHOLDER, mergeStateLabel, rowTitle, stateLabel, type PullRequestRow,
} from "../../features/github/pullRequests";

const updated = (row: PullRequestRow) => {
  const time = Date.parse(row.updatedAt);
  return Number.isNaN(time) ? "Update time not reported" : `Updated on GitHub ${new Date(time).toLocaleString()}`;
};

const openOnGitHub = (url: string) => void invoke("plugin:opener|open_url", { url }).catch((error: unknown) => console.error(error));

export default function PullRequestsView({ cwd, repository }: { cwd: string; repository: string | null }) {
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

  if (!cwd) return <p className="git-empty">Open a project folder to browse its pull requests.</p>;
  if (!repository) return <p className="git-empty pr-empty">Pull requests need a GitHub repository</p>;
  if (!accountView.status) return <p className="git-empty">Checking GitHub…</p>;
  if (!connected) return <p className="git-empty pr-empty">Connect your GitHub account to see pull requests</p>;

  const items = scope.items ?? [];
  const detail = scope.detail && scope.selected?.number === scope.detail.number ? scope.detail : null;
  return (
    <div className="pr-view">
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
              <button type="button" className="toolbar-button" disabled={!detail.url} onClick={() => openOnGitHub(detail.url)}>Open on GitHub</button>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
