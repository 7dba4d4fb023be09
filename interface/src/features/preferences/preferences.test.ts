import { describe, expect, it, vi } from "vitest";
import { DAILY_REQUESTS, DEBOUNCE_MS, Learner, groundedPreferences, looksSensitive, mergeDocument, type LearnerDeps, type LearnerThread } from "./learner";
import { MEMORY_TEXTS, PreferenceRegistry, resolveLearningModel, saveErrorText, type RegistryCommands, type ScopeState } from "./registry";

/** A registry core in memory with the revision rules of the real one. */
function memoryCore() {
  const scopes = new Map<string, ScopeState>();
  let last = 0;
  const saves: Array<{ scopeKey: string; value: Record<string, unknown> }> = [];
  const commands: RegistryCommands = {
    list: async () => ({ scopes: [...scopes.values()], creationRevision: last }),
    save: async ({ scopeKey, expectedRevision, expectedCreationRevision, value }) => {
      const found = scopes.get(scopeKey);
      if (found ? found.revision !== expectedRevision : expectedRevision !== 0 || expectedCreationRevision !== last) {
        throw "Preference settings changed while this update was running. Reload preferences and try again.";
      }
      const revision = found ? found.revision + 1 : last + 1;
      last = Math.max(last, revision);
      const stored = { ...(value as object), scopeKey, revision } as ScopeState;
      scopes.set(scopeKey, stored);
      saves.push({ scopeKey, value: value as unknown as Record<string, unknown> });
      return stored;
    },
    forget: async ({ scopeKey }) => {
      scopes.delete(scopeKey);
      return null;
    },
  };
  return { commands, scopes, saves };
}

describe("the preference registry", () => {
  it("creates with the creation revision, updates with the scope's own, and reloads after a conflict", async () => {
    const core = memoryCore();
    const registry = new PreferenceRegistry(core.commands, () => 1000);
    await registry.load();
    const enabled = await registry.setEnabled("app", true);
    expect(enabled).toMatchObject({ revision: 1, enabled: true, enabledAt: 1000 });
    core.scopes.set("app", { ...enabled, revision: 5 });
    await expect(registry.setModel("app", "m")).rejects.toMatch("changed");
    expect(registry.scope("app").revision).toBe(5);
    expect(saveErrorText("Preference settings changed while this update was running. Reload preferences and try again.")).toBe(MEMORY_TEXTS.conflict);
    expect(saveErrorText("Invalid preference settings.")).toBe(MEMORY_TEXTS.invalid);
  });

  it("records removed bullet lines as rejected, clears and undoes", async () => {
    const core = memoryCore();
    const registry = new PreferenceRegistry(core.commands, () => 2000);
    await registry.load();
    await registry.setEnabled("app", true);
    await registry.saveDocument("app", "- Use pnpm.\n- Keep answers short.", 1);
    await registry.saveDocument("app", "- Use pnpm.", 2);
    expect(registry.scope("app").rejectedInstructions).toEqual(["Keep answers short."]);
    await expect(registry.saveDocument("app", "x", 1)).rejects.toThrow(MEMORY_TEXTS.editStale);
    await expect(registry.saveDocument("app", "x".repeat(8001), 3)).rejects.toThrow(MEMORY_TEXTS.tooLarge);
    const undo = await registry.clear("app", 3);
    expect(registry.scope("app")).toMatchObject({ markdown: "", clearedAt: 2000, enabledAt: 2000 });
    expect(registry.scope("app").rejectedInstructions).toContain("Use pnpm.");
    await registry.undoClear("app", undo);
    expect(registry.scope("app").markdown).toBe("- Use pnpm.");
    expect(registry.scope("app").rejectedInstructions).not.toContain("Use pnpm.");
    // Another save between clear and undo disables the undo.
    const second = await registry.clear("app", registry.scope("app").revision);
    await registry.setModel("app", "other");
    await expect(registry.undoClear("app", second)).rejects.toThrow();
    await expect(registry.forget("app", registry.scope("app").revision)).rejects.toThrow(MEMORY_TEXTS.forgetApp);
  });

  it("resolves the automatic OpenAI model to the newest GPT-6 Luna", () => {
    expect(resolveLearningModel("openai", "", ["gpt-6-luna", "gpt-6.1-luna", "gpt-5.9"])).toBe("gpt-6.1-luna");
    expect(resolveLearningModel("openai", "", ["gpt-5.6-luna"])).toBeNull();
    expect(resolveLearningModel("openai", "saved", [])).toBe("saved");
    expect(resolveLearningModel("claude", "", ["claude-fable-5"])).toBeNull();
  });
});

