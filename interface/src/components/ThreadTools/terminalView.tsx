// The terminal view: an xterm.js emulator fed from the session's store through a cursor.
// Program output cannot act on the page: title changes, hyperlinks and clipboard writes it
// asks for are swallowed; only addresses the link finder accepts open, on a click.
import { useEffect, useRef } from "react";
import type { IDisposable, ILink, Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { findLinks } from "../../features/terminal/links";
import type { TerminalCursor, TerminalSessions } from "../../features/terminal/sessions";

const OPTIONS = {
  cursorStyle: "bar",
  cursorBlink: true,
  convertEol: true,
  scrollback: 100_000,
  fontFamily: 'ui-monospace, "SF Mono", "SFMono-Regular", "JetBrains Mono", Menlo, Consolas, monospace',
  fontSize: 11,
  lineHeight: 1.35,
  theme: { background: "#15171b", foreground: "#cbd5df", cursor: "#64ddf2", selectionBackground: "#2a4650" },
} as const;

/** The view's colours in a light scheme: dark text on the panel's light ground. */
export const LIGHT_THEME = { background: "#f6f8fa", foreground: "#1f2933", cursor: "#0b7285", selectionBackground: "#b9dfe8" } as const;

/** The colours for the scheme the app shows around `element`. */
export function themeFor(element: Element | null): { background: string; foreground: string; cursor: string; selectionBackground: string } {
  const scheme = element?.closest("[data-color-scheme]")?.getAttribute("data-color-scheme");
  return { ...(scheme === "light" ? LIGHT_THEME : OPTIONS.theme) };
}

/** Operating-system commands a program may send that the view never carries out: titles, hyperlinks, colours, clipboard. */
const SWALLOWED_OSC = [0, 1, 2, 4, 8, 10, 11, 12, 52, 104, 110, 111, 112];

const WRAP_ROWS = 24;

/** The most output handed to the emulator at once (characters), while it is not known to keep up. */
export const WRITE_SLICE = 32_768;
/** The most once slices parse quickly: a backlog left at the end of a flood goes in a frame or two. */
export const WRITE_SLICE_MAX = 262_144;
/** A full slice parsed within this doubles the next; a slice that took longer than the slow mark halves it. */
export const QUICK_PARSE_MS = 12;
export const SLOW_PARSE_MS = 30;

/**
 * While a running command floods the view (the last slice filled up), the next slice starts at
 * least this long after the last: each slice written is a frame painted, which on a machine
 * painting in software takes the processors the command itself runs on. Other output, and a
 * backlog left when the command has ended, go at the next frame.
 */
export const FLOOD_INTERVAL_MS = 50;

/** Where the pump hands output: the emulator, which calls `parsed` once it has parsed a text. */
export interface OutputSink {
  reset(): void;
  write(text: string, parsed: () => void): void;
}

/**
 * Moves a scope's output into the emulator one bounded slice at a time: the next slice is read
 * once the last is parsed, and not before `next` runs it (the view: the next frame), so the
 * emulator parses at most a slice a frame and the page keeps taking in output meanwhile; output
 * the scrollback dropped while the emulator was busy is never parsed at all. With a clock, the
 * slice grows while slices parse quickly and shrinks when one was slow. `next` learns whether the
 * slice was full (more output may be waiting). Answers the pull to call when output came.
 */
export function outputPump(sessions: Pick<TerminalSessions, "read">, scope: string, sink: OutputSink, next: (pull: () => void, full: boolean) => void = (pull) => pull(), now?: () => number): () => void {
  let cursor: TerminalCursor | null = null;
  let parsing = false;
  let slice = WRITE_SLICE;
  const pull = () => {
    if (parsing) return;
    const read = sessions.read(scope, cursor, slice);
    if (read.reset && cursor !== null) sink.reset();
    cursor = read.cursor;
    if (read.text === "") return;
    parsing = true;
    const started = now?.() ?? 0;
    const full = read.text.length >= slice - 1;
    sink.write(read.text, () => {
      parsing = false;
      if (now) {
        const took = now() - started;
        if (took > SLOW_PARSE_MS) slice = Math.max(WRITE_SLICE, slice / 2);
        else if (full && took <= QUICK_PARSE_MS) slice = Math.min(WRITE_SLICE_MAX, slice * 2);
      }
      // What came meanwhile (or was left past the slice) follows.
      next(pull, full);
    });
  };
  return pull;
}

/** The part of xterm's internals the scroll-area sync reaches (xterm 6). */
interface ViewportInternals {
  _sync(ydisp?: number): void;
}

/**
 * xterm brings its scroll area in line with the buffer on every line feed that scrolls; while a
 * flood of output grows the scrollback that is most of the time spent parsing it. The view brings
 * it in line once per slice instead: `flush` runs when a slice is parsed, in the same task, so
 * nothing reads the scroll area meanwhile; a scroll that came another way is brought in line at
 * the next frame. xterm's own queued syncs (which pass the position) run as they are. Without the
 * internals as expected nothing changes. Answers the flush.
 */
export function syncScrollAreaPerSlice(terminal: object, frame: (run: () => void) => void = (run) => void requestAnimationFrame(run)): () => void {
  const viewport = (terminal as { _core?: { _viewport?: Partial<ViewportInternals> } })._core?._viewport;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== "function") return () => undefined;
  let behind = false;
  let queued = false;
  const flush = () => {
    if (!behind) return;
    behind = false;
    sync.call(viewport);
  };
  viewport._sync = function (this: ViewportInternals, ...position: [number?]) {
    if (position.length > 0) {
      sync.call(this, position[0]);
      return;
    }
    behind = true;
    if (queued) return;
    queued = true;
    frame(() => {
      queued = false;
      flush();
    });
  };
  return flush;
}

