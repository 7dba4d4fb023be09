import { describe, expect, it } from "vitest";
import { locatePromptMention, mentionRangeNow, systemMentionNames } from "./promptMention";

const issue = (rootName: string | undefined, chain: string[]) => ({ vazi: "unknown-skill", message: "x", ...(rootName ? { rootName } : {}), chain });

describe("the system mentions a report's issues hang on", () => {
  it.each<[string, unknown, string[]]>([
    ["an unknown skill in the system prompt", { roots: [{ channel: "system", name: "Lint" }], issues: [issue("Lint", ["@Lint"])] }, ["lint"]],
    ["a nested failure under a system root", { roots: [{ channel: "system", name: "review" }], issues: [issue("review", ["@review", "notes.md"])] }, ["review"]],
    ["a user root only", { roots: [{ channel: "user", name: "review" }], issues: [issue("review", ["@review"])] }, []],
    ["a skill in both texts", { roots: [{ channel: "system", name: "review" }, { channel: "user", name: "review" }], issues: [issue("review", ["@review"])] }, ["review"]],
    ["issues without a chain", { roots: [{ channel: "system", name: "review" }], issues: [issue(undefined, [])] }, []],
    ["two issues, in their order, once each", {
      roots: [{ channel: "system", name: "a" }, { channel: "system", name: "b" }],
      issues: [issue("b", ["@b"]), issue("a", ["@a"]), issue("b", ["@b", "x.md"])],
    }, ["b", "a"]],
    ["not a report", "nope", []],
  ])("%s", (_name, report, expected) => {
    expect(systemMentionNames(report)).toEqual(expected);
  });
});

describe("the layer that holds a mention", () => {
  const texts = { systemPrompt: "Keep it short.", codexSystemPrompt: "Run @lint before you finish.", claudeSystemPrompt: "  Use @Lint, then mail me@lint.dev.  " };
  const base = (provider: "openai" | "claude") => `${texts.systemPrompt}\n\n${(provider === "openai" ? texts.codexSystemPrompt : texts.claudeSystemPrompt).trim()}`;

  it.each<[string, string, string, string[], object | null]>([
    ["a Claude turn: its own layer, the first real mention", "claude", base("claude"), ["lint"], { layer: "claude", name: "lint", start: 6, end: 11 }],
    ["a Codex turn: the Codex layer", "openai", base("openai"), ["lint"], { layer: "codex", name: "lint", start: 4, end: 9 }],
    ["a Cursor turn carries no provider layer", "cursor", texts.systemPrompt, ["lint"], null],
    ["a project prompt that replaces the layers", "claude", "The project's own rules with @lint.", ["lint"], null],
    ["the first name found wins over later ones", "claude", base("claude"), ["missing", "lint"], { layer: "claude", name: "lint" }],
  ])("%s", (_name, provider, basePrompt, names, expected) => {
    const found = locatePromptMention(texts, provider, basePrompt, names);
    if (expected === null) expect(found).toBeNull();
    else expect(found).toMatchObject(expected);
  });

  it("the shared layer comes before the provider's", () => {
    const shared = { ...texts, systemPrompt: "Always @lint." };
    expect(locatePromptMention(shared, "openai", `${shared.systemPrompt}\n\n${shared.codexSystemPrompt}`, ["lint"])).toMatchObject({ layer: "all", start: 7, text: "Always @lint." });
  });

  it("an edited layer selects the mention where it stood, else its first one, else nothing", () => {
    const mention = { layer: "all" as const, name: "lint", start: 7, end: 12, text: "Always @lint." };
    expect(mentionRangeNow("Always @lint. Then @lint.", mention)).toMatchObject({ start: 7, end: 12 });
    expect(mentionRangeNow("First @lint.", mention)).toMatchObject({ start: 6, end: 11 });
    expect(mentionRangeNow("No mention left.", mention)).toBeNull();
  });
});
