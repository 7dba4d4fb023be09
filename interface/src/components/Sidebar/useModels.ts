// The chat models as views read them: each hook follows one store through its subscription.
import { useMemo, useSyncExternalStore } from "react";
import type { ConversationStore } from "../../features/chat/conversationStore";
import type { DraftStore } from "../../features/chat/drafts";
import type { ThreadsModel, ThreadsState } from "../../features/chat/threadsModel";
import type { ConversationState, WorkflowOwner } from "../../features/chat/types";
import { isWorking } from "../../features/chat/types";

export function useThreadsState(threads: ThreadsModel): ThreadsState {
  return useSyncExternalStore(threads.subscribe, threads.getState);
}

export function useConversationState(conversations: ConversationStore): ConversationState {
  return useSyncExternalStore(conversations.subscribe, conversations.getState);
}

/**
 * The ids of the threads at work, as one text that changes only when the set does: a
 * streaming answer or another status change of a thread does not re-render the reader.
 */
export function useWorkingThreadIds(conversations: ConversationStore): ReadonlySet<string> {
  const key = useSyncExternalStore(conversations.subscribe, () => workingKey(conversations.getState().statuses));
  return useMemo(() => new Set(key === "" ? [] : key.split("\n")), [key]);
}

const workingKeys = new WeakMap<ConversationState["statuses"], string>();

function workingKey(statuses: ConversationState["statuses"]): string {
  let key = workingKeys.get(statuses);
  if (key === undefined) {
    key = [...statuses].filter(([, status]) => isWorking(status)).map(([id]) => id).sort().join("\n");
    workingKeys.set(statuses, key);
  }
  return key;
}

export function useWorkflowOwners(conversations: ConversationStore): ReadonlyMap<string, WorkflowOwner> {
  return useSyncExternalStore(conversations.subscribe, () => conversations.getState().workflowOwners);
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
