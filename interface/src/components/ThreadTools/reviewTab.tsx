// The Review tab: the working diff of the thread's folder (or the project's own changes), its
// summary and untracked files, one section per file with Stage, Unstage and Revert handed to the
// Git workspace, and review notes pinned to selected diff lines.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent } from "react";
import { invoke, isInShell, reportInterfaceError } from "../../bridge";
import { selectionAnchor } from "../../features/feedback/block";
import { pageFeedback } from "../../features/feedback/instances";
import { scopeKey, type DiffAnchor } from "../../features/feedback/notes";
import { FULL_TRAY } from "../../features/feedback/store";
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

interface Pending {
  anchor: DiffAnchor;
  x: number;
  y: number;
  path: string;
}

/** The index of the line element holding a point of the selection. */
function lineIndexOf(node: Node | null): number | null {
  const element = node instanceof Element ? node : node?.parentElement ?? null;
  const line = element?.closest<HTMLElement>("[data-line]");
  return line ? Number(line.dataset.line) : null;
}

function Section({ section, diff, open: initiallyOpen, staged, blocked, onStage, onRevert, onSelect, selected }: {
  section: DiffSection;
  diff: ReviewDiff;
  open: boolean;
  staged: boolean;
  blocked: string | null;
  onStage(path: string, unstage: boolean): void;
  onRevert(path: string): void;
  onSelect(pending: Pending | null): void;
  selected: boolean;
}) {
  const [open, setOpen] = useState(initiallyOpen);
  const [shown, setShown] = useState(FIRST_LINES);
  const lines = section.text.split("\n");
  const hidden = Math.max(0, lines.length - shown);

  function capture(event: ReactMouseEvent<HTMLDivElement>) {
    const list = event.currentTarget;
    window.setTimeout(() => {
      const selection = window.getSelection();
      if (!selection || selection.isCollapsed || selection.toString().trim() === "" || section.path === null) return onSelect(null);
      const range = selection.getRangeAt(0);
      if (!list.contains(range.commonAncestorContainer)) return onSelect(null);
      const start = lineIndexOf(range.startContainer);
      let end = lineIndexOf(range.endContainer);
      if (start === null || end === null) return onSelect(null);
      // A selection ending at the very start of a line ends on the line before.
      if (range.endOffset === 0 && end > start) end -= 1;
      const anchor = selectionAnchor({ path: section.path, text: section.text }, diff, Math.min(start, end), Math.max(start, end));
      if (!anchor) return onSelect(null);
      const rect = range.getBoundingClientRect();
      onSelect({ anchor, x: rect.right, y: rect.bottom, path: section.path });
    }, 0);
  }

  return (
    <li className="review-section" data-feedback-selection-active={selected || undefined}>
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
          <div className="review-lines" data-feedback-diff onMouseUp={capture}>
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

function AddFeedback({ pending, onAdd, onClose }: { pending: Pending; onAdd(comment: string): string | null; onClose(): void }) {
  const [editing, setEditing] = useState(false);
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const style = { left: Math.max(8, Math.min(window.innerWidth - 328, pending.x - 320)), top: Math.min(window.innerHeight - 48, pending.y + 8) };
  if (!editing) {
    return (
      <button type="button" className="toolbar-button feedback-float" style={style} aria-label="Add feedback on the selection" onMouseDown={(event) => event.preventDefault()} onClick={() => setEditing(true)}>
        Feedback
      </button>
    );
  }
  const submit = () => {
    if (comment.trim() === "") return;
    setError(onAdd(comment.trim()));
  };
  return (
    <div className="feedback-editor feedback-float feedback-card" role="dialog" aria-label="Add feedback" style={{ ...style, top: Math.min(window.innerHeight - 220, style.top) }} onKeyDown={(event) => {
      if (event.key === "Escape") onClose();
    }}>
      <strong>{pending.anchor.kind === "diff" ? `${pending.path.split("/").pop()}${pending.anchor.side === "old" ? `:${pending.anchor.oldLine ?? ""}` : `:${pending.anchor.newLine ?? ""}`}` : "Reply"}</strong>
      <pre className="feedback-quote">{pending.anchor.quote}</pre>
      <textarea aria-label="Feedback note" placeholder="What should change?" rows={2} maxLength={4000} autoFocus value={comment} onChange={(event) => setComment(event.target.value)} onKeyDown={(event) => {
        if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
          event.preventDefault();
          submit();
        }
      }} />
      {error ? <p className="checks-card-error">{error}</p> : null}
      <div className="feedback-editor-actions">
        <button type="button" className="text-button" onClick={onClose}>Cancel</button>
        <button type="button" className="toolbar-button" disabled={comment.trim() === ""} onClick={submit}>Add</button>
      </div>
    </div>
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
  const [pending, setPending] = useState<Pending | null>(null);
  const sequence = useRef(0);
  const feedback = pageFeedback();
  const scope = threadId ? scopeKey(threadId, cwd) : null;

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
  useEffect(() => setPending(null), [scope]);
  useSyncExternalStore(feedback.subscribe, feedback.version);

  const sections = diffSections(diff.text);
  const summary = summaryLine(diff, sections.length, threadId !== null);
  const warning = untrackedWarning(diff);
  const blocked = permission === "read-only" ? READ_ONLY_REVIEW : root !== null ? belowRoot(root) : null;

  const stage = (path: string, unstage: boolean) => void git.actions.stagePath(path, unstage).then(() => refresh());
  const revert = (path: string) => void git.actions.revertPath(path).then(() => refresh());
  const add = (comment: string): string | null => {
    if (!pending || scope === null) return FULL_TRAY;
    if (!feedback.addNote(scope, pending.anchor, comment)) return FULL_TRAY;
    window.getSelection()?.removeAllRanges();
    setPending(null);
    return null;
  };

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
              onSelect={(next) => setPending(threadId ? next : null)}
              selected={pending !== null && pending.path === section.path}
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
      {pending ? <AddFeedback key={`${pending.anchor.path}:${pending.anchor.quote}`} pending={pending} onAdd={add} onClose={() => setPending(null)} /> : null}
    </div>
  );
}

registerDockTab({
  id: "review",
  subtitle: (context: DockContext) => (context.threadId ? "Inspect the live turn diff" : "Inspect repository changes against HEAD"),
  render: (context) => <ReviewTab context={context} />,
});
