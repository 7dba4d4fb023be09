import { describe, expect, it } from "vitest";
import {
  addGuidance, addToParent, EMPTY_MESSAGE, HELD_BEHIND_UNCERTAIN, INTERRUPTED_BY_RELOAD, KEY_REUSED, MAILBOX_FULL, notFromChild, readGuidance,
  recoverAfterReload, REPLAYED_EMPTY_READ, REPLAYED_READ, tooLong, tooManyUndelivered, tooManyUnread, trimStore, updateMessage,
  type MailboxMessage, type MailboxStore,
} from "./mailbox";
import { attentionOrder, cursorOffset, INVALID_CURSOR, MORE_CHILDREN_NOTE, pageMessages, statusPage, type ChildSummary } from "./agentStatus";
import { CHILD_PROMPT_SUFFIX, childSystemPrompt, CREW_BLOCK, crewBlock, MANAGED_CONVERSATIONS_BLOCK } from "./crewInstructions";
import { crewSummary, destinationNotReady, readyDestinations, type ReadinessReadings } from "./readiness";
import { crewLimit, normalizeCrew, normalizeAppSettings, type ChildAgentTarget } from "../settings/model";

const stored = (result: ReturnType<typeof addToParent>): { store: MailboxStore; message: MailboxMessage; repeated: boolean } => {
  if ("error" in result) throw new Error(result.error);
  return result;
};

/** A store after the child sent `count` updates, none of them read. */
function withUpdates(count: number): MailboxStore {
  let store: MailboxStore = {};
  for (let i = 0; i < count; i += 1) store = stored(addToParent(store, "child", "root", { kind: "update", message: `step ${i}` }, i)).store;
  return store;
}

describe("the child's mailbox to its parent", () => {
  it("numbers messages per child and keeps them unread", () => {
    const first = stored(addToParent({}, "child", "root", { kind: "question", message: "Which branch?" }, 10));
    expect(first.message).toMatchObject({ id: "m1", direction: "toParent", kind: "question", state: "unread", createdAt: 10 });
    const second = stored(addToParent(first.store, "child", "root", { kind: "update", message: "Half done" }, 11));
    expect(second.message.id).toBe("m2");
    expect(second.store.child).toMatchObject({ rootThreadId: "root", nextSeq: 3, dropped: 0 });
  });

  it.each([
    ["empty", "  ", EMPTY_MESSAGE],
    ["missing", undefined, EMPTY_MESSAGE],
    ["too long", "x".repeat(4001), tooLong(4001)],
  ])("refuses a %s text", (_name, message, error) => {
    expect(addToParent({}, "child", "root", { kind: "update", message }, 0)).toEqual({ error });
  });

  it("takes 4000 characters, counted as characters rather than UTF-16 units", () => {
    expect("error" in addToParent({}, "child", "root", { kind: "update", message: "😀".repeat(4000) }, 0)).toBe(false);
  });

  it("refuses the 21st unread update without storing it", () => {
    const store = withUpdates(20);
    expect(addToParent(store, "child", "root", { kind: "update", message: "one more" }, 99)).toEqual({ error: tooManyUnread(20) });
    expect(store.child.messages).toHaveLength(20);
  });

  it("counts unanswered questions that were read as still open", () => {
    let store = withUpdates(0);
    for (let i = 0; i < 20; i += 1) {
      store = stored(addToParent(store, "child", "root", { kind: "question", message: `q${i}` }, i)).store;
      store = updateMessage(store, "child", `m${i + 1}`, (message) => ({ ...message, state: "read" }));
    }
    const refused = addToParent(store, "child", "root", { kind: "update", message: "more" }, 50);
    expect(refused).toEqual({
      error: "Your parent has 20 unread updates or unanswered questions from you. Wait for answers before sending more; this message was not saved.",
    });
  });

  it("answers a repeated clientRequestId with the earlier message and refuses it for another text", () => {
    const first = stored(addToParent({}, "child", "root", { kind: "update", message: "done", clientRequestId: "k:1" }, 1));
    const again = stored(addToParent(first.store, "child", "root", { kind: "update", message: "done", clientRequestId: "k:1" }, 2));
    expect(again.repeated).toBe(true);
    expect(again.message.id).toBe("m1");
    expect(addToParent(first.store, "child", "root", { kind: "update", message: "other", clientRequestId: "k:1" }, 3)).toEqual({ error: KEY_REUSED });
    expect("error" in addToParent({}, "child", "root", { kind: "update", message: "x", clientRequestId: "bad key" }, 3)).toBe(true);
    // An identical message still unread is not added twice.
    const same = stored(addToParent(first.store, "child", "root", { kind: "update", message: "done" }, 4));
    expect(same.repeated).toBe(true);
  });

  it("refuses a message that would take the child past 1 MiB", () => {
    const filled = (characters: number): MailboxStore => ({
      child: { rootThreadId: "root", nextSeq: 2, dropped: 0, messages: [{ id: "m1", direction: "toParent", kind: "update", state: "read", text: "é".repeat(characters), createdAt: 0 }] },
    });
    // Two bytes a character: 1,040,000 bytes leave room for 6,000 more, 1,046,000 do not.
    expect("error" in addToParent(filled(520_000), "child", "root", { kind: "update", message: "é".repeat(3000) }, 1)).toBe(false);
    expect(addToParent(filled(523_000), "child", "root", { kind: "update", message: "é".repeat(3000) }, 1)).toEqual({ error: MAILBOX_FULL });
  });

  it("refuses the 51st message of a child", () => {
    let store: MailboxStore = {};
    for (let i = 0; i < 50; i += 1) {
      store = stored(addToParent(store, "child", "root", { kind: "update", message: `u${i}` }, i)).store;
      store = updateMessage(store, "child", `m${i + 1}`, (message) => ({ ...message, state: "read" }));
    }
    expect(addToParent(store, "child", "root", { kind: "update", message: "one more" }, 99)).toEqual({ error: MAILBOX_FULL });
  });
});