/** Timers the pull scheduler runs on. */
export interface PullClock {
  frame(run: () => void): void;
  later(run: () => void, ms: number): void;
  now(): number;
}

/**
 * When the view pulls output: at the next frame, or while a running command floods it, not before
 * `FLOOD_INTERVAL_MS` after the last pull began. `schedule(full)` after a parsed slice; `schedule()`
 * when output came. Answers the scheduler and its cancel (after which nothing is pulled).
 */
export function pullScheduler(pull: () => void, running: () => boolean, clock: PullClock): { schedule(full?: boolean): void; cancel(): void } {
  let waiting = false;
  let cancelled = false;
  let flooding = false;
  let lastPull = Number.NEGATIVE_INFINITY;
  const atFrame = () => clock.frame(() => {
    waiting = false;
    if (cancelled) return;
    lastPull = clock.now();
    pull();
  });
  return {
    schedule(full?: boolean) {
      if (full !== undefined) flooding = full;
      if (waiting || cancelled) return;
      waiting = true;
      const wait = flooding && running() ? FLOOD_INTERVAL_MS - (clock.now() - lastPull) : 0;
      if (wait > 0) clock.later(atFrame, wait);
      else atFrame();
    },
    cancel() {
      cancelled = true;
    },
  };
}

export interface LinkEvents {
  open(url: string): void;
  hover(url: string | null): void;
}

/** The links on buffer row `y` (1-based), found in its logical line: the wrapped rows around it. */
function linksOfRow(terminal: Terminal, y: number): { range: ILink["range"]; url: string }[] {
  const buffer = terminal.buffer.active;
  const index = y - 1;
  let first = index;
  while (first > 0 && index - first < WRAP_ROWS && buffer.getLine(first)?.isWrapped) first -= 1;
  let last = index;
  while (last - index < WRAP_ROWS && buffer.getLine(last + 1)?.isWrapped) last += 1;
  const cols = terminal.cols;
  let text = "";
  for (let row = first; row <= last; row += 1) text += buffer.getLine(row)?.translateToString(row === last) ?? "";
  const position = (offset: number) => ({ x: (offset % cols) + 1, y: first + Math.floor(offset / cols) + 1 });
  return findLinks(text)
    .map((link) => ({ range: { start: position(link.start), end: position(link.end - 1) }, url: link.url }))
    .filter(({ range }) => range.start.y <= y && range.end.y >= y);
}

