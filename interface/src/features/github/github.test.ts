import { describe, expect, it } from "vitest";
import { cloneTarget, parseGitHubAddress } from "./address";
import { PullRequestFolders } from "./busyFolders";
import { GitHubAccount, NOT_DETECTED, SIGN_IN_NOTE, watchDelay, type AccountDeps } from "./signIn";
import {
  DIFFERENT_PR, ISOLATED_BRANCH, MAX_FORMS, MAX_SCOPES, NO_CONTEXT, NO_LIST, NO_PROJECT, NOT_CONNECTED, PullRequestStore, REFRESH_BEFORE_BRANCH, REFRESH_BEFORE_CREATE,
  REPOSITORY_CHANGED, SCOPE_CHANGED, SELECTION_CHANGED, THREAD_WORKFLOW, WAIT_GIT_OPERATION, mergeStateLabel, scopeKey, stateLabel,
} from "./pullRequests";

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

describe("the pull-request view's mutations", () => {
  const HEAD = "a".repeat(40);
  const context = { repository: "octo/demo", branch: "feature/login", headOid: HEAD, defaultBranch: "main", dirty: true, ahead: 0, behind: 0, changedFileCount: 1, commits: [] };
  const pull = (extra: Record<string, unknown> = {}) => ({ repository: "octo/demo", number: 9, state: "OPEN", headRefName: "feature/login", baseRefName: "main", headOid: HEAD, ...extra });
  function setUp(commands: Record<string, unknown> = {}, placed: (pull: { number: number; state: string }) => void = () => undefined) {
    const calls: Array<[string, unknown]> = [];
    const record = (name: string, answer: unknown) => async (args: unknown) => {
      calls.push([name, args]);
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? (answer as (args: unknown) => unknown)(args) : answer;
    };
    const store = new PullRequestStore({
      list: record("list", []), view: record("view", pull()), context: record("context", context), find: record("find", null),
      create: record("create", { ...pull(), creationOutcome: "created" }), merge: record("merge", pull({ state: "MERGED" })), ready: record("ready", pull()),
      branch: record("branch", null), ...Object.fromEntries(Object.entries(commands).map(([name, answer]) => [name, record(name, answer)])),
    } as never, () => 0, placed);
    let released = 0;
    const env = {
      cwd: "/p", projectPath: "/p", repository: "octo/demo", isolated: false, connected: true, shownScope: () => scopeKey("/p", "octo/demo"),
      blocked: () => null as string | null, reserve: (): (() => void) | null => () => void released++, begin: () => () => undefined, changed: () => undefined,
    };
    return { store, env, calls, released: () => released };
  }
  const form = { title: "Add login", titleSource: "branch" as const, body: "", base: "main", draft: false, commitAll: true, commitMessage: "" };

  it("refuses in order: no project, another scope, not connected, blocked, the reservation", async () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ cwd: "" }, NO_PROJECT],
      [{ shownScope: () => "elsewhere", connected: false }, SCOPE_CHANGED],
      [{ connected: false, blocked: () => "Read only." }, NOT_CONNECTED],
      [{ blocked: () => "Read only.", reserve: () => null }, "Read only."],
      [{ reserve: () => null }, WAIT_GIT_OPERATION],
    ];
    for (const [patch, sentence] of cases) {
      const { store, env, calls } = setUp();
      await store.loadContext("/p", "octo/demo");
      const before = calls.length;
      expect(await store.createBranch({ ...env, ...patch } as never, "next")).toBe(false);
      expect(store.view((patch.cwd as string | undefined) ?? "/p", "octo/demo").error, sentence).toBe(sentence);
      expect(calls.length).toBe(before);
    }
  });

  it("creates with the checkout's head, names the outcome, and refuses another pull request", async () => {
    for (const [outcome, notice] of [
      ["created", "Created pull request #9. It is not attached to any conversation."],
      ["existing", "Found existing pull request #9. Nothing was committed or pushed. It is not attached to any conversation."],
      ["updated", "Pushed the branch and found existing pull request #9. It is not attached to any conversation."],
    ]) {
      const { store, env, calls, released } = setUp({ create: { ...pull(), creationOutcome: outcome } });
      await store.loadContext("/p", "octo/demo");
      expect(await store.createPullRequest(env, form)).toBe(true);
      expect(store.view("/p", "octo/demo").notice).toBe(notice);
      expect(store.view("/p", "octo/demo").selected?.number).toBe(9);
      expect(released()).toBe(1);
      expect(calls.find(([name]) => name === "create")?.[1]).toMatchObject({ head: "feature/login", base: "main", commitAll: true, commitMessage: null, expectedHeadOid: HEAD });
      // The list, the context and the detail are read again.
      const after = calls.slice(calls.findIndex(([name]) => name === "create") + 1).map(([name]) => name);
      expect(after).toEqual(expect.arrayContaining(["context", "list", "view"]));
    }
    const { store, env } = setUp({ create: { ...pull({ baseRefName: "dev" }), creationOutcome: "created" } });
    await store.loadContext("/p", "octo/demo");
    expect(await store.createPullRequest(env, form)).toBe(false);
    expect(store.view("/p", "octo/demo").error).toBe(DIFFERENT_PR);
  });

  it("creating for a conversation says it is attached and hands the pull request over", async () => {
    for (const [outcome, notice] of [
      ["created", "Created and attached pull request #9."],
      ["existing", "Attached pull request #9."],
      ["updated", "Pushed the branch and attached existing pull request #9."],
    ]) {
      const placed: number[] = [];
      const { store, env } = setUp({ create: { ...pull(), creationOutcome: outcome } }, (answered) => placed.push(answered.number));
      await store.loadContext("/p", "octo/demo");
      const handed: Array<[number, unknown]> = [];
      expect(await store.createPullRequest(env, form, (answered, how) => handed.push([answered.number, how]))).toBe(true);
      expect(store.view("/p", "octo/demo").notice).toBe(notice);
      expect(handed).toEqual([[9, outcome]]);
      expect(placed).toEqual([9]);
    }
    // A merge's answer reaches the conversations too.
    const placed: string[] = [];
    const { store, env } = setUp({}, (answered) => placed.push(answered.state));
    await store.select("/p", "octo/demo", 9);
    expect(await store.merge(env, 9, HEAD)).toBe(true);
    expect(placed).toEqual(["MERGED"]);
  });

  it("refuses to create without a context or in a thread with its own workflow", async () => {
    const { store, env, calls } = setUp();
    expect(await store.createPullRequest(env, form)).toBe(false);
    expect(store.view("/p", "octo/demo").error).toBe(REFRESH_BEFORE_CREATE);
    await store.loadContext("/p", "octo/demo");
    expect(await store.createPullRequest({ ...env, threadWorkflow: true }, form)).toBe(false);
    expect(store.view("/p", "octo/demo").error).toBe(THREAD_WORKFLOW);
    expect(calls.some(([name]) => name === "create")).toBe(false);
  });

  it("merges only the selected pull request at the head shown, and says what GitHub did", async () => {
    const cases: Array<[Record<string, unknown>, Record<string, unknown>, string]> = [
      [{ canMerge: true, mergeMethods: ["squash"] }, { state: "MERGED" }, "Pull request #9 merged on GitHub. Your local folder is unchanged."],
      [{ canMerge: false, autoMergeAllowed: true, mergeMethods: ["merge"] }, {}, "GitHub will merge pull request #9 when its requirements pass. Not merged yet."],
      [{ canMerge: true, mergeMethods: ["rebase"] }, {}, "Merge requested for pull request #9; it remains open."],
    ];
    for (const [shown, after, notice] of cases) {
      const { store, env, calls } = setUp({ view: pull(shown), merge: pull(after) });
      await store.select("/p", "octo/demo", 9);
      const shownState = store.view("/p", "octo/demo");
      expect([shownState.selected?.number, shownState.detail?.headOid, shownState.detailError]).toEqual([9, HEAD, ""]);
      expect(await store.merge(env, 9, "b".repeat(40))).toBe(false);
      expect(store.view("/p", "octo/demo").error).toBe(SELECTION_CHANGED);
      expect(await store.merge(env, 9, HEAD)).toBe(true);
      expect(store.view("/p", "octo/demo").notice).toBe(notice);
      expect(calls.filter(([name]) => name === "merge").map(([, args]) => args)).toEqual([
        { cwd: "/p", repository: "octo/demo", number: 9, method: (shown.mergeMethods as string[])[0], expectedHeadOid: HEAD, auto: shown.canMerge === false },
      ]);
    }
    let draft = true;
    const { store, env } = setUp({ view: () => pull({ isDraft: draft }), ready: () => ((draft = false), pull({ isDraft: false })) });
    await store.select("/p", "octo/demo", 9);
    expect(await store.markReady(env, 9, HEAD)).toBe(true);
    expect(store.view("/p", "octo/demo").notice).toBe("Pull request #9 is ready for review.");
    expect(store.view("/p", "octo/demo").detail?.isDraft).toBe(false);
  });

  it("creates a branch only in the shared folder, with a context", async () => {
    const { store, env, calls } = setUp();
    expect(await store.createBranch(env, "next")).toBe(false);
    expect(store.view("/p", "octo/demo").error).toBe(REFRESH_BEFORE_BRANCH);
    await store.loadContext("/p", "octo/demo");
    expect(await store.createBranch({ ...env, isolated: true }, "next")).toBe(false);
    expect(store.view("/p", "octo/demo").error).toBe(ISOLATED_BRANCH);
    expect(await store.createBranch(env, " feature/next ")).toBe(true);
    expect(store.view("/p", "octo/demo").notice).toBe("Created branch feature/next. Every thread using this folder moves to it too.");
    expect(calls.find(([name]) => name === "branch")?.[1]).toEqual({ cwd: "/p", name: "feature/next", expectedHeadOid: HEAD });
  });

  it("fills the form from the commits or the branch, remembers it per checkout, and keeps at most 64", () => {
    const { store } = setUp();
    expect(store.form("/p", "octo/demo", context)).toMatchObject({ title: "Login", titleSource: "branch", base: "main", commitAll: true });
    expect(store.form("/p", "octo/demo", { ...context, commits: ["Add the login page", "Older"] })).toMatchObject({ title: "Add the login page", titleSource: "commit" });
    store.setForm("/p", "octo/demo", context, { ...form, title: "Mine", body: "Why" });
    expect(store.form("/p", "octo/demo", context)).toMatchObject({ title: "Mine", body: "Why" });
    expect(store.form("/p", "octo/demo", { ...context, headOid: "c".repeat(40) }).title).toBe("Login");
    for (let i = 0; i < 70; i++) store.setForm("/p", "octo/demo", { ...context, branch: `b${i}` }, form);
    expect(store.forms()).toBe(MAX_FORMS);
  });

  it("drops a stale context answer and refuses one of another repository", async () => {
    const pending: Array<(value: unknown) => void> = [];
    const { store } = setUp({ context: () => new Promise((resolve) => pending.push(resolve)) });
    const first = store.loadContext("/p", "octo/demo");
    const second = store.loadContext("/p", "octo/demo");
    pending[1]({ ...context, branch: "newer" });
    await second;
    pending[0]({ ...context, branch: "older" });
    await first;
    expect(store.view("/p", "octo/demo").context?.branch).toBe("newer");
    const other = setUp({ context: { ...context, repository: "octo/other" } });
    await other.store.loadContext("/p", "octo/demo");
    expect(other.store.view("/p", "octo/demo").context).toBeNull();
    expect(other.store.view("/p", "octo/demo").contextError).toBe(REPOSITORY_CHANGED);
    const empty = setUp({ context: { repository: "octo/demo" } });
    await empty.store.loadContext("/p", "octo/demo");
    expect(empty.store.view("/p", "octo/demo").contextError).toBe(NO_CONTEXT);
  });
});

describe("the folders of running pull-request mutations", () => {
  it("are marked by normalised path until the last mark of each ends", () => {
    const folders = new PullRequestFolders();
    const first = folders.mark(["/p/", "/p/worktree"]);
    const second = folders.mark(["/p"]);
    expect([folders.busy("/p"), folders.busy("/p/worktree"), folders.busy("/q")]).toEqual([true, true, false]);
    first();
    first();
    expect([folders.busy("/p"), folders.busy("/p/worktree")]).toEqual([true, false]);
    second();
    expect(folders.busy("/p")).toBe(false);
  });
});
