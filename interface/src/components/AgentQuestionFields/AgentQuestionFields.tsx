// The answer form for questions an agent asks: one fieldset per question, its options and a
// free-text field; a secret question's answer is typed in a password field.
import { useState } from "react";
import type { Question } from "../../features/approvals/approvals";

interface Draft {
  chosen: Record<string, string[]>;
  custom: Record<string, string>;
}

const DRAFT_LIMIT = 100;
const drafts = new Map<string, Draft>();

function rememberDraft(key: string, draft: Draft): void {
  drafts.delete(key);
  drafts.set(key, draft);
  while (drafts.size > DRAFT_LIMIT) drafts.delete(drafts.keys().next().value as string);
}

export function forgetQuestionDraft(key: string): void {
  drafts.delete(key);
}

/** The chosen answers of one question: option labels, then the trimmed own answer. */
function answersFor(question: Question, draft: Draft): string[] {
  const custom = (draft.custom[question.id] ?? "").trim();
  const chosen = draft.chosen[question.id] ?? [];
  if (!question.multiSelect && custom !== "") return [custom];
  return custom !== "" ? [...chosen, custom] : [...chosen];
}

export interface AgentQuestionFieldsProps {
  questions: Question[];
  draftKey: string;
  submitLabel?: string;
  initialSelection?: boolean;
  onSubmit: (answers: Map<string, string[]>) => Promise<void>;
  /** A failure it throws is shown like a failed submit, and the form stays. */
  onCancel?: () => void | Promise<void>;
  /** While true the form cannot be sent or cancelled (a dialog's first moment). */
  locked?: boolean;
}

export function AgentQuestionFields({ questions, draftKey, submitLabel = "Submit answers", initialSelection = false, onSubmit, onCancel, locked = false }: AgentQuestionFieldsProps) {
  const [draft, setDraftState] = useState<Draft>(() => {
    const stored = drafts.get(draftKey);
    if (stored) return stored;
    const chosen: Record<string, string[]> = {};
    if (initialSelection) for (const question of questions) if (question.options[0]) chosen[question.id] = [question.options[0].label];
    return { chosen, custom: {} };
  });
  const [sending, setSending] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const busy = sending || cancelling;
  const [error, setError] = useState<string | null>(null);

  const setDraft = (next: Draft) => {
    rememberDraft(draftKey, next);
    setDraftState(next);
  };

  const choose = (question: Question, label: string, on: boolean) => {
    const current = draft.chosen[question.id] ?? [];
    const chosen = question.multiSelect ? (on ? [...current.filter((item) => item !== label), label] : current.filter((item) => item !== label)) : [label];
    const ordered = question.options.map((option) => option.label).filter((item) => chosen.includes(item));
    const custom = question.multiSelect ? draft.custom : { ...draft.custom, [question.id]: "" };
    setDraft({ chosen: { ...draft.chosen, [question.id]: ordered }, custom });
  };

  const type = (question: Question, text: string) => {
    const chosen = !question.multiSelect && text !== "" ? { ...draft.chosen, [question.id]: [] } : draft.chosen;
    setDraft({ chosen, custom: { ...draft.custom, [question.id]: text } });
  };

  const complete = questions.every((question) => answersFor(question, draft).length > 0);

  const submit = async () => {
    if (!complete || busy || locked) return;
    setSending(true);
    setError(null);
    try {
      await onSubmit(new Map(questions.map((question) => [question.id, answersFor(question, draft)])));
      forgetQuestionDraft(draftKey);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setSending(false);
    }
  };

  const cancel = async () => {
    if (!onCancel || busy || locked) return;
    setCancelling(true);
    setError(null);
    try {
      await onCancel();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setCancelling(false);
    }
  };

  return (
    <form
      className="agent-questions"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      {questions.map((question) => {
        const customLabel = question.options.length === 0 ? "Your answer" : question.multiSelect ? "Add your own answer" : "Or write your own answer";
        const chosen = draft.chosen[question.id] ?? [];
        const fieldId = `question-${draftKey}-${question.id}`;
        return (
          <fieldset key={question.id} disabled={busy}>
            <legend>{question.title}</legend>
            {question.options.map((option) => (
              <div key={option.label} className="agent-question-option">
                <label>
                  <input
                    type={question.multiSelect ? "checkbox" : "radio"}
                    name={fieldId}
                    checked={chosen.includes(option.label)}
                    onChange={(event) => choose(question, option.label, event.target.checked)}
                  />
                  <span>{option.label}</span>
                </label>
                {option.description ? <small>{option.description}</small> : null}
              </div>
            ))}
            <label htmlFor={fieldId}>{customLabel}</label>
            <input
              id={fieldId}
              type={question.secret ? "password" : "text"}
              autoComplete={question.secret ? "off" : undefined}
              value={draft.custom[question.id] ?? ""}
              onChange={(event) => type(question, event.target.value)}
            />
          </fieldset>
        );
      })}
      {error ? <p role="alert">{error}</p> : null}
      <div className="agent-questions-actions">
        {onCancel ? (
          <button type="button" onClick={() => void cancel()} disabled={busy || locked}>
            Cancel
          </button>
        ) : null}
        <button type="submit" className="primary" disabled={!complete || busy || locked}>
          {sending ? "Sending answers…" : submitLabel}
        </button>
      </div>
    </form>
  );
}
