// The `config` overrides of the app server's thread requests: what a thread's settings turn
// into (model providers, compaction, delegation, sub-agents and features), with the checks that
// refuse settings that cannot run.
import { isPlainRecord } from "../../base/text";

export type CodexProvider = "openai" | "openrouter" | "lmstudio";

/** The model-provider entry LM Studio threads run under ("lmstudio" is a built-in the app server refuses to redefine). */
export const LMSTUDIO_PROVIDER_KEY = "lmstudio_brenvolt";
export const DEFAULT_LMSTUDIO_BASE_URL = "http://127.0.0.1:1234/v1";
export const DEFAULT_SERVICE_NAME = "Tavrin Zedi";

export interface CustomAgent {
  id: string;
  name: string;
  enabled?: boolean;
  description?: string;
  instructions?: string;
  model?: string;
  reasoningEffort?: string;
}

export interface CodexThreadSettings {
  provider: CodexProvider;
  model: string;
  /** "read-only", "ask" or "full"; anything else builds the read-only sandbox without approvals. */
  permission: string;
  systemPrompt: string;
  reasoningEffort: string;
  ultra: boolean;
  serviceTier?: string | null;
  autoCompactTokens: number | null;
  subagentsEnabled: boolean;
  subagentEngine: "native" | "tavrin";
  subagentMax: number;
  nativeSubagentMax: number;
  nativeSubagentOptions?: unknown;
  customAgents?: CustomAgent[];
  lmStudioBaseUrl?: string | null;
  modelContextWindow?: number | null;
  mode?: "plan" | "default";
}

export interface CodexStartOptions {
  serviceName?: string;
  customAgents?: CodexThreadSettings["customAgents"];
  modelContextWindow?: number | null;
  /** Approvals reach the user; false runs without asking ("never"). Interactive unless false. */
  interactive?: boolean;
  perTurnSystemPrompt?: boolean;
  additionalWorkspaceRoots?: string[];
  childAgentBridge?: { name: string; command: string; args: string[] } | null;
  /** The tool names the bridge registration offers; `spawn_tavrin_agent` excludes native sub-agents. */
  bridgeToolNames?: readonly string[];
  projectRunCommand?: string | null;
  projectCheckCommand?: string | null;
  /** The app instruction blocks (for `turn/start`: the whole developer text of the turn). */
  developerInstructions?: string;
  excludeTurns?: boolean;
  refreshRuntimeConfig?: boolean;
}


const AUTO_COMPACTION_REFUSAL = "Auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.";
const SHARED_COMPACTION_REFUSAL =
  "Codex currently shares the parent compaction setting with native workers. Reset child compaction to inherited, or use Tavrin Zedi for independent worker windows.";
const BRIDGE_SPAWN_REFUSAL = "Native sub-agents cannot share a thread with the Tavrin Zedi spawning bridge. Refresh this thread's sub-agent setup before sending.";
const NATIVE_EFFORTS = new Set(["low", "medium", "high", "xhigh", "max", "ultra"]);

export const DELEGATION_DISABLED =
  "Provider-native task, team, and agent spawning is disabled in Tavrin Zedi. Never use collaboration.spawn_agent or another provider-native agent tool. When the tavrin_agents MCP bridge exposes spawn_tavrin_agent, use that uniquely named tool exclusively and obey its exact approved destination list; when it is absent, do not spawn sub-agents.";

export const nonBlank = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value : null);
const isWholeTokenWindow = (value: unknown): boolean => typeof value === "number" && Number.isInteger(value) && value >= 100_000 && value <= 1_000_000;
/** OpenRouter and LM Studio threads run through the app's own model-provider entries. */
export const throughServiceOfApp = (provider: CodexProvider): boolean => provider === "openrouter" || provider === "lmstudio";

