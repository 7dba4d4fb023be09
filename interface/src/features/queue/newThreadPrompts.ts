// Timed prompts that start a new conversation of a workspace when due, with the settings
// they were scheduled with. Kept per workspace path under "zelk.newThreadTimedPrompts".
import { isPlainRecord } from "../../base/text";
import { POSSIBLY_DELIVERED, validDeliverAt, type QueuedAttachment, type QueuedStatus } from "./model";

export const SCHEDULED_START_FAILED = "The scheduled prompt could not be started.";
export const OPEN_WORKSPACE_FIRST = "Open the workspace this prompt was scheduled from, then try again.";
export const SCHEDULED_PREPARE_FAILED = "The scheduled prompt could not be prepared. Open its workspace and try again.";

const PROVIDERS = new Set(["openai", "claude", "cursor", "openrouter", "lmstudio"]);
const EFFORTS = new Set(["low", "medium", "high", "xhigh", "max", "ultra"]);
const PERMISSIONS = new Set(["read-only", "ask", "full"]);

export interface TimedSnapshot {
  provider: "openai" | "claude" | "cursor" | "openrouter" | "lmstudio";
  model: string;
  reasoningEffort: string;
  ultra: boolean;
  permission: "read-only" | "ask" | "full";
  serviceTier: string | null;
  projectInstructionsEnabled: boolean;
  projectClaudeInstructionsEnabled: boolean;
  subagentsEnabled: boolean;
  subagentEngine?: string;
  nativeSubagentMax?: number;
  nativeSubagentOptions?: unknown;
  autoCompactTokens?: number;
  isolated: boolean;
}

export interface NewThreadPrompt {
  id: string;
  threadId: string;
  text: string;
  attachments: QueuedAttachment[];
  createdAt: number;
  status: QueuedStatus;
  error?: string;
  editing?: boolean;
  deliverAt: number;
  missedAt?: number;
  workspacePath: string;
  workspaceName: string;
  skillInvocationText?: string;
  snapshot: TimedSnapshot;
  dispatchedAt?: number;
}

export function snapshotOf(value: unknown): TimedSnapshot | null {
  if (!isPlainRecord(value)) return null;
  const { provider, model, reasoningEffort, permission } = value;
  if (typeof provider !== "string" || !PROVIDERS.has(provider) || typeof model !== "string") return null;
  if (typeof reasoningEffort !== "string" || !EFFORTS.has(reasoningEffort) || typeof permission !== "string" || !PERMISSIONS.has(permission)) return null;
  const engine = value.subagentEngine === "tavrin" || value.subagentEngine === "native" ? value.subagentEngine : undefined;
  return {
    provider: provider as TimedSnapshot["provider"],
    model,
    reasoningEffort,
    ultra: value.ultra === true,
    permission: permission as TimedSnapshot["permission"],
    serviceTier: typeof value.serviceTier === "string" ? value.serviceTier : null,
    projectInstructionsEnabled: value.projectInstructionsEnabled !== false,
    projectClaudeInstructionsEnabled: value.projectClaudeInstructionsEnabled !== false,
    // Sub-agents are kept only with an engine this version runs.
    subagentsEnabled: value.subagentsEnabled === true && engine !== undefined,
    ...(engine ? { subagentEngine: engine } : {}),
    ...(typeof value.nativeSubagentMax === "number" ? { nativeSubagentMax: value.nativeSubagentMax } : {}),
    ...(value.nativeSubagentOptions !== undefined ? { nativeSubagentOptions: value.nativeSubagentOptions } : {}),
    ...(typeof value.autoCompactTokens === "number" ? { autoCompactTokens: value.autoCompactTokens } : {}),
    isolated: value.isolated === true,
  };
}

