// Model pricing: the official OpenAI and Anthropic list prices per million tokens as last
// verified, each source's check state, and a refresh of every price source at once.
import { useState, useSyncExternalStore } from "react";
import type { OfficialPriceChecks, PriceSource, SourceStatus } from "../../../features/usage/officialPrices";
import type { MakerCatalogue } from "../../../features/usage/makerCatalogue";
import { pageMakerCatalogue, pageOfficialPrices } from "../../../features/usage/pageLedger";
import { pagePriceSources } from "../../../features/usage/priceSources";
import type { ListedRate } from "../../../features/usage/pricingPages";
import { Section, Status } from "../parts";

const SHOWN: ReadonlyArray<{ source: PriceSource; title: string }> = [
  { source: "openai", title: "OpenAI" },
  { source: "anthropic", title: "Anthropic" },
];

const dollars = (value: number | undefined) => (value === undefined ? "—" : `$${Number(value.toFixed(6))}`);

/** The sentence under a source's title. */
export function sourceState(status: SourceStatus): string {
  if (status.checking) return "Checking the official pricing page…";
  if (status.error) return `${status.error}${/[.!?…]$/.test(status.error) ? "" : "."} Showing saved rates.`;
  if (status.verifiedAt === null) return "Not checked yet";
  const when = status.checkedTimeUncertain ? "at an uncertain time" : new Date(status.verifiedAt).toLocaleString();
  return `Verified ${when} · ${status.models} ${status.models === 1 ? "model" : "models"}`;
}

function Listing({ rates }: { rates: Record<string, ListedRate> }) {
  const rows = Object.entries(rates).filter(([, rate]) => !rate.serviceTier || rate.serviceTier === "standard");
  if (rows.length === 0) return null;
  return (
    <table className="pricing-table">
      <thead>
        <tr><th scope="col">Model</th><th scope="col">Input</th><th scope="col">Cached input</th><th scope="col">Cache write</th><th scope="col">Output</th></tr>
      </thead>
      <tbody>
        {rows.map(([model, rate]) => (
          <tr key={model} data-model={model}>
            <th scope="row">{rate.name ?? model}{rate.status ? ` (${rate.status})` : ""}</th>
            <td>{dollars(rate.input)}</td>
            <td>{dollars(rate.cacheRead)}</td>
            <td>{dollars(rate.cacheWrite)}</td>
            <td>{dollars(rate.output)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export interface PricingPaneProps {
  checks?: OfficialPriceChecks;
  catalogue?: MakerCatalogue;
  /** Refreshes the model lists beside the official prices; answers false when one failed. */
  refreshModelLists?(): Promise<boolean>;
}

const refreshPriceLists = () => pagePriceSources().refreshLists();

export function PricingPane({ checks = pageOfficialPrices(), catalogue = pageMakerCatalogue(), refreshModelLists = refreshPriceLists }: PricingPaneProps) {
  useSyncExternalStore((listener) => checks.subscribe(listener), checks.version);
  const catalogueStatus = useSyncExternalStore((listener) => catalogue.subscribe(listener), catalogue.status);
  const [notice, setNotice] = useState<{ tone: "error" | "success"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const statuses = checks.status();
  const { sources } = checks.prices();

  async function refresh() {
    setBusy(true);
    setNotice(null);
    try {
      const [official, lists] = await Promise.all([checks.refresh(true), refreshModelLists?.() ?? Promise.resolve(true)]);
      const texts = [official.failed > 0 ? "Some pricing sources could not be checked" : null, lists ? null : "The previous model lists are retained."].filter(Boolean) as string[];
      setNotice(texts.length > 0 ? { tone: "error", text: texts.join(". ").replace(/\.\./g, ".") } : { tone: "success", text: "Pricing sources checked." });
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="settings-pane pricing-pane">
      <div className="pricing-actions">
        <button type="button" className="settings-button" disabled={busy} onClick={() => void refresh()}>Refresh prices</button>
      </div>
      {notice ? <Status tone={notice.tone}>{notice.text}</Status> : null}
      {catalogueStatus.error ? <p className="pricing-catalog-state" role="status">{catalogueStatus.error}</p> : null}
      {SHOWN.map(({ source, title }) => {
        const status = statuses.find((entry) => entry.source === source)!;
        return (
          <Section key={source} title={title} id={`pricing-${source}`}>
            <p className="pricing-state" data-source={source} data-verified={status.verifiedAt !== null && !status.error ? "true" : "false"}>{sourceState(status)}</p>
            <Listing rates={sources[source]?.catalog ?? {}} />
          </Section>
        );
      })}
    </div>
  );
}
