// The page's thin layer over the Codex app server: one call per method through `codex_rpc`,
// answers to server requests through `codex_respond`, and the builders that turn a thread's
// settings into the parameters of `thread/start`, `thread/resume` and `turn/start`.
import { isPlainRecord } from "../../base/text";
import { call, reportInterfaceError } from "../../bridge";
import { configOverrides, DEFAULT_SERVICE_NAME, effortOf, LMSTUDIO_PROVIDER_KEY, nonBlank, throughServiceOfApp, type CodexProvider, type CodexStartOptions, type CodexThreadSettings } from "./threadConfig";

export {
  codexNativeOptionRefusal,
  configOverrides,
  customAgentKey,
  DEFAULT_LMSTUDIO_BASE_URL,
  DEFAULT_SERVICE_NAME,
  DELEGATION_DISABLED,
  LMSTUDIO_PROVIDER_KEY,
  lmStudioBaseUrl,
  nativeLimit,
  nativeSubagentsOn,
} from "./threadConfig";
export type { CodexProvider, CodexStartOptions, CodexThreadSettings, CustomAgent } from "./threadConfig";

export type TurnInputItem = { type: "text"; text: string; text_elements: [] } | { type: "localImage"; path: string; detail: "auto" };

const UNKNOWN_MODEL_REFUSAL = "Tavrin Zedi could not identify this thread's current model. Select a model before sending current system instructions.";

type SandboxMode = "read-only" | "workspace-write" | "danger-full-access";

// An unknown permission fails closed: read-only, no approvals.
function sandboxMode(permission: string): SandboxMode {
  if (permission === "full") return "danger-full-access";
  if (permission === "ask") return "workspace-write";
  return "read-only";
}

function approvalPolicy(permission: string, interactive: boolean): "on-request" | "never" {
  return interactive && permission === "ask" ? "on-request" : "never";
}

function sandboxPolicy(permission: string, roots: string[]): Record<string, unknown> {
  if (permission === "full") return { type: "dangerFullAccess" };
  if (permission === "ask") return { type: "workspaceWrite", writableRoots: roots, networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false };
  return { type: "readOnly", networkAccess: false };
}

const workspaceRoots = (cwd: string, options: CodexStartOptions): string[] => [cwd, ...(options.additionalWorkspaceRoots ?? [])];

function modelProviderOf(provider: CodexProvider): string | null {
  if (provider === "openrouter") return "openrouter";
  if (provider === "lmstudio") return LMSTUDIO_PROVIDER_KEY;
  return null;
}

/** The thread's provider from a provider id the app server knows, or null for any other. */
export function codexProviderOf(modelProvider: unknown): CodexProvider | null {
  if (modelProvider === "openrouter") return "openrouter";
  if (modelProvider === LMSTUDIO_PROVIDER_KEY) return "lmstudio";
  if (modelProvider === "openai") return "openai";
  return null;
}

function sharedThreadParams(cwd: string, settings: CodexThreadSettings, options: CodexStartOptions): Record<string, unknown> {
  const params: Record<string, unknown> = {
    cwd,
    runtimeWorkspaceRoots: workspaceRoots(cwd, options),
    approvalPolicy: approvalPolicy(settings.permission, options.interactive !== false),
    sandbox: sandboxMode(settings.permission),
    baseInstructions: options.perTurnSystemPrompt ? "" : settings.systemPrompt,
    developerInstructions: options.developerInstructions ?? "",
  };
  const provider = modelProviderOf(settings.provider);
  if (provider !== null) params.modelProvider = provider;
  return params;
}

/** The parameters of `thread/start` for a new conversation in `cwd`. */
export function threadStartParams(cwd: string, settings: CodexThreadSettings, options: CodexStartOptions): Record<string, unknown> {
  const params = sharedThreadParams(cwd, settings, options);
  params.config = configOverrides(settings, options);
  params.serviceName = options.serviceName ?? DEFAULT_SERVICE_NAME;
  if (nonBlank(settings.serviceTier) !== null) params.serviceTier = settings.serviceTier;
  const model = nonBlank(settings.model);
  if (model !== null) params.model = model.trim();
  return params;
}

