// Settings › Usage › "Local usage": what this device recorded, by range, provider and model,
// priced at API-equivalent rates, with a year's heat map and OpenRouter's captured charges.
// Loaded when the Usage pane opens.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { chargesLine, costText, heatDays, heatIntensity, rangeDays, shareText, summarise, tokenText, type UsageLine, type UsageRange } from "../../../features/usage/dashboard";
import type { Bucket } from "../../../features/usage/history";
import { CHARGES_ID } from "../../../features/usage/ledger";
import { pageUsageHistory, pageUsageLedger } from "../../../features/usage/pageLedger";
import { Section } from "../parts";

const RANGES: ReadonlyArray<{ value: UsageRange; label: string }> = [
  { value: "today", label: "Today" },
  { value: "7d", label: "7 days" },
  { value: "30d", label: "30 days" },
  { value: "all", label: "All time" },
];
const PROVIDER_NAMES: Record<string, string> = { openai: "OpenAI", claude: "Claude", openrouter: "OpenRouter", cursor: "Cursor", lmstudio: "LM Studio", unknown: "Other" };
const localDay = (ms: number) => {
  const date = new Date(ms);
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
};

function Lines({ lines, total, models }: { lines: UsageLine[]; total: number; models: boolean }) {
  return (
    <table className="usage-lines">
      <thead>
        <tr><th scope="col">{models ? "Model" : "Provider"}</th><th scope="col">Tokens</th><th scope="col">Share</th><th scope="col">Cost</th></tr>
      </thead>
      <tbody>
        {lines.map((line) => (
          <tr key={line.key} data-line={line.key.replace("\0", ":")}>
            <th scope="row">{models ? `${line.model || "Unknown model"} · ${PROVIDER_NAMES[line.provider] ?? line.provider}` : PROVIDER_NAMES[line.provider] ?? line.provider}</th>
            <td data-usage-tokens>{tokenText(line.tokens)}</td>
            <td>{shareText(line.tokens, total)}</td>
            <td data-usage-cost>{costText(line.cost)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export default function LocalUsage() {
  const ledger = pageUsageLedger();
  useSyncExternalStore((listener) => ledger.subscribe(listener), ledger.version);
  const [buckets, setBuckets] = useState<Bucket[] | null>(null);
  const [range, setRange] = useState<UsageRange | null>(null);
  const [view, setView] = useState<"overview" | "models">("overview");
  useEffect(() => {
    let live = true;
    void pageUsageHistory().then((history) => {
      if (live) setBuckets(history?.retained().buckets ?? []);
    });
    return () => {
      live = false;
    };
  }, [ledger.version()]);
  const today = localDay(Date.now());
  const shown = range ?? (buckets && buckets.length > 0 ? "30d" : "all");
  const { from, to } = rangeDays(shown, today);
  const summary = useMemo(() => summarise(buckets ?? [], from, to), [buckets, from, to]);
  const year = useMemo(() => summarise(buckets ?? [], null, null), [buckets]);
  const largest = Math.max(0, ...year.days.values());
  const charges = ledger.entry(CHARGES_ID);
  if (buckets === null) return <p className="settings-muted">Reading local usage…</p>;
  return (
    <Section title="Local usage" description="What Tavrin Zedi recorded on this device, priced at API-equivalent rates. Not your whole provider account, and not a subscription bill.">
      <div className="usage-controls">
        <div className="usage-ranges" role="group" aria-label="Range">
          {RANGES.map((choice) => (
            <button key={choice.value} type="button" className={`settings-button${shown === choice.value ? " selected" : ""}`} aria-pressed={shown === choice.value} onClick={() => setRange(choice.value)}>{choice.label}</button>
          ))}
        </div>
        <div className="usage-views" role="group" aria-label="View">
          {(["overview", "models"] as const).map((choice) => (
            <button key={choice} type="button" className={`settings-button${view === choice ? " selected" : ""}`} aria-pressed={view === choice} onClick={() => setView(choice)}>{choice === "overview" ? "Overview" : "Models"}</button>
          ))}
        </div>
      </div>
      {buckets.length === 0 ? (
        <div className="usage-empty"><strong>Your usage story starts here</strong><p>Send a message to begin tracking. Only usage the provider reports to this app can appear here.</p></div>
      ) : summary.tokens === 0 ? (
        <div className="usage-empty"><strong>No usage in this range</strong><p>Try a wider range, or All time.</p></div>
      ) : (
        <>
          <p className="usage-totals"><span data-usage-total-tokens>{tokenText(summary.tokens)} tokens</span> · <span data-usage-total-cost>{costText(summary.cost)}</span></p>
          <Lines lines={view === "overview" ? summary.providers : summary.models} total={summary.tokens} models={view === "models"} />
        </>
      )}
      <div className="usage-heat" role="img" aria-label="Daily usage over the last year">
        {heatDays(today).map((day) => (
          <span key={day} className="usage-heat-day" data-day={day} data-intensity={heatIntensity(year.days.get(day) ?? 0, largest)} title={`${day}: ${tokenText(year.days.get(day) ?? 0)} tokens`} />
        ))}
      </div>
      <div className="usage-charges">
        <h4>OpenRouter reported charges</h4>
        <p data-usage-charges>{chargesLine(charges?.reportedRequests ?? 0)}</p>
        {charges && charges.reportedRequests > 0 ? <p data-usage-charges-sum>{`$${charges.reportedCost.toFixed(4)}`}</p> : null}
      </div>
    </Section>
  );
}
