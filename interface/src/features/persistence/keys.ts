// The saved-state keys: the start-up-critical ones and the ones hydration reconciles.
export const CRITICAL_KEYS = [
  "zelk.schemaVersion",
  "zelk.projects",
  "zelk.knownThreads",
  "zelk.archivedThreads",
  "zelk.settings",
  "zelk.promptProfiles",
  "zelk.usageLedger",
  "zelk.costLedger",
] as const;

export const HYDRATED_KEYS: readonly string[] = [
  "zelk.schemaVersion", "zelk.projects", "zelk.workspaceMode", "zelk.pinnedWorkspacesCollapsed", "zelk.settings",
  "zelk.runDiscovery", "zelk.headerUsageWindows", "zelk.threadProjects", "zelk.threadWorktrees",
  "zelk.threadPullRequests", "zelk.gitAutoPublish", "zelk.knownThreads", "zelk.threadModels", "zelk.threadReasoning",
  "zelk.turnDurations", "zelk.checkpoints", "zelk.checkpointHeads", "zelk.promptProfiles", "zelk.customAgents",
  "zelk.projectActions", "zelk.scheduledTasks", "zelk.pinnedThreads", "zelk.archivedThreads", "zelk.skillsFolder",
  "zelk.skillAliases", "zelk.disabledSkills", "zelk.removedSkills", "zelk.drafts", "zelk.workspaceDraftKeys",
  "zelk.savedWorkspaceDraftKeys", "zelk.reviewFeedback", "zelk.agentQuestions", "zelk.scheduleRuns", "zelk.workflows",
  "zelk.workflowRuns", "zelk.workflowTurnTimeoutMinutes", "zelk.costLedger", "zelk.usageLedger", "zelk.usageHistory", "zelk.modelPricingCatalog",
  "zelk.officialModelPricing", "zelk.paneSizes", "zelk.sidebarSplitRatio", "zelk.queuedTurns",
  "zelk.newThreadTimedPrompts", "zelk.threadHandoffs", "zelk.pendingHandoff", "zelk.childAgentPolicies",
  "zelk.threadSubagentSettings", "zelk.childAgentLinks", "zelk.childAgentMailbox", "zelk.nativeAgentLinks",
  "zelk.threadSubagentCapabilities", "zelk.onboardingVersion", "zelk.modelFavorites", "zelk.turnContextReceipts",
  "zelk.turnContextReceiptsEnabled", "zelk.trayStatus", "zelk.performanceOverlay", "zelk.customFonts", "zelk.studioTab",
];

export const isCriticalKey = (key: string): boolean => (CRITICAL_KEYS as readonly string[]).includes(key);
export const markerKey = (key: string): string => `zelk.nativePending.${key}`;
