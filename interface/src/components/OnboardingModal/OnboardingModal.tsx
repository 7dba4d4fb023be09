// The first-run tour: five steps that introduce providers, projects, directing the agents and
// the appearance. Its code loads on demand. Completing it (Done, "Skip tour", the close button,
// Escape, opening a project or starting a chat) is the host's; the host unmounts it a moment later.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { safeExternalAddress } from "../../base/externalAddress";
import { invoke } from "../../bridge";
import { errorText } from "../../bridge/errors";
import { anyReady, cycleSlider, progressOf, readiness, stepCounter, STEPS, TOUR_PROVIDERS, type ReadinessFacts, type TourProvider } from "../../features/onboarding/onboarding";
import { CHAT_FONTS, EFFORT_SLIDERS, THEMES } from "../../features/settings/model";
import { useDialog } from "../../ui/dialogs";
import { TourIllustration, type IllustrationFacts } from "./TourIllustration";
import "./OnboardingModal.css";

export interface Look {
  theme: string;
  chatFont: string;
  effortSlider: string;
}

export interface OnboardingProps {
  facts: ReadinessFacts;
  skillsFolder: string | null;
  preferredProvider: string;
  /** The shell's current look, where the appearance step starts. */
  look: Look;
  closing: boolean;
  onComplete(): void;
  onChangeTheme(theme: string): void;
  /** The tour shows this slider style on the shell while it is open. */
  onSliderPreview(style: string): void;
  onOpenSettings(pane: "models" | "general", draft?: Partial<Look>): void;
  onChooseSkillsFolder(): void;
  /** Answers whether a project was added; a failure throws. */
  onAddProject(): Promise<boolean>;
  onStartChat(): void;
}

const FOCUSABLE = "button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex='-1'])";

