// The open thread's timeline. It keeps a logical window of the newest 40 entries (more on
// request, older pages on request) and renders only the rows near the viewport; row heights
// are cached by entry id, and the entry being read stays in place when anything above it
// changes.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { chatModels, type ChatModels } from "../../features/chat/instances";
import type { ThreadTask } from "../../features/chat/types";
import { isWorking } from "../../features/chat/types";
import { ActivityDialog } from "./ActivityDialog";
import { buildTimeline, entryMatches, itemsOf, type Entry, type RunCache, type WorkEntry } from "./entries";
import { EntryRow } from "./rows";
import "./ChatTimeline.css";

export const WINDOW_SIZE = 40;
const FOLLOW_SLACK = 40;
const OVERSCAN = 800;

export interface ChatTimelineProps {
  threadId: string;
  /** The chat models; the page's own by default. */
  models?: ChatModels;
}

/** A first guess at a row's height, until it is measured. */
function estimate(entry: Entry): number {
  if (entry.kind === "work" || entry.kind === "activity" || entry.kind === "approval") return 48;
  if (entry.kind === "message") {
    const text = entry.message.text;
    const lines = text.split("\n").length + Math.floor(text.length / 90);
    return 64 + Math.min(lines, 400) * 22 + (entry.message.attachments?.length ? 120 : 0);
  }
  return 48;
}

const EMPTY_TASK: Pick<ThreadTask, "messages" | "activities" | "status" | "approvals" | "history"> & { activeTurnId?: string } = {
  messages: [],
  activities: [],
  status: "idle",
  approvals: [],
  history: { nextCursor: null, hasMore: false, loading: false, paginated: false },
};

interface WindowRange {
  /** Id of the first entry of the window; null for the newest WINDOW_SIZE. */
  start: string | null;
  /** Id of the last entry when a search result far back is shown; null for the end. */
  end: string | null;
}

interface Scroll {
  following: boolean;
  anchorId: string | null;
  /** The anchor row's top minus the scroll position. */
  anchorDelta: number;
  /** The scroll position this view set last, so its own scroll events are told apart. */
  setTo: number | null;
}

export function ChatTimeline({ threadId, models }: ChatTimelineProps) {
  return <TimelineView key={threadId} threadId={threadId} models={models ?? chatModels()} />;
}

