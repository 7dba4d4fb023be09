// GitHub: the account the GitHub CLI is signed in to, its sign-in in a terminal, and cloning a
// repository into a new project.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke } from "../../../bridge/core";
import { call } from "../../../bridge/commands";
import { openDialog } from "../../../bridge/dialogs";
import { humanizeError } from "../../../bridge/errors";
import { cloneTarget, EXAMPLE_ADDRESS, GITHUB_CLI_DOWNLOAD, joinFolder, LOGIN_COMMAND } from "../../../features/github/address";
import { githubAccount } from "../../../features/github/instances";
import { useSettingsWindow } from "../context";
import { Row, Section, Status } from "../parts";

const INTRO = "Tavrin Zedi uses the official GitHub CLI and never injects its token into prompts or project files. Agents with command access can still run credential-aware CLI tools, so use the same care you would in a terminal.";
const CLONE_HELP = "Choose the parent folder, not the repository folder itself. Tavrin Zedi creates a new repository-named folder inside that parent. Existing folders are never overwritten.";
const CLONE_INVALID = "Enter a GitHub repository URL with a folder name supported on macOS and Windows.";

function AccountRow() {
  const account = githubAccount();
  const view = useSyncExternalStore(account.subscribe, account.view);
  const status = view.status;
  const [copied, setCopied] = useState("");
  let title: string;
  let description: string;
  let control: ReactNode = null;
  if (status?.authenticated) {
    title = status.name || status.login || "GitHub account";
    description = `@${status.login ?? ""}${status.email ? ` · ${status.email}` : ""}`;
    control = <span className="github-connected">Connected</span>;
  } else if (status && !status.available) {
    title = "GitHub CLI is required";
    description = "Install GitHub CLI to connect repositories.";
    control = <button type="button" className="settings-button" onClick={() => void invoke("plugin:opener|open_url", { url: GITHUB_CLI_DOWNLOAD })}>Install GitHub CLI</button>;
  } else {
    title = status?.error ? "GitHub account needs attention" : "GitHub is ready to connect";
    description = status?.error ?? "Sign in to GitHub to connect Tavrin Zedi.";
    const label = view.watching ? "Awaiting sign-in" : view.attempted ? "Retry sign-in" : "Sign in";
    control = status ? <button type="button" className="settings-button primary" disabled={view.watching} onClick={() => void account.signIn()}>{label}</button> : null;
  }
  const showCommand = status?.available && !status.authenticated && (view.attempted || status.error);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(LOGIN_COMMAND);
      setCopied("Command copied");
    } catch {
      setCopied("Could not copy the command. Select it above and copy it manually.");
    }
  };
  return (
    <Row title={status ? title : "Checking GitHub…"} description={status ? description : undefined} control={
      <div className="settings-inline">
        {control}
        <button type="button" className="settings-button" disabled={view.loading} onClick={() => void account.refresh()}>Refresh GitHub status</button>
      </div>
    }>
      {view.notice ? <Status tone={view.notice.startsWith("GitHub connected") ? "success" : "info"}>{view.notice}</Status> : null}
      {view.error ? <Status tone="error">{view.error}</Status> : null}
      {showCommand ? (
        <div className="github-login-command">
          <p className="settings-muted">{view.attempted ? "Finish GitHub sign-in in your terminal. If it did not open, run this command in a terminal or PowerShell:" : "Run this command in a terminal or PowerShell and follow GitHub’s sign-in prompts:"}</p>
          <code className="github-command">{LOGIN_COMMAND}</code>
          <div className="settings-inline">
            <button type="button" className="settings-button" onClick={() => void copy()}>Copy command</button>
            {copied ? <span className="settings-muted">{copied}</span> : null}
          </div>
          <p className="settings-muted">After signing in, choose Refresh GitHub status above to connect Tavrin Zedi.</p>
        </div>
      ) : null}
    </Row>
  );
}

function CloneSection() {
  const { host } = useSettingsWindow();
  const account = githubAccount();
  const view = useSyncExternalStore(account.subscribe, account.view);
  const [address, setAddress] = useState("");
  const [parent, setParent] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ tone: "success" | "error"; text: string } | null>(null);
  const target = cloneTarget(address);
  const destination = target && parent ? joinFolder(parent, target.name) : "";
  const signedIn = view.status?.authenticated === true;

  const choose = async () => {
    const chosen = await openDialog({ title: "Choose parent folder — a new repository folder will be created inside", directory: true });
    const folder = Array.isArray(chosen) ? chosen[0] ?? null : chosen;
    if (folder) setParent(folder);
  };
  const clone = async () => {
    setResult(null);
    const checked = cloneTarget(address);
    if (!checked) return setResult({ tone: "error", text: "Enter a valid GitHub repository URL with a cross-platform folder name." });
    if (!parent.startsWith("/")) return setResult({ tone: "error", text: "Choose a parent folder using the folder picker." });
    setBusy(true);
    try {
      const folder = joinFolder(parent, checked.name);
      await call("github_clone_repository", { url: checked.url, destination: folder });
      await host.addProject?.(folder);
      setResult({ tone: "success", text: "GitHub repository cloned and added" });
    } catch (error) {
      setResult({ tone: "error", text: humanizeError(error) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section title="Clone a repository" description="Download a GitHub repository into a new local folder and add it to Tavrin Zedi as a project.">
      <Row title="Repository URL" control={
        <input className="settings-input github-clone-url" aria-label="Repository URL" placeholder={EXAMPLE_ADDRESS} spellCheck={false} value={address} onChange={(event) => setAddress(event.target.value)} />
      } />
      <Row title="Parent folder" description={parent || undefined} control={
        <button type="button" className="settings-button" onClick={() => void choose()}>{parent ? "Change parent folder…" : "Choose parent folder…"}</button>
      } />
      <p className="settings-muted github-clone-help">{address.trim() && !target ? CLONE_INVALID : CLONE_HELP}</p>
      {destination ? <p className="settings-muted github-clone-destination">Clone into {destination}</p> : null}
      <div className="settings-inline">
        <button type="button" className="settings-button primary" disabled={busy || !signedIn || !target || !parent} onClick={() => void clone()}>{busy ? "Cloning…" : "Clone repository"}</button>
      </div>
      {result ? <Status tone={result.tone}>{result.text}</Status> : null}
    </Section>
  );
}

export function GitHubPane() {
  const account = githubAccount();
  useEffect(() => {
    void account.refresh();
  }, [account]);
  return (
    <div className="settings-pane github-pane">
      <Section title="GitHub account" description={INTRO}>
        <AccountRow />
      </Section>
      <CloneSection />
    </div>
  );
}
