// Repricing corrections kept in columns: a repricing of a full history makes one correction per
// cohort (thousands), so they travel from the history to the ledger, and stay in the ledger, as
// rows of parallel arrays rather than one object each. The stored form is unchanged: an object
// per cohort, written from the rows and read back into them.
import type { Rate } from "./records";

export type CorrectionBasis = "observed" | "catalog";

/** What a repricing changed of one history cohort, kept so the ledger and the history can be brought back in step. */
export interface CorrectionCheckpoint {
  id: string;
  day: string;
  provider: string;
  revision: number;
  rate: Rate;
  was: Rate | null;
  basis: CorrectionBasis;
  /** The cohort's uncached input, cache read, cache write, one-hour write and output. */
  tokens: number[];
  /** The cohort's cost at the new rate, and the correction's own cost and newly priced tokens. */
  cost: number;
  delta: number;
  pricedTokens: number;
}

/** Numbers per row: five token counts, the cost, the delta and the newly priced tokens. */
const WIDTH = 8;

/**
 * Corrections, one row each: the cohort, its day and provider, the revision, both rates, the
 * basis and the numbers. Room is made ahead (a repricing knows how many cohorts it may correct),
 * so adding a row allocates nothing.
 */
export class CorrectionRows {
  #count = 0;
  #room: number;
  cohorts: string[];
  days: string[];
  providers: string[];
  revisions: Float64Array;
  rates: Rate[];
  was: Array<Rate | null>;
  bases: CorrectionBasis[];
  /** The short hash of the rate (the id's last part); the ids are made when asked for, or kept as read back. */
  hashes: string[];
  ids: Array<string | undefined>;
  numbers: Float64Array;

