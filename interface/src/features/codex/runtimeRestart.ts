// The runtime refresh a Codex thread needs when the running app server has it loaded under
// other capabilities: the restart is reserved first, refused while it would cut other work, and
// the reservation is released whatever happens. The message that asked for it is sent only
// after the thread was resumed on the new instance.
import { errorText, invoke, reportInterfaceError } from "../../bridge";
import type { ConversationState } from "../chat/types";
import { isWorking } from "../chat/types";
import { isActiveStatusWord } from "../chat/statusWords";
import { decideCodexStart, type CapabilitySignatures } from "./capabilitySignature";
import { isCodexApprovalMethod, type RuntimeConnection } from "./runtimeConnection";
import type { CodexProvider } from "./threadConfig";

/** Why a refresh would cut other work, in the order they are checked. */
export const RESTART_BLOCKERS = {
  threadRunning: "another thread is starting or running",
  threadWorkflow: "a thread workflow is active",
  approvalWaiting: "a runtime approval is waiting for a response",
  nativeSubagent: "a native sub-agent has running or unresolved work",
  tavrinSubagent: "a Tavrin Zedi sub-agent has running or unresolved work",
  terminalCommand: "a terminal command is running",
  workflowRunning: "a workflow is running",
} as const;
export type RestartBlocker = keyof typeof RESTART_BLOCKERS;

export const refreshRefusal = (reason: string): string =>
  `This thread needs a runtime refresh, but ${reason}. Your message was not sent. Finish or stop that work before trying again.`;
export const RUNTIME_BUSY =
  "The runtime is busy with another turn, command, sub-agent, request, or refresh. Wait for it to finish, then try again. Your message was not sent.";

/** The core's refusals that mean the runtime is busy: two of the reservation, one of the restart. */
export const BUSY_REFUSALS = [
  "A Codex runtime refresh is already in progress.",
  "A Codex turn or command is still active. Finish active work before refreshing the model catalog.",
  "A Codex request is still finishing. Try the model catalog refresh again.",
] as const;
export const isBusyRefusal = (error: unknown): boolean => {
  const text = errorText(error, "");
  return BUSY_REFUSALS.some((sentence) => text.includes(sentence));
};

export interface Reservation {
  token: string;
  instance: string | null;
  observedNativeThreadIds: string[];
}

export function readReservation(answer: unknown): Reservation {
  const record = typeof answer === "object" && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>) : {};
  if (typeof record.token !== "string" || record.token === "") throw new Error("The runtime did not return a refresh reservation.");
  const observed = Array.isArray(record.observedNativeThreadIds) ? record.observedNativeThreadIds.filter((id): id is string => typeof id === "string") : [];
  return { token: record.token, instance: typeof record.instance === "string" && record.instance !== "" ? record.instance : null, observedNativeThreadIds: observed };
}

/** What the page knows of the work a refresh would cut, beside the conversation store. */
export interface RestartWork {
  /** The thread asking for the refresh: its own start does not count. */
  threadId: string;
  state: ConversationState;
  /** Only Codex threads run in the runtime; default: every thread counts. */
  isCodexThread?(threadId: string): boolean;
  /** Native sub-agent links with running or unresolved work (the store's Codex agents also count). */
  nativeSubagentBusy?: boolean;
  /** Tavrin Zedi sub-agent links with running or unresolved work. */
  tavrinSubagentBusy?: boolean;
  terminalCommandRunning?: boolean;
  workflowRunning?: boolean;
}

/** The first reason the refresh would cut other work, or null. */
export function restartBlocker(work: RestartWork): RestartBlocker | null {
  const isCodex = work.isCodexThread ?? (() => true);
  const tasks = [...work.state.tasks.values()];
  for (const [threadId, status] of work.state.statuses) {
    if (threadId !== work.threadId && isWorking(status) && isCodex(threadId)) return "threadRunning";
  }
  if (work.state.workflowOwners.size > 0) return "threadWorkflow";
  if (tasks.some((task) => task.approvals.some((approval) => isCodexApprovalMethod(approval.method)))) return "approvalWaiting";
  const nativeAgentWorking = tasks.some((task) => task.agents.some((agent) => agent.runtime === "codex" && isActiveStatusWord(agent.status)));
  if (work.nativeSubagentBusy === true || nativeAgentWorking) return "nativeSubagent";
  if (work.tavrinSubagentBusy === true) return "tavrinSubagent";
  if (work.terminalCommandRunning === true) return "terminalCommand";
  if (work.workflowRunning === true) return "workflowRunning";
  return null;
}

