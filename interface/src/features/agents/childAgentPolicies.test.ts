import { describe, expect, it } from "vitest";
import type { ChildAgentTarget } from "../settings/model";
import {
  policyOfRoot, readPolicies, recapturedCrew, withApprovedChange, withCapture, withoutRoot, type CapturedTurn, type ChildAgentPolicies,
} from "./childAgentPolicies";

const target = (id: string, provider: ChildAgentTarget["provider"] = "claude", extra: Partial<ChildAgentTarget> = {}): ChildAgentTarget => ({
  id, provider, model: "", label: id, description: "", enabled: true, reasoningMode: "inherit", reasoningEffort: "medium", reasoningMaxEffort: "high", ...extra,
});
const TURN: CapturedTurn = {
  permission: "ask", systemPrompt: "Be brief.", providerSystemPrompts: { claude: "Claude layer" }, projectInstructionsEnabled: true,
  projectClaudeInstructionsEnabled: false, reasoningEffort: "high", serviceTier: null, collaborationV2: false,
};
const capture = (policies: ChildAgentPolicies, sessionId: string, rootThreadId: string, now: number, targets = [target("reviewer")], maxConcurrent = 1) =>
  withCapture(policies, { sessionId, rootThreadId, targets, maxConcurrent, turn: TURN, now });

describe("stored crew policies", () => {
  it("a capture stores the turn's policy and replaces an older session of the same root", () => {
    let policies = capture({}, "s-old", "root-1", 100);
    policies = capture(policies, "s-other", "root-2", 150);
    policies = capture(policies, "s-new", "root-1", 200, [target("reviewer"), target("tester", "openai")], 5);
    expect(Object.keys(policies).sort()).toEqual(["s-new", "s-other"]);
    expect(policyOfRoot(policies, "root-1")).toMatchObject({ sessionId: "s-new", capturedAt: 200, maxConcurrent: 2, reasoningEffort: "high", systemPrompt: "Be brief." });
    // What was written reads back the same.
    expect(readPolicies(JSON.parse(JSON.stringify(policies)))).toEqual(policies);
  });

  it.each([
    ["a session id over 64 characters", { ["s".repeat(65)]: { rootThreadId: "r" } }, []],
    ["a policy without its root", { s1: { targets: [] } }, []],
    ["not an object", { s1: "policy" }, []],
    ["a readable one beside them", { s1: { rootThreadId: "r", permission: "root", maxConcurrent: 30, targets: [{ id: "A B", provider: "claude" }] } }, ["s1"]],
  ])("reading skips %s", (_name, raw, kept) => {
    const policies = readPolicies(raw);
    expect(Object.keys(policies)).toEqual(kept);
    if (kept.length > 0) expect(policies.s1).toMatchObject({ permission: "ask", maxConcurrent: 1, targets: [{ id: "a-b" }], reasoningEffort: "medium", serviceTier: null });
  });

  it("an approved change waits on the root's policy; without a policy nothing is stored", () => {
    const policies = capture({}, "s1", "root-1", 100);
    expect(withApprovedChange(policies, "root-9", { targets: [target("x")] }, 300)).toBe(policies);
    const approved = withApprovedChange(policies, "root-1", { targets: [target("a"), target("b", "cursor")], maxConcurrent: 7 }, 300);
    expect(approved.s1.pendingRecapture).toEqual({ targets: [target("a"), target("b", "cursor")], maxConcurrent: 2, approvedAt: 300 });
    // A change of the limit alone keeps the crew.
    expect(withApprovedChange(policies, "root-1", { maxConcurrent: 1 }, 300).s1.pendingRecapture?.targets).toEqual([target("reviewer")]);
    // The next capture clears it.
    expect(capture(approved, "s1", "root-1", 400).s1.pendingRecapture).toBeUndefined();
  });

  it("deleting a root forgets its policies", () => {
    const policies = capture(capture({}, "s1", "root-1", 1), "s2", "root-2", 2);
    expect(Object.keys(withoutRoot(policies, "root-1"))).toEqual(["s2"]);
  });
});

describe("the crew a parent turn starts with", () => {
  const settings = { targets: [target("settings-crew")], maxConcurrent: 1 };
  const readyUnless = (...blocked: string[]) => (candidate: ChildAgentTarget) => !blocked.includes(candidate.id);
  it.each([
    ["no change waiting: the settings' crew", undefined, readyUnless(), ["settings-crew"], 1, false],
    ["an approved change replaces it", { targets: [target("a"), target("b"), target("c")], maxConcurrent: 3, approvedAt: 1 }, readyUnless(), ["a", "b", "c"], 3, true],
    ["only its ready destinations, the limit within them", { targets: [target("a"), target("b"), target("c")], maxConcurrent: 3, approvedAt: 1 }, readyUnless("b"), ["a", "c"], 2, true],
    ["a disabled destination is not taken", { targets: [target("a", "claude", { enabled: false }), target("b")], maxConcurrent: 2, approvedAt: 1 }, readyUnless(), ["b"], 1, true],
    ["none ready: the change is dropped", { targets: [target("a")], maxConcurrent: 1, approvedAt: 1 }, readyUnless("a"), ["settings-crew"], 1, false],
  ])("%s", (_name, pending, ready, ids, limit, recaptured) => {
    const crew = recapturedCrew(pending, settings, ready);
    expect(crew.targets.map((each) => each.id)).toEqual(ids);
    expect(crew.maxConcurrent).toBe(limit);
    expect(crew.recaptured).toBe(recaptured);
  });
});
