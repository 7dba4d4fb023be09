// The usage ledger: one entry per thread with its accumulated usage, its rate and its
// estimated cost, plus the archive, helper-model and OpenRouter-charge entries. Kept in
// memory and written a moment after the last change; the store hands it every reading.
import { addUsage, combineUsage, costAt, EMPTY_USAGE, hasTokens, normaliseTier, normaliseUsage, usageDelta, type Rate, type UsageRecord } from "./records";
import { CheckpointTable, CorrectionRows, type CorrectionCheckpoint } from "./corrections";
import { noPriceSources, PROVIDERS, rateOf, type PriceSources, type UsageProvider } from "./rates";

export const ARCHIVE_ID = "brenvolt:archived-usage";
export const CHARGES_ID = "openrouter:captured-charges";
export type { CorrectionCheckpoint } from "./corrections";
export { CorrectionRows } from "./corrections";

export const CORRECTIONS_ID = "brenvolt:pricing-corrections";
const APPLIED_MEMORY = 500;
const AUXILIARY_PREFIX = "brenvolt:auxiliary:";
const ARCHIVE_AFTER_MS = 90 * 24 * 60 * 60 * 1000;
const EVENT_MEMORY = 100;
const ID_MEMORY = 1000;
const AUXILIARY_LIMIT = 128;
const WRITE_DELAY_MS = 180;
export const HELPER_PURPOSES = ["thread-title", "run-discovery", "check-discovery", "preference-learning"] as const;

export interface ProviderAmount {
  cost: number;
  pricedTokens: number;
  unpricedTokens: number;
  totalTokens: number;
}

export interface LedgerEntry {
  threadId: string;
  provider: UsageProvider;
  model: string | null;
  projectPath: string | null;
  nativeParentThreadId?: string | null;
  pricing: Rate | null;
  usage: UsageRecord;
  cumulativeSnapshot: UsageRecord | null;
  estimatedCost: number;
  pricedTokens: number;
  unpricedTokens: number;
  providerUsage: Record<string, ProviderAmount> | null;
  requestedServiceTier: string | null;
  reportedServiceTier: string | null;
  eventIds: string[];
  countedInArchive?: boolean;
  reportedCost: number;
  reportedRequests: number;
  updatedAt: number;
  kind?: "auxiliary" | "openrouter-charge" | "pricing-correction";
  costBasis?: "legacy-assumed";
  purpose?: string;
  modelSource?: string;
  reportedCostRequests?: number;
  unavailableRequests?: number;
  partialRequests?: number;
  executionIds?: string[];
  chargeIds?: string[];
  archivedThreads?: number;
  archivedThreadIds?: string[];
  archivedSnapshots?: Record<string, UsageRecord>;
  /** Repricing adjustments per provider. */
  corrections?: Record<string, { cost: number; tokens: number }>;
  /** The last correction of each history cohort. */
  checkpoints?: CheckpointTable;
  appliedCorrectionIds?: string[];
  /** Checkpoints of days before this one were pruned with the history's retention. */
  prunedBefore?: string | null;
}

export interface ThreadMetadata {
  provider?: string;
  model?: string | null;
  projectPath?: string | null;
  nativeParentThreadId?: string | null;
  pricing?: Rate | null;
  requestedServiceTier?: string | null;
  reportedServiceTier?: string | null;
}

export interface HelperUsage {
  executionId: string;
  provider: string;
  model: string;
  purpose: string;
  modelSource?: string;
  serviceTier?: string | null;
  serviceTierSource?: "reported" | "requested" | "unknown";
  requestedServiceTier?: string | null;
  tokenAvailability: "reported" | "partial" | "unavailable";
  usage: UsageRecord | null;
  reportedCost: number | null;
}

export interface LedgerTotals {
  estimatedCost: number;
  pricedTokens: number;
  unpricedTokens: number;
  totalTokens: number;
  threads: number;
  providers: Array<{ provider: string } & ProviderAmount>;
  reportedOpenRouterSpend: number;
}

export interface LedgerDeps {
  /** The stored text of the ledger, or null. */
  readText(): string | null;
  write(entries: Record<string, LedgerEntry>): void;
  now(): number;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  prices?: PriceSources;
  /** Every amount added, for the usage history. */
  history?(entry: AddedUsage): void;
}

/** One amount the ledger added, as the usage history records it. */
export interface AddedUsage {
  at: number;
  threadId: string;
  turnId: string | null;
  provider: string;
  model: string | null;
  usage: UsageRecord;
  pricing: Rate | null;
  auxiliary?: boolean;
}

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {});
const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);
const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const strings = (value: unknown, limit: number): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string").slice(-limit) : []);
const provider = (value: unknown): UsageProvider => (PROVIDERS.includes(value as UsageProvider) ? (value as UsageProvider) : "unknown");
const day = (ms: number) => new Date(ms).toISOString().slice(0, 10);
const nearly = (a: number, b: number) => Math.abs(a - b) <= 1e-7 || Math.abs(a - b) <= Math.abs(b) * 1e-12;

function readRate(raw: unknown): Rate | null {
  const rate = obj(raw);
  if (typeof rate.inputPerMillion !== "number" || typeof rate.outputPerMillion !== "number") return null;
  return rate as unknown as Rate;
}

