// The terminal sessions of the page: one per scope (an execution folder). Output is kept in
// bounded chunks, trimmed from the front to the scrollback setting; the copy without control
// sequences that agents read is made from it when they read it. The view reads new text from a
// cursor, a bounded slice at a time.
import { TerminalDecoders } from "../codex/terminalDecoders";
import { cutCodePoints } from "../../base/text";
import { ControlStripper, stripControls } from "./controls";
import { execParams, execResult, failureText, sandboxPolicy, shellWrapped, type ExecCall, type LoginShell, type Permission } from "./runner";

export const CHUNK_LIMIT = 8192;
export const IDLE_SESSION_LIMIT = 6;
export const KNOWN_PROCESS_LIMIT = 32;
export const DEFAULT_SIZE = { cols: 100, rows: 30 };
export const SNAPSHOT_DEFAULT = 12_000;
export const SNAPSHOT_MAX = 20_000;
export const SCROLLBACK_MAX = 500_000;
export const SCROLLBACK_DEFAULT = 100_000;

export interface TerminalHooks {
  call: ExecCall;
  /** The output of a process the core holds as bytes since the last take. */
  takeOutput?(processId: string): Promise<ArrayBuffer>;
  uuid(): string;
  /** `terminalScrollback` and `terminalTimeoutMinutes` as the settings hold them now. */
  settings(): { scrollback: unknown; timeoutMinutes: number };
  shell(): LoginShell;
  /** A failure that is not written into a terminal (a failed stop). */
  reportError(message: string): void;
}

/** Where the view has read up to: characters appended in total, within a generation. */
export interface TerminalCursor {
  generation: number;
  position: number;
}

export interface TerminalSnapshot {
  scope: string;
  available: boolean;
  running: boolean;
  command: string;
  text: string;
  truncated: boolean;
  retainedCharacters: number;
  generation: number;
  lifetime: "app-session";
}

/** Output kept in chunks, cut from the front to a limit without splitting a surrogate pair. */
class Chunks {
  parts: string[] = [];
  retained = 0;
  discarded = false;

  add(text: string, limit: number): void {
    let rest = text;
    while (rest.length > 0) {
      const last = this.parts.length - 1;
      const room = last >= 0 ? CHUNK_LIMIT - this.parts[last].length : 0;
      if (room > 0) {
        const piece = rest.slice(0, room);
        this.parts[last] += piece;
        rest = rest.slice(piece.length);
        this.retained += piece.length;
      } else {
        const piece = rest.slice(0, CHUNK_LIMIT);
        this.parts.push(piece);
        rest = rest.slice(piece.length);
        this.retained += piece.length;
      }
    }
    this.#trim(limit);
  }

  #trim(limit: number): void {
    while (this.retained > limit && this.parts.length > 0) {
      const excess = this.retained - limit;
      const first = this.parts[0];
      if (first.length <= excess) {
        this.parts.shift();
        this.retained -= first.length;
      } else {
        let cut = excess;
        // Never keep the second half of a surrogate pair.
        if ((first.charCodeAt(cut) & 0xfc00) === 0xdc00) cut += 1;
        this.parts[0] = first.slice(cut);
        this.retained -= cut;
      }
      this.discarded = true;
    }
  }

  text(): string {
    return this.parts.join("");
  }

  /** The retained text after its first `skip` characters (at most `max` of them), joining only the chunks it spans. */
  after(skip: number, max: number = Number.POSITIVE_INFINITY): string {
    let index = 0;
    let offset = skip;
    while (index < this.parts.length && offset >= this.parts[index].length) {
      offset -= this.parts[index].length;
      index += 1;
    }
    const pieces: string[] = [];
    let room = max;
    for (; index < this.parts.length && room > 0; index += 1) {
      const piece = this.parts[index].slice(offset, offset + room);
      offset = 0;
      pieces.push(piece);
      room -= piece.length;
    }
    return pieces.join("");
  }

  /** The last `n` characters, never starting inside a surrogate pair. */
  tail(n: number): string {
    const text = this.text();
    if (text.length <= n) return text;
    let start = text.length - n;
    if ((text.charCodeAt(start) & 0xfc00) === 0xdc00) start += 1;
    return text.slice(start);
  }
}

interface Session {
  scope: string;
  running: boolean;
  command: string;
  processId: string | null;
  output: Chunks;
  total: number;
  generation: number;
  /** The agents' copy, made up to `stripped` (a position in `total`) when last read. */
  clean: Chunks;
  stripper: ControlStripper;
  stripped: number;
  lastUsed: number;
  /** Keystrokes not yet handed to the running process, and whether a write is on its way. */
  input: string;
  writing: boolean;
}

