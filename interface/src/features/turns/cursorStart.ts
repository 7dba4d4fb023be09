// The Cursor agent's steps of a turn: the session an existing thread resumes, its start with
// `cursor_turn_start` under the start's owner, its steer, and Stop by turn or by start request
// id. What the local agents share with every provider is the turn controller's.
import { invoke as bridgeInvoke } from "../../bridge";
import type { TranscriptValue } from "../chat/transcripts";
import { displayedError } from "./startChecks";
import type { CursorStartOwner, CursorStartOwners } from "./cursorStartOwner";
import { Superseded, type DispatchRequest, type OpenRequest, type ProviderStart, type StartClaim, type TurnContext } from "./turnController";

export const DEFAULT_CURSOR_MODEL = "auto";

export const CURSOR_SUPERSEDED = "This Cursor start was superseded";
export const CURSOR_SUPERSEDED_BEFORE_DISPATCH = "Cursor start was superseded before dispatch";
export const CURSOR_FOLDER_MISMATCH = "The saved Cursor conversation no longer matches this thread's execution folder.";
export const CURSOR_RESUME_UNAVAILABLE =
  "This Cursor conversation's resume identity is unavailable. Its saved history was retained; a replacement conversation was not started.";
export const CURSOR_STEER_ACCEPTED = "Steer accepted by the active turn";
const NO_TURN_ID = "TAVRIN_DELIVERY_UNCERTAIN: Cursor accepted the start without returning its turn identifier.";

