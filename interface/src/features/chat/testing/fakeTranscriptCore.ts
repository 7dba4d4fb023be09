// An in-memory stand-in for the core's transcript commands, for tests: it keeps the write
// position as the core does (generation, last chunk, first unsealed chunk), pages newest
// first by chunk, and refuses with the core's own sentences.
import type { TranscriptWritePosition } from "../../../bridge/commands";
import type { ThreadRecord } from "../threadRecords";
import type { LocalProvider, TranscriptCommands, TranscriptPage, TranscriptValue } from "../transcripts";
import type { ThreadActivity, ThreadMessage } from "../types";

interface Chunk {
  messages: ThreadMessage[];
  activities: ThreadActivity[];
}

interface Row {
  thread: ThreadRecord;
  cursorSessionId?: string;
  chunks: Chunk[];
  generation: number;
  tailSeq: number;
}

const turnOf = (item: { turnId?: string }) => item.turnId ?? "__pending__";

function chunksOf(value: Pick<TranscriptValue, "messages" | "activities">): Chunk[] {
  const items = [...value.messages.map((item) => ({ item, message: true })), ...value.activities.map((item) => ({ item, message: false }))]
    .sort((a, b) => (a.item.timelineOrder ?? Infinity) - (b.item.timelineOrder ?? Infinity));
  const chunks = new Map<string, Chunk>();
  for (const { item, message } of items) {
    const chunk = chunks.get(turnOf(item)) ?? { messages: [], activities: [] };
    if (message) chunk.messages.push(item as ThreadMessage);
    else chunk.activities.push(item as ThreadActivity);
    chunks.set(turnOf(item), chunk);
  }
  return [...chunks.values()];
}

export class FakeTranscriptCore implements TranscriptCommands {
  rows = new Map<string, Row>();
  /** Every write as "snapshot", "tail", "tail+seal" or "metadata". */
  writes: string[] = [];
  failNext: string | null = null;
  deleted: string[] = [];

  static key(provider: string, threadId: string) {
    return `${provider}:${threadId}`;
  }

  row(provider: string, threadId: string): Row | undefined {
    return this.rows.get(FakeTranscriptCore.key(provider, threadId));
  }

  position(row: Row): TranscriptWritePosition {
    return { generation: row.generation, headSeq: row.chunks.length - 1, tailSeq: row.tailSeq };
  }

  /** The stored items, oldest chunk first. */
  stored(provider: string, threadId: string): { messages: ThreadMessage[]; activities: ThreadActivity[] } {
    const chunks = this.row(provider, threadId)?.chunks ?? [];
    return { messages: chunks.flatMap((chunk) => chunk.messages), activities: chunks.flatMap((chunk) => chunk.activities) };
  }

  /** Another window changes the stored copy. */
  bumpGeneration(provider: string, threadId: string) {
    this.row(provider, threadId)!.generation += 1;
  }

  #failure() {
    const failure = this.failNext;
    this.failNext = null;
    if (failure) throw failure;
  }

  async snapshotWrite(provider: LocalProvider, value: TranscriptValue) {
    this.#failure();
    this.writes.push("snapshot");
    const key = FakeTranscriptCore.key(provider, value.thread.id);
    const before = this.rows.get(key);
    const chunks = chunksOf(value);
    if (chunks.length === 0) chunks.push({ messages: [], activities: [] });
    const row: Row = { thread: value.thread, cursorSessionId: value.cursorSessionId, chunks, generation: (before?.generation ?? 0) + 1, tailSeq: chunks.length };
    this.rows.set(key, row);
    return this.position(row);
  }

  async tailWrite(provider: LocalProvider, value: TranscriptValue, expectedGeneration: number, seal: boolean) {
    this.#failure();
    const row = this.rows.get(FakeTranscriptCore.key(provider, value.thread.id));
    if (!row) throw "Local transcript no longer exists";
    if (row.generation !== expectedGeneration) throw `Local transcript generation is stale (expected ${expectedGeneration}, current ${row.generation})`;
    const chunks = chunksOf(value);
    if (chunks.length > 1) throw "Local transcript tail spans more than one turn";
    this.writes.push(seal ? "tail+seal" : "tail");
    row.chunks = [...row.chunks.slice(0, row.tailSeq), ...chunks];
    row.thread = value.thread;
    row.cursorSessionId = value.cursorSessionId;
    row.generation += 1;
    if (seal) row.tailSeq += chunks.length;
    return this.position(row);
  }

  async metadataWrite(provider: LocalProvider, threadId: string, thread: ThreadRecord, cursorSessionId: string | null, expectedGeneration: number) {
    this.#failure();
    const row = this.rows.get(FakeTranscriptCore.key(provider, threadId));
    if (!row) throw "Local transcript no longer exists";
    if (row.generation !== expectedGeneration) throw `Local transcript generation is stale (expected ${expectedGeneration}, current ${row.generation})`;
    this.writes.push("metadata");
    row.thread = thread;
    row.cursorSessionId = cursorSessionId ?? undefined;
    return this.position(row);
  }

  async writeStateRead(provider: LocalProvider, threadId: string) {
    const row = this.rows.get(FakeTranscriptCore.key(provider, threadId));
    return row ? this.position(row) : null;
  }

  async fullRead(provider: LocalProvider, threadId: string): Promise<TranscriptValue | null> {
    const row = this.rows.get(FakeTranscriptCore.key(provider, threadId));
    if (!row) return null;
    return { thread: row.thread, ...(row.cursorSessionId !== undefined ? { cursorSessionId: row.cursorSessionId } : {}), ...this.stored(provider, threadId) };
  }

  /** One chunk per page, newest first; the cursor names the next older chunk. */
  async pageRead(provider: LocalProvider, threadId: string, cursor: string | null): Promise<TranscriptPage | null> {
    const row = this.rows.get(FakeTranscriptCore.key(provider, threadId));
    if (!row) return null;
    let seq = row.chunks.length - 1;
    if (cursor !== null) {
      const [generation, at] = cursor.split(":").map(Number);
      if (generation !== row.generation || at > row.chunks.length - 1) throw "Local transcript cursor is stale";
      seq = at;
    }
    const chunk = row.chunks[seq] ?? { messages: [], activities: [] };
    return {
      thread: row.thread,
      ...(row.cursorSessionId !== undefined ? { cursorSessionId: row.cursorSessionId } : {}),
      messages: chunk.messages,
      activities: chunk.activities,
      nextCursor: seq > 0 ? `${row.generation}:${seq - 1}` : null,
      ...this.position(row),
      byteLen: 0,
    };
  }

  async rename(provider: LocalProvider, threadId: string, name: string) {
    const row = this.rows.get(FakeTranscriptCore.key(provider, threadId));
    if (!row) throw "Local transcript no longer exists";
    row.thread = { ...row.thread, name };
    return null;
  }

  async remove(key: string) {
    this.deleted.push(key);
    const match = /^zelk\.(claude|cursor)Thread\.(.+)$/.exec(key);
    if (match) this.rows.delete(FakeTranscriptCore.key(match[1], match[2]));
    return null;
  }

  searchAnswer: unknown = { hits: [], incomplete: false };
  async search() {
    return this.searchAnswer;
  }
}
