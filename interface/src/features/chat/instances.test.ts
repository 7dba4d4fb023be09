// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import { flushPendingSaves } from "../guards/pendingSaves";
import { chatModels } from "./instances";

let bridge: FakeBridge;
let uninstall: () => void;
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("state_write", null);
  bridge.answer("local_transcript_snapshot_write", { generation: 1, headSeq: 0, tailSeq: 1, rewrittenChunks: 1, totalChunks: 1, compatibilitySnapshotCreated: false });
  localStorage.setItem("zelk.knownThreads", JSON.stringify({ cur: { id: "cur", name: null, preview: "go", cwd: "/w", updatedAt: 1, modelProvider: "cursor" } }));
  localStorage.setItem("zelk.turnDurations", JSON.stringify({ cur: { "turn-0": 1234 } }));
});
afterEach(() => uninstall());

describe("the page's chat models", () => {
  it("save unsaved transcripts and drafts when the window closes", async () => {
    const { conversations, scheduler, drafts } = chatModels();
    conversations.setActiveTurn("cur", "turn-1");
    conversations.startAssistantMessage("cur", { id: "a1", text: "" });
    conversations.queueAssistantDelta("cur", "a1", "Half an answer");
    scheduler.schedule("cur");
    drafts.set("cur", "a follow-up being typed");
    expect(conversations.task("cur")!.transcriptDirty).toBe(true);

    expect(await flushPendingSaves()).toBeNull();

    const [write] = bridge.callsOf("local_transcript_snapshot_write");
    expect(write.provider).toBe("cursor");
    expect(write.value).toMatchObject({ cursorSessionId: "", messages: [{ id: "a1", text: "Half an answer", streaming: false }] });
    expect(conversations.task("cur")!.transcriptDirty).toBe(false);
    expect(bridge.callsOf("state_write")).toContainEqual({ key: "zelk.drafts", value: { cur: "a follow-up being typed" } });
  });

  it("fill a loaded turn's duration from the stored durations", () => {
    const { conversations } = chatModels();
    conversations.hydrateTask("cur", [{ id: "m", role: "assistant", text: "done", turnId: "turn-0", turnStatus: "completed" }], []);
    expect(conversations.task("cur")!.messages.find((message) => message.id === "m")!.turnDurationMs).toBe(1234);
  });
});
