// The open thread's timeline. It keeps a logical window of the newest 40 entries (more on
// request, older pages on request) and renders only the rows near the viewport; row heights
// are cached by entry id, and the entry being read stays in place when anything above it
// changes.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { flushSync } from "react-dom";
import { chatModels, type ChatModels } from "../../features/chat/instances";
import type { ThreadTask } from "../../features/chat/types";
import { isWorking } from "../../features/chat/types";
import { isTypedMessage } from "../../features/chat/userMessages";
import { prepareMarkdown } from "../Markdown";
import { ActivityDialog } from "./ActivityDialog";
import { entryMatches, itemsOf, TimelineBuilder, type Entry, type WorkEntry } from "./entries";
import { EntryRow } from "./rows";
import { markRevealOnce } from "./useReveal";
import "./ChatTimeline.css";

export const WINDOW_SIZE = 40;
const FOLLOW_SLACK = 40;
const OVERSCAN = 800;
const SLACK = 300;
/**
 * A moving view renders again once its rows reach fewer than STEPS_NEEDED of its last scroll
 * steps ahead of it, and then renders STEPS_AHEAD of them ahead: the rows for a scroll event
 * come a frame or more after the scroll itself is drawn, more while the page is busy drawing.
 * Steps longer than MAX_STEP (a jump, a dragged scroll bar) outrun any rows put ahead: for
 * those the view renders the rows around it as at rest.
 */
const STEPS_NEEDED = 3;
const STEPS_AHEAD = 4;
const MAX_STEP = 1000;
/** How far past the rendered rows, in the direction of the last scroll and against it, texts are prepared while the view rests. */
const PREPARE_AHEAD = 6000;
const PREPARE_BEHIND = 1500;
/** The longest piece of preparing done at once, in ms. */
const PREPARE_SLICE_MS = 4;
/** The view counts as resting this long after its last scroll, in ms. */
const REST_MS = 24;
/**
 * A thread just opened first renders only the rows that fill the view at its end, and this much
 * above them for guesses that come out taller than the rows; the rows OVERSCAN past the view
 * come once that first frame is drawn.
 */
const OPENING_REACH = SLACK;
/** The height of the last view measured: a thread opened next is first laid out for it. */
let knownViewHeight = 800;

export interface ChatTimelineProps {
  threadId: string;
  /** The chat models; the page's own by default. */
  models?: ChatModels;
}

const estimates = new WeakMap<Entry, number>();

/** A first guess at a row's height, until it is measured. */
function estimate(entry: Entry): number {
  if (entry.kind !== "message") return 48;
  let guess = estimates.get(entry);
  if (guess === undefined) {
    const text = entry.message.text;
    let lines = 1 + Math.floor(text.length / 90);
    // A text that long is guessed by its length alone, unread (a streaming one is not copied).
    if (lines < 400) for (let at = text.indexOf("\n"); at >= 0 && lines < 400; at = text.indexOf("\n", at + 1)) lines += 1;
    guess = 64 + Math.min(lines, 400) * 22 + (entry.message.attachments?.length ? 120 : 0);
    estimates.set(entry, guess);
  }
  return guess;
}

/** A row's height as the view takes it: measured, else guessed (the guess changed to keep the rows in view in place, if it was). */
function heightOf(entry: Entry, heights: ReadonlyMap<string, number>, assumed: ReadonlyMap<string, number>): number {
  return heights.get(entry.id) ?? assumed.get(entry.id) ?? estimate(entry);
}

/**
 * The top of each shown entry and, last, their total height: measured heights, else guesses.
 * With the previous entries and their tops (for the same heights), the tops of the entries
 * that stayed ahead of the first change are kept.
 */
function offsetsOf(shown: readonly Entry[], heights: ReadonlyMap<string, number>, assumed: ReadonlyMap<string, number>, before?: { shown: readonly Entry[]; offsets: number[] }): number[] {
  let same = 0;
  if (before) {
    const limit = Math.min(shown.length, before.shown.length);
    while (same < limit && shown[same] === before.shown[same]) same += 1;
  }
  // The last tops are read by nothing once new ones are worked out: they are taken over in
  // place, so a change at the end (a streamed answer) copies nothing.
  const tops = same > 0 ? before!.offsets : [0];
  tops.length = same + 1;
  for (let index = same; index < shown.length; index += 1) tops.push(tops[index] + heightOf(shown[index], heights, assumed));
  return tops;
}

