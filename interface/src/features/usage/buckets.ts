// The history's buckets with their amounts kept in columns: a full history holds 4,000 buckets,
// and a repricing moves the costs of thousands of them, so every bucket's numbers sit in one
// typed array, a row per bucket in the order the buckets came (the walk's order), rather than in
// an object each scattered over the heap. A bucket is a small view of its row, read and written
// by the same names as before, and keeps its day, provider, model, tiers and cohorts itself.
import type { Cohort } from "./cohorts";

/** The bucket amounts, in their stored order. */
export const AMOUNTS = [
  "uncachedInputTokens", "cacheReadTokens", "cacheWriteTokens", "outputTokens", "reasoningOutputTokens", "totalTokens",
  "uncachedInputCost", "cacheReadCost", "cacheWriteCost", "outputCost", "pricedTokens", "unpricedTokens", "turns",
  "unturnedTokens", "modelTurns", "cacheWrite1hTokens",
] as const;
export type Amount = (typeof AMOUNTS)[number];
export type Amounts = Record<Amount, number>;

export interface Bucket extends Amounts {
  day: string;
  provider: string;
  model: string;
  cacheReadUnknownTokens: number;
  cacheWriteUnknownTokens: number;
  auxiliaryRequests: number;
  tiers: Array<{ tier: string | null; source: string; requestedTier: string | null }>;
  cohorts: Cohort[];
  /** The cohorts' rows in the history's cohort table, in the same order, for walks that need no view. */
  rows: number[];
}

/**
 * Numbers per row: the amounts in their stored order, then the cache reads and writes of unknown
 * kind and the helper requests. A repricing reads and writes the four costs and the priced and
 * unpriced tokens, which lie side by side from `COSTS` on.
 */
export const BUCKET_WIDTH = AMOUNTS.length + 3;
export const COSTS = AMOUNTS.indexOf("uncachedInputCost");
const READ_UNKNOWN = AMOUNTS.length;
const WRITE_UNKNOWN = AMOUNTS.length + 1;
const AUXILIARY = AMOUNTS.length + 2;

export class BucketTable {
  count = 0;
  #room: number;
  /** `BUCKET_WIDTH` numbers per row. */
  amounts: Float64Array;
  /** Each row's view. */
  views: BucketRow[] = [];

  constructor(room = 64) {
    this.#room = Math.max(1, room);
    this.amounts = new Float64Array(this.#room * BUCKET_WIDTH);
  }

  /** A new row with every number zero; its view. */
  add(day: string, provider: string, model: string, cohorts: Cohort[], rows: number[]): BucketRow {
    if (this.count === this.#room) {
      this.#room *= 2;
      const grown = new Float64Array(this.#room * BUCKET_WIDTH);
      grown.set(this.amounts);
      this.amounts = grown;
    }
    const row = this.count;
    this.count = row + 1;
    const view = new BucketRow(this, row, day, provider, model, cohorts, rows);
    this.views[row] = view;
    return view;
  }
}

/** One bucket: its own fields, and a view of its row for the numbers. */
export class BucketRow implements Bucket {
  readonly table: BucketTable;
  readonly row: number;
  day: string;
  provider: string;
  model: string;
  tiers: Bucket["tiers"] = [];
  cohorts: Cohort[];
  rows: number[];

  constructor(table: BucketTable, row: number, day: string, provider: string, model: string, cohorts: Cohort[], rows: number[]) {
    this.table = table;
    this.row = row;
    this.day = day;
    this.provider = provider;
    this.model = model;
    this.cohorts = cohorts;
    this.rows = rows;
  }

  get uncachedInputTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH];
  }
  set uncachedInputTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH] = value;
  }
  get cacheReadTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 1];
  }
  set cacheReadTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 1] = value;
  }
  get cacheWriteTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 2];
  }
  set cacheWriteTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 2] = value;
  }
  get outputTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 3];
  }
  set outputTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 3] = value;
  }
  get reasoningOutputTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 4];
  }
  set reasoningOutputTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 4] = value;
  }
  get totalTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 5];
  }
  set totalTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 5] = value;
  }
  get uncachedInputCost(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 6];
  }
  set uncachedInputCost(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 6] = value;
  }
  get cacheReadCost(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 7];
  }
  set cacheReadCost(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 7] = value;
  }
  get cacheWriteCost(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 8];
  }
  set cacheWriteCost(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 8] = value;
  }
  get outputCost(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 9];
  }
  set outputCost(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 9] = value;
  }
  get pricedTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 10];
  }
  set pricedTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 10] = value;
  }
  get unpricedTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 11];
  }
  set unpricedTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 11] = value;
  }
  get turns(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 12];
  }
  set turns(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 12] = value;
  }
  get unturnedTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 13];
  }
  set unturnedTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 13] = value;
  }
  get modelTurns(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 14];
  }
  set modelTurns(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 14] = value;
  }
  get cacheWrite1hTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + 15];
  }
  set cacheWrite1hTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + 15] = value;
  }
  get cacheReadUnknownTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + READ_UNKNOWN];
  }
  set cacheReadUnknownTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + READ_UNKNOWN] = value;
  }
  get cacheWriteUnknownTokens(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + WRITE_UNKNOWN];
  }
  set cacheWriteUnknownTokens(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + WRITE_UNKNOWN] = value;
  }
  get auxiliaryRequests(): number {
    return this.table.amounts[this.row * BUCKET_WIDTH + AUXILIARY];
  }
  set auxiliaryRequests(value: number) {
    this.table.amounts[this.row * BUCKET_WIDTH + AUXILIARY] = value;
  }
}
