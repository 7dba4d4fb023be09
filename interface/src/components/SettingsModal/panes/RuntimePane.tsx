// Runtime: onboarding, notifications, the tray status, the performance overlay, service tier,
// terminal scrollback and timeout, the diagnostic export and the recent interface errors.
import { useEffect, useState, useSyncExternalStore } from "react";
import { call } from "../../../bridge/commands";
import { saveDialog } from "../../../bridge/dialogs";
import { errorText } from "../../../bridge/errors";
import { readStoredValue, writeStoredValue } from "../../../features/persistence/store";
import { diagnosticsFileName, recentErrors, type RecentError } from "../../../features/settings/diagnostics";
import { overlayShown, setOverlayShown, subscribeOverlay, threadOpenSummary } from "../../../features/performance/overlay";
import { editSettings, editTimeoutText, switchTimeout, timeoutEnabled, timeoutInvalid } from "../../../features/settings/draft";
import type { AppSettings } from "../../../features/settings/model";
import { DISCARD_QUESTION } from "../questions";
import { useSettingsWindow } from "../context";
import { draftDirtyPanes } from "../../../features/settings/draft";
import { Choices, Row, Section, Status, Switch } from "../parts";

export const TRAY_KEY = "zelk.trayStatus";
export { OVERLAY_KEY } from "../../../features/performance/overlay";
export const ONBOARDING_UNAVAILABLE = "The guided setup is not available in this version yet.";
export const OVERLAY_UNAVAILABLE = "The performance overlay is not available in this version yet.";

/** A flag saved at once (not part of the draft). */
function useStoredFlag(key: string, onChange?: (value: boolean) => Promise<unknown>): [boolean, (value: boolean) => void, string | null] {
  const [value, setValue] = useState(() => readStoredValue<unknown>(key, false) === true);
  const [error, setError] = useState<string | null>(null);
  return [
    value,
    (next) => {
      setValue(next);
      setError(null);
      writeStoredValue(key, next);
      onChange?.(next).catch((failure: unknown) => setError(errorText(failure)));
    },
    error,
  ];
}

