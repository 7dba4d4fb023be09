// The application-wide settings record, its defaults and its normalisation on load and save.
import { isPlainRecord } from "../../base/text";

export const PROVIDERS = ["openai", "claude", "cursor", "openrouter", "lmstudio"] as const;
export type Provider = (typeof PROVIDERS)[number];
export const REASONING_EFFORTS = ["low", "medium", "high", "xhigh", "max"] as const;
export type ReasoningEffort = (typeof REASONING_EFFORTS)[number];
const TARGET_EFFORTS = ["low", "medium", "high", "xhigh", "max", "ultra"] as const;
export const DEFAULT_OPENAI_MODEL = "gpt-5.6-sol";
export const DEFAULT_LM_STUDIO_URL = "http://127.0.0.1:1234/v1";
export const MAX_TERMINAL_TIMEOUT_MINUTES = Math.floor(Number.MAX_SAFE_INTEGER / 60000);

export const THEMES = [
  { id: "tavrin", name: "Tavrin", description: "Deep graphite with luminous cyan", scheme: "dark", swatches: ["#212226", "#313237", "#64ddf2"] },
  { id: "light-tavrin", name: "Light Tavrin", description: "Paper white with clear sky-cyan accents", scheme: "light", swatches: ["#e7e8eb", "#ffffff", "#0a95d4"] },
  { id: "zelk", name: "Zelk", description: "Deep graphite with electric green", scheme: "dark", swatches: ["#212226", "#313237", "#a6df72"] },
  { id: "daylight", name: "Light Zelk", description: "Paper white with a deep leaf green", scheme: "light", swatches: ["#e5e9e1", "#ffffff", "#3a861d"] },
  { id: "synthwave", name: "Synthwave", description: "Deep graphite with hot neon pink", scheme: "dark", swatches: ["#212226", "#313237", "#ff6ac1"] },
  { id: "atari", name: "Atari", description: "Warm tan with deep brick-red accents", scheme: "light", swatches: ["#e2d3b7", "#fbf5e9", "#8e3b32"] },
] as const;

export const EFFORT_SLIDERS = [
  { id: "studio", name: "Studio", description: "Simple dots in your theme's accent" },
  { id: "aurora", name: "Aurora", description: "A slow drift of northern-light pastels" },
  { id: "astra", name: "Astra", description: "A living nebula with gentle starlight" },
  { id: "spectrum", name: "Spectrum", description: "Heat colors per level, sparks, and a burning Max" },
  { id: "classic", name: "Classic", description: "The original quiet accent-colored rail" },
  { id: "neon", name: "Neon", description: "Your model's accent, glowing hotter with effort" },
  { id: "pixel", name: "Pixel", description: "A chunky retro VU meter with a square thumb" },
  { id: "ink", name: "Ink", description: "A bare monochrome line for zero distraction" },
  { id: "reactor", name: "Reactor", description: "Pulsing energy cells and a glowing reactor core" },
  { id: "comet", name: "Comet", description: "A soft ice-blue trail that streams toward the thumb" },
  { id: "coil", name: "Coil", description: "A twisted cord that winds tighter the harder it works" },
  { id: "poet", name: "Poet", description: "Pixel art in honor of Claude Zedi" },
] as const;

export const CHAT_FONTS = [
  { id: "system", name: "Interface default", description: "The same typeface as the rest of Tavrin Zedi", stack: "var(--font-sans)" },
  { id: "humanist", name: "Humanist sans", description: "Open, warm letterforms with a little more air", stack: 'Seravek, "Gill Sans Nova", Ubuntu, Calibri, "DejaVu Sans", "Segoe UI", sans-serif' },
  { id: "serif", name: "Reading serif", description: "Book-like text for long answers", stack: 'Charter, "Bitstream Charter", "Sitka Text", Cambria, "Iowan Old Style", Georgia, serif' },
  { id: "mono", name: "Monospace", description: "Fixed-width throughout, like a terminal", stack: "var(--font-mono)" },
  { id: "pixelify", name: "Pixelify Sans", description: "Friendly pixel-art letters", stack: '"Pixelify Sans", var(--font-sans)' },
  { id: "vt323", name: "VT323", description: "A classic glass-terminal look", stack: '"VT323", var(--font-mono)' },
] as const;