function blankEntry(threadId: string, now: number): LedgerEntry {
  return {
    threadId, provider: "unknown", model: null, projectPath: null, pricing: null, usage: { ...EMPTY_USAGE }, cumulativeSnapshot: null,
    estimatedCost: 0, pricedTokens: 0, unpricedTokens: 0, providerUsage: null, requestedServiceTier: null, reportedServiceTier: null,
    eventIds: [], reportedCost: 0, reportedRequests: 0, updatedAt: now,
  };
}

const amountOf = (entry: LedgerEntry): ProviderAmount => ({
  cost: entry.estimatedCost, pricedTokens: entry.pricedTokens, unpricedTokens: entry.unpricedTokens, totalTokens: entry.usage.totalTokens,
});

function addAmount(into: Record<string, ProviderAmount>, key: string, amount: ProviderAmount): void {
  const have = into[key] ?? { cost: 0, pricedTokens: 0, unpricedTokens: 0, totalTokens: 0 };
  into[key] = { cost: have.cost + amount.cost, pricedTokens: have.pricedTokens + amount.pricedTokens, unpricedTokens: have.unpricedTokens + amount.unpricedTokens, totalTokens: have.totalTokens + amount.totalTokens };
}

/** A stored entry as the ledger works with it, or null when it cannot be one. */
export function readEntry(key: string, raw: unknown): LedgerEntry | null {
  const stored = obj(raw);
  const threadId = text(stored.threadId);
  if (threadId === null || threadId !== key || typeof stored.usage !== "object" || stored.usage === null) return null;
  const entry: LedgerEntry = {
    ...blankEntry(threadId, num(stored.updatedAt)),
    provider: provider(stored.provider),
    model: text(stored.model),
    projectPath: text(stored.projectPath),
    pricing: readRate(stored.pricing),
    usage: normaliseUsage(stored.usage, false),
    cumulativeSnapshot: stored.cumulativeSnapshot ? normaliseUsage(stored.cumulativeSnapshot, false) : null,
    estimatedCost: num(stored.estimatedCost),
    pricedTokens: num(stored.pricedTokens),
    unpricedTokens: num(stored.unpricedTokens),
    requestedServiceTier: normaliseTier(stored.requestedServiceTier),
    reportedServiceTier: normaliseTier(stored.reportedServiceTier),
    eventIds: strings(stored.eventIds, EVENT_MEMORY),
    reportedCost: num(stored.reportedCost),
    reportedRequests: num(stored.reportedRequests),
  };
  if (text(stored.nativeParentThreadId)) entry.nativeParentThreadId = stored.nativeParentThreadId as string;
  if (stored.countedInArchive === true) entry.countedInArchive = true;
  for (const name of ["kind", "purpose", "modelSource", "costBasis"] as const) if (text(stored[name])) (entry as unknown as Json)[name] = stored[name];
  for (const name of ["reportedCostRequests", "unavailableRequests", "partialRequests", "archivedThreads"] as const) if (name in stored) entry[name] = num(stored[name]);
  if ("executionIds" in stored) entry.executionIds = strings(stored.executionIds, ID_MEMORY);
  if ("chargeIds" in stored) entry.chargeIds = strings(stored.chargeIds, ID_MEMORY);
  if ("archivedThreadIds" in stored) entry.archivedThreadIds = strings(stored.archivedThreadIds, Number.MAX_SAFE_INTEGER);
  if ("archivedSnapshots" in stored) {
    const snapshots = Object.create(null) as Record<string, UsageRecord>;
    for (const [id, snapshot] of Object.entries(obj(stored.archivedSnapshots))) if (id !== "__proto__") snapshots[id] = normaliseUsage(snapshot, false);
    entry.archivedSnapshots = snapshots;
  }
  if (entry.kind === "pricing-correction") readCorrections(entry, stored);
  // A legacy entry without a stored cost is priced once, as though both cache kinds were reported.
  if (stored.estimatedCost === undefined && entry.pricing && hasTokens(entry.usage)) {
    const cost = costAt({ ...entry.usage, cacheReadReported: true, cacheWriteReported: true, cacheReadUnknownTokens: 0, cacheWriteUnknownTokens: 0, tokenAvailability: "reported" }, entry.pricing);
    if (cost !== null) {
      entry.estimatedCost = cost;
      entry.pricedTokens = entry.usage.inputTokens + entry.usage.outputTokens;
      entry.unpricedTokens = Math.max(0, entry.usage.totalTokens - entry.pricedTokens);
      entry.costBasis = "legacy-assumed";
    }
  }
  const amounts = Object.create(null) as Record<string, ProviderAmount>;
  for (const [name, value] of Object.entries(obj(stored.providerUsage))) {
    if (name === "__proto__") continue;
    const amount = obj(value);
    amounts[name] = { cost: num(amount.cost), pricedTokens: num(amount.pricedTokens), unpricedTokens: num(amount.unpricedTokens), totalTokens: num(amount.totalTokens) };
  }
  if (Object.keys(amounts).length > 0) {
    const sum = Object.values(amounts).reduce((a, b) => ({ cost: a.cost + b.cost, pricedTokens: a.pricedTokens + b.pricedTokens, unpricedTokens: a.unpricedTokens + b.unpricedTokens, totalTokens: a.totalTokens + b.totalTokens }));
    const own = amountOf(entry);
    const adds = nearly(sum.cost, own.cost) && nearly(sum.pricedTokens, own.pricedTokens) && nearly(sum.unpricedTokens, own.unpricedTokens) && nearly(sum.totalTokens, own.totalTokens);
    entry.providerUsage = adds ? amounts : { unknown: own };
  }
  return entry;
}

