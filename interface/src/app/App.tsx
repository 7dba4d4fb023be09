import { dockStore } from "../components/ThreadTools/dock";
import { lazy, Suspense, useEffect, useMemo, useState, useSyncExternalStore, type CSSProperties } from "react";
import { call } from "../bridge";
import { skillsStore } from "../features/skills/store";
import { requestPromptMention } from "../features/skills/promptMention";
import { ApprovalModal } from "../components/Approvals/Approvals";
import { composerPermission, keepComposerPermission } from "../components/Composer/Composer";
import { NewThread } from "../components/NewThread/NewThread";
import { ConversationActionsContext } from "../components/ThreadView/actions";
import { readStoredValue } from "../features/persistence/store";
import { modalApproval, requestedBy } from "../features/approvals/approvals";
import type { PendingApproval } from "../features/chat/types";
import { ConversationShell } from "./conversationShell";
import { CodexRpcClient } from "../features/codex/client";
import { AppServerThreads } from "../features/codex/codexThreads";
import { useWindowShortcuts } from "./shortcuts";
import { currentPaletteEntries, PaletteState, runPaletteEntry, type PaletteRunner } from "./palette";
import { TourHost, useTour } from "./tour";
import { pageTrayFeed, useBackgroundHooks } from "./backgroundHooks";
import { UpdateNotice } from "../components/UpdateNotice/UpdateNotice";
import { appUpdater } from "../features/settings/updates";
import { measuredTranscriptCommands, storeHook } from "../features/performance/instance";
import { useLaunchMilestones, useOverlayShown, useThreadOpenMeasure } from "./performance";
import { Sidebar } from "../components/Sidebar/Sidebar";
import { useThreadsState } from "../components/Sidebar/useModels";
import { ThreadView } from "../components/ThreadView/ThreadView";
import { ProjectDock } from "../components/ThreadTools/ProjectDock";
import { remotePage } from "../components/ThreadTools/gitRemote";
import { chatModels, type ChatModels } from "../features/chat/instances";
import { queueOperations } from "../features/queue/model";
import { ledgerUsageHook, pageUsageLedger } from "../features/usage/pageLedger";
import { pagePriceSources } from "../features/usage/priceSources";
import { providerAccounts, routeConnectionHooks } from "../features/providers/instances";
import { SpellingMenu } from "../features/spelling/menu";
import { projectAppearance, resolveAppearance } from "../features/settings/appearance";
import { fontLibrary } from "../features/settings/fonts";
import { getAppSettings, subscribeAppSettings } from "../features/settings/store";
import { getAppearancePreview, subscribeAppearancePreview } from "../features/settings/preview";
import { SettingsWindow, type SettingsRequest } from "../components/SettingsModal";
import { setVoiceSettingsOpener } from "../features/voice/instances";
import { ViewErrorBoundary } from "../ui/ErrorBoundary";
import { registerSettingsPane } from "../components/SettingsModal/registry";
import { setWorkflowsHost } from "../components/Workflows/host";
import { setPaletteWorkflows } from "../features/palette/palette";
import { WorkflowsPane } from "../components/Workflows/WorkflowsPane";
import { ScheduledTasksPane } from "../components/Workflows/ScheduledTasksPane";
import { currentRunSettings, startPageWorkflows } from "./workflowWiring";
import "./theme.css";

const CommandPalette = lazy(() => import("../components/CommandPalette/CommandPalette"));
const PerformanceOverlay = lazy(() => import("../components/PerformanceOverlay/PerformanceOverlay"));
import "./App.css";

export interface AppProps {
  /** The chat models the views read; the page's own ones by default. */
  models?: ChatModels;
  /** The conversation wiring; one over `models` by default. */
  shell?: ConversationShell;
}

