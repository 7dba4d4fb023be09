// Codex threads as the thread list and the timeline use them: the app server is asked through
// the client; opening reads the newest turns into the conversation store, "Load earlier
// messages" reads the next older page, and an export reads the whole thread.
import type { ConversationStore } from "../chat/conversationStore";
import type { CodexThreads } from "../chat/threadsModel";
import type { ThreadActivity, ThreadMessage } from "../chat/types";
import type { CodexRpcClient } from "./client";
import { readFirstPage, readOlderPage, readWholeThread, refusesPaging, type HistoryPage } from "./history";
import { convertCodexTurns } from "./historyConverter";

export interface CodexThreadsDeps {
  client: CodexRpcClient;
  /** The store the opened history goes into; asked when a thread opens. */
  store(): ConversationStore;
  /** Whether the Codex runtime is installed and can be asked. */
  available(): boolean;
  dataFolder?(): string | undefined;
}

const converted = (page: HistoryPage) => convertCodexTurns(page.turns);

export class AppServerThreads implements CodexThreads {
  readonly #deps: CodexThreadsDeps;

  constructor(deps: CodexThreadsDeps) {
    this.#deps = deps;
  }

  available(): boolean {
    return this.#deps.available();
  }

  rpc(method: string, params: unknown): Promise<unknown> {
    return this.#deps.client.call(method, params);
  }

  dataFolder(): string | undefined {
    return this.#deps.dataFolder?.();
  }

  /** The newest turns of the thread, with the cursor of the older ones. */
  async openThread(threadId: string, workspacePath: string): Promise<void> {
    const page = await readFirstPage(this.#deps.client, threadId);
    const { messages, activities } = converted(page);
    this.#deps.store().hydrateTask(threadId, messages, activities, workspacePath,
      { nextCursor: page.nextCursor, hasMore: page.nextCursor !== null, loading: false, paginated: page.paginated }, undefined, { source: "runtime" });
  }

  /**
   * The turns before `cursor`. A server that refuses paging now has the thread read whole; the
   * answer then holds everything and no cursor.
   */
  async readOlderPage(threadId: string, cursor: string): Promise<{ messages: ThreadMessage[]; activities: ThreadActivity[]; nextCursor: string | null; whole?: boolean }> {
    try {
      const page = await readOlderPage(this.#deps.client, threadId, cursor);
      return { ...converted(page), nextCursor: page.nextCursor };
    } catch (error) {
      if (!refusesPaging(error)) throw error;
      const whole = await readWholeThread(this.#deps.client, threadId);
      return { ...(whole ? converted(whole) : { messages: [], activities: [] }), nextCursor: null, whole: true };
    }
  }

  async readWholeThread(threadId: string): Promise<{ messages: ThreadMessage[]; activities: ThreadActivity[] } | null> {
    const page = await readWholeThread(this.#deps.client, threadId);
    return page ? converted(page) : null;
  }
}
