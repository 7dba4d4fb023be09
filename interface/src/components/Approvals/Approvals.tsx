// An agent's request for permission, inline in the open thread or as a modal dialog, and the
// question dialog. Every approval shows what it approves: the tool input in full on request.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { PendingApproval } from "../../features/chat/types";
import { approvalAnswer, approvalContent, previewCut, questionAnswer, questionsOf, requestKind, type Decision } from "../../features/approvals/approvals";
import { AgentQuestionFields } from "../AgentQuestionFields/AgentQuestionFields";
import { useConversationActions } from "../ThreadView/actions";
import { ElicitationForm } from "./Elicitation";
import "./Approvals.css";
import { useDialog } from "../../ui/dialogs";

/** Sends an answer; resolves with the error sentence to show, or null on success. */
export type SendAnswer = (approval: PendingApproval, answer: unknown) => Promise<string | null>;

export const MODAL_LOCK_MS = 250;

function InputPreview({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  if (text === "") return null;
  const { text: shown, cut } = previewCut(text);
  return (
    <div className="approval-input">
      <pre aria-label="Tool input">{all || !cut ? text : `${shown}…`}</pre>
      {cut && !all ? (
        <button type="button" onClick={() => setAll(true)}>
          Show all
        </button>
      ) : null}
    </div>
  );
}

function ApprovalBody({ approval, send, locked }: { approval: PendingApproval; send: SendAnswer; locked: boolean }) {
  const content = approvalContent(approval);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const decide = async (decision: Decision) => {
    if (busy || locked) return;
    setBusy(true);
    setError(null);
    const failure = await send(approval, approvalAnswer(approval, decision));
    setBusy(false);
    if (failure) setError(failure);
  };
  const disabled = busy || locked;
  return (
    <>
      <p className="approval-reason">{content.reason}</p>
      {content.command ? <pre className="approval-command">{content.command}</pre> : null}
      <InputPreview text={content.input} />
      {error ? <p role="alert">{error}</p> : null}
      <div className="approval-actions">
        <button type="button" data-deny className={content.buttons.dangerous ? "danger" : undefined} disabled={disabled} onClick={() => void decide("decline")}>
          {content.buttons.deny}
        </button>
        {content.buttons.session ? (
          <button type="button" disabled={disabled} onClick={() => void decide("acceptForSession")}>
            {content.buttons.session}
          </button>
        ) : null}
        <button type="button" className="primary" disabled={disabled} onClick={() => void decide("accept")}>
          {content.buttons.once}
        </button>
      </div>
    </>
  );
}

/** The open thread's approval inside its timeline; no initial lock. */
export function InlineApproval({ approval, send }: { approval: PendingApproval; send: SendAnswer }) {
  const content = approvalContent(approval);
  return (
    <section className="approval-inline" role="group" aria-label={content.title}>
      <h3>
        <span className="shield-icon" aria-hidden="true" />
        {content.title}
      </h3>
      <ApprovalBody approval={approval} send={send} locked={false} />
    </section>
  );
}

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex='-1'])";

function ModalFrame({ title, children, onKeyDown, dialogRef }: { title: string; children: ReactNode; onKeyDown: (event: KeyboardEvent) => void; dialogRef: React.RefObject<HTMLDivElement | null> }) {
  useDialog("approval");
  return (
    <div className="approval-backdrop">
      <div className="approval-modal" role="alertdialog" aria-modal="true" aria-label={title} tabIndex={-1} ref={dialogRef} onKeyDown={onKeyDown}>
        <h2>
          <span className="shield-icon" aria-hidden="true" />
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

export interface ApprovalModalProps {
  approval: PendingApproval;
  requestedBy: string | null;
  others: number;
  send: SendAnswer;
}

/** A request of any thread as a modal: locked for its first 250 ms, focus kept inside. */
export function ApprovalModal(props: ApprovalModalProps) {
  const { approval } = props;
  // A distinct request gets a fresh dialog.
  return <ApprovalModalInner key={`${approval.threadId}\u0000${String(approval.id)}\u0000${approval.receivedAt}`} {...props} />;
}

function ApprovalModalInner({ approval, requestedBy, others, send }: ApprovalModalProps) {
  const dialog = useRef<HTMLDivElement | null>(null);
  const [locked, setLocked] = useState(true);
  const kind = requestKind(approval);
  useEffect(() => {
    const timer = setTimeout(() => setLocked(false), MODAL_LOCK_MS);
    return () => clearTimeout(timer);
  }, []);
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    const field = root.querySelector<HTMLElement>("input, select, textarea");
    (field ?? root).focus();
  }, []);
  useEffect(() => {
    // Once the buttons unlock, Deny takes focus when nothing inside has it.
    const root = dialog.current;
    if (locked || !root) return;
    if (!root.contains(document.activeElement) || document.activeElement === root) root.querySelector<HTMLElement>("[data-deny]")?.focus();
  }, [locked]);
  const trap = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const items = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const index = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : index === -1 || index === items.length - 1 ? 0 : index + 1;
    event.preventDefault();
    items[next].focus();
  };
  const waiting = others > 0 ? <p className="approval-waiting">{others === 1 ? "1 more approval waiting" : `${others} more approvals waiting`}</p> : null;
  if (kind === "question") {
    const questions = questionsOf(approval);
    const params = approval.params as Record<string, unknown>;
    const draftKey = `approval:${JSON.stringify([approval.threadId, approval.id, params.turnId ?? null, params.itemId ?? null, approval.receivedAt])}`;
    const answer = async (answers: Map<string, string[]> | null) => {
      const failure = await send(approval, questionAnswer(approval, questions, answers));
      if (failure) throw new Error(failure);
    };
    return (
      <ModalFrame title="The agent needs your input" onKeyDown={trap} dialogRef={dialog}>
        <p>Answer these questions to continue the task.</p>
        {requestedBy ? <p className="approval-origin">{requestedBy}</p> : null}
        <AgentQuestionFields questions={questions} draftKey={draftKey} submitLabel="Continue" locked={locked} onSubmit={(answers) => answer(answers)} onCancel={() => answer(null)} />
        {waiting}
      </ModalFrame>
    );
  }
  if (kind === "elicitation") {
    const server = (approval.params as Record<string, unknown>).serverName;
    return (
      <ModalFrame title={`${typeof server === "string" && server ? server : "MCP"} needs your input`} onKeyDown={trap} dialogRef={dialog}>
        {requestedBy ? <p className="approval-origin">{requestedBy}</p> : null}
        <ElicitationForm approval={approval} send={send} locked={locked} />
        {waiting}
      </ModalFrame>
    );
  }
  const content = approvalContent(approval);
  return (
    <ModalFrame title={content.title} onKeyDown={trap} dialogRef={dialog}>
      {requestedBy ? <p className="approval-origin">{requestedBy}</p> : null}
      <ApprovalBody approval={approval} send={send} locked={locked} />
      {waiting}
    </ModalFrame>
  );
}

/** A timeline's approval entry: the open thread's plain approval inline; any other shows in the dialog, so here only a note. */
export function ApprovalEntry({ threadId, approval }: { threadId: string; approval: PendingApproval }) {
  const actions = useConversationActions();
  if (actions.inlineApprovalId(threadId) === approval.id) return <InlineApproval approval={approval} send={actions.answer} />;
  return (
    <div className="tl-notice tl-notice-approval" role="note">
      <span className="tl-notice-title">{requestKind(approval) === "approval" ? "Waiting for approval" : "Waiting for your answer"}</span>
    </div>
  );
}
