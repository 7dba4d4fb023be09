// Temporary stand-in of the Codex event folder until its own branch lands (replaced by the merge).
import type { ConversationStore } from "../chat/conversationStore";
import type { CodexProvider } from "./client";
import type { RelayedEvent } from "./eventGate";

export interface CodexFolderHooks { bindingFor(threadId: string): string | undefined; providerFor(threadId: string): CodexProvider | null;
  respond(id: string | number, result: unknown): Promise<void>; audit?(kind: string, payload: unknown, threadId?: string): void;
  onStatus?(threadId: string, text: string): void; onError?(threadId: string, text: string): void;
  onAuthRequired?(): void; onAuthSuspected?(): void; onAccountUpdated?(): void; onLoginFailed?(message: string): void;
  onApprovalRequested?(threadId: string): void; onTurnCompleted?(threadId: string, turn: { id: string; status: string }): void;
  onTerminalOutput?(text: string, processId: string | null): void; onRateLimits?(limits: unknown): void;
  onProviderToolCompatibilityError?(threadId: string): void; }
export class CodexEventFolder {
  constructor(readonly store: ConversationStore, readonly hooks: CodexFolderHooks) {}
  fold(_event: RelayedEvent): void {}
}
