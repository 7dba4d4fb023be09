// The settings window's own question: one sentence, a confirming and a cancelling button.
import { useEffect, useRef } from "react";
import type { ConfirmRequest } from "./context";
import { useDialog } from "../../ui/dialogs";

export function ConfirmDialog({ request, onAnswer }: { request: ConfirmRequest; onAnswer(yes: boolean): void }) {
  useDialog("confirmation");
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div className="settings-question-backdrop" onMouseDown={(event) => event.stopPropagation()}>
      <div className="settings-question" role="alertdialog" aria-modal="true" aria-label={request.message}>
        <p className="settings-question-text">{request.message}</p>
        <div className="settings-question-actions">
          <button type="button" ref={cancel} className="settings-button" onClick={() => onAnswer(false)}>
            {request.cancel ?? "Cancel"}
          </button>
          <button type="button" className={`settings-button ${request.danger ? "danger" : "primary"}`} onClick={() => onAnswer(true)}>
            {request.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