function readCorrections(entry: LedgerEntry, stored: Json): void {
  const corrections = Object.create(null) as Record<string, { cost: number; tokens: number }>;
  for (const [name, value] of Object.entries(obj(stored.corrections))) {
    if (name === "__proto__") continue;
    const amount = obj(value);
    corrections[name] = { cost: typeof amount.cost === "number" && Number.isFinite(amount.cost) ? amount.cost : 0, tokens: num(amount.tokens) };
  }
  const checkpoints = new CheckpointTable();
  const rows = new CorrectionRows();
  for (const [cohort, value] of Object.entries(obj(stored.checkpoints))) {
    const point = obj(value);
    const rate = readRate(point.rate);
    if (cohort === "__proto__" || !rate || typeof point.id !== "string" || typeof point.day !== "string" || typeof point.revision !== "number") continue;
    if (!Array.isArray(point.tokens) || point.tokens.length !== 5 || !point.tokens.every((count) => typeof count === "number")) continue;
    rows.addPoint(cohort, {
      id: point.id, day: point.day, provider: typeof point.provider === "string" ? point.provider : "unknown", revision: point.revision, rate, was: readRate(point.was),
      basis: point.basis === "catalog" ? "catalog" : "observed", tokens: point.tokens as number[], cost: num(point.cost),
      delta: typeof point.delta === "number" && Number.isFinite(point.delta) ? point.delta : 0, pricedTokens: num(point.pricedTokens),
    });
  }
  for (let row = 0; row < rows.length; row += 1) checkpoints.set(rows, row);
  entry.corrections = corrections;
  entry.checkpoints = checkpoints;
  entry.appliedCorrectionIds = strings(stored.appliedCorrectionIds, Number.MAX_SAFE_INTEGER);
  entry.prunedBefore = text(stored.prunedBefore);
}

export class UsageLedgerModel {
  #deps: LedgerDeps;
  #entries: Map<string, LedgerEntry> | null = null;
  #readText: string | null = null;
  #timer: unknown = null;
  #armedAt = 0;
  #changedAt = 0;
  #dirty = false;
  /** Each entry's last event ids, kept beside the array they were read from. */
  #rings = new WeakMap<LedgerEntry, EventRing>();
  /** Entries whose ring took ids their stored array does not show yet. */
  #unwritten = new Set<LedgerEntry>();
  #listeners = new Set<() => void>();
  #version = 0;

  constructor(deps: LedgerDeps) {
    this.#deps = deps;
  }

  get prices(): PriceSources {
    return this.#deps.prices ?? noPriceSources;
  }

