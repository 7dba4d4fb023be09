// The settings window's panes and rows as data: navigation groups, search, and which field
// of the settings record belongs to which pane (for the "Unsaved changes" dots).
import type { AppSettings } from "./model";

export type PaneId =
  | "models" | "voice" | "prompts" | "memory" | "agents"
  | "github" | "tools" | "skills"
  | "workflows" | "scheduled-tasks"
  | "usage" | "pricing"
  | "general" | "projects" | "system" | "updates";

export interface PaneRow {
  /** The element id the window looks for first when the row is chosen. */
  id?: string;
  label: string;
  keywords?: string[];
  /** The account row to expand (Models & accounts, Voice input). */
  accountRow?: string;
  provider?: string;
}

export interface PaneInfo {
  id: PaneId;
  group: string;
  label: string;
  description: string;
  keywords: string[];
  rows: PaneRow[];
  /** A pane shown under another one in the navigation. */
  parent?: PaneId;
}

export const PANE_GROUPS = ["AI", "Connections", "Automation", "Usage", "App"] as const;

export const PANES: readonly PaneInfo[] = [
  {
    id: "models", group: "AI", label: "Models & accounts", description: "Choose the default provider, connect your accounts, and pick a default model.",
    keywords: ["provider", "account", "sign in", "login", "api key", "billing", "model", "openai", "claude", "cursor", "openrouter", "lm studio", "default"],
    rows: [
      { label: "Accounts & connections", keywords: ["sign in", "connect", "login", "account", "chatgpt"] },
      { label: "OpenAI API key and billing", accountRow: "openai-api-key", provider: "openai", keywords: ["openai", "key", "billing", "subscription", "codex"] },
      { label: "Claude API key and billing", accountRow: "claude-billing", provider: "claude", keywords: ["anthropic", "claude", "key", "billing", "subscription"] },
      { label: "OpenRouter API key", accountRow: "openrouter-key", provider: "openrouter", keywords: ["openrouter", "key", "token"] },
      { label: "LM Studio local server", accountRow: "lmstudio-server", provider: "lmstudio", keywords: ["lm studio", "local", "server", "address", "token"] },
      { label: "Defaults for new threads", keywords: ["default", "provider", "model", "new thread"] },
    ],
  },
  {
    id: "voice", group: "AI", label: "Voice input", description: "Dictate into the message box. Uses its own transcription API key, separate from your chat accounts.",
    keywords: ["voice", "dictation", "microphone", "transcription", "speech"],
    rows: [
      { label: "Transcription provider", keywords: ["openai", "openrouter"] },
      { label: "Transcription API key", accountRow: "transcription-key", keywords: ["key"] },
      { label: "Transcription model", keywords: ["model", "live"] },
    ],
  },
  {
    id: "prompts", group: "AI", label: "Prompts", description: "What every agent is told before your message.",
    keywords: ["prompt", "instructions", "system prompt", "agents.md", "claude.md", "profile"],
    rows: [
      { label: "Your instructions", keywords: ["system prompt", "global"] },
      { label: "Project files", keywords: ["agents.md", "claude.md"] },
      { label: "What the agent receives", keywords: ["preview"] },
    ],
  },
  {
    id: "memory", group: "AI", label: "Memory", description: "Optionally learn how you like to work from your conversations.",
    keywords: ["memory", "learn", "preferences"],
    rows: [{ label: "Learned preferences", keywords: ["learn", "memory"] }],
  },
  {
    id: "agents", group: "AI", label: "Sub-agents", description: "Sub-agent workflows, thread cleanup, and reusable setups.",
    keywords: ["sub-agent", "subagent", "crew", "delegate", "parallel"],
    rows: [
      { label: "Sub-agent defaults", keywords: ["crew", "concurrency"] },
      { label: "Model guidance", keywords: ["guidance", "note"] },
      { label: "Archive sub-agent threads automatically", keywords: ["archive", "cleanup"] },
      { label: "Sub-agent presets", keywords: ["preset"] },
      { label: "Custom agents", keywords: ["custom", "agent"] },
    ],
  },
  {
    id: "github", group: "Connections", label: "GitHub", description: "Connect your GitHub account and clone repositories into new projects.",
    keywords: ["github", "git", "clone", "repository", "pull request"],
    rows: [],
  },
  {
    id: "tools", group: "Connections", label: "Tools & MCP", description: "Language tools, local MCP servers, and live tool controls.",
    keywords: ["mcp", "tools", "language server", "lsp", "server"],
    rows: [
      { label: "Language tools", keywords: ["language server", "lsp", "install", "automatic setup", "refresh"] },
      { label: "MCP servers", keywords: ["mcp", "stdio", "server"] },
      { label: "Live tool controls", keywords: ["live", "thread tools"] },
    ],
  },
  {
    id: "skills", group: "Connections", label: "Skills", description: "Markdown skills in a local folder that models can call by name.",
    keywords: ["skills", "markdown", "library", "catalog"],
    rows: [],
  },
  {
    id: "workflows", group: "Automation", label: "Workflows", description: "Multi-step agent recipes and one-click project actions.",
    keywords: ["workflow", "recipe", "automation", "actions"],
    rows: [{ label: "Quick project actions", keywords: ["actions", "one-click"] }],
  },
  {
    id: "scheduled-tasks", group: "Automation", label: "Scheduled tasks", description: "Prompts that run on their own in a chat or a project.",
    keywords: ["schedule", "timer", "recurring", "cron"],
    rows: [],
  },
  {
    id: "usage", group: "Usage", label: "Usage", description: "How quotas are shown, plus everything this device has used.",
    keywords: ["usage", "quota", "tokens", "cost", "limits"],
    rows: [
      { label: "Record last-turn instructions", keywords: ["privacy", "records", "instructions"] },
      { label: "Provider quota display", keywords: ["quota", "remaining", "consumed"] },
    ],
  },
  {
    id: "pricing", group: "Usage", parent: "usage", label: "Model pricing",
    description: "Official OpenAI and Anthropic API list prices per 1M tokens. Reference only; subscriptions aren’t billed at these rates.",
    keywords: ["pricing", "price", "cost", "tokens"],
    rows: [],
  },
  {
    id: "general", group: "App", label: "Interface", description: "Appearance and keyboard shortcuts. Appearance previews instantly; save to keep your changes.",
    keywords: ["appearance", "look", "color", "colour", "dark", "light", "font", "keyboard"],
    rows: [
      { label: "Escape stops the active run", keywords: ["escape", "stop", "keyboard", "shortcut"] },
      { label: "Warn before using Max reasoning", keywords: ["reasoning", "effort", "confirm"] },
      { label: "Theme", keywords: ["color", "colour", "dark", "light", "appearance"] },
      { label: "App scale", keywords: ["zoom", "size", "interface size"] },
      { label: "Chat typeface", keywords: ["font", "typeface", "custom font"] },
      { label: "Effort slider style", keywords: ["slider", "reasoning", "effort"] },
      { label: "Provider marks", keywords: ["logo", "icon", "mark"] },
    ],
  },
  {
    id: "projects", group: "App", label: "Projects", description: "Set up Git, name new threads automatically, and give each project its own provider, model, and look.",
    keywords: ["project", "git", "titles", "profile"],
    rows: [
      { label: "Automatically initialize Git for new project threads", keywords: ["git", "init"] },
      { label: "Automatic thread titles", keywords: ["title", "name"] },
      { label: "Project profiles", keywords: ["profile", "import", "export"] },
    ],
  },
  {
    id: "system", group: "App", label: "Runtime", description: "Onboarding, notifications, service tier, terminal memory and timeout, and diagnostics.",
    keywords: ["runtime", "system", "terminal", "diagnostics", "notifications", "tray"],
    rows: [
      { label: "Guided setup", keywords: ["onboarding", "tour"] },
      { label: "Desktop notifications", keywords: ["notify", "alerts"] },
      { label: "Status in the menu bar", keywords: ["tray", "status", "icon"] },
      { label: "Performance overlay", keywords: ["performance", "overlay", "fps"] },
      { label: "OpenAI service tier", keywords: ["fast", "priority", "tier"] },
      { label: "Terminal scrollback", keywords: ["terminal", "memory", "scrollback"] },
      { label: "Terminal and local-server timeout", keywords: ["timeout", "minutes", "terminal"] },
      { label: "Export a diagnostic bundle", keywords: ["diagnostics", "export", "bug report"] },
    ],
  },
  {
    id: "updates", group: "App", label: "Updates", description: "Tavrin Zedi, Claude Zedi, and Codex updates in one place, always from their official channels.",
    keywords: ["update", "version", "upgrade", "release"],
    rows: [],
  },
];

