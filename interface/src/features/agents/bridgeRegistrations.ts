// The bridge registrations of the page: one per root conversation that offers the app's tools
// to its agent. Opening one hands the core the session's options and gets back the launch the
// agent starts the bridge with; an unchanged request reuses the registration it already has.
// Operations on one session wait for the one before them.
import type { ChildAgentLaunch } from "../../bridge";
import type { ChildAgentTarget } from "../settings/model";
import { crewBlock } from "./crewInstructions";

/** A registration the core answered, with the session it belongs to. */
export interface BridgeLaunch extends ChildAgentLaunch {
  sessionId: string;
}

/** What a root turn asks of the bridge. */
export interface RootRegistrationRequest {
  /** The existing thread, or null for the first prompt of a new conversation. */
  threadId: string | null;
  provider: string;
  /** The turn's execution folder when it runs inside a project, else null. */
  projectPath: string | null;
  permission: string;
  /** Native delegation: the provider's own sub-agents, none of the app's crew. */
  nativeDelegation: boolean;
  /** The agent may propose the project's sub-agent settings (inside a project, not native). */
  settingsProposalsEnabled: boolean;
  /** The crew the turn may delegate to, when sub-agents are on for the thread. */
  crew?: RootCrew | null;
}

/** The destinations a parent turn may spawn, captured when the turn starts. */
export interface RootCrew {
  targets: ChildAgentTarget[];
  maxConcurrent: number;
  knownChildren: string[];
  finishedChildren: string[];
  /** Children are managed conversations (messaging and sign-off). */
  collaborationV2?: boolean;
  /** The user's notes on when to use which model. */
  modelGuidance?: Array<{ provider: string; model: string; note: string }>;
}

/** What a sub-agent's own turn asks of the bridge. */
export interface ChildRegistrationRequest {
  /** The child's thread, or null for its first turn (bound once the thread exists). */
  threadId: string | null;
  provider: string;
  projectPath: string | null;
  permission: string;
  /** The child may message its parent (a managed conversation). */
  parentMessaging: boolean;
}

/** A destination as the core reads it. */
function coreTarget(target: ChildAgentTarget): Record<string, unknown> {
  return {
    id: target.id, provider: target.provider, model: target.model, label: target.label, description: target.description,
    reasoningMode: target.reasoningMode, reasoningEffort: target.reasoningEffort, reasoningMaxEffort: target.reasoningMaxEffort,
    ...(target.autoCompactTokens ? { autoCompactTokens: target.autoCompactTokens } : {}),
  };
}

/** A child's own session: "language-child-" and the first 16 bytes of the SHA-256 of its thread id. */
export async function childSessionId(threadId: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(threadId)));
  return `language-child-${[...digest.slice(0, 16)].map((byte) => byte.toString(16).padStart(2, "0")).join("")}`;
}

export interface RegistrationDeps {
  start(options: Record<string, unknown>): Promise<ChildAgentLaunch>;
  end(sessionId: string): Promise<unknown>;
  uuid(): string;
}

/** The instruction block of a root turn whose bridge offers only the settings proposal of the crew tools. */
export const PROPOSALS_ONLY_BLOCK = [
  "This saved project exposes Tavrin Zedi's user-approved sub-agent settings control.",
  "If the user asks to enable, disable, or change the project's sub-agent crew, models, reasoning, or parallel limit, use propose_agent_settings.",
  "The tool only queues an approval prompt: tell the user it is awaiting approval, and never claim or use the proposed settings in the current turn.",
].join(" ");

interface Registration {
  request: string;
  launch: BridgeLaunch;
  crew: RootCrew | null;
}

export class BridgeRegistrations {
  #deps: RegistrationDeps;
  /** The session of each root thread. */
  #sessions = new Map<string, string>();
  /** The root thread of each session, once the thread exists. */
  #roots = new Map<string, string>();
  #registrations = new Map<string, Registration>();
  /** The last operation of each session; the next one waits for it. */
  #queue = new Map<string, Promise<unknown>>();

  constructor(deps: RegistrationDeps) {
    this.#deps = deps;
  }

  /** The instruction blocks that belong to the bridge's tools; the crew's managed block needs both of its tools. */
  readonly toolBlocks = {
    proposal: () => PROPOSALS_ONLY_BLOCK,
    crew: (tools?: ReadonlySet<string>) => crewBlock(tools !== undefined && tools.has("send_agent_message") && tools.has("accept_agent")),
  };

  #serial<T>(sessionId: string, operation: () => Promise<T>): Promise<T> {
    const before = this.#queue.get(sessionId) ?? Promise.resolve();
    const run = before.then(operation, operation);
    const settled = run.catch(() => undefined);
    this.#queue.set(sessionId, settled);
    void settled.then(() => {
      if (this.#queue.get(sessionId) === settled) this.#queue.delete(sessionId);
    });
    return run;
  }

