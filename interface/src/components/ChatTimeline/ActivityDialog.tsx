// The steps of one run, opened from its pill.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ThreadActivity, ThreadMessage, TimelineItem } from "../../features/chat/types";
import { isMessage } from "../../features/chat/types";
import { streamOf } from "../../features/chat/conversationStore";
import { clipToGraphemes } from "../../base/text";
import { Markdown } from "../Markdown";
import { itemsOf, liveLabel, pillText, settledLabel, type Entry, type WorkEntry } from "./entries";
import { useDialog } from "../../ui/dialogs";

const STEP_WINDOW = 60;
/** While following, the list is cut back to the newest STEP_WINDOW steps past this many. */
const FOLLOW_LIMIT = 120;
/** A list scrolled to within this of its bottom counts as at the end. */
const END_SLACK = 32;

const STATUS_WORDS: Record<string, string> = {
  inProgress: "Running",
  running: "Running",
  started: "Running",
  starting: "Starting",
  pending: "Pending",
  completed: "Done",
  succeeded: "Done",
  success: "Done",
  failed: "Failed",
  error: "Failed",
  interrupted: "Stopped",
  cancelled: "Cancelled",
  declined: "Declined",
};

const ICONS: Record<string, string> = { command: "›_", file: "✎", reasoning: "…", warning: "!", agent: "◇", compaction: "≡" };

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

function MessageStep({ message, inChat, interrupted, onAnswer }: { message: ThreadMessage; inChat: boolean; interrupted: boolean; onAnswer: (id: string) => void }) {
  const question = (message.questions?.length ?? 0) > 0;
  const title = message.role === "user" ? "You" : question ? "Question" : message.phase === "final" ? "Response" : "Update";
  return (
    <div className="ad-step ad-message">
      <div className="ad-step-head">
        <span className="ad-step-title">{title}</span>
        {message.streaming ? <span className="ad-chip">Writing</span> : null}
        {inChat ? <span className="ad-chip">In chat</span> : null}
        {question && !interrupted ? (
          <button type="button" className="tl-button ad-answer" onClick={() => onAnswer(message.id)}>
            Answer in chat
          </button>
        ) : null}
      </div>
      {message.text ? <Markdown text={(message.streaming ? streamOf(message)?.cut(message.text.length) : undefined) ?? message.text} className="ad-text" streaming={Boolean(message.streaming)} /> : null}
      {message.questions?.map((item) => <p key={item.id} className="ad-detail">{item.title}</p>)}
    </div>
  );
}

function ActivityStep({ activity }: { activity: ThreadActivity }) {
  const reasoning = activity.kind === "reasoning";
  const [open, setOpen] = useState(reasoning);
  const [all, setAll] = useState(false);
  const title = reasoning ? "Thinking" : activity.title;
  if (activity.kind === "compaction") {
    return (
      <div className="ad-step">
        <div className="ad-step-head">
          <span className="ad-icon" aria-hidden="true">{ICONS.compaction}</span>
          <span className="ad-step-title">{activity.title}</span>
        </div>
        {activity.detail ? <p className="ad-detail">{activity.detail}</p> : null}
      </div>
    );
  }
  const what = activity.kind === "command" || activity.kind === "file" ? "output" : reasoning ? "thinking" : "details";
  const detail = activity.detail ?? "";
  const long = reasoning && (detail.length > 1100 || detail.split("\n").length > 14);
  const status = activity.status ? STATUS_WORDS[activity.status] ?? activity.status : null;
  return (
    <div className="ad-step" data-kind={activity.kind}>
      <div className="ad-step-head">
        <span className="ad-icon" aria-hidden="true">{ICONS[activity.kind] ?? "•"}</span>
        <span className="ad-step-title" title={title}>{title}</span>
        {activity.kind === "file" && (activity.itemCount ?? 1) > 1 ? <span className="ad-count">{activity.itemCount} items</span> : null}
        {status ? <span className="ad-chip" data-status={activity.status}>{status}</span> : null}
        {detail && activity.kind !== "warning" ? (
          <button type="button" className="ad-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? `Hide ${what}: ${title}` : `Show ${what}: ${title}`}
          </button>
        ) : null}
      </div>
      {detail && activity.kind === "warning" ? <p className="ad-detail">{detail}</p> : null}
      {detail && activity.kind !== "warning" && open ? (
        reasoning ? (
          <div className={long && !all ? "ad-thought ad-clamped" : "ad-thought"}>
            <Markdown text={detail} streaming={activity.status === "inProgress"} />
            {long ? (
              <button type="button" className="ad-toggle" onClick={() => setAll(!all)}>
                {all ? "Show less" : "Show all"}
              </button>
            ) : null}
          </div>
        ) : (
          <pre className="ad-output">{detail}</pre>
        )
      ) : null}
      {detail && reasoning && !open ? <p className="ad-detail ad-preview">{clipToGraphemes(detail, 220)}</p> : null}
    </div>
  );
}

export interface ActivityDialogProps {
  work: WorkEntry;
  /** Ids of items also shown in the conversation. */
  visible: ReadonlySet<string>;
  waiting: { approval: boolean; question: boolean };
  onClose: () => void;
  onAnswer: (messageId: string) => void;
  query?: string;
}

