// The first-run tour as data: when it opens by itself, its steps, the readiness of each
// provider as the tour tells it, and the slider styles its appearance step cycles through.

export const ONBOARDING_VERSION_KEY = "zelk.onboardingVersion";
export const ONBOARDING_VERSION = 1;
/** The tour stays mounted this long after it completes, for its closing motion. */
export const UNMOUNT_DELAY_MS = 330;

/** The stored version as a number; anything that is not a finite number reads 0. */
export function readOnboardingVersion(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export interface FirstRunFacts {
  storedVersion: unknown;
  projects: number;
  knownThreads: number;
  storedSettings: boolean;
  skillsFolder: boolean;
}

/**
 * What start-up does about the tour: "tour" opens it for a new user; "settle" stores version 1
 * for a returning user who never saw it; "none" when it was done.
 */
export function firstRun(facts: FirstRunFacts): "tour" | "settle" | "none" {
  if (readOnboardingVersion(facts.storedVersion) >= ONBOARDING_VERSION) return "none";
  const newUser = facts.projects === 0 && facts.knownThreads === 0 && !facts.storedSettings && !facts.skillsFolder;
  return newUser ? "tour" : "settle";
}

export const STEPS = [
  { id: "connect", title: "Connect AI" },
  { id: "projects", title: "Projects & chats" },
  { id: "direct", title: "Direct the work" },
  { id: "personalize", title: "Make it yours" },
  { id: "ready", title: "Ready" },
] as const;
export type StepId = (typeof STEPS)[number]["id"];

export const progressOf = (step: number): number => (step + 1) / STEPS.length;
export const stepCounter = (step: number): string => `${step + 1} of ${STEPS.length}`;

// ----- readiness -----

export type TourProvider = "openai" | "claude" | "cursor" | "openrouter" | "lmstudio";
export type ReadinessState = "ready" | "connect" | "install" | "checking";

export interface Readiness {
  state: ReadinessState;
  text: string;
}

/** What the tour is given of each provider; null while it is still being read. */
export interface ReadinessFacts {
  codexRuntime: { available: boolean; compatible: boolean } | null;
  openaiAccount: { type: "chatgpt" | "apiKey" } | null;
  claude: { available: boolean; loggedIn: boolean; billing: "apiKey" | "subscription" | null } | null;
  cursor: { available: boolean; loggedIn: boolean; authVerified: boolean } | null;
  openrouterKey: boolean;
  lmstudioModels: number | null;
}

export const TOUR_PROVIDERS: ReadonlyArray<{ id: TourProvider; name: string; plan: string; through: string | null; guide: string | null }> = [
  { id: "openai", name: "OpenAI", plan: "ChatGPT plan or API key", through: "Codex CLI", guide: "https://developers.openai.com/codex/cli" },
  { id: "claude", name: "Claude", plan: "Claude plan or API key", through: "Claude Zedi", guide: "https://docs.anthropic.com/en/docs/claude-code/setup" },
  { id: "cursor", name: "Cursor", plan: "Cursor plan", through: "Cursor Agent", guide: "https://cursor.com/docs/cli/installation" },
  { id: "openrouter", name: "OpenRouter", plan: "API credits", through: null, guide: null },
  { id: "lmstudio", name: "LM Studio", plan: "LM Studio server", through: null, guide: null },
];

export function readiness(provider: TourProvider, facts: ReadinessFacts): Readiness {
  switch (provider) {
    case "openai": {
      const runtime = facts.codexRuntime;
      if (!runtime) return { state: "checking", text: "Checking Codex runtime…" };
      if (!runtime.available) return { state: "install", text: "Install Codex CLI" };
      if (!runtime.compatible) return { state: "install", text: "Update Codex runtime" };
      if (!facts.openaiAccount) return { state: "connect", text: "Sign in to ChatGPT or add an API key" };
      return { state: "ready", text: facts.openaiAccount.type === "apiKey" ? "OpenAI API key ready" : "ChatGPT ready" };
    }
    case "claude": {
      const claude = facts.claude;
      if (!claude) return { state: "checking", text: "Checking Claude Zedi…" };
      if (!claude.available) return { state: "install", text: "Install Claude Zedi" };
      if (claude.billing === null) return { state: "connect", text: "Choose Claude billing in Models & accounts" };
      if (!claude.loggedIn) return { state: "connect", text: "Sign in to Claude or add an API key" };
      return { state: "ready", text: claude.billing === "apiKey" ? "Anthropic API key ready" : "Claude ready" };
    }
    case "cursor": {
      const cursor = facts.cursor;
      if (!cursor) return { state: "checking", text: "Checking Cursor Agent…" };
      if (!cursor.available) return { state: "install", text: "Install Cursor Agent" };
      if (!cursor.loggedIn) return { state: "connect", text: "Sign in to Cursor" };
      return { state: "ready", text: cursor.authVerified ? "Cursor ready" : "Cursor credentials saved · connection unverified" };
    }
    case "openrouter":
      return facts.openrouterKey ? { state: "ready", text: "OpenRouter ready" } : { state: "connect", text: "Add an OpenRouter API key" };
    case "lmstudio":
      return facts.lmstudioModels ? { state: "ready", text: "LM Studio ready" } : { state: "connect", text: "Connect your LM Studio server and load a model" };
  }
}

export const anyReady = (facts: ReadinessFacts): boolean => TOUR_PROVIDERS.some((provider) => readiness(provider.id, facts).state === "ready");

/** The next or previous slider style, wrapping at both ends. */
export function cycleSlider(ids: readonly string[], current: string, step: 1 | -1): string {
  const index = ids.indexOf(current);
  if (ids.length === 0) return current;
  return ids[(((index < 0 ? 0 : index) + step) % ids.length + ids.length) % ids.length];
}