export interface ChildAgentTarget {
  id: string;
  provider: Provider;
  model: string;
  label: string;
  description: string;
  enabled: boolean;
  reasoningMode: "fixed" | "agent" | "inherit";
  reasoningEffort: string;
  reasoningMaxEffort: string;
  autoCompactTokens?: number;
}
export interface ChildAgentCrew {
  enabled: boolean;
  targets: ChildAgentTarget[];
}
export interface ChildAgentPreset {
  id: string;
  name: string;
  policy: { enabled: boolean; maxConcurrent: number; childAgents: ChildAgentCrew };
}
export interface ModelGuidance {
  provider: Provider;
  model: string;
  note: string;
}
export interface TranscriptionSettings {
  provider: "openai" | "openrouter";
  models: Record<string, string>;
}

export interface AppSettings {
  provider: Provider;
  model: string;
  defaultModelExplicit: boolean;
  lmStudioBaseUrl: string;
  permission: "ask" | "read-only" | "full";
  systemPrompt: string;
  codexSystemPrompt: string;
  claudeSystemPrompt: string;
  promptProfileId: string;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  subagentsEnabled: boolean;
  subagentMax: number;
  managedSubagentV2: boolean;
  autoArchiveSubagentThreads: boolean;
  childAgents: ChildAgentCrew;
  childAgentPresets: ChildAgentPreset[];
  subagentModelGuidance: ModelGuidance[];
  subagentEngine?: unknown;
  nativeSubagentMax?: unknown;
  nativeSubagentOptions?: unknown;
  autoCompactTokens?: unknown;
  reasoningEffort: ReasoningEffort;
  ultra: boolean;
  serviceTier: null | "priority";
  openAiLogo: "openai" | "codex";
  claudeLogo: "claude" | "anthropic";
  cursorLogo: "cube" | "app-dark";
  theme: string;
  effortSlider: string;
  chatFont: string;
  escapeStopsRun: boolean;
  warnOnMaxReasoning: boolean;
  notificationsEnabled: boolean;
  automaticGitInitialization: boolean;
  automaticThreadTitles: boolean;
  threadTitleProvider: Provider;
  threadTitleModel: string;
  terminalScrollback: number;
  terminalTimeoutMinutes: number;
  uiScale: number;
  usageDisplay: "remaining" | "consumed";
  transcription: TranscriptionSettings;
}

export function defaultAppSettings(): AppSettings {
  return {
    provider: "openai", model: DEFAULT_OPENAI_MODEL, defaultModelExplicit: false, lmStudioBaseUrl: DEFAULT_LM_STUDIO_URL,
    permission: "ask", systemPrompt: "", codexSystemPrompt: "", claudeSystemPrompt: "", promptProfileId: "",
    projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false, subagentsEnabled: false, subagentMax: 3,
    managedSubagentV2: false, autoArchiveSubagentThreads: false, childAgents: { enabled: false, targets: [] },
    childAgentPresets: [], subagentModelGuidance: [], reasoningEffort: "medium", ultra: false, serviceTier: null,
    openAiLogo: "openai", claudeLogo: "claude", cursorLogo: "cube", theme: "tavrin", effortSlider: "studio",
    chatFont: "system", escapeStopsRun: false, warnOnMaxReasoning: true, notificationsEnabled: true,
    automaticGitInitialization: false, automaticThreadTitles: false, threadTitleProvider: "openai", threadTitleModel: "",
    terminalScrollback: 100000, terminalTimeoutMinutes: 5, uiScale: 100, usageDisplay: "remaining",
    transcription: { provider: "openai", models: { openai: "gpt-transcribe" } },
  };
}

const isProvider = (value: unknown): value is Provider => typeof value === "string" && (PROVIDERS as readonly string[]).includes(value);