export function ActivityDialog({ work, visible, waiting, onClose, onAnswer, query = "" }: ActivityDialogProps) {
  useDialog("activity");
  const items: TimelineItem[] = work.runItems ?? work.entries.flatMap((entry: Entry) => itemsOf(entry));
  const [shownFrom, setShownFrom] = useState(() => Math.max(0, items.length - STEP_WINDOW));
  const [active, setActive] = useState(0);
  const dialog = useRef<HTMLDivElement | null>(null);
  const list = useRef<HTMLOListElement | null>(null);
  const steps = items.filter((item) => !visible.has(item.id)).length;
  const label = work.state === "running" ? liveLabel(items, work.turnId, waiting).text : settledLabel(work);
  const summary = pillText(work, "").text.replace(/^ · /, "");
  const needle = query.trim().toLocaleLowerCase();
  const matches = useMemo(
    () => (needle ? items.flatMap((item, index) => ((isMessage(item) ? item.text : `${item.title}\n${item.detail ?? ""}`).toLocaleLowerCase().includes(needle) ? [index] : [])) : []),
    [items, needle],
  );
  useEffect(() => {
    dialog.current?.focus();
  }, []);
  // While the run works the list follows its newest step, until the user scrolls up.
  const following = useRef(true);
  const running = work.state === "running";
  useLayoutEffect(() => {
    if (!running || !following.current || needle) return;
    if (items.length - shownFrom > FOLLOW_LIMIT) {
      setShownFrom(items.length - STEP_WINDOW);
      return;
    }
    const element = list.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [running, items.length, shownFrom, needle]);
  const onListScroll = () => {
    const element = list.current;
    if (element) following.current = element.scrollHeight - element.scrollTop - element.clientHeight <= END_SLACK;
  };
  useEffect(() => {
    const index = matches[active];
    if (index === undefined) return;
    if (index < shownFrom) setShownFrom(Math.max(0, index - STEP_WINDOW / 2));
    list.current?.querySelector(`[data-step="${index}"]`)?.scrollIntoView?.({ block: "center" });
  }, [active, matches, shownFrom]);
  const skills = work.skills ?? [];
  const names = new Map<string, number>();
  for (const skill of skills) names.set(skill.name, (names.get(skill.name) ?? 0) + 1);
  return (
    <div className="tl-overlay" role="presentation">
      <div
        className="ad-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="activity-dialog-title"
        tabIndex={-1}
        ref={dialog}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            onClose();
          }
        }}
      >
        <header className="ad-head">
          <div>
            <h2 id="activity-dialog-title">Activity</h2>
            <p className="ad-state">
              <span>{work.state === "running" ? label || "Working" : label}</span>
              {summary ? <span> · {summary}</span> : null}
              <span> · {plural(steps, "step")}</span>
            </p>
          </div>
          <button type="button" className="tl-button" onClick={onClose}>
            Close
          </button>
        </header>
        {skills.length > 0 ? (
          <details className="ad-skills">
            <summary>{plural(skills.length, "skill")} used</summary>
            <p className="ad-skills-title">Skills used in this run</p>
            <ul>
              {skills.map((skill) => (
                <li key={`${skill.name}:${skill.path ?? ""}`}>
                  {skill.name}
                  {(names.get(skill.name) ?? 0) > 1 && skill.path ? <span className="ad-detail"> {skill.path}</span> : null}
                </li>
              ))}
            </ul>
            <p className="ad-detail">
              Skills loaded into this run or reported by the provider. Unreported automatic activations cannot be counted. Loading a skill does not prove its instructions were followed.
            </p>
          </details>
        ) : null}
        {needle ? (
          <nav className="ad-search" aria-label="Search in activity">
            <span>{matches.length === 0 ? "No matches" : `${active + 1} of ${matches.length}`}</span>
            <button type="button" className="tl-button" disabled={matches.length === 0} onClick={() => setActive((active - 1 + matches.length) % matches.length)}>
              Previous
            </button>
            <button type="button" className="tl-button" disabled={matches.length === 0} onClick={() => setActive((active + 1) % matches.length)}>
              Next
            </button>
          </nav>
        ) : null}
        <ol className="ad-steps" ref={list} onScroll={onListScroll}>
          {shownFrom > 0 ? (
            <li className="ad-more">
              <button
                type="button"
                className="tl-button"
                onClick={() => {
                  following.current = false;
                  setShownFrom(Math.max(0, shownFrom - STEP_WINDOW));
                }}
              >
                {`Show ${plural(Math.min(STEP_WINDOW, shownFrom), "earlier step")}`}
              </button>
            </li>
          ) : null}
          {items.slice(shownFrom).map((item, offset) => (
            <li key={item.id} data-step={shownFrom + offset} className={matches[active] === shownFrom + offset ? "ad-active" : undefined}>
              {isMessage(item) ? (
                <MessageStep message={item} inChat={visible.has(item.id)} interrupted={work.state === "interrupted"} onAnswer={onAnswer} />
              ) : (
                <ActivityStep activity={item} />
              )}
            </li>
          ))}
          {items.length === 0 ? <li className="ad-detail">No steps were recorded for this run.</li> : null}
        </ol>
      </div>
    </div>
  );
}
