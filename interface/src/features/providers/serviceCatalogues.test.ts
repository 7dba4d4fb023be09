import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { searchOpenRouterModels, ServiceCatalogues } from "./serviceCatalogues";

let bridge: FakeBridge;
let uninstall: () => void;

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
});
afterEach(() => uninstall());

const catalogue = { data: [{ id: "openai/gpt-x", name: "GPT X" }, { id: "anthropic/claude-y", name: "Claude Y", context_length: 200000 }] };

describe("OpenRouter catalogue", () => {
  it("callers during a load share one request", async () => {
    bridge.answer("list_openrouter_models", catalogue, 20);
    const model = new ServiceCatalogues();
    const [first, second] = await Promise.all([model.loadOpenRouter(), model.loadOpenRouter()]);
    expect(bridge.callsOf("list_openrouter_models")).toHaveLength(1);
    expect(first).toBe(second);
    expect(model.getState().openrouter.models?.map((entry) => entry.id)).toEqual(["anthropic/claude-y", "openai/gpt-x"]);
  });

  it("a failed reload keeps the list and shows the core's sentence until a load succeeds", async () => {
    bridge.answerOnce("list_openrouter_models", catalogue).failOnce("list_openrouter_models", "Could not reach the OpenRouter model catalog: timed out").answer("list_openrouter_models", { data: [{ id: "z/z" }] });
    const model = new ServiceCatalogues();
    await model.loadOpenRouter();
    expect(await model.loadOpenRouter()).toBeNull();
    expect(model.getState().openrouter).toMatchObject({ loading: false, error: "Could not reach the OpenRouter model catalog: timed out" });
    expect(model.getState().openrouter.models).toHaveLength(2);
    await model.loadOpenRouter();
    expect(model.getState().openrouter).toMatchObject({ error: null, models: [{ id: "z/z" }] });
  });

  it("an empty answer is an error", async () => {
    bridge.answer("list_openrouter_models", { data: [] });
    const model = new ServiceCatalogues();
    await model.loadOpenRouter();
    expect(model.getState().openrouter.error).toBe("OpenRouter returned an empty catalog");
  });

  it.each([
    ["no slash", "gpt-x", false],
    ["already listed, case aside", "OpenAI/GPT-X", false],
    ["a further slash", "a/b/c", false],
    ["a blank", "meta /llama", false],
    ["owner and model", "meta/llama-4", true],
    ["with a variant", " meta/llama-4:free ", true],
  ])("a typed id looks up only a complete slug the list lacks (%s)", async (_case, typed, asked) => {
    bridge.answer("list_openrouter_models", catalogue).answer("openrouter_model", { data: { id: String(typed).trim(), name: "Looked up" } });
    const model = new ServiceCatalogues();
    await model.loadOpenRouter();
    const found = await model.lookUpOpenRouter(typed);
    expect(bridge.callsOf("openrouter_model")).toEqual(asked ? [{ slug: String(typed).trim() }] : []);
    expect(found !== null).toBe(asked);
  });

  it("a looked-up model joins the list as verified, in name order, with its endpoints' figures, and survives a reload", async () => {
    bridge.answer("list_openrouter_models", catalogue).answer("openrouter_model", {
      data: { id: "meta/llama-4", name: "Llama 4", endpoints: [{ context_length: 8000, supported_parameters: ["tools"] }, { context_length: 32000, supported_parameters: ["reasoning"] }] },
    });
    const model = new ServiceCatalogues();
    await model.loadOpenRouter();
    await model.lookUpOpenRouter("meta/llama-4");
    expect(model.getState().openrouter.models?.map((entry) => entry.name)).toEqual(["Claude Y", "GPT X", "Llama 4"]);
    expect(model.getState().openrouter.models?.[2]).toMatchObject({ verified: true, context_length: 32000, supported_parameters: ["tools", "reasoning"] });
    expect(model.getState().openrouter.lookup).toEqual({ id: "meta/llama-4", state: "added" });
    await model.loadOpenRouter();
    expect(model.getState().openrouter.models?.some((entry) => entry.id === "meta/llama-4")).toBe(true);
  });

  it("a failed look-up adds nothing and keeps the core's reason; an older look-up does not replace a newer one's state", async () => {
    bridge.answer("list_openrouter_models", catalogue).answer("openrouter_model", (args: Record<string, unknown>) => {
      if (args.slug === "meta/nope") throw "OpenRouter does not know the model meta/nope.";
      return { data: { id: args.slug } };
    }, 10);
    const model = new ServiceCatalogues();
    await model.loadOpenRouter();
    await model.lookUpOpenRouter("meta/nope");
    expect(model.getState().openrouter.lookup).toEqual({ id: "meta/nope", state: "failed", error: "OpenRouter does not know the model meta/nope." });
    expect(model.getState().openrouter.models).toHaveLength(2);
    const older = model.lookUpOpenRouter("a/one");
    const newer = model.lookUpOpenRouter("b/two");
    expect(model.getState().openrouter.lookup).toEqual({ id: "b/two", state: "checking" });
    await older;
    expect(model.getState().openrouter.lookup).toEqual({ id: "b/two", state: "checking" });
    await newer;
    expect(model.getState().openrouter.lookup).toEqual({ id: "b/two", state: "added" });
    expect(model.getState().openrouter.models).toHaveLength(4);
  });

  it("search needs every term in the name or id", () => {
    const models = [{ id: "anthropic/claude-y", name: "Claude Y" }, { id: "openai/gpt-x", name: "GPT X" }, { id: "x-ai/grok", name: "Grok" }];
    expect(searchOpenRouterModels(models, "").map((entry) => entry.id)).toHaveLength(3);
    expect(searchOpenRouterModels(models, "  X ").map((entry) => entry.id)).toEqual(["openai/gpt-x", "x-ai/grok"]);
    expect(searchOpenRouterModels(models, "x grok").map((entry) => entry.id)).toEqual(["x-ai/grok"]);
    expect(searchOpenRouterModels(models, "claude gpt")).toEqual([]);
  });
});

