// The records of what the last confirmed turn of a thread was told: kept on this device while
// recording is on (the default), for the 24 threads with the newest turns.
import { readStoredValue, writeStoredValue } from "../persistence/store";
import type { TurnContextReceipt } from "./instructionLayers";

export const RECEIPTS_KEY = "zelk.turnContextReceipts";
export const RECEIPTS_ENABLED_KEY = "zelk.turnContextReceiptsEnabled";
export const RECEIPT_LIMIT = 24;

export interface ReceiptStorage {
  read<T>(key: string, fallback: T): T;
  write(key: string, value: unknown): void;
}

const isReceipt = (value: unknown): value is TurnContextReceipt =>
  typeof value === "object" && value !== null && (value as TurnContextReceipt).delivery === "accepted" && typeof (value as TurnContextReceipt).at === "number";

export class TurnContextReceipts {
  #storage: ReceiptStorage;

  constructor(storage: ReceiptStorage = { read: readStoredValue, write: writeStoredValue }) {
    this.#storage = storage;
  }

  /** Recording is on unless it was turned off. */
  enabled(): boolean {
    return this.#storage.read<unknown>(RECEIPTS_ENABLED_KEY, true) !== false;
  }

  #all(): Array<[string, TurnContextReceipt]> {
    const stored = this.#storage.read<unknown>(RECEIPTS_KEY, {});
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return [];
    return Object.entries(stored).filter((entry): entry is [string, TurnContextReceipt] => entry[0] !== "" && isReceipt(entry[1]));
  }

  /** The thread's last receipt, if one is kept. */
  last(threadId: string): TurnContextReceipt | null {
    return this.#all().find(([id]) => id === threadId)?.[1] ?? null;
  }

  /** Keeps the thread's receipt in place of its earlier one; the oldest beyond the limit go. */
  record(threadId: string, receipt: TurnContextReceipt): void {
    if (!this.enabled()) return;
    const kept = [...this.#all().filter(([id]) => id !== threadId), [threadId, receipt] as [string, TurnContextReceipt]]
      .sort((a, b) => b[1].at - a[1].at)
      .slice(0, RECEIPT_LIMIT);
    this.#storage.write(RECEIPTS_KEY, Object.fromEntries(kept));
  }
}
