// The history's cohorts kept in columns: a full history holds some 16,000, and repricing walks
// them all, so their counts, times, rates and flags sit in typed arrays (as the stored form keeps
// them in rows of numbers) rather than in an object each, the numbers a repricing reads of a
// cohort side by side in one row. A bucket's cohorts are small views of their rows, read and
// written by the same names as before.

const UNPRICEABLE_TIERS = new Set(["mixed", "auto"]);

/** Flag bits of a row. */
const READ_REPORTED = 1;
const WRITE_REPORTED = 2;
export const CHECKPOINTED = 4;
const HAS_BASIS = 8;
const CATALOG = 16;
/** Set when the reading was whole ("partial" and "unavailable" are not). */
const WHOLE = 32;
/** Set when the service tier is one a rate can be known for. */
const KNOWN_TIER = 64;
/** Both cache kinds reported and the reading whole: what repricing needs of every provider's cohort. */
export const PRICEABLE = READ_REPORTED | WRITE_REPORTED | WHOLE;
export const TIER_KNOWN = KNOWN_TIER;
/** The basis bits, and their values for each basis. */
export const BASIS_FLAGS = HAS_BASIS | CATALOG;
export const CATALOG_BASIS = HAS_BASIS | CATALOG;
export const OBSERVED_BASIS = HAS_BASIS;

/** No revision, or no earlier rate (stored numbers are never NaN). */
const NONE = Number.NaN;

/**
 * Numbers per row of `numbers`: uncached input, cache read, cache write, one-hour write and
 * output; the first and last minute's time; the index into the rate table (−1 when unpriced);
 * the rate before the last repricing (−1: unpriced) or none; the revision or none.
 */
export const COHORT_WIDTH = 10;
export const FIRST_AT = 5;
export const LAST_AT = 6;
export const RATE = 7;
export const WAS = 8;
export const REVISION = 9;

/** What a new cohort starts with. */
export interface NewCohort {
  id: string;
  rate: number;
  firstAt: number;
  lastAt: number;
  cacheReadReported: boolean;
  cacheWriteReported: boolean;
  serviceTier: string | null;
  tierSource: string;
  requestedTier: string | null;
  availability: string;
}

export class CohortTable {
  count = 0;
  #room: number;
  ids: string[] = [];
  serviceTiers: Array<string | null> = [];
  tierSources: string[] = [];
  requestedTiers: Array<string | null> = [];
  availabilities: string[] = [];
  /** `COHORT_WIDTH` numbers per row. */
  numbers: Float64Array;
  flags: Uint8Array;

