import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { call } from "../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { PREVIEW_LIMIT_BYTES, cutPreview } from "./tab";
import { GitViews, HISTORY_PAGE, NO_CHANGES_LIST, NO_HISTORY, keptSelection } from "./views";

const CWD = "/work/project";
let bridge: FakeBridge;
let uninstall: () => void;
let views: GitViews;

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}
const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
};
const row = (path: string, area: string) => ({ path, originalPath: null, area, status: "M", pathBytes: null });
const changes = (...rows: ReturnType<typeof row>[]) => ({ rootPath: CWD, rows, stagedFiles: 0, unstagedFiles: rows.length, untrackedFiles: 0, changedFiles: rows.length, truncated: false });
const entry = (n: number) => ({ oid: String(n).padStart(40, "0"), shortOid: String(n), subject: `commit ${n}`, authorName: "A", authoredAt: "2026-01-01" });

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  views = new GitViews({
    changes: (cwd, limit) => call("git_project_changes", { cwd, limit }),
    fileDiff: (cwd, path, area, pathBytes) => call("git_project_file_diff", { cwd, path, area, pathBytes }),
    history: (cwd, offset, limit, headOid) => call("git_project_history", { cwd, offset, limit, headOid }),
  });
});
afterEach(() => uninstall());

describe("the Changes view", () => {
  it.each([
    ["the same path and area", { path: "a", area: "unstaged" }, [row("a", "unstaged")], { path: "a", area: "unstaged" }],
    ["the same path in another area", { path: "a", area: "unstaged" }, [row("b", "unstaged"), row("a", "staged")], { path: "a", area: "staged" }],
    ["a path that went", { path: "a", area: "unstaged" }, [row("b", "unstaged")], null],
  ])("keeps the selection for %s", (_name, selection, rows, expected) => {
    expect(keptSelection(selection, rows)).toEqual(expected);
  });

  it("runs a reload asked for while one runs once more afterwards, with the limit of 500", async () => {
    const first = deferred<unknown>();
    bridge.answerOnce("git_project_changes", () => first.promise).answer("git_project_changes", changes(row("b", "untracked")));
    const running = views.reloadChanges(CWD);
    void views.reloadChanges(CWD);
    void views.reloadChanges(CWD);
    await flush();
    expect(bridge.callsOf("git_project_changes")).toEqual([{ cwd: CWD, limit: 500 }]);
    first.resolve(changes(row("a", "unstaged")));
    await running;
    expect(bridge.callsOf("git_project_changes")).toHaveLength(2);
    expect(views.changes(CWD).changes?.rows.map((shown) => shown.path)).toEqual(["b"]);
  });

  it("says when Git gave no list, and shows a failure in place", async () => {
    bridge.answerOnce("git_project_changes", null).failOnce("git_project_changes", "Git Changes inspection failed: broken");
    await views.reloadChanges(CWD);
    expect(views.changes(CWD).error).toBe(NO_CHANGES_LIST);
    await views.reloadChanges(CWD);
    expect(views.changes(CWD).error).toBe("Git Changes inspection failed: broken");
  });

  it("shows only the newest preview, cut at 512 KiB with its note", async () => {
    bridge.answer("git_project_changes", changes(row("a", "unstaged"), row("b", "unstaged")));
    await views.reloadChanges(CWD);
    const slow = deferred<unknown>();
    bridge.answerOnce("git_project_file_diff", () => slow.promise).answer("git_project_file_diff", { path: "b", area: "unstaged", text: "x".repeat(PREVIEW_LIMIT_BYTES + 10), binary: false, truncated: false });
    const older = views.select(CWD, { path: "a", area: "unstaged" });
    await views.select(CWD, { path: "b", area: "unstaged" });
    slow.resolve({ path: "a", area: "unstaged", text: "old", binary: false, truncated: false });
    await older;
    expect(views.changes(CWD).preview?.text.length).toBe(PREVIEW_LIMIT_BYTES);
    expect(views.changes(CWD).preview?.cut).toBe(true);
    expect(cutPreview("é".repeat(PREVIEW_LIMIT_BYTES)).text.length).toBe(PREVIEW_LIMIT_BYTES / 2);
  });
});

describe("the History view", () => {
  it("continues from the last offset against the first page's head", async () => {
    bridge.answerOnce("git_project_history", { entries: [entry(1), entry(2)], hasMore: true, nextOffset: 30, headOid: "h".repeat(40), truncated: false })
      .answer("git_project_history", { entries: [entry(3)], hasMore: false, nextOffset: 31, headOid: "h".repeat(40), truncated: false });
    await views.loadHistory(CWD);
    await views.moreHistory(CWD);
    expect(bridge.callsOf("git_project_history")).toEqual([
      { cwd: CWD, offset: 0, limit: HISTORY_PAGE, headOid: null },
      { cwd: CWD, offset: 30, limit: HISTORY_PAGE, headOid: "h".repeat(40) },
    ]);
    expect(views.history(CWD).entries.map((shown) => shown.subject)).toEqual(["commit 1", "commit 2", "commit 3"]);
    expect(views.history(CWD).hasMore).toBe(false);
  });

  it("retries the request that failed, and says when Git gave no history", async () => {
    bridge.answerOnce("git_project_history", { entries: [entry(1)], hasMore: true, nextOffset: 30, headOid: "h".repeat(40), truncated: false })
      .failOnce("git_project_history", "Git history inspection failed: busy")
      .answerOnce("git_project_history", { entries: [entry(2)], hasMore: false, nextOffset: 31, headOid: "h".repeat(40), truncated: false });
    await views.loadHistory(CWD);
    await views.moreHistory(CWD);
    expect(views.history(CWD).error).toBe("Git history inspection failed: busy");
    await views.retryHistory(CWD);
    expect(bridge.callsOf("git_project_history")[2]).toEqual({ cwd: CWD, offset: 30, limit: HISTORY_PAGE, headOid: "h".repeat(40) });
    expect(views.history(CWD).entries).toHaveLength(2);
    bridge.answer("git_project_history", null);
    await views.loadHistory(CWD);
    expect(views.history(CWD).error).toBe(NO_HISTORY);
  });
});
