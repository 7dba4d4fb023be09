// The page-side learner: prompts the user typed are captured after their start was accepted,
// analysed by the scope's helper model after a quiet minute (or read from recent past
// conversations on request), every learned instruction checked against the messages it cites,
// and the result merged into the scope's document. Commands, clock and timers are injected.
import { call } from "../../bridge";
import { bulletLines, preferenceRegistry, providerName, resolveLearningModel, type PreferenceRegistry, type ScopeState } from "./registry";

export const DEBOUNCE_MS = 60_000;
export const DAY_MS = 24 * 60 * 60 * 1000;
export const DAILY_REQUESTS = 12;
const QUEUE_LIMIT = 8;
const SOURCE_LIMIT = 80;
const INPUT_CHARS = 24_000;
const INPUT_MESSAGES = 40;
const MESSAGE_CHARS = 4_000;
const INSTRUCTION_CHARS = 300;
const ANSWER_CHARS = 80_000;
const HISTORY_THREADS = 8;
const HISTORY_PAGES = 3;
const CAPTURED_PER_THREAD = 32;
const CAPTURED_THREADS = 128;

export const LEARNER_TEXTS = {
  queueFull: "Learning queue is full; this conversation was skipped.",
  sourcesChanged: "History analysis cancelled because its sources or settings changed.",
  noModel: "Select an available learning model.",
  noModelHistory: "Select an available learning model before analyzing history.",
  paused: "Learning paused: daily request limit reached or settings changed.",
  historyPaused: "History analysis paused: daily request limit reached.",
  learning: "Learning from your completed conversation…",
  analyzing: "Analyzing recent past conversations…",
  saving: "Saving learned preferences…",
  overtaken: "Preferences changed before analysis could be saved.",
  historyOvertaken: "History analysis could not be saved. Your saved preferences were kept.",
  failed: "Preference analysis failed. Your saved preferences were kept.",
  historyFailed: "History analysis failed. Your saved preferences were kept.",
  reading: "Reading recent past conversations…",
  nothingNew: "No new eligible authored messages were found in this bounded history pass.",
  waiting: "Waiting to analyze recent conversations…",
  updated: "History analysis complete. Learned preferences were updated.",
  unchanged: "History analysis complete. No changes were needed.",
  readFailed: "History could not be read. No partial analysis was submitted.",
  cancelled: "History analysis cancelled.",
  sensitiveDocument: "Remove sensitive content from learned preferences before analyzing conversations.",
} as const;

/** Text that must never leave the computer: keys, tokens and secrets. */
const SENSITIVE = [
  /-----BEGIN [A-Z ]*PRIVATE KEY-----/,
  /\bsk-(?:ant-|proj-)?[A-Za-z0-9_-]{16,}/,
  /\b(?:ghp|gho|ghs|ghu|github_pat|xox[abp])_[A-Za-z0-9_]{16,}/,
  /\bAKIA[0-9A-Z]{16}\b/,
  /\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*/i,
  /\b(?:password|passwd|api[_ -]?key|access[_ -]?token|bot[_ -]?token|secret)\s*[:=]\s*\S{6,}/i,
];
export const looksSensitive = (text: string): boolean => SENSITIVE.some((pattern) => pattern.test(text));

export interface SourceMessage {
  id: string;
  threadId: string;
  role: "user" | "assistant";
  text: string;
  fingerprint: string;
}

/** Two 32-bit hashes of the id and text, with the length, in base 36. */
export function fingerprint(id: string, text: string): string {
  let a = 2166136261;
  let b = 5381;
  const input = `${id}\u0000${text}`;
  for (let index = 0; index < input.length; index += 1) {
    const unit = input.charCodeAt(index);
    a = Math.imul(a ^ unit, 16777619) >>> 0;
    b = (Math.imul(b, 33) + unit) >>> 0;
  }
  return `${a.toString(36)}.${b.toString(36)}.${text.length.toString(36)}`;
}

