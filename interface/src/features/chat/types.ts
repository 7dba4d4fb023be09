// The records of the page's conversations: threads, their messages and activities, and the
// approvals and sub-agents seen in them.

export type ThreadStatus = "idle" | "starting" | "running" | "completed" | "interrupted" | "error";
export type TurnStatus = "inProgress" | "completed" | "interrupted" | "failed";
export type TurnEnd = "completed" | "interrupted" | "error";
export type SteerStatus = "sending" | "queued" | "accepted" | "read" | "unconfirmed";

export interface Attachment {
  path: string;
  name: string;
  kind: "image" | "file";
}

export interface AgentQuestion {
  id: string;
  title: string;
  secret?: boolean;
  options?: unknown[];
}

export interface SkillUsageEntry {
  name: string;
  path?: string;
  source: "claude-skill-tool" | "codex-skill-input";
  status: string;
}

export interface ThreadMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  streaming?: boolean;
  turnId?: string;
  turnStatus?: TurnStatus;
  phase?: "commentary" | "final";
  clientMessageId?: string;
  steerStatus?: SteerStatus;
  steerRuntimeId?: string;
  attachments?: Attachment[];
  questions?: AgentQuestion[];
  questionRequestId?: string | number;
  questionRequestItemId?: string;
  skillReferences?: Array<{ name: string; path?: string }>;
  skillsFolder?: string;
  skillDependencies?: unknown;
  skillUsage?: SkillUsageEntry[];
  turnDurationMs?: number;
  timelineOrder?: number;
}

export type ActivityKind = "command" | "file" | "agent" | "reasoning" | "warning" | "compaction";

export interface AgentActivity {
  action: "spawn" | "sendInput" | "resume" | "wait" | "close" | "status";
  provider: string;
  model?: string;
  modelSource?: string;
  requestedModel?: string;
  task?: string;
  progress?: string;
  result?: string;
  count: number;
  threadIds: string[];
  /** Child thread id → the activation this call started or reported on. */
  activationIds?: Record<string, string>;
}

export interface ThreadActivity {
  id: string;
  kind: ActivityKind;
  workType?: "research" | "files" | "commands";
  title: string;
  detail?: string;
  status?: string;
  turnId?: string;
  turnStatus?: TurnStatus;
  turnDurationMs?: number;
  timelineOrder?: number;
  itemCount?: number;
  skillUsage?: SkillUsageEntry[];
  compaction?: { boundaryId?: string; endStatusId?: string };
  agent?: AgentActivity;
}

export type TimelineItem = ThreadMessage | ThreadActivity;

export interface PendingApproval {
  id: string | number;
  method: string;
  params: Record<string, unknown>;
  threadId: string;
  receivedAt: number;
}

export interface AgentRecord {
  id: string;
  prompt: string;
  task?: string;
  model?: string;
  modelSource?: "configured" | "execution";
  requestedModel?: string;
  progress?: string;
  result?: string;
  provider: string;
  runtime: string;
  status: string;
  rootTurnId?: string;
  createdAt: number;
  path?: string;
  activationId?: string;
  activationAliasId?: string;
  activatedAt?: number;
  lifecycleTurnId?: string;
  /** A native child spawned by its parent runs with the parent's compaction setting. */
  compactionInheritedFromParent?: boolean;
}

export interface ThreadDiff {
  text: string;
  source?: string;
  baseline?: string;
  untrackedPaths: string[];
}

export interface HistoryState {
  nextCursor: string | null;
  hasMore: boolean;
  loading: boolean;
  paginated: boolean;
}

/** A queued or scheduled prompt; its fields belong to the queue's own model. */
export type QueuedTurn = { id: string } & Record<string, unknown>;

export interface ThreadTask {
  threadId: string;
  workspacePath?: string;
  status: ThreadStatus;
  error?: string;
  messages: ThreadMessage[];
  activities: ThreadActivity[];
  estimatedTranscriptBytes: number;
  approvals: PendingApproval[];
  queuedTurns: QueuedTurn[];
  agents: AgentRecord[];
  diff: ThreadDiff;
  usage: unknown | null;
  transcriptDirty: boolean;
  history: HistoryState;
  unread: boolean;
  updatedAt: number;
  activeTurnId?: string;
  lastCompletedTurnId?: string;
  lastCompletedTurnStatus?: TurnEnd;
  assistantOutputTurnId?: string;
  pendingTurnStartOrder?: number;
  pendingNativeActivationId?: string;
  retiredNativeTurnIds: string[];
  workingStartedAt?: number;
  pendingTurnDurationMs?: number;
  agentRunStartedAt?: number;
}

export interface WorkflowOwner {
  runId: string;
  workflowId: string;
}

export interface ConversationState {
  activeThreadId: string | null;
  tasks: ReadonlyMap<string, ThreadTask>;
  statuses: ReadonlyMap<string, ThreadStatus>;
  approvalQueryToken: object;
  workflowOwners: ReadonlyMap<string, WorkflowOwner>;
  queueRevision: number;
}

export const isWorking = (status: ThreadStatus | undefined): boolean => status === "starting" || status === "running";

export const isFinishedTurnStatus = (status: string | undefined): boolean =>
  status === "completed" || status === "interrupted" || status === "failed";

export const turnStatusOf = (end: TurnEnd): TurnStatus => (end === "error" ? "failed" : end);

export const isMessage = (item: TimelineItem): item is ThreadMessage => "role" in item;
