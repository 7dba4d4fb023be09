// One timeline row per entry: messages, the work pill of a run, visible activities
// (warnings, compaction notices) and the thread's pending approval.
import { memo, useEffect, useRef, useState } from "react";
import { convertFileSrc, invoke } from "../../bridge";
import type { Attachment, ThreadActivity, ThreadMessage } from "../../features/chat/types";
import { ApprovalEntry } from "../Approvals/Approvals";
import { setComposerDraft } from "../Composer/handles";
import { SendNow } from "../ThreadView/SendNow";
import { AgentQuestions } from "./AgentQuestions";
import { CopyButton, Markdown } from "../Markdown";
import { liveLabel, pillText, playfulLabel, settledLabel, type Entry, type WorkEntry } from "./entries";
import { useRevealedText } from "./useReveal";
import { cutCodePoints } from "../../base/text";
import { chatModels } from "../../features/chat/instances";
import { streamOf } from "../../features/chat/conversationStore";
import { pageFeedback } from "../../features/feedback/instances";
import { fingerprint, scopeKey } from "../../features/feedback/notes";
import { FULL_TRAY } from "../../features/feedback/store";
import { useDialog } from "../../ui/dialogs";

const STEER_TEXT: Record<string, string> = {
  queued: "Waiting for Claude's next step",
  sending: "Sending steer…",
  accepted: "Steer delivered to runtime input",
  read: "Read by Claude",
};

const isAddress = (path: string) => /^(asset|https?|data|blob):/i.test(path);

/** An attached picture: granted to the asset scheme first, then shown; a click opens it large. */
export function AttachedImage({ attachment }: { attachment: Attachment }) {
  const [state, setState] = useState<"pending" | "ready" | "failed">(isAddress(attachment.path) ? "ready" : "pending");
  const [open, setOpen] = useState(false);
  useDialog("image", open);
  useEffect(() => {
    if (isAddress(attachment.path)) return;
    let live = true;
    invoke("prepare_image_preview", { path: attachment.path }).then(
      () => live && setState("ready"),
      () => live && setState("failed"),
    );
    return () => {
      live = false;
    };
  }, [attachment.path]);
  if (state === "pending") return <span className="tl-image tl-image-pending" role="img" aria-label={`Loading attached image: ${attachment.name}`} />;
  if (state === "failed") {
    return (
      <span className="tl-image tl-image-missing" title="This image is unavailable">
        <span aria-hidden="true">⚠</span> {attachment.name}
      </span>
    );
  }
  const source = isAddress(attachment.path) ? attachment.path : convertFileSrc(attachment.path);
  return (
    <>
      <button type="button" className="tl-image" aria-label={`Open ${attachment.name}`} onClick={() => setOpen(true)}>
        <img src={source} alt={attachment.name} />
      </button>
      {open ? (
        <div className="tl-overlay" onClick={() => setOpen(false)}>
          <div
            className="tl-image-dialog"
            role="dialog"
            aria-modal="true"
            aria-label={`Image preview: ${attachment.name}`}
            tabIndex={-1}
            ref={(element) => element?.focus()}
            onKeyDown={(event) => event.key === "Escape" && setOpen(false)}
          >
            <img src={source} alt={attachment.name} onClick={(event) => event.stopPropagation()} />
            <button type="button" className="tl-button" onClick={() => setOpen(false)}>
              Close image preview
            </button>
          </div>
        </div>
      ) : null}
    </>
  );
}

function MessageText({ message }: { message: ThreadMessage }) {
  const element = useRef<HTMLDivElement | null>(null);
  // A streaming answer is read from its pieces: reading its whole text would copy it on every frame.
  const stream = message.streaming ? streamOf(message) : undefined;
  const source = stream ? stream.cut(message.text.length) : message.text;
  const text = useRevealedText(source, Boolean(message.streaming), () => element.current, message.id);
  // Until the reveal has caught up the text still grows, even after the answer ended.
  return (
    <div ref={element} data-feedback-message={message.role === "assistant" && !message.streaming ? message.id : undefined}>
      <Markdown text={text} streaming={Boolean(message.streaming) || text !== source} />
    </div>
  );
}

