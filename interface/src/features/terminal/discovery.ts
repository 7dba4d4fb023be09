// Finding a project's Run command or check command with a helper model: the model choice
// saved for all projects, its one-line summary, and the page's discoveries (one per folder and
// purpose) whose answers are saved only while the project and its command are unchanged.
import { isPlainRecord } from "../../base/text";
import { CHECKS_UNSET_TITLE } from "./recipes";

export const DISCOVERY_KEY = "zelk.runDiscovery";

export type DiscoveryProvider = "openai" | "claude" | "cursor" | "openrouter" | "lmstudio";
export type DiscoveryPurpose = "run" | "checks";

export const DISCOVERY_PROVIDERS: readonly DiscoveryProvider[] = ["openai", "claude", "cursor", "openrouter", "lmstudio"];
export const PROVIDER_NAMES: Record<DiscoveryProvider, string> = {
  openai: "OpenAI", claude: "Claude", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio",
};
const DEFAULT_MODELS: Record<DiscoveryProvider, string> = {
  openai: "gpt-5.6-luna", claude: "claude-sonnet-5", cursor: "auto", openrouter: "", lmstudio: "",
};
const EFFORT_LABELS: Record<string, string> = {
  default: "Model default", none: "None", minimal: "Minimal", low: "Low", medium: "Medium", high: "High", xhigh: "Extra high",
  max: "Maximum", ultra: "Ultra",
};

