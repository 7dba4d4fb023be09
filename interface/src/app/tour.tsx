// The first-run tour in the window: whether it opens by itself at start, its readiness facts
// from the provider accounts, and its callbacks. Its code loads on demand.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { ThreadsModel } from "../features/chat/threadsModel";
import { firstRun, ONBOARDING_VERSION, ONBOARDING_VERSION_KEY, UNMOUNT_DELAY_MS, type ReadinessFacts } from "../features/onboarding/onboarding";
import { readStoredText, readStoredValue, writeStoredValue } from "../features/persistence/store";
import { providerAccounts } from "../features/providers/instances";
import { getAppSettings, saveAppSettings, SETTINGS_KEY } from "../features/settings/store";
import { SKILLS_FOLDER_KEY } from "../features/skills/library";
import { skillsStore } from "../features/skills/store";
import type { Look } from "../components/OnboardingModal/OnboardingModal";

const OnboardingModal = lazy(() => import("../components/OnboardingModal/OnboardingModal"));

export interface TourState {
  instance: number;
  closing: boolean;
}

/** What start-up decides for this profile, read from the saved state. */
export function firstRunAtStart(threads: ThreadsModel): ReturnType<typeof firstRun> {
  const state = threads.getState();
  const folder = readStoredValue<unknown>(SKILLS_FOLDER_KEY, null);
  return firstRun({
    storedVersion: readStoredValue<unknown>(ONBOARDING_VERSION_KEY, 0),
    projects: state.projects.length,
    knownThreads: state.known.size,
    storedSettings: readStoredText(SETTINGS_KEY) !== null,
    skillsFolder: typeof folder === "string" && folder.trim() !== "",
  });
}

/** The tour's open state: opened at start for a new user, from the settings, and closed 330 ms after it completes. */
export function useTour(threads: ThreadsModel, automatic: boolean) {
  const [decision] = useState(() => (automatic ? firstRunAtStart(threads) : "none"));
  const [tour, setTour] = useState<TourState | null>(() => (decision === "tour" ? { instance: 1, closing: false } : null));
  const instances = useRef(1);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    // A returning user who never saw the tour does not get it.
    if (decision === "settle") writeStoredValue(ONBOARDING_VERSION_KEY, ONBOARDING_VERSION);
  }, [decision]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const open = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setTour({ instance: ++instances.current, closing: false });
  }, []);
  const complete = useCallback(() => {
    writeStoredValue(ONBOARDING_VERSION_KEY, ONBOARDING_VERSION);
    setTour((current) => (current ? { ...current, closing: true } : current));
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setTour(null);
    }, UNMOUNT_DELAY_MS);
  }, []);
  /** Hides it without completing (the settings window opens over it; it comes back after). */
  const hide = useCallback(() => setTour(null), []);
  return { tour, open, complete, hide };
}

function useReadinessFacts(): ReadinessFacts {
  const { connections, openai, catalogues } = providerAccounts();
  const connection = useSyncExternalStore((listener) => connections.subscribe(listener), () => connections.getState());
  // The OpenAI account has no listeners of its own: it is read again every second while the tour shows.
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((tick) => tick + 1), 1000);
    return () => clearInterval(timer);
  }, []);
  const account = openai.getState();
  const services = useSyncExternalStore(catalogues.subscribe, catalogues.getState);
  const runtime = account.runtime;
  return {
    codexRuntime: runtime ? { available: runtime.available, compatible: runtime.compatible } : null,
    openaiAccount: account.account,
    claude: connection.claude ? { available: connection.claude.available, loggedIn: connection.claude.loggedIn, billing: connection.claude.billing } : null,
    cursor: connection.cursor ? { available: connection.cursor.available, loggedIn: connection.cursor.loggedIn, authVerified: connection.cursor.authVerified } : null,
    openrouterKey: connection.savedKeys.openrouter,
    lmstudioModels: services.lmstudio.models?.length ?? null,
  };
}

export interface TourHostProps {
  tour: TourState;
  threads: ThreadsModel;
  look: Look;
  onComplete(): void;
  onOpenSettings(pane: "models" | "general", draft?: Partial<Look>): void;
  onSliderPreview(style: string): void;
}

export function TourHost({ tour, threads, look, onComplete, onOpenSettings, onSliderPreview }: TourHostProps) {
  const facts = useReadinessFacts();
  const skills = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  return (
    <Suspense fallback={null}>
      <OnboardingModal
        key={tour.instance}
        facts={facts}
        skillsFolder={skills.folder}
        preferredProvider={getAppSettings().provider}
        look={look}
        closing={tour.closing}
        onComplete={onComplete}
        onChangeTheme={(theme) => saveAppSettings({ ...getAppSettings(), theme })}
        onSliderPreview={onSliderPreview}
        onOpenSettings={onOpenSettings}
        onChooseSkillsFolder={() => void skillsStore.chooseFolder().catch(() => undefined)}
        onAddProject={async () => (await threads.addProject()) !== null}
        onStartChat={() => {
          threads.selectChat();
          threads.closeThread();
        }}
      />
    </Suspense>
  );
}
