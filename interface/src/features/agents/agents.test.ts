import { describe, expect, it } from "vitest";
import { BridgeRegistrations, type RootRegistrationRequest } from "./bridgeRegistrations";
import { ChildAgentRequests, emptyTerminalSnapshot, readProposal, withApprovedProposal, type RequestDeps } from "./childAgentRequests";
import type { PendingApproval } from "../chat/types";

const ROOT: RootRegistrationRequest = { threadId: "t1", provider: "claude", projectPath: "/p", permission: "ask", nativeDelegation: false, settingsProposalsEnabled: true };

function registrations() {
  const started: Array<Record<string, unknown>> = [];
  const ended: string[] = [];
  let ids = 0;
  let release: (() => void) | null = null;
  let open = false;
  const registry = new BridgeRegistrations({
    start: async (options) => {
      started.push(options);
      if (!open) await new Promise<void>((resolve) => (release = resolve));
      return { name: "tavrin_agents", registrationId: `r${started.length}`, command: "/app", args: [], configPath: `/c${started.length}`, toolNames: ["propose_agent_settings"] };
    },
    end: async (sessionId) => void ended.push(sessionId),
    uuid: () => `s${++ids}`,
  });
  const go = () => {
    open = true;
    release?.();
  };
  return { registry, started, ended, go };
}

describe("bridge registrations", () => {
  it("an unchanged request reuses the registration, a changed one replaces it, and the thread keeps one session", async () => {
    const { registry, started, go } = registrations();
    const first = registry.openRoot(ROOT);
    const second = registry.openRoot(ROOT);
    // The second waits for the first, then finds it unchanged.
    await Promise.resolve();
    expect(started).toHaveLength(1);
    go();
    expect((await first)?.configPath).toBe("/c1");
    expect((await second)?.configPath).toBe("/c1");
    const changed = await registry.openRoot({ ...ROOT, permission: "full" });
    expect(changed).toMatchObject({ sessionId: "s1", configPath: "/c2" });
    expect(started.map((options) => options.sessionId)).toEqual(["s1", "s1"]);
    expect(registry.rootOf("s1")).toBe("t1");
  });

  it("a turn outside every project gets none and ends what the thread had", async () => {
    const { registry, ended, go } = registrations();
    go();
    await registry.openRoot(ROOT);
    expect(await registry.openRoot({ ...ROOT, projectPath: null, settingsProposalsEnabled: false })).toBeNull();
    expect(ended).toEqual(["s1"]);
    expect(registry.rootOf("s1")).toBeNull();
  });

  it("a new conversation's session belongs to its thread once bound; ending the thread ends it", async () => {
    const { registry, ended, go } = registrations();
    go();
    const launch = await registry.openRoot({ ...ROOT, threadId: null });
    expect(registry.rootOf(launch!.sessionId)).toBeNull();
    registry.bind(launch!.sessionId, "t9");
    expect(registry.rootOf(launch!.sessionId)).toBe("t9");
    await registry.endThread("t9");
    expect(ended).toEqual([launch!.sessionId]);
  });

  it("a managed crew registers as V2 with the model notes; a child gets its own session with parent messaging and no crew", async () => {
    const { registry, started, go } = registrations();
    go();
    const target = { id: "reviewer", provider: "claude" as const, model: "", label: "Reviewer", description: "", enabled: true, reasoningMode: "inherit" as const, reasoningEffort: "medium" as const, reasoningMaxEffort: "high" as const };
    const guidance = [{ provider: "claude", model: "claude-fable-5", note: "Reviews." }];
    await registry.openRoot({ ...ROOT, crew: { targets: [target], maxConcurrent: 1, knownChildren: [], finishedChildren: [], collaborationV2: true, modelGuidance: guidance } });
    expect(started[0]).toMatchObject({ collaborationV2: true, modelGuidance: guidance, childThread: false });
    const child = await registry.openChild({ threadId: "child-1", provider: "claude", projectPath: null, permission: "ask", parentMessaging: true });
    expect(child!.sessionId).toMatch(/^language-child-[0-9a-f]{32}$/);
    expect(started[1]).toMatchObject({ childThread: true, parentMessaging: true, targets: [], collaborationV2: false, maxConcurrent: 1 });
    expect(registry.rootOf(child!.sessionId)).toBe("child-1");
    // A one-shot child outside a project has nothing to offer: no registration.
    expect(await registry.openChild({ threadId: "child-2", provider: "claude", projectPath: null, permission: "ask", parentMessaging: false })).toBeNull();
    expect(registry.toolBlocks.crew(new Set(["spawn_tavrin_agent", "send_agent_message", "accept_agent"]))).toContain("send_agent_message and accept_agent for V2");
    expect(registry.toolBlocks.crew(new Set(["spawn_tavrin_agent"]))).not.toContain("V2");
  });
});

