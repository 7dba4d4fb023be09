// Claude Zedi's steps of a turn: its start with `claude_turn_start`, its steer, and Stop by
// turn or by start request id. Everything the providers share is the turn controller's.
import { call, errorText } from "../../bridge";
import type { ThreadMessage } from "../chat/types";
import { providerLocks } from "../providers/providerLocks";
import { claudeNativeRefusal, displayedError } from "./startChecks";
import {
  TurnController, isNative, type DispatchRequest, type ProviderStart, type TurnContext, type TurnSettings, type TurnThread,
} from "./turnController";

export { PREVIEW_LENGTH, previewOf, effectiveSettings, type NewConversation, type PendingFirstPrompt, type SendOptions } from "./turnController";

export const DEFAULT_CLAUDE_MODEL = "claude-fable-5";

export type ClaudeThread = TurnThread;
export type ClaudeTurnSettings = TurnSettings;
export type ClaudeTurnContext = TurnContext;

/**
 * Whether a start resumes the thread's Claude Zedi session instead of beginning it under the
 * thread's id: once Claude Zedi has reported the session it holds that id, even when the turn
 * ended before any answer (a Stop at the first approval, a crash), and refuses to begin it again.
 */
export const claudeResumes = (thread: Pick<ClaudeThread, "sessionStarted"> | null, messages: readonly ThreadMessage[]): boolean =>
  thread?.sessionStarted === true || messages.some((message) => message.role === "assistant");

const NATIVE_MAX_DEFAULT = 6;
const clampNative = (value: number | undefined) => (Number.isFinite(value) ? Math.min(24, Math.max(1, Math.floor(value!))) : NATIVE_MAX_DEFAULT);

/** Claude Zedi's steps: the page makes a new conversation's record, and the core runs the turn. */
export function claudeStart(context: TurnContext): ProviderStart {
  return {
    provider: "claude",
    refreshesPreview: true,
    bridged: true,
    lock: () => context.lock ?? providerLocks.anthropic,
    shownModel: (settings) => settings.model || DEFAULT_CLAUDE_MODEL,
    nativeRefusal: (settings, facts) => claudeNativeRefusal(settings, facts.claude, context.nativeOptionRefusal?.(settings) ?? null),
    open: async () => ({}),
    async dispatch({ threadId: id, startRequestId, cwd, projectPath, settings, layers, attachments, created, bridge }: DispatchRequest) {
      const { store } = context;
      const resume = claudeResumes(context.thread(id) ?? created, store.task(id)?.messages ?? []);
      const effort = settings.ultra ? "ultra" : settings.reasoningEffort;
      const native = isNative(settings);
      const model = settings.model || DEFAULT_CLAUDE_MODEL;
      const options: Record<string, unknown> = {
        threadId: id,
        startRequestId,
        cwd,
        prompt: layers.message,
        model,
        effort,
        permission: settings.permission,
        systemPrompt: layers.systemPrompt,
        resume,
        attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })),
        subagentMax: native ? clampNative(settings.nativeSubagentMax) : settings.subagentsEnabled === false ? 1 : settings.subagentMax,
        nativeSubagents: native,
        nativeSubagentMax: clampNative(settings.nativeSubagentMax),
        customAgents: (settings.customAgents ?? []).map(({ name, description, instructions, enabled }) => ({ name, description, instructions, enabled })),
      };
      if (settings.autoCompactTokens !== null) options.autoCompactTokens = settings.autoCompactTokens;
      if (native && settings.nativeSubagentModel) options.nativeSubagentModel = settings.nativeSubagentModel;
      if (native && settings.nativeAutoCompactTokens != null) options.nativeAutoCompactTokens = settings.nativeAutoCompactTokens;
      const runtimeRoot = context.skills?.runtimeRoot() ?? null;
      if (runtimeRoot) options.skillsPluginPath = runtimeRoot;
      if (bridge) options.childAgentBridgeConfig = bridge.configPath;
      context.attributeUsage?.(id, { provider: "claude", model, projectPath });
      const answer = await call("claude_turn_start", { options });
      const turnId = typeof answer?.turnId === "string" ? answer.turnId.trim() : "";
      if (turnId === "") throw "TAVRIN_DELIVERY_UNCERTAIN: Claude accepted the start without returning its turn identifier.";
      return { turnId, model, effort };
    },
    async stopTurn(threadId, turnId, startRequestId) {
      context.markInterrupted?.(threadId, turnId);
      await call("claude_turn_kill", { threadId, expectedTurnId: turnId, expectedStartRequestId: startRequestId });
      return "stopped";
    },
    async stopStart(threadId, startRequestId) {
      await call("claude_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: startRequestId });
    },
    async steer(threadId, turnId, text, attachments) {
      const answer = await call("claude_turn_steer", { threadId, prompt: text, attachments: attachments.map((item) => ({ path: item.path, kind: item.kind })), expectedTurnId: turnId });
      const steerId = typeof answer === "string" ? answer : undefined;
      const reported = steerId !== undefined ? context.steerStatus?.(threadId, turnId, steerId) : undefined;
      return { status: reported ?? "queued", runtimeId: steerId, statusText: "Steer sent to Claude" };
    },
    async refused(raw, threadId, startRequestId) {
      if (/Claude is already working in this thread/.test(raw)) {
        await call("claude_turn_kill", { threadId, expectedTurnId: null, expectedStartRequestId: startRequestId }).catch(() => undefined);
      }
    },
    shown: displayedError,
  };
}

/** The turn controller with Claude Zedi as its only provider. */
export class ClaudeTurns extends TurnController {
  constructor(context: ClaudeTurnContext) {
    const claude = claudeStart(context);
    super(context, (provider) => (provider === "claude" ? claude : null));
  }

  /** Asks Claude to read a queued steer now; resolves with the text to show. */
  async deliverSteerNow(threadId: string, messageId: string): Promise<{ ok: boolean; text: string }> {
    return deliverClaudeSteerNow(this.context.store, threadId, messageId);
  }
}

/** Asks Claude to read a queued steer now; resolves with the text to show. */
export async function deliverClaudeSteerNow(store: TurnContext["store"], threadId: string, messageId: string): Promise<{ ok: boolean; text: string }> {
  const task = store.task(threadId);
  const message = task?.messages.find((item) => item.id === messageId);
  if (!message?.steerRuntimeId || !message.turnId) return { ok: false, text: "Could not request delivery: this steer has no delivery identity." };
  try {
    await call("claude_turn_deliver_steer_now", { threadId, expectedTurnId: message.turnId, expectedSteerId: message.steerRuntimeId });
    return { ok: true, text: "Delivery requested; waiting for Claude to read" };
  } catch (failure) {
    return { ok: false, text: `Could not request delivery: ${displayedError(errorText(failure))}` };
  }
}

/** How a user message's steering state reads under the message. */
export function steerStateText(status: string | undefined, options: { claude: boolean; turnRunning: boolean; subagentsWorking: boolean }): string | null {
  switch (status) {
    case "queued":
      if (!options.turnRunning) return "Steer reading unconfirmed";
      return options.subagentsWorking ? "Queued while Claude's sub-agents work" : "Waiting for Claude's next step";
    case "sending":
      // Still "sending" once the turn is over: the application ended while it was sent.
      if (!options.turnRunning) return options.claude ? "Claude reading unconfirmed" : "Steer delivery unconfirmed";
      return "Sending steer…";
    case "accepted":
      return "Steer delivered to runtime input";
    case "read":
      return "Read by Claude";
    case "unconfirmed":
      return options.claude ? "Claude reading unconfirmed" : "Steer delivery unconfirmed";
    default:
      return null;
  }
}