  /** The entries, re-read only when the stored text changed and nothing is waiting to be written. */
  #all(): Map<string, LedgerEntry> {
    if (this.#entries && this.#dirty) return this.#entries;
    const stored = this.#deps.readText();
    if (this.#entries && stored === this.#readText) return this.#entries;
    const entries = new Map<string, LedgerEntry>();
    let parsed: unknown = null;
    try {
      parsed = stored ? JSON.parse(stored) : null;
    } catch {
      parsed = null;
    }
    for (const [key, raw] of Object.entries(obj(parsed))) {
      if (key === "__proto__") continue;
      const entry = readEntry(key, raw);
      if (entry) entries.set(key, entry);
    }
    this.#entries = entries;
    this.#readText = stored;
    return entries;
  }

  entry(threadId: string): LedgerEntry | undefined {
    const entry = this.#all().get(threadId);
    if (entry) this.#writeIds(entry);
    return entry;
  }

  entries(): LedgerEntry[] {
    const entries = this.#all();
    this.#writeAllIds();
    return [...entries.values()];
  }

  /** Changes with every write, for views that redraw after one. */
  version = (): number => this.#version;

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  /**
   * Marks a change; the write follows 180 ms after the last one. The timer is armed once: when it
   * fires after later changes, it waits out the rest of their delay, so a stream of deltas does
   * not re-arm it for each.
   */
  #changed(at?: number): void {
    this.#dirty = true;
    this.#changedAt = at ?? this.#deps.now();
    if (this.#timer === null) this.#arm(this.#changedAt, WRITE_DELAY_MS);
  }

  #arm(at: number, delay: number): void {
    this.#armedAt = at;
    this.#timer = this.#deps.setTimer(() => {
      this.#timer = null;
      const rest = this.#changedAt + WRITE_DELAY_MS - this.#deps.now();
      if (this.#changedAt > this.#armedAt && rest > 0) this.#arm(this.#changedAt, rest);
      else this.flush();
    }, delay);
  }

  /** Remembers an event id among the entry's last ones; false when it is among them already. */
  #rememberEvent(entry: LedgerEntry, eventId: string): boolean {
    let ring = this.#rings.get(entry);
    if (!ring || ring.source !== entry.eventIds) {
      ring = new EventRing(entry.eventIds);
      this.#rings.set(entry, ring);
    }
    if (!ring.remember(eventId)) return false;
    this.#unwritten.add(entry);
    return true;
  }

  /** Brings an entry's stored array of event ids up to its ring. */
  #writeIds(entry: LedgerEntry): void {
    if (!this.#unwritten.delete(entry)) return;
    const ring = this.#rings.get(entry);
    if (ring) entry.eventIds = ring.source = ring.ids();
  }

  #writeAllIds(): void {
    for (const entry of [...this.#unwritten]) this.#writeIds(entry);
  }

  /** Writes pending changes now: newest first, after folding old threads into the archive. */
  flush(): void {
    if (this.#timer !== null) this.#deps.clearTimer(this.#timer);
    this.#timer = null;
    if (!this.#dirty || !this.#entries) return;
    this.#writeAllIds();
    this.#archive();
    const sorted = [...this.#entries.values()].sort((a, b) => b.updatedAt - a.updatedAt);
    const stored = Object.create(null) as Record<string, LedgerEntry>;
    for (const entry of sorted) stored[entry.threadId] = entry;
    this.#entries = new Map(sorted.map((entry) => [entry.threadId, entry]));
    this.#deps.write(stored);
    this.#readText = this.#deps.readText();
    this.#dirty = false;
    this.#version += 1;
    for (const listener of [...this.#listeners]) listener();
  }

  #archive(): void {
    const entries = this.#entries!;
    const cutoff = this.#deps.now() - ARCHIVE_AFTER_MS;
    for (const entry of [...entries.values()]) {
      if (entry.kind || entry.threadId === ARCHIVE_ID || entry.updatedAt >= cutoff) continue;
      entries.delete(entry.threadId);
      if (!hasTokens(entry.usage) && entry.reportedRequests === 0) continue;
      const archive = entries.get(ARCHIVE_ID) ?? { ...blankEntry(ARCHIVE_ID, entry.updatedAt), archivedThreads: 0, archivedThreadIds: [], archivedSnapshots: Object.create(null) as Record<string, UsageRecord> };
      const amounts = Object.create(null) as Record<string, ProviderAmount>;
      for (const [name, amount] of Object.entries(archive.providerUsage ?? { [archive.provider]: amountOf(archive) })) if (hasAmount(amount)) addAmount(amounts, name, amount);
      for (const [name, amount] of Object.entries(entry.providerUsage ?? { [entry.provider]: amountOf(entry) })) addAmount(amounts, name, amount);
      archive.usage = combineUsage(archive.usage, entry.usage);
      archive.estimatedCost += entry.estimatedCost;
      archive.pricedTokens += entry.pricedTokens;
      archive.unpricedTokens += entry.unpricedTokens;
      archive.reportedCost += entry.reportedCost;
      archive.reportedRequests += entry.reportedRequests;
      archive.providerUsage = amounts;
      if (!entry.countedInArchive && !entry.nativeParentThreadId) archive.archivedThreads = (archive.archivedThreads ?? 0) + 1;
      archive.archivedThreadIds = [...(archive.archivedThreadIds ?? []), entry.threadId];
      if (entry.cumulativeSnapshot) archive.archivedSnapshots![entry.threadId] = entry.cumulativeSnapshot;
      archive.updatedAt = Math.max(archive.updatedAt, entry.updatedAt);
      entries.set(ARCHIVE_ID, archive);
    }
  }

  #entryFor(threadId: string): LedgerEntry {
    const entries = this.#all();
    const found = entries.get(threadId);
    if (found) return found;
    const entry = blankEntry(threadId, this.#deps.now());
    entries.set(threadId, entry);
    return entry;
  }

  #rateFor(entry: Pick<LedgerEntry, "provider" | "model">, tier: string | null): Rate | null {
    return rateOf(this.prices, entry.provider, entry.model, day(this.#deps.now()), tier);
  }

  /** Sets who served the thread and at what rate; a change of provider keeps the old amounts apart. */
  setThreadMetadata(threadId: string, metadata: ThreadMetadata): void {
    const entry = this.#entryFor(threadId);
    const nextProvider = metadata.provider !== undefined ? provider(metadata.provider) : entry.provider;
    const nextModel = metadata.model !== undefined ? metadata.model : entry.model;
    if (nextProvider !== entry.provider && hasTokens(entry.usage)) {
      const amounts = Object.create(null) as Record<string, ProviderAmount>;
      for (const [name, amount] of Object.entries(entry.providerUsage ?? { [entry.provider]: amountOf(entry) })) addAmount(amounts, name, amount);
      entry.providerUsage = amounts;
    }
    // OpenAI rates depend on the tier; a thread without a known tier has none yet.
    const tier = entry.reportedServiceTier ?? (metadata.requestedServiceTier !== undefined ? normaliseTier(metadata.requestedServiceTier) : entry.requestedServiceTier) ?? entry.usage.serviceTier;
    const candidate = metadata.pricing ?? this.#rateFor({ provider: nextProvider, model: nextModel }, nextProvider === "openai" ? tier : "standard")
      ?? (nextProvider === entry.provider && nextModel === entry.model ? entry.pricing : null);
    if (!sameRate(candidate, entry.pricing)) entry.pricing = candidate;
    entry.provider = nextProvider;
    entry.model = nextModel;
    if (metadata.projectPath !== undefined) entry.projectPath = metadata.projectPath;
    if (metadata.nativeParentThreadId !== undefined) entry.nativeParentThreadId = metadata.nativeParentThreadId;
    if (metadata.requestedServiceTier !== undefined) entry.requestedServiceTier = normaliseTier(metadata.requestedServiceTier);
    if (metadata.reportedServiceTier !== undefined) entry.reportedServiceTier = normaliseTier(metadata.reportedServiceTier);
    if (hasTokens(entry.usage) && entry.estimatedCost === 0 && entry.pricedTokens === 0) {
      const cost = costAt(entry.usage, entry.pricing);
      if (cost !== null) {
        entry.estimatedCost = cost;
        entry.pricedTokens = entry.usage.inputTokens + entry.usage.outputTokens;
        entry.unpricedTokens = Math.max(0, entry.usage.totalTokens - entry.pricedTokens);
      }
    }
    entry.updatedAt = this.#deps.now();
    this.#changed();
  }

  providerOf(threadId: string): string | null {
    const entry = this.entry(threadId);
    return entry && entry.provider !== "unknown" ? entry.provider : null;
  }

  setReportedServiceTier(threadId: string, tier: string | null): void {
    this.#entryFor(threadId).reportedServiceTier = normaliseTier(tier);
    this.#changed();
  }

  recordContext(threadId: string, reading: Partial<UsageRecord>): void {
    const entry = this.#entryFor(threadId);
    entry.usage = combineUsage(entry.usage, { ...normaliseUsage({ ...EMPTY_USAGE, ...reading }, true), contextSnapshotReported: true, totalTokens: 0, inputTokens: 0, cachedInputTokens: 0, cacheWriteInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0, serviceTier: null, requestedServiceTier: null });
    entry.updatedAt = this.#deps.now();
    this.#changed();
  }

  /** A provider's cumulative reading for the thread: what it adds beyond the last one is recorded. */
  recordCumulative(threadId: string, cumulative: unknown, turnId: string | null = null): void {
    const entry = this.#entryFor(threadId);
    const reading = normaliseUsage(cumulative, true);
    const delta = usageDelta(reading, entry.cumulativeSnapshot, hasTokens(entry.usage));
    entry.cumulativeSnapshot = { ...reading, contextSnapshotReported: false };
    this.#add(entry, { ...delta, contextSnapshotReported: reading.contextSnapshotReported, contextTokens: reading.contextTokens, contextInputTokens: reading.contextInputTokens, contextOutputTokens: reading.contextOutputTokens, contextCachedInputTokens: reading.contextCachedInputTokens, contextReasoningOutputTokens: reading.contextReasoningOutputTokens, contextWindow: reading.contextWindow }, turnId);
  }

  /** One usage delta, once per event id. */
  recordDelta(threadId: string, delta: unknown, eventId: string | null, turnId: string | null = null): void {
    const entry = this.#entryFor(threadId);
    if (eventId !== null && !this.#rememberEvent(entry, eventId)) return;
    const model = text(obj(delta).model);
    if (model && model !== "<synthetic>" && model !== entry.model && (entry.provider === "claude" || entry.provider === "unknown")) {
      this.setThreadMetadata(threadId, { provider: entry.provider === "unknown" ? "claude" : entry.provider, model });
    }
    this.#add(entry, normaliseUsage(delta, true), turnId);
  }

  /** Adds a delta the ledger owns (it is changed in place) to the entry. */
  #add(entry: LedgerEntry, delta: UsageRecord, turnId: string | null = null): void {
    if (entry.reportedServiceTier) {
      delta.serviceTier = entry.reportedServiceTier;
      delta.serviceTierSource = "reported";
    } else if (!delta.serviceTier && entry.requestedServiceTier) {
      delta.serviceTier = entry.requestedServiceTier;
      delta.serviceTierSource = "requested";
    }
    if (entry.provider === "openai" && (entry.pricing?.serviceTier ?? null) !== delta.serviceTier) {
      entry.pricing = this.#rateFor(entry, delta.serviceTier);
    }
    const at = this.#deps.now();
    const cost = costAt(delta, entry.pricing);
    const priced = cost !== null ? delta.inputTokens + delta.outputTokens : 0;
    const unpriced = cost !== null ? Math.max(0, delta.totalTokens - delta.inputTokens - delta.outputTokens) : Math.max(delta.totalTokens, delta.inputTokens + delta.outputTokens);
    entry.estimatedCost += cost ?? 0;
    entry.pricedTokens += priced;
    entry.unpricedTokens += unpriced;
    if (hasTokens(delta)) {
      this.#deps.history?.({ at, threadId: entry.threadId, turnId, provider: entry.provider, model: entry.model, usage: delta, pricing: entry.pricing });
    }
    addUsage(entry.usage, delta);
    // Amounts kept per provider (the thread changed provider) take this one's share.
    if (entry.providerUsage) addAmount(entry.providerUsage, entry.provider, { cost: cost ?? 0, pricedTokens: priced, unpricedTokens: unpriced, totalTokens: delta.totalTokens });
    entry.updatedAt = at;
    this.#changed(at);
  }

  /**
   * A native Claude worker's message: its input once (partial while the output is not known),
   * then each output count beyond the largest already recorded for that message under the
   * parent, as a pure output delta.
   */
  recordNativeWorkerUsage(childId: string, parentId: string, messageId: string, input: unknown, outputSoFar: number | null, model: string | null = null): void {
    if (childId === "" || parentId === "" || messageId === "") return;
    const entries = this.#all();
    this.#writeAllIds();
    const entry = this.#entryFor(childId);
    if (entry.nativeParentThreadId !== parentId || entry.provider !== "claude" || (model && model !== entry.model)) {
      this.setThreadMetadata(childId, { provider: "claude", ...(model ? { model } : {}), nativeParentThreadId: parentId });
    }
    const reading = normaliseUsage(input, true);
    const bothCaches = reading.cacheReadReported && reading.cacheWriteReported;
    const inputId = `claude-assistant:${messageId}:input`;
    const underParent = [...entries.values()].filter((other) => other.threadId === childId || other.nativeParentThreadId === parentId);
    if (!underParent.some((other) => other.eventIds.includes(inputId))) {
      const known = outputSoFar !== null;
      const availability = !known || reading.tokenAvailability === "partial" ? "partial" : reading.tokenAvailability;
      const inputPart = normaliseUsage({ ...reading, outputTokens: 0, reasoningOutputTokens: 0, totalTokens: reading.inputTokens, tokenAvailability: availability, context: undefined }, true);
      entry.eventIds = [...entry.eventIds, inputId].slice(-EVENT_MEMORY);
      this.#add(entry, { ...inputPart, cacheReadReported: reading.cacheReadReported, cacheWriteReported: reading.cacheWriteReported }, null);
    }
    if (outputSoFar === null || !Number.isFinite(outputSoFar) || outputSoFar <= 0) return;
    const prefix = `claude-assistant:${messageId}:output:`;
    let recorded = 0;
    for (const other of underParent) {
      for (const id of other.eventIds) if (id.startsWith(prefix)) recorded = Math.max(recorded, Number(id.slice(prefix.length)) || 0);
    }
    const output = Math.round(outputSoFar);
    if (output <= recorded) return;
    entry.eventIds = [...entry.eventIds, `${prefix}${output}`].slice(-EVENT_MEMORY);
    const delta = normaliseUsage({
      totalTokens: output - recorded, inputTokens: 0, cachedInputTokens: 0, cacheWriteInputTokens: 0, outputTokens: output - recorded, reasoningOutputTokens: 0,
      cacheReadReported: bothCaches, cacheWriteReported: bothCaches, tokenAvailability: bothCaches ? "reported" : "partial",
    }, true);
    this.#add(entry, delta, null);
  }

  /** A native child known under two ids under one parent: the old entry's amounts move to the new id. */
  mergeNativeEntry(fromId: string, toId: string): void {
    const entries = this.#all();
    this.#writeAllIds();
    const from = entries.get(fromId);
    if (!from || fromId === toId || !from.nativeParentThreadId) return;
    const into = entries.get(toId);
    if (into && into.nativeParentThreadId !== from.nativeParentThreadId) return;
    if (!into) {
      entries.delete(fromId);
      entries.set(toId, { ...from, threadId: toId });
      this.#changed();
      return;
    }
    into.usage = combineUsage(into.usage, from.usage);
    into.estimatedCost += from.estimatedCost;
    into.pricedTokens += from.pricedTokens;
    into.unpricedTokens += from.unpricedTokens;
    into.reportedCost += from.reportedCost;
    into.reportedRequests += from.reportedRequests;
    into.eventIds = [...new Set([...from.eventIds, ...into.eventIds])].slice(-EVENT_MEMORY);
    into.updatedAt = Math.max(into.updatedAt, from.updatedAt);
    entries.delete(fromId);
    this.#changed();
  }

  /** A helper-model run's usage, once per execution id across every helper entry. */
  recordHelperUsage(usage: HelperUsage): boolean {
    if (usage.executionId.length === 0 || usage.executionId.length > 200) return false;
    if (!PROVIDERS.includes(usage.provider as UsageProvider) || usage.model.length < 1 || usage.model.length > 160) return false;
    if (!(HELPER_PURPOSES as readonly string[]).includes(usage.purpose)) return false;
    const entries = this.#all();
    for (const entry of entries.values()) if (entry.kind === "auxiliary" && entry.executionIds?.includes(usage.executionId)) return false;
    let id = `${AUXILIARY_PREFIX}${usage.provider}:${usage.purpose}:${usage.model}`;
    const auxiliary = [...entries.values()].filter((entry) => entry.kind === "auxiliary" && !entry.threadId.endsWith(":overflow"));
    if (!entries.has(id) && auxiliary.length >= AUXILIARY_LIMIT) id = `${AUXILIARY_PREFIX}${usage.provider}:${usage.purpose}:overflow`;
    let entry = entries.get(id);
    if (!entry) {
      entry = {
        ...blankEntry(id, this.#deps.now()), kind: "auxiliary", provider: provider(usage.provider), model: id.endsWith(":overflow") ? null : usage.model,
        purpose: usage.purpose, modelSource: usage.modelSource ?? "unknown", reportedCostRequests: 0, unavailableRequests: 0, partialRequests: 0, executionIds: [],
      };
      entries.set(id, entry);
      entry.pricing = this.#rateFor(entry, "standard");
    }
    entry.executionIds = [...(entry.executionIds ?? []), usage.executionId].slice(-ID_MEMORY);
    entry.reportedRequests += 1;
    if (usage.reportedCost !== null && Number.isFinite(usage.reportedCost) && usage.reportedCost >= 0) {
      entry.reportedCost += usage.reportedCost;
      entry.reportedCostRequests = (entry.reportedCostRequests ?? 0) + 1;
    }
    if (!usage.usage || usage.tokenAvailability === "unavailable") entry.unavailableRequests = (entry.unavailableRequests ?? 0) + 1;
    if (usage.tokenAvailability === "partial") entry.partialRequests = (entry.partialRequests ?? 0) + 1;
    if (usage.usage) {
      const record: UsageRecord = {
        ...usage.usage,
        tokenAvailability: usage.tokenAvailability,
        serviceTier: usage.serviceTierSource && usage.serviceTierSource !== "unknown" ? normaliseTier(usage.serviceTier) : null,
        serviceTierSource: usage.serviceTierSource ?? "unknown",
        requestedServiceTier: normaliseTier(usage.requestedServiceTier),
      };
      if (entry.provider === "openai" && record.serviceTier !== (entry.pricing?.serviceTier ?? null)) entry.pricing = this.#rateFor(entry, record.serviceTier);
      this.#deps.history?.({ at: this.#deps.now(), threadId: entry.threadId, turnId: null, provider: entry.provider, model: usage.model, usage: record, pricing: entry.pricing, auxiliary: true });
      const cost = costAt(record, entry.pricing);
      if (cost !== null) {
        entry.estimatedCost += cost;
        entry.pricedTokens += record.inputTokens + record.outputTokens;
        entry.unpricedTokens += Math.max(0, record.totalTokens - record.inputTokens - record.outputTokens);
      } else {
        entry.unpricedTokens += Math.max(record.totalTokens, record.inputTokens + record.outputTokens);
      }
      entry.usage = combineUsage(entry.usage, record);
    }
    entry.updatedAt = this.#deps.now();
    this.#changed();
    return true;
  }

  /** An OpenRouter charge the relay reported, once per id. */
  recordOpenRouterCharge(charge: { id: string; cost: number }): boolean {
    if (charge.id.length < 1 || charge.id.length > 240 || !Number.isFinite(charge.cost) || charge.cost < 0) return false;
    const entries = this.#all();
    const entry = entries.get(CHARGES_ID) ?? { ...blankEntry(CHARGES_ID, this.#deps.now()), kind: "openrouter-charge" as const, provider: "openrouter" as const, chargeIds: [] };
    if (entry.chargeIds?.includes(charge.id)) return false;
    entry.chargeIds = [...(entry.chargeIds ?? []), charge.id].slice(-ID_MEMORY);
    entry.reportedCost += charge.cost;
    entry.reportedRequests += 1;
    entry.updatedAt = this.#deps.now();
    entries.set(CHARGES_ID, entry);
    this.#changed();
    return true;
  }

  /** The sums over the whole ledger, the archive included. */
  totals(): LedgerTotals {
    const totals: LedgerTotals = { estimatedCost: 0, pricedTokens: 0, unpricedTokens: 0, totalTokens: 0, threads: 0, providers: [], reportedOpenRouterSpend: 0 };
    const providers = Object.create(null) as Record<string, ProviderAmount>;
    for (const entry of this.#all().values()) {
      if (entry.kind === "pricing-correction") {
        for (const [name, amount] of Object.entries(entry.corrections ?? {})) {
          totals.estimatedCost += amount.cost;
          totals.pricedTokens += amount.tokens;
          totals.unpricedTokens = Math.max(0, totals.unpricedTokens - amount.tokens);
          addAmount(providers, name, { cost: amount.cost, pricedTokens: amount.tokens, unpricedTokens: -amount.tokens, totalTokens: 0 });
        }
        continue;
      }
      totals.estimatedCost += entry.estimatedCost;
      totals.pricedTokens += entry.pricedTokens;
      totals.unpricedTokens += entry.unpricedTokens;
      totals.totalTokens += entry.usage.totalTokens;
      if (entry.threadId === ARCHIVE_ID) totals.threads += entry.archivedThreads ?? 0;
      else if (!entry.kind && !entry.nativeParentThreadId && !entry.countedInArchive) totals.threads += 1;
      for (const [name, amount] of Object.entries(entry.providerUsage ?? { [entry.provider]: amountOf(entry) })) if (hasAmount(amount)) addAmount(providers, name, amount);
      if (entry.kind !== "auxiliary" || entry.provider === "openrouter") totals.reportedOpenRouterSpend += entry.reportedCost;
    }
    totals.providers = Object.entries(providers).map(([name, amount]) => ({ provider: name, ...amount })).sort((a, b) => b.cost - a.cost || b.totalTokens - a.totalTokens);
    return totals;
  }

  /** The repricing corrections recorded so far: the checkpoint of each cohort, the applied ids and the pruning day. */
  corrections(): { checkpoints: { get(cohort: string): CorrectionCheckpoint | undefined; readonly size: number; values(): Iterable<CorrectionCheckpoint> }; applied: ReadonlySet<string>; prunedBefore: string | null } {
    const entry = this.#all().get(CORRECTIONS_ID);
    return {
      checkpoints: entry?.checkpoints ?? new CheckpointTable(),
      applied: new Set(entry?.appliedCorrectionIds ?? []),
      prunedBefore: entry?.prunedBefore ?? null,
    };
  }

  #correctionsEntry(): LedgerEntry {
    const entries = this.#all();
    let entry = entries.get(CORRECTIONS_ID);
    if (!entry) {
      entry = {
        ...blankEntry(CORRECTIONS_ID, this.#deps.now()), kind: "pricing-correction",
        corrections: Object.create(null) as Record<string, { cost: number; tokens: number }>,
        checkpoints: new CheckpointTable(), appliedCorrectionIds: [], prunedBefore: null,
      };
      entries.set(CORRECTIONS_ID, entry);
    }
    entry.checkpoints ??= new CheckpointTable();
    return entry;
  }

  /**
   * Repricing corrections of history cohorts: each id adds its cost and newly priced tokens to
   * its provider once; the checkpoint of the cohort is kept either way.
   */
  recordCorrections(corrections: CorrectionRows): void {
    if (corrections.length === 0) return;
    const entry = this.#correctionsEntry();
    const applied = new Set(entry.appliedCorrectionIds);
    const ids = [...entry.appliedCorrectionIds!];
    const amounts = entry.corrections!;
    const checkpoints = entry.checkpoints!;
    // Rows come grouped by provider: its sums are looked up again only when it changes.
    let name: string | null = null;
    let have = { cost: 0, tokens: 0 };
    for (let row = 0; row < corrections.length; row += 1) {
      checkpoints.set(corrections, row);
      const id = corrections.id(row);
      if (applied.has(id)) continue;
      applied.add(id);
      ids.push(id);
      if (corrections.provider(row) !== name) {
        name = corrections.provider(row);
        have = amounts[name] ?? (amounts[name] = { cost: 0, tokens: 0 });
      }
      have.cost += corrections.number(row, 6);
      have.tokens += corrections.number(row, 7);
    }
    entry.appliedCorrectionIds = ids.slice(-Math.max(APPLIED_MEMORY, corrections.length));
    entry.updatedAt = this.#deps.now();
    this.#changed();
  }

  /** Drops the checkpoints of days before `day`, which the history no longer holds. */
  pruneCheckpoints(day: string): void {
    const entry = this.#all().get(CORRECTIONS_ID);
    if (!entry) return;
    entry.checkpoints?.pruneBefore(day);
    entry.prunedBefore = day;
    this.#changed();
  }

  /** Prices every entry again from its usage, after the price sources changed; for entries whose rate changed. */
  refreshRates(): void {
    for (const entry of this.#all().values()) {
      if (entry.kind || entry.threadId === ARCHIVE_ID || !entry.model) continue;
      const rate = this.#rateFor(entry, entry.usage.serviceTier ?? "standard");
      if (rate && !sameRate(rate, entry.pricing) && entry.pricedTokens === 0 && hasTokens(entry.usage)) this.setThreadMetadata(entry.threadId, { pricing: rate });
      else if (rate && !sameRate(rate, entry.pricing)) {
        entry.pricing = rate;
        this.#changed();
      }
    }
  }
}

/** Index slots of an event ring: a power of two well above the ids it holds, so chains stay short. */
const EVENT_SLOTS = 256;

/**
 * The last `EVENT_MEMORY` event ids of an entry in a fixed ring, with a fixed index beside it:
 * per hash of an id, the sequence number of the newest id with that hash, and per ring slot the
 * one before it with the same hash. A look-up walks that chain while it stays among the last ids;
 * nothing grows, is deleted or is copied per id.
 */
class EventRing {
  /** The array this ring was read from or last written to. */
  source: string[];
  #ids: string[] = new Array<string>(EVENT_MEMORY).fill("");
  #newest = new Int32Array(EVENT_SLOTS).fill(-1);
  #before = new Int32Array(EVENT_MEMORY);
  #taken = 0;

  constructor(stored: string[]) {
    this.source = stored;
    for (let index = Math.max(0, stored.length - EVENT_MEMORY); index < stored.length; index += 1) this.#take(stored[index], slotOf(stored[index]));
  }

  /** Takes the id unless it is among the last ones; false when it is. */
  remember(id: string): boolean {
    const slot = slotOf(id);
    const oldest = this.#taken - EVENT_MEMORY;
    for (let at = this.#newest[slot]; at >= 0 && at >= oldest; at = this.#before[at % EVENT_MEMORY]) {
      if (this.#ids[at % EVENT_MEMORY] === id) return false;
    }
    this.#take(id, slot);
    return true;
  }

  #take(id: string, slot: number): void {
    const place = this.#taken % EVENT_MEMORY;
    this.#ids[place] = id;
    this.#before[place] = this.#newest[slot];
    this.#newest[slot] = this.#taken;
    this.#taken += 1;
  }

  /** The ids held, oldest first. */
  ids(): string[] {
    const ids: string[] = [];
    for (let at = Math.max(0, this.#taken - EVENT_MEMORY); at < this.#taken; at += 1) ids.push(this.#ids[at % EVENT_MEMORY]);
    return ids;
  }
}

function slotOf(id: string): number {
  let hash = 0;
  for (let index = 0; index < id.length; index += 1) hash = (Math.imul(hash, 31) + id.charCodeAt(index)) | 0;
  return (hash ^ (hash >>> 8) ^ (hash >>> 16)) & (EVENT_SLOTS - 1);
}

const hasAmount = (amount: ProviderAmount) => amount.cost > 0 || amount.totalTokens > 0 || amount.pricedTokens > 0 || amount.unpricedTokens > 0;

function sameRate(a: Rate | null, b: Rate | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].every((key) => (a as unknown as Json)[key] === (b as unknown as Json)[key]);
}
