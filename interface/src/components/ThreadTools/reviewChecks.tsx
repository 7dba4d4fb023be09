// The checks control as the Review tab shows it, for the open thread's project, or with no thread
// open for the project's new conversation: a failed check handed to the agent then waits as a
// note on that conversation's draft.
import { useCallback, useState, useSyncExternalStore } from "react";
import { chatModels } from "../../features/chat/instances";
import { pageFeedback } from "../../features/feedback/instances";
import { scopeKey } from "../../features/feedback/notes";
import { ChecksControl } from "./projectControls";
import type { TabContext } from "./registry";

export function ChecksControlSlot({ context }: { context: TabContext }) {
  const [line, setLine] = useState<string | null>(null);
  const models = chatModels();
  const { drafts } = models;
  const subscribeDrafts = useCallback((listener: () => void) => drafts.subscribe(listener), [drafts]);
  const draftKey = useSyncExternalStore(subscribeDrafts, () => (context.threadId ? "" : drafts.composerKey(context.projectPath)));
  const feedback = pageFeedback();
  useSyncExternalStore(feedback.subscribe, feedback.version);
  const threadKey = context.threadId ?? draftKey;
  if (threadKey === "") return null;
  const scope = context.threadId ? scopeKey(context.threadId, context.cwd) : scopeKey(draftKey, context.projectPath);
  return (
    <>
      <ChecksControl
        models={models}
        threadId={threadKey}
        {...(context.threadId ? {} : { draftWorkspace: context.projectPath })}
        status={setLine}
        error={setLine}
        askToFix={(result) => feedback.addCheckNote(scope, result)}
        fixRequested={(result) => {
          const note = feedback.checkNoteOf(scope, result);
          return note !== null && note.anchor.kind === "check" && note.anchor.status === result.status;
        }}
      />
      {line ? <span className="git-note review-checks-line" role="status">{line}</span> : null}
    </>
  );
}