/** The application shell: the sidebar of workspaces and threads beside the open thread. */
export function App({ models: given, shell: givenShell }: AppProps) {
  const [models] = useState(() => given ?? chatModels({
    codex: appServerThreads(),
    queue: queueOperations,
    usage: ledgerUsageHook(pageUsageLedger()),
    // The turns' streaming and transcript writes are measured for the diagnostics.
    performance: {
      hook: storeHook((threadId) => chatModels().threads.getState().known.get(threadId)?.modelProvider.toLowerCase()),
      transcripts: (commands) => measuredTranscriptCommands(commands),
    },
    // A removed project stops publishing automatically.
    hooks: {
      projectRemoved: (project) => remotePage().publisher.projectRemoved(project.path),
      // Sub-agent conversations are listed under "Sub-agents", after a reload too.
      managedChildren: () => {
        const links = readStoredValue<Record<string, unknown>>("zelk.childAgentLinks", {});
        return new Set(typeof links === "object" && links !== null ? Object.keys(links) : []);
      },
    },
  }));
  // The turn checks read the same provider accounts as the settings window.
  const [shell] = useState(() => givenShell ?? new ConversationShell(models, {
    permissionChoice: composerPermission, keepPermission: keepComposerPermission, connections: providerAccounts().connections, openai: providerAccounts().openai, catalogues: providerAccounts().catalogues,
    codexClient: pageCodexClient(),
    turnContext: {
      attributeUsage: (threadId, { provider, model, projectPath }) => pageUsageLedger().setThreadMetadata(threadId, { provider, model, projectPath }),
    },
    onOpenRouterCharge: (charge) => void pageUsageLedger().recordOpenRouterCharge(charge),
    showTerminal: () => dockStore.open("terminal"),
  }));
  const { threads } = models;
  const state = useThreadsState(threads);
  const [notice, setNotice] = useState<string | null>(null);
  const [settingsRequest, setSettingsRequest] = useState<SettingsRequest | null>(null);
  const tour = useTour(threads, !given);
  const [tourSlider, setTourSlider] = useState<string | null>(null);
  // A settings window opened from the tour brings the tour back when it closes.
  const [reopenTour, setReopenTour] = useState(false);
  const tourShown = tour.tour !== null && !tour.tour.closing;
  const preview = useSyncExternalStore(subscribeAppearancePreview, getAppearancePreview);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  // The open project's own look, when its defaults set one.
  const projectLook = state.workspaceMode === "project" ? projectAppearance(state.projects.find((project) => project.id === state.selectedProjectId)) : {};
  const customFont = [settings.chatFont, preview.preview.chatFont, projectLook.chatFont].some((font) => !!font?.startsWith("custom:"));
  const appearance = resolveAppearance(settings, { preview: preview.preview, settingsOpen: preview.settingsOpen, project: projectLook, tourOpen: tourShown, tourSlider: tourSlider ?? undefined }, customFont ? fontLibrary.list() : []);
  useEffect(() => {
    if (!tour.tour) setTourSlider(null);
  }, [tour.tour]);

  useEffect(() => (given ? undefined : feedOpenRouterPrices()), [given]);

  // Automatic publishing ticks from the start, not only once the Git tab is shown.
  useEffect(() => {
    if (!given) remotePage();
  }, [given]);

  useEffect(() => {
    void threads.start().then(
      () => threads.loadThreadList(),
      (error: unknown) => setNotice(`The chat workspace is unavailable: ${String(error)}`),
    );
  }, [threads]);

  useEffect(() => {
    if (shell.connections !== providerAccounts().connections) return undefined;
    // The saved OpenRouter and LM Studio key flags are known from the start; a failed read counts as no key.
    void shell.connections.readSavedKeys();
    return routeConnectionHooks({
      showError: (text) => shell.setError(text),
      openSettings: (_section, error) => {
        setNotice(error);
        setSettingsRequest({ pane: "models" });
      },
    });
  }, [shell]);

  useEffect(() => {
    void shell.start();
    return () => shell.dispose();
  }, [shell]);
  // The skills library is read at start and again when the window comes back into view.
  useEffect(() => {
    if (given) return undefined;
    skillsStore.useCodex({
      available: () => providerAccounts().openai.getState().runtime?.available === true,
      rpc: (method, params) => call("codex_rpc", { method, params }),
    });
    void skillsStore.refresh({ quiet: true });
    const again = () => {
      if (document.visibilityState !== "hidden") void skillsStore.refresh({ quiet: true });
    };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, [given]);
  // A request to open a skill shows the Skills pane, which opens it in the editor.
  useEffect(
    () =>
      skillsStore.subscribe(() => {
        if (skillsStore.getState().openRequest) setSettingsRequest((current) => current ?? { pane: "skills" });
      }),
    [],
  );
  // Workflows: recovered runs, the automatic triggers and the Workflows pane.
  useEffect(() => {
    if (given) return undefined;
    const { book, runner, stop } = startPageWorkflows(shell, models);
    setWorkflowsHost({
      book,
      projects: () => models.threads.getState().projects.map(({ id, name, path }) => ({ id, name, path })),
      run: (id, values, projectId, userPrompt) =>
        new Promise((resolve) => {
          void runner.runWorkflow(id, "manual", values, projectId, { ...(userPrompt ? { userPrompt } : {}), onStarted: () => resolve(null) }).then((refusal) => resolve(refusal));
        }),
      stop: (id) => runner.stopWorkflow(id),
      running: (id) => runner.running(id),
      openThread: (threadId) => {
        setSettingsRequest(null);
        void models.threads.openThread(threadId);
      },
      currentRun: () => currentRunSettings(),
      uuid: () => crypto.randomUUID(),
      now: Date.now,
    });
    const unregister = registerSettingsPane({ id: "workflows", view: WorkflowsPane });
    const unregisterTasks = registerSettingsPane({ id: "scheduled-tasks", view: ScheduledTasksPane });
    // The palette's "Run workflow" entries: a workflow runs in its own project, else in the open
    // one, as the Tools tab runs it; one with neither opens Settings › Workflows to choose.
    const projectName = (id: string | null) => (id ? models.threads.getState().projects.find((project) => project.id === id)?.name ?? null : null);
    const unsetPalette = setPaletteWorkflows({
      list: () =>
        book.workflows().filter((workflow) => workflow.enabled).map((workflow) => ({
          id: workflow.id, name: workflow.name, enabled: true, projectName: projectName(workflow.projectId), anyProject: false, steps: workflow.steps.length,
        })),
      run: (id) => {
        const workflow = book.workflows().find((candidate) => candidate.id === id);
        if (!workflow) return;
        const open = models.threads.getState();
        const projectId = workflow.projectId ?? (open.workspaceMode === "project" ? open.selectedProjectId : null);
        if (!projectId) {
          setSettingsRequest({ pane: "workflows" });
          return;
        }
        void runner.runWorkflow(id, "manual", new Map(), projectId).then((refusal) => refusal && shell.setError(refusal));
      },
    });
    return () => {
      unregister();
      unregisterTasks();
      unsetPalette();
      setWorkflowsHost(null);
      stop();
    };
  }, [given, shell, models]);
  // A refused start opens the settings pane that mends it.
  useEffect(() => shell.onOpenPane((pane) => setSettingsRequest({ pane })), [shell]);
  useEffect(() => {
    setVoiceSettingsOpener(() => setSettingsRequest({ pane: "voice" }));
    return () => setVoiceSettingsOpener(null);
  }, []);
  // The status and error line belongs to the view on screen: the open thread, or the selected
  // workspace's new thread.
  const workspacePath = threads.selectedWorkspace()?.path ?? null;
  useEffect(() => shell.resetLine(), [shell, state.openThreadId, workspacePath]);
  const line = useSyncExternalStore(shell.subscribeLine, shell.line);
  useBackgroundHooks(models, !given);
  useLaunchMilestones(!given);
  useThreadOpenMeasure(models, !given, state.openThreadId);
  const overlay = useOverlayShown();
  const [palette] = useState(() => new PaletteState());
  const paletteRunner = { newThread: () => threads.closeThread(), openSettings: () => setSettingsRequest({ pane: "general" }), notify: setNotice };
  useWindowShortcuts(models, shell, {
    togglePalette: () => palette.toggle(() => currentPaletteEntries(models)),
    ...paletteRunner,
  });

  return (
    <ConversationActionsContext.Provider value={shell}>
    <main className="app-shell" {...appearance.attributes} data-tour={tourShown ? "open" : undefined} style={appearance.style as CSSProperties}>
      <Sidebar
        models={models}
        notify={setNotice}
        firstPrompts={shell}
        onOpenSettings={() => setSettingsRequest({ pane: "general" })}
        onProjectSettings={(projectId) => {
          // The settings window works on the active project: the project asked about becomes it.
          threads.selectProject(projectId);
          setSettingsRequest({ pane: "projects" });
        }}
      />
      <section className="app-main">
        {notice ? (
          <div className="notice-bar" role="status">
            <span className="notice-text">{notice}</span>
            <button type="button" className="icon-button close-icon" aria-label="Dismiss" onClick={() => setNotice(null)} />
          </div>
        ) : null}
        {/* A failing thread view leaves the sidebar working; opening another thread tries again. */}
        <ViewErrorBoundary label="thread" resetKey={state.openThreadId}>
          {state.openThreadId ? <ThreadView key={state.openThreadId} models={models} threadId={state.openThreadId} notify={setNotice} /> : <NewThread models={models} notify={setNotice} firstPrompts={shell} git={shell} />}
        </ViewErrorBoundary>
        <div className="view-line">
          {line.status ? <span className="view-status" role="status">{line.status}</span> : null}
          {line.error ? <span className="view-line-error" role="alert">{line.error}</span> : null}
          {line.error && line.mention ? (
            <button
              type="button"
              className="text-button view-line-action"
              title="Open the instructions that mention this skill"
              onClick={() => {
                requestPromptMention(line.mention!);
                setSettingsRequest({ pane: "prompts" });
              }}
            >{`Show @${line.mention.name} in Prompts`}</button>
          ) : null}
        </div>
      </section>
      <ViewErrorBoundary label="thread tools" resetKey={state.openThreadId}>
        <ProjectDock models={models} tools={shell} />
      </ViewErrorBoundary>
      <SpellingMenu scope="main" />
      {settingsRequest ? (
        <SettingsWindow
          request={settingsRequest}
          threads={threads}
          onClose={() => {
            setSettingsRequest(null);
            if (reopenTour) {
              setReopenTour(false);
              tour.open();
            }
          }}
          options={{ showError: setNotice, readiness: () => shell.destinationReadings(), runOnboarding: tour.open, performanceOverlay: true, ...(given ? {} : { configureTray: (enabled: boolean) => pageTrayFeed(models).configure(enabled) }) }}
        />
      ) : null}
      {tour.tour ? (
        <TourHost
          tour={tour.tour}
          threads={threads}
          look={{ theme: appearance.attributes["data-theme"], chatFont: appearance.attributes["data-chat-font"], effortSlider: tourSlider ?? projectLook.effortSlider ?? settings.effortSlider }}
          onComplete={tour.complete}
          onSliderPreview={setTourSlider}
          onOpenSettings={(pane, draft) => {
            tour.hide();
            setReopenTour(true);
            setSettingsRequest({ pane, ...(draft ? { initialDraft: draft } : {}) });
          }}
        />
      ) : null}
      <ApprovalDialog models={models} shell={shell} />
      {overlay && !given ? (
        <Suspense fallback={null}>
          <PerformanceOverlay />
        </Suspense>
      ) : null}
      {given ? null : <UpdateNotice updater={appUpdater} onOpen={() => setSettingsRequest({ pane: "updates" })} />}
      <PaletteHost state={palette} models={models} runner={paletteRunner} />
    </main>
    </ConversationActionsContext.Provider>
  );
}

let codexClient: CodexRpcClient | null = null;
/** The page's one client of the Codex app server. */
const pageCodexClient = () =>
  (codexClient ??= new CodexRpcClient({
    attributeUsage: (threadId, { provider, model, cwd, serviceTier }) =>
      pageUsageLedger().setThreadMetadata(threadId, {
        provider,
        ...(model !== undefined ? { model } : {}),
        ...(cwd !== undefined ? { projectPath: cwd } : {}),
        ...(serviceTier !== undefined ? { requestedServiceTier: serviceTier } : {}),
      }),
    usageProviderOf: (threadId) => pageUsageLedger().providerOf(threadId),
  }));

/** The OpenRouter model list prices OpenRouter threads; it is read when one is attributed and not yet loaded. */
function feedOpenRouterPrices(): () => void {
  const { catalogues } = providerAccounts();
  const feed = () => {
    const models = catalogues.getState().openrouter.models;
    if (models) pagePriceSources().setOpenRouterModels(models, new Date().toISOString().slice(0, 10));
  };
  feed();
  const stop = catalogues.subscribe(feed);
  // A refresh of the prices reads OpenRouter's model list again too.
  const stopRefresher = pagePriceSources().addListRefresher(async () => (await catalogues.loadOpenRouter()) !== null);
  const stopLedger = pageUsageLedger().subscribe(() => {
    const needed = pageUsageLedger().entries().some((entry) => entry.provider === "openrouter" && !entry.kind && entry.pricing === null);
    const state = catalogues.getState().openrouter;
    if (needed && state.models === null && !state.loading && state.error === null) void catalogues.loadOpenRouter();
  });
  return () => {
    stop();
    stopLedger();
    stopRefresher();
  };
}

/** Codex threads read from the app server once its runtime is known to be there. */
const appServerThreads = () =>
  new AppServerThreads({ client: pageCodexClient(), store: () => chatModels().conversations, available: () => providerAccounts().openai.getState().runtime?.available === true });

const labelOf = (record: { name: string | null; preview: string } | undefined) => (record ? { name: record.name ?? undefined, preview: record.preview } : undefined);

/** The dialog of the oldest request waiting in any thread but the open thread's inline one. */
function ApprovalDialog({ models, shell }: { models: ChatModels; shell: ConversationShell }) {
  const { conversations, threads } = models;
  const tasks = useSyncExternalStore(conversations.subscribe, () => conversations.getState().tasks);
  const active = useSyncExternalStore(conversations.subscribe, () => conversations.getState().activeThreadId);
  const known = useThreadsState(threads).known;
  const shown = useMemo(() => {
    const byThread = new Map<string, readonly PendingApproval[]>();
    for (const [threadId, task] of tasks) if (task.approvals.length > 0) byThread.set(threadId, task.approvals);
    return modalApproval(byThread, active);
  }, [tasks, active]);
  if (!shown) return null;
  const { approval, others } = shown;
  return <ApprovalModal approval={approval} others={others} requestedBy={requestedBy(approval.threadId, labelOf(known.get(approval.threadId)))} send={shell.answer} />;
}

/** The command palette, drawn on its own when it first opens and kept (hidden) after. */
function PaletteHost({ state, models, runner }: { state: PaletteState; models: ChatModels; runner: PaletteRunner }) {
  const { entries, open } = useSyncExternalStore(state.subscribe, state.get);
  if (!entries) return null;
  return (
    <Suspense fallback={null}>
      <CommandPalette entries={entries} open={open} onClose={state.close} onRun={(entry) => void runPaletteEntry(models, entry, runner)} />
    </Suspense>
  );
}
