import { describe, expect, it } from "vitest";
import {
  AutoPublisher, BINDING_CHANGED, GITHUB_UNAVAILABLE, PUBLISH_IDLE, PUBLISH_OFF, PUBLISH_READ_ONLY, PUBLISH_RESUMING, PUBLISH_RETRYING,
  PUBLISHING_CHECKED_OUT, TICK_MS, WAIT_OTHER_GIT, WAIT_WORKSPACE_OPERATION, readPublishing, retryDelay, upstreamChanged,
  type PublishArgs, type ProjectPublishing,
} from "./autoPublish";

const FOLDER = "/work/project";
const A = "a".repeat(40);
const B = "b".repeat(40);
const C = "c".repeat(40);
const BINDING = { repository: "acme/widget", remote: "origin", remoteUrl: "git@github.com:acme/widget.git", commonDir: "/work/project/.git" };

function branch(name: string, headOid: string, checkedOut = true, remoteBranch = name) {
  return { name, headOid, remoteBranch, checkedOut };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

/** A publisher over a fake clock, a scripted snapshot and a scripted publication. */
function harness(stored: unknown = null) {
  let now = 1_000_000;
  const timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 1;
  let snapshot: unknown = { binding: BINDING, branches: [branch("main", A)] };
  const published: PublishArgs[] = [];
  let answer: (args: PublishArgs) => Promise<unknown> = async (args) => ({ publishedOid: args.headOid });
  let saved: Record<string, ProjectPublishing> = {};
  const flags = { busy: false, locked: false };
  const publisher = new AutoPublisher({
    snapshot: async () => {
      if (snapshot instanceof Error) throw snapshot;
      return snapshot;
    },
    publish: (args) => {
      published.push(args);
      return answer(args);
    },
    load: () => stored,
    save: (value) => (saved = value),
    now: () => now,
    setTimeout: (run, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, run, id });
      return id;
    },
    clearTimeout: (id) => {
      const index = timers.findIndex((timer) => timer.id === id);
      if (index >= 0) timers.splice(index, 1);
    },
    workspaceBusy: () => flags.busy,
    lockHeld: () => flags.locked,
  });
  return {
    publisher,
    published,
    flags,
    saved: () => saved,
    view: () => publisher.view(FOLDER)!,
    setSnapshot: (value: unknown) => (snapshot = value),
    setAnswer: (run: (args: PublishArgs) => Promise<unknown>) => (answer = run),
    /** Moves the clock on, running the timers that come due. */
    advance: async (ms: number) => {
      const until = now + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const due = timers[0];
        if (!due || due.at > until) break;
        timers.shift();
        now = due.at;
        due.run();
        await flush();
      }
      now = until;
      await flush();
    },
    nextTimer: () => (timers.length ? Math.min(...timers.map((timer) => timer.at)) - now : null),
  };
}

