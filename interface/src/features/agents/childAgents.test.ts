import { describe, expect, it } from "vitest";
import { normalizeCrew } from "../settings/model";
import {
  ALREADY_FINISHED, atLimit, CHILD_CANNOT_SPAWN, ChildAgents, NO_FINAL_TEXT, notApproved, NOT_DISPATCHED, PROMPT_REQUIRED, SPAWN_NOT_ALLOWED, STILL_WORKING,
  type ChildAgentDeps, type ChildLinks, type ChildStart, type ChildState,
} from "./childAgents";
import type { ChildAgentRequest } from "./childAgentRequests";

const crew = normalizeCrew({ targets: [{ id: "reviewer", provider: "claude", model: "claude-sonnet-5" }, { id: "off", provider: "cursor", enabled: false }] });

/** A page with one parent thread ("root") whose children start as told. */
function page(options: { start?: (threadId: string) => ChildStart | null; claimRefusal?: string; maxConcurrent?: number } = {}) {
  let links: ChildLinks = {};
  let clock = 1000;
  const calls: string[] = [];
  const states = new Map<string, ChildState>();
  let nextThread = 0;
  const deps: ChildAgentDeps = {
    readLinks: () => links,
    writeLinks: (next) => {
      links = next;
    },
    crewOf: (root) => (root === "root" ? { targets: crew.targets, maxConcurrent: options.maxConcurrent ?? 1 } : null),
    registrationOf: () => "registration-1",
    notReady: () => null,
    scopeOf: () => ({ cwd: "/work/project", projectId: "p1", projectPath: "/work/project", permission: "ask" }),
    parentStopped: () => false,
    startChild: async (request) => {
      nextThread += 1;
      const threadId = `child-${nextThread}`;
      calls.push(`start ${request.target.id} ${request.scope.permission} ${request.title}`);
      try {
        await request.dispatching(threadId);
      } catch (failure) {
        return { outcome: "failed", threadId, error: String(failure) };
      }
      calls.push(`dispatched ${threadId}`);
      states.set(threadId, { working: true, ended: null, result: null });
      return options.start?.(threadId) ?? { outcome: "started", threadId };
    },
    claim: async (_session, _registration, requestId, child) => {
      calls.push(`claim ${requestId} ${child}`);
      if (options.claimRefusal) throw options.claimRefusal;
      return null;
    },
    finished: async (_session, child) => {
      calls.push(`finished ${child}`);
      return null;
    },
    removeThread: async (threadId) => {
      calls.push(`removed ${threadId}`);
    },
    childState: (child) => states.get(child) ?? { working: false, ended: null, result: null },
    stopChild: async (child) => {
      calls.push(`stop ${child}`);
      if (child === "stuck") throw "the provider did not answer";
      states.set(child, { working: false, ended: "cancelled", result: null });
    },
    audit: (kind) => calls.push(`audit ${kind}`),
    now: () => clock,
    changed: async (ms) => {
      clock += ms;
    },
  };
  const children = new ChildAgents(deps);
  const request = (tool: string, args: Record<string, unknown>, requestId = "request-1"): ChildAgentRequest => ({
    requestId, sessionId: "session-1", registrationId: "registration-1", tool, arguments: args,
  });
  return { children, request, calls, states, links: () => links, advance: (ms: number) => (clock += ms) };
}

const refusal = async (promise: Promise<unknown>) => promise.then(() => "ok", (error: unknown) => String(error));

describe("spawning a child", () => {
  it("claims the spawn before the child's first turn and answers the running child", async () => {
    const { children, request, calls, links } = page();
    const answer = await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "Review the diff." }), "root");
    expect(answer).toEqual({ childId: "child-1", target: "reviewer", provider: "claude", model: "claude-sonnet-5", reasoningEffort: "medium", status: "running" });
    expect(calls.slice(0, 3)).toEqual(["start reviewer ask Review the diff.", "claim request-1 child-1", "dispatched child-1"]);
    expect(links()["child-1"]).toMatchObject({ rootThreadId: "root", sessionId: "session-1", targetId: "reviewer", executionPath: "/work/project" });
    expect(links()["child-1"].spawnRequestId).toBeUndefined();
    expect(children.childIds()).toEqual(new Set(["child-1"]));
  });

  it.each([
    ["an unknown destination", "root", { target: "writer", prompt: "p" }, notApproved("writer")],
    ["a disabled destination", "root", { target: "off", prompt: "p" }, notApproved("off")],
    ["no prompt", "root", { target: "reviewer", prompt: "  " }, PROMPT_REQUIRED],
    ["a thread without a crew", "other", { target: "reviewer", prompt: "p" }, SPAWN_NOT_ALLOWED],
  ])("refuses %s", async (_name, root, args, error) => {
    const { children, request, calls } = page();
    expect(await refusal(children.spawn(request("spawn_tavrin_agent", args), root))).toBe(error);
    expect(calls).toEqual([]);
  });

  it("refuses a child that would spawn, and a spawn beyond the limit", async () => {
    const { children, request } = page();
    await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "root");
    expect(await refusal(children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "child-1"))).toBe(CHILD_CANNOT_SPAWN);
    expect(await refusal(children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }, "request-2"), "root"))).toBe(atLimit(1));
  });

  it("releases the slot and removes the unused thread when the spawn was retired before dispatch", async () => {
    const retired = "This initial spawn was retired or already answered; no provider turn may start.";
    const { children, request, calls, links } = page({ claimRefusal: retired });
    expect(await refusal(children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "root"))).toBe(retired);
    expect(calls).toEqual(["start reviewer ask p", "claim request-1 child-1", "finished child-1", "removed child-1"]);
    expect(links()).toEqual({});
    expect(NOT_DISPATCHED).toBe("TAVRIN_NOT_DISPATCHED:");
  });

  it("keeps an unconfirmed child and its slot, and says so", async () => {
    const { children, request, calls } = page({ start: (threadId) => ({ outcome: "uncertain", threadId, error: "timed out" }) });
    const answer = await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "root");
    expect(answer).toMatchObject({ childId: "child-1", status: "unknown" });
    expect(calls).not.toContain("removed child-1");
    expect(children.isChild("child-1")).toBe(true);
  });
});