describe("the learner", () => {
  function setUp(answer: (payload: string) => unknown = () => ({ preferences: [] }), catalogue: (provider: string) => Promise<string[]> = async () => [], extra: Partial<LearnerDeps> = {}) {
    let now = 10_000;
    const core = memoryCore();
    const registry = new PreferenceRegistry(core.commands, () => now);
    const timers: Array<{ run: () => void; at: number }> = [];
    const analyze = vi.fn(async (_options: Record<string, unknown>, payload: string) => answer(payload));
    const threads: LearnerThread[] = [{ id: "t1", provider: "claude", updatedAt: 1, projectId: null }];
    const learner = new Learner({
      registry,
      analyze,
      cancel: vi.fn(async () => null),
      threads: () => threads,
      now: () => now,
      uuid: () => `req-${analyze.mock.calls.length}`,
      setTimer: (run, ms) => timers.push({ run, at: now + ms }),
      clearTimer: () => undefined,
      readLocalPage: async () => null,
      catalogue,
      ...extra,
    });
    const advance = async (ms: number) => {
      now += ms;
      const due = timers.filter((entry) => entry.at <= now);
      timers.splice(0, timers.length, ...timers.filter((entry) => entry.at > now));
      for (const timer of due) timer.run();
      for (let index = 0; index < 20; index += 1) await Promise.resolve();
      await new Promise((resolve) => setTimeout(resolve, 0));
    };
    return { registry, learner, analyze, advance, core, setNow: (value: number) => (now = value) };
  }

  async function enable(registry: PreferenceRegistry) {
    await registry.load();
    await registry.setEnabled("app", true);
    await registry.setModel("app", "claude-fable-5");
  }

  it("analyses a completed turn's prompt after the quiet minute and merges its grounded instruction", async () => {
    const { registry, learner, analyze, advance } = setUp((payload) => {
      const id = (JSON.parse(payload) as { messages: Array<{ id: string }> }).messages[0].id;
      return { preferences: [{ instruction: "Use pnpm.", evidenceIds: [id] }] };
    });
    await enable(registry);
    learner.capture("t1", "local-1", "Please always use pnpm here.");
    learner.turnCompleted("t1", "completed");
    await advance(DEBOUNCE_MS - 1);
    expect(analyze).not.toHaveBeenCalled();
    await advance(1);
    expect(analyze).toHaveBeenCalledTimes(1);
    expect(analyze.mock.calls[0][0]).toMatchObject({ provider: "claude", model: "claude-fable-5", effort: "low", cwd: "", fast: false });
    expect(registry.scope("app").markdown).toBe("- Use pnpm.");
    expect(Object.keys(registry.scope("app").checkpoints)).toEqual(["t1"]);
  });

  it("discards an answer citing an id that was not sent", async () => {
    const { registry, learner, advance } = setUp(() => ({ preferences: [{ instruction: "Use yarn.", evidenceIds: ["invented"] }] }));
    await enable(registry);
    learner.capture("t1", "local-1", "hello");
    learner.turnCompleted("t1", "completed");
    await advance(DEBOUNCE_MS);
    expect(registry.scope("app").markdown).toBe("");
    expect(learner.status.get("app")).toBe("Preference analysis failed. Your saved preferences were kept.");
  });

  it("ignores a prompt captured before learning was enabled, and never sends secrets", async () => {
    const { registry, learner, analyze, advance } = setUp();
    await registry.load();
    learner.capture("t1", "local-0", "before enabling");
    await enable(registry);
    learner.turnCompleted("t1", "completed");
    await advance(DEBOUNCE_MS);
    expect(analyze).not.toHaveBeenCalled();
    learner.capture("t1", "local-1", "my key is sk-ant-abcdefghijklmnopqrstuvwx");
    learner.capture("t1", "local-2", "-----BEGIN RSA PRIVATE KEY-----\nabc");
    learner.capture("t1", "local-3", "Answer briefly.");
    learner.turnCompleted("t1", "completed");
    await advance(DEBOUNCE_MS);
    const sent = analyze.mock.calls.map((entry) => entry[1]).join("");
    expect(sent).toContain("Answer briefly.");
    expect(sent).not.toContain("sk-ant-");
    expect(sent).not.toContain("PRIVATE KEY");
    expect(looksSensitive("password = hunter22")).toBe(true);
  });

  it("refuses a thirteenth request within 24 hours", async () => {
    const { registry, learner, analyze, advance, setNow } = setUp();
    await enable(registry);
    const scope = registry.scope("app");
    await registry.save({ ...scope, analysisRequestsAt: Array.from({ length: DAILY_REQUESTS }, (_, index) => 9_000 + index) });
    setNow(20_000);
    learner.capture("t1", "local-1", "hello");
    learner.turnCompleted("t1", "completed");
    await advance(DEBOUNCE_MS);
    expect(analyze).not.toHaveBeenCalled();
    expect(learner.status.get("app")).toBe("Learning paused: daily request limit reached or settings changed.");
  });

  it.each<[string, () => Promise<string[]>, string | null]>([
    ["the newest Luna the runtime lists", async () => ["gpt-5.4", "gpt-6-luna", "gpt-6.1-luna", "gpt-6.1-sol"], "gpt-6.1-luna"],
    ["none listed", async () => ["gpt-5.4"], null],
    ["a catalogue that cannot be read", async () => Promise.reject(new Error("runtime missing")), null],
  ])("OpenAI's \"Automatic\" model is resolved when the job runs: %s", async (_name, catalogue, model) => {
    const { registry, learner, analyze, advance } = setUp(undefined, catalogue);
    await registry.load();
    await registry.setProvider("app", "openai");
    await registry.setEnabled("app", true);
    learner.capture("t1", "local-1", "Prefer small commits.");
    learner.turnCompleted("t1", "completed");
    await advance(DEBOUNCE_MS);
    if (model === null) {
      expect(analyze).not.toHaveBeenCalled();
      expect(learner.status.get("app")).toBe("Select an available learning model.");
    } else {
      expect(analyze.mock.calls[0][0]).toMatchObject({ provider: "openai", model, effort: "low" });
    }
  });

  it("sends a turn's prompt with the last completed answer before it and the turn's own answer, and leaves out a prompt changed since", async () => {
    const { registry, learner, analyze, advance } = setUp();
    await enable(registry);
    learner.capture("t1", "local-2", "Now add tests, in vitest please.");
    learner.capture("t1", "local-3", "And lint it.");
    const messages = [
      { id: "local-1", role: "user", text: "Write the parser.", turnId: "a", turnStatus: "completed" },
      { id: "m-1", role: "assistant", text: "Parser written.", turnId: "a", turnStatus: "completed" },
      { id: "m-x", role: "assistant", text: "Stopped half way", turnId: "b", turnStatus: "interrupted" },
      // The provider's copy of the typed message keeps the typed id as its client id.
      { id: "provider-2", clientMessageId: "local-2", role: "user", text: "Now add tests, in vitest please.", turnId: "c" },
      { id: "local-3", role: "user", text: "And lint it, edited afterwards.", turnId: "c" },
      { id: "m-2", role: "assistant", text: "Looking…", turnId: "c", turnStatus: "completed" },
      { id: "m-3", role: "assistant", text: "Tests added.", turnId: "c", turnStatus: "completed" },
    ];
    learner.turnCompleted("t1", "completed", messages);
    await advance(DEBOUNCE_MS);
    const sent = JSON.parse(analyze.mock.calls[0][1]) as { messages: Array<{ id: string; role: string; text: string }> };
    expect(sent.messages).toEqual([
      { id: "m-1", role: "assistant", text: "Parser written." },
      { id: "local-2", role: "user", text: "Now add tests, in vitest please." },
      { id: "m-3", role: "assistant", text: "Tests added." },
    ]);
  });

  it("reads the history of OpenAI, OpenRouter and LM Studio threads from the Codex runtime's turn pages, and Claude's from its transcript", async () => {
    const rpc = vi.fn(async (_method: string, params: unknown) => ({
      data: [{ status: "completed", items: [
        { type: "userMessage", clientId: `local-${(params as { threadId: string }).threadId}`, content: [{ type: "text", text: "Keep answers short." }] },
        { type: "agentMessage", id: "a", text: "Done." },
      ] }],
      nextCursor: null,
    }));
    const readLocalPage = vi.fn(async () => ({ messages: [{ id: "local-c", role: "user", text: "Use tabs." }], nextCursor: null }));
    const threads: LearnerThread[] = ["openai", "openrouter_brenvolt", "lmstudio_brenvolt", "claude"].map((provider, index) => ({ id: `t${index}`, provider, updatedAt: index, projectId: null }));
    const { registry, learner, analyze, advance } = setUp(undefined, undefined, { codexRpc: rpc, readLocalPage, threads: () => threads });
    await enable(registry);
    await learner.requestHistory("app");
    await advance(0);
    expect(rpc.mock.calls.map(([method, params]) => [method, (params as { threadId: string }).threadId])).toEqual([["thread/turns/list", "t2"], ["thread/turns/list", "t1"], ["thread/turns/list", "t0"]]);
    expect(readLocalPage.mock.calls.map((call) => (call as unknown[])[1])).toEqual(["t3"]);
    expect(learner.progress).toMatchObject({ messages: 4 });
    expect(analyze).toHaveBeenCalledTimes(1);
  });

  it("does not add a rejected instruction again, and merges duplicates", () => {
    expect(mergeDocument("- Keep it short.", [{ instruction: "Use pnpm.", replaces: [] }, { instruction: "use  PNPM.", replaces: [] }], [])).toBe("- Keep it short.\n- Use pnpm.");
    expect(mergeDocument("", [{ instruction: "Use yarn.", replaces: [] }], ["use yarn."])).toBe("");
    expect(mergeDocument("- Use npm.", [{ instruction: "Use pnpm.", replaces: ["- Use npm."] }], [])).toBe("- Use pnpm.");
    expect(groundedPreferences({ preferences: [{ instruction: "x", evidenceIds: [] }] }, new Set(["a"]))).toBeNull();
    expect(groundedPreferences({ nope: 1 }, new Set(["a"]))).toBeNull();
  });
});
