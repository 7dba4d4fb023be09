import { describe, expect, it } from "vitest";
import { normalizeCrew } from "../settings/model";
import { AWAITING_REVIEW_NOTE, ChildAgents, NOT_DISPATCHED, type ChildAgentDeps, type ChildLinks, type ChildState } from "./childAgents";
import type { ChildAgentRequest } from "./childAgentRequests";
import {
  ACCEPTED, ALREADY_ACCEPTED, ChildConversations, DELIVERY_IN_PROGRESS, FOLLOW_UP_STARTED, mailboxBadges, NOT_A_MANAGED_CHILD, notDelivered, ONE_SHOT_CHILD,
  REVIEW_TOKEN_NEEDED, REVIEW_TOKEN_OUTDATED, STEERED, type FollowUpStart,
} from "./childConversations";
import { notFromChild, type MailboxStore } from "./mailbox";

const crew = normalizeCrew({ targets: [{ id: "reviewer", provider: "claude", model: "claude-sonnet-5" }] });

/**
 * A parent ("root") with a crew of managed conversations (or one-shot children), its children
 * started at once; follow-ups, steers and the core's slots answer as told.
 */
function page(options: { managed?: boolean; followUp?: () => FollowUpStart; reactivateRefusal?: string; steer?: boolean } = {}) {
  let links: ChildLinks = {};
  let mailbox: MailboxStore = {};
  let clock = 1000;
  const calls: string[] = [];
  const states = new Map<string, ChildState>();
  let turns = 0;
  const finishTurn = (child: string, result: string) => {
    turns += 1;
    states.set(child, { working: false, ended: "completed", result, lastTurnId: `turn-${turns}` });
    children.sweep();
  };
  const deps: ChildAgentDeps = {
    readLinks: () => links,
    writeLinks: (next) => {
      links = next;
    },
    crewOf: () => ({ targets: crew.targets, maxConcurrent: 2, collaborationV2: options.managed !== false }),
    registrationOf: () => "registration-1",
    notReady: () => null,
    scopeOf: () => ({ cwd: "/work/project", projectId: "p1", projectPath: "/work/project", permission: "ask" }),
    parentStopped: () => false,
    startChild: async (request) => {
      calls.push(`start managed=${request.managed}`);
      await request.dispatching("child-1");
      states.set("child-1", { working: true, ended: null, result: null, lastTurnId: null });
      return { outcome: "started", threadId: "child-1" };
    },
    claim: async () => null,
    finished: async (_session, child, activation) => {
      calls.push(`finished ${child} ${activation}`);
      return null;
    },
    removeThread: async () => undefined,
    childState: (child) => states.get(child) ?? { working: false, ended: null, result: null, lastTurnId: null },
    stopChild: async () => undefined,
    audit: (kind) => calls.push(`audit ${kind}`),
    now: () => clock,
    changed: async (ms) => {
      clock += ms;
    },
    readMailbox: () => mailbox,
    writeMailbox: (store) => {
      mailbox = store;
    },
  };
  const children = new ChildAgents(deps);
  const conversations = new ChildConversations(children, {
    childState: deps.childState,
    reactivate: async (_session, child) => {
      calls.push(`reactivate ${child}`);
      if (options.reactivateRefusal) throw options.reactivateRefusal;
      return "activation-1";
    },
    finished: deps.finished,
    continueChild: async (child, text) => {
      calls.push(`follow-up ${child} ${text}`);
      const outcome = options.followUp?.() ?? { outcome: "started" };
      if (outcome.outcome === "started") states.set(child, { ...states.get(child)!, working: true });
      return outcome;
    },
    steerChild: async (child, text) => {
      calls.push(`steer ${child} ${text}`);
      return options.steer ?? true;
    },
    audit: deps.audit,
    now: deps.now,
    changed: deps.changed,
  });
  const request = (tool: string, args: Record<string, unknown>, sessionId = "session-1"): ChildAgentRequest => ({
    requestId: `request-${tool}`, sessionId, registrationId: "registration-1", tool, arguments: args,
  });
  const tools = { ...children.tools(), ...conversations.tools() };
  const run = (tool: string, args: Record<string, unknown>, thread = "root") => tools[tool](request(tool, args), thread) as Promise<Record<string, unknown>>;
  return { children, conversations, run, calls, states, finishTurn, links: () => links, mailbox: () => mailbox };
}

const refusal = async (promise: Promise<unknown>) => promise.then(() => "ok", (error: unknown) => String(error));

async function spawned(options: Parameters<typeof page>[0] = {}) {
  const fixture = page(options);
  await fixture.run("spawn_tavrin_agent", { target: "reviewer", prompt: "Review the greeting." });
  return fixture;
}

