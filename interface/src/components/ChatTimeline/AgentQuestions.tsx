// Questions an agent asked without waiting, under the message that asked them: the answer form
// until the user answered, then what was answered. Answers are recorded with the message, so a
// reload shows them answered; a secret answer is recorded only as "Answer sent".
import { useCallback, useSyncExternalStore } from "react";
import { answersMessage, recordedAnswers, type Question, type QuestionAnswers, type QuestionReply } from "../../features/approvals/approvals";
import { agentQuestionRecords, type AgentQuestionRecords } from "../../features/chat/agentQuestions";
import type { ThreadMessage } from "../../features/chat/types";
import { AgentQuestionFields } from "../AgentQuestionFields/AgentQuestionFields";
import { useConversationActions } from "../ThreadView/actions";

export const ANSWERS_NOT_SENT = "The answers were not sent. Please try again.";

export type SendAnswers = (threadId: string, text: string, reply: QuestionReply) => Promise<boolean>;

/** The message's questions as the answer form shows them; options may be labels or {label, description}. */
export function messageQuestions(message: ThreadMessage): Question[] {
  return (message.questions ?? []).map((question) => ({
    id: question.id,
    title: question.title,
    options: (question.options ?? []).flatMap((option) => {
      if (typeof option === "string") return option !== "" ? [{ label: option }] : [];
      const fields = typeof option === "object" && option !== null ? (option as { label?: unknown; description?: unknown }) : {};
      if (typeof fields.label !== "string" || fields.label === "") return [];
      return typeof fields.description === "string" && fields.description !== "" ? [{ label: fields.label, description: fields.description }] : [{ label: fields.label }];
    }),
    multiSelect: false,
    secret: question.secret === true,
  }));
}

/** Submissions on their way, per thread and message. */
const submitting = new Map<string, Promise<boolean>>();

/**
 * Hands the answers to the turn controller and records them. A second submission while one is
 * on its way waits for it; a message already answered is not answered again. Fails with the
 * sentence to show when the answers were not taken.
 */
export async function submitQuestionAnswers(
  threadId: string,
  message: ThreadMessage,
  answers: QuestionAnswers,
  send: SendAnswers,
  records: Pick<AgentQuestionRecords, "answersOf" | "recordAnswers"> = agentQuestionRecords(),
): Promise<void> {
  const key = JSON.stringify([threadId, message.id]);
  for (let earlier = submitting.get(key); earlier; earlier = submitting.get(key)) await earlier;
  if (records.answersOf(threadId, message.id)) return;
  const questions = messageQuestions(message);
  const attempt = (async () => {
    let taken = false;
    try {
      taken = await send(threadId, answersMessage(questions, answers), { message, answers });
    } catch {
      taken = false;
    }
    if (taken) records.recordAnswers(threadId, message, recordedAnswers(questions, answers));
    return taken;
  })();
  submitting.set(key, attempt);
  try {
    if (!(await attempt)) throw new Error(ANSWERS_NOT_SENT);
  } finally {
    if (submitting.get(key) === attempt) submitting.delete(key);
  }
}

export function AgentQuestions({ threadId, message }: { threadId: string; message: ThreadMessage }) {
  const actions = useConversationActions();
  const records = agentQuestionRecords();
  const subscribe = useCallback((listener: () => void) => records.subscribe(listener), [records]);
  const answered = useSyncExternalStore(subscribe, () => records.answersOf(threadId, message.id));
  const questions = messageQuestions(message);
  const send: SendAnswers = actions.answerQuestions ? (...args) => actions.answerQuestions!(...args) : async () => false;
  return (
    <section className="tl-questions" aria-label="Agent questions" tabIndex={-1} data-question-form={message.id}>
      <h3 className="tl-questions-heading">Agent questions</h3>
      {answered ? (
        <>
          <p className="tl-questions-state">Answers submitted</p>
          <p className="tl-questions-note">Your answers are submitted. If delivery is queued, its status and Retry control appear above the message box.</p>
          <dl className="tl-questions-answers">
            {questions.map((question) => (
              <div key={question.id}>
                <dt>{question.title}</dt>
                <dd>{(answered.find((entry) => entry.id === question.id)?.answers ?? []).join(", ")}</dd>
              </div>
            ))}
          </dl>
        </>
      ) : (
        <>
          <p className="tl-questions-state">Your input</p>
          <p className="tl-questions-note">The agent can keep working. Submit your answers to guide its work, or continue the task if it has finished.</p>
          <AgentQuestionFields
            questions={questions}
            draftKey={`question:${JSON.stringify([threadId, message.id])}`}
            initialSelection
            onSubmit={(answers) => submitQuestionAnswers(threadId, message, answers, send, records)}
          />
        </>
      )}
    </section>
  );
}
