// Settings › Tools & MCP › Language tools: the curated servers shared by every project, with
// their state, the switches and installation.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { call, listen } from "../../../bridge";
import { createLanguageToolsStore, installAction, noteLines, stateLabel, type LanguageToolsCommands, type LanguageToolsSnapshot, type LanguageToolsStore } from "../../../features/languageTools/model";
import { Row, Section, Status, Switch } from "../parts";

const asSnapshot = (value: unknown) => value as LanguageToolsSnapshot;

export const coreLanguageToolsCommands: LanguageToolsCommands = {
  snapshot: async () => asSnapshot(await call("language_tools_snapshot", {})),
  refresh: async () => asSnapshot(await call("language_tools_refresh", {})),
  setAutoInstall: async (enabled) => asSnapshot(await call("language_tools_set_auto_install", { enabled })),
  install: async (id) => asSnapshot(await call("language_tools_install", { id })),
  setEnabled: async (id, enabled) => asSnapshot(await call("language_tools_set_enabled", { id, enabled })),
  listen: (handler) => listen<{ generation: number }>("language-tools-changed", (event) => handler(Number(event.payload?.generation ?? 0))),
};

const browserTimers = { setTimeout: (run: () => void, ms: number) => window.setTimeout(run, ms), clearTimeout: (handle: unknown) => window.clearTimeout(handle as number) };

export function LanguageToolsSection({ commands = coreLanguageToolsCommands }: { commands?: LanguageToolsCommands }) {
  const store: LanguageToolsStore = useMemo(() => createLanguageToolsStore(commands, browserTimers), [commands]);
  useEffect(() => store.start(), [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const { snapshot, busy, message } = state;
  const locked = busy !== null;
  const autoInstall = snapshot?.autoInstall ?? true;

  return (
    <Section
      title="Language tools"
      id="language-tools"
      description={
        <>
          <span className="settings-saved-note">saved immediately</span> Installs are shared by all projects on this computer. Existing tools, including tools installed by a model, are reused.
        </>
      }
    >
      <p className="settings-note">Installed, enabled language servers let tool-capable models look up definitions, references, symbol information, and file symbols. Claude Zedi also receives native code-intelligence integration.</p>
      <p className="settings-note">Framework and native-language tools require Full access because project configuration can execute code. Basic TypeScript, Python, HTML/CSS/JSON, and YAML lookups also work in Ask and Read-only modes.</p>
      <p className="settings-note">Setup downloads local tools and uses disk space. It does not call a model or spend API tokens.</p>
      <Row
        title="Automatic setup for new project threads"
        description="Install enabled tools needed by a new project's languages. Turn off to install tools individually. Disabled tools are excluded."
        control={<Switch checked={autoInstall} label="Automatic setup for new project threads" disabled={locked || !snapshot} onChange={(enabled) => void store.setAutoInstall(enabled)} />}
      >
        <p className="settings-note">Automatic and model-requested installation requires Full access. In Ask or Read-only mode, use Install here.</p>
      </Row>
      <div className="settings-inline">
        <button type="button" className="settings-button" disabled={locked} onClick={() => void store.refresh()}>
          {busy?.kind === "refresh" ? "Refreshing…" : "Refresh language tools"}
        </button>
      </div>
      {message ? <Status tone={message.tone}>{message.text}</Status> : null}
      <ul className="language-tools-list" aria-label="Language tools">
        {(snapshot?.tools ?? []).map((tool) => {
          const action = installAction(tool);
          return (
            <li key={tool.id} className="language-tool" data-tool={tool.id}>
              <div className="language-tool-text">
                <span className="language-tool-name">{tool.name}</span>
                <span className="language-tool-languages">{tool.languages.join(" · ")}</span>
                <span className={`language-tool-state state-${tool.state}`} data-state-label>{stateLabel(tool, busy)}</span>
                <span className="language-tool-detail">{tool.detail}</span>
              </div>
              <div className="language-tool-controls">
                <label className="settings-check">
                  <input type="checkbox" aria-label={`Enable ${tool.name}`} checked={tool.enabled} disabled={locked} onChange={(event) => void store.setEnabled(tool, event.target.checked)} />
                  Enabled
                </label>
                <button type="button" className="settings-button" aria-label={`${action.label} ${tool.name}`} disabled={locked || action.disabled} onClick={() => void store.install(tool)}>
                  {action.label}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {noteLines(state).map((line) => (
        <p key={line} className="settings-note language-tools-note">{line}</p>
      ))}
    </Section>
  );
}