/** The first `limit` UTF-16 units, moved back so that no surrogate pair is split. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const code = text.charCodeAt(limit - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit);
}
const collapse = (value: unknown): string => (typeof value === "string" ? value.replace(/\s+/g, " ").trim() : "");

export function normalizeModelForProvider(provider: Provider, model: unknown): string {
  const trimmed = typeof model === "string" ? model.trim() : "";
  switch (provider) {
    case "claude":
      return trimmed === "" || trimmed.startsWith("-") ? "claude-fable-5" : trimmed;
    case "cursor":
      return trimmed === "" ? "auto" : trimmed;
    case "openrouter":
      return trimmed.includes("/") ? trimmed : "";
    case "lmstudio":
      return trimmed;
    default:
      return trimmed !== "" && !trimmed.includes("/") ? trimmed : DEFAULT_OPENAI_MODEL;
  }
}

export function normalizeLmStudioBaseUrl(value: unknown): string {
  const url = (typeof value === "string" ? value.trim() : "").replace(/\/+$/, "");
  if (url === "") return DEFAULT_LM_STUDIO_URL;
  return /\/v1$/i.test(url) ? url : `${url}/v1`;
}

export function normalizeTargetId(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const id = cutText(
    value.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^[^a-z0-9]+/, "").replace(/-+/g, "-").replace(/-$/, ""),
    40,
  );
  return /^[a-z0-9][a-z0-9_-]{0,39}$/.test(id) ? id : null;
}

const CREW_PROVIDERS = new Set(["openai", "openrouter", "lmstudio", "claude", "cursor"]);

export function normalizeCrew(value: unknown): ChildAgentCrew {
  const targets: ChildAgentTarget[] = [];
  const seen = new Set<string>();
  const list = isPlainRecord(value) && Array.isArray(value.targets) ? value.targets : [];
  for (const raw of list) {
    if (targets.length === 24) break;
    if (!isPlainRecord(raw) || !CREW_PROVIDERS.has(raw.provider as string)) continue;
    const id = normalizeTargetId(raw.id);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const target: ChildAgentTarget = {
      id,
      provider: raw.provider as Provider,
      model: cutText(collapse(raw.model), 128),
      label: cutText(collapse(raw.label), 80) || id,
      description: cutText(typeof raw.description === "string" ? raw.description : "", 400),
      enabled: raw.enabled !== false,
      reasoningMode: raw.reasoningMode === "fixed" || raw.reasoningMode === "agent" ? raw.reasoningMode : "inherit",
      reasoningEffort: (TARGET_EFFORTS as readonly unknown[]).includes(raw.reasoningEffort) ? (raw.reasoningEffort as string) : "medium",
      reasoningMaxEffort: (TARGET_EFFORTS as readonly unknown[]).includes(raw.reasoningMaxEffort) ? (raw.reasoningMaxEffort as string) : "high",
    };
    if ("autoCompactTokens" in raw) {
      const tokens = raw.autoCompactTokens;
      const valid = Number.isInteger(tokens) && (tokens as number) >= 100_000 && (tokens as number) <= 1_000_000;
      target.autoCompactTokens = valid ? (tokens as number) : 0;
      if (!valid) target.enabled = false;
    }
    targets.push(target);
  }
  return { enabled: targets.length > 0, targets };
}

export function crewLimit(value: unknown, crew: ChildAgentCrew): number {
  let limit = typeof value === "number" && Number.isFinite(value) ? Math.floor(value) : 1;
  limit = Math.min(24, Math.max(1, limit));
  const enabled = crew.targets.filter((target) => target.enabled).length;
  return Math.max(1, Math.min(limit, enabled));
}

function normalizePresets(value: unknown): ChildAgentPreset[] {
  const presets: ChildAgentPreset[] = [];
  const seen = new Set<string>();
  for (const raw of Array.isArray(value) ? value : []) {
    if (presets.length === 12) break;
    if (!isPlainRecord(raw) || !isPlainRecord(raw.policy)) continue;
    const id = normalizeTargetId(raw.id);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const crew = { ...normalizeCrew(raw.policy.childAgents), enabled: true };
    presets.push({
      id,
      name: cutText(collapse(raw.name), 60) || "Crew preset",
      policy: { enabled: raw.policy.enabled === true, maxConcurrent: crewLimit(raw.policy.maxConcurrent, crew), childAgents: crew },
    });
  }
  return presets;
}

const GUIDANCE_DEFAULT_MODEL: Record<Provider, string> = { claude: "claude-fable-5", cursor: "auto", openai: DEFAULT_OPENAI_MODEL, openrouter: "", lmstudio: "" };

function cleanNote(value: unknown): string {
  if (typeof value !== "string") return "";
  const cleaned = value
    .replace(/[\u0000-\u0008\u000e-\u001f]/g, "")
    .replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "");
  return cutText(cleaned.replace(/\s+/g, " ").trim(), 400);
}

function normalizeGuidance(value: unknown): ModelGuidance[] {
  const entries: ModelGuidance[] = [];
  const seen = new Set<string>();
  for (const raw of Array.isArray(value) ? value : []) {
    if (entries.length === 40) break;
    if (!isPlainRecord(raw) || !isProvider(raw.provider)) continue;
    const model = cutText(collapse(raw.model), 128) || GUIDANCE_DEFAULT_MODEL[raw.provider];
    const note = cleanNote(raw.note);
    const identity = `${raw.provider}\u0000${model}`;
    if (!model || !note || seen.has(identity)) continue;
    seen.add(identity);
    entries.push({ provider: raw.provider, model, note });
  }
  return entries;
}

const TRANSCRIPTION_MODEL = /^[A-Za-z0-9._:/-]{1,128}$/;
function normalizeTranscription(value: unknown): TranscriptionSettings {
  const raw = isPlainRecord(value) ? value : {};
  // Provider names come from storage: keep them in a map without a prototype.
  const models: Record<string, string> = Object.create(null);
  if (isPlainRecord(raw.models)) {
    for (const [provider, model] of Object.entries(raw.models)) {
      if (typeof model === "string" && TRANSCRIPTION_MODEL.test(model.trim())) models[provider] = model.trim();
    }
  }
  if (!models.openai) models.openai = "gpt-transcribe";
  return { provider: raw.provider === "openrouter" ? "openrouter" : "openai", models };
}

export function transcriptionChoice(settings: TranscriptionSettings): { provider: string; model: string; mode: "live" | "recorded" } {
  const model = settings.models[settings.provider] ?? "";
  const mode = settings.provider === "openai" && model.trim() === "gpt-live-transcribe" ? "live" : "recorded";
  return { provider: settings.provider, model, mode };
}

const CHAT_FONT = /^(system|humanist|serif|mono|pixelify|vt323|custom:[a-z0-9-]{1,64})$/;
const SLIDER_ALIASES: Record<string, string> = { shard: "reactor", tide: "reactor", dart: "comet", filament: "comet" };

export const PERMISSION_MODES = ["read-only", "ask", "full"] as const;
export type PermissionMode = (typeof PERMISSION_MODES)[number];

/** Only the three known modes reach a runtime; anything else stored reads as "ask". */
export function normalizePermission(value: unknown): PermissionMode {
  return (PERMISSION_MODES as readonly unknown[]).includes(value) ? (value as PermissionMode) : "ask";
}

