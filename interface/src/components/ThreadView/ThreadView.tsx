// The open thread: its header with the title and actions, the timeline and the composer.
import { useSyncExternalStore } from "react";
import type { ChatModels } from "../../features/chat/instances";
import { threadTitle } from "../../features/chat/threadRecords";
import { RowMenu } from "../../ui/Menu";
import { ChatTimeline } from "../ChatTimeline";
import { Composer } from "../Composer";
import { SubagentsButton } from "../Subagents/SubagentsButton";
import { ProviderMark } from "../ProviderMark/ProviderMark";
import { providerLabel } from "../Sidebar/format";
import { useThreadsState } from "../Sidebar/useModels";
import { dockStore } from "../ThreadTools/dock";
import { ChecksControl, RunButton, type ProjectControlsProps } from "../ThreadTools/projectControls";
import { feedbackInvocation as invocationOf, withReviewFeedback } from "../../features/feedback/block";
import { pageFeedback } from "../../features/feedback/instances";
import { scopeKey } from "../../features/feedback/notes";
import { FeedbackCapture } from "./FeedbackCapture";
import { FeedbackTray } from "./FeedbackTray";
import { QuotaChip } from "./QuotaChip";
import { useConversationActions } from "./actions";
import { QueuedTurns } from "../Queue/QueuedTurns";
import { handoffLinkText, storedHandoffs } from "../../features/queue/handoff";
import { readStoredValue } from "../../features/persistence/store";
import { MOD_LABEL } from "../../ui/keyboard";

const HANDOFF_TARGETS = ["openai", "claude", "cursor", "openrouter", "lmstudio"] as const;
type HandoffTarget = (typeof HANDOFF_TARGETS)[number];
const isHandoffTarget = (value: string): value is HandoffTarget => (HANDOFF_TARGETS as readonly string[]).includes(value);

export interface ThreadViewProps {
  models: ChatModels;
  threadId: string;
  notify: (text: string | null) => void;
}