export const paneInfo = (id: PaneId): PaneInfo => PANES.find((pane) => pane.id === id) ?? PANES[0];
export const isPaneId = (value: unknown): value is PaneId => PANES.some((pane) => pane.id === value);

/** Which pane each field of the settings record belongs to. */
export const FIELD_PANES: Record<keyof AppSettings, PaneId> = {
  provider: "models", model: "models", defaultModelExplicit: "models", lmStudioBaseUrl: "models", reasoningEffort: "models", ultra: "models", permission: "models",
  openAiLogo: "general", claudeLogo: "general", cursorLogo: "general", theme: "general", effortSlider: "general", chatFont: "general",
  escapeStopsRun: "general", warnOnMaxReasoning: "general", uiScale: "general",
  systemPrompt: "prompts", codexSystemPrompt: "prompts", claudeSystemPrompt: "prompts", promptProfileId: "prompts",
  projectInstructionsEnabled: "prompts", projectClaudeInstructionsEnabled: "prompts",
  subagentsEnabled: "agents", subagentMax: "agents", subagentEngine: "agents", nativeSubagentMax: "agents", nativeSubagentOptions: "agents",
  autoCompactTokens: "agents", autoArchiveSubagentThreads: "agents", childAgents: "agents", childAgentPresets: "agents",
  managedSubagentV2: "agents", subagentModelGuidance: "agents",
  automaticGitInitialization: "projects", automaticThreadTitles: "projects", threadTitleProvider: "projects", threadTitleModel: "projects",
  serviceTier: "system", notificationsEnabled: "system", terminalScrollback: "system", terminalTimeoutMinutes: "system",
  usageDisplay: "usage",
  transcription: "voice",
};