/**
 * Moves the tops after each changed row by its change in height, in place. `changes` holds
 * pairs of a row's index and its change, by index.
 */
function shiftTops(tops: number[], changes: readonly number[]): void {
  let shift = 0;
  let next = 0;
  for (let index = changes[0] + 1; index < tops.length; index += 1) {
    while (next < changes.length && changes[next] < index) {
      shift += changes[next + 1];
      next += 2;
    }
    tops[index] += shift;
  }
}

/** The first index whose offset is past `value` (offsets ascend). */
function firstAfter(offsets: readonly number[], value: number): number {
  let low = 0;
  let high = offsets.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle] > value) high = middle;
    else low = middle + 1;
  }
  return low;
}

/**
 * Whether the rows [first, last) reach past a view of the rows' box from `top` of `height`, or
 * its ends: by `above` over its top and `below` under its bottom.
 */
function covers(offsets: readonly number[], first: number, last: number, top: number, height: number, above = SLACK, below = SLACK): boolean {
  const total = offsets[offsets.length - 1];
  return offsets[first] <= Math.max(0, top - above) && offsets[last] >= Math.min(total, top + height + below);
}

/** The view's place and how far past its edges rows are rendered. */
interface Viewport {
  top: number;
  height: number;
  above: number;
  below: number;
}

/** A scroll step the rows can be kept ahead of, else 0. */
function followedStep(step: number): number {
  return Math.abs(step) <= MAX_STEP ? step : 0;
}

/**
 * How far past a view's edge the rows must still reach once measured, for a reach asked of
 * them: rows that came out shorter than guessed are made up for at once, before the frame is
 * drawn, when they fall short of this (SLACK for a view at rest).
 */
function keptReach(reach: number): number {
  return Math.max(0, reach - OVERSCAN + SLACK);
}

/** The reach of rows past a view's edges for a followed scroll step (a view at rest has OVERSCAN both ways). */
function reachFor(followed: number): { above: number; below: number } {
  const ahead = Math.max(OVERSCAN, STEPS_AHEAD * Math.abs(followed));
  return followed < 0 ? { above: ahead, below: OVERSCAN } : { above: OVERSCAN, below: ahead };
}

