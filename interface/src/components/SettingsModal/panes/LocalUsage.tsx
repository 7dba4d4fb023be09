// Settings › Usage › "Local usage": what this device recorded, by range, provider and model,
// priced at API-equivalent rates: an overview chart by day or week, the models with their
// rates, a side-by-side comparison, a year's heat map and OpenRouter's captured charges.
// Loaded when the Usage pane opens.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import {
  chargesLine, compareWithLedger, costText, heatDays, heatIntensity, promptAverages, rangeDays, rateDescription, repricingText, series, shareText, summarise,
  TOKEN_PARTS, tokenText, type Grain, type Measure, type TokenPart, type UsageLine, type UsageRange,
} from "../../../features/usage/dashboard";
import type { Bucket } from "../../../features/usage/history";
import { CHARGES_ID } from "../../../features/usage/ledger";
import { pageRepricing, pageUsageHistory, pageUsageLedger } from "../../../features/usage/pageLedger";
import { pagePriceSources } from "../../../features/usage/priceSources";
import { rateOf } from "../../../features/usage/rates";
import { Section } from "../parts";

const RANGES: ReadonlyArray<{ value: UsageRange; label: string }> = [
  { value: "today", label: "Today" },
  { value: "7d", label: "7 days" },
  { value: "30d", label: "30 days" },
  { value: "all", label: "All time" },
  { value: "custom", label: "Custom" },
];
type View = "overview" | "models" | "compare";
const VIEWS: ReadonlyArray<{ value: View; label: string }> = [
  { value: "overview", label: "Overview" },
  { value: "models", label: "Models" },
  { value: "compare", label: "Compare" },
];
const PROVIDER_NAMES: Record<string, string> = { openai: "OpenAI", claude: "Claude", openrouter: "OpenRouter", cursor: "Cursor", lmstudio: "LM Studio", unknown: "Other" };
const providerName = (provider: string) => PROVIDER_NAMES[provider] ?? provider;
const localDay = (ms: number) => {
  const date = new Date(ms);
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
};
const modelLabel = (line: Pick<UsageLine, "provider" | "model">) => `${line.model || "Unknown model"} · ${providerName(line.provider)}`;

function Choice<T extends string>({ label, value, choices, onChange, className = "" }: { label: string; value: T; choices: ReadonlyArray<{ value: T; label: string }>; onChange(value: T): void; className?: string }) {
  return (
    <div className={`usage-choice ${className}`} role="group" aria-label={label}>
      {choices.map((choice) => (
        <button key={choice.value} type="button" className={`settings-button${value === choice.value ? " selected" : ""}`} aria-pressed={value === choice.value} onClick={() => onChange(choice.value)}>{choice.label}</button>
      ))}
    </div>
  );
}

