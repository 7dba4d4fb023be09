import { describe, expect, it } from "vitest";
import { cloneTarget, parseGitHubAddress } from "./address";
import { GitHubAccount, NOT_DETECTED, SIGN_IN_NOTE, watchDelay, type AccountDeps } from "./signIn";
import { DIFFERENT_PR, MAX_SCOPES, NO_LIST, PullRequestStore, mergeStateLabel, stateLabel } from "./pullRequests";

describe("GitHub addresses", () => {
  it("accept the GitHub forms and give the clone address", () => {
    const cases: Array<[string, string | null]> = [
      ["https://github.com/octo/demo", "https://github.com/octo/demo.git"],
      ["http://github.com/octo/demo.git/", "https://github.com/octo/demo.git"],
      ["git@github.com:octo/demo.git", "git@github.com:octo/demo.git"],
      ["ssh://git@github.com/octo/demo", "git@github.com:octo/demo.git"],
      ["ssh://git@ssh.github.com:443/octo/demo", "ssh://git@ssh.github.com:443/octo/demo.git"],
      ["  https://github.com/octo/demo?tab=code#readme ", "https://github.com/octo/demo.git"],
      ["https://github.com/octo/demo/pulls", null],
      ["https://gitlab.com/octo/demo", null],
      ["https://github.com/-octo/demo", null],
      ["https://github.com/octo/..", null],
      ["https://github.com/octo/de\tmo", null],
      [`https://github.com/${"o".repeat(40)}/demo`, null],
    ];
    for (const [input, clone] of cases) expect(cloneTarget(input)?.url ?? null, input).toBe(clone);
  });

  it("attach a reserved or dotted folder name but do not clone it", () => {
    for (const input of ["https://github.com/owner/con.git", "https://github.com/owner/CON", "https://github.com/owner/lpt9.txt", "https://github.com/owner/demo."]) {
      expect(parseGitHubAddress(input), input).not.toBeNull();
      expect(cloneTarget(input), input).toBeNull();
    }
    expect(cloneTarget("https://github.com/owner/console")?.name).toBe("console");
    expect(cloneTarget("https://github.com/owner/com10")?.name).toBe("com10");
  });
});

/** A clock and timers the test moves by hand. */
function fakeTime() {
  let now = 0;
  let timers: Array<{ at: number; run: () => void; id: number }> = [];
  let ids = 0;
  return {
    now: () => now,
    setTimeout: (run: () => void, ms: number) => {
      timers.push({ at: now + ms, run, id: ++ids });
      return ids;
    },
    clearTimeout: (handle: unknown) => {
      timers = timers.filter((timer) => timer.id !== handle);
    },
    /** The delay of the one pending timer. */
    pending: () => timers.map((timer) => timer.at - now),
    async advance(ms: number) {
      now += ms;
      const due = timers.filter((timer) => timer.at <= now);
      timers = timers.filter((timer) => timer.at > now);
      for (const timer of due) timer.run();
      for (let i = 0; i < 10; i++) await Promise.resolve();
    },
  };
}

const signedOut = { available: true, authenticated: false, error: null };

describe("the sign-in watch", () => {
  it("reads at once, every 2 seconds, 4 after a failed read, and stops when signed in", async () => {
    const time = fakeTime();
    const answers: Array<unknown | Error> = [signedOut, new Error("busy"), signedOut, { available: true, authenticated: true, login: "octocat", error: null }];
    let reads = 0;
    const deps: AccountDeps = {
      status: async () => {
        const answer = answers[reads++];
        if (answer instanceof Error) throw answer;
        return answer;
      },
      login: async () => null,
      ...time,
    };
    const account = new GitHubAccount(deps);
    await account.signIn();
    expect(reads).toBe(1);
    expect(account.view()).toMatchObject({ watching: true, notice: SIGN_IN_NOTE });
    expect(time.pending()).toEqual([2000]);
    await time.advance(2000);
    expect(reads).toBe(2);
    expect(time.pending()).toEqual([4000]);
    await time.advance(4000);
    expect(time.pending()).toEqual([2000]);
    await time.advance(2000);
    expect(reads).toBe(4);
    expect(account.view()).toMatchObject({ watching: false, notice: "GitHub connected as @octocat" });
    expect(time.pending()).toEqual([]);
  });

  it("gives up after 90 seconds with the last failure, or the not-detected sentence", async () => {
    for (const [answer, error] of [[signedOut, NOT_DETECTED], [{ available: true, authenticated: false, error: "Bad credentials" }, "Could not verify GitHub sign-in: Bad credentials"]] as const) {
      const time = fakeTime();
      const account = new GitHubAccount({ status: async () => answer, login: async () => null, ...time });
      await account.signIn();
      let rounds = 0;
      while (account.view().watching && rounds++ < 100) await time.advance(time.pending()[0]);
      expect(time.now()).toBeGreaterThanOrEqual(90_000);
      expect(time.now()).toBeLessThan(106_000);
      expect(account.view()).toMatchObject({ watching: false, error });
    }
    expect([0, 1, 2, 3, 4, 9].map(watchDelay)).toEqual([2000, 4000, 8000, 15000, 15000, 15000]);
  });

  it("reports a sign-in that could not start and watches nothing", async () => {
    const time = fakeTime();
    const account = new GitHubAccount({ status: async () => signedOut, login: async () => Promise.reject(new Error("Could not open GitHub sign-in in Terminal: denied")), ...time });
    await account.signIn();
    expect(account.view()).toMatchObject({ watching: false, attempted: true, error: "Could not open GitHub sign-in in Terminal: denied" });
    expect(time.pending()).toEqual([]);
  });
});

