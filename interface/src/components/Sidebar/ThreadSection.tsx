// The selected workspace's threads: the search box, the "Thread type" switch, saved drafts,
// new conversations still starting, the thread rows with their menus, "Archive all" and the
// archived section.
import { memo, useCallback, useEffect, useMemo, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { RowMenu } from "../../ui/Menu";
import { useRovingFocus } from "../../ui/roving";
import type { ChatModels } from "../../features/chat/instances";
import type { ThreadsModel } from "../../features/chat/threadsModel";
import type { PendingFirstPrompt } from "../../features/turns/claudeTurns";
import { attachmentStore } from "../Composer/attachments";
import { ProviderMark } from "../ProviderMark/ProviderMark";
import { searchPlaceholder, threadKind, type ThreadKind } from "../../features/chat/threadList";
import { samePath, threadTitle, type ArchivedThread, type ThreadRecord } from "../../features/chat/threadRecords";
import { firstLine, providerLabel, shortAge } from "./format";
import type { DraftStore } from "../../features/chat/drafts";
import { useThreadsState, useWorkingThreadIds } from "./useModels";

/** The first prompts of new conversations whose threads do not exist yet, and the drafts they were sent from. */
export interface FirstPromptFeed {
  pendingFirstPrompts(): readonly PendingFirstPrompt[];
  subscribeFirstPrompts(listener: () => void): () => void;
  /** Whether a new conversation is being started from this composer draft. */
  draftInUse(key: string): boolean;
}

const NO_PROMPTS: readonly PendingFirstPrompt[] = [];
export const noFirstPrompts: FirstPromptFeed = { pendingFirstPrompts: () => NO_PROMPTS, subscribeFirstPrompts: () => () => undefined, draftInUse: () => false };

export interface ThreadSectionProps {
  models: ChatModels;
  notify: (text: string | null) => void;
  firstPrompts?: FirstPromptFeed;
  now?: () => number;
}

const KIND_LABEL: Record<ThreadKind, string> = { main: "Main", subagents: "Sub-agents" };
const KINDS = ["main", "subagents"] as const;
const firstPromptKey = (id: string) => `first-prompt:${id}`;
const parentKey = (id: string) => `parent:${id}`;

export function ThreadSection({ models, notify, firstPrompts = noFirstPrompts, now = Date.now }: ThreadSectionProps) {
  const { threads, conversations, drafts } = models;
  const state = useThreadsState(threads);
  const workingIds = useWorkingThreadIds(conversations);
  const prompts = useSyncExternalStore(firstPrompts.subscribeFirstPrompts, firstPrompts.pendingFirstPrompts);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const workspace = threads.selectedWorkspace();
  const shown = workspace ? threads.visibleThreads() : [];
  // A new conversation shows as starting until its thread is listed.
  const starting = !workspace || state.kind !== "main" ? [] : prompts.filter((prompt) => samePath(prompt.workspacePath, workspace.path) && (prompt.threadId === undefined || !state.list.threads.some((record) => record.id === prompt.threadId)));
  const groups = state.kind === "main" ? null : byParent(shown);
  // The list is one Tab stop; the arrow keys move through its rows.
  const roving = useRovingFocus(
    [
      ...starting.map((prompt) => firstPromptKey(prompt.id)),
      ...(groups ? groups.flatMap(([parentId, children]) => [...(parentId !== "" ? [parentKey(parentId)] : []), ...children.map((record) => record.id)]) : shown.map((record) => record.id)),
    ],
    state.openThreadId,
  );
  const managed = new Set<string>();
  const archived = state.archived.filter((entry) => {
    if (!workspace || !samePath(entry.path, workspace.path)) return false;
    const record = state.known.get(entry.id);
    return (record ? threadKind(record, { managedChildren: managed }) : "main") === state.kind;
  });
  const archivedRoving = useRovingFocus(archived.map((entry) => entry.id), null);
  if (!workspace) {
    return <section className="sidebar-threads" aria-label="Threads"><p className="sidebar-empty">Loading workspace…</p></section>;
  }
  const counts = threads.counts();
  const run = (work: Promise<string | null> | string | null) => {
    if (typeof work === "string" || work === null) notify(work);
    else void work.then(notify, (error: unknown) => notify(String(error)));
  };
  const nowMs = now();
  const parentLabel = (parentId: string) => {
    if (parentId === "") return "Without a parent";
    const parent = state.known.get(parentId);
    return parent ? threadTitle(parent) : state.archived.find((entry) => entry.id === parentId)?.label ?? "Parent conversation";
  };

  // The two kinds are one Tab stop; the arrow keys switch between them.
  const kindKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = KINDS[(KINDS.indexOf(state.kind) + step + KINDS.length) % KINDS.length];
    threads.setKind(next);
    event.currentTarget.querySelector<HTMLElement>(`[data-kind="${next}"]`)?.focus();
  };

  const threadRow = (record: ThreadRecord) => {
    const open = state.openThreadId === record.id;
    const pinned = state.pinned.includes(record.id);
    const working = workingIds.has(record.id);
    const snippet = state.search.contentMatches.get(record.id);
    const title = threadTitle(record);
    return (
      <li key={record.id} className={open ? "sidebar-row thread-row selected" : "sidebar-row thread-row"} data-thread-id={record.id}>
        <button type="button" className="sidebar-row-main" aria-current={open || undefined} data-roving-key={record.id} tabIndex={roving.tabIndex(record.id)} onClick={() => run(threads.openThread(record.id))}>
          <span className="thread-row-text">
            <span className="row-title">
              {working ? <span className="working-dot" aria-label="Working" /> : null}
              {pinned ? <span className="pin-icon" aria-label="Pinned" /> : null}
              {title}
            </span>
            {snippet ? <span className="row-snippet">{snippet}</span> : record.preview && record.preview !== title ? <span className="row-preview">{record.preview}</span> : null}
          </span>
          <span className="row-meta">
            <span className="provider-tag" data-provider={record.modelProvider.toLowerCase()}><ProviderMark provider={record.modelProvider} />{providerLabel(record.modelProvider)}</span>
            <span className="row-age">{shortAge(record.updatedAt, nowMs)}</span>
          </span>
        </button>
        <RowMenu
          label={`Actions for ${title}`}
          tabIndex={-1}
          actions={[
            { label: pinned ? "Unpin thread" : "Pin thread", run: () => threads.togglePin(record.id) },
            { label: "Export", run: () => void threads.exportThread(record.id).then((outcome) => outcome && notify(outcome.message)) },
            { label: "Archive", run: () => run(threads.archiveThread(record.id)) },
            { label: "Delete forever", danger: true, run: () => run(threads.deleteThreadForever(record.id)) },
          ]}
        />
      </li>
    );
  };

  const startingRow = (prompt: PendingFirstPrompt) => {
    const threadId = prompt.threadId;
    return (
      <li key={prompt.id} className="sidebar-row thread-row starting-row" data-first-prompt-id={prompt.id}>
        <button type="button" className="sidebar-row-main" data-roving-key={firstPromptKey(prompt.id)} tabIndex={roving.tabIndex(firstPromptKey(prompt.id))} onClick={() => (threadId !== undefined ? threads.showThread(threadId) : threads.closeThread())}>
          <span className="thread-row-text">
            <span className="row-title">
              <span className="working-dot" aria-hidden="true" />
              {firstLine(prompt.text) || prompt.attachmentNames.join(", ")}
            </span>
            <span className="row-preview">{prompt.status === "stopping" ? "Stopping…" : "Starting…"}</span>
          </span>
          <span className="row-meta">
            <span className="provider-tag" data-provider={prompt.provider}><ProviderMark provider={prompt.provider} />{providerLabel(prompt.provider)}</span>
          </span>
        </button>
      </li>
    );
  };

  const archivedRow = (entry: ArchivedThread) => (
    <li key={entry.id} className="sidebar-row archived-row" data-thread-id={entry.id}>
      <div className="sidebar-row-main static">
        <span className="row-title">{entry.label}</span>
        <span className="row-meta">
          <span className="provider-tag" data-provider={entry.provider}><ProviderMark provider={entry.provider} />{providerLabel(entry.provider)}</span>
          <span className="row-age">{shortAge(entry.archivedAt / 1000, nowMs)}</span>
        </span>
      </div>
      <RowMenu
        label={`Actions for archived ${entry.label}`}
        tabIndex={archivedRoving.tabIndex(entry.id)}
        rovingKey={entry.id}
        actions={[
          { label: "Restore", run: () => run(threads.restoreThread(entry.id)) },
          { label: "Delete forever", danger: true, run: () => run(threads.deleteThreadForever(entry.id)) },
        ]}
      />
    </li>
  );

  return (
    <section className="sidebar-threads" aria-label="Threads">
      <div className="sidebar-section-head">
        <span className="sidebar-section-title workspace-title" title={workspace.path}>{workspace.name}</span>
        {shown.length > 0 ? (
          <button type="button" className="text-button" onClick={() => run(threads.archiveAll(state.kind))}>Archive all</button>
        ) : null}
      </div>
      <div className="search-box">
        <span className="search-icon" aria-hidden="true" />
        <input
          type="search"
          value={state.search.query}
          placeholder={searchPlaceholder(workspace)}
          aria-label={searchPlaceholder(workspace)}
          spellCheck={false}
          onChange={(event) => threads.setSearchQuery(event.target.value)}
        />
      </div>
      <div className="segmented" role="radiogroup" aria-label="Thread type" onKeyDown={kindKey}>
        {KINDS.map((kind) => (
          <button key={kind} type="button" role="radio" aria-checked={state.kind === kind} tabIndex={state.kind === kind ? 0 : -1} data-kind={kind} className="segmented-option" onClick={() => threads.setKind(kind)}>
            {KIND_LABEL[kind]} <span className="segmented-count">{counts[kind]}</span>
          </button>
        ))}
      </div>
      {state.search.notice ? <p className="sidebar-notice" role="status">{state.search.notice}</p> : null}
      {state.list.error ? <p className="sidebar-error" role="alert">{state.list.error}</p> : null}
      <div className="sidebar-scroll">
        {state.kind === "main" ? <SavedDrafts drafts={drafts} threads={threads} firstPrompts={firstPrompts} workspacePath={workspace.path} threadOpen={state.openThreadId !== null} /> : null}
        <ul className="sidebar-list thread-list" aria-label={`${KIND_LABEL[state.kind]} threads`} {...roving.listProps}>
          {starting.map(startingRow)}
          {groups === null ? shown.map(threadRow) : groups.map(([parentId, children]) => [
            <li key={`parent:${parentId}`} className="sidebar-group-head parent-head">
              <span className="parent-title">{parentLabel(parentId)}</span>
              {parentId !== "" ? (
                <button type="button" className="link-button" data-roving-key={parentKey(parentId)} tabIndex={roving.tabIndex(parentKey(parentId))} onClick={() => run(threads.openParent(children[0].id))}>
                  Open parent
                </button>
              ) : null}
            </li>,
            ...children.map(threadRow),
          ])}
        </ul>
        {shown.length === 0 && starting.length === 0 ? (
          <p className="sidebar-empty">
            {state.list.loading ? "Loading threads…" : state.search.query.trim() !== "" ? "No threads match your search." : state.kind === "main" ? "No conversations here yet." : "No sub-agent threads here."}
          </p>
        ) : null}
        {archived.length > 0 ? (
          <div className="archived-section">
            <div className="sidebar-group-head">
              <button type="button" className="disclosure" aria-expanded={archivedOpen} onClick={() => setArchivedOpen(!archivedOpen)}>
                Archived <span className="segmented-count">{archived.length}</span>
              </button>
              {archivedOpen ? <button type="button" className="link-button danger" onClick={() => run(threads.deleteAllArchived(state.kind))}>Delete all</button> : null}
            </div>
            {archivedOpen ? <ul className="sidebar-list" aria-label="Archived threads" {...archivedRoving.listProps}>{archived.map(archivedRow)}</ul> : null}
          </div>
        ) : null}
      </div>
    </section>
  );
}

