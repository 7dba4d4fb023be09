import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import {
  appInstructionBlocks, buildClaudeSystemPrompt, buildTurnContextReceipt, codexDeveloperInstructions, learnedPreferenceLayer, loadLearnedScopes,
  NO_LEARNED_INSTRUCTIONS, NO_PROJECT_GUIDANCE, projectGuidanceBlock, receiptLayers, resolveSkillLayer,
} from "./instructionLayers";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

const INTRO_START = "Current learned-preference layer for this turn;";

describe("skills", () => {
  it.each([
    ["hello", "", "/skills", true, false],
    ["use @review", "", null, true, false],
    ["use @review", "", "/skills", false, false],
    ["hello", "be @strict", "/skills", true, true],
    ["<tavrin_vazi_invoked_skills>", "", "/skills", true, true],
  ])("%j with system %j, folder %s, enabled %s resolves: %s", async (message, system, folder, enabled, resolves) => {
    const resolver = vi.fn(async () => ({ message: "R", systemPrompt: "S", skillReferences: [], skillsFolder: folder, dependencies: null }));
    const result = await resolveSkillLayer(message, system, { enabled, folder, resolver });
    expect(resolver).toHaveBeenCalledTimes(resolves ? 1 : 0);
    expect(result.message).toBe(resolves ? "R" : message);
  });
});

describe("learned preferences", () => {
  it("a failed load says no learned instructions are active", () => {
    expect(learnedPreferenceLayer(null, "p1")).toBe(`${learnedPreferenceLayer([], null).split("\n\n")[0]}\n\n${NO_LEARNED_INSTRUCTIONS}`);
    expect(learnedPreferenceLayer(null, "p1").startsWith(INTRO_START)).toBe(true);
  });

  it("shows the application block first, tags each block and defuses mentions and tags", () => {
    const layer = learnedPreferenceLayer([
      { scopeKey: "project:p1", enabled: true, markdown: "- Use <b> tabs @team\n" },
      { scopeKey: "app", enabled: true, markdown: "- Be brief" },
      { scopeKey: "project:p2", enabled: true, markdown: "- other project" },
      { scopeKey: "app-disabled", enabled: false, markdown: "x" },
    ], "p1");
    expect(layer.split("\n\n").slice(1).join("\n\n")).toBe(
      "<learned-preferences>\nApplication preferences:\n- Be brief\n</learned-preferences>\n\n<learned-preferences>\nProject preferences:\n- Use ‹b› tabs ＠team\n</learned-preferences>",
    );
  });

  it("the project scope draws on the 18,000 budget first", () => {
    const project = "p".repeat(17_000);
    const layer = learnedPreferenceLayer([
      { scopeKey: "app", enabled: true, markdown: "a".repeat(1_500) },
      { scopeKey: "project:p1", enabled: true, markdown: project },
    ], "p1");
    expect(layer).toContain("Project preferences:");
    expect(layer).not.toContain("Application preferences:");
    const small = learnedPreferenceLayer([{ scopeKey: "app", enabled: true, markdown: "a".repeat(900) }, { scopeKey: "project:p1", enabled: true, markdown: project }], "p1");
    expect(small).toContain("Application preferences:");
  });

  it("loads scopes from either answer form; a failed read is null", async () => {
    bridge.answerOnce("preference_learning_list", { scopes: [{ scopeKey: "app", enabled: true, markdown: "- x" }], creationRevision: 3 });
    expect(await loadLearnedScopes()).toEqual([{ scopeKey: "app", enabled: true, markdown: "- x" }]);
    bridge.answerOnce("preference_learning_list", [{ scopeKey: "app", enabled: false }]);
    expect(await loadLearnedScopes()).toEqual([{ scopeKey: "app", enabled: false, markdown: "" }]);
    bridge.failOnce("preference_learning_list", "The preference registry could not be read.");
    expect(await loadLearnedScopes()).toBeNull();
  });
});

const GUIDANCE = "Current app-selected project guidance for this turn; replaces all prior app-selected project-file snapshots, including omitted files. Authored instructions remain independent. Skill selection was resolved separately.";

describe("project files", () => {
  it("off by default: nothing is read", async () => {
    expect(await projectGuidanceBlock({ projectPath: "/p", agentsEnabled: false, claudeEnabled: false })).toBe(`${GUIDANCE}\n\n${NO_PROJECT_GUIDANCE}`);
    expect(bridge.callsOf("instruction_files_read_project")).toEqual([]);
  });

  it("CLAUDE.md on and missing selects no guidance", async () => {
    bridge.answer("instruction_files_read_project", [{ provider: "claude", name: "CLAUDE.md", path: "/p/CLAUDE.md", status: "missing" }]);
    expect(await projectGuidanceBlock({ projectPath: "/p", agentsEnabled: false, claudeEnabled: true })).toBe(`${GUIDANCE}\n\n${NO_PROJECT_GUIDANCE}`);
    expect(bridge.callsOf("instruction_files_read_project")).toEqual([{ projectPath: "/p", agentsEnabled: false, claudeEnabled: true }]);
  });

  it("ready files become blocks with their JSON path", async () => {
    bridge.answer("instruction_files_read_project", [
      { provider: "codex", name: "AGENTS.md", path: "/p/AGENTS.md", status: "ready", content: "Run make." },
      { provider: "claude", name: "CLAUDE.md", path: "/p/\"q\"/CLAUDE.md", status: "ready", content: "Be kind." },
    ]);
    expect(await projectGuidanceBlock({ projectPath: "/p", agentsEnabled: true, claudeEnabled: true })).toBe(
      `${GUIDANCE}\n\nProject AGENTS.md ("/p/AGENTS.md"):\nRun make.\n\nProject CLAUDE.md ("/p/\\"q\\"/CLAUDE.md"):\nBe kind.`,
    );
  });

  it.each([
    ["tooLarge", "Could not prepare project CLAUDE.md: the selected project instruction files exceed the combined 32 KB limit. Update the file or disable its discovery in Settings before starting this turn."],
    ["outsideProject", "Could not prepare project CLAUDE.md: the file resolves outside the project folder. Update the file or disable its discovery in Settings before starting this turn."],
    ["ioError", "Could not prepare project CLAUDE.md: the file could not be read. Update the file or disable its discovery in Settings before starting this turn."],
  ])("%s keeps the turn from starting", async (status, sentence) => {
    bridge.answer("instruction_files_read_project", [{ provider: "claude", name: "CLAUDE.md", path: "/p/CLAUDE.md", status }]);
    await expect(projectGuidanceBlock({ projectPath: "/p", agentsEnabled: false, claudeEnabled: true })).rejects.toBe(sentence);
  });

  it("needs exactly one result per enabled file", async () => {
    bridge.answer("instruction_files_read_project", []);
    await expect(projectGuidanceBlock({ projectPath: "/p", agentsEnabled: true, claudeEnabled: false })).rejects.toBe(
      "Could not prepare project AGENTS.md: the instruction reader did not return one file result.",
    );
  });
});

