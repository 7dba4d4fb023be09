import { describe, expect, it } from "vitest";
import { ClaudeEventFolder } from "./claudeEventFolder";
import { claudeUsageRecord, resultEntries } from "./claudeUsage";
import { ConversationStore } from "./conversationStore";

const T = "thread-1";

function harness() {
  const store = new ConversationStore({ now: () => 1_000, scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const child: string[] = [];
  const folder = new ClaudeEventFolder(store, {
    onChildUsage: (_t, childId, messageId, input, output, model) => child.push(`${childId}:${messageId}:${input.inputTokens}:${output}:${model}`),
  });
  const play = (turnId: string, lines: unknown[]) => lines.forEach((message) => folder.fold({ threadId: T, turnId, message }));
  return { store, play, child, usage: () => store.task(T)!.usage as Record<string, unknown> };
}

const usage = { input_tokens: 10, cache_read_input_tokens: 100, cache_creation_input_tokens: 50, cache_creation: { ephemeral_1h_input_tokens: 80 }, output_tokens: 5 };

describe("Claude usage records", () => {
  it("all input counts, cache reads and writes apart, one-hour writes within the writes", () => {
    expect(claudeUsageRecord(usage)).toEqual({
      inputTokens: 160, cachedInputTokens: 100, cacheWriteInputTokens: 50, cacheWrite1hInputTokens: 50, outputTokens: 5, reasoningOutputTokens: 0, totalTokens: 165, tokenAvailability: "reported",
    });
    expect(claudeUsageRecord({ input_tokens: 1.5, output_tokens: 2 }).tokenAvailability).toBe("partial");
    expect(claudeUsageRecord({ input_tokens: 3 }).tokenAvailability).toBe("partial");
  });

  const counted = new Map([["claude-fable-5", claudeUsageRecord({ input_tokens: 10, output_tokens: 5 })]]);
  it.each([
    ["model figures that add up are split per model", { claude: { inputTokens: 10, outputTokens: 30 }, "claude-fable-5": { inputTokens: 10, outputTokens: 10 } }, [["claude", 10, 30], ["claude-fable-5", 0, 5]]],
    ["figures that do not add up go to the one model seen", { "claude-fable-5": { inputTokens: 1, outputTokens: 1 } }, [["claude-fable-5", 10, 35]]],
    // The service answered as another model than the one asked for, which the result names.
    ["figures of a model no message was counted under add only what the totals leave", { "claude-opus-5": { inputTokens: 20, outputTokens: 40 } }, [["claude-fable-5", 10, 35]]],
  ])("%s", (_name, modelUsage, expected) => {
    const entries = resultEntries({ usage: { input_tokens: 20, output_tokens: 40 }, modelUsage }, counted);
    expect(entries.map((entry) => [entry.key, entry.record.inputTokens, entry.record.outputTokens])).toEqual(expected);
  });

  it("with two models seen and no usable split the rest is unattributed", () => {
    const two = new Map([...counted, ["claude-sonnet-5", claudeUsageRecord({ input_tokens: 1, output_tokens: 1 })]]);
    expect(resultEntries({ usage: { input_tokens: 20, output_tokens: 40 }, modelUsage: {} }, two).map((entry) => entry.key)).toEqual(["unattributed"]);
  });
});

describe("Claude usage in the folder", () => {
  const start = { type: "stream_event", event: { type: "message_start", message: { id: "msg_1", model: "claude-fable-5", usage } } };
  const assistant = (blocks: number) => ({ type: "assistant", message: { id: "msg_1", model: "claude-fable-5", usage, content: Array.from({ length: blocks }, () => ({ type: "text", text: "hi" })) } });
  const delta = { type: "stream_event", event: { type: "message_delta", usage: { output_tokens: 40 } } };
  const result = (type = "result", uuid = "r1") => ({
    type, subtype: "success", result: "hi", uuid,
    usage: { ...usage, output_tokens: 40 }, modelUsage: { "claude-fable-5": { inputTokens: 10, cacheReadInputTokens: 100, cacheCreationInputTokens: 50, outputTokens: 40 } },
  });

  it("each message counts once, the result adds only the rest, and the context follows the newest message", () => {
    const { play, usage: total } = harness();
    play("turn-1", [start, assistant(1), assistant(1), delta, result()]);
    expect(total()).toMatchObject({ inputTokens: 160, cachedInputTokens: 100, outputTokens: 40, totalTokens: 200, tokenAvailability: "reported", context: { contextTokens: 200, contextOutputTokens: 40 } });
  });

  it("an intermediate result and the final result with the same id count once", () => {
    const { play, usage: total } = harness();
    play("turn-1", [start, assistant(1), result("brenvolt_intermediate_result"), result()]);
    expect(total()).toMatchObject({ inputTokens: 160, outputTokens: 40 });
  });

  it("a late result of a closed turn adds nothing", () => {
    const { play, usage: total } = harness();
    play("turn-1", [start, assistant(1), result()]);
    play("turn-1", [result("result", "r2")]);
    expect(total()).toMatchObject({ inputTokens: 160, outputTokens: 40 });
  });

  it("a sub-agent's usage goes to its child, not to the thread", () => {
    const { play, child, usage: total } = harness();
    play("turn-1", [
      start,
      { type: "stream_event", parent_tool_use_id: "tu1", event: { type: "message_start", message: { id: "sub_1", model: "claude-haiku-4-5", usage: { input_tokens: 7, output_tokens: 0 } } } },
      { type: "stream_event", parent_tool_use_id: "tu1", event: { type: "message_delta", usage: { output_tokens: 12 } } },
    ]);
    expect(child).toEqual([`claude-native:${T}:tu1:sub_1:7:null:claude-haiku-4-5`, `claude-native:${T}:tu1:sub_1:7:12:claude-haiku-4-5`]);
    expect(total()).toBeNull();
  });
});
