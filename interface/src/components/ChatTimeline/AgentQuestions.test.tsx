// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { QuestionReply } from "../../features/approvals/approvals";
import type { RecordedAnswer } from "../../features/chat/agentQuestions";
import type { ThreadMessage } from "../../features/chat/types";
import { ConversationActionsContext, noConversationActions, type ConversationActions } from "../ThreadView/actions";
import { ANSWERS_NOT_SENT, AgentQuestions, submitQuestionAnswers } from "./AgentQuestions";

afterEach(() => cleanup());

const T = "thread-q";
let serial = 0;
/** Each test asks its own message, so the page's records never carry one test's answers into another. */
function questionMessage(): ThreadMessage {
  serial += 1;
  return {
    id: `question-request-${JSON.stringify(["turn-1", `call-${serial}`, serial])}`,
    role: "assistant",
    text: "",
    turnId: "turn-1",
    questionRequestId: serial,
    questionRequestItemId: `call-${serial}`,
    questions: [
      { id: "colour", title: "Which colour?", options: ["Red", "Blue"] },
      { id: "token", title: "Your token?", secret: true, options: [] },
    ],
  };
}

function show(message: ThreadMessage, answerQuestions: ConversationActions["answerQuestions"]) {
  const actions: ConversationActions = { ...noConversationActions, answerQuestions };
  return render(
    <ConversationActionsContext.Provider value={actions}>
      <AgentQuestions threadId={T} message={message} />
    </ConversationActionsContext.Provider>,
  );
}

describe("Agent questions under a message", () => {
  it("starts with the first option chosen and the secret in a password field; submitting hands over the answers and shows them, the secret as sent", async () => {
    const message = questionMessage();
    const answerQuestions = vi.fn(async (_threadId: string, _text: string, _reply: QuestionReply) => true);
    show(message, answerQuestions);
    expect(screen.getByRole("region", { name: "Agent questions" })).toBeTruthy();
    expect(screen.getByText("Your input")).toBeTruthy();
    expect(screen.getByText("The agent can keep working. Submit your answers to guide its work, or continue the task if it has finished.")).toBeTruthy();
    expect((screen.getByLabelText("Red") as HTMLInputElement).checked).toBe(true);
    const secret = screen.getByLabelText("Your answer") as HTMLInputElement;
    expect(secret.type).toBe("password");
    fireEvent.change(secret, { target: { value: "s3cret-token" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    await screen.findByText("Answers submitted");
    expect(answerQuestions).toHaveBeenCalledOnce();
    const [threadId, text, reply] = answerQuestions.mock.calls[0];
    expect(threadId).toBe(T);
    expect(text).toBe("Answers to your questions:\n\nWhich colour?\nRed\n\nYour token?\nAnswer sent");
    expect(reply.message).toBe(message);
    // The runtime's own request gets the secret; nothing the page keeps does.
    expect([...reply.answers]).toEqual([["colour", ["Red"]], ["token", ["s3cret-token"]]]);
    expect(screen.getByText("Your answers are submitted. If delivery is queued, its status and Retry control appear above the message box.")).toBeTruthy();
    expect(screen.getByText("Red")).toBeTruthy();
    expect(screen.getByText("Answer sent")).toBeTruthy();
    const stored = Object.values(JSON.parse(localStorage.getItem("zelk.agentQuestions") ?? "{}") as Record<string, { threadId: string; message: ThreadMessage; answers: unknown }>);
    expect(stored.find((entry) => entry.message.id === message.id)).toMatchObject({ threadId: T, answers: [{ id: "colour", answers: ["Red"] }, { id: "token", answers: ["Answer sent"] }] });
    expect(localStorage.getItem("zelk.agentQuestions")).not.toContain("s3cret-token");
    expect(screen.queryByRole("button", { name: "Submit answers" })).toBeNull();
  });

  it("a refused submission reads the sentence and the form stays for another try", async () => {
    const message = questionMessage();
    const answerQuestions = vi.fn(async () => false).mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    show(message, answerQuestions);
    fireEvent.change(screen.getByLabelText("Your answer"), { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    expect((await screen.findByRole("alert")).textContent).toBe(ANSWERS_NOT_SENT);
    expect(screen.queryByText("Answers submitted")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    await screen.findByText("Answers submitted");
    expect(answerQuestions).toHaveBeenCalledTimes(2);
  });

  it("a failure thrown by the controller reads the same sentence", async () => {
    const message = questionMessage();
    show(message, async () => {
      throw new Error("This private question has expired. Ask the agent to request it again.");
    });
    fireEvent.change(screen.getByLabelText("Your answer"), { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    expect((await screen.findByRole("alert")).textContent).toBe(ANSWERS_NOT_SENT);
  });

  it("a message answered before (a reload) shows its answers and no form", async () => {
    const message = questionMessage();
    show(message, async () => true);
    fireEvent.change(screen.getByLabelText("Your answer"), { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    await screen.findByText("Answers submitted");
    cleanup();
    const again = vi.fn(async () => true);
    show(message, again);
    expect(screen.getByText("Answers submitted")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Submit answers" })).toBeNull();
  });

  it("without a controller the answers are not sent", async () => {
    const message = questionMessage();
    render(<AgentQuestions threadId={T} message={message} />);
    fireEvent.change(screen.getByLabelText("Your answer"), { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    expect((await screen.findByRole("alert")).textContent).toBe(ANSWERS_NOT_SENT);
  });
});

describe("submitting answers", () => {
  function memoryRecords() {
    const answers = new Map<string, RecordedAnswer[]>();
    return {
      answersOf: (_threadId: string, messageId: string) => answers.get(messageId) ?? null,
      recordAnswers: (_threadId: string, message: ThreadMessage, given: readonly RecordedAnswer[]) => void answers.set(message.id, [...given]),
    };
  }

  it("a second submission waits for the first and, once that was taken, sends nothing", async () => {
    const message = questionMessage();
    const records = memoryRecords();
    let finish: (taken: boolean) => void = () => undefined;
    const send = vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve)));
    const answers = new Map([["colour", ["Blue"]], ["token", ["x"]]]);
    const first = submitQuestionAnswers(T, message, answers, send, records);
    const second = submitQuestionAnswers(T, message, answers, send, records);
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(1);
    finish(true);
    await Promise.all([first, second]);
    expect(send).toHaveBeenCalledTimes(1);
    expect(records.answersOf(T, message.id)).toEqual([{ id: "colour", answers: ["Blue"] }, { id: "token", answers: ["Answer sent"] }]);
  });

  it("after a refused first submission the waiting one is sent", async () => {
    const message = questionMessage();
    const records = memoryRecords();
    const results = [false, true];
    const send = vi.fn(async () => results.shift()!);
    const answers = new Map([["colour", ["Red"]], ["token", ["x"]]]);
    const first = submitQuestionAnswers(T, message, answers, send, records);
    const second = submitQuestionAnswers(T, message, answers, send, records);
    await expect(first).rejects.toThrow(ANSWERS_NOT_SENT);
    await expect(second).resolves.toBeUndefined();
    expect(send).toHaveBeenCalledTimes(2);
  });

  it("options given as records keep their descriptions", async () => {
    const message: ThreadMessage = { id: `agent-${++serial}`, role: "assistant", text: "Pick one", questions: [{ id: "0", title: "Which?", options: [{ label: "A", description: "first" }, "B"] }] };
    show(message, async () => true);
    expect((screen.getByLabelText("A") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("first")).toBeTruthy();
    await waitFor(() => expect(screen.getByLabelText("B")).toBeTruthy());
  });
});
