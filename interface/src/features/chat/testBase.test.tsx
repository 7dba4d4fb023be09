// @vitest-environment jsdom
// The test base of interface views: a DOM, Testing Library and the faked bridge together.
import { act, cleanup, render, screen } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { listen } from "../../bridge/event";
import { installFakeBridge } from "../../bridge/testing/fakeBridge";
import { ConversationStore } from "./conversationStore";

function ThreadStatus({ store, threadId }: { store: ConversationStore; threadId: string }) {
  const status = useSyncExternalStore(store.subscribe, () => store.getState().statuses.get(threadId) ?? "unknown");
  return <p>Status: {status}</p>;
}

afterEach(cleanup);

describe("the interface test base", () => {
  it("renders a view of the store and follows its changes", () => {
    const store = new ConversationStore();
    render(<ThreadStatus store={store} threadId="t" />);
    expect(screen.getByText("Status: unknown")).toBeTruthy();
    act(() => store.setTaskStatus("t", "running"));
    expect(screen.getByText("Status: running")).toBeTruthy();
  });

  it("answers commands, fails them, delays them and delivers events", async () => {
    const { bridge, uninstall } = installFakeBridge();
    try {
      bridge.answer("normal_chat_workspace", "/chats").failOnce("state_read", "Tavrin Zedi state database is not initialized").answer("state_read", 7, 5);
      const shell = window.__TAVRIN_INTERNALS__!;
      await expect(shell.invoke("normal_chat_workspace")).resolves.toBe("/chats");
      await expect(shell.invoke("state_read", { key: "zelk.x" })).rejects.toBe("Tavrin Zedi state database is not initialized");
      await expect(shell.invoke("state_read", { key: "zelk.x" })).resolves.toBe(7);
      await expect(shell.invoke("nothing_here")).rejects.toBe("Command nothing_here not found");
      const seen: unknown[] = [];
      const stop = await listen<{ n: number }>("claude-event", (event) => seen.push(event.payload));
      bridge.emit("claude-event", { n: 1 });
      stop();
      bridge.emit("claude-event", { n: 2 });
      expect(seen).toEqual([{ n: 1 }]);
      expect(bridge.callsOf("state_read")).toHaveLength(2);
    } finally {
      uninstall();
    }
  });
});
