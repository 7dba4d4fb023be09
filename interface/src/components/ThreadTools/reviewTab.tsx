// The Review tab: the working diff of the thread's folder (or the project's own changes), its
// summary and untracked files, one section per file with Stage, Unstage and Revert handed to the
// Git workspace, and review notes pinned to selected diff lines.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, isInShell, reportInterfaceError } from "../../bridge";
import { diffSurfaces } from "../../features/feedback/capture";
import { belowRoot } from "../../features/git/actions";
import { isPlainRecord } from "../../base/text";
import { codexExec } from "../../features/terminal/instances";
import { EMPTY_DIFF, STAGED_NAMES, diffSections, shownDiffs, loadReviewDiff, reviewPrompt, summaryLine, untrackedWarning, type DiffSection, type ReviewDiff } from "../../features/terminal/reviewDiff";
import { runOnce } from "../../features/terminal/runner";
import { dockStore } from "./dock";
import { gitPageFor } from "./gitTab";
import { ChecksControlSlot } from "./reviewChecks";
import { registerDockTab, type DockContext, type TabContext } from "./registry";

export const READ_ONLY_REVIEW = "Switch this thread from Read only to Ask or Full access before staging or reverting files.";
const NAME_UNAVAILABLE = "Tavrin Zedi could not decode this file's name from the diff header, so per-file Git actions are unavailable for it.";
const FIRST_LINES = 400;
const MORE_STEP = 2000;

function lineClass(line: string): string {
  if (line.startsWith("+") && !line.startsWith("+++")) return "review-line add";
  if (line.startsWith("-") && !line.startsWith("---")) return "review-line del";
  if (line.startsWith("@@")) return "review-line hunk";
  return "review-line";
}



function Section({ section, diff, open: initiallyOpen, staged, blocked, onStage, onRevert }: {
  section: DiffSection;
  diff: ReviewDiff;
  open: boolean;
  staged: boolean;
  blocked: string | null;
  onStage(path: string, unstage: boolean): void;
  onRevert(path: string): void;
}) {
  const [open, setOpen] = useState(initiallyOpen);
  const [shown, setShown] = useState(FIRST_LINES);
  const lines = section.text.split("\n");
  const hidden = Math.max(0, lines.length - shown);
  // The line list is a capture surface: a selection in it becomes a note on those lines.
  const register = (element: HTMLDivElement | null) => {
    if (element && section.path !== null) diffSurfaces.set(element, { path: section.path, text: section.text, diff });
  };


  return (
    <li className="review-section">
      <div className="review-section-head">
        <button type="button" className="review-section-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span className="review-section-path">{section.displayPath}</span>
          <span className="review-section-stats">{`+${section.additions} −${section.deletions}`}</span>
        </button>
        {section.path !== null ? (
          <span className="review-section-actions">
            <button type="button" className="text-button" disabled={blocked !== null} title={blocked ?? undefined} onClick={() => onStage(section.path!, staged)}>{staged ? "Unstage" : "Stage"}</button>
            <button type="button" className="text-button" disabled={blocked !== null} title={blocked ?? undefined} onClick={() => onRevert(section.path!)}>Revert</button>
          </span>
        ) : null}
      </div>
      {section.path === null ? <p className="git-note">{NAME_UNAVAILABLE}</p> : null}
      {open ? (
        <>
          <div className="review-lines" data-feedback-diff={section.path !== null ? "" : undefined} ref={register}>
            {lines.slice(0, shown).map((line, index) => (
              <div key={index} className={lineClass(line)} data-line={index}>{line === "" ? " " : line}</div>
            ))}
          </div>
          {hidden > 0 ? (
            <div className="review-more">
              <span>{`${hidden} more line${hidden === 1 ? "" : "s"} not shown`}</span>
              <button type="button" className="text-button" onClick={() => setShown(shown + Math.min(hidden, MORE_STEP))}>{`Show ${Math.min(hidden, MORE_STEP)} more`}</button>
              {hidden > MORE_STEP ? <button type="button" className="text-button" onClick={() => setShown(lines.length)}>Show all</button> : null}
            </div>
          ) : null}
        </>
      ) : null}
    </li>
  );
}


