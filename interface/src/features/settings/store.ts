// The settings record held in memory after start-up and written back whole on every change.
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { normalizeAppSettings, type AppSettings } from "./model";

export const SETTINGS_KEY = "zelk.settings";

let current: AppSettings | null = null;
const listeners = new Set<() => void>();

/** Read once (after hydration) and normalised; later reads come from memory. */
export function getAppSettings(): AppSettings {
  if (!current) current = normalizeAppSettings(readStoredValue<unknown>(SETTINGS_KEY, undefined));
  return current;
}

export function saveAppSettings(next: AppSettings): void {
  current = next;
  writeStoredValue(SETTINGS_KEY, next);
  for (const listener of [...listeners]) listener();
}

export function subscribeAppSettings(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
