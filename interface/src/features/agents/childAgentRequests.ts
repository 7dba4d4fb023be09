// The page's side of the bridge's tool calls: each "child-agent-request" the core relays is
// checked against its registration, carried out, and answered with `child_agent_respond`.
// Until the crew lands, a root conversation offers the settings proposal (answered by an
// approval the user decides), the terminal read and the commit-message tools.
import type { PendingApproval } from "../chat/types";
import { normalizeCrew, type ChildAgentTarget } from "../settings/model";

/** The event the core sends for a tool the page carries out. */
export interface ChildAgentRequest {
  requestId: string;
  sessionId: string;
  registrationId: string;
  tool: string;
  arguments: Record<string, unknown>;
  terminalScope?: string | null;
}

export const SUBAGENT_CHANGE_METHOD = "brenvolt/subagents/change";
export const PROPOSAL_TITLE = "Update this project's sub-agents?";
export const PROPOSAL_INVALID = "The proposed project sub-agent settings were invalid.";
export const PROPOSAL_WAITING = "A sub-agent settings proposal for this thread is already waiting for the user's decision.";
export const PROPOSAL_SAVED_PROJECTS_ONLY = "Sub-agent settings can be proposed only in a saved project.";
export const PROPOSAL_SCOPE_NOTE = "Applies to this project. The current turn keeps the crew it started with.";
export const SETTINGS_UPDATED = "Sub-agent settings updated";
export const SETTINGS_UPDATED_DETAIL = "The current turn keeps the crew it started with. Your next message runs with the approved settings.";
export const CHANGE_DECLINED = "Sub-agent change declined";
export const RETIRED_REGISTRATION = "This request belongs to a retired project bridge registration.";
export const RENDERER_DETACHED = "The renderer detached before this bridge request was handled.";
export const NOT_AVAILABLE = "This tool is not available in this thread.";

/** The tools of the bridge's catalogue; any other name is refused as not a sub-agent tool. */
const BRIDGE_TOOLS = new Set([
  "spawn_tavrin_agent", "agent_status", "collect_agent", "cancel_agent", "send_agent_message", "accept_agent", "message_parent",
  "read_parent_messages", "propose_agent_settings", "set_project_run_command", "set_project_check_command", "get_commit_message_context",
  "set_commit_message", "read_project_terminal", "language_tools_status", "install_language_tool", "language_tool_query",
]);

/** The project a root thread belongs to; null for a conversation outside every saved project. */
export interface ProjectRef {
  id: string;
  path: string;
}

/** A tool the page answers with something of its own (the commit-message tools, for one). */
export type ToolHandler = (request: ChildAgentRequest, rootThreadId: string) => Promise<unknown>;

export interface RequestDeps {
  /** The root thread of a session, or null when the page keeps no registration for it. */
  rootOf(sessionId: string): string | null;
  requestActive(sessionId: string, registrationId: string, requestId: string): Promise<boolean>;
  respond(requestId: string, result: unknown, error: string | null): Promise<unknown>;
  audit(kind: string, payload: unknown, threadId: string | null): void;
  projectOf(threadId: string): ProjectRef | null;
  /** Why a provider cannot run a destination now, or null when it can. */
  notReady(provider: string): string | null;
  approvals(threadId: string): readonly PendingApproval[];
  enqueueApproval(approval: PendingApproval): void;
  now(): number;
  uuid(): string;
  /** Tools answered elsewhere on the page, by name. */
  tools?: Record<string, ToolHandler>;
  /** Settles once the page's reload recovery is done; a request waits for it. */
  recovered?(): Promise<void>;
}

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

/** A proposal as the approval keeps it: only the members the agent sent. */
export interface SubagentProposal {
  enabled?: boolean;
  maxConcurrent?: number;
  targets?: ChildAgentTarget[];
}

const reasoningText = (target: ChildAgentTarget) =>
  target.reasoningMode === "fixed" ? target.reasoningEffort : target.reasoningMode === "agent" ? `agent decides up to ${target.reasoningMaxEffort}` : "inherit";

const compactionText = (target: ChildAgentTarget) =>
  target.autoCompactTokens ? `compaction at ${target.autoCompactTokens.toLocaleString("en-US")} tokens` : "default compaction";

const modelText = (target: ChildAgentTarget) => target.model || (target.provider === "cursor" ? "auto" : "provider default");

/** What the approval lists: each destination, the switch and limit when proposed, and the scope note. */
export function proposalLines(proposal: SubagentProposal): string[] {
  const lines: string[] = [];
  if (proposal.enabled !== undefined) lines.push(proposal.enabled ? "Sub-agents: on" : "Sub-agents: off");
  if (proposal.maxConcurrent !== undefined) lines.push(`Max running at once: ${proposal.maxConcurrent}`);
  for (const target of proposal.targets ?? []) {
    lines.push(`${target.label}: ${target.provider} / ${modelText(target)} / ${reasoningText(target)} / ${compactionText(target)}`);
  }
  lines.push(PROPOSAL_SCOPE_NOTE);
  return lines;
}