describe("LM Studio models", () => {
  const listed = { data: [{ id: "qwen3-8b", owned_by: "qwen" }] };

  it("asks with the address and keeps the list for that address only", async () => {
    bridge.answer("list_lmstudio_models", listed);
    const model = new ServiceCatalogues();
    await model.loadLmStudio("http://127.0.0.1:1234/v1");
    expect(bridge.callsOf("list_lmstudio_models")).toEqual([{ baseUrl: "http://127.0.0.1:1234/v1" }]);
    expect(model.lmStudioModelsFor("http://127.0.0.1:1234/v1/").map((entry) => entry.id)).toEqual(["qwen3-8b"]);
    expect(model.lmStudioModelsFor("http://10.0.0.2:1234/v1")).toEqual([]);
  });

  it("the answer for an address typed since is dropped", async () => {
    bridge.answerOnce("list_lmstudio_models", listed, 30).answerOnce("list_lmstudio_models", { data: [{ id: "gemma" }] });
    const model = new ServiceCatalogues();
    const older = model.loadLmStudio("http://127.0.0.1:1234/v1");
    await model.loadLmStudio("http://127.0.0.1:4321/v1");
    await older;
    expect(model.getState().lmstudio).toMatchObject({ baseUrl: "http://127.0.0.1:4321/v1", loading: false, models: [{ id: "gemma" }] });
  });

  it("a failure keeps the same address's list and shows why; an empty server reads as such", async () => {
    bridge
      .answerOnce("list_lmstudio_models", listed)
      .failOnce("list_lmstudio_models", "Could not reach LM Studio. Start its local server and check the URL: refused")
      .answer("list_lmstudio_models", { data: [], models: [] });
    const model = new ServiceCatalogues();
    await model.loadLmStudio("http://127.0.0.1:1234/v1");
    expect(await model.loadLmStudio("http://127.0.0.1:1234/v1")).toBeNull();
    expect(model.getState().lmstudio).toMatchObject({ loading: false, error: "Could not reach LM Studio. Start its local server and check the URL: refused" });
    expect(model.lmStudioModelsFor("http://127.0.0.1:1234/v1")).toHaveLength(1);
    await model.loadLmStudio("http://127.0.0.1:1234/v1");
    expect(model.getState().lmstudio.error).toBe("LM Studio is connected, but it did not report any models");
  });
});
