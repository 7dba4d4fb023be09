import { describe, expect, it } from "vitest";
import type { EventCallback, UnlistenFn } from "./event";
import { listenClaudeEvents, listenCodexEvents, listenCursorEvents, providerEventsReceived } from "./subscriptions";

function fakeEvents(failOn?: string) {
  const active = new Map<string, EventCallback<unknown>>();
  const subscribe = async <T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> => {
    if (event === failOn) throw new Error(`cannot listen to ${event}`);
    active.set(event, handler as EventCallback<unknown>);
    return () => void active.delete(event);
  };
  return { active, subscribe: subscribe as never };
}

describe("paired subscriptions", () => {
  it("delivers single and batched messages in order to one handler and removes both", async () => {
    const events = fakeEvents();
    const seen: unknown[] = [];
    const stop = await listenCodexEvents((message) => seen.push(message), events.subscribe);
    events.active.get("codex-event")!({ event: "codex-event", id: 1, payload: "a" });
    events.active.get("codex-events")!({ event: "codex-events", id: 2, payload: ["b", "c"] });
    expect(seen).toEqual(["a", "b", "c"]);
    stop();
    expect(events.active.size).toBe(0);
  });

  it("leaves no listener when the batched subscription fails", async () => {
    const events = fakeEvents("codex-events");
    await expect(listenCodexEvents(() => undefined, events.subscribe)).rejects.toThrow("cannot listen to codex-events");
    expect(events.active.size).toBe(0);
  });

  it.each([
    ["claude", listenClaudeEvents],
    ["codex", listenCodexEvents],
    ["cursor", listenCursorEvents],
  ] as const)("counts each %s event, single or in a batch, for the performance figures", async (provider, listen) => {
    const events = fakeEvents();
    const stop = await listen(() => undefined, events.subscribe);
    const before = providerEventsReceived();
    events.active.get(`${provider}-event`)!({ event: `${provider}-event`, id: 1, payload: {} });
    events.active.get(`${provider}-events`)!({ event: `${provider}-events`, id: 2, payload: [{}, {}, {}] });
    events.active.get(`${provider}-events`)!({ event: `${provider}-events`, id: 3, payload: "not a batch" });
    expect(providerEventsReceived() - before).toBe(4);
    stop();
  });
});
