// What the main pane shows when no thread is open: where to start, and the composer of the
// selected workspace's next conversation with its provider choice.
import { useState, useSyncExternalStore } from "react";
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
  const { threads } = models;
  useThreadsState(threads);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const [provider, setProvider] = useState<string>(() => chosenProvider ?? settings.provider);
  const choose = (next: string) => {
    chosenProvider = next;
    setProvider(next);
  };
  const actions = useConversationActions();
  const workspace = threads.selectedWorkspace();
  return (
    <section className="new-thread" aria-label="New thread">
      <div className="new-thread-body">
        <Welcome threads={threads} notify={notify} />
      </div>
      {workspace ? (
        <div className="thread-composer">
          <Composer threadId={`new:${workspace.path}`} models={models} provider={provider} onProviderChange={choose} onSend={(text) => actions.startNew(provider, text)} />
        </div>
      ) : null}
    </section>
  );
}