/** A user message reduced to what the user wrote; null when it is not authored text. */
export function authoredText(text: string): string | null {
  let own = text;
  const envelope = own.match(/"userMessage"\s*:\s*("(?:[^"\\]|\\.)*")/);
  if (own.includes("tavrin_vazi_invoked_skills") && envelope) {
    try {
      own = JSON.parse(envelope[1]) as string;
    } catch {
      return null;
    }
  }
  const cut = own.indexOf("\n\nAttached context:\n");
  if (cut >= 0) own = own.slice(0, cut);
  own = own.trim();
  return own === "" ? null : own;
}

/** A message of the thread as the conversation store holds it. */
export interface LearnerMessage {
  id: string;
  clientMessageId?: string;
  role: string;
  text: string;
  turnId?: string;
  turnStatus?: string;
  streaming?: boolean;
}

const answerSource = (threadId: string, message: LearnerMessage): SourceMessage => ({
  id: message.id, threadId, role: "assistant", text: message.text, fingerprint: fingerprint(message.id, message.text),
});
const finishedAnswer = (message: LearnerMessage) => message.role === "assistant" && message.streaming !== true && message.text.trim() !== "";

/**
 * The context of a turn's prompts (at the given indices): the last answer of a completed turn
 * before the first of them, and the last answer of the turn the last of them started.
 */
export function answersAround(threadId: string, messages: readonly LearnerMessage[], promptIndices: readonly number[]): { before: SourceMessage | null; answer: SourceMessage | null } {
  if (promptIndices.length === 0) return { before: null, answer: null };
  const first = Math.min(...promptIndices);
  const last = Math.max(...promptIndices);
  let before: LearnerMessage | null = null;
  for (let index = first - 1; index >= 0 && before === null; index -= 1) {
    const message = messages[index];
    if (finishedAnswer(message) && message.turnStatus === "completed") before = message;
  }
  const turnId = messages[last].turnId;
  let answer: LearnerMessage | null = null;
  for (let index = messages.length - 1; index > last && answer === null; index -= 1) {
    const message = messages[index];
    if (finishedAnswer(message) && (turnId === undefined || message.turnId === turnId)) answer = message;
  }
  return { before: before ? answerSource(threadId, before) : null, answer: answer ? answerSource(threadId, answer) : null };
}

export interface LearnerThread {
  id: string;
  /** "claude" and "cursor" keep local transcripts; every other thread lives in the Codex runtime. */
  provider: string;
  updatedAt: number;
  projectId: string | null;
}

export interface LearnerDeps {
  registry: PreferenceRegistry;
  analyze(options: Record<string, unknown>, payload: string): Promise<unknown>;
  cancel(requestId: string): Promise<unknown>;
  readLocalPage(provider: string, threadId: string, cursor: string | null): Promise<unknown>;
  codexRpc(method: string, params: unknown): Promise<unknown>;
  threads(): LearnerThread[];
  /** The provider's models now, asked when a job runs without a chosen model. */
  catalogue(provider: string): string[] | Promise<string[]>;
  lmStudioBaseUrl(): string | undefined;
  now(): number;
  uuid(): string;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  announce(text: string): void;
}

export type HistoryPhase = "reading" | "waiting" | "analyzing" | "saving" | "done";

export interface HistoryProgress {
  scopeKey: string;
  running: boolean;
  phase: HistoryPhase;
  phaseText: string;
  threads: number;
  pages: number;
  messages: number;
  skipped: number;
  limited: boolean;
  resultText: string | null;
  message: string | null;
}

interface Job {
  scopeKey: string;
  requestId: string;
  sources: SourceMessage[];
  history: boolean;
  readyAt: number;
  revision: number;
}

interface Captured {
  id: string;
  text: string;
  at: number;
  fingerprint: string;
  scopes: string[];
}

type Outcome = "updated" | "unchanged" | "overtaken" | "failed" | "cancelled" | "nothing";

export class Learner {
  progress: HistoryProgress | null = null;
  /** The status line of the scope's automatic learning. */
  status = new Map<string, string>();
  private queue: Job[] = [];
  private running: Job | null = null;
  private timer: unknown = null;
  private captured = new Map<string, Captured[]>();
  private listeners = new Set<() => void>();
  private deps: LearnerDeps;

