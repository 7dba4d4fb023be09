// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { createElement, memo, type ComponentProps } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../bridge/testing/fakeBridge";
import type { ChatModels } from "../../features/chat/instances";
import type { ThreadMessage } from "../../features/chat/types";
import { testModels } from "../Composer/testModels";
import { ChatTimeline } from "./ChatTimeline";

// Every render of a row's content is counted by entry id, behind the same memo as the real row.
const renders = new Map<string, number>();
vi.mock("./rows", async (original) => {
  const actual = await original<typeof import("./rows")>();
  const Counted = (props: ComponentProps<typeof actual.EntryRow>) => {
    renders.set(props.entry.id, (renders.get(props.entry.id) ?? 0) + 1);
    return createElement(actual.EntryRow, props);
  };
  return { ...actual, EntryRow: memo(Counted) };
});

let models: ChatModels;
let uninstall: () => void;
beforeEach(() => {
  ({ uninstall } = installFakeBridge());
  models = testModels();
  renders.clear();
});
afterEach(() => {
  cleanup();
  uninstall();
});

it("renders only the streaming answer's rows again while it grows, and no row for a draft keystroke", () => {
  const messages: ThreadMessage[] = [];
  for (let i = 0; i < 6; i += 1) {
    messages.push({ id: `u${i}`, role: "user", text: `question ${i}`, turnId: `t${i}`, timelineOrder: 2 * i + 1 });
    messages.push({ id: `a${i}`, role: "assistant", text: `answer ${i}`, turnId: `t${i}`, turnStatus: "completed", phase: "final", timelineOrder: 2 * i + 2 });
  }
  models.conversations.hydrateTask("t", messages, [], "/p", { nextCursor: null, hasMore: false, loading: false, paginated: true });
  act(() => {
    models.conversations.setTaskStatus("t", "running");
    models.conversations.setActiveTurn("t", "live");
    models.conversations.appendUserMessage("t", { id: "u-live", role: "user", text: "go on", turnId: "live" });
  });
  render(<ChatTimeline threadId="t" models={models} />);
  act(() => models.conversations.startAssistantMessage("t", { id: "s", text: "", streaming: true, turnId: "live", phase: "final" }));
  const before = new Map(renders);
  for (const text of ["one ", "two ", "three "]) act(() => models.conversations.queueAssistantDelta("t", "s", text, "live"));
  act(() => models.drafts.set("t", "typing"));
  const again = [...renders].filter(([id, count]) => count !== before.get(id)).map(([id]) => id);
  expect(before.get("a3")).toBe(1);
  expect(again.filter((id) => !id.startsWith("work:") && id !== "s")).toEqual([]);
});
