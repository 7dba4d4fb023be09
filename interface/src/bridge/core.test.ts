import { afterEach, describe, expect, it } from "vitest";
import { Channel, convertFileSrc, invoke, isInShell, type ShellInternals } from "./core";
import { listen, once } from "./event";

type Callback = (data: unknown) => void;

// A stand-in for the shell's script: callbacks by id and a recorded command channel.
function fakeShell(answer: (cmd: string, args: unknown) => unknown = () => null) {
  const callbacks = new Map<number, Callback>();
  let next = 1;
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const shell: ShellInternals = {
    metadata: { currentWindow: { label: "main" }, currentWebview: { windowLabel: "main", label: "main" } },
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return answer(cmd, args);
    },
    transformCallback: (callback, onceOnly) => {
      const id = next++;
      callbacks.set(id, (data) => {
        if (onceOnly) callbacks.delete(id);
        callback?.(data);
      });
      return id;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
    runCallback: (id, data) => callbacks.get(id)?.(data),
    deliver: () => undefined,
    convertFileSrc: (path, protocol) => `${protocol ?? "asset"}://localhost/${encodeURIComponent(path)}`,
  };
  (globalThis as unknown as { window: unknown }).window = { __TAVRIN_INTERNALS__: shell };
  return { shell, callbacks, calls };
}

afterEach(() => {
  delete (globalThis as unknown as { window?: unknown }).window;
});

describe("channels", () => {
  it("delivers messages sent 1, 0, 2 as 0, 1, 2 and unregisters after the end", () => {
    const { shell, callbacks } = fakeShell();
    const received: string[] = [];
    const channel = new Channel<string>((message) => received.push(message));
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
    shell.runCallback(channel.id, { index: 1, message: "one" });
    expect(received).toEqual([]);
    shell.runCallback(channel.id, { index: 0, message: "zero" });
    shell.runCallback(channel.id, { index: 3, end: true });
    expect(callbacks.has(channel.id)).toBe(true);
    shell.runCallback(channel.id, { index: 2, message: "two" });
    expect(received).toEqual(["zero", "one", "two"]);
    expect(callbacks.has(channel.id)).toBe(false);
  });

  it("keeps an end that arrives before its messages until they are delivered", () => {
    const { shell, callbacks } = fakeShell();
    const received: number[] = [];
    const channel = new Channel<number>((message) => received.push(message));
    shell.runCallback(channel.id, { index: 1, end: true });
    expect(callbacks.has(channel.id)).toBe(true);
    shell.runCallback(channel.id, { index: 0, message: 7 });
    expect(received).toEqual([7]);
    expect(callbacks.has(channel.id)).toBe(false);
  });
});

describe("events", () => {
  it("listen registers the handler and unlisten removes it locally first", async () => {
    const { shell, callbacks, calls } = fakeShell((cmd) => (cmd === "plugin:event|listen" ? 41 : null));
    const seen: unknown[] = [];
    const unlisten = await listen<string>("codex-event", (event) => seen.push(event.payload));
    const listenCall = calls[0];
    expect(listenCall.cmd).toBe("plugin:event|listen");
    const handler = (listenCall.args as { handler: number }).handler;
    expect(listenCall.args).toEqual({ event: "codex-event", target: { kind: "Any" }, handler });
    shell.runCallback(handler, { event: "codex-event", id: 41, payload: "a" });
    shell.runCallback(handler, { event: "codex-event", id: 41, payload: "b" });
    expect(seen).toEqual(["a", "b"]);
    unlisten();
    expect(callbacks.has(handler)).toBe(false);
    expect(calls[1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "codex-event", eventId: 41 } });
  });

  it("once unsubscribes before its handler runs and runs only once", async () => {
    const { shell, calls } = fakeShell((cmd) => (cmd === "plugin:event|listen" ? 5 : null));
    const seen: unknown[] = [];
    await once<number>("tick", (event) => {
      seen.push([event.payload, calls.length]);
    });
    const handler = (calls[0].args as { handler: number }).handler;
    shell.runCallback(handler, { event: "tick", id: 5, payload: 1 });
    shell.runCallback(handler, { event: "tick", id: 5, payload: 2 });
    expect(seen).toEqual([[1, 2]]);
  });
});

describe("outside the shell", () => {
  it("reports no shell and refuses calls", async () => {
    expect(isInShell()).toBe(false);
    await expect(invoke("state_read")).rejects.toThrow(/desktop shell is not available/);
  });

  it("converts paths through the shell", () => {
    fakeShell();
    expect(isInShell()).toBe(true);
    expect(convertFileSrc("/home/a b/x.png")).toBe("asset://localhost/%2Fhome%2Fa%20b%2Fx.png");
  });
});