export interface CursorStartContext {
  turns: TurnContext;
  owners: CursorStartOwners;
  sessions: { get(threadId: string): string | undefined; remember(threadId: string, sessionId: string): void };
  /** The thread's saved Cursor transcript, or null when there is none. */
  readTranscript(threadId: string): Promise<TranscriptValue | null>;
  /** Stop was pressed for the turn: the folder reads its end as interrupted. */
  markInterrupted?(threadId: string, turnId: string): void;
  /** The sub-agent bridge launch of the start, when a registration exists. */
  bridgeLaunch?(threadId: string): { name: string; command: string; args: string[] } | null;
  invoke?(command: string, args: Record<string, unknown>): Promise<unknown>;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

/** The Cursor agent's steps: the page makes a new conversation's record, and the core runs each turn in an agent of its own. */
export function cursorStart(context: CursorStartContext): ProviderStart {
  const { turns, owners } = context;
  const invoke = context.invoke ?? ((command: string, args: Record<string, unknown>) => bridgeInvoke<unknown>(command, args));
  const claims = new Map<string, CursorStartOwner>();

  /** The session an existing thread resumes: the one known, the core's, else the saved transcript's. */
  async function resumeSession({ threadId, cwd, check }: OpenRequest): Promise<string | undefined> {
    if (!threadId) return undefined;
    const known = context.sessions.get(threadId);
    if (known) return known;
    const state = obj(await invoke("cursor_turn_state", { threadId }));
    check();
    const reported = str(state.cursorSessionId).trim();
    if (reported !== "") {
      context.sessions.remember(threadId, reported);
      return reported;
    }
    const saved = await context.readTranscript(threadId);
    check();
    let sessionId = "";
    if (saved) {
      const thread = obj(saved.thread);
      if (str(thread.id) !== threadId || str(thread.modelProvider).toLowerCase() !== "cursor" || str(thread.cwd) !== cwd) throw CURSOR_FOLDER_MISMATCH;
      sessionId = str(saved.cursorSessionId).trim();
      const { store } = turns;
      if ((store.task(threadId)?.messages.length ?? 0) === 0 && saved.messages.length > 0) {
        store.hydrateTask(threadId, saved.messages, saved.activities, undefined, undefined, undefined, { source: "local" });
      }
    }
    if (sessionId !== "") {
      context.sessions.remember(threadId, sessionId);
      return sessionId;
    }
    if ((turns.store.task(threadId)?.messages ?? []).some((message) => message.role === "assistant")) throw CURSOR_RESUME_UNAVAILABLE;
    return undefined;
  }

  return {
    provider: "cursor",
    refreshesPreview: true,
    bridged: true,
    lock: () => null,
    shownModel: (settings) => settings.model || DEFAULT_CURSOR_MODEL,
    claim(threadId: string): StartClaim {
      const owner = owners.begin(threadId);
      claims.set(owner.startRequestId, owner);
      return {
        startRequestId: owner.startRequestId,
        superseded: () => (owners.isCurrent(threadId, owner) ? null : CURSOR_SUPERSEDED),
        release: () => {
          claims.delete(owner.startRequestId);
          owners.release(threadId, owner);
        },
      };
    },
    async open(request) {
      const resumeSessionId = await resumeSession(request);
      return resumeSessionId ? { resumeSessionId } : {};
    },
    async dispatch({ threadId, startRequestId, cwd, projectPath, settings, layers, attachments, opened, bridge }: DispatchRequest) {
      const owner = claims.get(startRequestId);
      if (!owner || !owners.isCurrent(threadId, owner)) throw new Superseded(CURSOR_SUPERSEDED_BEFORE_DISPATCH);
      const model = settings.model || DEFAULT_CURSOR_MODEL;
      const effort = settings.ultra ? "ultra" : settings.reasoningEffort;
      const options: Json = {
        threadId,
        startRequestId,
        cwd,
        prompt: layers.message,
        model,
        effort,
        permission: settings.permission,
        systemPrompt: layers.systemPrompt,
        resumeSessionId: opened.resumeSessionId ?? null,
        attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })),
        // The app's bridge, started by the agent as its MCP server.
        childAgentBridge: bridge ? { name: bridge.name, command: bridge.command, args: bridge.args } : (context.bridgeLaunch?.(threadId) ?? null),
      };
      turns.attributeUsage?.(threadId, { provider: "cursor", model, projectPath });
      let answer: Json;
      try {
        answer = obj(await invoke("cursor_turn_start", { options }));
      } catch (failure) {
        claims.delete(startRequestId);
        throw failure;
      }
      claims.delete(startRequestId);
      const turnId = str(answer.turnId).trim();
      if (turnId === "") throw NO_TURN_ID;
      owners.bind(threadId, owner, turnId);
      const stopped = owner.stopped;
      const superseded = !owners.isCurrent(threadId, owner);
      const sessionId = str(answer.cursorSessionId).trim();
      if (!stopped && !superseded && sessionId !== "") context.sessions.remember(threadId, sessionId);
      return { turnId, model, effort, stopped, superseded };
    },
    async stopTurn(threadId, turnId) {
      const owner = owners.ownerOf(threadId, turnId);
      if (owner) owners.markStopped(threadId, owner);
      context.markInterrupted?.(threadId, turnId);
      await invoke("cursor_turn_kill", { threadId, expectedTurnId: turnId, expectedStartRequestId: owner?.startRequestId || null });
      return "stopped";
    },
    async stopStart(threadId, startRequestId) {
      const owner = claims.get(startRequestId) ?? owners.head(threadId);
      if (owner && owner.startRequestId === startRequestId) owners.markStopped(threadId, owner);
      await invoke("cursor_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: startRequestId });
    },
    async steer(threadId, turnId, text, attachments) {
      // The core answers once the added prompt was written to the agent, after every prompt
      // of the turn admitted before it; what the agent made of it comes with the turn's end.
      await invoke("cursor_turn_steer", { threadId, prompt: text, attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })), expectedTurnId: turnId });
      return { status: "accepted", runtimeId: undefined, statusText: CURSOR_STEER_ACCEPTED };
    },
    async refused(raw, threadId, startRequestId) {
      if (/already working/i.test(raw)) {
        await invoke("cursor_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: startRequestId }).catch(() => undefined);
      }
    },
    shown: displayedError,
  };
}
