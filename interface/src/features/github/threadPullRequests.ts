// The pull request a conversation follows ("zelk.threadPullRequests", thread id → the linked pull
// request): attached by its address or number, kept with the last status read from GitHub so a
// reopened conversation shows it at once, and read again when older than a minute. One action per
// thread at a time; status reads are shared per folder, repository and number, at most 64 run at
// once and 64 answers are kept.
import { humanizeError } from "../../bridge/errors";
import { mapToStored, normalizeWorkspacePath } from "../chat/threadRecords";
import { DIFFERENT_PR, STALE_MS, readDetail, type PullRequestDetail } from "./pullRequests";

export const THREAD_PULL_REQUESTS_KEY = "zelk.threadPullRequests";
export const ENTER_REFERENCE = "Enter a GitHub pull request URL or a number for this repository.";
export const THREAD_BUSY = "A pull request action is already running for this thread.";
export const ALREADY_ATTACHING = "This pull request is already being attached.";
export const TOO_MANY_READS = "Too many pull request status reads are already running.";
export const READ_OVERTAKEN = "Pull request status changed while this read was running.";
export const DETACHED = "Pull request detached.";
export const MERGE_NOT_CONFIRMED = "The merge is not confirmed on GitHub. The thread was not archived.";
export const MAX_READS = 64;
export const MAX_CACHED = 64;

export interface ThreadPullRequestLink {
  repository: string;
  number: number;
  attachedAt: number;
  /** The last status read from GitHub and when; null until the first read. */
  status: PullRequestDetail | null;
  readAt: number;
}

export interface ThreadPullRequestView {
  link: ThreadPullRequestLink | null;
  /** The action running for the thread ("attach", "create", "read"), or "". */
  action: string;
  error: string;
  notice: string;
}

export interface ThreadPullRequestDeps {
  view(args: { cwd: string; repository: string; number: number }): Promise<unknown>;
  storage: { read<T>(key: string, fallback: T): T; write(key: string, value: unknown): void };
  now(): number;
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const REPOSITORY = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,38})\/[A-Za-z0-9._-]{1,100}$/;
const MAX_NUMBER = 2_147_483_647;

/** The stored links read into a map; a link without a repository or a positive number is dropped. */
export function readLinks(stored: unknown): Map<string, ThreadPullRequestLink> {
  const links = new Map<string, ThreadPullRequestLink>();
  if (!isRecord(stored)) return links;
  for (const [threadId, value] of Object.entries(stored)) {
    if (!isRecord(value)) continue;
    const { repository, number } = value;
    if (typeof repository !== "string" || !REPOSITORY.test(repository)) continue;
    if (typeof number !== "number" || !Number.isInteger(number) || number < 1 || number > MAX_NUMBER) continue;
    const status = isRecord(value.status) ? readDetail(value.status) : null;
    links.set(threadId, {
      repository, number,
      attachedAt: typeof value.attachedAt === "number" ? value.attachedAt : 0,
      // A kept status of another pull request is not shown as this one's.
      status: status && status.number === number && status.repository.toLowerCase() === repository.toLowerCase() ? status : null,
      readAt: typeof value.readAt === "number" ? value.readAt : 0,
    });
  }
  return links;
}

/**
 * The pull request number a typed reference names in `repository`: "12", "#12", or its address on
 * GitHub (a sub-page, query or fragment after it allowed); null for anything else, including a pull
 * request of another repository.
 */
export function parseReference(input: string, repository: string): number | null {
  const text = input.trim();
  const numbered = /^#?(\d{1,10})$/.exec(text);
  const parsedNumber = (digits: string) => {
    const number = Number(digits);
    return number >= 1 && number <= MAX_NUMBER ? number : null;
  };
  if (numbered) return parsedNumber(numbered[1]);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if ((url.protocol !== "https:" && url.protocol !== "http:") || !["github.com", "www.github.com"].includes(url.hostname.toLowerCase()) || url.port !== "" || url.username !== "") return null;
  const match = /^\/([^/]+)\/([^/]+)\/pull\/(\d{1,10})(?:\/[A-Za-z0-9/_-]*)?$/.exec(url.pathname);
  if (!match || `${match[1]}/${match[2]}`.toLowerCase() !== repository.toLowerCase()) return null;
  return parsedNumber(match[3]);
}

