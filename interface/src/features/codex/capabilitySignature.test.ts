import { describe, expect, it } from "vitest";
import { CAPABILITIES_KEY, CapabilitySignatures, capabilitySignature, decideCodexStart, readCapabilityRecords, sortedJson, type SignatureSettings } from "./capabilitySignature";

const base: SignatureSettings = {
  provider: "openai",
  subagentsEnabled: false,
  subagentEngine: "tavrin",
  subagentMax: 3,
  nativeSubagentMax: 6,
  autoCompactTokens: null,
};

describe("the capability signature", () => {
  it("writes mode, limit, bridge, native options, compaction and start-up facts", () => {
    expect(capabilitySignature(base, null, null)).toBe('managed-v4:off:1::compact=default:startup={"context":null,"endpoint":null,"provider":"openai"}');
    expect(capabilitySignature({ ...base, subagentsEnabled: true, subagentMax: 3.7 }, "/data/bridge/a.json", null)).toBe(
      'managed-v4:on:3:/data/bridge/a.json:compact=default:startup={"context":null,"endpoint":null,"provider":"openai"}',
    );
    expect(
      capabilitySignature(
        { ...base, subagentsEnabled: true, subagentEngine: "native", nativeSubagentMax: 40, nativeSubagentOptions: { codex: { reasoningEffort: "high", model: "gpt-6" }, claude: { model: "opus" } }, autoCompactTokens: 200_000 },
        null,
        null,
      ),
    ).toBe('managed-v4:native:24::{"model":"gpt-6","reasoningEffort":"high"}:compact=200000:startup={"context":null,"endpoint":null,"provider":"openai"}');
    expect(capabilitySignature({ ...base, subagentsEnabled: true, subagentEngine: "native" }, null, null)).toContain("managed-v4:native:6::null:compact=");
    expect(capabilitySignature({ ...base, subagentsEnabled: true, subagentMax: 0 }, "", null)).toContain("managed-v4:on:1:");
  });

  it("names the LM Studio endpoint and a usable context window only", () => {
    expect(capabilitySignature({ ...base, provider: "lmstudio", lmStudioBaseUrl: "http://10.0.0.2:1234/" }, null, 32_768)).toContain(
      'startup={"context":32768,"endpoint":"http://10.0.0.2:1234/v1","provider":"lmstudio"}',
    );
    for (const window of [0, -5, 1.5, Number.MAX_SAFE_INTEGER + 2, Number.NaN]) {
      expect(capabilitySignature({ ...base, provider: "openrouter" }, null, window)).toContain('startup={"context":null,"endpoint":null,"provider":"openrouter"}');
    }
  });

  it("does not change when the options object is written in another order", () => {
    const native = { ...base, subagentsEnabled: true, subagentEngine: "native" as const };
    const one = capabilitySignature({ ...native, nativeSubagentOptions: { codex: { model: "gpt-6", reasoningEffort: "low", extra: { b: 1, a: [{ y: 1, x: 2 }] } } } }, null, null);
    const two = capabilitySignature({ ...native, nativeSubagentOptions: { codex: { extra: { a: [{ x: 2, y: 1 }], b: 1 }, reasoningEffort: "low", model: "gpt-6" } } }, null, null);
    expect(one).toBe(two);
    expect(capabilitySignature({ ...native, nativeSubagentOptions: { codex: { model: "gpt-6", reasoningEffort: "high" } } }, null, null)).not.toBe(one);
  });

  it("keeps array order and leaves out undefined members as JSON does", () => {
    expect(sortedJson({ b: [3, 1], a: undefined, c: { z: null, y: "" } })).toBe('{"b":[3,1],"c":{"y":"","z":null}}');
    expect(sortedJson(undefined)).toBe("null");
  });
});

