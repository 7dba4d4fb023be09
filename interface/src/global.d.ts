import type { StartupSurface } from "./startup";
import type { ShellInternals } from "./bridge/core";

declare global {
  interface Window {
    __TAVRIN_STARTUP__?: StartupSurface;
    __TAVRIN_INTERNALS__?: ShellInternals;
  }
}

export {};