describe("the parent's guidance", () => {
  it("answers only messages the child sent and marks the question answered", () => {
    const asked = stored(addToParent({}, "child", "root", { kind: "question", message: "Which branch?" }, 1)).store;
    expect(addGuidance(asked, "child", "root", { message: "main", replyTo: "m9" }, 2)).toEqual({ error: notFromChild("m9") });
    const answered = stored(addGuidance(asked, "child", "root", { message: "main", replyTo: "m1" }, 3));
    expect(answered.message).toMatchObject({ id: "m2", direction: "toChild", kind: "guidance", state: "queued", replyTo: "m1" });
    expect(answered.store.child.messages[0]).toMatchObject({ answeredAt: 3, state: "read" });
    expect(addGuidance(answered.store, "child", "root", { message: "again", replyTo: "m2" }, 4)).toEqual({ error: notFromChild("m2") });
  });

  it("holds at most 8 undelivered messages per child", () => {
    let store: MailboxStore = {};
    for (let i = 0; i < 8; i += 1) store = stored(addGuidance(store, "child", "root", { message: `g${i}` }, i)).store;
    expect(addGuidance(store, "child", "root", { message: "g8" }, 9)).toEqual({ error: tooManyUndelivered(8) });
  });

  it("after a reload fails what was being delivered as uncertain and holds back what queued behind it", () => {
    let store: MailboxStore = {};
    for (const text of ["first", "second", "third"]) store = stored(addGuidance(store, "child", "root", { message: text }, 1)).store;
    store = updateMessage(store, "child", "m1", (message) => ({ ...message, state: "delivered", via: "steer" }));
    store = updateMessage(store, "child", "m2", (message) => ({ ...message, state: "delivering" }));
    const other = stored(addGuidance(store, "other", "root", { message: "untouched" }, 1)).store;
    const recovered = recoverAfterReload(other, 50);
    expect(recovered.child.messages.map((message) => [message.state, message.reason ?? null, message.uncertain ?? false])).toEqual([
      ["delivered", null, false],
      ["failed", INTERRUPTED_BY_RELOAD, true],
      ["failed", HELD_BEHIND_UNCERTAIN, false],
    ]);
    expect(recovered.other.messages[0].state).toBe("queued");
  });

  it("is read by the child once, and a replay key repeats that read", () => {
    let store: MailboxStore = {};
    store = stored(addGuidance(store, "child", "root", { message: "use main" }, 1)).store;
    const read = readGuidance(store, "child", "r-1", 5);
    if ("error" in read) throw new Error(read.error);
    expect(read.messages.map((message) => [message.text, message.state, message.via])).toEqual([["use main", "delivered", "read"]]);
    const replay = readGuidance(read.store, "child", "r-1", 6);
    expect(replay).toMatchObject({ note: REPLAYED_READ, messages: [{ text: "use main" }] });
    const empty = readGuidance(read.store, "child", "r-2", 7);
    if ("error" in empty) throw new Error(empty.error);
    expect(empty.messages).toEqual([]);
    expect(readGuidance(empty.store, "child", "r-2", 8)).toMatchObject({ note: REPLAYED_EMPTY_READ, messages: [] });
  });
});