export function TerminalView({ sessions, scope, running, onInput, links, focusKey }: {
  sessions: TerminalSessions;
  scope: string;
  running: boolean;
  onInput(data: string): void;
  links: LinkEvents;
  /** Changes when a command starts: the view takes focus. */
  focusKey: number;
}) {
  const host = useRef<HTMLDivElement>(null);
  const terminalRef = useRef<Terminal | null>(null);
  const input = useRef(onInput);
  input.current = onInput;
  const linkEvents = useRef(links);
  linkEvents.current = links;
  const runningRef = useRef(running);
  runningRef.current = running;

  useEffect(() => {
    const element = host.current;
    if (!element) return undefined;
    let disposed = false;
    const disposables: IDisposable[] = [];
    let observer: ResizeObserver | null = null;
    let schemes: MutationObserver | null = null;
    let unsubscribe: (() => void) | null = null;
    void Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]).then(([{ Terminal }, { FitAddon }]) => {
      if (disposed) return;
      const terminal = new Terminal({ ...OPTIONS, theme: themeFor(element) });
      const fit = new FitAddon();
      terminal.loadAddon(fit);
      for (const code of SWALLOWED_OSC) disposables.push(terminal.parser.registerOscHandler(code, () => true));
      terminal.open(element);
      const syncScrollArea = syncScrollAreaPerSlice(terminal);
      terminalRef.current = terminal;
      disposables.push(terminal.onData((data) => {
        if (runningRef.current) input.current(data);
      }));
      disposables.push(terminal.onResize(({ cols, rows }) => sessions.resize(cols, rows, scope)));
      disposables.push(terminal.registerLinkProvider({
        provideLinks: (y, callback) => {
          const found: ILink[] = linksOfRow(terminal, y).map(({ range, url }) => ({
            range,
            text: url,
            decorations: { underline: true, pointerCursor: true },
            activate: (event: MouseEvent) => {
              // A click that ends a selection selects; it does not open.
              if (terminal.hasSelection()) return;
              event.preventDefault();
              linkEvents.current.open(url);
            },
            hover: () => linkEvents.current.hover(url),
            leave: () => linkEvents.current.hover(null),
          }));
          callback(found.length > 0 ? found : undefined);
        },
      }));
      const refit = () => {
        try {
          fit.fit();
        } catch {
          // A host without a size yet is fitted on its next resize.
        }
      };
      refit();
      sessions.resize(terminal.cols, terminal.rows, scope);
      observer = new ResizeObserver(refit);
      observer.observe(element);
      // A change of colour scheme recolours the view in place.
      const shell = element.closest("[data-color-scheme]");
      if (shell) {
        schemes = new MutationObserver(() => {
          terminal.options.theme = themeFor(element);
        });
        schemes.observe(shell, { attributes: true, attributeFilter: ["data-color-scheme"] });
      }
      // Output is read once per frame, however many deltas arrived, and so is the rest of a flood;
      // a running flood is drawn a little less often.
      const scheduler = pullScheduler(() => pull(), () => sessions.isRunning(scope), {
        frame: (run) => void requestAnimationFrame(run),
        later: (run, ms) => void setTimeout(run, ms),
        now: () => performance.now(),
      });
      const sink: OutputSink = {
        reset: () => terminal.reset(),
        write: (text, parsed) => terminal.write(text, () => {
          syncScrollArea();
          if (!disposed) parsed();
        }),
      };
      const pump = outputPump(sessions, scope, sink, (_, full) => scheduler.schedule(full), () => performance.now());
      const pull = () => {
        if (!disposed) pump();
      };
      pull();
      const stopListening = sessions.subscribe(() => scheduler.schedule());
      unsubscribe = () => {
        stopListening();
        scheduler.cancel();
      };
    });
    return () => {
      disposed = true;
      unsubscribe?.();
      observer?.disconnect();
      schemes?.disconnect();
      for (const disposable of disposables) disposable.dispose();
      terminalRef.current?.dispose();
      terminalRef.current = null;
    };
  }, [sessions, scope]);

  useEffect(() => {
    if (focusKey > 0) terminalRef.current?.focus();
  }, [focusKey]);

  return <div className="terminal-view" ref={host} data-terminal-scope={scope} />;
}
