// "Request details" of the Usage tab: what the next request of a thread is sent with, from the
// settings, the project's own instructions and the thread's provider.

/** The settings the details read. */
export interface RequestSettings {
  systemPrompt: string;
  codexSystemPrompt: string;
  claudeSystemPrompt: string;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  reasoningEffort: string;
  subagentsEnabled: boolean;
  subagentMax: number;
  subagentEngine?: unknown;
  nativeSubagentMax?: unknown;
  childAgents?: { enabled: boolean; targets: readonly unknown[] };
  serviceTier: string | null;
}

export interface RequestDetailsInput {
  settings: RequestSettings;
  /** The length of the app's own developer instruction. */
  developerChars: number;
  provider: string | null;
  model: string | null;
  /** The project's own instructions and how they meet the app's. */
  project?: { prompt?: string; mode?: "replace" | "append" } | null;
  permission: string;
  skills: { enabled: number; folder: string | null };
}

export interface RequestDetail {
  label: string;
  value: string;
}

const chars = (length: number) => `${length.toLocaleString("en-US")} chars`;
const PERMISSIONS: Record<string, string> = { ask: "Ask", "read-only": "Read only", full: "Full access" };

/** The base instruction's source and length: the app's layers, the project's, or both. */
function baseInstruction(input: RequestDetailsInput): string {
  const { settings } = input;
  const layer = input.provider === "openai" || input.provider === "openrouter" || input.provider === "lmstudio" ? settings.codexSystemPrompt : input.provider === "claude" ? settings.claudeSystemPrompt : "";
  const app = [settings.systemPrompt, layer].map((text) => (text ?? "").trim()).filter((text) => text !== "").join("\n\n");
  const own = input.project?.prompt?.trim() ?? "";
  let source = "Tavrin Zedi";
  let text = app;
  if (own !== "") {
    if (input.project?.mode === "append" && app !== "") {
      source = "Tavrin Zedi + project";
      text = `${app}\n\n${own}`;
    } else {
      source = "project";
      text = own;
    }
  }
  return `${source} · ${text === "" ? "empty" : chars(text.length)}`;
}

function subagents(settings: RequestSettings): string {
  if (!settings.subagentsEnabled) return "off";
  if (settings.subagentEngine === "native") {
    const limit = typeof settings.nativeSubagentMax === "number" ? settings.nativeSubagentMax : settings.subagentMax;
    return `native · requested limit ${limit}`;
  }
  return `Tavrin Zedi · max ${settings.subagentMax}`;
}

/** The rows of "Request details", in their order. */
export function requestDetails(input: RequestDetailsInput): RequestDetail[] {
  const { settings } = input;
  const configured = settings.childAgents?.enabled ? settings.childAgents.targets.length : 0;
  return [
    { label: "Base instruction", value: baseInstruction(input) },
    { label: "Developer instruction", value: `Tavrin Zedi internal · ${chars(input.developerChars)}` },
    { label: "AGENTS.md discovery", value: settings.projectInstructionsEnabled ? "enabled · up to 32 KB" : "disabled" },
    { label: "CLAUDE.md discovery", value: settings.projectClaudeInstructionsEnabled ? "enabled · shared 32 KB limit" : "disabled" },
    { label: "Model", value: input.model?.trim() ? input.model : "provider default" },
    { label: "Reasoning", value: settings.reasoningEffort },
    { label: "Sub-agents", value: subagents(settings) },
    { label: "Configured sub-agents", value: configured > 0 ? String(configured) : "none" },
    { label: "Skills", value: input.skills.folder ? `${input.skills.enabled} enabled · local folder` : "no folder selected" },
    { label: "Permissions", value: PERMISSIONS[input.permission] ?? input.permission },
    { label: "Service tier", value: settings.serviceTier ?? "standard" },
  ];
}
