// Updates: the application's signed update, and the developer runtimes Claude Zedi and Codex.
import { useState, useSyncExternalStore } from "react";
import { AppUpdater, appUpdater, runtimeUpdates, type RuntimeTarget, type RuntimeUpdateStatus } from "../../../features/settings/updates";
import { Row, Section, Status } from "../parts";

const RUNTIMES: Array<{ target: RuntimeTarget; name: string }> = [
  { target: "claude", name: "Claude Zedi" },
  { target: "codex", name: "Codex" },
];

function RuntimeCard({ target, name, status }: { target: RuntimeTarget; name: string; status: RuntimeUpdateStatus | null }) {
  const state = useSyncExternalStore(runtimeUpdates.subscribe, runtimeUpdates.getState);
  const updating = state.updating === target;
  const staleInstalled = state.installedStale[target];
  const message = state.messages[target];
  const installed = status ? (status.installed ? status.currentVersion ?? "Installed (version unknown)" : "Not installed") : "Not checked yet";
  return (
    <Row
      title={name}
      description={status?.source ? `Source: ${status.source}` : undefined}
      control={
        <button type="button" className="settings-button" disabled={!status?.canUpdate || state.updating !== null || state.checking} onClick={() => void runtimeUpdates.update(target)}>
          {updating ? "Updating…" : status?.installed ? "Update" : "Install"}
        </button>
      }
    >
      <dl className="runtime-facts">
        <dt>Installed</dt>
        <dd className={staleInstalled || state.stale ? "stale" : undefined}>{installed}</dd>
        <dt>Latest</dt>
        <dd className={state.stale ? "stale" : undefined}>{status?.latestVersion ?? "Unknown"}</dd>
        {status?.runningVersion ? (
          <>
            <dt>Running</dt>
            <dd>{status.runningVersion}</dd>
          </>
        ) : null}
        {status?.path ? (
          <>
            <dt>Executable</dt>
            <dd className="runtime-path">{status.path}</dd>
          </>
        ) : null}
      </dl>
      {status?.updateAvailable ? <Status>Version {status.latestVersion} is available.</Status> : null}
      {status?.restartRequired ? <Status>Restart Tavrin Zedi when convenient to use the updated {name} runtime.</Status> : null}
      {status?.notice ? <Status>{status.notice}</Status> : null}
      {status?.error ? <Status tone="error">{status.error}</Status> : null}
      {staleInstalled ? <Status tone="error">{staleInstalled}</Status> : null}
      {message ? <Status tone={staleInstalled ? "error" : "success"}>{message}</Status> : null}
    </Row>
  );
}

export function UpdatesPane() {
  const app = useSyncExternalStore(appUpdater.subscribe, appUpdater.getState);
  const runtimes = useSyncExternalStore(runtimeUpdates.subscribe, runtimeUpdates.getState);
  const line = AppUpdater.describe(app);
  const [notesOpen, setNotesOpen] = useState(false);
  return (
    <div className="settings-pane updates-pane">
      <Section title="Tavrin Zedi">
        <Row
          title="Application update"
          description="Signed updates only; the package's signature is checked before it is installed."
          control={
            app.phase === "available" ? (
              <button type="button" className="settings-button primary" onClick={() => void appUpdater.install()}>Download, install, and restart</button>
            ) : (
              <button type="button" className="settings-button" disabled={appUpdater.busy} onClick={() => void appUpdater.check()}>Check for updates</button>
            )
          }
        >
          {line ? <Status tone={app.phase === "error" ? "error" : "info"}>{line}</Status> : null}
          {app.phase === "downloading" ? <progress className="update-progress" max={app.totalBytes ?? 1} value={app.totalBytes ? app.downloadedBytes : undefined} /> : null}
          {app.phase === "available" && app.notes ? (
            <button type="button" className="settings-link" aria-expanded={notesOpen} onClick={() => setNotesOpen(!notesOpen)}>View release notes</button>
          ) : null}
          {app.phase === "available" && notesOpen ? <pre className="release-notes">{app.notes}</pre> : null}
        </Row>
      </Section>
      <Section title="Developer runtimes" description="Claude Zedi and Codex update through their official installers.">
        {runtimes.checking ? <Status>Checking runtime updates…</Status> : null}
        {runtimes.error && !runtimes.answer ? <Status tone="error">{runtimes.error}</Status> : null}
        {runtimes.stale && runtimes.answer ? <Status tone="error">These results are from an earlier check. {runtimes.error}</Status> : null}
        {RUNTIMES.map(({ target, name }) => (
          <RuntimeCard key={target} target={target} name={name} status={runtimes.answer?.[target] ?? null} />
        ))}
      </Section>
    </div>
  );
}