describe("automatic publishing", () => {
  it("waits 5 s doubling up to 60 s between retries", () => {
    expect([1, 2, 3, 4, 5, 6, 7].map(retryDelay)).toEqual([5_000, 10_000, 20_000, 40_000, 60_000, 60_000, 60_000]);
  });

  it("publishes the checked-out branch when turned on, then each new commit within a tick", async () => {
    const h = harness();
    const enabling = h.publisher.enable(FOLDER, "ask");
    await enabling;
    await flush();
    expect(h.published).toEqual([
      { cwd: FOLDER, binding: BINDING, branch: "main", headOid: A, remoteBranch: "main", lastPublishedOid: null, expectedRemoteOid: null },
    ]);
    expect(h.view()).toMatchObject({ enabled: true, status: "idle", message: "Published main." });
    expect(h.view().branches.main).toEqual({ observedOid: A, remoteBranch: "main", publishedOid: A, pendingOid: null, paused: false });

    h.setSnapshot({ binding: BINDING, branches: [branch("main", B), branch("side", C, false)] });
    await h.advance(TICK_MS);
    expect(h.published.slice(1)).toEqual([
      { cwd: FOLDER, binding: BINDING, branch: "main", headOid: B, remoteBranch: "main", lastPublishedOid: A, expectedRemoteOid: A },
      { cwd: FOLDER, binding: BINDING, branch: "side", headOid: C, remoteBranch: "side", lastPublishedOid: null, expectedRemoteOid: null },
    ]);
    // Nothing new: the next tick publishes nothing.
    await h.advance(TICK_MS);
    expect(h.published).toHaveLength(3);
    expect(h.saved()[FOLDER].branches.side.publishedOid).toBe(C);
  });

  it("publishes after a pass that had no project to publish", async () => {
    const h = harness();
    await h.publisher.refresh();
    await h.publisher.enable(FOLDER, "ask");
    await flush();
    expect(h.view()).toMatchObject({ status: "idle", message: "Published main." });
  });

  it("starts waiting or idle by what is checked out", async () => {
    const h = harness();
    h.setSnapshot({ binding: BINDING, branches: [branch("main", A, false)] });
    expect(await h.publisher.enable(FOLDER, "full")).toBeNull();
    expect(h.view()).toMatchObject({ status: "idle", message: PUBLISH_IDLE });
    expect(h.published).toHaveLength(0);
    expect(await h.publisher.enable(FOLDER, "read-only")).toBe(PUBLISH_READ_ONLY);
    expect(h.publisher.disable(FOLDER, "ask")).toBeNull();
    expect(h.view()).toMatchObject({ enabled: false, status: "idle", message: PUBLISH_OFF });
    expect(h.nextTimer()).toBeNull();
    // While a pass is pending its first status says what it is doing.
    h.setSnapshot({ binding: BINDING, branches: [branch("main", A)] });
    h.flags.busy = true;
    await h.publisher.enable(FOLDER, "ask");
    await flush();
    expect(h.view()).toMatchObject({ status: "waiting", message: WAIT_WORKSPACE_OPERATION });
    h.flags.busy = false;
    h.flags.locked = true;
    await h.advance(TICK_MS);
    expect(h.view()).toMatchObject({ status: "waiting", message: WAIT_OTHER_GIT });
    h.flags.locked = false;
    await h.advance(TICK_MS);
    expect(h.view()).toMatchObject({ status: "idle", message: "Published main." });
    void PUBLISHING_CHECKED_OUT;
  });

  it("backs off on retries: the third waits 20 s and the sixth 60 s", async () => {
    const h = harness();
    h.setAnswer(async () => {
      throw "RETRY: ssh: Could not resolve hostname github.com: Temporary failure in name resolution";
    });
    await h.publisher.enable(FOLDER, "ask");
    await flush();
    for (let attempt = 1; attempt <= 6; attempt++) {
      expect(h.view().status).toBe("waiting");
      expect(h.view().message).toBe("ssh: Could not resolve hostname github.com: Temporary failure in name resolution");
      // A tick before the retry time publishes nothing.
      const count = h.published.length;
      await h.advance(h.view().retryAt! - h.view().updatedAt - 1);
      expect(h.published).toHaveLength(count);
      await h.advance(1);
      expect(h.published).toHaveLength(count + 1);
    }
    // The retry times themselves: third 20 s, sixth 60 s after the failure.
    const h2 = harness();
    const at: number[] = [];
    h2.setAnswer(async () => {
      throw "RETRY:";
    });
    await h2.publisher.enable(FOLDER, "ask");
    await flush();
    for (let attempt = 1; attempt <= 6; attempt++) {
      at.push(h2.view().retryAt! - h2.view().updatedAt);
      await h2.advance(h2.view().retryAt! - h2.view().updatedAt);
    }
    expect(at[2]).toBe(20_000);
    expect(at[5]).toBe(60_000);
    expect(h2.view().message).toBe(GITHUB_UNAVAILABLE);
    // Once it answers, it publishes at the next retry.
    h2.setAnswer(async (args) => ({ publishedOid: args.headOid }));
    await h2.advance(60_000);
    expect(h2.view()).toMatchObject({ status: "idle", message: "Published main.", retryAt: null });
  });

  it("pauses on a changed binding or mapping and on the core's pause, and Retry resumes", async () => {
    const h = harness();
    await h.publisher.enable(FOLDER, "ask");
    await flush();
    h.setSnapshot({ binding: { ...BINDING, remoteUrl: "git@github.com:acme/other.git" }, branches: [branch("main", B)] });
    await h.advance(TICK_MS);
    expect(h.view()).toMatchObject({ status: "paused", message: BINDING_CHANGED });
    // A paused project is not ticked.
    await h.advance(TICK_MS * 3);
    expect(h.published).toHaveLength(1);

    h.setSnapshot({ binding: BINDING, branches: [branch("main", B, true, "trunk")] });
    expect(h.publisher.retry(FOLDER, "ask")).toBeNull();
    expect(h.view().message).toBe(PUBLISH_RETRYING);
    await flush();
    expect(h.view()).toMatchObject({ status: "paused", message: upstreamChanged("main") });

    h.setSnapshot({ binding: BINDING, branches: [branch("main", B)] });
    h.setAnswer(async () => {
      throw "PAUSED: The remote branch changed since the last successful publication.";
    });
    h.publisher.retry(FOLDER, "ask");
    await flush();
    expect(h.view()).toMatchObject({ status: "paused", message: "The remote branch changed since the last successful publication." });
    expect(h.view().branches.main.paused).toBe(true);

    h.setAnswer(async () => {
      throw "PAUSED: The repository publication binding changed since automatic publishing was enabled.";
    });
    h.publisher.retry(FOLDER, "ask");
    await flush();
    expect(h.view().message).toBe(BINDING_CHANGED);
    h.setAnswer(async () => {
      throw "";
    });
    h.publisher.retry(FOLDER, "ask");
    await flush();
    expect(h.view().message).toBe("Automatic publishing needs attention.");
  });

  it("drops a late answer after the switch was turned off and on", async () => {
    const h = harness();
    let release!: (value: unknown) => void;
    h.setAnswer(() => new Promise((resolve) => (release = resolve)));
    await h.publisher.enable(FOLDER, "ask");
    await flush();
    expect(h.view().status).toBe("publishing");
    h.publisher.disable(FOLDER, "ask");
    release({ publishedOid: A });
    await flush();
    expect(h.view()).toMatchObject({ enabled: false, message: PUBLISH_OFF });
    expect(h.view().branches.main.publishedOid).toBeNull();
  });

  it("reads back its record: publishing resumes, invalid branches and refused keys are dropped", () => {
    const record = (patch: Partial<ProjectPublishing>) => ({
      enabled: true, binding: BINDING, status: "publishing", message: "", updatedAt: 1, retryAt: null,
      branches: { main: { observedOid: A, remoteBranch: "main", publishedOid: null, pendingOid: B, paused: false } }, ...patch,
    });
    const projects = readPublishing({
      "/a": record({}),
      "/b": record({ branches: { main: { observedOid: A, remoteBranch: "main", publishedOid: A, pendingOid: null, paused: false } } }),
      "/c": record({ branches: { main: { observedOid: "xyz", remoteBranch: "main", publishedOid: null, pendingOid: null, paused: false } } }),
      constructor: record({}),
      "/d": record({ status: "paused", message: "held" }),
    });
    expect([...projects.keys()]).toEqual(["/a", "/b", "/d"]);
    expect(projects.get("/a")).toMatchObject({ status: "waiting", message: PUBLISH_RESUMING });
    expect(projects.get("/b")).toMatchObject({ status: "idle", message: PUBLISH_IDLE });
    expect(projects.get("/d")).toMatchObject({ status: "paused", message: "held" });
    expect(readPublishing(JSON.parse('{"__proto__": {"enabled": true}}')).size).toBe(0);
  });

  it("forgets a removed project", async () => {
    const h = harness();
    await h.publisher.enable(FOLDER, "ask");
    await flush();
    h.publisher.projectRemoved(FOLDER);
    expect(h.publisher.view(FOLDER)).toBeNull();
    expect(h.saved()).toEqual({});
    expect(h.nextTimer()).toBeNull();
  });
});