describe("a managed child's messages to its parent", () => {
  it("stores a question; collect returns early with it, and it stays open (a Question badge) until answered", async () => {
    const { run, links, mailbox, calls } = await spawned();
    expect(calls[0]).toBe("start managed=true");
    expect(links()["child-1"].signoff).toBe("required");
    const stored = await run("message_parent", { kind: "question", message: "Which file?", clientRequestId: "q-1" }, "child-1");
    expect(stored).toMatchObject({ status: "stored", messageId: "m1" });
    // The same key again is the same message, not a second one.
    expect(await run("message_parent", { kind: "question", message: "Which file?", clientRequestId: "q-1" }, "child-1")).toMatchObject({ messageId: "m1" });

    const collected = await run("collect_agent", { childId: "child-1", timeoutSeconds: 30 });
    expect(collected).toMatchObject({ status: "running", messages: [{ id: "m1", kind: "question", text: "Which file?" }] });
    expect(mailbox()["child-1"].messages[0].state).toBe("read");
    // Reading is not answering: a single-child status still shows the open question.
    expect(await run("agent_status", { childId: "child-1" })).toMatchObject({ messages: [{ id: "m1" }] });
    expect(mailboxBadges(mailbox()["child-1"].messages)).toEqual(["Question"]);

    expect(await refusal(run("send_agent_message", { childId: "child-1", message: "README.md", replyTo: "m7" }))).toBe(notFromChild("m7"));
    expect(await run("send_agent_message", { childId: "child-1", message: "README.md", replyTo: "m1" })).toMatchObject({ delivery: "delivered", via: "steer", note: STEERED });
    expect(calls).toContain("steer child-1 README.md");
    expect(mailboxBadges(mailbox()["child-1"].messages)).toEqual([]);
  });

  it.each([
    ["a one-shot child", { managed: false }, "child-1"],
    ["the parent itself", {}, "root"],
  ])("refuses message_parent from %s", async (_name, options, thread) => {
    const { run } = await spawned(options);
    expect(await refusal(run("message_parent", { kind: "update", message: "hi" }, thread))).toBe(NOT_A_MANAGED_CHILD);
  });

  it("refuses parent messaging and sign-off of a one-shot child", async () => {
    const { run } = await spawned({ managed: false });
    expect(await refusal(run("send_agent_message", { childId: "child-1", message: "more" }))).toBe(ONE_SHOT_CHILD);
    expect(await refusal(run("accept_agent", { childId: "child-1", reviewToken: "review-1" }))).toBe(ONE_SHOT_CHILD);
  });

  it("the child reads queued guidance once; the same replay key repeats that read", async () => {
    const { run } = await spawned({ steer: false });
    await run("send_agent_message", { childId: "child-1", message: "Also check the tests." });
    const first = await run("read_parent_messages", { replayKey: "read-1" }, "child-1");
    expect(first).toMatchObject({ messages: [{ id: "m1", text: "Also check the tests." }] });
    expect(first.note).toBeUndefined();
    expect(await run("read_parent_messages", { replayKey: "read-1" }, "child-1")).toMatchObject({ messages: [{ id: "m1" }], note: expect.stringContaining("repeated") });
    const empty = await run("read_parent_messages", { waitSeconds: 2 }, "child-1");
    expect(empty.messages).toEqual([]);
  });
});

