// Events from the core: listen, once and listening on the current window.
import { invoke, transformCallback } from "./core";

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventTarget = { kind: "Any" } | { kind: "Window" | "Webview" | "WebviewWindow"; label: string };
export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

/** Subscribes to an event; resolves to the function that unsubscribes. */
export async function listen<T>(event: string, handler: EventCallback<T>, target: EventTarget = { kind: "Any" }): Promise<UnlistenFn> {
  const internals = window.__TAVRIN_INTERNALS__;
  const callback = transformCallback<Event<T>>(handler);
  const eventId = await invoke<number>("plugin:event|listen", { event, target, handler: callback });
  return () => {
    internals?.unregisterCallback(callback);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

/** Like listen, but the first delivery unsubscribes before the handler runs. */
export async function once<T>(event: string, handler: EventCallback<T>, target?: EventTarget): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listen<T>(
    event,
    (delivered) => {
      if (fired) return;
      fired = true;
      unlisten?.();
      handler(delivered);
    },
    target,
  );
  // A delivery that came before the subscription was confirmed still ends it.
  if (fired) unlisten();
  return unlisten;
}

/** Listens to events sent to the window that shows this page. */
export async function listenCurrentWindow<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const label = window.__TAVRIN_INTERNALS__?.metadata.currentWindow.label ?? "main";
  return listen(event, handler, { kind: "Window", label });
}