/** A stored prompt as it reads back; without a valid snapshot or delivery time it is dropped. */
export function restoredNewThreadPrompt(raw: unknown, workspacePath: string, now: number): NewThreadPrompt | null {
  if (!isPlainRecord(raw) || typeof raw.id !== "string" || typeof raw.text !== "string" || raw.text.trim() === "" || !validDeliverAt(raw.deliverAt)) return null;
  const snapshot = snapshotOf(raw.snapshot);
  if (!snapshot) return null;
  const prompt: NewThreadPrompt = {
    id: raw.id,
    threadId: `new:${workspacePath}`,
    text: raw.text,
    attachments: Array.isArray(raw.attachments)
      ? raw.attachments.flatMap((item) => (isPlainRecord(item) && typeof item.path === "string" && (item.kind === "file" || item.kind === "image") ? [{ path: item.path, name: typeof item.name === "string" ? item.name : item.path, kind: item.kind }] : []))
      : [],
    createdAt: typeof raw.createdAt === "number" && Number.isFinite(raw.createdAt) ? raw.createdAt : now,
    status: raw.status === "failed" ? "failed" : "queued",
    ...(raw.status === "failed" && typeof raw.error === "string" ? { error: raw.error } : {}),
    deliverAt: raw.deliverAt,
    ...(typeof raw.missedAt === "number" ? { missedAt: raw.missedAt } : {}),
    workspacePath,
    workspaceName: typeof raw.workspaceName === "string" && raw.workspaceName.trim() !== "" ? raw.workspaceName : workspacePath,
    ...(typeof raw.skillInvocationText === "string" && raw.skillInvocationText ? { skillInvocationText: raw.skillInvocationText } : {}),
    snapshot,
  };
  if (typeof raw.dispatchedAt === "number" && prompt.status !== "failed") {
    prompt.status = "failed";
    prompt.error = POSSIBLY_DELIVERED;
  }
  if (prompt.missedAt === undefined && (raw.status === "sending" || typeof raw.dispatchedAt === "number")) prompt.missedAt = now;
  return prompt;
}

export interface PromptStorage {
  read(): unknown;
  write(value: Record<string, NewThreadPrompt[]>): void;
}

/** The page's new-thread timed prompts, by workspace path (a `Map`: any folder name is kept). */
export class NewThreadPrompts {
  #storage: PromptStorage;
  #byWorkspace = new Map<string, NewThreadPrompt[]>();
  #listeners = new Set<() => void>();
  #version = 0;

  constructor(storage: PromptStorage, now: number) {
    this.#storage = storage;
    const stored = storage.read();
    if (!isPlainRecord(stored)) return;
    for (const [path, list] of Object.entries(stored)) {
      if (!Array.isArray(list)) continue;
      const read = list.map((raw) => restoredNewThreadPrompt(raw, path, now)).filter((item): item is NewThreadPrompt => item !== null);
      if (read.length > 0) this.#byWorkspace.set(path, read);
    }
  }

  version = (): number => this.#version;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };

  list(workspacePath: string): readonly NewThreadPrompt[] {
    return this.#byWorkspace.get(workspacePath) ?? [];
  }

  all(): NewThreadPrompt[] {
    return [...this.#byWorkspace.values()].flat();
  }

  find(id: string): NewThreadPrompt | undefined {
    return this.all().find((prompt) => prompt.id === id);
  }

  add(prompt: NewThreadPrompt): void {
    this.#byWorkspace.set(prompt.workspacePath, [...this.list(prompt.workspacePath), prompt]);
    this.#changed();
  }

  change(id: string, change: (prompt: NewThreadPrompt) => NewThreadPrompt | null): void {
    for (const [path, list] of this.#byWorkspace) {
      const index = list.findIndex((prompt) => prompt.id === id);
      if (index < 0) continue;
      const next = change(list[index]);
      if (next === list[index]) return;
      const copy = list.slice();
      if (next === null) copy.splice(index, 1);
      else copy[index] = next;
      if (copy.length === 0) this.#byWorkspace.delete(path);
      else this.#byWorkspace.set(path, copy);
      this.#changed();
      return;
    }
  }

  #changed(): void {
    this.#version += 1;
    const stored = Object.create(null) as Record<string, NewThreadPrompt[]>;
    for (const [path, list] of this.#byWorkspace) Object.defineProperty(stored, path, { value: list, enumerable: true, writable: true, configurable: true });
    this.#storage.write(stored);
    for (const listener of [...this.#listeners]) listener();
  }
}
