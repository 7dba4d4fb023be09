// The Codex app server's steps of a turn, for OpenAI, OpenRouter and LM Studio conversations:
// the skill roots, the thread started, resumed or reused as loaded, the turn started on the
// runtime instance that owns the thread, the steer into the running turn, and Stop.
import { errorText, humanizeError, invoke as bridgeInvoke } from "../../bridge";
import { normalizeThreadRecord } from "../chat/threadRecords";
import {
  LMSTUDIO_PROVIDER_KEY, threadResumeParams, threadStartParams, turnInput, turnStartParams, type CodexProvider, type CodexRpcClient, type CodexStartOptions,
  type CodexThreadSettings,
} from "../codex/client";
import { capabilitySignature, CapabilitySignatures } from "../codex/capabilitySignature";
import type { RuntimeConnection } from "../codex/runtimeConnection";
import { prepareCodexThread, restartBlocker, restartRuntimeForThread } from "../codex/runtimeRestart";
import type { ProviderLock } from "../providers/providerLocks";
import { providerLocks } from "../providers/providerLocks";
import { appInstructionBlocks, codexDeveloperInstructions, type LayerStages } from "./instructionLayers";
import { isUncertainDelivery } from "./startChecks";
import { isNative, type Opened, type ProviderStart, type TurnBridgeLaunch, type TurnContext, type TurnSettings } from "./turnController";

export const CODEX_PROVIDERS: readonly CodexProvider[] = ["openai", "openrouter", "lmstudio"];

/** The provider of a thread record's `modelProvider` as the runtime names it. */
export function codexProviderOf(modelProvider: string | null | undefined): CodexProvider | null {
  const name = (modelProvider ?? "").toLowerCase();
  if (name === "openrouter") return "openrouter";
  if (name === "lmstudio" || name === LMSTUDIO_PROVIDER_KEY) return "lmstudio";
  if (name === "claude" || name === "cursor") return null;
  return "openai";
}

const runtimeKey = (provider: CodexProvider) => (provider === "lmstudio" ? LMSTUDIO_PROVIDER_KEY : provider);

