// The native bridge as one module, built as its own entry so that every part of it stays
// available to the features that arrive later.
export { Channel, Resource, convertFileSrc, invoke, isInShell, transformCallback } from "./core";
export type { InvokeArgs, InvokeOptions, ShellInternals } from "./core";
export { listen, listenCurrentWindow, once } from "./event";
export type { Event, EventCallback, EventTarget, UnlistenFn } from "./event";
export * from "./commands";
export * from "./errors";
export * from "./subscriptions";
// Saved state, settings and the spelling menu share this entry so that every user of them,
// the page's own modules included, holds the same instance.
export { flushStoredWrites, readStoredText, readStoredValue, storedChangeStamp, writeStoredValue } from "../persistence/store";
export { getAppSettings, saveAppSettings, subscribeAppSettings } from "../settings/store";
export { spellingMenu } from "../spelling/menu";
// Other modules add how to save what they hold; the close of the window waits for all of it.
export { flushPendingSaves, registerPendingSave } from "../guards/pendingSaves";
export type { PendingSave } from "../guards/pendingSaves";
