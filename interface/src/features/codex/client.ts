// Temporary stand-in of the Codex client until its own branch lands (replaced by the merge).
import { call } from "../../bridge";

export type CodexProvider = "openai" | "openrouter" | "lmstudio";
export const LMSTUDIO_PROVIDER_KEY = "lmstudio_brenvolt";
export interface CodexThreadSettings {
  provider: CodexProvider; model: string; permission: string;
  systemPrompt: string; reasoningEffort: string; ultra: boolean; serviceTier?: string | null;
  autoCompactTokens: number | null; subagentsEnabled: boolean; subagentEngine: "native" | "tavrin";
  subagentMax: number; nativeSubagentMax: number; nativeSubagentOptions?: unknown;
  customAgents?: { id: string; name: string; enabled?: boolean; description?: string; instructions?: string; model?: string; reasoningEffort?: string }[];
  lmStudioBaseUrl?: string | null; modelContextWindow?: number | null; mode?: "plan" | "default";
}
export interface CodexStartOptions {
  serviceName?: string; customAgents?: CodexThreadSettings["customAgents"]; modelContextWindow?: number | null;
  interactive?: boolean; perTurnSystemPrompt?: boolean; additionalWorkspaceRoots?: string[];
  childAgentBridge?: { name: string; command: string; args: string[] } | null;
  projectRunCommand?: string | null; projectCheckCommand?: string | null;
  developerInstructions?: string; excludeTurns?: boolean; refreshRuntimeConfig?: boolean;
}
export function lmStudioBaseUrl(configured: string | null | undefined): string {
  const base = (configured ?? "").trim().replace(/\/+$/, "") || "http://127.0.0.1:1234/v1";
  return base.endsWith("/v1") ? base : `${base}/v1`;
}
export function configOverrides(_settings: CodexThreadSettings, _options: CodexStartOptions): Record<string, unknown> {
  return {};
}
const providerKey = (provider: CodexProvider) => (provider === "lmstudio" ? LMSTUDIO_PROVIDER_KEY : provider === "openrouter" ? "openrouter" : undefined);
export function threadStartParams(cwd: string, settings: CodexThreadSettings, options: CodexStartOptions): Record<string, unknown> {
  const key = providerKey(settings.provider);
  return { cwd, ...(settings.model ? { model: settings.model } : {}), ...(key ? { modelProvider: key } : {}), serviceName: options.serviceName ?? "Tavrin Zedi" };
}
export function threadResumeParams(threadId: string, cwd: string, settings: CodexThreadSettings, _options: CodexStartOptions): Record<string, unknown> {
  const key = providerKey(settings.provider);
  return { threadId, cwd, ...(key ? { modelProvider: key } : {}) };
}
export interface TurnInputItem { type: "text"; text: string; text_elements: [] }
export function turnInput(text: string, attachments: readonly { path: string; kind: "image" | "file" }[]): unknown[] {
  const files = attachments.filter((item) => item.kind === "file");
  const body = files.length > 0 ? `${text}\n\nAttached context:\n${files.map((item) => `@${item.path}`).join("\n")}` : text;
  return [{ type: "text", text: body, text_elements: [] }, ...attachments.filter((item) => item.kind === "image").map((item) => ({ type: "localImage", path: item.path, detail: "auto" }))];
}
export function turnStartParams(threadId: string, cwd: string, input: unknown[], settings: CodexThreadSettings,
  options: CodexStartOptions & { systemPrompt?: string; model?: string; expectedRuntimeInstance?: string }): Record<string, unknown> {
  const model = options.model || settings.model;
  return { threadId, cwd, input, ...(model ? { model } : {}), ...(options.expectedRuntimeInstance ? { expectedRuntimeInstance: options.expectedRuntimeInstance } : {}) };
}
export interface CodexClientHooks {
  invoke?(command: string, args: unknown): Promise<unknown>;
  attributeUsage?(threadId: string, attribution: { provider: CodexProvider; model?: string; cwd?: string; serviceTier?: string }): void;
  usageProviderOf?(threadId: string): string | null;
}
export class CodexRpcClient {
  #invoke: (command: string, args: unknown) => Promise<unknown>;
  constructor(hooks: CodexClientHooks = {}) {
    this.#invoke = hooks.invoke ?? ((command, args) => call(command as "codex_rpc", args as never));
  }
  call<T = unknown>(method: string, params: unknown): Promise<T> {
    return this.#invoke("codex_rpc", { method, params }) as Promise<T>;
  }
  async respond(id: string | number, result: unknown, expected?: { method: string; threadId: string; turnId: string; itemId: string }): Promise<void> {
    await this.#invoke("codex_respond", { id, result, expected: expected ?? null });
  }
}