function TimelineView({ threadId, models }: { threadId: string; models: ChatModels }) {
  const { conversations, threads } = models;
  const task = useSyncExternalStore(conversations.subscribe, () => conversations.task(threadId)) ?? EMPTY_TASK;
  const query = useSyncExternalStore(threads.subscribe, () => threads.getState().search.query);
  const provider = useSyncExternalStore(threads.subscribe, () => (threads.getState().known.get(threadId)?.modelProvider ?? "openai").toLowerCase());
  const running = isWorking(task.status);
  const runCache = useRef<RunCache>(new Map());
  const entries = useMemo(() => {
    const built = buildTimeline(task.messages, task.activities, { status: task.status, activeTurnId: task.activeTurnId }, task.approvals, runCache.current);
    // Runs that are gone are forgotten.
    if (runCache.current.size > built.length + 64) {
      const kept = new Set(built.map((entry) => entry.id));
      for (const [key, value] of runCache.current) if (!value.entries.some((entry) => kept.has(entry.id))) runCache.current.delete(key);
    }
    return built;
  }, [task.messages, task.activities, task.status, task.activeTurnId, task.approvals]);
  const indexOf = useMemo(() => new Map(entries.map((entry, index) => [entry.id, index])), [entries]);
  const visibleIds = useMemo(() => new Set(entries.flatMap((entry) => (entry.kind === "work" ? [] : itemsOf(entry).map((item) => item.id)))), [entries]);
  const waiting = useMemo(
    () => ({
      approval: task.approvals.length > 0,
      question: task.messages.some((message) => message.role === "assistant" && (message.questions?.length ?? 0) > 0 && message.turnId !== undefined && message.turnId === task.activeTurnId),
    }),
    [task.approvals, task.messages, task.activeTurnId],
  );

  const [range, setWindow] = useState<WindowRange>({ start: null, end: null });
  const [, rerender] = useReducer((value: number) => value + 1, 0);
  const [openWork, setOpenWork] = useState<string | null>(null);
  const [activeMatch, setActiveMatch] = useState(0);
  const [loadError, setLoadError] = useState<string | null>(null);
  const heights = useRef(new Map<string, number>());
  const scroll = useRef<Scroll>({ following: true, anchorId: null, anchorDelta: 0, setTo: null });
  const [following, setFollowing] = useState(true);
  const [viewport, setViewport] = useState({ top: 0, height: 800 });
  const container = useRef<HTMLDivElement | null>(null);
  const header = useRef<HTMLDivElement | null>(null);
  const rows = useRef(new Map<string, HTMLDivElement>());

  // ----- the logical window -----
  let startIndex = range.start === null ? Math.max(0, entries.length - WINDOW_SIZE) : indexOf.get(range.start) ?? Math.max(0, entries.length - WINDOW_SIZE);
  let endIndex = range.end === null ? entries.length : (indexOf.get(range.end) ?? entries.length - 1) + 1;
  if (endIndex <= startIndex) {
    startIndex = Math.max(0, entries.length - WINDOW_SIZE);
    endIndex = entries.length;
  }
  const shown = entries.slice(startIndex, endIndex);
  const hiddenAfter = entries.length - endIndex;

  // ----- search -----
  const matchCounts = useMemo(() => (query.trim() ? entries.map((entry) => entryMatches(entry, query)) : null), [entries, query]);
  const matchIndexes = useMemo(() => (matchCounts ? matchCounts.flatMap((count, index) => (count > 0 ? [index] : [])) : []), [matchCounts]);

  // ----- geometry -----
  const headerHeight = header.current?.offsetHeight ?? 0;
  const offsets: number[] = [0];
  for (const entry of shown) offsets.push(offsets[offsets.length - 1] + (heights.current.get(entry.id) ?? estimate(entry)));
  const total = offsets[offsets.length - 1];
  const shownIndex = (id: string) => {
    const index = indexOf.get(id);
    return index === undefined || index < startIndex || index >= endIndex ? -1 : index - startIndex;
  };
  const desiredTop = (): number => {
    const state = scroll.current;
    if (state.following && hiddenAfter === 0) return Math.max(0, headerHeight + total - viewport.height);
    if (state.anchorId !== null) {
      const at = shownIndex(state.anchorId);
      if (at >= 0) return Math.max(0, headerHeight + offsets[at] - state.anchorDelta);
    }
    return viewport.top;
  };
  const top = desiredTop();
  let first = 0;
  while (first < shown.length && headerHeight + offsets[first + 1] < top - OVERSCAN) first += 1;
  let last = first;
  while (last < shown.length && headerHeight + offsets[last] < top + viewport.height + OVERSCAN) last += 1;

  // Measure the rendered rows, keep the anchor in place, and render again when a guess was wrong.
  useLayoutEffect(() => {
    let changed = false;
    for (const [id, element] of rows.current) {
      const height = element.offsetHeight;
      if (height > 0 && heights.current.get(id) !== height) {
        heights.current.set(id, height);
        changed = true;
      }
    }
    const element = container.current;
    if (element) {
      const wanted = Math.round(desiredTop());
      if (Math.abs(element.scrollTop - wanted) > 1) {
        scroll.current.setTo = wanted;
        element.scrollTop = wanted;
      }
    }
    if (changed) rerender();
  });

  // Rows that change height later (images, reveals, toggles) are measured again.
  const observer = useRef<ResizeObserver | null>(null);
  if (observer.current === null && typeof ResizeObserver !== "undefined") {
    observer.current = new ResizeObserver(() => {
      for (const [id, element] of rows.current) {
        if (element.offsetHeight > 0 && heights.current.get(id) !== element.offsetHeight) {
          rerender();
          return;
        }
      }
    });
  }
  useEffect(() => () => observer.current?.disconnect(), []);
  const rowRef = useCallback((id: string, element: HTMLDivElement | null) => {
    const known = rows.current.get(id);
    if (known && known !== element) observer.current?.unobserve(known);
    if (element) {
      rows.current.set(id, element);
      observer.current?.observe(element);
    } else rows.current.delete(id);
  }, []);
  const openWorkEntry = useCallback((work: WorkEntry) => setOpenWork(work.id), []);

  useLayoutEffect(() => {
    const element = container.current;
    if (!element) return;
    setViewport({ top: element.scrollTop, height: element.clientHeight || 800 });
    // A window resized smaller or larger changes the view's height without a scroll: a
    // timeline following the newest entry must stay at its end.
    if (typeof ResizeObserver === "undefined") return;
    const resized = new ResizeObserver(() => {
      const height = element.clientHeight;
      if (height > 0) setViewport((current) => (current.height === height ? current : { top: element.scrollTop, height }));
    });
    resized.observe(element);
    return () => resized.disconnect();
  }, []);

  // The geometry of the last render, for reading the anchor between renders.
  const geometry = useRef({ shown, offsets, headerHeight });
  geometry.current = { shown, offsets, headerHeight };

  /** Takes the first row under the top edge as the anchor. */
  const captureAnchor = useCallback((scrollTop: number) => {
    const { shown: list, offsets: tops, headerHeight: base } = geometry.current;
    let index = 0;
    while (index < list.length - 1 && base + tops[index + 1] <= scrollTop) index += 1;
    scroll.current.anchorId = list[index]?.id ?? null;
    scroll.current.anchorDelta = list.length > 0 ? base + tops[index] - scrollTop : 0;
  }, []);

  // Once the user reads back, the window stops sliding with new entries.
  const stopFollowing = () => {
    if (!scroll.current.following) return;
    scroll.current.following = false;
    setFollowing(false);
    const firstShown = geometry.current.shown[0]?.id;
    if (firstShown) setWindow((current) => (current.start === null ? { ...current, start: firstShown } : current));
  };

  const onScroll = () => {
    const element = container.current;
    if (!element) return;
    const own = scroll.current.setTo !== null && Math.abs(element.scrollTop - scroll.current.setTo) <= 1;
    scroll.current.setTo = null;
    const atEnd = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_SLACK;
    if (!own) {
      if (atEnd && hiddenAfter === 0) {
        scroll.current.following = true;
        setFollowing(true);
      } else if (element.scrollTop < viewport.top) stopFollowing();
      captureAnchor(element.scrollTop);
    }
    if (element.scrollTop !== viewport.top || element.clientHeight !== viewport.height) setViewport({ top: element.scrollTop, height: element.clientHeight || viewport.height });
  };

  const scrollToLatest = () => {
    scroll.current = { following: true, anchorId: null, anchorDelta: 0, setTo: null };
    setFollowing(true);
    setWindow({ start: null, end: null });
  };

  /** Shows an entry in the middle of the view, widening or moving the window to hold it. */
  const revealEntry = useCallback(
    (id: string) => {
      const index = indexOf.get(id);
      if (index === undefined) return;
      if (index < startIndex || index >= endIndex) {
        const from = Math.max(0, index - WINDOW_SIZE / 2);
        const to = Math.min(entries.length, from + WINDOW_SIZE);
        setWindow({ start: entries[from].id, end: to >= entries.length ? null : entries[to - 1].id });
      }
      scroll.current.following = false;
      setFollowing(false);
      scroll.current.anchorId = id;
      scroll.current.anchorDelta = Math.max(0, viewport.height / 2 - (heights.current.get(id) ?? estimate(entries[index])) / 2);
      rerender();
    },
    [indexOf, startIndex, endIndex, entries, viewport.height],
  );

  // The active search match comes to the centre.
  useEffect(() => {
    if (matchIndexes.length === 0) return;
    const index = matchIndexes[Math.min(activeMatch, matchIndexes.length - 1)];
    revealEntry(entries[index].id);
    // Only a new query or another active match moves the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, activeMatch, matchIndexes.length]);
  useEffect(() => {
    setActiveMatch(0);
    if (!query.trim()) setWindow((current) => (current.end === null ? current : { start: null, end: null }));
  }, [query]);

  const showEarlier = () => {
    captureAnchor(container.current?.scrollTop ?? 0);
    stopFollowing();
    setWindow({ start: entries[Math.max(0, startIndex - WINDOW_SIZE)].id, end: range.end });
  };

  const pendingReveal = useRef<string | null>(null);
  const loadEarlier = () => {
    captureAnchor(container.current?.scrollTop ?? 0);
    stopFollowing();
    const firstId = shown[0]?.id ?? null;
    setLoadError(null);
    void threads.loadOlderHistory(threadId).then((error) => {
      if (error) setLoadError(error);
      else pendingReveal.current = firstId;
      rerender();
    });
  };
  // After an older page arrived, up to WINDOW_SIZE of its entries join the window above the entry that was first.
  useEffect(() => {
    const id = pendingReveal.current;
    if (id === null) return;
    const index = indexOf.get(id);
    if (index === undefined) return;
    pendingReveal.current = null;
    setWindow((current) => ({ start: entries[Math.max(0, index - WINDOW_SIZE)].id, end: current.end }));
  }, [indexOf, entries]);

  const openedWork = openWork === null ? null : (entries.find((entry): entry is WorkEntry => entry.kind === "work" && entry.id === openWork) ?? null);
  useEffect(() => {
    if (task.approvals.length > 0) setOpenWork(null);
  }, [task.approvals.length]);

  const answerInChat = (messageId: string) => {
    setOpenWork(null);
    revealEntry(messageId);
    requestAnimationFrame(() => {
      const form = [...(container.current?.querySelectorAll<HTMLElement>("[data-question-form]") ?? [])].find((element) => element.dataset.questionForm === messageId);
      if (form) {
        stopFollowing();
        form.focus();
      }
    });
  };

  const earlier = startIndex;
  return (
    <div className="tl-root">
      {query.trim() ? (
        <div className="tl-search" role="search" aria-label="Matches in this thread">
          <span>{matchIndexes.length === 0 ? "No matches" : `${Math.min(activeMatch, matchIndexes.length - 1) + 1} of ${matchIndexes.length}`}</span>
          <button type="button" className="tl-button" aria-label="Previous match" disabled={matchIndexes.length === 0} onClick={() => setActiveMatch((activeMatch - 1 + matchIndexes.length) % matchIndexes.length)}>
            ↑
          </button>
          <button type="button" className="tl-button" aria-label="Next match" disabled={matchIndexes.length === 0} onClick={() => setActiveMatch((activeMatch + 1) % matchIndexes.length)}>
            ↓
          </button>
        </div>
      ) : null}
      <div
        className="tl-scroll"
        ref={container}
        onScroll={onScroll}
        onWheel={(event) => event.deltaY < 0 && stopFollowing()}
        onTouchMove={stopFollowing}
        onKeyDown={(event) => ["PageUp", "ArrowUp", "Home"].includes(event.key) && stopFollowing()}
        onFocus={(event) => (event.target as HTMLElement).closest?.("[data-question-form]") && stopFollowing()}
        role="log"
        aria-label="Conversation"
        tabIndex={0}
      >
        <div ref={header} className="tl-head">
          {earlier > 0 ? (
            <button type="button" className="tl-more" onClick={showEarlier}>
              {`Show ${Math.min(WINDOW_SIZE, earlier)} earlier messages`}
            </button>
          ) : task.history.hasMore ? (
            <button type="button" className="tl-more" onClick={loadEarlier} disabled={task.history.loading}>
              {task.history.loading ? "Loading earlier messages…" : "Load earlier messages"}
            </button>
          ) : null}
          {loadError ? <p className="tl-error" role="alert">{loadError}</p> : null}
        </div>
        <div className="tl-rows" style={{ paddingTop: offsets[first], paddingBottom: total - offsets[last] }}>
          {shown.slice(first, last).map((entry, offset) => {
            const index = startIndex + first + offset;
            const matches = matchCounts?.[index] ?? 0;
            const active = matchIndexes.length > 0 && matchIndexes[Math.min(activeMatch, matchIndexes.length - 1)] === index;
            return (
              <div
                key={entry.id}
                className={`tl-row${matches > 0 ? " tl-match" : ""}${active ? " tl-match-active" : ""}`}
                data-entry={entry.id}
                ref={(element) => rowRef(entry.id, element)}
              >
                <EntryRow entry={entry} threadId={threadId} provider={provider} running={running} matches={matches} waiting={waiting} onOpenWork={openWorkEntry} />
              </div>
            );
          })}
        </div>
        {hiddenAfter > 0 ? (
          <p className="tl-between">{`${hiddenAfter} ${hiddenAfter === 1 ? "entry" : "entries"} between this result and the latest conversation`}</p>
        ) : null}
        {entries.length === 0 && !task.history.hasMore ? <p className="tl-empty">No messages yet. Write below to start the conversation.</p> : null}
      </div>
      {!following || hiddenAfter > 0 ? (
        <button type="button" className="tl-latest" onClick={scrollToLatest}>
          Scroll to latest
        </button>
      ) : null}
      {openedWork ? (
        <ActivityDialog work={openedWork} visible={visibleIds} waiting={waiting} query={query} onClose={() => setOpenWork(null)} onAnswer={answerInChat} />
      ) : null}
    </div>
  );
}