describe("the store's limit", () => {
  it("drops the oldest settled messages first and counts them", () => {
    const big = "x".repeat(3000);
    const store: MailboxStore = {};
    for (let child = 0; child < 2; child += 1) {
      const messages: MailboxMessage[] = [];
      for (let i = 0; i < 400; i += 1) {
        messages.push({ id: `m${i + 1}`, direction: "toParent", kind: "update", state: i < 399 ? "read" : "unread", text: big, createdAt: child * 1000 + i });
      }
      store[`c${child}`] = { rootThreadId: "root", nextSeq: 401, dropped: 0, messages };
    }
    const trimmed = trimStore(store);
    expect(new TextEncoder().encode(JSON.stringify(trimmed)).length).toBeLessThanOrEqual(2 * 1024 * 1024);
    expect(trimmed.c0.dropped).toBeGreaterThan(0);
    // The first child's messages are older, so they go first; unread ones stay.
    expect(trimmed.c0.dropped).toBeGreaterThanOrEqual(trimmed.c1.dropped);
    expect(trimmed.c0.messages.at(-1)?.state).toBe("unread");
    expect(trimmed.c1.messages.at(-1)?.state).toBe("unread");
  });
});

describe("agent_status paging", () => {
  const child = (childId: string, phase: ChildSummary["phase"], createdAt: number, needsAttention = false): ChildSummary => ({ childId, phase, createdAt, needsAttention });

  it("orders by attention, then phase, newest first, then id", () => {
    const ordered = attentionOrder([
      child("a", "accepted", 9), child("b", "running", 1), child("c", "failed", 5, true), child("d", "running", 3), child("e", "unknown", 0),
      child("f", "awaiting_review", 2), child("g", "cancelled", 8), child("h", "completed", 7), child("i", "running", 3),
    ]);
    expect(ordered.map((entry) => entry.childId)).toEqual(["c", "e", "d", "i", "b", "f", "g", "a", "h"]);
  });

  it.each([
    [undefined, 0], [null, 0], ["p1:40", 40], ["p1:999999", 999999],
    ["p1:4a", { error: INVALID_CURSOR }], ["p1:", { error: INVALID_CURSOR }], ["p2:40", { error: INVALID_CURSOR }],
    ["p1:1234567", { error: INVALID_CURSOR }], [40, { error: INVALID_CURSOR }],
  ])("reads the cursor %j", (cursor, expected) => {
    expect(cursorOffset(cursor)).toEqual(expected);
  });

  it("pages 40 children and names the next page", () => {
    const children = Array.from({ length: 85 }, (_, i) => child(`c${String(i).padStart(2, "0")}`, i < 60 ? "running" : "failed", 1000 - i));
    const first = statusPage(children, undefined);
    if ("error" in first) throw new Error(first.error);
    expect(first.children).toHaveLength(40);
    expect(first.nextCursor).toBe("p1:40");
    expect(first.notes[0]).toBe(MORE_CHILDREN_NOTE);
    expect(first.omittedChildren).toBe(45);
    expect(first.omittedByPhase).toEqual({ running: 20, failed: 25 });
    const second = statusPage(children, "p1:40");
    if ("error" in second) throw new Error(second.error);
    expect(second.children[0].childId).toBe("c40");
    expect(second.nextCursor).toBe("p1:80");
    const last = statusPage(children, second.nextCursor);
    if ("error" in last) throw new Error(last.error);
    expect(last.children).toHaveLength(5);
    expect(last.nextCursor).toBeNull();
  });

  it("shows at most 4 messages per child and 12 per page", () => {
    const unread = (count: number) => Array.from({ length: count }, (_, i): MailboxMessage => ({
      id: `m${i + 1}`, direction: "toParent", kind: "update", state: "unread", text: "t", createdAt: i,
    }));
    const shown = pageMessages(["a", "b", "c", "d"], (id) => (id === "b" ? unread(1) : unread(6)));
    expect([...shown.entries()].map(([id, messages]) => [id, messages.length])).toEqual([["a", 4], ["b", 1], ["c", 4], ["d", 3]]);
  });
});

describe("the crew's instructions", () => {
  it("puts the managed-conversation block after the crew block only when children are managed", () => {
    expect(crewBlock(false)).toBe(CREW_BLOCK);
    expect(crewBlock(true)).toBe(`${CREW_BLOCK}\n\n${MANAGED_CONVERSATIONS_BLOCK}`);
    expect(CREW_BLOCK.startsWith("Tavrin Zedi-managed sub-agent delegation is active for this conversation. Always interpret")).toBe(true);
  });

  it("ends a managed child's system prompt with the suffix after a blank line", () => {
    expect(childSystemPrompt("Be brief.")).toBe(`Be brief.\n\n${CHILD_PROMPT_SUFFIX}`);
    expect(childSystemPrompt("  ")).toBe(CHILD_PROMPT_SUFFIX);
    expect(CHILD_PROMPT_SUFFIX.endsWith("You cannot start sub-agents of your own.")).toBe(true);
  });
});

