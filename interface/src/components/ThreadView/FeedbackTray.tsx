// The notes staged for the next message, shown above the composer: one chip per note, each
// opening its editor; a removed chip lingers briefly as it leaves.
import { useEffect, useState, useSyncExternalStore } from "react";
import { diffNoteStale, placeOf, replyNoteStale } from "../../features/feedback/block";
import { diffSections, shownDiffs } from "../../features/terminal/reviewDiff";
import type { ReviewFeedbackNote } from "../../features/feedback/notes";
import type { FeedbackStore } from "../../features/feedback/store";

const STALE_NOTICE = "Changed since you noted this. It is sent as it was.";
/** Staleness is judged again this long after the notes, the thread or the review diff last changed. */
export const STALE_DELAY_MS = 180;

function NoteEditor({ note, stale, onSave, onRemove, onClose }: { note: ReviewFeedbackNote; stale: boolean; onSave(comment: string): void; onRemove(): void; onClose(): void }) {
  const [comment, setComment] = useState(note.comment);
  const place = placeOf(note.anchor);
  return (
    <div className="feedback-editor" role="dialog" aria-label="Edit feedback" onKeyDown={(event) => {
      if (event.key === "Escape") onClose();
    }}>
      <div className="feedback-editor-head" title={place.title}>
        <strong>{place.place}</strong>
        {place.detail ? <span className="feedback-detail">{place.detail}</span> : null}
      </div>
      {stale ? <p className="git-note feedback-stale-notice">{STALE_NOTICE}</p> : null}
      <textarea
        aria-label="Feedback note"
        placeholder="What should change?"
        value={comment}
        rows={2}
        maxLength={4000}
        autoFocus
        onChange={(event) => setComment(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing && comment.trim() !== "") {
            event.preventDefault();
            onSave(comment.trim());
          }
        }}
      />
      <div className="feedback-editor-actions">
        <button type="button" className="text-button" onClick={onRemove}>Remove</button>
        <button type="button" className="text-button" onClick={onClose}>Cancel</button>
        <button type="button" className="toolbar-button" disabled={comment.trim() === ""} onClick={() => onSave(comment.trim())}>Save</button>
      </div>
    </div>
  );
}

export function FeedbackTray({ store, scope, folder, replyText }: { store: FeedbackStore; scope: string; folder: string; replyText(messageId: string): string | null }) {
  useSyncExternalStore(store.subscribe, store.version);
  useSyncExternalStore(shownDiffs.subscribe, shownDiffs.version);
  const current = shownDiffs.get(folder);
  const sections = current ? diffSections(current.text) : [];
  const isStale = (note: ReviewFeedbackNote) =>
    note.anchor.kind === "assistant" ? replyNoteStale(note.anchor, replyText(note.anchor.messageId)) : diffNoteStale(note.anchor, current, sections);
  const notes = store.notes(scope);
  const judge = () => new Set(notes.filter(isStale).map((note) => note.id));
  const [staleIds, setStale] = useState(judge);
  // `replyText` is new on every render of the thread: each change restarts the wait.
  useEffect(() => {
    const timer = window.setTimeout(() => setStale(judge()), STALE_DELAY_MS);
    return () => window.clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store.version(), shownDiffs.version(), scope, replyText]);
  const [editing, setEditing] = useState<string | null>(null);
  const edited = notes.find((note) => note.id === editing) ?? null;
  if (notes.length === 0) return null;
  return (
    <section className="feedback-tray" aria-label="Feedback">
      <header className="feedback-tray-head">
        <strong>Feedback</strong>
        <span className="feedback-count">{notes.length}</span>
        <span className="feedback-hint">Send alone or with a message</span>
      </header>
      <ul className="feedback-chips" aria-label="Staged feedback notes">
        {notes.map((note, index) => {
          const place = placeOf(note.anchor);
          const stale = staleIds.has(note.id);
          return (
            <li key={note.id} className="feedback-chip" data-kind={note.anchor.kind} data-stale={stale || undefined}>
              <button type="button" className="feedback-chip-main" title={`${place.title}${stale ? " · changed since you noted this" : ""}\n${note.comment}`} aria-label={`Edit feedback ${index + 1}: ${place.place}${stale ? ", changed since noted" : ""}`} onClick={() => setEditing(note.id)}>
                <span className="feedback-place">{stale ? <span className="feedback-stale" aria-hidden="true">⚠ </span> : null}{place.place}</span>
                <span className="feedback-comment">{note.comment}</span>
              </button>
              <button type="button" className="icon-button close-icon" aria-label={`Remove feedback ${index + 1}`} onClick={() => store.removeNote(scope, note.id)} />
            </li>
          );
        })}
      </ul>
      {edited ? (
        <NoteEditor
          key={edited.id}
          note={edited}
          stale={staleIds.has(edited.id)}
          onSave={(comment) => {
            if (store.updateNote(scope, edited.id, comment)) setEditing(null);
          }}
          onRemove={() => {
            store.removeNote(scope, edited.id);
            setEditing(null);
          }}
          onClose={() => setEditing(null)}
        />
      ) : null}
    </section>
  );
}