export function scrollbackLimit(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return SCROLLBACK_DEFAULT;
  return Math.min(SCROLLBACK_MAX, Math.max(1, Math.floor(value)));
}

const endsLine = (session: Session) => session.total === 0 || session.output.tail(1) === "\n";

export class TerminalSessions {
  readonly #hooks: TerminalHooks;
  readonly #sessions = new Map<string, Session>();
  /** Process ids to their scope: the running ones and the last 32 finished ones. */
  readonly #processes = new Map<string, string>();
  readonly #finished: string[] = [];
  readonly #decoders = new TerminalDecoders();
  /**
   * Per process, the take of held output on its way, when it began (a tick), and whether more
   * was announced meanwhile.
   */
  readonly #taking = new Map<string, { again: boolean; done: Promise<void>; began: number }>();
  /** Counts answers and takes, to tell which take began after a command's answer came. */
  #ticks = 0;
  readonly #listeners = new Set<() => void>();
  #size = { ...DEFAULT_SIZE };
  #current: string | null = null;
  #uses = 0;
  #version = 0;

  constructor(hooks: TerminalHooks) {
    this.#hooks = hooks;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  /** Changes with every change of any session (for `useSyncExternalStore`). */
  version = (): number => this.#version;

  /** The scope on screen: never evicted. */
  setCurrent(scope: string | null): void {
    this.#current = scope;
  }

  isRunning(scope: string): boolean {
    return this.#sessions.get(scope)?.running === true;
  }

  runningCommand(scope: string): string | null {
    const session = this.#sessions.get(scope);
    return session?.running ? session.command : null;
  }

  /** The scopes with a running command, with the command. */
  running(): { scope: string; command: string }[] {
    return [...this.#sessions.values()].filter((session) => session.running).map((session) => ({ scope: session.scope, command: session.command }));
  }

  /**
   * What the terminal's controls show (who runs what, and whether `scope` has output) as one
   * text that changes only when they do: output alone does not redraw them.
   */
  controlsState(scope: string | null): string {
    const running = this.running().map((entry) => `${entry.scope}\u0000${entry.command}`).join("\u0001");
    return `${scope !== null && this.isEmpty(scope) ? "empty" : "output"}\u0002${running}`;
  }

  isEmpty(scope: string): boolean {
    return (this.#sessions.get(scope)?.output.retained ?? 0) === 0;
  }

  size(): { cols: number; rows: number } {
    return { ...this.#size };
  }

  /**
   * Runs a line (or an argument list) in the scope's session; nothing for an empty line or a
   * scope already running. Resolves once the command has ended.
   */
  async run(line: string, additionalRoots: readonly string[], scope: string, argv: readonly string[] | null, permission: Permission): Promise<boolean> {
    const trimmed = line.trim();
    if (trimmed === "" && (argv === null || argv.length === 0)) return false;
    const session = this.#use(scope);
    if (session.running) return false;
    const processId = this.#hooks.uuid();
    session.running = true;
    session.command = trimmed;
    session.processId = processId;
    session.input = "";
    this.#processes.set(processId, scope);
    this.#write(session, `${endsLine(session) ? "" : "\n"}$ ${trimmed}\n`);
    this.#changed();
    const { timeoutMinutes } = this.#hooks.settings();
    const timeout = timeoutMinutes === 0 ? { disableTimeout: true } : { timeoutMs: timeoutMinutes * 60_000 };
    try {
      const answer = await this.#hooks.call("command/exec", execParams({
        command: argv !== null && argv.length > 0 ? [...argv] : shellWrapped(this.#hooks.shell(), trimmed),
        processId,
        tty: true,
        streamStdoutStderr: true,
        streamStdin: true,
        size: this.size(),
        // The session keeps its own bounded scrollback; the app server's default cap would stop
        // the output of a long-running command (a dev server) after its first mebibyte.
        disableOutputCap: true,
        cwd: scope,
        ...timeout,
        sandboxPolicy: sandboxPolicy(permission, scope, additionalRoots),
      }));
      const answered = ++this.#ticks;
      // Output relayed as events just before the answer lands first, then what the core still holds.
      await new Promise((resolve) => setTimeout(resolve, 0));
      await this.#takeRest(processId, answered);
      const result = execResult(answer);
      if (result.stdout !== "") this.#write(session, result.stdout);
      if (result.stderr !== "") this.#write(session, result.stderr);
      this.#write(session, `${endsLine(session) ? "" : "\n"}[exit ${result.exitCode ?? "unknown"}]\n`);
    } catch (error) {
      this.#write(session, `${endsLine(session) ? "" : "\n"}${failureText(error)}\n`);
    } finally {
      if (session.processId === processId) {
        session.running = false;
        session.processId = null;
        session.input = "";
      }
      this.#forgetLater(processId);
      this.#changed();
    }
    return true;
  }

  /** Whether output of this process belongs to a session. */
  owns(processId: string): boolean {
    return this.#processes.has(processId);
  }

  /** A "command/exec/outputDelta" routed by its process id; unknown processes are dropped. */
  delta(processId: string, deltaBase64: string): void {
    const scope = this.#processes.get(processId);
    if (scope === undefined) return;
    const text = this.#decoders.decode(processId, deltaBase64);
    const session = this.#sessions.get(scope);
    if (text === "" || !session) return;
    this.#write(session, text);
    this.#changed();
  }

  /**
   * The core holds new output of this process as bytes: takes it, one take at a time so output
   * stays in order; news during a take asks for one more.
   */
  held(processId: string): void {
    if (!this.#processes.has(processId) || !this.#hooks.takeOutput) return;
    const taking = this.#taking.get(processId);
    if (taking) {
      taking.again = true;
      return;
    }
    const entry = { again: true, done: Promise.resolve(), began: 0 };
    this.#taking.set(processId, entry);
    entry.done = (async () => {
      try {
        while (entry.again) {
          entry.again = false;
          entry.began = ++this.#ticks;
          await this.#takeOnce(processId);
        }
      } finally {
        this.#taking.delete(processId);
      }
    })();
  }

  async #takeOnce(processId: string): Promise<void> {
    const take = this.#hooks.takeOutput;
    if (!take) return;
    let bytes: ArrayBuffer;
    try {
      bytes = await take(processId);
    } catch (error) {
      this.#hooks.reportError(failureText(error));
      return;
    }
    const scope = this.#processes.get(processId);
    const session = scope !== undefined ? this.#sessions.get(scope) : undefined;
    if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0 || !session) return;
    const text = this.#decoders.decodeBytes(processId, new Uint8Array(bytes));
    if (text === "") return;
    this.#write(session, text);
    this.#changed();
  }

  /**
   * Takes what the core still holds of a process that ended. The core holds all of it once the
   * answer came, so a take begun since then brings the rest; else one more follows the take on
   * its way.
   */
  async #takeRest(processId: string, answered: number): Promise<void> {
    if (!this.#hooks.takeOutput) return;
    const taking = this.#taking.get(processId);
    if (!taking || taking.began < answered) this.held(processId);
    for (let entry = this.#taking.get(processId); entry; entry = this.#taking.get(processId)) await entry.done;
  }

  async stop(scope: string): Promise<void> {
    const processId = this.#sessions.get(scope)?.processId;
    if (!processId) return;
    try {
      await this.#hooks.call("command/exec/terminate", { processId });
    } catch (error) {
      this.#hooks.reportError(failureText(error));
    }
  }

  /** Keystrokes from the view, while a command runs. */
  write(scope: string, data: string): void {
    const session = this.#sessions.get(scope);
    const processId = session?.processId;
    if (!session || !processId || data === "") return;
    // One write at a time, in order: keys typed while one is on its way go together in the next.
    session.input += data;
    if (!session.writing) void this.#sendInput(session, processId);
  }

  async #sendInput(session: Session, processId: string): Promise<void> {
    session.writing = true;
    try {
      while (session.input !== "" && session.processId === processId) {
        const bytes = new TextEncoder().encode(session.input);
        session.input = "";
        let binary = "";
        for (const byte of bytes) binary += String.fromCharCode(byte);
        await this.#hooks.call("command/exec/write", { processId, deltaBase64: btoa(binary) }).catch(() => undefined);
      }
    } finally {
      session.writing = false;
      // Keys typed for a command started meanwhile go to it.
      if (session.input !== "" && session.processId !== null) void this.#sendInput(session, session.processId);
    }
  }

  resize(cols: number, rows: number, scope: string | null): void {
    if (!(cols > 0 && rows > 0)) return;
    this.#size = { cols: Math.floor(cols), rows: Math.floor(rows) };
    const processId = scope !== null ? this.#sessions.get(scope)?.processId : null;
    if (processId) void this.#hooks.call("command/exec/resize", { processId, size: this.size() }).catch(() => undefined);
  }

  clear(scope: string): void {
    const session = this.#sessions.get(scope);
    if (!session) return;
    session.output = new Chunks();
    session.clean = new Chunks();
    session.stripper = new ControlStripper();
    session.stripped = 0;
    session.total = 0;
    session.generation += 1;
    this.#changed();
  }

  /** Page-made text (project actions, run headers); a complete text ends its line. */
  append(text: string, scope: string, complete: boolean): void {
    const session = this.#use(scope);
    const line = complete && !text.endsWith("\n") ? `${text}\n` : text;
    this.#write(session, `${complete && !endsLine(session) ? "\n" : ""}${line}`);
    this.#changed();
  }

  /** The last `n` characters of the raw output. */
  tail(scope: string, n: number): string {
    return this.#sessions.get(scope)?.output.tail(Math.max(0, n)) ?? "";
  }

  /** What an agent reads of the terminal. */
  snapshot(scope: string, n: number = SNAPSHOT_DEFAULT): TerminalSnapshot {
    const limit = Number.isFinite(n) ? Math.min(SNAPSHOT_MAX, Math.max(1, Math.floor(n))) : SNAPSHOT_DEFAULT;
    const session = this.#sessions.get(scope);
    if (!session) return { scope, available: false, running: false, command: "", text: "", truncated: false, retainedCharacters: 0, generation: 0, lifetime: "app-session" };
    this.#strip(session);
    const text = session.clean.tail(limit);
    return {
      scope,
      available: true,
      running: session.running,
      command: cutCodePoints(stripControls(session.command), 2000),
      text,
      truncated: session.clean.discarded || session.clean.retained > text.length,
      retainedCharacters: session.clean.retained,
      generation: session.generation,
      lifetime: "app-session",
    };
  }

  /**
   * The text after the cursor, at most `max` characters of it (all that is retained when the
   * cursor fell behind or is of an older generation); `more` when text past it remains. A slice
   * never ends between the halves of a surrogate pair.
   */
  read(scope: string, cursor: TerminalCursor | null, max: number = Number.POSITIVE_INFINITY): { text: string; cursor: TerminalCursor; reset: boolean; more: boolean } {
    const session = this.#sessions.get(scope);
    if (!session) return { text: "", cursor: { generation: -1, position: 0 }, reset: cursor !== null && cursor.generation !== -1, more: false };
    const reset = cursor === null || cursor.generation !== session.generation;
    const from = reset ? 0 : cursor.position;
    const start = session.total - session.output.retained;
    const skip = Math.max(0, from - start);
    // Only the chunks past the cursor are joined.
    let text = session.output.after(skip, max < Number.POSITIVE_INFINITY ? Math.max(2, Math.floor(max)) : max);
    const end = start + skip + text.length;
    if (end < session.total && (text.charCodeAt(text.length - 1) & 0xfc00) === 0xd800) text = text.slice(0, -1);
    const position = start + skip + text.length;
    if (skip > 0 && (text.charCodeAt(0) & 0xfc00) === 0xdc00) text = text.slice(1);
    return { text, cursor: { generation: session.generation, position }, reset, more: position < session.total };
  }

  #use(scope: string): Session {
    let session = this.#sessions.get(scope);
    if (!session) {
      session = { scope, running: false, command: "", processId: null, output: new Chunks(), total: 0, generation: 0, clean: new Chunks(), stripper: new ControlStripper(), stripped: 0, lastUsed: 0, input: "", writing: false };
      this.#sessions.set(scope, session);
    }
    this.#uses += 1;
    session.lastUsed = this.#uses;
    this.#evict(scope);
    return session;
  }