/** The LM Studio address the app server calls: no trailing "/", ending in "/v1". */
export function lmStudioBaseUrl(configured: string | null | undefined): string {
  const trimmed = (configured ?? "").trim().replace(/\/+$/, "");
  if (trimmed === "") return DEFAULT_LMSTUDIO_BASE_URL;
  return /\/v1$/i.test(trimmed) ? trimmed : `${trimmed}/v1`;
}

/** Native sub-agents run when the thread has sub-agents on with the provider's own engine. */
export const nativeSubagentsOn = (settings: Pick<CodexThreadSettings, "subagentsEnabled" | "subagentEngine">): boolean => settings.subagentsEnabled && settings.subagentEngine === "native";

/** The native concurrency limit, 1 to 24 (6 when unreadable); 1 with native sub-agents off. */
export function nativeLimit(settings: Pick<CodexThreadSettings, "subagentsEnabled" | "subagentEngine" | "nativeSubagentMax">): number {
  if (!nativeSubagentsOn(settings)) return 1;
  const value = Number.isFinite(settings.nativeSubagentMax) ? Math.floor(settings.nativeSubagentMax) : 6;
  return Math.min(24, Math.max(1, value));
}

/** The key a custom agent is configured under: lower case, each run of other characters one "-". */
export function customAgentKey(agent: Pick<CustomAgent, "id" | "name">): string {
  const key = (typeof agent.name === "string" ? agent.name : "").toLowerCase().replace(/[^a-z0-9_-]+/g, "-");
  return key === "" ? agent.id : key;
}

export const effortOf = (settings: CodexThreadSettings): string => (settings.ultra ? "ultra" : settings.reasoningEffort);

/** Why the Codex options of native sub-agents cannot be used, or null. */
export function codexNativeOptionRefusal(options: unknown): string | null {
  if (options === undefined || options === null) return null;
  if (!isPlainRecord(options)) return "Native sub-agent options must be a provider options object.";
  const codex = options.codex;
  if (codex === undefined || codex === null) return null;
  if (!isPlainRecord(codex)) return "Native sub-agent provider options must be an object.";
  const model = codex.model;
  if (model !== undefined && model !== null && model !== "") {
    const text = typeof model === "string" ? model.trim() : "";
    if (!/^[A-Za-z0-9._:/-]{1,200}$/.test(text) || ["default", "inherit"].includes(text.toLowerCase())) return "Choose a valid native sub-agent model identifier.";
  }
  const window = codex.autoCompactTokens;
  if (window !== undefined && window !== null) {
    if (!isWholeTokenWindow(window)) return "Native auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.";
    return SHARED_COMPACTION_REFUSAL;
  }
  const effort = codex.reasoningEffort;
  if (effort !== undefined && effort !== null && effort !== "" && !(typeof effort === "string" && NATIVE_EFFORTS.has(effort))) {
    return "Choose a supported native sub-agent reasoning effort.";
  }
  return null;
}

function codexNativeOptions(settings: CodexThreadSettings): { model: string | null; reasoningEffort: string | null } {
  const codex = isPlainRecord(settings.nativeSubagentOptions) && isPlainRecord(settings.nativeSubagentOptions.codex) ? settings.nativeSubagentOptions.codex : {};
  return { model: nonBlank(codex.model)?.trim() ?? null, reasoningEffort: nonBlank(codex.reasoningEffort) };
}

// The `agents` members that are settings, not agents: a custom agent keyed like one of them
// would overwrite the setting and the app server would drop the whole table.
const AGENT_SETTING_KEYS = new Set(["enabled", "max_threads", "max_depth", "default_subagent_model", "default_subagent_reasoning_effort", "max_concurrent_threads_per_session"]);