export function ThreadView({ models, threadId, notify }: ThreadViewProps) {
  const { threads } = models;
  const state = useThreadsState(threads);
  const record = state.known.get(threadId) ?? state.list.threads.find((candidate) => candidate.id === threadId);
  // The thread's own workspace, whichever one the sidebar has selected.
  const workspace = threads.workspaceOfThread(threadId);
  const title = threadTitle(record);
  const run = (work: Promise<string | null>) => void work.then(notify, (error: unknown) => notify(String(error)));
  const exportThread = () => void threads.exportThread(threadId).then((outcome) => outcome && notify(outcome.message), (error: unknown) => notify(String(error)));
  const loading = state.status === "Loading thread";
  const actions = useConversationActions();
  const canSteer = useSyncExternalStore(models.conversations.subscribe, () => actions.canSteer(threadId));
  const handoff = storedHandoffs(readStoredValue<unknown>("zelk.threadHandoffs", {})).get(threadId);
  const sourceExists = handoff !== undefined && state.known.has(handoff.sourceThreadId);
  const handOff = actions.handOff;
  const feedback = pageFeedback();
  useSyncExternalStore(feedback.subscribe, feedback.version);
  // Notes belong to the thread in the folder it works in.
  const folder = workspace ? threads.executionFolder(threadId, workspace.path) : "";
  const scope = scopeKey(threadId, folder);
  const staged = feedback.notes(scope);
  const controls: ProjectControlsProps = {
    models,
    threadId,
    status: (text) => actions.setStatus?.(text),
    error: (text) => notify(text),
    askToFix: (result) => feedback.addCheckNote(scope, result),
    fixRequested: (result) => {
      const note = feedback.checkNoteOf(scope, result);
      return note !== null && note.anchor.kind === "check" && note.anchor.status === result.status;
    },
  };
  /** Sends the text with the staged notes; once taken, the notes that went are removed. */
  const sendWithFeedback = async (text: string, attachments: Parameters<typeof actions.send>[2]) => {
    const notes = feedback.notes(scope);
    const taken = await actions.send(threadId, withReviewFeedback(text, notes), attachments, invocationOf(text, notes));
    if (taken && notes.length > 0) feedback.removeNotes(scope, notes);
    return taken;
  };
  const replyText = (messageId: string) => models.conversations.task(threadId)?.messages.find((message) => message.id === messageId && !message.streaming)?.text ?? null;
  return (
    <section className="thread-view" aria-label={title}>
      <FeedbackCapture scope={scope} store={feedback} replyText={replyText} />
      <header className="thread-header">
        <div className="thread-heading">
          <h2 className="thread-title" title={title}>{title}</h2>
          <span className="thread-subtitle">
            {record ? <span className="provider-tag" data-provider={record.modelProvider.toLowerCase()}><ProviderMark provider={record.modelProvider} />{providerLabel(record.modelProvider)}</span> : null}
            {workspace ? <span className="thread-workspace">{workspace.name}</span> : null}
            {handoff ? (
              sourceExists ? (
                <button type="button" className="thread-handoff-link" onClick={() => void threads.openThread(handoff.sourceThreadId)}>{handoffLinkText(handoff, true)}</button>
              ) : (
                <span className="thread-handoff-link">{handoffLinkText(handoff, false)}</span>
              )
            ) : null}
          </span>
        </div>
        <div className="thread-actions">
          {record ? <QuotaChip provider={record.modelProvider} /> : null}
          <button type="button" className="toolbar-button" onClick={() => threads.closeThread()}>New thread</button>
          <button type="button" className="toolbar-button" onClick={exportThread}>Export</button>
          {workspace && !workspace.isChat ? (
            <>
              <RunButton {...controls} />
              <ChecksControl {...controls} />
              <button type="button" className="toolbar-button" title={`Thread tools (${MOD_LABEL}+B)`} onClick={() => dockStore.toggle()}>Thread tools</button>
            </>
          ) : null}
          <RowMenu
            label="Thread actions"
            actions={[
              { label: state.pinned.includes(threadId) ? "Unpin thread" : "Pin thread", run: () => threads.togglePin(threadId) },
              {
                label: "Compact context",
                run: () => void threads.compactThread(threadId).then((outcome) => (outcome.ok ? actions.setStatus?.(outcome.text) : notify(outcome.text))),
              },
              { label: "Archive", run: () => run(threads.archiveThread(threadId)) },
              { label: "Delete forever", danger: true, run: () => run(threads.deleteThreadForever(threadId)) },
            ]}
          />
        </div>
      </header>
      {state.error ? <p className="thread-error" role="alert">{state.error}</p> : null}
      <div className="thread-body" aria-busy={loading || undefined}>
        {loading ? <p className="thread-loading" role="status">Loading thread</p> : <ChatTimeline threadId={threadId} models={models} />}
      </div>
      {actions.queue ? <QueuedTurns models={models} threadId={threadId} queue={actions.queue} canSteer={canSteer} /> : null}
      <div className="thread-composer">
        <FeedbackTray store={feedback} scope={scope} folder={folder} replyText={replyText} />
        <Composer
          threadId={threadId}
          models={models}
          onSend={sendWithFeedback}
          feedbackCount={staged.length}
          onSteer={async (text, attachments) => {
            const notes = feedback.notes(scope);
            const taken = await actions.steer(threadId, withReviewFeedback(text, notes), attachments, invocationOf(text, notes));
            if (taken && notes.length > 0) feedback.removeNotes(scope, notes);
            return taken;
          }}
          onStop={() => actions.stop(threadId)}
          toolbarExtra={actions.subagents ? <SubagentsButton threadId={threadId} actions={actions.subagents} /> : undefined}
          canSteer={canSteer}
          canQueue={actions.queue !== undefined}
          onHandOff={handOff ? (target) => void (isHandoffTarget(target) && handOff(threadId, target)) : undefined}
          onSchedule={actions.queue ? (text, attachments, at) => {
            const notes = feedback.notes(scope);
            const refusal = actions.queue!.scheduleMessage(threadId, withReviewFeedback(text, notes), at, attachments, invocationOf(text, notes));
            if (refusal === null && notes.length > 0) feedback.removeNotes(scope, notes);
            return refusal;
          } : undefined}
        />
      </div>
    </section>
  );
}
