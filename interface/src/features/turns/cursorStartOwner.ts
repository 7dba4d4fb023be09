// Who may open a Cursor turn in a thread. Every start of a Cursor turn makes a new owner, the
// thread's head; events name the start they belong to, and only the head's may open a turn.
// An owner released after a refused start hands the thread back to the nearest earlier owner
// still open, so that the turn it runs keeps receiving its events.

export interface CursorStartOwner {
  readonly token: number;
  readonly startRequestId: string;
  turnId: string | undefined;
  closed: boolean;
  settled: boolean;
  stopped: boolean;
  previous: CursorStartOwner | null;
}

/** What a claim decided for one event. */
export interface CursorClaim {
  mayActivate: boolean;
  /** The owner of the event's turn was stopped. */
  stopped: boolean;
}

interface ClosedTurn {
  token: number;
  closed: boolean;
  stopped: boolean;
}

const CLOSED_TURN_LIMIT = 200;
const TURN_OWNER_LIMIT = 400;

const turnKey = (threadId: string, turnId: string) => `${threadId}\u0000${turnId}`;

export class CursorStartOwners {
  #heads = new Map<string, CursorStartOwner>();
  /** Owners by the turn they are bound to, while their thread is known. */
  #byTurn = new Map<string, CursorStartOwner>();
  #closedTurns = new Map<string, ClosedTurn>();
  #nextToken = 1;
  #uuid: () => string;

  constructor(uuid: () => string = () => crypto.randomUUID()) {
    this.#uuid = uuid;
  }

  /** A new start makes a new owner the thread's current one. */
  begin(threadId: string, startRequestId: string = this.#uuid()): CursorStartOwner {
    const owner: CursorStartOwner = {
      token: this.#nextToken++, startRequestId, turnId: undefined, closed: false, settled: false, stopped: false,
      previous: this.#open(this.#heads.get(threadId) ?? null),
    };
    this.#heads.set(threadId, owner);
    return owner;
  }

  head(threadId: string): CursorStartOwner | null {
    return this.#heads.get(threadId) ?? null;
  }

  /** An owner is current only while it is the thread's head and not closed. */
  isCurrent(threadId: string, owner: CursorStartOwner): boolean {
    return this.#heads.get(threadId) === owner && !owner.closed;
  }

