// The native bridge as one module, built as its own entry so that every part of it stays
// available to the features that arrive later.
export { Channel, Resource, convertFileSrc, invoke, isInShell, transformCallback } from "./core";
export type { InvokeArgs, InvokeOptions, ShellInternals } from "./core";
export { listen, listenCurrentWindow, once } from "./event";
export type { Event, EventCallback, EventTarget, UnlistenFn } from "./event";
export * from "./commands";
export * from "./errors";
export * from "./subscriptions";