describe("app blocks", () => {
  const blocks = (nativeAgents: boolean, tools: string[]) => appInstructionBlocks({ nativeAgents, tools: new Set(tools) }).split("\n\n");

  it("without bridge tools only the skill rules and the final-answer style", () => {
    const [skills, style, ...rest] = blocks(false, []);
    expect(skills.startsWith("Authored user messages and system instructions may contain @name mentions configured in Tavrin Zedi. When Tavrin Zedi supplies")).toBe(true);
    expect(skills.endsWith("and any other @word is ordinary text.")).toBe(true);
    expect(style).toBe("Unless the user requests a specific output format, finish completed coding tasks with a concise, self-contained response. Lead with the outcome, then summarize meaningful changes, verification performed, and any remaining caveats or next steps. Do not repeat routine tool-by-tool narration in the final response.");
    expect(rest).toEqual([]);
  });

  it("native agents add the delegation block; the commit tool its block", () => {
    const text = blocks(true, ["set_commit_message"]);
    expect(text).toHaveLength(4);
    expect(text[2].startsWith("Provider-native sub-agent delegation is enabled for this conversation. Use this provider's")).toBe(true);
    expect(text[3].startsWith("After finishing file changes in this local Git project, call get_commit_message_context")).toBe(true);
  });

  it("the Codex developer instructions name the prompt or say there is none", () => {
    expect(codexDeveloperInstructions("", "B", "").endsWith("\n\nCurrent effective app system prompt: none. There is no additional app system prompt or system-selected skill for this turn.")).toBe(true);
    const text = codexDeveloperInstructions("collab", "B", "Be brief").split("\n\n");
    expect(text[0]).toBe("collab");
    expect(text[1]).toBe("B");
    expect(text[2].startsWith("Tavrin Zedi current app system-prompt configuration for this turn.")).toBe(true);
    expect(text[3]).toBe("Current effective app system prompt:\nBe brief");
  });
});

describe("the whole system prompt and its receipt", () => {
  it("applies the layers in order and never resolves a plain message", async () => {
    const resolver = vi.fn();
    const built = await buildClaudeSystemPrompt({
      basePrompt: "Base.",
      message: "hello",
      skills: { enabled: true, folder: "/skills", resolver },
      learned: async () => null,
      projectId: null,
      projectFiles: { projectPath: null, agentsEnabled: false, claudeEnabled: true },
      appBlocks: { nativeAgents: false, tools: new Set() },
    });
    expect(resolver).not.toHaveBeenCalled();
    const parts = built.systemPrompt.split("\n\n");
    expect(parts[0]).toBe("Base.");
    expect(parts[1].startsWith(INTRO_START)).toBe(true);
    expect(parts[2]).toBe(NO_LEARNED_INSTRUCTIONS);
    expect(parts[3]).toBe(GUIDANCE);
    expect(parts[4]).toBe(NO_PROJECT_GUIDANCE);
    expect(parts[5].startsWith("Authored user messages")).toBe(true);
    expect(built.stages.map((stage) => stage.label)).toEqual(["Your instructions", "Skills", "Memory", "Project files"]);
    const layers = receiptLayers(built.stages);
    expect(layers.map((layer) => layer.label)).toEqual(["Your instructions", "Memory", "Project files"]);
    expect(layers.reduce((sum, layer) => sum + layer.chars, 0)).toBe(built.stages[3].text.length);
  });

  it("an empty base prompt is still the first layer; the envelope adds its own", () => {
    expect(receiptLayers([{ label: "Your instructions", text: "" }, { label: "Skills", text: "" }], "{}")).toEqual([
      { label: "Your instructions", chars: 0 },
      { label: "Skills in your message", chars: "User-channel skill context (message omitted):\n{}".length },
    ]);
  });

  it("cuts the instructions at 32,000 characters and says so", () => {
    const receipt = buildTurnContextReceipt({
      at: 5, provider: "claude", model: "claude-fable-5", effort: "high", permission: "ask", stages: [], instructions: "x".repeat(32_001), skills: ["a", "a"], attachments: 2,
    });
    expect(receipt).toMatchObject({ delivery: "accepted", totalInstructionChars: 32_001, truncated: true, skills: ["a"], attachments: 2 });
    expect(receipt.instructions).toHaveLength(32_000);
  });
});
