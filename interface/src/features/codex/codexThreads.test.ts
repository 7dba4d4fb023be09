import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { MemoryStorage } from "../../bridge/testing/memoryStorage";
import { ConversationStore } from "../chat/conversationStore";
import { ThreadsModel } from "../chat/threadsModel";
import { TranscriptStore } from "../chat/transcripts";
import { FakeTranscriptCore } from "../chat/testing/fakeTranscriptCore";
import { CodexRpcClient } from "./client";
import { AppServerThreads } from "./codexThreads";
import { resetPagingRefusal } from "./history";

const PROJECT = "/home/u/garden";

/** A turn as the app server lists it: the user's prompt and the answer. */
const turn = (n: number) => ({
  id: `turn-${n}`,
  status: "completed",
  items: [
    { id: `u${n}`, type: "userMessage", content: [{ type: "text", text: `question ${n}` }] },
    { id: `a${n}`, type: "agentMessage", text: `answer ${n}` },
  ],
});
/** Turns newest first, as `thread/turns/list` answers with `sortDirection` "desc". */
const newestFirst = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, index) => turn(to - index));

let bridge: FakeBridge;
let uninstall: () => void;
let calls: Array<{ method: string; params: Record<string, unknown> }>;
let answers: Record<string, (params: Record<string, unknown>) => unknown>;

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  resetPagingRefusal();
  calls = [];
  answers = {
    "thread/read": () => ({ thread: { id: "th", name: null, preview: "question 1", cwd: PROJECT, updatedAt: 10, modelProvider: "lmstudio_brenvolt" } }),
    "thread/turns/list": (params) => (params.cursor === undefined ? { data: newestFirst(25, 34), nextCursor: "c24" } : { data: newestFirst(1, 24), nextCursor: null }),
  };
  bridge.answer("state_read", null).answer("state_write", null).answer("codex_rpc", (args: Record<string, unknown>) => {
    const method = String(args.method);
    const params = args.params as Record<string, unknown>;
    calls.push({ method, params });
    return answers[method](params);
  });
});
afterEach(() => uninstall());

function setup() {
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const codex = new AppServerThreads({ client: new CodexRpcClient(), store: () => conversations, available: () => true });
  const storage = new MemoryStorage();
  storage.values.set("zelk.projects", [{ id: "p1", name: "garden", path: PROJECT }]);
  storage.values.set("zelk.workspaceMode", "project");
  storage.values.set("zelk.knownThreads", { th: { id: "th", name: null, preview: "question 1", cwd: PROJECT, updatedAt: 10, modelProvider: "lmstudio_brenvolt" } });
  const threads = new ThreadsModel({ conversations, transcripts: new TranscriptStore(new FakeTranscriptCore()), storage, codex, normalChatWorkspace: async () => "/chats", localThreadList: async () => [] });
  const texts = () => conversations.task("th")!.messages.map((message) => message.text);
  return { conversations, threads, texts };
}

describe("Codex threads from the app server", () => {
  it("open with their newest ten turns, and \"Load earlier messages\" reads the older page before them", async () => {
    const { threads, conversations, texts } = setup();
    expect(await threads.openThread("th")).toBeNull();
    expect(calls.find((call) => call.method === "thread/turns/list")!.params).toMatchObject({ threadId: "th", limit: 10, sortDirection: "desc", itemsView: "full" });
    expect(texts()).toEqual(newestFirst(25, 34).reverse().flatMap((entry) => [`question ${entry.id.slice(5)}`, `answer ${entry.id.slice(5)}`]));
    expect(conversations.task("th")!.history).toMatchObject({ nextCursor: "c24", hasMore: true, paginated: true, loading: false });

    expect(await threads.loadOlderHistory("th")).toBeNull();
    const older = calls.filter((call) => call.method === "thread/turns/list")[1].params;
    expect(older).toMatchObject({ threadId: "th", limit: 24, cursor: "c24" });
    expect(texts()[0]).toBe("question 1");
    expect(texts().slice(46, 50)).toEqual(["question 24", "answer 24", "question 25", "answer 25"]);
    expect(texts()).toHaveLength(68);
    expect(conversations.task("th")!.history).toMatchObject({ nextCursor: null, hasMore: false, loading: false });
    // Nothing older remains: another ask reads nothing.
    expect(await threads.loadOlderHistory("th")).toBeNull();
    expect(calls.filter((call) => call.method === "thread/turns/list")).toHaveLength(2);
  });

  it("an older page the server refuses to page is read whole, and the thread is no longer paged", async () => {
    const { threads, conversations, texts } = setup();
    await threads.openThread("th");
    answers["thread/turns/list"] = () => {
      throw "unknown field `itemsView`";
    };
    answers["thread/read"] = () => ({ thread: { id: "th", turns: [turn(1), turn(2), ...newestFirst(25, 34).reverse()] } });
    expect(await threads.loadOlderHistory("th")).toBeNull();
    expect(texts().slice(0, 4)).toEqual(["question 1", "answer 1", "question 2", "answer 2"]);
    expect(texts()).toHaveLength(24);
    expect(conversations.task("th")!.history).toMatchObject({ hasMore: false, paginated: false });
  });

  it("a failed older page leaves the cursor for another try and says why", async () => {
    const { threads, conversations } = setup();
    await threads.openThread("th");
    answers["thread/turns/list"] = () => {
      throw "RPC thread/turns/list: database is locked";
    };
    expect(await threads.loadOlderHistory("th")).toBe("RPC thread/turns/list: database is locked");
    expect(conversations.task("th")!.history).toMatchObject({ nextCursor: "c24", hasMore: true, loading: false });
  });

  it("the export reads the whole thread", async () => {
    const { conversations } = setup();
    const codex = new AppServerThreads({ client: new CodexRpcClient(), store: () => conversations, available: () => true });
    answers["thread/read"] = () => ({ thread: { id: "th", turns: [turn(1)] } });
    expect((await codex.readWholeThread("th"))!.messages.map((message) => message.text)).toEqual(["question 1", "answer 1"]);
    expect(calls.at(-1)).toEqual({ method: "thread/read", params: { threadId: "th", includeTurns: true } });
  });
});
