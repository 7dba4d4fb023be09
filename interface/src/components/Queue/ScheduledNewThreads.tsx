// The timed first prompts of a workspace's new conversations, shown above its composer.
import { useState, useSyncExternalStore } from "react";
import { deliveryTimeText, missedText } from "../../features/queue/picker";
import type { DraftStore } from "../../features/chat/drafts";
import type { QueueActions } from "../ThreadView/actions";
import { QueuedEditor } from "./QueuedEditor";
import { SchedulePicker } from "./SchedulePicker";
import "./Queue.css";

export function ScheduledNewThreads({ workspacePath, queue, drafts }: { workspacePath: string; queue: QueueActions; drafts: DraftStore }) {
  const prompts = queue.newThreadPrompts();
  useSyncExternalStore(prompts.subscribe, prompts.version);
  const [rescheduling, setRescheduling] = useState<string | null>(null);
  const list = prompts.list(workspacePath);
  if (list.length === 0) return null;
  const now = Date.now();
  return (
    <section className="queued-turns" aria-label="Scheduled new threads">
      <header className="queued-turns-header">
        <h3>Scheduled new threads</h3>
        <span className="queued-turns-count">{list.length} scheduled</span>
      </header>
      <ol className="queued-turns-list">
        {[...list].sort((a, b) => a.deliverAt - b.deliverAt || a.createdAt - b.createdAt).map((prompt, index) => prompt.editing ? (
          <li key={prompt.id} className="queued-turn" data-status="editing">
            <QueuedEditor
              label={`Edit scheduled prompt ${index + 1}`}
              id={prompt.id}
              text={prompt.text}
              attachments={prompt.attachments.length}
              drafts={drafts}
              onFinish={(text) => queue.finishEditNewThread(prompt.id, text)}
            />
          </li>
        ) : (
          <li key={prompt.id} className="queued-turn" data-status={prompt.missedAt !== undefined ? "missed" : prompt.status}>
            <p className="queued-turn-text">{prompt.text}</p>
            <div className="queued-turn-state">
              {prompt.missedAt !== undefined ? (
                <span className="queued-turn-error">{missedText(prompt.deliverAt, now, "Start it now")}</span>
              ) : prompt.status === "sending" ? (
                <span role="status">Starting…</span>
              ) : (
                <span>Scheduled for {deliveryTimeText(prompt.deliverAt, now)}</span>
              )}
              {prompt.status === "failed" ? <span className="queued-turn-error" role="alert">{prompt.error}</span> : null}
            </div>
            {prompt.status !== "sending" ? (
              <div className="queued-turn-actions">
                <button type="button" className="composer-button" onClick={() => queue.startNewThreadNow(prompt.id)}>
                  Start now
                </button>
                <button type="button" className="composer-button" onClick={() => setRescheduling(prompt.id)}>
                  Reschedule
                </button>
                <button type="button" className="composer-button" title="Edit scheduled prompt" aria-label="Edit scheduled prompt" onClick={() => queue.beginEditNewThread(prompt.id)}>
                  Edit
                </button>
                <button type="button" className="composer-button" aria-label="Remove this scheduled prompt" onClick={() => queue.removeNewThread(prompt.id)}>
                  Remove
                </button>
              </div>
            ) : null}
            {rescheduling === prompt.id ? (
              <SchedulePicker
                title="Reschedule prompt"
                confirmLabel="Reschedule"
                onCancel={() => setRescheduling(null)}
                onPick={(at) => {
                  const refused = queue.rescheduleNewThread(prompt.id, at);
                  if (refused === null) setRescheduling(null);
                  return refused;
                }}
              />
            ) : null}
          </li>
        ))}
      </ol>
    </section>
  );
}