function ReviewTab({ context }: { context: TabContext }) {
  const { cwd, threadId, projectPath, permission, open, isolated } = context;
  const git = gitPageFor(context);
  const [diff, setDiff] = useState<ReviewDiff>(EMPTY_DIFF);
  const [staged, setStaged] = useState<Set<string>>(new Set());
  const [root, setRoot] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const sequence = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++sequence.current;
    setLoading(true);
    const run = (command: readonly string[]) => runOnce(codexExec, { command, cwd, permission: permission === "full" ? "full" : "read-only" });
    try {
      const info = await invoke<unknown>("workspace_git_info", { cwd }).catch(() => null);
      const next = threadId
        ? await loadReviewDiff({ gitInfo: async () => info, rpc: (method, params) => codexExec(method, params), run, log: reportInterfaceError }, cwd)
        : await invoke<unknown>("git_project_diff", { cwd }).then((answer) => {
          const value = isPlainRecord(answer) ? answer : {};
          return { text: typeof value.text === "string" ? value.text : "", source: "repository" as const, baseline: typeof value.baseline === "string" ? value.baseline : "HEAD",
            untrackedPaths: Array.isArray(value.untrackedPaths) ? value.untrackedPaths.filter((path): path is string => typeof path === "string").slice(0, 50) : [], untrackedTruncated: value.untrackedTruncated === true };
        });
      const names = threadId && isPlainRecord(info) && info.isRepo === true ? await run(STAGED_NAMES).catch(() => null) : null;
      if (mine !== sequence.current) return;
      setDiff(next);
      shownDiffs.set(cwd, next);
      setFailure(null);
      setStaged(new Set(names && names.exitCode === 0 ? names.stdout.split("\0").filter(Boolean) : []));
      setRoot(isPlainRecord(info) && info.isRoot === false && typeof info.rootPath === "string" ? info.rootPath : null);
    } catch (error) {
      if (mine !== sequence.current) return;
      setDiff({ ...EMPTY_DIFF, source: "repository", baseline: "HEAD" });
      setFailure(`Could not inspect repository changes: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      if (mine === sequence.current) setLoading(false);
    }
  }, [cwd, threadId, permission]);

  useEffect(() => {
    if (open && isInShell()) void refresh();
  }, [open, refresh]);
  useEffect(() => {
    git.state.watch(open ? { cwd, projectPath, isolated } : null);
  }, [git, open, cwd, projectPath, isolated]);

  const sections = diffSections(diff.text);
  const summary = summaryLine(diff, sections.length, threadId !== null);
  const warning = untrackedWarning(diff);
  const blocked = permission === "read-only" ? READ_ONLY_REVIEW : root !== null ? belowRoot(root) : null;

  const stage = (path: string, unstage: boolean) => void git.actions.stagePath(path, unstage).then(() => refresh());
  const revert = (path: string) => void git.actions.revertPath(path).then(() => refresh());

  return (
    <div className="review-tab" aria-busy={loading || undefined}>
      <div className="review-toolbar">
        <button type="button" className="toolbar-button" onClick={() => void refresh()}>Refresh</button>
        <button
          type="button"
          className="toolbar-button"
          data-review-control="ai-review"
          disabled={!threadId || !context.tools?.requestReview}
          title={threadId ? "Ask the model to review the working changes" : "Open a thread to request a review"}
          onClick={() => {
            if (threadId) void context.tools?.requestReview?.(threadId, reviewPrompt(cwd, diff));
          }}
        >
          AI review
        </button>
        <ChecksControlSlot context={context} />
        <button type="button" className="toolbar-button" onClick={() => dockStore.open(undefined, { view: "changes", control: null })}>Stage &amp; commit in Git</button>
      </div>
      <p className="review-summary"><strong>{summary.heading}</strong> {summary.detail}</p>
      {warning ? <p className="git-note review-untracked">{warning}</p> : null}
      {failure ? <p className="git-error">{failure}</p> : null}
      {sections.length > 0 ? (
        <ul className="review-sections">
          {sections.map((section, index) => (
            <Section
              key={`${section.displayPath}-${index}`}
              section={section}
              diff={diff}
              open={sections.length === 1}
              staged={section.path !== null && staged.has(section.path)}
              blocked={blocked}
              onStage={stage}
              onRevert={revert}
            />
          ))}
        </ul>
      ) : diff.text.trim() !== "" ? (
        <pre className="git-output">{diff.text}</pre>
      ) : (
        <p className="git-empty">
          {diff.source === "repository"
            ? `No tracked changes against ${diff.baseline}.${diff.untrackedPaths.length > 0 ? " New files are listed separately above; stage them in Git to include them." : ""}`
            : "Run a task or refresh to inspect the current Git diff."}
        </p>
      )}
    </div>
  );
}

registerDockTab({
  id: "review",
  subtitle: (context: DockContext) => (context.threadId ? "Inspect the live turn diff" : "Inspect repository changes against HEAD"),
  render: (context) => <ReviewTab context={context} />,
});
