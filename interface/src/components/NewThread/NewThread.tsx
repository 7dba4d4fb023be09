// What the main pane shows when no thread is open: where to start, and the composer of the
// selected workspace's next conversation with its provider choice. The composer edits the
// workspace's current draft, a saved one when it was opened from "Saved drafts".
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import type { ProjectCheckpoints } from "../../features/checkpoints/projectCheckpoints";
import type { ThreadWorktrees } from "../../features/worktrees/threadWorktrees";
import type { ChatModels } from "../../features/chat/instances";
import { samePath } from "../../features/chat/threadRecords";
import type { Attachment } from "../../features/chat/types";
import type { PendingFirstPrompt } from "../../features/turns/claudeTurns";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { Composer } from "../Composer";
import { attachmentStore } from "../Composer/attachments";
import { noFirstPrompts, type FirstPromptFeed } from "../Sidebar/ThreadSection";
import { useThreadsState } from "../Sidebar/useModels";
import { useConversationActions } from "../ThreadView/actions";
import { Welcome } from "../Welcome/Welcome";
import { ScheduledNewThreads } from "../Queue/ScheduledNewThreads";
import { feedbackInvocation, withReviewFeedback } from "../../features/feedback/block";
import { pageFeedback } from "../../features/feedback/instances";
import { scopeKey } from "../../features/feedback/notes";
import { FeedbackTray } from "../ThreadView/FeedbackTray";

/** The provider last chosen for a new conversation, for this page's life. */
let chosenProvider: string | null = null;

/** Chooses the provider the next new-conversation composer opens with (a hand-off's target). */
export function chooseNewThreadProvider(provider: string): void {
  chosenProvider = provider;
}

export interface NewThreadProps {
  models: ChatModels;
  notify: (text: string | null) => void;
  firstPrompts?: FirstPromptFeed;
  /** The isolation and Git set-up choices of a project's new conversation. */
  git?: WorkspaceGitChoices;
}

export interface WorkspaceGitChoices {
  worktrees: ThreadWorktrees;
  checkpoints: ProjectCheckpoints;
  isolatedDraft(workspacePath: string): boolean;
  setIsolatedDraft(workspacePath: string, isolated: boolean): void;
  subscribeIsolation(listener: () => void): () => void;
}

export function NewThread({ models, notify, firstPrompts = noFirstPrompts, git }: NewThreadProps) {
  const { threads, drafts } = models;
  useThreadsState(threads);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const [provider, setProvider] = useState<string>(() => chosenProvider ?? settings.provider);
  const choose = (next: string) => {
    chosenProvider = next;
    setProvider(next);
  };
  const actions = useConversationActions();
  const workspace = threads.selectedWorkspace();
  const subscribeDrafts = useCallback((listener: () => void) => drafts.subscribe(listener), [drafts]);
  const draftKey = useSyncExternalStore(subscribeDrafts, () => (workspace ? drafts.composerKey(workspace.path) : ""));
  const prompts = useSyncExternalStore(firstPrompts.subscribeFirstPrompts, firstPrompts.pendingFirstPrompts);
  // The first prompt shows here until its thread exists and opens; the composer is in its
  // starting state until the start ends or Stop is pressed.
  const starting = workspace ? prompts.find((prompt) => prompt.threadId === undefined && samePath(prompt.workspacePath, workspace.path)) : undefined;
  // Notes staged on this draft travel with its first prompt, as they do with a thread's message.
  const feedback = pageFeedback();
  useSyncExternalStore(feedback.subscribe, feedback.version);
  const scope = workspace ? scopeKey(draftKey, workspace.path) : null;
  const staged = scope ? feedback.notes(scope) : [];
  const send = async (workspacePath: string, text: string, attachments: readonly Attachment[]) => {
    const draftScope = scopeKey(draftKey, workspacePath);
    const notes = feedback.notes(draftScope);
    // The send may have waited for attachments while another workspace was selected: the
    // conversation still starts where its composer was.
    const taken = await actions.startNew(provider, withReviewFeedback(text, notes), draftKey, attachments, workspacePath, feedbackInvocation(text, notes));
    if (taken && notes.length > 0) feedback.removeNotes(draftScope, notes);
    // Files attached while it started stay with the draft, which is then kept among the saved
    // drafts; the sent ones leave the composer once this answer is back.
    const addedMeanwhile = (key: string) => attachmentStore.items(key).some((item) => !attachments.some((sent) => sent.path === item.path));
    if (taken) drafts.consumeDraft(workspacePath, draftKey, (key) => drafts.get(key) !== "" || addedMeanwhile(key));
    return taken;
  };
  return (
    <section className="new-thread" aria-label="New thread">
      <div className="new-thread-body">
        {starting ? <StartingPrompt prompt={starting} /> : <Welcome threads={threads} notify={notify} />}
      </div>
      {workspace && !workspace.isChat && git && !starting ? <GitChoices git={git} path={workspace.path} name={workspace.name} /> : null}
      {workspace && actions.queue ? <ScheduledNewThreads workspacePath={workspace.path} queue={actions.queue} drafts={drafts} /> : null}
      {workspace ? (
        <div className="thread-composer">
          {scope ? <FeedbackTray store={feedback} scope={scope} folder={workspace.path} replyText={() => null} /> : null}
          <Composer
            threadId={draftKey}
            models={models}
            provider={provider}
            onProviderChange={choose}
            onSend={(text, attachments) => send(workspace.path, text, attachments)}
            starting={starting?.status === "starting"}
            onStop={() => actions.stopNew(workspace.path)}
            feedbackCount={staged.length}
            onSchedule={actions.queue ? (text, attachments, at) => {
              const draftScope = scopeKey(draftKey, workspace.path);
              const notes = feedback.notes(draftScope);
              const refusal = actions.queue!.scheduleNewThread(workspace.path, provider, withReviewFeedback(text, notes), at, attachments, feedbackInvocation(text, notes));
              if (refusal === null && notes.length > 0) feedback.removeNotes(draftScope, notes);
              return refusal;
            } : undefined}
          />
        </div>
      ) : null}
    </section>
  );
}

