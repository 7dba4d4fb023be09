// Admits relayed app-server events only from the instance that owns their thread. Events are
// taken strictly in arrival order, one at a time: one that cannot be placed yet waits while the
// page asks the core for the current instance, and every later event waits behind it.
import { errorText, humanizeError, invoke, listenCodexEvents, reportInterfaceError } from "../../bridge";
import { RuntimeInstances } from "../providers/runtimeInstances";

export interface RelayedEvent {
  method?: string;
  params?: unknown;
  id?: string | number;
  runtimeInstance?: string;
  stream?: string;
  line?: string;
}

export interface GateHooks {
  /** The `runtime_instance` command. */
  runtimeInstance(): Promise<string>;
  /** The thread's active turn from the conversation store. */
  activeTurnOf(threadId: string): string | null;
  /** To the event folder. */
  deliver(event: RelayedEvent): void;
  /** The sentences the user sees (a full buffer, a failed ownership lookup). */
  notify(message: string): void;
  /**
   * Output of a command the page started: it names no thread, so it goes by its process id,
   * ahead of the ownership checks and of anything waiting there. The output is Base64, or null
   * when the core holds it as bytes for the page to take. Answers whether it was taken.
   */
  commandOutput?(processId: string, deltaBase64: string | null): boolean;
}

export const EVENT_BUFFER_LIMIT = 512;
export const BUFFER_FULL =
  "Runtime ownership is unresolved and its early-event buffer filled. Some output could not be applied; reopen the conversation to recover its saved history.";
export const ownershipFailure = (reason: string) => `Runtime event ownership could not be confirmed: ${reason}`;
export const subscriptionFailure = (reason: string) => `Tavrin Zedi could not subscribe to runtime events: ${reason}`;

/** The one event admitted without an instance: the core's own OpenRouter charge. */
const UNOWNED_METHOD = "tavrin/openrouterCharge";
const COMMAND_OUTPUT = "command/exec/outputDelta";

type Verdict = "admit" | "drop" | "defer";

const record = (value: unknown): Record<string, unknown> | null =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

/** `threadId`, `thread_id` or the `id` of `thread`, inside `params`. */
export function eventThreadId(event: RelayedEvent): string | null {
  const params = record(event.params);
  if (!params) return null;
  for (const value of [params.threadId, params.thread_id, record(params.thread)?.id]) if (typeof value === "string") return value;
  return null;
}

/** `turnId`, `turn_id` or the `id` of `turn`, inside `params`. */
export function eventTurnId(event: RelayedEvent): string | null {
  const params = record(event.params);
  if (!params) return null;
  for (const value of [params.turnId, params.turn_id, record(params.turn)?.id]) if (typeof value === "string") return value;
  return null;
}

// Request ids start at 0: only an absent id marks a notification.
const isNotification = (event: RelayedEvent): boolean => event.id === undefined || event.id === null;

/** The current instance as the core reports it. */
export async function readRuntimeInstance(): Promise<string> {
  const answer = await invoke<unknown>("runtime_instance", {});
  if (typeof answer !== "string" || answer === "") throw new Error("The runtime did not report its instance.");
  return answer;
}

export class RuntimeEventGate {
  readonly #hooks: GateHooks;
  readonly #instances: RuntimeInstances;
  readonly #queue: RelayedEvent[] = [];
  #looking = false;
  /** The event a finished lookup could not place: it waits for news instead of asking again at once. */
  #stalledOn: RelayedEvent | null = null;
  #overflowTold = false;
  #failureTold = false;

  constructor(hooks: GateHooks, instances: RuntimeInstances = new RuntimeInstances()) {
    this.#hooks = hooks;
    this.#instances = instances;
  }

