// The page's one usage ledger: stored under "zelk.usageLedger", flushed with the other pending
// saves when the window closes or the page is hidden, fed by the conversation store and by the
// helper-model runs' usage events.
import { isInShell } from "../../bridge/core";
import { call, errorText } from "../../bridge";
import { listen } from "../../bridge/event";
import { plainUsageLedger, type UsageLedger } from "../chat/hooks";
import { registerPendingSave } from "../guards/pendingSaves";
import { flushStoredKeys, readStoredText, writeStoredValue } from "../persistence/store";
import { helperUsageFromPayload } from "./helperUsage";
import type { RepriceSummary, UsageHistory } from "./history";
import { UsageLedgerModel, type AddedUsage } from "./ledger";
import { addTurnCost, COST_LEDGER_KEY, readCostRows } from "./costLedger";
import { CATALOGUE_KEY, MakerCatalogue, type CatalogueRate } from "./makerCatalogue";
import { OFFICIAL_PRICES_KEY, OfficialPriceChecks } from "./officialPrices";
import { pagePriceSources } from "./priceSources";

export const USAGE_LEDGER_KEY = "zelk.usageLedger";
const HISTORY_KEY = "zelk.usageHistory";
const FIRST_CHECK_MS = 6_000;
const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

let officialChecks: OfficialPriceChecks | null = null;
let makerCatalogue: MakerCatalogue | null = null;

/** The maker's catalogue: its stored rates go to the price book at once; it is read again at start-up and with every refresh. */
export function pageMakerCatalogue(): MakerCatalogue {
  if (makerCatalogue) return makerCatalogue;
  const book = pagePriceSources();
  const publish = (rates: ReadonlyMap<string, CatalogueRate>) => book.setCatalogue(new Map([...rates].map(([key, rate]) => [key, [rate]])));
  const catalogue = new MakerCatalogue({
    address: typeof __TAVRIN_PRICING_CATALOGUE__ === "string" ? __TAVRIN_PRICING_CATALOGUE__ : null,
    fetch: (...args) => fetch(...args),
    readText: () => readStoredText(CATALOGUE_KEY),
    write: (value) => writeStoredValue(CATALOGUE_KEY, value),
    now: Date.now,
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    publish,
  });
  makerCatalogue = catalogue;
  const stored = catalogue.stored();
  if (stored) publish(stored.models);
  book.addListRefresher(async () => {
    await catalogue.refresh();
    if (catalogue.lastFailure) console.warn(`The pricing catalogue was not refreshed: ${catalogue.lastFailure}`);
    return catalogue.status().error === null;
  });
  if (isInShell()) void catalogue.refresh();
  return catalogue;
}

/**
 * The page's official price checks: the stored rates go to the price book at once, a forced
 * check runs 6 seconds after start-up and a due one every 6 hours.
 */
