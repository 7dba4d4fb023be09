// The one stand-in for the desktop shell that interface tests use: it answers commands from
// scripted answers (values, functions, failures, delays), records every call, and delivers
// events to the page's listeners. Install it before the code under test calls the bridge.
import type { ShellInternals } from "../core";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

interface Script {
  answer: Answer;
  fail: boolean;
  delayMs: number;
  once: boolean;
}

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeBridge {
  calls: BridgeCall[] = [];
  #scripts = new Map<string, Script[]>();
  #callbacks = new Map<number, { run: (data: unknown) => void; once: boolean }>();
  #listeners = new Map<number, { event: string; handler: number }>();
  #nextId = 1;
  /** Commands without a script answer this; by default they fail as the core does. */
  unknown: (cmd: string) => unknown = (cmd) => {
    throw `Command ${cmd} not found`;
  };

  #add(cmd: string, script: Script): this {
    const list = this.#scripts.get(cmd) ?? [];
    list.push(script);
    this.#scripts.set(cmd, list);
    return this;
  }

  /** Answers every call of the command (a function gets the arguments). */
  answer(cmd: string, answer: Answer, delayMs = 0): this {
    return this.#add(cmd, { answer, fail: false, delayMs, once: false });
  }

  /** Answers the next call only, before any standing answer. */
  answerOnce(cmd: string, answer: Answer, delayMs = 0): this {
    return this.#add(cmd, { answer, fail: false, delayMs, once: true });
  }

  /** Fails every call with the core's error value (one sentence). */
  fail(cmd: string, error: unknown, delayMs = 0): this {
    return this.#add(cmd, { answer: error, fail: true, delayMs, once: false });
  }

  failOnce(cmd: string, error: unknown, delayMs = 0): this {
    return this.#add(cmd, { answer: error, fail: true, delayMs, once: true });
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** Delivers an event to every listener of its name, as the core does. */
  emit(event: string, payload: unknown): void {
    for (const [id, listener] of [...this.#listeners]) {
      if (listener.event !== event) continue;
      this.#callbacks.get(listener.handler)?.run({ event, id, payload });
    }
  }

  listenerCount(event: string): number {
    return [...this.#listeners.values()].filter((listener) => listener.event === event).length;
  }

  async #invoke(cmd: string, rawArgs?: unknown): Promise<unknown> {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") {
      const id = this.#nextId++;
      this.#listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      this.#listeners.delete(Number(args.eventId));
      return null;
    }
    const scripts = this.#scripts.get(cmd) ?? [];
    const index = scripts.findIndex((script) => script.once);
    const script = index >= 0 ? scripts.splice(index, 1)[0] : scripts.at(-1);
    if (!script) return this.unknown(cmd);
    if (script.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, script.delayMs));
    if (script.fail) throw script.answer;
    return typeof script.answer === "function" ? (script.answer as (args: Record<string, unknown>) => unknown)(args) : structuredClone(script.answer);
  }

  /** The object the shell's script would put on the window. */
  internals(): ShellInternals {
    return {
      metadata: { currentWindow: { label: "main" }, currentWebview: { windowLabel: "main", label: "main" } },
      invoke: (cmd, args) => this.#invoke(cmd, args),
      transformCallback: (callback, once = false) => {
        const id = this.#nextId++;
        this.#callbacks.set(id, {
          run: (data) => {
            if (once) this.#callbacks.delete(id);
            callback?.(data);
          },
          once,
        });
        return id;
      },
      unregisterCallback: (id) => void this.#callbacks.delete(id),
      runCallback: (id, data) => this.#callbacks.get(id)?.run(data),
      deliver: () => undefined,
      convertFileSrc: (path, protocol = "asset") => `${protocol}://localhost/${encodeURIComponent(path)}`,
    };
  }
}

/** Puts a fake shell on the window; the answer removes it again. */
export function installFakeBridge(bridge = new FakeBridge()): { bridge: FakeBridge; uninstall: () => void } {
  const target = globalThis as unknown as { window?: { __TAVRIN_INTERNALS__?: ShellInternals } };
  const created = target.window === undefined;
  if (created) target.window = {};
  const previous = target.window!.__TAVRIN_INTERNALS__;
  target.window!.__TAVRIN_INTERNALS__ = bridge.internals();
  return {
    bridge,
    uninstall: () => {
      if (created) delete target.window;
      else target.window!.__TAVRIN_INTERNALS__ = previous;
    },
  };
}
