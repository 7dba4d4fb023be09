import { useEffect, useState, useSyncExternalStore, type CSSProperties } from "react";
import { Sidebar } from "../components/Sidebar/Sidebar";
import { useThreadsState } from "../components/Sidebar/useModels";
import { ThreadView } from "../components/ThreadView/ThreadView";
import { Welcome } from "../components/Welcome/Welcome";
import { chatModels, type ChatModels } from "../features/chat/instances";
import { SpellingMenu } from "../features/spelling/menu";
import { resolveAppearance } from "../features/settings/appearance";
import { fontLibrary } from "../features/settings/fonts";
import { getAppSettings, subscribeAppSettings } from "../features/settings/store";
import { ViewErrorBoundary } from "../ui/ErrorBoundary";
import "./theme.css";
import "./App.css";

export interface AppProps {
  /** The chat models the views read; the page's own ones by default. */
  models?: ChatModels;
}

/** The application shell: the sidebar of workspaces and threads beside the open thread. */
export function App({ models: given }: AppProps) {
  const [models] = useState(() => given ?? chatModels());
  const { threads } = models;
  const state = useThreadsState(threads);
  const [notice, setNotice] = useState<string | null>(null);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const appearance = resolveAppearance(settings, {}, settings.chatFont.startsWith("custom:") ? fontLibrary.list() : []);

  useEffect(() => {
    void threads.start().then(
      () => threads.loadThreadList(),
      (error: unknown) => setNotice(`The chat workspace is unavailable: ${String(error)}`),
    );
  }, [threads]);

  return (
    <main className="app-shell" {...appearance.attributes} style={appearance.style as CSSProperties}>
      <Sidebar models={models} notify={setNotice} />
      <section className="app-main">
        {notice ? (
          <div className="notice-bar" role="status">
            <span className="notice-text">{notice}</span>
            <button type="button" className="icon-button close-icon" aria-label="Dismiss" onClick={() => setNotice(null)} />
          </div>
        ) : null}
        {/* A failing thread view leaves the sidebar working; opening another thread tries again. */}
        <ViewErrorBoundary label="thread" resetKey={state.openThreadId}>
          {state.openThreadId ? <ThreadView key={state.openThreadId} models={models} threadId={state.openThreadId} notify={setNotice} /> : <Welcome threads={threads} notify={setNotice} />}
        </ViewErrorBoundary>
      </section>
      <SpellingMenu scope="main" />
    </main>
  );
}
