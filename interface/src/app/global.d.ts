import type { StartupSurface } from "./startup";

declare global {
  interface Window {
    __TAVRIN_STARTUP__?: StartupSurface;
  }
}

export {};