/**
 * The parameters of `thread/resume`. The configuration travels only where the thread needs it
 * again: OpenRouter and LM Studio threads, the native engine, a bridge registration, or a refresh.
 */
export function threadResumeParams(threadId: string, cwd: string, settings: CodexThreadSettings, options: CodexStartOptions): Record<string, unknown> {
  const params: Record<string, unknown> = { threadId, ...sharedThreadParams(cwd, settings, options) };
  if (options.excludeTurns) params.excludeTurns = true;
  const external = throughServiceOfApp(settings.provider);
  if (external || settings.subagentEngine === "native" || options.childAgentBridge || options.refreshRuntimeConfig) params.config = configOverrides(settings, options);
  const model = nonBlank(settings.model);
  if (external && model !== null) params.model = model.trim();
  return params;
}

/** The turn's input: the prompt (with "@path" lines for attached files) and one item per image. */
export function turnInput(text: string, attachments: readonly { path: string; kind: "image" | "file" }[]): TurnInputItem[] {
  const files = attachments.filter((attachment) => attachment.kind === "file");
  const prompt = files.length === 0 ? text : `${text}\n\nAttached context:\n${files.map((file) => `@${file.path}`).join("\n")}`;
  const items: TurnInputItem[] = [{ type: "text", text: prompt, text_elements: [] }];
  for (const attachment of attachments) if (attachment.kind === "image") items.push({ type: "localImage", path: attachment.path, detail: "auto" });
  return items;
}

/**
 * The parameters of `turn/start`. With a per-turn system prompt (`systemPrompt` given) the turn
 * carries a collaboration mode whose developer instructions are `developerInstructions` (the
 * whole developer text of the turn) and whose model is the settings' model, else `model` (the
 * one the server answered); without either it throws the unknown-model sentence.
 */
export function turnStartParams(
  threadId: string,
  cwd: string,
  input: unknown[],
  settings: CodexThreadSettings,
  options: CodexStartOptions & { systemPrompt?: string; model?: string; expectedRuntimeInstance?: string },
): Record<string, unknown> {
  const roots = workspaceRoots(cwd, options);
  const params: Record<string, unknown> = {
    threadId,
    input,
    cwd,
    runtimeWorkspaceRoots: roots,
    approvalPolicy: approvalPolicy(settings.permission, options.interactive !== false),
    sandboxPolicy: sandboxPolicy(settings.permission, roots),
  };
  const model = nonBlank(settings.model)?.trim() ?? null;
  if (model !== null) params.model = model;
  const effort = nonBlank(effortOf(settings));
  if (effort !== null) params.effort = effort;
  if (nonBlank(settings.serviceTier) !== null) params.serviceTier = settings.serviceTier;
  if (options.systemPrompt !== undefined) {
    const collaborationModel = model ?? nonBlank(options.model)?.trim() ?? null;
    if (collaborationModel === null) throw new Error(UNKNOWN_MODEL_REFUSAL);
    params.collaborationMode = {
      mode: settings.mode === "plan" ? "plan" : "default",
      settings: { model: collaborationModel, reasoning_effort: effort, developer_instructions: options.developerInstructions ?? null },
    };
  }
  if (options.expectedRuntimeInstance !== undefined) params.expectedRuntimeInstance = options.expectedRuntimeInstance;
  return params;
}

export interface UsageAttribution {
  provider: CodexProvider;
  model?: string;
  cwd?: string;
  serviceTier?: string;
}

export interface CodexClientHooks {
  /** Default: the bridge's command call. */
  invoke?(command: string, args: unknown): Promise<unknown>;
  attributeUsage?(threadId: string, attribution: UsageAttribution): void;
  /** The provider of the thread's usage record, for re-attribution at `turn/start`. */
  usageProviderOf?(threadId: string): string | null;
  /** The instance that answered `thread/start` or `thread/resume` now owns the thread (the event gate's `noteInstance`). */
  recordOwner?(threadId: string, runtimeInstance: string): void;
}

