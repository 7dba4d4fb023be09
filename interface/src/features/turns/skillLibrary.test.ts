import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "../chat/conversationStore";
import { flushStoredWrites, writeStoredValue } from "../persistence/store";
import { ProviderLock } from "../providers/providerLocks";
import { DISABLED_SKILLS_KEY } from "../skills/library";
import { ClaudeTurns } from "./claudeTurns";
import type { TurnContextReceipt } from "./instructionLayers";
import { SkillLibrary, skillConfigs, SKILLS_FOLDER_CHANGED, SKILLS_FOLDER_UNLOADABLE, SKILLS_LIBRARY_CHANGED, SKILLS_REFRESH_CHANGED } from "./skillLibrary";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => ({ bridge, uninstall } = installFakeBridge()));
afterEach(() => uninstall());

const scan = [
  { path: "/skills/review/SKILL.md", defaultName: "review" },
  { path: "/skills/other/SKILL.md", defaultName: "Review" },
  { path: "/skills/x/SKILL.md", defaultName: "" },
];

function library(folder: { value: string | null } = { value: "/skills" }, rpcCalls: unknown[] = []) {
  return new SkillLibrary({ folder: () => folder.value, codexAvailable: () => true, rpc: async (method, params) => void rpcCalls.push([method, params]) });
}

/** The core's message envelope for a typed message invoking @review. */
const envelope = (message: string) => [
  "<tavrin_vazi_invoked_skills>",
  "Instruction line.",
  JSON.stringify({ skills: [], userMessage: message, skillReferences: [{ name: "review", sourcePath: "/skills/review/SKILL.md" }], skillsFolder: "/skills" }),
  "</tavrin_vazi_invoked_skills>",
].join("\n");

function scripted() {
  bridge
    .answer("local_skills_mention_names", ({ message }: { message: string }) => (message.includes("@review") ? ["review"] : []))
    .answer("local_skills_scan", scan)
    .answer("local_skills_sync", "/runtime/skills")
    .answer("local_skills_resolve_prompts", ({ message, systemPrompt }: { message: string; systemPrompt: string }) => ({
      prompt: envelope(message), systemPrompt, skillDependencies: { issues: [] },
    }));
}