/** The rows [first, last) of the shown entries near a view from `top` of `height`. */
function rowRange(offsets: readonly number[], headerHeight: number, top: number, height: number, above = OVERSCAN, below = OVERSCAN): [number, number] {
  const count = offsets.length - 1;
  // First: the first row whose bottom reaches the overscan above the view.
  const first = Math.min(count, Math.max(0, firstAfter(offsets, top - above - headerHeight) - 1));
  // Last: past the last row whose top is above the overscan below the view.
  let last = firstAfter(offsets, top + height + below - headerHeight - 0.001);
  last = Math.min(count, Math.max(first, last));
  return [first, last];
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
  const builder = useRef<TimelineBuilder | null>(null);
  builder.current ??= new TimelineBuilder();
  const timelineBuilder = builder.current;
  // A Codex thread shows the answer it is writing in the conversation as it streams.
  const liveAnswer = provider !== "claude" && provider !== "cursor";
  const entries = useMemo(
    () => timelineBuilder.build(task.messages, task.activities, { status: task.status, activeTurnId: task.activeTurnId, liveAnswer }, task.approvals),
    [timelineBuilder, task.messages, task.activities, task.status, task.activeTurnId, task.approvals, liveAnswer],
  );
  // Places of entries by id, found from the last place known (entries ahead of a change keep
  // theirs) and otherwise from an index built when first needed.
  const places = useRef(new Map<string, number>());
  const indexOf = useMemo(() => {
    let index: Map<string, number> | null = null;
    return (id: string): number | undefined => {
      const known = places.current.get(id);
      if (known !== undefined && entries[known]?.id === id) return known;
      index ??= new Map(entries.map((entry, at) => [entry.id, at]));
      const found = index.get(id);
      if (found !== undefined) places.current.set(id, found);
      else places.current.delete(id);
      return found;
    };
  }, [entries]);
  const approvalWaiting = task.approvals.length > 0;
  const questionWaiting = useMemo(() => {
    if (task.activeTurnId === undefined) return false;
    // Read on every streamed change: a plain loop from the end, where the active turn is.
    for (let at = task.messages.length - 1; at >= 0; at -= 1) {
      const message = task.messages[at];
      if (message.turnId === task.activeTurnId && message.role === "assistant" && (message.questions?.length ?? 0) > 0) return true;
    }
    return false;
  }, [task.messages, task.activeTurnId]);
  const waiting = useMemo(() => ({ approval: approvalWaiting, question: questionWaiting }), [approvalWaiting, questionWaiting]);

  const [range, setWindow] = useState<WindowRange>({ start: null, end: null });
  const scroll = useRef<Scroll>({ following: true, anchorId: null, anchorDelta: 0, setTo: null });

  // A final answer that arrives complete while the user follows the live run ramps in once.
  // A message the user sends from this page brings the view back to the latest entry, however
  // far back it was being read.
  const knownMessages = useRef<Set<string> | null>(null);
  const wasRunning = useRef(running);
  const sent = useRef(false);
  useMemo(() => {
    const known = knownMessages.current;
    if (known === null) knownMessages.current = new Set(task.messages.map((message) => message.id));
    else {
      const live = (running || wasRunning.current) && scroll.current.following;
      for (let at = task.messages.length - 1; at >= 0 && !known.has(task.messages[at].id); at -= 1) {
        const message = task.messages[at];
        known.add(message.id);
        if (isTypedMessage(message)) sent.current = true;
        if (live && message.role === "assistant" && message.phase === "final" && !message.streaming && message.text) markRevealOnce(message.id);
      }
    }
    wasRunning.current = running;
  }, [task.messages, running]);
  const [, rerender] = useReducer((value: number) => value + 1, 0);
  const [openWork, setOpenWork] = useState<string | null>(null);
  const [activeMatch, setActiveMatch] = useState(0);
  const [loadError, setLoadError] = useState<string | null>(null);
  const heights = useRef(new Map<string, number>());
  /**
   * Guesses changed for rows not measured yet: rows above the view that came out other than
   * guessed change the guess of the row above them, so the rows in view stay where they are in
   * the page, the view is not scrolled to follow them, and nothing in it is drawn again.
   */
  const assumed = useRef(new Map<string, number>());
  /** Counts changes of the heights map, which changes in place. */
  const heightsVersion = useRef(0);
  /** The scroll position at the last scroll event. */
  const lastTop = useRef(0);
  const [following, setFollowing] = useState(true);
  const [viewport, setViewport] = useState<Viewport>(() => ({ top: 0, height: knownViewHeight, above: OPENING_REACH, below: OVERSCAN }));
  const viewHeight = useRef(viewport.height);
  viewHeight.current = viewport.height;
  const container = useRef<HTMLDivElement | null>(null);
  const header = useRef<HTMLDivElement | null>(null);
  const rows = useRef(new Map<string, HTMLDivElement>());
  /** Rows mounted or rendered again since the last measuring: only these are measured. */
  const unmeasured = useRef(new Set<string>()).current;
  const measuredHeader = useRef(0);
  /** The padding and scroll position written last, so that a commit changing none of them writes nothing. */
  const written = useRef({ top: -1, bottom: -1, scroll: -1 });
  const rowsBox = useRef<HTMLDivElement | null>(null);
  /** The scroller's padding above and below its content, read once it is in the page. */
  const edges = useRef<number | null>(null);

  // ----- the logical window -----
  let startIndex = range.start === null ? Math.max(0, entries.length - WINDOW_SIZE) : indexOf(range.start) ?? Math.max(0, entries.length - WINDOW_SIZE);
  let endIndex = range.end === null ? entries.length : (indexOf(range.end) ?? entries.length - 1) + 1;
  if (endIndex <= startIndex) {
    startIndex = Math.max(0, entries.length - WINDOW_SIZE);
    endIndex = entries.length;
  }
  const shown = useMemo(() => (startIndex === 0 && endIndex === entries.length ? entries : entries.slice(startIndex, endIndex)), [entries, startIndex, endIndex]);
  const hiddenAfter = entries.length - endIndex;

  // ----- search -----
  const matchCounts = useMemo(() => (query.trim() ? entries.map((entry) => entryMatches(entry, query)) : null), [entries, query]);
  const matchIndexes = useMemo(() => (matchCounts ? matchCounts.flatMap((count, index) => (count > 0 ? [index] : [])) : []), [matchCounts]);

  // ----- geometry -----
  // Measured after each commit that may change it (reading it here would lay the page out).
  const headerHeight = measuredHeader.current;
  // The last tops worked out, with the heights version they read.
  const lastOffsets = useRef<{ shown: readonly Entry[]; offsets: number[]; version: number } | null>(null);
  const offsets = useMemo(
    () => {
      const known = lastOffsets.current;
      const tops = offsetsOf(shown, heights.current, assumed.current, known !== null && known.version === heightsVersion.current ? known : undefined);
      lastOffsets.current = { shown, offsets: tops, version: heightsVersion.current };
      return tops;
    },
    // The heights map changes in place; its version says when.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [shown, heightsVersion.current],
  );
  const shownIndex = (id: string) => {
    const index = indexOf(id);
    return index === undefined || index < startIndex || index >= endIndex ? -1 : index - startIndex;
  };
  const desiredTop = (tops: readonly number[] = offsets, base = headerHeight): number => {
    const state = scroll.current;
    // Following holds the view at its very end, the scroller's own padding included.
    if (state.following && hiddenAfter === 0) return Math.max(0, base + tops[tops.length - 1] + (edges.current ?? 0) - viewport.height);
    if (state.anchorId !== null) {
      const at = shownIndex(state.anchorId);
      if (at >= 0) return Math.max(0, base + tops[at] - state.anchorDelta);
    }
    return lastTop.current;
  };
  const top = desiredTop();
  const [first, last] = rowRange(offsets, headerHeight, top, viewport.height, viewport.above, viewport.below);
  // What the header shows; its height is read again when this changes.
  const headerKey = `${Math.min(WINDOW_SIZE, startIndex)}|${task.history.hasMore}|${task.history.loading}|${loadError ?? ""}`;
  const headerState = useRef<string | null>(null);

  // Measure the rendered rows and keep the anchor in place. Heights that differ from the
  // guesses move the rows' padding, and the scroll position when the row above the page cannot
  // take the change, at once; the view renders again only when other rows then come near it.
  useLayoutEffect(() => {
    if (edges.current === null && container.current) {
      const style = getComputedStyle(container.current);
      edges.current = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
    }
    // Rows whose content stayed as it was keep their heights; the resize observer reports any
    // change from inside them. The rows in the page are those of [first, last).
    const changes: number[] = [];
    if (unmeasured.size > 0) {
      for (let index = first; index < last; index += 1) {
        const entry = shown[index];
        if (!unmeasured.has(entry.id)) continue;
        const height = rows.current.get(entry.id)?.offsetHeight ?? 0;
        if (height > 0 && heights.current.get(entry.id) !== height) {
          changes.push(index, height - heightOf(entry, heights.current, assumed.current));
          heights.current.set(entry.id, height);
        }
      }
      unmeasured.clear();
    }
    const changed = changes.length > 0;
    // The header is measured when its content may have changed; the resize observer reports
    // the rest.
    let headerMoved = false;
    if (headerState.current !== headerKey) {
      headerState.current = headerKey;
      const height = header.current?.offsetHeight ?? 0;
      if (height !== measuredHeader.current) {
        measuredHeader.current = height;
        headerMoved = true;
      }
    }
    // The header measured just now: rows and scroll position are placed for it in this commit.
    const base = measuredHeader.current;
    geometry.current.headerHeight = base;
    const tops = offsets;
    let again = false;
    const state = scroll.current;
    if (changed && !state.following && state.anchorId !== null && first > 0 && !heights.current.has(shown[first - 1].id)) {
      const anchor = shownIndex(state.anchorId);
      let above = 0;
      for (let at = 0; at < changes.length && changes[at] < anchor; at += 2) above += changes[at + 1];
      const guessed = shown[first - 1];
      const height = heightOf(guessed, heights.current, assumed.current);
      if (above !== 0 && height - above >= 0) {
        assumed.current.set(guessed.id, height - above);
        changes.unshift(first - 1, -above);
      }
    }
    if (changed) {
      // Only the tops after a changed row move, however long the thread: they are moved in
      // place rather than summed again from the first row.
      heightsVersion.current += 1;
      shiftTops(tops, changes);
      lastOffsets.current = { shown, offsets: tops, version: heightsVersion.current };
    }
    // Rows that came out other than guessed, or a header of another height, render the view
    // again only when the rows in the page no longer reach as far as they must; the next scroll
    // brings the rest.
    if (changed || headerMoved) again = !covers(tops, first, last, desiredTop(tops, base) - base, viewport.height, keptReach(viewport.above), keptReach(viewport.below));
    if (again) {
      rerender();
      return;
    }
    // The padding is this effect's alone (React never sets it), so unchanged values are not
    // written again; nor is the scroll position read (which lays the page out) when neither it
    // nor anything above the view changed.
    const prior = written.current;
    const paddingTop = tops[first];
    const paddingBottom = tops[tops.length - 1] - tops[last];
    const moved = changed || paddingTop !== prior.top || paddingBottom !== prior.bottom;
    const element = container.current;
    let wanted = Math.round(desiredTop(tops, base));
    let at: number | null = null;
    if (element && (moved || wanted !== prior.scroll || Math.abs(lastTop.current - wanted) > 1)) {
      // Read before anything is written, while the measuring has left the page laid out.
      at = element.scrollTop;
      // A scroll made since the last scroll event (whose event comes with the next frame) is
      // the reader's: it moves the anchor rather than being undone. A position at the end may
      // be the page's own, held in when rows below came out shorter: that one is not.
      if (!state.following && Math.abs(at - lastTop.current) > 1 && at < element.scrollHeight - element.clientHeight - 1) {
        if (state.anchorId !== null) state.anchorDelta -= at - lastTop.current;
        lastScroll.current = { at: performance.now(), up: at < lastTop.current };
        lastTop.current = at;
        wanted = Math.round(desiredTop(tops, base));
      }
    }
    const box = rowsBox.current;
    if (box) {
      if (paddingTop !== prior.top) box.style.paddingTop = `${paddingTop}px`;
      if (paddingBottom !== prior.bottom) box.style.paddingBottom = `${paddingBottom}px`;
      prior.top = paddingTop;
      prior.bottom = paddingBottom;
    }
    if (element && at !== null) {
      if (Math.abs(at - wanted) > 1) {
        scroll.current.setTo = wanted;
        element.scrollTop = wanted;
        lastTop.current = element.scrollTop;
      } else lastTop.current = at;
      prior.scroll = wanted;
    }
  });

  // Rows that change height later (images, reveals, toggles) are measured again.
  const observer = useRef<ResizeObserver | null>(null);
  if (observer.current === null && typeof ResizeObserver !== "undefined") {
    observer.current = new ResizeObserver(() => {
      let resized = false;
      for (const [id, element] of rows.current) {
        if (element.offsetHeight > 0 && heights.current.get(id) !== element.offsetHeight) {
          unmeasured.add(id);
          resized = true;
        }
      }
      if (header.current && header.current.offsetHeight !== measuredHeader.current) {
        headerState.current = null;
        resized = true;
      }
      if (resized) rerender();
    });
  }
  useEffect(() => {
    if (header.current) observer.current?.observe(header.current);
    return () => observer.current?.disconnect();
  }, []);
  const rowRef = useCallback((id: string, element: HTMLDivElement | null) => {
    const known = rows.current.get(id);
    if (known && known !== element) observer.current?.unobserve(known);
    if (element) {
      rows.current.set(id, element);
      unmeasured.add(id);
      observer.current?.observe(element);
    } else rows.current.delete(id);
  }, [unmeasured]);
  const rowRendered = useCallback((id: string) => unmeasured.add(id), [unmeasured]);
  const openWorkEntry = useCallback((work: WorkEntry) => setOpenWork(work.id), []);

  useLayoutEffect(() => {
    const element = container.current;
    if (!element) return;
    // The view was laid out for the last height known: only another one renders it again.
    const height = element.clientHeight || 800;
    knownViewHeight = height;
    setViewport((current) => (current.height === height ? current : { ...current, top: element.scrollTop, height }));
    // A window resized smaller or larger changes the view's height without a scroll: a
    // timeline following the newest entry must stay at its end.
    if (typeof ResizeObserver === "undefined") return;
    const resized = new ResizeObserver(() => {
      const height = element.clientHeight;
      // Its first report, as the view mounts, is of the height already known: that renders nothing.
      if (height > 0) knownViewHeight = height;
      if (height > 0 && height !== viewHeight.current) setViewport((current) => (current.height === height ? current : { ...current, top: element.scrollTop, height }));
    });
    resized.observe(element);
    return () => resized.disconnect();
  }, []);

  // Once the opened thread's first frame is drawn, the rows OVERSCAN above the view join it (a
  // scroll before then renders them at once).
  useEffect(() => {
    if (typeof requestAnimationFrame !== "function") {
      setViewport((current) => ({ ...current, above: Math.max(current.above, OVERSCAN) }));
      return;
    }
    // The frame after the first one: the first may still be drawing when its callbacks' tasks run.
    let timer: ReturnType<typeof setTimeout> | null = null;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => setViewport((current) => (current.above >= OVERSCAN ? current : { ...current, above: OVERSCAN })), 0);
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, []);

  // While the view rests, the texts of the rows a scroll would bring in next are parsed ahead,
  // a slice at a time after a frame, so that those rows mount without parsing. The view counts
  // as scrolled when it mounts, and its first slice waits a frame more, so that the frame
  // showing a thread just opened is drawn and done before any of this.
  const lastScroll = useRef({ at: typeof performance === "undefined" ? 0 : performance.now(), up: true });
  /** The time parses took and the letters they read: a text expected to overrun the slice waits for the next one. */
  const parsing = useRef({ ms: 0, letters: 0 });
  const prepared = useRef(new WeakSet<Entry>());
  const preparing = useRef<{ frame: number; timer: ReturnType<typeof setTimeout> | null } | null>(null);
  const firstSlice = useRef(true);
  useEffect(() => {
    if (preparing.current !== null || typeof requestAnimationFrame !== "function") return;
    const job: { frame: number; timer: ReturnType<typeof setTimeout> | null } = { frame: 0, timer: null };
    preparing.current = job;
    const later = () => {
      job.frame = requestAnimationFrame(() => {
        job.timer = setTimeout(slice, 0);
      });
    };
    const slice = () => {
      job.timer = null;
      const started = performance.now();
      if (started - lastScroll.current.at < REST_MS) return later();
      const { shown: list, offsets: tops, first: from, last: to } = geometry.current;
      const wanted: number[] = [];
      const above = (reach: number) => {
        for (let index = from - 1; index >= 0 && tops[index + 1] > tops[from] - reach; index -= 1) wanted.push(index);
      };
      const below = (reach: number) => {
        for (let index = to; index < list.length && tops[index] < tops[to] + reach; index += 1) wanted.push(index);
      };
      if (lastScroll.current.up) {
        above(PREPARE_AHEAD);
        below(PREPARE_BEHIND);
      } else {
        below(PREPARE_AHEAD);
        above(PREPARE_BEHIND);
      }
      let parsed = false;
      for (const index of wanted) {
        const entry = list[index];
        if (prepared.current.has(entry)) continue;
        if (entry.kind === "message" && entry.message.text && !entry.message.streaming) {
          const text = entry.message.text;
          const before = performance.now();
          const cost = parsing.current.letters > 0 ? (text.length * parsing.current.ms) / parsing.current.letters : 0;
          if (parsed && before - started + cost > PREPARE_SLICE_MS) return later();
          if (prepareMarkdown(text)) {
            parsed = true;
            parsing.current.ms += performance.now() - before;
            parsing.current.letters += text.length;
          }
        }
        prepared.current.add(entry);
        if (performance.now() - started >= PREPARE_SLICE_MS) return later();
      }
      preparing.current = null;
    };
    if (firstSlice.current) {
      firstSlice.current = false;
      job.frame = requestAnimationFrame(later);
    } else later();
  });
  useEffect(
    () => () => {
      const job = preparing.current;
      if (job === null) return;
      cancelAnimationFrame(job.frame);
      if (job.timer !== null) clearTimeout(job.timer);
    },
    [],
  );

  // The geometry of the last render, for reading the anchor between renders.
  const geometry = useRef({ shown, offsets, headerHeight, first, last });
  geometry.current = { shown, offsets, headerHeight, first, last };

  /** Takes the first row under the top edge as the anchor. */
  const captureAnchor = useCallback((scrollTop: number) => {
    const { shown: list, offsets: tops, headerHeight: base } = geometry.current;
    const index = Math.max(0, Math.min(list.length - 1, firstAfter(tops, scrollTop - base) - 1));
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
    const scrolledUp = element.scrollTop < lastTop.current;
    // The reader's step since the last scroll event (scroll events come once a frame).
    const step = own ? 0 : element.scrollTop - lastTop.current;
    if (element.scrollTop !== lastTop.current) lastScroll.current = { at: performance.now(), up: scrolledUp };
    lastTop.current = element.scrollTop;
    if (!own) {
      if (atEnd && hiddenAfter === 0) {
        if (!scroll.current.following) {
          scroll.current.following = true;
          setFollowing(true);
        }
      } else if (scrolledUp) stopFollowing();
      captureAnchor(element.scrollTop);
      if (scrolledUp) bringEarlier(element);
    }
    // The view renders again only when the rows in the page no longer reach SLACK past its
    // edges, or STEPS_NEEDED steps like the last one ahead of it; it then renders the rows
    // OVERSCAN past them, and ahead of a fast scroll STEPS_AHEAD of its steps, so a steady
    // scroll renders seldom and a fast one seldom runs past its rows.
    const height = element.clientHeight || viewport.height;
    const { offsets: tops, headerHeight: base, first: shownFirst, last: shownLast } = geometry.current;
    const followed = followedStep(step);
    const needed = Math.max(SLACK, STEPS_NEEDED * Math.abs(followed));
    const covered = covers(tops, shownFirst, shownLast, element.scrollTop - base, height, followed < 0 ? needed : SLACK, followed > 0 ? needed : SLACK);
    // The rows are rendered before this frame is drawn: left to a later task, they could come
    // after the next scroll step, which is drawn without them.
    if (!covered || height !== viewport.height) flushSync(() => setViewport({ top: element.scrollTop, height, ...reachFor(followed) }));
  };

  const scrollToLatest = () => {
    scroll.current = { following: true, anchorId: null, anchorDelta: 0, setTo: null };
    setFollowing(true);
    setWindow({ start: null, end: null });
  };
  useLayoutEffect(() => {
    if (!sent.current) return;
    sent.current = false;
    if (!scroll.current.following || range.end !== null) scrollToLatest();
  });

  /** Shows an entry in the middle of the view, widening or moving the window to hold it. */
  const revealEntry = useCallback(
    (id: string) => {
      const index = indexOf(id);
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

  /**
   * A reader scrolling up within a view's height of the first shown entry is given the earlier
   * ones without asking: the earlier loaded entries, else the next older page (which is not asked
   * for again by itself after it failed; the button still is). The entry being read stays put.
   */
  const bringEarlier = (element: HTMLElement) => {
    const height = element.clientHeight || viewport.height;
    if (element.scrollTop - geometry.current.headerHeight > height) return;
    if (startIndex > 0) showEarlier();
    else if (task.history.hasMore && !task.history.loading && loadError === null) loadEarlier();
  };
  /** A wheel turned, or a key pressed, upwards at the very top scrolls nothing: it asks for the earlier entries. */
  const upwardsAtTop = () => {
    const element = container.current;
    if (element && element.scrollTop <= 0) bringEarlier(element);
  };

  /** The entry that was first when an older page was asked for, once the page has arrived. */
  const [arrivedAbove, setArrivedAbove] = useState<string | null>(null);
  const loadEarlier = () => {
    captureAnchor(container.current?.scrollTop ?? 0);
    stopFollowing();
    const firstId = shown[0]?.id ?? null;
    setLoadError(null);
    void threads.loadOlderHistory(threadId).then((error) => {
      if (error) setLoadError(error);
      else setArrivedAbove(firstId);
    });
  };
  // After an older page arrived, up to WINDOW_SIZE of its entries join the window above the
  // entry that was first, before the page is drawn again.
  useLayoutEffect(() => {
    if (arrivedAbove === null) return;
    setArrivedAbove(null);
    const index = indexOf(arrivedAbove);
    if (index !== undefined) setWindow((current) => ({ start: entries[Math.max(0, index - WINDOW_SIZE)].id, end: current.end }));
  }, [arrivedAbove, indexOf, entries]);

  const openedAt = openWork === null ? undefined : indexOf(openWork);
  const openedWork = openedAt === undefined ? null : (entries[openedAt] as WorkEntry);
  // The items shown in the timeline itself, for the dialog: worked out only while it is open.
  const visibleIds = useMemo(
    () => (openedWork === null ? new Set<string>() : new Set(entries.flatMap((entry) => (entry.kind === "work" ? [] : itemsOf(entry).map((item) => item.id))))),
    [entries, openedWork === null],
  );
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

  // A measured opening of this thread ends here: the first commit that shows its loaded history,
  // and the frame after it with what the timeline drew.
  const root = useRef<HTMLDivElement | null>(null);
  const openFrame = useRef(0);
  const recorder = conversations.performance;
  useLayoutEffect(() => {
    if (!recorder.awaitsTimeline?.(threadId)) return;
    recorder.timelineCommitted?.(threadId);
    // Still waiting: the history has not arrived, and this commit does not show it.
    if (recorder.awaitsTimeline(threadId)) return;
    openFrame.current = requestAnimationFrame(() => {
      openFrame.current = 0;
      recorder.timelinePainted?.(threadId, {
        renderedRowCount: rowsBox.current?.childElementCount ?? 0,
        timelineDomNodeCount: root.current?.getElementsByTagName("*").length ?? 0,
        totalDomNodeCount: document.getElementsByTagName("*").length,
      });
    });
  }, [recorder, threadId, task]);
  useEffect(() => () => cancelAnimationFrame(openFrame.current), []);

  const earlier = startIndex;
  return (
    <div className="tl-root" ref={root}>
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
        onWheel={(event) => {
          if (event.deltaY >= 0) return;
          stopFollowing();
          upwardsAtTop();
        }}
        onTouchMove={stopFollowing}
        onKeyDown={(event) => {
          if (!["PageUp", "ArrowUp", "Home"].includes(event.key)) return;
          stopFollowing();
          if (event.target === event.currentTarget) upwardsAtTop();
        }}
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
        <div className="tl-rows" ref={rowsBox}>
          {shown.slice(first, last).map((entry, offset) => {
            const index = startIndex + first + offset;
            const matches = matchCounts?.[index] ?? 0;
            const active = matchIndexes.length > 0 && matchIndexes[Math.min(activeMatch, matchIndexes.length - 1)] === index;
            return <TimelineRow key={entry.id} entry={entry} threadId={threadId} provider={provider} running={running} matches={matches} active={active} waiting={waiting} onOpenWork={openWorkEntry} rowRef={rowRef} rendered={rowRendered} />;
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

interface TimelineRowProps {
  entry: Entry;
  threadId: string;
  provider: string;
  running: boolean;
  matches: number;
  active: boolean;
  waiting: { approval: boolean; question: boolean };
  onOpenWork: (work: WorkEntry) => void;
  rowRef: (id: string, element: HTMLDivElement | null) => void;
  /** Told of each render of the row, whose height may then have changed. */
  rendered: (id: string) => void;
}

/** One row of the view, rendered again only when its own entry or standing changes. */
const TimelineRow = memo(function TimelineRow({ entry, threadId, provider, running, matches, active, waiting, onOpenWork, rowRef, rendered }: TimelineRowProps) {
  const id = entry.id;
  rendered(id);
  const ref = useCallback((element: HTMLDivElement | null) => rowRef(id, element), [rowRef, id]);
  return (
    <div className={`tl-row${matches > 0 ? " tl-match" : ""}${active ? " tl-match-active" : ""}`} data-entry={id} ref={ref}>
      <EntryRow entry={entry} threadId={threadId} provider={provider} running={running} matches={matches} waiting={waiting} onOpenWork={onOpenWork} />
    </div>
  );
});
