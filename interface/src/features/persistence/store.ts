// The two copies of the page's saved state: local storage (read synchronously) and the core's
// `app_state` table (durable), kept in step by per-key queues and pending markers.
import { isInShell } from "../../bridge/core";
import { stateDelete, stateRead, stateReadRaw, stateWrite } from "../../bridge/commands";
import { CRITICAL_KEYS, HYDRATED_KEYS, isCriticalKey, markerKey } from "./keys";
import { migrateStoredState, validateStartupData } from "./migrations";

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface StateBackend {
  inShell(): boolean;
  write(key: string, value: unknown): Promise<unknown>;
  remove(key: string): Promise<unknown>;
  read(key: string): Promise<unknown>;
  readRaw(key: string): Promise<string | null>;
}

const shellBackend: StateBackend = {
  inShell: isInShell,
  write: stateWrite,
  remove: stateDelete,
  read: stateRead,
  readRaw: stateReadRaw,
};

function browserStorage(): KeyValueStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

interface Overlay {
  value: string;
  localText: string | null;
}

export class StoredState {
  #chains = new Map<string, Promise<void>>();
  #pending = new Map<string, () => Promise<unknown>>();
  #generation = new Map<string, number>();
  #memoryOnly = new Set<string>();
  #overlays = new Map<string, Overlay>();
  #stamps = new Map<string, number>();
  #stampCounter = 0;
  #outsideStamp = 0;
  #markerCounter = 0;
  #flush: Promise<void> | null = null;

  constructor(
    private readonly storage: () => KeyValueStorage | null = browserStorage,
    private readonly backend: StateBackend = shellBackend,
  ) {}

