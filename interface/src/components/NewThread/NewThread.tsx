// What the main pane shows when no thread is open: where to start, and the composer of the
// selected workspace's next conversation with its provider choice. The composer edits the
// workspace's current draft, a saved one when it was opened from "Saved drafts".
import { useCallback, useState, useSyncExternalStore } from "react";
import type { ChatModels } from "../../features/chat/instances";
import { getAppSettings, subscribeAppSettings } from "../../features/settings/store";
import { Composer } from "../Composer";
import { useThreadsState } from "../Sidebar/useModels";
import { useConversationActions } from "../ThreadView/actions";
import { Welcome } from "../Welcome/Welcome";

/** The provider last chosen for a new conversation, for this page's life. */
let chosenProvider: string | null = null;

export interface NewThreadProps {
  models: ChatModels;
  notify: (text: string | null) => void;
}

export function NewThread({ models, notify }: NewThreadProps) {
  const { threads, drafts } = models;
  useThreadsState(threads);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const [provider, setProvider] = useState<string>(() => chosenProvider ?? settings.provider);
  const choose = (next: string) => {
    chosenProvider = next;
    setProvider(next);
  };
  const actions = useConversationActions();
  const workspace = threads.selectedWorkspace();
  const subscribeDrafts = useCallback((listener: () => void) => drafts.subscribe(listener), [drafts]);
  const draftKey = useSyncExternalStore(subscribeDrafts, () => (workspace ? drafts.composerKey(workspace.path) : ""));
  const send = async (workspacePath: string, text: string) => {
    const taken = await actions.startNew(provider, text, draftKey);
    if (taken) drafts.consumeDraft(workspacePath, draftKey);
    return taken;
  };
  return (
    <section className="new-thread" aria-label="New thread">
      <div className="new-thread-body">
        <Welcome threads={threads} notify={notify} />
      </div>
      {workspace ? (
        <div className="thread-composer">
          <Composer threadId={draftKey} models={models} provider={provider} onProviderChange={choose} onSend={(text) => send(workspace.path, text)} />
        </div>
      ) : null}
    </section>
  );
}
