import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CodexRpcClient } from "./client";
import { MALFORMED_PAGE, pagingRefusedByServer, readFirstPage, readOlderPage, readWholeThread, resetPagingRefusal } from "./history";

type Handler = (params: Record<string, unknown>) => unknown;

function server(handlers: Record<string, Handler>) {
  const calls: Array<{ method: string; params: Record<string, unknown> }> = [];
  const client = new CodexRpcClient({
    invoke: async (_command, args) => {
      const { method, params } = args as { method: string; params: Record<string, unknown> };
      calls.push({ method, params });
      const handler = handlers[method];
      if (!handler) throw `unexpected ${method}`;
      return handler(params);
    },
  });
  return { client, calls, methods: () => calls.map((entry) => entry.method) };
}

const turn = (id: string, items: unknown[] = [{ type: "commandExecution", command: "ls" }]) => ({ id, status: "completed", items });
const record = { id: "t", name: "Fix it", cwd: "/p", modelProvider: "lmstudio_brenvolt" };
const whole = { thread: { ...record, turns: [turn("u1"), turn("u2")] } };

// The refusal is remembered for the page's life: a test that met one leaves none behind.
beforeEach(() => resetPagingRefusal());
afterEach(() => resetPagingRefusal());

describe("first page", () => {
  it("asks the newest ten turns with every item beside the thread's record, and shows them oldest first", async () => {
    const { client, calls } = server({
      "thread/turns/list": () => ({ data: [turn("u12"), turn("u11"), turn("u10")], nextCursor: "c-9", backwardsCursor: "b" }),
      "thread/read": () => ({ thread: record }),
    });
    const page = await readFirstPage(client, "t");
    expect(calls).toEqual([
      { method: "thread/turns/list", params: { threadId: "t", limit: 10, sortDirection: "desc", itemsView: "full" } },
      { method: "thread/read", params: { threadId: "t", includeTurns: false } },
    ]);
    expect(page.turns.map((entry) => entry.id)).toEqual(["u10", "u11", "u12"]);
    expect(page.turns[0].items).toEqual([{ type: "commandExecution", command: "ls" }]);
    expect(page).toMatchObject({ nextCursor: "c-9", paginated: true, thread: record });
  });

  it("ends at the first turn without a cursor", async () => {
    const { client } = server({ "thread/turns/list": () => ({ data: [turn("u1")], nextCursor: null }), "thread/read": () => ({ thread: record }) });
    expect(await readFirstPage(client, "t")).toMatchObject({ nextCursor: null, paginated: true });
  });

  it.each([
    "Invalid request: unknown variant `thread/turns/list`, expected one of `thread/start`, `thread/read`",
    "unknown variant `full`, expected `summary`",
    "method not found",
    "Unknown method thread/turns/list",
    "unknown field `itemsView`",
    "invalid params: sortDirection",
    "Invalid parameter limit",
    "invalid field cursor",
    "paging is not supported by this server",
    "unsupported request",
    "unrecognized option",
    "additional properties are not allowed",
    "initialTurnsPage requires experimentalApi",
    "exclude_turns is unknown",
  ])("reads whole threads from a server that refused paging: %s", async (refusal) => {
    const { client, methods, calls } = server({
      "thread/turns/list": () => {
        throw refusal;
      },
      "thread/read": (params) => (params.includeTurns ? whole : { thread: record }),
    });
    const page = await readFirstPage(client, "t");
    expect(page).toMatchObject({ paginated: false, nextCursor: null, thread: whole.thread });
    expect(page.turns.map((entry) => entry.id)).toEqual(["u1", "u2"]);
    expect(pagingRefusedByServer()).toBe(true);
    // Until the page reloads, the server is not asked for pages again.
    const before = calls.length;
    await readFirstPage(client, "t");
    expect(methods().slice(before)).toEqual(["thread/read"]);
    expect(calls.at(-1)?.params).toEqual({ threadId: "t", includeTurns: true });
  });

  it.each([
    [{ data: null }],
    [{ data: [{ id: 7, items: [] }] }],
    [{ data: [{ id: "u1" }] }],
    [{ data: [{ id: "u1", items: {} }] }],
    [{ data: ["u1"] }],
    ["page"],
  ])("falls back to a whole read for a malformed page %j, and pages again next time", async (answer) => {
    const { client, methods } = server({ "thread/turns/list": () => answer, "thread/read": (params) => (params.includeTurns ? whole : { thread: record }) });
    const page = await readFirstPage(client, "t");
    expect(page.turns.map((entry) => entry.id)).toEqual(["u1", "u2"]);
    expect(pagingRefusedByServer()).toBe(false);
    expect(methods()).toEqual(["thread/turns/list", "thread/read", "thread/read"]);
  });

  it.each(["thread not loaded: t", "no rollout found for thread id t", "thread t is not materialized yet; thread/turns/list is unavailable before first user message"])(
    "opens a thread with nothing stored empty: %s",
    async (reason) => {
      const { client } = server({
        "thread/turns/list": () => {
          throw reason;
        },
        "thread/read": () => ({ thread: record }),
      });
      expect(await readFirstPage(client, "t")).toEqual({ turns: [], nextCursor: null, paginated: false, thread: record });
      const gone = server({
        "thread/read": () => {
          throw reason;
        },
      });
      expect(await readWholeThread(gone.client, "t")).toBeNull();
    },
  );

  it("passes any other failure on as the raw sentence", async () => {
    const { client } = server({
      "thread/turns/list": () => {
        throw "Error: connection closed";
      },
      "thread/read": () => ({ thread: record }),
    });
    await expect(readFirstPage(client, "t")).rejects.toThrow("Error: connection closed");
    expect(pagingRefusedByServer()).toBe(false);
  });
});

describe("older pages", () => {
  it("asks 24 turns before the cursor", async () => {
    const { client, calls } = server({ "thread/turns/list": () => ({ data: [turn("u9"), turn("u8")], nextCursor: null }) });
    const page = await readOlderPage(client, "t", "c-9");
    expect(calls[0].params).toEqual({ threadId: "t", limit: 24, sortDirection: "desc", itemsView: "full", cursor: "c-9" });
    expect(page).toEqual({ turns: [turn("u8"), turn("u9")], nextCursor: null, paginated: true });
  });

  it("refuses a malformed page with its sentence", async () => {
    const { client } = server({ "thread/turns/list": () => ({ data: [{ id: "u1" }] }) });
    await expect(readOlderPage(client, "t", "c")).rejects.toThrow(MALFORMED_PAGE);
  });

  it("remembers a refusal of the paging fields", async () => {
    const { client } = server({
      "thread/turns/list": () => {
        throw "unknown field `cursor`";
      },
    });
    await expect(readOlderPage(client, "t", "c")).rejects.toThrow("unknown field");
    expect(pagingRefusedByServer()).toBe(true);
  });
});