export interface ExpectedRequest {
  method: string;
  threadId: string;
  turnId: string;
  itemId: string;
}

/** A rejection as an Error whose message is the raw text, markers and prefixes intact. */
export function rawError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === "string") return new Error(value);
  try {
    return new Error(String(value));
  } catch {
    return new Error("Unknown error");
  }
}

const defaultInvoke = (command: string, args: unknown): Promise<unknown> => {
  if (command === "codex_respond") return call("codex_respond", args as { id: string | number; result: unknown; expected: ExpectedRequest | null });
  return call("codex_rpc", args as { method: string; params: unknown });
};

export class CodexRpcClient {
  readonly #hooks: CodexClientHooks;
  readonly #invoke: (command: string, args: unknown) => Promise<unknown>;

  constructor(hooks: CodexClientHooks = {}) {
    this.#hooks = hooks;
    this.#invoke = hooks.invoke ?? defaultInvoke;
  }

  /** Sends one method; a failure rejects with the server's raw sentence, never humanised. */
  async call<T = unknown>(method: string, params: unknown): Promise<T> {
    if (method === "turn/start") this.#reattributeTurn(params);
    let result: unknown;
    try {
      result = await this.#invoke("codex_rpc", { method, params });
    } catch (error) {
      throw rawError(error);
    }
    if (method === "thread/start" || method === "thread/resume") {
      this.#attributeThread(params, result);
      this.#recordOwner(params, result);
    }
    return result as T;
  }

  /** Answers a server request; `expected` only for questions, so the core can refuse a stale answer. */
  async respond(id: string | number, result: unknown, expected?: ExpectedRequest): Promise<void> {
    try {
      await this.#invoke("codex_respond", { id, result, expected: expected ?? null });
    } catch (error) {
      throw rawError(error);
    }
  }

  #reattributeTurn(params: unknown): void {
    const attribute = this.#hooks.attributeUsage;
    const providerOf = this.#hooks.usageProviderOf;
    if (!attribute || !providerOf || !isPlainRecord(params)) return;
    const { threadId, model } = params;
    if (typeof threadId !== "string" || typeof model !== "string") return;
    this.#guarded(() => {
      const recorded = providerOf(threadId);
      const provider = recorded === "lmstudio" ? "lmstudio" : codexProviderOf(recorded);
      if (provider === null) return;
      attribute(threadId, {
        provider,
        model,
        ...(typeof params.cwd === "string" ? { cwd: params.cwd } : {}),
        serviceTier: nonBlank(params.serviceTier) ?? "standard",
      });
    });
  }

  #attributeThread(params: unknown, result: unknown): void {
    const attribute = this.#hooks.attributeUsage;
    if (!attribute) return;
    const request = isPlainRecord(params) ? params : {};
    const answer = isPlainRecord(result) ? result : {};
    const thread = isPlainRecord(answer.thread) ? answer.thread : {};
    const threadId = nonBlank(thread.id) ?? nonBlank(request.threadId);
    const provider = codexProviderOf(typeof request.modelProvider === "string" ? request.modelProvider : answer.modelProvider);
    if (threadId === null || provider === null) return;
    this.#guarded(() =>
      attribute(threadId, {
        provider,
        ...(typeof request.model === "string" ? { model: request.model } : {}),
        ...(typeof request.cwd === "string" ? { cwd: request.cwd } : {}),
      }),
    );
  }

  #recordOwner(params: unknown, result: unknown): void {
    const record = this.#hooks.recordOwner;
    if (!record || !isPlainRecord(result)) return;
    const thread = isPlainRecord(result.thread) ? result.thread : {};
    const threadId = nonBlank(thread.id) ?? (isPlainRecord(params) ? nonBlank(params.threadId) : null);
    const instance = nonBlank(result.runtimeInstance);
    if (threadId !== null && instance !== null) this.#guarded(() => record(threadId, instance));
  }

  // The ledger's bookkeeping must not turn a request the server carried out into a failure.
  #guarded(step: () => void): void {
    try {
      step();
    } catch (error) {
      reportInterfaceError(error);
    }
  }
}