/** Sub-agent threads grouped under their parent, groups in the order their first thread comes. */
function byParent(records: readonly ThreadRecord[]): Array<[string, ThreadRecord[]]> {
  const groups = new Map<string, ThreadRecord[]>();
  for (const record of records) {
    const parentId = record.parentThreadId !== undefined && record.parentThreadId !== record.id ? record.parentThreadId : "";
    groups.set(parentId, [...(groups.get(parentId) ?? []), record]);
  }
  return [...groups];
}

/** A composer draft has content when it has text or attachments. */
const draftHasContent = (drafts: DraftStore, key: string) => drafts.get(key) !== "" || attachmentStore.items(key).length > 0;

interface SavedDraftsProps {
  drafts: DraftStore;
  threads: ThreadsModel;
  firstPrompts: FirstPromptFeed;
  workspacePath: string;
  threadOpen: boolean;
}

/**
 * "Saved drafts" of a workspace. It follows the drafts on its own and renders again only when
 * its list or a title changes, so typing in a composer does not re-render the thread list.
 * Choosing one opens it in the workspace's new-thread composer.
 */
const SavedDrafts = memo(function SavedDrafts({ drafts, threads, firstPrompts, workspacePath, threadOpen }: SavedDraftsProps) {
  const subscribe = useCallback(
    (listener: () => void) => {
      const stops = [drafts.subscribe(listener), attachmentStore.subscribe(listener), firstPrompts.subscribeFirstPrompts(listener)];
      return () => stops.forEach((stop) => stop());
    },
    [drafts, firstPrompts],
  );
  const listing = useSyncExternalStore(subscribe, () => {
    const keys = drafts.savedDraftKeys(workspacePath);
    const label = (key: string) => firstLine(drafts.get(key)) || attachmentStore.items(key).map((item) => item.name).join(", ") || (drafts.get(key) !== "" ? "Empty draft" : "");
    return JSON.stringify({ editing: drafts.composerKey(workspacePath), inUse: keys.filter(firstPrompts.draftInUse), rows: keys.map((key) => [key, label(key)]) });
  });
  const { editing, rows } = useMemo(() => JSON.parse(listing) as { editing: string; rows: Array<[string, string]> }, [listing]);
  // Reading the saved drafts drops those left without content, which notifies: not during a
  // render. The draft the composer edits and one a new conversation starts from stay.
  useEffect(
    () => void drafts.savedDrafts(workspacePath, (key) => draftHasContent(drafts, key) || key === drafts.composerKey(workspacePath) || firstPrompts.draftInUse(key)),
    [drafts, firstPrompts, workspacePath, listing],
  );
  const shown = rows.filter(([, title]) => title !== "");
  const roving = useRovingFocus(shown.map(([key]) => key), threadOpen ? null : editing);
  if (shown.length === 0) return null;
  const open = (key: string) => {
    // A draft a new conversation is starting from was emptied by the send; it is kept too, so
    // that a refused start puts its text back into a draft the user can still find.
    drafts.openSavedDraft(workspacePath, key, (candidate) => draftHasContent(drafts, candidate) || firstPrompts.draftInUse(candidate));
    threads.closeThread();
  };
  return (
    <>
      <div className="sidebar-group-head"><span>Saved drafts</span></div>
      <ul className="sidebar-list" aria-label="Saved drafts" {...roving.listProps}>
        {shown.map(([key, title]) => {
          const current = !threadOpen && key === editing;
          return (
            <li key={key} className={current ? "sidebar-row draft-row selected" : "sidebar-row draft-row"}>
              <button type="button" className="sidebar-row-main" aria-current={current || undefined} data-roving-key={key} tabIndex={roving.tabIndex(key)} onClick={() => open(key)}>
                <span className="row-icon draft-icon" aria-hidden="true" />
                <span className="row-title">{title}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </>
  );
});