  constructor(deps: Partial<LearnerDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
  }

  configure(deps: Partial<LearnerDeps>): void {
    this.deps = { ...this.deps, ...deps };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }

  get busy(): boolean {
    return this.running !== null || this.queue.length > 0;
  }

  /** A history pass waits while any analysis runs or a job of its scope is queued. */
  historyBlocked(scopeKey: string): boolean {
    return this.running !== null || this.queue.some((job) => job.scopeKey === scopeKey);
  }

  private scopesOf(threadId: string): string[] {
    const thread = this.deps.threads().find((entry) => entry.id === threadId);
    const keys = ["app", ...(thread?.projectId ? [`project:${thread.projectId}`] : [])];
    return keys.filter((key) => this.deps.registry.scope(key).enabled);
  }

  /** After an accepted start: remembers the prompt for the enabled scopes of its thread. */
  capture(threadId: string, messageId: string, text: string, at: number = this.deps.now()): void {
    const own = authoredText(text);
    if (own === null || !messageId.startsWith("local-")) return;
    const scopes = this.scopesOf(threadId);
    if (scopes.length === 0) return;
    const list = this.captured.get(threadId) ?? [];
    list.push({ id: messageId, text: own, at, fingerprint: fingerprint(messageId, own), scopes });
    this.captured.set(threadId, list.slice(-CAPTURED_PER_THREAD));
    while (this.captured.size > CAPTURED_THREADS) this.captured.delete(this.captured.keys().next().value as string);
  }

  /**
   * The thread's turn completed: its captured prompts wait for the debounce, then are analysed.
   * With the thread's messages, a prompt whose stored message changed since is left out, and the
   * last completed answer before the prompts and the turn's own answer go with them as context.
   */
  turnCompleted(threadId: string, status: string, messages?: readonly LearnerMessage[]): void {
    if (status !== "completed") return;
    let prompts = this.captured.get(threadId) ?? [];
    this.captured.delete(threadId);
    let context: { before: SourceMessage | null; answer: SourceMessage | null } = { before: null, answer: null };
    if (messages) {
      // A typed message keeps its id as `clientMessageId` once the provider's copy replaces it.
      const stored = new Map<string, { message: LearnerMessage; index: number }>();
      messages.forEach((message, index) => {
        stored.set(message.id, { message, index });
        if (message.clientMessageId) stored.set(message.clientMessageId, { message, index });
      });
      // A prompt edited or replaced since it was sent is not what the user asked: it is left out.
      prompts = prompts.filter((prompt) => {
        const entry = stored.get(prompt.id);
        if (!entry) return true;
        const own = entry.message.role === "user" ? authoredText(entry.message.text) : null;
        return own !== null && fingerprint(prompt.id, own) === prompt.fingerprint;
      });
      const indices = prompts.flatMap((prompt) => (stored.has(prompt.id) ? [stored.get(prompt.id)!.index] : []));
      context = answersAround(threadId, messages, indices);
    }
    for (const scopeKey of new Set(prompts.flatMap((prompt) => prompt.scopes))) {
      const scope = this.deps.registry.scope(scopeKey);
      // Only prompts captured after learning was switched on count.
      const sources = prompts
        .filter((prompt) => prompt.scopes.includes(scopeKey) && scope.enabled && scope.enabledAt !== null && prompt.at >= scope.enabledAt)
        .map((prompt): SourceMessage => ({ id: prompt.id, threadId, role: "user", text: prompt.text, fingerprint: prompt.fingerprint }));
      if (sources.length === 0) continue;
      this.enqueue(scopeKey, [...(context.before ? [context.before] : []), ...sources, ...(context.answer ? [context.answer] : [])], false);
    }
  }