  /**
   * Opens (or reuses) the registration of a root turn without a crew. Answers null when the
   * turn gets no bridge: any registration the thread had is ended then.
   */
  async openRoot(request: RootRegistrationRequest): Promise<BridgeLaunch | null> {
    const known = request.threadId === null ? undefined : this.#sessions.get(request.threadId);
    const crew = request.crew && request.crew.targets.length > 0 && !request.nativeDelegation ? request.crew : null;
    const wanted = crew !== null || request.projectPath !== null || request.settingsProposalsEnabled;
    if (!wanted) {
      if (known !== undefined) await this.end(known);
      return null;
    }
    const sessionId = known ?? this.#deps.uuid();
    if (request.threadId !== null) this.bind(sessionId, request.threadId);
    const options: Record<string, unknown> = {
      sessionId,
      maxConcurrent: crew ? crew.maxConcurrent : 1,
      knownChildren: crew ? crew.knownChildren : [],
      finishedChildren: crew ? crew.finishedChildren : [],
      collaborationV2: crew?.collaborationV2 === true,
      targets: crew ? crew.targets.map(coreTarget) : [],
      ...(crew && crew.modelGuidance && crew.modelGuidance.length > 0 ? { modelGuidance: crew.modelGuidance } : {}),
      permission: request.permission,
      projectPath: request.projectPath,
      provider: request.provider,
      childThread: false,
      parentMessaging: false,
      nativeDelegation: request.nativeDelegation,
    };
    const text = JSON.stringify(options);
    return this.#serial(sessionId, async () => {
      const last = this.#registrations.get(sessionId);
      if (last && last.request === text) return last.launch;
      const answered = await this.#deps.start(options);
      const launch: BridgeLaunch = { ...answered, sessionId };
      this.#registrations.set(sessionId, { request: text, launch, crew });
      return launch;
    });
  }

  /**
   * Opens (or reuses) the registration of a sub-agent's own turn: no crew, the child's tools
   * (messaging its parent when managed, language tools in a project). Answers null when the
   * child gets no bridge.
   */
  async openChild(request: ChildRegistrationRequest): Promise<BridgeLaunch | null> {
    const known = request.threadId === null ? undefined : this.#sessions.get(request.threadId);
    if (!request.parentMessaging && request.projectPath === null) {
      if (known !== undefined) await this.end(known);
      return null;
    }
    const sessionId = known ?? (request.threadId !== null ? await childSessionId(request.threadId) : `language-child-${this.#deps.uuid().replaceAll("-", "").toLowerCase()}`);
    if (request.threadId !== null) this.bind(sessionId, request.threadId);
    const options: Record<string, unknown> = {
      sessionId, maxConcurrent: 1, knownChildren: [], finishedChildren: [], collaborationV2: false, targets: [], permission: request.permission,
      projectPath: request.projectPath, provider: request.provider, childThread: true, parentMessaging: request.parentMessaging, nativeDelegation: false,
    };
    const text = JSON.stringify(options);
    return this.#serial(sessionId, async () => {
      const last = this.#registrations.get(sessionId);
      if (last && last.request === text) return last.launch;
      const answered = await this.#deps.start(options);
      const launch: BridgeLaunch = { ...answered, sessionId };
      this.#registrations.set(sessionId, { request: text, launch, crew: null });
      return launch;
    });
  }

  /** The session a thread's registration runs under now. */
  sessionOfThread(threadId: string): string | null {
    return this.#sessions.get(threadId) ?? null;
  }

  /** The new conversation's thread exists now: its session is the thread's. */
  bind(sessionId: string, threadId: string): void {
    this.#sessions.set(threadId, sessionId);
    this.#roots.set(sessionId, threadId);
  }

  /** The root thread a session serves, or null when the page no longer keeps the session. */
  rootOf(sessionId: string): string | null {
    return this.#registrations.has(sessionId) ? (this.#roots.get(sessionId) ?? null) : null;
  }

  /** The crew a root thread's registration offers now, or null. */
  crewOfThread(threadId: string): RootCrew | null {
    const sessionId = this.#sessions.get(threadId);
    return sessionId === undefined ? null : (this.#registrations.get(sessionId)?.crew ?? null);
  }

  /** The registration a root thread's session holds now. */
  launchOfThread(threadId: string): BridgeLaunch | null {
    const sessionId = this.#sessions.get(threadId);
    return sessionId === undefined ? null : this.launchOf(sessionId);
  }

  /** The registration a session holds now. */
  launchOf(sessionId: string): BridgeLaunch | null {
    return this.#registrations.get(sessionId)?.launch ?? null;
  }

  /** Ends a session's registration and forgets its records. */
  end(sessionId: string): Promise<void> {
    return this.#serial(sessionId, async () => {
      this.#registrations.delete(sessionId);
      const threadId = this.#roots.get(sessionId);
      this.#roots.delete(sessionId);
      if (threadId !== undefined && this.#sessions.get(threadId) === sessionId) this.#sessions.delete(threadId);
      await this.#deps.end(sessionId);
    });
  }

  /** A deleted thread's registration goes with it. */
  async endThread(threadId: string): Promise<void> {
    const sessionId = this.#sessions.get(threadId);
    if (sessionId !== undefined) await this.end(sessionId);
  }
}
