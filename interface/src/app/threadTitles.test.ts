import { describe, expect, it } from "vitest";

import type { HelperRequestOptions } from "../bridge/commands";
import { acceptedTitle, MAX_PREPARED_TITLES, ThreadTitles, type TitleSettings, type TitleThread } from "./threadTitles";

interface Asked {
  options: HelperRequestOptions;
  prompt: string;
  resolve(answer: unknown): void;
  reject(error: unknown): void;
}

function harness(settings: Partial<TitleSettings> = {}) {
  const current: TitleSettings = { automaticThreadTitles: true, threadTitleProvider: "claude", threadTitleModel: "claude-haiku", lmStudioBaseUrl: "http://127.0.0.1:1234", ...settings };
  const threads = new Map<string, TitleThread>();
  const asked: Asked[] = [];
  const cancelled: string[] = [];
  const renamed: Array<[string, string]> = [];
  let next = 0;
  const titles = new ThreadTitles({
    generate: (options, prompt) => new Promise((resolve, reject) => asked.push({ options, prompt, resolve, reject })),
    cancelRequest: async (requestId) => {
      cancelled.push(requestId);
      return null;
    },
    settings: () => current,
    thread: (id) => threads.get(id),
    rename: async (id, name) => {
      renamed.push([id, name]);
      const thread = threads.get(id);
      if (thread) thread.name = name;
      return null;
    },
    uuid: () => `request-${++next}`,
  });
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { titles, threads, asked, cancelled, renamed, current, flush };
}

describe("acceptedTitle", () => {
  it.each([
    ["  Fix   the\nlogin  ", "Fix the login"],
    ["ab", null],
    ["abc", "abc"],
    ["x".repeat(80), "x".repeat(80)],
    ["x".repeat(81), null],
    ["bad\u0007title", null],
    [42, null],
  ])("%j gives %j", (raw, expected) => {
    expect(acceptedTitle(raw)).toBe(expected);
  });
});

describe("ThreadTitles", () => {
  it("asks for the first prompt's title once the turn is accepted and renames the thread", async () => {
    const { titles, threads, asked, renamed, flush } = harness();
    threads.set("t1", { name: null });
    titles.pending("t1");
    expect(asked).toHaveLength(0);
    titles.requested("t1", "y".repeat(2_500));
    expect(asked).toHaveLength(1);
    expect(asked[0]!.options).toEqual({ requestId: "request-1", cwd: "", provider: "claude", model: "claude-haiku", effort: "low", fast: false });
    expect(asked[0]!.prompt).toHaveLength(2_000);
    asked[0]!.resolve("Fix the login test");
    await flush();
    expect(renamed).toEqual([["t1", "Fix the login test"]]);
  });

  it("runs one request at a time, in order", async () => {
    const { titles, threads, asked, renamed, flush } = harness();
    for (const id of ["a", "b"]) {
      threads.set(id, { name: null });
      titles.pending(id);
      titles.requested(id, `prompt ${id}`);
    }
    expect(asked).toHaveLength(1);
    asked[0]!.reject("Could not generate the thread title. The existing title was kept.");
    await flush();
    expect(asked).toHaveLength(2);
    expect(asked[1]!.prompt).toBe("prompt b");
    asked[1]!.resolve("Title for b");
    await flush();
    expect(renamed).toEqual([["b", "Title for b"]]);
  });

  it("cancels a running request when its thread is archived and keeps the name", async () => {
    const { titles, threads, asked, cancelled, renamed, flush } = harness();
    threads.set("t1", { name: null });
    titles.pending("t1");
    titles.requested("t1", "hello");
    titles.cancel("t1");
    expect(cancelled).toEqual(["request-1"]);
    asked[0]!.resolve("Late title");
    await flush();
    expect(renamed).toEqual([]);
  });

  it("applies nothing to a named, archiving or vanished thread, or with titles switched off", async () => {
    for (const change of ["named", "archiving", "gone", "off"] as const) {
      const { titles, threads, asked, renamed, current, flush } = harness();
      threads.set("t1", { name: null });
      titles.pending("t1");
      titles.requested("t1", "hello");
      if (change === "named") threads.set("t1", { name: "Chosen by the user" });
      if (change === "archiving") threads.set("t1", { name: null, archiving: true });
      if (change === "gone") threads.delete("t1");
      if (change === "off") current.automaticThreadTitles = false;
      asked[0]!.resolve("Generated title");
      await flush();
      expect(renamed, change).toEqual([]);
    }
  });

  it("prepares nothing when titles are off, the thread is named or was tried, or 16 wait", () => {
    const off = harness({ automaticThreadTitles: false });
    off.threads.set("t1", { name: null });
    off.titles.pending("t1");
    off.titles.requested("t1", "hello");
    expect(off.asked).toHaveLength(0);

    const { titles, threads, asked } = harness();
    threads.set("named", { name: "Mine" });
    titles.pending("named");
    titles.requested("named", "hello");
    expect(asked).toHaveLength(0);

    threads.set("once", { name: null });
    titles.pending("once");
    titles.cancel("once");
    titles.pending("once");
    titles.requested("once", "hello");
    expect(asked).toHaveLength(0);

    for (let i = 0; i <= MAX_PREPARED_TITLES; i += 1) {
      threads.set(`many-${i}`, { name: null });
      titles.pending(`many-${i}`);
    }
    titles.requested(`many-${MAX_PREPARED_TITLES}`, "hello");
    expect(asked).toHaveLength(0);
    titles.requested("many-0", "hello");
    expect(asked).toHaveLength(1);
  });

  it("cancels everything prepared, queued or running when titles are switched off", () => {
    const { titles, threads, asked, cancelled } = harness();
    for (const id of ["a", "b", "c"]) threads.set(id, { name: null });
    titles.pending("a");
    titles.requested("a", "first");
    titles.pending("b");
    titles.requested("b", "second");
    titles.pending("c");
    titles.cancelAll();
    expect(cancelled).toEqual(["request-1"]);
    titles.requested("c", "third");
    expect(asked).toHaveLength(1);
    expect(titles.runningThread()).toBe("a");
  });

  it("sends the LM Studio address and the default effort for other providers", () => {
    const { titles, threads, asked } = harness({ threadTitleProvider: "lmstudio", threadTitleModel: "qwen" });
    threads.set("t1", { name: null });
    titles.pending("t1");
    titles.requested("t1", "hello");
    expect(asked[0]!.options).toMatchObject({ provider: "lmstudio", effort: "default", lmStudioBaseUrl: "http://127.0.0.1:1234" });
  });
});
