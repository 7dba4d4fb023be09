import type { StartupSurface } from "./startup";

declare global {
  /** The address of the maker's model-pricing catalogue, set by the build. */
  const __TAVRIN_PRICING_CATALOGUE__: string;
  interface Window {
    __TAVRIN_STARTUP__?: StartupSurface;
  }
}

export {};
