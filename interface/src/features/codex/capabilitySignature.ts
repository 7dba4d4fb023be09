// What a Codex thread was loaded with: the runtime instance that last loaded it and the text of
// the capabilities it was loaded for (sub-agent mode and limit, bridge, native options,
// compaction, provider endpoint and context window). A thread the running app server has loaded
// under other capabilities can only take the new ones through a runtime restart and a resume.
import { isPlainRecord } from "../../base/text";
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { lmStudioBaseUrl, nativeLimit, nativeSubagentsOn, type CodexProvider, type CodexThreadSettings } from "./threadConfig";

export const CAPABILITIES_KEY = "zelk.threadSubagentCapabilities";
/** Longer stored signatures are not ours: they are dropped when read. */
export const SIGNATURE_LIMIT = 1024;

export interface CapabilityRecord {
  instance: string;
  signature: string;
}

/**
 * JSON with the keys of every object in ascending order, so that the same options written in
 * another order give the same text (members whose value is undefined are left out, as JSON does).
 */
export function sortedJson(value: unknown): string {
  return JSON.stringify(sortKeys(value)) ?? "null";
}

function sortKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((entry) => (entry === undefined ? null : sortKeys(entry)));
  if (!isPlainRecord(value)) return value;
  const sorted: Record<string, unknown> = {};
  for (const key of Object.keys(value).sort()) sorted[key] = sortKeys(value[key]);
  return sorted;
}

const isPositiveSafeInteger = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value) && value > 0;

/** The Codex part of the native sub-agent options, null when there is none. */
function codexNativeOptions(options: unknown): unknown {
  return isPlainRecord(options) && options.codex !== undefined ? options.codex : null;
}

export type SignatureSettings = Pick<
  CodexThreadSettings,
  "provider" | "subagentsEnabled" | "subagentEngine" | "subagentMax" | "nativeSubagentMax" | "nativeSubagentOptions" | "autoCompactTokens" | "lmStudioBaseUrl"
>;

/**
 * The capability signature of a thread start: `bridgeConfigPath` is the bridge registration's
 * configuration path (none: empty), `contextWindow` the model's context window from the
 * OpenRouter or LM Studio list.
 */
export function capabilitySignature(settings: SignatureSettings, bridgeConfigPath: string | null | undefined, contextWindow: number | null | undefined): string {
  const native = nativeSubagentsOn(settings);
  const mode = native ? "native" : settings.subagentsEnabled ? "on" : "off";
  const crewLimit = Number.isFinite(settings.subagentMax) ? Math.max(1, Math.floor(settings.subagentMax)) : 1;
  const limit = native ? nativeLimit(settings) : mode === "on" ? crewLimit : 1;
  const provider: CodexProvider = settings.provider ?? "openai";
  let text = `managed-v4:${mode}:${limit}:${bridgeConfigPath ?? ""}`;
  if (native) text += `:${sortedJson(codexNativeOptions(settings.nativeSubagentOptions))}`;
  const compaction = settings.autoCompactTokens;
  text += `:compact=${compaction === null || compaction === undefined ? "default" : String(compaction)}`;
  const startup = {
    provider,
    endpoint: provider === "lmstudio" ? lmStudioBaseUrl(settings.lmStudioBaseUrl) : null,
    context: isPositiveSafeInteger(contextWindow) ? contextWindow : null,
  };
  return `${text}:startup=${sortedJson(startup)}`;
}

/**
 * The stored records as the page trusts them: entries with an empty thread id, without an
 * instance, or with a signature that is not text or longer than the limit are dropped.
 */
export function readCapabilityRecords(stored: unknown): Map<string, CapabilityRecord> {
  const records = new Map<string, CapabilityRecord>();
  if (!isPlainRecord(stored)) return records;
  for (const [threadId, entry] of Object.entries(stored)) {
    if (threadId === "" || !isPlainRecord(entry)) continue;
    const { instance, signature } = entry;
    if (typeof instance !== "string" || instance === "") continue;
    if (typeof signature !== "string" || signature.length > SIGNATURE_LIMIT) continue;
    records.set(threadId, { instance, signature });
  }
  return records;
}

export interface CapabilityStorage {
  read<T>(key: string, fallback: T): T;
  write(key: string, value: unknown): void;
}

/** The stored records, one per thread. */
export class CapabilitySignatures {
  #storage: CapabilityStorage;

  constructor(storage: CapabilityStorage = { read: readStoredValue, write: writeStoredValue }) {
    this.#storage = storage;
  }

  #all(): Map<string, CapabilityRecord> {
    return readCapabilityRecords(this.#storage.read<unknown>(CAPABILITIES_KEY, {}));
  }

  get(threadId: string): CapabilityRecord | null {
    return this.#all().get(threadId) ?? null;
  }

  /** Keeps what the instance loaded the thread with; a signature too long to keep is not stored. */
  record(threadId: string, instance: string, signature: string): void {
    if (threadId === "" || instance === "" || signature.length > SIGNATURE_LIMIT) return;
    const all = this.#all();
    all.set(threadId, { instance, signature });
    this.#storage.write(CAPABILITIES_KEY, Object.fromEntries(all));
  }
}

export interface StartDecision {
  /** The runtime must restart before the thread can take its capabilities. */
  restart: boolean;
  /** The thread is resumed (`thread/resume`) before its turn. */
  resume: boolean;
}

/**
 * How an existing Codex thread starts its turn. `loaded` and `instance` are the answer of
 * `runtime_thread_state`; `record` the stored record; `signature` the one this start needs.
 * A new conversation (`existing` false) starts a thread and needs neither.
 */
export function decideCodexStart(input: {
  existing: boolean;
  provider: CodexProvider;
  loaded: boolean;
  instance: string;
  record: CapabilityRecord | null;
  signature: string;
}): StartDecision {
  if (!input.existing) return { restart: false, resume: false };
  const alwaysResumed = input.provider === "openrouter" || input.provider === "lmstudio";
  if (!input.loaded) return { restart: false, resume: true };
  const record = input.record;
  const restart = record === null || record.instance !== input.instance || record.signature !== input.signature;
  return { restart, resume: restart || alwaysResumed };
}
