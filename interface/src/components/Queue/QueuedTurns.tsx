// "Next turns": a thread's queued prompts in the order they run, and its timed prompts apart,
// with what the user can do with each.
import { useState, useSyncExternalStore } from "react";
import type { ChatModels } from "../../features/chat/instances";
import { runnableTurns, timedState, waitingTurns, type QueuedTurn } from "../../features/queue/model";
import { deliveryTimeText, missedText } from "../../features/queue/picker";
import type { QueueActions } from "../ThreadView/actions";
import { QueuedEditor } from "./QueuedEditor";
import { SchedulePicker } from "./SchedulePicker";
import "./Queue.css";

export interface QueuedTurnsProps {
  models: ChatModels;
  threadId: string;
  queue: QueueActions;
  canSteer: boolean;
}

const EMPTY: readonly QueuedTurn[] = [];

export function QueuedTurns({ models, threadId, queue, canSteer }: QueuedTurnsProps) {
  const { conversations } = models;
  const items = useSyncExternalStore(conversations.subscribe, () => (conversations.task(threadId)?.queuedTurns as unknown as QueuedTurn[] | undefined) ?? EMPTY);
  const status = useSyncExternalStore(conversations.subscribe, () => conversations.task(threadId)?.status);
  const [rescheduling, setRescheduling] = useState<string | null>(null);
  const runnable = runnableTurns(items);
  const waiting = waitingTurns(items);
  if (runnable.length === 0 && waiting.length === 0) return null;
  const working = status === "starting" || status === "running";
  const stopped = status === "interrupted" || status === "error";
  const now = Date.now();
  const editor = (item: QueuedTurn, number: number) => (
    <QueuedEditor
      label={`Edit queued message ${number}`}
      id={item.id}
      text={item.text}
      attachments={item.attachments.length}
      drafts={models.drafts}
      onFinish={(text) => queue.finishEditQueued(threadId, item.id, text)}
    />
  );
  const editButton = (item: QueuedTurn) => (
    <button type="button" className="composer-button" title="Edit queued message" aria-label="Edit queued message" onClick={() => queue.beginEditQueued(threadId, item.id)}>
      Edit
    </button>
  );
  return (
    <section className="queued-turns" aria-label="Next turns">
      <header className="queued-turns-header">
        <h3>Next turns</h3>
        {runnable.length > 0 ? <span className="queued-turns-count">{runnable.length} queued</span> : null}
        {waiting.length > 0 ? <span className="queued-turns-count">{waiting.length} scheduled</span> : null}
      </header>
      <ol className="queued-turns-list">
        {runnable.map((item, index) => (
          <li key={item.id} className="queued-turn" data-status={item.status}>
            {item.editing ? editor(item, index + 1) : <>
            <p className="queued-turn-text">{item.text}</p>
            <div className="queued-turn-state">
              {item.status === "sending" ? <span role="status">Starting…</span> : null}
              {item.status === "failed" ? <span className="queued-turn-error" role="alert">{item.error ?? "The queued turn could not be started."}</span> : null}
              {item.status === "queued" && working ? <span>Runs after the active turn</span> : null}
              {item.status === "queued" && stopped && index === 0 ? <span>Waiting — start it now or remove it</span> : null}
            </div>
            <div className="queued-turn-actions">
              {item.status === "queued" && working && canSteer ? (
                <button type="button" className="composer-button" title="Send this into the active turn now" aria-label="Send this into the active turn now" onClick={() => void queue.steerQueued(threadId, item.id)}>
                  Steer now
                </button>
              ) : null}
              {item.status === "queued" && stopped && index === 0 ? (
                <button type="button" className="composer-button" title="Start this queued turn now" aria-label="Start this queued turn now" onClick={() => queue.startQueuedNow(threadId)}>
                  Start now
                </button>
              ) : null}
              {item.status === "failed" ? (
                <button type="button" className="composer-button" onClick={() => queue.retryQueued(threadId, item.id)}>
                  Retry
                </button>
              ) : null}
              {item.status !== "sending" ? editButton(item) : null}
              {item.status !== "sending" ? (
                <button type="button" className="composer-button" aria-label="Remove this queued turn" onClick={() => queue.removeQueued(threadId, item.id)}>
                  Remove
                </button>
              ) : null}
            </div>
            </>}
          </li>
        ))}
        {waiting.map((item, index) => {
          const state = timedState(item, now);
          if (item.editing) {
            return (
              <li key={item.id} className="queued-turn" data-status="editing">
                {editor(item, runnable.length + index + 1)}
              </li>
            );
          }
          return (
            <li key={item.id} className="queued-turn" data-status={state}>
              <p className="queued-turn-text">{item.text}</p>
              <div className="queued-turn-state">
                {state === "missed" ? (
                  <span className="queued-turn-error">{missedText(item.deliverAt!, now, "Queue it now")}</span>
                ) : (
                  <span>Scheduled for {deliveryTimeText(item.deliverAt!, now)}</span>
                )}
                {item.status === "failed" ? <span className="queued-turn-error" role="alert">{item.error}</span> : null}
              </div>
              <div className="queued-turn-actions">
                <button type="button" className="composer-button" onClick={() => queue.queueTimedNow(threadId, item.id)}>
                  Queue now
                </button>
                <button type="button" className="composer-button" onClick={() => setRescheduling(item.id)}>
                  Reschedule
                </button>
                {editButton(item)}
                <button type="button" className="composer-button" aria-label="Remove this scheduled prompt" onClick={() => queue.removeQueued(threadId, item.id)}>
                  Remove
                </button>
              </div>
              {rescheduling === item.id ? (
                <SchedulePicker
                  title="Reschedule prompt"
                  confirmLabel="Reschedule"
                  onCancel={() => setRescheduling(null)}
                  onPick={(at) => {
                    const refused = queue.rescheduleQueued(threadId, item.id, at);
                    if (refused === null) setRescheduling(null);
                    return refused;
                  }}
                />
              ) : null}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
