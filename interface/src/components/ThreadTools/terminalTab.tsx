// The Terminal tab: the project's terminal for the thread's folder, its status line, the
// view, the input row and the link strip.
import { useEffect, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { errorText, invoke } from "../../bridge";
import { loadLoginShell, loginShell, pageTerminal } from "../../features/terminal/instances";
import { registerDockTab, type DockContext, type TabContext } from "./registry";
import { TerminalView } from "./terminalView";

export const LINK_HINT = "Click a link to open it in your browser";
export const LINK_FAILED_MS = 6_000;

const folderName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;

export const readOnlyNotice = (scope: string) =>
  `Read only: commands run without permission to write inside ${scope}. Switch this thread to Ask or Full access before running anything that edits files.`;

export const readyText = (scope: string, shell: string) => `Tavrin Zedi terminal ready — ${scope} (${shell})`;

/** The folders the thread may write besides its own: the Git folder of its worktree. */
export function additionalRoots(context: DockContext): string[] {
  if (!context.isolated) return [];
  const gitFolder = context.tools?.worktrees.gitFolder(context.cwd);
  return gitFolder ? [gitFolder] : [];
}

/** Opens an address in the user's browser through the desktop shell. */
export const openInBrowser = (url: string): Promise<unknown> => invoke("plugin:opener|open_url", { url });

function TerminalTab({ context }: { context: TabContext }) {
  const sessions = pageTerminal();
  useSyncExternalStore(sessions.subscribe, () => sessions.controlsState(context.cwd));
  const scope = context.cwd;
  const [shell, setShell] = useState(loginShell());
  const [line, setLine] = useState("");
  const [composing, setComposing] = useState(false);
  const [focusKey, setFocusKey] = useState(0);
  const [hovered, setHovered] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    void loadLoginShell().then(setShell);
  }, []);
  useEffect(() => {
    sessions.setCurrent(scope);
  }, [sessions, scope]);
  useEffect(() => {
    if (failure === null) return undefined;
    const timer = window.setTimeout(() => setFailure(null), LINK_FAILED_MS);
    return () => window.clearTimeout(timer);
  }, [failure]);

  const running = sessions.isRunning(scope);
  const command = sessions.runningCommand(scope);
  const others = sessions.running().filter((entry) => entry.scope !== scope);
  const empty = sessions.isEmpty(scope);

  function run() {
    const text = line.trim();
    if (text === "" || running) return;
    setLine("");
    setFocusKey((key) => key + 1);
    void sessions.run(text, additionalRoots(context), scope, null, context.permission);
  }

  function key(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key !== "Enter" || composing || event.nativeEvent.isComposing) return;
    event.preventDefault();
    run();
  }

  function open(url: string) {
    void openInBrowser(url).then(
      () => setFailure(null),
      (error: unknown) => setFailure(`Couldn’t open link: ${errorText(error, "The browser could not be opened.")} ${url}`),
    );
  }

  return (
    <div className="terminal-tab">
      {context.permission === "read-only" ? <p className="git-blocked terminal-read-only">{readOnlyNotice(scope)}</p> : null}
      <div className="terminal-status">
        <span className="terminal-status-text" data-terminal-status={running ? "running" : "ready"}>
          {running ? `Running in ${scope} · ${command}` : `Ready ${shell.name}`}
        </span>
        <button type="button" className="toolbar-button" onClick={() => sessions.clear(scope)} disabled={empty}>Clear output</button>
      </div>
      {others.map((entry) => (
        <p key={entry.scope} className="git-note terminal-elsewhere">{`Still running in ${folderName(entry.scope)} · ${entry.command}`}</p>
      ))}
      <div className="terminal-frame">
        <TerminalView
          sessions={sessions}
          scope={scope}
          running={running}
          onInput={(data) => sessions.write(scope, data)}
          links={{ open, hover: setHovered }}
          focusKey={focusKey}
        />
        {empty ? <p className="terminal-ready">{readyText(scope, shell.name)}</p> : null}
      </div>
      <p className="terminal-links" role="status">{failure ?? (hovered ? `Click to open ${hovered}` : LINK_HINT)}</p>
      <div className="terminal-input">
        <input
          type="text"
          aria-label={running ? "Type into the terminal above" : "Run a command"}
          placeholder={running ? "Type into the terminal above" : "Run a command"}
          value={line}
          disabled={running}
          spellCheck={false}
          autoComplete="off"
          onChange={(event) => setLine(event.target.value)}
          onKeyDown={key}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={() => setComposing(false)}
        />
        {running ? (
          <button type="button" className="toolbar-button" data-terminal-control="stop" onClick={() => void sessions.stop(scope)}>Stop</button>
        ) : (
          <button type="button" className="toolbar-button" data-terminal-control="run" disabled={line.trim() === ""} onClick={run}>Run</button>
        )}
      </div>
    </div>
  );
}

registerDockTab({
  id: "terminal",
  subtitle: (context) => context.projectName || "this project",
  render: (context) => <TerminalTab context={context} />,
});
