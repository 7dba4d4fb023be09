// Usage: how quotas are shown and the local records of last-turn instructions.
import { lazy, Suspense, useState } from "react";
import { flushStoredWrites, readStoredValue, writeStoredValue } from "../../../features/persistence/store";
import { editSettings } from "../../../features/settings/draft";
import { useSettingsWindow } from "../context";
import { Choices, Row, Section, Status, Switch } from "../parts";

export const RECORDS_ENABLED_KEY = "zelk.turnContextReceiptsEnabled";
export const RECORDS_KEY = "zelk.turnContextReceipts";
const DELETE_QUESTION = "Delete all saved instruction records on this device and turn recording off? Your chats and original instructions will stay untouched.";

// The dashboard's code loads when the pane opens.
const LocalUsage = lazy(() => import("./LocalUsage"));

export function UsagePane() {
  const { draft, update, confirm } = useSettingsWindow();
  const [recording, setRecording] = useState(() => readStoredValue<unknown>(RECORDS_ENABLED_KEY, true) !== false);
  const [status, setStatus] = useState<{ tone: "success" | "error"; text: string } | null>(null);

  async function record(enabled: boolean) {
    const before = recording;
    setRecording(enabled);
    setStatus(null);
    try {
      writeStoredValue(RECORDS_ENABLED_KEY, enabled, { requireCache: true });
      await flushStoredWrites();
    } catch {
      setRecording(before);
      setStatus({ tone: "error", text: "Could not save this privacy preference. Please try again." });
    }
  }

  async function deleteRecords() {
    if (!(await confirm({ message: DELETE_QUESTION, confirm: "Delete records", danger: true }))) return;
    setRecording(false);
    try {
      writeStoredValue(RECORDS_ENABLED_KEY, false);
      writeStoredValue(RECORDS_KEY, {}, { requireCache: true });
      await flushStoredWrites();
      setStatus({ tone: "success", text: "Instruction records deleted. Recording is off." });
    } catch {
      setStatus({ tone: "error", text: "Recording has been stopped, but deletion could not be confirmed. Please try again." });
    }
  }

  return (
    <div className="settings-pane usage-pane">
      <Suspense fallback={<p className="settings-muted">Reading local usage…</p>}>
        <LocalUsage />
      </Suspense>
      <Section title="Quotas">
        <Row title="Provider quota display" description="Show what is left of each plan’s limits, or what has been used.">
          <Choices
            label="Provider quota display"
            value={draft.settings.usageDisplay}
            choices={[{ value: "remaining", label: "Remaining" }, { value: "consumed", label: "Consumed" }]}
            onChange={(value) => update((state) => editSettings(state, { usageDisplay: value }))}
          />
        </Row>
      </Section>
      <Section title="Instruction records">
        <Row
          title="Record last-turn instructions"
          description="Keep the last confirmed turn for up to 24 threads, with the first 32,000 instruction characters each. View them in Thread tools → Usage → Request details. Turning this off stops new records; existing records remain until deleted."
          control={<Switch label="Record last-turn instructions" checked={recording} onChange={(value) => void record(value)} />}
        />
        <Row title="Delete existing instruction records" control={<button type="button" className="settings-button danger" onClick={() => void deleteRecords()}>Delete records</button>} />
        {status ? <Status tone={status.tone}>{status.text}</Status> : null}
      </Section>
    </div>
  );
}
