import { useEffect, useState, useSyncExternalStore, type CSSProperties } from "react";
import { invoke, isInShell } from "../bridge";
import { SpellingMenu } from "../features/spelling/menu";
import { resolveAppearance } from "../features/settings/appearance";
import { fontLibrary } from "../features/settings/fonts";
import { getAppSettings, subscribeAppSettings } from "../features/settings/store";
import "./App.css";

/** The application shell. Its views arrive with the interface work that follows. */
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const settings = useSyncExternalStore(subscribeAppSettings, getAppSettings);
  const appearance = resolveAppearance(settings, {}, settings.chatFont.startsWith("custom:") ? fontLibrary.list() : []);
  useEffect(() => {
    if (!isInShell()) return;
    invoke<string>("plugin:app|version").then(setVersion, () => setVersion(null));
  }, []);
  return (
    <main className="app-shell" {...appearance.attributes} style={appearance.style as CSSProperties}>
      <aside className="app-sidebar">
        <div className="app-brand">Tavrin Zedi</div>
        <div className="app-sidebar-heading">Workspaces</div>
      </aside>
      <section className="app-main">
        <h1>Tavrin Zedi</h1>
        <p>AI coding agents at work on your projects, with you in charge.</p>
        {version ? <p className="app-version">Version {version}</p> : null}
      </section>
      <SpellingMenu scope="main" />
    </main>
  );
}