export default function OnboardingModal(props: OnboardingProps) {
  const { facts, look, closing, onComplete } = props;
  useDialog("tour", !closing);
  const [step, setStep] = useState(0);
  const [direction, setDirection] = useState<"forward" | "back">("forward");
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => dialog.current?.focus(), []);

  // Escape completes the tour when focus is inside it or nowhere.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || closing) return;
      const active = document.activeElement;
      const nowhere = !active || active === document.body;
      if (!nowhere && !dialog.current?.contains(active)) return;
      event.preventDefault();
      onComplete();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [closing, onComplete]);

  const go = (next: number) => {
    setDirection(next < step ? "back" : "forward");
    setStep(Math.max(0, Math.min(STEPS.length - 1, next)));
  };

  // Tab stays inside the tour.
  const trap = (event: ReactKeyboardEvent) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const stops = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => element.getClientRects().length > 0);
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (event.shiftKey && (document.activeElement === first || document.activeElement === dialog.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const ready = anyReady(facts);
  const last = step === STEPS.length - 1;
  return (
    <div className={`onboarding-backdrop${closing ? " closing" : ""}`}>
      <div className="onboarding" role="dialog" aria-modal="true" aria-labelledby="onboarding-title" tabIndex={-1} ref={dialog} onKeyDown={trap} data-direction={direction}>
        <header className="onboarding-head">
          <ol className="onboarding-stepper" aria-label="Tour steps">
            {STEPS.map((entry, index) => (
              <li key={entry.id}>
                <button type="button" className={`onboarding-step${index === step ? " current" : ""}${index < step ? " done" : ""}`} aria-current={index === step ? "step" : undefined} onClick={() => go(index)}>
                  <span className="onboarding-step-mark" aria-hidden="true">{index < step ? "✓" : index + 1}</span>
                  <span className="onboarding-step-title">{entry.title}</span>
                </button>
              </li>
            ))}
          </ol>
          <button type="button" className="icon-button close-icon" aria-label="Skip onboarding" title="Skip onboarding" onClick={onComplete} />
        </header>
        <div className="onboarding-progress" role="progressbar" aria-label="Tour progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progressOf(step) * 100)}>
          <span style={{ width: `${progressOf(step) * 100}%` }} />
        </div>
        <section className="onboarding-body" key={step}>
          <h2 id="onboarding-title">{STEPS[step].title}</h2>
          {STEPS[step].id === "personalize" ? null : <TourIllustration step={STEPS[step].id} facts={illustrated(facts, look.theme)} />}
          {STEPS[step].id === "connect" ? <ConnectStep {...props} /> : null}
          {STEPS[step].id === "projects" ? <ProjectsStep /> : null}
          {STEPS[step].id === "direct" ? <DirectStep /> : null}
          {STEPS[step].id === "personalize" ? <PersonalizeStep {...props} look={look} /> : null}
          {STEPS[step].id === "ready" ? <ReadyStep {...props} ready={ready} /> : null}
        </section>
        <footer className="onboarding-foot">
          <button type="button" className="text-button" data-tour-skip onClick={onComplete}>Skip tour</button>
          <span className="onboarding-count">{stepCounter(step)}</span>
          <button type="button" className="onboarding-button" disabled={step === 0} onClick={() => go(step - 1)}>Back</button>
          {last ? (
            <button type="button" className={`onboarding-button${ready ? " primary" : ""}`} onClick={onComplete}>Done</button>
          ) : (
            <button type="button" className="onboarding-button primary" onClick={() => go(step + 1)}>Continue</button>
          )}
        </footer>
      </div>
    </div>
  );
}

function ConnectStep({ facts, preferredProvider, onOpenSettings }: OnboardingProps) {
  const [chosen, setChosen] = useState<TourProvider>(() => (TOUR_PROVIDERS.some((entry) => entry.id === preferredProvider) ? (preferredProvider as TourProvider) : "openai"));
  const [error, setError] = useState<string | null>(null);
  const provider = TOUR_PROVIDERS.find((entry) => entry.id === chosen) ?? TOUR_PROVIDERS[0];
  const state = readiness(provider.id, facts);
  const guide = provider.guide ? safeExternalAddress(provider.guide) : null;
  return (
    <>
      <p className="onboarding-lead">Tavrin Zedi drives the agents you already use. Connect at least one provider to start a conversation.</p>
      <div className="onboarding-providers" role="radiogroup" aria-label="Providers">
        {TOUR_PROVIDERS.map((entry) => {
          const reading = readiness(entry.id, facts);
          return (
            <button key={entry.id} type="button" role="radio" aria-checked={entry.id === chosen} className={`onboarding-provider state-${reading.state}`} onClick={() => setChosen(entry.id)}>
              <span className="onboarding-provider-name">{entry.name}</span>
              <span className="onboarding-provider-plan">{entry.plan}{entry.through ? ` · through ${entry.through}` : ""}</span>
              <span className="onboarding-provider-state">{reading.text}</span>
            </button>
          );
        })}
      </div>
      <div className="onboarding-how">
        <p>{howToConnect(provider.id, state.state)}</p>
        <div className="onboarding-actions">
          <button type="button" className="onboarding-button" onClick={() => onOpenSettings("models")}>Models & accounts</button>
          {guide ? (
            <button type="button" className="onboarding-button" onClick={() => void invoke("plugin:opener|open_url", { url: guide.url }).catch((failure: unknown) => setError(errorText(failure)))}>
              Installation guide ({guide.host})
            </button>
          ) : null}
        </div>
        {error ? <p className="onboarding-error" role="alert">{error}</p> : null}
      </div>
    </>
  );
}

/** What the pictures show: each provider's readiness, the theme's colours, whether one is ready. */
function illustrated(facts: ReadinessFacts, theme: string): IllustrationFacts {
  return {
    providers: TOUR_PROVIDERS.map((provider) => readiness(provider.id, facts).state),
    swatches: (THEMES.find((entry) => entry.id === theme) ?? THEMES[0]).swatches,
    ready: anyReady(facts),
  };
}

function howToConnect(provider: TourProvider, state: string): string {
  if (state === "ready") return "Ready to use. You can change the account or billing in Models & accounts.";
  switch (provider) {
    case "openai": return state === "install" ? "Install or update the Codex CLI, then sign in with ChatGPT or save an OpenAI API key in Models & accounts." : "Sign in with ChatGPT or save an OpenAI API key in Models & accounts.";
    case "claude": return state === "install" ? "Install Claude Zedi, then sign in or save an Anthropic API key in Models & accounts." : "Choose how Claude bills, then sign in or save an Anthropic API key in Models & accounts.";
    case "cursor": return state === "install" ? "Install Cursor Agent, then sign in from Models & accounts." : "Sign in to Cursor from Models & accounts.";
    case "openrouter": return "Save an OpenRouter API key in Models & accounts to route to many models with your credits.";
    case "lmstudio": return "Start your LM Studio server, load a model, and enter the server address in Models & accounts.";
  }
}

function ProjectsStep() {
  return (
    <ul className="onboarding-points">
      <li><strong>Projects and Normal chats.</strong> Each thread lives in a project folder, or in Normal chats when it needs no folder.</li>
      <li><strong>Git is optional.</strong> Checkpoints, isolated worktrees and GitHub pull requests are there when a project uses Git.</li>
      <li><strong>Project instructions.</strong> CLAUDE.md and AGENTS.md in the folder guide every agent that works there.</li>
      <li><strong>Thread titles.</strong> New conversations can be named for you automatically.</li>
      <li><strong>The Run button.</strong> Tavrin Zedi can find the command that starts your project and run it in the terminal.</li>
    </ul>
  );
}

function DirectStep() {
  return (
    <ul className="onboarding-points">
      <li><strong>Read only.</strong> Inspect without changing files.</li>
      <li><strong>Ask.</strong> Edits locally; asks before elevated actions.</li>
      <li><strong>Full access.</strong> No approval prompts. Use for trusted work.</li>
      <li><strong>Sub-agents.</strong> An agent can hand parts of the work to helpers you can watch and stop.</li>
      <li><strong>Stop.</strong> Ends the turn. Thinking and commands stay in the transcript.</li>
      <li><strong>Review.</strong> Look over the working changes before you keep them.</li>
    </ul>
  );
}

function PersonalizeStep(props: OnboardingProps) {
  const { look, onChangeTheme, onSliderPreview, onOpenSettings } = props;
  const [theme, setTheme] = useState(look.theme);
  const [chatFont, setChatFont] = useState(look.chatFont);
  const [slider, setSlider] = useState(look.effortSlider);
  const sliderIds = EFFORT_SLIDERS.map((style) => style.id);
  const sliderInfo = EFFORT_SLIDERS.find((style) => style.id === slider) ?? EFFORT_SLIDERS[0];
  const font = CHAT_FONTS.find((entry) => entry.id === chatFont) ?? CHAT_FONTS[0];
  const moveSlider = (step: 1 | -1) => {
    const next = cycleSlider(sliderIds, slider, step);
    setSlider(next);
    onSliderPreview(next);
  };
  return (
    <>
      <TourIllustration step="personalize" facts={{ ...illustrated(props.facts, theme), font: font.stack }} />
      <p className="onboarding-lead">Selecting a theme applies it to the app and saves it. Fonts and slider styles preview here; save those in Settings → Interface.</p>
      <div className="onboarding-themes" role="radiogroup" aria-label="Theme">
        {THEMES.map((entry) => (
          <button
            key={entry.id}
            type="button"
            role="radio"
            aria-checked={entry.id === theme}
            data-theme-id={entry.id}
            className="onboarding-theme"
            onClick={() => {
              setTheme(entry.id);
              onChangeTheme(entry.id);
            }}
          >
            <span className="onboarding-swatches" aria-hidden="true">
              {entry.swatches.map((color) => <span key={color} style={{ background: color }} />)}
            </span>
            <span>{entry.name}</span>
          </button>
        ))}
      </div>
      <div className="onboarding-row">
        <span className="onboarding-label">Chat font</span>
        <div className="onboarding-fonts" role="radiogroup" aria-label="Chat font">
          {CHAT_FONTS.map((entry) => (
            <button key={entry.id} type="button" role="radio" aria-checked={entry.id === chatFont} className="onboarding-chip" onClick={() => setChatFont(entry.id)}>{entry.name}</button>
          ))}
        </div>
        <p className="onboarding-font-sample" style={{ fontFamily: font.stack }}>The quick agent refactors the lazy function.</p>
      </div>
      <div className="onboarding-row">
        <span className="onboarding-label">Effort slider</span>
        <div className="onboarding-slider">
          <button type="button" className="icon-button" aria-label="Previous slider style" onClick={() => moveSlider(-1)}>‹</button>
          <span className="onboarding-slider-name">{sliderInfo.name}</span>
          <button type="button" className="icon-button" aria-label="Next slider style" onClick={() => moveSlider(1)}>›</button>
          <span className="onboarding-muted">{sliderInfo.description}</span>
        </div>
      </div>
      <button type="button" className="text-button onboarding-link" onClick={() => onOpenSettings("general", { theme, chatFont, effortSlider: slider })}>Review this look in Settings</button>
    </>
  );
}

function ReadyStep({ ready, skillsFolder, onChooseSkillsFolder, onAddProject, onStartChat, onComplete }: OnboardingProps & { ready: boolean }) {
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const open = async () => {
    setError(null);
    setAdding(true);
    try {
      if (await onAddProject()) onComplete();
    } catch (failure) {
      setError(`Couldn’t open a project. ${errorText(failure)}`);
    } finally {
      setAdding(false);
    }
  };
  return (
    <>
      <p className="onboarding-summary">
        <strong>{ready ? "All set" : "Almost there"}</strong>
        {ready ? null : <span> No provider is ready yet. You can keep exploring and connect one anytime.</span>}
      </p>
      <div className="onboarding-row">
        <span className="onboarding-label">Skills folder</span>
        <p className="onboarding-muted">Markdown playbooks from one local folder, called by name.</p>
        <div className="onboarding-actions">
          <span className="onboarding-folder">{skillsFolder ?? "No folder chosen"}</span>
          <button type="button" className="onboarding-button" onClick={onChooseSkillsFolder}>{skillsFolder ? "Change folder" : "Choose folder"}</button>
        </div>
      </div>
      <div className="onboarding-actions">
        <button type="button" className="onboarding-button primary" disabled={adding} onClick={() => void open()}>Open a project</button>
        <button
          type="button"
          className="onboarding-button"
          onClick={() => {
            onComplete();
            onStartChat();
          }}
        >
          Start a chat
        </button>
      </div>
      {error ? <p className="onboarding-error" role="alert">{error}</p> : null}
      <p className="onboarding-muted">Replay this guide anytime from Settings → Runtime.</p>
    </>
  );
}