const readKey = (cwd: string, repository: string, number: number) => `${normalizeWorkspacePath(cwd)}\n${repository.toLowerCase()}\n${number}`;

export class ThreadPullRequests {
  #deps: ThreadPullRequestDeps;
  #links: Map<string, ThreadPullRequestLink>;
  #actions = new Map<string, { kind: string; number: number }>();
  #messages = new Map<string, { error: string; notice: string }>();
  #views = new Map<string, ThreadPullRequestView>();
  // Each change of a thread's link counts up, so a read that began before it is known as overtaken.
  #revisions = new Map<string, number>();
  #cache = new Map<string, { at: number; status: PullRequestDetail }>();
  #reads = new Map<string, Promise<PullRequestDetail>>();
  #listeners = new Set<() => void>();

  constructor(deps: ThreadPullRequestDeps) {
    this.#deps = deps;
    this.#links = readLinks(deps.storage.read<unknown>(THREAD_PULL_REQUESTS_KEY, {}));
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  link = (threadId: string): ThreadPullRequestLink | null => this.#links.get(threadId) ?? null;

  /** What the thread's panel shows; the same object until something of the thread changes. */
  view = (threadId: string): ThreadPullRequestView => {
    const kept = this.#views.get(threadId);
    if (kept) return kept;
    const messages = this.#messages.get(threadId) ?? { error: "", notice: "" };
    const view = { link: this.link(threadId), action: this.#actions.get(threadId)?.kind ?? "", ...messages };
    this.#views.set(threadId, view);
    return view;
  };

  /** Status reads running now. */
  readsRunning = (): number => this.#reads.size;

  #changed(threadId: string | null): void {
    if (threadId === null) this.#views.clear();
    else this.#views.delete(threadId);
    for (const listener of [...this.#listeners]) listener();
  }

  #say(threadId: string, error: string, notice: string): void {
    this.#messages.set(threadId, { error, notice });
    this.#changed(threadId);
  }

  #save(): void {
    this.#deps.storage.write(THREAD_PULL_REQUESTS_KEY, mapToStored(this.#links));
  }

  #setLink(threadId: string, link: ThreadPullRequestLink | null): void {
    this.#revisions.set(threadId, (this.#revisions.get(threadId) ?? 0) + 1);
    if (link) this.#links.set(threadId, link);
    else this.#links.delete(threadId);
    this.#save();
    this.#changed(threadId);
  }

