// What the views ask of the conversation in the window: send, steer, stop, ask a queued steer
// to be read now, answer an agent's request, and start a new conversation. The application
// shell provides the real ones; without it nothing is taken.
import { createContext, useContext } from "react";
import type { QuestionReply } from "../../features/approvals/approvals";
import type { Attachment, PendingApproval } from "../../features/chat/types";
import type { NewThreadPrompts } from "../../features/queue/newThreadPrompts";
import type { SubagentActions } from "../../features/agents/subagentPanel";

/** How a message names skills: `skillInvocationText` is where mentions are looked for, in place of the whole text. */
export interface MessageOptions {
  skillInvocationText?: string;
  /** Off for text sent as it stands (an answer to an agent's questions). */
  resolveSkillMentions?: boolean;
}

export interface ConversationActions {
  /** A new turn in an existing thread with the composer's attachments; answers whether it was taken. */
  send(threadId: string, text: string, attachments?: readonly Attachment[], options?: MessageOptions): Promise<boolean>;
  /** The text and attachments into the running turn; answers whether they were taken. */
  steer(threadId: string, text: string, attachments?: readonly Attachment[], options?: MessageOptions): Promise<boolean>;
  stop(threadId: string): void;
  /** Whether the thread's running turn takes a steer now. */
  canSteer(threadId: string): boolean;
  /** Asks the runtime to read a queued steer now; the text to show under the message. */
  sendNow(threadId: string, messageId: string): Promise<{ ok: boolean; text: string }>;
  /** The id of the thread's approval shown inline in its timeline, or null. */
  inlineApprovalId(threadId: string): string | number | null;
  /** Sends an answer to an agent's request; the error sentence to show, or null. */
  answer(approval: PendingApproval, answer: unknown): Promise<string | null>;
  /**
   * Answers the questions an agent asked under a message without waiting: `text` is the answer
   * message ("Answers to your questions:" …, a secret answer reading "Answer sent"), `reply` the
   * question message with the chosen answers per question id. Answers whether they were taken.
   */
  answerQuestions?(threadId: string, text: string, reply: QuestionReply): Promise<boolean>;
  /** Sets the status line of the view on screen. */
  setStatus?(text: string | null): void;
  /** Opens the account settings (Models & accounts). */
  openAccounts?(): void;
  /**
   * The first prompt of a new conversation with this provider, sent from the composer draft
   * `draftKey`, in the workspace at `workspacePath` (by default the selected one).
   */
  startNew(provider: string, text: string, draftKey?: string, attachments?: readonly Attachment[], workspacePath?: string, options?: MessageOptions): Promise<boolean>;
  /** Stop pressed while the first prompt of the workspace's new conversation starts. */
  stopNew(workspacePath: string): void;
  /** The thread's queued and timed prompts. */
  queue?: QueueActions;
  /** The thread's sub-agent switch and its children. */
  subagents?: SubagentActions;
  /** Hands the thread off to another provider's new conversation; answers whether it was. */
  handOff?(threadId: string, provider: "openai" | "claude" | "cursor" | "openrouter" | "lmstudio"): boolean;
}

/** What the queued-prompt list and the schedule popover ask; refusals answer their sentence. */
export interface QueueActions {
  steerQueued(threadId: string, turnId: string): Promise<boolean>;
  startQueuedNow(threadId: string): void;
  retryQueued(threadId: string, turnId: string): void;
  removeQueued(threadId: string, turnId: string): void;
  queueTimedNow(threadId: string, turnId: string): void;
  rescheduleQueued(threadId: string, turnId: string, at: number): string | null;
  beginEditQueued(threadId: string, turnId: string): void;
  /** Ends the edit with the new text, or cancels it with null; answers whether it ended. */
  finishEditQueued(threadId: string, turnId: string, text: string | null): boolean;
  scheduleMessage(threadId: string, text: string, at: number, attachments?: readonly Attachment[], options?: MessageOptions): string | null;
  scheduleNewThread(workspacePath: string, provider: string, text: string, at: number, attachments?: readonly Attachment[], options?: MessageOptions): string | null;
  rescheduleNewThread(id: string, at: number): string | null;
  beginEditNewThread(id: string): void;
  finishEditNewThread(id: string, text: string | null): boolean;
  startNewThreadNow(id: string): void;
  removeNewThread(id: string): void;
  newThreadPrompts(): NewThreadPrompts;
}

export const noConversationActions: ConversationActions = {
  send: async () => false,
  steer: async () => false,
  stop: () => undefined,
  canSteer: () => false,
  sendNow: async () => ({ ok: false, text: "Could not request delivery: this window cannot reach the runtime." }),
  inlineApprovalId: () => null,
  answer: async () => "This window cannot answer agent requests.",
  answerQuestions: async () => false,
  startNew: async () => false,
  stopNew: () => undefined,
};

export const ConversationActionsContext = createContext<ConversationActions>(noConversationActions);

export const useConversationActions = (): ConversationActions => useContext(ConversationActionsContext);
