// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../../bridge/testing/fakeBridge";
import { newThreadDraftKey } from "../../features/chat/drafts";
import type { ChatModels } from "../../features/chat/instances";
import { testModels } from "../Composer/testModels";
import { ThreadSection } from "./ThreadSection";

let models: ChatModels;
let uninstall: () => void;
beforeEach(async () => {
  ({ uninstall } = installFakeBridge());
  models = testModels();
  await models.threads.start();
  models.threads.selectChat();
  models.threads.rememberThread({ id: "t1", name: "Release notes", preview: "", cwd: "/chats", updatedAt: 1, modelProvider: "claude" });
});
afterEach(() => {
  cleanup();
  uninstall();
});

describe("thread section", () => {
  it("is not rendered again by draft keystrokes or a streaming answer, and follows its saved drafts", () => {
    const commits: number[] = [];
    render(
      <Profiler id="threads" onRender={() => commits.push(1)}>
        <ThreadSection models={models} notify={() => undefined} />
      </Profiler>,
    );
    expect(screen.getByText("Release notes")).toBeTruthy();
    const settled = commits.length;
    act(() => {
      models.drafts.set("t1", "a");
      models.drafts.set("t1", "ab");
      models.conversations.setTaskStatus("t1", "running");
    });
    // The working dot is the one change the list shows.
    expect(screen.getByLabelText("Working")).toBeTruthy();
    const working = commits.length;
    act(() => {
      models.conversations.startAssistantMessage("t1", { id: "m", text: "", streaming: true, turnId: "turn" });
      models.conversations.queueAssistantDelta("t1", "m", "partial ", "turn");
      models.drafts.set("t1", "abc");
    });
    expect(commits.length).toBe(working);
    expect(working - settled).toBe(1);

    const key = newThreadDraftKey("/chats", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b");
    act(() => {
      models.drafts.set(key, "Plan the migration");
      models.drafts.saveWorkspaceDraft("/chats", key);
    });
    expect(screen.getByText("Plan the migration")).toBeTruthy();
    act(() => models.drafts.set(key, "Plan the move\nsecond line"));
    expect(screen.getByText("Plan the move")).toBeTruthy();
    act(() => models.drafts.set(key, ""));
    expect(screen.queryByText("Saved drafts")).toBeNull();
    expect(models.drafts.savedDraftKeys("/chats")).toEqual([]);
  });
});