  #local(key: string): string | null {
    const storage = this.storage();
    if (!storage) throw new Error("Local storage is unavailable.");
    return storage.getItem(key);
  }
  #touch(key: string): void {
    this.#stamps.set(key, ++this.#stampCounter);
  }
  /** Another document changed local storage (the browser's storage event). */
  noteOutsideChange(): void {
    this.#outsideStamp = ++this.#stampCounter;
  }

  storedChangeStamp(key: string): number {
    return Math.max(this.#stamps.get(key) ?? 0, this.#outsideStamp);
  }

  readStoredText(key: string): string | null {
    if (this.#memoryOnly.has(key)) return this.#overlays.get(key)?.value ?? null;
    let local: string | null = null;
    try {
      local = this.#local(key);
    } catch {
      local = null;
    }
    const overlay = this.#overlays.get(key);
    if (!overlay) return local;
    if (local !== overlay.localText) {
      this.#overlays.delete(key);
      this.#touch(key);
      return local;
    }
    return overlay.value;
  }

  readStoredValue<T>(key: string, fallback: T): T {
    const text = this.readStoredText(key);
    if (text === null || text === "") return fallback;
    try {
      return JSON.parse(text) as T;
    } catch {
      return fallback;
    }
  }

  writeStoredValue(key: string, value: unknown, options: { requireCache?: boolean } = {}): string {
    const text = JSON.stringify(value) ?? "null";
    this.#touch(key);
    let cached = false;
    if (this.#memoryOnly.has(key)) {
      this.#overlays.set(key, { value: text, localText: null });
    } else {
      let before: string | null = null;
      try {
        before = this.#local(key);
      } catch {
        before = null;
      }
      try {
        this.storage()!.setItem(key, text);
        this.#overlays.delete(key);
        cached = true;
      } catch {
        this.#overlays.set(key, { value: text, localText: before });
      }
    }
    let marker: string | null = null;
    if (cached) {
      marker = `${Date.now()}-${++this.#markerCounter}`;
      try {
        this.storage()!.setItem(markerKey(key), marker);
      } catch {
        marker = null;
      }
    } else if (!this.#memoryOnly.has(key)) {
      this.#removeMarker(key, null);
    }
    const parsedValue = JSON.parse(text) as unknown;
    this.#queue(key, async () => {
      await this.backend.write(key, parsedValue);
      if (marker !== null) this.#removeMarker(key, marker);
    });
    if (options.requireCache && !cached) throw new Error("The local browser copy could not be replaced.");
    return text;
  }

  #removeMarker(key: string, expected: string | null): void {
    try {
      const storage = this.storage();
      if (!storage) return;
      if (expected === null || storage.getItem(markerKey(key)) === expected) storage.removeItem(markerKey(key));
    } catch {
      // A marker that cannot be removed only costs one redundant write at the next start.
    }
  }

  #queue(key: string, operation: () => Promise<unknown>): Promise<void> {
    this.#generation.set(key, (this.#generation.get(key) ?? 0) + 1);
    this.#pending.set(key, operation);
    const previous = this.#chains.get(key) ?? Promise.resolve();
    const run = previous.then(async () => {
      if (this.#pending.get(key) !== operation) return;
      try {
        await operation();
        if (this.#pending.get(key) === operation) this.#pending.delete(key);
      } catch {
        if (!this.backend.inShell() && this.#pending.get(key) === operation) this.#pending.delete(key);
      }
    });
    this.#chains.set(key, run);
    void run.then(() => {
      if (this.#chains.get(key) === run) this.#chains.delete(key);
    });
    return run;
  }

  /** Waits until no write of the keys (of every key when null) is queued. */
  async #settled(keys: readonly string[] | null = null): Promise<void> {
    const chainsNow = () => (keys === null ? [...this.#chains.values()] : keys.flatMap((key) => this.#chains.get(key) ?? []));
    for (;;) {
      const chains = chainsNow();
      if (chains.length === 0) return;
      await Promise.allSettled(chains);
      if (chainsNow().every((chain) => chains.includes(chain))) {
        await Promise.resolve();
        if (chainsNow().every((chain) => chains.includes(chain))) return;
      }
    }
  }

  /** Writes the keys' (every key's when null) pending changes to the core, each failed one tried once more. */
  async #writeThrough(keys: readonly string[] | null): Promise<void> {
    const pendingNow = () => [...this.#pending.entries()].filter(([key]) => keys === null || keys.includes(key));
    const rerun = new Set<() => Promise<unknown>>();
    for (;;) {
      await this.#settled(keys);
      const due = pendingNow().filter(([, operation]) => !rerun.has(operation));
      if (due.length === 0) break;
      for (const [key, operation] of due) {
        rerun.add(operation);
        void this.#queue(key, operation);
      }
    }
    const left = pendingNow();
    if (left.length > 0) throw new Error(`Pending changes could not be saved (${left.map(([key]) => key).join(", ")}).`);
  }

  /** Resolves once the keys' changes are committed in the core's copy; rejects when one could not be. */
  flushStoredKeys(keys: readonly string[]): Promise<void> {
    return this.#writeThrough(keys);
  }

  flushStoredWrites(): Promise<void> {
    if (this.#flush) return this.#flush;
    const flush = this.#writeThrough(null);
    this.#flush = flush;
    const clear = () => {
      if (this.#flush === flush) this.#flush = null;
    };
    flush.then(clear, clear);
    return flush;
  }

  /** Makes the core's copy the local one (for a memory-only key, the in-memory one). */
  #adoptCoreText(key: string, text: string): void {
    this.#touch(key);
    if (this.#memoryOnly.has(key)) {
      this.#overlays.set(key, { value: text, localText: null });
      return;
    }
    let before: string | null = null;
    try {
      before = this.#local(key);
      this.storage()!.setItem(key, text);
    } catch {
      this.#overlays.set(key, { value: text, localText: before });
    }
  }

  async hydrateStoredState(keys: readonly string[] = HYDRATED_KEYS): Promise<void> {
    const startGeneration = new Map(keys.map((key) => [key, this.#generation.get(key) ?? 0]));
    const changed = (key: string) => (this.#generation.get(key) ?? 0) !== startGeneration.get(key);
    const recorded = new Map<string, string | null>();
    const unreadable: string[] = [];
    const scheduled: Array<{ key: string; run: () => Promise<unknown> }> = [];
    const adoptions: Array<{ key: string; text: string }> = [];
    const inShell = this.backend.inShell();

    const handle = async (key: string) => {
      const critical = isCriticalKey(key);
      if (this.#pending.has(key)) {
        if (critical) recorded.set(key, this.readStoredText(key));
        return;
      }
      let marker: string | null = null;
      let markerOk = true;
      let local: string | null = null;
      let localOk = true;
      try {
        marker = this.#local(markerKey(key));
      } catch {
        markerOk = false;
      }
      try {
        local = this.#local(key);
      } catch {
        localOk = false;
      }
      if (!markerOk && (localOk || !inShell)) {
        unreadable.push(key);
        return;
      }
      if (!markerOk && !localOk) {
        this.#memoryOnly.add(key);
        this.noteOutsideChange();
      }
      if (critical && localOk) recorded.set(key, local);
      if (marker !== null) {
        if (!localOk) {
          unreadable.push(key);
          return;
        }
        const markerText = marker;
        if (local === null) {
          scheduled.push({ key, run: async () => { await this.backend.remove(key); this.#removeMarker(key, markerText); } });
          return;
        }
        try {
          const value = JSON.parse(local) as unknown;
          scheduled.push({ key, run: async () => { await this.backend.write(key, value); this.#removeMarker(key, markerText); } });
          return;
        } catch {
          if (critical) return;
          this.#removeMarker(key, null);
        }
      }
      let core: unknown = null;
      let coreText: string | null = null;
      if (inShell && critical) {
        try {
          coreText = await this.backend.readRaw(key);
        } catch {
          unreadable.push(key);
          return;
        }
      } else {
        try {
          core = await this.backend.read(key);
        } catch {
          return;
        }
        coreText = core === null || core === undefined ? null : JSON.stringify(core);
      }
      if (coreText !== null) {
        if (changed(key)) return;
        if (critical) recorded.set(key, coreText);
        // NOTE: the core's text is only taken once the start is known to go ahead. A damaged or invalid row
        // refuses the start, and a refused start must leave the good local copy exactly as it was.
        adoptions.push({ key, text: coreText });
        return;
      }
      if (critical && !localOk && !this.#memoryOnly.has(key)) {
        unreadable.push(key);
        return;
      }
      if (critical) recorded.set(key, local);
      if (local !== null) {
        try {
          const value = JSON.parse(local) as unknown;
          scheduled.push({ key, run: () => this.backend.write(key, value) });
        } catch {
          // Text that is not JSON stays local; the feature reading it falls back to its default.
        }
      }
    };

    await Promise.all(keys.map((key) => handle(key).catch(() => undefined)));
    const criticalHere = CRITICAL_KEYS.filter((key) => keys.includes(key));
    const rerecord = () => {
      for (const key of criticalHere) if (changed(key)) recorded.set(key, this.readStoredText(key));
    };
    rerecord();
    for (const key of criticalHere) {
      if (recorded.has(key)) continue;
      try {
        recorded.set(key, this.#local(key));
      } catch {
        unreadable.push(key);
      }
    }
    if (unreadable.length > 0) throw new Error(`Saved startup data could not be read (${unreadable[0]}).`);
    const read = (key: string) => (recorded.has(key) ? recorded.get(key)! : this.readStoredText(key));
    validateStartupData(read);
    for (const { key, text } of adoptions) if (!changed(key)) this.#adoptCoreText(key, text);
    for (const { key, run } of scheduled) if (!changed(key)) void this.#queue(key, run);
    await this.#settled();
    rerecord();
    migrateStoredState(read, (key, value) => {
      const text = this.writeStoredValue(key, value);
      if (isCriticalKey(key)) recorded.set(key, text);
    });
  }
}

/** The page's one instance. */
export const storedState = new StoredState();
export const readStoredText = (key: string) => storedState.readStoredText(key);
export const readStoredValue = <T>(key: string, fallback: T) => storedState.readStoredValue(key, fallback);
export const writeStoredValue = (key: string, value: unknown, options?: { requireCache?: boolean }) => storedState.writeStoredValue(key, value, options);
export const storedChangeStamp = (key: string) => storedState.storedChangeStamp(key);
export const flushStoredWrites = () => storedState.flushStoredWrites();
export const flushStoredKeys = (keys: readonly string[]) => storedState.flushStoredKeys(keys);
export const hydrateStoredState = (keys?: readonly string[]) => storedState.hydrateStoredState(keys);

let pageHooksInstalled = false;
/** Flushes when the page is hidden and notices other documents' changes. */
export function installPersistenceHooks(): void {
  if (pageHooksInstalled || typeof window === "undefined") return;
  pageHooksInstalled = true;
  window.addEventListener("pagehide", () => void flushStoredWrites().catch(() => undefined));
  window.addEventListener("storage", () => storedState.noteOutsideChange());
}
