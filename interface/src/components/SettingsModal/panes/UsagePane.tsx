// Usage: how quotas are shown and the local records of last-turn instructions.
import { lazy, Suspense, useState, useSyncExternalStore } from "react";
import { providerAccounts } from "../../../features/providers/instances";
import { pageQuota } from "../../../features/usage/pageQuota";
import { providerSummaries } from "../../../features/usage/quota";
import { flushStoredWrites, readStoredValue, writeStoredValue } from "../../../features/persistence/store";
import { editSettings } from "../../../features/settings/draft";
import { useSettingsWindow } from "../context";
import { Choices, Row, Section, Status, Switch } from "../parts";

export const RECORDS_ENABLED_KEY = "zelk.turnContextReceiptsEnabled";
export const RECORDS_KEY = "zelk.turnContextReceipts";
const DELETE_QUESTION = "Delete all saved instruction records on this device and turn recording off? Your chats and original instructions will stay untouched.";

// The dashboard's code loads when the pane opens.
const LocalUsage = lazy(() => import("./LocalUsage"));

/** Each provider's billing and limits, from the accounts and the latest quota readings. */
function QuotaSummaries({ display }: { display: "remaining" | "consumed" }) {
  const { connections, openai, catalogues } = providerAccounts();
  const connection = useSyncExternalStore((listener) => connections.subscribe(listener), () => connections.getState());
  const openAiState = useSyncExternalStore((listener) => openai.subscribe(listener), () => openai.getState());
  const lmstudio = useSyncExternalStore(catalogues.subscribe, () => catalogues.getState().lmstudio);
  const board = pageQuota();
  useSyncExternalStore((listener) => board.subscribe(listener), board.version);
  const active = board.active();
  const failed = (key: string) => active?.key === key && active.state().failures > 0;
  const { claude, cursor } = connection;
  const summaries = providerSummaries({
    claude: claude ? { available: claude.available, loggedIn: claude.loggedIn, authVerified: claude.authVerified, billing: claude.billing ?? null, plan: claude.subscriptionType } : null,
    openai: { runtime: openAiState.runtime?.available === true, account: openAiState.account?.type ?? null },
    cursor: cursor ? { available: cursor.available, loggedIn: cursor.loggedIn, authVerified: cursor.authVerified, plan: cursor.subscriptionType } : null,
    openrouter: { keySaved: connection.savedKeys.openrouter, reading: board.reading("openrouter", "saved-key"), failed: failed("openrouter:saved-key") },
    lmstudio: { ready: (lmstudio.models?.length ?? 0) > 0 },
    claudeReading: connection.accountKeys.claude ? board.reading("claude", connection.accountKeys.claude) : null,
    openAiReading: openAiState.accountKey ? board.reading("openai", openAiState.accountKey) : null,
    openAiFailed: failed(`openai:${openAiState.accountKey}`),
  }, display);
  return (
    <dl className="quota-summaries">
      {summaries.map((summary) => (
        <div key={summary.provider} className="settings-row" data-quota-summary={summary.provider}>
          <dt>{summary.label}</dt>
          <dd className="settings-muted">{summary.text}</dd>
        </div>
      ))}
    </dl>
  );
}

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
        <QuotaSummaries display={draft.settings.usageDisplay} />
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