  private enqueue(scopeKey: string, sources: SourceMessage[], history: boolean): boolean {
    const readyAt = this.deps.now() + (history ? 0 : DEBOUNCE_MS);
    const waiting = history ? undefined : this.queue.find((job) => job.scopeKey === scopeKey && !job.history);
    if (waiting) {
      // An answer that is context of both turns goes once.
      const added = new Set(sources.map((source) => source.id));
      waiting.sources = [...waiting.sources.filter((source) => !added.has(source.id)), ...sources].slice(-SOURCE_LIMIT);
      waiting.readyAt = readyAt;
    } else {
      if (this.queue.length + (this.running ? 1 : 0) >= QUEUE_LIMIT) {
        this.status.set(scopeKey, LEARNER_TEXTS.queueFull);
        this.changed();
        return false;
      }
      const scope = this.deps.registry.scope(scopeKey);
      this.queue.push({ scopeKey, requestId: this.deps.uuid(), sources: sources.slice(-SOURCE_LIMIT), history, readyAt, revision: scope.revision });
    }
    this.status.set(scopeKey, history ? LEARNER_TEXTS.waiting : "Preference learning queued…");
    this.changed();
    this.pump();
    return true;
  }

  private pump() {
    if (this.running) return;
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
    if (this.queue.length === 0) return;
    const now = this.deps.now();
    const history = this.queue.find((job) => job.history && job.readyAt <= now);
    const ready = history ?? this.queue.filter((job) => job.readyAt <= now).sort((a, b) => a.readyAt - b.readyAt)[0];
    if (!ready) {
      const next = Math.min(...this.queue.map((job) => job.readyAt));
      this.timer = this.deps.setTimer(() => {
        this.timer = null;
        this.pump();
      }, Math.max(0, next - now));
      return;
    }
    this.queue = this.queue.filter((job) => job !== ready);
    this.running = ready;
    void this.run(ready).finally(() => {
      this.running = null;
      this.changed();
      this.pump();
    });
  }

  private setProgress(patch: Partial<HistoryProgress>) {
    if (!this.progress) return;
    this.progress = { ...this.progress, ...patch };
    this.changed();
  }

  private async model(scope: ScopeState): Promise<string | null> {
    // "Automatic" picks from what the provider offers now; a catalogue that cannot be read offers nothing.
    const catalogue = scope.model.trim() === "" ? await Promise.resolve(this.deps.catalogue(scope.provider)).catch(() => []) : [];
    return resolveLearningModel(scope.provider, scope.model, catalogue);
  }

  /** A request slot of the last 24 hours, recorded in the registry; false when none is left. */
  private async reserve(scopeKey: string, revision: number): Promise<ScopeState | null> {
    const scope = this.deps.registry.scope(scopeKey);
    if (scope.revision !== revision || !scope.enabled) return null;
    const now = this.deps.now();
    const recent = (scope.analysisRequestsAt ?? []).filter((at) => now - at < DAY_MS);
    if (recent.length >= DAILY_REQUESTS) return null;
    try {
      return await this.deps.registry.save({ ...scope, analysisRequestsAt: [...recent, now] });
    } catch {
      return null;
    }
  }