/** The quote a reply note keeps: the selection inside this reply, else the whole reply. */
function replyQuote(article: HTMLElement | null, whole: string): string {
  const selection = window.getSelection();
  const inside = selection && !selection.isCollapsed && article?.querySelector("[data-feedback-message]")?.contains(selection.getRangeAt(0).commonAncestorContainer);
  const text = inside ? selection.toString() : whole;
  return cutCodePoints(text.replace(/\u200b/g, "").replace(/\n{3,}/g, "\n\n").trim(), 1_000);
}

function ReplyFeedback({ message, threadId }: { message: ThreadMessage; threadId: string }) {
  const [quote, setQuote] = useState<string | null>(null);
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const add = () => {
    if (quote === null || comment.trim() === "") return;
    const { threads } = chatModels();
    const workspace = threads.workspaceOfThread(threadId);
    const scope = scopeKey(threadId, workspace ? threads.executionFolder(threadId, workspace.path) : "");
    const note = pageFeedback().addNote(scope, { kind: "assistant", messageId: message.id, quote, messageFingerprint: fingerprint(message.text) }, comment.trim());
    if (!note) {
      setError(FULL_TRAY);
      return;
    }
    window.getSelection()?.removeAllRanges();
    setQuote(null);
    setComment("");
    setError(null);
  };
  return (
    <>
      <button
        type="button"
        className="tl-action"
        data-feedback-exclude
        title="Add feedback on the selected text, or on this whole reply"
        onMouseDown={(event) => event.preventDefault()}
        onClick={(event) => {
          const quoted = replyQuote(event.currentTarget.closest("article"), message.text);
          if (quoted !== "") setQuote(quoted);
        }}
      >
        Feedback
      </button>
      {quote !== null ? (
        <div className="feedback-editor feedback-card tl-feedback-card" role="dialog" aria-label="Add feedback" data-feedback-exclude onKeyDown={(event) => {
          if (event.key === "Escape") setQuote(null);
        }}>
          <strong title="Selected assistant reply">Reply</strong>
          <p className="feedback-quote">{quote}</p>
          <textarea aria-label="Feedback note" placeholder="What should change?" rows={2} maxLength={4000} autoFocus value={comment} onChange={(event) => setComment(event.target.value)} onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              add();
            }
          }} />
          {error ? <p className="checks-card-error">{error}</p> : null}
          <div className="feedback-editor-actions">
            <button type="button" className="text-button" onClick={() => setQuote(null)}>Cancel</button>
            <button type="button" className="toolbar-button" disabled={comment.trim() === ""} onClick={add}>Add</button>
          </div>
        </div>
      ) : null}
    </>
  );
}

export function MessageRow({ message, threadId, provider, running }: { message: ThreadMessage; threadId: string; provider: string; running: boolean }) {
  const user = message.role === "user";
  const images = (message.attachments ?? []).filter((attachment) => attachment.kind === "image");
  const files = (message.attachments ?? []).filter((attachment) => attachment.kind !== "image");
  let steer: string | null = message.steerStatus ? STEER_TEXT[message.steerStatus] ?? null : null;
  if (message.steerStatus === "unconfirmed") steer = provider === "claude" ? "Claude reading unconfirmed" : "Steer delivery unconfirmed";
  if (message.steerStatus === "queued" && !running) steer = "Steer reading unconfirmed";
  return (
    <article className={`tl-message ${user ? "tl-user" : "tl-assistant"}`} data-entry-id={message.id}>
      <header className="tl-message-head">
        {user ? <span className="tl-author">You</span> : <span className="tl-author tl-provider" data-provider={provider}>{providerName(provider)}</span>}
        {!message.streaming && message.text ? (
          <span className="tl-message-actions">
            <CopyButton text={message.text} label="Copy" done="Copied" className="tl-action" />
            {user ? (
              <button type="button" className="tl-action" onClick={() => setComposerDraft(threadId, message.text)}>
                Edit
              </button>
            ) : message.text.trim() !== "" ? (
              <ReplyFeedback message={message} threadId={threadId} />
            ) : null}
          </span>
        ) : null}
      </header>
      {images.length > 0 ? (
        <div className="tl-images">
          {images.map((image) => (
            <AttachedImage key={image.path} attachment={image} />
          ))}
        </div>
      ) : null}
      {files.length > 0 ? (
        <ul className="tl-files">
          {files.map((file) => (
            <li key={file.path} title={file.path}>{file.name}</li>
          ))}
        </ul>
      ) : null}
      {message.text ? <MessageText message={message} /> : null}
      {message.questions?.length ? <AgentQuestions threadId={threadId} message={message} /> : null}
      {steer ? (
        <p className="tl-steer">
          {steer}
          {message.steerStatus === "queued" && running && provider === "claude" ? <SendNow threadId={threadId} messageId={message.id} /> : null}
        </p>
      ) : null}
    </article>
  );
}