/** Reads the agent's proposal; the core checked its shape, the page checks what it can start. */
export function readProposal(args: Json, notReady: (provider: string) => string | null): { proposal: SubagentProposal; reason: string } | { error: string } {
  const proposal: SubagentProposal = {};
  if (args.enabled !== undefined) {
    if (typeof args.enabled !== "boolean") return { error: PROPOSAL_INVALID };
    proposal.enabled = args.enabled;
  }
  if (args.maxConcurrent !== undefined) {
    if (!Number.isInteger(args.maxConcurrent) || (args.maxConcurrent as number) < 1 || (args.maxConcurrent as number) > 24) return { error: PROPOSAL_INVALID };
    proposal.maxConcurrent = args.maxConcurrent as number;
  }
  if (args.targets !== undefined) {
    if (!Array.isArray(args.targets)) return { error: PROPOSAL_INVALID };
    const crew = normalizeCrew({ targets: args.targets });
    // A destination dropped or renamed on the way would be approved unseen.
    const same = crew.targets.length === args.targets.length && crew.targets.every((target, index) => target.id === (args.targets as Json[])[index]?.id);
    if (!same || crew.targets.some((target) => !target.enabled)) return { error: PROPOSAL_INVALID };
    for (const target of crew.targets) {
      const reason = notReady(target.provider);
      if (reason) return { error: `The proposed \`${target.id}\` destination is not ready: ${reason}` };
    }
    proposal.targets = crew.targets;
  }
  if (proposal.enabled === undefined && proposal.maxConcurrent === undefined && proposal.targets === undefined) return { error: PROPOSAL_INVALID };
  return { proposal, reason: typeof args.reason === "string" ? args.reason.trim() : "" };
}

/** The Terminal panel keeps no output yet: the snapshot says nothing is retained. */
export function emptyTerminalSnapshot(scope: string | null | undefined): Json {
  return {
    scope: scope ?? null, available: false, running: false, command: "", text: "", truncated: false, retainedCharacters: 0, generation: 0, lifetime: "app-session",
  };
}

export class ChildAgentRequests {
  #deps: RequestDeps;
  #attached = true;

  constructor(deps: RequestDeps) {
    this.#deps = deps;
  }

  /** The page goes away: requests still arriving are refused. */
  detach(): void {
    this.#attached = false;
  }

  /** Carries out one relayed request and answers it; never rejects. */
  async handle(request: ChildAgentRequest): Promise<void> {
    const deps = this.#deps;
    let result: unknown = null;
    let error: string | null = null;
    let rootThreadId: string | null = null;
    try {
      if (deps.recovered) {
        try {
          await deps.recovered();
        } catch (failure) {
          throw `The sub-agent bridge could not finish reload recovery: ${typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure)}`;
        }
      }
      const active = await deps.requestActive(request.sessionId, request.registrationId, request.requestId);
      rootThreadId = deps.rootOf(request.sessionId);
      if (!active || rootThreadId === null) throw RETIRED_REGISTRATION;
      if (!this.#attached) throw RENDERER_DETACHED;
      result = await this.#carryOut(request, rootThreadId);
    } catch (failure) {
      error = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure);
      result = null;
      deps.audit("childAgent.rejected", { tool: request.tool, reason: error }, rootThreadId);
    }
    await deps.respond(request.requestId, result, error).catch(() => undefined);
  }

  async #carryOut(request: ChildAgentRequest, rootThreadId: string): Promise<unknown> {
    const own = this.#deps.tools?.[request.tool];
    if (own) return own(request, rootThreadId);
    switch (request.tool) {
      case "propose_agent_settings":
        return this.#propose(request, rootThreadId);
      case "read_project_terminal":
        return emptyTerminalSnapshot(request.terminalScope);
      default:
        if (BRIDGE_TOOLS.has(request.tool)) throw NOT_AVAILABLE;
        throw `\`${request.tool}\` is not a sub-agent tool.`;
    }
  }

  #propose(request: ChildAgentRequest, threadId: string): Json {
    const deps = this.#deps;
    const project = deps.projectOf(threadId);
    if (!project) throw PROPOSAL_SAVED_PROJECTS_ONLY;
    const read = readProposal(isRecord(request.arguments) ? request.arguments : {}, deps.notReady);
    if ("error" in read) throw read.error;
    if (deps.approvals(threadId).some((approval) => approval.method === SUBAGENT_CHANGE_METHOD)) throw PROPOSAL_WAITING;
    deps.enqueueApproval({
      id: `subagents-${deps.uuid()}`,
      method: SUBAGENT_CHANGE_METHOD,
      threadId,
      receivedAt: deps.now(),
      params: {
        title: PROPOSAL_TITLE,
        reason: read.reason,
        command: proposalLines(read.proposal).join("\n"),
        projectId: project.id,
        projectPath: project.path,
        proposal: read.proposal,
      },
    });
    return {
      status: "awaiting_user",
      message: "The proposal is waiting for the user's approval in Tavrin Zedi. Do not use the proposed settings in the current turn.",
    };
  }
}

/** The project's overrides with an approved proposal in place of its sub-agent settings. */
export function withApprovedProposal(overrides: Json | undefined, proposal: SubagentProposal): Json {
  const current = isRecord(overrides?.subagents) ? overrides.subagents : {};
  const subagents: Json = { ...current };
  if (proposal.enabled !== undefined) subagents.enabled = proposal.enabled;
  if (proposal.targets !== undefined) subagents.childAgents = { enabled: proposal.targets.length > 0, targets: proposal.targets };
  if (proposal.maxConcurrent !== undefined) subagents.maxConcurrent = proposal.maxConcurrent;
  return { ...(overrides ?? {}), subagents };
}

/** The proposal an approval carries, as the handler stored it. */
export function proposalOf(approval: PendingApproval): { projectId: string; proposal: SubagentProposal } | null {
  const params = approval.params;
  if (approval.method !== SUBAGENT_CHANGE_METHOD || typeof params.projectId !== "string" || !isRecord(params.proposal)) return null;
  return { projectId: params.projectId, proposal: params.proposal as SubagentProposal };
}