  private async run(job: Job): Promise<void> {
    const registry = this.deps.registry;
    const scope = registry.scope(job.scopeKey);
    const finish = (outcome: Outcome, text: string) => {
      this.status.set(job.scopeKey, text);
      if (job.history) {
        const resultText = outcome === "updated" ? "Learning complete — preferences updated"
          : outcome === "unchanged" ? "Learning complete — no changes needed"
          : outcome === "nothing" ? "Learning complete — no eligible authored messages"
          : outcome === "overtaken" ? "Learning saved — review latest preferences"
          : outcome === "cancelled" ? "Preference learning cancelled." : null;
        this.setProgress({ running: false, phase: "done", resultText, message: text });
      }
      this.changed();
    };
    if (!scope.enabled || scope.revision !== job.revision) return finish("cancelled", LEARNER_TEXTS.sourcesChanged);
    const seen = new Set(Object.values(scope.checkpoints).flatMap((value) => value.split(" ")));
    const fresh = job.sources.filter((source) => source.role === "assistant" || !seen.has(source.fingerprint));
    const payloadMessages = this.limitMessages(fresh);
    if (!payloadMessages.some((message) => message.role === "user")) return finish("nothing", job.history ? LEARNER_TEXTS.unchanged : "");
    const model = await this.model(scope);
    if (model === null) return finish("failed", job.history ? LEARNER_TEXTS.noModelHistory : LEARNER_TEXTS.noModel);
    if (looksSensitive(scope.markdown)) return finish("failed", LEARNER_TEXTS.sensitiveDocument);
    const reserved = await this.reserve(job.scopeKey, job.revision);
    if (!reserved) return finish("failed", job.history ? LEARNER_TEXTS.historyPaused : LEARNER_TEXTS.paused);
    this.status.set(job.scopeKey, job.history ? LEARNER_TEXTS.analyzing : LEARNER_TEXTS.learning);
    this.setProgress({ phase: "analyzing", phaseText: `Analyzing recent conversations with ${providerName(scope.provider)} · ${model}…` });
    this.changed();
    const payload = JSON.stringify({
      previousMarkdown: reserved.markdown.slice(0, 8000),
      messages: payloadMessages.map((message) => ({ id: message.id, role: message.role, text: message.text })),
    });
    let answer: unknown;
    try {
      answer = await this.deps.analyze(
        {
          requestId: job.requestId, cwd: "", provider: scope.provider, model,
          effort: scope.provider === "openai" || scope.provider === "claude" ? "low" : "default", fast: false,
          ...(scope.provider === "lmstudio" ? { lmStudioBaseUrl: this.deps.lmStudioBaseUrl() } : {}),
        },
        payload,
      );
    } catch {
      if (this.cancelled.has(job.requestId)) return finish("cancelled", LEARNER_TEXTS.cancelled);
      return finish("failed", job.history ? LEARNER_TEXTS.historyFailed : LEARNER_TEXTS.failed);
    }
    if (this.cancelled.has(job.requestId)) return finish("cancelled", LEARNER_TEXTS.cancelled);
    const userIds = new Set(payloadMessages.filter((message) => message.role === "user").map((message) => message.id));
    const learned = groundedPreferences(answer, userIds);
    if (learned === null) return finish("failed", job.history ? LEARNER_TEXTS.historyFailed : LEARNER_TEXTS.failed);
    const latest = registry.scope(job.scopeKey);
    const merged = mergeDocument(latest.markdown, learned, latest.rejectedInstructions ?? []);
    const checkpoints = { ...latest.checkpoints };
    for (const message of payloadMessages.filter((entry) => entry.role === "user")) {
      const list = (checkpoints[message.threadId] ?? "").split(" ").filter((entry) => entry !== "");
      list.push(message.fingerprint);
      let kept = list.slice(-64);
      while (kept.join(" ").length > 2000) kept = kept.slice(1);
      checkpoints[message.threadId] = kept.join(" ");
    }
    this.setProgress({ phase: "saving", phaseText: LEARNER_TEXTS.saving });
    this.status.set(job.scopeKey, LEARNER_TEXTS.saving);
    try {
      await registry.save({ ...latest, markdown: merged, checkpoints, ...(job.history ? { historyRequestedAt: this.deps.now() } : {}) });
    } catch {
      return finish("overtaken", job.history ? LEARNER_TEXTS.historyOvertaken : LEARNER_TEXTS.overtaken);
    }
    const changed = merged !== latest.markdown;
    if (changed) this.deps.announce(job.scopeKey === "app" ? "App-wide learned preferences updated" : `Learned preferences updated for ${job.scopeKey.slice("project:".length)}`);
    return finish(changed ? "updated" : "unchanged", job.history ? (changed ? LEARNER_TEXTS.updated : LEARNER_TEXTS.unchanged) : "");
  }

  private limitMessages(sources: SourceMessage[]): SourceMessage[] {
    const picked: SourceMessage[] = [];
    let total = 0;
    for (const source of [...sources].reverse()) {
      if (looksSensitive(source.text)) continue;
      const text = source.text.slice(0, MESSAGE_CHARS);
      if (picked.length >= INPUT_MESSAGES || total + text.length > INPUT_CHARS) break;
      total += text.length;
      picked.push({ ...source, text });
    }
    return picked.reverse();
  }

