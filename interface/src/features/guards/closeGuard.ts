// The page's half of closing the window: the core holds a close request open while the page
// saves what it still holds and reports the outcome; the core then closes or asks the user.
import { closeGuardClaim, closeGuardFinish, type CloseClaim } from "../../bridge/commands";
import { isInShell } from "../../bridge/core";
import { errorText, reportInterfaceError } from "../../bridge/errors";
import { listenCurrentWindow, type UnlistenFn } from "../../bridge/event";
import { flushPendingSaves } from "./pendingSaves";

export const CLOSE_REQUESTED_EVENT = "tavrin://close-requested";
export const CLOSE_CANCELLED_EVENT = "tavrin://close-cancelled";

export interface CloseGuardOptions {
  /** Saves everything pending; null when all was saved, else the failure text. */
  flush?: () => Promise<string | null>;
  /** Shows a failure to the user. */
  report?: (message: string) => void;
  /** The document whose hiding triggers a background flush; null for none. */
  doc?: Pick<Document, "addEventListener" | "removeEventListener" | "hidden"> | null;
}

export interface CloseGuardHandle {
  /** Resolves once registration ended: true when both listeners are in place. */
  ready: Promise<boolean>;
  /** Removes the listeners and the hiding hook; a claim in progress is left to finish. */
  stop(): void;
}

function defaultReport(message: string): void {
  console.error(message);
  reportInterfaceError(message);
}

const closeWatchers = new Set<() => void>();

/**
 * Tells `watcher` each time the window is asked to close, before the page saves what it holds;
 * the answer removes it again.
 */
export function watchCloseRequests(watcher: () => void): () => void {
  closeWatchers.add(watcher);
  return () => void closeWatchers.delete(watcher);
}

function tellCloseWatchers(report: (message: string) => void): void {
  for (const watcher of [...closeWatchers]) {
    try {
      watcher();
    } catch (error) {
      report(`Could not prepare for closing: ${errorText(error)}`);
    }
  }
}

/** One attempt to serve a close request; `id` is known once the core answered the claim. */
interface Claim {
  id: number | null;
  dropped: boolean;
}

/** Serves close requests one claim at a time. */
export class CloseClaims {
  #watermark = 0;
  #claim: Claim | null = null;
  #again = false;

  constructor(
    private readonly flush: () => Promise<string | null>,
    private readonly report: (message: string) => void,
    private readonly claimCommand: () => Promise<CloseClaim> = closeGuardClaim,
    private readonly finishCommand: typeof closeGuardFinish = closeGuardFinish,
  ) {}

  /** A close request of the window, or the one try after registration. */
  request(): void {
    if (this.#claim) {
      // Once the claim holds an id, a repeated request is the same one the core already
      // numbered; before that, the request may be newer than the claim's answer.
      if (this.#claim.id === null) this.#again = true;
      return;
    }
    void this.#run();
  }

  /** The core ended the request `requestId` (and every older one) without closing. */
  cancelled(requestId: number): void {
    if (!Number.isFinite(requestId)) return;
    this.#watermark = Math.max(this.#watermark, requestId);
    const claim = this.#claim;
    if (claim && claim.id === null) {
      // The answer is checked against the watermark when it comes; claim again after it.
      this.#again = true;
      return;
    }
    if (claim && claim.id !== null && claim.id > this.#watermark) return;
    if (claim) {
      claim.dropped = true;
      this.#claim = null;
    }
    // A newer close request may be waiting behind the cancelled one.
    this.request();
  }

  async #run(): Promise<void> {
    const claim: Claim = { id: null, dropped: false };
    this.#claim = claim;
    this.#again = false;
    try {
      await this.#serve(claim);
    } finally {
      if (this.#claim === claim) {
        this.#claim = null;
        if (this.#again) this.request();
      }
    }
  }

  async #serve(claim: Claim): Promise<void> {
    let answer: CloseClaim;
    try {
      answer = await this.claimCommand();
    } catch (error) {
      this.report(`Could not complete the close request: ${errorText(error)}`);
      return;
    }
    const id = answer?.requestId;
    if (claim.dropped || typeof id !== "number" || id <= this.#watermark) return;
    claim.id = id;
    let failure: string | null;
    try {
      failure = await this.flush();
    } catch (error) {
      failure = errorText(error);
    }
    if (claim.dropped) return;
    if (failure !== null) this.report(`Could not save pending changes: ${failure}`);
    try {
      await (failure === null ? this.finishCommand(id, "saved") : this.finishCommand(id, "failed", failure));
    } catch (error) {
      this.report(`Could not complete the close request: ${errorText(error)}`);
    }
  }
}

/**
 * Installs the close handling of this window: a background flush whenever the page is hidden,
 * the cancellation listener, then the close-request listener (which makes the shell hold
 * every close for the page), then one claim for a close requested before the page was ready.
 * Outside the desktop shell it does nothing.
 */
export function installCloseGuard(options: CloseGuardOptions = {}): CloseGuardHandle {
  if (!isInShell()) return { ready: Promise.resolve(false), stop: () => undefined };
  const flush = options.flush ?? (() => flushPendingSaves());
  const report = options.report ?? defaultReport;
  const doc = options.doc === undefined ? (typeof document === "undefined" ? null : document) : options.doc;
  const claims = new CloseClaims(flush, report);
  const unlisteners: UnlistenFn[] = [];
  let stopped = false;

  const onVisibility = () => {
    if (doc?.hidden) flush().catch(() => undefined);
  };
  doc?.addEventListener("visibilitychange", onVisibility);

  const keep = (unlisten: UnlistenFn) => {
    if (stopped) unlisten();
    else unlisteners.push(unlisten);
  };

  const ready = (async () => {
    try {
      keep(await listenCurrentWindow<{ requestId?: unknown } | null>(CLOSE_CANCELLED_EVENT, (event) => {
        const requestId = event.payload?.requestId;
        if (typeof requestId === "number") claims.cancelled(requestId);
      }));
      keep(await listenCurrentWindow<null>(CLOSE_REQUESTED_EVENT, () => {
        tellCloseWatchers(report);
        claims.request();
      }));
    } catch (error) {
      for (const unlisten of unlisteners.splice(0)) unlisten();
      report(`Could not register close handling: ${errorText(error)}`);
      return false;
    }
    if (stopped) return false;
    claims.request();
    return true;
  })();

  return {
    ready,
    stop() {
      stopped = true;
      doc?.removeEventListener("visibilitychange", onVisibility);
      for (const unlisten of unlisteners.splice(0)) unlisten();
    },
  };
}