describe("the stored records", () => {
  it("drop an empty thread id, a missing instance and a signature over 1024 characters", () => {
    const records = readCapabilityRecords({
      "": { instance: "rt", signature: "s" },
      kept: { instance: "rt", signature: "s" },
      longest: { instance: "rt", signature: "x".repeat(1024) },
      tooLong: { instance: "rt", signature: "x".repeat(1025) },
      noInstance: { signature: "s" },
      emptyInstance: { instance: "", signature: "s" },
      wrongKind: "rt:s",
      noSignature: { instance: "rt" },
    });
    expect([...records.keys()]).toEqual(["kept", "longest"]);
    expect(readCapabilityRecords(["kept"]).size).toBe(0);
    expect(readCapabilityRecords(null).size).toBe(0);
  });

  it("replace a thread's record and keep the others as read", () => {
    const saved: Record<string, unknown> = { [CAPABILITIES_KEY]: { a: { instance: "rt-1", signature: "one" }, "": { instance: "rt-1", signature: "bad" } } };
    const store = new CapabilitySignatures({ read: (key, fallback) => (saved[key] ?? fallback) as never, write: (key, value) => void (saved[key] = value) });
    store.record("b", "rt-2", "two");
    store.record("a", "rt-2", "three");
    store.record("c", "rt-2", "x".repeat(1025));
    expect(saved[CAPABILITIES_KEY]).toEqual({ a: { instance: "rt-2", signature: "three" }, b: { instance: "rt-2", signature: "two" } });
    expect(store.get("b")).toEqual({ instance: "rt-2", signature: "two" });
    expect(store.get("c")).toBeNull();
  });
});

describe("how an existing Codex thread starts", () => {
  const same = { instance: "rt-1", signature: "sig" };
  const rows: Array<[string, Parameters<typeof decideCodexStart>[0], { restart: boolean; resume: boolean }]> = [
    ["a new conversation", { existing: false, provider: "openai", loaded: false, instance: "rt-1", record: null, signature: "sig" }, { restart: false, resume: false }],
    ["not loaded, no record", { existing: true, provider: "openai", loaded: false, instance: "rt-1", record: null, signature: "sig" }, { restart: false, resume: true }],
    ["not loaded, same signature", { existing: true, provider: "openai", loaded: false, instance: "rt-1", record: same, signature: "sig" }, { restart: false, resume: true }],
    ["not loaded, other signature", { existing: true, provider: "openai", loaded: false, instance: "rt-1", record: same, signature: "new" }, { restart: false, resume: true }],
    ["loaded, same signature", { existing: true, provider: "openai", loaded: true, instance: "rt-1", record: same, signature: "sig" }, { restart: false, resume: false }],
    ["loaded, other signature", { existing: true, provider: "openai", loaded: true, instance: "rt-1", record: same, signature: "new" }, { restart: true, resume: true }],
    ["loaded, no record", { existing: true, provider: "openai", loaded: true, instance: "rt-1", record: null, signature: "sig" }, { restart: true, resume: true }],
    ["loaded, record of another instance", { existing: true, provider: "openai", loaded: true, instance: "rt-2", record: same, signature: "sig" }, { restart: true, resume: true }],
    ["OpenRouter loaded, same signature", { existing: true, provider: "openrouter", loaded: true, instance: "rt-1", record: same, signature: "sig" }, { restart: false, resume: true }],
    ["LM Studio loaded, same signature", { existing: true, provider: "lmstudio", loaded: true, instance: "rt-1", record: same, signature: "sig" }, { restart: false, resume: true }],
    ["OpenRouter loaded, other signature", { existing: true, provider: "openrouter", loaded: true, instance: "rt-1", record: same, signature: "new" }, { restart: true, resume: true }],
    ["LM Studio not loaded", { existing: true, provider: "lmstudio", loaded: false, instance: "rt-1", record: null, signature: "sig" }, { restart: false, resume: true }],
  ];
  it.each(rows)("%s", (_name, input, expected) => {
    expect(decideCodexStart(input)).toEqual(expected);
  });
});