export function RuntimePane() {
  const api = useSettingsWindow();
  const { draft, update, host } = api;
  const settings = draft.settings;
  const set = (patch: Partial<AppSettings>) => update((state) => editSettings(state, patch));
  const [tray, setTray, trayError] = useStoredFlag(TRAY_KEY, (enabled) => (host.configureTray ? host.configureTray(enabled) : call("tray_configure", { enabled })));
  const overlay = useSyncExternalStore(subscribeOverlay, overlayShown);
  const [opens, setOpens] = useState<Array<{ id: number; time: string; text: string }>>([]);
  const [exportStatus, setExportStatus] = useState<{ tone: "success" | "error"; text: string } | null>(null);
  const [errors, setErrors] = useState<RecentError[]>([]);

  useEffect(() => {
    let live = true;
    call("audit_recent", { limit: 10, kindPrefix: "performance.threadOpen" }).then(
      (events) => live && setOpens(recentThreadOpens(events)),
      () => live && setOpens([]),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    call("audit_recent", { limit: 20, kindPrefix: "ui.error" }).then(
      (events) => live && setErrors(recentErrors(events)),
      () => live && setErrors([]),
    );
    return () => {
      live = false;
    };
  }, []);

  async function runOnboarding() {
    const open = host.runOnboarding;
    if (!open) return;
    if (draftDirtyPanes(draft).size > 0 && !(await api.confirm({ message: DISCARD_QUESTION, confirm: "Discard", cancel: "Keep editing", danger: true }))) return;
    api.close();
    open();
  }

  async function exportDiagnostics() {
    setExportStatus(null);
    try {
      const path = await saveDialog({ title: "Export Tavrin Zedi diagnostics", defaultPath: diagnosticsFileName(host.now()), filters: [{ name: "JSON", extensions: ["json"] }] });
      if (!path) return;
      await call("diagnostics_export", { path });
      setExportStatus({ tone: "success", text: "Diagnostic bundle exported." });
    } catch (error) {
      const message = `Could not export diagnostics: ${errorText(error)}`;
      setExportStatus({ tone: "error", text: message });
      host.showError(message);
    }
  }

  const enabled = timeoutEnabled(draft);
  const invalid = timeoutInvalid(draft);

  return (
    <div className="settings-pane runtime-pane">
      <Section title="Start and alerts">
        <Row
          title="Guided setup"
          description="Walk through providers, projects and the basics again."
          control={
            <button type="button" className="settings-button" disabled={!host.runOnboarding} title={host.runOnboarding ? undefined : ONBOARDING_UNAVAILABLE} onClick={() => void runOnboarding()}>
              Run onboarding
            </button>
          }
        >
          {host.runOnboarding ? null : <p className="settings-note">{ONBOARDING_UNAVAILABLE}</p>}
        </Row>
        <Row title="Desktop notifications" description="Tell me when a turn finishes or needs an approval while the window is in the background." control={<Switch label="Desktop notifications" checked={settings.notificationsEnabled} onChange={(value) => set({ notificationsEnabled: value })} />} />
        <Row title="Status in the menu bar" description="Show how many threads are working and how many approvals wait. Saved immediately." control={<Switch label="Status in the menu bar" checked={tray} onChange={setTray} />}>
          {trayError ? <Status tone="error">{trayError}</Status> : null}
        </Row>
        <Row title="Performance overlay" description="Show frame and memory figures over the window. Saved immediately." control={<Switch label="Performance overlay" checked={overlay} disabled={!host.performanceOverlay} onChange={setOverlayShown} />}>
          {host.performanceOverlay ? null : <p className="settings-note">{OVERLAY_UNAVAILABLE}</p>}
        </Row>
      </Section>
      <Section title="Codex and terminal">
        <Row title="OpenAI service tier">
          <Choices
            label="OpenAI service tier"
            value={settings.serviceTier}
            choices={[{ value: null, label: "Standard", detail: "Regular processing" }, { value: "priority", label: "Fast / priority", detail: "When supported · API pricing or plan limits may differ" }]}
            onChange={(value) => set({ serviceTier: value })}
          />
        </Row>
        <Row title="Terminal scrollback">
          <Choices
            label="Terminal scrollback"
            value={settings.terminalScrollback}
            choices={[{ value: 25000, label: "25k characters", detail: "Lightest on memory" }, { value: 100000, label: "100k characters", detail: "Recommended" }, { value: 500000, label: "500k characters", detail: "Keeps long build logs" }]}
            onChange={(value) => set({ terminalScrollback: value })}
          />
        </Row>
        <Row title="Terminal and local-server timeout" description="Stops terminal commands and local servers that run longer than this." control={<Switch label="Automatically stop terminal commands" checked={enabled} onChange={(value) => update((state) => switchTimeout(state, value))} />}>
          <div className="settings-inline">
            <span className="settings-field-label">Automatically stop terminal commands</span>
            {enabled ? (
              <>
                <input
                  className={`settings-input narrow${invalid ? " invalid" : ""}`}
                  inputMode="numeric"
                  aria-label="Timeout in minutes"
                  aria-invalid={invalid}
                  value={draft.timeoutText}
                  onChange={(event) => update((state) => editTimeoutText(state, event.target.value))}
                />
                <span className="settings-field-label">minutes</span>
              </>
            ) : (
              <span className="settings-muted">No automatic timeout</span>
            )}
          </div>
          {invalid ? <Status tone="error">Enter a whole number of minutes, 1 or more.</Status> : null}
        </Row>
      </Section>
      <Section title="Diagnostics">
        <Row title="Export a diagnostic bundle" description="A JSON file with versions, runtime checks and recent events, for a bug report. No keys or chats." control={<button type="button" className="settings-button" onClick={() => void exportDiagnostics()}>Export JSON</button>}>
          {exportStatus ? <Status tone={exportStatus.tone}>{exportStatus.text}</Status> : null}
        </Row>
        {opens.length > 0 ? (
          <Row title="Recent thread opens" description="How long the newest thread opens took, newest first.">
            <ul className="recent-errors recent-thread-opens">
              {opens.map((entry) => (
                <li key={entry.id}>
                  <time className="recent-error-time">{entry.time}</time>
                  <span className="recent-error-message">{entry.text}</span>
                </li>
              ))}
            </ul>
          </Row>
        ) : null}
        {errors.length > 0 ? (
          <Row title="Recent errors" description="Interface errors recorded on this device, newest first.">
            <ul className="recent-errors">
              {errors.map((entry) => (
                <li key={entry.id}>
                  <time className="recent-error-time">{entry.time}</time>
                  <span className="recent-error-message">{entry.message}</span>
                </li>
              ))}
            </ul>
          </Row>
        ) : null}
      </Section>
    </div>
  );
}

/** The newest "performance.threadOpen" events, each with its local time and summary. */
function recentThreadOpens(events: unknown, format: (ms: number) => string = (ms) => new Date(ms).toLocaleString()): Array<{ id: number; time: string; text: string }> {
  if (!Array.isArray(events)) return [];
  return events
    .filter((event): event is { id: number; kind: string; createdAt?: number; payload: unknown } => typeof event === "object" && event !== null && (event as { kind?: unknown }).kind === "performance.threadOpen")
    .slice(0, 10)
    .map((event) => ({ id: Number(event.id), time: typeof event.createdAt === "number" ? format(event.createdAt) : "", text: threadOpenSummary(event.payload) }));
}