function Lines({ lines, total, models, today }: { lines: UsageLine[]; total: number; models: boolean; today: string }) {
  const prices = pagePriceSources();
  return (
    <table className="usage-lines">
      <thead>
        <tr><th scope="col">{models ? "Model" : "Provider"}</th><th scope="col">Tokens</th><th scope="col">Share</th><th scope="col">Cost</th></tr>
      </thead>
      <tbody>
        {lines.map((line) => (
          <tr key={line.key} data-line={line.key.replace("\0", ":")}>
            <th scope="row">
              {models ? modelLabel(line) : providerName(line.provider)}
              {models ? <span className="usage-rate" data-usage-rate>{rateDescription(line.provider, line.model, rateOf(prices, line.provider, line.model, today))}</span> : null}
            </th>
            <td data-usage-tokens>{tokenText(line.tokens)}</td>
            <td>{shareText(line.tokens, total)}</td>
            <td data-usage-cost>{costText(line.cost)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

const valueText = (value: number, measure: Measure) => (measure === "cost" ? costText(value) : tokenText(value));

/** Bars per period, stacked by model, in plain SVG. */
function Chart({ buckets, from, to, grain, measure, part }: { buckets: Bucket[]; from: string | null; to: string | null; grain: Grain; measure: Measure; part: TokenPart }) {
  const data = useMemo(() => series(buckets, from, to, grain, measure, part), [buckets, from, to, grain, measure, part]);
  const largest = Math.max(0, ...data.totals);
  if (data.periods.length === 0) return null;
  const width = Math.max(1, data.periods.length);
  const keys = [...data.lines.keys()];
  return (
    <svg className="usage-chart" viewBox={`0 0 ${width * 10} 100`} preserveAspectRatio="none" role="img" aria-label={`${measure === "cost" ? "Cost" : "Tokens"} by ${grain}`}>
      {data.periods.map((period, index) => {
        let base = 100;
        return (
          <g key={period} data-period={period}>
            <title>{`${period}: ${valueText(data.totals[index], measure)}`}</title>
            {keys.map((key, series) => {
              const value = data.lines.get(key)![index];
              if (!(value > 0) || !(largest > 0)) return null;
              const height = (value / largest) * 96;
              base -= height;
              return <rect key={key} x={index * 10 + 1} y={base} width={8} height={height} className={`usage-bar usage-bar-${series % 6}`} />;
            })}
          </g>
        );
      })}
    </svg>
  );
}

/** Each model beside the others: its figure per token part, and its share of the range. */
function Compare({ buckets, from, to, measure }: { buckets: Bucket[]; from: string | null; to: string | null; measure: Measure }) {
  const models = summarise(buckets, from, to).models;
  const parts = TOKEN_PARTS;
  const totals = parts.map((part) => series(buckets, from, to, "week", measure, part.value));
  const totalAll = totals[0].totals.reduce((a, b) => a + b, 0);
  return (
    <table className="usage-lines usage-compare">
      <thead>
        <tr><th scope="col">Model</th>{parts.map((part) => <th key={part.value} scope="col">{part.label}</th>)}<th scope="col">Share</th></tr>
      </thead>
      <tbody>
        {models.map((line) => {
          const values = totals.map((each) => (each.lines.get(line.key) ?? []).reduce((a, b) => a + b, 0));
          return (
            <tr key={line.key} data-compare={line.key.replace("\0", ":")}>
              <th scope="row">{modelLabel(line)}</th>
              {values.map((value, index) => <td key={parts[index].value}>{valueText(value, measure)}</td>)}
              <td>{shareText(values[0], totalAll)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export default function LocalUsage() {
  const ledger = pageUsageLedger();
  useSyncExternalStore((listener) => ledger.subscribe(listener), ledger.version);
  const repricing = useSyncExternalStore(pageRepricing.subscribe, pageRepricing.last);
  const [history, setHistory] = useState<{ buckets: Bucket[]; retainedFrom: string | null; startedAt: number } | null>(null);
  const [range, setRange] = useState<UsageRange | null>(null);
  const [custom, setCustom] = useState(() => ({ from: localDay(Date.now() - 6 * 86_400_000), to: localDay(Date.now()) }));
  const [view, setView] = useState<View>("overview");
  const [grain, setGrain] = useState<Grain>("day");
  const [measure, setMeasure] = useState<Measure>("cost");
  const [part, setPart] = useState<TokenPart>("all");
  useEffect(() => {
    let live = true;
    void pageUsageHistory().then((loaded) => {
      if (!live) return;
      const retained = loaded?.retained();
      setHistory({ buckets: retained?.buckets ?? [], retainedFrom: retained?.retainedFrom ?? null, startedAt: retained?.startedAt ?? Date.now() });
    });
    return () => {
      live = false;
    };
  }, [ledger.version(), repricing]);
  const today = localDay(Date.now());
  const totals = ledger.totals();
  const comparison = useMemo(() => compareWithLedger(totals, history?.buckets ?? [], history?.retainedFrom ?? null), [history, totals.totalTokens, totals.estimatedCost]);
  const buckets = comparison.hideDated ? [] : history?.buckets ?? [];
  const shown = range ?? (buckets.length > 0 ? "30d" : "all");
  const { from, to } = rangeDays(shown, today, custom);
  const summary = useMemo(() => summarise(buckets, from, to), [buckets, from, to]);
  const year = useMemo(() => summarise(buckets, null, null), [buckets]);
  const averages = useMemo(() => promptAverages(buckets, from, to), [buckets, from, to]);
  const largest = Math.max(0, ...year.days.values());
  const charges = ledger.entry(CHARGES_ID);
  if (history === null) return <p className="settings-muted">Reading local usage…</p>;
  const allTime = shown === "all";
  // All time reads the ledger; usage it holds beyond the dated history shows as "earlier".
  const tokens = allTime ? totals.totalTokens : summary.tokens;
  const cost = allTime ? totals.estimatedCost : summary.cost;
  const trackedFrom = history.retainedFrom ?? localDay(history.startedAt);
  const repriced = repricing ? repricingText(repricing.summary) : null;
  return (
    <Section title="Local usage" description="What Tavrin Zedi recorded on this device, priced at API-equivalent rates. Not your whole provider account, and not a subscription bill.">
      <div className="usage-controls">
        <Choice<UsageRange> className="usage-ranges" label="Range" value={shown} choices={RANGES} onChange={setRange} />
        <Choice<View> className="usage-views" label="View" value={view} choices={VIEWS} onChange={setView} />
        <Choice<Grain> className="usage-grains" label="Grain" value={grain} choices={[{ value: "day", label: "Day" }, { value: "week", label: "Week" }]} onChange={setGrain} />
        <Choice<Measure> className="usage-measures" label="Measure" value={measure} choices={[{ value: "cost", label: "Cost" }, { value: "tokens", label: "Tokens" }]} onChange={setMeasure} />
        <label className="usage-part">
          <span className="visually-hidden">Token types</span>
          <select aria-label="Token types" value={part} onChange={(event) => setPart(event.target.value as TokenPart)}>
            {TOKEN_PARTS.map((choice) => <option key={choice.value} value={choice.value}>{choice.label}</option>)}
          </select>
        </label>
      </div>
      {shown === "custom" ? (
        <div className="usage-custom">
          <label>From <input type="date" aria-label="From" value={custom.from} onChange={(event) => event.target.value && setCustom((now) => ({ ...now, from: event.target.value }))} /></label>
          <label>To <input type="date" aria-label="To" value={custom.to} onChange={(event) => event.target.value && setCustom((now) => ({ ...now, to: event.target.value }))} /></label>
        </div>
      ) : null}
      {comparison.notes.map((note) => <p key={note} className="settings-muted usage-note">{note}</p>)}
      {repriced ? <p className="settings-muted usage-repriced" role="status">{repriced}</p> : null}
      {buckets.length === 0 && tokens === 0 ? (
        <div className="usage-empty"><strong>Your usage story starts here</strong><p>Send a message to begin tracking. Only usage the provider reports to this app can appear here.</p></div>
      ) : tokens === 0 ? (
        <div className="usage-empty"><strong>No usage in this range</strong><p>Try a wider range, or All time.</p></div>
      ) : (
        <>
          <p className="usage-totals"><span data-usage-total-tokens>{tokenText(tokens)} tokens</span> · <span data-usage-total-cost>{costText(cost)}</span></p>
          {averages.prompts > 0 ? (
            <p className="settings-muted usage-averages" data-usage-averages>
              {`Per prompt: ${tokenText(Math.round(averages.tokens ?? 0))} tokens`}
              {averages.cost !== null ? ` · ${costText(averages.cost)}` : ""}
              {` · ${averages.prompts} ${averages.prompts === 1 ? "prompt" : "prompts"}`}
              {averages.excludedTokens > 0 ? ` · ${tokenText(averages.excludedTokens)} tokens outside prompts left out` : ""}
            </p>
          ) : null}
          {view === "overview" ? (
            <>
              <Chart buckets={buckets} from={from} to={to} grain={grain} measure={measure} part={part} />
              <Lines lines={summary.providers} total={summary.tokens} models={false} today={today} />
              {allTime && comparison.earlier.length > 0 ? (
                <table className="usage-lines usage-earlier">
                  <tbody>
                    {comparison.earlier.map((line) => (
                      <tr key={line.provider} data-earlier={line.provider}>
                        <th scope="row">{`Earlier · ${providerName(line.provider)}`}</th>
                        <td>{tokenText(line.tokens)}</td>
                        <td data-usage-cost>{costText(line.cost)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              ) : null}
            </>
          ) : view === "models" ? (
            <Lines lines={summary.models} total={summary.tokens} models today={today} />
          ) : (
            <Compare buckets={buckets} from={from} to={to} measure={measure} />
          )}
        </>
      )}
      <div className="usage-heat" role="img" aria-label="Daily usage over the last year">
        {heatDays(today).map((day) => (
          <span
            key={day}
            className="usage-heat-day"
            data-day={day}
            data-intensity={heatIntensity(year.days.get(day) ?? 0, largest)}
            title={day < trackedFrom ? `Not tracked: ${day} is before ${trackedFrom}` : `${day}: ${tokenText(year.days.get(day) ?? 0)} tokens`}
          />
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
