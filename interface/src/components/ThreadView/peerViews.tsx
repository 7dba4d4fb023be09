// The timeline and the composer live in their own folders; the thread view finds them by their
// exported names, so it builds and shows the rest of the thread while either is still missing.
import type { ComponentType } from "react";

type Modules = Record<string, Record<string, unknown>>;

const timelineModules: Modules = import.meta.glob(["../ChatTimeline/*.tsx", "../ChatTimeline/index.ts", "!../ChatTimeline/*.test.tsx"], { eager: true });
const composerModules: Modules = import.meta.glob(["../Composer/*.tsx", "../Composer/index.ts", "!../Composer/*.test.tsx"], { eager: true });

function exported<P>(modules: Modules, name: string): ComponentType<P> | null {
  for (const module of Object.values(modules)) {
    const value = module[name];
    if (typeof value === "function" || (typeof value === "object" && value !== null)) return value as ComponentType<P>;
  }
  return null;
}

export interface ThreadIdProps {
  threadId: string;
}

export const ChatTimelineView = exported<ThreadIdProps>(timelineModules, "ChatTimeline");
export const ComposerView = exported<ThreadIdProps>(composerModules, "Composer");