export interface DiscoveryPreferences {
  provider: DiscoveryProvider;
  model: string;
  effort: string;
  fast: boolean;
  /** The model and effort last chosen for each provider. */
  models: Partial<Record<DiscoveryProvider, string>>;
  efforts: Partial<Record<DiscoveryProvider, string>>;
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** A stored text kept only when non-empty, free of control characters and within `limit`. */
function storedText(value: unknown, limit: number): string | null {
  if (typeof value !== "string" || value === "" || CONTROL.test(value) || Array.from(value).length > limit) return null;
  return value;
}

const isProvider = (value: unknown): value is DiscoveryProvider => typeof value === "string" && (DISCOVERY_PROVIDERS as readonly string[]).includes(value);

export const defaultEffort = (provider: DiscoveryProvider): string => (provider === "openai" ? "high" : provider === "claude" ? "low" : "default");
const readEffort = (value: unknown): string | null => {
  const text = storedText(value, 64);
  return text === "ultra" ? "max" : text;
};

function readMap(value: unknown, limit: number, effort: boolean): Partial<Record<DiscoveryProvider, string>> {
  const map: Partial<Record<DiscoveryProvider, string>> = {};
  if (!isPlainRecord(value)) return map;
  for (const provider of DISCOVERY_PROVIDERS) {
    const text = effort ? readEffort(value[provider]) : storedText(value[provider], limit);
    if (text !== null) map[provider] = text;
  }
  return map;
}

/** The saved choice, each part checked; an unknown provider falls back to OpenAI with effort "high". */
export function readDiscoveryPreferences(raw: unknown): DiscoveryPreferences {
  const stored = isPlainRecord(raw) ? raw : {};
  const models = readMap(stored.models, 200, false);
  const efforts = readMap(stored.efforts, 64, true);
  const fast = typeof stored.fast === "boolean" ? stored.fast : true;
  if (!isProvider(stored.provider)) {
    return { provider: "openai", model: models.openai ?? DEFAULT_MODELS.openai, effort: "high", fast, models, efforts };
  }
  const provider = stored.provider;
  return {
    provider,
    model: storedText(stored.model, 200) ?? models[provider] ?? DEFAULT_MODELS[provider],
    effort: readEffort(stored.effort) ?? efforts[provider] ?? defaultEffort(provider),
    fast,
    models,
    efforts,
  };
}

/** The choice after switching provider: that provider's remembered model and effort. */
export function withProvider(preferences: DiscoveryPreferences, provider: DiscoveryProvider): DiscoveryPreferences {
  const models = { ...preferences.models, [preferences.provider]: preferences.model };
  const efforts = { ...preferences.efforts, [preferences.provider]: preferences.effort };
  return {
    ...preferences, provider, models, efforts,
    model: models[provider] ?? DEFAULT_MODELS[provider],
    effort: efforts[provider] ?? defaultEffort(provider),
  };
}

/** The efforts offered for a provider (Cursor names its level in the model). */
export function offeredEfforts(provider: DiscoveryProvider, modelEfforts?: readonly string[]): string[] {
  if (provider === "cursor") return [];
  if (provider === "openai" || provider === "claude") return ["low", "medium", "high", "xhigh", "max"];
  return modelEfforts && modelEfforts.length > 0 ? [...modelEfforts] : ["default", "low", "medium", "high"];
}

export const effortLabel = (effort: string): string => EFFORT_LABELS[effort] ?? effort;

export interface CatalogueModel {
  id: string;
  label?: string;
}

/** "<Provider> · <model> · <effort>", and " · Fast" for OpenAI's priority tier. */
export function discoverySummary(preferences: DiscoveryPreferences, catalogue: readonly CatalogueModel[] = []): string {
  const model = preferences.model.trim();
  const label = model === "" ? "Choose a model" : catalogue.find((entry) => entry.id === model)?.label ?? model;
  const fast = preferences.provider === "openai" && preferences.fast ? " · Fast" : "";
  return `${PROVIDER_NAMES[preferences.provider]} · ${label} · ${effortLabel(preferences.effort)}${fast}`;
}

export const NO_MODEL = "Choose a model in Discovery model settings to get started.";
export const MODEL_UNAVAILABLE = "Your saved model is unavailable. Choose another in Discovery model settings.";

/** Why discovery cannot start with this choice, or null. */
export function discoveryBlocked(preferences: DiscoveryPreferences, catalogue: readonly CatalogueModel[] = []): string | null {
  const model = preferences.model.trim();
  if (model === "") return NO_MODEL;
  if (catalogue.length > 0 && !catalogue.some((entry) => entry.id === model)) return MODEL_UNAVAILABLE;
  return null;
}

export interface DiscoveryRequestOptions {
  requestId: string;
  cwd: string;
  provider: DiscoveryProvider;
  model: string;
  effort: string;
  fast: boolean;
  purpose?: "checks";
  lmStudioBaseUrl?: string;
}

/** The options of `run_discovery_start`. */
export function discoveryOptions(preferences: DiscoveryPreferences, request: { requestId: string; cwd: string; purpose: DiscoveryPurpose; lmStudioBaseUrl: string }): DiscoveryRequestOptions {
  return {
    requestId: request.requestId,
    cwd: request.cwd,
    provider: preferences.provider,
    model: preferences.model.trim(),
    effort: preferences.effort,
    fast: preferences.provider === "openai" && preferences.fast,
    ...(request.purpose === "checks" ? { purpose: "checks" as const } : {}),
    ...(preferences.provider === "lmstudio" ? { lmStudioBaseUrl: request.lmStudioBaseUrl } : {}),
  };
}

export interface DiscoveryAnswer {
  command: string;
  setupCommand?: string;
  label: string;
  explanation: string;
  warning?: string;
}

/** The answer as the core sends it, or null when it is not one. */
export function readDiscoveryAnswer(value: unknown): DiscoveryAnswer | null {
  if (!isPlainRecord(value) || typeof value.command !== "string" || typeof value.label !== "string" || typeof value.explanation !== "string") return null;
  return {
    command: value.command,
    label: value.label,
    explanation: value.explanation,
    ...(typeof value.setupCommand === "string" && value.setupCommand.trim() !== "" ? { setupCommand: value.setupCommand } : {}),
    ...(typeof value.warning === "string" && value.warning !== "" ? { warning: value.warning } : {}),
  };
}

const SENTENCES: Record<DiscoveryPurpose, { projectChanged: string; commandChanged: string; none: string }> = {
  run: {
    projectChanged: "The project changed before discovery finished. Find a run command again in the current project.",
    commandChanged: "The run command was updated while discovery was running. Your newer command was kept.",
    none: "No usable run command was found.",
  },
  checks: {
    projectChanged: "The project changed before discovery finished. Find checks again in the current project.",
    commandChanged: "The check command was updated while discovery was running. Your newer command was kept.",
    none: "No usable check command was found.",
  },
};

export const discoverySentences = (purpose: DiscoveryPurpose) => SENTENCES[purpose];

/** What the page knows of the project when a discovery starts and when its answer arrives. */
export interface ProjectStamp {
  projectId: string | null;
  folder: string | null;
  /** The saved command of this purpose as it stood (its JSON), or null when none. */
  command: string | null;
}

export type Judgement = { apply: true } | { apply: false; message: string; none?: boolean };

/** Whether an answer may be saved: only for the same project whose command did not change meanwhile. */
export function judgeAnswer(purpose: DiscoveryPurpose, started: ProjectStamp, now: ProjectStamp, answer: DiscoveryAnswer): Judgement {
  const sentences = SENTENCES[purpose];
  if (now.projectId === null || now.projectId !== started.projectId || now.folder !== started.folder) {
    return { apply: false, message: sentences.projectChanged };
  }
  if (now.command !== started.command) return { apply: false, message: sentences.commandChanged };
  if (answer.command.trim() === "") return { apply: false, message: sentences.none, none: true };
  return { apply: true };
}

export type DiscoveryState =
  | { status: "finding"; requestId: string; summary: string }
  | { status: "saved"; answer: DiscoveryAnswer }
  | { status: "none"; message: string; explanation: string }
  | { status: "failed"; error: string };

export interface DiscoveryHooks {
  start(options: DiscoveryRequestOptions): Promise<unknown>;
  cancel(requestId: string): Promise<unknown>;
  uuid(): string;
}

export interface DiscoveryStart {
  purpose: DiscoveryPurpose;
  folder: string;
  preferences: DiscoveryPreferences;
  lmStudioBaseUrl: string;
  /** The provider's model choices, for the summary the card shows. */
  catalogue?: readonly CatalogueModel[];
  /** The project as it stands now; read again when the answer arrives. */
  stamp(): ProjectStamp;
  /** Saves a judged answer as the project's command. */
  save(answer: DiscoveryAnswer): void;
}

export const cleanupFailure = (error: string) => `Could not confirm discovery cleanup: ${error}`;

const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : String(error));