export interface RestartHooks {
  /** Runs a core command; default the bridge. */
  invoke?(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Checked while the reservation holds: the work the refresh would cut (see `restartBlocker`). */
  blocker(reservation: Reservation): RestartBlocker | null;
  /** Holds the quiet period around the restart and learns the new instance. */
  connection?: Pick<RuntimeConnection, "beginRestart" | "noteLive">;
}

const defaultInvoke = (command: string, args: Record<string, unknown>) => invoke<unknown>(command, args);

/**
 * Restarts the runtime for a thread's new capabilities and answers the new instance. Throws an
 * Error with the sentence the user sees: a refusal naming the work it would cut, the busy
 * sentence, or the core's own error.
 */
export async function restartRuntimeForThread(hooks: RestartHooks): Promise<string> {
  const run = hooks.invoke ?? defaultInvoke;
  let reservation: Reservation;
  try {
    reservation = readReservation(await run("reserve_runtime_restart", {}));
  } catch (error) {
    if (isBusyRefusal(error)) throw new Error(RUNTIME_BUSY);
    throw error instanceof Error ? error : new Error(errorText(error));
  }
  try {
    const blocker = hooks.blocker(reservation);
    if (blocker !== null) throw new Error(refreshRefusal(RESTART_BLOCKERS[blocker]));
    const endQuiet = hooks.connection?.beginRestart();
    try {
      await run("restart_runtime_reserved", { token: reservation.token });
    } catch (error) {
      if (isBusyRefusal(error)) throw new Error(RUNTIME_BUSY);
      throw error instanceof Error ? error : new Error(errorText(error));
    } finally {
      endQuiet?.();
    }
  } finally {
    try {
      await run("release_runtime_restart", { token: reservation.token });
    } catch (error) {
      // The core drops the reservation itself once it expires; the outcome above stands.
      reportInterfaceError(error);
    }
  }
  const instance = await readInstanceWith(run);
  hooks.connection?.noteLive(instance);
  return instance;
}

async function readInstanceWith(run: (command: string, args: Record<string, unknown>) => Promise<unknown>): Promise<string> {
  const answer = await run("runtime_instance", {});
  if (typeof answer !== "string" || answer === "") throw new Error("The runtime did not report its instance.");
  return answer;
}

export interface ThreadRuntimeState {
  instance: string;
  loaded: boolean;
}

export function readThreadRuntimeState(answer: unknown): ThreadRuntimeState {
  const record = typeof answer === "object" && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>) : {};
  if (typeof record.instance !== "string" || record.instance === "") throw new Error("The runtime did not report its instance.");
  return { instance: record.instance, loaded: record.loaded === true };
}

export interface CodexThreadPlan {
  /** `thread/resume` is sent before the turn. */
  resume: boolean;
  restarted: boolean;
  /** The instance the turn is expected on (`expectedRuntimeInstance`). */
  instance: string;
}

/**
 * Readies an existing Codex thread for its turn: asks whether the running app server has it
 * loaded, compares the stored capability record with `signature`, and restarts the runtime when
 * the loaded thread cannot take the new capabilities. After a resume the caller stores the
 * signature with the instance that answered it (`CapabilitySignatures.record`).
 */
export async function prepareCodexThread(input: {
  threadId: string;
  provider: CodexProvider;
  signature: string;
  records: Pick<CapabilitySignatures, "get">;
  restart(): Promise<string>;
  invoke?(command: string, args: Record<string, unknown>): Promise<unknown>;
}): Promise<CodexThreadPlan> {
  const run = input.invoke ?? defaultInvoke;
  const state = readThreadRuntimeState(await run("runtime_thread_state", { threadId: input.threadId }));
  const decision = decideCodexStart({
    existing: true,
    provider: input.provider,
    loaded: state.loaded,
    instance: state.instance,
    record: input.records.get(input.threadId),
    signature: input.signature,
  });
  if (!decision.restart) return { resume: decision.resume, restarted: false, instance: state.instance };
  const instance = await input.restart();
  return { resume: true, restarted: true, instance };
}