function agentsTable(settings: CodexThreadSettings, options: CodexStartOptions): Record<string, unknown> {
  const native = nativeSubagentsOn(settings);
  // One limit key only: the app server reads a second one as the same field, warns of a
  // duplicate and drops the whole table with the custom agents.
  const agents: Record<string, unknown> = { enabled: native, max_threads: nativeLimit(settings), max_depth: 1 };
  if (native) {
    const codex = codexNativeOptions(settings);
    if (codex.model !== null) agents.default_subagent_model = codex.model;
    if (codex.reasoningEffort !== null) agents.default_subagent_reasoning_effort = codex.reasoningEffort;
    return agents;
  }
  for (const agent of options.customAgents ?? settings.customAgents ?? []) {
    if (agent.enabled === false) continue;
    const key = customAgentKey(agent);
    if (key === "" || AGENT_SETTING_KEYS.has(key)) continue;
    const entry: Record<string, unknown> = {};
    if (nonBlank(agent.description) !== null) entry.description = agent.description;
    if (nonBlank(agent.instructions) !== null) entry.instructions = agent.instructions;
    if (nonBlank(agent.model) !== null) entry.model = agent.model;
    if (nonBlank(agent.reasoningEffort) !== null) entry.model_reasoning_effort = agent.reasoningEffort;
    agents[key] = entry;
  }
  return agents;
}

/**
 * The `config` overrides of a thread request. Throws an Error with the sentence the user sees
 * when the settings cannot run (compaction window, native sub-agent options).
 */
export function configOverrides(settings: CodexThreadSettings, options: CodexStartOptions): Record<string, unknown> {
  const native = nativeSubagentsOn(settings);
  const compaction = settings.autoCompactTokens;
  if (compaction !== null && compaction !== undefined && !isWholeTokenWindow(compaction)) throw new Error(AUTO_COMPACTION_REFUSAL);
  if (native) {
    const refusal = codexNativeOptionRefusal(settings.nativeSubagentOptions);
    if (refusal !== null) throw new Error(refusal);
    if (options.childAgentBridge && (options.bridgeToolNames ?? []).includes("spawn_tavrin_agent")) throw new Error(BRIDGE_SPAWN_REFUSAL);
  }
  const external = throughServiceOfApp(settings.provider);
  const config: Record<string, unknown> = {};
  const bridge = options.childAgentBridge;
  if (bridge) {
    config.mcp_servers = { [bridge.name]: { command: bridge.command, args: bridge.args, startup_timeout_sec: 30, tool_timeout_sec: 310 } };
  }
  if (settings.provider === "lmstudio") {
    config.model_providers = {
      [LMSTUDIO_PROVIDER_KEY]: {
        name: "LM Studio",
        base_url: lmStudioBaseUrl(settings.lmStudioBaseUrl),
        env_key: "LMSTUDIO_API_KEY",
        env_key_instructions: "Configure the optional LM Studio API token in Tavrin Zedi Settings.",
        wire_api: "responses",
      },
    };
  }
  if (native) config.model_provider = "openai";
  config.project_doc_max_bytes = 0;
  config.project_doc_fallback_filenames = [];
  config.multi_agent_mode = native ? "explicitRequestOnly" : { custom: DELEGATION_DISABLED };
  config.developer_instructions = options.developerInstructions ?? "";
  const effort = nonBlank(effortOf(settings));
  if (effort !== null) config.model_reasoning_effort = effort;
  if (compaction !== null && compaction !== undefined) {
    config.model_auto_compact_token_limit = compaction;
    config.model_auto_compact_token_limit_scope = "total";
  }
  const window = options.modelContextWindow ?? settings.modelContextWindow;
  if (external && typeof window === "number" && Number.isFinite(window) && window >= 1) config.model_context_window = Math.floor(window);
  config.agents = agentsTable(settings, options);
  const features: Record<string, unknown> = {};
  if (settings.provider === "openai") features.default_mode_request_user_input = options.interactive !== false;
  features.multi_agent = native;
  features.multi_agent_v2 = native ? { enabled: true, expose_spawn_agent_model_overrides: true, max_concurrent_threads_per_session: nativeLimit(settings) + 1 } : false;
  if (external) {
    features.apps = false;
    features.remote_plugin = false;
  }
  config.features = features;
  if (external) config.apps = { _default: { enabled: false } };
  return config;
}
