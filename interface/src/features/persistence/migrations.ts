// Checks the start-up-critical saved data and brings older layouts up to the current one.
import { clipToGraphemes, isPlainRecord } from "../../base/text";

export const SCHEMA_VERSION = 31;
const RETIRED_PROFILES = new Set(["empty", "concise", "reviewer"]);

export type TextReader = (key: string) => string | null;

class InvalidStartupData extends Error {}

function invalid(key: string): never {
  throw new InvalidStartupData(`Saved startup data is invalid (${key}).`);
}

function parsed(read: TextReader, key: string): { present: boolean; value: unknown } {
  const text = read(key);
  if (text === null) return { present: false, value: undefined };
  try {
    return { present: true, value: JSON.parse(text) };
  } catch {
    return invalid(key);
  }
}

function storedVersion(value: unknown): number {
  return typeof value === "number" ? value : 0;
}

/** Throws "Saved startup data is invalid (<key>)." for the first rule that fails. */
export function validateStartupData(read: TextReader): void {
  const version = parsed(read, "zelk.schemaVersion");
  if (version.present && !(typeof version.value === "number" && Number.isFinite(version.value) && version.value >= 0)) invalid("zelk.schemaVersion");
  const schema = storedVersion(version.value);

  const projects = parsed(read, "zelk.projects");
  if (projects.present) {
    const ok = Array.isArray(projects.value) && projects.value.every((project) =>
      isPlainRecord(project) && typeof project.path === "string" && typeof project.name === "string" &&
      (!project.overrides || isPlainRecord(project.overrides)));
    if (!ok) invalid("zelk.projects");
  }
  const known = parsed(read, "zelk.knownThreads");
  if (known.present && !isPlainRecord(known.value)) invalid("zelk.knownThreads");
  const archived = parsed(read, "zelk.archivedThreads");
  if (archived.present && !(Array.isArray(archived.value) && archived.value.every((entry) => isPlainRecord(entry) && typeof entry.path === "string"))) invalid("zelk.archivedThreads");
  const settings = parsed(read, "zelk.settings");
  if (settings.present) {
    const value = settings.value;
    const textOrAbsent = (field: unknown) => field === undefined || field === null || typeof field === "string";
    if (!isPlainRecord(value) || !textOrAbsent(value.model) || !textOrAbsent(value.lmStudioBaseUrl)) invalid("zelk.settings");
  }
  const profiles = parsed(read, "zelk.promptProfiles");
  const usage = parsed(read, "zelk.usageLedger");
  const cost = parsed(read, "zelk.costLedger");
  if (cost.present && !(Array.isArray(cost.value) && cost.value.every((entry) => isPlainRecord(entry) && typeof entry.cost === "number" && Number.isFinite(entry.cost)))) invalid("zelk.costLedger");
  if (schema < 14 && profiles.present && !(Array.isArray(profiles.value) && profiles.value.every(isPlainRecord))) invalid("zelk.promptProfiles");
  if (schema < 16 && Array.isArray(usage.value) && !usage.value.every(isPlainRecord)) invalid("zelk.usageLedger");
}

function withoutContextTokens(value: unknown): unknown {
  if (!isPlainRecord(value)) return value;
  const copy: Record<string, unknown> = { ...value };
  delete copy.contextTokens;
  return copy;
}

/**
 * Validates once more, then migrates step by step; every write goes through `write`, and each
 * step reads what the earlier ones left.
 */
export function migrateStoredState(read: TextReader, write: (key: string, value: unknown) => void): void {
  validateStartupData(read);
  const value = (key: string): unknown => parsed(read, key).value;
  const version = storedVersion(value("zelk.schemaVersion"));
  if (version >= SCHEMA_VERSION) return;

  if (version < 14) {
    const profiles = value("zelk.promptProfiles");
    if (Array.isArray(profiles)) {
      const kept = profiles.filter((profile) => !(isPlainRecord(profile) && (RETIRED_PROFILES.has(String(profile.id)) || profile.builtIn)));
      if (kept.length !== profiles.length) write("zelk.promptProfiles", kept);
    }
    const settings = value("zelk.settings");
    if (isPlainRecord(settings) && RETIRED_PROFILES.has(String(settings.promptProfileId))) write("zelk.settings", { ...settings, promptProfileId: "" });
  }
  if (version < 16) {
    const ledger = value("zelk.usageLedger");
    if (Array.isArray(ledger) && ledger.length > 0) {
      write("zelk.usageLedger", ledger.map((entry) => {
        if (!isPlainRecord(entry)) return entry;
        const copy: Record<string, unknown> = { ...entry, usage: withoutContextTokens(entry.usage) };
        if ("cumulativeSnapshot" in entry) copy.cumulativeSnapshot = withoutContextTokens(entry.cumulativeSnapshot);
        return copy;
      }));
    }
  }
  if (version < 20) {
    const threads = value("zelk.knownThreads");
    if (isPlainRecord(threads)) {
      let changed = false;
      // Thread ids are arbitrary texts ("__proto__" included): build the map without a prototype.
      const next: Record<string, unknown> = Object.create(null);
      for (const [id, record] of Object.entries(threads)) {
        if (!isPlainRecord(record)) {
          next[id] = record;
          continue;
        }
        const copy: Record<string, unknown> = { ...record };
        if ("turns" in copy) {
          delete copy.turns;
          changed = true;
        }
        if (typeof copy.preview === "string") {
          const clipped = clipToGraphemes(copy.preview);
          if (clipped !== copy.preview) changed = true;
          copy.preview = clipped;
        }
        next[id] = copy;
      }
      if (changed) write("zelk.knownThreads", next);
    }
  }
  if (version < 31) {
    const settings = value("zelk.settings");
    if (isPlainRecord(settings) && settings.effortSlider === "aurora") write("zelk.settings", { ...settings, effortSlider: "studio" });
  }
  write("zelk.schemaVersion", SCHEMA_VERSION);
}