export function pageOfficialPrices(): OfficialPriceChecks {
  if (officialChecks) return officialChecks;
  const book = pagePriceSources();
  const checks = new OfficialPriceChecks({
    readText: () => readStoredText(OFFICIAL_PRICES_KEY),
    write: (value) => writeStoredValue(OFFICIAL_PRICES_KEY, value),
    fetchDocument: async (source) => {
      try {
        const text = await call("fetch_pricing_document", { source });
        if (typeof text !== "string" || text === "") throw new Error("");
        return text;
      } catch (error) {
        throw errorText(error, "Could not download the pricing page").slice(0, 200) || "Could not download the pricing page";
      }
    },
    now: Date.now,
    publish: (rates) => book.setOfficial(rates),
  });
  officialChecks = checks;
  book.setOfficial(checks.rates());
  book.setChecker(() => checks.refresh(true));
  if (isInShell()) {
    setTimeout(() => {
      void checks.refresh(true).catch(() => undefined);
      setInterval(() => void checks.refresh().catch(() => undefined), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  }
  return checks;
}

/**
 * The store's usage hook over a ledger: every reading is recorded in the ledger, and the
 * thread keeps the plain running figure the conversation view shows.
 */
export function ledgerUsageHook(ledger: UsageLedgerModel): UsageLedger {
  return {
    setCumulative(threadId, previous, cumulative, turnId) {
      ledger.recordCumulative(threadId, cumulative, turnId ?? null);
      return plainUsageLedger.setCumulative(threadId, previous, cumulative, turnId);
    },
    addDelta(threadId, previous, delta, turnId, eventId) {
      ledger.recordDelta(threadId, delta, eventId ?? null, turnId ?? null);
      return plainUsageLedger.addDelta(threadId, previous, delta, turnId);
    },
  };
}

let ledger: UsageLedgerModel | null = null;

const HISTORY_QUEUE = 2_000;
let history: UsageHistory | null = null;
let historyLoad: Promise<UsageHistory | null> | null = null;
let historyQueue: AddedUsage[] = [];

/** The usage history, loaded on first use; amounts recorded meanwhile wait (the newest 2,000). */
export function pageUsageHistory(): Promise<UsageHistory | null> {
  historyLoad ??= import("./history").then(({ UsageHistory: History }) => {
    const made = new History({ readText: () => readStoredText(HISTORY_KEY), write: (value) => writeStoredValue(HISTORY_KEY, value), now: Date.now });
    for (const waiting of historyQueue) made.record(waiting);
    historyQueue = [];
    history = made;
    return made;
  }, () => null);
  return historyLoad;
}

function recordHistory(entry: AddedUsage): void {
  if (history) {
    history.record(entry);
    return;
  }
  historyQueue.push(entry);
  if (historyQueue.length > HISTORY_QUEUE) historyQueue.shift();
  void pageUsageHistory();
}

const REPRICE_AFTER_MS = 1_500;
let repriceTimer: ReturnType<typeof setTimeout> | null = null;
let lastRepricing: { summary: RepriceSummary; at: number } | null = null;
const repricingListeners = new Set<() => void>();

/** The last repricing that changed something, for the dashboard. */
export const pageRepricing = {
  last: () => lastRepricing,
  subscribe(listener: () => void): () => void {
    repricingListeners.add(listener);
    return () => void repricingListeners.delete(listener);
  },
};

/** Prices the usage history again with the evidence the price sources hold now. */
export async function repriceHistory(): Promise<RepriceSummary | null> {
  const made = pageUsageLedger();
  const loaded = await pageUsageHistory();
  if (!loaded) return null;
  const book = pagePriceSources();
  const summary = loaded.reprice(
    { ...made.corrections(), record: (corrections) => made.recordCorrections(corrections) },
    { catalogueRates: (key) => book.catalogueRates(key), epochs: (key) => pageOfficialPrices().prices().epochs[key] },
  );
  // A cohort brought back in step with its checkpoint changes only the history.
  made.flush();
  loaded.flush();
  if (summary.corrections > 0) {
    lastRepricing = { summary, at: Date.now() };
    for (const listener of [...repricingListeners]) listener();
  }
  return summary;
}

/** One repricing per burst of price changes. */
function scheduleRepricing(): void {
  if (repriceTimer !== null) clearTimeout(repriceTimer);
  repriceTimer = setTimeout(() => {
    repriceTimer = null;
    void repriceHistory().catch((error) => console.error("Past usage could not be repriced.", error));
  }, REPRICE_AFTER_MS);
}

/** The page's ledger; the first call creates it and hooks it to the close guard and the helper events. */
export function pageUsageLedger(): UsageLedgerModel {
  if (ledger) return ledger;
  const made = new UsageLedgerModel({
    readText: () => readStoredText(USAGE_LEDGER_KEY),
    // The history is written with the ledger.
    write: (entries) => {
      writeStoredValue(USAGE_LEDGER_KEY, entries);
      const retainedFrom = history?.flush();
      // Days the history let go of need no correction checkpoints any more.
      if (retainedFrom) ledger?.pruneCheckpoints(retainedFrom);
    },
    history: recordHistory,
    now: Date.now,
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    prices: pagePriceSources(),
  });
  ledger = made;
  pageOfficialPrices();
  pageMakerCatalogue();
  // New prices reach the threads they price; the usage history's repricing follows them.
  pagePriceSources().subscribe(() => {
    made.refreshRates();
    scheduleRepricing();
  });
  registerPendingSave(async () => {
    made.flush();
    if (historyLoad) (await historyLoad)?.flush();
    await flushStoredKeys([USAGE_LEDGER_KEY, HISTORY_KEY]);
  });
  if (typeof document !== "undefined") {
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") made.flush();
    });
  }
  if (isInShell()) {
    void listen<unknown>("background-helper-usage", (event) => {
      try {
        const payload = typeof event.payload === "string" ? (JSON.parse(event.payload) as unknown) : event.payload;
        const usage = helperUsageFromPayload(payload);
        if (usage) made.recordHelperUsage(usage);
      } catch {
        console.error("Background helper usage could not be recorded.");
      }
    }).catch(() => undefined);
  }
  return made;
}

/** After a completed OpenRouter turn: what the thread's estimate grew by goes into the cost ledger. */
export function recordTurnCost(threadId: string): void {
  try {
    addThreadCost(threadId);
  } catch (error) {
    console.error("The turn's cost could not be recorded.", error);
  }
}

function addThreadCost(threadId: string): void {
  const entry = pageUsageLedger().entry(threadId);
  if (!entry || entry.provider !== "openrouter" || entry.kind) return;
  const now = Date.now();
  const date = new Date(now);
  const today = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
  let stored: unknown = null;
  try {
    stored = JSON.parse(readStoredText(COST_LEDGER_KEY) ?? "null");
  } catch {
    stored = null;
  }
  const before = readCostRows(stored);
  const rows = addTurnCost(before, { threadId, projectPath: entry.projectPath, estimatedCost: entry.estimatedCost }, now, today);
  if (JSON.stringify(rows) !== JSON.stringify(before)) writeStoredValue(COST_LEDGER_KEY, rows);
}