  private cancelled = new Set<string>();

  /** Learning switched off or its settings changed: drops the scope's jobs and stops its request. */
  cancelScope(scopeKey: string): void {
    this.queue = this.queue.filter((job) => job.scopeKey !== scopeKey);
    if (this.running?.scopeKey === scopeKey) {
      this.cancelled.add(this.running.requestId);
      void this.deps.cancel(this.running.requestId).catch(() => undefined);
    }
    if (this.progress?.scopeKey === scopeKey && this.progress.running) {
      this.setProgress({ running: false, phase: "done", resultText: "Preference learning cancelled.", message: LEARNER_TEXTS.cancelled });
    }
    this.changed();
  }

  /** "Analyze recent past conversations": one bounded pass over the scope's recent threads. */
  async requestHistory(scopeKey: string): Promise<void> {
    if (this.progress?.running || this.queue.some((job) => job.scopeKey === scopeKey) || this.running?.scopeKey === scopeKey) return;
    const registry = this.deps.registry;
    const scope = registry.scope(scopeKey);
    this.progress = { scopeKey, running: true, phase: "reading", phaseText: "Reading recent conversations…", threads: 0, pages: 0, messages: 0, skipped: 0, limited: false, resultText: null, message: LEARNER_TEXTS.reading };
    this.changed();
    const now = this.deps.now();
    if ((scope.analysisRequestsAt ?? []).filter((at) => now - at < DAY_MS).length >= DAILY_REQUESTS) {
      this.setProgress({ running: false, phase: "done", message: LEARNER_TEXTS.historyPaused });
      return;
    }
    const projectId = scopeKey === "app" ? null : scopeKey.slice("project:".length);
    const all = this.deps.threads().filter((thread) => projectId === null || thread.projectId === projectId).sort((a, b) => b.updatedAt - a.updatedAt);
    const threads = all.slice(0, HISTORY_THREADS);
    const sources: SourceMessage[] = [];
    let limited = all.length > HISTORY_THREADS;
    try {
      for (const thread of threads) {
        if (!this.progress?.running) return;
        this.setProgress({ threads: (this.progress?.threads ?? 0) + 1 });
        // Claude and Cursor threads keep local transcripts; every other thread (OpenAI, OpenRouter,
        // LM Studio) is a Codex one, whose history the runtime holds.
        const local = /^(?:claude|cursor)$/i.test(thread.provider);
        const read = local ? await this.readLocalThread(thread) : await this.readCodexThread(thread.id);
        if (read === null) {
          this.setProgress({ skipped: (this.progress?.skipped ?? 0) + 1 });
          continue;
        }
        if (read.limited) limited = true;
        sources.push(...read.messages);
      }
    } catch {
      await this.reserve(scopeKey, registry.scope(scopeKey).revision);
      this.setProgress({ running: false, phase: "done", message: LEARNER_TEXTS.readFailed });
      return;
    }
    if (!this.progress?.running) return;
    const seen = new Set(Object.values(scope.checkpoints).flatMap((value) => value.split(" ")));
    const users = sources.filter((source) => source.role === "user" && !seen.has(source.fingerprint));
    this.setProgress({ messages: users.length, limited });
    if (users.length === 0) {
      this.setProgress({ running: false, phase: "done", resultText: "Learning complete — no eligible authored messages", message: LEARNER_TEXTS.nothingNew });
      return;
    }
    this.setProgress({ phase: "waiting", phaseText: "Waiting for preference analysis…", message: LEARNER_TEXTS.waiting });
    this.enqueue(scopeKey, sources.slice(-SOURCE_LIMIT), true);
  }