describe("follow-up turns and sign-off", () => {
  it("continues an idle child with a follow-up turn, collects it with a review token, refuses a stale one and accepts the latest", async () => {
    const { run, finishTurn, calls, links } = await spawned();
    finishTurn("child-1", "First review.");
    const first = await run("collect_agent", { childId: "child-1" });
    expect(first).toMatchObject({ status: "awaiting_review", result: "First review.", reviewToken: "review-1", note: AWAITING_REVIEW_NOTE });

    const sent = await run("send_agent_message", { childId: "child-1", message: "Look at README.md too." });
    expect(sent).toMatchObject({ delivery: "delivered", via: "turn", note: FOLLOW_UP_STARTED });
    expect(calls).toEqual(expect.arrayContaining(["reactivate child-1", "follow-up child-1 Look at README.md too.", "audit childAgent.followUp"]));
    expect(links()["child-1"]).toMatchObject({ activationId: "activation-1", followUps: 1 });
    // The follow-up runs: the old result is not this turn's, and the old token no longer signs off.
    expect(await run("collect_agent", { childId: "child-1", timeoutSeconds: 1 })).toMatchObject({ status: "running" });
    expect(await refusal(run("accept_agent", { childId: "child-1", reviewToken: "review-1" }))).toContain("still preparing, running");

    finishTurn("child-1", "README reviewed too.");
    expect(calls).toContain("finished child-1 activation-1");
    expect(await refusal(run("accept_agent", { childId: "child-1", reviewToken: "review-1" }))).toBe(REVIEW_TOKEN_OUTDATED);
    const second = await run("collect_agent", { childId: "child-1" });
    expect(second).toMatchObject({ status: "awaiting_review", result: "README reviewed too.", reviewToken: "review-2" });
    expect(await refusal(run("accept_agent", { childId: "child-1", reviewToken: "review-1" }))).toBe(REVIEW_TOKEN_OUTDATED);
    expect(await run("accept_agent", { childId: "child-1", reviewToken: "review-2", note: "Thanks." })).toMatchObject({ status: "accepted", note: ACCEPTED });
    expect(links()["child-1"]).toMatchObject({ acceptedBy: "parent", acceptNote: "Thanks." });
    expect(calls).toContain("audit childAgent.accepted");
    expect(await refusal(run("send_agent_message", { childId: "child-1", message: "One more thing." }))).toBe(ALREADY_ACCEPTED);
    expect(await run("agent_status", { childId: "child-1" })).toMatchObject({ status: "accepted" });
  });

  it("a follow-up caught starting by a reload counts as unconfirmed until the child's turn ends", async () => {
    const { run, finishTurn, children, links, calls } = await spawned({ followUp: () => ({ outcome: "started" }) });
    finishTurn("child-1", "Done.");
    await run("send_agent_message", { childId: "child-1", message: "More." });
    children.updateLink("child-1", (link) => ({ ...link, activationPending: true }));
    children.recoverActivations();
    expect(links()["child-1"]).toMatchObject({ activationPending: false, uncertain: true });
    expect(await run("agent_status", { childId: "child-1" })).toMatchObject({ status: "unknown" });
    finishTurn("child-1", "Also done.");
    expect(calls).toContain("finished child-1 activation-1");
    expect(await run("collect_agent", { childId: "child-1" })).toMatchObject({ status: "awaiting_review", result: "Also done.", reviewToken: "review-2" });
  });

  it("needs a collected result before accepting", async () => {
    const { run, finishTurn } = await spawned();
    finishTurn("child-1", "Done.");
    expect(await refusal(run("accept_agent", { childId: "child-1", reviewToken: "review-1" }))).toBe(REVIEW_TOKEN_NEEDED);
  });

  it("a follow-up the provider never received gives the slot back and leaves the child idle as before", async () => {
    const { run, finishTurn, calls, links, mailbox } = await spawned({ followUp: () => ({ outcome: "failed", error: `${NOT_DISPATCHED} Claude Zedi is not signed in.` }) });
    finishTurn("child-1", "Done.");
    const sent = await run("send_agent_message", { childId: "child-1", message: "More." });
    expect(sent).toMatchObject({ delivery: "failed", note: "Not delivered: Claude Zedi is not signed in." });
    expect(calls).toEqual(expect.arrayContaining(["finished child-1 activation-1", "audit childAgent.followUpRetired"]));
    expect(links()["child-1"]).toMatchObject({ terminalStatus: "completed" });
    expect(links()["child-1"].activationId).toBeUndefined();
    expect(mailboxBadges(mailbox()["child-1"].messages)).toEqual(["delivery issue"]);
  });

  it("an unconfirmed follow-up keeps the slot and is never resent", async () => {
    const { run, finishTurn, calls } = await spawned({ followUp: () => ({ outcome: "uncertain", error: "timed out" }) });
    finishTurn("child-1", "Done.");
    expect(await run("send_agent_message", { childId: "child-1", message: "More.", clientRequestId: "g-1" })).toMatchObject({ uncertain: true, note: DELIVERY_IN_PROGRESS });
    expect(await run("send_agent_message", { childId: "child-1", message: "More.", clientRequestId: "g-1" })).toMatchObject({ note: DELIVERY_IN_PROGRESS });
    expect(calls.filter((entry) => entry.startsWith("follow-up"))).toHaveLength(1);
    expect(calls).not.toContain("finished child-1 activation-1");
  });

  it("guidance the core gives no slot for stays queued with the reason", async () => {
    const limit = "This thread already has 2 sub-agents running, which is its configured maximum.";
    const { run, finishTurn, mailbox } = await spawned({ reactivateRefusal: limit });
    finishTurn("child-1", "Done.");
    expect(await run("send_agent_message", { childId: "child-1", message: "More." })).toMatchObject({ delivery: "queued", note: notDelivered(limit) });
    expect(mailboxBadges(mailbox()["child-1"].messages)).toEqual(["queued"]);
  });

  it("the user's Accept cancels queued guidance and closes open questions", async () => {
    const { run, finishTurn, conversations, links, mailbox, calls } = await spawned({ steer: false });
    await run("message_parent", { kind: "question", message: "Which file?" }, "child-1");
    await run("send_agent_message", { childId: "child-1", message: "Wait for me." });
    expect(conversations.accept("child-1", "user")).toBe(false);
    finishTurn("child-1", "Done.");
    expect(conversations.accept("child-1", "user")).toBe(true);
    expect(links()["child-1"].acceptedBy).toBe("user");
    expect(mailbox()["child-1"].messages.map((message) => message.state)).toEqual(["read", "cancelled"]);
    expect(mailbox()["child-1"].messages[0].closedAt).toBeDefined();
    expect(calls).toContain("audit childAgent.accepted");
  });
});