export function normalizeAppSettings(stored?: unknown): AppSettings {
  const defaults = defaultAppSettings();
  const raw: Record<string, unknown> = isPlainRecord(stored) ? { ...defaults, ...stored } : { ...defaults };
  const provider = isProvider(raw.provider) ? raw.provider : "openai";
  const childAgents = normalizeCrew(raw.childAgents);
  const storedMax = typeof raw.subagentMax === "number" && raw.subagentMax !== 0 && !Number.isNaN(raw.subagentMax) ? raw.subagentMax : 3;
  const effort = raw.reasoningEffort === "ultra" ? "max" : (REASONING_EFFORTS as readonly unknown[]).includes(raw.reasoningEffort) ? (raw.reasoningEffort as ReasoningEffort) : "medium";
  const slider = typeof raw.effortSlider === "string" ? SLIDER_ALIASES[raw.effortSlider] ?? raw.effortSlider : "";
  const timeout = raw.terminalTimeoutMinutes;
  const scale = typeof raw.uiScale === "number" && !Number.isNaN(raw.uiScale) && raw.uiScale !== 0 ? Math.min(150, Math.max(80, raw.uiScale)) : 100;
  const settings: AppSettings = {
    ...(raw as unknown as AppSettings),
    provider,
    model: normalizeModelForProvider(provider, raw.model),
    defaultModelExplicit: raw.defaultModelExplicit === true,
    lmStudioBaseUrl: typeof raw.lmStudioBaseUrl === "string" && raw.lmStudioBaseUrl.trim() !== "" ? raw.lmStudioBaseUrl.trim() : DEFAULT_LM_STUDIO_URL,
    projectInstructionsEnabled: raw.projectInstructionsEnabled === true,
    projectClaudeInstructionsEnabled: raw.projectClaudeInstructionsEnabled === true,
    subagentMax: crewLimit(storedMax, childAgents),
    managedSubagentV2: raw.managedSubagentV2 === true,
    autoArchiveSubagentThreads: raw.autoArchiveSubagentThreads === true,
    childAgents,
    childAgentPresets: normalizePresets(raw.childAgentPresets),
    subagentModelGuidance: normalizeGuidance(raw.subagentModelGuidance),
    reasoningEffort: effort,
    ultra: false,
    openAiLogo: raw.openAiLogo === "codex" ? "codex" : "openai",
    claudeLogo: raw.claudeLogo === "anthropic" ? "anthropic" : "claude",
    cursorLogo: raw.cursorLogo === "app-dark" ? "app-dark" : "cube",
    theme: THEMES.some((theme) => theme.id === raw.theme) ? (raw.theme as string) : "tavrin",
    effortSlider: EFFORT_SLIDERS.some((style) => style.id === slider) ? slider : "studio",
    chatFont: typeof raw.chatFont === "string" && CHAT_FONT.test(raw.chatFont) ? raw.chatFont : "system",
    escapeStopsRun: raw.escapeStopsRun === true,
    warnOnMaxReasoning: raw.warnOnMaxReasoning !== false,
    automaticGitInitialization: raw.automaticGitInitialization === true,
    automaticThreadTitles: raw.automaticThreadTitles === true,
    threadTitleProvider: isProvider(raw.threadTitleProvider) ? raw.threadTitleProvider : "openai",
    threadTitleModel: typeof raw.threadTitleModel === "string" ? cutText(raw.threadTitleModel, 160) : "",
    terminalTimeoutMinutes:
      timeout === null || timeout === 0 ? 0
      : Number.isSafeInteger(timeout) && (timeout as number) >= 1 && (timeout as number) <= MAX_TERMINAL_TIMEOUT_MINUTES ? (timeout as number)
      : 5,
    uiScale: scale,
    usageDisplay: raw.usageDisplay === "consumed" ? "consumed" : "remaining",
    permission: normalizePermission(raw.permission),
    transcription: normalizeTranscription(raw.transcription),
  };
  return settings;
}

