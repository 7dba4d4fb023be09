// Stored values kept in memory for tests, copied on the way in and out as the real store
// copies them through JSON.
export class MemoryStorage {
  values: Map<string, unknown>;

  constructor(entries: Iterable<[string, unknown]> = []) {
    this.values = new Map(entries);
  }

  read = <T,>(key: string, fallback: T): T => (this.values.has(key) ? (structuredClone(this.values.get(key)) as T) : fallback);
  write = (key: string, value: unknown) => void this.values.set(key, structuredClone(value));
}
