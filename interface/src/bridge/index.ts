// The native bridge as one module: the transport, the command table, errors and the
// provider event subscriptions.
export { Channel, Resource, convertFileSrc, invoke, isInShell, transformCallback } from "./core";
export type { InvokeArgs, InvokeOptions, ShellInternals } from "./core";
export { listen, listenCurrentWindow, once } from "./event";
export type { Event, EventCallback, EventTarget, UnlistenFn } from "./event";
export * from "./commands";
export * from "./dialogs";
export * from "./errors";
export * from "./subscriptions";
