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
 * A new array holding `value`, made as a plain array: one written out with constant values
 * starts out shared, and is copied at its first change, after the engine's checks on it were
 * made for plain ones.
 */
export function listOf<T>(value: T): T[] {
  const list = new Array<T>(1);
  list[0] = value;
  return list;
}

/** The rate of the group no row belongs to. */
const NO_GROUP_RATE: Rate = { inputPerMillion: 0, outputPerMillion: 0, source: "OpenAI", asOf: "", origin: "bundled" };

/**
 * Corrections, one row each: the cohort, the revision and the numbers, and the row's group — its
 * day, provider, both rates, basis and the rate's hash, which rows in a run share (a bucket's
 * cohorts repriced alike), so a row adds a new group only when one of them differs from the
 * last row's. Room for the rows is made ahead (a repricing knows how many cohorts it may
 * correct), so adding a row allocates nothing but, now and then, its group.
 */
export class CorrectionRows {
  #count = 0;
  #room: number;
  cohorts: string[];
  revisions: Float64Array;
  /** The row's group: an index into the group columns below. */
  groups: Int32Array;
  /** The ids made when asked for, or kept as read back; none for a row past the end. */
  #ids = listOf<string | undefined>(undefined);
  numbers: Float64Array;
  // Group 0 holds nothing and matches no row, so these start out as the kind of array they stay.
  #days = listOf("");
  #providers = listOf("");
  #rates = listOf(NO_GROUP_RATE);
  #was = listOf<Rate | null>(null);
  #bases = listOf<CorrectionBasis>("observed");
  /** The short hash of the rate (the id's last part). */
  #hashes = listOf("");

  constructor(room = 16) {
    this.#room = Math.max(1, room);
    // Filled, so that it is a plain array of strings from the start.
    this.cohorts = new Array<string>(this.#room).fill("");
    this.revisions = new Float64Array(this.#room);
    this.groups = new Int32Array(this.#room);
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
      const groups = new Int32Array(this.#room);
      groups.set(this.groups);
      this.groups = groups;
      const numbers = new Float64Array(this.#room * WIDTH);
      numbers.set(this.numbers);
      this.numbers = numbers;
    }
    this.#count = row + 1;
    return row;
  }

  /** The group of these values: the last one when it holds them, else a new one. */
  group(day: string, provider: string, rate: Rate, was: Rate | null, basis: CorrectionBasis, hash: string): number {
    const last = this.#days.length - 1;
    if (this.#rates[last] === rate && this.#was[last] === was && this.#days[last] === day && this.#providers[last] === provider
      && this.#bases[last] === basis && this.#hashes[last] === hash) return last;
    this.#days.push(day);
    this.#providers.push(provider);
    this.#rates.push(rate);
    this.#was.push(was);
    this.#bases.push(basis);
    this.#hashes.push(hash);
    return last + 1;
  }

  add(cohort: string, day: string, provider: string, revision: number, rate: Rate, was: Rate | null, basis: CorrectionBasis, hash: string,
    uncached: number, read: number, write: number, hour: number, output: number, cost: number, delta: number, pricedTokens: number): void {
    const row = this.push(cohort, revision, this.group(day, provider, rate, was, basis, hash));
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

  /**
   * A new row in a group from `group()`, with all but its numbers, which the caller writes at
   * `row * 8` of `numbers` (read after this call: making room replaces it): five token counts,
   * the cost, the delta and the newly priced tokens. Answers the row.
   */
  push(cohort: string, revision: number, group: number): number {
    const row = this.#next();
    this.cohorts[row] = cohort;
    this.revisions[row] = revision;
    this.groups[row] = group;
    if (row < this.#ids.length) this.#ids[row] = undefined;
    return row;
  }

  day(row: number): string {
    return this.#days[this.groups[row]];
  }

  provider(row: number): string {
    return this.#providers[this.groups[row]];
  }

  rate(row: number): Rate {
    return this.#rates[this.groups[row]];
  }

  was(row: number): Rate | null {
    return this.#was[this.groups[row]];
  }

  basis(row: number): CorrectionBasis {
    return this.#bases[this.groups[row]];
  }

  /** Drops the rows from `row` on. */
  drop(row: number): void {
    if (row < this.#count) this.#count = row;
    if (row < this.#ids.length) this.#ids.length = row;
  }

  /** A row of another table, added as it is. */
  copy(from: CorrectionRows, row: number): void {
    this.put(this.#next(), from, row);
  }

  /** Writes a row of another table over the row at `place`. */
  put(place: number, from: CorrectionRows, row: number): void {
    const group = from.groups[row];
    this.cohorts[place] = from.cohorts[row];
    this.revisions[place] = from.revisions[row];
    this.groups[place] = this.group(from.#days[group], from.#providers[group], from.#rates[group], from.#was[group], from.#bases[group], from.#hashes[group]);
    const id = row < from.#ids.length ? from.#ids[row] : undefined;
    if (id !== undefined || place < this.#ids.length) this.#ids[place] = id;
    const numbers = this.numbers;
    const given = from.numbers;
    for (let index = 0; index < WIDTH; index += 1) numbers[place * WIDTH + index] = given[row * WIDTH + index];
  }

  /** A checkpoint as one object, added as a row (its id kept as it is). */
  addPoint(cohort: string, point: CorrectionCheckpoint): void {
    this.add(cohort, point.day, point.provider, point.revision, point.rate, point.was, point.basis, "", point.tokens[0], point.tokens[1], point.tokens[2],
      point.tokens[3], point.tokens[4], point.cost, point.delta, point.pricedTokens);
    this.#ids[this.#count - 1] = point.id;
  }

  /** The correction id: "<cohort id>:<revision>:<short hash of the rate>". */
  id(row: number): string {
    let id = row < this.#ids.length ? this.#ids[row] : undefined;
    if (id === undefined) {
      id = `${this.cohorts[row]}:${this.revisions[row]}:${this.#hashes[this.groups[row]]}`;
      this.#ids[row] = id;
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
    const group = this.groups[row];
    return {
      id: this.id(row), day: this.#days[group], provider: this.#providers[group], revision: this.revisions[row], rate: this.#rates[group], was: this.#was[group],
      basis: this.#bases[group], tokens: Array.from(numbers.subarray(at, at + 5)), cost: numbers[at + 5], delta: numbers[at + 6], pricedTokens: numbers[at + 7],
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
      if (before !== null && rows.day(row) < before) continue;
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
