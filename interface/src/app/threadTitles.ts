import type { HelperRequestOptions } from "../bridge/commands";
import { resolveTitleModel } from "../features/settings/titleModel";

// New conversations get a short generated title: the first prompt is prepared when the thread
// is made, queued once the provider accepted the turn, and asked of the chosen helper model one
// request at a time. A title applies only while titles are on and the thread is still unnamed
// and not going away; every failure is silent and keeps the existing name.

export interface TitleSettings {
  automaticThreadTitles: boolean;
  threadTitleProvider: string;
  threadTitleModel: string;
  lmStudioBaseUrl: string;
}

export interface TitleThread {
  name: string | null;
  archiving?: boolean;
  deleting?: boolean;
  unavailable?: boolean;
}

export interface ThreadTitleDeps {
  generate(options: HelperRequestOptions, prompt: string): Promise<unknown>;
  cancelRequest(requestId: string): Promise<unknown>;
  settings(): TitleSettings;
  thread(threadId: string): TitleThread | undefined;
  rename(threadId: string, name: string): Promise<string | null>;
  uuid(): string;
  /** The model ids of the OpenAI account's runtime catalogue, or null while it is unknown. */
  openAiCatalogue?(): readonly string[] | null;
}

interface TitleRequest {
  id: string;
  prompt: string | null;
  requestId: string;
  cancelled: boolean;
}

export const MAX_PREPARED_TITLES = 16;
export const MAX_TRIED_THREADS = 256;
const PROMPT_CHARACTERS = 2_000;

/** The title as applied: white space collapsed, 3 to 80 characters, no control character. */
export function acceptedTitle(raw: unknown): string | null {
  if (typeof raw !== "string") return null;
  const title = raw.split(/\s+/u).filter((part) => part !== "").join(" ");
  const length = [...title].length;
  if (length < 3 || length > 80) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/u.test(title)) return null;
  return title;
}

export class ThreadTitles {
  readonly #deps: ThreadTitleDeps;
  readonly #prepared = new Map<string, TitleRequest>();
  readonly #queue: TitleRequest[] = [];
  readonly #tried: string[] = [];
  #running: TitleRequest | null = null;

  constructor(deps: ThreadTitleDeps) {
    this.#deps = deps;
  }

  /** A new conversation's title is to come once its first turn is accepted. */
  pending(threadId: string): void {
    if (!this.#deps.settings().automaticThreadTitles) return;
    if (this.#tried.includes(threadId) || this.#prepared.has(threadId)) return;
    if ((this.#deps.thread(threadId)?.name ?? null) !== null) return;
    if (this.#prepared.size + this.#queue.length >= MAX_PREPARED_TITLES) return;
    this.#prepared.set(threadId, { id: threadId, prompt: null, requestId: this.#deps.uuid(), cancelled: false });
    this.#remember(threadId);
  }

  /** The provider accepted the first turn: the title is asked for in its turn. */
  requested(threadId: string, prompt: string): void {
    const request = this.#prepared.get(threadId);
    if (!request) return;
    this.#prepared.delete(threadId);
    request.prompt = [...prompt].slice(0, PROMPT_CHARACTERS).join("");
    this.#queue.push(request);
    void this.#pump();
  }

  /** The start failed or stopped, the thread goes away, or titles were switched off. */
  cancel(threadId: string): void {
    this.#prepared.delete(threadId);
    const queued = this.#queue.findIndex((request) => request.id === threadId);
    if (queued >= 0) this.#queue.splice(queued, 1);
    const running = this.#running;
    if (running && running.id === threadId && !running.cancelled) {
      running.cancelled = true;
      void this.#deps.cancelRequest(running.requestId).catch(() => undefined);
    }
  }

  /** Titles were switched off: nothing prepared, queued or running goes on. */
  cancelAll(): void {
    for (const id of [...this.#prepared.keys(), ...this.#queue.map((request) => request.id)]) this.cancel(id);
    if (this.#running) this.cancel(this.#running.id);
  }

  /** The thread whose title is being asked for, if any. */
  runningThread(): string | null {
    return this.#running?.id ?? null;
  }

  #remember(threadId: string): void {
    this.#tried.push(threadId);
    if (this.#tried.length > MAX_TRIED_THREADS) this.#tried.shift();
  }

  async #pump(): Promise<void> {
    if (this.#running) return;
    const request = this.#queue.shift();
    if (!request) return;
    this.#running = request;
    try {
      await this.#ask(request);
    } catch {
      // A title failure keeps the existing name and is not shown.
    } finally {
      this.#running = null;
      void this.#pump();
    }
  }

  async #ask(request: TitleRequest): Promise<void> {
    const settings = this.#deps.settings();
    if (!settings.automaticThreadTitles || request.cancelled || request.prompt === null) return;
    const provider = settings.threadTitleProvider;
    const model = resolveTitleModel(provider, settings.threadTitleModel, this.#deps.openAiCatalogue?.() ?? null);
    if (model === null) return;
    const options: HelperRequestOptions = {
      requestId: request.requestId,
      cwd: "",
      provider,
      model,
      effort: provider === "openai" || provider === "claude" ? "low" : "default",
      fast: false,
      ...(provider === "lmstudio" ? { lmStudioBaseUrl: settings.lmStudioBaseUrl } : {}),
    };
    const answer = await this.#deps.generate(options, request.prompt);
    const title = acceptedTitle(answer);
    if (title === null || request.cancelled || !this.#deps.settings().automaticThreadTitles) return;
    const thread = this.#deps.thread(request.id);
    if (!thread || thread.name !== null || thread.archiving || thread.deleting || thread.unavailable) return;
    await this.#deps.rename(request.id, title);
  }
}
