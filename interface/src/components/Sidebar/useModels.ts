// The chat models as views read them: each hook follows one store through its subscription.
import { useSyncExternalStore } from "react";
import type { ConversationStore } from "../../features/chat/conversationStore";
import type { DraftStore } from "../../features/chat/drafts";
import type { ThreadsModel, ThreadsState } from "../../features/chat/threadsModel";
import type { ConversationState } from "../../features/chat/types";

export function useThreadsState(threads: ThreadsModel): ThreadsState {
  return useSyncExternalStore(threads.subscribe, threads.getState);
}

export function useConversationState(conversations: ConversationStore): ConversationState {
  return useSyncExternalStore(conversations.subscribe, conversations.getState);
}

const draftVersions = new WeakMap<DraftStore, number>();

/** Re-renders when any draft changes; the caller reads the drafts it needs. */
export function useDraftsVersion(drafts: DraftStore): number {
  return useSyncExternalStore(
    (listener) =>
      drafts.subscribe(() => {
        draftVersions.set(drafts, (draftVersions.get(drafts) ?? 0) + 1);
        listener();
      }),
    () => draftVersions.get(drafts) ?? 0,
  );
}