  /** Starts the thread's one action, or answers why it cannot start. */
  #begin(threadId: string, kind: string, number: number): (() => void) | string {
    const running = this.#actions.get(threadId);
    if (running) return running.kind === "attach" && kind === "attach" && running.number === number ? ALREADY_ATTACHING : THREAD_BUSY;
    this.#actions.set(threadId, { kind, number });
    this.#changed(threadId);
    return () => {
      this.#actions.delete(threadId);
      this.#changed(threadId);
    };
  }

  /** Reads a pull request's status, shared with a read of the same one already running and kept for a minute. */
  async #read(cwd: string, repository: string, number: number, fresh: boolean): Promise<PullRequestDetail> {
    const key = readKey(cwd, repository, number);
    const cached = this.#cache.get(key);
    if (!fresh && cached && this.#deps.now() - cached.at < STALE_MS) return cached.status;
    const running = this.#reads.get(key);
    if (running) return running;
    if (this.#reads.size >= MAX_READS) throw new Error(TOO_MANY_READS);
    const read = (async () => {
      const status = readDetail(await this.#deps.view({ cwd, repository, number }));
      if (status.repository.toLowerCase() !== repository.toLowerCase() || status.number !== number) throw new Error(DIFFERENT_PR);
      this.#cache.delete(key);
      this.#cache.set(key, { at: this.#deps.now(), status });
      while (this.#cache.size > MAX_CACHED) this.#cache.delete(this.#cache.keys().next().value as string);
      return status;
    })();
    this.#reads.set(key, read);
    try {
      return await read;
    } finally {
      this.#reads.delete(key);
    }
  }

  /** Links the thread to the pull request `reference` names in `repository`, once its status was read. */
  async attach(threadId: string, cwd: string, repository: string, reference: string): Promise<boolean> {
    const number = parseReference(reference, repository);
    if (number === null) {
      this.#say(threadId, ENTER_REFERENCE, "");
      return false;
    }
    const end = this.#begin(threadId, "attach", number);
    if (typeof end === "string") {
      this.#say(threadId, end, "");
      return false;
    }
    this.#say(threadId, "", "");
    try {
      const status = await this.#read(cwd, repository, number, true);
      this.#setLink(threadId, { repository: status.repository || repository, number, attachedAt: this.#deps.now(), status, readAt: this.#deps.now() });
      this.#say(threadId, "", `Attached pull request #${number}.`);
      return true;
    } catch (error) {
      this.#say(threadId, humanizeError(error), "");
      return false;
    } finally {
      end();
    }
  }

  detach(threadId: string): boolean {
    if (!this.#links.has(threadId)) return false;
    if (this.#actions.has(threadId)) {
      this.#say(threadId, THREAD_BUSY, "");
      return false;
    }
    this.#setLink(threadId, null);
    this.#say(threadId, "", DETACHED);
    return true;
  }

  /** Reads the linked pull request's status again when the one kept is older than a minute (or always, `fresh`). */
  async refresh(threadId: string, cwd: string, fresh = false): Promise<void> {
    const link = this.link(threadId);
    if (!link || this.#actions.has(threadId)) return;
    if (!fresh && link.status && this.#deps.now() - link.readAt < STALE_MS) return;
    const revision = this.#revisions.get(threadId) ?? 0;
    const end = this.#begin(threadId, "read", link.number);
    if (typeof end === "string") return;
    try {
      const status = await this.#read(cwd, link.repository, link.number, fresh);
      if ((this.#revisions.get(threadId) ?? 0) !== revision) throw new Error(READ_OVERTAKEN);
      this.#setLink(threadId, { ...link, status, readAt: this.#deps.now() });
      if (this.#messages.get(threadId)?.error) this.#say(threadId, "", this.#messages.get(threadId)?.notice ?? "");
    } catch (error) {
      // The status of a detached pull request matters no more.
      if (this.link(threadId)) this.#say(threadId, humanizeError(error), "");
    } finally {
      end();
    }
  }

  /**
   * Creating a pull request for the thread: `run` creates (or finds) it, saying how it went where the
   * creation is shown, and answers it; the thread then follows it. Refused while another action of
   * the thread runs.
   */
  async createAndAttach(threadId: string, run: () => Promise<PullRequestDetail | null>): Promise<boolean> {
    const end = this.#begin(threadId, "create", 0);
    if (typeof end === "string") {
      this.#say(threadId, end, "");
      return false;
    }
    this.#say(threadId, "", "");
    try {
      const pull = await run();
      if (!pull) return false;
      this.#setLink(threadId, { repository: pull.repository, number: pull.number, attachedAt: this.#deps.now(), status: pull, readAt: this.#deps.now() });
      return true;
    } catch (error) {
      this.#say(threadId, humanizeError(error), "");
      return false;
    } finally {
      end();
    }
  }

  /**
   * Merging the pull request the thread follows: `run` merges it (its notices are the view's).
   * With `archive`, the thread is archived once GitHub reports the pull request merged, and kept
   * with the reason otherwise.
   */
  async merge(threadId: string, run: () => Promise<boolean>, archive?: () => Promise<string | null>): Promise<boolean> {
    const end = this.#begin(threadId, "merge", this.link(threadId)?.number ?? 0);
    if (typeof end === "string") {
      this.#say(threadId, end, "");
      return false;
    }
    this.#say(threadId, "", "");
    try {
      const ok = await run();
      if (!archive) return ok;
      if (!ok || this.link(threadId)?.status?.state !== "MERGED") {
        this.#say(threadId, MERGE_NOT_CONFIRMED, "");
        return false;
      }
      const refusal = await archive();
      if (refusal) this.#say(threadId, refusal, "");
      return refusal === null;
    } catch (error) {
      this.#say(threadId, humanizeError(error), "");
      return false;
    } finally {
      end();
    }
  }

  /** A pull request read or changed elsewhere on the page: the threads following it take its status. */
  took(pull: PullRequestDetail): void {
    for (const [threadId, link] of this.#links) {
      if (link.number !== pull.number || link.repository.toLowerCase() !== pull.repository.toLowerCase()) continue;
      this.#setLink(threadId, { ...link, status: pull, readAt: this.#deps.now() });
    }
  }

  forgetThread(threadId: string): void {
    this.#messages.delete(threadId);
    if (this.#links.has(threadId)) this.#setLink(threadId, null);
  }
}
