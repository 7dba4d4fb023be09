import { describe, expect, it } from "vitest";
import { DIFFERENT_PR, readDetail } from "./pullRequests";
import {
  ALREADY_ATTACHING, DETACHED, ENTER_REFERENCE, MERGE_NOT_CONFIRMED, MAX_READS, READ_OVERTAKEN, THREAD_BUSY, THREAD_PULL_REQUESTS_KEY, TOO_MANY_READS, ThreadPullRequests, parseReference, readLinks,
} from "./threadPullRequests";

const pull = (number: number, extra: Record<string, unknown> = {}) => ({
  repository: "octo/demo", number, title: `Change ${number}`, state: "OPEN", headRefName: "feature/login", baseRefName: "main", headOid: "a".repeat(40), mergeStateStatus: "CLEAN", ...extra,
});

/** A deferred answer the test settles by hand. */
function later<T>() {
  let settle!: (value: T) => void;
  let refuse!: (error: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    settle = resolve;
    refuse = reject;
  });
  return { promise, settle, refuse };
}

function setUp(answer: (args: { cwd: string; repository: string; number: number }) => Promise<unknown> = async (args) => pull(args.number), saved: Record<string, unknown> = {}) {
  const stored: Record<string, unknown> = { ...saved };
  const reads: Array<{ cwd: string; repository: string; number: number }> = [];
  let clock = 1_000;
  const deps = {
    view: (args: { cwd: string; repository: string; number: number }) => {
      reads.push(args);
      return answer(args);
    },
    storage: { read: <T>(key: string, fallback: T): T => (key in stored ? (structuredClone(stored[key]) as T) : fallback), write: (key: string, value: unknown) => void (stored[key] = structuredClone(value)) },
    now: () => clock,
  };
  return { links: new ThreadPullRequests(deps), deps, stored, reads, advance: (ms: number) => void (clock += ms) };
}

describe("references to a pull request", () => {
  it("take a number or the repository's pull-request address, and nothing else", () => {
    const cases: Array<[string, number | null]> = [
      ["12", 12], ["#12", 12], [" 7 ", 7],
      ["https://github.com/octo/demo/pull/12", 12],
      ["https://github.com/Octo/Demo/pull/12/files?diff=split#r1", 12],
      ["http://www.github.com/octo/demo/pull/3/", 3],
      ["0", null], ["#", null], ["-4", null], ["12a", null], ["99999999999", null], ["", null],
      ["https://github.com/octo/other/pull/12", null],
      ["https://github.com/octo/demo/issues/12", null],
      ["https://github.com.evil.invalid/octo/demo/pull/12", null],
      ["https://user@github.com/octo/demo/pull/12", null],
      ["https://github.com:8443/octo/demo/pull/12", null],
      ["file:///octo/demo/pull/12", null],
      ["octo/demo#12", null],
    ];
    for (const [input, number] of cases) expect(parseReference(input, "octo/demo"), input).toBe(number);
  });
});