/** The global layer and the provider's layer, then the project's own prompt. */
export function effectiveSystemPrompt(settings: AppSettings, provider: Provider, project?: { prompt?: string; mode?: "replace" | "append" }): string {
  const layer = provider === "openai" ? settings.codexSystemPrompt : provider === "claude" ? settings.claudeSystemPrompt : "";
  const combined = [settings.systemPrompt, layer].map((text) => (text ?? "").trim()).filter((text) => text !== "").join("\n\n");
  const own = project?.prompt?.trim() ?? "";
  if (own === "") return combined;
  if (project?.mode !== "append" || combined === "") return own;
  return `${combined}\n\n${own}`;
}

/** The newest gpt-<version>-sol of the catalogue while the default was not picked by hand. */
export function newestDefaultOpenAiModel(settings: AppSettings, catalogue: ReadonlyArray<{ id?: string; model?: string }>): string {
  if (settings.defaultModelExplicit || settings.provider !== "openai" || (settings.model !== "" && settings.model !== DEFAULT_OPENAI_MODEL)) return settings.model;
  let best: { id: string; parts: number[] } | null = null;
  for (const entry of catalogue) {
    const id = entry.model ?? entry.id ?? "";
    const match = /^gpt-(\d+(?:\.\d+)*)-sol$/.exec(id);
    if (!match) continue;
    const parts = match[1].split(".").map(Number);
    if (!best || compareVersions(parts, best.parts) > 0) best = { id, parts };
  }
  return best?.id ?? DEFAULT_OPENAI_MODEL;
}

function compareVersions(a: number[], b: number[]): number {
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const difference = (a[i] ?? 0) - (b[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

/** The record as the settings window saves it. */
export function prepareSettingsForSave(edited: AppSettings): AppSettings {
  const childAgents = normalizeCrew(edited.childAgents);
  return {
    ...edited,
    childAgents,
    subagentMax: crewLimit(edited.subagentMax, childAgents),
    childAgentPresets: normalizePresets(edited.childAgentPresets),
    subagentModelGuidance: normalizeGuidance(edited.subagentModelGuidance),
    managedSubagentV2: edited.managedSubagentV2 === true,
  };
}

export const colorScheme = (theme: string): "light" | "dark" => (theme === "light-tavrin" || theme === "daylight" || theme === "atari" ? "light" : "dark");
