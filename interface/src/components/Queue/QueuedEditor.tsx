// The edit of a waiting prompt in place: its text in a box, kept as a draft while the edit lasts,
// with Cancel and Save. The prompt stays paused until the edit ends.
import { useState } from "react";
import type { DraftStore } from "../../features/chat/drafts";

export interface QueuedEditorProps {
  /** The accessible name of the text box, with the entry's number. */
  label: string;
  /** The prompt's id: the edit is kept under "queued-edit:" and that id. */
  id: string;
  text: string;
  attachments: number;
  drafts: DraftStore;
  /** Ends the edit with the text (or null to cancel); answers whether it ended. */
  onFinish(text: string | null): boolean;
}

export function QueuedEditor({ label, id, text, attachments, drafts, onFinish }: QueuedEditorProps) {
  const key = `queued-edit:${id}`;
  const [value, setValue] = useState(() => drafts.get(key) || text);
  const change = (next: string) => {
    setValue(next);
    drafts.set(key, next);
  };
  const finish = (result: string | null) => {
    if (!onFinish(result)) return;
    drafts.set(key, "");
  };
  const blank = value.trim() === "";
  return (
    <div className="queued-turn-editor">
      <textarea
        aria-label={label}
        value={value}
        autoFocus
        rows={3}
        onChange={(event) => change(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            finish(null);
          } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && !blank) {
            event.preventDefault();
            finish(value);
          }
        }}
      />
      <div className="queued-turn-state">
        <span>
          Paused while editing
          {attachments > 0 ? ` · ${attachments} ${attachments === 1 ? "attachment" : "attachments"} kept` : ""}
        </span>
      </div>
      <div className="queued-turn-actions">
        <button type="button" className="composer-button" onClick={() => finish(null)}>
          Cancel
        </button>
        <button type="button" className="composer-button composer-send" disabled={blank} onClick={() => finish(value)}>
          Save
        </button>
      </div>
    </div>
  );
}