describe("destination readiness", () => {
  const allReady: ReadinessReadings = {
    openAiSignedIn: true, claudeReady: true, codexRuntimeAvailable: true, openRouterReady: true, lmStudioReady: true, cursorReady: true,
  };
  const target = (provider: string, model = "", extra: Partial<ChildAgentTarget> = {}) => ({ provider, model, ...extra }) as ChildAgentTarget;

  it.each([
    ["an unknown provider", target("mistral"), allReady, "Unknown provider."],
    ["a compaction window out of range", target("claude", "", { autoCompactTokens: 99_999 }), allReady, "Auto-compaction must be a whole number from 100,000 to 1,000,000 tokens."],
    ["Cursor with a compaction window", target("cursor", "", { autoCompactTokens: 200_000 }), allReady, "Cursor does not support a configurable auto-compaction window. Choose provider default."],
    ["OpenRouter without a qualified model", target("openrouter", "grok"), allReady, "OpenRouter needs a fully qualified model, for example `x-ai/grok-4.5`."],
    ["LM Studio without a model", target("lmstudio"), allReady, "Choose a model available from the LM Studio server."],
    ["OpenAI with a routed model", target("openai", "x-ai/grok"), allReady, "That model is not addressable through the OpenAI provider."],
    ["Claude with an option for a model", target("claude", "--debug"), allReady, "That model identity cannot be passed to the Claude Zedi CLI."],
    ["OpenRouter without the runtime", target("openrouter", "x-ai/grok-4.5"), { ...allReady, codexRuntimeAvailable: false }, "The OpenAI runtime is not installed."],
    ["OpenAI signed out", target("openai"), { ...allReady, openAiSignedIn: false }, "Sign in to ChatGPT or use an OpenAI API key first."],
    ["OpenRouter without a key", target("openrouter", "x-ai/grok-4.5"), { ...allReady, openRouterReady: false }, "Add an OpenRouter API key first."],
    ["LM Studio stopped", target("lmstudio", "qwen"), { ...allReady, lmStudioReady: false }, "Start LM Studio's local server and refresh its models first."],
    ["Claude not installed", target("claude"), { ...allReady, claudeReady: false }, "Install Claude Zedi, then sign in or add an Anthropic API key first."],
    ["Cursor signed out", target("cursor"), { ...allReady, cursorReady: false }, "Install and sign in to Cursor Agent first."],
    ["a ready Claude destination", target("claude"), allReady, null],
  ])("%s", (_name, destination, readings, expected) => {
    expect(destinationNotReady(destination, readings)).toBe(expected);
  });

  it("offers only enabled, ready destinations and summarises the crew", () => {
    const crew = normalizeCrew({ targets: [
      { id: "reviewer", provider: "claude" },
      { id: "fast", provider: "cursor", autoCompactTokens: 200_000 },
      { id: "off", provider: "openai", enabled: false },
    ] });
    expect(readyDestinations(crew, allReady).map((entry) => entry.id)).toEqual(["reviewer"]);
    expect(crewSummary(crew, allReady)).toBe("1 of 2 ready");
    expect(crewSummary(crew, { ...allReady, claudeReady: false })).toBe("No destination ready");
    expect(crewSummary({ ...crew, enabled: false }, allReady)).toBe("No sub-agents configured");
    expect(crewSummary(normalizeCrew({ targets: [{ id: "reviewer", provider: "claude" }] }), allReady)).toBe("1 destination");
  });

  it("keeps the crew limit within the enabled destinations and presets at 12", () => {
    const two = normalizeCrew({ targets: [{ id: "a", provider: "claude" }, { id: "b", provider: "cursor" }] });
    expect(crewLimit(5, two)).toBe(2);
    expect(crewLimit(2, { ...two, targets: [two.targets[0], { ...two.targets[1], enabled: false }] })).toBe(1);
    const presets = Array.from({ length: 14 }, (_, i) => ({ id: `p${i}`, name: `P${i}`, policy: { enabled: true, maxConcurrent: 1, childAgents: { targets: [] } } }));
    expect(normalizeAppSettings({ childAgentPresets: presets }).childAgentPresets).toHaveLength(12);
  });
});