/** The page's discoveries, one per folder and purpose. */
export class ProjectDiscoveries {
  #states = new Map<string, DiscoveryState>();
  #cancelled = new Set<string>();
  #listeners = new Set<() => void>();
  #version = 0;

  constructor(private readonly hooks: DiscoveryHooks) {}

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };
  version = (): number => this.#version;

  static key(purpose: DiscoveryPurpose, folder: string): string {
    return `${purpose}\u0000${folder}`;
  }

  state(purpose: DiscoveryPurpose, folder: string): DiscoveryState | null {
    return this.#states.get(ProjectDiscoveries.key(purpose, folder)) ?? null;
  }

  /** Forgets a finished discovery's card. */
  dismiss(purpose: DiscoveryPurpose, folder: string): void {
    const key = ProjectDiscoveries.key(purpose, folder);
    if (this.#states.get(key)?.status === "finding") return;
    if (this.#states.delete(key)) this.#changed();
  }

  /** Starts a discovery unless one runs for this folder and purpose; answers the request id or null. */
  start(request: DiscoveryStart): string | null {
    const key = ProjectDiscoveries.key(request.purpose, request.folder);
    if (this.#states.get(key)?.status === "finding") return null;
    const requestId = this.hooks.uuid();
    const started = request.stamp();
    this.#states.set(key, { status: "finding", requestId, summary: discoverySummary(request.preferences, request.catalogue) });
    this.#changed();
    const options = discoveryOptions(request.preferences, { requestId, cwd: request.folder, purpose: request.purpose, lmStudioBaseUrl: request.lmStudioBaseUrl });
    void this.hooks.start(options).then(
      (value) => {
        if (!this.#ours(key, requestId)) return;
        const answer = readDiscoveryAnswer(value);
        if (!answer) {
          this.#set(key, { status: "failed", error: SENTENCES[request.purpose].none });
          return;
        }
        const judged = judgeAnswer(request.purpose, started, request.stamp(), answer);
        if (judged.apply) {
          request.save(answer);
          this.#set(key, { status: "saved", answer });
        } else if (judged.none) {
          this.#set(key, { status: "none", message: judged.message, explanation: answer.explanation });
        } else {
          this.#set(key, { status: "failed", error: judged.message });
        }
      },
      (error) => {
        if (!this.#ours(key, requestId)) return;
        this.#set(key, { status: "failed", error: errorText(error) });
      },
    );
    return requestId;
  }

  /** Stops the running discovery of this folder and purpose; its answer is then ignored. */
  async stop(purpose: DiscoveryPurpose, folder: string): Promise<void> {
    const key = ProjectDiscoveries.key(purpose, folder);
    const state = this.#states.get(key);
    if (state?.status !== "finding") return;
    this.#cancelled.add(state.requestId);
    this.#states.delete(key);
    this.#changed();
    try {
      await this.hooks.cancel(state.requestId);
    } catch (error) {
      if (!this.#states.has(key)) this.#set(key, { status: "failed", error: cleanupFailure(errorText(error)) });
    }
  }

  /** Stops every running discovery of a folder (its project closed). */
  stopFolder(folder: string): void {
    for (const purpose of ["run", "checks"] as const) void this.stop(purpose, folder);
  }

  #ours(key: string, requestId: string): boolean {
    if (this.#cancelled.delete(requestId)) return false;
    const state = this.#states.get(key);
    return state?.status === "finding" && state.requestId === requestId;
  }

  #set(key: string, state: DiscoveryState): void {
    this.#states.set(key, state);
    this.#changed();
  }

  #changed(): void {
    this.#version += 1;
    for (const listener of this.#listeners) listener();
  }
}

export type ChecksButtonState = "running" | "ready" | "finding" | "discover" | "unset";

/** The checks control's button: its state, label and title. */
export function checksButton(input: { running: boolean; command: string | null; finding: boolean; blocked: string | null; summary: string }): {
  state: ChecksButtonState; label: string; title: string;
} {
  if (input.running) return { state: "running", label: "Stop checks", title: `Stop ${input.command ?? ""}` };
  if (input.command !== null) return { state: "ready", label: "Run checks", title: `Run ${input.command}` };
  if (input.finding) return { state: "finding", label: "Finding checks…", title: `Finding this project’s check command with ${input.summary}` };
  if (input.blocked === null) {
    return { state: "discover", label: "Find checks", title: `Find and save this project’s check command with ${input.summary}. Nothing runs until you press Run checks.` };
  }
  return { state: "unset", label: "Set up checks", title: CHECKS_UNSET_TITLE };
}
