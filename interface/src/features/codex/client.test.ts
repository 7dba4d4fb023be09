import { describe, expect, it } from "vitest";
import {
  CodexRpcClient,
  configOverrides,
  customAgentKey,
  DEFAULT_LMSTUDIO_BASE_URL,
  lmStudioBaseUrl,
  threadResumeParams,
  threadStartParams,
  turnInput,
  turnStartParams,
  type CodexProvider,
  type CodexThreadSettings,
} from "./client";

const settings = (patch: Partial<CodexThreadSettings> = {}): CodexThreadSettings => ({
  provider: "openai",
  model: "gpt-5",
  permission: "ask",
  systemPrompt: "Be brief.",
  reasoningEffort: "medium",
  ultra: false,
  autoCompactTokens: null,
  subagentsEnabled: false,
  subagentEngine: "tavrin",
  subagentMax: 3,
  nativeSubagentMax: 6,
  ...patch,
});

describe("thread and turn builders", () => {
  const providers: Array<[CodexProvider, string | undefined]> = [["openai", undefined], ["openrouter", "openrouter"], ["lmstudio", "lmstudio_brenvolt"]];
  const permissions: Array<[string, string, Record<string, unknown>]> = [
    ["read-only", "read-only", { type: "readOnly", networkAccess: false }],
    ["ask", "workspace-write", { type: "workspaceWrite", writableRoots: ["/p", "/p/.git"], networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false }],
    ["full", "danger-full-access", { type: "dangerFullAccess" }],
    // An unknown permission fails closed.
    ["sudo", "read-only", { type: "readOnly", networkAccess: false }],
    ["", "read-only", { type: "readOnly", networkAccess: false }],
  ];
  const cases = providers.flatMap(([provider, key]) =>
    permissions.flatMap(([permission, sandbox, policy]) =>
      [true, false].map((interactive) => ({ provider, key, permission, sandbox, policy, interactive, approval: interactive && permission === "ask" ? "on-request" : "never" })),
    ),
  );

  it.each(cases)("$provider · $permission · interactive $interactive", ({ provider, key, permission, sandbox, policy, interactive, approval }) => {
    const thread = settings({ provider, permission, model: "m" });
    const options = { interactive, additionalWorkspaceRoots: ["/p/.git"] };
    const start = threadStartParams("/p", thread, options);
    expect(start).toMatchObject({ cwd: "/p", runtimeWorkspaceRoots: ["/p", "/p/.git"], sandbox, approvalPolicy: approval, model: "m", serviceName: "Tavrin Zedi" });
    expect(start.modelProvider).toBe(key);
    const resume = threadResumeParams("t-1", "/p", thread, options);
    expect(resume).toMatchObject({ threadId: "t-1", sandbox, approvalPolicy: approval });
    expect(resume.modelProvider).toBe(key);
    const turn = turnStartParams("t-1", "/p", [], thread, options);
    expect(turn).toMatchObject({ threadId: "t-1", cwd: "/p", approvalPolicy: approval, sandboxPolicy: policy, effort: "medium" });
  });

  it("sends the system prompt per turn or as the base instructions", () => {
    expect(threadStartParams("/p", settings(), { perTurnSystemPrompt: true }).baseInstructions).toBe("");
    expect(threadStartParams("/p", settings(), {}).baseInstructions).toBe("Be brief.");
    expect(threadStartParams("/p", settings(), { serviceName: "Tavrin Zedi Chat", developerInstructions: "blocks" })).toMatchObject({
      serviceName: "Tavrin Zedi Chat",
      developerInstructions: "blocks",
    });
  });

  it("needs no model catalogue: a provider-default thread sends no model and takes the answered one per turn", () => {
    const thread = settings({ model: "  " });
    expect(threadStartParams("/p", thread, {})).not.toHaveProperty("model");
    const turn = turnStartParams("t", "/p", [], thread, { systemPrompt: "sys", model: "gpt-answered", developerInstructions: "dev" });
    expect(turn).not.toHaveProperty("model");
    expect(turn.collaborationMode).toEqual({ mode: "default", settings: { model: "gpt-answered", reasoning_effort: "medium", developer_instructions: "dev" } });
    expect(() => turnStartParams("t", "/p", [], thread, { systemPrompt: "sys" })).toThrow(
      "Tavrin Zedi could not identify this thread's current model. Select a model before sending current system instructions.",
    );
  });

  it("builds the turn's collaboration mode, effort and expected instance", () => {
    const turn = turnStartParams("t", "/p", [], settings({ ultra: true, mode: "plan", serviceTier: "flex" }), {
      systemPrompt: "sys",
      developerInstructions: "dev",
      expectedRuntimeInstance: "",
    });
    expect(turn).toMatchObject({ model: "gpt-5", effort: "ultra", serviceTier: "flex", expectedRuntimeInstance: "" });
    expect(turn.collaborationMode).toEqual({ mode: "plan", settings: { model: "gpt-5", reasoning_effort: "ultra", developer_instructions: "dev" } });
    expect(turnStartParams("t", "/p", [], settings(), {})).not.toHaveProperty("collaborationMode");
  });

  it("resumes with configuration only where the thread needs it again", () => {
    const plain = threadResumeParams("t", "/p", settings(), {});
    expect(plain).not.toHaveProperty("config");
    expect(plain).not.toHaveProperty("excludeTurns");
    expect(plain).not.toHaveProperty("model");
    expect(threadResumeParams("t", "/p", settings(), { refreshRuntimeConfig: true, excludeTurns: true })).toMatchObject({ excludeTurns: true, config: expect.any(Object) });
    expect(threadResumeParams("t", "/p", settings({ subagentEngine: "native" }), {})).toHaveProperty("config");
    expect(threadResumeParams("t", "/p", settings(), { childAgentBridge: { name: "tavrin_agents", command: "zedi", args: [] } })).toHaveProperty("config");
    expect(threadResumeParams("t", "/p", settings({ provider: "lmstudio", model: "qwen" }), {})).toMatchObject({ model: "qwen", config: expect.any(Object) });
    expect(threadResumeParams("t", "/p", settings({ provider: "openrouter", model: "x/y" }), {})).toMatchObject({ model: "x/y", config: expect.any(Object) });
  });

  it("puts attached files after the prompt and one item per image", () => {
    expect(turnInput("hi", [])).toEqual([{ type: "text", text: "hi", text_elements: [] }]);
    expect(turnInput("look", [{ path: "/a.png", kind: "image" }, { path: "/src/x.ts", kind: "file" }, { path: "/b.md", kind: "file" }])).toEqual([
      { type: "text", text: "look\n\nAttached context:\n@/src/x.ts\n@/b.md", text_elements: [] },
      { type: "localImage", path: "/a.png", detail: "auto" },
    ]);
  });
});