const row = (number: number, state = "OPEN") => ({ repository: "octo/demo", number, url: `https://github.com/octo/demo/pull/${number}`, title: `#${number}`, state, isDraft: false, headRefName: "h", baseRefName: "main", updatedAt: "", authorLogin: null });

describe("the pull-request view state", () => {
  it("shows only the newest list of a scope", async () => {
    const pending: Array<(value: unknown) => void> = [];
    const store = new PullRequestStore({ list: () => new Promise((resolve) => pending.push(resolve)), view: async () => ({}) }, () => 0);
    const open = store.loadList("/p", "octo/demo");
    const merged = store.setFilter("/p", "Octo/Demo", "merged");
    pending[1]([row(2, "MERGED")]);
    await merged;
    pending[0]([row(1)]);
    await open;
    expect(store.view("/p/", "octo/demo")).toMatchObject({ filter: "merged", items: [{ number: 2 }], listLoading: false });
  });

  it("refuses an answer that is not a list or names another pull request, keeping what it had", async () => {
    let list: unknown = [row(1)];
    let detail: unknown = { ...row(1), checks: [{ name: "build", state: "SUCCESS", url: "" }], mergeStateStatus: "CLEAN" };
    const store = new PullRequestStore({ list: async () => list, view: async () => detail }, () => 0);
    await store.loadList("/p", "octo/demo");
    await store.select("/p", "octo/demo", 1);
    expect(store.view("/p", "octo/demo").detail?.checks).toEqual([{ name: "build", state: "SUCCESS", url: "" }]);
    list = { nodes: [] };
    detail = row(2);
    await store.refresh("/p", "octo/demo");
    expect(store.view("/p", "octo/demo")).toMatchObject({ items: [{ number: 1 }], listError: NO_LIST, detail: { number: 1 }, detailError: DIFFERENT_PR });
  });

  it("keeps at most 64 scopes, dropping the oldest", () => {
    const store = new PullRequestStore({ list: async () => [], view: async () => ({}) }, () => 0);
    for (let i = 0; i <= MAX_SCOPES; i++) store.setQuery(`/p${i}`, "octo/demo", `q${i}`);
    expect(store.scopes()).toBe(MAX_SCOPES);
    expect(store.view("/p0", "octo/demo").query).toBe("");
    expect(store.view(`/p${MAX_SCOPES}`, "octo/demo").query).toBe(`q${MAX_SCOPES}`);
  });

  it("names states and merge states", () => {
    expect(stateLabel({ state: "MERGED", isDraft: false })).toBe("Merged");
    expect(stateLabel({ state: "CLOSED", isDraft: true })).toBe("Closed without merging");
    expect(stateLabel({ state: "OPEN", isDraft: true })).toBe("Draft");
    expect(stateLabel({ state: "OPEN", isDraft: false })).toBeNull();
    expect(["CLEAN", "HAS_HOOKS", "UNSTABLE", "BLOCKED", "BEHIND", "DIRTY", "UNKNOWN"].map(mergeStateLabel)).toEqual([
      "Ready to merge", "Ready to merge", "Mergeable, some checks not passing", "Blocked by branch rules", "Behind its base branch", "Has conflicts", null,
    ]);
  });
});