export interface CodexStartContext {
  turns: TurnContext;
  client: CodexRpcClient;
  /** The core's commands around the client (`runtime_instance`, `runtime_thread_state`). */
  invoke?(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** The gate's instance record: the instance that answered a thread's start or resume owns it. */
  gate?: { noteInstance(instance: string, threadId?: string): void };
  /** The OpenAI use lock; OpenRouter and LM Studio starts hold none. */
  lock?: ProviderLock;
  /** Setting the skill roots failed: the skills runtime is not known to be cleared. */
  skillRootsFailed?(error: string): void;
  /** The project's Run and Checks commands, when it has them. */
  projectCommands?(projectPath: string): { run: string | null; check: string | null };
  /** What each thread was loaded with; default the stored records. */
  signatures?: Pick<CapabilitySignatures, "get" | "record">;
  /** Holds the quiet period of a restart this page asks for and learns the new instance. */
  connection?: Pick<RuntimeConnection, "beginRestart" | "noteLive">;
  /** The reserved runtime restart a thread's new capabilities need; default `restartCodexRuntime`. */
  restart?(threadId: string): Promise<string>;
  /** Whether a workflow of the page is running (a restart would cut its command or turn). */
  workflowRunning?(): boolean;
}

/** Whether a thread runs in the Codex app server. */
export const isCodexProvider = (provider: string | undefined): boolean => provider === "openai" || provider === "openrouter" || provider === "lmstudio";

/**
 * The reserved restart of the Codex runtime for one thread: refused while it would cut the work
 * of another Codex thread, an approval, a sub-agent, a command or a workflow.
 */
export function restartCodexRuntime(context: Pick<CodexStartContext, "turns" | "invoke" | "connection" | "workflowRunning">, threadId: string): Promise<string> {
  const { turns } = context;
  return restartRuntimeForThread({
    ...(context.invoke ? { invoke: context.invoke } : {}),
    blocker: () => restartBlocker({ threadId, state: turns.store.getState(), isCodexThread: (id) => isCodexProvider(turns.thread(id)?.provider), workflowRunning: context.workflowRunning?.() === true }),
    ...(context.connection ? { connection: context.connection } : {}),
  });
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

/** The prepared system prompt of a Codex turn: the layers without the app blocks, which travel as developer instructions. */
const preparedPrompt = (layers: LayerStages) => layers.stages.at(-1)?.text ?? layers.systemPrompt;

export function codexThreadSettings(provider: CodexProvider, settings: TurnSettings, systemPrompt: string): CodexThreadSettings {
  return {
    provider,
    model: settings.model,
    permission: settings.permission,
    systemPrompt,
    reasoningEffort: settings.reasoningEffort,
    ultra: settings.ultra,
    serviceTier: settings.serviceTier ?? null,
    autoCompactTokens: settings.autoCompactTokens,
    subagentsEnabled: settings.subagentsEnabled === true,
    subagentEngine: settings.subagentEngine ?? "tavrin",
    subagentMax: settings.subagentMax,
    nativeSubagentMax: settings.nativeSubagentMax ?? 6,
    ...(settings.nativeSubagentOptions !== undefined ? { nativeSubagentOptions: settings.nativeSubagentOptions } : {}),
    lmStudioBaseUrl: settings.lmStudioBaseUrl ?? null,
    modelContextWindow: settings.modelContextWindow ?? null,
  };
}

/** The Codex app server's steps for one provider of its three. */
export function codexStart(context: CodexStartContext, provider: CodexProvider): ProviderStart {
  const { turns, client } = context;
  const invoke = context.invoke ?? ((command: string, args: Record<string, unknown>) => bridgeInvoke<unknown>(command, args));
  const signatures = context.signatures ?? new CapabilitySignatures();
  const restart = context.restart ?? ((threadId: string) => restartCodexRuntime(context, threadId));

  const startOptions = (settings: TurnSettings, layers: LayerStages, cwd: string, projectPath: string | null, bridge: TurnBridgeLaunch | null): CodexStartOptions => {
    const commands = projectPath ? context.projectCommands?.(projectPath) : undefined;
    // An isolated worktree's commits go to the project's shared Git folder, outside the worktree.
    const gitFolder = turns.isolation?.gitFolder?.(cwd) ?? null;
    return {
      customAgents: (settings.customAgents ?? []).map((agent) => ({ id: agent.id ?? agent.name, name: agent.name, description: agent.description, instructions: agent.instructions, enabled: agent.enabled })),
      modelContextWindow: settings.modelContextWindow ?? null,
      perTurnSystemPrompt: true,
      additionalWorkspaceRoots: gitFolder ? [gitFolder] : [],
      // The app's bridge: the app server starts it for the thread as its MCP server.
      childAgentBridge: bridge ? { name: bridge.name, command: bridge.command, args: bridge.args } : null,
      bridgeToolNames: bridge?.toolNames ?? [],
      projectRunCommand: commands?.run ?? null,
      projectCheckCommand: commands?.check ?? null,
      developerInstructions: codexDeveloperInstructions("",
        appInstructionBlocks({ nativeAgents: isNative(settings), tools: new Set(bridge?.toolNames ?? []), ...(turns.bridge?.toolBlocks ? { toolBlocks: turns.bridge.toolBlocks } : {}) }),
        preparedPrompt(layers)),
    };
  };

  return {
    provider,
    refreshesPreview: false,
    historyInRuntime: true,
    bridged: true,
    lock: () => (provider === "openai" ? (context.lock ?? providerLocks.openai) : null),
    shownModel: (settings) => settings.model,
    nativeRefusal: () => (provider === "openai" ? null : { error: "Native sub-agents are available with Codex and Claude Zedi. Choose one of those providers." }),

    async open({ threadId, cwd, projectPath, settings, layers, bridge = null, check, automation }): Promise<Opened> {
      // Set on the app server that takes the thread: after a refresh's restart, not before it.
      const setSkillRoots = async () => {
        const root = turns.skills?.runtimeRoot() ?? null;
        try {
          await client.call("skills/extraRoots/set", { extraRoots: root ? [root] : [] });
        } catch (failure) {
          context.skillRootsFailed?.(errorText(failure));
        }
        check();
      };
      const thread = codexThreadSettings(provider, settings, preparedPrompt(layers));
      const options = startOptions(settings, layers, cwd, projectPath, bridge);
      // What the thread is loaded with: a loaded thread whose capabilities differ can only take
      // the new ones from a restarted runtime.
      const signature = capabilitySignature(thread, bridge?.configPath ?? null, settings.modelContextWindow ?? null);
      if (threadId !== null) {
        const plan = await prepareCodexThread({ threadId, provider, signature, records: signatures, restart: () => restart(threadId), invoke });
        check();
        await setSkillRoots();
        // A loaded OpenAI thread with the same capabilities runs as it is; OpenRouter and LM Studio
        // threads are resumed every time, so that their provider entry and model are the current ones.
        if (!plan.resume) {
          context.gate?.noteInstance(plan.instance, threadId);
          return { runtimeInstance: plan.instance };
        }
        const params = threadResumeParams(threadId, cwd, thread, { ...options, excludeTurns: true, refreshRuntimeConfig: true, interactive: automation?.interactive ?? true });
        if (provider !== "openai" && settings.model && params.model === undefined) params.model = settings.model;
        const answer = obj(await client.call("thread/resume", params));
        const owner = str(answer.runtimeInstance) || plan.instance;
        if (owner) {
          context.gate?.noteInstance(owner, threadId);
          signatures.record(threadId, owner, signature);
        }
        return { runtimeInstance: owner || undefined, model: str(answer.model) || undefined };
      }
      await setSkillRoots();
      const instance = str(await invoke("runtime_instance", {}));
      check();
      const serviceName = automation?.serviceName ?? (projectPath === null ? "Tavrin Zedi Chat" : "Tavrin Zedi");
      const answer = obj(await client.call("thread/start", threadStartParams(cwd, thread, { ...options, serviceName, interactive: automation?.interactive ?? true })));
      const answered = obj(answer.thread);
      const record = normalizeThreadRecord({ cwd, updatedAt: 0, modelProvider: runtimeKey(provider), ...answered, ...(typeof answered.preview === "string" ? {} : { preview: "" }) });
      if (!record) throw "The runtime started the conversation without returning its thread.";
      if (automation?.threadName) {
        // The page's record carries the name even when the runtime could not store it.
        await client.call("thread/name/set", { threadId: record.id, name: automation.threadName }).catch(() => undefined);
        record.name = automation.threadName;
      }
      const owner = str(answer.runtimeInstance) || instance;
      if (owner) {
        context.gate?.noteInstance(owner, record.id);
        signatures.record(record.id, owner, signature);
      }
      return { record, model: str(answer.model) || undefined, runtimeInstance: owner || undefined };
    },

    async dispatch({ threadId, cwd, projectPath, settings, layers, attachments, opened, bridge, messageId, automation }) {
      const prompt = preparedPrompt(layers);
      const thread = codexThreadSettings(provider, settings, prompt);
      const model = opened.model || settings.model;
      const effort = settings.ultra ? "ultra" : settings.reasoningEffort;
      const input = turnInput(layers.message, attachments.map((item) => ({ path: item.path, kind: item.kind })));
      const params = turnStartParams(threadId, cwd, input, thread, {
        ...startOptions(settings, layers, cwd, projectPath, bridge), interactive: automation?.interactive ?? true, systemPrompt: prompt, model,
        ...(opened.runtimeInstance ? { expectedRuntimeInstance: opened.runtimeInstance } : {}),
      });
      if (opened.runtimeInstance && params.expectedRuntimeInstance === undefined) params.expectedRuntimeInstance = opened.runtimeInstance;
      // The runtime keeps the typed message's id on its user message item (`clientId`): the
      // thread's history then tells the user's own messages from the app's.
      params.clientUserMessageId = messageId;
      let answer: Json;
      try {
        answer = obj(await client.call("turn/start", params));
      } catch (failure) {
        // The request was written to the app server, which ended before it answered: the turn may run.
        const raw = errorText(failure);
        if (/^(Error: *)?Codex App Server stopped before replying/.test(raw)) throw `TAVRIN_DELIVERY_UNCERTAIN: ${raw.replace(/^Error: */, "")}`;
        throw failure;
      }
      const turnId = str(obj(answer.turn).id).trim();
      if (turnId === "") throw "TAVRIN_DELIVERY_UNCERTAIN: The runtime accepted the start without returning its turn identifier.";
      return { turnId, model, effort };
    },

    async stopTurn(threadId, turnId) {
      try {
        await client.call("turn/interrupt", { threadId, turnId });
      } catch (failure) {
        // The turn ended on its own before the interrupt arrived; its end settles it.
        if (/no active turn to interrupt/i.test(errorText(failure))) return "finished";
        throw failure;
      }
      return "stopped";
    },

    async steer(threadId, turnId, text, attachments) {
      const input = turnInput(text, attachments.map((item) => ({ path: item.path, kind: item.kind })));
      await client.call("turn/steer", { threadId, expectedTurnId: turnId, input });
      return { status: "accepted", statusText: "Steer accepted by the active turn" };
    },

    // The delivery marker is a fact for the controller, never a text for the user.
    shown: (raw) => (isUncertainDelivery(raw) ? humanizeError(raw.replace(/^(Error: *)?TAVRIN_DELIVERY_UNCERTAIN: */, "")) : humanizeError(raw)),
  };
}