  /** Takes one relayed event; it is classified once every earlier one has been. */
  push(event: RelayedEvent): void {
    if (this.#routeCommandOutput(event)) return;
    if (this.#queue.length > 0) {
      if (this.#queue.length >= EVENT_BUFFER_LIMIT) {
        if (!this.#overflowTold) {
          this.#overflowTold = true;
          this.#hooks.notify(BUFFER_FULL);
        }
        return;
      }
      this.#queue.push(event);
      this.#stalledOn = null;
      this.#drain();
      return;
    }
    const verdict = this.#classify(event);
    if (verdict === "defer") {
      this.#queue.push(event);
      this.#drain();
    } else if (verdict === "admit") {
      this.#deliver(event);
    }
  }

  #routeCommandOutput(event: RelayedEvent): boolean {
    if (event.method !== COMMAND_OUTPUT || !this.#hooks.commandOutput || !isNotification(event)) return false;
    const params = record(event.params);
    if (!params || typeof params.processId !== "string") return false;
    const output = typeof params.deltaBase64 === "string" ? params.deltaBase64 : typeof params.heldBytes === "number" ? null : undefined;
    if (output === undefined) return false;
    try {
      return this.#hooks.commandOutput(params.processId, output);
    } catch (error) {
      reportInterfaceError(error);
      return true;
    }
  }

  currentInstance(): string | null {
    return this.#instances.current();
  }

  isRetired(instance: string): boolean {
    return this.#instances.isRetired(instance);
  }

  /** Records that the instance answered `thread/start` or `thread/resume` (for the thread). */
  noteInstance(instance: string, threadId?: string): void {
    this.#instances.know(instance);
    if (threadId !== undefined) this.#instances.setOwner(threadId, instance);
    this.#retry();
  }

  retire(instance: string): void {
    this.#instances.retire(instance);
    this.#retry();
  }

  /**
   * A live instance: it becomes current unless it is retired, or it is a known one while another
   * (not retired) is current: a late notice of an older instance. Answers whether it became current.
   */
  markAlive(instance: string): boolean {
    const current = this.#instances.current();
    if (this.#instances.isRetired(instance)) return false;
    const otherCurrent = current !== null && current !== instance && !this.#instances.isRetired(current);
    if (otherCurrent && this.#instances.isKnown(instance)) return false;
    this.#instances.makeCurrent(instance);
    this.#retry();
    return true;
  }

  isKnown(instance: string): boolean {
    return this.#instances.isKnown(instance);
  }

  instanceOfThread(threadId: string): string | null {
    return this.#instances.ownerOf(threadId);
  }

  /** The threads the instance last spoke for. */
  threadsOf(instance: string): string[] {
    return this.#instances.threadsOf(instance);
  }

  /** Drops the thread's owner: its next `thread/resume` or event names one again. */
  forgetThread(threadId: string): void {
    this.#instances.forgetThread(threadId);
  }

  /** The number of events waiting (diagnostics and tests). */
  waiting(): number {
    return this.#queue.length;
  }

  #classify(event: RelayedEvent): Verdict {
    const instance = event.runtimeInstance;
    if (typeof instance !== "string" || instance === "") return event.method === UNOWNED_METHOD ? "admit" : "drop";
    const instances = this.#instances;
    if (instances.isRetired(instance)) return "drop";
    const current = instances.current();
    if (current === null || instances.isRetired(current)) return "defer";
    const threadId = eventThreadId(event);
    if (instance === current) {
      if (threadId !== null) instances.setOwner(threadId, instance);
      return "admit";
    }
    const owned = threadId !== null && instances.ownerOf(threadId) === instance;
    if (!instances.isKnown(instance) && !owned) return "defer";
    if (!owned || !isNotification(event)) return "drop";
    const active = this.#hooks.activeTurnOf(threadId);
    return active !== null && eventTurnId(event) === active ? "admit" : "drop";
  }

  #deliver(event: RelayedEvent): void {
    try {
      this.#hooks.deliver(event);
    } catch (error) {
      // One event the folder could not take must not hold back the ones behind it.
      reportInterfaceError(error);
    }
  }

  #retry(): void {
    this.#stalledOn = null;
    this.#drain();
  }

  #drain(): void {
    while (this.#queue.length > 0 && !this.#looking) {
      const event = this.#queue[0];
      const verdict = this.#classify(event);
      if (verdict === "defer") {
        if (this.#stalledOn !== event) void this.#lookUp(event);
        return;
      }
      this.#queue.shift();
      if (verdict === "admit") this.#deliver(event);
    }
    if (this.#queue.length === 0) {
      this.#overflowTold = false;
      this.#stalledOn = null;
    }
  }

  async #lookUp(event: RelayedEvent): Promise<void> {
    this.#looking = true;
    const before = this.#instances.current();
    let answered: string;
    try {
      answered = await this.#hooks.runtimeInstance();
    } catch (error) {
      this.#looking = false;
      this.#stalledOn = event;
      if (!this.#failureTold) {
        this.#failureTold = true;
        this.#hooks.notify(ownershipFailure(humanizeError(error)));
      }
      return;
    }
    this.#looking = false;
    this.#failureTold = false;
    if (typeof event.runtimeInstance === "string") this.#instances.know(event.runtimeInstance);
    this.#instances.know(answered);
    // A live notice that arrived meanwhile is newer than this answer and stays current.
    if (this.#instances.current() === before) this.#instances.makeCurrent(answered);
    this.#stalledOn = event;
    this.#drain();
  }
}

/**
 * Feeds the relayed Codex events into the gate; a failed subscription is told to the user.
 * Answers the unsubscribe function, or null when subscribing failed.
 */
export async function subscribeRuntimeEvents(
  gate: RuntimeEventGate,
  notify: (message: string) => void,
  listen: (handler: (event: RelayedEvent) => void) => Promise<() => void> = (handler) => listenCodexEvents<RelayedEvent>(handler),
): Promise<(() => void) | null> {
  try {
    return await listen((event) => gate.push(event));
  } catch (error) {
    notify(subscriptionFailure(errorText(error)));
    return null;
  }
}