/** The first prompt of a conversation whose thread is being made. */
function StartingPrompt({ prompt }: { prompt: PendingFirstPrompt }) {
  return (
    <section className="new-thread-starting" aria-label="New conversation">
      <article className="starting-message" data-first-prompt-id={prompt.id}>
        <header className="starting-message-head">
          <span>You</span>
          <span className="starting-state">{prompt.status === "stopping" ? "Stopping…" : "Starting…"}</span>
        </header>
        {prompt.attachmentNames.length > 0 ? (
          <ul className="starting-files" aria-label="Attachments">
            {prompt.attachmentNames.map((name, index) => <li key={`${index}:${name}`}>{name}</li>)}
          </ul>
        ) : null}
        <p className="starting-text">{prompt.text}</p>
      </article>
    </section>
  );
}

/** "Isolated worktree" at a repository root with a commit; otherwise the Git initialisation choice. */
function GitChoices({ git, path, name }: { git: WorkspaceGitChoices; path: string; name: string }) {
  const { worktrees, checkpoints } = git;
  useSyncExternalStore(worktrees.subscribe, worktrees.version);
  const isolated = useSyncExternalStore(git.subscribeIsolation, () => git.isolatedDraft(path));
  const [initializing, setInitializing] = useState(false);
  useEffect(() => {
    void worktrees.refreshFacts(path);
  }, [worktrees, path]);
  if (!worktrees.knowsFacts(path)) return null;
  const facts = worktrees.facts(path);
  const usable = facts.isRepo && facts.isRoot && facts.hasCommit;
  const reason = !facts.isRepo || !facts.hasCommit ? "Requires at least one Git commit" : !facts.isRoot ? "Open the Git repository root to use an isolated worktree" : null;
  const initialize = async () => {
    setInitializing(true);
    try {
      await checkpoints.initializeGit(path, name);
    } finally {
      setInitializing(false);
    }
  };
  return (
    <div className="new-thread-git" role="group" aria-label="Where this thread works">
      <button
        type="button"
        className="new-thread-choice"
        aria-pressed={usable && isolated}
        disabled={!usable}
        title={reason ?? undefined}
        onClick={() => git.setIsolatedDraft(path, !isolated)}
      >
        <strong>Isolated worktree</strong>
        <span>{reason ?? "Work on a private branch, then apply or merge it when ready."}</span>
      </button>
      {facts.isRoot && facts.hasCommit ? null : !facts.isRepo || (facts.isRoot && !facts.hasCommit) ? (
        <button type="button" className="new-thread-choice" disabled={initializing} onClick={() => void initialize()}>
          <strong>{facts.isRepo ? "Create initial Git snapshot" : "Initialize Git repository"}</strong>
          <span>Create a local Git repository and initial snapshot. Nothing is pushed.</span>
        </button>
      ) : null}
    </div>
  );
}
