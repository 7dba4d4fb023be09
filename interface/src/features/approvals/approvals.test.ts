import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import type { PendingApproval } from "../chat/types";
import {
  answersMessage, approvalAnswer, approvalContent, elicitationAnswer, inlineApproval, modalApproval, questionAnswer, questionReplyRoute, questionsOf, recordedAnswers,
  requestedBy, requestKind, respondToApproval, type Decision,
} from "./approvals";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

const approval = (method: string, params: Record<string, unknown> = {}, extra: Partial<PendingApproval> = {}): PendingApproval => ({
  id: "r1", method, params, threadId: "thread-1", receivedAt: 1, ...extra,
});

const cursorOptions = (...kinds: string[]) => ({ options: kinds.map((kind) => ({ optionId: `opt-${kind}`, kind })) });

describe("answers", () => {
  it.each<[string, string, Record<string, unknown>, Decision, unknown]>([
    ["cursor allow once", "cursor/request_permission", cursorOptions("allow_always", "allow_once", "reject_once"), "accept", { outcome: { outcome: "selected", optionId: "opt-allow_once" } }],
    ["cursor allow once with only allow_always", "cursor/request_permission", cursorOptions("allow_always"), "accept", { outcome: { outcome: "selected", optionId: "opt-allow_always" } }],
    ["cursor session", "cursor/request_permission", cursorOptions("allow_once", "allow_always"), "acceptForSession", { outcome: { outcome: "selected", optionId: "opt-allow_always" } }],
    ["cursor decline", "cursor/request_permission", cursorOptions("allow_once", "reject_always"), "decline", { outcome: { outcome: "selected", optionId: "opt-reject_always" } }],
    ["cursor decline without a reject option", "cursor/request_permission", cursorOptions("allow_once"), "decline", { outcome: { outcome: "cancelled" } }],
    ["cursor without options", "cursor/request_permission", {}, "accept", { outcome: { outcome: "cancelled" } }],
    ["claude deny", "claude/can_use_tool", { input: { command: "ls" } }, "decline", { behavior: "deny", message: "The user denied this action." }],
    ["claude allow", "claude/can_use_tool", { input: { command: "ls" }, permission_suggestions: [{ x: 1 }] }, "accept", { behavior: "allow", updatedInput: { command: "ls" } }],
    ["claude session", "claude/can_use_tool", { input: {}, permission_suggestions: [{ x: 1 }] }, "acceptForSession", { behavior: "allow", updatedInput: {}, updatedPermissions: [{ x: 1 }] }],
    ["codex permissions declined", "item/permissions/requestApproval", { permissions: { network: { enabled: true } } }, "decline", { permissions: { network: { enabled: false }, fileSystem: { read: [], write: [], entries: [] } }, scope: "turn" }],
    ["codex permissions session", "item/permissions/requestApproval", { permissions: { network: { enabled: true } } }, "acceptForSession", { permissions: { network: { enabled: true } }, scope: "session" }],
    ["old exec", "execCommandApproval", {}, "acceptForSession", { decision: "approved_for_session" }],
    ["old patch", "applyPatchApproval", {}, "decline", { decision: "denied" }],
    ["codex command", "item/commandExecution/requestApproval", {}, "accept", { decision: "accept" }],
  ])("%s", (_name, method, params, decision, expected) => {
    expect(approvalAnswer(approval(method, params), decision)).toEqual(expected);
  });

  it("Claude questions are keyed by their text, even a hostile title", () => {
    const request = approval("claude/can_use_tool", {
      tool_name: "AskUserQuestion",
      input: { questions: [{ question: "Which colour?", options: [{ label: "Red" }, { label: "Blue" }], multiSelect: true }, { question: "__proto__", options: [] }] },
    });
    const questions = questionsOf(request);
    expect(requestKind(request)).toBe("question");
    const answer = questionAnswer(request, questions, new Map([["0", ["Red", "Blue"]], ["1", ["yes"]]])) as { updatedInput: { answers: Record<string, string> } };
    expect(Object.keys(answer.updatedInput.answers)).toEqual(["Which colour?", "__proto__"]);
    expect(answer.updatedInput.answers["Which colour?"]).toBe("Red, Blue");
    expect(Object.getOwnPropertyDescriptor(answer.updatedInput.answers, "__proto__")?.value).toBe("yes");
    expect(JSON.parse(JSON.stringify(answer)).updatedInput.answers.__proto__).toBe("yes");
    expect(questionAnswer(request, questions, null)).toEqual({ behavior: "deny", message: "The user cancelled the questions." });
  });

  it("Codex and Cursor questions are keyed by id; cancel sends none", () => {
    const request = approval("item/tool/requestUserInput", { questions: [{ id: "q1", question: "Name?", isSecret: true }] });
    const questions = questionsOf(request);
    expect(questions).toEqual([{ id: "q1", title: "Name?", options: [], multiSelect: false, secret: true }]);
    expect(JSON.parse(JSON.stringify(questionAnswer(request, questions, new Map([["q1", ["x"]]]))))).toEqual({ answers: { q1: { answers: ["x"] } } });
    expect(JSON.parse(JSON.stringify(questionAnswer(request, questions, null)))).toEqual({ answers: {} });
  });

  it("elicitation answers", () => {
    expect(elicitationAnswer({ a: 1 }, false)).toEqual({ action: "accept", content: { a: 1 }, _meta: null });
    expect(elicitationAnswer({ a: 1 }, true)).toEqual({ action: "accept", content: null, _meta: null });
    expect(elicitationAnswer(null, false)).toEqual({ action: "decline", content: null, _meta: null });
  });
});

