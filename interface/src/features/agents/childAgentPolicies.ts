// The crew policy of each parent session, kept under "zelk.childAgentPolicies": what a parent
// turn captured when it started (destinations, limit, permission, prompts, effort), fixed for
// that turn, and a crew change the user approved for the next turn (`pendingRecapture`). One
// policy per root thread is kept; a newer session of the same root replaces the older one.
import { crewLimit, normalizeCrew, type ChildAgentTarget } from "../settings/model";

export const POLICIES_KEY = "zelk.childAgentPolicies";
const SESSION_LIMIT = 64;

export interface PendingRecapture {
  maxConcurrent: number;
  targets: ChildAgentTarget[];
  approvedAt: number;
}

export interface ChildAgentPolicy {
  sessionId: string;
  rootThreadId: string;
  maxConcurrent: number;
  permission: "read-only" | "ask" | "full";
  systemPrompt: string;
  providerSystemPrompts: Record<string, string>;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  reasoningEffort: string;
  serviceTier: string | null;
  collaborationV2: boolean;
  targets: ChildAgentTarget[];
  capturedAt: number;
  pendingRecapture?: PendingRecapture;
}

export type ChildAgentPolicies = Record<string, ChildAgentPolicy>;

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown, fallback = "") => (typeof value === "string" ? value : fallback);
const time = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);
const permissionOf = (value: unknown): ChildAgentPolicy["permission"] => (value === "read-only" || value === "full" ? value : "ask");

/** The destinations of a stored list, each checked as the settings check a crew (an invalid window disables one). */
const targetsOf = (value: unknown): ChildAgentTarget[] => normalizeCrew({ targets: Array.isArray(value) ? value : [] }).targets;

function readPending(value: unknown): PendingRecapture | undefined {
  if (!isRecord(value)) return undefined;
  const targets = targetsOf(value.targets);
  return { targets, maxConcurrent: crewLimit(value.maxConcurrent, { enabled: true, targets }), approvedAt: time(value.approvedAt) };
}

function readPolicy(sessionId: string, value: unknown): ChildAgentPolicy | null {
  if (!isRecord(value) || sessionId === "" || sessionId.length > SESSION_LIMIT) return null;
  const rootThreadId = text(value.rootThreadId);
  if (rootThreadId === "") return null;
  const targets = targetsOf(value.targets);
  const prompts: Record<string, string> = {};
  if (isRecord(value.providerSystemPrompts)) for (const [provider, prompt] of Object.entries(value.providerSystemPrompts)) if (typeof prompt === "string") prompts[provider] = prompt;
  const pending = readPending(value.pendingRecapture);
  return {
    sessionId, rootThreadId, targets,
    maxConcurrent: crewLimit(value.maxConcurrent, { enabled: true, targets }),
    permission: permissionOf(value.permission),
    systemPrompt: text(value.systemPrompt),
    providerSystemPrompts: prompts,
    projectInstructionsEnabled: value.projectInstructionsEnabled === true,
    projectClaudeInstructionsEnabled: value.projectClaudeInstructionsEnabled === true,
    reasoningEffort: text(value.reasoningEffort, "medium") || "medium",
    serviceTier: typeof value.serviceTier === "string" ? value.serviceTier : null,
    collaborationV2: value.collaborationV2 === true,
    capturedAt: time(value.capturedAt),
    ...(pending ? { pendingRecapture: pending } : {}),
  };
}

/** The stored policies, each checked; an entry that cannot be read is left out. */
export function readPolicies(raw: unknown): ChildAgentPolicies {
  const policies: ChildAgentPolicies = {};
  if (!isRecord(raw)) return policies;
  for (const [sessionId, value] of Object.entries(raw)) {
    const policy = readPolicy(sessionId, value);
    if (policy) policies[sessionId] = policy;
  }
  return policies;
}

/** The policy of a root thread: its newest capture. */
export function policyOfRoot(policies: ChildAgentPolicies, rootThreadId: string): ChildAgentPolicy | null {
  let found: ChildAgentPolicy | null = null;
  for (const policy of Object.values(policies)) {
    if (policy.rootThreadId === rootThreadId && (found === null || policy.capturedAt >= found.capturedAt)) found = policy;
  }
  return found;
}

/**
 * The crew a parent turn starts with. An approved crew change waiting for this turn replaces
 * the crew of the settings with its destinations that are ready now; when none is ready the
 * change is dropped and the settings' crew stands.
 */
export function recapturedCrew(
  pending: PendingRecapture | undefined,
  fromSettings: { targets: ChildAgentTarget[]; maxConcurrent: number },
  ready: (target: ChildAgentTarget) => boolean,
): { targets: ChildAgentTarget[]; maxConcurrent: number; recaptured: boolean } {
  if (pending) {
    const targets = pending.targets.filter((target) => target.enabled && ready(target));
    if (targets.length > 0) return { targets, maxConcurrent: crewLimit(pending.maxConcurrent, { enabled: true, targets }), recaptured: true };
  }
  return { ...fromSettings, recaptured: false };
}

/** The turn facts a captured policy keeps beside its crew. */
export type CapturedTurn = Pick<ChildAgentPolicy,
  "permission" | "systemPrompt" | "providerSystemPrompts" | "projectInstructionsEnabled" | "projectClaudeInstructionsEnabled" | "reasoningEffort" | "serviceTier" | "collaborationV2">;

/**
 * The policies after a parent turn captured its crew: the session's policy is (re)written
 * without a pending change (it was used or dropped), and older sessions of the same root go.
 */
export function withCapture(
  policies: ChildAgentPolicies,
  capture: { sessionId: string; rootThreadId: string; targets: ChildAgentTarget[]; maxConcurrent: number; turn: CapturedTurn; now: number },
): ChildAgentPolicies {
  const next: ChildAgentPolicies = {};
  for (const [sessionId, policy] of Object.entries(policies)) if (policy.rootThreadId !== capture.rootThreadId && sessionId !== capture.sessionId) next[sessionId] = policy;
  next[capture.sessionId] = {
    sessionId: capture.sessionId, rootThreadId: capture.rootThreadId, ...capture.turn,
    targets: capture.targets, maxConcurrent: crewLimit(capture.maxConcurrent, { enabled: true, targets: capture.targets }), capturedAt: capture.now,
  };
  return next;
}

/** The policies with a crew change the user approved waiting for the root's next turn; unchanged when the root has no policy yet. */
export function withApprovedChange(
  policies: ChildAgentPolicies, rootThreadId: string, change: { targets?: unknown; maxConcurrent?: unknown }, now: number,
): ChildAgentPolicies {
  const policy = policyOfRoot(policies, rootThreadId);
  if (!policy) return policies;
  const targets = change.targets === undefined ? policy.targets : targetsOf(change.targets);
  const maxConcurrent = crewLimit(change.maxConcurrent ?? policy.maxConcurrent, { enabled: true, targets });
  return { ...policies, [policy.sessionId]: { ...policy, pendingRecapture: { targets, maxConcurrent, approvedAt: now } } };
}

/** The policies without those of a deleted root thread. */
export function withoutRoot(policies: ChildAgentPolicies, rootThreadId: string): ChildAgentPolicies {
  return Object.fromEntries(Object.entries(policies).filter(([, policy]) => policy.rootThreadId !== rootThreadId));
}