  /** The nearest owner from this one back that is neither closed nor settled. */
  #open(owner: CursorStartOwner | null): CursorStartOwner | null {
    let current = owner;
    while (current && (current.closed || current.settled)) current = current.previous;
    return current;
  }

  bind(threadId: string, owner: CursorStartOwner, turnId: string): void {
    owner.turnId = turnId;
    this.#byTurn.set(turnKey(threadId, turnId), owner);
    if (this.#byTurn.size <= TURN_OWNER_LIMIT) return;
    // Owners of finished turns go first, oldest first; the closed-turn map keeps what they decided.
    for (const [key, known] of this.#byTurn) {
      if (this.#byTurn.size <= TURN_OWNER_LIMIT) break;
      if (known.closed || known.settled) this.#byTurn.delete(key);
    }
  }

  /** Closes the owner; when it was the head, the nearest earlier owner not closed becomes current (or none). */
  release(threadId: string, owner: CursorStartOwner): void {
    owner.closed = true;
    if (owner.turnId !== undefined) this.#remember(threadId, owner);
    if (this.#heads.get(threadId) !== owner) return;
    let earlier = owner.previous;
    while (earlier && earlier.closed) earlier = earlier.previous;
    if (earlier) this.#heads.set(threadId, earlier);
    else this.#heads.delete(threadId);
  }

  #remember(threadId: string, owner: CursorStartOwner): void {
    const key = turnKey(threadId, owner.turnId!);
    this.#closedTurns.delete(key);
    this.#closedTurns.set(key, { token: owner.token, closed: owner.closed, stopped: owner.stopped });
    while (this.#closedTurns.size > CLOSED_TURN_LIMIT) this.#closedTurns.delete(this.#closedTurns.keys().next().value as string);
  }

  /** The owner of a thread's turn, when one is known. */
  ownerOf(threadId: string, turnId: string): CursorStartOwner | null {
    return this.#byTurn.get(turnKey(threadId, turnId)) ?? null;
  }

  /** Stop was asked of this owner's work. */
  markStopped(threadId: string, owner: CursorStartOwner): void {
    owner.stopped = true;
    if (owner.turnId !== undefined && this.#closedTurns.has(turnKey(threadId, owner.turnId))) this.#remember(threadId, owner);
  }

  /**
   * Whether an event of (thread, turn, start request) may open its turn. The head is bound to
   * the turn when it may; a thread without a head gets one for an event that names no start.
   */
  claim(threadId: string, turnId: string, startRequestId: string | null): CursorClaim {
    const key = turnKey(threadId, turnId);
    const own = this.#byTurn.get(key);
    const closedTurn = this.#closedTurns.get(key);
    const stopped = own?.stopped === true || closedTurn?.stopped === true;
    const head = this.#heads.get(threadId) ?? null;
    const refuse = { mayActivate: false, stopped };
    if (startRequestId !== null && startRequestId !== head?.startRequestId) return refuse;
    if (startRequestId === null && head && head.turnId === undefined && head.startRequestId !== "") return refuse;
    if (own && (own.closed || (head !== null && own.token !== head.token))) return refuse;
    if (closedTurn && (closedTurn.closed || (head !== null && closedTurn.token !== head.token))) return refuse;
    if (head && head.turnId !== undefined && head.turnId !== turnId) return refuse;
    const owner = head ?? this.begin(threadId, "");
    if (owner.turnId === undefined) this.bind(threadId, owner, turnId);
    return { mayActivate: true, stopped: owner.stopped };
  }

  /** (thread, turn, start request) is the thread's current owner; a missing start request is not compared. */
  isCurrentOwner(threadId: string, turnId: string, startRequestId: string | null): boolean {
    const head = this.#heads.get(threadId);
    if (!head || head.closed || head.turnId !== turnId) return false;
    return startRequestId === null || head.startRequestId === startRequestId;
  }

  isSettled(threadId: string, turnId: string): boolean {
    return this.#byTurn.get(turnKey(threadId, turnId))?.settled === true;
  }

  /** The turn ended: its owner is settled and no longer takes events. */
  settle(threadId: string, turnId: string): void {
    const owner = this.#byTurn.get(turnKey(threadId, turnId));
    if (owner) owner.settled = true;
  }

  /**
   * The chain as the core reports it when a view reconnects: the turn it knows becomes the
   * thread's head unless the page already owns that turn.
   */
  restore(threadId: string, state: { turnId: string; startRequestId: string | null; stopped: boolean; settled: boolean }): CursorStartOwner {
    const known = this.#byTurn.get(turnKey(threadId, state.turnId));
    if (known) return known;
    // The page's own start, still waiting for its answer: its owner takes the turn.
    const head = this.#heads.get(threadId);
    if (head && !head.closed && head.turnId === undefined && state.startRequestId !== null && head.startRequestId === state.startRequestId) {
      this.bind(threadId, head, state.turnId);
      return head;
    }
    const owner = this.begin(threadId, state.startRequestId ?? "");
    this.bind(threadId, owner, state.turnId);
    owner.stopped = state.stopped;
    owner.settled = state.settled;
    return owner;
  }

  /** A removed thread's chain and remembered turns. */
  forget(threadId: string): void {
    this.#heads.delete(threadId);
    const prefix = `${threadId}\u0000`;
    for (const key of [...this.#byTurn.keys()]) if (key.startsWith(prefix)) this.#byTurn.delete(key);
    for (const key of [...this.#closedTurns.keys()]) if (key.startsWith(prefix)) this.#closedTurns.delete(key);
  }
}
