// Provider events arrive one per payload or in batches; both reach one handler in order.
import { listen, type UnlistenFn } from "./event";

let providerEventCount = 0;
/** The number of provider events received (Claude, Codex and Cursor), read by the performance diagnostics. */
export function providerEventsReceived(): number {
  return providerEventCount;
}

type Listen = typeof listen;

export async function listenPaired<T>(single: string, batched: string, handler: (message: T) => void, count = false, subscribe: Listen = listen): Promise<UnlistenFn> {
  const stopSingle = await subscribe<T>(single, (event) => {
    if (count) providerEventCount += 1;
    handler(event.payload);
  });
  let stopBatched: UnlistenFn;
  try {
    stopBatched = await subscribe<T[]>(batched, (event) => {
      const messages = Array.isArray(event.payload) ? event.payload : [];
      if (count) providerEventCount += messages.length;
      for (const message of messages) handler(message);
    });
  } catch (error) {
    stopSingle();
    throw error;
  }
  return () => {
    stopSingle();
    stopBatched();
  };
}

export const listenClaudeEvents = <T>(handler: (message: T) => void, subscribe?: Listen) => listenPaired("claude-event", "claude-events", handler, true, subscribe);
export const listenCodexEvents = <T>(handler: (message: T) => void, subscribe?: Listen) => listenPaired("codex-event", "codex-events", handler, true, subscribe);
export const listenCursorEvents = <T>(handler: (message: T) => void, subscribe?: Listen) => listenPaired("cursor-event", "cursor-events", handler, true, subscribe);
