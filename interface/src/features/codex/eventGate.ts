// Temporary stand-in of the runtime event gate until its own branch lands (replaced by the merge).
export interface RelayedEvent { method?: string; params?: unknown; id?: string | number; runtimeInstance?: string; stream?: string; line?: string }
export interface GateHooks {
  runtimeInstance(): Promise<string>;
  activeTurnOf(threadId: string): string | null;
  deliver(event: RelayedEvent): void;
  notify(message: string): void;
}
export class RuntimeEventGate {
  #hooks: GateHooks;
  #current: string | null = null;
  #retired = new Set<string>();
  #threads = new Map<string, string>();
  constructor(hooks: GateHooks) {
    this.#hooks = hooks;
  }
  push(event: RelayedEvent): void {
    this.#hooks.deliver(event);
  }
  currentInstance(): string | null {
    return this.#current;
  }
  isRetired(instance: string): boolean {
    return this.#retired.has(instance);
  }
  noteInstance(instance: string, threadId?: string): void {
    if (!this.#retired.has(instance)) this.#current = instance;
    if (threadId) this.#threads.set(threadId, instance);
  }
  retire(instance: string): void {
    this.#retired.add(instance);
  }
  markAlive(instance: string): void {
    this.#current = instance;
  }
  instanceOfThread(threadId: string): string | null {
    return this.#threads.get(threadId) ?? null;
  }
}
