// The page's side of the native bridge: commands, channels, resources, path conversion
// and the in-shell check. The shell's own script provides `window.__TAVRIN_INTERNALS__`.

/** What the shell's script exposes in the top frame. */
export interface ShellInternals {
  metadata: {
    currentWindow: { label: string };
    currentWebview: { windowLabel: string; label: string };
  };
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  transformCallback(callback?: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
  /** Answers once the page is about to draw what it took in. */
  deliver(batch: string): void | Promise<void>;
  convertFileSrc(path: string, protocol?: string): string;
}

declare global {
  interface Window {
    __TAVRIN_INTERNALS__?: ShellInternals;
  }
}

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;

export interface InvokeOptions {
  headers?: Record<string, string> | Headers;
}

function internals(): ShellInternals {
  const shell = typeof window === "undefined" ? undefined : window.__TAVRIN_INTERNALS__;
  if (!shell) throw new Error("Tavrin Zedi's desktop shell is not available in this browser.");
  return shell;
}

/** True when the desktop shell has marked the page as running inside it. */
export function isInShell(): boolean {
  return typeof window !== "undefined" && window.__TAVRIN_INTERNALS__ !== undefined;
}

/**
 * Calls a command and resolves with its answer; a failure rejects with the core's value
 * (for application commands, one English sentence). No timeout, no retry.
 */
export async function invoke<T>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
  return (await internals().invoke(cmd, args, options)) as T;
}

/** Registers a callback the core can call by id. */
export function transformCallback<T>(callback?: (data: T) => void, once = false): number {
  return internals().transformCallback(callback as ((data: unknown) => void) | undefined, once);
}

/** The core's conversion of an absolute local path into an asset-scheme address. */
export function convertFileSrc(path: string, protocol = "asset"): string {
  return internals().convertFileSrc(path, protocol);
}

interface ChannelDelivery<T> {
  index: number;
  message?: T;
  end?: boolean;
}

/**
 * Ordered messages from the core, passed in command arguments as "__CHANNEL__:<id>".
 * Messages carry an index from 0 and are handed on strictly in index order; early ones
 * wait for their turn. An end message carries the index after the last message.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #pending = new Map<number, T>();
  #end: number | null = null;

  constructor(onmessage?: (message: T) => void, register: (receive: (data: ChannelDelivery<T>) => void) => number = (receive) => transformCallback(receive)) {
    this.onmessage = onmessage ?? (() => undefined);
    this.id = register((data) => this.receive(data));
  }

  receive(data: ChannelDelivery<T>): void {
    if (data.end) {
      this.#end = data.index;
    } else {
      this.#pending.set(data.index, data.message as T);
    }
    while (this.#pending.has(this.#next)) {
      const message = this.#pending.get(this.#next) as T;
      this.#pending.delete(this.#next);
      this.#next += 1;
      this.onmessage(message);
    }
    if (this.#end !== null && this.#next >= this.#end) this.#unregister();
  }

  #unregister(): void {
    if (typeof window !== "undefined") window.__TAVRIN_INTERNALS__?.unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/** A native object held for the page; closing it frees it in the core. */
export class Resource {
  readonly rid: number;

  constructor(rid: number) {
    this.rid = rid;
  }

  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}