describe("configuration overrides", () => {
  it.each([
    [99_999, false],
    [100_000, true],
    [1_000_000, true],
    [1_000_001, false],
    [150_000.5, false],
    [Number.NaN, false],
  ])("auto-compaction %d is accepted: %s", (tokens, accepted) => {
    const build = () => configOverrides(settings({ autoCompactTokens: tokens }), {});
    if (!accepted) {
      expect(build).toThrow("Auto-compaction must be a whole number from 100,000 to 1,000,000 tokens.");
      return;
    }
    expect(build()).toMatchObject({ model_auto_compact_token_limit: tokens, model_auto_compact_token_limit_scope: "total" });
  });

  it("leaves compaction to the provider without a setting", () => {
    expect(configOverrides(settings(), {})).not.toHaveProperty("model_auto_compact_token_limit");
  });

  it.each([
    [null, DEFAULT_LMSTUDIO_BASE_URL],
    ["", DEFAULT_LMSTUDIO_BASE_URL],
    ["  ", DEFAULT_LMSTUDIO_BASE_URL],
    ["http://10.0.0.5:1234", "http://10.0.0.5:1234/v1"],
    ["http://10.0.0.5:1234/", "http://10.0.0.5:1234/v1"],
    ["http://10.0.0.5:1234///", "http://10.0.0.5:1234/v1"],
    ["http://10.0.0.5:1234/v1", "http://10.0.0.5:1234/v1"],
    ["http://10.0.0.5:1234/v1/", "http://10.0.0.5:1234/v1"],
    ["https://lm.example/api", "https://lm.example/api/v1"],
  ])("LM Studio at %j is called at %s", (configured, expected) => {
    expect(lmStudioBaseUrl(configured)).toBe(expected);
    const config = configOverrides(settings({ provider: "lmstudio", lmStudioBaseUrl: configured }), {});
    expect(config.model_providers).toEqual({
      lmstudio_brenvolt: {
        name: "LM Studio",
        base_url: expected,
        env_key: "LMSTUDIO_API_KEY",
        env_key_instructions: "Configure the optional LM Studio API token in Tavrin Zedi Settings.",
        wire_api: "responses",
      },
    });
  });

  it("configures an OpenAI thread without native sub-agents", () => {
    const config = configOverrides(settings(), { developerInstructions: "blocks", childAgentBridge: { name: "tavrin_agents", command: "/app", args: ["--bridge", "/x.json"] } });
    expect(config).toEqual({
      mcp_servers: { tavrin_agents: { command: "/app", args: ["--bridge", "/x.json"], startup_timeout_sec: 30, tool_timeout_sec: 310 } },
      project_doc_max_bytes: 0,
      project_doc_fallback_filenames: [],
      multi_agent_mode: { custom: expect.stringContaining("Provider-native task, team, and agent spawning is disabled in Tavrin Zedi.") },
      developer_instructions: "blocks",
      model_reasoning_effort: "medium",
      agents: { enabled: false, max_threads: 1, max_depth: 1 },
      features: { default_mode_request_user_input: true, multi_agent: false, multi_agent_v2: false },
    });
    expect(configOverrides(settings(), { interactive: false }).features).toMatchObject({ default_mode_request_user_input: false });
  });

  it("turns apps and plug-ins off for the app's own services and sends their context window", () => {
    for (const provider of ["openrouter", "lmstudio"] as const) {
      const config = configOverrides(settings({ provider, modelContextWindow: 32_768.9 }), {});
      expect(config.features).toEqual({ multi_agent: false, multi_agent_v2: false, apps: false, remote_plugin: false });
      expect(config.apps).toEqual({ _default: { enabled: false } });
      expect(config.model_context_window).toBe(32_768);
      expect(configOverrides(settings({ provider }), { modelContextWindow: 0 })).not.toHaveProperty("model_context_window");
    }
    expect(configOverrides(settings({ modelContextWindow: 32_768 }), {})).not.toHaveProperty("model_context_window");
  });

  it("gives native sub-agents one limit key, the OpenAI provider and the v2 feature", () => {
    const native = settings({ subagentsEnabled: true, subagentEngine: "native", nativeSubagentMax: 40, nativeSubagentOptions: { codex: { model: "gpt-5-mini", reasoningEffort: "low" } } });
    const config = configOverrides(native, {});
    // A second limit key is read as the same field: the app server drops the table as a duplicate.
    expect(config.agents).toEqual({ enabled: true, max_threads: 24, max_depth: 1, default_subagent_model: "gpt-5-mini", default_subagent_reasoning_effort: "low" });
    expect(config).toMatchObject({ model_provider: "openai", multi_agent_mode: "explicitRequestOnly" });
    expect(config.features).toMatchObject({ multi_agent: true, multi_agent_v2: { enabled: true, expose_spawn_agent_model_overrides: true, max_concurrent_threads_per_session: 25 } });
    expect((configOverrides({ ...native, nativeSubagentMax: 0 }, {}).agents as Record<string, unknown>).max_threads).toBe(1);
  });

  it.each([
    [{ codex: { autoCompactTokens: 200_000 } }, "Codex currently shares the parent compaction setting with native workers."],
    [{ codex: { autoCompactTokens: 99 } }, "Native auto-compaction must be a whole number from 100,000 to 1,000,000 tokens."],
    [{ codex: { model: "default" } }, "Choose a valid native sub-agent model identifier."],
    [{ codex: { reasoningEffort: "extreme" } }, "Choose a supported native sub-agent reasoning effort."],
    [{ codex: "fast" }, "Native sub-agent provider options must be an object."],
    [[], "Native sub-agent options must be a provider options object."],
  ])("refuses native options %j", (options, sentence) => {
    expect(() => configOverrides(settings({ subagentsEnabled: true, subagentEngine: "native", nativeSubagentOptions: options }), {})).toThrow(sentence);
  });

  it("refuses native sub-agents beside the spawning bridge", () => {
    const native = settings({ subagentsEnabled: true, subagentEngine: "native" });
    const bridge = { name: "tavrin_agents", command: "/app", args: [] };
    expect(() => configOverrides(native, { childAgentBridge: bridge, bridgeToolNames: ["agent_status", "spawn_tavrin_agent"] })).toThrow(
      "Native sub-agents cannot share a thread with the Tavrin Zedi spawning bridge.",
    );
    expect(configOverrides(native, { childAgentBridge: bridge, bridgeToolNames: ["run_project"] })).toHaveProperty("mcp_servers");
  });

  it("keys each enabled custom agent by its lower-case name", () => {
    const agents = [
      { id: "a1", name: "Zedi Reviewer!", description: "Reviews", instructions: "Read the diff.", model: "gpt-5", reasoningEffort: "high" },
      { id: "a2", name: "Off", enabled: false },
      { id: "a3", name: "", instructions: "Plain." },
      { id: "a4", name: "Max_Threads", description: "would replace the limit" },
      { id: "a5", name: "Ünïcode Bot", description: "" },
    ];
    const config = configOverrides(settings({ customAgents: agents }), {});
    expect(config.agents).toEqual({
      enabled: false,
      max_threads: 1,
      max_depth: 1,
      "zedi-reviewer-": { description: "Reviews", instructions: "Read the diff.", model: "gpt-5", model_reasoning_effort: "high" },
      a3: { instructions: "Plain." },
      "-n-code-bot": {},
    });
    expect(customAgentKey({ id: "x", name: "Zedi Reviewer!" })).toBe("zedi-reviewer-");
    // The options' list wins over the settings', and native sub-agents configure none.
    expect(Object.keys(configOverrides(settings({ customAgents: agents }), { customAgents: [] }).agents as object)).toEqual(["enabled", "max_threads", "max_depth"]);
    expect(configOverrides(settings({ customAgents: agents, subagentsEnabled: true, subagentEngine: "native" }), {}).agents).not.toHaveProperty("zedi-reviewer-");
  });
});