describe("skill library", () => {
  it("names skills by their default name, duplicates numbered", () => {
    const none = { aliases: {}, disabled: [], removed: [] };
    expect(skillConfigs(scan, none).map((skill) => skill.name)).toEqual(["review", "review-2", "skill"]);
    // The user's names, switches and removals lie over the scan.
    expect(skillConfigs(scan, { aliases: { "/skills/x/SKILL.md": "Release Check" }, disabled: ["/skills/other/SKILL.md"], removed: ["/skills/review/SKILL.md"] }))
      .toEqual([{ sourcePath: "/skills/other/SKILL.md", name: "review", enabled: false }, { sourcePath: "/skills/x/SKILL.md", name: "release-check", enabled: true }]);
  });

  it("a mention is looked up, the library mirrored and the texts resolved together", async () => {
    scripted();
    const rpc: unknown[] = [];
    const skills = library({ value: "/skills" }, rpc);
    const resolved = await skills.resolve({ folder: "/skills", message: "use @review now", systemPrompt: "" });
    expect(resolved).toMatchObject({
      message: envelope("use @review now"), skillsFolder: "/skills", runtimeRoot: "/runtime/skills",
      skillReferences: [{ start: 4, end: 11, name: "review", path: "/skills/review/SKILL.md" }],
    });
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([
      { folder: "/skills", message: "use @review now", systemPrompt: "", skills: skillConfigs(scan), mentionSource: null },
    ]);
    expect(rpc).toEqual([["skills/extraRoots/set", { extraRoots: ["/runtime/skills"] }]]);
    // A second prompt with a known skill reuses the mirrored library.
    await skills.resolve({ folder: "/skills", message: "again @review", systemPrompt: "" });
    expect(bridge.callsOf("local_skills_scan")).toHaveLength(1);
  });

  it("a skill switched off since the library was mirrored is mirrored again before a prompt names it", async () => {
    scripted();
    // The switch is saved through the core like any stored value, and is put back the same way.
    bridge.answer("state_write", null);
    const skills = library();
    await skills.resolve({ folder: "/skills", message: "use @review now", systemPrompt: "" });
    writeStoredValue(DISABLED_SKILLS_KEY, ["/skills/review/SKILL.md"]);
    try {
      await skills.resolve({ folder: "/skills", message: "again @review", systemPrompt: "" });
      expect(bridge.callsOf("local_skills_scan")).toHaveLength(2);
      const last = bridge.callsOf("local_skills_resolve_prompts").at(-1) as { skills: Array<{ name: string; enabled: boolean }> };
      expect(last.skills.find((skill) => skill.name === "review")).toMatchObject({ enabled: false });
    } finally {
      writeStoredValue(DISABLED_SKILLS_KEY, []);
      await flushStoredWrites();
    }
  });

  it("with a mention source, mentions are looked for there only, never in what the message quotes", async () => {
    scripted();
    const message = "Please address this review feedback (1):\n\nSelected reply:\n```text\nrun @review first\n```\n\nFeedback: tidy it";
    const quoted = await library().resolve({ folder: "/skills", message, systemPrompt: "", mentionSource: "tidy it" });
    expect(quoted.message).toBe(message);
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([]);
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([]);

    const asked = `Use @review.\n\n${message}`;
    await library().resolve({ folder: "/skills", message: asked, systemPrompt: "", mentionSource: "Use @review.\n\ntidy it" });
    expect(bridge.callsOf("local_skills_mention_names")).toEqual([{ message: "Use @review.\n\ntidy it" }]);
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([
      { folder: "/skills", message: asked, systemPrompt: "", skills: skillConfigs(scan), mentionSource: "Use @review.\n\ntidy it" },
    ]);
  });

  it("an @ that names no skill leaves the texts alone", async () => {
    scripted();
    const resolved = await library().resolve({ folder: "/skills", message: "mail me@example.org", systemPrompt: "" });
    expect(resolved.message).toBe("mail me@example.org");
    expect(bridge.callsOf("local_skills_scan")).toEqual([]);
    expect(bridge.callsOf("local_skills_resolve_prompts")).toEqual([]);
  });

  it("an unloadable folder clears the runtime and says so", async () => {
    scripted();
    bridge.fail("local_skills_scan", "Skill scan failed: no such folder");
    const rpc: unknown[] = [];
    await expect(library({ value: "/skills" }, rpc).resolve({ folder: "/skills", message: "@review", systemPrompt: "" })).rejects.toBe(SKILLS_FOLDER_UNLOADABLE);
    expect(rpc).toEqual([["skills/extraRoots/set", { extraRoots: [] }]]);
  });

  it("a folder changed while the prompt was prepared refuses it", async () => {
    scripted();
    const folder = { value: "/skills" as string | null };
    bridge.answer("local_skills_sync", () => ((folder.value = "/other"), "/runtime/skills"));
    await expect(library(folder).resolve({ folder: "/skills", message: "@review", systemPrompt: "" })).rejects.toBe(SKILLS_FOLDER_CHANGED);
  });

  it("a library refreshed during resolution refuses the prompt", async () => {
    scripted();
    const skills = library();
    bridge.answer("local_skills_resolve_prompts", async () => {
      await skills.refresh("/skills");
      return { prompt: "x", systemPrompt: "" };
    });
    await expect(skills.resolve({ folder: "/skills", message: "@review", systemPrompt: "" })).rejects.toBe(SKILLS_LIBRARY_CHANGED);
  });

  it("a refresh overtaken three times gives up", async () => {
    scripted();
    const skills = library();
    let overtakes = 0;
    bridge.answer("local_skills_scan", () => {
      if (overtakes++ < 3) void skills.refresh("/skills").catch(() => undefined);
      return scan;
    });
    await expect(skills.refresh("/skills")).rejects.toBe(SKILLS_REFRESH_CHANGED);
  });
});

describe("skills in a Claude start", () => {
  it("the resolved prompt, its references and the runtime root reach Claude", async () => {
    scripted();
    bridge.answer("preference_learning_list", { scopes: [] }).answer("claude_turn_start", { turnId: "turn-1" });
    const store = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
    const skills = library();
    const receipts: TurnContextReceipt[] = [];
    const turns = new ClaudeTurns({
      store,
      thread: (id) => (id === "th" ? { id, cwd: "/work/p", projectId: null, projectPath: null } : null),
      settings: () => ({
        model: "", reasoningEffort: "high", ultra: false, permission: "ask", basePrompt: "", autoCompactTokens: null, subagentMax: 1,
        projectInstructionsEnabled: false, projectClaudeInstructionsEnabled: false, skillsFolder: "/skills",
      }),
      readiness: () => ({ codexAvailable: false, openaiAccount: false, openrouterKey: false, lmstudioModels: 0, claude: { available: true, loggedIn: true, billing: "subscription" }, cursor: null }),
      setError: () => undefined,
      setStatus: () => undefined,
      skills: { resolver: (request) => skills.resolve(request), runtimeRoot: () => skills.runtimeRoot(), refresh: (folder) => skills.refresh(folder) },
      lock: new ProviderLock("anthropic"),
      onReceipt: (_id, receipt) => receipts.push(receipt),
    });
    expect(await turns.sendMessage("th", "use @review now")).toBe(true);
    expect(receipts[0].layers.at(-1)).toEqual({ label: "Skills in your message", chars: `User-channel skill context (message omitted):\n${envelope("use @review now")}`.length });
    expect(receipts[0].skills).toEqual(["review"]);
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ prompt: envelope("use @review now"), skillsPluginPath: "/runtime/skills" });
    expect(store.task("th")!.messages[0]).toMatchObject({ text: "use @review now", skillReferences: [{ start: 4, end: 11, name: "review", path: "/skills/review/SKILL.md" }] });
  });
});