/** Structural equality of JSON-like values; key order does not matter. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const list = b as unknown[];
    return a.length === list.length && a.every((item, index) => sameValue(item, list[index]));
  }
  const left = Object.entries(a as Record<string, unknown>).filter(([, value]) => value !== undefined);
  const right = Object.entries(b as Record<string, unknown>).filter(([, value]) => value !== undefined);
  if (left.length !== right.length) return false;
  const other = b as Record<string, unknown>;
  return left.every(([key, value]) => Object.prototype.hasOwnProperty.call(other, key) && sameValue(value, other[key]));
}

export interface DirtyInput {
  draft: AppSettings;
  saved: AppSettings;
  projectsChanged: boolean;
  profilesChanged: boolean;
  timeoutTextEdited: boolean;
  unsavedGuidance: boolean;
}

/** The panes with unsaved changes, parents included. */
export function dirtyPanes(input: DirtyInput): Set<PaneId> {
  const panes = new Set<PaneId>();
  const keys = new Set([...Object.keys(input.draft), ...Object.keys(input.saved)]) as Set<keyof AppSettings>;
  for (const key of keys) {
    const pane = FIELD_PANES[key];
    if (pane && !sameValue(input.draft[key], input.saved[key])) panes.add(pane);
  }
  if (input.projectsChanged) panes.add("projects");
  if (input.profilesChanged) panes.add("prompts");
  if (input.timeoutTextEdited) panes.add("system");
  if (input.unsavedGuidance) panes.add("agents");
  for (const pane of [...panes]) {
    const parent = paneInfo(pane).parent;
    if (parent) panes.add(parent);
  }
  return panes;
}

export interface SearchResult {
  panes: PaneInfo[];
  rows: Array<{ pane: PaneInfo; row: PaneRow }>;
}

const terms = (query: string): string[] => query.toLowerCase().split(/\s+/).filter((term) => term !== "");
const matchesAll = (words: string[], texts: string[]): boolean => {
  const haystack = texts.join("\n").toLowerCase();
  return words.every((word) => haystack.includes(word));
};

export const MAX_ROW_RESULTS = 8;

/** Panes and rows (at most 8) in which every term of the query occurs; nothing for an empty query. */
export function searchSettings(query: string, panes: readonly PaneInfo[] = PANES): SearchResult {
  const words = terms(query);
  if (words.length === 0) return { panes: [...panes], rows: [] };
  const matchingPanes = panes.filter((pane) => matchesAll(words, [pane.label, pane.description, ...pane.keywords]));
  const rows: SearchResult["rows"] = [];
  for (const pane of panes) {
    for (const row of pane.rows) {
      if (rows.length === MAX_ROW_RESULTS) break;
      if (matchesAll(words, [row.label, ...(row.keywords ?? [])])) rows.push({ pane, row });
    }
  }
  return { panes: matchingPanes, rows };
}

/** What Enter opens: the only matching row, else the only matching pane. */
export function onlyMatch(result: SearchResult): { pane: PaneInfo; row?: PaneRow } | null {
  if (result.rows.length === 1) return result.rows[0];
  if (result.rows.length === 0 && result.panes.length === 1) return { pane: result.panes[0] };
  return null;
}

/** The minutes field of the terminal timeout: whole numbers from 1. */
export function parseTimeoutMinutes(text: string, max: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) && value >= 1 && value <= max ? value : null;
}