describe("client", () => {
  function client(answer: (command: string, args: Record<string, unknown>) => unknown, usage: Record<string, string> = {}) {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const attributed: Array<[string, unknown]> = [];
    const rpc = new CodexRpcClient({
      invoke: async (command, args) => {
        calls.push([command, args as Record<string, unknown>]);
        return answer(command, args as Record<string, unknown>);
      },
      attributeUsage: (threadId, attribution) => attributed.push([threadId, attribution]),
      usageProviderOf: (threadId) => usage[threadId] ?? null,
    });
    return { rpc, calls, attributed };
  }

  it("sends one method through codex_rpc and rejects with the raw sentence", async () => {
    const { rpc, calls } = client((_, args) => {
      if (args.method === "turn/start") throw "Error: TAVRIN_DELIVERY_UNCERTAIN: connection closed before the answer";
      return { data: [] };
    });
    await expect(rpc.call("thread/list", { limit: 100 })).resolves.toEqual({ data: [] });
    expect(calls).toEqual([["codex_rpc", { method: "thread/list", params: { limit: 100 } }]]);
    await expect(rpc.call("turn/start", {})).rejects.toThrow(/^Error: TAVRIN_DELIVERY_UNCERTAIN: connection closed before the answer$/);
  });

  it("answers a server request with id 0 and only a question's expectation", async () => {
    const { rpc, calls } = client(() => null);
    await rpc.respond(0, { decision: "accept" });
    const expected = { method: "item/tool/requestUserInput", threadId: "t", turnId: "u", itemId: "i" };
    await rpc.respond("q-1", { answers: {} }, expected);
    expect(calls).toEqual([
      ["codex_respond", { id: 0, result: { decision: "accept" }, expected: null }],
      ["codex_respond", { id: "q-1", result: { answers: {} }, expected }],
    ]);
  });

  it("attributes a started or resumed thread to its provider", async () => {
    const { rpc, attributed } = client((_, args) => {
      const params = args.params as Record<string, unknown>;
      if (args.method === "thread/start") return { thread: { id: "new-1" }, modelProvider: "openai", runtimeInstance: "rt" };
      return { thread: { id: params.threadId }, modelProvider: params.modelProvider };
    });
    await rpc.call("thread/start", threadStartParams("/p", settings({ model: "" }), {}));
    await rpc.call("thread/resume", threadResumeParams("old-1", "/q", settings({ provider: "lmstudio", model: "qwen" }), {}));
    await rpc.call("thread/resume", { threadId: "x", modelProvider: "ollama" });
    expect(attributed).toEqual([
      ["new-1", { provider: "openai", cwd: "/p" }],
      ["old-1", { provider: "lmstudio", model: "qwen", cwd: "/q" }],
    ]);
  });

  it("records the answering instance as the thread's owner", async () => {
    const owners: Array<[string, string]> = [];
    const rpc = new CodexRpcClient({
      invoke: async (_command, args) => {
        const { method } = args as { method: string };
        if (method === "thread/start") return { thread: { id: "new-1" }, runtimeInstance: "rt-2" };
        if (method === "thread/resume") return { thread: {}, runtimeInstance: "rt-2" };
        return { runtimeInstance: "rt-2" };
      },
      recordOwner: (threadId, instance) => owners.push([threadId, instance]),
    });
    await rpc.call("thread/start", {});
    await rpc.call("thread/resume", { threadId: "old-1" });
    await rpc.call("thread/read", { threadId: "other" });
    expect(owners).toEqual([["new-1", "rt-2"], ["old-1", "rt-2"]]);
  });

  it("re-attributes a turn of a thread that already has a usage record", async () => {
    const { rpc, attributed } = client(() => ({ turn: { id: "u" } }), { "t-1": "openrouter" });
    await rpc.call("turn/start", { threadId: "t-1", model: "x/y", cwd: "/p" });
    await rpc.call("turn/start", { threadId: "t-1", model: "x/y", cwd: "/p", serviceTier: "flex" });
    await rpc.call("turn/start", { threadId: "t-2", model: "x/y" });
    await rpc.call("turn/start", { threadId: "t-1" });
    expect(attributed).toEqual([
      ["t-1", { provider: "openrouter", model: "x/y", cwd: "/p", serviceTier: "standard" }],
      ["t-1", { provider: "openrouter", model: "x/y", cwd: "/p", serviceTier: "flex" }],
    ]);
  });

  it("a failing ledger does not fail a request the server carried out", async () => {
    const rpc = new CodexRpcClient({
      invoke: async () => ({ thread: { id: "t" }, modelProvider: "openai" }),
      attributeUsage: () => {
        throw new Error("ledger broke");
      },
    });
    await expect(rpc.call("thread/start", {})).resolves.toMatchObject({ thread: { id: "t" } });
  });
});