describe("a settings proposal", () => {
  const ready = () => null;
  const target = { id: "rev", provider: "claude", model: "", label: "Rev", reasoningMode: "agent", reasoningMaxEffort: "xhigh" };
  it.each<[string, Record<string, unknown>, string | null]>([
    ["a crew", { reason: " Why ", targets: [target] }, null],
    ["the switch alone", { enabled: false }, null],
    ["nothing proposed", { reason: "x" }, "The proposed project sub-agent settings were invalid."],
    ["a limit of 25", { maxConcurrent: 25 }, "The proposed project sub-agent settings were invalid."],
    ["a destination of an unknown provider", { targets: [{ ...target, provider: "other" }] }, "The proposed project sub-agent settings were invalid."],
    ["a destination whose compaction is out of range", { targets: [{ ...target, autoCompactTokens: 5 }] }, "The proposed project sub-agent settings were invalid."],
  ])("%s", (_name, args, error) => {
    const read = readProposal(args, ready);
    if (error) expect(read).toEqual({ error });
    else expect("proposal" in read).toBe(true);
  });

  it("names a destination whose provider cannot run", () => {
    expect(readProposal({ targets: [target] }, (provider) => (provider === "claude" ? "Install Claude Zedi." : null))).toEqual({
      error: "The proposed `rev` destination is not ready: Install Claude Zedi.",
    });
  });

  it("approved, it replaces only the members it names", () => {
    const before = { run: { command: "make" }, subagents: { enabled: false, maxConcurrent: 3 } };
    expect(withApprovedProposal(before, { enabled: true })).toEqual({ run: { command: "make" }, subagents: { enabled: true, maxConcurrent: 3 } });
  });
});

describe("relayed requests", () => {
  function handler(overrides: Partial<RequestDeps> = {}) {
    const answers: Array<{ requestId: string; result: unknown; error: string | null }> = [];
    const approvals: PendingApproval[] = [];
    const deps: RequestDeps = {
      rootOf: () => "t1",
      requestActive: async () => true,
      respond: async (requestId, result, error) => void answers.push({ requestId, result, error }),
      audit: () => undefined,
      projectOf: () => ({ id: "p1", path: "/p" }),
      notReady: () => null,
      approvals: () => approvals,
      enqueueApproval: (approval) => void approvals.push(approval),
      now: () => 5,
      uuid: () => "u",
      ...overrides,
    };
    return { requests: new ChildAgentRequests(deps), answers, approvals };
  }
  const ask = (tool: string, args: Record<string, unknown> = {}) => ({ requestId: "q", sessionId: "s", registrationId: "r", tool, arguments: args, terminalScope: "/p" });

  it.each<[string, string, unknown, string | null]>([
    ["the terminal keeps nothing yet", "read_project_terminal", emptyTerminalSnapshot("/p"), null],
    ["a crew tool without a crew", "spawn_tavrin_agent", null, "This tool is not available in this thread."],
    ["the Run button's tool", "set_project_run_command", null, "This tool is not available in this thread."],
    ["a name the bridge never offers", "rm_rf", null, "`rm_rf` is not a sub-agent tool."],
  ])("%s", async (_name, tool, result, error) => {
    const { requests, answers } = handler();
    await requests.handle(ask(tool));
    expect(answers).toEqual([{ requestId: "q", result, error }]);
  });

  it("a request waits for the page's reload recovery and is refused when it failed", async () => {
    let finish: () => void = () => undefined;
    const recovery = new Promise<void>((resolve) => (finish = resolve));
    const waiting = handler({ recovered: () => recovery });
    const handled = waiting.requests.handle(ask("read_project_terminal"));
    await Promise.resolve();
    expect(waiting.answers).toEqual([]);
    finish();
    await handled;
    expect(waiting.answers[0].error).toBeNull();
    const failed = handler({ recovered: () => Promise.reject("the core was not ready") });
    await failed.requests.handle(ask("read_project_terminal"));
    expect(failed.answers[0].error).toBe("The sub-agent bridge could not finish reload recovery: the core was not ready");
  });

  it("a proposal outside a saved project is refused; a detached page refuses everything", async () => {
    const outside = handler({ projectOf: () => null });
    await outside.requests.handle(ask("propose_agent_settings", { enabled: true }));
    expect(outside.answers[0].error).toBe("Sub-agent settings can be proposed only in a saved project.");
    expect(outside.approvals).toEqual([]);
    const detached = handler();
    detached.requests.detach();
    await detached.requests.handle(ask("read_project_terminal"));
    expect(detached.answers[0].error).toBe("The renderer detached before this bridge request was handled.");
  });
});
