// Under a steer Claude has queued: asks Claude to read it now instead of at its next step.
import { useState } from "react";
import { useConversationActions } from "./actions";

export function SendNow({ threadId, messageId }: { threadId: string; messageId: string }) {
  const actions = useConversationActions();
  const [state, setState] = useState<{ busy: boolean; text: string | null; failed: boolean }>({ busy: false, text: null, failed: false });
  const request = async () => {
    setState({ busy: true, text: "Requesting delivery…", failed: false });
    const outcome = await actions.sendNow(threadId, messageId);
    setState({ busy: false, text: outcome.text, failed: !outcome.ok });
  };
  const requested = state.text !== null && !state.busy && !state.failed;
  return (
    <span className="tl-send-now">
      {state.text ? <span className="tl-send-now-state" role={state.failed ? "alert" : "status"}>{state.text}</span> : null}
      {requested ? null : (
        <button type="button" className="tl-action" disabled={state.busy} onClick={() => void request()}>
          {state.failed ? "Retry send now" : "Send now"}
        </button>
      )}
    </span>
  );
}