describe("a conversation's pull request", () => {
  it("is attached once its status is read, kept in the saved state, and shown again on reopening before any read", async () => {
    const { links, deps, stored, reads, advance } = setUp();
    expect(await links.attach("t1", "/p", "octo/demo", "https://github.com/octo/demo/pull/5")).toBe(true);
    expect(links.view("t1")).toMatchObject({ notice: "Attached pull request #5.", error: "", action: "" });
    expect(reads).toEqual([{ cwd: "/p", repository: "octo/demo", number: 5 }]);
    expect(stored[THREAD_PULL_REQUESTS_KEY]).toMatchObject({ t1: { repository: "octo/demo", number: 5, status: { title: "Change 5", state: "OPEN" } } });

    // The application opens again: the link and its last status are there at once, read again only when a minute old.
    const reopened = new ThreadPullRequests(deps);
    expect(reopened.view("t1").link).toMatchObject({ number: 5, status: { title: "Change 5" } });
    await reopened.refresh("t1", "/p");
    expect(reads.length).toBe(1);
    advance(60_000);
    await reopened.refresh("t1", "/p");
    expect(reads.length).toBe(2);
    expect(reopened.detach("t1")).toBe(true);
    expect(reopened.view("t1")).toMatchObject({ link: null, notice: DETACHED });
    expect(stored[THREAD_PULL_REQUESTS_KEY]).toEqual({});
  });

  it("refuses a reference of another kind, a second action of the thread, and another pull request's answer", async () => {
    const { links, reads } = setUp();
    expect(await links.attach("t1", "/p", "octo/demo", "https://github.com/octo/other/pull/5")).toBe(false);
    expect(links.view("t1").error).toBe(ENTER_REFERENCE);
    expect(reads).toEqual([]);

    const held = later<unknown>();
    const slow = setUp(() => held.promise);
    const first = slow.links.attach("t1", "/p", "octo/demo", "5");
    expect(await slow.links.attach("t1", "/p", "octo/demo", "#5")).toBe(false);
    expect(slow.links.view("t1").error).toBe(ALREADY_ATTACHING);
    expect(await slow.links.attach("t1", "/p", "octo/demo", "6")).toBe(false);
    expect(slow.links.view("t1").error).toBe(THREAD_BUSY);
    // Another conversation is not held up.
    expect(slow.links.view("t2").action).toBe("");
    held.settle(pull(5));
    expect(await first).toBe(true);

    const wrong = setUp(async () => pull(6));
    expect(await wrong.links.attach("t1", "/p", "octo/demo", "5")).toBe(false);
    expect(wrong.links.view("t1")).toMatchObject({ link: null, error: DIFFERENT_PR });
    const failing = setUp(async () => { throw new Error("gh: Could not resolve to a PullRequest with the number of 5."); });
    expect(await failing.links.attach("t1", "/p", "octo/demo", "5")).toBe(false);
    expect(failing.links.view("t1")).toMatchObject({ link: null, error: "gh: Could not resolve to a PullRequest with the number of 5." });
  });

  it("shares a running read, keeps 64 answers, and runs at most 64 reads at once", async () => {
    const held = new Map<number, ReturnType<typeof later<unknown>>>();
    const { links, reads } = setUp((args) => {
      const waiting = later<unknown>();
      held.set(args.number, waiting);
      return waiting.promise;
    });
    // Two conversations following one pull request read it once.
    const a = links.attach("t1", "/p", "octo/demo", "1");
    const b = links.attach("t2", "/p/", "octo/demo", "1");
    expect(reads.length).toBe(1);
    held.get(1)!.settle(pull(1));
    expect([await a, await b]).toEqual([true, true]);

    const running = Array.from({ length: MAX_READS }, (_, index) => links.attach(`r${index}`, "/p", "octo/demo", String(100 + index)));
    expect(links.readsRunning()).toBe(MAX_READS);
    expect(await links.attach("over", "/p", "octo/demo", "999")).toBe(false);
    expect(links.view("over").error).toBe(TOO_MANY_READS);
    for (const [number, waiting] of held) if (number >= 100) waiting.settle(pull(number));
    await Promise.all(running);
    expect(links.readsRunning()).toBe(0);
  });

  it("a stale conversation takes the status another one read within the minute", async () => {
    const { links, reads, advance } = setUp();
    await links.attach("t1", "/p", "octo/demo", "1");
    await links.attach("t2", "/p", "octo/demo", "1");
    advance(60_000);
    await links.refresh("t1", "/p");
    const before = reads.length;
    await links.refresh("t2", "/p");
    expect(reads.length).toBe(before);
    expect(links.link("t2")?.readAt).toBe(links.link("t1")?.readAt);
    await links.refresh("t2", "/p", true);
    expect(reads.length).toBe(before + 1);
  });

  it("drops a read that a change of the status overtook", async () => {
    const held = later<unknown>();
    let slow = false;
    const { links, advance } = setUp(async (args) => (slow ? held.promise : pull(args.number)));
    await links.attach("t1", "/p", "octo/demo", "5");
    slow = true;
    advance(60_000);
    const reading = links.refresh("t1", "/p");
    expect(links.view("t1").action).toBe("read");
    // Meanwhile the Git tab merged it.
    links.took({ ...links.link("t1")!.status!, state: "MERGED" });
    held.settle(pull(5, { state: "OPEN" }));
    await reading;
    expect(links.view("t1").error).toBe(READ_OVERTAKEN);
    expect(links.link("t1")?.status?.state).toBe("MERGED");
  });

  it("reads back only sound links and forgets a deleted thread's", () => {
    const read = readLinks({
      good: { repository: "octo/demo", number: 4, attachedAt: 5, status: pull(4), readAt: 6 },
      otherStatus: { repository: "octo/demo", number: 4, status: pull(8) },
      zero: { repository: "octo/demo", number: 0 },
      fraction: { repository: "octo/demo", number: 1.5 },
      badRepository: { repository: "../etc", number: 3 },
      notRecord: "octo/demo#4",
    });
    expect([...read.keys()]).toEqual(["good", "otherStatus"]);
    expect(read.get("good")?.status?.title).toBe("Change 4");
    expect(read.get("otherStatus")?.status).toBeNull();
    expect(readLinks([1, 2]).size).toBe(0);

    const { links, stored } = setUp(undefined, { [THREAD_PULL_REQUESTS_KEY]: { t1: { repository: "octo/demo", number: 4 } } });
    links.forgetThread("t1");
    expect(links.link("t1")).toBeNull();
    expect(stored[THREAD_PULL_REQUESTS_KEY]).toEqual({});
  });

  it("follows what creating for it made, and refuses that while another action runs", async () => {
    const held = later<unknown>();
    const { links } = setUp(() => held.promise);
    const attaching = links.attach("t1", "/p", "octo/demo", "5");
    let ran = false;
    expect(await links.createAndAttach("t1", async () => { ran = true; return null; })).toBe(false);
    expect([ran, links.view("t1").error]).toEqual([false, THREAD_BUSY]);
    held.settle(pull(5));
    await attaching;
    expect(links.detach("t1")).toBe(true);
    expect(await links.createAndAttach("t1", async () => readDetail(pull(9)))).toBe(true);
    expect(links.link("t1")).toMatchObject({ number: 9, status: { number: 9 } });
    expect(await links.createAndAttach("t2", async () => null)).toBe(false);
    expect(links.link("t2")).toBeNull();
  });

  it("archives the thread only after GitHub reports its pull request merged", async () => {
    const cases: Array<[string, string, boolean, string | null, string, boolean]> = [
      // name, state GitHub answers, the merge succeeded, the archive's refusal, the error shown, archived
      ["merged", "MERGED", true, null, "", true],
      ["automatic merge turned on", "OPEN", true, null, MERGE_NOT_CONFIRMED, false],
      ["merge refused", "OPEN", false, null, MERGE_NOT_CONFIRMED, false],
      ["archive refused", "MERGED", true, "Send or remove this thread’s queued messages before archiving it.", "Send or remove this thread’s queued messages before archiving it.", false],
    ];
    for (const [name, state, succeeds, refusal, error, archived] of cases) {
      const { links } = setUp();
      await links.attach("t1", "/p", "octo/demo", "5");
      let archives = 0;
      const ok = await links.merge("t1", async () => {
        // The view's merge answers the pull request, which the thread takes.
        links.took(readDetail(pull(5, { state })));
        return succeeds;
      }, async () => {
        archives++;
        return refusal;
      });
      expect([ok, links.view("t1").error, archives > 0 && refusal === null], name).toEqual([archived, error, archived]);
      expect(archives, name).toBe(succeeds && state === "MERGED" ? 1 : 0);
    }
    // Without the archive asked for, the merge's own answer is all.
    const { links } = setUp();
    await links.attach("t1", "/p", "octo/demo", "5");
    expect(await links.merge("t1", async () => false)).toBe(false);
    expect(links.view("t1").error).toBe("");
  });
});