  private async readLocalThread(thread: LearnerThread): Promise<{ messages: SourceMessage[]; limited: boolean } | null> {
    const messages: SourceMessage[] = [];
    let cursor: string | null = null;
    for (let page = 0; page < HISTORY_PAGES; page += 1) {
      this.setProgress({ pages: (this.progress?.pages ?? 0) + 1 });
      const answer = (await this.deps.readLocalPage(thread.provider, thread.id, cursor)) as { messages?: unknown[]; nextCursor?: unknown } | null;
      if (answer === null) return page === 0 ? null : { messages, limited: false };
      const pageMessages: SourceMessage[] = [];
      for (const raw of Array.isArray(answer.messages) ? answer.messages : []) {
        const message = raw as { id?: unknown; role?: unknown; text?: unknown; streaming?: unknown; turnStatus?: unknown; phase?: unknown };
        if (typeof message.id !== "string" || typeof message.text !== "string" || message.streaming === true) continue;
        if (message.role === "user") {
          const own = message.id.startsWith("local-") ? authoredText(message.text) : null;
          if (own === null) {
            this.setProgress({ skipped: (this.progress?.skipped ?? 0) + 1 });
            continue;
          }
          pageMessages.push({ id: message.id, threadId: thread.id, role: "user", text: own, fingerprint: fingerprint(message.id, own) });
        } else if (message.role === "assistant" && message.phase !== "commentary") {
          pageMessages.push({ id: message.id, threadId: thread.id, role: "assistant", text: message.text, fingerprint: "" });
        }
      }
      messages.unshift(...pageMessages);
      cursor = typeof answer.nextCursor === "string" ? answer.nextCursor : null;
      if (cursor === null) return { messages, limited: false };
    }
    return { messages, limited: true };
  }

  private async readCodexThread(threadId: string): Promise<{ messages: SourceMessage[]; limited: boolean } | null> {
    const messages: SourceMessage[] = [];
    let cursor: string | null = null;
    for (let page = 0; page < HISTORY_PAGES; page += 1) {
      this.setProgress({ pages: (this.progress?.pages ?? 0) + 1 });
      let answer: { data?: unknown[]; nextCursor?: unknown };
      try {
        answer = (await this.deps.codexRpc("thread/turns/list", { threadId, limit: 12, sortDirection: "desc", itemsView: "summary", cursor })) as typeof answer;
      } catch (error) {
        const text = String(error instanceof Error ? error.message : error);
        if (/thread not loaded|no rollout found for thread id/.test(text)) return null;
        throw error;
      }
      const pageMessages: SourceMessage[] = [];
      for (const turn of Array.isArray(answer?.data) ? answer.data : []) {
        const record = turn as { status?: unknown; items?: unknown[] };
        if (record.status !== "completed") continue;
        for (const item of Array.isArray(record.items) ? record.items : []) {
          const entry = item as { type?: unknown; id?: unknown; clientId?: unknown; content?: unknown; text?: unknown };
          if (entry.type === "userMessage") {
            const text = Array.isArray(entry.content) ? entry.content.map((part) => (part as { text?: unknown }).text).filter((part): part is string => typeof part === "string").join("\n") : "";
            const id = typeof entry.clientId === "string" ? entry.clientId : "";
            const own = id.startsWith("local-") ? authoredText(text) : null;
            if (own === null) continue;
            pageMessages.push({ id, threadId, role: "user", text: own, fingerprint: fingerprint(id, own) });
          } else if (entry.type === "agentMessage" && typeof entry.text === "string" && typeof entry.id === "string") {
            pageMessages.push({ id: entry.id, threadId, role: "assistant", text: entry.text, fingerprint: "" });
          }
        }
      }
      // Pages come newest first; each page's turns are put back in their order.
      messages.unshift(...pageMessages.reverse());
      cursor = typeof answer?.nextCursor === "string" ? answer.nextCursor : null;
      if (cursor === null) return { messages, limited: false };
    }
    return { messages, limited: true };
  }
}

const normalise = (text: string) => text.toLowerCase().replace(/\s+/g, " ").trim();