  #evict(used: string): void {
    const idle = [...this.#sessions.values()]
      .filter((session) => !session.running && session.scope !== used && session.scope !== this.#current)
      .sort((a, b) => a.lastUsed - b.lastUsed);
    let count = this.#sessions.size;
    for (const session of idle) {
      if (count <= IDLE_SESSION_LIMIT) break;
      this.#sessions.delete(session.scope);
      count -= 1;
    }
  }

  #write(session: Session, text: string): void {
    const limit = scrollbackLimit(this.#hooks.settings().scrollback);
    session.output.add(text, limit);
    session.total += text.length;
  }

  /**
   * Brings the agents' copy up to date with the output written since it was last made. Output
   * trimmed away unread is lost to it too: the stripper starts afresh at the retained start.
   */
  #strip(session: Session): void {
    const limit = scrollbackLimit(this.#hooks.settings().scrollback);
    const start = session.total - session.output.retained;
    if (session.stripped < start) {
      session.stripper = new ControlStripper();
      session.clean.discarded = true;
      session.stripped = start;
    }
    const fresh = session.output.after(session.stripped - start);
    session.stripped = session.total;
    const clean = session.stripper.feed(fresh);
    if (clean !== "") session.clean.add(clean, limit);
  }

  #forgetLater(processId: string): void {
    this.#finished.push(processId);
    while (this.#finished.length > KNOWN_PROCESS_LIMIT) {
      const old = this.#finished.shift() as string;
      if (![...this.#sessions.values()].some((session) => session.processId === old)) this.#processes.delete(old);
    }
  }

  #changed(): void {
    this.#version += 1;
    for (const listener of this.#listeners) listener();
  }
}