  constructor(room = 16) {
    this.#room = Math.max(1, room);
    this.cohorts = new Array<string>(this.#room);
    this.days = new Array<string>(this.#room);
    this.providers = new Array<string>(this.#room);
    this.revisions = new Float64Array(this.#room);
    this.rates = new Array<Rate>(this.#room);
    this.was = new Array<Rate | null>(this.#room);
    this.bases = new Array<CorrectionBasis>(this.#room);
    this.hashes = new Array<string>(this.#room);
    this.ids = new Array<string | undefined>(this.#room);
    this.numbers = new Float64Array(this.#room * WIDTH);
  }

  get length(): number {
    return this.#count;
  }

  /** The next row's place, with room made for it. */
  #next(): number {
    const row = this.#count;
    if (row === this.#room) {
      this.#room *= 2;
      const revisions = new Float64Array(this.#room);
      revisions.set(this.revisions);
      this.revisions = revisions;
      const numbers = new Float64Array(this.#room * WIDTH);
      numbers.set(this.numbers);
      this.numbers = numbers;
    }
    this.#count = row + 1;
    return row;
  }

  add(cohort: string, day: string, provider: string, revision: number, rate: Rate, was: Rate | null, basis: CorrectionBasis, hash: string,
    uncached: number, read: number, write: number, hour: number, output: number, cost: number, delta: number, pricedTokens: number): void {
    const row = this.#next();
    this.cohorts[row] = cohort;
    this.days[row] = day;
    this.providers[row] = provider;
    this.revisions[row] = revision;
    this.rates[row] = rate;
    this.was[row] = was;
    this.bases[row] = basis;
    this.hashes[row] = hash;
    this.ids[row] = undefined;
    const at = row * WIDTH;
    const numbers = this.numbers;
    numbers[at] = uncached;
    numbers[at + 1] = read;
    numbers[at + 2] = write;
    numbers[at + 3] = hour;
    numbers[at + 4] = output;
    numbers[at + 5] = cost;
    numbers[at + 6] = delta;
    numbers[at + 7] = pricedTokens;
  }

  /** Drops the rows from `row` on. */
  drop(row: number): void {
    if (row < this.#count) this.#count = row;
  }

  /** A row of another table, added as it is. */
  copy(from: CorrectionRows, row: number): void {
    this.put(this.#next(), from, row);
  }

  /** Writes a row of another table over the row at `place`. */
  put(place: number, from: CorrectionRows, row: number): void {
    this.cohorts[place] = from.cohorts[row];
    this.days[place] = from.days[row];
    this.providers[place] = from.providers[row];
    this.revisions[place] = from.revisions[row];
    this.rates[place] = from.rates[row];
    this.was[place] = from.was[row];
    this.bases[place] = from.bases[row];
    this.hashes[place] = from.hashes[row];
    this.ids[place] = from.ids[row];
    const numbers = this.numbers;
    const given = from.numbers;
    for (let index = 0; index < WIDTH; index += 1) numbers[place * WIDTH + index] = given[row * WIDTH + index];
  }

  /** A checkpoint as one object, added as a row (its id kept as it is). */
  addPoint(cohort: string, point: CorrectionCheckpoint): void {
    this.add(cohort, point.day, point.provider, point.revision, point.rate, point.was, point.basis, "", point.tokens[0], point.tokens[1], point.tokens[2],
      point.tokens[3], point.tokens[4], point.cost, point.delta, point.pricedTokens);
    this.ids[this.#count - 1] = point.id;
  }

  /** The correction id: "<cohort id>:<revision>:<short hash of the rate>". */
  id(row: number): string {
    let id = this.ids[row];
    if (id === undefined) {
      id = `${this.cohorts[row]}:${this.revisions[row]}:${this.hashes[row]}`;
      this.ids[row] = id;
    }
    return id;
  }

  number(row: number, index: number): number {
    return this.numbers[row * WIDTH + index];
  }

  /** The row as one object. */
  point(row: number): CorrectionCheckpoint {
    const at = row * WIDTH;
    const numbers = this.numbers;
    return {
      id: this.id(row), day: this.days[row], provider: this.providers[row], revision: this.revisions[row], rate: this.rates[row], was: this.was[row],
      basis: this.bases[row], tokens: Array.from(numbers.subarray(at, at + 5)), cost: numbers[at + 5], delta: numbers[at + 6], pricedTokens: numbers[at + 7],
    };
  }
}

/** A place in a checkpoint table: which of its row tables, and the row in it. */
const SPAN = 2 ** 32;
/** Row tables a checkpoint table may point into before it gathers its rows into one. */
const TABLE_LIMIT = 16;

/**
 * The latest correction of each cohort, found by cohort id; written in the stored form, one object
 * per cohort. A repricing's corrections are not copied: the table points at their rows (a
 * repricing of a full history hands over thousands at once, and never changes them after).
 */
export class CheckpointTable {
  #tables: CorrectionRows[] = [];
  #places = new Map<string, number>();

  get size(): number {
    return this.#places.size;
  }

  #row(place: number): { rows: CorrectionRows; row: number } {
    return { rows: this.#tables[Math.floor(place / SPAN)], row: place % SPAN };
  }

  get(cohort: string): CorrectionCheckpoint | undefined {
    const place = this.#places.get(cohort);
    if (place === undefined) return undefined;
    const { rows, row } = this.#row(place);
    return rows.point(row);
  }

  /** Sets the cohort's checkpoint to a row of `from`, which is not changed afterwards. */
  set(from: CorrectionRows, row: number): void {
    let table = this.#tables.length - 1;
    if (table < 0 || this.#tables[table] !== from) {
      table = this.#tables.indexOf(from);
      if (table < 0) {
        if (this.#tables.length >= TABLE_LIMIT) this.#gather(null);
        table = this.#tables.length;
        this.#tables.push(from);
      }
    }
    this.#places.set(from.cohorts[row], table * SPAN + row);
  }

  setPoint(cohort: string, point: CorrectionCheckpoint): void {
    const one = new CorrectionRows(1);
    one.addPoint(cohort, point);
    this.set(one, 0);
  }

  *values(): IterableIterator<CorrectionCheckpoint> {
    for (const place of this.#places.values()) {
      const { rows, row } = this.#row(place);
      yield rows.point(row);
    }
  }

  /** Copies the rows pointed at into one table, in the same order, leaving out days before `before`. */
  #gather(before: string | null): void {
    const kept = new CorrectionRows(Math.max(1, this.#places.size));
    const places = new Map<string, number>();
    for (const [cohort, place] of this.#places) {
      const { rows, row } = this.#row(place);
      if (before !== null && rows.days[row] < before) continue;
      places.set(cohort, kept.length);
      kept.copy(rows, row);
    }
    this.#tables = [kept];
    this.#places = places;
  }

  /** Drops the checkpoints of days before `day`; answers whether any went. */
  pruneBefore(day: string): boolean {
    const had = this.#places.size;
    this.#gather(day);
    return this.#places.size < had;
  }

  /** The stored form: an object per cohort (null-prototype, as cohort ids come from stored data). */
  toJSON(): Record<string, CorrectionCheckpoint> {
    const stored = Object.create(null) as Record<string, CorrectionCheckpoint>;
    for (const [cohort, place] of this.#places) {
      const { rows, row } = this.#row(place);
      stored[cohort] = rows.point(row);
    }
    return stored;
  }
}