export function providerName(provider: string): string {
  switch (provider) {
    case "claude":
      return "Claude";
    case "cursor":
      return "Cursor";
    case "openrouter":
      return "OpenRouter";
    case "lmstudio":
      return "LM Studio";
    default:
      return "Codex";
  }
}

const STATE_MARK: Record<string, string> = { running: "", completed: "✓", failed: "✕", partial: "◐", interrupted: "■", unknown: "•" };

/** The label a run's pill shows now; a playful one changes after 3 s and then every 5 s. */
function usePillLabel(work: WorkEntry, waiting: { approval: boolean; question: boolean }): string {
  const live = work.state === "running" ? liveLabel(work.runItems ?? [], work.turnId, waiting) : null;
  const [step, setStep] = useState(0);
  const playful = live?.playful && !live.waiting;
  const text = live?.text;
  useEffect(() => {
    setStep(0);
    if (!playful) return;
    let timer = setTimeout(function next() {
      setStep((value) => value + 1);
      timer = setTimeout(next, 5000);
    }, 3000);
    return () => clearTimeout(timer);
  }, [playful, text]);
  if (!live) return settledLabel(work);
  return playful && step > 0 ? playfulLabel(live.text, step) : live.text;
}

export function WorkPill({ work, matches, waiting, onOpen }: { work: WorkEntry; matches: number; waiting: { approval: boolean; question: boolean }; onOpen: (work: WorkEntry) => void }) {
  const label = usePillLabel(work, waiting);
  const { name } = pillText(work, label, matches);
  const summary = pillText(work, "", matches).text.replace(/^ · /, "");
  return (
    <div className="tl-work-row">
      <button type="button" className="tl-pill" data-state={work.state} aria-label={name} onClick={() => onOpen(work)}>
        <span className="tl-pill-mark" aria-hidden="true">
          {work.state === "running" ? <span className="tl-spinner" /> : STATE_MARK[work.unconfirmed ? "unknown" : work.state]}
        </span>
        <span className="tl-pill-label">{label}</span>
        {summary ? <span className="tl-pill-summary"> · {summary}</span> : null}
      </button>
    </div>
  );
}

export function NoticeRow({ activity }: { activity: ThreadActivity }) {
  return (
    <div className={`tl-notice tl-notice-${activity.kind}`} role={activity.kind === "warning" ? "note" : undefined}>
      <span className="tl-notice-title">{activity.title}</span>
      {activity.detail ? <span className="tl-notice-detail">{activity.detail}</span> : null}
    </div>
  );
}

export const EntryRow = memo(function EntryRow({ entry, threadId, provider, running, matches, waiting, onOpenWork }: {
  entry: Entry;
  threadId: string;
  provider: string;
  running: boolean;
  matches: number;
  waiting: { approval: boolean; question: boolean };
  onOpenWork: (work: WorkEntry) => void;
}) {
  switch (entry.kind) {
    case "message":
      return <MessageRow message={entry.message} threadId={threadId} provider={provider} running={running} />;
    case "work":
      return <WorkPill work={entry} matches={matches} waiting={waiting} onOpen={onOpenWork} />;
    case "activity":
      return <NoticeRow activity={entry.activity} />;
    case "approval":
      return <ApprovalEntry threadId={threadId} approval={entry.approval} />;
    default:
      return (
        <div className="tl-notice">
          <span className="tl-notice-title">{entry.activities.map((activity) => activity.title).join(", ")}</span>
        </div>
      );
  }
});