describe("what an approval shows", () => {
  it("a Claude tool shows its whole input, not only the command", () => {
    const content = approvalContent(approval("claude/can_use_tool", { tool_name: "mcp__db__query", input: { sql: "DROP TABLE users" } }));
    expect(content.title).toBe("Allow mcp__db__query?");
    expect(content.reason).toBe("Claude is requesting permission to continue.");
    expect(content.command).toBe("");
    expect(content.input).toBe('{\n  "sql": "DROP TABLE users"\n}');
  });

  it.each([
    ["item/fileChange/requestApproval", {}, "Allow file changes?", "The agent is requesting permission to continue."],
    ["item/permissions/requestApproval", { reason: "Needs network" }, "Grant additional permissions?", "Needs network"],
    ["brenvolt/subagents/change", {}, "Update this project's sub-agents?", "The agent requested a project sub-agent setup change."],
    ["claude/can_use_tool", {}, "Allow this action?", "Claude is requesting permission to continue."],
    ["claude/can_use_tool", { display_name: "Run tests", description: "Runs npm test" }, "Run tests", "Runs npm test"],
  ])("%s %j", (method, params, title, reason) => {
    const content = approvalContent(approval(method, params));
    expect([content.title, content.reason]).toEqual([title, reason]);
  });

  it.each([
    ["a Codex command", approval("item/commandExecution/requestApproval", { command: "cat notes\u202Etxt.hs" }), "command", "cat notes<U+202E>txt.hs"],
    ["an old Codex command list", approval("execCommandApproval", { command: ["echo", "\u2067a\u2069", "\u200Fb"] }), "command", "echo <U+2067>a<U+2069> <U+200F>b"],
    ["a Claude command", approval("claude/can_use_tool", { tool_name: "Bash", input: { command: "ls \u202Dx" } }), "command", "ls <U+202D>x"],
    ["a Claude tool input", approval("claude/can_use_tool", { tool_name: "Write", input: { content: "\u202Bx\u202C" } }), "input", '{\n  "content": "<U+202B>x<U+202C>"\n}'],
    ["a Cursor tool call", approval("cursor/request_permission", { toolCall: { rawInput: "a\u061Cb\u200Ec\u2066d\u2068" } }), "input", '{\n  "rawInput": "a<U+061C>b<U+200E>c<U+2066>d<U+2068>"\n}'],
  ])("%s shows the characters that reorder text by their code", (_name, request, field, shown) => {
    expect(approvalContent(request)[field as "command" | "input"]).toBe(shown);
  });

  it("leaves right-to-left words themselves as they are", () => {
    expect(approvalContent(approval("item/commandExecution/requestApproval", { command: "echo שלום مرحبا" })).command).toBe("echo שלום مرحبا");
  });

  it("labels who asked", () => {
    expect(requestedBy("abcdef123456", undefined)).toBe("Requested by thread abcdef12");
    expect(requestedBy("abc", { name: "", preview: "Fix the build" })).toBe("Requested by Fix the build");
    expect(requestedBy("runtime", { name: "x" })).toBeNull();
  });
});

describe("selection", () => {
  it("the open thread's plain approval is inline; a background one raises the modal with the count", () => {
    const active = [approval("claude/can_use_tool", { tool_name: "Bash" }, { id: "a", receivedAt: 5 })];
    const other = [approval("claude/can_use_tool", { tool_name: "Bash" }, { id: "b", threadId: "t2", receivedAt: 9 }), approval("x", {}, { id: "c", threadId: "t2", receivedAt: 10 })];
    const quiet = [approval("item/tool/requestUserInput", { isBlocking: false }, { id: "q", threadId: "t3", receivedAt: 1 })];
    const map = new Map([["thread-1", active], ["t2", other], ["t3", quiet]]);
    expect(inlineApproval(active)?.id).toBe("a");
    expect(modalApproval(map, "thread-1")).toMatchObject({ approval: { id: "b" }, others: 2 });
    expect(modalApproval(map, "t2")).toMatchObject({ approval: { id: "a" }, others: 2 });
  });

  it("a question in the open thread is a modal, not inline", () => {
    const active = [approval("cursor/ask_question", { questions: [] }, { id: "q" })];
    expect(inlineApproval(active)).toBeNull();
    expect(modalApproval(new Map([["thread-1", active]]), "thread-1")?.approval.id).toBe("q");
  });
});

