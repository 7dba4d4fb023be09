// The checks control as the Review tab shows it, for the open thread's project.
import { useState } from "react";
import { chatModels } from "../../features/chat/instances";
import { pageFeedback } from "../../features/feedback/instances";
import { scopeKey } from "../../features/feedback/notes";
import { ChecksControl } from "./projectControls";
import type { TabContext } from "./registry";

export function ChecksControlSlot({ context }: { context: TabContext }) {
  const [line, setLine] = useState<string | null>(null);
  if (!context.threadId) return null;
  const feedback = pageFeedback();
  const scope = scopeKey(context.threadId, context.cwd);
  return (
    <>
      <ChecksControl
        models={chatModels()}
        threadId={context.threadId}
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
