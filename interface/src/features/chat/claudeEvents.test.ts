import { describe, expect, it } from "vitest";
import { ClaudeEventFolder } from "./claudeEventFolder";
import { notifyApprovalWaiting, notifyTaskComplete, subscribeClaudeFolder } from "./claudeEvents";
import { ConversationStore } from "./conversationStore";

describe("Claude events", () => {
  it("feeds delivered envelopes to the folder", async () => {
    const store = new ConversationStore({ scheduleFrame: (run) => (run(), () => undefined) });
    const folder = new ClaudeEventFolder(store);
    let deliver: ((envelope: unknown) => void) | null = null;
    const unlisten = await subscribeClaudeFolder(folder, () => undefined, async (handler) => {
      deliver = handler as (envelope: unknown) => void;
      return () => undefined;
    });
    expect(unlisten).not.toBeNull();
    deliver!({ threadId: "t", turnId: "u", message: { type: "system", subtype: "init" } });
    expect(store.task("t")?.activeTurnId).toBe("u");
  });

  it("says why a subscription failed", async () => {
    const errors: string[] = [];
    const folder = new ClaudeEventFolder(new ConversationStore());
    expect(await subscribeClaudeFolder(folder, (text) => errors.push(text), async () => { throw new Error("listener limit"); })).toBeNull();
    expect(errors).toEqual(["Tavrin Zedi could not subscribe to Claude events: listener limit"]);
  });

  it("names the thread in notifications", () => {
    const sent: string[][] = [];
    notifyApprovalWaiting((title, body) => sent.push([title, body]), null);
    notifyTaskComplete((title, body) => sent.push([title, body]), "Fix build");
    expect(sent).toEqual([
      ["Tavrin Zedi needs your approval", "“A Claude task” is waiting for permission to continue."],
      ["Tavrin Zedi task complete", "“Fix build” finished."],
    ]);
  });
});