describe("responding", () => {
  it("sends a Claude answer with the request id as text, audits only the method, removes it", async () => {
    bridge.answer("claude_permission_respond", null).answer("audit_append", null);
    const removed: unknown[] = [];
    const request = approval("claude/can_use_tool", { input: { command: "ls" } }, { id: 7 });
    expect(await respondToApproval(request, { behavior: "allow" }, { remove: (a) => removed.push(a.id) })).toEqual({ ok: true });
    expect(bridge.callsOf("claude_permission_respond")).toEqual([{ threadId: "thread-1", requestId: "7", result: { behavior: "allow" } }]);
    expect(bridge.callsOf("audit_append")).toEqual([{ kind: "approval.resolved", threadId: "thread-1", payload: { method: "claude/can_use_tool", responseRecorded: true } }]);
    expect(removed).toEqual([7]);
  });

  it.each([[0], ["0"], ["2f1c9a7e-0000-4000-8000-000000000000"]])("sends a Cursor request id %j exactly as the agent sent it", async (id) => {
    bridge.answer("cursor_permission_respond", null).answer("audit_append", null);
    const answer = { outcome: { outcome: "selected", optionId: "allow" } };
    expect(await respondToApproval(approval("cursor/request_permission", {}, { id }), answer, { remove: () => undefined })).toEqual({ ok: true });
    expect(bridge.callsOf("cursor_permission_respond")).toEqual([{ threadId: "thread-1", requestId: id, result: answer }]);
  });

  it("Codex question answers name what they answer", async () => {
    bridge.answer("codex_respond", null).answer("audit_append", null);
    await respondToApproval(approval("item/tool/requestUserInput", { turnId: "t", itemId: "i" }, { id: 3 }), { answers: {} }, { remove: () => undefined });
    expect(bridge.callsOf("codex_respond")).toEqual([{ id: 3, result: { answers: {} }, expected: { method: "item/tool/requestUserInput", threadId: "thread-1", turnId: "t", itemId: "i" } }]);
  });

  it.each([
    ["Unknown request r1.", true, "Unknown request r1."],
    ["The turn is no longer running.", true, "The turn is no longer running."],
    ["Could not reach the runtime.", false, "Could not reach the runtime. You can try again."],
  ])("a failure %j removes it: %s", async (failure, removed, error) => {
    bridge.fail("cursor_permission_respond", failure);
    const gone: unknown[] = [];
    const result = await respondToApproval(approval("cursor/request_permission"), {}, { remove: (a) => gone.push(a.id) });
    expect(result).toEqual({ ok: false, error, removed });
    expect(gone).toHaveLength(removed ? 1 : 0);
    expect(bridge.callsOf("audit_append")).toEqual([]);
  });
});

describe("non-blocking answers", () => {
  it("builds the answer message and never records a secret", () => {
    const questions = [
      { id: "a", title: "Colour?", options: [], multiSelect: false, secret: false },
      { id: "b", title: "Token?", options: [], multiSelect: false, secret: true },
    ];
    const answers = new Map([["a", ["Red", "Blue"]], ["b", ["s3cret"]]]);
    expect(answersMessage(questions, answers)).toBe("Answers to your questions:\n\nColour?\nRed, Blue\n\nToken?\nAnswer sent");
    expect(JSON.stringify(recordedAnswers(questions, answers))).not.toContain("s3cret");
  });
});

describe("where answers to questions asked without waiting go", () => {
  const pending: PendingApproval = {
    id: 0,
    method: "item/tool/requestUserInput",
    params: { threadId: "t", turnId: "turn-1", itemId: "call-1", isBlocking: false, questions: [{ id: "q", question: "Which?", options: [{ label: "A", description: "" }] }, { id: "s", question: "Secret?", isSecret: true }] },
    threadId: "t",
    receivedAt: 1,
  };
  const message = (secret: boolean) => ({
    id: 'question-request-["turn-1","call-1",0]',
    role: "assistant" as const,
    text: "",
    turnId: "turn-1",
    questionRequestId: 0,
    questionRequestItemId: "call-1",
    questions: [{ id: "q", title: "Which?", options: ["A"] }, { id: "s", title: "Secret?", secret, options: [] }],
  });
  const answers = new Map([["q", ["A"]], ["s", ["hunter2"]]]);

  it("into the request still waiting for them (request id 0 included), secret and all", () => {
    const route = questionReplyRoute([pending], { message: message(true), answers });
    expect(route).toEqual({ kind: "request", approval: pending, answer: { answers: { q: { answers: ["A"] }, s: { answers: ["hunter2"] } } } });
  });

  it.each([
    ["another item", { ...pending, params: { ...pending.params, itemId: "call-2" } }],
    ["another turn", { ...pending, params: { ...pending.params, turnId: "turn-2" } }],
    ["another request", { ...pending, id: 1 }],
  ])("not into a request of %s: a secret reply has expired, another becomes a message", (_name, other) => {
    expect(questionReplyRoute([other], { message: message(true), answers })).toEqual({ kind: "expired" });
    expect(questionReplyRoute([other], { message: message(false), answers })).toEqual({ kind: "message" });
  });
});