/** The preferences of an answer when every one is grounded in the analysed user messages; null otherwise. */
export function groundedPreferences(answer: unknown, userIds: Set<string>): Array<{ instruction: string; replaces: string[] }> | null {
  if (typeof answer === "object" && answer !== null && JSON.stringify(answer).length > ANSWER_CHARS) return null;
  const list = (answer as { preferences?: unknown })?.preferences;
  if (!Array.isArray(list) || list.length > 24) return null;
  const out: Array<{ instruction: string; replaces: string[] }> = [];
  const seen = new Set<string>();
  for (const raw of list) {
    const item = raw as { instruction?: unknown; evidenceIds?: unknown; replaces?: unknown };
    if (typeof item.instruction !== "string" || !Array.isArray(item.evidenceIds)) return null;
    if (item.evidenceIds.length < 1 || item.evidenceIds.length > 8 || !item.evidenceIds.every((id) => typeof id === "string" && userIds.has(id))) return null;
    const replaces = item.replaces === undefined ? [] : item.replaces;
    if (!Array.isArray(replaces) || replaces.length > 8 || !replaces.every((line) => typeof line === "string")) return null;
    const key = normalise(item.instruction);
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    out.push({ instruction: item.instruction.trim(), replaces: replaces as string[] });
  }
  return out;
}

/** Appends each new instruction as "- {instruction}", after removing the lines it replaces. */
export function mergeDocument(markdown: string, learned: Array<{ instruction: string; replaces: string[] }>, rejected: string[]): string {
  let lines = markdown.split("\n").filter((line, index, all) => !(line === "" && index === all.length - 1 && all.length > 1));
  if (markdown === "") lines = [];
  const rejectedSet = new Set(rejected.map(normalise));
  for (const { instruction, replaces } of learned) {
    if (instruction.length > INSTRUCTION_CHARS || looksSensitive(instruction) || rejectedSet.has(normalise(instruction))) continue;
    const present = new Set(bulletLines(lines.join("\n")).map(normalise));
    if (present.has(normalise(instruction))) continue;
    const removing = new Set(replaces.map((line) => normalise(line.replace(/^[-*]\s+/, ""))));
    const next = [...lines.filter((line) => !(/^\s*[-*]\s+/.test(line) && removing.has(normalise(line.replace(/^\s*[-*]\s+/, ""))))), `- ${instruction}`];
    if (next.join("\n").length > 8000) continue;
    lines = next;
  }
  return lines.join("\n");
}

function modelIds(answer: unknown): string[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as { models?: unknown })?.models) ? (answer as { models: unknown[] }).models : [];
  return list.flatMap((entry) => {
    if (typeof entry === "string") return [entry];
    if (typeof entry === "object" && entry !== null) {
      const record = entry as Record<string, unknown>;
      const id = record.id ?? record.model ?? record.value ?? record.slug;
      if (typeof id === "string") return [id];
    }
    return [];
  });
}

/** The models a learning provider offers now (OpenAI's from the Codex runtime); what "Automatic" chooses from. */
export async function learningCatalogue(provider: string): Promise<string[]> {
  if (provider === "claude") return modelIds(await call("claude_models", {}));
  if (provider === "cursor") return modelIds(await call("cursor_models", {}));
  if (provider === "openai") {
    const answer = (await call("codex_rpc", { method: "model/list", params: { limit: 100 } })) as { data?: unknown[] } | null;
    return modelIds(answer?.data ?? []);
  }
  return [];
}

function defaultDeps(): LearnerDeps {
  return {
    registry: preferenceRegistry,
    analyze: (options, payload) => call("analyze_user_preferences", { options: options as never, payload }),
    cancel: (requestId) => call("run_discovery_cancel", { requestId }),
    readLocalPage: (provider, threadId, cursor) => call("local_transcript_page_read", { provider, threadId, cursor, byteBudget: 40_960 }),
    codexRpc: (method, params) => call("codex_rpc", { method, params }),
    threads: () => [],
    catalogue: learningCatalogue,
    lmStudioBaseUrl: () => undefined,
    now: () => Date.now(),
    uuid: () => (typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    announce: () => undefined,
  };
}

export const learner = new Learner();
