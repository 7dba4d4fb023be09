import { describe, expect, it } from "vitest";
import { handoffPrompt, handoffTranscript, NO_MESSAGES, storedHandoffs, type HandoffMessage } from "./handoff";

const user = (text: string): HandoffMessage => ({ role: "user", text });
const assistant = (text: string): HandoffMessage => ({ role: "assistant", text });
const codePoints = (text: string) => Array.from(text).length;

describe("the hand-off prompt", () => {
  it("has its header, details and transcript", () => {
    const prompt = handoffPrompt({
      title: "Fix the parser", provider: "lmstudio", model: "qwen3-8b", workspaceName: "app", workspacePath: "/home/u/app",
      messages: [user("Please fix it."), assistant("Done.")],
    });
    expect(prompt).toBe([
      "Continue “Fix the parser” from a provider handoff.",
      "",
      "The previous conversation is copied below as bounded context. Continue the work in the current workspace; inspect the actual files and Git state before assuming earlier claims are still current.",
      "",
      "## Handoff details",
      "- Source provider: LM Studio (qwen3-8b)",
      "- Workspace: app",
      "- Local path: /home/u/app",
      "",
      "## Previous conversation",
      "### User\nPlease fix it.\n\n### Assistant\nDone.",
    ].join("\n"));
  });

  it("an untitled thread without messages or model", () => {
    const prompt = handoffPrompt({ title: "  ", provider: "openrouter", model: null, workspaceName: null, workspacePath: "/w", messages: [assistant("  ")] });
    expect(prompt.startsWith("Continue “Untitled task” from a provider handoff.")).toBe(true);
    expect(prompt).toContain("- Source provider: OpenRouter\n- Workspace: Workspace\n");
    expect(prompt.endsWith(`## Previous conversation\n${NO_MESSAGES}`)).toBe(true);
  });

  it("a 10,000-character first message keeps its beginning within 4,000 characters and says it was cut", () => {
    const transcript = handoffTranscript([user("a".repeat(10_000))]);
    expect(codePoints(transcript)).toBe(4_000);
    expect(transcript).toBe(`### User\n${"a".repeat(4_000 - 9 - 29)}\n\n[Initial message truncated]`);
  });

  it("cuts on code points and never inside a surrogate pair", () => {
    const transcript = handoffTranscript([user("😀".repeat(5_000))]);
    expect(codePoints(transcript)).toBe(4_000);
    expect(transcript).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/);
  });

  it("walks back from the newest message, adding whole blocks that fit, then stops", () => {
    // 18,000 - 13 (first) = 17,987 left; each block below costs 6,000 + its heading + 2.
    const messages = [user("goal"), assistant("1".repeat(6_000)), user("2".repeat(6_000)), assistant("3".repeat(6_000)), user("4".repeat(100))];
    const transcript = handoffTranscript(messages);
    const blocks = transcript.split("\n\n");
    expect(blocks.map((block) => block.split("\n")[0] + block.slice(-1))).toEqual(["### Userl", "### User2", "### Assistant3", "### User4"]);
    expect(codePoints(transcript)).toBeLessThanOrEqual(18_000);
  });

  it("a newest message too long for the budget keeps its end behind the marker", () => {
    const transcript = handoffTranscript([user("start"), assistant(`${"x".repeat(20_000)}END`), user("y".repeat(30_000))]);
    expect(codePoints(transcript)).toBe(18_000);
    const [first, last] = transcript.split(/\n\n(?=### )/);
    expect(first).toBe("### User\nstart");
    expect(last.startsWith("### User\n[Earlier content truncated]\n\nyyy")).toBe(true);
  });
});

describe("stored hand-offs", () => {
  it("keep a thread id named like an object's own members", () => {
    const stored = JSON.parse('{"__proto__": {"sourceThreadId": "s", "sourceTitle": "T", "workspacePath": "/w", "targetProvider": "openrouter"}, "bad": 3}');
    const records = storedHandoffs(stored);
    expect([...records.keys()]).toEqual(["__proto__"]);
    expect(records.get("__proto__")).toMatchObject({ sourceThreadId: "s", targetProvider: "openrouter" });
  });
});