describe("reading and stopping children", () => {
  it("collects a finished child's result and waits for a running one", async () => {
    const { children, request, states, advance } = page();
    await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "root");
    const waiting = await children.collect(request("collect_agent", { childId: "child-1", timeoutSeconds: 3 }), "root");
    expect(waiting).toMatchObject({ childId: "child-1", status: "running", note: STILL_WORKING });

    states.set("child-1", { working: false, ended: "completed", result: "Looks good." });
    await children.childTurnEnded("child-1", "completed");
    advance(10);
    expect(await children.collect(request("collect_agent", { childId: "child-1" }), "root")).toMatchObject({ status: "completed", result: "Looks good." });
    expect(await refusal(children.collect(request("collect_agent", { childId: "child-1" }), "someone-else"))).toBe("That sub-agent was not spawned from this thread.");

    states.set("child-1", { working: false, ended: "completed", result: "" });
    expect(await children.status(request("agent_status", { childId: "child-1" }), "root")).toMatchObject({ result: NO_FINAL_TEXT });
    const list = await children.status(request("agent_status", {}), "root");
    expect(list).toMatchObject({ children: [{ childId: "child-1", status: "completed" }], nextCursor: null });
    expect(await refusal(children.status(request("agent_status", { cursor: "p1:x" }), "root"))).toContain("nextCursor");
  });

  it("cancels a running child once and reports a finished one", async () => {
    const { children, request, calls } = page();
    await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "root");
    expect(await children.cancel(request("cancel_agent", { childId: "child-1", reason: "no longer needed" }), "root")).toEqual({ childId: "child-1", status: "cancelled" });
    expect(calls).toContain("audit childAgent.stopped");
    await children.childTurnEnded("child-1", "cancelled");
    expect(await children.cancel(request("cancel_agent", { childId: "child-1" }), "root")).toMatchObject({ note: ALREADY_FINISHED });
  });

  it("stops every running child of a stopped parent and lists each it could not stop", async () => {
    const { children, request, links } = page({ maxConcurrent: 2 });
    await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "first" }), "root");
    const stored = links();
    stored.stuck = { ...stored["child-1"], childThreadId: "stuck", title: "Stuck review" };
    expect(await children.stopChildrenOf("root")).toEqual(["Could not stop Stuck review: the provider did not answer"]);
    expect(links()["child-1"].stopOrigin).toBe("user");
  });

  it("frees the slot of a child whose turn ended unreported, once", async () => {
    const { children, request, states, calls, links } = page();
    await children.spawn(request("spawn_tavrin_agent", { target: "reviewer", prompt: "p" }), "root");
    children.sweep();
    expect(links()["child-1"].finishedAt).toBeUndefined();
    states.set("child-1", { working: false, ended: "cancelled", result: null });
    children.sweep();
    children.sweep();
    await children.childTurnEnded("child-1", "cancelled");
    expect(links()["child-1"]).toMatchObject({ terminalStatus: "cancelled" });
    expect(calls.filter((entry) => entry === "finished child-1")).toHaveLength(1);
  });

  it("after a reload, a retired spawn's child ends as failed and a claimed one keeps going", () => {
    const { children, links } = page();
    const base = { rootThreadId: "root", sessionId: "s", targetId: "reviewer", provider: "claude", model: "", reasoningEffort: "medium", title: "t", createdAt: 1, executionPath: "/p", executionProjectId: null };
    Object.assign(links(), {
      a: { ...base, childThreadId: "a", spawnRequestId: "r-a" },
      b: { ...base, childThreadId: "b", spawnRequestId: "r-b" },
      c: { ...base, childThreadId: "c" },
    });
    expect(children.unclaimedSpawns()).toEqual([{ requestId: "r-a", sessionId: "s", childThreadId: "a" }, { requestId: "r-b", sessionId: "s", childThreadId: "b" }]);
    children.settleRecovered({ retired: [{ requestId: "r-a" }], preserved: [{ requestId: "r-b", reason: "claimed" }] });
    expect(links().a).toMatchObject({ terminalStatus: "failed" });
    expect(links().a.spawnRequestId).toBeUndefined();
    expect(links().b.terminalStatus).toBeUndefined();
    expect(links().b.spawnRequestId).toBeUndefined();
  });
});