  constructor(room = 64) {
    this.#room = Math.max(1, room);
    this.numbers = new Float64Array(COHORT_WIDTH * this.#room);
    this.flags = new Uint8Array(this.#room);
  }

  /** A new row with no tokens yet; its view. */
  add(cohort: NewCohort): Cohort {
    if (this.count === this.#room) this.#grow();
    const row = this.count;
    this.count = row + 1;
    this.ids[row] = cohort.id;
    const at = row * COHORT_WIDTH;
    this.numbers.fill(0, at, at + FIRST_AT);
    this.numbers[at + FIRST_AT] = cohort.firstAt;
    this.numbers[at + LAST_AT] = cohort.lastAt;
    this.numbers[at + RATE] = cohort.rate;
    this.numbers[at + WAS] = NONE;
    this.numbers[at + REVISION] = NONE;
    this.flags[row] = 0;
    this.serviceTiers[row] = null;
    this.tierSources[row] = "unknown";
    this.requestedTiers[row] = null;
    this.availabilities[row] = "reported";
    const view = new Cohort(this, row);
    view.cacheReadReported = cohort.cacheReadReported;
    view.cacheWriteReported = cohort.cacheWriteReported;
    view.serviceTier = cohort.serviceTier;
    view.tierSource = cohort.tierSource;
    view.requestedTier = cohort.requestedTier;
    view.availability = cohort.availability;
    return view;
  }

  #grow(): void {
    this.#room *= 2;
    const grown = <T extends Uint8Array | Float64Array>(from: T, make: new (length: number) => T, width = 1): T => {
      const to = new make(this.#room * width);
      to.set(from);
      return to;
    };
    this.numbers = grown(this.numbers, Float64Array, COHORT_WIDTH);
    this.flags = grown(this.flags, Uint8Array);
  }

  setFlag(row: number, flag: number, on: boolean): void {
    this.flags[row] = on ? this.flags[row] | flag : this.flags[row] & ~flag;
  }
}

/** One cohort: a view of its row. */
export class Cohort {
  readonly table: CohortTable;
  readonly row: number;

  constructor(table: CohortTable, row: number) {
    this.table = table;
    this.row = row;
  }

  get id(): string {
    return this.table.ids[this.row];
  }
  set id(value: string) {
    this.table.ids[this.row] = value;
  }
  get rate(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + RATE];
  }
  set rate(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + RATE] = value;
  }
  get firstAt(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + FIRST_AT];
  }
  set firstAt(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + FIRST_AT] = value;
  }
  get lastAt(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + LAST_AT];
  }
  set lastAt(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + LAST_AT] = value;
  }
  get uncachedInput(): number {
    return this.table.numbers[this.row * COHORT_WIDTH];
  }
  set uncachedInput(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH] = value;
  }
  get cacheRead(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + 1];
  }
  set cacheRead(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + 1] = value;
  }
  get cacheWrite(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + 2];
  }
  set cacheWrite(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + 2] = value;
  }
  get cacheWrite1h(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + 3];
  }
  set cacheWrite1h(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + 3] = value;
  }
  get output(): number {
    return this.table.numbers[this.row * COHORT_WIDTH + 4];
  }
  set output(value: number) {
    this.table.numbers[this.row * COHORT_WIDTH + 4] = value;
  }
  get cacheReadReported(): boolean {
    return (this.table.flags[this.row] & READ_REPORTED) !== 0;
  }
  set cacheReadReported(value: boolean) {
    this.table.setFlag(this.row, READ_REPORTED, value);
  }
  get cacheWriteReported(): boolean {
    return (this.table.flags[this.row] & WRITE_REPORTED) !== 0;
  }
  set cacheWriteReported(value: boolean) {
    this.table.setFlag(this.row, WRITE_REPORTED, value);
  }
  get serviceTier(): string | null {
    return this.table.serviceTiers[this.row];
  }
  set serviceTier(value: string | null) {
    this.table.serviceTiers[this.row] = value;
    this.table.setFlag(this.row, KNOWN_TIER, value !== null && !UNPRICEABLE_TIERS.has(value));
  }
  get tierSource(): string {
    return this.table.tierSources[this.row];
  }
  set tierSource(value: string) {
    this.table.tierSources[this.row] = value;
  }
  get requestedTier(): string | null {
    return this.table.requestedTiers[this.row];
  }
  set requestedTier(value: string | null) {
    this.table.requestedTiers[this.row] = value;
  }
  get availability(): string {
    return this.table.availabilities[this.row];
  }
  set availability(value: string) {
    this.table.availabilities[this.row] = value;
    this.table.setFlag(this.row, WHOLE, value !== "partial" && value !== "unavailable");
  }
  get was(): number | undefined {
    const was = this.table.numbers[this.row * COHORT_WIDTH + WAS];
    return Number.isNaN(was) ? undefined : was;
  }
  set was(value: number | undefined) {
    this.table.numbers[this.row * COHORT_WIDTH + WAS] = value === undefined ? NONE : value;
  }
  get basis(): "observed" | "catalog" | undefined {
    const flags = this.table.flags[this.row];
    if ((flags & HAS_BASIS) === 0) return undefined;
    return (flags & CATALOG) !== 0 ? "catalog" : "observed";
  }
  set basis(value: "observed" | "catalog" | undefined) {
    this.table.setFlag(this.row, HAS_BASIS, value !== undefined);
    this.table.setFlag(this.row, CATALOG, value === "catalog");
  }
  get revision(): number | undefined {
    const revision = this.table.numbers[this.row * COHORT_WIDTH + REVISION];
    return Number.isNaN(revision) ? undefined : revision;
  }
  set revision(value: number | undefined) {
    this.table.numbers[this.row * COHORT_WIDTH + REVISION] = value === undefined ? NONE : value;
  }
  get checkpointed(): boolean | undefined {
    return (this.table.flags[this.row] & CHECKPOINTED) !== 0 ? true : undefined;
  }
  set checkpointed(value: boolean | undefined) {
    this.table.setFlag(this.row, CHECKPOINTED, value === true);
  }
}
